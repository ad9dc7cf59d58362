// Compact forms of the adder-tree, vector-engine, vector-register-file and reduce-tree records.
#include <gtest/gtest.h>

#include "npu_ir/tu_ops/ostrel/global_adder_tree.h"
#include "npu_ir/tu_ops/vantorin/global_adder_tree.h"
#include "npu_ir/tu_ops/vantorin/local_vector_reduce_tree.h"
#include "npu_ir/tu_ops/vantorin/vector_engine.h"
#include "npu_ir/tu_ops/vantorin/vector_register_file.h"
#include "npu_utils/compact.h"

namespace nc = npu_ir_common;
namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace compact = npu_utils::compact;

namespace {

// Each of the three lists uses a different kind of tag and a different size (4, 3 and 8), so a
// decoder that mixed up the lists would yield an unequal shape.
nc::BufferShape some_shape() {
  return nc::BufferShape{nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("p"), 4)}),
                         nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label_stride("x", 2), 3)}),
                         nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::none(), 8)}), 8};
}

// T needs equality and debug text besides its compact form: the decoded value is compared with the
// original, and the record is printed when they differ.
template <class T>
void round_trips(const T& rec) {
  const auto bytes = compact::to_bytes(rec);
  EXPECT_EQ(compact::from_bytes<T>(bytes), rec) << npu_utils::debug_string(rec);
  // A cut form is refused, not misread.
  EXPECT_THROW(compact::from_bytes<T>(std::span(bytes).first(bytes.size() - 1)), compact::DecodeError);
}

}  // namespace

TEST(VectorRecordsCompact, EveryRecordRoundTrips) {
  v::GlobalAdderTree g;
  g.input_shape = some_shape();
  g.element_type = nc::ElementType::int32_unit_scale();
  g.contraction_mode = v::GatContractionMode::GatAddSat;
  g.num_contraction_axes = 1;
  g.promoted_axes = {0};
  // The promotion info, valid count, context and context id below are set to variants that carry a
  // payload where possible, so more than a bare variant index has to survive.
  g.promotion_info = v::gat_promotion_info::PartialBroadcast{{2}};
  g.valid_count = v::gat_valid_count::OriginalShape{nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("x"), 5)})};
  g.context = v::context::Sub{};
  g.context_id = v::context_id::Id{7};
  round_trips(g);

  o::GlobalAdderTree og;
  og.input_shape = some_shape();
  og.contraction_mode = o::ContractionMode::Max;
  og.promoted_axes = {0, 1};
  round_trips(og);

  v::VectorEngine e;
  e.input_shape = some_shape();
  e.operation = v::VectorEngineOp::BiasAdd;
  e.register_file = v::option_register_file::Some{some_shape(), nc::ElementType::int32_unit_scale()};
  // The negative lower bound checks that the sign survives.
  e.clip = v::option_clip::Some{-3, 9};
  e.quantization_parameters = v::option_quantization_parameters::Some{
      nc::ElementType::new_int8(1, 0.5), v::option_filter_element_type::Some{{nc::ElementType::new_int8(0, 2.0), nc::ElementType::float32()}},
      nc::ElementType::new_int8(-2, 0.25)};
  e.vantorin_alu = v::option_vantorin_alu::Some{v::VantorinIndexerAlu::ClipMax};
  e.group_size = 3;
  round_trips(e);

  v::VectorRegisterFileIndexer ix;
  ix.tile_axis_size = {{1, 2}};
  ix.sequencer.source_shape = some_shape();
  ix.indexer_module = v::VantorinIndexerAlu::FpDiv;
  ix.read_mode = v::IndexerReadMode::BroadcastRead;
  v::VectorRegisterFileSequencer s;
  // The list holds a filled entry followed by an empty one, so the decoder must read a variant
  // index for every entry rather than once for the list.
  s.read_indexer = {v::option_vector_register_file_indexer::Some{ix}, v::option_vector_register_file_indexer::None{}};
  s.write_indexer = v::option_vector_register_file_indexer::Some{ix};
  round_trips(s);

  v::LocalVectorReduceTree t;
  t.input_shape = some_shape();
  t.original_shape = nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("x"), 5)});
  t.contraction_mode = v::LocalVectorContractionMode::LvMin;
  round_trips(t);
}

TEST(VectorRecordsCompact, EnumsAreVariantIndexes) {
  // Everything but the mode stays at its default. The lists are then empty and take up only their
  // 8-byte lengths, which makes the offset of the mode a constant: 24 + 8 + 8 + 4 = 44.
  v::LocalVectorReduceTree t;
  t.contraction_mode = v::LocalVectorContractionMode::LvMax;
  const auto bytes = compact::to_bytes(t);
  // input_shape (3 empty lists and the alignment), original_shape, element type, then the mode.
  const std::size_t at = 3 * 8 + 8 + 8 + 4;
  // Asserted rather than expected, because the iterators below would otherwise run past the end of
  // a shorter form.
  ASSERT_GT(bytes.size(), at + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + 4), (std::vector<std::uint8_t>{2, 0, 0, 0}));
  // Only the low byte of the little-endian index changes, from 2 to 4. The length and all other
  // fields stay valid, so the refusal comes from the variant index itself.
  auto bad = bytes;
  bad[at] = 4;
  EXPECT_THROW(compact::from_bytes<v::LocalVectorReduceTree>(bad), compact::DecodeError);
}
