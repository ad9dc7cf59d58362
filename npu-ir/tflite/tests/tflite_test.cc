// TensorFlow Lite loading: verified "TFL3" flatbuffers unpack; anything else is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "npu_ir/tflite.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

// Builds the smallest useful model: each subgraph holds one 1x8x8x3 INT8 tensor and no operators.
// A count of 0 still gives a buffer that verifies, which the lookup test uses to reach the index
// error instead of the load error.
std::vector<std::uint8_t> tflite_bytes(int subgraphs) {
  tflite::ModelT model;
  model.version = 3;
  for (int s = 0; s < subgraphs; ++s) {
    auto sg = std::make_unique<tflite::SubGraphT>();
    auto t = std::make_unique<tflite::TensorT>();
    t->shape = {1, 8, 8, 3};
    t->name = "input";
    t->type = tflite::TensorType_INT8;
    sg->tensors.push_back(std::move(t));
    // Index 0 is the tensor pushed just above, so the same tensor serves as input and output.
    sg->inputs = {0};
    sg->outputs = {0};
    model.subgraphs.push_back(std::move(sg));
  }
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &model));
  // The finished bytes belong to fbb, so they are copied into the returned vector before fbb is
  // destroyed.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::string load_failure(const std::vector<std::uint8_t>& bytes) {
  return npu_utils::testing::error_of([&] { load_tflite_model(bytes); });
}

TEST(TfliteLoader, UnpacksAValidModel) {
  for (int subgraphs : {1, 2}) {
    auto model = load_tflite_model(tflite_bytes(subgraphs));
    ASSERT_EQ(model->subgraphs.size(), static_cast<std::size_t>(subgraphs));
    const auto& t = *model->subgraphs[0]->tensors.at(0);
    EXPECT_EQ(t.shape, (std::vector<std::int32_t>{1, 8, 8, 3}));
    EXPECT_EQ(t.name, "input");
  }
}

TEST(TfliteLoader, RefusesOtherBuffers) {
  const std::string kFailure = "failed to load tflite model from buffer";
  auto good = tflite_bytes(1);
  auto wrong_id = good;
  // Bytes 0-3 hold the root offset and bytes 4-7 the file identifier, so only "TFL3" changes, to
  // "XFL3"; the rest stays a valid model.
  wrong_id[4] = 'X';
  EXPECT_EQ(load_failure(wrong_id), kFailure);
  // The header survives the cut, but data that its offsets lead to does not, so the refusal comes
  // from the verifier and not from the minimum-size check.
  EXPECT_EQ(load_failure({good.begin(), good.begin() + good.size() / 2}), kFailure);
  // Empty input is refused by the check for fewer than 8 bytes, before a verifier exists.
  EXPECT_EQ(load_failure({}), kFailure);
  // The start of an ONNX model (ir_version 7, producer name).
  EXPECT_EQ(load_failure({0x08, 0x07, 0x12, 0x04, 't', 'e', 's', 't', 0, 0, 0, 0}), kFailure);
  // A root offset pointing far outside the buffer.
  auto bad_offset = good;
  // The offset is little-endian, so setting its two low bytes makes it at least 65535, well past
  // this small model, while the identifier stays intact.
  bad_offset[0] = 0xFF;
  bad_offset[1] = 0xFF;
  EXPECT_EQ(load_failure(bad_offset), kFailure);
}

// Zero points are 8-byte values read in place: a model whose zero-point vector a hostile writer
// put off 8-byte alignment is refused (the verifier checks 4 bytes only), while a well-written
// model loads from bytes at any address.
TEST(TfliteLoader, ZeroPointAlignment) {
  tflite::ModelT model;
  model.version = 3;
  auto sg = std::make_unique<tflite::SubGraphT>();
  auto t = std::make_unique<tflite::TensorT>();
  t->shape = {2};
  t->quantization = std::make_unique<tflite::QuantizationParametersT>();
  t->quantization->scale = {0.5f, 0.25f};
  t->quantization->zero_point = {3, -4};
  sg->tensors.push_back(std::move(t));
  model.subgraphs.push_back(std::move(sg));
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &model));
  // The spare leading byte moves the model to an odd address, which sends the loader through its
  // aligned copy.
  std::vector<std::uint8_t> shifted(fbb.GetSize() + 1);
  std::copy(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize(), shifted.begin() + 1);
  auto loaded = load_tflite_model(std::span<const std::uint8_t>(shifted).subspan(1));
  EXPECT_EQ(loaded->subgraphs.at(0)->tensors.at(0)->quantization->zero_point, (std::vector<std::int64_t>{3, -4}));

  std::ifstream in(std::string(NPU_SOURCE_DIR) + "/fuzz/corpus/tflite/misaligned_zero_points", std::ios::binary);
  std::vector<std::uint8_t> hostile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing file would read as empty, and empty bytes fail with the same message, so without
  // this check the test could pass without testing alignment.
  ASSERT_FALSE(hostile.empty());
  EXPECT_EQ(load_failure(hostile), "failed to load tflite model from buffer");
}

TEST(TfliteModelLookup, VerifiesTheModelAndBoundsTheSubgraphIndex) {
  using npu_utils::testing::error_of;
  const auto bytes = tflite_bytes(2);
  EXPECT_EQ(tflite_model_lookup(bytes, 1)->tensors.at(0)->name, "input");
  const auto model = load_tflite_model(bytes);
  // Comparing addresses shows that this overload returns a reference into the model, not a copy;
  // the reference is valid only while the model lives.
  EXPECT_EQ(&tflite_model_lookup(*model, 0), model->subgraphs[0].get());

  struct Row {
    std::vector<std::uint8_t> bytes;
    std::uint64_t index;
    std::string error;
  };
  auto no_root = bytes;
  no_root[0] = no_root[1] = no_root[2] = no_root[3] = 0xFF;  // root offset far past the end
  const Row rows[] = {
      {bytes, 2, "index out of bounds: the len is 2 but the index is 2"},
      {bytes, UINT64_MAX, "index out of bounds: the len is 2 but the index is 18446744073709551615"},
      {tflite_bytes(0), 0, "index out of bounds: the len is 0 but the index is 0"},
      {no_root, 0, "failed to load tflite model from buffer"},
      {{}, 0, "failed to load tflite model from buffer"},
  };
  // The last two rows fail while loading, so their index is never looked at.
  for (const Row& row : rows) EXPECT_EQ(error_of([&] { tflite_model_lookup(row.bytes, row.index); }), row.error);

  // resize leaves a null pointer in the slot: index 0 passes the bounds check (length 1), and the
  // separate empty-slot check has to catch it.
  tflite::ModelT hollow;
  hollow.subgraphs.resize(1);
  EXPECT_EQ(error_of([&] { tflite_model_lookup(hollow, 0); }), "the TensorFlow Lite model has no subgraph record at 0");
}

}  // namespace
}  // namespace npu_ir
