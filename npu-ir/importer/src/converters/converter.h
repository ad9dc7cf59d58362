// The converter interface: one function per ONNX op type, registered by one row of the dispatch
// table, each defined in the file of its op family (convert_<family>.cc beside this header), and
// the helpers the converters share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/operator_core.h"
#include "../quorvia_ir/importer_common.h"

namespace npu_ir {

// What a converter receives: the context, the node, the import's tensor list (converters that
// only read it treat it as the read-only tensor slice) and the row's integer parameter (the
// reduction order p of ReduceL1 / ReduceL2).
struct ConvertArgs {
  const OnnxImportContext& ctx;
  const NodeProto& node;
  std::vector<Tensor>& tensors;
  int param = 0;

  // Input i / output i of the node; OnnxFormatError "<op>.inputs: [...]" when the node has none.
  const std::string& input(std::size_t i) const;
  const std::string& output(std::size_t i) const;
  // The TensorIndex of input i / output i (missing_tensor_info when undescribed).
  TensorIndex input_index(std::size_t i) const { return ctx.find_tensor_value_info(input(i)); }
  TensorIndex output_index(std::size_t i) const { return ctx.find_tensor_value_info(output(i)); }
  // The tensor at an index of the tensor list.
  const Tensor& tensor(TensorIndex i) const { return tensors.at(i.index()); }
  // An operator named after output 0.
  std::vector<Operator> one(OperatorOption option) const;
};

// Converts one node into the operators that replace it, or throws (UncompilableOnnxNode refuses).
using Converter = std::vector<Operator> (*)(const ConvertArgs& args);

// One row of the dispatch table.
struct ConverterRow {
  std::string_view op_type;
  Converter convert;
  int param = 0;
};

// The dispatch table, in the order names are tested (the mapping is what matters).
std::span<const ConverterRow> dispatch_table();
// The row of an op type (whole, case-sensitive match), or null.
const ConverterRow* find_converter(std::string_view op_type);

// ---- converters (one per dispatch row; each throws UncompilableOnnxNode to refuse), by file ----
// convert_activation.cc
std::vector<Operator> convert_elu(const ConvertArgs& a);
std::vector<Operator> convert_gelu(const ConvertArgs& a);
std::vector<Operator> convert_leaky_relu(const ConvertArgs& a);
std::vector<Operator> convert_relu(const ConvertArgs& a);
std::vector<Operator> convert_sigmoid(const ConvertArgs& a);
std::vector<Operator> convert_softplus(const ConvertArgs& a);
std::vector<Operator> convert_tanh(const ConvertArgs& a);
// convert_arg_max.cc
std::vector<Operator> convert_arg_max(const ConvertArgs& a);
// convert_arithmetic.cc
std::vector<Operator> convert_add(const ConvertArgs& a);
std::vector<Operator> convert_sub(const ConvertArgs& a);
std::vector<Operator> convert_mul(const ConvertArgs& a);
std::vector<Operator> convert_div(const ConvertArgs& a);
std::vector<Operator> convert_pow(const ConvertArgs& a);
std::vector<Operator> convert_sum(const ConvertArgs& a);
// convert_cast.cc
std::vector<Operator> convert_cast(const ConvertArgs& a);
// convert_clip.cc
std::vector<Operator> convert_clip(const ConvertArgs& a);
// convert_concat.cc
std::vector<Operator> convert_concat(const ConvertArgs& a);
// convert_conv.cc
std::vector<Operator> convert_conv(const ConvertArgs& a);  // Conv, QLinearConv: 2-D or N-d by rank
std::vector<Operator> convert_conv2d(const ConvertArgs& a);
std::vector<Operator> convert_conv_nd(const ConvertArgs& a);
std::vector<Operator> convert_conv_transpose(const ConvertArgs& a);  // 2-D or N-d by rank
std::vector<Operator> convert_conv_transpose2d(const ConvertArgs& a);
std::vector<Operator> convert_conv_transpose_nd(const ConvertArgs& a);
// convert_depth_to_space.cc
std::vector<Operator> convert_depth_to_space(const ConvertArgs& a);
// convert_elementwise.cc
std::vector<Operator> convert_abs(const ConvertArgs& a);
std::vector<Operator> convert_cos(const ConvertArgs& a);
std::vector<Operator> convert_erf(const ConvertArgs& a);
std::vector<Operator> convert_exp(const ConvertArgs& a);
std::vector<Operator> convert_log(const ConvertArgs& a);
std::vector<Operator> convert_sin(const ConvertArgs& a);
std::vector<Operator> convert_sqrt(const ConvertArgs& a);
// convert_gather.cc
std::vector<Operator> convert_gather(const ConvertArgs& a);
// convert_logical.cc
std::vector<Operator> convert_and(const ConvertArgs& a);
std::vector<Operator> convert_not(const ConvertArgs& a);
std::vector<Operator> convert_equal(const ConvertArgs& a);
std::vector<Operator> convert_greater_or_equal(const ConvertArgs& a);
std::vector<Operator> convert_less(const ConvertArgs& a);
std::vector<Operator> convert_where(const ConvertArgs& a);
// convert_matrix.cc
std::vector<Operator> convert_einsum(const ConvertArgs& a);
std::vector<Operator> convert_gemm(const ConvertArgs& a);
std::vector<Operator> convert_matmul(const ConvertArgs& a);
// convert_norm.cc
std::vector<Operator> convert_batch_normalization(const ConvertArgs& a);
std::vector<Operator> convert_instance_normalization(const ConvertArgs& a);
std::vector<Operator> convert_layer_normalization(const ConvertArgs& a);
std::vector<Operator> convert_lp_normalization(const ConvertArgs& a);
// convert_pad.cc
std::vector<Operator> convert_pad(const ConvertArgs& a);
// convert_pool.cc
std::vector<Operator> convert_average_pool(const ConvertArgs& a);
std::vector<Operator> convert_global_average_pool(const ConvertArgs& a);
std::vector<Operator> convert_max_pool(const ConvertArgs& a);
// convert_quantize.cc
std::vector<Operator> convert_dequantize_linear(const ConvertArgs& a);
std::vector<Operator> convert_quantize_linear(const ConvertArgs& a);
// convert_reduce.cc
std::vector<Operator> convert_reduce_lp(const ConvertArgs& a);  // p in a.param
std::vector<Operator> convert_reduce_mean(const ConvertArgs& a);
std::vector<Operator> convert_reduce_sum(const ConvertArgs& a);
// convert_reshape.cc
std::vector<Operator> convert_expand(const ConvertArgs& a);
std::vector<Operator> convert_flatten(const ConvertArgs& a);
std::vector<Operator> convert_identity(const ConvertArgs& a);
std::vector<Operator> convert_reshape(const ConvertArgs& a);
std::vector<Operator> convert_squeeze(const ConvertArgs& a);
std::vector<Operator> convert_unsqueeze(const ConvertArgs& a);
// convert_resize.cc
std::vector<Operator> convert_resize(const ConvertArgs& a);
// convert_scatter.cc
std::vector<Operator> convert_scatter_elements(const ConvertArgs& a);
std::vector<Operator> convert_scatter_nd(const ConvertArgs& a);
// convert_slice.cc
std::vector<Operator> convert_slice(const ConvertArgs& a);
// convert_softmax.cc
std::vector<Operator> convert_softmax(const ConvertArgs& a);
// convert_split.cc
std::vector<Operator> convert_split(const ConvertArgs& a);
// convert_transpose.cc
std::vector<Operator> convert_transpose(const ConvertArgs& a);

// ---- shared helpers (convert_common.cc) ----

// The architecture kind of the process-wide hardware configuration (the second generation's on
// this thread while convert_noting_second_generation tries a node there).
npu_config::ArchitectureKind global_architecture();
// `convert` of the node, whose refusal it passes on; before it does, on a first-generation
// configuration and where the converter asked the architecture (what else it reads is the same on
// both), `second_converts` tells whether the converter takes the node under the second generation.
// That try reads the tensor list and appends to it, and what it appends is taken back.
std::vector<Operator> convert_noting_second_generation(const ConvertArgs& a, Converter convert, bool& second_converts);
// Its debug name ("OstrelA0", "Vantorin", ...).
std::string global_architecture_name();
// True on the first-generation kinds.
bool global_is_ostrel();
// Logs the hint at debug level and throws the refusal with it.
[[noreturn]] void refuse_logged(const NodeProto& node, std::string hint);
// Refuses a node whose operator the host executor does not compute at all, with
// "'<op>' cannot be accelerated yet": on the NPU's side every run would fail.
[[noreturn]] void refuse_uncomputed(const ConvertArgs& a);
// A QLinear operator whose input (operand 0) and weight (operand `weight`) hold different code
// kinds, as ONNX Runtime's Uint8 input with Int8 weights: the NPU computes only equal kinds, so
// the node runs on the host, with a hint naming it and both kinds.
void refuse_mixed_code_kinds(const ConvertArgs& a, std::size_t weight);
// A quantized operand of a QuantizeLinear, DequantizeLinear or QLinear node: the tensor, and the
// node's inputs that hold its scale and zero point.
struct QuantizedOperand {
  const std::string& tensor;
  std::size_t scale;
  std::size_t zero_point;
};
// Scales and zero points that other nodes compute, or that the model takes as inputs, are valid
// ONNX, but the quantized types need their values at import: without them the operator would
// compute with scale 1 and zero point 0. Such a node is refused (it runs on the host) with
// "Currently we support <op> only with constant scales and zero points, but those of '<tensor>'
// are computed by the model".
void refuse_computed_quantization(const ConvertArgs& a, std::initializer_list<QuantizedOperand> operands);
// The host executor's arithmetic and reductions compute floats, and 8-bit codes by their
// quantization: a node with a tensor of another kind among `tensors` (Int64 token ids or shape
// values, say) is refused with "'<op>' of <kind> values cannot be accelerated yet", so that it
// stays with ONNX Runtime, which computes it exactly.
void refuse_uncomputed_kinds(const ConvertArgs& a, std::initializer_list<TensorIndex> tensors);
// A tensor of uint8, int8 or int32 that no quantization stands for holds the model's own integers
// (it gets scale 1 and zero point 0), whose arithmetic ONNX defines as C's: wrapping on overflow,
// quotients truncated (12 / 23 is 0, 200 + 100 of uint8 is 44). The NPU computes on values, rounding
// and saturating, so a node writing such a tensor as output 0 is refused with "'<op>' computes on the
// model's own <type> integers ..." and ONNX Runtime computes it as the model states.
void refuse_integer_arithmetic(const ConvertArgs& a);
// The same for Float16 alone, for the operators that take every other kind: a clipping and a
// softmax of half-precision values (which the verification refuses) stay with ONNX Runtime.
void refuse_half_precision(const ConvertArgs& a, std::initializer_list<TensorIndex> tensors);
// The values of an index initializer (axes, steps, starts) of INT64 or INT32.
std::vector<std::int64_t> read_index_initializer(const TensorProto& init);
// A non-negative attribute value as a size; the integer-conversion error otherwise.
std::uint64_t to_size(std::int64_t v);
// Every value of a list as a size (integer-conversion error on a negative one).
std::vector<std::uint64_t> to_sizes(const std::vector<std::int64_t>& v);
// The bytes of a string attribute as text.
std::string attr_text(const AttributeProto& attr);
// True when a Softmax node's batch is countable and within the first generation's limit
// (convert_softmax.cc; the Transpose rewrite around a softmax needs it).
bool small_softmax(const OnnxImportContext& ctx, const NodeProto& softmax, const std::vector<Tensor>& tensors);

// The input indices of every node input, in order (the first unresolved name fails).
std::vector<TensorIndex> resolve_input_indices(const OnnxImportContext& ctx, const NodeProto& node);

}  // namespace npu_ir
