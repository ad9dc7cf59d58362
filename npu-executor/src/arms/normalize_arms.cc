// The normalize family's arms over plain layouts: the normalizations, Sum, ArgMax, TopOne, the
// softmax, table lookup, gather and einsum operators.
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <cstring>
#include <limits>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "npu_alu/activation_function.h"
#include "npu_alu/quantize.h"
#include "npu_alu/bf16.h"
#include "npu_config/config.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/normalize.h"
#include "../kernels/normalization/normalize_access.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/checked.h"
#include "../kernels/normalization/normalize_names.h"

namespace npu_executor_common::calculate {

using namespace normalize_names;
namespace op = npu_ir::op;
namespace k = kernels;

namespace {

// The failure of an axis outside the rank (or of a scalar), as swap_last gives it.
void check_axis(uint64_t rank, uint64_t axis) {
  if (rank == 0) throw npu::Error(npu_utils::kSubOverflow);
  if (axis >= rank)
    throw npu::Error("axis(" + std::to_string(axis) + ") should be less than the rank(" + std::to_string(rank) + ")");
}

// 0, 1, ..., r-1 with positions r-1 and `axis` exchanged: brings the axis last and back.
std::vector<uint64_t> swap_last(uint64_t rank, uint64_t axis) {
  check_axis(rank, axis);
  std::vector<uint64_t> p(rank);
  for (uint64_t i = 0; i < rank; ++i) p[i] = i;
  std::swap(p[rank - 1], p[axis]);
  return p;
}

std::vector<size_t> as_sizes(const std::vector<uint64_t>& p) { return {p.begin(), p.end()}; }

// The elements of an array in row-major order of its axes permuted by p.
template <class T>
std::vector<T> permuted_values(const NdView<const T>& v, const std::vector<uint64_t>& p) {
  const std::vector<size_t> perm = as_sizes(p);
  return v.permuted(perm).to_vec();
}

// The shape of v with its axes permuted by p.
NdShape permuted_shape(const NdShape& s, const std::vector<uint64_t>& p) {
  NdShape out(p.size());
  for (size_t i = 0; i < p.size(); ++i) out[i] = s[p[i]];
  return out;
}

// Values laid out in the permuted order (shape `ps`) brought back by p, as a buffer.
template <class T>
Buffer unpermute(std::vector<T> values, const NdShape& ps, const std::vector<uint64_t>& p) {
  NdArray<T> a = NdArray<T>::from_vec(ps, std::move(values));
  return Buffer::from_array(a.view().permuted(as_sizes(p)).to_owned());
}

template <class T>
NdArray<T> to_owned_permuted(const NdView<const T>& v, const std::vector<uint64_t>& p) {
  return NdArray<T>::from_vec(permuted_shape(v.shape(), p), permuted_values(v, p));
}

bool same_kind(const Tensor& a, const Tensor& b, ElementKind k) {
  return a.element_type().kind() == k && b.element_type().kind() == k;
}

template <class T>
Buffer lp_normalize_quantized(const Tensor& in, const Tensor& out, const std::vector<uint64_t>& p, uint64_t order) {
  const NdView<const T> v = order == 1 ? in.view<T>() : in.aligned_view<T>();
  NdArray<T> r = npu_alu::lp_normalization<T>(to_owned_permuted(v, p), in.element_type().zero_point(),
                                              out.element_type().zero_point(), order);
  return Buffer::from_array(r.view().permuted(as_sizes(p)).to_owned());
}

Buffer lp_normalization(const Tensor& in, const Tensor& out, uint64_t axis, uint64_t order, const char* bf16_text,
                        const char* other_text) {
  const std::vector<uint64_t> p = swap_last(in.shape().ndim(), axis);
  if (same_kind(in, out, ElementKind::Float32)) {
    const NdView<const float> v = in.aligned_view<float>();
    std::vector<float> values = permuted_values(v, p);
    const NdShape ps = permuted_shape(v.shape(), p);
    const uint64_t lane = ps.back();
    if (order == 1) k::l1_normalize_lanes(values, lane);
    else k::l2_normalize_lanes(values, lane);
    return unpermute(std::move(values), ps, p);
  }
  if (same_kind(in, out, ElementKind::Uint8)) return lp_normalize_quantized<uint8_t>(in, out, p, order);
  if (same_kind(in, out, ElementKind::Int8)) return lp_normalize_quantized<int8_t>(in, out, p, order);
  if (same_kind(in, out, ElementKind::Bfloat16)) throw npu::Error(bf16_text);
  throw npu::Error(other_text);
}

// A copy of `like` holding the real values (quantized into its element type).
Buffer store_reals(const Tensor& like, const NdArray<double>& values) {
  Tensor copy = like;
  copy.set_f64_array(values);
  return copy.buffer();
}


}  // namespace

// ---- normalizations ----

Buffer calculate_arm(const op::L1Normalization& o, const TensorMap& map) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  return lp_normalization(in, out, o.axis, 1, "not implemented: L1Normalization",
                          "not implemented: calculate L1Normalization");
}

