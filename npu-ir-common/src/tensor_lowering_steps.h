// Steps shared by the filter, bias and table lowerings: splitting axes by rule and checked
// divisions whose failures are reported, not crashed on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_layout_rules.h"

namespace npu_ir_common::lowering {

// Axis -> the (axis, size) pairs that replace it, outer first; axes not named keep their size.
using SplitRule = std::vector<std::pair<Axis, AxisSizes>>;

// Fits every axis to the product of its pairs, then relabels so that each axis becomes its
// pairs (a labeled shape, flags false). npu::Error when two pairs name the same axis.
void split_by_rule(Tensor& t, const SplitRule& rule);

// A labeled shape of these entries in this order, flags false.
inline TensorShape labeled(std::initializer_list<AxisSizeMap::Entry> entries) {
  return TensorShape(LabeledShape(AxisSizeMap(entries)));
}

// a / b for a b that must divide a; npu::Error naming what was divided otherwise.
inline uint64_t exact_div(uint64_t a, uint64_t b, const char* what) {
  if (b == 0 || a % b != 0)
    throw npu::Error(std::string(what) + "(" + std::to_string(a) + ") should be a multiple of " + std::to_string(b));
  return a / b;
}

// a / b rounded up; npu::Error for b = 0.
inline uint64_t ceil_div(uint64_t a, uint64_t b, const char* what) {
  if (b == 0) throw npu::Error(std::string(what) + " should not be zero");
  return a / b + (a % b != 0);
}

// The size of an axis of a lowered shape's map; npu::Error when the map lacks it.
inline uint64_t lowered_size(const AxisSizeMap& m, Axis a, const std::string& shape_text) {
  if (auto s = m.try_size(a)) return *s;
  throw npu::Error("lowered shape(" + shape_text + ") has no `" + std::string(a.short_name()) + "` axis");
}

// The current labeled shape with one axis replaced in place by the pairs.
TensorShape with_axis_replaced(const TensorShape& s, Axis a, const AxisSizes& parts);

// The position of an axis in the tensor's shape, as a one-byte dimension index.
inline uint8_t pos(const Tensor& t, Axis a) { return t.shape().axis_index(a).value; }

}  // namespace npu_ir_common::lowering
