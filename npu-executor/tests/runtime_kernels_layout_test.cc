// The runtime's road to the data-movement kernels: the low-level transpose and intra-pad, table
// lookups, the per-type element functions, low-level pad and mask, each case sent through the
// runtime's dispatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "layout_test_support.h"
#include "normalize_testing.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/element_values.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::runtime {
namespace {

using namespace npu_executor_common::testing;
using npu_ir::UsizePair;
namespace op = npu_ir::op;

const TensorIndex kIn(0), kOut(1);

// ---- low-level transpose and intra-pad ----

op::LowLevelTranspose transpose(std::vector<std::pair<Axis, UsizePair>> in_slice,
                                std::vector<std::pair<Axis, UsizePair>> out_slice, std::vector<Axis> broadcast) {
  op::LowLevelTranspose o;
  o.input = kIn;
  o.output = kOut;
  for (const auto& [a, p] : in_slice) o.input_slice.push_back({a, p});
  for (const auto& [a, p] : out_slice) o.output_slice.push_back({a, p});
  o.broadcast_axes = std::move(broadcast);
  return o;
}

TEST(RuntimeLowLevelTranspose, BroadcastWindowsAndTheInnermostAxis) {
  const ElementType f32(ElementKind::Float32);
  // Height 5 broadcast onto an output Height of 3: row 0 three times, whatever broadcast_type says.
  const TensorMap five = map_of({tensor_of(lowered(1, 1, 1, 5, 1, 2, 2), f32, iota_of<float>(10)),
                                 shape_only(lowered(1, 1, 1, 3, 1, 2, 2), f32)});
  op::LowLevelTranspose o = transpose({}, {}, {Axis::Height});
  const std::vector<float> rows = {0, 1, 0, 1, 0, 1};
  EXPECT_EQ(values_of<float>(calculate_option(o, five)), rows);
  for (const npu_ir::BroadcastType& b : {npu_ir::BroadcastType::transpose(), npu_ir::BroadcastType::custom(TensorIndex(77))}) {
    o.broadcast_type = b;
    EXPECT_EQ(values_of<float>(calculate_option(o, five)), rows);
  }
  // With an output_slice entry of length 2 at offset 1: fill, row 0 twice, nothing after.
  EXPECT_EQ(values_of<float>(calculate_option(transpose({}, {{Axis::Height, {1, 2}}}, {Axis::Height}), five)),
            (std::vector<float>{0, 0, 0, 1, 0, 1}));
  // An output_slice reaching past its axis.
  EXPECT_EQ(error_of([&] { calculate_option(transpose({}, {{Axis::Height, {2, 2}}}, {Axis::Height}), five); }),
            "attempt to subtract with overflow");
  // A window axis the input lacks, and a window longer than its axis.
  EXPECT_EQ(error_of([&] { calculate_option(transpose({{Axis::Group, {0, 1}}}, {}, {}), five); }),
            Axis(Axis::Group).to_string() + " does not exist in " + TensorShape(lowered(1, 1, 1, 5, 1, 2, 2)).as_lowered_activation().axis_size_map.to_string() + ".");
  EXPECT_EQ(error_of([&] { calculate_option(transpose({{Axis::Height, {0, 6}}}, {}, {}), five); }),
            "sliced size must be smaller or equal to original size");

  // Channel innermost (3 real of 8) into Width innermost (5 real of 8): Channel cut to 3, Width
  // grown by 3 fill positions, permuted into the output's order; Uint8 fill is the zero point.
  const ElementType u8 = ElementType::new_uint8(128, 1.0);
  const TensorShape hwc = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 1}, {Axis::ChannelOuter, 1}, {Axis::Height, 1},
                  {Axis::Width, 5}, {Axis::Channel, 3}},
      3, 8, 1);
  std::vector<uint8_t> x(5 * 8, 99);
  for (uint64_t w = 0; w < 5; ++w)
    for (uint64_t c = 0; c < 3; ++c) x[w * 8 + c] = uint8_t(10 * c + w);
  const TensorMap cw = map_of({tensor_of(hwc, u8, x), shape_only(lowered(1, 1, 1, 1, 3, 5, 8), u8)});
  std::vector<uint8_t> want;
  for (uint64_t c = 0; c < 3; ++c)
    for (uint64_t w = 0; w < 8; ++w) want.push_back(w < 5 ? uint8_t(10 * c + w) : 128);
  EXPECT_EQ(values_of<uint8_t>(calculate_option(transpose({}, {}, {}), cw)), want);
}

