// Second-generation vector engine: output shape, debug text, the lane sum of quantized pairs and
// the reference evaluation of every operation.
#include "npu_ir/tu_ops/vantorin/vector_engine.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "checked.h"
#include "npu_alu/fixed_point.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;

namespace {

constexpr char kNoQuantization[] = "quantization parameters are not specified for quantized value calculation";
constexpr std::int32_t kMinI = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxI = std::numeric_limits<std::int32_t>::max();

// a · 2^s for 0 <= s < 32, checked.
std::int32_t shl(std::int32_t a, std::uint32_t s) {
  if (s >= 32) fail("attempt to shift left with overflow");
  const std::int64_t v = std::int64_t{a} * (std::int64_t{1} << s);
  if (v < kMinI || v > kMaxI) fail("attempt to multiply with overflow");
  return static_cast<std::int32_t>(v);
}
std::int8_t to_i8(std::int64_t v, const char* what) {
  if (v < std::numeric_limits<std::int8_t>::min() || v > std::numeric_limits<std::int8_t>::max())
    fail(std::string(what) + " " + std::to_string(v) + " does not fit a signed byte");
  return static_cast<std::int8_t>(v);
}
std::int32_t mbqm(std::int32_t x, std::int32_t m, std::int8_t s) { return npu_alu::multiply_by_quantized_multiplier(x, m, s); }

// A buffer read through the dense layout of a shape, in logical row-major order.
template <class T>
std::vector<T> read_stream(const nc::Buffer& b, const nc::BufferShape& shape) {
  return b.view<T>(shape.stride_shape(), 0).to_vec();
}

// Consecutive chunks of c elements, even chunks to the left list and odd ones to the right; the
// lists are cut to the shorter length.
template <class T>
std::pair<std::vector<T>, std::vector<T>> pair_split(const std::vector<T>& s, std::uint64_t c) {
  std::pair<std::vector<T>, std::vector<T>> lr;
  for (std::uint64_t i = 0; i < s.size(); ++i) ((i / c) % 2 == 0 ? lr.first : lr.second).push_back(s[i]);
  const std::size_t n = std::min(lr.first.size(), lr.second.size());
  lr.first.resize(n);
  lr.second.resize(n);
  return lr;
}

// The (scale, zero point) of each operand type: a copy of the input type with only its first or
// its second quantization parameter.
struct OperandTypes {
  double s_l, s_r, s_o;
  std::int32_t z_l, z_r, z_o;
};
OperandTypes operand_types(const option_quantization_parameters::Some& q) {
  const nc::QuantizationInfo* info = q.input_element_type.quantization_info();
  if (!info || info->quantization_parameters.size() != 2)
    fail("the input element type of a pair operation needs two quantization parameters, " +
         num(info ? info->quantization_parameters.size() : 0) + " given");
  auto single = [&](std::size_t i) {
    nc::QuantizationInfo one;
    one.quantization_parameters = {info->quantization_parameters[i]};
    return nc::ElementType(q.input_element_type.kind(), std::move(one)).scale_and_zero_point();
  };
  const auto [s_l, z_l] = single(0);
  const auto [s_r, z_r] = single(1);
  const auto [s_o, z_o] = q.output_element_type.scale_and_zero_point();
  return {s_l, s_r, s_o, z_l, z_r, z_o};
}

void require_count(const std::vector<nc::Buffer>& rb, std::size_t n, const char* op) {
  if (rb.size() != n)
    fail(std::string(op) + " needs " + num(n) + " register buffer" + (n == 1 ? "" : "s") + ", " + num(rb.size()) +
         " given");
}
const option_register_file::Some& register_file_of(const VectorEngine& ve) {
  const auto* rf = std::get_if<option_register_file::Some>(&ve.register_file);
  if (!rf) fail(std::string(npu_utils::enum_name(ve.operation)) + " reads the register file, which is not described");
  return *rf;
}

}  // namespace

nc::BufferShape VectorEngine::output_shape() const {
  nc::BufferShape out = input_shape;
  if (is_binary_op()) {
    if (out.in_slice_shape.inner.empty())
      fail(std::string(npu_utils::enum_name(operation)) + " needs an in-slice axis to pair its operands");
    out.in_slice_shape.inner.pop_back();
  }
  return out;
}

