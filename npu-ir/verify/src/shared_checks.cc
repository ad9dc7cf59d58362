// Checks and helpers that several per-kind rules share: bias quantization, broadcasts, element
// type compatibility, size-list arithmetic and the questions over tensor lists and paired axes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "npu_config/config.h"
#include "npu_utils/text.h"
#include "npu_ir/shape_from_dims.h"
#include "rules.h"

namespace npu_ir {

using namespace verify_detail;

namespace verify_detail {

// Gives "[2, 3, 4]" for three sizes and "[]" for an empty list. The tests match this text exactly,
// so a change of separator or brackets shows up in the refusal messages.
std::string sizes_text(const std::vector<uint64_t>& sizes) {
  std::string s = "[";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(sizes[i]);
  }
  return s + "]";
}

uint64_t scale_count(const ElementType& e) { return e.scales().size(); }

// An empty tensor list passes, since there is no tensor to contradict the rank n.
bool all_have_rank(const TensorMap& t, std::span<const TensorIndex> tensors, uint64_t n) {
  for (TensorIndex i : tensors) {
    if (get(t, i).shape().ndim() != n) return false;
  }
  return true;
}

// Compares positions 0 to n-1 and skips k, the axis that may differ. With reference [2, 3], n 2
// and k 1, a tensor [2, 7] matches and [4, 3] does not. Sizes at position n and beyond are not
// looked at.
bool all_match_except_axis(const TensorMap& t, std::span<const TensorIndex> tensors,
                           const std::vector<uint64_t>& reference, uint64_t n, uint64_t k) {
  for (TensorIndex i : tensors) {
    const std::vector<uint64_t> s = sizes_of(t, i);
    for (uint64_t p = 0; p < n; ++p) {
      if (p == k) continue;
      // The length tests come before the indexing, so a list shorter than n counts as a mismatch
      // and is not read past its end.
      if (p >= s.size() || p >= reference.size() || s[p] != reference[p]) return false;
    }
  }
  return true;
}

// `start` is taken by value and serves as the accumulator: only its size k grows, the others stay
// those of the first tensor. [2, 3] followed by [2, 5] along axis 1 gives [2, 8].
std::vector<uint64_t> concatenated_shape(const TensorMap& t, std::vector<uint64_t> start,
                                         std::span<const TensorIndex> tensors, uint64_t k) {
  // Needed even though the loop tests each tensor, because start[k] is both read and written there
  // and `start` is returned as it is when the list is empty.
  if (k >= start.size()) fail_report("concatenation axis(" + std::to_string(k) + ") is out of range");
  for (TensorIndex i : tensors) {
    const std::vector<uint64_t> s = sizes_of(t, i);
    if (k >= s.size()) fail_report("concatenation axis(" + std::to_string(k) + ") is out of range");
    start[k] = report_checked::add<uint64_t>(start[k], s[k]);
  }
  return start;
}

// The other axes are compared before the sum is formed, because concatenated_shape looks at size k
// alone and would give a plausible shape for inputs that cannot be joined. For [1, 2] and [1, 3]
// along axis 1 the output has to be [1, 5].
void check_concatenated_output(const TensorMap& t, const std::vector<uint64_t>& first,
                               std::span<const TensorIndex> rest, uint64_t n, uint64_t k, TensorIndex output) {
  if (!all_match_except_axis(t, rest, first, n, k)) {
    fail_report("input dimensions except concatenation axis should have same length");
  }
  const std::vector<uint64_t> expected = concatenated_shape(t, first, rest, k);
  const std::vector<uint64_t> out = sizes_of(t, output);
  if (out != expected) {
    fail_report("output shape(" + sizes_text(out) + ") of Concatenation should be " + sizes_text(expected));
  }
}

bool all_offsets_bulk_aligned(std::span<const uint64_t> offsets) {
  const uint64_t bulk = npu_config::global_config().size_dram_bulk;
  // A remainder by zero is undefined, so the configuration is refused before the first offset is
  // tested. This happens for an empty offset list too, which would otherwise pass.
  if (bulk == 0) fail_report("size_dram_bulk of the hardware configuration is 0");
  return std::all_of(offsets.begin(), offsets.end(), [&](uint64_t o) { return o % bulk == 0; });
}

// Returns true for a mismatch. Each side starts after its own partition entries, so the two
// partition counts may differ. From there the axes must agree in order, and sizes must be equal or
// 1 on either side: 8 against 1 is accepted, 8 against 4 is not. The walk ends with the shorter
// list.
bool lowered_broadcast_mismatch(const LoweredActivationShape& a, const LoweredActivationShape& b) {
  const auto& ea = a.axis_size_map.entries();
  const auto& eb = b.axis_size_map.entries();
  for (size_t i = a.partition_ndim, j = b.partition_ndim; i < ea.size() && j < eb.size(); ++i, ++j) {
    if (ea[i].first != eb[j].first) return true;
    if (ea[i].second != eb[j].second && ea[i].second != 1 && eb[j].second != 1) return true;
  }
  return false;
}

// Output position i takes its size from input position perm[i]: input [2, 3, 4] with perm [2, 0,
// 1] needs output [4, 2, 3]. A perm that is too short, or an index past the input, gives false
// instead of an out-of-range read.
bool permuted_sizes_match(const std::vector<uint64_t>& input, const std::vector<uint64_t>& output,
                          std::span<const uint64_t> perm) {
  for (size_t i = 0; i < output.size(); ++i) {
    if (i >= perm.size() || perm[i] >= input.size()) return false;
    if (output[i] != input[perm[i]]) return false;
  }
  return true;
}

// True means refusal. Entries are paired by position, so the same axes in another order are
// refused as well. An axis of 8 may become 8 or 5, but not 9.
bool slice_entries_exceed(const npu_ir_common::AxisSizeMap& input, const npu_ir_common::AxisSizeMap& output) {
  if (input.len() != output.len()) return true;
  for (size_t i = 0; i < input.len(); ++i) {
    const auto& a = input.entries()[i];
    const auto& b = output.entries()[i];
    if (a.first != b.first || a.second < b.second) return true;
  }
  return false;
}

// The mirror of slice_entries_exceed: the size test is turned round, so an axis of 5 may become 5
// or 8, but not 4.
bool expand_entries_shrink(const npu_ir_common::AxisSizeMap& input, const npu_ir_common::AxisSizeMap& output) {
  if (input.len() != output.len()) return true;
  for (size_t i = 0; i < input.len(); ++i) {
    const auto& a = input.entries()[i];
    const auto& b = output.entries()[i];
    if (a.first != b.first || b.second < a.second) return true;
  }
  return false;
}

// The same question as slice_entries_exceed for lists without axis names, so only the count and
// the sizes are compared. Lists of different length count as exceeding.
bool sizes_exceed(const std::vector<uint64_t>& input, const std::vector<uint64_t>& output) {
  if (input.size() != output.size()) return true;
  for (size_t i = 0; i < input.size(); ++i) {
    if (output[i] > input[i]) return true;
  }
  return false;
}

}  // namespace verify_detail

