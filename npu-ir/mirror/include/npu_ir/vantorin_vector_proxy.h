// Conversions between the second generation's vector-half stage records (adder and reduce trees,
// vector engine, vector-register-file indexers and sequencer, register-file loads and the
// optional stages that hold them) and their mirror messages (npu_ir.tu_ops.vantorin).
// Failures are npu_utils::ProxyError, each level naming its field or the message's type path.
#pragma once

#include <optional>

#include "npu_ir/tu_ops/vantorin/vector_proxy.h"
#include "npu_ir/tu_units/vantorin.h"

namespace npu_ir::proxy::vantorin {

namespace msg = npu_ir::tu_ops::vantorin::proxy;
namespace ir = npu_ir::tu_ops::vantorin;
template <class T>
using OptionStage = npu_ir::tu_ops::OptionStage<T>;

// IR to mirror. Fields without a message form (the contexts of the trees, the vector engine's
// context_id) are refused unless they hold their default: TryFromError named after the field.
msg::ExecutionContext to_mirror(ir::ExecutionContext v);
msg::GlobalAdderTree to_mirror(ir::GlobalAdderTree v);
msg::LocalVectorReduceTree to_mirror(ir::LocalVectorReduceTree v);
msg::VectorEngine to_mirror(ir::VectorEngine v);
msg::VectorRegisterFileIndexer to_mirror(ir::VectorRegisterFileIndexer v);
msg::VectorRegisterFileSequencer to_mirror(ir::VectorRegisterFileSequencer v);
// The load's fetch sequencer is no part of the IR record: the message's field stays absent.
msg::LoadRegisterFile to_mirror(ir::LoadRegisterFile v);
msg::LoadTensorRegisterFile to_mirror(ir::LoadTensorRegisterFile v);
msg::LoadVectorRegisterFile to_mirror(ir::LoadVectorRegisterFile v);
// Optional stages: None is member 1, never an absent field.
msg::OptionGlobalAdderTree to_mirror(OptionStage<ir::GlobalAdderTree> v);
msg::OptionLocalVectorReduceTree to_mirror(OptionStage<ir::LocalVectorReduceTree> v);
msg::OptionVectorEngine to_mirror(OptionStage<ir::VectorEngine> v);
msg::OptionLoadTensorRegisterFile to_mirror(OptionStage<ir::LoadTensorRegisterFile> v);
msg::OptionVectorRegisterFileUnit to_mirror(OptionStage<ir::VectorRegisterFileUnit> v);

// Mirror to IR. An absent message gives the record's default (a register-file load's write mode
// Full); contexts that do not travel come back as Main without dual channel and Random.
ir::ExecutionContext from_mirror(std::optional<msg::ExecutionContext> m);
ir::GlobalAdderTree from_mirror(std::optional<msg::GlobalAdderTree> m);
ir::LocalVectorReduceTree from_mirror(std::optional<msg::LocalVectorReduceTree> m);
ir::VectorEngine from_mirror(std::optional<msg::VectorEngine> m);
ir::VectorRegisterFileIndexer from_mirror(std::optional<msg::VectorRegisterFileIndexer> m);
ir::VectorRegisterFileSequencer from_mirror(std::optional<msg::VectorRegisterFileSequencer> m);
ir::LoadRegisterFile from_mirror(std::optional<msg::LoadRegisterFile> m);
ir::LoadTensorRegisterFile from_mirror(std::optional<msg::LoadTensorRegisterFile> m);
ir::LoadVectorRegisterFile from_mirror(std::optional<msg::LoadVectorRegisterFile> m);
// Absent or member 1: None; no member: EmptyObject naming the wrapper; a failing stage is wrapped
// with its field name and then with the wrapper's type path.
OptionStage<ir::GlobalAdderTree> from_mirror(std::optional<msg::OptionGlobalAdderTree> m);
OptionStage<ir::LocalVectorReduceTree> from_mirror(std::optional<msg::OptionLocalVectorReduceTree> m);
OptionStage<ir::VectorEngine> from_mirror(std::optional<msg::OptionVectorEngine> m);
OptionStage<ir::LoadTensorRegisterFile> from_mirror(std::optional<msg::OptionLoadTensorRegisterFile> m);
OptionStage<ir::VectorRegisterFileUnit> from_mirror(std::optional<msg::OptionVectorRegisterFileUnit> m);

}  // namespace npu_ir::proxy::vantorin
