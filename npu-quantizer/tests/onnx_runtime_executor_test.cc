// The ONNX Runtime executor against ONNX's node tests, and its construction refusals.
#include "npu_quantizer/onnx_runtime_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <climits>
#include <cmath>
#include <functional>
#include <thread>
#include <tuple>
#include <sys/inotify.h>
#include <unistd.h>

#include "model_builder.h"
#include "npu_ir/onnx_context.h"
#include "npu_onnx/attributes.h"
#include "npu_onnx/ort_session.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/proto.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

using namespace npu_quantizer::testing;
using npu_utils::testing::error_of;
constexpr std::int32_t kFloat = 1, kDouble = 11, kFloat16 = 10, kInt64 = 7;

Buffer floats_of(const npu_onnx::TensorProto& t) {
  std::vector<float> v = npu_ir::initializer_floats(t);
  return Buffer::from_slice(std::span<const float>(v));
}

class NodeTestRun : public ::testing::TestWithParam<std::string> {};

TEST_P(NodeTestRun, OutputsEqualTheStoredOnes) {
  const auto dir = node_test(GetParam());
  auto model = npu_onnx::ModelProto::decode(read_file(dir / "model.onnx"));
  OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(model);
  std::vector<Buffer> inputs;
  for (std::size_t k = 0; k < ex.required_inputs().size(); ++k) {
    auto t = npu_utils::proto::decode<npu_onnx::TensorProto>(
        read_file(dir / "test_data_set_0" / ("input_" + std::to_string(k) + ".pb")));
    inputs.push_back(floats_of(t));
  }
  const std::vector<Buffer> before = inputs;
  std::vector<Buffer> outputs = ex.run(inputs);
  auto expected = npu_utils::proto::decode<npu_onnx::TensorProto>(read_file(dir / "test_data_set_0" / "output_0.pb"));
  ASSERT_EQ(outputs.size(), 1u);
  std::vector<float> want = npu_ir::initializer_floats(expected);
  ASSERT_EQ(outputs[0].len(), want.size() * 4);
  const auto* got = reinterpret_cast<const float*>(outputs[0].as_bytes().data());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << i;
  std::vector<std::uint64_t> dims(expected.dims.begin(), expected.dims.end());
  EXPECT_EQ(ex.output_shapes()[0], dims);
  EXPECT_EQ(inputs, before);  // the caller's buffers stay as they were
  EXPECT_NE(ex.run(inputs)[0].as_bytes().data(), outputs[0].as_bytes().data());
}

INSTANTIATE_TEST_SUITE_P(Models, NodeTestRun,
                         ::testing::Values("test_sigmoid", "test_conv_with_strides_padding",
                                           "test_conv_with_strides_no_padding",
                                           "test_conv_with_strides_and_asymmetric_padding"));

npu_onnx::ModelProto identity(std::int32_t in_type, std::vector<Dim> in_dims, std::int32_t out_type,
                              std::vector<Dim> out_dims) {
  return model({node("Identity", {"x"}, {"y"})}, {value("x", in_type, in_dims)}, {value("y", out_type, out_dims)});
}

// z = Einsum(x, w) by an equation that does not fit them ('bij,bjk->bik' of [2, 3, 4] and [3, 4, 5]):
// ONNX Runtime leaves z's dims open, no value sets them, and the model is the one to mend. (Dims that
// an input's values set, a NonZero's length say, are each run's.)
npu_onnx::ModelProto open_einsum() {
  npu_onnx::NodeProto einsum = node("Einsum", {"x", "w"}, {"z"});
  npu_onnx::AttributeProto equation;
  equation.name = "equation";
  equation.type = npu_onnx::AttributeType::String;
  const std::string text = "bij,bjk->bik";
  equation.s.assign(text.begin(), text.end());
  einsum.attribute.push_back(equation);
  return model({einsum}, {value("x", kFloat, {2, 3, 4}), value("w", kFloat, {3, 4, 5})},
               {value("z", kFloat, {"a", "b", "c"})});
}

TEST(OnnxRuntimeExecutorTest, ConstructionRefusals) {
  struct Case {
    npu_onnx::ModelProto model;
    std::string message;
  };
  std::vector<Case> cases = {
      {identity(kFloat, {"n", 3}, kFloat, {"n", 3}), "failed to count the elements of the 0-th input tensor 'x'"},
      {open_einsum(),
       "the shape of the 0-th output tensor 'z' is invalid: [-1, -1, -1]"},
      {identity(kDouble, {2}, kDouble, {2}), "not implemented: Double"},
      {identity(kFloat16, {2}, kFloat16, {2}), "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { OnnxRuntimeExecutor::create(c.model); }), c.message);

  auto external = identity(kFloat, {2}, kFloat, {2});
  npu_onnx::TensorProto w;
  w.name = "w";
  w.data_type = kFloat;
  w.dims = {2};
  w.data_location = npu_onnx::DataLocation::External;
  w.external_data.push_back({"location", "/etc/passwd"});
  external.graph->initializer.push_back(w);
  EXPECT_EQ(error_of([&] { OnnxRuntimeExecutor::create(external); }),
            "initializer 'w' keeps its data in an external file ('/etc/passwd'), and a model given as bytes or a "
            "message has no folder to read it from: give its path instead (this module's calls, the main job and "
            "npu_eval read the data from the model's folder), or save the model with its data inside "
            "(onnx.save_model(model, path, save_as_external_data=False))");
}

// An output left open once the inputs are static: the outermost text is the executor's own, the
// layer under it names the tensor and what to do.
TEST(OnnxRuntimeExecutorTest, AnOutputLeftOpenIsNamedWithWhatToDo) {
  const auto open = open_einsum();
  try {
    OnnxRuntimeExecutor::create(open);
    FAIL() << "no error";
  } catch (const npu_utils::ErrorReport& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{
                             "the shape of the 0-th output tensor 'z' is invalid: [-1, -1, -1]",
                             "tensor 'z' keeps the shape [?, ?, ?] with every input's shape static: its open dimensions "
                             "name a symbol that no input has, or depend on values known only at run time, and "
                             "calibration needs static shapes: give them in the model (for a model output: "
                             "onnx.tools.update_model_dims.update_inputs_outputs_dims), or export it with static "
                             "shapes"}));
  }
}