Buffer calculate_arm(const op::L2Normalization& o, const TensorMap& map) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  return lp_normalization(in, out, o.axis, 2, "not implemented: calculate L2Normalization",
                          "not implemented: calculate L2Normalization");
}

namespace {

// Real values seen at the target sizes (matched from the last axis), without a copy.
NdView<const double> broadcast_view(const NdArray<double>& v, const NdShape& target) {
  auto b = v.view().broadcast_to(target);
  if (!b)
    throw npu::Error("incompatible shapes: " + npu_utils::nd_list_text(v.shape()) + ", " +
                     npu_utils::nd_list_text(target));
  return *b;
}

// Broadcasts real values to the target sizes (matched from the last axis).
NdArray<double> broadcast_reals(const NdArray<double>& v, const NdShape& target) {
  return broadcast_view(v, target).to_owned();
}

template <class T>
NdArray<T> narrow_reals(const NdView<const double>& v) {
  NdArray<T> out(v.shape(), T{});
  npu_utils::nd_zip(out.view(), v, [](T& d, const double& s) {
    if constexpr (std::is_same_v<T, bf16>) d = bf16{npu_alu::cast_f64_to_bf16(s)};
    else d = static_cast<float>(s);
  });
  return out;
}

template <class T>
NdArray<T> layer_norm(NdArray<T> x, const NdArray<T>& scale, const NdArray<T>& bias, uint64_t axis, float epsilon) {
  const NdShape s = x.shape();
  const NdShape leading(s.begin(), s.begin() + static_cast<int64_t>(axis));
  const NdShape normalized(s.begin() + static_cast<int64_t>(axis), s.end());
  const float n = static_cast<float>(npu_utils::fail_checked::product(normalized));
  const uint64_t groups = npu_utils::nd_volume(leading);
  const uint64_t per = npu_utils::nd_volume(normalized);
  NdView<T> all = x.view();
  for (uint64_t g = 0; g < groups; ++g) {
    NdView<T> group(all.data() + g * per, normalized);
    k::layer_norm_group<T>(group, scale.view(), bias.view(), n, epsilon);
  }
  return x;
}

// The parameter values of a dense 8-bit scale or bias at every position of the normalized group,
// as broadcasting them to the group's sizes gives them: one value everywhere, or one per position
// of a parameter of the group's sizes. False for any other parameter.
bool group_parameters(const Tensor& t, const NdShape& normalized, uint64_t per, float* out) {
  const std::optional<k::DenseCodes> codes = k::dense_codes(t);
  if (!codes) return false;
  if (codes->count == 1 && t.shape().ndim() <= normalized.size()) {
    std::fill(out, out + per, static_cast<float>(codes->real(0)));
    return true;
  }
  if (codes->count != per || t.shape().sizes() != normalized) return false;
  for (uint64_t i = 0; i < per; ++i) out[i] = static_cast<float>(codes->real(i));
  return true;
}

// The quantized route over dense codes of one parameter each, with 8-bit scale and bias: the values
// the arrays of the general route hold (each code dequantized in f64 and narrowed to f32, the
// parameters broadcast, each group normalized in f32, each result quantized from its widened
// value), formed without them. Nothing where an operand does not qualify: the general route then
// gives the result or the error.
std::optional<Buffer> layer_norm_codes(const Tensor& in, const Tensor& scale_t, const Tensor& bias_t,
                                       const Tensor& out, const NdShape& sizes, uint64_t axis, float epsilon) {
  if (in.element_type().kind() != out.element_type().kind()) return std::nullopt;
  const std::optional<k::DenseCodes> x = k::dense_codes(in);
  const std::optional<k::CodeParameters> q = k::code_parameters(out.element_type());
  if (!x || !q || !(out.shape().is_labeled() || out.shape().is_unlabeled()) || out.shape().sizes() != sizes)
    return std::nullopt;
  const NdShape normalized(sizes.begin() + static_cast<int64_t>(axis), sizes.end());
  const uint64_t per = npu_utils::nd_volume(normalized);
  if (per == 0) return std::nullopt;
  // The group's scales, then its biases.
  std::vector<float> work(2 * per);
  float* scale = work.data();
  float* bias = scale + per;
  if (!group_parameters(scale_t, normalized, per, scale) || !group_parameters(bias_t, normalized, per, bias))
    return std::nullopt;
  const float n = static_cast<float>(per);
  // Each code's value once (a code's value depends on the code alone), every group's values, the
  // groups normalized, their results quantized.
  std::array<std::uint8_t, 256> every_code;
  for (unsigned c = 0; c < 256; ++c) every_code[c] = static_cast<std::uint8_t>(c);
  const k::DenseCodes table{every_code.data(), 256, x->parameters};
  std::array<float, 256> real;
  for (unsigned c = 0; c < 256; ++c) real[c] = static_cast<float>(table.real(c));
  std::vector<float> all(x->count);
  for (uint64_t i = 0; i < x->count; ++i) all[i] = real[x->bytes[i]];
  k::layer_norm_lanes(all.data(), x->count / per, per, scale, bias, n, epsilon);
  std::vector<uint8_t> codes(x->count);
  const npu_utils::CpuLevel level = npu_utils::cpu_level();
  if (q->is_signed)
    npu_ir_common::quantize_f32_row(all.data(), x->count, q->zero_point, q->scale,
                                    reinterpret_cast<int8_t*>(codes.data()), level);
  else
    npu_ir_common::quantize_f32_row(all.data(), x->count, q->zero_point, q->scale, codes.data(), level);
  return npu_ir_common::Storage::from_vec_u8(std::move(codes));
}

}  // namespace

