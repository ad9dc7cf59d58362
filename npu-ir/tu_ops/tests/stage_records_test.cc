// First-generation feed buffer and commit unit records: debug texts and compact forms.
#include "npu_ir/tu_ops/ostrel/stage_records.h"

#include <gtest/gtest.h>

#include "npu_utils/compact.h"
#include "npu_utils/text.h"

using namespace npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
namespace compact = npu_utils::compact;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes u32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes u64(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(StageRecords, DebugTexts) {
  using npu_utils::debug_string;
  struct Row {
    std::string got, want;
  } rows[] = {
      {debug_string(InitialOperation{ZeroPadLeft{2}}), "ZeroPadLeft { amount: 2 }"},
      {debug_string(InitialOperation{Slice{7}}), "Slice { offset: 7 }"},
      {debug_string(Sliding{3, {}, 1}), "Sliding { window_size: 3, frame_sizes: [], step: 1 }"},
      {debug_string(Sliding{3, {4, 5}, 1}), "Sliding { window_size: 3, frame_sizes: [4, 5], step: 1 }"},
      {debug_string(PaddingInfo{1, 2}), "PaddingInfo { left: 1, right: 2 }"},
      {debug_string(AxisInfo{Leaf{}}), "Leaf"},
      {debug_string(AxisInfo{Merged{2, 3}}), "Merged { outer: 2, inner: 3 }"},
      {debug_string(Slice{255}, npu_utils::FormatSpec{}.hex_digits()), "Slice { offset: ff }"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(StageRecords, CommitUnitDebugListsEveryFieldInOrder) {
  CommitUnit c;
  c.input_shape.tail_shape.inner.emplace_back(nc::AxisTag::label("c"), 4);
  c.input_shape.tail_shape_alignment = 8;
  c.element_type = nc::ElementType::bfloat16();
  c.output_tail_shape_alignment = 16;
  c.axis_order = {1, 0};
  c.padding_info_map = {PaddingInfo{0, 1}};
  c.axis_info_map = {Leaf{}, Merged{2, 4}};
  EXPECT_EQ(npu_utils::debug_string(c),
            "CommitUnit { input_shape: " + npu_utils::debug_string(c.input_shape) +
                ", element_type: Bfloat16, output_tail_shape_alignment: 16, axis_order: [1, 0], "
                "padding_info_map: [PaddingInfo { left: 0, right: 1 }], "
                "axis_info_map: [Leaf, Merged { outer: 2, inner: 4 }] }");
  // The alternate form puts one field per line, indented by four blanks.
  std::string pretty = npu_utils::pretty_string(PaddingInfo{1, 2});
  EXPECT_EQ(pretty, "PaddingInfo {\n    left: 1,\n    right: 2,\n}");
}

TEST(StageRecords, InitialOperationCompactForm) {
  EXPECT_EQ(compact::to_bytes(InitialOperation{ZeroPadLeft{2}}), cat({u32(0), u64(2)}));
  EXPECT_EQ(compact::to_bytes(InitialOperation{Slice{2}}), cat({u32(1), u64(2)}));
}

TEST(StageRecords, FeedBufferCompactForm) {
  FeedBuffer fb;
  fb.element_type = nc::ElementType::bfloat16();
  Bytes shape = compact::to_bytes(fb.input_shape);
  Bytes et = compact::to_bytes(fb.element_type);
  // No operations and no tilings: a u64 0 for each list.
  EXPECT_EQ(compact::to_bytes(fb), cat({shape, et, u64(0), u64(0), u64(0), u64(0), u64(0)}));

  fb.operations = {ZeroPadLeft{1}, Slice{3}};
  fb.sliding = Sliding{5, {6}, 7};
  fb.tilings = {9};
  Bytes want = cat({shape, et, u64(2), u32(0), u64(1), u32(1), u64(3), u64(5), u64(1), u64(6), u64(7), u64(1), u64(9)});
  EXPECT_EQ(compact::to_bytes(fb), want);
  EXPECT_EQ(compact::from_bytes<FeedBuffer>(want), fb);
}
