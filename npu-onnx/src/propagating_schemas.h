// The library's schemas that propagate data, which the shape-inference bridge guards.
#pragma once

#include <onnx/defs/schema.h>

#include <set>

namespace npu_onnx::detail {

// Every version of every schema of the registry that has a data propagation function: those of the
// op types that propagate data, walked down from each one's latest version (what the whole history
// holds, without copying it).
std::set<const onnx::OpSchema*> data_propagating_schemas();

}  // namespace npu_onnx::detail