Buffer calculate_arm(const op::LayerNormalization& o, const TensorMap& map) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& scale_t = map.try_get(o.scale);
  const Tensor& bias_t = map.try_get(o.bias);
  const Tensor& out = map.try_get(o.output);
  const NdShape s = in.shape().sizes();
  if (o.axis > s.size())
    throw npu::Error("axis(" + std::to_string(o.axis) + ") should be at most the rank(" + std::to_string(s.size()) + ")");
  if (auto direct = layer_norm_codes(in, scale_t, bias_t, out, s, o.axis, o.epsilon)) return std::move(*direct);
  const NdShape normalized(s.begin() + static_cast<int64_t>(o.axis), s.end());
  // The parameters are narrowed straight from their broadcast views: the same values as from
  // broadcast copies.
  const NdArray<double> scale_reals = scale_t.to_f64_array();
  const NdView<const double> scale = broadcast_view(scale_reals, normalized);
  const NdArray<double> bias_reals = bias_t.to_f64_array();
  const NdView<const double> bias = broadcast_view(bias_reals, normalized);
  if (same_kind(in, out, ElementKind::Float32)) {
    NdArray<float> r = layer_norm(in.aligned_view<float>().to_owned(), narrow_reals<float>(scale),
                                  narrow_reals<float>(bias), o.axis, o.epsilon);
    return Buffer::from_array(std::move(r));
  }
  if (same_kind(in, out, ElementKind::Bfloat16)) {
    NdArray<bf16> r = layer_norm(in.aligned_view<bf16>().to_owned(),
                                 narrow_reals<bf16>(scale), narrow_reals<bf16>(bias), o.axis, o.epsilon);
    return Buffer::from_array(std::move(r));
  }
  if (same_kind(in, out, ElementKind::Uint8) || same_kind(in, out, ElementKind::Int8)) {
    NdArray<float> r = layer_norm(narrow_reals<float>(in.to_f64_array().view()), narrow_reals<float>(scale),
                                  narrow_reals<float>(bias), o.axis, o.epsilon);
    NdArray<double> wide(r.shape(), 0.0);
    npu_utils::nd_zip(wide.view(), r.view(), [](double& d, const float& v) { d = v; });
    return store_reals(out, wide);
  }
  throw npu::Error("not implemented: (" + in.element_type().fmt_debug() + ", " + out.element_type().fmt_debug() + ")");
}

