// Instruction records of compiled programs, each with its tensor-configuration check.
#include "harness.h"
#include "npu_isa/instruction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::refuse_or_read([&] {
    for (const auto& insn : npu_isa::decode_instructions({data, size})) {
      npu_fuzz::refuse_or_read([&] { insn.verify_tensor_config(); });
    }
  });
  return 0;
}
