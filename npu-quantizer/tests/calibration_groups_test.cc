// The split of a calibration's node outputs into groups within a memory budget, the budget as the
// user sets it, and a model whose sample does not fit calibrated in groups.
#include "npu_quantizer/calibration_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "model_builder.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/onnx_runtime_executor.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

using namespace npu_quantizer::testing;
using npu_utils::testing::error_of;
constexpr std::int32_t kFloat = 1;

struct Split {
  std::vector<std::vector<std::size_t>> nodes, repeated;
  std::vector<std::vector<std::string>> held, kept, dropped;
  std::vector<std::uint64_t> bytes;
  std::vector<std::vector<std::string>> unsized;
};

Split split(const npu_onnx::ModelProto& m, const std::map<std::string, std::uint64_t>& sizes, std::uint64_t budget) {
  Split s;
  const auto bytes_of = [&](const std::string& name) -> std::optional<std::uint64_t> {
    const auto it = sizes.find(name);
    return it == sizes.end() ? std::nullopt : std::optional(it->second);
  };
  for (const CalibrationGroup& g : split_into_groups(*m.graph, bytes_of, budget)) {
    s.nodes.push_back(g.nodes);
    s.repeated.push_back(g.repeated);
    s.held.push_back(g.held);
    s.kept.push_back(g.kept);
    s.dropped.push_back(g.drop_after);
    s.bytes.push_back(g.bytes);
    s.unsized.push_back(g.unsized);
  }
  return s;
}

using Nodes = std::vector<std::vector<std::size_t>>;
using Names = std::vector<std::vector<std::string>>;

// Groups take nodes while their bytes (their outputs and what is held across them) fit; a tensor
// larger than the budget gets a group of its own, never refused; what a later group reads is
// kept until the last group reading it, and released after it.
TEST(CalibrationGroups, NodesInTurnWithinTheBudgetAndATooLargeTensorAlone) {
  // x -> a -> b -> big -> c, and c + a -> d: a is read four nodes on.
  const auto m = model({node("Relu", {"x"}, {"a"}), node("Neg", {"a"}, {"b"}), node("Tile", {"b"}, {"big"}),
                        node("Neg", {"big"}, {"c"}), node("Add", {"c", "a"}, {"d"})},
                       {value("x", kFloat, {1})}, {value("d", kFloat, {1})});
  const Split s = split(m, {{"a", 100}, {"b", 100}, {"big", 1000}, {"c", 100}, {"d", 100}}, 300);
  // a passes through the groups of big and c, held all along: their bytes count it.
  EXPECT_EQ(s.nodes, (Nodes{{0, 1}, {2}, {3}, {4}}));
  EXPECT_EQ(s.bytes, (std::vector<std::uint64_t>{200, 1200, 1200, 300}));
  EXPECT_EQ(s.held, (Names{{}, {"b"}, {"big"}, {"a", "c"}}));
  EXPECT_EQ(s.kept, (Names{{"a", "b"}, {"big"}, {"c"}, {}}));
  EXPECT_EQ(s.dropped, (Names{{}, {"b"}, {"big"}, {"a", "c"}}));
  // A budget below every tensor: each node alone, none refused.
  EXPECT_EQ(split(m, {{"a", 100}, {"b", 100}, {"big", 1000}, {"c", 100}, {"d", 100}}, 1).nodes,
            (Nodes{{0}, {1}, {2}, {3}, {4}}));
  // A tensor of unknown size counts as the whole budget: alone, and nothing beside it while held;
  // its groups' bytes are those of the tensors of known size, and name it apart.
  const Split unknown = split(m, {{"a", 100}, {"b", 100}, {"c", 100}, {"d", 100}}, 1000);
  EXPECT_EQ(unknown.nodes, (Nodes{{0, 1}, {2}, {3}, {4}}));
  EXPECT_EQ(unknown.bytes, (std::vector<std::uint64_t>{200, 200, 200, 300}));
  EXPECT_EQ(unknown.unsized, (Names{{}, {"big"}, {"big"}, {}}));
  // Everything within the budget: one group.
  EXPECT_EQ(split(m, {{"a", 1}, {"b", 1}, {"big", 1}, {"c", 1}, {"d", 1}}, 1000).nodes, (Nodes{{0, 1, 2, 3, 4}}));
}

