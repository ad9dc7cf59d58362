// The text report of the shape model: the system's error report with its context chain.
#pragma once

#include <source_location>
#include <string>

#include "npu_utils/error_report.h"

namespace npu_ir_common {

// A recoverable failure of a shape or axis operation. what() is the outermost text; chain()
// lists every layer, outermost first, the root message last.
class ShapeError : public npu_utils::ErrorReport {
 public:
  explicit ShapeError(std::string message, std::source_location where = std::source_location::current())
      : npu_utils::ErrorReport(std::move(message), where) {}
  // `cause` with the outer context text `context`.
  ShapeError(std::string context, const ShapeError& cause) : npu_utils::ErrorReport(cause) {
    add_context(std::move(context));
  }
};

}  // namespace npu_ir_common
