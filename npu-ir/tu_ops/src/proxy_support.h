// Conversion helpers from mirror messages: field-named wrapping of every failure kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "npu_utils/error.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir::tu_ops::detail {

// Runs f; a failure becomes ProxyError TryFromError named `name` whose source is the failure
// (a protobuf decode error first becomes its ProxyError variant).
template <class F>
auto convert_field(std::string_view name, F&& f) -> decltype(f()) {
  using npu_utils::ProxyError;
  try {
    return f();
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(name, e);
  } catch (const npu_utils::proto::DecodeError& e) {
    throw ProxyError::try_from_error(name, ProxyError(e));
  } catch (const npu::Error& e) {
    throw ProxyError::try_from_error_boxed(std::string(name), npu::Error(e.what()));
  }
}

// The variant index of a choice enum read from a protobuf int32: values are compared as
// unsigned numbers with the count, so negative values fail like too-large ones.
inline bool enum_number_ok(std::int32_t v, std::uint32_t count) { return static_cast<std::uint32_t>(v) < count; }

}  // namespace npu_ir::tu_ops::detail
