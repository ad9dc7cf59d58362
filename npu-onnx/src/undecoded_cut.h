// Cutting unread values out of model bytes that have not been decoded yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx::detail {

// The bytes with values cut out, and which values they were.
struct UndecodedCut {
  std::optional<Bytes> bytes;  // none: nothing was cut, the input crosses as it is
  std::vector<std::size_t> initializers;                        // positions in graph.initializer
  std::vector<std::pair<std::size_t, std::size_t>> node_values;  // (node, attribute) of Constant values
};

// Whether a tensor of that data type, number of dimensions and value bytes may cross without them.
using ValueDrop = std::function<bool(std::int32_t data_type, std::size_t rank, std::uint64_t bytes)>;

// The input with the raw_data of the top-level initializers and of the Constant nodes' "value"
// tensors that `drop` accepts cut out (a tensor's only raw_data field, read with its data type
// and dimensions from the bytes), every enclosing length adjusted, found by walking the fields
// without decoding the model. None when the model has no single graph field, or the walk meets
// bytes it cannot read (the decoding then reports them). What was cut is named so that it can be
// checked against the decoded model.
std::optional<UndecodedCut> cut_undecoded_values(std::span<const std::uint8_t> bytes, const ValueDrop& drop);

}  // namespace npu_onnx::detail
