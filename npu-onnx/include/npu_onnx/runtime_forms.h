// Nodes that ONNX allows and ONNX Runtime 1.13 refuses, written in an equivalent form it runs.
#pragma once

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// The forms, each meaning the same as the node it replaces (the node's name and the values it
// reads and gives kept):
// - an implicit Einsum equation beyond the lower-case letters (ONNX Runtime refuses one whose
//   upper-case letter appears once) in its explicit form (explicit_einsum_equation);
// - a ReduceSum (opset 13 on) with noop_with_empty_axes=1 and no axes input, whose output is its
//   input ("Reduction on all axes, output size should be 1."), as an Identity;
// - an RNN, GRU or LSTM of layout 1 (batch first: "Batchwise recurrent operations (layout == 1) are
//   not supported.") as the same node of layout 0 between Transposes, whose new values take names
//   no value of the model has;
// - a Loop given a trip count and no condition, whose body computes the condition it gives out
//   (ignored by ONNX: a for loop; ONNX Runtime ends the loop where it is false), with a body that
//   gives out a constant true in its place, under a name (the Constant's too) no value of the model
//   has;
// - an output of a graph nested in a node (an If's branch, a Loop's or a Scan's body, at any depth)
//   that is a value of an enclosing graph as it is, which ONNX allows ("Subgraph output (a) is an
//   outer scope value being returned directly"), or an input of that graph as it is that ONNX
//   Runtime gives out wrongly without a word (a Scan body's input, as stale bytes; a Loop body's
//   trip counter, as the last trip's), or a value it gives out at an earlier place too (an If's
//   first place, as stale bytes; a Scan's, wrongly), given out through an Identity of that value
//   in its own graph, under a name (the Identity's too) that no value or node of the model has.
// - a node that sums over an axis known to be of size 0 (from the dims its graph, an enclosing one
//   or the caller describes, and its initializers and Constant nodes): ONNX Runtime leaves the output
//   of such a MatMul, MatMulInteger, QLinearMatMul, Conv, ConvInteger or QLinearConv (no input
//   channels per group) unwritten,
//   refuses such a Gemm and a Reduce of keepdims 0, gives one of keepdims 1 the empty dims of its
//   input, and ends the process in such an Einsum. The node reads its empty summed axes padded to
//   size 1 (Pad, under names no value of the model has) with what changes nothing: 0 in a product,
//   a quantized product's scalar zero point, a reduction's identity (1 for ReduceProd, the lowest
//   value for ReduceMax, NaN for ReduceMean, ...). Written from opset 2 on, in the element types ONNX
//   Runtime pads, and float16 padded as float32 between Casts; before opset 11 (whose Pad takes
//   floats only, and its pads as an attribute), a padding of an integer, of a fill read from an input
//   or of a rank only the run tells is written from opset 8 as the fill spread over the padded dims
//   (Expand of Shape plus the pads' ends), the same where the input holds no element;
// - such a node whose summed axis has a size only the run tells (shape inference leaves it open, or
//   gives its input no dims: a Slice of computed bounds, a NonZero's count), and an LRN or
//   LpNormalization of such an input, where the output's element type is known, as an If on whether
//   its input holds no element (Size, Equal): the form above in that case (of an input of no known
//   rank, its pads computed from its shape, from opset 11; a reduction over every axis pads each),
//   the node as it is otherwise, so a run of elements gives the node's own bytes. A node of known
//   sizes gets no such guard;
// - an LRN or LpNormalization of an input known to hold no element (ONNX Runtime ends the process
//   in one of no channels, or along an empty axis) as an Identity: its output holds none either;
// - a Conv of no output channels (ONNX Runtime's channel-blocked layout makes of it a node its shape
//   inference refuses) as the Conv of one output channel per group (W and B padded with 0), of
//   whose output a Slice takes none of the channels;
// - a pooling (MaxPool, AveragePool, LpPool and their global forms) of an input known to hold no
//   element that ONNX Runtime refuses: a global one over an empty spatial extent reads it padded
//   to size 1 with what a pool over nothing gives (NaN for a mean, as ReduceMean's form; minus
//   infinity for a maximum, a global one written as the ReduceMax over its spatial axes, since
//   ONNX Runtime's pool starts from the lowest finite float; 0 for an Lp norm), and one of no
//   channel reads that axis padded to 1, its outputs sliced back to none of it (a Slice of [0, 0)
//   each), float16 padded as float32 between Casts; an empty batch ONNX Runtime takes as it is;
// - a Div whose dividend is a constant of no element (ONNX Runtime ends the process making a session
//   where a Mul reads its output) as a Sub of the same operands: the output holds no element.
// Sessions, constant folding and the importer's host models are all given these forms; the user's
// model keeps its own nodes. A ReduceMean, ReduceLogSum or ReduceLogSumExp of an integer input over an
// axis known to hold no element has no value in its type (NaN, minus infinity): writing its form
// throws npu::Error "node '<name>' (<op>) reduces its <type> input '<x>' over an axis of no element,
// where its value is NaN (a mean over nothing) | minus infinity (a log of 0), which <type> does not
// hold: give the node a float input (a Cast to float before it), or data with elements on the axes it
// reduces". Over an axis whose size only the run tells, such a node is guarded as above: where its
// input holds no element, the branch runs it of keepdims 0 under a node named by those words, which
// ONNX Runtime refuses over an empty axis, and the run fails with them (ort::refusal_named); where
// only another axis is empty, it gives the node's empty output.

// The If guarding a node (the forms above, of a size only the run tells) is named from the node's
// name and kGuardMark (with "_<k>" after it where a value or node of the model already has that
// name), so that a failure ONNX Runtime reports of a node inside it tells it apart from a user's If
// of the node's own name: whether `if_name` is such a guard's of a node named `node_name`.
inline constexpr std::string_view kGuardMark = " (guard)";
bool guard_of(std::string_view if_name, std::string_view node_name);
// The guard's If also carries kGuardDoc as its doc string, which tells it apart from a user's If of
// such a name ("x (guard)" around a node "x") where the node itself is at hand (the checker's texts).
inline constexpr std::string_view kGuardDoc = "Written for the run around the node it holds: no node of the model.";

// What the forms read of the model beside the node or graph given: the default domain's opset
// version (the forms' nodes are written in it; 0, unknown, writes no form over an empty axis) and,
// by name, a value's description and its constant (an initializer), null where there is none.
struct FormSurroundings {
  std::int64_t opset = 0;
  std::function<const ValueInfoProto*(const std::string&)> described;
  std::function<const TensorProto*(const std::string&)> constant;
};

// Whether the graph, or a graph nested in one of its nodes at any depth, holds such a node, in a
// model of that default-domain opset.
bool runtime_forms_to_write(const GraphProto& graph, std::int64_t opset = 0);
// Writes every such node of the graph and of its nested graphs in its runtime form; whether it
// rewrote any.
bool write_runtime_forms(GraphProto& graph, std::int64_t opset = 0);
// The same, for a caller that writes into a copy made only where there is such a node: when the
// graph holds one, writes them into the graph `copy` returns (one of the same contents); whether it
// did. The graph is looked through once.
bool write_runtime_forms_into(const GraphProto& graph, std::int64_t opset, const std::function<GraphProto&()>& copy);
// The node with it (and its nested graphs) in runtime form, as the nodes that stand for it in its
// graph; nullopt when it holds no such node.
std::optional<std::vector<NodeProto>> in_runtime_form(const NodeProto& node, const FormSurroundings& around = {});

}  // namespace npu_onnx
