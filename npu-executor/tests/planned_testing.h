// Test support of the planned calculator: small graphs built operator by operator, and codes to
// feed them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "executor_fixture.h"
#include "layout_test_support.h"
#include "npu_ir/graph.h"

namespace npu_executor_common::testing {

// A graph under construction: its tensors, its operators in order and its inputs.
struct Net {
  TensorMap tensors;
  std::vector<npu_ir::Operator> ops;
  std::vector<TensorIndex> inputs;

  TensorIndex input(TensorShape shape, ElementType type) {
    inputs.push_back(empty(std::move(shape), std::move(type)));
    return inputs.back();
  }
  TensorIndex empty(TensorShape shape, ElementType type) { return tensors.push(shape_only(std::move(shape), std::move(type))); }
  template <class T>
  TensorIndex constant(TensorShape shape, ElementType type, std::vector<T> values) {
    return tensors.push(tensor_of<T>(std::move(shape), std::move(type), values));
  }
  // The operator's output: a new tensor of the shape and type.
  template <class O>
  TensorIndex binary(TensorIndex lhs, TensorIndex rhs, const TensorShape& shape, ElementType type) {
    O o;
    o.lhs = lhs;
    o.rhs = rhs;
    o.output = empty(shape, std::move(type));
    ops.emplace_back("", OperatorOption(o));
    return o.output;
  }
  template <class O>
  TensorIndex unary(TensorIndex in, const TensorShape& shape, ElementType type, std::function<void(O&)> more = {}) {
    O o;
    o.input = in;
    o.output = empty(shape, std::move(type));
    if (more) more(o);
    ops.emplace_back("", OperatorOption(o));
    return o.output;
  }
  TensorIndex requantize(TensorIndex in, const TensorShape& shape, ElementType type, double min, double max) {
    return unary<op::Requantize>(in, shape, std::move(type), [&](op::Requantize& o) { o.clipping = {min, max}; });
  }
  TensorIndex batch_norm(TensorIndex in, const TensorShape& shape, ElementType type, uint64_t channels) {
    op::BatchNormalization o;
    o.input = in;
    const auto params = [&](double base) {
      std::vector<double> scales, values;
      for (uint64_t c = 0; c < channels; ++c) {
        scales.push_back(0.01 * static_cast<double>(c + 1));
        values.push_back(base + 0.3 * static_cast<double>(c) - 0.5);
      }
      const ElementType t = ElementType::new_int8_per_axis(scales, AxisIndex(0));
      return tensors.push(tensor_from_reals(sizes({channels}), t, values));
    };
    o.scale = params(1.0);
    o.bias = params(0.2);
    o.mean = params(0.1);
    o.var = params(1.5);
    o.epsilon = 1e-5f;
    o.output = empty(shape, std::move(type));
    ops.emplace_back("", OperatorOption(o));
    return o.output;
  }
  TensorIndex mean(TensorIndex in, TensorShape shape, ElementType type, std::vector<AxisIndex> axes,
                   npu_ir_common::Clipping clip) {
    op::Mean o;
    o.input = in;
    o.output = empty(std::move(shape), std::move(type));
    o.axes = std::move(axes);
    o.clipping = clip;
    ops.emplace_back("", OperatorOption(o));
    return o.output;
  }
  // A Slice of `in` into a new tensor of `out` elements from `offset`, `steps` apart on each axis.
  TensorIndex slice(TensorIndex in, const TensorShape& out, std::vector<uint64_t> offset, std::vector<int64_t> steps) {
    op::Slice o;
    o.input = in;
    o.output = empty(out, tensors.try_get(in).element_type());
    o.offset = std::move(offset);
    o.steps = std::move(steps);
    ops.emplace_back("", OperatorOption(o));
    return o.output;
  }
  npu_ir::Graph graph() const { return npu_ir::Graph(tensors, inputs, {}, ops); }
};

// n codes of 8 bits from lo to hi, each of them where n allows, in a scattered order.
inline Buffer codes(uint64_t n, int lo, int hi, uint64_t seed) {
  std::vector<uint8_t> bytes(n);
  const uint64_t span = static_cast<uint64_t>(hi - lo + 1);
  for (uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(lo + static_cast<int>((i * 97 + seed) % span));
  return Buffer::from_slice(std::span<const uint8_t>(bytes));
}

}  // namespace npu_executor_common::testing
