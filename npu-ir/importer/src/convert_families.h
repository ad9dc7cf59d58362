// The converters of convolutions, pooling, normalisation, matrix products, reductions, resize,
// slicing, scatter and transposes, and the helpers they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "quorvia_ir/converter.h"

namespace npu_ir {

// ---- converters (one per dispatch row; each throws UncompilableOnnxNode to refuse) ----
std::vector<Operator> convert_conv(const ConvertArgs& a);            // Conv, QLinearConv: 2-D or N-d by rank
std::vector<Operator> convert_conv2d(const ConvertArgs& a);
std::vector<Operator> convert_conv_nd(const ConvertArgs& a);
std::vector<Operator> convert_conv_transpose(const ConvertArgs& a);  // 2-D or N-d by rank
std::vector<Operator> convert_conv_transpose2d(const ConvertArgs& a);
std::vector<Operator> convert_conv_transpose_nd(const ConvertArgs& a);
std::vector<Operator> convert_einsum(const ConvertArgs& a);
std::vector<Operator> convert_gemm(const ConvertArgs& a);
std::vector<Operator> convert_global_average_pool(const ConvertArgs& a);
std::vector<Operator> convert_layer_normalization(const ConvertArgs& a);
std::vector<Operator> convert_instance_normalization(const ConvertArgs& a);
std::vector<Operator> convert_batch_normalization(const ConvertArgs& a);
std::vector<Operator> convert_lp_normalization(const ConvertArgs& a);
std::vector<Operator> convert_matmul(const ConvertArgs& a);
std::vector<Operator> convert_max_pool(const ConvertArgs& a);
std::vector<Operator> convert_pad(const ConvertArgs& a);
std::vector<Operator> convert_reduce_lp(const ConvertArgs& a);  // p in a.param
std::vector<Operator> convert_reduce_mean(const ConvertArgs& a);
std::vector<Operator> convert_reduce_sum(const ConvertArgs& a);
std::vector<Operator> convert_resize(const ConvertArgs& a);
std::vector<Operator> convert_scatter_elements(const ConvertArgs& a);
std::vector<Operator> convert_scatter_nd(const ConvertArgs& a);
std::vector<Operator> convert_slice(const ConvertArgs& a);
std::vector<Operator> convert_softmax(const ConvertArgs& a);
std::vector<Operator> convert_split(const ConvertArgs& a);
std::vector<Operator> convert_transpose(const ConvertArgs& a);

// ---- shared helpers ----

// The architecture kind of the process-wide hardware configuration.
npu_config::ArchitectureKind global_architecture();
// Its debug name ("OstrelA0", "Vantorin", ...).
std::string global_architecture_name();
// True on the first-generation kinds.
bool global_is_ostrel();
// Logs the hint at debug level and throws the refusal with it.
[[noreturn]] void refuse_logged(const NodeProto& node, std::string hint);
// A non-negative attribute value as a size; the integer-conversion error otherwise.
std::uint64_t to_size(std::int64_t v);
// Every value of a list as a size (integer-conversion error on a negative one).
std::vector<std::uint64_t> to_sizes(const std::vector<std::int64_t>& v);
// The bytes of a string attribute as text.
std::string attr_text(const AttributeProto& attr);
// The debug form of a dimension's optional value: None, Some(DimValue(n)), Some(DimParam("p")).
std::string dimension_debug(const std::optional<std::variant<std::int64_t, std::string>>& v);
// A negative axis counted from the end; the integer-conversion error when still negative.
std::uint64_t normalize_axis(std::int64_t axis, std::uint64_t rank);

}  // namespace npu_ir
