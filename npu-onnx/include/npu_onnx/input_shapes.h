// Fixing a model's open input dimensions as the tools' --input-shape NAME=DIMS asks, and the
// refusal of inputs left open, shared by the main job and npu_eval.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// Input names with their dims, in the order the tool was given them.
using InputShapes = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

// Sets the dims of each input `shapes` names; an input without a shape gets one. A dimension given
// for a named symbol (dim_param) fixes that symbol wherever the graph and the graphs nested in it
// declare it (other inputs, outputs, value_info): exporters name the batch axis of an input and of
// the outputs that follow from it alike, and shape inference cannot always tell the outputs' dims
// again. With any shape given, the main graph's value_info goes (shapes inferred from the open
// dimensions would stand in the way of the fixed ones). Throws npu::Error:
// "--input-shape names '<name>', which is no input of the model; its inputs: <names>",
// "--input-shape gives input '<name>' <n> dimensions but it has <rank>" ("1 dimension" for one),
// "--input-shape gives dimension <k> of input '<name>' as <v> but the model fixes it at <w>",
// "--input-shape gives dimension <k> of input '<name>' as <v> but input '<other>' gives its symbol
// '<symbol>' as <w>: the model declares them equal", and for a dimension beyond 2^63 - 1.
void fix_input_shapes(ModelProto& model, const InputShapes& shapes);

// Refuses, in one message naming each of them with an --input-shape that fixes it (open
// dimensions at 1, shown by their symbol or "?"), the inputs that are not initializers and have an
// open dimension or no shape; an input whose open dimensions are all symbols an earlier input names
// gets no flag of its own, since that one fixes them. The message ends by saying what the 1s stand
// for, each symbol once: "input 'x' has an unknown dimension [N, 4]: fix it with --input-shape
// x=1x4, where 1 stands for the size of 'N' in your data", or for several "inputs 'a' [N, 4], 'b'
// [N, 4] and 'c' [1, ?] have unknown dimensions: fix them with --input-shape a=1x4 --input-shape
// c=1x1, where 1 stands for the size of 'N' (the flag of 'a' fixes it in 'b' too) and each
// unnamed dimension in your data". An input that is no tensor (a sequence) is refused first, by
// non_tensor_text. Throws npu::Error. With `graph_dims`, the dims of a quantized graph's inputs
// that fit every open input (its rank, its fixed dims), those are the fix, the only one that feeds
// the graph: "fix it with --input-shape x=3x4, the dims the graph was quantized with" (`dims_from`
// says where other dims come from: "the dims the ranges in 'r.ranges' were calibrated at").
// `unfixed`, where no such dims are given, follows the placeholders' advice: why the data given
// fixes no dims ("'a.npy' gives 'x' [3, 4] but 'b.npy' gives 'x' [5, 4]"). `untold`, where no
// such dims are given, names the dims that the fix needs and no placeholder stands for: "fix it
// with --input-shape x=<dims>, where <dims> are " `untold` ("the dims the ranges in 'r.ranges'
// were calibrated at, which the file does not tell").
void check_static_inputs(const ModelProto& model, const InputShapes& graph_dims = {},
                         std::string_view dims_from = "the dims the graph was quantized with",
                         std::string_view unfixed = {}, std::string_view untold = {});

// The refusal of input `name`, which has no shape, with its remedy: "input 'x' has no shape: fix it
// with --input-shape x=1x3x224x224, where 1x3x224x224 stands for the dims of your data". With
// `module_too`, for a refusal that the module's calls meet as the tools do, the remedy names
// both: "fix it with input_shapes={'x': [1, 3, 224, 224]} in the module's calls, --input-shape
// x=1x3x224x224 in the main job and npu_eval, where ...". check_static_inputs refuses one such
// input with it.
std::string shapeless_input_text(const std::string& name, bool module_too);

// An input place of a node whose values set the node's output dims: a shape, sizes, axes, pads,
// bounds, a depth or a count that must fit the data (`counted` false), or values whose count is a
// length of the output (a NonZero's or a Unique's input, a Compress's condition: any values fit).
struct DimsInput {
  std::size_t input;
  bool counted;
};

// The places of `node` whose values set its output dims, for a node of the default domain at that
// domain's opset `opset` (the model's; 0 when unknown); none for other operators and domains.
// Where the operator reads such values from attributes at that opset (Slice before 10, Pad before
// 11, the axes of Squeeze, Unsqueeze and ReduceSum and Split's sizes before 13) the node has no
// such input, and the caller skips a place beyond its inputs. The one table for both what the
// calibration takes as sized by each run and the generated samples' hint.
std::vector<DimsInput> dims_setting_inputs(const NodeProto& node, std::int64_t opset);

// The opset the model imports for the default domain ("" or "ai.onnx"); 0 when it imports none.
std::int64_t default_domain_opset(const ModelProto& model);

}  // namespace npu_onnx
