// Tests of the one-operator insertions, producer renaming, the filtered dependency graph and
// the memory tensor selections, with the real operator checks on.
#include <gtest/gtest.h>

#include <functional>

#include "npu_ir/build_graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/shape_from_dims.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisIndex;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;

TensorShape dims(std::vector<uint64_t> s) { return try_from_dims(s); }

// One Float32 tensor per shape, the first an input and the last an output.
Graph graph_of(std::vector<TensorShape> shapes, ElementType type = {}) {
  std::vector<Tensor> tensors;
  for (auto& s : shapes) tensors.push_back(Tensor::create(std::move(s), type, npu_ir_common::Buffer()));
  // Read before the vector is moved on the next line. With a single shape, tensor 0 is both the
  // graph's input and its output, which the producer tests use; an empty list would wrap size() -
  // 1 to a huge index, so pass at least one shape.
  const TensorIndex last(tensors.size() - 1);
  return Graph(TensorMap::from_tensors(std::move(tensors)), {TensorIndex(0)}, {last}, {});
}

// The producer helpers work backwards: they take an existing tensor, insert an operator that
// writes it and return the new tensor that operator reads. Each case starts from a fresh graph, so
// tensor 0 has no producer yet.
TEST(BuildHelpers, ProducersDeriveTheirInputFromTheOutput) {
  Graph g = graph_of({dims({1, 3, 8, 6})});
  const TensorIndex t(0);
  const TensorIndex padded = add_pad_producer(g, t, {}, PadValue());
  EXPECT_EQ(g.tensor(padded).shape(), g.tensor(t).shape());
  const auto& pad = *g.operator_at(*g.producer_of(t)).option.get_if<op::Pad>();
  EXPECT_EQ(pad.pad, (std::vector<UsizePair>(4, UsizePair{0, 0})));

  Graph s = graph_of({dims({1, 3, 8, 6})});
  // The triple adds 1 element before and 2 after along axis 3, so the Slice's input is 1 + 6 + 2 =
  // 9 wide and its offset on that axis is 1.
  const TensorIndex wider = add_slice_producer(s, t, {{1, AxisIndex(3), 2}});
  EXPECT_EQ(s.tensor(wider).shape().sizes(), (std::vector<uint64_t>{1, 3, 8, 9}));
  const auto& slice = *s.operator_at(*s.producer_of(t)).option.get_if<op::Slice>();
  EXPECT_EQ(slice.offset, (std::vector<uint64_t>{0, 0, 0, 1}));

  Graph d = graph_of({dims({1, 3, 8, 6})});
  // Blocks 2 high and 3 wide: the input needs 3 x 2 x 3 = 18 channels, and its height and width
  // shrink to 8 / 2 = 4 and 6 / 3 = 2.
  const TensorIndex deep = add_depth_to_space_producer(d, t, 2, 3, DepthToSpaceMode::ColumnRowDepth);
  EXPECT_EQ(d.tensor(deep).shape().sizes(), (std::vector<uint64_t>{1, 18, 4, 2}));
}

TEST(BuildHelpers, Refusals) {
  // One scale for each of the 3 channels; the first row needs axis 1 to be the quantization axis,
  // as it slices along it.
  Graph g = graph_of({dims({1, 3, 8, 6})}, ElementType::new_int8_per_axis(std::vector<double>{1, 1, 1}, AxisIndex(1)));
  const size_t tensors = g.tensors().len();
  struct Row {
    std::function<void()> call;
    const char* error;
  } rows[] = {
      {[&] { add_slice_producer(g, TensorIndex(0), {{1, AxisIndex(1), 1}}); }, "TODO: quantization axis 1"},
      {[&] { add_slice_producer(g, TensorIndex(0), {{1, AxisIndex(4), 1}}); }, "index 4 < 4"},
      {[&] { add_space_to_depth(g, TensorIndex(99), 0, DepthToSpaceMode::ColumnRowDepth); },
       "block_size(0) should be non-zero positive."},
      {[&] { add_depth_to_space_producer(g, TensorIndex(0), 0, 0, DepthToSpaceMode::ColumnRowDepth); },
       "h_block_size(0) should be non-zero positive."},
      {[&] { add_pad_producer(g, TensorIndex(0), {{5, AxisIndex(2), 4}}, PadValue()); },
       "pad(5, 4) exceeds size 8 of axis 2"},
      {[&] { add_reshape(g, TensorIndex(77), dims({4})); }, "no tensor exists for 77"},
  };
  // The messages also fix the order of checks: tensor 99 does not exist, yet the zero block size
  // is what gets reported. The pad row fails because 5 + 4 = 9 is more than the 8 elements of axis
  // 2.
  for (const Row& row : rows) EXPECT_EQ(error_of(row.call), row.error);
  // The rows share one graph, so an unchanged count shows that none of the refused calls left a
  // tensor behind.
  EXPECT_EQ(g.tensors().len(), tensors);
}

