// ScatterElements and the ScatterND rewrite into Slice and Concatenation pieces.
#include <gtest/gtest.h>

#include "convert_fixture.h"
#include "../src/converters/scatter_order.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

// Checks how scatter nodes are converted: ScatterElements is refused with a reason that depends on
// the architecture, while ScatterND with constant indices is rewritten into slices of the data and
// the updates that one concatenation joins. The tests follow the generated operators through their
// tensor indices to prove which source each piece comes from and in which order. Other cases pin
// the shape errors, the limits of the plan search and the quantized form. The last two tests call
// the search's helper functions directly, without a model.
std::string kind_name() { return std::string(npu_config::debug_text(npu_config::global_config().architecture_kind())); }

TEST(ConvertScatterElements, SecondGenerationOnly) {
  auto scatter = [](std::vector<AttributeProto> attrs) {
    return one_node(node("ScatterElements", {"D", "I", "U"}, {"Y"}, std::move(attrs)),
                    {vi("D", kFloat, {2, 3, 4}), vi("I", kInt64, {2, 3, 1}), vi("U", kFloat, {2, 3, 1})},
                    {vi("Y", kFloat, {2, 3, 4})});
  };
  // The "max" reduction is a format error on the other architecture, so this text also shows that
  // the architecture is judged before the attributes.
  if (!on_vantorin()) {
    EXPECT_EQ(outcome(scatter({attr_s("reduction", "max")})),
              "refused: 'ScatterElements' cannot be accelerated by " + kind_name() + " yet");
    return;
  }
  // The host executor does not compute it: on the NPU every run failed ("not yet implemented:
  // ScatterElements", naming no ONNX node), so it stays with ONNX Runtime.
  EXPECT_EQ(outcome(scatter({attr_i("axis", -1), attr_s("reduction", "add")})),
            "refused: 'ScatterElements' cannot be accelerated yet");
  // For rank 3 the axis becomes -4 + 3 = -1, which no unsigned axis can hold.
  EXPECT_EQ(outcome(scatter({attr_i("axis", -4)})), "error: out of range integral type conversion attempted");
  // The attribute error wins over the general refusal, so attributes are checked first.
  EXPECT_EQ(outcome(scatter({attr_s("reduction", "max")})), "format: ScatterElements.reduction: max");
}

// Only the indices are an initializer; data and updates are graph inputs. The last entry of idims
// is k, the number of leading data axes that one index tuple addresses.
ModelProto scatter_nd(std::vector<std::int64_t> data, std::vector<std::int64_t> idims, std::vector<std::int64_t> indices,
                      std::vector<std::int64_t> updates, std::int64_t opset = 13) {
  auto dims = [](const std::vector<std::int64_t>& v) { return std::vector<Dim>(v.begin(), v.end()); };
  return one_node(node("ScatterND", {"D", "I", "U"}, {"Y"}), {vi("D", kFloat, dims(data)), vi("U", kFloat, dims(updates))},
                  {vi("Y", kFloat, dims(data))}, {init_i64("I", idims, indices)}, opset);
}

// Keeps the operators' order, so a comparison covers the sequence as well as the kinds.
std::vector<std::string> kinds(const Converted& r) {
  std::vector<std::string> out;
  for (const auto& op : r.ops) out.emplace_back(op.option.variant_name());
  return out;
}

TEST(ConvertScatterND, RowsReplacedBySlicesAndOneConcatenation) {
  // With k = 1 the two index tuples name whole rows: update 0 replaces row 1 and update 1 replaces
  // row 3.
  ModelProto m = scatter_nd({5, 4}, {2, 1}, {1, 3}, {2, 4});
  Converted r = convert_last(m);
  using S = std::vector<std::string>;
  // Update rows 0 and 1, data rows 0, 2 and 4, joined along axis 0, then the output.
  EXPECT_EQ(kinds(r), (S{"Slice", "Slice", "Slice", "Slice", "Slice", "Concatenation", "Noop"}));
  const auto* cat = r.ops[5].option.get_if<op::Concatenation>();
  ASSERT_EQ(cat->inputs.size(), 5u);
  std::vector<std::uint64_t> rows;
  for (TensorIndex t : cat->inputs) rows.push_back(r.tensors.at(t.index()).shape().sizes()[0]);
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(r.tensors.at(cat->output.index()).shape().sizes(), (std::vector<std::uint64_t>{5, 4}));
  // Pieces come from data, update 0, data, update 1, data in that order.
  const TensorIndex data = index_of(m, "D"), updates = index_of(m, "U");
  std::vector<TensorIndex> sources;
  // The slices are not emitted in concatenation order, so each joined tensor is matched to the
  // slice that writes it. An input without such a slice adds nothing and the comparison below
  // fails.
  for (TensorIndex t : cat->inputs) {
    for (const auto& op : r.ops) {
      if (const auto* s = op.option.get_if<op::Slice>(); s && s->output == t) sources.push_back(s->input);
    }
  }
  EXPECT_EQ(sources, (std::vector<TensorIndex>{data, updates, data, updates, data}));
  // The Noop hands the joined tensor over to the index that the graph already uses for Y.
  const auto* noop = r.ops.back().option.get_if<op::Noop>();
  EXPECT_EQ(noop->output, index_of(m, "Y"));
  EXPECT_EQ(noop->input, cat->output);
  for (const auto& op : r.ops) EXPECT_EQ(op.name, "");
}

