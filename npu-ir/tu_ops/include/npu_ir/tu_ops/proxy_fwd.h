// Forward declarations of the mirror messages (proxy.h) that the stage record headers name in
// their conversions, so that the many units including those headers need not parse the messages.
#pragma once

namespace npu_ir::tu_ops::proxy {
struct OptionBuffer;
struct Sequencer;
}  // namespace npu_ir::tu_ops::proxy

namespace npu_ir::tu_ops::vantorin::proxy {
struct FetchMode;
struct FetchConversion;
struct FetchPadding;
struct LeftPadding;
struct RightPadding;
struct FetchSequencer;
struct FetchNetwork;
struct WriteToRegisterFile;
struct LoadRegisterFile;
struct FetchUnit;
}  // namespace npu_ir::tu_ops::vantorin::proxy
