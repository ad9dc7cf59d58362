// Checked insertion with its report, the whole-graph check, and nested sub-graphs.
#include "npu_ir/graph_verify.h"

#include <gtest/gtest.h>

#include "npu_utils/toolchain_error.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorShape;
using npu_utils::CompileError;
using npu_utils::ErrorReport;

TensorIndex T(uint64_t i) { return TensorIndex(i); }

// The empty buffer matters to callers: verify_graph refuses a graph output that carries data, so a
// tensor made here can stand as an output.
Tensor tensor(std::vector<uint64_t> sizes, ElementType e = ElementType()) {
  return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), std::move(e), Buffer());
}

OperatorOption sigmoid(TensorIndex in, TensorIndex out) {
  op::Sigmoid o;
  o.input = in;
  o.output = out;
  return o;
}

// Runs f and returns the report it throws (a failure when it does not throw one).
template <class F>
ErrorReport report_of(F&& f) {
  // Another exception type passes through uncaught and fails the test in gtest. The report is
  // returned by value, so it outlives the exception object.
  try {
    f();
  } catch (const ErrorReport& r) {
    return r;
  }
  // ADD_FAILURE records the failure without returning, which a function with a result needs; the
  // placeholder report then lets the caller go on to its own checks.
  ADD_FAILURE() << "no report was thrown";
  return ErrorReport("none");
}

// Tensors 0 and 1 of [2, 3], tensor 2 of [4]; input 0, output 1.
Graph small_graph() {
  // Tensors 0 and 1 agree in shape, so a Sigmoid between them is accepted, while one from 0 to 2
  // is refused. With no operator yet, output 1 has no producer, and the graph passes verify_graph
  // only once a caller adds one.
  TensorMap m;
  m.insert(T(0), tensor({2, 3}));
  m.insert(T(1), tensor({2, 3}));
  m.insert(T(2), tensor({4}));
  return Graph(std::move(m), {T(0)}, {T(1)}, {});
}

TEST(GraphInsert, RefusedOperatorLeavesGraphUnchangedAndReportsWithTensors) {
  Graph g = small_graph();
  // One accepted operator comes first so that the indexes are not empty, and an entry overwritten
  // by the refused insertion would show up as well as an added one.
  g.insert_operator(Operator("first", sigmoid(T(0), T(1))));
  const std::vector<Operator> ops_before = g.operators();
  // Plain auto makes a copy, so the snapshot stays as it was whatever the insertion does to the
  // graph.
  const auto producers_before = g.producer_index();
  const auto consumers_before = g.consumer_index();
  const TensorMap tensors_before = g.tensors();

  const ErrorReport r = report_of([&] { g.insert_operator(Operator("a/b/c", sigmoid(T(0), T(2)))); });
  EXPECT_EQ(g.operator_count(), 1u);
  EXPECT_EQ(g.producer_index(), producers_before);
  EXPECT_EQ(g.consumer_index(), consumers_before);
  EXPECT_TRUE(g.tensors() == tensors_before);
  EXPECT_EQ(g.operators()[0].name, ops_before[0].name);

  // The chain runs from the outermost context to the root cause: entry 0 describes the operator,
  // entry 1 says which shapes disagree. The size is asserted because both entries are indexed
  // below.
  ASSERT_EQ(r.chain().size(), 2u);
  EXPECT_EQ(r.chain()[1], "tensor0([2, 3]) should have a same dimension with that of tensor2([4])");
  const std::string& ctx = r.chain()[0];
  // rfind with position 0 can match only at the start, so this is a prefix test. The name a/b/c is
  // broken before each slash, and the later parts go on indented lines of their own.
  EXPECT_EQ(ctx.rfind("verification of operator failed:\nSigmoid\nname: a\n  /b\n  /c\n\ninput tensors: 1\n", 0), 0u)
      << ctx;
  EXPECT_NE(ctx.find("\n  input tensor 0: [2, 3], "), std::string::npos) << ctx;
  EXPECT_NE(ctx.find("output tensors: 1\n  output tensor 2: [4], "), std::string::npos) << ctx;
  EXPECT_NE(ctx.find("\n  source: "), std::string::npos);
  EXPECT_NE(ctx.back(), '\n');
}

TEST(GraphInsert, ReportListsMissingTensorsAndEmptyName) {
  TensorMap m;
  m.insert(T(1), tensor({2}));
  // The text is built directly from an operator and a tensor map, so no insertion check can refuse
  // the operator first. Tensor 7 is absent from the map, is listed as not found and adds nothing
  // to the byte total.
  const std::string text = operator_with_tensors(Operator(sigmoid(T(7), T(1))), m);
  EXPECT_EQ(text.rfind("Sigmoid\nname: \n\ninput tensors: 1\n  input tensor 7: not found\n  total bytes: 0\noutput", 0), 0u)
      << text;
}

