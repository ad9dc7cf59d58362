// What runs where in a quantized graph: the operators left to ONNX Runtime on the host, by ONNX
// kind with the importer's reasons, and how often data crosses between the NPU and the host.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"

namespace quorvia_quantizer {

// Whether the operator runs on the host (ONNX Runtime, or a TensorFlow Lite sub-model) rather than the NPU.
bool runs_on_host(const npu_ir::Operator& op);

struct Placement {
  // One ONNX kind left to the host: how many operators, and each reason with its count.
  struct HostKind {
    std::string kind;
    std::size_t count = 0;
    std::map<std::string, std::size_t> reasons;
    std::map<std::string, std::string> first;  // each reason's first text as the importer gave it
    // each reason's numbers, in order: the smallest and the largest its operators give at each
    // place, as they wrote them (equal where all give the same)
    struct Numbers {
      std::string low, high;
    };
    std::map<std::string, std::vector<std::optional<Numbers>>> numbers;  // nullopt: a place some lack
    std::size_t second_generation = 0;  // of `count`, those the second NPU generation would convert
  };
  std::size_t operators = 0;       // every operator of the graph
  // The operators left to the NPU by the graph's operator kind, most first, then by kind.
  std::vector<std::pair<std::string, std::size_t>> npu;
  std::vector<HostKind> host;      // most operators first, then by kind
  std::size_t to_host = 0;         // tensors an NPU operator writes and a host operator reads
  std::size_t to_npu = 0;          // and the other way
  std::optional<npu_ir::ShapeLoss> shape_loss;  // where shapes were first lost, if anywhere
  // Some host operator was refused for an input that is computed where a constant was needed.
  bool computed_constants = false;
  std::size_t host_operators() const;
  // Of those, the ones the import refused for a shape it did not know ("<node> has dynamic shape").
  std::size_t unknown_shape_operators() const;
};

// The placement of `graph` (quantized or not); `hints` are the import's refusal reasons by operator
// name, `shape_loss` its first node of unknown output shape. Reasons that differ only in the node,
// the tensors or the numbers they name ("<node> has dynamic shape", "... of '<tensor>' ...",
// "... batch (<n> > 2) ...") are one, so that the operators of one reason add up (placement_lines
// prints a reason met once as the importer gave it, a number all its operators give as it is, and
// numbers that differ as their range, "(40-320 > 2)"); an operator without a recorded reason counts
// under "no reason recorded". `second_generation` names the host operators the second NPU
// generation would convert (the import's own set).
Placement placement_of(const npu_ir::Graph& graph, const npu_ir::FallbackHints& hints,
                       const std::optional<npu_ir::ShapeLoss>& shape_loss = std::nullopt,
                       const npu_ir::OperatorNames& second_generation = {});

// The printed form, each line under about 200 characters: a line for the host's share, one per
// kind with its reasons (with each reason's count when the kind has several), e.g.
// "  Max 19: 'Max' cannot be accelerated yet"; where shapes were first lost and why, followed by
// the kinds left on the host for that alone (the first one's line, then "  and <n> more kinds for
// the same cause: Add 12, Mul 10, ..."), a reason "This MatMul cannot be converted to Conv2d" with
// the condition its shapes or operands fail; once, when the configured NPU is the first generation
// and the second would convert some of the host's operators, what that generation means, which
// configuration accelerates them and, on a line of its own, what it would move ("  which moves to
// the NPU: Einsum 1, Softmax 2"), and no such lines where it takes none of them (Cast from Bool,
// Equal, GreaterOrEqual); once, when computed constants or a lost shape keep operators on the host
// and the model was not `folded` (its constants folded before the import, when folding cannot
// help), kFoldingAdvice; when operators that compute on integer codes (QLinearConv, ...) are among
// them, one naming them and the QuantizeLinear and DequantizeLinear operators of the host by kind
// and count, which stay there, and, where ConvInteger or MatMulInteger are among them,
// kDynamicFoldingAdvice (not `folded`) or kDynamicLeftAdvice; last, one for the crossings.
std::vector<std::string> placement_lines(const Placement& placement, bool folded = false);

// "on the NPU: <n> of <m> operators (Conv2d 12, Quantize 1, ...)", the line that goes before
// placement_lines' where the kinds on the NPU are asked for too (Python's placement text).
std::string npu_line(const Placement& placement);

// What moves operators refused for computed constants to the NPU.
inline constexpr std::string_view kFoldingAdvice =
    "  folding constant subgraphs into initializers before the import moves such operators to the NPU: the main job "
    "and npu_eval do so by default (without --no-fold), fold_onnx_constants in Python";

// What moves a dynamically quantized ConvInteger or MatMulInteger to the NPU, for a model not
// folded; and, for a folded one, where to read why folding left one as it was.
inline constexpr std::string_view kDynamicFoldingAdvice =
    "  folding makes a dynamically quantized ConvInteger or MatMulInteger (DynamicQuantizeLinear, the product, Cast "
    "and Mul by the scales) a float Conv or MatMul that the NPU takes: the main job and npu_eval do so by default "
    "(without --no-fold), fold_onnx_constants in Python";
inline constexpr std::string_view kDynamicLeftAdvice =
    "  folding left these ConvInteger or MatMulInteger as they are, as their chain is not the exporter's dynamic "
    "form it makes float: NPU_LOG=debug says why for each";

}  // namespace quorvia_quantizer
