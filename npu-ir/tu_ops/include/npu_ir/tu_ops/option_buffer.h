// OptionBuffer: the optional constant data block that fetch sequencers and register-file loads carry.
#pragma once

#include <optional>
#include <utility>

#include "npu_ir/tu_ops/proxy_fwd.h"
#include "npu_ir_common/buffer.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops {

inline constexpr std::string_view kOptionBufferPath = "crate :: proxy :: tu_ops :: OptionBuffer";

struct OptionBuffer {
  std::optional<npu_ir_common::Buffer> inner;

  OptionBuffer() = default;
  OptionBuffer(std::optional<npu_ir_common::Buffer> b) : inner(std::move(b)) {}  // NOLINT

  bool is_some() const { return inner.has_value(); }

  // The holder's optional message: absent or member 1 give None; member 2 gives Some, whose
  // buffer adopts the message's bytes without copying; a message without a member fails with
  // ProxyError EmptyObject naming kOptionBufferPath.
  static OptionBuffer try_from_proxy(std::optional<proxy::OptionBuffer> msg);
  proxy::OptionBuffer to_proxy() const;

  // Compact form: u32 0 for None; u32 1, the u64 length and the bytes for Some.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static OptionBuffer deserialize(npu_utils::compact::Reader& r);

  // None, or Some { buffer: <the buffer's debug text> }.
  void fmt_debug(npu_utils::Formatter& f) const;

  friend bool operator==(const OptionBuffer&, const OptionBuffer&) = default;
};

}  // namespace npu_ir::tu_ops
