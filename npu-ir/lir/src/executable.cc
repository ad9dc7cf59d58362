// The "enf" payload: the Executable record in the compact form, and the container's readers of
// the "lir" and "enf" kinds.
#include "npu_ir/executable.h"

#include <memory>
#include <mutex>

#include "npu_ir/operator_index.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_isa/instruction.h"
#include "npu_utils/fx_hash.h"

namespace npu_utils::compact {

npu_config::Config Codec<npu_config::Config>::read(Reader& r) {
  npu_config::Config c;
#define NPU_READ_CONFIG_FIELD(type, name) c.name = npu_utils::compact::read<decltype(c.name)>(r);
  NPU_CONFIG_FIELDS(NPU_READ_CONFIG_FIELD)
#undef NPU_READ_CONFIG_FIELD
  return c;
}

void Codec<npu_config::Config>::write(Writer& w, const npu_config::Config& c) {
#define NPU_WRITE_CONFIG_FIELD(type, name) npu_utils::compact::write(w, c.name);
  NPU_CONFIG_FIELDS(NPU_WRITE_CONFIG_FIELD)
#undef NPU_WRITE_CONFIG_FIELD
}

}  // namespace npu_utils::compact

namespace npu_ir {

namespace {

namespace compact = npu_utils::compact;

size_t mix(size_t h, uint64_t v) { return static_cast<size_t>(npu_utils::fx_add(h, v)); }

}  // namespace

size_t PairHash::operator()(const std::pair<uint64_t, uint64_t>& k) const { return mix(mix(0, k.first), k.second); }
size_t TripleHash::operator()(const std::tuple<uint64_t, uint64_t, uint64_t>& k) const {
  return mix(mix(mix(0, std::get<0>(k)), std::get<1>(k)), std::get<2>(k));
}

Executable Executable::from_bytes(std::span<const uint8_t> bytes) {
  compact::Reader r(bytes);
  Executable out = compact::read<Executable>(r);
  out.low_level_ir.verify();
  // The runtime looks every key up among the executions; one that names none is refused here.
  for (const auto& [key, unused] : out.program_description.pair_map) {
    out.low_level_ir.execution(PeIndex{key.first}, ExecutionIndex{key.second});
  }
  return out;
}

std::vector<uint8_t> Executable::to_bytes() const { return compact::to_bytes(*this); }

void install_lir_payload_decoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_ir_payload_decoder(QuorviaIrKind::Lir, [](std::span<const uint8_t> b) -> std::shared_ptr<const IrValue> {
      return std::make_shared<LowLevelIr>(LowLevelIr::from_bytes(b));
    });
    set_ir_payload_decoder(QuorviaIrKind::Enf, [](std::span<const uint8_t> b) -> std::shared_ptr<const IrValue> {
      return std::make_shared<Executable>(Executable::from_bytes(b));
    });
  });
}

}  // namespace npu_ir

// The low-level IR's copies and moves live beside those of the executable, which holds one: a
// codec unit built lightly, where the executable's own copy compiles them anyway.
NPU_DEFINE_COPY_MOVE(npu_ir, LowLevelIr)
npu_ir::ProgramDescription::ProgramDescription() = default;
NPU_DEFINE_COPY_MOVE(npu_ir, ProgramDescription)
NPU_DEFINE_COPY_MOVE(npu_ir, Executable)

NPU_LIR_COMPACT_RECORDS(NPU_INSTANTIATE_COMPACT)
