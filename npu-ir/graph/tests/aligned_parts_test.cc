// aligned_graph_from_parts against the steps it stands for: from_parts, the alignment pass and its
// pruning, run one after the other on the same parts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "graph_fixture.h"
#include "npu_ir/graph_passes.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;
using testing::T;
using testing::i8;
using testing::unary;

struct Parts {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
};

// Stands for the layouts the importer sets first: it renames every tensor, so a copy made before
// it ran would show.
void rename_all(const std::vector<Operator>&, TensorMap& tensors) {
  for (auto& [i, t] : tensors) t.set_name("seen " + i.to_string());
}

Graph in_steps(Parts p) {
  Graph g = Graph::from_parts(TensorMap::from_tensors(std::move(p.tensors)), std::move(p.operators),
                              std::move(p.inputs), std::move(p.outputs), rename_all);
  align_data_movement_quantization(g);
  return g;
}

Graph at_once(Parts p) {
  TensorMap tensors = TensorMap::from_tensors(std::move(p.tensors));
  rename_all(p.operators, tensors);
  return aligned_graph_from_parts(std::move(tensors), std::move(p.operators), std::move(p.inputs), std::move(p.outputs));
}

// The outcome as text: the graph's parts and indexes, or the error.
std::string outcome(const std::function<Graph()>& build) {
  try {
    Graph g = build();
    std::string out = g.tensors().debug() + "\n";
    for (const Operator& op : g.operators()) out += op.name + ": " + debug_string(op.option) + "\n";
    for (auto list : {g.inputs(), g.outputs()}) {
      for (TensorIndex t : list) out += t.to_string() + " ";
      out += "\n";
    }
    std::map<uint64_t, uint64_t> producers;
    for (const auto& [t, op] : g.producer_index()) producers[t.value] = op.value;
    std::map<uint64_t, std::vector<uint64_t>> consumers;
    for (const auto& [t, list] : g.consumer_index()) {
      for (OperatorIndex op : list) consumers[t.value].push_back(op.value);
    }
    for (const auto& [t, op] : producers) out += std::to_string(t) + "<-" + std::to_string(op) + " ";
    out += "\n";
    for (const auto& [t, list] : consumers) {
      out += std::to_string(t) + "->";
      for (uint64_t op : list) out += std::to_string(op) + ",";
      out += " ";
    }
    return out;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

void expect_same(const Parts& p) {
  EXPECT_EQ(outcome([&] { return at_once(p); }), outcome([&] { return in_steps(p); }));
}

TensorShape nchw(uint64_t c) { return TensorShape(LabeledShape::from_four_sizes_nchw(1, c, 2, 2)); }

Operator concat(std::vector<TensorIndex> inputs, TensorIndex out, std::string name) {
  op::Concatenation c;
  c.inputs = std::move(inputs);
  c.output = out;
  return Operator(std::move(name), c);
}

// A quantized Pad and Concatenation, a float Slice, a constant Concatenation the pruning removes
// and a tensor nothing reads; with the operator rules on, and accepting every operator.
Parts aligned_fixture() {
  Parts p;
  auto add = [&](TensorShape s, ElementType e, bool data = false) {
    const uint64_t bytes = s.volume() * (e.kind() == npu_ir_common::ElementKind::Float32 ? 4 : 1);
    p.tensors.push_back(Tensor::create(std::move(s), std::move(e), data ? Buffer::allocate(bytes) : Buffer()));
  };
  add(nchw(1), i8(-1, 1));       // 0
  add(nchw(1), i8(-2, 2));       // 1
  add(nchw(1), i8(-3, 3));       // 2
  add(nchw(3), i8(-5, 5));       // 3
  add(nchw(1), ElementType());   // 4
  add(nchw(1), ElementType());   // 5
  add(nchw(1), i8(-1, 1), true); // 6
  add(nchw(2), i8(-1, 1), true); // 7
  add(nchw(1), ElementType());   // 8, read by nothing
  p.operators = {unary<op::Pad>(T(0), T(1), "pad"), concat({T(1), T(2), T(0)}, T(3), "cat"),
                 unary<op::Slice>(T(4), T(5), "float slice"), concat({T(6), T(6)}, T(7), "constant cat")};
  p.inputs = {T(0), T(2), T(4)};
  p.outputs = {T(3), T(5), T(7)};
  return p;
}

TEST(AlignedGraphFromParts, MatchesTheStepsWithAndWithoutTheOperatorRules) {
  expect_same(aligned_fixture());
  testing::AcceptAllOperators accept;
  const Parts p = aligned_fixture();
  expect_same(p);
  const Graph g = at_once(p);
  // The Pad's new output is a copy of its old one as the layouts' stand-in left it, and the
  // constant Concatenation is gone (its Retypes stay, as the pass leaves them).
  EXPECT_EQ(g.tensor(T(9)).name(), "seen 1");
  for (const Operator& op : g.operators()) EXPECT_FALSE(op.option.is_concatenation() && op.name == "constant cat");
}

// Random graphs over the operators the pass rewrites and some it leaves alone: several writers
// of one tensor, outputs that are inputs, constants, operators no output needs.
TEST(AlignedGraphFromParts, MatchesTheStepsOnRandomGraphs) {
  testing::AcceptAllOperators accept;
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 400; ++round) {
    Parts p;
    const size_t n = 3 + pick(10);
    for (size_t i = 0; i < n; ++i) {
      const bool quantized = pick(3) != 0;
      const bool data = pick(4) == 0;
      ElementType e = quantized ? i8(-1.0 - static_cast<double>(pick(3)), 1) : ElementType();
      p.tensors.push_back(Tensor::create(nchw(1), e, data ? Buffer::allocate(quantized ? 4 : 16) : Buffer()));
    }
    const size_t ops = pick(8);
    for (size_t k = 0; k < ops; ++k) {
      const TensorIndex out = T(pick(n));
      const TensorIndex in = T(pick(n));
      const std::string name = pick(2) ? "op" + std::to_string(k) : "";
      switch (pick(4)) {
        case 0: p.operators.push_back(unary<op::Pad>(in, out, name)); break;
        case 1: p.operators.push_back(unary<op::Slice>(in, out, name)); break;
        case 2: p.operators.push_back(concat({in, T(pick(n))}, out, name)); break;
        default: p.operators.push_back(Operator(name, testing::sigmoid(in, out))); break;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (pick(4) == 0) p.inputs.push_back(T(i));
      if (pick(4) == 0) p.outputs.push_back(T(i));
    }
    SCOPED_TRACE(round);
    expect_same(p);
  }
}

// Tensor numbers far apart take the pruning's hashed road instead of its arrays.
TEST(AlignedGraphFromParts, MatchesTheStepsWithFarOffTensorNumbers) {
  testing::AcceptAllOperators accept;
  const uint64_t far = uint64_t{1} << 40;
  auto build = [&](bool at_once_road) {
    TensorMap m;
    for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{2}, far, far + 1}) {
      m.insert(T(i), Tensor::create(nchw(1), ElementType(), i == 2 ? Buffer::allocate(16) : Buffer()));
    }
    std::vector<Operator> ops = {Operator("a", testing::sigmoid(T(0), T(1))), Operator("b", testing::sigmoid(T(1), T(far))),
                                 Operator("c", testing::sigmoid(T(far), T(2))), Operator("d", testing::sigmoid(T(2), T(far + 1)))};
    std::vector<TensorIndex> inputs = {T(0)}, outputs = {T(far + 1)};
    return outcome([&] {
      if (at_once_road) return aligned_graph_from_parts(std::move(m), std::move(ops), inputs, outputs);
      Graph g = Graph::from_parts(std::move(m), std::move(ops), inputs, outputs);
      align_data_movement_quantization(g);
      return g;
    });
  };
  const std::string steps = build(false);
  EXPECT_EQ(build(true), steps);
  // The constant-writing "c" and what only it needed are gone.
  EXPECT_EQ(steps.find("c: "), std::string::npos) << steps;
}

TEST(AlignedGraphFromParts, FailsAsTheStepsDo) {
  testing::AcceptAllOperators accept;
  // An operator writing a tensor the map lacks, and one reading it.
  Parts p = aligned_fixture();
  p.operators.push_back(unary<op::Pad>(T(0), T(40), "stray"));
  expect_same(p);
  p = aligned_fixture();
  p.operators.push_back(unary<op::Slice>(T(41), T(5), "stray"));
  expect_same(p);
}

}  // namespace
}  // namespace npu_ir
