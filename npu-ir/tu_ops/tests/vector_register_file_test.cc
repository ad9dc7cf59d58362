// Vector-register-file indexers and sequencer: widened projection and its split, byte offset,
// the gather with tiled and broadcast reads, and the accessors over all read indexers.
#include "npu_ir/tu_ops/vantorin/vector_register_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tu_test_util.h"

namespace nc = npu_ir_common;
namespace v = npu_ir::tu_ops::vantorin;
using tu_test::error_of;
using tu_test::kNoError;

namespace {

// Two slices match the partitioning axis p=2 that indexer() builds; w is the access width that the
// tail of an output has to be divisible by.
npu_config::Config config(std::uint32_t w) {
  npu_config::Config c = npu_config::vantorin();
  c.num_slices = 2;
  c.ve_max_access_width = w;
  return c;
}

// An Int32 indexer over slices of (p=2) whose projection has the given sizes (row-major strides).
v::VectorRegisterFileIndexer indexer(const std::vector<std::uint64_t>& sizes) {
  v::VectorRegisterFileIndexer ix;
  // The source holds 2 slices of 4 elements, the same 8 elements that gather() supplies.
  ix.sequencer.source_shape.partitioning_shape = nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("p"), 2)});
  ix.sequencer.source_shape.tail_shape = nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("t"), 4)});
  ix.sequencer.source_shape.tail_shape_alignment = 4;
  ix.sequencer.element_type = nc::ElementType::int32_unit_scale();
  std::vector<nc::AxisDesc> axes;
  std::int64_t stride = 1;
  // Walks from the innermost axis outwards and inserts at the front, which keeps the axes in the
  // order of sizes. For {4, 8, 32}, a2 gets stride 1, a1 gets 32 and a0 gets 256.
  for (std::size_t i = sizes.size(); i-- > 0;) {
    axes.insert(axes.begin(), nc::AxisDesc(sizes[i], stride, nc::AxisTag::label("a" + std::to_string(i))));
    stride *= static_cast<std::int64_t>(sizes[i]);
  }
  ix.sequencer.projection = nc::Projection(axes);
  return ix;
}

std::vector<std::string> axes_of(const nc::TaggedShape& t) {
  std::vector<std::string> out;
  for (const auto& a : t.inner) out.push_back(a.tag.to_string() + "=" + std::to_string(a.size));
  return out;
}

// Runs the indexer on fixed input: slice 0 holds 1 to 4 and slice 1 holds 5 to 8, so each output
// value shows which slice it came from. The output length is taken from the result's bytes, so
// repeated elements show up in it as well.
std::vector<std::int32_t> gather(const v::VectorRegisterFileIndexer& ix, std::uint32_t w) {
  const std::vector<std::int32_t> in = {1, 2, 3, 4, 5, 6, 7, 8};  // two slices of four
  const nc::Tensor t = ix.calculate(nc::Buffer::from_slice<std::int32_t>(in), config(w));
  auto b = t.buffer().as_bytes();
  std::vector<std::int32_t> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

}  // namespace

// The tail grows from the innermost axis until its volume is divisible by 32. In {4, 8, 32} a2
// alone is enough; in {4, 16, 2} the volume 2 is not, so a1 joins and gives 32.
TEST(VectorRegisterFileIndexer, OutputShapeSplitsAtTheFirstRunDivisibleByTheAccessWidth) {
  struct Row {
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> in_slice, tail;
  } rows[] = {
      {{4, 8, 32}, {"a0=4", "a1=8"}, {"a2=32"}},
      {{4, 16, 2}, {"a0=4"}, {"a1=16", "a2=2"}},
  };
  for (const auto& r : rows) {
    const nc::BufferShape s = indexer(r.sizes).output_shape(config(32));
    EXPECT_EQ(axes_of(s.in_slice_shape), r.in_slice);
    EXPECT_EQ(axes_of(s.tail_shape), r.tail);
    EXPECT_EQ(s.tail_shape_alignment, 32u);
    EXPECT_EQ(axes_of(s.partitioning_shape), (std::vector<std::string>{"p=2"}));
  }
  // Neither 5 nor 3 * 5 = 15 is divisible by 32, so no split exists.
  EXPECT_EQ(error_of([] { indexer({3, 5}).output_shape(config(32)); }), "invalid output tail shape");
  npu_config::Config four = config(32);
  // The source still has p=2, which no longer equals the number of slices.
  four.num_slices = 4;
  EXPECT_EQ(error_of([&] { indexer({4, 8, 32}).output_shape(four); }), "invalid partitioning shape volume");
}

TEST(VectorRegisterFileIndexer, TileAndBroadcastAxesRepeatElements) {
  v::VectorRegisterFileIndexer contiguous = indexer({2});
  contiguous.sequencer.projection.set_base(3);  // applied by the caller through byte_offset
  // A tile axis of size 2 goes in front of a0. The tail volume becomes 2 * 2 = 4, which meets the
  // access width, and each slice's pair is read twice. The output starts at 1 although the base is
  // 3, since calculate leaves the base out.
  contiguous.tile_axis_size = {{0, 2}};
  EXPECT_EQ(axes_of(contiguous.output_shape(config(4)).tail_shape), (std::vector<std::string>{"tile_axis=2", "a0=2"}));
  EXPECT_EQ(gather(contiguous, 4), (std::vector<std::int32_t>{1, 2, 1, 2, 5, 6, 5, 6}));

  v::VectorRegisterFileIndexer whole = indexer({2});
  whole.read_mode = v::IndexerReadMode::BroadcastRead;
  // With this module a broadcast read repeats each element over the full access width, 4 times
  // here.
  whole.indexer_module = v::VantorinIndexerAlu::FxpAdd;
  EXPECT_EQ(gather(whole, 4), (std::vector<std::int32_t>{1, 1, 1, 1, 2, 2, 2, 2, 5, 5, 5, 5, 6, 6, 6, 6}));
  v::VectorRegisterFileIndexer half = whole;
  // With this module each element fills half the access width, so it appears 4 / 2 = 2 times.
  half.indexer_module = v::VantorinIndexerAlu::FpExp;
  EXPECT_EQ(gather(half, 4), (std::vector<std::int32_t>{1, 1, 2, 2, 5, 5, 6, 6}));
}

