// Random second-generation vector-half records through their messages and their compact form:
// message sizes equal written lengths, compact sizes equal written lengths, and both forms read
// back to the same record.
#include <gtest/gtest.h>

#include <vector>

#include "npu_ir/tu_units/testing.h"
#include "npu_ir/vantorin_vector_proxy.h"
#include "npu_utils/compact.h"
#include "program_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace compact = npu_utils::compact;
namespace nc = npu_ir_common;
namespace v = tu_ops::vantorin;
using Bytes = std::vector<std::uint8_t>;
// The optional slot that holds a record of type T; default construction, as stage() below uses it,
// gives the form without a record.
template <class T>
using Stage = tu_ops::OptionStage<T>;

// Every method builds one record from the inherited random draws. The draws share one generator
// object, so adding, removing or reordering a draw changes the records built after it. Fields
// behind a coin() stay at their defaults when it fails, which puts both the absent and the present
// form through the round trip.
struct VectorRandom : mirror_testing::ProgramRandom {
  // Contexts travel only where the message carries them.
  v::ExecutionContext context() {
    if (coin()) return v::context::Sub{};
    return v::context::Main{coin()};
  }
  nc::TaggedShape tagged() {
    // Either a shape without axes or a single axis "x"; the 1 + keeps its size from being zero.
    return coin() ? nc::TaggedShape{} : nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("x"), 1 + below(9))});
  }
  v::GlobalAdderTree global_adder_tree() {
    v::GlobalAdderTree g;
    g.input_shape = shape();
    g.element_type = element_type();
    g.contraction_mode = pick<v::GatContractionMode>(5);
    g.num_contraction_axes = u64();
    g.promoted_axes = u32_list();
    if (coin()) g.promotion_info = v::gat_promotion_info::PartialBroadcast{u64_list()};
    if (coin()) g.valid_count = v::gat_valid_count::OriginalShape{tagged()};
    return g;
  }
  v::LocalVectorReduceTree local_vector_reduce_tree() {
    v::LocalVectorReduceTree t;
    t.input_shape = shape();
    t.original_shape = tagged();
    t.element_type = element_type();
    t.contraction_mode = pick<v::LocalVectorContractionMode>(4);
    return t;
  }
  v::VectorEngine vector_engine() {
    v::VectorEngine e;
    e.input_shape = shape();
    e.element_type = element_type();
    if (coin()) e.register_file = v::option_register_file::Some{shape(), element_type()};
    e.operation = pick<v::VectorEngineOp>(9);
    // The casts keep the low eight bits of a draw, so either bound can be negative (0xFF becomes
    // -1), and nothing orders the two: the first may exceed the second.
    if (coin()) e.clip = v::option_clip::Some{static_cast<std::int8_t>(rng()), static_cast<std::int8_t>(rng())};
    if (coin()) {
      // The filter is optional inside an optional, which gives three cases: no quantization
      // parameters, parameters without a filter, and parameters with a filter list.
      v::OptionFilterElementType filter;
      if (coin()) filter = v::option_filter_element_type::Some{list<nc::ElementType>([&] { return element_type(); })};
      e.quantization_parameters = v::option_quantization_parameters::Some{element_type(), filter, element_type()};
    }
    if (coin()) e.vantorin_alu = v::option_vantorin_alu::Some{pick<v::VantorinIndexerAlu>(19)};
    e.group_size = u64();
    e.context = context();
    return e;
  }
  v::VectorRegisterFileIndexer indexer() {
    v::VectorRegisterFileIndexer ix;
    if (coin()) ix.sequencer = tu_ops::testing::sequencer();
    // The count 19 also stands in vector_engine() for the same enum, so the two have to change
    // together.
    ix.indexer_module = pick<v::VantorinIndexerAlu>(19);
    ix.read_mode = pick<v::IndexerReadMode>(2);
    ix.tile_axis_size = list<v::TileAxisSize>([&] { return v::TileAxisSize{u64(), u64()}; });
    return ix;
  }
  v::OptionVectorRegisterFileIndexer option_indexer() {
    if (coin()) return v::option_vector_register_file_indexer::None{};
    return v::option_vector_register_file_indexer::Some{indexer()};
  }
  v::LoadRegisterFile load() {
    v::LoadRegisterFile l;
    l.fetch_network.input_shape = shape();
    l.fetch_network.element_type = element_type();
    l.fetch_network.words_per_packet = u64();
    l.fetch_network.flit_size = u64();
    l.fetch_network.feed_to_dpe = coin();
    auto& w = l.write_to_rf;
    w.register_file_type = pick<v::RegisterFileType>(2);
    w.source_shape = shape();
    w.element_type = element_type();
    w.data_offset = u64();
    w.rf_offset = u64();
    w.rf_size = u64();
    w.write_flits_per_period = u64();
    w.write_valid_flits_per_period = u64();
    w.flit_size = u64();
    // Two fixed bytes and one random byte: a present buffer has three bytes, and its content still
    // varies between records.
    if (coin()) l.buffer = tu_ops::OptionBuffer(nc::Storage::from_vec_u8({1, 2, static_cast<std::uint8_t>(rng())}));
    return l;
  }
  v::LoadTensorRegisterFile load_tensor() {
    // A braced list is evaluated left to right, so the draws happen in field order with any
    // compiler; arguments in parentheses would not guarantee that.
    return {load(), u64(), pick<v::RegAccessMode>(3), context()};
  }
  v::VectorRegisterFileUnit unit() {
    v::VectorRegisterFileUnit u;
    u.load_vector_register_file.load_register_file = load();
    // Entries of the read list are options themselves, so a None can sit between present indexers
    // and has to keep its position.
    u.vector_register_file_sequencer.read_indexer = list<v::OptionVectorRegisterFileIndexer>([&] { return option_indexer(); });
    u.vector_register_file_sequencer.write_indexer = option_indexer();
    return u;
  }
  // Calls make only when the stage is to be filled, so an empty stage uses up one coin and none of
  // the record's draws.
  template <class T, class F>
  Stage<T> stage(F&& make) {
    return coin() ? Stage<T>() : Stage<T>(make());
  }
};

