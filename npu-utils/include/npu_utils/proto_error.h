// The protobuf codec's error types on their own, so that code which only reports or wraps codec
// failures (ProxyError and its users) does without parsing the codec templates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_utils/error.h"

namespace npu_utils::proto {

// A decode failure: a description and the (message, field) pairs on the way out, innermost
// first. what() is "failed to decode Protobuf message: M.f: ...: description".
class DecodeError : public npu::Error {
 public:
  explicit DecodeError(std::string description);
  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& stack() const { return stack_; }
  // Adds the context of the enclosing message's field.
  void push(std::string_view message, std::string_view field);
  // DecodeError { description: "...", stack: [("M", "f")] }
  std::string debug() const;

 private:
  void render();
  std::string description_;
  std::vector<std::pair<std::string, std::string>> stack_;
};

// The buffer cannot take the encoded message. what() is "failed to encode Protobuf message;
// insufficient buffer capacity (required: N, remaining: M)".
class EncodeError : public npu::Error {
 public:
  EncodeError(std::uint64_t required, std::uint64_t remaining);
  std::uint64_t required() const { return required_; }
  std::uint64_t remaining() const { return remaining_; }
  // EncodeError { required: N, remaining: M }
  std::string debug() const;

 private:
  std::uint64_t required_;
  std::uint64_t remaining_;
};

}  // namespace npu_utils::proto
