// The checks a model from outside passes before ONNX Runtime is given it, so that folding and a
// session of the model as given refuse the same models with the same texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// Refuses, with npu::Error naming the value or the node, what ONNX Runtime refuses or crashes on
// in the main graph: a value defined twice (two nodes writing it, a node writing a graph input or
// an initializer; where ONNX Runtime runs the model all the same, a Constant over another Constant,
// an initializer or a graph input, the text says what it takes instead), a value a node reads that nothing defines, a Constant node without exactly one attribute of its
// declared type, a Constant or a nested graph's initializer at any depth whose value is in an
// external file (a model given as bytes has no folder to read it from), an initializer or a Constant's value (at any depth) whose raw bytes are
// not its dims' elements, a node that libonnx's checker refuses at the model's opset (an attribute the
// operator does not have there, a missing required one), and an integer Div or Mod whose divisor
// is a constant holding 0 (an initializer no graph input overrides, or a Constant's value) or is
// computed from constants to one (check_computed_divisors), and a weights' constant scale that is
// not a positive finite number (of a DequantizeLinear of constant codes, a QLinearConv or
// QLinearMatMul, or the Mul of a dynamically quantized ConvInteger or MatMulInteger): the import's
// text for such a scale, naming the node beneath it.
// A value of the graph whose name holds a NUL byte, which ONNX Runtime's names end at, is refused too.
// Two initializers of one name in a graph a node holds, at any depth, are refused naming that graph.
// Nodes may come in any order, as ONNX Runtime sorts them. A model without a graph passes.
// With `folder`, the model's own folder (a model read from a path, to be folded), such a value may
// be kept in a file there that external_file accepts (folding and read_external_constants read it);
// a location it refuses is refused with its text.
void check_model_for_runtime(const ModelProto& model, const std::optional<std::filesystem::path>& folder = std::nullopt);

// check_model_for_runtime's check of stored values alone: an initializer or a Constant's value, at
// any depth, whose raw bytes or typed values are not its dims' elements is refused in its text
// ("initializer 'w' holds 32 bytes of Float data for dims [16, 12], which need 768 bytes, ..."),
// for a model imported as given, without the session whose check would refuse it.
void check_stored_value_data(const GraphProto& g);

// The file an external value's location names inside `folder`, as ONNX's checker takes it: a
// relative path without `..` or a NUL byte and, links resolved, a regular file still inside the
// folder with no second name (a hard link may be a file outside); else
// npu::Error "<holder> keeps its value in the external file '<location>', which climbs out of the
// model's folder: ..." (or what else is wrong with it).
std::filesystem::path external_file(const std::filesystem::path& folder, const std::string& location,
                                    const std::string& holder);

// Why `bytes`, which protobuf refused, are no ONNX model and what to give instead, for the tools
// and the module alike (the main job says the same): "it holds text, ...: give the .onnx file ...".
std::string undecodable_model_text(std::span<const std::uint8_t> bytes);

// "Constant node 'k' keeps its value in an external file ('data.bin'), and a model given as bytes
// has no folder to read it from: ...", for `holder` "Constant node 'k'".
std::string external_data_text(const std::string& holder, const std::string& location);

// The location entry of a tensor's external data ("" when it has none), as a message shows it: a
// NUL byte, which would end the text where it stands, as \0.
std::string external_location(const TensorProto& t);

// "initializer 'w' keeps its data in an external file ('w.bin'), and a model given as bytes or a
// message has no folder to read it from: give its path instead ..., or save the model with its data
// inside ...", for an initializer `t` of a model that came without its folder; `holder` names it
// (for_each_stored_value's text, "initializer 'w'" for one of the main graph).
std::string external_initializer_text(const std::string& holder, const TensorProto& t);

// Whether the tensor keeps its value in an external file.
inline bool stored_apart(const TensorProto& t) {
  return t.data_location == DataLocation::External || !t.external_data.empty();
}

// The place of a graph that node `n` holds in its attribute `a`, as the texts name it: "inside the
// 'body' of node 'loop' (Loop)", followed by `around`, the place of the graph `n` is in in the same
// form (empty for the main graph): each enclosing node, innermost first.
inline std::string held_graph_place(const AttributeProto& a, const NodeProto& n, const std::string& around = {}) {
  return "inside the '" + a.name + "' of " + node_text(n) + (around.empty() ? "" : ", " + around);
}

// A place as a clause after the text of a node or value in that graph (", inside the 'body' of node
// 'loop' (Loop),"); empty for the main graph.
inline std::string place_clause(const std::string& place) { return place.empty() ? "" : ", " + place + ","; }

