// The second generation's vector-half mirror: message and compact bytes, the defaults of absent
// parts and the failure chains of both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "npu_ir/operator_proxy.h"
#include "npu_ir/tu_units/testing.h"
#include "npu_ir/vantorin_vector_proxy.h"
#include "npu_utils/compact.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace compact = npu_utils::compact;
namespace nc = npu_ir_common;
namespace v = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;
using proxy::vantorin::from_mirror;
using proxy::vantorin::to_mirror;
using Bytes = std::vector<std::uint8_t>;
using npu_utils::testing::chain_of;
using Chain = std::vector<std::string>;
// Default-constructed it is a None stage; constructed from a T it is a Some holding that T. The
// tests use both forms.
template <class T>
using Stage = tu_ops::OptionStage<T>;

// The spaces around the colons are part of the error text, which the chains compare character for
// character.
const std::string kPath = "crate :: proxy :: tu_ops :: vantorin :: ";
const std::string kIntError = "out of range integral type conversion attempted";
// 0xff has its continuation bit set, so the varint runs off the end of the buffer and decoding
// fails. Chains that pass through it are compared by prefix, because their tail is the decoder's
// own wording.
const Bytes kBadBytes = {0xff};  // a key without its value

// One link of an error chain. Chains run from the outermost field or type to the innermost cause,
// so several of these usually precede one empty, invalid or kIntError text.
std::string failed(const std::string& name) { return "failed to convert `" + name + "`"; }
std::string empty(const std::string& type) { return "empty object `" + kPath + type + "`"; }
std::string invalid(const std::string& type) { return "invalid ident `" + kPath + type + "`"; }

// Lets an expected value splice computed byte strings between literal ones, in argument order and
// without separators.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each field set here has a value that shows up in the bytes: FpDiv is 15, BroadcastRead is 1, and
// the tile pairs are neither sorted nor equal, so a reordering would change the output.
v::VectorRegisterFileIndexer some_indexer() {
  v::VectorRegisterFileIndexer ix;
  ix.sequencer = tu_ops::testing::sequencer();
  ix.indexer_module = v::VantorinIndexerAlu::FpDiv;
  ix.read_mode = v::IndexerReadMode::BroadcastRead;
  ix.tile_axis_size = {{1, 2}, {0, 7}};
  return ix;
}

