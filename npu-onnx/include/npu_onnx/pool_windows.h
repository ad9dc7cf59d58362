// MaxPool windows that hold no element of their input, where ONNX Runtime writes the lowest float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// A MaxPool output element whose window's taps all lie in the padding (with ceil_mode, a last
// window that starts past the input's end): ONNX Runtime writes -3.40282e+38 (the lowest float)
// there, and a range that takes it in leaves every other value of the output quantized to about 0.
struct EmptyPoolWindow {
  std::string node;    // its name (its first output where it has none)
  std::string output;  // its first output
  std::size_t axis = 0;      // the input's axis (2 onwards) of the first such window
  std::uint64_t index = 0;   // the window's place along that axis in the output, from 0
  std::int64_t first = 0;    // the input positions its first and last taps fall on (outside [0, size))
  std::int64_t last = 0;
  std::uint64_t size = 0;    // the input's size along the axis
  bool ceil_mode = false;
  // For a node inside a graph another node holds: where ("inside the 'body' of node 'l' (Loop)",
  // innermost first), and the outputs of the main graph's node around it, whose ranges take the
  // lowest float in where the body gives it out. Both empty in the main graph.
  std::string where;
  std::vector<std::string> holder_outputs;
  friend bool operator==(const EmptyPoolWindow&, const EmptyPoolWindow&) = default;
};

// Such windows of the model's MaxPool nodes, those of If branches and Loop and Scan bodies at any
// depth too (auto_pad NOTSET or absent, Float input of known dims: from the descriptions of the
// graphs in scope, else ONNX shape inference of the model's description), one per node (along the
// first axis that has one: the first at the input's start, else the last at its end), the main
// graph's nodes in the model's order, each followed by those of the graphs it holds. Never throws
// for a model's contents: what cannot be read is passed over.
std::vector<EmptyPoolWindow> empty_max_pool_windows(const ModelProto& model);

// The warning of one such window (without "warning: "): the node, the window, what ONNX Runtime
// writes there, and what to do.
std::string empty_max_pool_window_warning(const EmptyPoolWindow& window);

}  // namespace npu_onnx
