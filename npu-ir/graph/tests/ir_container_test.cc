// Tests of the IR container header: CRC, tags, version, splitting.
#include <gtest/gtest.h>

#include <string>

#include "npu_ir/address_map.h"
#include "npu_ir/ir_models.h"
#include "npu_ir/ir_container.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir/tflite.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

// A literal converts to string_view up to its first zero byte, so expected values that contain
// zeros are spelled out as vectors instead.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(IrContainerHeader, Crc32MatchesTheStandardCheckValue) {
  // The nine digits are the customary check input for CRC-32. For empty input the initial value
  // and the final inversion cancel, which gives 0.
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(IrContainerHeader, KindTagsAreCutOrPaddedToThreeBytes) {
  // The fourth letter is dropped, so ldfg is stored as ldf and stays distinct from dfg. A shorter
  // name is filled with zero bytes, not spaces.
  EXPECT_EQ(kind_tag_bytes("ldfg"), bytes_of("ldf"));
  EXPECT_EQ(kind_tag_bytes("dfg"), bytes_of("dfg"));
  EXPECT_EQ(kind_tag_bytes("x"), (std::vector<uint8_t>{'x', 0, 0}));
}

TEST(IrContainerHeader, CreateWritesTagCrcLittleEndianAndVersion) {
  auto payload = bytes_of("123456789");
  BinaryHeader header = BinaryHeader::create("cdfg", payload);
  std::vector<uint8_t> out;
  header.write_to(out);
  // Ten bytes: three of tag, four of checksum and three of version. The checksum 0xCBF43926 covers
  // the payload alone and is stored low byte first, as 26 39 F4 CB.
  EXPECT_EQ(out, (std::vector<uint8_t>{'c', 'd', 'f', 0x26, 0x39, 0xF4, 0xCB, 0, 1, 1}));
  auto [split, rest] = BinaryHeader::split(out);
  EXPECT_EQ(split, header);
  // Only the header was written to the buffer, so nothing is left after the split.
  EXPECT_TRUE(rest.empty());
}

TEST(IrContainerHeader, SplitRefusesATruncatedHeader) {
  // One byte short of the ten a header takes, the longest input that must still be refused.
  std::vector<uint8_t> nine(9, 'd');
  try {
    BinaryHeader::split(nine);
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "Bytecode should have a binary header");
  }
}

// A foreign IR value that is its own payload.
struct Blob : IrValue {
  explicit Blob(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> to_payload() const override { return bytes; }
  std::vector<uint8_t> bytes;
};

// The bytes are copied, so the value does not depend on the caller's buffer. The signature is that
// of a payload decoder, so the function serves both to build values and as the installed reader.
std::shared_ptr<const IrValue> blob(std::span<const uint8_t> b) {
  return std::make_shared<Blob>(std::vector<uint8_t>(b.begin(), b.end()));
}

// Returns the message of the error thrown while reading, or kNoError when the bytes are accepted;
// the decoded value is dropped.
std::string read_error(std::span<const uint8_t> bytes) {
  return npu_utils::testing::error_of([&] { QuorviaIr::from_bytes(bytes); });
}

// Payload decoders are registered per kind and outlive a single test, so the fixture installs blob
// before each test and clears the registrations afterwards. The graph kind needs no entry, since
// its payload is read into a Graph by the container.
class IrContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (QuorviaIrKind k : {QuorviaIrKind::Ldfg, QuorviaIrKind::Cdfg, QuorviaIrKind::Gir, QuorviaIrKind::Lir,
                            QuorviaIrKind::Enf}) {
      set_ir_payload_decoder(k, blob);
    }
  }
  void TearDown() override {
    // The list is longer than the one in SetUp because a test may install TensorFlow Lite and ONNX
    // readers of its own. Left in place, they would replace the built-in reading that the plain
    // model test depends on.
    for (QuorviaIrKind k : {QuorviaIrKind::TfliteModel, QuorviaIrKind::OnnxModel, QuorviaIrKind::Ldfg,
                            QuorviaIrKind::Cdfg, QuorviaIrKind::Gir, QuorviaIrKind::Lir, QuorviaIrKind::Enf}) {
      set_ir_payload_decoder(k, nullptr);
    }
  }
};