// One record through both forms; ADD_FAILURE names the round on the first difference.
template <class T>
void round_trips(const T& record, int round) {
  using M = decltype(proxy::vantorin::to_mirror(T(record)));
  // The conversion gets a temporary copy, which leaves record whole for the compact checks further
  // down.
  const M msg = proxy::vantorin::to_mirror(T(record));
  const Bytes bytes = pb::encode_to_vec(msg);
  EXPECT_EQ(pb::encoded_len(msg), bytes.size()) << "round " << round;
  const T back = proxy::vantorin::from_mirror(std::optional<M>(pb::decode<M>(bytes)));
  const Bytes stored = compact::to_bytes(record);
  // Records are compared through their compact bytes, so T needs no equality operator. A mismatch
  // ends this call only; the test goes on with the next record.
  ASSERT_EQ(compact::to_bytes(back), stored) << "round " << round;
  EXPECT_EQ(pb::encode_to_vec(proxy::vantorin::to_mirror(T(back))), bytes) << "round " << round;
  npu_utils::compact::SizeCounter size;
  // The size is counted without writing anything and must agree with the length that to_bytes
  // really produced.
  compact::add_size(size, record);
  EXPECT_EQ(size.total(), stored.size()) << "round " << round;
  EXPECT_EQ(compact::to_bytes(compact::from_bytes<T>(stored)), stored) << "round " << round;
}

TEST(VantorinVectorMirror, RandomRoundTrip) {
  VectorRandom rnd;
  for (int round = 0; round < 200; ++round) {
    round_trips(rnd.stage<v::GlobalAdderTree>([&] { return rnd.global_adder_tree(); }), round);
    round_trips(rnd.stage<v::LocalVectorReduceTree>([&] { return rnd.local_vector_reduce_tree(); }), round);
    round_trips(rnd.stage<v::VectorEngine>([&] { return rnd.vector_engine(); }), round);
    round_trips(rnd.stage<v::LoadTensorRegisterFile>([&] { return rnd.load_tensor(); }), round);
    round_trips(rnd.stage<v::VectorRegisterFileUnit>([&] { return rnd.unit(); }), round);
    // Passed without a stage, so the indexer is also checked as a top-level record and not just
    // nested in unit().
    round_trips(rnd.indexer(), round);
  }
}

}  // namespace
}  // namespace npu_ir