std::int32_t VectorEngine::lane_add(std::uint64_t j, std::int32_t a, std::int32_t b,
                                    std::span<const std::uint32_t> params, std::int32_t output_offset,
                                    const npu_config::Config& config) const {
  const std::uint64_t w = config.ve_max_access_width;
  if (w == 0) fail("ve_max_access_width should not be 0");
  const std::uint64_t k = j % w;
  if (panic_checked::add<std::uint64_t>(k, panic_checked::mul<std::uint64_t>(4, w)) >= params.size())
    fail("lane parameters of lane " + num(k) + " reach beyond the " + num(params.size()) + " words given");
  const auto at = [&](std::uint64_t row) { return static_cast<std::int32_t>(params[k + row * w]); };
  const std::int32_t l = at(0);
  if (l < 1 || l > 32) fail("left shift " + std::to_string(l) + " is outside 1..32");
  const std::int32_t a_shifted = shl(a, static_cast<std::uint32_t>(l - 1));
  const std::int32_t b_shifted = shl(b, static_cast<std::uint32_t>(l));
  const std::int32_t t = fail_checked::add<std::int32_t>(a_shifted, mbqm(b_shifted, at(1), to_i8(at(2), "second-operand shift")));
  return fail_checked::add<std::int32_t>(mbqm(t, at(3), to_i8(at(4), "output shift")), output_offset);
}

std::int32_t VectorEngine::lane_add(std::uint64_t j, std::int32_t a, std::int32_t b,
                                    std::span<const std::uint32_t> params, std::int32_t output_offset) const {
  return lane_add(j, a, b, params, output_offset, npu_config::global_config());
}

namespace {

// One evaluation: the record, its operands and the derived values every operation may use.
struct Eval {
  const VectorEngine& ve;
  const nc::Buffer& input;
  const std::optional<std::vector<nc::Buffer>>& register_buffer;
  const npu_config::Config& config;
  const option_quantization_parameters::Some* q;
  const option_clip::Some* bounds;
  std::uint64_t chunk;  // operand chunk of the pair operations
  bool ostrel;
  const char* name;
  bool order_by_scale;
  std::vector<std::uint32_t> out;  // result bit patterns, in order