TEST(GraphInsert, IndexesGrowByOne) {
  Graph g = small_graph();
  EXPECT_EQ(g.insert_unnamed_operator(sigmoid(T(0), T(1))).index(), 0u);
  EXPECT_EQ(g.operators()[0].name, "");
  EXPECT_EQ(g.producer_of(T(1))->index(), 0u);
}

TEST(GraphVerify, AcceptsValidGraphsAndGraphInputOutputs) {
  Graph g = small_graph();
  g.insert_operator(Operator("s", sigmoid(T(0), T(1))));
  // Tensor 2 is neither read, written nor part of the interface here, and the graph still passes.
  EXPECT_NO_THROW(verify_graph(g));
  // No operators, every output also an input.
  TensorMap m;
  m.insert(T(0), tensor({1}));
  EXPECT_NO_THROW(verify_graph(Graph(std::move(m), {T(0)}, {T(0)}, {})));
}

TEST(GraphVerify, RefusesBadInterfaceAndIndexes) {
  // Each graph comes from a function so that it is built inside the loop, and the message is the
  // root cause expected at the end of the chain.
  struct Case {
    const char* name;
    std::function<Graph()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing input", [] { return Graph(TensorMap(), {T(3)}, {}, {}); }, "input tensor 3 not contained in the graph."},
      {"missing output", [] { return Graph(TensorMap(), {}, {T(4)}, {}); }, "output tensor 4 not contained in the graph."},
      {"output with data",
       [] {
         TensorMap m;
         // The 8 bytes fit the two elements, so the tensor's own check passes and the refusal
         // comes from the output rule. Tensor 0 is also a graph input, which rules out a complaint
         // about a lacking producer.
         m.insert(T(0), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2}), ElementType(),
                                       Buffer::allocate(8)));
         return Graph(std::move(m), {T(0)}, {T(0)}, {});
       },
       "graph output tensor 0 shouldn't have a valid buffer."},
      // A dynamic shape has no byte size to hold the buffer against, so any length passes the
      // tensor check; an undetermined one has no sizes at all.
      {"dynamic output with data",
       [] {
         TensorMap m;
         m.insert(T(0), Tensor::create(TensorShape::undetermined(2), ElementType(), Buffer::allocate(3)));
         return Graph(std::move(m), {T(0)}, {T(0)}, {});
       },
       "graph output tensor 0 shouldn't have a valid buffer."},
      {"output without producer",
       [] {
         TensorMap m;
         m.insert(T(0), tensor({1}));
         return Graph(std::move(m), {}, {T(0)}, {});
       },
       "graph output tensor 0 should have a producer or should be a graph input itself."},
      {"two writers",
       [] {
         // Operator 0 is live through tensor 2 while operator 1 is indexed as the writer of 1.
         op::OnnxRuntime both;
         both.inputs = {T(0)};
         both.outputs = {T(1), T(2)};
         both.model = T(0);
         Graph g = small_graph();
         // Both operators write tensor 1, but the producer index holds one writer per tensor, here
         // operator 1. Checking operator 0, which tensor 2 as graph output keeps live, then finds
         // another operator recorded for its own output.
         return Graph(g.tensors(), {T(0)}, {T(2)}, {Operator("x", both), Operator("y", sigmoid(T(0), T(1)))});
       },
       "tensor#1 has a invalid producer(Some(OperatorIndex(1)))."},
      {"live reader the index lacks",
       [] {
         // Both read tensor 0; the index keeps the first alone.
         Graph g = small_graph();
         TensorMap m = g.tensors();
         m.insert(T(3), tensor({2, 3}));
         // Outputs 1 and 3 keep both readers live, and all three shapes are [2, 3], so neither
         // operator fails its own check. Removing operator 1 from the readers of tensor 0 leaves
         // [0], the list quoted in the message.
         Graph two(std::move(m), {T(0)}, {T(1), T(3)}, {Operator("a", sigmoid(T(0), T(3))), Operator("b", sigmoid(T(0), T(1)))});
         two.remove_consumer(T(0), OperatorIndex(1));
         return two;
       },
       "tensor#0 of operator#1 has a invalid consumer([OperatorIndex(0)])."},
      {"dead operator without inputs",
       [] {
         op::Concatenation c;
         c.output = T(2);
         Graph g = small_graph();
         // The graph output is tensor 0, itself an input, so nothing needs tensor 2 and the
         // operator writing it is dead.
         return Graph(g.tensors(), {T(0)}, {T(0)}, {Operator("c", c)});
       },
       "operator#0 should be invalid"},
  };
  for (const Case& c : cases) {
    Graph g = c.build();
    // The graph is built outside report_of, so an exception from the construction itself cannot
    // pass for the expected refusal.
    const ErrorReport r = report_of([&] { verify_graph(g); });
    EXPECT_EQ(r.chain().back(), c.message) << c.name;
  }
}

