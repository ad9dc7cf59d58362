// Graph rewrites beside the graph: quantization alignment of data-movement operators,
// unsandwiching with its requantization fix-up and sweep, and the filter overflow adjustment.
#pragma once

#include <vector>

#include "npu_ir/graph.h"

namespace npu_ir {

// Rewrites every quantized Pad and Slice to produce its first input's quantization followed by
// a Retype into its output, and gives every quantized Concatenation one Retype per input into
// its output's quantization; then prunes. Operators with a Float32 tensor are left alone.
void align_data_movement_quantization(Graph& graph);
// The importer's name of the same pass.
inline void align_quantized_data_movement(Graph& graph) { align_data_movement_quantization(graph); }

// Graph::from_parts and then the pass: the same graph, with the pass's insertions made on the
// parts (checked as the graph's insertion checks them) and the indexes built once, in bulk, for
// the operators that its pruning keeps.
Graph aligned_graph_from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                               std::vector<TensorIndex> outputs);

// Removes Dequantize/float/Quantize frames: quantizes the constant inputs of the operators that
// feed a Quantize, folds each sandwich into a copy of its operator on quantized tensors, then
// prunes (a named Dequantize survives when keep_named_dequantize is set).
struct Unsandwich {
  bool keep_named_dequantize = false;
  void run(Graph& graph) const;
};

// Applies the requantization fix-up to every operator that feeds a graph output, brings each
// convolution's constant Int32 bias in line with its present input and filter types, prunes.
struct RequantizationSweep {
  void run(Graph& graph) const;
};

// ---- Steps of the unsandwich module (exposed for the passes that reuse them and for tests)

// An operator whose output feeds a Quantize, with the quantized replacement of each input and
// the Quantize's output.
struct SandwichCandidate {
  OperatorIndex op;
  std::vector<TensorIndex> inputs;
  TensorIndex output;
};

// Turns the Float32 constants read by the producers of Quantize inputs into quantized
// constants behind new Dequantize operators (per-channel Int8 filters and Int32 biases for
// convolutions fed by a Dequantize; per-tensor Int8 otherwise).
void quantize_constant_inputs(Graph& graph);

// Every (Quantize, producer) pair whose producer reads only NPU-native tensors or Dequantize
// outputs (TensorFlow Lite and ONNX Runtime operators excluded), in match order.
std::vector<SandwichCandidate> find_sandwiches(const Graph& graph);

// Inserts a copy of the candidate's operator reading the replacements and writing the
// Quantize's output (through fix_requantization when that applies).
void fold_sandwich(Graph& graph, const SandwichCandidate& candidate);

// Inserts a changed copy of `op` with Requantize bridges when it cannot change quantization
// itself (a Concatenation; a single-input operator that only moves values); returns whether
// it inserted. Errors of every insertion are returned.
bool fix_requantization(Graph& graph, const Operator& op);

}  // namespace npu_ir
