// The Tflite rule: the operator's tensors against the one subgraph of the model it carries.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "npu_ir/tflite.h"
#include "npu_utils/testing.h"
#include "verify_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;
using T = TensorIndex;

// A model tensor of the given type with per-tensor quantization (scale, zero point) when given.
std::unique_ptr<tflite::TensorT> model_tensor(tflite::TensorType type, std::optional<std::pair<float, int64_t>> q = {}) {
  // The shape is the same for each model tensor. The rule does not compare shapes, as one of the
  // cases below shows, so nothing here depends on it.
  auto t = std::make_unique<tflite::TensorT>();
  t->type = type;
  t->shape = {1, 4};
  // Without q the quantization pointer stays null. Case edits may dereference it on tensor 0,
  // which is built with q, but not on tensor 1.
  if (q) {
    t->quantization = std::make_unique<tflite::QuantizationParametersT>();
    // Scale and zero point are lists in the schema, and one entry in each means per-tensor
    // quantization. The per-axis case below puts two entries in each.
    t->quantization->scale = {q->first};
    t->quantization->zero_point = {q->second};
  }
  return t;
}

// One subgraph: tensor 0 an INT8 input (scale 0.5, zero point 0), tensor 1 a FLOAT32 output.
tflite::ModelT base_model() {
  tflite::ModelT m;
  m.version = 3;
  auto g = std::make_unique<tflite::SubGraphT>();
  g->tensors.push_back(model_tensor(tflite::TensorType_INT8, std::pair<float, int64_t>{0.5f, 0}));
  g->tensors.push_back(model_tensor(tflite::TensorType_FLOAT32));
  // These are positions in the tensors list of this subgraph, not operator tensor indexes. With
  // two tensors the valid positions are 0 and 1, which is why the cases try -1 and 2.
  g->inputs = {0};
  g->outputs = {1};
  m.subgraphs.push_back(std::move(g));
  return m;
}

std::vector<uint8_t> bytes_of(const tflite::ModelT& m) {
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &m));
  // The pointers refer to memory owned by the builder, which is destroyed on return, so the bytes
  // are copied into the vector here.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// A null function means that side stays as built. With both null the case tests the unedited model
// and operator, which must be accepted.
struct Case {
  const char* name;
  // Runs before the model is packed, so its changes reach the verifier through the serialized
  // bytes.
  std::function<void(tflite::ModelT&)> edit_model;
  // Runs last, once the tensors and the model buffer are in place, so it can replace any of them.
  std::function<void(Tensors&, op::Tflite&)> edit_op;
  std::string error;  // empty: accepted
};

// The operator: input tensor 0 (u8, scale 0.5, zero point 128), output tensor 1 (f32), model
// tensor 2 holding the model's bytes (or the bytes the case puts there).
std::string run(const Case& c) {
  // Model, fixture and operator are built anew for each case, so no edit leaks into the next one.
  tflite::ModelT model = base_model();
  // A std::function made from nullptr tests false, and calling it would throw, hence the check.
  if (c.edit_model) c.edit_model(model);
  Tensors t;
  op::Tflite k;
  k.inputs = {t.un({1, 4}, u8(128, 0.5))};
  k.outputs = {t.un({1, 4})};
  // The declared shape stays at zero elements although a longer buffer is attached below. The
  // accepted cases show that the rule does not compare the two sizes.
  k.model = t.un({0}, u8());
  const std::vector<uint8_t> bytes = bytes_of(model);
  t.map.index_mut(k.model).set_buffer_unchecked(npu_ir_common::Buffer::from_slice<uint8_t>(bytes));
  if (c.edit_op) c.edit_op(t, k);
  return error_of([&] { verify_operator(Operator("tfl", k), t.map); });
}