TEST_F(IrContainer, EveryKindTagIsWrittenAndRecognised) {
  struct Row {
    QuorviaIr ir;
    std::string tag;
  };
  auto payload = bytes_of("payload");
  std::vector<Row> rows;
  rows.push_back({QuorviaIr::from_graph(Graph()), "dfg"});
  for (auto [k, tag] : std::vector<std::pair<QuorviaIrKind, std::string>>{{QuorviaIrKind::Ldfg, "ldf"},
                                                                          {QuorviaIrKind::Cdfg, "cdf"},
                                                                          {QuorviaIrKind::Gir, "gir"},
                                                                          {QuorviaIrKind::Lir, "lir"},
                                                                          {QuorviaIrKind::Enf, "enf"}}) {
    rows.push_back({QuorviaIr::from_value(k, blob(payload)), tag});
  }
  for (const Row& row : rows) {
    std::vector<uint8_t> bytes = row.ir.to_bytes();
    // Asserted, since the iterator ranges below reach up to byte 10.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), row.tag);
    // Bytes 3 to 6 hold the checksum and are skipped here; reading the bytes back below checks it.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 7, bytes.begin() + 10), (std::vector<uint8_t>{0, 1, 1}));
    auto [header, back] = QuorviaIr::from_bytes(bytes);
    EXPECT_EQ(back.kind(), row.ir.kind()) << row.tag;
    EXPECT_EQ(header.format_version, (std::array<uint8_t, 3>{0, 1, 1}));
    // Encoding the decoded value again must give the same bytes, which covers the tag, checksum,
    // version and payload together.
    EXPECT_EQ(back.to_bytes(), bytes) << row.tag;
  }
  // Enf is accepted by into_executable, whereas an ONNX model is refused by it in the fallback
  // test below.
  EXPECT_EQ(QuorviaIr::decode(QuorviaIr::from_value(QuorviaIrKind::Enf, blob(payload)).to_bytes())
                .into_executable()
                ->to_payload(),
            payload);
}

TEST_F(IrContainer, DamagedOrForeignBuffersAreRefused) {
  std::vector<uint8_t> good = QuorviaIr::from_value(QuorviaIrKind::Gir, blob(bytes_of("graph ir"))).to_bytes();
  std::vector<uint8_t> flipped = good;
  // The payload starts at byte 10, so this flips one bit in its third character while the stored
  // checksum stays as it was.
  flipped[12] ^= 0x01;
  EXPECT_EQ(read_error(flipped), "Error: cyclic redundancy check failed");
  std::vector<uint8_t> bad_crc = good;
  // Byte 4 lies inside the stored checksum, so here the payload is intact and the checksum is
  // wrong.
  bad_crc[4] ^= 0x80;
  EXPECT_EQ(read_error(bad_crc), "Error: cyclic redundancy check failed");
  // Another format version is read as it is, and the header reports it.
  std::vector<uint8_t> version = good;
  // Byte 8 is the middle version number, turning 0, 1, 1 into 0, 2, 1. The checksum does not cover
  // the header, so it still matches.
  version[8] = 2;
  EXPECT_EQ(read_error(version), npu_utils::testing::kNoError);
  EXPECT_EQ(QuorviaIr::from_bytes(version).first.format_version, (std::array<uint8_t, 3>{0, 2, 1}));
  std::vector<uint8_t> nine(good.begin(), good.begin() + 9);
  EXPECT_EQ(read_error(nine), "Bytecode should have a binary header");
  std::vector<uint8_t> upper = good;
  // Tags are compared with case, so Gir is no known kind. The bytes are then tried as a plain
  // model, and the error appears when that fails too.
  upper[0] = 'G';
  EXPECT_EQ(read_error(upper), "Error: unsupported type of binary");
  // A dfg payload naming a tensor the graph does not hold: graph input 5 of an empty map.
  std::vector<uint8_t> payload{0x12, 0x01, 0x05};
  std::vector<uint8_t> hostile;
  // The header is made from this very payload, so tag and checksum are right and the refusal must
  // come from decoding the graph.
  BinaryHeader::create("dfg", payload).write_to(hostile);
  hostile.insert(hostile.end(), payload.begin(), payload.end());
  EXPECT_EQ(read_error(hostile), "a graph input names tensor 5, which the graph does not hold");
}