TEST(ConvertScatterND, UntouchedRowsTravelAsOnePiece) {
  // Rows 1 and 2 come from the updates (at the root each update row is a piece of its own);
  // the untouched rows 3 and 4 are one data slice.
  Converted r = convert_last(scatter_nd({5, 4}, {2, 1}, {1, 2}, {2, 4}));
  // The concatenation stands just before the closing Noop, hence the second to last position.
  const auto* cat = r.ops.at(r.ops.size() - 2).option.get_if<op::Concatenation>();
  ASSERT_NE(cat, nullptr);
  std::vector<std::uint64_t> rows;
  for (TensorIndex t : cat->inputs) rows.push_back(r.tensors.at(t.index()).shape().sizes()[0]);
  // Data row 0, the two update rows, then data rows 3 and 4 together: 1 + 1 + 1 + 2 = 5 rows.
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 1, 1, 2}));
}

TEST(ConvertScatterND, ReshapedUpdatesAndNegativeIndices) {
  // With k = 2 each tuple names a single element, (0, 1) and (2, 3), so the updates are just two
  // scalars.
  Converted r = convert_last(scatter_nd({4, 6}, {2, 2}, {0, 1, 2, 3}, {2}));
  ASSERT_FALSE(r.ops.empty());
  const auto* reshape = r.ops[0].option.get_if<op::Reshape>();
  ASSERT_NE(reshape, nullptr);
  // The two scalars are reshaped to [1, 2], which has the rank of the data they are joined with.
  EXPECT_EQ(r.tensors.at(reshape->output.index()).shape().sizes(), (std::vector<std::uint64_t>{1, 2}));
  // Index -1 means row -1 + 5 = 4; the rows may also come in descending order.
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {-1, 0}, {2, 4})), "ok");
  // -6 + 5 = -1 is the first value below the range, and 5 in the next case the first one above it.
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {-6, 0}, {2, 4})), "format: ScatterND: start(-6) + size(5) is under 0");
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {5, 0}, {2, 4})), "format: ScatterND: start(5) is beyond size(5)");
}

TEST(ConvertScatterND, ShapeErrorsAndRefusals) {
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {1, 3}, {2, 3})),
            "format: Scatternd: partial update_slice shape([3]) is not equal to partial input_slice shape([4])");
  // The required updates rank is 2 + 2 - 1 - 1 = 2, but three dimensions are given.
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {1, 3}, {2, 4, 1})),
            "format: Scatternd: updates_ndim(3) is not equal to (indices_ndim(2) + input_ndim(2) - k(1) - 1)");
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {3, 1}, {1, 3, 4}, {2, 4})),
            "format: Scatternd: update_slice index shape([2]) is not equal to indices index shape([3])");
  // This and the following case pin the boundary: 16 is refused, 15 still converts.
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {1, 3}, {2, 4}, 16)),
            "refused: ScatterND: onnx opset version(16) is higher than or equal to 16");
  EXPECT_EQ(outcome(scatter_nd({5, 4}, {2, 1}, {1, 3}, {2, 4}, 15)), "ok");
  ModelProto computed = one_node(node("ScatterND", {"D", "I", "U"}, {"Y"}),
                                 {vi("D", kFloat, {5, 4}), vi("I", kInt64, {2, 1}), vi("U", kFloat, {2, 4})},
                                 {vi("Y", kFloat, {5, 4})});
  EXPECT_EQ(outcome(computed), "refused: Scatternd: indices is not initializer");
}

TEST(ConvertScatterND, PlanSearchIsBounded) {
  // Nine index axes (updates reshaped to nine grid axes) would mean 9! x 9! axis orders: refused at once, the node runs on the host.
  std::vector<std::int64_t> data(9, 2), idx(9, 0);
  // One tuple of nine indices addresses one element, so the updates are a scalar with an empty
  // shape. 9! is 362880, and its square is about 1.3 * 10^11 orders.
  ModelProto many = scatter_nd(data, {9}, idx, {});
  EXPECT_EQ(outcome(many), "refused: Scatternd: the plan search over 9 and 9 index axes exceeds its bound");
  // Huge axes exhaust the work budget instead of allocating trees for them.
  ModelProto huge = scatter_nd({1 << 25, 1}, {1, 1}, {3}, {1, 1});
  EXPECT_EQ(outcome(huge), "refused: Scatternd: the plan search exceeds its work bound");
}