TEST(VantorinVectorMirror, MessageBytes) {
  using Ix = v::OptionVectorRegisterFileIndexer;
  v::VectorRegisterFileSequencer seq;
  // The first and third entries are equal, so a single encoded entry can serve for both places in
  // the expected bytes. The None between them shows whether an empty entry is dropped from the
  // repeated field.
  seq.read_indexer = {Ix(std::in_place_index<1>, some_indexer()), Ix{}, Ix(std::in_place_index<1>, some_indexer())};
  const vp::VectorRegisterFileSequencer seq_msg = to_mirror(seq);
  // Encoded by itself and spliced into the row below. That row therefore pins the framing and
  // order of the list, not the content of an indexer.
  const Bytes indexer_entry = pb::encode_to_vec(seq_msg.read_indexer[0]);

  // A Some whose indexer message is absent. It encodes as an empty member 2, which differs from
  // None as an empty member 1.
  vp::OptionVectorRegisterFileIndexer no_indexer = vp::OptionVectorRegisterFileIndexer::some({});
  vp::VectorRegisterFileIndexer broadcast;
  broadcast.read_mode = 1;

  const Bytes tree = pb::encode_to_vec(to_mirror(v::LocalVectorReduceTree{}));
  // Used as a protobuf length prefix. One byte is a complete varint only below 128, so this holds
  // just for short messages; a longer one would need a second length byte in the expected values.
  const auto len = [](const Bytes& b) { return static_cast<std::uint8_t>(b.size()); };
  v::LoadVectorRegisterFile load;
  const Bytes load_bytes = pb::encode_to_vec(to_mirror(load));
  struct Row {
    std::string what;
    Bytes actual;
    Bytes expected;
  };
  // A key byte is the field number times 8 plus the wire type: 0x0a is field 1 and 0x12 is field
  // 2, both length-delimited, and 0x18 is field 3 as a varint. A dual-channel Main is member 1
  // with two bytes, 08 01; without the flag the false value is omitted and the length is 0. In the
  // reduce tree row the outer length is the tree's size plus 2, for the inner key and length byte.
  const std::vector<Row> rows = {
      {"Main", pb::encode_to_vec(to_mirror(v::ExecutionContext{})), {0x0a, 0x00}},
      {"Main dual channel", pb::encode_to_vec(to_mirror(v::ExecutionContext{v::context::Main{true}})),
       {0x0a, 0x02, 0x08, 0x01}},
      {"Sub", pb::encode_to_vec(to_mirror(v::ExecutionContext{v::context::Sub{}})), {0x12, 0x00}},
      // None stages are member 1, never an absent field.
      {"no vector engine", pb::encode_to_vec(to_mirror(Stage<v::VectorEngine>{})), {0x0a, 0x00}},
      {"a default reduce tree", pb::encode_to_vec(to_mirror(Stage<v::LocalVectorReduceTree>{v::LocalVectorReduceTree{}})),
       cat({{0x12, static_cast<std::uint8_t>(tree.size() + 2), 0x0a, len(tree)}, tree})},
      // The middle read indexer keeps its place as member 1.
      {"read indexers", pb::encode_to_vec(seq_msg),
       cat({{0x0a, len(indexer_entry)}, indexer_entry, {0x0a, 0x02, 0x0a, 0x00},
            {0x0a, len(indexer_entry)}, indexer_entry, {0x12, 0x02, 0x0a, 0x00}})},
      {"Some without indexer", pb::encode_to_vec(no_indexer), {0x12, 0x00}},
      {"BroadcastRead", pb::encode_to_vec(broadcast), {0x18, 0x01}},
      {"ContiguousRead and Ostrel", pb::encode_to_vec(vp::VectorRegisterFileIndexer{}), {}},
      // A load without buffer writes the buffer's member 1; the fetch sequencer stays absent.
      {"load without buffer", Bytes(load_bytes.end() - std::min<std::size_t>(4, load_bytes.size()), load_bytes.end()),
       {0x22, 0x02, 0x0a, 0x00}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the label tells
  // which one failed.
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
  // The load row compares just the last four bytes, so the part in front of the buffer is checked
  // here on the message itself.
  EXPECT_FALSE(to_mirror(load).load_register_file->fetch_sequencer.has_value());

  // A vector engine without options writes every wrapper as a present member 1.
  const vp::VectorEngine engine = to_mirror(v::VectorEngine{});
  EXPECT_EQ(engine.register_file->inner->index(), 0u);
  EXPECT_EQ(engine.vantorin_alu->inner->index(), 0u);
  EXPECT_EQ(engine.clip->inner->index(), 0u);
  EXPECT_EQ(engine.quantization_parameters->inner->index(), 0u);
  EXPECT_EQ(engine.operation, 0);
  // ALU kind 0 is member 2, distinct from None; the clip bounds widen to int32.
  v::VectorEngine e;
  // Ostrel is 0, and proto3 omits a zero scalar. The Some is then an empty member 2, and only the
  // member number tells it apart from None.
  e.vantorin_alu = v::option_vantorin_alu::Some{v::VantorinIndexerAlu::Ostrel};
  // The two extremes of a signed byte, to show that the sign survives the widening.
  e.clip = v::option_clip::Some{-128, 127};
  // The filter is a Some with an empty list. Like ALU kind 0, it must come out as a present, empty
  // member 2 and not as None.
  e.quantization_parameters = v::option_quantization_parameters::Some{
      nc::ElementType::float32(), v::option_filter_element_type::Some{}, nc::ElementType::float32()};
  const vp::VectorEngine m = to_mirror(e);
  EXPECT_EQ(pb::encode_to_vec(*m.vantorin_alu), (Bytes{0x12, 0x00}));
  EXPECT_EQ(std::get<1>(*m.clip->inner).clip_min, -128);
  EXPECT_EQ(std::get<1>(*m.clip->inner).clip_max, 127);
  EXPECT_EQ(pb::encode_to_vec(*std::get<1>(*m.quantization_parameters->inner).filter_element_type), (Bytes{0x12, 0x00}));
}

// The stage and wrapper messages as the codec writes and merges them.
TEST(VantorinVectorMirror, StageMessages) {
  using Custom = proxy::operator_::CustomInner;
  proxy::operator_::BroadcastType custom0, custom_max;
  // Variant index 2 is field 3 on the wire, hence the key 0x1a.
  custom0.inner.emplace(std::in_place_index<2>, Custom{0});
  custom_max.inner.emplace(std::in_place_index<2>, Custom{0xffffffffu});
  vp::FeedBuffer sliding;
  // Presence alone is what counts here: the message holds only defaults, yet it must still be
  // written, as field 4 with length 0.
  sliding.sliding.emplace();
  vp::FeedBuffer shift;
  shift.initial_shift_dim = vp::OptionInitialShiftDim::none();
  vp::DotProductEngine row_major;
  // An explicit 0 equals an unset enum, so nothing is written for it.
  row_major.acc_major_mode = 0;
  vp::TensorRegisterFileSequencer int4;
  int4.int4_to_int8 = true;
  vp::LoadRegisterFile no_buffer;
  // Engages the buffer wrapper and selects its member 1, giving 0a 00 inside field 4.
  no_buffer.buffer.emplace().inner.emplace(std::in_place_index<0>);
  struct Row {
    std::string what;
    Bytes actual;
    Bytes expected;
  };
  // In the unpacked row, field 5 arrives as two single varints (key 0x28) and is written back as
  // one packed run (key 0x2a, length 2). In the wide row, 81 80 80 80 10 is 1 + 16 * 2^28 =
  // 4294967297, and its low 32 bits are 1. In the largest Custom, five varint bytes and the key
  // make the length 6.
  const std::vector<Row> rows = {
      {"Custom 0", pb::encode_to_vec(custom0), {0x1a, 0x00}},
      {"Custom 0xffffffff", pb::encode_to_vec(custom_max), {0x1a, 0x06, 0x08, 0xff, 0xff, 0xff, 0xff, 0x0f}},
      {"zero sliding", pb::encode_to_vec(sliding), {0x22, 0x00}},
      {"no initial shift", pb::encode_to_vec(shift), {0x42, 0x02, 0x0a, 0x00}},
      {"RowMajor without modes", pb::encode_to_vec(row_major), {}},
      {"int4_to_int8", pb::encode_to_vec(int4), {0x28, 0x01}},
      {"load without buffer", pb::encode_to_vec(no_buffer), {0x22, 0x02, 0x0a, 0x00}},
      {"zero register-file write", pb::encode_to_vec(vp::WriteToRegisterFile{}), {}},
      {"zero reduce tree", pb::encode_to_vec(vp::LocalVectorReduceTree{}), {}},
      {"empty register file", pb::encode_to_vec(vp::OptionRegisterFile::none()), {0x0a, 0x00}},
      // Packed and unpacked lists read alike; a 64-bit varint keeps its low 32 bits.
      {"unpacked tilings", pb::encode_to_vec(pb::decode<vp::FeedBuffer>(Bytes{0x28, 0x01, 0x28, 0x02})),
       {0x2a, 0x02, 0x01, 0x02}},
      {"wide promoted axis", pb::encode_to_vec(pb::decode<vp::GlobalAdderTree>(Bytes{0x28, 0x81, 0x80, 0x80, 0x80, 0x10})),
       {0x2a, 0x01, 0x01}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;

  // The member last seen wins; a member seen twice merges.
  EXPECT_EQ(pb::decode<proxy::operator_::BroadcastType>(Bytes{0x1a, 0x02, 0x08, 0x05, 0x0a, 0x00}).inner->index(), 0u);
  // Member 2 appears twice: the first holds an empty field 1, the feed buffer, the second an empty
  // field 3, the dot product engine. If the second replaced the first, the feed buffer would be
  // gone.
  const auto unit = pb::decode<vp::OptionOperationUnit>(Bytes{0x12, 0x02, 0x0a, 0x00, 0x12, 0x02, 0x1a, 0x00});
  const auto& stages = std::get<1>(*unit.inner);
  EXPECT_TRUE(stages.feed_buffer.has_value());
  EXPECT_TRUE(stages.dot_product_engine.has_value());
  EXPECT_FALSE(stages.tensor_register_file_sequencer.has_value());
  // A feed buffer sent as a varint is refused with its message and field.
  EXPECT_NE(npu_utils::testing::error_of<pb::DecodeError>(
                [] { pb::decode<vp::OptionOperationUnit>(Bytes{0x12, 0x02, 0x08, 0x00}); })
                .find("SomeInner.feed_buffer"),
            std::string::npos);
}

// Compact bytes carry no field numbers, so every field is written even when it is default, and
// position alone gives it meaning. Variant indexes take four little-endian bytes, counts and
// 64-bit values eight, a bool one. Moving, adding or removing a field changes the layout for all
// readers.
TEST(VantorinVectorMirror, CompactBytes) {
  const Bytes f32 = compact::to_bytes(nc::ElementType::float32());
  // Four zero bytes serve mostly as variant index 0, eight as an empty list's count or a zero
  // 64-bit value.
  const Bytes zeros4(4, 0), zeros8(8, 0);
  const Bytes empty_shape(32, 0);  // three zero counts, zero alignment
  v::GlobalAdderTree gat;
  gat.contraction_mode = v::GatContractionMode::GatAddSat;
  // Variant 1 followed by its list: index 1, count 2, then 1 and 3 as 64-bit values.
  gat.promotion_info = v::gat_promotion_info::PartialBroadcast{{1, 3}};
  // A Main context takes five bytes, the variant index and the flag, so the dual channel shows up
  // as 0, 0, 0, 0, 1.
  gat.context = v::context::Main{true};
  struct Row {
    std::string what;
    Bytes actual;
    Bytes expected;
  };
  // A clip bound takes one signed byte here, so -1 is 0xff, while the message form widens it to
  // int32. A Some list writes its variant index, then its count, then the elements: two filter
  // types give 1, 2, f32, f32. In the indexer row, 15 is FpDiv and 1 BroadcastRead, followed by
  // count 2 and the pairs (1, 2) and (0, 7).
  const std::vector<Row> rows = {
      {"default adder tree", compact::to_bytes(v::GlobalAdderTree{}),
       cat({empty_shape, f32, zeros4, zeros8, zeros8, zeros4, zeros4, {0, 0, 0, 0, 0}, zeros4})},
      {"GatAddSat, PartialBroadcast [1, 3], Main dual channel", compact::to_bytes(gat),
       cat({empty_shape, f32, {4, 0, 0, 0}, zeros8, zeros8, {1, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0},
            {1, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0}, zeros4, {0, 0, 0, 0, 1}, zeros4})},
      {"default vector engine", compact::to_bytes(v::VectorEngine{}),
       cat({empty_shape, f32, zeros4, zeros4, zeros4, zeros4, zeros4, zeros8, {0, 0, 0, 0, 0}, zeros4})},
      {"clip Some(-1, 5)", compact::to_bytes(v::OptionClip{v::option_clip::Some{-1, 5}}),
       {1, 0, 0, 0, 0xff, 0x05}},
      {"clip None", compact::to_bytes(v::OptionClip{}), zeros4},
      {"filter types [Float32, Float32]",
       compact::to_bytes(v::OptionFilterElementType{
           v::option_filter_element_type::Some{{nc::ElementType::float32(), nc::ElementType::float32()}}}),
       cat({{1, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}, f32, f32})},
      {"no indexer", compact::to_bytes(v::OptionVectorRegisterFileIndexer{}), zeros4},
      {"BroadcastRead", compact::to_bytes(v::IndexerReadMode::BroadcastRead), {1, 0, 0, 0}},
      // The indexer's fields in declaration order: the sequencer first, the tile sizes last.
      {"indexer", compact::to_bytes(some_indexer()),
       cat({compact::to_bytes(some_indexer().sequencer), {15, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0},
            {1, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}, zeros8, {7, 0, 0, 0, 0, 0, 0, 0}})},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;

  // 18 is the last valid index and 19 the first refused one, so a change in the number of ALU
  // kinds shows up here.
  EXPECT_EQ(compact::from_bytes<v::VantorinIndexerAlu>(Bytes{18, 0, 0, 0}), v::VantorinIndexerAlu::ClipMax);
  EXPECT_EQ(npu_utils::testing::error_of([] { compact::from_bytes<v::VantorinIndexerAlu>(Bytes{19, 0, 0, 0}); }),
            "invalid value: integer `19`, expected variant index 0 <= i < 19");
  // Three bytes cannot fill a four-byte index. Only the presence of an error is checked, not its
  // text.
  EXPECT_NE(npu_utils::testing::error_of([] { compact::from_bytes<v::VantorinIndexerAlu>(Bytes{1, 0, 0}); }),
            npu_utils::testing::kNoError);
}

TEST(VantorinVectorMirror, DefaultsOfAbsentParts) {
  // Comparing compact bytes covers the whole value at once, since that form writes default fields
  // too.
  EXPECT_EQ(compact::to_bytes(from_mirror(std::optional<vp::GlobalAdderTree>{})),
            compact::to_bytes(v::GlobalAdderTree{}));
  // Empty messages: the first variant of every enum, no sub-records, contexts Main and Random.
  const v::GlobalAdderTree gat = from_mirror(vp::GlobalAdderTree{});
  EXPECT_EQ(gat.contraction_mode, v::GatContractionMode::GatAdd);
  EXPECT_TRUE(gat.promoted_axes.empty());
  EXPECT_EQ(gat.promotion_info.index(), 0u);
  EXPECT_EQ(gat.valid_count.index(), 0u);
  const v::VectorEngine engine = from_mirror(vp::VectorEngine{});
  EXPECT_EQ(compact::to_bytes(engine), compact::to_bytes(v::VectorEngine{}));

  // Wide 32-bit values stay unsigned.
  vp::GlobalAdderTree wide;
  // 2^32 - 1 is the largest value the message can hold. Read through a signed type, it would turn
  // into -1 and then into a huge 64-bit number.
  wide.promoted_axes = {4294967295u};
  EXPECT_EQ(from_mirror(wide).promoted_axes, (std::vector<std::uint64_t>{4294967295u}));

  // Optional stages: absent and member 1 are None, a Some without message the default stage.
  EXPECT_FALSE(from_mirror(std::optional<vp::OptionVectorEngine>{}).has_value());
  // An explicit None and an absent wrapper give the same result, though they differ on the wire.
  EXPECT_FALSE(from_mirror(vp::OptionVectorEngine::none()).has_value());
  const auto stage = from_mirror(vp::OptionVectorEngine::some({}));
  ASSERT_TRUE(stage.has_value());
  EXPECT_EQ(compact::to_bytes(*stage), compact::to_bytes(v::VectorEngine{}));
  // A tensor-register-file load stored as Some without message writes the whole register file.
  const auto load = from_mirror(vp::OptionLoadTensorRegisterFile::some({}));
  // The default of the stage is not what a message of zeros means. With the nested message absent
  // the mode is Full; with an empty message present, mode 0 is read as FirstHalf. Treating the two
  // cases alike would change which part of the register file is written.
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->reg_write_mode, v::RegAccessMode::Full);
  EXPECT_EQ(from_mirror(vp::LoadTensorRegisterFile{}).reg_write_mode, v::RegAccessMode::FirstHalf);

  // Read indexers: a member-less entry is an empty entry; Some without indexer the default one.
  vp::VectorRegisterFileSequencer seq;
  EXPECT_TRUE(from_mirror(seq).read_indexer.empty());
  EXPECT_EQ(from_mirror(seq).write_indexer.index(), 0u);
  // One entry of each kind: a Some without its message, a wrapper without a member, and an
  // explicit None.
  seq.read_indexer = {vp::OptionVectorRegisterFileIndexer::some({}), vp::OptionVectorRegisterFileIndexer{},
                      vp::OptionVectorRegisterFileIndexer::none()};
  const v::VectorRegisterFileSequencer back = from_mirror(seq);
  // Fatal on mismatch, because the lines below index all three entries.
  ASSERT_EQ(back.read_indexer.size(), 3u);
  EXPECT_EQ(compact::to_bytes(back.read_indexer[0]),
            compact::to_bytes(v::OptionVectorRegisterFileIndexer{v::option_vector_register_file_indexer::Some{}}));
  // The member-less entry becomes None but keeps its place, so later entries do not shift.
  EXPECT_EQ(back.read_indexer[1].index(), 0u);
  EXPECT_EQ(back.read_indexer[2].index(), 0u);
  // The same member-less wrapper that the read list accepts is refused as the write indexer.
  // Leaving the field out altogether is fine and gives None, as checked above.
  seq.write_indexer = vp::OptionVectorRegisterFileIndexer{};
  EXPECT_EQ(chain_of([&] { from_mirror(seq); }),
            (Chain{failed("write_indexer"), empty("OptionVectorRegisterFileIndexer")}));

  // A message with only tile sizes: empty sequencer, Ostrel, ContiguousRead, sizes in order.
  vp::VectorRegisterFileIndexer tiles;
  // The axis indexes descend, 3 before 1, so a conversion that sorted the pairs would be noticed.
  tiles.tile_axis_size = {{3, 4}, {1, 2}};
  const v::VectorRegisterFileIndexer ix = from_mirror(tiles);
  EXPECT_EQ(ix.indexer_module, v::VantorinIndexerAlu::Ostrel);
  EXPECT_EQ(ix.read_mode, v::IndexerReadMode::ContiguousRead);
  ASSERT_EQ(ix.tile_axis_size.size(), 2u);
  EXPECT_EQ(ix.tile_axis_size[0].index, 3u);
  EXPECT_EQ(ix.tile_axis_size[1].size, 2u);
}

TEST(VantorinVectorMirror, ReadFailures) {
  vp::GlobalAdderTree gat;
  // Enums travel as signed 32-bit integers, so the range check has to hold at both ends: 5 is one
  // past the last mode, -1 lies below the first.
  for (std::int32_t mode : {5, -1}) {
    gat.contraction_mode = mode;
    EXPECT_EQ(chain_of([&] { from_mirror(gat); }), (Chain{failed("contraction_mode"), invalid("GatContractionMode")}));
  }
  gat = {};
  // 4 is the last valid mode, so the failure that remains is the present but member-less
  // promotion_info.
  gat.contraction_mode = 4;
  gat.promotion_info = vp::GatPromotionInfo{};
  EXPECT_EQ(chain_of([&] { from_mirror(gat); }), (Chain{failed("promotion_info"), empty("GatPromotionInfo")}));
  // An absent promotion_info reads as its default, which leaves valid_count as the only part that
  // can fail.
  gat.promotion_info.reset();
  gat.valid_count.emplace().inner.emplace(std::in_place_index<1>, vp::GatValidCount::OriginalShapeInner{kBadBytes});
  const Chain valid = chain_of([&] { from_mirror(gat); });
  // Guards the iterator arithmetic below and requires at least one more link, the cause, whose
  // wording is not compared.
  ASSERT_GE(valid.size(), 4u);
  EXPECT_EQ(Chain(valid.begin(), valid.begin() + 3),
            (Chain{failed("valid_count"), failed(kPath + "GatValidCount"), failed("shape")}));

  vp::LocalVectorReduceTree lvrt;
  // 4 is refused here although the global adder tree accepts it: the two contraction modes are
  // separate enums with different ranges.
  lvrt.contraction_mode = 4;
  EXPECT_EQ(chain_of([&] { from_mirror(lvrt); }),
            (Chain{failed("contraction_mode"), invalid("LocalVectorContractionMode")}));

  // spoil damages a default engine message, and chain is the complete expected error, outermost
  // link first.
  struct EngineCase {
    std::string what;
    std::function<void(vp::VectorEngine&)> spoil;
    Chain chain;
  };
  using Quant = vp::OptionQuantizationParameters;
  // A clip bound must fit a signed byte, so 200 and -129 both fail. The second case breaks both
  // bounds, and the chain names clip_min, which fixes the order of the checks. A wrapper that is
  // absent means None, but one that is present without a member is an error. In the ALU case
  // vantorin_alu occurs twice: first as the engine's field, then as the field inside the wrapper.
  const std::vector<EngineCase> engine_cases = {
      {"clip_max 200", [](vp::VectorEngine& m) { m.clip = vp::OptionClip::some({0, 200}); },
       {failed("clip"), failed(kPath + "OptionClip"), failed("clip_max"), kIntError}},
      {"clip_min checked first", [](vp::VectorEngine& m) { m.clip = vp::OptionClip::some({-129, 300}); },
       {failed("clip"), failed(kPath + "OptionClip"), failed("clip_min"), kIntError}},
      {"operation 9", [](vp::VectorEngine& m) { m.operation = 9; }, {failed("operation"), invalid("VectorEngineOp")}},
      {"quantization without member", [](vp::VectorEngine& m) { m.quantization_parameters = Quant{}; },
       {failed("quantization_parameters"), empty("OptionQuantizationParameters")}},
      {"filter wrapper without member",
       [](vp::VectorEngine& m) {
         m.quantization_parameters = Quant::some({{}, vp::OptionFilterElementType{}, {}});
       },
       {failed("quantization_parameters"), failed(kPath + "OptionQuantizationParameters"), failed("filter_element_type"),
        empty("OptionFilterElementType")}},
      {"ALU 19", [](vp::VectorEngine& m) { m.vantorin_alu = vp::OptionVantorinAlu::some({19}); },
       {failed("vantorin_alu"), failed(kPath + "OptionVantorinAlu"), failed("vantorin_alu"),
        invalid("VantorinIndexerAlu")}},
      {"register file without member", [](vp::VectorEngine& m) { m.register_file = vp::OptionRegisterFile{}; },
       {failed("register_file"), empty("OptionRegisterFile")}},
  };
  for (const EngineCase& c : engine_cases) {
    // A fresh message for each case keeps one case's damage out of the next.
    vp::VectorEngine m;
    c.spoil(m);
    EXPECT_EQ(chain_of([&] { from_mirror(m); }), c.chain) << c.what;
  }
  vp::VectorEngine bounds;
  // The limits themselves are accepted, the counterpart of the clip cases above.
  bounds.clip = vp::OptionClip::some({-128, 127});
  EXPECT_EQ(std::get<v::option_clip::Some>(from_mirror(bounds).clip).clip_min, -128);

  // The second of three filter types is malformed: the first is discarded with the record.
  const Bytes f32 = nc::ElementType::float32().to_proto_bytes();
  vp::VectorEngine filters;
  filters.quantization_parameters =
      Quant::some({{}, vp::OptionFilterElementType::some({{f32, kBadBytes, f32}}), {}});
  const Chain filter_chain = chain_of([&] { from_mirror(filters); });
  // Five links are compared; the sixth or later ones come from decoding the element type.
  ASSERT_GE(filter_chain.size(), 6u);
  EXPECT_EQ(Chain(filter_chain.begin(), filter_chain.begin() + 5),
            (Chain{failed("quantization_parameters"), failed(kPath + "OptionQuantizationParameters"),
                   failed("filter_element_type"), failed(kPath + "OptionFilterElementType"), failed("element_type")}));

  vp::VectorRegisterFileIndexer ix;
  ix.indexer_module = 18;
  EXPECT_EQ(from_mirror(ix).indexer_module, v::VantorinIndexerAlu::ClipMax);
  for (std::int32_t alu : {19, -1}) {
    ix.indexer_module = alu;
    EXPECT_EQ(chain_of([&] { from_mirror(ix); }), (Chain{failed("indexer_module"), invalid("VantorinIndexerAlu")}));
  }
  // Back to a valid ALU kind, so that read_mode is the only fault. This broken ix is used again in
  // both lists below.
  ix.indexer_module = 0;
  ix.read_mode = 2;
  EXPECT_EQ(chain_of([&] { from_mirror(ix); }), (Chain{failed("read_mode"), invalid("IndexerReadMode")}));

  // The read list is converted first, and both lists name the wrapper and the indexer.
  vp::VectorRegisterFileSequencer seq;
  // The valid None in front shows that conversion goes on past the first entry. The chain names
  // the list but not the position of the failing entry.
  seq.read_indexer = {vp::OptionVectorRegisterFileIndexer::none(), vp::OptionVectorRegisterFileIndexer::some({ix})};
  // Both lists hold the same fault, so the first link tells which one was converted first.
  seq.write_indexer = vp::OptionVectorRegisterFileIndexer::some({ix});
  const Chain tail = {failed(kPath + "OptionVectorRegisterFileIndexer"), failed("indexer"), failed("read_mode"),
                      invalid("IndexerReadMode")};
  Chain read_chain = {failed("read_indexer")};
  read_chain.insert(read_chain.end(), tail.begin(), tail.end());
  EXPECT_EQ(chain_of([&] { from_mirror(seq); }), read_chain);
  // Removes the broken entry and leaves the None, so that the write indexer's failure can surface.
  // seq stays in this state for the unit test further down.
  seq.read_indexer.pop_back();
  Chain write_chain = {failed("write_indexer")};
  write_chain.insert(write_chain.end(), tail.begin(), tail.end());
  EXPECT_EQ(chain_of([&] { from_mirror(seq); }), write_chain);

  // Loads: the write mode of a tensor-register-file load, and a stage below its wrapper.
  vp::LoadTensorRegisterFile trf;
  trf.reg_write_mode = 3;
  EXPECT_EQ(chain_of([&] { from_mirror(trf); }), (Chain{failed("reg_write_mode"), invalid("RegAccessMode")}));
  // The wrapper is converted directly, not as a field of another message, so the chain begins with
  // its type instead of a field name.
  EXPECT_EQ(chain_of([&] { from_mirror(vp::OptionLoadTensorRegisterFile::some({trf})); }),
            (Chain{failed(kPath + "OptionLoadTensorRegisterFile"), failed("load_tensor_register_file"),
                   failed("reg_write_mode"), invalid("RegAccessMode")}));
  vp::LoadVectorRegisterFile vrf;
  // Engages two nested messages and spoils only the innermost enum. Everything else stays absent
  // and reads as default, so the chain has to lead to write_to_rf.
  vrf.load_register_file.emplace().write_to_rf.emplace().register_file_type = 2;
  const Chain vrf_chain = chain_of([&] { from_mirror(vrf); });
  ASSERT_GE(vrf_chain.size(), 2u);
  EXPECT_EQ(Chain(vrf_chain.begin(), vrf_chain.begin() + 2), (Chain{failed("load_register_file"), failed("write_to_rf")}));

  // Relies on seq still holding the broken write indexer. The other stage is absent and causes no
  // failure.
  vp::OptionVectorRegisterFileUnit unit = vp::OptionVectorRegisterFileUnit::some({std::nullopt, seq});
  const Chain unit_chain = chain_of([&] { from_mirror(unit); });
  ASSERT_GE(unit_chain.size(), 3u);
  EXPECT_EQ(Chain(unit_chain.begin(), unit_chain.begin() + 3),
            (Chain{failed(kPath + "OptionVectorRegisterFileUnit"), failed("vector_register_file_sequencer"),
                   failed("write_indexer")}));
  EXPECT_EQ(chain_of([] { from_mirror(vp::OptionVectorRegisterFileUnit{}); }),
            (Chain{empty("OptionVectorRegisterFileUnit")}));
}

// Fields without a message form are refused unless default, never dropped; narrowing is checked.
TEST(VantorinVectorMirror, WriteFailures) {
  // Follows the field's name in the innermost link of each chain below.
  const std::string unstored = " has no protobuf form: only its default can be written";
  v::GlobalAdderTree gat;
  gat.context = v::context::Sub{};
  EXPECT_EQ(chain_of([&] { to_mirror(gat); }), (Chain{failed("context"), "context" + unstored}));
  // Main is the default variant, but the flag is not the default. The comparison therefore covers
  // the whole value, not just the variant index.
  gat.context = v::context::Main{true};
  EXPECT_EQ(chain_of([&] { to_mirror(gat); }), (Chain{failed("context"), "context" + unstored}));
  // Each fault is put back before the next one is set, so that every chain has a single cause.
  gat.context = {};
  // An id of 0 is still an id and not the default, so it is refused like any other.
  gat.context_id = v::context_id::Id{0};
  EXPECT_EQ(chain_of([&] { to_mirror(gat); }), (Chain{failed("context_id"), "context_id" + unstored}));
  gat.context_id = {};
  // 2^32 is one more than the message's 32-bit axis can hold. Cut to its low bits it would
  // silently become axis 0.
  gat.promoted_axes = {4294967296u};
  EXPECT_EQ(chain_of([&] { to_mirror(gat); }), (Chain{failed("promoted_axes"), kIntError}));

  v::LocalVectorReduceTree lvrt;
  lvrt.context_id = v::context_id::Id{3};
  // Writing through the stage puts the wrapper's field name in front of the tree's own failure.
  EXPECT_EQ(chain_of([&] { to_mirror(Stage<v::LocalVectorReduceTree>(lvrt)); }),
            (Chain{failed("local_vector_reduce_tree"), failed("context_id"), "context_id" + unstored}));

  // The vector engine carries its context but not its context id.
  v::VectorEngine e;
  e.context = v::context::Sub{};
  // Sub is member 2 with no content.
  EXPECT_EQ(pb::encode_to_vec(*to_mirror(e).context), (Bytes{0x12, 0x00}));
  // The Sub context is still set and passes, which leaves the id as the only fault.
  e.context_id = v::context_id::Id{1};
  EXPECT_EQ(chain_of([&] { to_mirror(e); }), (Chain{failed("context_id"), "context_id" + unstored}));
}

}  // namespace
}  // namespace npu_ir