namespace {

using k::ChannelLayout;
using k::channel_layout;

template <class T>
Buffer batch_norm_typed(const op::BatchNormalization& o, const TensorMap& map, const ChannelLayout& c) {
  const auto v = [&](npu_ir_common::TensorIndex i) { return map.try_get(i).aligned_view<T>(); };
  const NdView<const T> in = v(o.input);
  NdArray<T> r = k::batch_normalize<T>(to_owned_permuted(in, c.to_last), v(o.mean), v(o.var), v(o.scale), v(o.bias),
                                       o.epsilon, c.channels);
  return Buffer::from_array(r.view().permuted(as_sizes(c.back)).to_owned());
}

// Whether a type has a single quantization parameter, and its scale and zero point as its tensors'
// conversions compute them (nothing for any other type).
bool has_single_parameter(const npu_ir_common::ElementType& et) {
  const npu_ir_common::QuantizationInfo* q = et.quantization_info();
  return q != nullptr && q->quantization_parameters.size() == 1;
}
std::optional<std::pair<double, int32_t>> single_parameter(const npu_ir_common::ElementType& et) {
  if (!has_single_parameter(et)) return std::nullopt;
  return et.scale_and_zero_point_of(0);
}

// A quantized batch normalization of a contiguous tensor with one parameter on each side: a
// result depends on the code and the channel alone, so each (code, channel) pair is computed
// once, when the tensor first holds it, by the same steps (dequantization, normalization in f64,
// quantization) and after the same checks in the same order, and the other elements read it from
// a table. Nothing when the tensor does not qualify, or is so small that clearing the table (two
// bytes per code and channel) would cost more than a sixteenth of what its elements do.
template <class S>
std::optional<Buffer> batch_norm_by_table(const op::BatchNormalization& o, const TensorMap& map,
                                          const ChannelLayout& c) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  const auto in_param = single_parameter(in.element_type());
  // The output's scale and zero point are read where the element route stores its results: after
  // the parameters' checks, whose errors come first.
  if (!in_param || !has_single_parameter(out.element_type()) || c.channels == 0 || c.channels > 4096)
    return std::nullopt;
  const NdView<const S> codes = in.view<S>();
  if (!codes.is_standard_layout() || codes.size() < 16 * c.channels) return std::nullopt;
  const auto [s_in, z_in] = *in_param;
  // Only where no code's difference with the zero point can overflow: the element route
  // dequantizes every element before its other checks, the table after them.
  if (z_in <= std::numeric_limits<int32_t>::min() + 256 || z_in >= std::numeric_limits<int32_t>::max() - 256) {
    return std::nullopt;
  }
  if (!npu_alu::is_valid_scale(s_in)) npu_alu::throw_abnormal_scale(s_in);
  const uint64_t channels = c.channels;
  const auto real_of = [&](npu_ir_common::TensorIndex i) { return map.try_get(i).to_f64_array(); };
  const NdArray<double> mean = real_of(o.mean), var = real_of(o.var), scale = real_of(o.scale), bias = real_of(o.bias);
  const k::BatchNormTerms<double> terms =
      k::batch_norm_terms(mean.view(), var.view(), scale.view(), bias.view(), o.epsilon, channels);
  const auto [s_out, z_out] = out.element_type().scale_and_zero_point_of(0);
  if (!npu_alu::is_valid_scale(s_out)) npu_alu::throw_abnormal_scale(s_out);
  std::vector<int16_t> table(256 * channels, -1);  // -1: not computed yet
  const auto result = [&](S code, uint64_t ch) {
    int16_t& m = table[static_cast<uint8_t>(code) * channels + ch];
    if (m < 0) {
      const double x = npu_alu::dequantize_valid_scale(static_cast<int32_t>(code), z_in, s_in);
      const double y = k::batch_norm_value(terms, x, ch);
      S q;
      if constexpr (std::is_same_v<S, int8_t>) q = npu_alu::quantize_i8(y, z_out, s_out);
      else q = npu_alu::quantize_u8(y, z_out, s_out);
      m = static_cast<uint8_t>(q);
    }
    return static_cast<S>(static_cast<uint8_t>(m));
  };
  // The channel of an element: its index along the channel axis, which comes last in c.to_last.
  const NdShape& dims = codes.shape();
  uint64_t inner = 1;
  if (dims.size() >= 2) {
    for (size_t a = c.to_last.back() + 1; a < dims.size(); ++a) inner *= dims[a];
  }
  std::vector<S> values(codes.size());
  const S* p = codes.data();
  S* out_p = values.data();
  if (dims.size() < 2 || dims[c.to_last.back()] != channels) {
    for (uint64_t i = 0; i < values.size(); ++i) out_p[i] = result(p[i], dims.size() >= 2 ? i / inner % channels : 0);
  } else {
    // Runs of `inner` elements share a channel; the channels repeat in order.
    const S* const end = p + values.size();
    while (p != end) {
      for (uint64_t ch = 0; ch < channels; ++ch, p += inner, out_p += inner) {
        for (uint64_t i = 0; i < inner; ++i) out_p[i] = result(p[i], ch);
      }
    }
  }
  Tensor copy = out;
  copy.from_array<S>(NdArray<S>::from_vec(dims, std::move(values)));
  return copy.buffer();
}

}  // namespace

Buffer calculate_arm(const op::BatchNormalization& o, const TensorMap& map) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  const bool fl = same_kind(in, out, ElementKind::Float32), bf = same_kind(in, out, ElementKind::Bfloat16);
  const bool q = same_kind(in, out, ElementKind::Uint8) || same_kind(in, out, ElementKind::Int8);
  if (!fl && !bf && !q) throw npu::Error("not implemented: calcualte BatchNormalization");
  const ChannelLayout c = channel_layout(in);
  if (fl) return batch_norm_typed<float>(o, map, c);
  if (bf) return batch_norm_typed<bf16>(o, map, c);
  if (same_kind(in, out, ElementKind::Int8)) {
    if (auto b = batch_norm_by_table<int8_t>(o, map, c)) return *std::move(b);
  } else if (auto b = batch_norm_by_table<uint8_t>(o, map, c)) {
    return *std::move(b);
  }
  const auto reals = [&](npu_ir_common::TensorIndex i) { return map.try_get(i).to_f64_array(); };
  const NdArray<double> x = reals(o.input), mean = reals(o.mean), var = reals(o.var), scale = reals(o.scale),
                        bias = reals(o.bias);
  NdArray<double> r = k::batch_normalize<double>(to_owned_permuted(x.view(), c.to_last), mean.view(), var.view(),
                                                 scale.view(), bias.view(), o.epsilon, c.channels);
  return store_reals(out, r.view().permuted(as_sizes(c.back)).to_owned());
}

// ---- Sum, ArgMax, TopOne ----