TEST(ConvertScatterND, QuantizedResultKeepsItsElementType) {
  ModelProto m = model({.nodes = {node("ScatterND", {"D", "I", "U"}, {"Y"}), node("QuantizeLinear", {"Y", "s", "z"}, {"q"})},
                        .inputs = {vi("D", kFloat, {5, 4}), vi("U", kFloat, {2, 4})},
                        .outputs = {vi("q", kInt8, {5, 4})},
                        .initializers = {init_i64("I", {2, 1}, {1, 3}), init_f("s", {}, {0.5f}),
                                         init_i("z", kInt8, {}, {0})}});
  // The converter is called by hand because the node under test is the first of the graph, with
  // the QuantizeLinear after it.
  OnnxImportContext ctx = prepare_onnx_model(m);
  std::vector<Tensor> tensors;
  // The table must follow the order of value_infos, since a TensorIndex is used as a position in
  // it.
  for (std::size_t j = 0; j < ctx.value_infos.size(); ++j) tensors.push_back(ctx.convert_onnx_tensor(TensorIndex(j)));
  ConvertArgs args{ctx, ctx.graph().node[0], tensors, 0};
  auto ops = find_converter("ScatterND")->convert(args);
  // Guards the fixed positions read below.
  ASSERT_GE(ops.size(), 4u);
  // Data and updates are each quantized first, so the pieces are moved in the element type of q.
  EXPECT_NE(ops[0].option.get_if<op::Quantize>(), nullptr);
  EXPECT_NE(ops[1].option.get_if<op::Quantize>(), nullptr);
  EXPECT_EQ(tensors.at(ops[0].option.get_if<op::Quantize>()->output.index()).element_type(),
            tensors.at(ctx.find_tensor_value_info("q").index()).element_type());
  // A Dequantize before the last operator turns the joined result back into what the
  // QuantizeLinear node expects to read.
  EXPECT_NE(ops[ops.size() - 2].option.get_if<op::Dequantize>(), nullptr);
}

// The plan search prefers index lists with the longest run of +1 steps that a different step
// closes.
TEST(ScatterPlanOrder, RunLengthCountsClosedRunsOnly) {
  // In 3, 4, 5, 9 two +1 steps are closed by the jump to 9, giving 2. In 3, 4, 5 nothing closes
  // the run, giving 0. With several closed runs the longest counts: 1, 2, 7, 8, 9, 20 has runs of
  // 1 and 2.
  const struct {
    std::vector<std::uint64_t> list;
    std::uint64_t run;
  } rows[] = {
      {{3, 4, 5, 9}, 2}, {{3, 4, 5}, 0}, {{1, 2, 7, 8, 9, 20}, 2}, {{0, 1, 2, 5}, 2}, {{0, 1, 5}, 1},
      {{0, 1, 2}, 0},    {{4, 5}, 0},    {{7}, 0},                {{}, 0},           {{5, 4, 3, 2}, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(scatter::run_length(row.list), row.run);
  // The values 0 to 65535 make 65535 steps, and the appended 0 closes the run at the largest
  // length accepted.
  std::vector<std::uint64_t> longest(65536);
  for (std::uint64_t i = 0; i < longest.size(); ++i) longest[i] = i;
  longest.push_back(0);
  EXPECT_EQ(scatter::run_length(longest), 65535u);
  // Turning the closing 0 into 65536 extends the run to 65536 steps, one more than accepted, and
  // the new 0 closes it.
  longest.back() = 65536;
  longest.push_back(0);
  EXPECT_THROW(scatter::run_length(longest), npu::Error);
}

TEST(ScatterPlanOrder, TotalAddsBothPieceCountsAndKeepsTheRest) {
  struct Candidate {
    std::uint64_t cost = 0;
    std::vector<std::uint64_t> data_perm;
  };
  // The old cost of 99 is replaced rather than added to: 3 + 4 = 7.
  const Candidate c = scatter::total_importer_candidate(Candidate{99, {1, 0}}, 3, 4);
  EXPECT_EQ(c.cost, 7u);
  EXPECT_EQ(c.data_perm, (std::vector<std::uint64_t>{1, 0}));
  // The sum would wrap around to 0 and make the candidate look cheapest, so overflow must raise an
  // error.
  EXPECT_EQ(npu_utils::testing::error_of([] { scatter::total_importer_candidate(Candidate{}, UINT64_MAX, 1); }),
            "attempt to add with overflow");
}

}  // namespace
}  // namespace npu_ir
