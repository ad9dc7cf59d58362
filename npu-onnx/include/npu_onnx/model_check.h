// The checks a model from outside passes before ONNX Runtime is given it, so that folding and a
// session of the model as given refuse the same models with the same texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// Refuses, with npu::Error naming the value or the node, what ONNX Runtime refuses or crashes on
// in the main graph: a value defined twice (two nodes writing it, a node writing a graph input or
// an initializer), a value a node reads that nothing defines, a Constant node without exactly one attribute of its
// declared type, a Constant at any depth whose value is in an external file (a model given as
// bytes has no folder to read it from), an initializer or a Constant's value whose raw bytes are
// not its dims' elements, a node that libonnx's checker refuses at the model's opset (an attribute the
// operator does not have there, a missing required one), and an integer Div or Mod whose divisor
// is a constant holding 0 (an initializer no graph input overrides, or a Constant's value) or is
// computed from constants to one (check_computed_divisors).
// Nodes may come in any order, as ONNX Runtime sorts them. A model without a graph passes.
void check_model_for_runtime(const ModelProto& model);

// "Constant node 'k' keeps its value in an external file ('data.bin'), and a model given as bytes
// has no folder to read it from: ...", for `holder` "Constant node 'k'".
std::string external_data_text(const std::string& holder, const std::string& location);

// Refuses an integer Div or Mod whose divisor nodes compute from constants alone to a value holding
// 0 (ONNX Runtime would compute it when it makes a session): those nodes are folded on their own
// (fold_constants.cc), and folding refuses the division as check_constant_divisors does.
void check_computed_divisors(const ModelProto& model);

// Refuses an integer Div or Mod of the graph whose divisor is one of `constants` and holds 0:
// npu::Error "node 'd' (Div) divides by zero: its divisor 'b' is a constant holding 0 ...".
void check_constant_divisors(const GraphProto& graph, const std::unordered_map<std::string, const TensorProto*>& constants);

// An integer Div or Mod of the main graph whose divisor is a graph input, or reaches one through
// nodes that keep every element of it (Identity, Cast to an integer, Reshape, Flatten, Squeeze,
// Unsqueeze, Transpose, Expand, Tile): a 0 in that input is a division by zero.
struct InputDivisor {
  std::string input;
  std::string node;  // "node 'd' (Div)"
};
std::vector<InputDivisor> input_divisors(const ModelProto& model);

// Refuses a run whose input holds a 0 where it divides: npu::Error "node 'd' (Div) divides by zero:
// its divisor comes from input 'ids', which holds 0 at element 2 ...". `bytes` holds the input's
// elements, each `width` bytes (1, 2, 4 or 8).
void check_input_divisor(const InputDivisor& divisor, std::span<const std::uint8_t> bytes, std::size_t width);

}  // namespace npu_onnx