TEST(BuildHelpers, AppendingHelpers) {
  Graph g = graph_of({dims({1, 3, 8, 6}), dims({1, 3, 8, 6})});
  const TensorIndex x(0);
  // Blocks of 2 x 2 give 3 x 4 = 12 channels over a 4 x 3 plane.
  const TensorIndex s2d = add_space_to_depth(g, x, 2, DepthToSpaceMode::ColumnRowDepth);
  EXPECT_EQ(g.tensor(s2d).shape().sizes(), (std::vector<uint64_t>{1, 12, 4, 3}));
  const TensorIndex sum = add_addition(g, x, x);
  EXPECT_EQ(g.tensor(sum).shape(), g.tensor(x).shape());
  const TensorIndex t = add_transpose(g, x, npu_ir_common::AXES_NHWC());
  EXPECT_EQ(g.tensor(t).shape().sizes(), (std::vector<uint64_t>{1, 8, 6, 3}));
  // Unlike the helpers above, this one joins two tensors that already exist and returns the
  // operator's index, not a new tensor's.
  const OperatorIndex c = add_connector(g, x, TensorIndex(1));
  EXPECT_EQ(g.operator_at(c).name, "connector");
  // A reshape the operator check refuses leaves its new tensor behind.
  const size_t before = g.tensors().len();
  // The input has 1 x 3 x 8 x 6 = 144 elements, which cannot be reshaped to 5.
  EXPECT_NE(error_of([&] { add_reshape(g, x, dims({5})); }), "<no error>");
  EXPECT_EQ(g.tensors().len(), before + 1);
}

TEST(OperatorRenaming, ProducerNameAndHandle) {
  Graph g = graph_of({dims({4}), dims({4})});
  // Tensor 0 is a graph input that no operator writes, so there is nothing to rename.
  EXPECT_EQ(error_of([&] { g.set_producer_name(TensorIndex(0), "x"); }), "no producer exists for tensor #0");
  const OperatorIndex i = g.insert_operator(Operator("old", op::Sigmoid{TensorIndex(0), TensorIndex(1)}));
  g.set_producer_name(TensorIndex(1), "new");
  EXPECT_EQ(g.operator_at(i).name, "new");
  g.operator_mut(i).set_name("handle");
  EXPECT_EQ(g.operator_at(i).name, "handle");
}

TEST(DependencyGraph, FilteredNodesAndSlotEdges) {
  // The last tensor holds 12 elements because the Concatenation joins three inputs of 4, and the
  // operator checks are on.
  Graph g = graph_of({dims({4}), dims({4}), dims({4}), dims({12})});
  g.insert_operator(Operator(op::Sigmoid{TensorIndex(0), TensorIndex(1)}));
  g.insert_operator(Operator(op::Sigmoid{TensorIndex(0), TensorIndex(2)}));
  op::Concatenation cat;
  // Tensor 1 is listed twice on purpose: its two uses must give two edges, told apart by their
  // input slot.
  cat.inputs = {TensorIndex(1), TensorIndex(2), TensorIndex(1)};
  cat.output = TensorIndex(3);
  g.insert_operator(Operator(cat));
  const OperatorView all = g.dependency_graph([](OperatorIndex) { return true; });
  ASSERT_EQ(all.graph.nodes.size(), 3u);
  std::vector<std::pair<TensorIndex, uint64_t>> into_cat;
  for (size_t e : all.graph.incoming[2]) into_cat.push_back(all.graph.edges[e].weight);
  EXPECT_EQ(into_cat, (std::vector<std::pair<TensorIndex, uint64_t>>{
                          {TensorIndex(1), 0}, {TensorIndex(2), 1}, {TensorIndex(1), 2}}));
  // Without operator 0 the Concatenation moves from node 2 to node 1, while the node still carries
  // its graph index 2. Both edges for tensor 1 go with its producer, leaving the one for tensor 2.
  const OperatorView no_first = g.dependency_graph([](OperatorIndex i) { return i.value != 0; });
  ASSERT_EQ(no_first.graph.nodes.size(), 2u);
  EXPECT_EQ(no_first.graph.nodes[1], OperatorIndex(2));
  EXPECT_EQ(no_first.graph.incoming[1].size(), 1u);
  EXPECT_TRUE(g.dependency_graph([](OperatorIndex) { return false; }).graph.nodes.empty());
}

TEST(MemoryTensors, DramSramOrNoBufferType) {
  Graph g = graph_of({dims({4}), dims({4}), dims({4}), dims({12})});
  // Tensors 2 and 3 are left as created, to cover the case without a buffer type; the Vrf tensor
  // is the one the selection must drop.
  g.tensor_mut(TensorIndex(0)).set_buffer_type(npu_ir_common::BufferType::Dram);
  g.tensor_mut(TensorIndex(1)).set_buffer_type(npu_ir_common::BufferType::Vrf);
  op::Concatenation cat;
  cat.inputs = {TensorIndex(0), TensorIndex(1), TensorIndex(2)};
  cat.output = TensorIndex(3);
  // The Concatenation is never inserted: the selection takes the operator as an argument and looks
  // up only its tensors in the graph.
  EXPECT_EQ(memory_inputs(OperatorOption(cat), g), (std::vector<TensorIndex>{TensorIndex(0), TensorIndex(2)}));
  EXPECT_EQ(memory_outputs(OperatorOption(cat), g), (std::vector<TensorIndex>{TensorIndex(3)}));
}

}  // namespace
}  // namespace npu_ir