TEST(RuntimeLowLevelIntraPad, KeepsTheInteriorAndFillsTheBorderWithZero) {
  // (Height, (1, 2)) on a Height of 6: rows 0, 4 and 5 filled; Float32 fills 0.0, Uint8 its zero point.
  op::LowLevelIntraPad o{kIn, kOut, {{Axis::Height, UsizePair{1, 2}}}};
  const auto shape = lowered(1, 1, 1, 6, 1, 1, 1);
  const ElementType f32(ElementKind::Float32), u8 = ElementType::new_uint8(128, 0.5);
  const TensorMap floats = map_of({tensor_of(shape, f32, std::vector<float>{1, 2, 3, 4, 5, 6}), shape_only(shape, f32)});
  EXPECT_EQ(values_of<float>(calculate_option(o, floats)), (std::vector<float>{0, 2, 3, 4, 0, 0}));
  const TensorMap codes = map_of({tensor_of(shape, u8, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), shape_only(shape, u8)});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(o, codes)), (std::vector<uint8_t>{128, 2, 3, 4, 128, 128}));
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelIntraPad{kIn, kOut, {{Axis::Height, UsizePair{4, 3}}}}, codes); }),
            "attempt to subtract with overflow");
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelIntraPad{kIn, kOut, {{Axis::Group, UsizePair{0, 0}}}}, codes); }),
            Axis(Axis::Group).to_string() + " does not exist in " + TensorShape(shape).as_lowered_activation().axis_size_map.to_string() + ".");
  const TensorMap flat = map_of({tensor_of(sizes({6}), u8, std::vector<uint8_t>(6, 1)), shape_only(shape, u8)});
  EXPECT_EQ(error_of([&] { calculate_option(o, flat); }), "tensor shape([6]) should be a lowered activation.");
}

// ---- table lookup ----

TEST(RuntimeTableLookup, IndexBytesAndEntryWidths) {
  std::vector<float> ftable(256);
  for (int i = 0; i < 256; ++i) ftable[i] = float(i) + 0.25f;
  std::vector<int16_t> stable(256);
  for (int i = 0; i < 256; ++i) stable[i] = int16_t(-i * 3);
  // The input's buffer is longer than its shape: every stored byte is looked up.
  const std::vector<int8_t> idx = {-1, 0, -128, 127};
  TensorMap map = map_of({tensor_of(sizes({3}), type_of(ElementKind::Int8), std::vector<int8_t>(3, 0)),
                          tensor_of(sizes({256}), ElementType(ElementKind::Float32), ftable),
                          shape_only(sizes({3}), ElementType(ElementKind::Float32)),
                          tensor_of(sizes({256}), type_of(ElementKind::Int16), stable),
                          shape_only(sizes({1}), type_of(ElementKind::Int16)),
                          tensor_of(sizes({6}), type_of(ElementKind::Uint8), std::vector<uint8_t>{0, 1, 2, 3, 4, 200})});
  map.index_mut(TensorIndex(0)).set_buffer_unchecked(Buffer::from_slice(std::span<const int8_t>(idx)));
  const Buffer got = calculate_option(op::TableLookup{TensorIndex(0), TensorIndex(1), TensorIndex(2)}, map);
  EXPECT_EQ(values_of<float>(got), (std::vector<float>{255.25f, 0.25f, 128.25f, 127.25f}));
  // Six Uint8 bytes through a Float32 table: 24 bytes, the entries bit for bit.
  const Buffer six = calculate_option(op::TableLookup{TensorIndex(5), TensorIndex(1), TensorIndex(2)}, map);
  EXPECT_EQ(six.len(), 24u);
  EXPECT_EQ(values_of<float>(six)[5], 200.25f);
  // Int16 entries are two bytes.
  const Buffer wide = calculate_option(op::TableLookup{TensorIndex(5), TensorIndex(3), TensorIndex(4)}, map);
  EXPECT_EQ(values_of<int16_t>(wide), (std::vector<int16_t>{0, -3, -6, -9, -12, -600}));
  EXPECT_EQ(error_of([&] { calculate_option(op::TableLookup{TensorIndex(2), TensorIndex(1), TensorIndex(2)}, map); }),
            "not implemented: TableLookup");
}