// The domains whose imports the bundled ONNX Runtime 1.13.1 checks, each with the newest opset it
// reads: its loader takes that one and refuses the next even where no node uses the domain. The
// executor drops such an import; where a node uses the domain the check refuses it, naming both.
TEST(OnnxRuntimeExecutorTest, OpsetImportsAreCheckedAsTheBundledOnnxRuntimeChecksThemAndUnusedOnesDropped) {
  const std::pair<std::string, std::int64_t> limits[] = {
      {"ai.onnx.ml", 3},          {"ai.onnx.training", 1},    {"ai.onnx.preview.training", 1},
      {"com.microsoft", 1},       {"com.microsoft.experimental", 1}, {"com.microsoft.nchwc", 1},
      {"com.ms.internal.nhwc", 17}, {"org.pytorch.aten", 1}};
  const npu_onnx::ort::Env env("opsets", ORT_LOGGING_LEVEL_FATAL);
  auto load = [&](const npu_onnx::ModelProto& m) { npu_onnx::ort::Session(env, m.encode_to_vec(), {}); };
  // ONNX Runtime's own sentence, beneath the toolchain's words.
  auto refusal = [&](const npu_onnx::ModelProto& m) {
    try {
      load(m);
    } catch (const npu_onnx::ort::OrtError& e) {
      return e.root_message();
    }
    return std::string(npu_utils::testing::kNoError);
  };
  for (const auto& [domain, limit] : limits) {
    SCOPED_TRACE(domain);
    auto m = identity(kFloat, {2}, kFloat, {2});
    m.opset_import.push_back({domain, limit});
    EXPECT_EQ(error_of<npu_onnx::ort::OrtError>([&] { load(m); }), npu_utils::testing::kNoError);
    m.opset_import.back().version = limit + 1;
    EXPECT_NE(refusal(m).find("Current official support for domain " + domain + " is till opset " +
                              std::to_string(limit)),
              std::string::npos);
    EXPECT_EQ(OnnxRuntimeExecutor::create(m).run({Buffer::from_slice(std::span<const float>({1.0f, 2.0f}))}).size(), 1u);
    m.graph->node[0].domain = domain;
    EXPECT_EQ(error_of([&] { check_opsets_readable(m); }),
              "the model imports opset " + std::to_string(limit + 1) + " of domain '" + domain +
                  "', which its nodes use, but the bundled ONNX Runtime 1.13.1 reads up to opset " +
                  std::to_string(limit) + " of that domain: export or convert the model so that it imports opset " +
                  std::to_string(limit) + " or lower of '" + domain + "'");
  }
  // A domain ONNX Runtime does not check takes any version.
  auto other = identity(kFloat, {2}, kFloat, {2});
  other.opset_import.push_back({"com.example", 99});
  EXPECT_EQ(error_of<npu_onnx::ort::OrtError>([&] { load(other); }), npu_utils::testing::kNoError);
}

// A model that needs forms ONNX Runtime runs (a ReduceSum that reduces nothing; an If branch giving
// out the graph's value as it is), one whose opset imports need dropping, both, or neither: its
// session bytes take one copy of the model at most, all its rewrites made on it, and run as the
// model means.
TEST(OnnxRuntimeExecutorTest, EveryRewriteOfTheSessionsModelGoesToOneCopy) {
  using npu_onnx::int_attribute;
  const auto branch = [](std::string name, std::vector<npu_onnx::NodeProto> nodes, std::string out) {
    return npu_onnx::graph_attribute(std::move(name), std::move(nodes), {}, {value(std::move(out), kFloat, {2})});
  };
  for (const bool forms : {false, true}) {
    for (const bool unused_import : {false, true}) {
      SCOPED_TRACE(std::to_string(forms) + std::to_string(unused_import));
      npu_onnx::NodeProto reduce = node("ReduceSum", {"x"}, {"r"});
      if (forms) reduce.attribute.push_back(int_attribute("noop_with_empty_axes", 1));
      else reduce = node("Identity", {"x"}, {"r"});
      npu_onnx::NodeProto cond = node("Cast", {"c"}, {"cond"});
      cond.attribute.push_back(int_attribute("to", 9));  // BOOL
      npu_onnx::NodeProto pick = node("If", {"cond"}, {"y"});
      pick.attribute.push_back(
          forms ? branch("then_branch", {}, "r") : branch("then_branch", {node("Identity", {"r"}, {"t"})}, "t"));
      pick.attribute.push_back(branch("else_branch", {node("Neg", {"r"}, {"n"})}, "n"));
      npu_onnx::ModelProto m = model({reduce, cond, pick}, {value("x", kFloat, {2}), value("c", kFloat, {})},
                                     {value("y", kFloat, {2})});
      if (unused_import) m.opset_import.push_back({"com.microsoft", 1});
      // A weight no shape needs (read by nothing, which ONNX allows) beside a small constant.
      npu_onnx::TensorProto w;
      w.name = "w";
      w.data_type = kFloat;
      w.dims = {300, 2};
      w.raw_data.assign(2400, 7);
      npu_onnx::TensorProto k = w;
      k.name = "k";
      k.dims = {2};
      k.raw_data.assign(8, 3);
      m.graph->initializer = {w, k};
      std::uint64_t before = OnnxRuntimeExecutor::session_model_copies();
      OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(m);
      EXPECT_EQ(OnnxRuntimeExecutor::session_model_copies() - before, forms || unused_import ? 1u : 0u);
      // A model given up as its bytes are made: the same bytes and copies, and it ends without its
      // weight (its small constant kept) whichever road the bytes took.
      npu_onnx::ModelProto described = m;
      npu_onnx::drop_unread_values(described);
      ASSERT_TRUE(described.graph->initializer[0].raw_data.empty());
      for (const bool checked : {false, true}) {
        npu_onnx::ModelProto taken = m;
        before = OnnxRuntimeExecutor::session_model_copies();
        EXPECT_EQ(OnnxRuntimeExecutor::session_model_bytes_dropping_weights(taken, checked),
                  checked ? OnnxRuntimeExecutor::checked_session_model_bytes(m) : OnnxRuntimeExecutor::session_model_bytes(m));
        EXPECT_EQ(OnnxRuntimeExecutor::session_model_copies() - before, forms || unused_import ? 2u : 0u);
        EXPECT_EQ(taken, described) << checked;
      }
      const Buffer x = Buffer::from_slice(std::span<const float>({1.5f, -2.0f}));
      for (const float c : {1.0f, 0.0f}) {
        const std::vector<Buffer> y = ex.run({x, Buffer::from_slice(std::span<const float>({c}))});
        ASSERT_EQ(y.size(), 1u);
        const std::vector<float> want = c ? std::vector<float>{1.5f, -2.0f} : std::vector<float>{-1.5f, 2.0f};
        EXPECT_EQ(y[0], Buffer::from_slice(std::span<const float>(want))) << c;
      }
    }
  }
}

TEST(IntegerOperatorsTest, ExplainOnlyTheFailuresThatComeFromThem) {
  npu_onnx::NodeProto conv = node("QLinearConv", {"xq", "sx", "zx", "w", "sw", "zw", "sy", "zy"}, {"yq"});
  conv.name = "qconv";
  const auto m = model({node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}), conv, node("Relu", {"d"}, {"y"})},
                       {value("x", kFloat, {2})}, {value("y", kFloat, {2})});
  const IntegerOperators integer(m);
  const std::string note = "the model is already quantized (it holds QLinearConv nodes), and the failure comes from "
                           "them: calibrate the float model it was quantized from instead";
  struct Case {
    std::vector<std::string> layers;  // innermost first
    bool explained;
  };
  const std::vector<Case> cases = {
      {{"Could not find an implementation for QLinearConv(10) node with name 'qconv'"}, true},
      {{"Non-zero status code returned while running QLinearConv node. Name:''"}, true},
      {{"failed to get the element type of the output tensor 'yq'"}, true},
      {{"shape mismatch", "operator 'qconv' failed"}, true},
      // Another kind that merely contains the name, another tensor, another node: left as they are.
      {{"running QLinearConvX node"}, false},
      {{"failed to get the element type of the output tensor 'y'"}, false},
      {{"Relu failed in node 'relu'"}, false},
  };
  for (const Case& c : cases) {
    npu_utils::ErrorReport failure(c.layers.front());
    for (std::size_t i = 1; i < c.layers.size(); ++i) failure.add_context(c.layers[i]);
    const npu_utils::ErrorReport out = integer.explain(failure);
    std::vector<std::string> expected(c.layers.rbegin(), c.layers.rend());
    if (c.explained) expected.push_back(note);
    EXPECT_EQ(out.chain(), expected) << c.layers.front();
  }
  // A model without integer operators explains nothing.
  EXPECT_EQ(IntegerOperators(identity(kFloat, {2}, kFloat, {2})).explain(npu_utils::ErrorReport("'x' failed")).chain(),
            std::vector<std::string>{"'x' failed"});
}

