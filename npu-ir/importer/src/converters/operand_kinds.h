// Generic converters for the kinds whose fields are only tensors: one input, two operands, lists.
#pragma once

#include "converter.h"

namespace npu_ir {

// K { input = input 0, output = output 0 }.
template <class K>
std::vector<Operator> convert_unary(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  return a.one(K{in, out});
}

// K { lhs = input 0, rhs = input 1, output = output 0 }.
template <class K>
std::vector<Operator> convert_binary(const ConvertArgs& a) {
  TensorIndex lhs = a.input_index(0);
  TensorIndex rhs = a.input_index(1);
  TensorIndex out = a.output_index(0);
  return a.one(K{lhs, rhs, out});
}

}  // namespace npu_ir
