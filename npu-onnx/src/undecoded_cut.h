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
  // Constant nodes of the graph that cross as initializers instead (ascending positions in
  // graph.node), and whether each one's value was cut.
  struct SentConstant {
    std::size_t node = 0;
    bool value_cut = false;
  };
  std::vector<SentConstant> constants;
};

// Whether a tensor of that data type, number of dimensions and value bytes may cross without them.
using ValueDrop = std::function<bool(std::int32_t data_type, std::size_t rank, std::uint64_t bytes)>;

// The input with the raw_data of the top-level initializers and of the Constant nodes' "value"
// tensors that `drop` accepts cut out (a tensor's only raw_data field, read with its data type
// and dimensions from the bytes), every enclosing length adjusted, found by walking the fields
// without decoding the model. None when the model has no single graph field, or the walk meets
// bytes it cannot read (the decoding then reports them). What was cut is named so that it can be
// checked against the decoded model.
// With `constants_as_initializers`, in a model of IR version 4 or later that imports the default
// domain at version 1 or later, each plain Constant node of the graph (default domain, no
// inputs, one named output, its only attribute "value" of type tensor holding one tensor) is
// taken out of the nodes and appended to the initializers as its tensor named after the output,
// its value cut as `drop` says. The library treats such an initializer as it treats the node's
// output, its type and dimensions known before any node instead of from the node on: whether
// that gives the same inference for the model is for the caller to check on the decoded model.
std::optional<UndecodedCut> cut_undecoded_values(std::span<const std::uint8_t> bytes, const ValueDrop& drop,
                                                 bool constants_as_initializers = false);

}  // namespace npu_onnx::detail