TEST(OnnxRuntimeExecutorTest, Float16OutputFailsEveryRun) {
  auto m = model({node("Cast", {"x"}, {"y"})}, {value("x", kFloat, {2})}, {value("y", kFloat16, {2})});
  m.graph->node[0].attribute.push_back(npu_onnx::AttributeProto{});
  auto& to = m.graph->node[0].attribute[0];
  to.name = "to";
  to.type = npu_onnx::AttributeType::Int;
  to.i = kFloat16;
  OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(m);
  std::vector<float> x{1, 2};
  EXPECT_EQ(error_of([&] { ex.run({Buffer::from_slice(std::span<const float>(x))}); }),
            "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16");
}

// A Double output: refused by a session that asks an ElementType of its outputs, computed as it is
// by one made for any output type (the float reference's), written in place or read where it lies.
TEST(OnnxRuntimeExecutorTest, ADoubleOutputIsRefusedOrComputedAsAsked) {
  auto m = model({node("Cast", {"x"}, {"y"})}, {value("x", kFloat, {2})}, {value("y", kDouble, {2})});
  m.graph->node[0].attribute.push_back(npu_onnx::AttributeProto{});
  auto& to = m.graph->node[0].attribute[0];
  to.name = "to";
  to.type = npu_onnx::AttributeType::Int;
  to.i = kDouble;
  EXPECT_EQ(error_of([&] { OnnxRuntimeExecutor::create(m); }), "not implemented: Double");
  SessionMaking making;
  making.any_output_type = true;
  OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(m, Threading::Default, 1, ORT_ENABLE_ALL, making);
  std::vector<float> x{1.5f, -0.25f};
  const std::vector<Buffer> out = ex.run({Buffer::from_slice(std::span<const float>(x))});
  ASSERT_EQ(out.at(0).len(), 16u);
  double y[2];
  std::memcpy(y, out[0].as_bytes().data(), sizeof y);
  EXPECT_EQ(y[0], 1.5);
  EXPECT_EQ(y[1], -0.25);
  ASSERT_TRUE(ex.output_buffer_sizes());
  EXPECT_EQ(*ex.output_buffer_sizes(), std::vector<std::uint64_t>{16});
}

TEST(OnnxRuntimeExecutorTest, OverridableInitializerIsNotARequiredInput) {
  auto m = model({node("Add", {"b", "x"}, {"y"})}, {value("b", kFloat, {2}), value("x", kFloat, {2})},
                 {value("y", kFloat, {2})});
  npu_onnx::TensorProto b;
  b.name = "b";
  b.data_type = kFloat;
  b.dims = {2};
  b.float_data = {10, 20};
  m.graph->initializer.push_back(b);
  OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(m);
  // ONNX Runtime lists the overridable initializer apart from the inputs.
  ASSERT_EQ(ex.required_inputs().size(), 1u);
  EXPECT_EQ(ex.input_shapes(), std::vector<std::vector<std::uint64_t>>({{2}}));
  std::vector<float> x{1, 2};
  auto out = ex.run({Buffer::from_slice(std::span<const float>(x))});
  const auto* y = reinterpret_cast<const float*>(out[0].as_bytes().data());
  EXPECT_EQ(y[0], 11.0f);
  EXPECT_EQ(y[1], 22.0f);
}

// A float weight [n, n] of fixed random values, stored in raw_data.
npu_onnx::TensorProto square_weight(const std::string& name, std::int64_t n) {
  npu_onnx::TensorProto t;
  t.name = name;
  t.data_type = kFloat;
  t.dims = {n, n};
  const Buffer values = random_floats(static_cast<std::size_t>(n * n), 7, -0.5f, 0.5f);
  t.raw_data.assign(values.as_bytes().begin(), values.as_bytes().end());
  return t;
}

// A weight that several MatMul or Gemm nodes read as B is handed to ONNX Runtime once for all of
// them, and gives the bytes that a copy per node gives; read by any other node too, it is left as
// it is.
TEST(OnnxRuntimeExecutorTest, AWeightSeveralNodesPackIsSharedAndComputesAsACopyPerNode) {
  constexpr std::int64_t n = 32;  // a weight past the size that decodes in place (1 KiB)
  auto weight = [](const std::string& name) { return square_weight(name, n); };
  struct Case {
    const char* what;
    const char* second_kind;  // of the node after the first MatMul
    bool add_reads_w;         // an Add reads the weight beside them
  };
  const Case cases[] = {{"two MatMuls", "MatMul", false}, {"a MatMul and a Gemm", "Gemm", false},
                        {"also read by an Add", "MatMul", true}};
  const Buffer x = random_floats(n * n, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = [&](bool shared) {
      std::vector<npu_onnx::NodeProto> nodes{node("MatMul", {"x", "w"}, {"a"}),
                                             node(c.second_kind, {"a", shared ? "w" : "w2"}, {"b"})};
      nodes.push_back(c.add_reads_w ? node("Add", {"b", shared ? "w" : "w2"}, {"y"}) : node("Relu", {"b"}, {"y"}));
      auto m = model(std::move(nodes), {value("x", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
      m.graph->initializer.push_back(weight("w"));
      if (!shared) m.graph->initializer.push_back(weight("w2"));
      return m;
    };
    const std::uint64_t before = OnnxRuntimeExecutor::weights_shared();
    const std::vector<Buffer> shared = OnnxRuntimeExecutor::create(made(true)).run({x});
    EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - before, c.add_reads_w ? 0u : 1u);
    const std::vector<Buffer> copies = OnnxRuntimeExecutor::create(made(false)).run({x});
    EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - before, c.add_reads_w ? 0u : 1u);
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(shared[0], copies[0]);
  }
}

// Parts of one graph, each with one reader of a weight, made with the graph's share take one copy
// of it between them (the second is handed the first's) and compute what a session of their own
// computes; the copy goes with the last part holding it. A released session lets its copies go.
TEST(OnnxRuntimeExecutorTest, PartsOfAGraphShareAWeightOneCopyForAll) {
  constexpr std::int64_t n = 32;  // past the size that decodes in place
  const npu_onnx::TensorProto w = square_weight("w", n);
  auto whole = model({node("MatMul", {"x", "w"}, {"a"}), node("Gemm", {"a", "w"}, {"y"})}, {value("x", kFloat, {n, n})},
                     {value("y", kFloat, {n, n})});
  whole.graph->initializer.push_back(w);
  auto part = [&](const char* kind, const char* in, const char* out) {
    auto m = model({node(kind, {in, "w"}, {out})}, {value(in, kFloat, {n, n})}, {value(out, kFloat, {n, n})});
    m.graph->initializer.push_back(w);
    return m;
  };
  const std::shared_ptr<PackedWeightsShare> share = OnnxRuntimeExecutor::packed_weights_share(whole);
  ASSERT_NE(share, nullptr);
  // A graph whose weight one node packs has nothing to share.
  EXPECT_EQ(OnnxRuntimeExecutor::packed_weights_share(part("MatMul", "x", "a")), nullptr);
  const Buffer x = random_floats(n * n, 3);
  const std::vector<Buffer> own = OnnxRuntimeExecutor::create(part("MatMul", "x", "a")).run({x});
  const std::vector<Buffer> own_y = OnnxRuntimeExecutor::create(part("Gemm", "a", "y")).run({own[0]});

  const std::uint64_t made = OnnxRuntimeExecutor::weights_shared();
  const std::uint64_t again = OnnxRuntimeExecutor::weights_handed_again();
  const std::uint64_t held = OnnxRuntimeExecutor::weights_shared_held();
  const SessionMaking making{.packed_weights = share};
  OnnxRuntimeExecutor first =
      OnnxRuntimeExecutor::create(part("MatMul", "x", "a"), Threading::Default, 1, ORT_ENABLE_ALL, making);
  OnnxRuntimeExecutor second =
      OnnxRuntimeExecutor::create(part("Gemm", "a", "y"), Threading::Default, 1, ORT_ENABLE_ALL, making);
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - made, 1u);
  EXPECT_EQ(OnnxRuntimeExecutor::weights_handed_again() - again, 1u);
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held() - held, 1u);
  const std::vector<Buffer> a = first.run({x});
  EXPECT_EQ(a, own);
  EXPECT_EQ(second.run({a[0]}), own_y);
  first.release_session();
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held() - held, 1u);  // the second still reads it
  second.release_session();
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held(), held);

  // The whole graph's own copy (its two readers) goes with its session too.
  OnnxRuntimeExecutor alone = OnnxRuntimeExecutor::create(whole);
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held() - held, 1u);
  alone.release_session();
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held(), held);
}


