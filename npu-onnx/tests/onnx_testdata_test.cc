// Every model of ONNX's own test data decodes and re-encodes to bytes libonnx reads as the same
// model, and infers the same shapes whether or not large initializer values cross to libonnx.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "../src/undecoded_cut.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/parallel.h"
#include "onnx_oracle.h"

namespace npu_onnx {
namespace {

const char* kTestData = "/usr/share/libonnx-testdata/data";

TEST(OnnxTestData, EveryModelRoundTripsThroughLibonnx) {
  if (!std::filesystem::exists(kTestData)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::size_t models = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestData)) {
    if (entry.path().extension() != ".onnx") continue;
    ++models;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes original{std::istreambuf_iterator<char>(in), {}};
    ModelProto model = ModelProto::decode(original);
    Bytes ours = model.encode_to_vec();
    ASSERT_EQ(ours.size(), model.encoded_len()) << entry.path();
    std::string report;
    EXPECT_TRUE(testing::library_equivalent(original, ours, &report)) << entry.path() << "\n" << report;
    EXPECT_EQ(ModelProto::decode(ours), model) << entry.path();
    if (models == 1) {
      // The oracle is not blind: a changed node is a different model.
      ModelProto changed = model;
      changed.graph->node.at(0).op_type += "x";
      EXPECT_FALSE(testing::library_equivalent(original, changed.encode_to_vec(), &report));
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GT(models, 1000u);
  std::cout << models << " models round-tripped in " << ms.count() << " ms\n";
}

// The whole inferred model, or the failure text, as bytes to compare (NaN values included).
std::string inferred_or_error(const std::function<ModelProto()>& infer) {
  try {
    Bytes b = infer().encode_to_vec();
    return std::string(b.begin(), b.end());
  } catch (const npu::Error& e) {
    return std::string("error: ") + e.what();
  }
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

// The model with the inputs of its first test data set made initializers (and no longer inputs),
// so that operators read shapes, axes, scales and data from constants as in a real model.
ModelProto with_inputs_as_initializers(ModelProto model, const std::filesystem::path& dir) {
  if (!model.graph) return model;
  std::vector<ValueInfoProto> inputs;
  for (std::size_t k = 0; k < model.graph->input.size(); ++k) {
    auto path = dir / "test_data_set_0" / ("input_" + std::to_string(k) + ".pb");
    if (!std::filesystem::exists(path)) {
      inputs.push_back(model.graph->input[k]);
      continue;
    }
    TensorProto t = npu_utils::proto::decode<TensorProto>(read_file(path));
    t.name = model.graph->input[k].name;
    model.graph->initializer.push_back(std::move(t));
  }
  model.graph->input = std::move(inputs);
  return model;
}

// Whether the bridge leaves any of the model's initializer values behind at size 0.
bool has_slimmable_initializer(const ModelProto& model) {
  if (!model.graph) return false;
  for (const TensorProto& t : model.graph->initializer) {
    bool integer = t.data_type == static_cast<std::int32_t>(DataType::Int32) ||
                   t.data_type == static_cast<std::int32_t>(DataType::Int64);
    if (t.dims.size() >= 2 && !integer) return true;
  }
  return false;
}

// The model with its initializers given by Constant nodes in front of its nodes instead.
ModelProto with_initializers_as_constants(ModelProto model) {
  if (!model.graph) return model;
  std::vector<NodeProto> nodes;
  for (TensorProto& t : model.graph->initializer) {
    NodeProto n;
    n.op_type = "Constant";
    n.output = {t.name};
    AttributeProto a;
    a.name = "value";
    a.type = AttributeType::Tensor;
    a.t = std::move(t);
    n.attribute.push_back(std::move(a));
    nodes.push_back(std::move(n));
  }
  model.graph->initializer.clear();
  for (NodeProto& n : model.graph->node) nodes.push_back(std::move(n));
  model.graph->node = std::move(nodes);
  return model;
}

TEST(OnnxTestData, ShapeInferenceWithoutUnreadValuesMatchesThePlainBridge) {
  if (!std::filesystem::exists(kTestData)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::size_t slimmed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestData)) {
    if (entry.path().extension() != ".onnx") continue;
    ModelProto as_given = ModelProto::decode(read_file(entry.path()));
    for (const ModelProto& model : {as_given, with_inputs_as_initializers(as_given, entry.path().parent_path())}) {
      slimmed += has_slimmable_initializer(model);
      for (bool propagate : {true, false}) {
        std::string plain = inferred_or_error(
            [&] { return detail::infer_onnx_shapes_slimmed(model, false, 0, propagate, UINT64_MAX); });
        // Size 0: every initializer the rule allows crosses without values, however small.
        EXPECT_EQ(
            inferred_or_error([&] { return detail::infer_onnx_shapes_slimmed(model, false, 0, propagate, 0); }),
            plain)
            << entry.path() << (propagate ? " with" : " without") << " data propagation";
      }
      // The same values held by Constant nodes, decoded from bytes: every one the rule allows
      // crosses without its value, however small.
      ModelProto constants = with_initializers_as_constants(model);
      const Bytes constant_bytes = constants.encode_to_vec();
      EXPECT_EQ(inferred_or_error([&] {
                  return detail::infer_onnx_shapes_deferred(DeferredModel::decode(constant_bytes, 0), false, 0, true, 0);
                }),
                inferred_or_error(
                    [&] { return detail::infer_onnx_shapes_slimmed(constants, false, 0, true, UINT64_MAX); }))
          << entry.path() << " with Constant nodes";
      EXPECT_EQ(inferred_or_error([&] { return infer_onnx_shapes(ModelProto(model), false, 1, true); }),
                inferred_or_error(
                    [&] { return detail::infer_onnx_shapes_slimmed(model, false, 1, true, UINT64_MAX); }))
          << entry.path() << " given up, error mode 1";
    }
  }
  // Enough models leave values behind for the comparison to mean something.
  EXPECT_GT(slimmed, 500u);
}

// With a second worker, shape inference starts on the bytes cut without decoding them while they
// are decoded: every model, and its variant with constants in Constant nodes, infers what the
// sequential road infers, failures included.
TEST(OnnxTestData, InferenceAlongsideTheDecodingMatchesTheSequentialRoad) {
  if (!std::filesystem::exists(kTestData)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::size_t cut = 0, constants_sent = 0;
  const detail::ValueDrop any = [](std::int32_t, std::size_t, std::uint64_t) { return true; };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestData)) {
    if (entry.path().extension() != ".onnx") continue;
    const Bytes given = read_file(entry.path());
    const ModelProto model = with_inputs_as_initializers(ModelProto::decode(given), entry.path().parent_path());
    for (const Bytes& bytes : {given, with_initializers_as_constants(model).encode_to_vec()}) {
      // Whether the road beside the decoding kept the library's answer (falling back, it calls
      // `meanwhile` unstoppable).
      bool kept = false;
      auto road = [&](std::size_t workers) {
        std::string out;
        npu_utils::parallel::with_workers(workers, [&] {
          out = inferred_or_error([&] {
            return decode_and_infer_onnx_shapes(bytes, false, 0, true,
                                                [&](const ModelProto&, std::stop_token done) { kept = done.stop_possible(); });
          });
        });
        return out;
      };
      const std::string beside = road(2);
      const bool kept_beside = kept;
      EXPECT_EQ(beside, road(1)) << entry.path();
      if (auto c = detail::cut_undecoded_values(bytes, any); c && c->bytes) ++cut;
      auto c = detail::cut_undecoded_values(bytes, any, true);
      if (kept_beside && c && !c->constants.empty()) ++constants_sent;
    }
  }
  // Most variants with Constant nodes have values to cut, and send them as initializers.
  std::cout << constants_sent << " models sent Constant nodes as initializers\n";
  EXPECT_GT(cut, 1000u);
  EXPECT_GT(constants_sent, 500u);
}

}  // namespace
}  // namespace npu_onnx