  std::int32_t clip(std::int32_t v) const {
    return bounds ? std::max<std::int32_t>(bounds->clip_min, std::min<std::int32_t>(v, bounds->clip_max)) : v;
  }
  void put_i(std::int32_t v) { out.push_back(static_cast<std::uint32_t>(v)); }
  void put_f(float v) { out.push_back(std::bit_cast<std::uint32_t>(v)); }
  template <class T>
  std::vector<T> stream() const {
    return read_stream<T>(input, ve.input_shape);
  }
  template <class T>
  std::pair<std::vector<T>, std::vector<T>> pairs() const {
    return pair_split(stream<T>(), chunk);
  }
  // The pairs of a quantized multiply or divide, exchanged when the flag asks for the larger
  // scale first and the second operand has it.
  std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> ordered_pairs(double first_scale,
                                                                                double second_scale) const {
    auto lr = pairs<std::int32_t>();
    if (order_by_scale && second_scale > first_scale) std::swap(lr.first, lr.second);
    return lr;
  }
  const std::vector<nc::Buffer>& registers(std::size_t n) const {
    if (!register_buffer) fail(std::string(name) + " needs register buffers, none given");
    require_count(*register_buffer, n, name);
    return *register_buffer;
  }
  std::uint64_t access_width() const {
    if (config.ve_max_access_width == 0) fail("ve_max_access_width should not be 0");
    return config.ve_max_access_width;
  }
};

// Float sums of the pairs, or the quantized register sum and difference with lane parameters.
void register_sum(Eval& e) {
  const bool sub_op = e.ve.operation == VectorEngineOp::ContractionBySub;
  if (!sub_op && !e.q) {
    const auto [l, r] = e.pairs<float>();
    for (std::size_t k = 0; k < l.size(); ++k) e.put_f(l[k] + r[k]);
    return;
  }
  if (!e.register_buffer || e.register_buffer->size() != 1)
    fail("assertion failed: self.is_binary_op() && register_buffer.len() == 1");
  if (!e.q) fail(kNoQuantization);
  const OperandTypes t = operand_types(*e.q);
  if (!(t.s_l >= t.s_r))
    fail("`lhs_scale(" + npu_utils::display_f64(t.s_l) + ")` should be greater than or equal to `rhs_scale(" +
         npu_utils::display_f64(t.s_r) + ")`.");
  const auto [l, r] = e.pairs<std::int32_t>();
  const std::vector<std::int32_t> p = read_stream<std::int32_t>((*e.register_buffer)[0], register_file_of(e.ve).register_shape);
  const std::vector<std::uint32_t> words(p.begin(), p.end());
  const std::uint64_t w = e.access_width();
  for (std::uint64_t k = 0; k < l.size(); ++k) {
    const std::uint64_t base = panic_checked::mul<std::uint64_t>(panic_checked::mul<std::uint64_t>(k / w, 5), w);
    if (panic_checked::add<std::uint64_t>(base, panic_checked::mul<std::uint64_t>(5, w)) > words.size())
      fail("parameter block of pair " + num(k) + " reaches beyond the " + num(words.size()) + " register entries");
    const std::int32_t left_shift = p[base + k % w];
    if (left_shift < 1 || left_shift > 31) fail("left shift " + std::to_string(left_shift) + " is outside 1..31");
    const std::int32_t right = sub_op ? fail_checked::sub<std::int32_t>(0, r[k]) : r[k];
    e.put_i(e.clip(e.ve.lane_add(k, l[k], right, std::span<const std::uint32_t>(words).subspan(base), t.z_o, e.config)));
  }
}

// Float products (second generation), or quantized products: rounded on the first generation,
// truncated through a double factor on the second.
void product(Eval& e) {
  if (!e.q) {
    if (e.ostrel) fail(kNoQuantization);
    const auto [l, r] = e.pairs<float>();
    for (std::size_t k = 0; k < l.size(); ++k) e.put_f(l[k] * r[k]);
    return;
  }
  const OperandTypes t = operand_types(*e.q);
  const auto [l, r] = e.ordered_pairs(t.s_l, t.s_r);
  // Only the generation's own record is built: the double factor of the second never fails,
  // even where the first's multiplier could not hold it (a zero output scale).
  if (e.ostrel) {
    const auto mp = npu_alu::VectorOpParams::mul(t.z_l, t.z_r, t.z_o, t.s_l, t.s_r, t.s_o);
    for (std::size_t k = 0; k < l.size(); ++k) e.put_i(e.clip(npu_alu::quantized_mul(mp, l[k], r[k])));
  } else {
    const auto mf = npu_alu::VectorOpParams::mul_f64(t.z_l, t.z_r, t.z_o, t.s_l, t.s_r, t.s_o);
    for (std::size_t k = 0; k < l.size(); ++k) e.put_i(e.clip(npu_alu::quantized_mul(mf, l[k], r[k])));
  }
}

// Quantized quotients through the fixed-point reciprocal; a zero divisor gives the bound of the
// dividend's sign.
void quotient(Eval& e) {
  if (!e.q) fail(kNoQuantization);
  const OperandTypes t = operand_types(*e.q);
  const auto [l, r] = e.ordered_pairs(t.s_l, t.s_r);
  const auto dp = npu_alu::VectorOpParams::div(t.z_l, t.z_r, t.z_o, t.s_l, t.s_r, t.s_o);
  for (std::size_t k = 0; k < l.size(); ++k) e.put_i(e.clip(npu_alu::quantized_div(dp, l[k], r[k])));
}

// Requantization of the raw 32-bit words in storage order.
void requantize(Eval& e) {
  if (!e.q) fail(kNoQuantization);
  auto bytes = e.input.as_bytes();
  if (bytes.size() % 4 != 0) fail("input length " + num(bytes.size()) + " is not a multiple of 4");
  const auto [s_in, z_in] = e.q->input_element_type.scale_and_zero_point();
  const auto [s_o, z_o] = e.q->output_element_type.scale_and_zero_point();
  const auto up = npu_alu::VectorOpParams::unary(z_in, z_o, s_in, s_o);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(bytes[i + b]) << (8 * b);
    e.put_i(e.clip(fail_checked::add<std::int32_t>(mbqm(static_cast<std::int32_t>(v), up.multiplier, up.shift), up.output_zero_point)));
  }
}

// Element-wise float sum with one register buffer.
void float_sum(Eval& e) {
  const auto& rb = e.registers(1);
  const auto x = e.stream<float>();
  const auto y = read_stream<float>(rb[0], e.ve.input_shape);
  for (std::size_t k = 0; k < std::min(x.size(), y.size()); ++k) e.put_f(x[k] + y[k]);
}