TEST(RuntimeLowLevelTableLookup, RefusalsOfTheInputAndOutputTypes) {
  // The input's type is refused after the table's conversion, with the dispatch's own words
  // ("not yet implemented"); Bool output "not implemented"; a table not in the lowered layout.
  TensorMap map = map_of({tensor_of(sizes({2}), ElementType(ElementKind::Float32), std::vector<float>{0, 1}),
                          tensor_of(sizes({256}), type_of(ElementKind::Int8), std::vector<int8_t>(256, 1)),
                          shape_only(sizes({2}), type_of(ElementKind::Int8))});
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelTableLookup{kIn, TensorIndex(1), TensorIndex(2)}, map); }),
            "tensor shape([256]) should be a lowered table.");

  // A byte table read for 4-bit outputs: the decoded output reads one byte per entry (−1 selects entry 255), the
  // packed one fails at the 4-bit view once the table is converted; Bool is refused.
  std::vector<uint8_t> entries(256);
  for (int k = 0; k < 256; ++k) entries[k] = uint8_t(k % 8);
  const TensorShape rows = lowered(1, 1, 1, 1, 1, 2, 2);
  TensorMap four = map_of({tensor_of(rows, type_of(ElementKind::Int8), std::vector<int8_t>{-1, 5}),
                           lowered_table(type_of(ElementKind::Int8), entries),
                           shape_only(rows, type_of(ElementKind::Int4Decoded)), shape_only(rows, type_of(ElementKind::Int4)),
                           shape_only(rows, type_of(ElementKind::Bool)),
                           tensor_of(rows, ElementType(ElementKind::Float32), std::vector<float>{0, 1})});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(op::LowLevelTableLookup{kIn, TensorIndex(1), TensorIndex(2)}, four)),
            (std::vector<uint8_t>{7, 5}));
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelTableLookup{kIn, TensorIndex(1), TensorIndex(3)}, four); }),
            npu_ir_common::invalid_type_reference(npu_ir_common::value_type_name(ElementKind::Int4), type_of(ElementKind::Int4)));
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelTableLookup{kIn, TensorIndex(1), TensorIndex(4)}, four); }),
            "not implemented");
  // The executor's and the runtime's dispatch agree on the input's refusal: "not yet implemented".
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelTableLookup{TensorIndex(5), TensorIndex(1), TensorIndex(2)}, four); }),
            "not yet implemented: LowLevelTableLookup");
}

// ---- element functions of the data-movement operators ----

TEST(RuntimeElementFunctions, BroadcastDepthSpaceAndChannelMoves) {
  // Broadcast [3, 1] to [2, 3, 4]: each row repeats its value, for both leading positions.
  TensorMap b = map_of({tensor_of(sizes({3, 1}), type_of(ElementKind::Int32), std::vector<int32_t>{7, 8, 9}),
                        shape_only(sizes({2, 3, 4}), type_of(ElementKind::Int32)),
                        shape_only(sizes({2, 2}), type_of(ElementKind::Int32))});
  std::vector<int32_t> want;
  for (int n = 0; n < 2; ++n)
    for (int32_t v : {7, 8, 9}) want.insert(want.end(), 4, v);
  EXPECT_EQ(values_of<int32_t>(calculate_option(op::Broadcast{kIn, kOut}, b)), want);
  EXPECT_NE(error_of([&] { calculate_option(op::Broadcast{kIn, TensorIndex(2)}, b); }), npu_utils::testing::kNoError);

  // Depth to space, N = H = W = 1, C = 8, 2 x 2 blocks.
  const ElementType i8 = type_of(ElementKind::Int8);
  TensorMap d2s = map_of({tensor_of(TensorShape::from_four_sizes(1, 1, 1, 8), i8, iota_of<int8_t>(8)),
                          shape_only(TensorShape::from_four_sizes(1, 2, 2, 2), i8)});
  op::DepthToSpace d{kIn, kOut, npu_ir::DepthToSpaceMode::DepthColumnRow};
  EXPECT_EQ(values_of<int8_t>(calculate_option(d, d2s)), (std::vector<int8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  d.mode = npu_ir::DepthToSpaceMode::ColumnRowDepth;
  EXPECT_EQ(values_of<int8_t>(calculate_option(d, d2s)), (std::vector<int8_t>{0, 4, 1, 5, 2, 6, 3, 7}));
  // Space to depth with b = 2 on [[a, b], [c, d]]: both modes give a, b, c, d.
  TensorMap s2d = map_of({tensor_of(npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 1, 2, 2), i8,
                                    std::vector<int8_t>{1, 2, 3, 4}),
                          shape_only(npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 4, 1, 1), i8)});
  for (auto mode : {npu_ir::DepthToSpaceMode::DepthColumnRow, npu_ir::DepthToSpaceMode::ColumnRowDepth})
    EXPECT_EQ(values_of<int8_t>(calculate_option(op::SpaceToDepth{kIn, kOut, mode}, s2d)),
              (std::vector<int8_t>{1, 2, 3, 4}));
  // Permute channel: target dimensions whose product is not the element count.
  op::PermuteChannel p;
  p.input = kIn;
  p.output = kOut;
  p.shape = {3, 3};
  p.permutation = {1, 0};
  TensorMap pc = map_of({tensor_of(npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 8, 1, 1), i8, iota_of<int8_t>(8)),
                         shape_only(npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 8, 1, 1), i8)});
  EXPECT_EQ(error_of([&] { calculate_option(p, pc); }), "ShapeError/IncompatibleShape: incompatible shapes");
  p.shape = {2, 4};
  EXPECT_EQ(values_of<int8_t>(calculate_option(p, pc)), (std::vector<int8_t>{0, 4, 1, 5, 2, 6, 3, 7}));
}