TEST_F(IrContainer, UnknownTagsFallBackToTfliteThenOnnx) {
  // The TensorFlow Lite reader refuses everything; the ONNX reader accepts what starts with 0x08.
  set_ir_payload_decoder(QuorviaIrKind::TfliteModel, [](std::span<const uint8_t>) -> std::shared_ptr<const IrValue> {
    // A reader can refuse by throwing or by returning null, and this test uses one of each. The
    // exception must not escape from_bytes, or the ONNX reader would never get its turn.
    throw npu::Error("failed to load tflite model from buffer");
  });
  set_ir_payload_decoder(QuorviaIrKind::OnnxModel, [](std::span<const uint8_t> b) -> std::shared_ptr<const IrValue> {
    return b[0] == 0x08 ? blob(b) : nullptr;
  });
  // Ten bytes, just enough to be split as a header, whose first three match no kind tag.
  std::vector<uint8_t> model{0x08, 7, 0x12, 3, 'a', 'b', 'c', 0x1a, 1, 'x'};
  auto [header, ir] = QuorviaIr::from_bytes(model);
  EXPECT_EQ(ir.kind(), QuorviaIrKind::OnnxModel);
  EXPECT_EQ(ir.to_bytes(), model);  // written back without a header
  try {
    ir.into_executable();
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "QuorviaIr is not an executable type!");
  }
  // Now the ONNX reader returns null as well. The caller sees the general error, not the message
  // thrown by the TensorFlow Lite reader.
  model[0] = 0x0a;
  EXPECT_EQ(read_error(model), "Error: unsupported type of binary");
}

// Without installed readers the container reads plain models itself and writes them back
// without a header.
TEST(IrContainerModels, PlainTfliteAndOnnxModelsAreReadByTheContainer) {
  tflite::ModelT tfl;
  tfl.version = 3;
  auto sg = std::make_unique<tflite::SubGraphT>();
  auto tensor = std::make_unique<tflite::TensorT>();
  tensor->shape = {1, 4};
  tensor->name = "x";
  sg->tensors.push_back(std::move(tensor));
  tfl.subgraphs.push_back(std::move(sg));
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &tfl));
  // The finished buffer belongs to the builder, so its bytes are copied into a vector of their
  // own.
  const std::vector<uint8_t> tflite_bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());

  auto [tfl_header, tfl_ir] = QuorviaIr::from_bytes(tflite_bytes);
  ASSERT_EQ(tfl_ir.kind(), QuorviaIrKind::TfliteModel);
  // value() gives the base type, so the cast also proves that the container's own reader made the
  // value. tfl_ir must stay alive while the pointer is used.
  const auto* tfl_value = dynamic_cast<const TfliteModelValue*>(tfl_ir.value().get());
  ASSERT_NE(tfl_value, nullptr);
  EXPECT_EQ(tfl_value->model().subgraphs.at(0)->tensors.at(0)->name, "x");
  // A plain model has no header; the one returned just takes the first three bytes of the model as
  // its tag.
  EXPECT_EQ(tfl_header.kind_tag, std::vector<uint8_t>(tflite_bytes.begin(), tflite_bytes.begin() + 3));
  const std::vector<uint8_t> tfl_written = tfl_ir.to_bytes();
  EXPECT_EQ(load_tflite_model(tfl_written)->subgraphs.at(0)->tensors.at(0)->shape, (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(tfl_written, tflite_bytes);

  npu_onnx::ModelProto onnx;
  onnx.ir_version = 7;
  onnx.producer_name = "npu";
  // The graph is an optional member and has to be created before its name can be set.
  onnx.graph.emplace();
  onnx.graph->name = "g";
  onnx.opset_import.push_back({"", 13});
  const std::vector<uint8_t> onnx_bytes = onnx.encode_to_vec();
  auto [onnx_header, onnx_ir] = QuorviaIr::from_bytes(onnx_bytes);
  ASSERT_EQ(onnx_ir.kind(), QuorviaIrKind::OnnxModel);
  const auto* onnx_value = dynamic_cast<const OnnxModelValue*>(onnx_ir.value().get());
  ASSERT_NE(onnx_value, nullptr);
  EXPECT_EQ(onnx_value->model().graph->name, "g");
  EXPECT_EQ(onnx_ir.to_bytes(), onnx_bytes);

  // A TensorFlow Lite model cut short is no model of either kind.
  std::vector<uint8_t> cut(tflite_bytes.begin(), tflite_bytes.begin() + 12);
  EXPECT_EQ(read_error(cut), "Error: unsupported type of binary");
}

TEST(AddressMap, LooksAddressesUpOrNamesTheMissingTensor) {
  AddressMap m;
  try {
    // Looking up an absent tensor throws, so a missing address cannot be mistaken for address 0.
    m.get(TensorIndex(0));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "no address for tensor#0");
  }
  // The key is the tensor's index and not its position: 7 works as the sole entry.
  m.insert(TensorIndex(7), 0x1000);
  EXPECT_EQ(m.get(TensorIndex(7)), 0x1000u);
}

}  // namespace
}  // namespace npu_ir
