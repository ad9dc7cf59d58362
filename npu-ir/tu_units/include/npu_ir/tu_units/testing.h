// Small, valid tensor-unit records for tests: one Int8 operand of 64 slices by 32 elements read,
// routed unchanged and committed unchanged, or stored into a register file. Flits are one fetch
// width of the given configuration. Tests change one field to break one rule. Defined in
// testing.cc, once rather than in every test file (build cost).
#pragma once

#include <string>

#include "npu_config/config.h"
#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/vantorin.h"
#include "npu_ir_common/axis_projection.h"

namespace npu_ir::tu_ops::testing {

// One partitioning axis "p" of 64 and one tail axis "t" of `tail` elements aligned to `alignment`.
npu_ir_common::BufferShape slice_shape(std::uint64_t tail = 32, std::uint64_t alignment = 32);

npu_ir_common::ElementType int8();

// Reads the 32 elements of every slice in order into slice_shape().
Sequencer sequencer();

// 32 Int8 elements of every slice written at the start of a register file of `type`.
vantorin::WriteToRegisterFile register_file_write(const npu_config::Config& config, vantorin::RegisterFileType type);

namespace vantorin_records {
using namespace npu_ir::tu_ops::vantorin;

FetchNetwork fetch_network(const npu_config::Config& config = npu_config::vantorin());

CommitUnit commit_unit();

// Fetch sequencer, fetch network and commit unit only.
CommandTuExec command(const npu_config::Config& config = npu_config::vantorin());

TensorUnit tensor_unit(const npu_config::Config& config = npu_config::vantorin());

CommandStoTrf tensor_register_file_store(const npu_config::Config& config = npu_config::vantorin());

CommandStoVrf vector_register_file_store(const npu_config::Config& config = npu_config::vantorin());
}  // namespace vantorin_records

namespace ostrel_records {
using namespace npu_ir::tu_ops::ostrel;

FetchNetwork fetch_network(const npu_config::Config& config = npu_config::ostrel());

CommitUnit commit_unit();

// Fetch sequencer, fetch network and commit unit only.
CommandTuExec command(const npu_config::Config& config = npu_config::ostrel());

CommandStoTrf tensor_register_file_store(const npu_config::Config& config = npu_config::ostrel());
}  // namespace ostrel_records

}  // namespace npu_ir::tu_ops::testing
