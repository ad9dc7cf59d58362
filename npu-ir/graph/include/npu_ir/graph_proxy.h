// The protobuf message npu_ir.dfg.Graph: the stored body of a dataflow graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "npu_utils/proto.h"

namespace npu_ir::proxy::dfg {

// The type path that conversion errors of the message name.
inline constexpr std::string_view kGraphPath = "crate :: proxy :: dfg :: Graph";

// Fields 1 to 4. The nested messages travel as their encoded bytes: `tensors` is a bytes field
// by definition (an encoded TensorMap), and the OperatorGroup of `operators` is length-delimited
// like bytes on the wire.
struct Graph {
  npu_utils::proto::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::optional<npu_utils::proto::Bytes> operators;
  NPU_FIELDS(Graph, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3), NPU_FIELD(operators, 4))
};

}  // namespace npu_ir::proxy::dfg