// Float bias, or the quantized bias with per-block (first generation) or per-element (second
// generation) bias, multiplier and shift.
void bias_add(Eval& e) {
  if (!e.q) return float_sum(e);
  if (!e.register_buffer) fail(std::string(e.name) + " needs register buffers, none given");
  if (e.ve.element_type.kind() != nc::ElementKind::Int32)
    fail("assertion failed: self.is_unary_op() &&\n    matches!(self.input_element_type(), ElementType :: Int32 { .. })");
  const auto x = e.stream<std::int32_t>();
  const std::int32_t z = e.ve.element_type.zero_point();
  auto entry = [](const std::vector<std::int32_t>& v, std::uint64_t i) {
    if (i >= v.size()) fail("bias parameter " + num(i) + " is beyond the " + num(v.size()) + " register entries");
    return v[i];
  };
  if (e.ostrel) {
    const auto& rb = e.registers(1);
    const auto p = read_stream<std::int32_t>(rb[0], register_file_of(e.ve).register_shape);
    const std::uint64_t w = e.access_width();
    for (std::uint64_t j = 0; j < x.size(); ++j) {
      const std::uint64_t base = panic_checked::mul<std::uint64_t>(panic_checked::mul<std::uint64_t>(j / w, 4), w);
      const std::int8_t s = to_i8(entry(p, panic_checked::add<std::uint64_t>(base, 2 * w)), "bias shift");
      e.put_i(e.clip(fail_checked::add<std::int32_t>(mbqm(fail_checked::add<std::int32_t>(x[j], entry(p, base)), entry(p, panic_checked::add<std::uint64_t>(base, w)), s), z)));
    }
    return;
  }
  const auto& rb = e.registers(4);
  std::vector<std::int32_t> r[3];
  for (std::size_t i = 0; i < 3; ++i) r[i] = read_stream<std::int32_t>(rb[i], e.ve.input_shape);
  for (std::uint64_t j = 0; j < x.size(); ++j) {
    const std::int8_t s = to_i8(entry(r[2], j), "bias shift");
    e.put_i(e.clip(fail_checked::add<std::int32_t>(mbqm(fail_checked::add<std::int32_t>(x[j], entry(r[0], j)), entry(r[1], j), s), z)));
  }
}

// (x + R0) · R1 + R2 over the shortest of the four streams, checked, without clip.
void cache_test(Eval& e) {
  const auto& rb = e.registers(3);
  const auto x = e.stream<std::int32_t>();
  std::size_t n = x.size();
  std::vector<std::int32_t> r[3];
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = read_stream<std::int32_t>(rb[i], e.ve.input_shape);
    n = std::min(n, r[i].size());
  }
  for (std::size_t k = 0; k < n; ++k) e.put_i(fail_checked::add<std::int32_t>(fail_checked::mul<std::int32_t>(fail_checked::add<std::int32_t>(x[k], r[0][k]), r[1][k]), r[2][k]));
}

void identity(Eval&) {}

// The evaluation of each operation, by VectorEngineOp value.
constexpr void (*kOperations[])(Eval&) = {identity, register_sum, register_sum, product, quotient,
                                          requantize, bias_add,     float_sum,    cache_test};
static_assert(std::size(kOperations) == npu_utils::enum_count<VectorEngineOp>());

}  // namespace

nc::Tensor VectorEngine::calculate(const nc::Buffer& input, const std::optional<std::vector<nc::Buffer>>& register_buffer,
                                   const npu_config::Config& config) const {
  return calculate(input, register_buffer, config, false);
}

nc::Tensor VectorEngine::calculate(const nc::Buffer& input, const std::optional<std::vector<nc::Buffer>>& register_buffer,
                                   const npu_config::Config& config, bool order_by_scale) const {
  if (operation == VectorEngineOp::Identity) return nc::Tensor::create(nc::TensorShape(input_shape), element_type, input);
  const auto index = static_cast<std::size_t>(operation);
  if (index >= std::size(kOperations)) fail("invalid vector engine operation " + num(index));
  Eval e{*this, input, register_buffer, config, quantization(), clip_bounds(), 0,
         npu_config::is_ostrel_like(config.architecture_kind()), npu_utils::enum_name(operation).data(),
         order_by_scale, {}};
  if (e.bounds && e.bounds->clip_min > e.bounds->clip_max)
    fail("clip_min " + std::to_string(e.bounds->clip_min) + " is above clip_max " + std::to_string(e.bounds->clip_max));
  e.chunk = panic_checked::mul<std::uint64_t>(config.sram_access_width, group_size);
  if (is_binary_op() && e.chunk == 0) fail("the operand chunk of a pair operation should not be empty");
  kOperations[index](e);
  return nc::Tensor::create(nc::TensorShape(output_shape()), element_type, nc::Buffer::from_slice<std::uint32_t>(e.out));
}

nc::Tensor VectorEngine::calculate(const nc::Buffer& input,
                                   const std::optional<std::vector<nc::Buffer>>& register_buffer) const {
  return calculate(input, register_buffer, npu_config::global_config());
}

void VectorEngine::fmt_debug(npu_utils::Formatter& f) const {
  npu_utils::DebugStruct(f, "VectorEngine")
      .field("input_shape", input_shape)
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("element_type", element_type)
      .field("register_file", register_file)
      .field_with("operation", [&](npu_utils::Formatter& ff) { ff.write(npu_utils::enum_name(operation)); })
      .field("clip", clip)
      .field("quantization_parameters", quantization_parameters)
      .field("vantorin_alu", vantorin_alu)
      .field("group_size", group_size)
      .field("context", context)
      .field("context_id", context_id)
      .finish();
}

}  // namespace npu_ir::tu_ops::vantorin

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin, VectorEngine)
