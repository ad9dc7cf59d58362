// The quantization driver: reify, quantize with tensor ranges, compile, and the boundary options.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/graph_quantization.h"

namespace quorvia_quantizer {

// What the given ranges leave out, found after the reifier and the range resolution: names that
// match no tensor of the graph, and the float tensors without data (activations, inputs,
// outputs) that a name could give a range but none did, so they stay float. Both in the text form
// of their source ids, sorted.
// A tensor that the model's own QuantizeLinear and DequantizeLinear quantize (one a Dequantize of
// the model's writes, or one only the model's Quantizes read) counts as ranged: it is not float.
struct RangeCoverage {
  std::vector<std::string> unmatched;
  std::vector<std::string> unranged;
  // Of those, the ones an operator left to the NPU reads or writes (sorted): codes of no range.
  std::vector<std::string> unranged_on_npu;
  // The graph outputs that a Dequantize of the model's writes and that the ranges give a range,
  // which takes the place of the model's own quantization: each output's name, the model's scale
  // of it, and the tensors before it that the model's Quantize reads and the ranges also give one
  // (both to leave out to keep the model's quantization).
  struct ModelQuantized {
    std::string name;
    double scale = 0.0;
    std::vector<std::string> quantized_from;
  };
  std::vector<ModelQuantized> ranged_model_outputs;
};

// Runs on `graph` in place, stopping at the first failure (thrown unchanged): reify_only, the three
// graph quantization steps with `ranges`, compile_dfg with the configured options, then the
// removal of the leading Quantize when `with_quantize` is false, and of the final dequantization
// of each output listed in `normalized_pixel_outputs` (present even when empty); last, the check
// of the whole graph that reading its stored form makes (Graph::verify). A range that a tensor
// is quantized by but no quantization parameter can be made of is refused before the rewrite:
// npu_utils::ErrorReport with the parameter's own text ("min_value(..) should be less than or
// equal to max_value(..)", "max(..)-min(..) should be finite number") and the tensor beneath it. A listed position
// past the graph's outputs is refused before anything runs: npu::Error "normalized pixel output
// {p} is out of range: the model has {n} outputs" ("1 output" for one).
// With `coverage`, what the ranges leave out is written there. `between_passes`, when given, is
// called after each pass (an interrupt check: what it throws ends the call, `graph` half done).
void quantize_graph(npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges, std::optional<bool> with_quantize,
                    const std::optional<std::vector<uint64_t>>& normalized_pixel_outputs,
                    RangeCoverage* coverage = nullptr, const std::function<void()>& between_passes = {});

// The nodes of `model` that read or write one of the float tensors `unranged` (a RangeCoverage's),
// each by its keep_float_node_key: kept on ONNX Runtime in float, as keep_float keeps them, so that
// a tensor without a range stays float as the warning of it says, and never becomes codes on the
// NPU made of no range (an Add reading a mask infinite in every sample gave -inf for 0). Nodes
// that `quantized`, the graph quantized without them, leaves to ONNX Runtime already are left
// out: they keep their own reason.
npu_ir::KeepFloat unranged_keep_float(const npu_onnx::GraphProto& model, const npu_ir::Graph& quantized,
                                      const std::vector<std::string>& unranged);
// The reason such a node gets on the host, in place of the one of a node kept as asked.
inline constexpr const char* kUnrangedInFloat = "it reads or writes a float tensor without a range, which stays float";
// Gives the nodes of `graph` that `unranged` keeps and `asked` (the caller's keep_float) does not
// the reason kUnrangedInFloat in `hints`, an import's, in place of kKeptInFloat: no one asked.
void say_kept_for_no_range(const npu_onnx::GraphProto& graph, const npu_ir::KeepFloat& unranged,
                           const npu_ir::KeepFloat& asked, npu_ir::FallbackHints& hints);

// A listed normalized pixel output that the removal of the final dequantization leaves as it was
// (it takes only a float output that a Dequantize from Int8 writes), said to the caller rather than
// left to be found in the output's type: its position, its name in the model, its element type,
// and what writes it.
struct PixelOutputLeft {
  std::uint64_t position = 0;
  std::string name;
  std::string type;  // its element type's short name ("f32", "i64")
  // The ONNX kind of the ONNX Runtime operator that writes it ("Einsum"); empty when an operator of
  // the NPU's writes it or none does.
  std::string on_host;
  // Written by a Dequantize of the NPU's: the short name of the type it reads (not "i8").
  std::string dequantized_from;
  bool written = true;  // false: a graph input given out as it is
  // The ranges give it none (a RangeCoverage's unranged): its writer stays float on ONNX Runtime.
  bool unranged = false;
  // Its dims are known only when it runs: no operator of the NPU can write it.
  bool dynamic = false;
};
// Those of `positions` (each output once, in the order given) in the quantized graph.
std::vector<PixelOutputLeft> pixel_outputs_left(const npu_ir::Graph& graph, const std::vector<uint64_t>& positions);
// The note for one, naming the node that writes it and the type of an integer one from the
// model's graph (when given), and what to do.
std::string pixel_output_note(const PixelOutputLeft& left, const npu_onnx::GraphProto* model);

// The notes for the outputs that `positions` leaves out but that give out the tensor of a listed
// float output of the model (from the model's graph) that became Uint8: one tensor has one type, so
// they became Uint8 with it.
std::vector<std::string> pixel_output_sharing_notes(const npu_ir::Graph& graph, const std::vector<uint64_t>& positions,
                                                    const npu_onnx::GraphProto* model);

// The notes for the listed outputs that became Uint8 (pixels from 0.0 to 1.0 as codes 0 to 255)
// while `ranges` gives them a range past 0.0 to 1.0 (by more than half a code): their values past
// it come out at 0 or 255, where the model gives them as they are.
std::vector<std::string> pixel_output_range_notes(const npu_ir::Graph& graph, const std::vector<uint64_t>& positions,
                                                  const npu_quantizer::GivenRanges& ranges);

// The float inputs of a graph quantized with `with_quantize` false that stayed float: only ONNX
// Runtime operators read them, so no Quantize of theirs was there to remove (the caller, asked for
// codes, would give them codes), by name in input order.
std::vector<std::string> inputs_left_float(const npu_ir::Graph& graph);
// The note for one, naming the model's nodes that read it (from the model's graph, when given).
std::string input_left_float_note(const std::string& name, const npu_onnx::GraphProto* model);

// What every method's quantize_graph would refuse of the settings for `model`, said before any
// work: the hardware and compiler configurations that cannot be made (with what chooses them), and
// a configured permute_input whose count is not that of the model's distinct inputs (the graph
// the import makes has those inputs, in that order) or that would permute a float or u8 input no
// node reads, in the pass's own words.
void check_settings_for(const npu_onnx::ModelProto& model);

}  // namespace quorvia_quantizer
