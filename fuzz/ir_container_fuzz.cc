// IR containers: header, checksum, version and each kind's payload, "lir" and "enf" included. For
// inputs whose first byte is odd the stored checksum is made to match the payload, so that
// mutations reach the payload readers instead of stopping at the checksum.
#include <vector>

#include "harness.h"
#include "npu_ir/lir.h"
#include "npu_ir/quorvia_ir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_ir::install_lir_payload_decoders();
  std::vector<std::uint8_t> bytes(data, data + size);
  if (size >= npu_ir::BinaryHeader::kSize && (data[0] & 1) != 0) {
    std::uint32_t crc = npu_ir::crc32(std::span<const std::uint8_t>(bytes).subspan(npu_ir::BinaryHeader::kSize));
    for (int i = 0; i < 4; ++i) bytes[3 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  npu_fuzz::refuse_or_read([&] { npu_ir::QuorviaIr::from_bytes(bytes); });
  return 0;
}