Buffer calculate_arm(const op::Sum& o, const TensorMap& map) {
  std::vector<const Tensor*> inputs;
  for (auto i : o.inputs) inputs.push_back(&map.try_get(i));
  const Tensor& out = map.try_get(o.output);
  if (inputs.empty()) throw npu::Error("Sum needs at least one input");
  const NdShape target = out.shape().sizes();
  NdArray<double> acc = broadcast_reals(inputs[0]->to_f64_array(), target);
  for (size_t i = 1; i < inputs.size(); ++i) {
    const NdArray<double> next = broadcast_reals(inputs[i]->to_f64_array(), target);
    npu_utils::nd_zip(acc.view(), next.view(), [](double& a, const double& b) { a += b; });
  }
  return store_reals(out, acc);
}

Buffer calculate_arm(const op::ArgMax& o, const TensorMap& map) {
  return k::calculate_arg_max(map.try_get(o.input), map.try_get(o.output), o.axis, o.select_last_index);
}

Buffer calculate_arm(const op::TopOne& o, const TensorMap& map) {
  return k::calculate_top_one(map.try_get(o.input), map.try_get(o.output), o.axis, o.select_last_index,
                              o.original_shape);
}

// ---- softmax ----

namespace {

// The lanes along the last axis after the permutation `p`, with the table's shift `s` of that
// lane. Along the last axis already (the usual case, a small one where the moves cost more than
// the kernel), the codes go in and come out as they lie.
template <class T>
NdArray<T> quantized_softmax_last_axis(const Tensor& in, const std::vector<uint64_t>& p, uint64_t s, float beta) {
  const NdView<const T> v = in.aligned_view<T>();
  const bool last = p.back() == p.size() - 1;
  NdArray<T> arr = last ? v.to_owned() : to_owned_permuted(v, p);
  const NdArray<int32_t>& table = npu_alu::kept_exp_table(in.element_type().scale(), beta);
  NdArray<T> r = npu_alu::softmax<T>(std::move(arr), table.view(), s, 0);
  if (last) return r;
  return r.view().permuted(as_sizes(p)).to_owned();
}

// What an 8-bit softmax along the last axis needs besides its codes, by the input and output
// types, the lane and beta: the table's shift, the codes' type between the two steps, the
// exponent table and (complete) the requantization of each of the 256 codes. Kept per thread for
// the last few met; made by a call that succeeded with it, so a call finding it takes the same
// steps with the same figures and fails only where that call's codes would.
struct SoftmaxPlan {
  ElementType in, out;
  uint64_t lane = 0;
  std::uint32_t beta_bits = 0;
  uint64_t shift = 0;
  ElementType mid;
  std::vector<int32_t> table;
  std::array<std::uint8_t, 256> codes{};  // by the code's byte
  bool complete = false;
};
std::deque<SoftmaxPlan>& softmax_plans() {
  thread_local std::deque<SoftmaxPlan> plans;
  return plans;
}
const SoftmaxPlan* kept_softmax_plan(const ElementType& in, const ElementType& out, uint64_t lane, float beta) {
  const auto beta_bits = std::bit_cast<std::uint32_t>(beta);
  for (const SoftmaxPlan& plan : softmax_plans())
    if (plan.lane == lane && plan.beta_bits == beta_bits && plan.in == in && plan.out == out) return &plan;
  return nullptr;
}
void keep_softmax_plan(SoftmaxPlan plan) {
  constexpr std::size_t kSlots = 4;
  std::deque<SoftmaxPlan>& plans = softmax_plans();
  if (plans.size() >= kSlots) plans.pop_front();
  plans.push_back(std::move(plan));
}
// The softmax codes of n dense row-major codes along their last axis of `lane`, in a new buffer.
Buffer softmax_last_axis_i8(const SoftmaxPlan& plan, const int8_t* data, uint64_t n, uint64_t lane) {
  Buffer result = Buffer::allocate_unfilled(n);
  auto* const codes = reinterpret_cast<int8_t*>(result.as_bytes_mut().data());
  std::memcpy(codes, data, n);
  npu_alu::softmax_rows<int8_t>(codes, n, lane, {plan.table.data(), plan.table.size(), 1}, plan.shift, 0,
                                npu_config::global_config());
  return result;
}
Buffer softmax_last_axis_i8(const SoftmaxPlan& plan, const NdView<const int8_t>& v) {
  return softmax_last_axis_i8(plan, v.data(), v.size(), v.shape().back());
}
// requantize_i8 of softmax codes held in a buffer.
Buffer requantize_softmax_codes(const Buffer& codes, const NdShape& shape, const ElementType& mid, const ElementType& out) {
  const auto* const c = reinterpret_cast<const int8_t*>(codes.as_bytes().data());
  const NdArray<int8_t> r = NdArray<int8_t>::from_vec(shape, std::vector<int8_t>(c, c + codes.len()));
  const double inf = std::numeric_limits<double>::infinity();
  return kernels::requantize_i8(r.view(), mid, out, -inf, inf);
}

}  // namespace