// Calls f(tensor, holder, initializer, nested) for each initializer and each Constant node's value
// (each tensor attribute of it) of the graph and of the graphs nested in its nodes at any depth, the
// graph's own first (`nested` false); `holder` names it: "initializer 'w'", "Constant node 'k'", and for a nested one the
// same followed by ", inside the 'body' of node 'loop' (Loop)," (each enclosing node, innermost
// first). `Graph` is GraphProto or const GraphProto; `place` that of `g` (held_graph_place), empty
// for the main graph.
template <class Graph, class F>
void for_each_stored_value(Graph& g, F&& f, const std::string& place = {}) {
  const std::string clause = place_clause(place);
  for (auto& n : g.node) {
    if (n.op_type != "Constant") continue;
    // Every tensor attribute: the one-attribute rule is the main graph's check's to say.
    for (auto& a : n.attribute) {
      if (a.t) f(*a.t, "Constant node '" + n.name + "'" + clause, false, !place.empty());
    }
  }
  for (auto& t : g.initializer) f(t, "initializer '" + t.name + "'" + clause, true, !place.empty());
  for (auto& n : g.node) {
    for (auto& a : n.attribute) {
      if (!a.g && a.graphs.empty()) continue;
      const std::string deeper = held_graph_place(a, n, place);
      if (a.g) for_each_stored_value(*a.g, f, deeper);
      for (auto& sub : a.graphs) for_each_stored_value(sub, f, deeper);
    }
  }
}

// The one element of an integer constant (any integer type, every dim 1 or none), as its type holds
// it (a signed value sign-extended); nullopt for another tensor or a value kept in a file.
std::optional<std::uint64_t> one_integer(const TensorProto& t);

// Refuses an integer Div or Mod whose divisor nodes compute from constants alone to a value holding
// 0 (ONNX Runtime would compute it when it makes a session): those nodes are folded on their own
// (fold_constants.cc), and folding refuses the division as check_constant_divisors does.
void check_computed_divisors(const ModelProto& model);

// check_constant_divisors' refusal: a type of its own, so that a check folding constants to learn a
// divisor tells a 0 from any other failure of the folding (memory, a node refused), which is no 0.
class ZeroDivisorError : public npu::Error {
 public:
  using npu::Error::Error;
};

// Refuses an integer Div or Mod of the graph whose divisor is one of `constants` and holds 0:
// ZeroDivisorError "node 'd' (Div) divides by zero: its divisor 'b' is a constant holding 0 ...",
// the node followed by `where` for a held graph (held_graph_place).
void check_constant_divisors(const GraphProto& graph, const std::unordered_map<std::string, const TensorProto*>& constants,
                             const std::string& where = {});

// An integer Div or Mod of the main graph whose divisor is a graph input, or reaches one through
// nodes that keep every element of it (Identity, Cast to an integer, Reshape, Flatten, Squeeze,
// Unsqueeze, Transpose, Expand, Tile) and element-wise arithmetic with a constant of one element
// (Add, Sub, Mul, Neg, Abs): a value of that input that makes the divisor 0 is a division by zero.
struct InputDivisor {
  // One element-wise step from the input's elements to the divisor's, computed as ONNX Runtime
  // computes it: in the step's integer type, wrapping around.
  struct Step {
    enum class Op { Add, Sub, SubFrom, Mul, Neg, Abs, Cast };  // Sub: x - value; SubFrom: value - x
    Op op = Op::Cast;
    std::uint64_t value = 0;  // the constant's bits, for Add, Sub, SubFrom and Mul
    std::size_t width = 8;    // the result's bytes
    bool is_signed = true;    // the result's type
  };
  std::string input;
  std::string node;  // "node 'd' (Div)"
  bool input_signed = true;  // the input's element type
  std::vector<Step> steps;   // in order; none when the divisor holds the input's elements as they are
  std::string expression;    // the steps' arithmetic in words ("'ids' minus 1"), empty without any
};
std::vector<InputDivisor> input_divisors(const ModelProto& model);

// Refuses a run whose input makes a divisor 0: npu::Error "node 'd' (Div) divides by zero: its
// divisor comes from input 'ids', which holds 0 at element 2 ...", or with the caller's `sample`
// (counted from 0) "node 'd' (Div) divides by zero on sample 3 of input 'ids' (counted from 0): its
// divisor comes from that input, which holds 0 at element 2 ..."; through arithmetic "...: its
// divisor is 'ids' minus 1, which is 0 at element 2, where that input holds 1 ...". `bytes` holds
// the input's elements, each `width` bytes (1, 2, 4 or 8). A non-empty `generated_with` says that
// the tool generated the sample, and names the option that gives data in its place.
void check_input_divisor(const InputDivisor& divisor, std::span<const std::uint8_t> bytes, std::size_t width,
                         std::optional<std::size_t> sample = std::nullopt, std::string_view generated_with = {});

}  // namespace npu_onnx