// A weight several nodes pack, read in ways of its own: by Gemms transposed and not, of no
// elements, as an overridable graph input (and one of IR version 3), beside a reader that folds, in
// a session made from a file, of doubles. Each computes the bytes that a copy per node computes.
TEST(OnnxRuntimeExecutorTest, EdgeReadersOfASharedWeightComputeAsACopyPerNode) {
  constexpr std::int64_t n = 32;
  auto tensor = [](const std::string& name, std::int32_t type, std::vector<std::int64_t> dims) {
    npu_onnx::TensorProto t;
    t.name = name;
    t.data_type = type;
    t.dims = dims;
    std::size_t count = 1;
    for (std::int64_t d : dims) count *= static_cast<std::size_t>(d);
    const Buffer values = random_floats(count * (type == kDouble ? 2 : 1), 7, -0.5f, 0.5f);
    t.raw_data.assign(values.as_bytes().begin(), values.as_bytes().end());
    return t;
  };
  // The weight "w", and where it is not shared its copy "w2" for the second reader.
  auto add_weights = [&](npu_onnx::ModelProto& m, bool shared, std::int32_t type, std::vector<std::int64_t> dims) {
    m.graph->initializer.push_back(tensor("w", type, dims));
    if (!shared) m.graph->initializer.push_back(tensor("w2", type, dims));
  };
  auto trans_b = [](npu_onnx::NodeProto nd) {
    npu_onnx::AttributeProto at;
    at.name = "transB";
    at.type = npu_onnx::AttributeType::Int;
    at.i = 1;
    nd.attribute.push_back(at);
    return nd;
  };
  struct Case {
    const char* what;
    std::function<npu_onnx::ModelProto(bool shared)> made;
    std::vector<Buffer> inputs;
    std::uint64_t shared;  // weights handed over once for their readers
  };
  const std::vector<Case> cases{
      {"Gemms of transB 1 and 0",
       [&](bool shared) {
         auto m = model({trans_b(node("Gemm", {"x", "w"}, {"a"})), node("Gemm", {"a", shared ? "w" : "w2"}, {"y"})},
                        {value("x", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
         add_weights(m, shared, kFloat, {n, n});
         return m;
       },
       {random_floats(n * n, 3)}, 1u},
      {"a weight of no elements",
       [&](bool shared) {
         auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("MatMul", {"z", shared ? "w" : "w2"}, {"b"}),
                         node("Add", {"a", "b"}, {"y"})},
                        {value("x", kFloat, {3, 0}), value("z", kFloat, {3, 0})}, {value("y", kFloat, {3, 4})});
         add_weights(m, shared, kFloat, {0, 4});
         return m;
       },
       {Buffer::from_slice(std::span<const float>()), Buffer::from_slice(std::span<const float>())}, 0u},
      {"a weight that is also a graph input",
       [&](bool shared) {
         auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("MatMul", {"a", shared ? "w" : "w2"}, {"y"})},
                        {value("x", kFloat, {n, n}), value("w", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
         if (!shared) m.graph->input.push_back(value("w2", kFloat, {n, n}));
         add_weights(m, shared, kFloat, {n, n});
         return m;
       },
       {random_floats(n * n, 3)}, 1u},
      {"a weight one of whose readers folds to a constant",
       [&](bool shared) {
         auto m = model({node("MatMul", {"c", "w"}, {"a"}), node("MatMul", {"x", shared ? "w" : "w2"}, {"b"}),
                         node("Add", {"a", "b"}, {"y"})},
                        {value("x", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
         m.graph->initializer.push_back(tensor("c", kFloat, {n, n}));
         add_weights(m, shared, kFloat, {n, n});
         return m;
       },
       {random_floats(n * n, 3)}, 1u},
      {"a weight that is a graph input of IR version 3",
       [&](bool shared) {
         auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("MatMul", {"a", shared ? "w" : "w2"}, {"y"})},
                        {value("x", kFloat, {n, n}), value("w", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
         m.ir_version = 3;
         m.opset_import = {{"", 8}};
         if (!shared) m.graph->input.push_back(value("w2", kFloat, {n, n}));
         add_weights(m, shared, kFloat, {n, n});
         return m;
       },
       {random_floats(n * n, 3)}, 1u},
      {"a weight of 16 MiB, whose session is made from a file",
       [&](bool shared) {
         constexpr std::int64_t k = 2048;
         auto m = model({node("MatMul", {"x", "w"}, {"a"}), node("MatMul", {"a", shared ? "w" : "w2"}, {"y"})},
                        {value("x", kFloat, {2, k})}, {value("y", kFloat, {2, k})});
         add_weights(m, shared, kFloat, {k, k});
         return m;
       },
       {random_floats(2 * 2048, 3)}, 1u},
      {"a weight of doubles",
       [&](bool shared) {
         npu_onnx::NodeProto to_double = node("Cast", {"x"}, {"d"});
         npu_onnx::NodeProto to_float = node("Cast", {"b"}, {"y"});
         for (auto [cast, type] : {std::pair{&to_double, kDouble}, std::pair{&to_float, kFloat}}) {
           npu_onnx::AttributeProto to;
           to.name = "to";
           to.type = npu_onnx::AttributeType::Int;
           to.i = type;
           cast->attribute.push_back(to);
         }
         auto m = model({to_double, node("MatMul", {"d", "w"}, {"a"}), node("MatMul", {"a", shared ? "w" : "w2"}, {"b"}),
                         to_float},
                        {value("x", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
         add_weights(m, shared, kDouble, {n, n});
         return m;
       },
       {random_floats(n * n, 3)}, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionMaking making;
    making.any_output_type = true;
    std::vector<Buffer> shared, copies;
    const std::uint64_t before = OnnxRuntimeExecutor::weights_shared();
    ASSERT_NO_THROW(shared = OnnxRuntimeExecutor::create(c.made(true), Threading::Default, 1, ORT_ENABLE_ALL, making).run(c.inputs));
    ASSERT_NO_THROW(copies = OnnxRuntimeExecutor::create(c.made(false), Threading::Default, 1, ORT_ENABLE_ALL, making).run(c.inputs));
    EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - before, c.shared);
    EXPECT_EQ(shared, copies);
  }
}

// Parts made with one share from several threads at once (a guarded make-once): one copy of the
// weight between them all, each computing what a session of its own computes.
TEST(OnnxRuntimeExecutorTest, PartsMadeAtOnceFromThreadsTakeOneCopy) {
  constexpr std::int64_t n = 32;  // past the size that decodes in place
  const npu_onnx::TensorProto w = square_weight("w", n);
  auto whole = model({node("MatMul", {"x", "w"}, {"a"}), node("MatMul", {"a", "w"}, {"y"})},
                     {value("x", kFloat, {n, n})}, {value("y", kFloat, {n, n})});
  whole.graph->initializer.push_back(w);
  auto part = model({node("MatMul", {"x", "w"}, {"a"})}, {value("x", kFloat, {n, n})}, {value("a", kFloat, {n, n})});
  part.graph->initializer.push_back(w);
  const Buffer x = random_floats(n * n, 3);
  const std::vector<Buffer> own = OnnxRuntimeExecutor::create(part).run({x});
  const std::shared_ptr<PackedWeightsShare> share = OnnxRuntimeExecutor::packed_weights_share(whole);
  ASSERT_NE(share, nullptr);
  const std::uint64_t made = OnnxRuntimeExecutor::weights_shared();
  const std::uint64_t held = OnnxRuntimeExecutor::weights_shared_held();
  constexpr std::size_t kParts = 4;
  std::vector<std::optional<OnnxRuntimeExecutor>> parts(kParts);
  std::vector<std::vector<Buffer>> outs(kParts);
  {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kParts; ++k) {
      threads.emplace_back([&, k] {
        parts[k].emplace(OnnxRuntimeExecutor::create(part, Threading::Single, 1, ORT_ENABLE_ALL,
                                                     SessionMaking{.packed_weights = share}));
        outs[k] = parts[k]->run({x});
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared() - made, 1u);
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held() - held, 1u);
  for (const std::vector<Buffer>& out : outs) EXPECT_EQ(out, own);
  parts.clear();
  EXPECT_EQ(OnnxRuntimeExecutor::weights_shared_held(), held);
}
// Outputs read in place equal the copies, and stay readable after the run even when ONNX Runtime
// hands back an input as an output (Identity of a graph input).
TEST(OnnxRuntimeExecutorTest, RunInPlaceSeesTheOutputsOfRun) {
  OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(
      model({node("Identity", {"x"}, {"y"}), node("Sigmoid", {"y"}, {"z"})}, {value("x", kFloat, {3})},
            {value("y", kFloat, {3}), value("z", kFloat, {3})}));
  const std::vector<float> x{-1, 0, 2};
  std::vector<Buffer> inputs{Buffer::from_slice(std::span<const float>(x))};
  const std::vector<Buffer> copies = ex.run(inputs);
  npu_onnx::ort::SessionValues run = ex.run_in_place(inputs);
  inputs.clear();
  ASSERT_EQ(run.views.size(), copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(run.views[i].bytes, copies[i].as_bytes())) << i;
    EXPECT_EQ(run.views[i].shape.sizes(), std::vector<std::uint64_t>{3});
  }
  // Workers that sleep between runs compute the same outputs.
  OnnxRuntimeExecutor yielding = OnnxRuntimeExecutor::create(
      model({node("Identity", {"x"}, {"y"}), node("Sigmoid", {"y"}, {"z"})}, {value("x", kFloat, {3})},
            {value("y", kFloat, {3}), value("z", kFloat, {3})}),
      Threading::Yielding);
  const std::vector<Buffer> again = yielding.run({Buffer::from_slice(std::span<const float>(x))});
  ASSERT_EQ(again.size(), copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(again[i].as_bytes(), copies[i].as_bytes())) << i;
  }
}

// The sessions that share one pool let it go with the last of them: the values a session
// returned stay readable after it and its pool are gone (ONNX Runtime's values hold their
// allocator), and a session made after that runs on a fresh pool, beside one still alive, with
// the same results.
TEST(OnnxRuntimeExecutorTest, TheSharedPoolGoesWithItsLastSessionAndComesBackForTheNext) {
  const auto m = model({node("Sigmoid", {"x"}, {"y"}), node("Exp", {"y"}, {"z"})}, {value("x", kFloat, {4096})},
                       {value("y", kFloat, {4096}), value("z", kFloat, {4096})});
  const std::vector<Buffer> inputs{random_floats(4096, 7)};
  const std::vector<Buffer> want = OnnxRuntimeExecutor::create(m).run(inputs);
  const auto shared = [&] {
    return OnnxRuntimeExecutor::create(m, Threading::Single, 1, ORT_ENABLE_ALL, SessionMaking{.shared_memory = true});
  };
  std::optional<npu_onnx::ort::SessionValues> outlived;
  {
    const OnnxRuntimeExecutor first = shared();
    outlived = first.run_in_place(inputs);
  }
  std::optional<OnnxRuntimeExecutor> second = shared();
  const OnnxRuntimeExecutor third = shared();
  // Sessions alive together draw on one pool.
  ASSERT_NE(second->shared_pool(), nullptr);
  EXPECT_EQ(second->shared_pool(), third.shared_pool());
  second.reset();
  for (const std::vector<Buffer>& got : {third.run(inputs), shared().run(inputs)}) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << i;
      EXPECT_TRUE(std::ranges::equal(outlived->views[i].bytes, want[i].as_bytes())) << i;
    }
  }
}

npu_onnx::TensorProto initializer(std::string name, std::vector<std::int64_t> dims, std::vector<float> floats,
                                  std::vector<std::int64_t> ints = {}) {
  npu_onnx::TensorProto t;
  t.name = std::move(name);
  t.data_type = ints.empty() ? kFloat : kInt64;
  t.dims = std::move(dims);
  t.float_data = std::move(floats);
  t.int64_data = std::move(ints);
  return t;
}

// Large session bytes are read by ONNX Runtime from a file of them, their large raw data in a file
// apart, files of no name in the folder for temporary files (nothing a killed process could leave
// behind: no name is made there while the session is made), gone once it is: the bytes the caller
// gave go first, the outputs are those of the session made from the bytes in memory, byte for byte,
// and a refusal is told from the bytes made whole again, in the words ONNX Runtime has for bytes in
// memory, naming no file. Small bytes stay with the caller.
TEST(OnnxRuntimeExecutorTest, LargeBytesGoToAFileOfTheirOwnBeforeTheSessionIsMade) {
  const std::filesystem::path temp =
      std::filesystem::temp_directory_path() / ("npu_session_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp);
  const char* before = std::getenv("TMPDIR");
  const std::string kept = before ? before : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  // The weights as raw data, which the file keeps apart, as an initializer or as a Constant node's
  // tensor; ONNX Runtime folds their Transpose and fuses the MatMul with its Add of a bias,
  // reading both from there. The bias stays in the model.
  for (const bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "a Constant node's weights" : "an initializer's weights");
    const auto big = [constant](const std::string& op) {
      auto m = model({node("Transpose", {"w"}, {"t"}), node("MatMul", {"x", "t"}, {"m"}), node("Add", {"m", "b"}, {"a"}),
                      node(op, {"a"}, {"y"})},
                     {value("x", kFloat, {1, 2048})}, {value("y", kFloat, {1, 2048})});
      const Buffer w = random_floats(2048 * 2048, 3);
      npu_onnx::TensorProto weights = initializer(constant ? "" : "w", {2048, 2048}, {});
      weights.raw_data.assign(w.as_bytes().begin(), w.as_bytes().end());
      if (constant) {
        npu_onnx::NodeProto c = node("Constant", {}, {"w"});
        c.attribute.push_back(npu_onnx::AttributeProto{});
        c.attribute.back().name = "value";
        c.attribute.back().type = npu_onnx::AttributeType::Tensor;
        c.attribute.back().t = std::move(weights);
        m.graph->node.insert(m.graph->node.begin(), std::move(c));
      } else {
        m.graph->initializer.push_back(std::move(weights));
      }
      const Buffer b = random_floats(16, 4);
      const std::span<const float> bias = b.as_slice<float>();
      std::vector<float> floats(2048);
      for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = bias[i % bias.size()];
      m.graph->initializer.push_back(initializer("b", {2048}, std::move(floats)));
      return m;
    };
    const auto m = big("Relu");
    const std::vector<Buffer> inputs{random_floats(2048, 5)};
    const SessionMaking in_memory{.bytes_in_memory = true};
    const std::vector<Buffer> want = OnnxRuntimeExecutor::create(m, Threading::Single, 1, ORT_ENABLE_ALL, in_memory).run(inputs);
    std::vector<std::uint8_t> bytes = OnnxRuntimeExecutor::session_model_bytes(m);
    ASSERT_GE(bytes.size(), std::size_t{16} << 20);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, temp.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const std::uint64_t apart = OnnxRuntimeExecutor::bytes_written_apart();
    const OnnxRuntimeExecutor from_file =
        OnnxRuntimeExecutor::create_letting_bytes_go(m, bytes, false, Threading::Single, 1);
    EXPECT_TRUE(bytes.empty());
    // The weights alone went to the file apart (the bias is too small to).
    EXPECT_EQ(OnnxRuntimeExecutor::bytes_written_apart() - apart, std::uint64_t{2048} * 2048 * 4);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_LT(::read(watch, event, sizeof event), 0) << "a name was made in the folder for temporary files";
    ::close(watch);
    const std::vector<Buffer> got = from_file.run(inputs);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0], want[0]);
    // Refused by ONNX Runtime (a bias of integers added to floats), as from memory.
    auto refused = big("Relu");
    refused.graph->initializer.back() = initializer("b", {2048}, {}, std::vector<std::int64_t>(2048, 1));
    std::vector<std::uint8_t> refused_bytes = refused.encode_to_vec();
    const std::string text = error_of([&] {
      OnnxRuntimeExecutor::create_from_bytes(refused, refused_bytes, Threading::Single, 1, ORT_ENABLE_ALL, in_memory);
    });
    ASSERT_NE(text, npu_utils::testing::kNoError);
    EXPECT_EQ(error_of([&] {
                OnnxRuntimeExecutor::create_letting_bytes_go(refused, refused_bytes, false, Threading::Single, 1);
              }),
              text);
    EXPECT_EQ(text.find(temp.string()), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }
  // Small bytes: made from memory, left as given.
  const auto small = model({node("Relu", {"x"}, {"y"})}, {value("x", kFloat, {4})}, {value("y", kFloat, {4})});
  std::vector<std::uint8_t> small_bytes = OnnxRuntimeExecutor::session_model_bytes(small);
  const std::vector<std::uint8_t> given = small_bytes;
  OnnxRuntimeExecutor::create_letting_bytes_go(small, small_bytes, false, Threading::Single, 1);
  EXPECT_EQ(small_bytes, given);
  if (before) ::setenv("TMPDIR", kept.c_str(), 1);
  else ::unsetenv("TMPDIR");
  std::filesystem::remove_all(temp);
}

// Runs into pre-allocated memory give what ONNX Runtime returns on its own, run after run, for the
// outputs it might otherwise hand over from elsewhere: an input passed through, a reshaped view, a
// value computed from initializers alone (folded when the session is made), an integer shape.
TEST(OnnxRuntimeExecutorTest, RunIntoWritesEveryOutputIntoTheGivenMemory) {
  auto m = model({node("Identity", {"x"}, {"y"}), node("Sigmoid", {"x"}, {"s"}), node("Reshape", {"s", "k"}, {"r"}),
                  node("Add", {"w", "w"}, {"c"}), node("Mul", {"x", "c"}, {"p"}), node("Shape", {"x"}, {"n"})},
                 {value("x", kFloat, {2, 3})},
                 {value("y", kFloat, {2, 3}), value("r", kFloat, {3, 2}), value("c", kFloat, {3}),
                  value("p", kFloat, {2, 3}), value("n", kInt64, {2})});
  m.graph->initializer = {initializer("w", {3}, {1, 2, 3}), initializer("k", {2}, {}, {3, 2})};
  const OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(m);
  std::optional<OutputBuffers> outputs = ex.allocate_outputs();
  ASSERT_TRUE(outputs.has_value());
  for (std::uint64_t seed : {1, 2}) {
    const std::vector<Buffer> inputs{random_floats(6, seed)};
    ex.run_into(inputs, *outputs);
    const npu_onnx::ort::SessionValues returned = ex.run_in_place(inputs);
    ASSERT_EQ(outputs->views().size(), returned.views.size());
    for (std::size_t i = 0; i < returned.views.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(outputs->views()[i].bytes, returned.views[i].bytes)) << seed << ", " << i;
      EXPECT_EQ(outputs->views()[i].shape, returned.views[i].shape) << i;
    }
  }

  // Nothing to write into for an empty output; a declared shape that the run contradicts fails the
  // run into memory of that shape, while ONNX Runtime's own placement runs it.
  EXPECT_FALSE(OnnxRuntimeExecutor::create(identity(kFloat, {0}, kFloat, {0})).allocate_outputs().has_value());
  const OnnxRuntimeExecutor wrong = OnnxRuntimeExecutor::create(
      model({node("Reshape", {"x", "k"}, {"y"})}, {value("x", kFloat, {6}), value("k", kInt64, {2})},
            {value("y", kFloat, {3, 2})}));
  std::optional<OutputBuffers> wrong_outputs = wrong.allocate_outputs();
  ASSERT_TRUE(wrong_outputs.has_value());
  const std::vector<std::int64_t> k{2, 3};
  const std::vector<Buffer> inputs{random_floats(6, 3), Buffer::from_slice(std::span<const std::int64_t>(k))};
  EXPECT_THROW(wrong.run_into(inputs, *wrong_outputs), npu_onnx::ort::OrtError);
  EXPECT_EQ(wrong.run_in_place(inputs).views.at(0).shape.sizes(), (std::vector<std::uint64_t>{2, 3}));
}

// An integer Div or Mod whose divisor the run computes (no check before it sees the 0 of 0 times
// 0) trapped inside ONNX Runtime and ended the process: every road of a run refuses it now, naming
// the node and the element, and the session goes on. The guard's flag is no output of the
// executor's, a float division by 0 stays the infinity it computes, and a saved optimized graph
// comes back without the guard (its parts get guards of their own).
TEST(OnnxRuntimeExecutorTest, AComputedIntegerDivisorOfZeroRefusesTheRunOnEveryRoadAndTheSessionGoesOn) {
  constexpr std::int32_t kInt32 = 6, kUint32 = 12;
  struct Case {
    const char* op;
    std::int32_t type;
    const char* square;  // what makes the divisor of the input: Mul(ids, ids), or Max where Mul takes no such type
  };
  for (const Case c : {Case{"Div", kInt64, "Mul"}, Case{"Div", kInt32, "Mul"}, Case{"Mod", kInt64, "Mul"},
                       Case{"Mod", kInt32, "Mul"}, Case{"Mod", kUint32, "Max"}, Case{"Div", kFloat, "Mul"}}) {
    SCOPED_TRACE(std::string(c.op) + " of type " + std::to_string(c.type));
    const std::size_t width = c.type == kInt64 ? 8 : 4;
    // The type's bytes of the given values.
    const auto bytes_of = [&](std::vector<std::int64_t> values) {
      std::vector<std::uint8_t> out;
      for (const std::int64_t v : values) {
        if (c.type == kFloat) {
          const float f = static_cast<float>(v);
          out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&f), reinterpret_cast<const std::uint8_t*>(&f) + 4);
        } else {
          out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + width);
        }
      }
      return out;
    };
    npu_onnx::NodeProto divide = node(c.op, {"seven", "b"}, {"q"});
    divide.name = "d";
    auto m = model({node(c.square, {"ids", "ids"}, {"b"}), divide, node("Neg", {"x"}, {"y"})},
                   {value("ids", c.type, {4}), value("x", kFloat, {2})}, {value("q", c.type, {4}), value("y", kFloat, {2})});
    npu_onnx::TensorProto seven;
    seven.name = "seven";
    seven.data_type = c.type;
    seven.raw_data = bytes_of({7});
    m.graph->initializer = {seven};
    // A model of no such division pays nothing: its bytes are the model's own, with no copy made.
    const std::uint64_t copies = OnnxRuntimeExecutor::session_model_copies();
    const std::vector<std::uint8_t> bytes = OnnxRuntimeExecutor::session_model_bytes(m);
    EXPECT_EQ(OnnxRuntimeExecutor::session_model_copies() - copies, c.type == kFloat ? 0u : 1u);
    if (c.type == kFloat) {
      EXPECT_EQ(bytes, m.encode_to_vec());
    }
    // Every integer type in and out, as run_float's session takes them.
    const OnnxRuntimeExecutor ex =
        OnnxRuntimeExecutor::create(m, Threading::Default, 1, ORT_ENABLE_ALL, SessionMaking{.any_output_type = true, .all_value_types = true});
    ASSERT_EQ(ex.output_descriptions().size(), 2u);
    EXPECT_EQ(ex.output_descriptions()[1].name, "y");
    const auto inputs_of = [&](std::vector<std::int64_t> ids) {
      std::vector<std::uint8_t> b = bytes_of(std::move(ids));
      return std::vector<Buffer>{Buffer::from_slice(std::span<const std::uint8_t>(b)),
                                 Buffer::from_slice(std::span<const float>({1.0f, -2.0f}))};
    };
    // Outputs are written into memory of their own for the types passed by value (not Uint32).
    std::optional<OutputBuffers> outputs = ex.allocate_outputs();
    const std::optional<std::vector<std::uint64_t>> sizes = ex.output_buffer_sizes();
    ASSERT_EQ(outputs.has_value(), c.type != kUint32);
    ASSERT_EQ(sizes.has_value(), c.type != kUint32);
    std::vector<Buffer> own;
    for (std::size_t k = 0; sizes && k < sizes->size(); ++k) own.push_back(Buffer::allocate((*sizes)[k]));
    const std::string refusal = std::string("node 'd' (") + c.op + ") divides by zero at element 1 of its divisor, and "
                                "an integer division by zero has no result: give data for which no divisor is 0";
    // Each road as the caller gets it: its outputs' bytes, or its failure.
    const std::vector<std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<Buffer>&)>> roads = {
        [&](const std::vector<Buffer>& in) {
          std::vector<std::vector<std::uint8_t>> out;
          for (const Buffer& b : ex.run(in)) out.emplace_back(b.as_bytes().begin(), b.as_bytes().end());
          return out;
        },
        [&](const std::vector<Buffer>& in) {
          const npu_onnx::ort::SessionValues v = ex.run_in_place(in);
          EXPECT_EQ(v.values.size(), v.views.size());
          std::vector<std::vector<std::uint8_t>> out;
          for (const auto& view : v.views) out.emplace_back(view.bytes.begin(), view.bytes.end());
          return out;
        },
        [&](const std::vector<Buffer>& in) {
          ex.run_into(in, *outputs);
          std::vector<std::vector<std::uint8_t>> out;
          for (const auto& view : outputs->views()) out.emplace_back(view.bytes.begin(), view.bytes.end());
          return out;
        },
        [&](const std::vector<Buffer>& in) {
          std::vector<const Buffer*> refs;
          for (const Buffer& b : in) refs.push_back(&b);
          ex.run_into(refs, own);
          std::vector<std::vector<std::uint8_t>> out;
          for (const Buffer& b : own) out.emplace_back(b.as_bytes().begin(), b.as_bytes().end());
          return out;
        }};
    const bool modulo = std::string(c.op) == "Mod";
    for (std::size_t r = 0; r < (outputs ? roads.size() : 2); ++r) {
      SCOPED_TRACE("road " + std::to_string(r));
      // 7 by 1, 2, 3, 4 squared (or as they are, for Max).
      std::vector<std::int64_t> want;
      for (std::int64_t i = 1; i <= 4; ++i) {
        const std::int64_t divisor = std::string(c.square) == "Mul" ? i * i : i;
        want.push_back(modulo ? 7 % divisor : 7 / divisor);
      }
      const std::vector<std::uint8_t> q = bytes_of(want);
      std::vector<std::vector<std::uint8_t>> got = roads[r](inputs_of({1, 2, 3, 4}));
      ASSERT_EQ(got.size(), 2u);
      if (c.type != kFloat) {
        EXPECT_EQ(got[0], q);
      }
      const std::vector<std::uint8_t> neg = [] {
        const float v[] = {-1.0f, 2.0f};
        return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v), reinterpret_cast<const std::uint8_t*>(v) + 8);
      }();
      EXPECT_EQ(got[1], neg);
      if (c.type == kFloat) {
        got = roads[r](inputs_of({1, 0, 3, 4}));
        float second = 0;
        std::memcpy(&second, got[0].data() + 4, 4);
        EXPECT_TRUE(std::isinf(second)) << second;
        continue;
      }
      for (int again = 0; again < 2; ++again) {
        try {
          roads[r](inputs_of({1, 0, 3, 0}));
          ADD_FAILURE() << "ran";
        } catch (const npu_onnx::ort::DivisionByZero& e) {
          EXPECT_EQ(std::string(e.what()), refusal);
        }
      }
      EXPECT_EQ(roads[r](inputs_of({1, 2, 3, 4})).at(0), q);
    }
    // The saved optimized graph holds the division of the divisor as the model has it.
    const npu_onnx::ModelProto optimized = npu_onnx::ModelProto::decode(OnnxRuntimeExecutor::optimized_model(m, Threading::Single, 1));
    const auto d = std::find_if(optimized.graph->node.begin(), optimized.graph->node.end(),
                                [](const npu_onnx::NodeProto& n) { return n.name == "d"; });
    ASSERT_NE(d, optimized.graph->node.end());
    EXPECT_EQ(d->input.at(1), "b");
    EXPECT_EQ(optimized.graph->output.size(), 2u);
    for (const npu_onnx::NodeProto& n : optimized.graph->node) {
      for (const std::string& name : n.output) EXPECT_EQ(name.find("divisor_guard"), std::string::npos) << name;
    }
  }
}