// ---------------------------------------------------------------- shared rule checks

void check_bias_quantization(const ElementType& input, const ElementType& filter, const ElementType& bias) {
  const bool both_u8 = input.kind() == ElementKind::Uint8 && filter.kind() == ElementKind::Uint8;
  const bool both_i8 = input.kind() == ElementKind::Int8 && filter.kind() == ElementKind::Int8;
  // A mixed pair, such as an i8 input with a u8 filter, leaves here before the bias is looked at,
  // so even an f32 bias is accepted for it.
  if (!both_u8 && !both_i8) return;
  if (bias.kind() != ElementKind::Int32) fail_report("bias should be a type of i32");
  const double s = input.scale();
  const std::vector<double> f = filter.scales();
  const std::vector<double> b = bias.scales();
  // Filter and bias scales are paired by index below, so the counts must agree before b[i] is
  // read. The input contributes one scale to all the products.
  if (f.size() != b.size()) {
    fail_report("# of input scales(" + std::to_string(f.size()) + ") and filter scales(" + std::to_string(b.size()) +
         ") should be same");
  }
  for (int32_t z : bias.zero_points()) {
    if (z != 0) fail_report("bias zero point should be a zero");
  }
  for (size_t i = 0; i < f.size(); ++i) {
    const double e = f[i] * s;
    const double bi = b[i];
    // Equality is tested first because the difference of two equal infinities is NaN, which would
    // fail the tolerance test. Two NaNs are accepted here; a NaN on one side only fails below.
    if (e == bi || (std::isnan(e) && std::isnan(bi))) continue;
    // The cap keeps the sum finite. Without it an infinite scale against a finite one would
    // compare infinity with infinity and pass.
    const double sum = std::min(std::fabs(e) + std::fabs(bi), std::numeric_limits<double>::max());
    // The tolerance is the larger of a relative part and a fixed floor. For a product of 0.1 the
    // relative part is about 2e-6, so the floor of 1e-4 decides: 0.10005 passes and 0.102 does
    // not. The relative part takes over once the two magnitudes add up to more than 10.
    if (std::fabs(e - bi) <= std::max(sum * 1e-5, 1e-4)) continue;
    fail_report("bias scale(" + npu_utils::debug_f64(bi) + ") should be input scale(" + npu_utils::display_f64(s) +
         ") * filter scale(" + npu_utils::display_f64(f[i]) + ")");
  }
}

