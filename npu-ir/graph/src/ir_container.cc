// The IR container header: tags, CRC-32 through zlib, version, splitting and writing.
#include "npu_ir/ir_container.h"

#include <zlib.h>

#include <string>

#include "npu_utils/error.h"

namespace npu_ir {

namespace {
// Builds, parses and writes the header in front of a payload: three tag bytes, a four-byte
// little-endian CRC of the payload alone, then three version bytes. create and write_to produce
// it, and split cuts the same layout apart without comparing the tag, checksum or version with
// anything.
constexpr std::string_view kFormatVersion = "0.1.1";
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // crc32_z takes a size_t length, so payloads beyond 4 GiB are covered in one call.
  crc = ::crc32_z(crc, bytes.data(), bytes.size());
  return static_cast<uint32_t>(crc);
}

// Longer names are cut to three bytes and shorter ones filled with zeros: "ab" gives 61 62 00 in
// hex.
std::vector<uint8_t> kind_tag_bytes(std::string_view name) {
  std::vector<uint8_t> tag(3, 0);
  for (size_t i = 0; i < 3 && i < name.size(); ++i) tag[i] = static_cast<uint8_t>(name[i]);
  return tag;
}

std::array<uint8_t, 3> current_format_version() {
  std::array<uint8_t, 3> version{};
  size_t part = 0;
  unsigned value = 0;
  bool digits = false;
  // The added dot closes the last part, so "0.1.1" is stored as {0, 1, 1} by one branch.
  for (char c : std::string(kFormatVersion) + ".") {
    if (c == '.') {
      // Refuses an empty part, and a fourth one before it could be written past the array.
      if (!digits || part >= 3) throw npu::Panic("invalid format version " + std::string(kFormatVersion));
      version[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = false;
    } else if (c >= '0' && c <= '9' && value * 10 + unsigned(c - '0') <= 255) {
      value = value * 10 + unsigned(c - '0');
      digits = true;
    } else {
      throw npu::Panic("invalid format version " + std::string(kFormatVersion));
    }
  }
  if (part != 3) throw npu::Panic("invalid format version " + std::string(kFormatVersion));
  return version;
}

BinaryHeader BinaryHeader::create(std::string_view name, std::span<const uint8_t> payload) {
  BinaryHeader header;
  header.kind_tag = kind_tag_bytes(name);
  uint32_t crc = crc32(payload);
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  header.crc = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  header.format_version = current_format_version();
  return header;
}

std::pair<BinaryHeader, std::span<const uint8_t>> BinaryHeader::split(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSize) throw npu::Error("Bytecode should have a binary header");
  BinaryHeader header;
  header.kind_tag.assign(bytes.begin(), bytes.begin() + 3);
  header.crc.assign(bytes.begin() + 3, bytes.begin() + 7);
  header.format_version = {bytes[7], bytes[8], bytes[9]};
  // The payload is a view into the caller's bytes, which must outlive it; input of exactly kSize
  // bytes gives an empty payload.
  return {std::move(header), bytes.subspan(kSize)};
}

bool BinaryHeader::stored_crc(uint32_t& out) const {
  // On false, out is left untouched.
  if (crc.size() != 4) return false;
  out = uint32_t(crc[0]) | uint32_t(crc[1]) << 8 | uint32_t(crc[2]) << 16 | uint32_t(crc[3]) << 24;
  return true;
}

void BinaryHeader::write_to(std::vector<uint8_t>& out) const {
  // The order must match the offsets split reads: 0, 3 and 7.
  out.insert(out.end(), kind_tag.begin(), kind_tag.end());
  out.insert(out.end(), crc.begin(), crc.end());
  out.insert(out.end(), format_version.begin(), format_version.end());
}

}  // namespace npu_ir