// A narrow divisor that a Cast makes of a wider value: ONNX Runtime takes the guard's widening Cast
// after it for none, so a 16 squared, an int8 0, was compared as 256, passed, and the division
// trapped (the process ended). Two divisions of it get guards that ONNX Runtime merges: the saved
// graph still comes back with each division reading the divisor itself.
TEST(OnnxRuntimeExecutorTest, ANarrowedComputedDivisorIsGuardedAsItIsNarrowedAndComesBackInTheSavedGraph) {
  // The child runs the test again from the start: ONNX Runtime's threads in a forked copy of this
  // process are no place to run it (the thread sanitizer starts none there).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::int32_t kInt8 = 3, kUint16 = 4;
  for (const auto& [type, width, wraps] : {std::tuple<std::int32_t, std::size_t, std::int64_t>{kInt8, 1, 16},
                                           std::tuple<std::int32_t, std::size_t, std::int64_t>{kUint16, 2, 256}}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const auto bytes_of = [width = width](std::vector<std::int64_t> values) {
      std::vector<std::uint8_t> out;
      for (const std::int64_t v : values) {
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + width);
      }
      return out;
    };
    npu_onnx::NodeProto narrow = node("Cast", {"b64"}, {"b"});
    narrow.attribute.push_back(npu_onnx::int_attribute("to", type));
    npu_onnx::NodeProto first = node("Mod", {"seven", "b"}, {"q1"}), second = node("Mod", {"five", "b"}, {"q2"});
    first.name = "d1";
    second.name = "d2";
    auto m = model({node("Mul", {"ids", "ids"}, {"b64"}), narrow, first, second}, {value("ids", kInt64, {4})},
                   {value("q1", type, {4}), value("q2", type, {4})});
    for (const auto& [name, v] : {std::pair<const char*, std::int64_t>{"seven", 7}, {"five", 5}}) {
      npu_onnx::TensorProto t;
      t.name = name;
      t.data_type = type;
      t.raw_data = bytes_of({v});
      m.graph->initializer.push_back(t);
    }
    const OnnxRuntimeExecutor ex = OnnxRuntimeExecutor::create(
        m, Threading::Single, 1, ORT_ENABLE_ALL, SessionMaking{.any_output_type = true, .all_value_types = true});
    const auto run = [&](std::vector<std::int64_t> ids) {
      std::vector<std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(ids.data()),
                                   reinterpret_cast<const std::uint8_t*>(ids.data() + ids.size()));
      return ex.run({Buffer::from_slice(std::span<const std::uint8_t>(in))});
    };
    const std::vector<Buffer> out = run({1, 2, 3, 4});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(out[0].as_bytes().begin(), out[0].as_bytes().end()), bytes_of({0, 3, 7, 7}));
    EXPECT_EQ(std::vector<std::uint8_t>(out[1].as_bytes().begin(), out[1].as_bytes().end()), bytes_of({0, 1, 5, 5}));
    // A trap ends the child, which exits 0 only once the run is refused.
    EXPECT_EXIT(
        {
          try {
            run({1, wraps, 3, 4});
          } catch (const npu_onnx::ort::DivisionByZero& e) {
            std::_Exit(std::string(e.what()).starts_with("node 'd1' (Mod) divides by zero at element 1 of its divisor") ? 0 : 2);
          }
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    const npu_onnx::ModelProto optimized =
        npu_onnx::ModelProto::decode(OnnxRuntimeExecutor::optimized_model(m, Threading::Single, 1));
    std::vector<std::string> divisors;
    for (const npu_onnx::NodeProto& n : optimized.graph->node) {
      if (n.op_type == "Mod") divisors.push_back(n.input.at(1));
      for (const std::string& name : n.output) EXPECT_EQ(name.find("divisor_guard"), std::string::npos) << name;
    }
    EXPECT_EQ(divisors, (std::vector<std::string>{"b", "b"}));
  }
}

