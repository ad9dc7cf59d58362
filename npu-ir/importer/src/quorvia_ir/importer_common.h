// Helpers shared by the importer's sources: names, the log target, attribute lookup, refusals.
#pragma once

#include <stop_token>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_errors.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/log.h"
#include "npu_utils/text.h"

namespace npu_ir {

// Only named here: the sources that read ONNX alone skip the operator model.
class Operator;

using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;
using npu_onnx::AttributeProto;

// The log target of the ONNX importer's events.
inline constexpr std::string_view kOnnxLogTarget = "npu_ir::quorvia_ir::quorvia_ir_onnx";

// The first attribute of that name, or null.
inline const AttributeProto* find_attribute(const NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// ---- axis normalisation: the one rule of the importer for ONNX axes counted from the end ----

// The axis, plus `rank` when negative; still negative when it was below -rank. A rank beyond the
// signed range fails with the integer-conversion error.
inline std::int64_t count_axis_from_end(std::int64_t axis, std::uint64_t rank) {
  if (axis >= 0) return axis;
  if (rank > static_cast<std::uint64_t>(INT64_MAX)) throw_integer_conversion();
  return axis + static_cast<std::int64_t>(rank);
}

// A negative axis counted from the end; the integer-conversion error when still negative. The
// upper bound is the caller's (several op types accept the rank itself).
inline std::uint64_t normalize_axis(std::int64_t axis, std::uint64_t rank) {
  std::int64_t v = count_axis_from_end(axis, rank);
  if (v < 0) throw_integer_conversion();
  return static_cast<std::uint64_t>(v);
}

// The axis counted from the end when negative, or none when it names no axis of that rank.
inline std::optional<std::uint64_t> axis_within(std::int64_t axis, std::uint64_t rank) {
  std::int64_t v = count_axis_from_end(axis, rank);
  if (v < 0 || static_cast<std::uint64_t>(v) >= rank) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Emits the debug event that explains a refusal; one met while a first-generation import tries a
// node under the second generation says it is that generation's (the node's own refusal is
// another).
void log_refusal_reason(const std::string& message);

// The import's refusal of a value kept in an external file, which it never opens; `holder` names
// the value ("tensor 'w'", or where a nested graph holds it).
OnnxImportError external_data_error(const std::string& holder, const TensorProto& t);

// The Tensor of a description (convert_onnx_tensor). With `unshaped_as_dynamic` a tensor type
// without a shape gives a dynamic shape of unknown rank instead of the missing-shape error.
// With a `data_owner` (the holder of `ctx`, which nobody else reads) the raw bytes of an
// initializer become the tensor's buffer without a copy, and the buffer keeps the owner alive.
Tensor convert_description(const OnnxImportContext& ctx, const ValueInfoProto& info, bool unshaped_as_dynamic,
                           const std::shared_ptr<const void>& data_owner = nullptr);

// The report section that names the node an import failed on; an unnamed one by its op type (and
// first output, where known), as the other texts name it ("'' (op type ..)" named nothing).
inline std::string failing_node_section(std::string_view name, std::string_view op_type,
                                        std::string_view first_output = {}) {
  if (name.empty()) return "the failing node is " + npu_onnx::node_text(name, op_type, first_output);
  return "the failing node is '" + npu_utils::escaped(name, '\'') + "' (op type '" + std::string(op_type) + "')";
}
inline std::string failing_node_section(const NodeProto& node) {
  return failing_node_section(node.name, node.op_type,
                              node.output.empty() ? std::string_view() : std::string_view(node.output.front()));
}

// None, Some(DimValue(n)) or Some(DimParam("text")): the debug form of a dimension's value.
std::string dimension_value_debug(const std::optional<std::variant<std::int64_t, std::string>>& v);
// The dimensions as a reader writes them: [1, N, ?] for a size, a symbol and an unknown.
std::string dimensions_text(std::span<const npu_onnx::Dimension> dims);

// "'<op_type>' cannot be accelerated by <kind> yet" unless the global configuration is Vantorin.
void require_vantorin(const NodeProto& node);

// The encoding of build_fallback_model's model of the node, byte for byte.
npu_onnx::Bytes encode_fallback_model(const OnnxImportContext& ctx, const NodeProto& node);

// The description of a tensor of that type and dimensions under `name`.
ValueInfoProto description_of_tensor(const TensorProto& t, std::string name);

// The host models of the decoded model's Constant nodes (a "value" tensor, no inputs, one output)
// that stay nodes (constants_taken_as_initializers),
// each built with the output description shape inference gives such a node. Reads the nodes and
// the model-level fields only, so it may run while the initializers' values are filled in. Once
// `stop` is stopped it builds no further one (the import builds the rest).
std::vector<PresumedHostModel> presume_constant_host_models(const ModelProto& decoded, std::stop_token stop = {});
// Whether the prepared model describes the presumed model's output as it assumed: then the
// model is the node's fallback model, byte for byte.
bool presumption_holds(const OnnxImportContext& ctx, const PresumedHostModel& presumed);

// make_onnx_runtime_operator without the refusal it does not read. `encoded`, when given, is the
// node's fallback model already built and encoded (taken over), so it is not built again.
std::vector<Operator> fallback_operators(const OnnxImportContext& ctx, const NodeProto& node,
                                         std::vector<npu_ir_common::Tensor>& tensors,
                                         std::optional<npu_onnx::Bytes> encoded = std::nullopt);

}  // namespace npu_ir