Buffer calculate_arm(const op::Softmax& o, const TensorMap& map) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  const uint64_t rank = in.shape().ndim();
  check_axis(rank, o.axis);
  if (same_kind(in, out, ElementKind::Float32) || same_kind(in, out, ElementKind::Bfloat16)) {
    const std::vector<uint64_t> p = swap_last(rank, o.axis);
    const bool is_bf16 = in.element_type().kind() == ElementKind::Bfloat16;
    std::vector<float> x;
    NdShape ps;
    if (is_bf16) {
      const NdView<const bf16> v = in.aligned_view<bf16>();
      for (bf16 b : permuted_values(v, p)) x.push_back(b.to_f32());
      ps = permuted_shape(v.shape(), p);
    } else {
      const NdView<const float> v = in.aligned_view<float>();
      x = permuted_values(v, p);
      ps = permuted_shape(v.shape(), p);
    }
    std::vector<float> e = k::softmax_lanes(x, ps.back(), o.beta);
    if (!is_bf16) return unpermute(std::move(e), ps, p);
    std::vector<bf16> narrowed;
    narrowed.reserve(e.size());
    for (float v : e) narrowed.push_back(bf16::from_f32(v));
    return unpermute(std::move(narrowed), ps, p);
  }
  const bool u8 = same_kind(in, out, ElementKind::Uint8), i8 = same_kind(in, out, ElementKind::Int8);
  if (!u8 && !i8) throw npu::Error("not implemented: Softmax");
  // The permuted shape's last extent, the axis's own (read in place where the shape allows).
  const std::optional<kernels::PlainSizes> plain = kernels::plain_sizes(in.shape());
  const uint64_t lane = plain ? plain->size[o.axis] : in.shape().sizes()[o.axis];
  if (i8 && o.axis == rank - 1) {
    if (const SoftmaxPlan* plan = kept_softmax_plan(in.element_type(), out.element_type(), lane, o.beta)) {
      // A labeled or unlabeled shape whose buffer is exactly its codes is their aligned view's
      // row-major order: read in place.
      const npu_ir_common::TensorShape& shape = in.shape();
      const uint64_t n = in.buffer().len();
      if ((shape.is_labeled() || shape.is_unlabeled()) && n > 0 && n == shape.volume()) {
        const auto* const data = reinterpret_cast<const int8_t*>(in.buffer().as_bytes().data());
        Buffer result = softmax_last_axis_i8(*plan, data, n, lane);
        if (!plan->complete) return requantize_softmax_codes(result, shape.sizes(), plan->mid, out.element_type());
        for (std::uint8_t& b : result.as_bytes_mut()) b = plan->codes[b];
        return result;
      }
      const NdView<const int8_t> v = in.aligned_view<int8_t>();
      if (v.ndim() >= 1 && v.size() > 0 && v.is_standard_layout()) {
        Buffer result = softmax_last_axis_i8(*plan, v);
        if (!plan->complete) return requantize_softmax_codes(result, v.shape(), plan->mid, out.element_type());
        for (std::uint8_t& b : result.as_bytes_mut()) b = plan->codes[b];
        return result;
      }
    }
  }
  const std::vector<uint64_t> p = swap_last(rank, o.axis);
  const uint64_t shift = in.element_type().lut_shift(lane);
  const double step = std::pow(2.0, -static_cast<double>(shift));
  // The kernel's codes stand for q * 2^-s (zero point 0, or -128 for the signed kernel).
  const double inf = std::numeric_limits<double>::infinity();
  if (u8) {
    Tensor mid = out;
    ElementType mid_type = out.element_type();
    mid_type.set_value_range(0.0, 255.0 * step);
    mid.set_element_type(mid_type);
    mid.from_array(quantized_softmax_last_axis<uint8_t>(in, p, shift, o.beta));
    return kernels::calculate_requantize(mid, out, -inf, inf);
  }
  const ElementType mid_type = ElementType::int8_from_range(0.0, 255.0 * step);
  if (p.back() == p.size() - 1) {
    const NdView<const int8_t> v = in.aligned_view<int8_t>();
    if (v.ndim() >= 1 && v.size() > 0 && v.is_standard_layout()) {
      SoftmaxPlan made{in.element_type(), out.element_type(), lane, std::bit_cast<std::uint32_t>(o.beta), shift, mid_type,
                       npu_alu::kept_exp_table(in.element_type().scale(), o.beta).view().to_vec(), {}, false};
      Buffer result = softmax_last_axis_i8(made, v);
      // The codes' requantization, one code at a time: a table of the 256 when it has them all.
      Buffer all = Buffer::allocate_unfilled(256);
      for (int c = 0; c < 256; ++c) all.as_bytes_mut()[c] = static_cast<std::uint8_t>(c);
      made.complete = kernels::requantize_i8_in_place(all, mid_type, out.element_type(), -inf, inf);
      if (made.complete) {
        std::memcpy(made.codes.data(), all.as_bytes().data(), 256);
        for (std::uint8_t& b : result.as_bytes_mut()) b = made.codes[b];
      } else {
        result = requantize_softmax_codes(result, v.shape(), mid_type, out.element_type());
      }
      keep_softmax_plan(std::move(made));
      return result;
    }
  }
  const NdArray<int8_t> r = quantized_softmax_last_axis<int8_t>(in, p, shift, o.beta);
  return kernels::requantize_i8(r.view(), mid_type, out.element_type(), -inf, inf);
}

