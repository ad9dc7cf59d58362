// Quantize and dequantize removal at the graph's boundary: Float32 inputs quantized to Int8
// become Uint8 inputs, and listed Float32 outputs dequantized from Int8 become Uint8 outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

struct WithoutQuantize {};

struct WithoutDequantize {
  // Positions into the graph's output list.
  std::vector<uint64_t> output_positions;
};

// Each Float32 graph input that feeds a Quantize to Int8 takes a Uint8 type over the same
// range and the Quantize becomes a Requantize; such an input that is also a graph output gives
// out its codes dequantized; then prunes. Errors: "WithoutQuantize can't be applied on the model"
// when one input is quantized to two ranges or read in float by another operator, element-type
// errors.
void without_quantize(WithoutQuantize settings, Graph& graph);

// Each listed Float32 output written by a Dequantize from Int8 becomes Uint8 over (0, 1)
// behind two Requantize operators, which the requantize fold loop may merge (quantize pairs are
// not folded again: that would drop clippings fused into Quantize ranges); then prunes. Errors:
// "output position {p} is out of range for {n} graph outputs" before any rewrite, "Unable to
// apply WithoutDequantize Because, there are consumers for tensor(TensorIndex(i))".
void without_dequantize(const WithoutDequantize& settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