TEST(GraphVerify, FailingOperatorAndTensorCarryInvalidModelContexts) {
  // The constructor takes the mismatched operator, [2, 3] into [4], without checking it;
  // insert_operator would refuse it. That leaves the failure for verify_graph, which adds the
  // context with the operator's name and index.
  Graph g(small_graph().tensors(), {T(0)}, {T(2)}, {Operator("bad", sigmoid(T(0), T(2)))});
  const ErrorReport r = report_of([&] { verify_graph(g); });
  ASSERT_EQ(r.chain().size(), 3u);
  EXPECT_EQ(r.chain()[0], "operator 'bad' at index 0 failed to pass the validity check");
  EXPECT_EQ(r.chain()[1].rfind("verification of operator failed:\n", 0), 0u);
  const CompileError* e = r.find<CompileError>();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->get_if<CompileError::InvalidModel>(), nullptr);

  // A per-tensor u8 type with two parameters breaks the tensor's own invariant.
  npu_ir_common::QuantizationInfo q;
  q.quantization_parameters = {{0.0, 1.0}, {0.0, 2.0}};
  TensorMap m;
  Tensor bad;
  bad.set_element_type(ElementType(ElementKind::Uint8, q));
  m.insert(T(5), bad);
  // Nothing refers to tensor 5, and the graph has no interface or operators, so this shows that
  // unused tensors are checked too.
  const ErrorReport t = report_of([&] { verify_graph(Graph(std::move(m), {}, {}, {})); });
  EXPECT_EQ(t.chain()[0], "tensor 5 failed to pass the validity check");
  EXPECT_NE(t.find<CompileError>(), nullptr);
}

// A SubGraph operator wrapping `inner` between outer tensors 0 -> 1 of [2].
Operator subgraph_op(SubGraph inner) {
  // Outer and inner tensors live in separate maps, so the indexes 0 and 1 here are independent of
  // the same numbers inside the sub-graph.
  op::SubGraph s;
  s.inputs = {T(0)};
  s.outputs = {T(1)};
  s.inner = std::move(inner);
  return Operator("sub", std::move(s));
}

SubGraph nested(int depth) {
  SubGraph g;
  g.tensors.insert(T(0), tensor({2}));
  g.tensors.insert(T(1), tensor({2}));
  g.inputs = {T(0)};
  g.outputs = {T(1)};
  // Depth 0 holds the Sigmoid itself, and each greater depth wraps the one below, so nested(3) is
  // four sub-graphs around one leaf. Operators are pushed straight into the list, which skips the
  // check of insert_operator.
  g.operators.operators.push_back(depth == 0 ? Operator("leaf", sigmoid(T(0), T(1))) : subgraph_op(nested(depth - 1)));
  return g;
}

TEST(GraphVerify, NestedSubGraphsAreVerifiedAtEveryLevelAndBounded) {
  TensorMap outer;
  outer.insert(T(0), tensor({2}));
  outer.insert(T(1), tensor({2}));
  Graph ok(outer, {T(0)}, {T(1)}, {});
  EXPECT_NO_THROW(ok.insert_operator(subgraph_op(nested(3))));

  // A failing leaf two levels down: the outer insertion context is outermost.
  SubGraph broken = nested(1);
  // nested(1) holds one SubGraph operator whose inner graph has the leaf. Giving the innermost
  // tensor 1 the shape [3] makes that leaf read [2] and write [3].
  broken.operators.operators[0].option.get_if<op::SubGraph>()->inner.tensors.insert(T(1), tensor({3}));
  Graph g(outer, {T(0)}, {T(1)}, {});
  const ErrorReport r = report_of([&] { g.insert_operator(subgraph_op(broken)); });
  EXPECT_EQ(r.chain().front().rfind("verification of operator failed:\n", 0), 0u);
  EXPECT_EQ(g.operator_count(), 0u);

  Graph deep(outer, {T(0)}, {T(1)}, {});
  // The recursion yields 1001 nested sub-graphs, far past the limit of 64, so the check has to
  // stop with a report instead of descending to the leaf.
  const ErrorReport d = report_of([&] { deep.insert_operator(subgraph_op(nested(1000))); });
  EXPECT_EQ(d.chain().back(), "sub-graphs are nested more than 64 levels deep");
  EXPECT_EQ(deep.operator_count(), 0u);
}

}  // namespace
}  // namespace npu_ir
