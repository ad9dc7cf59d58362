// Names of both generations' tensor-unit commands without their records, for headers that only
// pass a command by reference: the records are large to parse (build cost).
#pragma once

namespace npu_ir::tu_ops {

template <class TuExecT, class StoTrfT, class StoVrfT>
struct CommandOf;

namespace ostrel {
struct CommandTuExec;
struct CommandStoTrf;
struct CommandStoVrf;
using Command = CommandOf<CommandTuExec, CommandStoTrf, CommandStoVrf>;
}  // namespace ostrel

namespace vantorin {
struct CommandTuExec;
struct CommandStoTrf;
struct CommandStoVrf;
using Command = CommandOf<CommandTuExec, CommandStoTrf, CommandStoVrf>;
}  // namespace vantorin

}  // namespace npu_ir::tu_ops
