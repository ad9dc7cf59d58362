// The made-constant check that folding and check_made_constant_bytes share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// The elements of a small numeric tensor held in the model (at most 4096); none for others and for a
// tensor whose data does not fit its dims.
std::optional<std::vector<double>> numeric_values(const TensorProto& t);

// The text check_made_constant_bytes refuses the model with, if it does.
std::optional<std::string> made_constant_refusal(const ModelProto& model);

}  // namespace npu_onnx
