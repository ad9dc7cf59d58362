// The command selector shared by both generations: TuExec, StoTrf or StoVrf, each holding its
// command record in `inner`.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "npu_utils/compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops {

template <class TuExecT, class StoTrfT, class StoVrfT>
struct CommandOf {
  struct TuExec {
    TuExecT inner;
    NPU_FIELDS(TuExec, NPU_FIELD(inner))
  };
  struct StoTrf {
    StoTrfT inner;
    NPU_FIELDS(StoTrf, NPU_FIELD(inner))
  };
  struct StoVrf {
    StoVrfT inner;
    NPU_FIELDS(StoVrf, NPU_FIELD(inner))
  };
  // Variant index 0 TuExec, 1 StoTrf, 2 StoVrf (also the compact value).
  std::variant<TuExec, StoTrf, StoVrf> command;

  CommandOf() = default;
  CommandOf(TuExec c) : command(std::move(c)) {}  // NOLINT: a variant is a command
  CommandOf(StoTrf c) : command(std::move(c)) {}  // NOLINT
  CommandOf(StoVrf c) : command(std::move(c)) {}  // NOLINT

  bool is_tu_exec() const { return command.index() == 0; }
  const TuExecT* tu_exec() const {
    const auto* c = std::get_if<TuExec>(&command);
    return c ? &c->inner : nullptr;
  }

  // The variant's record form: "TuExec { inner: CommandTuExec { .. } }" and likewise.
  void fmt_debug(npu_utils::Formatter& f) const {
    std::visit([&](const auto& c) { npu_utils::write_debug(f, c); }, command);
  }

  // Compact form: u32 variant index, then the command record.
  NPU_FIELDS(CommandOf, NPU_FIELD(command))
};

}  // namespace npu_ir::tu_ops

// The compact codec of a deep root record (a generation's command or whole tensor unit) is
// instantiated once, in the tensor-unit component, not in every unit that reads or writes it
// (NPU_EXTERN_COMPACT where it is declared, NPU_INSTANTIATE_COMPACT in its unit).