TEST(RuntimeElementFunctions, GatherByIndices) {
  // Rows 2 then 0 of a 3 x 2 array; 3 and -1 are out of bound.
  // (The function moves storage words: a Float32 tensor's elements as 32-bit words.)
  const std::vector<uint32_t> data = {0, 1, 10, 11, 20, 21};
  const npu_utils::NdView<const uint32_t> v(data.data(), {3, 2});
  auto gather = [&](std::vector<int32_t> idx) {
    return kernels::tensor_dma_gather<uint32_t>(npu_utils::NdView<const int32_t>(idx.data(), {idx.size()}), 3, v, 0);
  };
  EXPECT_EQ(values_of<uint32_t>(gather({2, 0})), (std::vector<uint32_t>{20, 21, 0, 1}));
  EXPECT_EQ(error_of([&] { gather({3}); }), "index (3) out of bound (3)");
  EXPECT_EQ(error_of([&] { gather({-1}); }), "index (18446744073709551615) out of bound (3)");
  EXPECT_NE(error_of([&] { gather({}); }), npu_utils::testing::kNoError);
}

// ---- low-level pad ----

TEST(RuntimeLowLevelPad, ExchangesRowsAndFillsTheImageBorder) {
  const ElementType u8 = ElementType::new_uint8(9, 1.0);
  for (const LowLevelPadCase& c : low_level_pad_cases()) {
    EXPECT_EQ(values_of<uint8_t>(calculate_option(op::LowLevelPad{kIn, kIn, c.top, c.bottom}, c.input())), c.want) << c.parts;
  }
  // No padding leaves every type alone, also those the padding refuses.
  for (const auto& [kind, bytes] : {std::pair{ElementKind::Bool, std::vector<uint8_t>{1, 0}},
                                     std::pair{ElementKind::Int4, std::vector<uint8_t>{0x43}},
                                     std::pair{ElementKind::Float8e4m3, std::vector<uint8_t>{3, 4}}}) {
    const TensorMap map = map_of({tensor_of(lowered(1, 2, 1, 1, 1, 1, 1), type_of(kind), bytes)});
    EXPECT_EQ(values_of<uint8_t>(calculate_option(op::LowLevelPad{kIn, kIn, 0, 0}, map)), bytes);
  }
  // No height partition at all (a shape only a stored form can carry; the checked constructors
  // refuse it): the padding of the empty array already fails, before any exchange.
  const TensorShape none(LoweredActivationShape{AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 0},
                                                            {Axis::ChannelOuter, 1}, {Axis::Height, 2},
                                                            {Axis::Channel, 1}, {Axis::Width, 1}},
                                                3, 1});
  const TensorMap empty = map_of({shape_only(none, u8)});
  for (uint64_t top : {0, 1})
    EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelPad{kIn, kIn, top, 1 - top}, empty); }),
              "output shape ([1, 0, 1, 3, 1, 1]) should be positive");
  // Bool is refused at the padding, after the shape has been read.
  const TensorMap flat_bool = map_of({tensor_of(sizes({2}), type_of(ElementKind::Bool), std::vector<uint8_t>{0, 1})});
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelPad{kIn, kIn, 1, 0}, flat_bool); }),
            "tensor shape([2]) should be a lowered activation.");
  const TensorMap lowered_bool =
      map_of({tensor_of(lowered(1, 2, 1, 1, 1, 1, 1), type_of(ElementKind::Bool), std::vector<uint8_t>{0, 1})});
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelPad{kIn, kIn, 1, 0}, lowered_bool); }), "not implemented");

  // DoubleInt4 rows are exchanged byte by byte like Int8; the border holds the zero point in both halves.
  const ElementType di4 = ElementType::new_double_int4(2, 1.0);
  const TensorMap pairs = map_of({tensor_of(lowered(1, 2, 1, 1, 1, 1, 1), di4, std::vector<uint8_t>{0x31, 0x75})});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(op::LowLevelPad{kIn, kIn, 1, 1}, pairs)),
            (std::vector<uint8_t>{0x22, 0x31, 0x75, 0x31, 0x75, 0x22}));

  // With group partitions the padded axis sits at position 4; partitions are still position 1.
  const TensorShape grouped = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::GroupOuter, 2}, {Axis::ChannelOuter, 1},
                  {Axis::Height, 1}, {Axis::Channel, 1}, {Axis::Width, 1}},
      4, 1, 4);
  const ElementType f32(ElementKind::Float32);
  const TensorMap g = map_of({tensor_of(grouped, f32, std::vector<float>{1, 2, 3, 4})});
  // Partition 0 (groups 1, 2) takes partition 1's first row (3, 4) below; partition 1 gets 0.
  EXPECT_EQ(values_of<float>(calculate_option(op::LowLevelPad{kIn, kIn, 0, 1}, g)),
            (std::vector<float>{1, 3, 2, 4, 3, 0, 4, 0}));
}