// A value that depends on no sample (a Constant, arithmetic on it) is computed again by a later
// group that reads it rather than held; nodes whose outputs no node reads run as soon as they can,
// so that what they read is not held on; a graph with a cycle is one group.
TEST(CalibrationGroups, ConstantsComputedAgainSinksFirstAndCycles) {
  npu_onnx::NodeProto constant = node("Constant", {}, {"k"});
  const auto m = model({constant, node("Neg", {"k"}, {"nk"}), node("Relu", {"x"}, {"a"}), node("Neg", {"a"}, {"b"}),
                        node("Add", {"b", "nk"}, {"c"}), node("Identity", {"a"}, {"a_copy"})},
                       {value("x", kFloat, {1})}, {value("c", kFloat, {1}), value("a_copy", kFloat, {1})});
  const std::map<std::string, std::uint64_t> sizes = {{"k", 10}, {"nk", 10}, {"a", 100}, {"b", 100}, {"c", 100},
                                                      {"a_copy", 100}};
  const Split s = split(m, sizes, 250);
  // The copy of a runs right after a; the Add reads the constant's negation from a group of its own.
  EXPECT_EQ(s.nodes, (Nodes{{0, 1, 2, 5}, {3}, {4}}));
  EXPECT_EQ(s.repeated, (Nodes{{}, {}, {0, 1}}));
  EXPECT_EQ(s.held, (Names{{}, {"a"}, {"b"}}));
  EXPECT_EQ(s.bytes, (std::vector<std::uint64_t>{220, 200, 220}));

  const auto cycle = model({node("Neg", {"b"}, {"a"}), node("Neg", {"a"}, {"b"})}, {value("x", kFloat, {1})},
                           {value("b", kFloat, {1})});
  EXPECT_EQ(split(cycle, {{"a", 100}, {"b", 100}}, 1).nodes, (Nodes{{0, 1}}));
}

// A weight is read no more once the last group taking it (by its nodes, its repeated constant
// nodes, or as a graph output of the first group) has its session: the groups' making gives its
// values back then, and not before.
TEST(CalibrationGroups, TheLastGroupTakingEachWeight) {
  auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("Add", {"a", "v"}, {"b"}), node("MatMul", {"b", "w"}, {"c"}),
                  node("Neg", {"k"}, {"nk"}), node("Add", {"c", "nk"}, {"y"})},
                 {value("x", kFloat, {1, 2})}, {value("y", kFloat, {1, 2}), value("u", kFloat, {1})});
  for (const char* name : {"w", "v", "k", "u", "unread"}) {
    npu_onnx::TensorProto t;
    t.name = name;
    m.graph->initializer.push_back(t);
  }
  std::vector<CalibrationGroup> groups(3);
  groups[0].nodes = {0, 1};
  groups[0].first = true;
  groups[1].nodes = {2};
  groups[2].repeated = {3};
  groups[2].nodes = {4};
  EXPECT_EQ(last_group_of_initializers(*m.graph, groups), (std::vector<std::size_t>{1, 0, 2, 0, kNoGroup}));
}

