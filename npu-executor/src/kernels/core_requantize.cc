// The requantize kernel and the element steps that run on 64-bit reals between reading a tensor's
// values and converting them into the output type.
#include "npu_executor_common/kernels/core_requantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_alu/fixed_point.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/checked.h"
#include "npu_utils/level_members.h"
#include "npu_utils/text.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_utils::NdArray;
using npu_utils::NdView;

namespace {

// Per tensor as the fast path means it: no axes and exactly one parameter.
const npu_ir_common::QuantizationParameter* single_parameter(const ElementType& t) {
  const npu_ir_common::QuantizationInfo* info = t.quantization_info();
  if (info == nullptr || !info->axes.empty() || info->quantization_parameters.size() != 1) return nullptr;
  return &info->quantization_parameters.front();
}

// The byte flip between Uint8 and Int8 of one range, when every condition holds.
bool flips_sign_byte(const ElementType& in, const ElementType& out, double min, double max) {
  if (!npu_ir_common::Clipping{min, max}.is_unbounded()) return false;
  const bool pair = (in.kind() == ElementKind::Uint8 && out.kind() == ElementKind::Int8) ||
                    (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Uint8);
  if (!pair) return false;
  const auto* p = single_parameter(in);
  const auto* q = single_parameter(out);
  return p != nullptr && q != nullptr && p->min == q->min && p->max == q->max;
}

}  // namespace

NdArray<double> clip_to_range(const NdView<const double>& values, double min, double max) {
  if (values.size() != 0 && !(min <= max)) {
    throw npu::Error("invalid clipping bounds: min " + npu_utils::display_f64(min) + ", max " +
                     npu_utils::display_f64(max));
  }
  return map_elements(values, [&](double x) -> double {
    const double t = x < min ? min : x;
    return t > max ? max : t;
  });
}

namespace {

// What a table of the 256 Int8 values depends on: the unary step's parameters and the clip's codes.
struct RequantizeKey {
  int32_t input_zero_point, output_zero_point, multiplier;
  int8_t shift;
  int32_t lo, hi;
  friend bool operator==(const RequantizeKey&, const RequantizeKey&) = default;
};

struct RequantizeTable {
  uint8_t table[256];
  bool known[256] = {};
  // Every value has its entry.
  bool complete = false;
  // A clip within one type keeps every value inside its bounds: the table is exactly the clamp
  // to [lo, hi].
  bool clamp = false;
  int8_t lo = 0, hi = 0;
};

struct RequantizeKeyHash {
  size_t operator()(const RequantizeKey& k) const {
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (int64_t v : {int64_t{k.input_zero_point}, int64_t{k.output_zero_point}, int64_t{k.multiplier},
                      int64_t{k.shift}, int64_t{k.lo}, int64_t{k.hi}})
      h = (h ^ static_cast<uint64_t>(v)) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The table of a key, made by `fill` on first use. A graph meets the same steps on every sample,
// so each thread keeps the tables it made (all of them dropped once there are many, so that a
// long-lived process does not grow without bound).
template <class Fill>
const RequantizeTable& requantize_table(const RequantizeKey& key, Fill&& fill) {
  constexpr size_t kKept = 4096;
  thread_local std::unordered_map<RequantizeKey, RequantizeTable, RequantizeKeyHash> kept;
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  RequantizeTable made;
  fill(made);
  made.complete = std::all_of(made.known, made.known + 256, [](bool k) { return k; });
  if (made.complete) {
    made.lo = static_cast<int8_t>(made.table[0]);
    made.hi = static_cast<int8_t>(made.table[255]);
    made.clamp = made.lo <= made.hi;
    for (int v = -128; v < 128 && made.clamp; ++v)
      made.clamp = static_cast<int8_t>(made.table[v + 128]) == (v < made.lo ? made.lo : (v > made.hi ? made.hi : v));
  }
  if (kept.size() >= kKept) kept.clear();
  return kept.emplace(key, made).first->second;
}

}  // namespace

namespace {

// One Int8 -> Int8 step: the unary step's parameters and the clip's output codes, and an element's
// result through them.
struct I8Step {
  npu_alu::UnaryParams p;
  int32_t q_lo, q_hi;