// ---- low-level mask ----

TEST(RuntimeLowLevelMask, BandsOfImageRowsTakeTheTypesZero) {
  // Two partitions of two rows, three columns aligned to four.
  std::vector<int8_t> data;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) data.push_back(static_cast<int8_t>(col < 3 ? 10 * row + col + 1 : 0));
  const TensorMap map = map_of({tensor_of(lowered(1, 2, 1, 2, 1, 3, 4), ElementType::new_int8(-3, 0.5), data)});
  struct Row {
    uint64_t offset, size;
    std::vector<int> masked_rows;
  };
  for (const Row& r : {Row{1, 2, {1, 2}}, Row{0, 0, {}}, Row{0, 4, {0, 1, 2, 3}}, Row{3, 1, {3}}}) {
    std::vector<int8_t> want = data;
    for (int row : r.masked_rows)
      for (int col = 0; col < 3; ++col) want[row * 4 + col] = -3;
    EXPECT_EQ(values_of<int8_t>(calculate_option(op::LowLevelMask{kIn, kIn, r.offset, r.size}, map)), want) << r.offset;
  }
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelMask{kIn, kIn, 3, 2}, map); }), "invalid offset(3) and size(2)");

  // Float32 fills 0.0; DoubleInt4 fills the zero point in both halves.
  const TensorMap floats = map_of({tensor_of(lowered(1, 1, 1, 2, 1, 1, 1), ElementType(ElementKind::Float32),
                                             std::vector<float>{5, 6})});
  EXPECT_EQ(values_of<float>(calculate_option(op::LowLevelMask{kIn, kIn, 1, 1}, floats)), (std::vector<float>{5, 0}));
  const TensorMap pairs = map_of({tensor_of(lowered(1, 1, 1, 2, 1, 1, 1), ElementType::new_double_int4(-3, 1.0),
                                            std::vector<uint8_t>{0x12, 0x34})});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(op::LowLevelMask{kIn, kIn, 0, 1}, pairs)),
            (std::vector<uint8_t>{0xDD, 0x34}));
  // The shape is read before the type is refused.
  const TensorMap flat = map_of({tensor_of(sizes({2}), type_of(ElementKind::Int4), std::vector<uint8_t>{0})});
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelMask{kIn, kIn, 0, 1}, flat); }),
            "tensor shape([2]) should be a lowered activation.");
  const TensorMap f8 = map_of({tensor_of(lowered(1, 1, 1, 2, 1, 1, 1), type_of(ElementKind::Float8e5m2),
                                         std::vector<uint8_t>{1, 2})});
  EXPECT_EQ(error_of([&] { calculate_option(op::LowLevelMask{kIn, kIn, 0, 1}, f8); }), "not yet implemented");
}

}  // namespace
}  // namespace npu_executor_common::runtime