// A weight read in the first group and again in a later one is still there for the later one's
// session: the sample runs in groups (not whole after a failure) with the whole run's ranges, and
// no session over the whole model stands beside the groups' sessions. Both groups' sessions take
// one copy of it (packed once), which goes with them; the whole model's copy goes with its session.
TEST(CalibrationGroups, AWeightReadByTwoGroupsServesBoth) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("Relu", {"a"}, {"b"}), node("MatMul", {"b", "w"}, {"c"}),
                  node("Neg", {"c"}, {"y"})},
                 {value("x", kFloat, {1, 64})}, {value("y", kFloat, {1, 64})},
                 {value("a", kFloat, {1, 64}), value("b", kFloat, {1, 64}), value("c", kFloat, {1, 64})});
  npu_onnx::TensorProto w;
  w.name = "w";
  w.data_type = kFloat;
  w.dims = {64, 64};
  const Buffer weights = random_floats(64 * 64, 7);
  w.raw_data.assign(weights.as_bytes().begin(), weights.as_bytes().end());
  m.graph->initializer.push_back(std::move(w));
  const auto bytes = m.encode_to_vec();
  const std::vector<Buffer> sample = {random_floats(64, 9)};
  std::vector<std::vector<std::pair<std::string, Range>>> ranges;
  for (const char* budget : {"1G", "300"}) {
    ::setenv(kCalibrationMemoryVariable, budget, 1);
    OnnxRuntimeExecutor::reset_sessions_most_alive();
    const std::size_t before = OnnxRuntimeExecutor::sessions_alive();
    const std::uint64_t made = OnnxRuntimeExecutor::weights_shared();
    const std::uint64_t again = OnnxRuntimeExecutor::weights_handed_again();
    const std::uint64_t held = OnnxRuntimeExecutor::weights_shared_held();
    {
      Calibrator c(bytes, CalibrationMethod::MinMaxAsym);
      if (std::string(budget) == "300") {
        EXPECT_EQ(c.groups_text().rfind("calibration runs each sample in 4 groups", 0), 0u) << c.groups_text();
        // The whole model's session, which holds every weight too, is gone before the groups' are made.
        EXPECT_EQ(OnnxRuntimeExecutor::sessions_most_alive() - before, 4u);
        // One copy for the whole model's session, one for both groups': the second group's is the first's.
        EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - made, 2u);
        EXPECT_EQ(OnnxRuntimeExecutor::weights_handed_again() - again, 1u);
      } else {
        EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - made, 1u);
      }
      EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held() - held, 1u);
      c.collect(sample);
      ranges.push_back(c.compute_range());
    }
    EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held(), held);
  }
  EXPECT_EQ(ranges[1], ranges[0]);
}

// A value that a nested graph gives out as it is from the graph around it is read by the node
// holding that graph: held until that node's group, and an input of its model.
TEST(CalibrationGroups, ANestedGraphGivingOutAnOuterValueReadsIt) {
  const auto branch = [](std::string name, std::string out) {
    npu_onnx::AttributeProto a;
    a.name = std::move(name);
    a.type = npu_onnx::AttributeType::Graph;
    npu_onnx::GraphProto& g = a.g.emplace();
    g.name = a.name;
    g.output = {value(std::move(out), kFloat, {1})};
    return a;
  };
  npu_onnx::NodeProto pick = node("If", {"c"}, {"y"});
  pick.attribute = {branch("then_branch", "a"), branch("else_branch", "a")};
  const auto m = model({node("Relu", {"x"}, {"a"}), node("Neg", {"x"}, {"b"}), pick, node("Add", {"y", "b"}, {"z"})},
                       {value("x", kFloat, {1}), value("c", 9, {})}, {value("z", kFloat, {1})});
  const Split s = split(m, {{"a", 100}, {"b", 100}, {"y", 100}, {"z", 100}}, 1);
  EXPECT_EQ(s.nodes, (Nodes{{0}, {1}, {2}, {3}}));
  EXPECT_EQ(s.held, (Names{{}, {}, {"a"}, {"b", "y"}}));
  const auto groups = split_into_groups(
      *m.graph, [](const std::string&) { return std::optional<std::uint64_t>(100); }, 1);
  const npu_onnx::ModelProto third = group_model(m, groups[2], {});
  std::vector<std::string> inputs;
  for (const npu_onnx::ValueInfoProto& v : third.graph->input) inputs.push_back(v.name);
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), "a"), inputs.end());

  // A name a branch defines itself ('b', its own node's output, which it gives out) is no read of
  // the outer value of that name: nothing held for it (the outer 'b' is a sink, run first).
  npu_onnx::AttributeProto own = branch("then_branch", "b");
  own.g->node = {node("Sigmoid", {"a"}, {"b"})};
  npu_onnx::NodeProto shadowing = node("If", {"c"}, {"y"});
  shadowing.attribute = {own, branch("else_branch", "a")};
  const auto s2 = split(model({node("Relu", {"x"}, {"a"}), node("Neg", {"x"}, {"b"}), shadowing,
                               node("Add", {"y", "a"}, {"z"})},
                              {value("x", kFloat, {1}), value("c", 9, {})},
                              {value("z", kFloat, {1}), value("b", kFloat, {1})}),
                        {{"a", 100}, {"b", 100}, {"y", 100}, {"z", 100}}, 1);
  EXPECT_EQ(s2.nodes, (Nodes{{1}, {0}, {2}, {3}}));
  EXPECT_EQ(s2.held, (Names{{}, {}, {"a"}, {"a", "y"}}));
}

