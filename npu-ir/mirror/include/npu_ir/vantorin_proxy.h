// Conversions between the second generation's (vantorin) tensor-unit records and their mirror
// messages (package npu_ir.tu_ops.vantorin). Field i of a record travels in field i of its
// message, variant i of a choice in member i + 1; failures are npu_utils::ProxyError, each level
// naming its field (TryFromError) or, for choices and optional stages, its type path.
#pragma once

#include <optional>

namespace npu_ir::proxy::vantorin {

// The message of an IR record (consumed). ProxyError TryFromError named after the failing field;
// a value the message cannot hold (a stage context other than the default) is refused, never
// dropped.
template <class IR, class M>
M to_mirror(IR v);

// The IR record of a message (consumed); M is std::optional<Message> where an absent message
// gives the record's default (CommandTuExec's for a command, Sram with the default commit unit for
// a commit target, no stage for an optional stage). ProxyError as the record's conversion gives.
template <class IR, class M>
IR from_mirror(M m);

}  // namespace npu_ir::proxy::vantorin
