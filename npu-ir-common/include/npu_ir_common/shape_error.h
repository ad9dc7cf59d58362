// The text report of the shape model: a message with an optional chain of causes.
#pragma once

#include <memory>
#include <string>

#include "npu_utils/error.h"

namespace npu_ir_common {

// A recoverable failure of a shape or axis operation. what() is the outermost text; a report
// wrapped with context keeps the inner report as its cause.
class ShapeError : public npu::Error {
 public:
  explicit ShapeError(std::string message) : npu::Error(std::move(message)) {}
  // Wraps `cause` under the context text `context` (the outer text becomes `context`).
  ShapeError(std::string context, const ShapeError& cause)
      : npu::Error(std::move(context)), cause_(std::make_shared<ShapeError>(cause)) {}

  // The inner report, or null when this report is not wrapped.
  const ShapeError* cause() const noexcept { return cause_.get(); }
  // The innermost report of the chain (this one when unwrapped).
  const ShapeError& root_cause() const noexcept {
    const ShapeError* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::shared_ptr<ShapeError> cause_;
};

}  // namespace npu_ir_common
