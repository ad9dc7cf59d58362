// Second-generation local vector reduce tree: output shape and reference evaluation of its six
// (element type, mode) variants.
#include "npu_ir/tu_ops/vantorin/local_vector_reduce_tree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checked.h"
#include "global_adder_tree_impl.h"
#include "npu_alu/float_operations.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;

namespace {

constexpr std::int32_t kMinI = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxI = std::numeric_limits<std::int32_t>::max();


// One supported (element type, mode) pair: identity, per-slice fold and, for the sums, the block
// sum of h consecutive values.
template <class T>
struct Rule {
  LocalVectorContractionMode mode;
  T identity;
  T (*fold)(T running, T x, bool vantorin);
  bool block_sums;
};

float c(float x, bool v) { return npu_alu::canonicalize_f32(x, v); }

constexpr Rule<std::int32_t> kIntRules[] = {
    {LocalVectorContractionMode::LvAddSat, 0, detail::fold_add_sat_i32, true},
    {LocalVectorContractionMode::LvMax, kMinI, detail::fold_max_i32, false},
    {LocalVectorContractionMode::LvMin, kMaxI, detail::fold_min_i32, false},
};
const Rule<float> kFloatRules[] = {
    {LocalVectorContractionMode::LvAdd, 0.0f, detail::fold_add_f32, true},
    {LocalVectorContractionMode::LvMax, -std::numeric_limits<float>::infinity(), detail::fold_max_f32, false},
    {LocalVectorContractionMode::LvMin, std::numeric_limits<float>::infinity(), detail::fold_min_f32, false},
};

std::vector<std::int32_t> block_sums(const std::vector<std::int32_t>& w, std::uint64_t h, bool) {
  std::vector<std::int32_t> out;
  for (std::uint64_t i = 0; i < w.size(); i += h) {
    std::int64_t s = 0;
    for (std::uint64_t j = i; j < std::min<std::uint64_t>(i + h, w.size()); ++j) s += w[j];
    out.push_back(npu_utils::saturating_cast<std::int32_t>(s));
  }
  return out;
}

// Each block of h values goes through the floating-point unit's grouped adder.
std::vector<float> block_sums(const std::vector<float>& w, std::uint64_t h, bool vantorin) {
  std::vector<float> out;
  for (std::uint64_t i = 0; i < w.size(); i += h) {
    std::vector<float> lanes(w.begin() + static_cast<std::ptrdiff_t>(i),
                             w.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(i + h, w.size())));
    for (float& x : lanes) x = c(x, vantorin);
    out.push_back(detail::fp_unit_group_sum(lanes, h));
  }
  return out;
}

template <class T>
std::vector<std::uint8_t> evaluate(const LocalVectorReduceTree& t, const nc::Buffer& input,
                                   const npu_config::Config& config, const Rule<T>& rule) {
  const std::vector<std::uint8_t> flags = detail::valid_mask(t.input_shape, t.original_shape, config);
  const std::vector<T> x = detail::read_words<T>(input, 0);
  const bool vantorin = npu_config::is_vantorin(config.architecture_kind());
  std::vector<T> w(std::min<std::size_t>(x.size(), flags.size()));
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = flags[i] ? x[i] : rule.identity;
  if (rule.block_sums) {
    const std::uint64_t h = config.ve_max_access_width_half();
    if (h == 0) fail("ve_max_access_width_half should not be 0");
    w = block_sums(w, h, vantorin);
  }
  const std::uint64_t slices = config.num_slices;
  if (slices == 0 || w.size() < slices || w.size() % slices != 0)
    fail(num(w.size()) + " values do not fill " + num(slices) + " slices");
  const std::uint64_t a = t.input_shape.tail_shape_alignment;
  if (a == 0) fail("tail_shape_alignment should not be 0");
  const std::uint64_t q = w.size() / slices;
  std::vector<std::uint8_t> out(panic_checked::mul<std::uint64_t>(panic_checked::mul<std::uint64_t>(slices, a), 4), 0);
  auto put = [&](std::uint64_t i, T v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<std::uint64_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  };
  for (std::uint64_t s = 0; s < slices; ++s) {
    const std::vector<T> lanes =
        detail::reduce_group<T>(rule.identity, a, std::span<const T>(w).subspan(s * q, q), rule.fold, vantorin);
    for (std::uint64_t i = 0; i < a; ++i) put(s * a + i, lanes[i]);
  }
  return out;
}

template <class T, std::size_t N>
const Rule<T>* find_rule(const Rule<T> (&rules)[N], LocalVectorContractionMode mode) {
  for (const auto& r : rules)
    if (r.mode == mode) return &r;
  return nullptr;
}

}  // namespace

nc::BufferShape LocalVectorReduceTree::output_shape() const {
  nc::BufferShape out = input_shape;
  out.in_slice_shape.inner.clear();
  out.tail_shape.inner = {nc::AxisTagSize(nc::AxisTag::none(), 1)};
  return out;
}

nc::Tensor LocalVectorReduceTree::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  std::vector<std::uint8_t> bytes;
  const auto* int_rule = element_type.kind() == nc::ElementKind::Int32 ? find_rule(kIntRules, contraction_mode) : nullptr;
  const auto* float_rule =
      element_type.kind() == nc::ElementKind::Float32 ? find_rule(kFloatRules, contraction_mode) : nullptr;
  if (int_rule) bytes = evaluate(*this, input, config, *int_rule);
  else if (float_rule) bytes = evaluate(*this, input, config, *float_rule);
  else detail::fail_unsupported_contraction(npu_utils::enum_name(contraction_mode), element_type);
  return nc::Tensor::create(nc::TensorShape(output_shape()), element_type, nc::Storage::from_vec_u8(std::move(bytes)));
}

nc::Tensor LocalVectorReduceTree::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace npu_ir::tu_ops::vantorin
