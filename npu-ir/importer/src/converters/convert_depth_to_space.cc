// DepthToSpace: "mode" DCR or CRD; the block size follows from the input and output shapes.
#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

// Without a "mode" attribute the DCR order applies, which is the ONNX default. "blocksize" is
// accepted but its value is not read here, and an unknown attribute is an error.
std::vector<Operator> convert_depth_to_space(const ConvertArgs& a) {
  DepthToSpaceMode mode = DepthToSpaceMode::DepthColumnRow;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "mode") {
      std::string_view s(reinterpret_cast<const char*>(attr.s.data()), attr.s.size());
      if (s == "DCR") {
        mode = DepthToSpaceMode::DepthColumnRow;
      } else if (s == "CRD") {
        mode = DepthToSpaceMode::ColumnRowDepth;
      } else {
        throw OnnxFormatError("DepthSpace.mode = " + npu_utils::debug_string(attr.s));
      }
    } else if (attr.name != "blocksize") {
      throw OnnxFormatError("DepthToSpace." + attr.name);
    }
  }
  // The tensors are resolved after the attribute loop, so a bad attribute is reported before a
  // missing tensor.
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  return a.one(op::DepthToSpace{in, out, mode});
}

}  // namespace npu_ir