void check_broadcast(const TensorMap& t, TensorIndex lhs, TensorIndex rhs, TensorIndex output) {
  const std::vector<uint64_t> l = sizes_of(t, lhs);
  const std::vector<uint64_t> r = sizes_of(t, rhs);
  const std::vector<std::vector<uint64_t>> both = {l, r};
  const auto b = broadcast_shapes(both);
  // `b` is dereferenced further down, so inputs that do not broadcast must end here. The output is
  // looked up only afterwards, which makes an input conflict the first thing reported.
  if (!b) fail_report("incompatible shapes: " + sizes_text(l) + ", " + sizes_text(r));
  const std::vector<uint64_t> o = sizes_of(t, output);
  // The whole list, rank included: an output of another rank is refused.
  if (o != *b) fail_report("output shape " + sizes_text(o) + " does not match broadcast shape " + sizes_text(*b));
}

void check_broadcast_axes(const npu_ir_common::LabeledShape& original, const LoweredActivationShape& lowered,
                          const npu_ir_common::LabeledShape& original_output) {
  const auto& in = original.axis_size_map.entries();
  const auto& out = original_output.axis_size_map.entries();
  // Axes are paired by position below, so equal counts are needed before out[i] can be read.
  if (in.size() != out.size()) {
    fail_report("original shapes " + original.to_string() + " and " + original_output.to_string() +
         " have different numbers of axes");
  }
  for (size_t i = 0; i < in.size(); ++i) {
    // Only an axis that grows from 1 to another size is a broadcast. The remaining axes need no
    // test against the lowered shape.
    if (in[i].second != 1 || out[i].second == 1) continue;
    const npu_ir_common::Axis a = in[i].first;
    std::optional<uint64_t> size;
    // Other axes, Batch for one, may grow freely. For these three the lowered shape must hold
    // exactly 1: if Height goes from 1 to 8 while the lowered height is 4, the operator is
    // refused.
    if (a == npu_ir_common::Axis::Width || a == npu_ir_common::Axis::Height || a == npu_ir_common::Axis::Channel) {
      size = lowered.size_of(a);
      if (!size) fail_report("axis " + a.to_string() + " does not exist.");
      if (*size != 1) fail_report("invalid broadcast axis");
    }
  }
}

// An unsigned and a signed type can stand for the same real numbers when their zero points are 128
// apart. With scale 0.5, u8 code 200 at zero point 128 and i8 code 72 at zero point 0 both mean
// 36.
bool element_types_compatible(const ElementType& a, const ElementType& b) {
  const bool mixed = (a.kind() == ElementKind::Uint8 && b.kind() == ElementKind::Int8) ||
                     (a.kind() == ElementKind::Int8 && b.kind() == ElementKind::Uint8);
  // Outside the u8/i8 mix the whole types must be equal, quantization included: u8 with zero point
  // 0 and u8 with zero point 1 are not compatible.
  if (!mixed) return a == b;
  // This test comes first because the next one reads through quantization_info().
  if (!a.is_per_tensor_quantized() || !b.is_per_tensor_quantized()) return false;
  if (a.quantization_info()->quantization_parameters.size() != 1 ||
      b.quantization_info()->quantization_parameters.size() != 1) {
    return false;
  }
  try {
    const auto [sa, za] = a.scale_and_zero_point();
    const auto [sb, zb] = b.scale_and_zero_point();
    // Widened to 64 bits so that the subtraction cannot overflow for extreme zero points. The
    // difference is 128 when `a` is the u8 side and -128 when it is the i8 side, which keeps the
    // check symmetric.
    const int64_t d = int64_t{za} - int64_t{zb};
    return sa == sb && (d == 128 || d == -128);
  } catch (const npu::Error&) {
    return false;
  }
}

