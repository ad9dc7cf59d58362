// ArgMax: "axis" made non-negative and checked against the input's rank; "select_last_index".
#include "converter.h"

namespace npu_ir {

// Folds the attributes into one ArgMax operator, starting from axis 0 and the first index on ties;
// a repeated attribute overwrites the earlier value.
std::vector<Operator> convert_arg_max(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  std::uint64_t axis = 0;
  bool select_last_index = false;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "axis") {
      std::optional<std::uint64_t> v = axis_within(attr.i, a.tensor(in).shape().ndim());
      // An axis that does not fit the input's rank makes the model malformed, not merely
      // unsupported.
      if (!v) throw OnnxFormatError("ArgMax.axis: " + std::to_string(attr.i));
      axis = *v;
    } else if (attr.name == "select_last_index") {
      select_last_index = attr.i != 0;
    } else if (attr.name != "keepdims") {
      // keepdims is accepted without being read; other names end the conversion.
      throw OnnxFormatError("ArgMax." + attr.name);
    }
  }
  return a.one(op::ArgMax{in, out, axis, select_last_index});
}

}  // namespace npu_ir