// The run step checks each output against its expected shape when the caller gives them: the
// host executor hands its operator's output shapes, the calibration executor none.
TEST(RunOnnxSessionTest, ChecksOutputsAgainstExpectedShapes) {
  using npu_ir_common::TensorShape;
  const auto bytes = identity(kFloat, {2, 3}, kFloat, {2, 3}).encode_to_vec();
  npu_onnx::ort::Env env;
  npu_onnx::ort::Session session(env, bytes);
  const std::vector<float> x{1, 2, 3, 4, 5, 6};
  const Buffer input = Buffer::from_slice(std::span<const float>(x));
  const std::vector<std::size_t> positions{0};
  const std::vector<const Buffer*> inputs{&input};
  auto run = [&](const std::vector<TensorShape>& expected) {
    std::vector<const TensorShape*> refs;
    for (const auto& s : expected) refs.push_back(&s);
    return npu_onnx::ort::run_onnx_session(session.get(), positions, inputs, std::nullopt,
                                           std::span<const TensorShape* const>(refs));
  };
  auto shape = [](std::vector<std::uint64_t> sizes) { return TensorShape::unlabeled_from_sizes(sizes); };
  const auto out = run({shape({2, 3})});
  ASSERT_EQ(out.buffers.size(), 1u);
  EXPECT_EQ(std::memcmp(out.buffers[0].as_bytes().data(), x.data(), 24), 0);
  EXPECT_EQ(out.shapes[0], shape({2, 3}));

  struct Case {
    std::vector<TensorShape> expected;
    std::string message;
  };
  const Case cases[] = {
      {{shape({2, 4})}, npu_utils::debug_string(shape({2, 4})) + " is not compatitble shape with [2, 3]"},
      {{shape({1, 2, 3})}, npu_utils::debug_string(shape({1, 2, 3})) + " is not compatitble shape with [2, 3]"},
      {{shape({std::uint64_t{1} << 63, 3})}, "out of range integral type conversion attempted"},
      {{shape({2, 3}), shape({2, 3})}, "the run has 2 expected output shapes for 1 outputs"},
      {{}, "the run has 0 expected output shapes for 1 outputs"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { run(c.expected); }), c.message);
}