bool softmax_output_accepts(const ElementType& e) {
  if (e.kind() == ElementKind::Float32 || e.kind() == ElementKind::Bfloat16) return true;
  if (e.kind() != ElementKind::Uint8 && e.kind() != ElementKind::Int8) return false;
  // The quotient is formed in float and then widened. The float nearest to 1/255 lies slightly
  // above the double one, so a scale that was stored as that float still meets the bound.
  constexpr double kBound = static_cast<double>(1.0f / 255.0f);
  const auto [scale, zero] = e.scale_and_zero_point();
  // The zero point is the lowest code of the type, so real 0 is the smallest value that can be
  // expressed. At the largest accepted scale the 255 steps above it reach 1.
  return scale <= kBound && zero == (e.kind() == ElementKind::Uint8 ? 0 : -128);  // a NaN scale fails
}

namespace {

// Equal, or within one 64-bit machine epsilon of their size (never for a NaN).
bool nearly_equal(double a, double b) {
  // Lets two equal infinities pass, as their difference would be NaN.
  if (a == b) return true;
  if (std::isnan(a) || std::isnan(b)) return false;
  // The capped sum gives a finite tolerance, so an infinity does not match a finite number.
  const double sum = std::min(std::fabs(a) + std::fabs(b), std::numeric_limits<double>::max());
  return std::fabs(a - b) <= std::max(std::numeric_limits<double>::epsilon() * sum,
                                      std::numeric_limits<double>::min());
}

}  // namespace

bool unit_range_output_accepts(const ElementType& e) {
  if (e.kind() == ElementKind::Float32 || e.kind() == ElementKind::Bfloat16) return true;
  if (e.kind() != ElementKind::Uint8 && e.kind() != ElementKind::Int8) return false;
  try {
    const auto [scale, zero] = e.scale_and_zero_point();
    // 0.0078125 is 1/128. With zero point 128 the u8 codes 0 to 255 cover -1 to 127/128, and i8
    // codes with zero point 0 cover the same range.
    return nearly_equal(scale, 0.0078125) && zero == (e.kind() == ElementKind::Uint8 ? 128 : 0);
  } catch (const npu::Error&) {
    return false;
  }
}

// Both tests are needed: [1, 64] has volume 64 but rank 2, and is refused for length 64.
bool is_vector_of_len(uint64_t len, const TensorShape& shape) { return shape.ndim() == 1 && shape.volume() == len; }

// ---------------------------------------------------------------- size-list arithmetic

std::optional<std::vector<uint64_t>> matmul_output_shape(std::span<const uint64_t> lhs,
                                                         std::span<const uint64_t> rhs) {
  // Both lists are cut two sizes before their end, which is only valid from rank 2 on.
  if (lhs.size() < 2 || rhs.size() < 2) return std::nullopt;
  const std::vector<std::vector<uint64_t>> lead = {{lhs.begin(), lhs.end() - 2}, {rhs.begin(), rhs.end() - 2}};
  // Only the leading sizes broadcast. For [1, 2, 3] and [3, 5] they are [1] and the empty list,
  // giving [1]; the rows 2 of the left side and the columns 5 of the right side are then appended,
  // for [1, 2, 5].
  auto out = broadcast_shapes(lead);
  if (!out) return std::nullopt;
  out->push_back(lhs[lhs.size() - 2]);
  out->push_back(rhs[rhs.size() - 1]);
  return out;
}

}  // namespace npu_ir