// NPU_CALIBRATION_MEMORY as users write it, a value that is none refused with the variable's name,
// and the default within 1 GiB.
TEST(CalibrationGroups, TheBudget) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  ::unsetenv(kCalibrationMemoryVariable);
  EXPECT_GE(calibration_memory_budget(), 1u);
  EXPECT_LE(calibration_memory_budget(), std::uint64_t{1} << 30);
  for (const auto& [text, bytes] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"256M", std::uint64_t{256} << 20}, {"4k", 4096}, {"3G", std::uint64_t{3} << 30}, {"1000", 1000}}) {
    ::setenv(kCalibrationMemoryVariable, text, 1);
    EXPECT_EQ(calibration_memory_budget(), bytes) << text;
  }
  for (const char* text : {"256MB", "0", "-1", "lots", "1.5G"}) {
    ::setenv(kCalibrationMemoryVariable, text, 1);
    EXPECT_EQ(error_of([] { calibration_memory_budget(); }),
              "NPU_CALIBRATION_MEMORY='" + std::string(text) +
                  "' is no count of bytes: give one above zero, in bytes or with K, M or G (for example "
                  "NPU_CALIBRATION_MEMORY=256M), or unset it for the default");
  }
  const auto m = model({node("Relu", {"x"}, {"y"})}, {value("x", kFloat, {1, 4})}, {value("y", kFloat, {1, 4})});
  const auto bytes = m.encode_to_vec();
  try {
    Calibrator c(bytes, CalibrationMethod::MinMaxAsym);
    FAIL() << "a bad budget accepted";
  } catch (const CalibrationError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Value);
  }
}

// A model whose sample does not fit calibrated in groups, said by the groups' line, with the
// ranges and outputs of one run per sample, the outputs returned staying as they were while later
// samples run (the demo model and the block suite are compared in
// npu-eval/tests/calibration_memory_test.cc).
TEST(CalibrationGroups, ACalibratorRunsASampleInGroups) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  const auto m = model({node("Relu", {"x"}, {"a"}), node("Neg", {"a"}, {"b"}), node("Sub", {"a", "b"}, {"y"})},
                       {value("x", kFloat, {1, 4})}, {value("y", kFloat, {1, 4})},
                       {value("a", kFloat, {1, 4}), value("b", kFloat, {1, 4})});
  const auto bytes = m.encode_to_vec();
  const std::vector<float> v = {-1.5f, 2.0f, 0.25f, 3.0f}, w = {1.0f, -1.0f, 8.0f, 0.5f};
  const std::vector<Buffer> sample = {Buffer::from_slice(std::span<const float>(v))};
  const std::vector<Buffer> other = {Buffer::from_slice(std::span<const float>(w))};
  std::vector<std::vector<std::pair<std::string, Range>>> ranges;
  std::vector<std::string> texts;
  for (const char* budget : {"1G", "20"}) {
    ::setenv(kCalibrationMemoryVariable, budget, 1);
    Calibrator c(bytes, CalibrationMethod::MinMaxAsym);
    texts.push_back(c.groups_text());
    const auto outputs = c.collect_and_return_outputs(sample);
    const auto later = c.collect_and_return_outputs(other);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(outputs[0].dims, (std::vector<std::uint64_t>{1, 4}));
    const auto y = outputs[0].data.as_slice<float>(), y_later = later[0].data.as_slice<float>();
    EXPECT_EQ(std::vector<float>(y.begin(), y.end()), (std::vector<float>{0.0f, 4.0f, 0.5f, 6.0f})) << budget;
    EXPECT_EQ(std::vector<float>(y_later.begin(), y_later.end()), (std::vector<float>{2.0f, 0.0f, 16.0f, 1.0f}))
        << budget;
    c.collect(sample);
    ranges.push_back(c.compute_range());
  }
  EXPECT_EQ(texts[0], "");
  EXPECT_EQ(texts[1].rfind("calibration runs each sample in ", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find(" groups of node outputs to keep within 20 bytes (NPU_CALIBRATION_MEMORY); the largest holds "),
            std::string::npos) << texts[1];
  EXPECT_EQ(ranges[1], ranges[0]);
  EXPECT_EQ(ranges[0].size(), 4u);
}

