// The IR container's 10-byte header: kind tag, CRC-32 of the payload and format version.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace npu_ir {

// Standard CRC-32 (ISO-HDLC, as zlib computes it) of the bytes; 0 for no bytes.
uint32_t crc32(std::span<const uint8_t> bytes);

// The bytes of a kind name cut or zero-padded to exactly 3 ("ldfg" -> "ldf").
std::vector<uint8_t> kind_tag_bytes(std::string_view name);

// The format version the writer stamps (major, minor, patch), parsed from "0.1.1".
std::array<uint8_t, 3> current_format_version();

// The header of a container in memory.
struct BinaryHeader {
  static constexpr size_t kSize = 10;

  std::vector<uint8_t> kind_tag;           // 3 bytes when made by create() or split()
  std::vector<uint8_t> crc;                // CRC-32 of the payload, least significant byte first
  std::array<uint8_t, 3> format_version{};  // major, minor, patch

  // The header for a payload of the kind `name`: its tag, the payload's CRC, the current version.
  static BinaryHeader create(std::string_view name, std::span<const uint8_t> payload);

  // Splits a buffer into its header and payload (a view into `bytes`).
  // Errors: fewer than 10 bytes -> "Bytecode should have a binary header".
  static std::pair<BinaryHeader, std::span<const uint8_t>> split(std::span<const uint8_t> bytes);

  // The stored CRC as a number; none when it is not exactly 4 bytes.
  bool stored_crc(uint32_t& out) const;

  // Appends tag, CRC and version (10 bytes) to `out`.
  void write_to(std::vector<uint8_t>& out) const;

  friend bool operator==(const BinaryHeader&, const BinaryHeader&) = default;
};

}  // namespace npu_ir
