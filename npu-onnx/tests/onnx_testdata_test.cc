// Every model of ONNX's own test data decodes and re-encodes to bytes libonnx reads as the same model.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "npu_onnx/onnx.h"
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

}  // namespace
}  // namespace npu_onnx