// A model of large weights whose sample fits the budget lets the session's bytes go before ONNX
// Runtime reads them (a file of them is written for it); one that is cut into groups keeps them to
// make the groups from (without them it would run whole, saying no groups). The ranges are the same
// either way.
TEST(CalibrationGroups, TheSessionBytesGoUnlessTheGroupsNeedThem) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("Relu", {"a"}, {"y"})}, {value("x", kFloat, {1, 2048})},
                 {value("y", kFloat, {1, 2048})}, {value("a", kFloat, {1, 2048})});
  npu_onnx::TensorProto w;
  w.name = "w";
  w.data_type = kFloat;
  w.dims = {2048, 2048};
  const Buffer weights = random_floats(2048 * 2048, 3);
  w.raw_data.assign(weights.as_bytes().begin(), weights.as_bytes().end());
  m.graph->initializer.push_back(std::move(w));
  const auto bytes = m.encode_to_vec();
  const std::vector<Buffer> sample = {random_floats(2048, 5)};
  std::vector<std::vector<std::pair<std::string, Range>>> ranges;
  for (const char* budget : {"1G", "20"}) {
    ::setenv(kCalibrationMemoryVariable, budget, 1);
    const std::uint64_t before = OnnxRuntimeExecutor::bytes_let_go();
    Calibrator c(bytes, CalibrationMethod::MinMaxAsym);
    const std::uint64_t let_go = OnnxRuntimeExecutor::bytes_let_go() - before;
    if (std::string(budget) == "1G") {
      EXPECT_EQ(c.groups_text(), "");
      EXPECT_GE(let_go, std::uint64_t{16} << 20);
    } else {
      EXPECT_EQ(c.groups_text().rfind("calibration runs each sample in ", 0), 0u) << c.groups_text();
    }
    c.collect(sample);
    ranges.push_back(c.compute_range());
  }
  EXPECT_EQ(ranges[1], ranges[0]);
}

// The groups' line explains the largest group's figure by what that group holds: an output above
// the budget in another group (here 'big', alone in its own) explains nothing of it.
TEST(CalibrationGroups, TheLineNamesWhatTheLargestGroupHolds) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  const auto m = model({node("Relu", {"x"}, {"a"}), node("Neg", {"x"}, {"b"}), node("Add", {"a", "b"}, {"c"}),
                        node("Relu", {"z"}, {"big"})},
                       {value("x", kFloat, {1, 8}), value("z", kFloat, {1, 16})},
                       {value("c", kFloat, {1, 8}), value("big", kFloat, {1, 16})},
                       {value("a", kFloat, {1, 8}), value("b", kFloat, {1, 8})});
  ::setenv(kCalibrationMemoryVariable, "40", 1);
  const Calibrator c(m.encode_to_vec(), CalibrationMethod::MinMaxAsym);
  const std::string text = c.groups_text();
  EXPECT_EQ(text.find("'big' alone"), std::string::npos) << text;
  EXPECT_NE(text.find("the largest holds 96 bytes, more than the budget, as one node's outputs and the values held "
                      "across it hold that much together"),
            std::string::npos)
      << text;
  // An output above the budget in the largest group (its own 'y', or 'big' that it reads, as large): named, with
  // what the group holds beside it.
  const auto reads = model({node("Relu", {"z"}, {"big"}), node("Neg", {"big"}, {"y"})}, {value("z", kFloat, {1, 16})},
                           {value("y", kFloat, {1, 16})}, {value("big", kFloat, {1, 16})});
  const std::string beside = Calibrator(reads.encode_to_vec(), CalibrationMethod::MinMaxAsym).groups_text();
  EXPECT_NE(beside.find("the largest holds 128 bytes, more than the budget, as node output 'y' alone holds 64 bytes "
                        "and its group 64 bytes beside it"),
            std::string::npos)
      << beside;
}

