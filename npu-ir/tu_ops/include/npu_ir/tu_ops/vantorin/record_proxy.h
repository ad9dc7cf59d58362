// The conversions of the fetch and register-file records that need the mirror messages
// themselves; apart from the record headers, whose many users need not parse the messages.
#pragma once

#include <optional>
#include <utility>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/vantorin/fetch_network.h"
#include "npu_ir/tu_ops/vantorin/load_register_file.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir::tu_ops::vantorin {

// The broadcast_kind field of a mirror FetchNetwork: absent gives Direct, a message without a
// member ProxyError EmptyObject (kBroadcastKindPath); members copy their counts unchecked.
BroadcastKind broadcast_kind_from_proxy(const std::optional<proxy::BroadcastKind>& msg);
proxy::BroadcastKind broadcast_kind_to_proxy(const BroadcastKind& kind);

// The load of a command message that holds a `load_register_file` field: absent gives the
// default pair; a failure of that field is wrapped as TryFromError named "load_register_file".
template <class Holder>
std::pair<FetchSequencer, LoadRegisterFile> register_file_load_from_proxy(std::optional<Holder> msg) {
  if (!msg) return LoadRegisterFile::try_from_proxy(std::nullopt);
  try {
    return LoadRegisterFile::try_from_proxy(std::move(msg->load_register_file));
  } catch (const npu_utils::ProxyError& e) {
    throw npu_utils::ProxyError::try_from_error("load_register_file", e);
  }
}

}  // namespace npu_ir::tu_ops::vantorin
