// The low-level IR and the executable: the "lir" protobuf payload, the "enf" compact payload, and
// both inside an IR container. What reads must also survive the queries the runtime and the
// profiler run on a loaded program, so a program that is accepted is walked by them too.
#include <vector>

#include "harness.h"
#include "npu_ir/executable.h"

namespace {

// The runtime walks every execution of a program it loaded; any refusal must be the system's error.
void query(const npu_ir::LowLevelIr& ir) {
  ir.stored_tensors();
  npu_fuzz::refuse_or_read([&] { ir.producers(); });
  for (std::size_t pe = 0; pe < ir.pe_executions.size(); ++pe) {
    for (std::size_t e = 0; e < ir.pe_executions[pe].executions.size(); ++e) {
      npu_fuzz::refuse_or_read([&] { ir.execution_dram_inputs(npu_ir::PeIndex{pe}, npu_ir::ExecutionIndex{e}); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_ir::install_lir_payload_decoders();
  auto in = npu_fuzz::select(data, size, 3);
  npu_fuzz::refuse_or_read([&] {
    switch (in.choice) {
      case 0: query(npu_ir::LowLevelIr::from_bytes(in.rest)); break;
      case 1: query(npu_ir::Executable::from_bytes(in.rest).low_level_ir); break;
      default: {
        // A container whose checksum is made to match, so that mutations reach the payload readers.
        std::vector<std::uint8_t> bytes(in.rest.begin(), in.rest.end());
        if (bytes.size() >= npu_ir::BinaryHeader::kSize) {
          std::uint32_t crc =
              npu_ir::crc32(std::span<const std::uint8_t>(bytes).subspan(npu_ir::BinaryHeader::kSize));
          for (int i = 0; i < 4; ++i) bytes[3 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        }
        npu_ir::QuorviaIr ir = npu_ir::QuorviaIr::decode(bytes);
        if (const auto* exe = dynamic_cast<const npu_ir::Executable*>(ir.value().get())) query(exe->low_level_ir);
        if (const auto* lir = dynamic_cast<const npu_ir::LowLevelIr*>(ir.value().get())) query(*lir);
        break;
      }
    }
  });
  return 0;
}