Buffer calculate_arm(const op::QuantizedSoftmax& o, const TensorMap& map) {
  const Tensor& in = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  const bool u8 = same_kind(in, out, ElementKind::Uint8), i8 = same_kind(in, out, ElementKind::Int8);
  if (!u8 && !i8) throw npu::Error("not implemented: QuantizedSoftmax");
  const NdShape sizes = in.shape().sizes();
  if (sizes.size() < 4) throw npu::Error("QuantizedSoftmax needs an input of four or more axes");
  const uint64_t s = in.element_type().lut_shift(sizes[3]);
  const NdView<const int32_t> table = map.try_get(o.table).aligned_view<int32_t>();
  if (table.ndim() != 1) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  if (u8) return Buffer::from_array(npu_alu::softmax<uint8_t>(in.aligned_view<uint8_t>().to_owned(), table, s, 0));
  return Buffer::from_array(npu_alu::softmax<int8_t>(in.aligned_view<int8_t>().to_owned(), table, s, 0));
}

// ---- table lookup ----

namespace {

Buffer lookup_bytes(std::span<const uint8_t> bytes, const Tensor& table, ElementKind requested) {
  const NdView<const uint8_t> index(bytes.data(), {bytes.size()});
  return npu_ir_common::visit_storage_width(npu_ir_common::storage_width(requested), [&](auto s) {
    using S = decltype(s);
    return Buffer::from_array(k::table_lookup<uint8_t, S>(index, k::storage_view<S>(table, requested, true)));
  });
}

template <class I>
Buffer lookup_view(const NdView<const I>& index, const Tensor& table, ElementKind requested) {
  return npu_ir_common::visit_storage_width(npu_ir_common::storage_width(requested), [&](auto s) {
    using S = decltype(s);
    return Buffer::from_array(k::table_lookup<I, S>(index, k::storage_view<S>(table, requested, false)));
  });
}

}  // namespace

Buffer calculate_arm(const op::TableLookup& o, const TensorMap& map) {
  const ElementKind in = map.try_get(o.input).element_type().kind();
  const ElementKind out = map.try_get(o.output).element_type().kind();
  if (in != ElementKind::Uint8 && in != ElementKind::Int8) throw npu::Error("not implemented: TableLookup");
  const std::span<const uint8_t> bytes = map.try_get(o.input).buffer().as_bytes();
  if (out == ElementKind::Int4) throw npu::Error("not implemented: TableLookup for i4 output");
  const ElementKind requested = out == ElementKind::DoubleInt4 ? ElementKind::Int8 : out;
  return lookup_bytes(bytes, map.try_get(o.table), requested);
}

Buffer calculate_arm(const op::LowLevelTableLookup& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& out = map.try_get(o.output);
  Tensor table = map.try_get(o.table);
  table.unlower_table(out.element_type());
  // One-byte entries come back in their lowered type: they take the output's type as well.
  if (table.element_type().size() == out.element_type().size()) table.set_element_type(out.element_type());
  const ElementKind in = input.element_type().kind();
  if (in != ElementKind::Uint8 && in != ElementKind::Int8)
    throw npu::Error("not yet implemented: LowLevelTableLookup");
  const ElementKind t = out.element_type().kind();
  if (t == ElementKind::Bool) throw npu::Error("not implemented");
  if (in == ElementKind::Uint8) return lookup_view(input.aligned_view<uint8_t>(), table, t);
  return lookup_view(input.aligned_view<int8_t>(), table, t);
}

// ---- gather and scatter ----

Buffer calculate_arm(const op::Gather& o, const TensorMap& map) {
  const Tensor& indices = map.try_get(o.indices);
  if (indices.shape().ndim() != 0) throw npu::Error("not implemented: Gather");
  int64_t value = 0;
  const ElementKind ik = indices.element_type().kind();
  if (ik == ElementKind::Int64) value = indices.view<int64_t>().to_vec().at(0);
  else if (ik == ElementKind::Int32) value = indices.view<int32_t>().to_vec().at(0);
  else
    throw npu::Error("Gather.indices has invalid element type (" + indices.element_type().fmt_display() + ")");
  const uint64_t index = npu_utils::fail_checked::to_u64(value);
  const Tensor& input = map.try_get(o.input);
  const NdShape in_sizes = input.shape().sizes();
  const NdShape out_sizes = map.try_get(o.output).shape().sizes();
  std::vector<npu_ir_common::SliceSpec> specs;
  for (size_t a = 0; a < in_sizes.size(); ++a) {
    const uint64_t start = a == o.axis ? index : 0;
    const uint64_t count = a < out_sizes.size() ? out_sizes[a] : 1;
    const uint64_t last = npu_utils::fail_checked::sub<uint64_t>(in_sizes[a], uint64_t{1});
    if (count > in_sizes[a]) throw npu::Error("sliced size must be smaller or equal to original size");
    specs.push_back({std::min(start, last), count, static_cast<uint8_t>(a), 1});
  }
  Tensor copy = input;
  copy.slice(std::span<const npu_ir_common::SliceSpec>(specs));
  return copy.buffer();
}

