// The einsum contraction over f32 and i32 arrays, and the einsum kernel of the Einsum and
// LowLevelEinsum arms (f32, bf16 through f32, per-tensor Int8 through i32 and requantization).
#include <array>
#include <string>

#include "npu_alu/bf16.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/normalize.h"
#include "normalize_access.h"
#include "npu_utils/text.h"
#include "npu_utils/checked.h"
#include "normalize_names.h"

namespace npu_executor_common::kernels {

using namespace normalize_names;

namespace {

// Upper and lower case are distinct subscripts. Blanks, digits and dots are not accepted, so an
// equation has to be written without spaces.
bool is_subscript(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A subscript letter in quotes. (Appending the char to a std::string temporary, g++ 12 warned under
// ThreadSanitizer's -O1 that the copy overran the string's inline buffer.)
std::string quoted(char c) { return {'\'', c, '\''}; }

[[noreturn]] void bad_equation(std::string_view equation, const std::string& why) {
  throw npu::Error("invalid einsum equation \"" + std::string(equation) + "\": " + why);
}

// The parsed equation: the subscripts of both operands and of the result.
struct Equation {
  // Either string may be empty, which stands for an operand without axes.
  std::array<std::string, 2> operands;
  std::string output;
};

// Splits "ij,jk->ik" into the operands "ij" and "jk" and the output "ik". What it returns is
// guaranteed to hold letters only, with an output free of repeats whose letters all occur in an
// operand; einsum relies on this without checking again.
Equation parse(std::string_view equation) {
  const size_t arrow = equation.find("->");
  if (arrow == std::string_view::npos) bad_equation(equation, "the output subscripts are missing");
  const std::string_view inputs = equation.substr(0, arrow);
  const size_t comma = inputs.find(',');
  // Only the part before the arrow is searched; a comma in the output is caught by the letter
  // check below.
  if (comma == std::string_view::npos || inputs.find(',', comma + 1) != std::string_view::npos)
    bad_equation(equation, "exactly two operands are contracted");
  Equation e{{std::string(inputs.substr(0, comma)), std::string(inputs.substr(comma + 1))},
             std::string(equation.substr(arrow + 2))};
  for (const std::string* s : {&e.operands[0], &e.operands[1], &e.output})
    for (char c : *s)
      if (!is_subscript(c)) bad_equation(equation, quoted(c) + " is not a subscript letter");
  for (size_t i = 0; i < e.output.size(); ++i) {
    if (e.output.find(e.output[i], i + 1) != std::string::npos)
      bad_equation(equation, "the output repeats " + quoted(e.output[i]));
    // Without this check the letter lookup in einsum would yield npos, which would then be used as
    // an index.
    if (e.operands[0].find(e.output[i]) == std::string::npos && e.operands[1].find(e.output[i]) == std::string::npos)
      bad_equation(equation, "the output letter " + quoted(e.output[i]) + " names no operand axis");
  }
  return e;
}

// The arithmetic used by einsum for its type. The general form uses the plain operators, which
// suits float.
template <class T>
struct Accumulate {
  static T add(T a, T b) { return a + b; }
  static T mul(T a, T b) { return a * b; }
};
// For int32 both operations are checked, so an overflow in a product or a running sum is not
// wrapped into a wrong value.
template <>
struct Accumulate<int32_t> {
  static int32_t add(int32_t a, int32_t b) { return npu_utils::fail_checked::add<int32_t>(a, b); }
  static int32_t mul(int32_t a, int32_t b) { return npu_utils::fail_checked::mul<int32_t>(a, b); }
};

}  // namespace

// Computes each output element as the sum, over the letters missing from the output, of the
// products of both operands. Nothing is transposed or copied beforehand: each letter gets a stride
// per operand, and two nested walks move plain offsets over the data.
template <class T>
NdArray<T> einsum(std::string_view equation, const NdView<const T>& lhs, const NdView<const T>& rhs) {
  const Equation e = parse(equation);
  const std::array<const NdView<const T>*, 2> views{&lhs, &rhs};
  // Every letter in order of first appearance, with its extent and its stride in each operand
  // (a letter repeated within an operand walks the diagonal: the strides add up).
  std::string letters;
  std::vector<uint64_t> extent;
  // For "ij,jk->ik" with dense operands 2x3 and 3x4 the letters are i, j, k with extents 2, 3, 4.
  // Their strides are 3, 1, 0 in the first operand and 0, 4, 1 in the second.
  std::array<std::vector<int64_t>, 2> stride;
  for (size_t k = 0; k < 2; ++k) {
    const std::string& subs = e.operands[k];
    // Also guards the loop below, which indexes the view's shape and strides by subscript
    // position.
    if (subs.size() != views[k]->ndim())
      bad_equation(equation, "operand " + std::to_string(k) + " has " + std::to_string(views[k]->ndim()) +
                                 " axes but its subscripts \"" + subs + "\" name " + std::to_string(subs.size()));
    for (size_t a = 0; a < subs.size(); ++a) {
      size_t pos = letters.find(subs[a]);
      if (pos == std::string::npos) {
        pos = letters.size();
        letters.push_back(subs[a]);
        extent.push_back(views[k]->shape()[a]);
        // Stride 0 stands for a letter the operand lacks, so its offset stays put while that
        // letter advances.
        stride[0].push_back(0);
        stride[1].push_back(0);
      } else if (extent[pos] != views[k]->shape()[a]) {
        // Extents must be equal; an axis of size 1 is not stretched to fit.
        bad_equation(equation, "the axes of " + quoted(subs[a]) + " differ in size (" +
                                   std::to_string(extent[pos]) + " and " + std::to_string(views[k]->shape()[a]) + ")");
      }
      // For "ii" on a dense 3x3 operand the stride becomes 3 + 1 = 4, which visits offsets 0, 4
      // and 8.
      stride[k][pos] += views[k]->strides()[a];
    }
  }
  std::vector<size_t> kept, summed;
  // Follows the output's letter order, not the order of first appearance, and so fixes the axis
  // order of the result.
  for (char c : e.output) kept.push_back(letters.find(c));
  for (size_t i = 0; i < letters.size(); ++i)
    if (e.output.find(letters[i]) == std::string::npos) summed.push_back(i);

  NdShape out_shape, sum_shape;
  for (size_t i : kept) out_shape.push_back(extent[i]);
  for (size_t i : summed) sum_shape.push_back(extent[i]);
  const uint64_t out_count = npu_utils::nd_volume(out_shape);
  const uint64_t sum_count = npu_utils::nd_volume(sum_shape);
  std::vector<T> out(out_count, T{});
  if (out_count == 0) return NdArray<T>::from_vec(out_shape, std::move(out));

  // Odometers over the kept and the summed letters, carrying both operands' offsets.
  auto walk = [&](const std::vector<size_t>& axes, auto&& body) {
    // No axes give a count of 1, so the body runs once at offset 0. That covers a scalar output as
    // well as an equation with nothing to sum.
    const uint64_t count = [&] {
      uint64_t c = 1;
      for (size_t i : axes) c *= extent[i];
      return c;
    }();
    if (count == 0) return;
    std::vector<uint64_t> idx(axes.size(), 0);
    int64_t o0 = 0, o1 = 0;
    for (uint64_t n = 0; n < count; ++n) {
      body(o0, o1);
      // The last axis moves fastest. An axis that still has room advances and ends the carry; an
      // exhausted one is rewound and passes the step to the axis before it.
      for (size_t k = axes.size(); k-- > 0;) {
        const size_t a = axes[k];
        if (++idx[k] < extent[a]) {
          o0 += stride[0][a];
          o1 += stride[1][a];
          break;
        }
        // Undoes the steps taken along this axis: with extent 3 and stride 4 the offset goes 0, 4,
        // 8 and then back by 4 * 2 to 0. The extent cannot be 0 here, because a zero count has
        // already returned.
        o0 -= stride[0][a] * static_cast<int64_t>(extent[a] - 1);
        o1 -= stride[1][a] * static_cast<int64_t>(extent[a] - 1);
        idx[k] = 0;
      }
    }
  };
  // The kept walk visits positions in row-major order of the output shape, so a running counter is
  // enough to place each result.
  uint64_t at = 0;
  const T* p0 = lhs.data();
  const T* p1 = rhs.data();
  walk(kept, [&](int64_t b0, int64_t b1) {
    T acc{};
    // When a summed letter has extent 0 there is nothing to add and the output element stays zero.
    if (sum_count > 0)
      walk(summed, [&](int64_t s0, int64_t s1) {
        acc = Accumulate<T>::add(acc, Accumulate<T>::mul(p0[b0 + s0], p1[b1 + s1]));
      });
    out[at++] = acc;
  });
  return NdArray<T>::from_vec(out_shape, std::move(out));
}

// The template's body lives in this source file, so other files can link only against the types
// instantiated here; a further element type needs its own line.
template NdArray<float> einsum<float>(std::string_view, const NdView<const float>&, const NdView<const float>&);
template NdArray<int32_t> einsum<int32_t>(std::string_view, const NdView<const int32_t>&,
                                          const NdView<const int32_t>&);

// The output tensor supplies only its element type and, for Int8, its scale and zero point. The
// result is a newly built dense buffer in the order of the output equation.
Buffer calculate_einsum(const Tensor& lhs, const Tensor& rhs, const Tensor& output, std::string_view lhs_equation,
                        std::string_view rhs_equation, std::string_view output_equation) {
  const std::string equation =
      std::string(lhs_equation) + "," + std::string(rhs_equation) + "->" + std::string(output_equation);
  const ElementKind k0 = lhs.element_type().kind();
  // Both operands and the output must share one kind. Mixed kinds match no arm and end in the
  // final error.
  const auto all = [&](ElementKind k) {
    return k0 == k && rhs.element_type().kind() == k && output.element_type().kind() == k;
  };
  if (all(ElementKind::Float32)) {
    return Buffer::from_array(einsum<float>(equation, lhs.view<float>(), rhs.view<float>()));
  }
  if (all(ElementKind::Bfloat16)) {
    const auto widen = [](const Tensor& t) {
      const NdView<const npu_alu::bf16> v = t.view<npu_alu::bf16>();
      NdArray<float> a(v.shape(), 0.0f);
      npu_utils::nd_zip(a.view(), v, [](float& d, const npu_alu::bf16& s) { d = s.to_f32(); });
      return a;
    };
    const NdArray<float> a = widen(lhs), b = widen(rhs);
    // Accumulates in f32 and rounds to bf16 once per output element, so partial sums are not
    // rounded to bf16.
    const NdArray<float> r = einsum<float>(equation, a.view(), b.view());
    std::vector<uint16_t> bits;
    bits.reserve(r.size());
    r.view().for_each([&](const float& x) { bits.push_back(npu_alu::bf16::from_f32(x).bits); });
    return npu_ir_common::Storage::from_vec_u16(std::move(bits));
  }
  if (all(ElementKind::Int8)) {
    // The code below uses one scale and one zero point per tensor, which a per-axis quantized
    // tensor cannot provide.
    if (lhs.element_type().is_per_axis_quantized() || rhs.element_type().is_per_axis_quantized() ||
        output.element_type().is_per_axis_quantized())
      throw npu::Error("tensors should be per-tensor quantized");
    const auto [s0, z0] = lhs.element_type().scale_and_zero_point();
    const auto [s1, z1] = rhs.element_type().scale_and_zero_point();
    const auto [so, zo] = output.element_type().scale_and_zero_point();
    // Widened to int32 because the difference can leave the int8 range: 127 with a zero point of
    // -128 gives 255.
    const auto widen = [](const Tensor& t, int32_t zp) {
      const NdView<const int8_t> v = t.view<int8_t>();
      NdArray<int32_t> a(v.shape(), 0);
      npu_utils::nd_zip(a.view(), v, [&](int32_t& d, const int8_t& s) { d = subtract_zero_point(s, zp); });
      return a;
    };
    const NdArray<int32_t> a = widen(lhs, z0), b = widen(rhs, z1);
    NdArray<int32_t> r;
    // Adds the equation to the message of any npu::Error from einsum, including those raised while
    // parsing. The result is declared outside the block so that it remains usable after it.
    try {
      r = einsum<int32_t>(equation, a.view(), b.view());
    } catch (const npu::Error& err) {
      throw npu::Error(npu_utils::quoted(equation) + ": " + err.what());
    }
    // One factor serves the whole tensor. With scales 0.5 and 0.5 and an output scale of 1 it is
    // 0.25, so an accumulator of 200 becomes 50 before the output zero point is added.
    const auto [multiplier, shift] = npu_alu::quantize_multiplier((s0 * s1) / so);
    std::vector<int8_t> bytes;
    bytes.reserve(r.size());
    r.view().for_each([&](const int32_t& acc) {
      const int32_t q = npu_alu::multiply_by_quantized_multiplier(acc, multiplier, shift);
      // Saturation comes after the zero point, so the clamp applies to the value actually stored.
      bytes.push_back(saturate_to_i8(npu_utils::fail_checked::add<int32_t>(q, zo)));
    });
    return npu_ir_common::Storage::from_vec(std::move(bytes));
  }
  throw npu::Error("Einsum");
}

}  // namespace npu_executor_common::kernels