  uint8_t operator()(int8_t x) const {
    using c = npu_utils::fail_checked;
    const int32_t d = c::sub<int32_t>(int32_t{x}, p.input_zero_point);
    const int32_t y = c::add<int32_t>(npu_alu::multiply_by_quantized_multiplier(d, p.multiplier, p.shift),
                                      p.output_zero_point);
    const int32_t clamped = y < q_lo ? q_lo : (y > q_hi ? q_hi : y);
    return static_cast<uint8_t>(static_cast<int8_t>(clamped));
  }
};

I8Step i8_step(const ElementType& in, const ElementType& out, double min, double max) {
  const auto [s_in, z_in] = in.scale_and_zero_point();
  const auto [s_out, z_out] = out.scale_and_zero_point();
  const npu_alu::UnaryParams p = npu_alu::VectorOpParams::unary(z_in, z_out, s_in, s_out);
  return {p, npu_alu::quantize_i8(min, z_out, s_out), npu_alu::quantize_i8(max, z_out, s_out)};
}

// An element's result depends on its value alone, so all but the smallest tensors read it from a
// table of the 256 values (kept per thread: a graph's small tensors meet the same steps on every
// sample, so the table is made once). A value whose step fails keeps no entry and is computed in
// place when met, so the failure is still the first element's that fails.
constexpr size_t kTabledAbove = 16;

const RequantizeTable& i8_table(const I8Step& step) {
  const npu_alu::UnaryParams& p = step.p;
  return requantize_table({p.input_zero_point, p.output_zero_point, p.multiplier, p.shift, step.q_lo, step.q_hi},
                          [&](RequantizeTable& made) {
                            for (int v = -128; v < 128; ++v) {
                              try {
                                made.table[v + 128] = step(static_cast<int8_t>(v));
                                made.known[v + 128] = true;
                              } catch (const npu::Error&) {
                              } catch (const npu::Panic&) {
                              }
                            }
                          });
}

// The clamp of n contiguous values to [lo, hi] in place, at the vector level the switch allows
// (the baseline's SSE2 has no signed byte minimum). One pointer, so that no overlap test keeps the
// loop scalar.
__attribute__((always_inline)) inline void clamp_codes_loop(int8_t* p, size_t n, int8_t lo, int8_t hi) {
  for (size_t i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], lo), hi);
}
NPU_LEVEL_MEMBERS(void, clamp_codes, (int8_t* p, size_t n, int8_t lo, int8_t hi), (p, n, lo, hi), clamp_codes_loop)

// The pass of a complete table over n contiguous values; dst may be src. Where the table is a
// clamp, the pass clamps (vectorised) instead of reading the table byte by byte.
void apply_complete(const RequantizeTable& entries, const int8_t* src, uint8_t* dst, size_t n) {
  if (entries.clamp) {
    if (n != 0 && dst != reinterpret_cast<const uint8_t*>(src)) std::memcpy(dst, src, n);
    clamp_codes(reinterpret_cast<int8_t*>(dst), n, entries.lo, entries.hi);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = entries.table[static_cast<uint8_t>(src[i]) ^ 0x80u];
  }
}

}  // namespace

Buffer requantize_i8(const NdView<const int8_t>& values, const ElementType& in, const ElementType& out, double min,
                     double max) {
  const I8Step step = i8_step(in, out, min, max);
  const bool tabled = values.size() > kTabledAbove;
  const RequantizeTable* entries = tabled ? &i8_table(step) : nullptr;
  // Usually every value has its entry: then a contiguous tensor is one pass of table reads.
  if (tabled && values.is_standard_layout() && entries->complete) {
    std::vector<uint8_t> bytes(values.size());
    apply_complete(*entries, values.data(), bytes.data(), bytes.size());
    return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
  }
  const uint8_t* table = tabled ? entries->table : nullptr;
  const bool* known = tabled ? entries->known : nullptr;
  std::vector<uint8_t> bytes;
  bytes.reserve(values.size());
  auto element = [&](int8_t x) {
    const int k = int{x} + 128;
    bytes.push_back(tabled && known[k] ? table[k] : step(x));
  };
  if (values.is_standard_layout()) {
    for (const int8_t* q = values.data(), *e = q + values.size(); q != e; ++q) element(*q);
  } else {
    values.for_each(element);
  }
  return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
}

bool requantize_i8_in_place(Buffer& values, const ElementType& in, const ElementType& out, double min, double max) {
  if (values.len() <= kTabledAbove || values.share_count() != 1 || !values.storage().owns_memory()) return false;
  const I8Step step = i8_step(in, out, min, max);
  const RequantizeTable& entries = i8_table(step);
  if (!entries.complete) return false;
  const std::span<uint8_t> bytes = values.as_bytes_mut();
  apply_complete(entries, reinterpret_cast<const int8_t*>(bytes.data()), bytes.data(), bytes.size());
  return true;
}

bool clip_in_place(Buffer& computed, const Tensor& like, double min, double max) {
  const ElementType& et = like.element_type();
  const npu_ir_common::TensorShape& shape = like.shape();
  if (et.kind() != ElementKind::Int8 || single_parameter(et) == nullptr) return false;
  if (!(shape.is_labeled() || shape.is_unlabeled()) || computed.len() != shape.volume()) return false;
  return requantize_i8_in_place(computed, et, et, min, max);
}

Buffer calculate_requantize(const Tensor& input, const Tensor& output, double min, double max) {
  const ElementType& in = input.element_type();
  const ElementType& out = output.element_type();
  if (flips_sign_byte(in, out, min, max)) {
    std::span<const uint8_t> src = input.buffer().as_bytes();
    std::vector<uint8_t> bytes(src.size());
    for (size_t i = 0; i < src.size(); ++i) bytes[i] = static_cast<uint8_t>(src[i] ^ 0x80u);
    return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
  }
  if (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Int8) {
    return requantize_i8(input.aligned_view<int8_t>(), in, out, min, max);
  }
  // A clip to (-inf, inf), a Quantize's or a Dequantize's, keeps every value as it is, NaN too.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const bool unclipped = min == -kInf && max == kInf;
  if (unclipped && in.kind() == ElementKind::Float32) {
    // Floats convert as their widened doubles would, without the double array; the usual 8-bit
    // case without the result tensor either.
    const auto values = input.view<float>();
    if (auto direct = npu_ir_common::quantized_f32_buffer(values, output.shape(), out)) return std::move(*direct);
    Tensor result = Tensor::empty_like(output);
    result.set_f32_values(values);
    return result.buffer();
  }
  Tensor result = Tensor::empty_like(output);
  if (unclipped && out.kind() == ElementKind::Float32) {
    // Dequantized values narrow to float as they are formed.
    result.set_dequantized_values(input);
    return result.buffer();
  }
  NdArray<double> values = input.to_f64_array();
  if (unclipped) {
    result.set_f64_array(values);
  } else {
    result.set_f64_array(clip_to_range(values.view(), min, max));
  }
  return result.buffer();
}

}  // namespace npu_executor_common::kernels
