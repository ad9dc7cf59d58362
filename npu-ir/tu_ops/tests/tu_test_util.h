// Helpers of the tensor-unit tests: configurations, byte strings and buffers, buffer shapes and
// error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/error.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"

namespace tu_test {

using Bytes = std::vector<std::uint8_t>;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

inline Bytes le(std::uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes u32(std::uint64_t v) { return le(v, 4); }
inline Bytes u64(std::uint64_t v) { return le(v, 8); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A configuration with num_slices changed.
inline npu_config::Config with_slices(const npu_config::Config& base, std::uint32_t slices) {
  npu_config::Config c = base;
  c.num_slices = slices;
  return c;
}

// A buffer of the bytes 1, 2, .., n (wrapping at 256).
inline npu_ir_common::Buffer counting(std::uint64_t n) {
  Bytes b(n);
  for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return npu_ir_common::Buffer::from_slice(std::span<const std::uint8_t>(b));
}
inline Bytes bytes_of(const npu_ir_common::Buffer& b) {
  const auto s = b.as_bytes();
  return {s.begin(), s.end()};
}

// Untagged axes of the given sizes.
inline npu_ir_common::TaggedShape tagged(std::initializer_list<std::uint64_t> sizes) {
  npu_ir_common::TaggedShape t;
  for (std::uint64_t s : sizes) t.inner.emplace_back(npu_ir_common::AxisTag(), s);
  return t;
}
inline npu_ir_common::BufferShape shape(std::initializer_list<std::uint64_t> part, std::initializer_list<std::uint64_t> in,
                                        std::initializer_list<std::uint64_t> tail, std::uint64_t alignment) {
  return npu_ir_common::BufferShape{tagged(part), tagged(in), tagged(tail), alignment};
}

// Axes labelled `name` (untagged for a null name) with the given sizes.
using Labelled = std::initializer_list<std::pair<const char*, std::uint64_t>>;
inline npu_ir_common::TaggedShape labelled(Labelled axes) {
  npu_ir_common::TaggedShape t;
  for (const auto& [name, size] : axes)
    t.inner.emplace_back(name ? npu_ir_common::AxisTag::label(name) : npu_ir_common::AxisTag(), size);
  return t;
}
inline npu_ir_common::BufferShape labelled_shape(Labelled part, Labelled in, Labelled tail, std::uint64_t alignment) {
  return npu_ir_common::BufferShape{labelled(part), labelled(in), labelled(tail), alignment};
}

// The displayed texts of the ProxyError that f throws, outermost first; {kNoError} otherwise.
inline std::vector<std::string> proxy_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const npu_utils::ProxyError& e) {
    return e.chain();
  }
  return {kNoError};
}

inline std::string invalid_ident(const char* path) { return std::string("invalid ident `") + path + "`"; }
inline std::string empty_object(const char* path) { return std::string("empty object `") + path + "`"; }
inline std::string failed(const char* name) { return std::string("failed to convert `") + name + "`"; }

}  // namespace tu_test