// A tensor whose size only the run gives (a NonZero's) is in no figure of the line, which names it
// and says what fixes it, rather than counting it as the budget and advising a budget it would pass.
TEST(CalibrationGroups, TheLineNamesASizeOnlyTheRunGivesApart) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  const auto m = model({node("Relu", {"x"}, {"a"}), node("NonZero", {"a"}, {"nz"}), node("Neg", {"a"}, {"b"})},
                       {value("x", kFloat, {1, 8})}, {value("nz", 7, {std::int64_t{2}, std::string("count")}), value("b", kFloat, {1, 8})},
                       {value("a", kFloat, {1, 8})});
  const auto bytes = m.encode_to_vec();
  const std::vector<float> v = {-1.5f, 2.0f, 0.25f, 3.0f, 0.f, 1.f, -2.f, 4.f};
  const std::vector<Buffer> sample = {Buffer::from_slice(std::span<const float>(v))};
  // Its groups' outputs and ranges are those of one run.
  std::vector<std::vector<std::pair<std::string, Range>>> ranges;
  std::vector<std::vector<SampleOutput>> outputs;
  std::vector<std::string> texts;
  for (const char* budget : {"1G", "64"}) {
    ::setenv(kCalibrationMemoryVariable, budget, 1);
    Calibrator c(bytes, CalibrationMethod::MinMaxAsym);
    texts.push_back(c.groups_text());
    outputs.push_back(c.collect_and_return_outputs(sample));
    ranges.push_back(c.compute_range());
  }
  EXPECT_EQ(texts[0], "");
  EXPECT_EQ(texts[1],
            "calibration runs each sample in 3 groups of node outputs to keep within 64 bytes (NPU_CALIBRATION_MEMORY); "
            "the largest holds 64 bytes; beside that, tensor 'nz' has a size that ONNX Runtime gives only at run time, "
            "which no figure here counts: a group holding one takes no more nodes than it must, and passes the budget "
            "by as much as the run makes it; its size follows the samples' values, so leave room for the largest they "
            "make");
  EXPECT_EQ(ranges[1], ranges[0]);
  ASSERT_EQ(outputs[1].size(), outputs[0].size());
  for (std::size_t k = 0; k < outputs[0].size(); ++k) {
    EXPECT_EQ(outputs[1][k].dims, outputs[0][k].dims) << k;
    EXPECT_TRUE(std::ranges::equal(outputs[1][k].data.as_bytes(), outputs[0][k].data.as_bytes())) << k;
  }
  EXPECT_EQ(outputs[0].at(0).dims, (std::vector<std::uint64_t>{2, 5}));
}

// A run over the budget that no split helps says that it runs whole and why, rather than nothing.
TEST(CalibrationGroups, TheLineSaysWhyARunOverTheBudgetRunsWhole) {
  struct Unset {
    ~Unset() { ::unsetenv(kCalibrationMemoryVariable); }
  } unset;
  ::setenv(kCalibrationMemoryVariable, "40", 1);
  const auto one = model({node("Relu", {"x"}, {"y"})}, {value("x", kFloat, {1, 16})}, {value("y", kFloat, {1, 16})});
  EXPECT_EQ(Calibrator(one.encode_to_vec(), CalibrationMethod::MinMaxAsym).groups_text(),
            "calibration runs each sample whole, one at a time, though its run holds more than 40 bytes "
            "(NPU_CALIBRATION_MEMORY): its graph has no nodes to part it between");
}

}  // namespace
}  // namespace npu_quantizer
