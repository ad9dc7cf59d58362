// Tests of the IR container header: CRC, tags, version, splitting.
#include <gtest/gtest.h>

#include <string>

#include "npu_ir/ir_container.h"
#include "npu_utils/error.h"

namespace npu_ir {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(IrContainerHeader, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(IrContainerHeader, KindTagsAreCutOrPaddedToThreeBytes) {
  EXPECT_EQ(kind_tag_bytes("ldfg"), bytes_of("ldf"));
  EXPECT_EQ(kind_tag_bytes("dfg"), bytes_of("dfg"));
  EXPECT_EQ(kind_tag_bytes("x"), (std::vector<uint8_t>{'x', 0, 0}));
}

TEST(IrContainerHeader, CreateWritesTagCrcLittleEndianAndVersion) {
  auto payload = bytes_of("123456789");
  BinaryHeader header = BinaryHeader::create("cdfg", payload);
  std::vector<uint8_t> out;
  header.write_to(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{'c', 'd', 'f', 0x26, 0x39, 0xF4, 0xCB, 0, 1, 1}));
  auto [split, rest] = BinaryHeader::split(out);
  EXPECT_EQ(split, header);
  EXPECT_TRUE(rest.empty());
}

TEST(IrContainerHeader, SplitRefusesATruncatedHeader) {
  std::vector<uint8_t> nine(9, 'd');
  try {
    BinaryHeader::split(nine);
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "Bytecode should have a binary header");
  }
}

}  // namespace
}  // namespace npu_ir
