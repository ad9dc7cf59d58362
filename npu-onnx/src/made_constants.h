// The made-constant check that folding and check_made_constant_bytes share.
#pragma once

#include <optional>
#include <string>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// The text check_made_constant_bytes refuses the model with, if it does.
std::optional<std::string> made_constant_refusal(const ModelProto& model);

}  // namespace npu_onnx