TEST(VectorRegisterFileIndexer, TileAxesAreInsertedAtShiftedPositions) {
  v::VectorRegisterFileIndexer ix = indexer({4, 8});
  // Both entries name position 0 of the original axes. The second lands after the first, giving 2,
  // 3, a0; without the shift by axes already inserted, the order would be 3, 2, a0.
  ix.tile_axis_size = {{0, 2}, {0, 3}};
  const nc::BufferShape s = ix.output_shape(config(8));
  EXPECT_EQ(axes_of(s.in_slice_shape), (std::vector<std::string>{"tile_axis=2", "tile_axis=3", "a0=4"}));
  ix.tile_axis_size = {{2, 2}};  // position 2 of two axes does not exist
  EXPECT_NE(error_of([&] { ix.output_shape(config(8)); }), kNoError);
}

TEST(VectorRegisterFileIndexer, ByteOffsetIsTheBaseInBytes) {
  v::VectorRegisterFileIndexer ix = indexer({4});
  ix.sequencer.projection.set_base(100);
  // An Int32 element takes 4 bytes, so base 100 gives 400. The two bases below, 20000 (80000
  // bytes) and -1, must raise an error instead of returning an offset.
  EXPECT_EQ(ix.byte_offset(), 400);
  ix.sequencer.projection.set_base(20000);
  EXPECT_NE(error_of([&] { ix.byte_offset(); }), kNoError);
  ix.sequencer.projection.set_base(-1);
  EXPECT_NE(error_of([&] { ix.byte_offset(); }), kNoError);
}

// The tail split alone would accept 8 elements at access width 4, so this case is about the extent
// of the source and not about the output shape.
TEST(VectorRegisterFileIndexer, WalksBeyondTheSourceAreRefused) {
  // Eight elements per slice read from slices of four.
  EXPECT_NE(error_of([] { gather(indexer({8}), 4); }), kNoError);
}

TEST(VectorRegisterFileSequencer, ReadIndexersMustAgree) {
  v::VectorRegisterFileSequencer s;
  // With no read indexers there is nothing to take a shape or type from, so each accessor fails
  // with its own assertion text.
  EXPECT_EQ(error_of([&] { s.input_shape(); }), "assertion failed: !input_shapes.is_empty()");
  EXPECT_EQ(error_of([&] { s.output_shape(config(4)); }), "assertion failed: !output_shapes.is_empty()");
  EXPECT_EQ(error_of([&] { s.element_type(); }), "assertion failed: !element_types.is_empty()");
  // An empty entry reads nothing and takes no part in the agreement.
  using Some = v::option_vector_register_file_indexer::Some;
  s.read_indexer = {Some{indexer({4})}, v::option_vector_register_file_indexer::None{}, Some{indexer({4})}};
  EXPECT_EQ(s.read_indexers().size(), 2u);
  EXPECT_EQ(s.input_shape(), s.read_indexers()[0].input_shape());
  EXPECT_EQ(s.output_shape(config(4)), s.read_indexers()[0].output_shape(config(4)));
  EXPECT_EQ(s.element_type(), nc::ElementType::int32_unit_scale());

  // Differs from the first indexer in all three respects at once: the alignment changes the input
  // shape, the type changes the element type, and {2, 2} gives other output axes than {4} despite
  // the equal volume of 4.
  v::VectorRegisterFileIndexer other = indexer({2, 2});
  other.sequencer.source_shape.tail_shape_alignment = 8;
  other.sequencer.element_type = nc::ElementType::float32();
  // Index 2 counts the empty entry; in read_indexers() the same indexer is the second one.
  s.read_indexer[2] = Some{other};
  EXPECT_EQ(error_of([&] { s.input_shape(); }),
            "assertion failed: input_shapes.into_iter().all(|x| x == &input_shape)");
  EXPECT_EQ(error_of([&] { s.output_shape(config(4)); }),
            "assertion failed: output_shapes.into_iter().all(|x| x == output_shape)");
  EXPECT_EQ(error_of([&] { s.element_type(); }),
            "assertion failed: element_types.into_iter().all(|x| x == &element_type)");
  // A volume of 3 is not divisible by 4, so this indexer's own error comes out in place of the
  // agreement assertion.
  s.read_indexer[2] = Some{indexer({3})};
  EXPECT_EQ(error_of([&] { s.output_shape(config(4)); }), "invalid output tail shape");
}

TEST(VectorRegisterFileIndexer, DebugTextPrintsTheSequencerFirst) {
  const std::string text = npu_utils::debug_string(indexer({4}));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(text.rfind("VectorRegisterFileIndexer { sequencer: Sequencer { ", 0), 0u) << text;
  EXPECT_NE(text.find("indexer_module: Ostrel, read_mode: ContiguousRead, tile_axis_size: [] }"), std::string::npos)
      << text;
}