TEST(VerifyTflite, ModelAgainstOperatorTensors) {
  using Model = tflite::ModelT;
  // The first case passes because both types describe the same real values. With scale 0.5, the u8
  // value 130 at zero point 128 and the i8 value 2 at zero point 0 both mean 1.0. Operator minus
  // model zero point has to be 128, so a model zero point of 127 gives 1 and is refused.
  const std::vector<Case> cases = {
      {"u8 against i8 with zero points 128 apart", nullptr, nullptr, ""},
      {"no inputs or outputs on either side",
       [](Model& m) {
         // Both sides must be emptied together, because emptying one alone would fail the
         // comparison of counts.
         m.subgraphs[0]->inputs.clear();
         m.subgraphs[0]->outputs.clear();
       },
       [](Tensors&, op::Tflite& k) {
         k.inputs.clear();
         k.outputs.clear();
       },
       ""},
      {"shapes are not compared", nullptr, [](Tensors& t, op::Tflite& k) { k.outputs = {t.un({7, 7, 7})}; }, ""},
      {"two subgraphs, the first matching",
       [](Model& m) { m.subgraphs.push_back(std::move(base_model().subgraphs[0])); }, nullptr,
       "only single subgraph is supported"},
      {"no subgraph", [](Model& m) { m.subgraphs.clear(); }, nullptr, "only single subgraph is supported"},
      // The counts are compared before any operator input is looked up.
      {"three model inputs for two",
       [](Model& m) { m.subgraphs[0]->inputs = {0, 0, 0}; },
       [](Tensors&, op::Tflite& k) { k.inputs = {T(40), T(41)}; },
       "the number of input tensors should be consistent"},
      {"missing operator input", nullptr, [](Tensors&, op::Tflite& k) { k.inputs = {T(40)}; },
       "no tensor exists for 40"},
      {"zero points 1 apart",
       [](Model& m) { m.subgraphs[0]->tensors[0]->quantization->zero_point = {127}; }, nullptr,
       "tensor types should be consistent"},
      {"scales differ", [](Model& m) { m.subgraphs[0]->tensors[0]->quantization->scale = {0.25f}; }, nullptr,
       "tensor types should be consistent"},
      {"per-axis i8 against per-tensor u8",
       [](Model& m) {
         // Two scales go with two zero points, so the pairing check is satisfied and the refusal
         // comes from comparing the types.
         m.subgraphs[0]->tensors[0]->quantization->scale = {0.5f, 0.5f};
         m.subgraphs[0]->tensors[0]->quantization->zero_point = {0, 0};
       },
       nullptr, "tensor types should be consistent"},
      {"negative input position", [](Model& m) { m.subgraphs[0]->inputs = {-1}; }, nullptr,
       "out of range integral type conversion attempted"},
      {"input position past the tensors", [](Model& m) { m.subgraphs[0]->inputs = {2}; }, nullptr,
       "tensor position 2 is out of the subgraph's 2 tensors"},
      {"unsupported model type", [](Model& m) { m.subgraphs[0]->tensors[0]->type = tflite::TensorType_STRING; },
       nullptr, "Error: type TensorType_STRING is not supported"},
      {"unpaired quantization", [](Model& m) { m.subgraphs[0]->tensors[0]->quantization->zero_point.clear(); },
       nullptr, "scales and zero_points should be paired."},
      {"output count", [](Model& m) { m.subgraphs[0]->outputs = {1, 1}; }, nullptr,
       "the number of output tensors should be consistent"},
      {"output type", nullptr, [](Tensors& t, op::Tflite& k) { k.outputs = {t.un({1, 4}, i64())}; },
       "tensor types should be consistent"},
      {"negative output position", [](Model& m) { m.subgraphs[0]->outputs = {-5}; }, nullptr,
       "out of range integral type conversion attempted"},
      {"model tensor missing", nullptr, [](Tensors&, op::Tflite& k) { k.model = T(9); }, "no tensor exists for 9"},
      {"model bytes are not a model", nullptr,
       [](Tensors& t, op::Tflite& k) {
         // The operator is pointed at a new tensor, and the well-formed model bytes attached
         // earlier are no longer looked at.
         const std::vector<uint8_t> junk = {8, 7, 18, 4, 't', 'e', 's', 't', 0, 0, 0, 0};
         k.model = t.un({12}, u8());
         t.map.index_mut(k.model).set_buffer_unchecked(npu_ir_common::Buffer::from_slice<uint8_t>(junk));
       },
       "failed to load tflite model from buffer"},
  };
  // An empty error is mapped to kNoError, the value error_of gives when nothing is thrown.
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(run(c), c.error.empty() ? kNoError : c.error) << c.name;
}

}  // namespace
}  // namespace npu_ir

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

// A model file written by flatc from JSON, with operators, opcodes and buffers the rule ignores.
TEST(VerifyTflite, ModelFileFromFlatc) {
  std::ifstream file(std::string(NPU_VERIFY_MODEL_DIR) + "/add_u8.bin", std::ios::binary);
  // ASSERT ends the test here, so a missing file gives one clear failure instead of four
  // misleading verdicts.
  ASSERT_TRUE(file) << "model file missing";
  // The parentheses around the first iterator keep the line from being parsed as a function
  // declaration. Stream buffer iterators also deliver the raw bytes without skipping whitespace.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Each call builds a new fixture around the same file bytes, so the verdicts depend on the two
  // element types alone.
  auto verdict = [&](ElementType input, ElementType output) -> std::string {
    Tensors t;
    op::Tflite k;
    k.inputs = {t.un({1, 4}, std::move(input))};
    k.outputs = {t.un({1, 4}, std::move(output))};
    k.model = t.un({bytes.size()}, u8());
    t.map.index_mut(k.model).set_buffer_unchecked(npu_ir_common::Buffer::from_slice<uint8_t>(bytes));
    return error_of([&] { verify_operator(Operator("add", k), t.map); });
  };
  EXPECT_EQ(verdict(u8(128, 0.5), u8(128, 1.0)), kNoError);
  EXPECT_EQ(verdict(i8(0, 0.5), i8(0, 1.0)), kNoError);
  // The scale still matches, but the zero point moves the meaning: a stored 128 is 0.0 at zero
  // point 128 and 128.0 at zero point 0.
  EXPECT_EQ(verdict(u8(128, 0.5), u8(0, 1.0)), "tensor types should be consistent");
  // The output type is one accepted above, so the f32 input alone causes this refusal.
  EXPECT_EQ(verdict(f32(), u8(128, 1.0)), "tensor types should be consistent");
}

}  // namespace
}  // namespace npu_ir