Buffer calculate_arm(const op::TensorDmaGather& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& indices = map.try_get(o.indices);
  const Tensor& output = map.try_get(o.output);
  const npu_ir_common::ProjectionShape& out_shape = output.shape().as_projection();
  const NdView<const int32_t> index = indices.view<int32_t>();
  const npu_ir_common::TaggedShape& index_shape = indices.shape().as_tagged();
  if (index_shape.inner.empty()) throw npu::Error("TensorDmaGather indices have no axis to name the gathered axis");
  const npu_ir_common::AxisTagSize& g = index_shape.inner.front();
  // The gathered positions replace the one gather axis, laid out by the indices' first extent:
  // indices spread over further axes would be checked and then dropped from the layout.
  for (size_t i = 1; i < index_shape.inner.size(); ++i)
    if (index_shape.inner[i].size != 1)
      throw npu::Error("TensorDmaGather indices must lie along one axis, but their shape is " +
                       indices.shape().to_string());
  std::vector<npu_ir_common::AxisTagSize> gathered = input.shape().as_tagged().inner;
  size_t pos = gathered.size();
  for (size_t i = 0; i < gathered.size(); ++i)
    if (gathered[i].tag == g.tag) {
      pos = i;
      break;
    }
  if (pos == gathered.size()) throw npu::Error("cannot find index axis");
  const uint64_t bound = gathered[pos].size;
  gathered[pos].size = g.size;
  const ElementKind kind = input.element_type().kind();
  if (kind == ElementKind::Bool) throw npu::Error("not implemented");
  const Buffer data = npu_ir_common::visit_storage_width(npu_ir_common::storage_width(kind), [&](auto s) {
    using S = decltype(s);
    return k::tensor_dma_gather<S>(index, bound, k::storage_view<S>(input, kind, false), pos);
  });
  Tensor result = Tensor::create(out_shape, input.element_type(), Buffer());
  result.scatter_projection(gathered, data);
  return result.buffer();
}

// ---- einsum ----

Buffer calculate_arm(const op::Einsum& o, const TensorMap& map) {
  if (o.inputs.size() != 2) throw npu::Error("the number of inputs should be 2");
  const Tensor& a = map.try_get(o.inputs[0]);
  const Tensor& b = map.try_get(o.inputs[1]);
  const Tensor& out = map.try_get(o.output);
  if (o.input_equations.size() < 2) throw npu::Error("Einsum needs the subscripts of both operands");
  return k::calculate_einsum(a, b, out, o.input_equations[0], o.input_equations[1], o.output_equation);
}

Buffer calculate_arm(const op::LowLevelEinsum& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& filter = map.try_get(o.filter);
  const Tensor& output = map.try_get(o.output);
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::map<std::string, char> letter;
  const auto spell = [&](const std::vector<std::string>& labels) {
    std::string s;
    for (const std::string& l : labels) {
      auto it = letter.find(l);
      if (it == letter.end()) {
        if (letter.size() == kLetters.size())
          throw npu::Error("LowLevelEinsum names more than " + std::to_string(kLetters.size()) + " distinct axes");
        it = letter.emplace(l, kLetters[letter.size()]).first;
      }
      s.push_back(it->second);
    }
    return s;
  };
  const std::string ie = spell(o.input_equation), fe = spell(o.filter_equation), oe = spell(o.output_equation);
  const Buffer r = k::calculate_einsum(input, filter, output, ie, fe, oe);
  Tensor laid = Tensor::empty_like(output);
  const uint8_t zero = static_cast<uint8_t>(output.element_type().is_quantized() ? output.element_type().zero_point() : 0);
  laid.set_buffer(npu_ir_common::Storage::from_vec_u8(std::vector<uint8_t>(output.byte_size(), zero)));
  const NdView<int8_t> dst = laid.view_mut<int8_t>();
  const NdShape sizes = output.shape().sizes();
  if (npu_utils::nd_volume(sizes) > r.len()) throw npu::Error("shape range exceeds the buffer");
  // The result spans the stored sizes; the view's logical extents take its leading part.
  NdView<const int8_t> src(reinterpret_cast<const int8_t*>(r.as_bytes().data()), sizes);
  NdView<int8_t> to = dst;
  if (src.ndim() != to.ndim()) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  for (size_t a = 0; a < src.ndim(); ++a) {
    const auto n = static_cast<int64_t>(std::min(src.shape()[a], to.shape()[a]));
    src = src.slice_axis(a, npu_utils::SliceRange{0, n, 1});
    to = to.slice_axis(a, npu_utils::SliceRange{0, n, 1});
  }
  to.assign(src);
  return laid.buffer();
}

}  // namespace npu_executor_common::calculate