// A sequence output fails as not a tensor even when its expected shape would match.
TEST(RunOnnxSessionTest, SequenceOutputIsNotATensor) {
  using npu_ir_common::TensorShape;
  npu_onnx::TypeProto element;
  element.value = npu_onnx::Tensor{kFloat, npu_onnx::TensorShapeProto{}};
  npu_onnx::TypeProto sequence;
  sequence.value = npu_onnx::Sequence{element};
  auto m = model({node("SequenceConstruct", {"x"}, {"s"})}, {value("x", kFloat, {2})}, {});
  m.graph->output.push_back(npu_onnx::ValueInfoProto{"s", sequence, ""});
  const auto bytes = m.encode_to_vec();
  npu_onnx::ort::Env env;
  npu_onnx::ort::Session session(env, bytes);
  const std::vector<float> x{1, 2};
  const Buffer input = Buffer::from_slice(std::span<const float>(x));
  const std::vector<std::size_t> positions{0};
  const std::vector<const Buffer*> inputs{&input};
  const TensorShape two = TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{2});
  const std::vector<const TensorShape*> expected{&two};
  for (const auto& shapes : {std::optional<std::span<const TensorShape* const>>(expected),
                             std::optional<std::span<const TensorShape* const>>()}) {
    EXPECT_EQ(error_of([&] {
                npu_onnx::ort::run_onnx_session(session.get(), positions, inputs, std::nullopt, shapes);
              }),
              "'s' is not a tensor but ONNX_TYPE_SEQUENCE");
  }
}

}  // namespace
}  // namespace npu_quantizer
