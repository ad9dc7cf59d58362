// The converter interface: one function per ONNX op type, registered by one row of the table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "importer_common.h"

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

// ---- converters (each defined in the file of its family under converters/) ----
std::vector<Operator> convert_abs(const ConvertArgs& args);
std::vector<Operator> convert_add(const ConvertArgs& args);
std::vector<Operator> convert_and(const ConvertArgs& args);
std::vector<Operator> convert_arg_max(const ConvertArgs& args);
std::vector<Operator> convert_average_pool(const ConvertArgs& args);
std::vector<Operator> convert_cast(const ConvertArgs& args);
std::vector<Operator> convert_clip(const ConvertArgs& args);
std::vector<Operator> convert_cos(const ConvertArgs& args);
std::vector<Operator> convert_erf(const ConvertArgs& args);
std::vector<Operator> convert_exp(const ConvertArgs& args);
std::vector<Operator> convert_log(const ConvertArgs& args);
std::vector<Operator> convert_gelu(const ConvertArgs& args);
std::vector<Operator> convert_identity(const ConvertArgs& args);
std::vector<Operator> convert_flatten(const ConvertArgs& args);
std::vector<Operator> convert_expand(const ConvertArgs& args);
std::vector<Operator> convert_dequantize_linear(const ConvertArgs& args);
std::vector<Operator> convert_div(const ConvertArgs& args);
std::vector<Operator> convert_equal(const ConvertArgs& args);
std::vector<Operator> convert_greater_or_equal(const ConvertArgs& args);
std::vector<Operator> convert_less(const ConvertArgs& args);
std::vector<Operator> convert_elu(const ConvertArgs& args);
std::vector<Operator> convert_leaky_relu(const ConvertArgs& args);
std::vector<Operator> convert_depth_to_space(const ConvertArgs& args);
std::vector<Operator> convert_gather(const ConvertArgs& args);
std::vector<Operator> convert_concat(const ConvertArgs& args);
std::vector<Operator> convert_mul(const ConvertArgs& args);
std::vector<Operator> convert_not(const ConvertArgs& args);
std::vector<Operator> convert_pow(const ConvertArgs& args);
std::vector<Operator> convert_quantize_linear(const ConvertArgs& args);
std::vector<Operator> convert_relu(const ConvertArgs& args);
std::vector<Operator> convert_reshape(const ConvertArgs& args);
std::vector<Operator> convert_sigmoid(const ConvertArgs& args);
std::vector<Operator> convert_sin(const ConvertArgs& args);
std::vector<Operator> convert_softplus(const ConvertArgs& args);
std::vector<Operator> convert_sqrt(const ConvertArgs& args);
std::vector<Operator> convert_tanh(const ConvertArgs& args);
std::vector<Operator> convert_squeeze(const ConvertArgs& args);
std::vector<Operator> convert_unsqueeze(const ConvertArgs& args);
std::vector<Operator> convert_sub(const ConvertArgs& args);
std::vector<Operator> convert_sum(const ConvertArgs& args);
std::vector<Operator> convert_where(const ConvertArgs& args);

// Grows one axis's pooling padding so that a padded input of at least `need` elements fits the
// recorded output: SAME_UPPER / SAME_LOWER split the missing total (the extra one after / before),
// ceil mode extends the end. False when the output does not follow from the attributes.
inline bool grow_pool_padding(std::uint64_t need, std::uint64_t in_size, std::string_view auto_pad, bool ceil_mode,
                              std::uint64_t& begin, std::uint64_t& end) {
  std::uint64_t total = need > in_size ? need - in_size : 0;
  if (auto_pad == "SAME_UPPER") {
    begin = total / 2;
    end = total - begin;
  } else if (auto_pad == "SAME_LOWER") {
    end = total / 2;
    begin = total - end;
  } else if (ceil_mode && total >= begin) {
    end = total - begin;
  } else {
    return false;
  }
  return true;
}

// The input indices of every node input, in order (the first unresolved name fails).
std::vector<TensorIndex> resolve_input_indices(const OnnxImportContext& ctx, const NodeProto& node);

}  // namespace npu_ir