namespace npu_ir {

npu_ir_common::TensorShape try_from_dims(std::span<const uint64_t> dims) {
  // Also keeps the index into the four-entry axis table in range.
  if (dims.size() > 4) throw npu::Error("the length of `dims` should be at most 4.");
  // Size i takes axis n-1-i of (Width, Height, Channel, Batch): [r, c] is Height r, Width c.
  static const npu_ir_common::Axis order[] = {npu_ir_common::Axis::Width, npu_ir_common::Axis::Height,
                                              npu_ir_common::Axis::Channel, npu_ir_common::Axis::Batch};
  npu_ir_common::AxisSizeMap m;
  // The last size always takes Width and earlier ones move outwards: [1, 64, 32, 16] becomes Batch
  // 1, Channel 64, Height 32, Width 16. An empty list inserts nothing.
  for (size_t i = 0; i < dims.size(); ++i) m.insert(order[dims.size() - 1 - i], dims[i]);
  return npu_ir_common::TensorShape(npu_ir_common::LabeledShape(m));
}

// Returns the refusal as text, and nullopt when the shapes agree, so the caller chooses how to
// raise it.
std::optional<std::string> broadcast_shape_failure(const npu_ir_common::TensorShape& in_shape,
                                                   const npu_ir_common::TensorShape& out_shape) {
  const std::vector<uint64_t> in = in_shape.sizes_with_ndim(4, true);
  const std::vector<uint64_t> out = out_shape.sizes_with_ndim(4, true);
  for (size_t i = 0; i < in.size() && i < out.size(); ++i) {
    // A 1 on either side matches anything, so only two different sizes that are both other than 1
    // are a conflict.
    if (out[i] != 1 && in[i] != 1 && in[i] != out[i]) {
      return "incompatible shape input : " + sizes_text(in) + ", output : " + sizes_text(out);
    }
  }
  return std::nullopt;
}

std::optional<std::string> resize_shape_failure(std::span<const float> scales, const npu_ir_common::TensorShape& in,
                                                const npu_ir_common::TensorShape& out) {
  if (in.ndim() != out.ndim()) {
    return "the rank of the output shape (" + out.to_string() + ") must be equal to the input shape (" + in.to_string() + ")";
  }
  for (float s : scales) {
    // Written as a negated comparison so that a NaN is refused too. An infinite scale equals its
    // own truncation and gets past this line; the limit in the loop below catches it.
    if (!(s >= 1.0f) || s != std::trunc(s)) {
      return "every scale(" + npu_utils::debug_string(std::vector<float>(scales.begin(), scales.end())) +
             ") should be integer greater than or equal to one";
    }
  }
  auto undetermined = [](const npu_ir_common::TensorShape& s) {
    const auto* d = std::get_if<npu_ir_common::DynamicShape>(&s.inner());
    return d != nullptr && !d->is_determined();
  };
  constexpr const char* kUndetermined = "Undetermined DynamicShape does not have sizes.";
  // Must come before sizes() is asked for, since an undetermined shape has none to give.
  if (undetermined(in)) return kUndetermined;
  const std::vector<uint64_t> in_sizes = in.sizes();
  std::vector<uint64_t> expected;
  for (size_t i = 0; i < in_sizes.size() && i < scales.size(); ++i) {
    // The constant is 2^64. Converting a float of that size or more to uint64_t is undefined, so
    // it is refused before the cast.
    if (scales[i] >= 18446744073709551616.0f) return "resize scale is too large";
    uint64_t size = 0;
    // The product of two valid values can still exceed 64 bits; the builtin reports that, and the
    // wrapped result is not used.
    if (__builtin_mul_overflow(in_sizes[i], static_cast<uint64_t>(scales[i]), &size)) return npu_utils::kMulOverflow;
    expected.push_back(size);
  }
  if (undetermined(out)) return kUndetermined;
  const std::vector<uint64_t> out_sizes = out.sizes();
  // Input [1, 4, 4, 3] with scales [1, 2, 2, 1] needs output [1, 8, 8, 3]. With fewer scales than
  // axes the expected list is shorter than the output's, so the comparison fails.
  if (out_sizes != expected) {
    return "output shape " + sizes_text(out_sizes) + " does not match resize shape " + sizes_text(expected);
  }
  return std::nullopt;
}

}  // namespace npu_ir
