// Simplifications before the import, beside the constant folding: small rewrites of nodes into
// forms the importer takes to the NPU, each keeping ONNX Runtime's outputs of the model bit for bit
// but one (dynamically quantized operators made float), which keeps them up to the rounding of the
// activations it no longer quantizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// A node a simplification gave another op type or removed, as the model's metadata records it:
// names given for the model as it was (--keep-float Max, a removed Dropout's name) are read
// through it.
struct SimplifiedNode {
  std::string op_type;  // as given
  std::string name;     // as given; a rewritten node keeps it
  std::string output;   // its first output, which a rewritten node still writes
  std::string became;   // its op type now; empty when it was removed
  friend bool operator==(const SimplifiedNode&, const SimplifiedNode&) = default;
};

// The key of the model's metadata entry of one such node is this prefix and the node's first output.
inline constexpr std::string_view kSimplifiedNodeKey = "quorvia.simplified:";

// The nodes the model's metadata records as simplified, in its order (none for a model no
// simplification rewrote); entries of other keys, or of that key in another form, are not read.
std::vector<SimplifiedNode> simplified_nodes(const ModelProto& model);

// What the simplifications did to a model.
struct Simplification {
  // Nodes rewritten or removed, and by which rewrite ("Max to Clip", ...) with counts (most
  // first, then by name).
  std::size_t rewritten = 0;
  std::vector<std::pair<std::string, std::size_t>> kinds;
  // Why a rewrite left a node of its kind as it was, one line per node and rewrite, in the order
  // met (also logged at debug level); neither a success nor an error.
  std::vector<std::string> declined;
  // Whether ONNX Runtime's outputs of the model stay bit for bit as they were: false once a
  // dynamically quantized operator was made float, whose outputs then differ by the activation's
  // rounding (a caller comparing with the model's own outputs keeps the model as given for that).
  bool same_outputs = true;
};

// Rewrites, in the main graph, until none applies (a bounded number of rounds):
// - Max or Min of a Float tensor and a one-element Float initializer (either order, the
//   initializer neither NaN nor of a higher rank than the tensor) becomes Clip of the tensor with
//   that bound and the other one infinite (ONNX Runtime gives NaN for a NaN operand in both, and
//   keeps an infinite operand, which Clip without its other bound would not);
// - Dropout at inference (no training_mode, or a constant false one) whose mask nothing reads is
//   removed, its readers reading its input (an Identity where its output is a graph output or a
//   nested graph reads it by its name);
// - Slice with its starts, ends and axes as attributes (before opset 10) becomes the opset-10 form
//   with those as Int64 initializers, and the model's default-domain opset is raised to 10, but
//   only when every other node of the model, nested graphs too, reads the same under opset 10
//   (the same operator version, or MaxPool and AveragePool, whose later versions only add
//   attributes whose defaults keep the old results); an Upsample of opset 7 to 9 (scales and mode
//   only; opset 7's scales attribute becomes a Float initializer) becomes, with them or alone, the
//   Resize of opset 10 that it is under another name, which the NPU takes where it takes no Upsample.
// - a Cast to Double of a Float x read by a Cast to Float (one attribute `to`, each) is the identity
//   (ONNX Runtime's session reads x itself for the second Cast, signalling NaNs unquieted): the
//   second Cast goes, its readers reading x (an Identity of x where its output is a graph output
//   or a nested graph reads it),
//   and the first goes with it once nothing else reads its Double value (a graph output, another
//   node, a nested graph); one rewrite per second Cast in the report.
// - a ConvTranspose of an output_shape (auto_pad NOTSET, its input's and weight's dims known) whose
//   total padding is odd on some axis gets, in place of output_shape (and any pads), the pads
//   ONNX Runtime derives from it (the smaller half first), which the importer reads as ONNX
//   Runtime computes them; ONNX's own rule, which the importer follows for output_shape, puts the
//   larger half first. Even totals split alike and stay as they are.
// - a Gather of one constant Int64 index (a scalar initializer within Int32's range that selects on
//   its axis, of a known size: ONNX Runtime's refusal of another stays) reads it as an Int32 initializer, a type the NPU computes with: between quantized operators it then selects
//   their codes, where with the Int64 one it stayed float between a Dequantize and a Quantize;
// - a dynamically quantized convolution or matrix product as exporters write it
//   (DynamicQuantizeLinear of a Float x, ConvInteger or MatMulInteger of its codes and zero point
//   with constant Uint8 or Int8 weights and zero point, Cast to Float, Mul by the product of x's
//   scale and the weights' constant scale) becomes Conv or MatMul of x and the weights'
//   dequantized values ((W - zero point) * scale, one scale and zero point in all or one per
//   output channel: a Conv's first weight axis, a MatMul's last), under the ConvInteger's node
//   name and writing the Mul's output; a Conv takes in, as its bias, an Add of a constant after it
//   that adds one value in all or one per channel (and writes the Add's output). The activation's own
//   quantization goes (the DynamicQuantizeLinear, and the scales' Mul, once nothing else reads
//   them): the outputs move by its rounding only. Left as it is when any part differs (a scale
//   along another axis, a zero point of another type, weights not constant, an intermediate value
//   read elsewhere, ...); one rewrite counts once in the report however many nodes it took.
// Node names, graph inputs and outputs stay; initializers that nothing reads any more go. Each node
// given another op type or removed gets an entry in the model's metadata (simplified_nodes), unless
// one names its output already; ONNX Runtime does not read them. Models
// of IR version 3 get every new initializer as a graph input too, as that version requires.
// Never throws for a model's contents: what does not fit a rewrite is left as it is.
Simplification simplify_onnx_model(ModelProto& model);

// Whether simplify_onnx_model may change ONNX Runtime's outputs of the model beyond their bits (its
// main graph holds a ConvInteger or MatMulInteger): a caller that needs the model's own outputs
// keeps a copy of it first only then.
bool simplification_may_change_outputs(const ModelProto& model);

// A ConvTranspose of the main graph whose output_shape leaves an odd total padding on some axis
// (the form simplify_onnx_model rewrites to pads): the import, which reads output_shape by ONNX's
// rule, computes it otherwise than ONNX Runtime. `node` is its name (its first output where it has
// none); `pads` are those ONNX Runtime derives, which given in place of output_shape read the same
// to both.
struct OddTransposePadding {
  std::string node;
  std::vector<std::int64_t> output_shape;
  std::vector<std::int64_t> pads;
  friend bool operator==(const OddTransposePadding&, const OddTransposePadding&) = default;
};

// Such nodes of a model the simplifications have not seen (a model imported unfolded), in its order;
// none once simplify_onnx_model ran. Never throws for a model's contents.
std::vector<OddTransposePadding> odd_transpose_paddings(const ModelProto& model);

// The warning of one such node (without "warning: "), with `fold` (how the caller's road folds the
// model, "drop --no-fold"; none when empty) as the first remedy, then the pads.
std::string odd_transpose_padding_warning(const OddTransposePadding& found, std::string_view fold);

// "; simplified 19 operators before the import (Max to Clip 19)", or empty when nothing was
// rewritten: the clause the folding line ends with.
std::string simplification_clause(const Simplification& simplification);

}  // namespace npu_onnx
