// Folding of constant subgraphs before the import: nodes whose values are the same for every
// input are computed once, as ONNX Runtime computes them, and become initializers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu_onnx/onnx.h"
#include "npu_onnx/simplify.h"

namespace npu_onnx {

// The most one folded node may write (its outputs together); a node that would write more (a
// ConstantOfShape of a large shape, say) stays, so that folding never makes a model much larger.
// A Constant node's value is moved into an initializer whatever its size: it is in the model already.
inline constexpr std::uint64_t kFoldedBytesBound = std::uint64_t{16} << 20;
// The most all folded nodes together may write (what the sub-models compute, the values kept and
// those that only feed other folded nodes): many nodes each within the bound above stay once it is
// spent, so that a small model cannot fold into a huge one. Sizes are the ones shape inference
// derives from the values, never the ones the model declares.
inline constexpr std::uint64_t kFoldedBytesBudget = std::uint64_t{64} << 20;

// The most the nodes that stay in a model may make together from constants alone (a ConstantOfShape
// of a constant shape, an Expand, Tile, Range, Concat, Pad or Resize of constants): ONNX Runtime
// computes each once for every session (the calibrator holds several) and the import makes each a
// constant, so that a model of a few kilobytes would take many times this memory.
inline constexpr std::uint64_t kMadeConstantBytesBudget = std::uint64_t{256} << 20;

// The most levels a model may nest graphs in (an If's branch is level 1, an If in that branch holds
// level 2, ...): ONNX Runtime's time to make a session doubles with each level (a tenth of a second
// at 8 levels of small Ifs, minutes at 20), whatever the graphs hold.
inline constexpr std::size_t kGraphNestingLimit = 8;

// A folded model and what folding did to it.
struct ConstantFolding {
  ModelProto model;
  // Nodes computed once and replaced by initializers, and their op types with counts (most first,
  // then by name).
  std::size_t folded = 0;
  std::vector<std::pair<std::string, std::size_t>> kinds;
  // Initializers of the folded model that the input did not hold.
  std::size_t initializers = 0;
  // Nodes none of whose outputs anything reads (a graph output, a node, a nested graph), removed.
  std::size_t removed = 0;
  // If nodes replaced by the branch their constant condition takes (take_constant_branches).
  std::size_t taken_branches = 0;
  // The simplifications made after folding (simplify_onnx_model), under the same switch.
  Simplification simplification;
};

// Folds the model's constant subgraphs: every node of the main graph whose inputs are initializers
// (not overridable ones), Constant outputs or outputs of nodes folded before it, and every Shape
// or Size of a tensor whose shape ONNX shape inference fixes, is computed (on the bundled ONNX
// Runtime, by a sub-model of those nodes: the very kernels and graph rewrites a session of the
// whole model applies, so the folded model gives ONNX Runtime's outputs bit for bit) and replaced
// by an initializer; shape inference and folding repeat while they find more. Then nodes whose
// outputs nothing reads and initializers nothing reads go. Left as they are: nodes writing more
// than kFoldedBytesBound, random generators, nodes holding graphs (If, Loop, Scan), nodes of
// domains ONNX Runtime does not run, DequantizeLinear (ONNX Runtime keeps it for its own fusion
// of quantized operators), nodes writing a graph output, and nodes whose sub-model ONNX Runtime
// refuses. Graph inputs and outputs, the names of the nodes that stay, the opset imports and the
// values nested graphs read stay as given. A model whose shapes cannot be inferred is folded as far
// as it got. First the model passes check_model_for_runtime (npu::Error, the texts a session of
// the model as given refuses it with); a Constant whose value is in an external file is read from
// `folder`, the model's own folder, only: a relative location that stays inside it (no `..` and
// no link that leads out) naming a regular file that holds the value's bytes at its offset, else
// npu::Error naming the Constant; without a folder (a model given as bytes) such a Constant is
// refused. A model that makes more than kMadeConstantBytesBudget from constants (by the shapes
// inference derives) is folded not at all, no sub-model run, and left for check_made_constant_bytes
// to refuse before any session (its value information inference's where only that shows it). A
// folded node found to divide integers by a computed 0 is refused as the check refuses a constant
// one. An If whose condition is a constant then (take_constant_branches) gives way to the branch it
// takes, whose nodes are folded in turn. Then simplify_onnx_model rewrites what it can. Throws OrtError when ONNX Runtime
// cannot be loaded and a node needs it.
ConstantFolding fold_onnx_constants(ModelProto model, const std::optional<std::filesystem::path>& folder = std::nullopt);

// Replaces every If whose condition is a constant one-element Bool (an initializer no graph input
// may replace, or a Constant node's value, of its own graph or of one around it) by the nodes and
// initializers of the branch it takes, in the graph that holds it, at any depth (an If of a Loop
// body whose condition is a constant of the body). The branch's values keep their names where no
// graph of the model uses them, else get the first free "<name>_<k>"; its node names alike. Its
// nodes write the If's outputs under the If's names (an Identity where the branch gives out an
// outer value, an initializer, or one value twice); their descriptions are the branch's where it
// gives one, else the If's. Left as they are: Ifs of a branch with inputs or sparse initializers,
// of fewer outputs than the If, or (before IR version 4) with initializers. Returns how many
// were replaced, Ifs of taken branches included. fold_onnx_constants runs it after folding and
// folds again after it (a condition folding computes, `x.shape[0] == 1`, is a constant then).
std::size_t take_constant_branches(ModelProto& model);

// The same on encoded models. Throws DecodeError for bytes that are not a model.
Bytes fold_onnx_constants(std::span<const std::uint8_t> model);

// Reads each Constant's external value and each initializer's external data, of the main graph and
// of the graphs nested in it, into the model from `folder`, the model's own folder, as folding does
// (the same checks and texts): for a model that goes to ONNX Runtime as given, as bytes, which leave
// it no folder of its own.
void read_external_constants(ModelProto& model, const std::filesystem::path& folder);

// Refuses a model, its shapes inferred, whose nodes make more than kMadeConstantBytesBudget together
// from constants alone, as ONNX Runtime computes them when it makes a session: the nodes of the main
// graph and of every graph they hold (If branches, Loop and Scan bodies, each once, reading the
// constants of the scopes around them). Made are: every ConstantOfShape of a constant shape; every
// output of a node computed from constants (and static shapes) that holds more elements than all
// its node reads together (an Expand, Tile, Range, Pad, Resize, a Concat of a value with itself,
// ...); and every output of more than a few thousand elements that is not taken from the model's
// own values at no more elements than they hold (a chain of Concat, Add or Cast nodes each writing
// as much as it reads, from a value made before it). Sizes are computed from the constants' values
// where the operator is followed here, else taken from the model's value information; an open dim
// counts as 1, a value of no known rank makes nothing known. First a graph nested past
// kGraphNestingLimit is refused: npu::Error "node 'if9' (If) holds a graph nested 9 levels deep
// (within node 'top' (If) of the main graph), more than the 8 levels ...". Else npu::Error "the
// model's 240 ConstantOfShape nodes make 1006632960 bytes of values from their shapes alone, more
// than the 268435456 bytes ...: node 'f' (ConstantOfShape) makes 4194304 bytes, ..., and 237 more:
// ...", or for other operators "the model's 100 Tile nodes make ..." / "the model's 120 nodes
// (Expand 100, Range 20) make ... bytes of values from constants alone, ...", the largest first,
// each node in a held graph with where it sits ("node 'e' (Expand) in the then_branch of node 'if'
// (If) makes ...").
void check_made_constant_bytes(const ModelProto& model);

// The main graph's node outputs that folding makes constants (fold_onnx_constants): outputs of the
// nodes it may fold whose inputs are initializer constants (none before IR version 4 is overridable)
// or such outputs, in any order of the nodes. Nodes writing one of `graph_outputs` stay, as do those
// reading them; what shape inference alone would fix (a Shape of a static tensor) is not followed.
std::unordered_set<std::string> outputs_computed_from_constants(const ModelProto& model,
                                                                const std::unordered_set<std::string>& graph_outputs);

// The one line that says what folding did: "folded 256 constant operators (Shape 42, Gather 40,
// ...) into 31 initializers before the import", or that there was nothing to fold, ending with
// the simplifications' clause when they rewrote anything.
std::string folding_line(const ConstantFolding& folding);

}  // namespace npu_onnx
