// Guards of the integer divisions whose divisor only a run computes: ONNX Runtime's integer Div
// and Mod trap on a 0 divisor (SIGFPE), which nothing in the process survives, so the sessions
// are given each such division with its divisor's zeros made 1 and a flag output that says where
// the first zero was; the executor checks the flags after every run and refuses the sample.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx::divisor_guard {

// Every name the guards add to a graph (nodes, tensors, initializers, flag outputs) starts so.
inline constexpr std::string_view kPrefix = "npu.divisor_guard/";

// Whether `model` has an integer Div or Mod, in its main graph or in an If branch or a Loop or Scan
// body at any depth, whose divisor no constant of its scope gives and whose element type is known
// (the graphs' descriptions, or `shape`'s main graph's where given), and the default domain has the
// operators of a guard (opset 7 on; before opset 9 only Int32 and Int64 divisors, and no Scan of
// opset 8): what guard would guard. A graph that uses a name of the guards' (kPrefix) anywhere gets
// none.
bool needed(const npu_onnx::ModelProto& model, const npu_onnx::ModelProto* shape = nullptr);

// Guards each such division of `graph` (its divisor's zeros 1 for the division alone) and appends
// its flag to `outputs`: an Int64 tensor [2], the divisor's first element that is 0 and its
// element count (equal: no zero). A nested division's flag leaves each graph around it (an If's
// other branch gives "no zero"; a body carries the first flag that found a zero, of the first
// iteration that found one) and names the node with its place ("node 'd' (Div), inside the 'body'
// of node 'loop' (Loop),"). `shape` as for needed.
void guard(npu_onnx::GraphProto& graph, std::vector<npu_onnx::ValueInfoProto>& outputs, std::int64_t opset,
           const npu_onnx::GraphProto* shape = nullptr);

// Whether a name of `graph`'s own (node, value, initializer) starts with kPrefix: guard adds
// nothing to such a graph, and strip must not take its own nodes out of what ONNX Runtime saved.
bool uses_guard_names(const npu_onnx::GraphProto& graph);

// The node a flag output of `name` watches (npu_onnx::node_text), or none for any other name.
std::optional<std::string> flagged_node(std::string_view name);

// The element of the first zero that a flag's two values say (none: no zero).
std::optional<std::int64_t> first_zero(std::span<const std::uint8_t> flag);

// Takes the guards out of a graph that ONNX Runtime saved from a guarded one, nested graphs too:
// each division reads its divisor again (a divisor of constants that ONNX Runtime folded with its
// guard stays an initializer, where its folded flag says no zero), and no node, tensor, input,
// output or initializer of theirs is left, nor a flag a node carried. Throws
// npu::Error when the saved graph holds a guard in another form than it was given (so that a
// caller cuts no parts of it).
void strip(npu_onnx::GraphProto& graph);

}  // namespace npu_onnx::divisor_guard
