// Models decoded with their large initializer values left in the input: the same models and the
// same failures as the plain decoding, and shape inference that fills them in.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "../src/shape_inference_library.h"
#include "../src/undecoded_cut.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/file_bytes.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_onnx {
namespace {

namespace proto = npu_utils::proto;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

TensorProto float_tensor(std::string name, std::vector<std::int64_t> dims, std::size_t raw_bytes, std::uint8_t fill) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = static_cast<std::int32_t>(DataType::Float);
  t.dims = std::move(dims);
  t.raw_data.assign(raw_bytes, fill);
  return t;
}

NodeProto node_of(std::string op_type, std::vector<std::string> inputs, std::vector<std::string> outputs) {
  NodeProto node;
  node.op_type = std::move(op_type);
  node.input = std::move(inputs);
  node.output = std::move(outputs);
  return node;
}

// A tensor message followed by one more raw_data field, which replaces the first.
Bytes tensor_with_second_raw(const TensorProto& t, std::size_t raw_bytes, std::uint8_t fill) {
  Bytes out = proto::encode_to_vec(t);
  proto::encode_value_field(9, Bytes(raw_bytes, fill), out);
  return out;
}

// A model whose graph holds long and short values, raw_data given twice both ways, an Int64
// tensor, and a long value inside an attribute's graph (which is never deferred).
Bytes mixed_model_bytes() {
  GraphProto body;
  body.initializer.push_back(float_tensor("inner", {4, 4}, 64, 9));
  AttributeProto branch;
  branch.name = "then_branch";
  branch.type = AttributeType::Graph;
  branch.g = body;
  NodeProto node = node_of("If", {"c"}, {"y"});
  node.attribute.push_back(branch);
  GraphProto g;
  g.node.push_back(node);
  g.initializer.push_back(float_tensor("long", {4, 4}, 64, 1));
  g.initializer.push_back(float_tensor("short", {2}, 8, 2));
  TensorProto ints = float_tensor("ints", {8}, 64, 3);
  ints.data_type = static_cast<std::int32_t>(DataType::Int64);
  g.initializer.push_back(ints);
  ModelProto m;
  m.ir_version = 8;
  m.graph = g;
  Bytes out = proto::encode_to_vec(m);
  // Two more initializers appended to the graph through a second graph field, which merges.
  Bytes more;
  proto::encode_value_field(5, tensor_with_second_raw(float_tensor("long_then_short", {4, 4}, 64, 4), 8, 5), more);
  proto::encode_value_field(5, tensor_with_second_raw(float_tensor("short_then_long", {4, 4}, 8, 6), 48, 7), more);
  proto::encode_value_field(7, more, out);
  return out;
}

std::string outcome(const std::function<ModelProto()>& decode) {
  try {
    ModelProto m = decode();
    return m.graph ? text(*m.graph) : "no graph";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

TEST(DeferredModel, DecodesTheSameModelOnceFilled) {
  Bytes bytes = mixed_model_bytes();
  ModelProto plain = ModelProto::decode(bytes);
  DeferredModel d = DeferredModel::decode(bytes, 16);
  ASSERT_EQ(d.pending.size(), 3u);
  const auto& init = d.model.graph->initializer;
  std::vector<std::string> deferred;
  for (const auto& p : d.pending) {
    deferred.push_back(init[p.initializer].name);
    EXPECT_TRUE(init[p.initializer].raw_data.empty());
  }
  EXPECT_EQ(deferred, (std::vector<std::string>{"long", "ints", "short_then_long"}));
  EXPECT_EQ(init[1].raw_data, Bytes(8, 2));
  EXPECT_EQ(init[3].raw_data, Bytes(8, 5));  // the short second value replaced the long first one
  d.fill();
  EXPECT_TRUE(d.pending.empty());
  EXPECT_EQ(d.model, plain);
}

// The bytes read as a model file is read, through a file of them (removed at once).
npu_utils::FileBytes file_of(std::span<const std::uint8_t> content) {
  const std::string path = ::testing::TempDir() + "npu_decode_giving_back_" + std::to_string(::getpid()) + ".onnx";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
  FILE* f = std::fopen(path.c_str(), "rb");
  npu_utils::FileBytes file = npu_utils::FileBytes::read(fileno(f));
  std::fclose(f);
  std::remove(path.c_str());
  return file;
}

TEST(DeferredModel, AFileDecodedGivingBackItsWeightsIsTheModelItsBytesDecodeTo) {
  // A weight of several pages at an odd offset, beside the mixed model's graph in two fields.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ModelProto m = ModelProto::decode(mixed_model_bytes());
  TensorProto big = float_tensor("big", {static_cast<std::int64_t>(page)}, 4 * page, 0);
  for (std::size_t i = 0; i < big.raw_data.size(); ++i) big.raw_data[i] = static_cast<std::uint8_t>(i % 251 + 1);
  m.graph->initializer.insert(m.graph->initializer.begin() + 1, big);
  Bytes bytes = m.encode_to_vec();
  Bytes more = mixed_model_bytes();
  bytes.insert(bytes.end(), more.begin(), more.end());  // a second model's fields merge into the first
  npu_utils::FileBytes file = file_of(bytes);
  EXPECT_EQ(decode_giving_back(file), ModelProto::decode(bytes));
  EXPECT_GE(file.given_back(), 3 * page);
  // Bytes that do not decode fail as the plain decoding does, with nothing given back.
  const std::span<const std::uint8_t> cut(bytes.data(), bytes.size() - 3);
  npu_utils::FileBytes short_file = file_of(cut);
  const std::string plain = error_of<DecodeError>([&] { ModelProto::decode(cut); });
  EXPECT_NE(plain, kNoError);
  EXPECT_EQ(error_of<DecodeError>([&] { decode_giving_back(short_file); }), plain);
  EXPECT_EQ(short_file.given_back(), 0u);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), short_file.bytes().begin(), short_file.bytes().end()));
}

// The process's figure `key` of /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 where unread.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) << 10;
  }
  return 0;
}

TEST(DeferredModel, WeightsReleasedAsTheyAreEncodedLeaveTheProcess) {
  // Once glibc has freed a large mapped block it takes blocks of up to 32 MiB from its heap, where a
  // freed weight stayed resident: encoding a model of 8 MiB weights held them and their encoding side by
  // side, twice the weights at the peak (a calibration of a 112 MiB model given as bytes: 230 MiB
  // above the caller's bytes, 147 now).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator is not glibc's heap";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator is not glibc's heap";
#endif
#endif
  if (std::getenv("LD_PRELOAD") != nullptr) GTEST_SKIP() << "a preloaded allocator is not glibc's heap";
  constexpr std::size_t kWeight = std::size_t{8} << 20, kWeights = 8;
  // As after the process's earlier work: weights in the heap, a block in use after them.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  GraphProto g;
  for (std::size_t k = 0; k < kWeights; ++k) {
    g.initializer.push_back(float_tensor("w" + std::to_string(k), {static_cast<std::int64_t>(kWeight / 4)}, kWeight,
                                         static_cast<std::uint8_t>(k + 1)));
  }
  const std::unique_ptr<char[]> fence(new char[64]);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);  // glibc's first threshold again
  ModelProto m;
  m.ir_version = 8;
  m.graph = std::move(g);
  const Bytes filled = m.encode_to_vec();
  // The encoding's pages untouched before it writes them, as those of the bytes a session is given.
  const std::size_t length = m.encoded_len();
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[length]);
  const auto reset_peak = [] {
    std::ofstream refs("/proc/self/clear_refs");
    return static_cast<bool>(refs << "5" << std::flush);
  };
  if (!reset_peak()) GTEST_SKIP() << "the peak cannot be reset here";
  const std::uint64_t before = status_bytes("VmRSS");
  encode_releasing_values(m, std::span<std::uint8_t>(out.get(), length));
  const std::uint64_t peak = status_bytes("VmHWM");
  EXPECT_TRUE(length == filled.size() && std::memcmp(out.get(), filled.data(), length) == 0);
  // The weights go back every 16 MiB as their encoding's pages come in.
  EXPECT_LT(peak > before ? peak - before : 0, kWeight * kWeights / 2) << "peak " << peak << " over " << before;
}

TEST(DeferredModel, EncodesWithItsValuesApartAsTheFilledModel) {
  // The mixed model (a graph in two fields, values given twice), and one whose values' lengths and
  // tensors' take two-byte varints, with fields the codec writes around raw_data.
  TensorProto big = float_tensor("big", {10, 30}, 1200, 8);
  big.doc_string = "written before its values";
  GraphProto g;
  g.initializer = {float_tensor("small", {2}, 8, 1), big, float_tensor("after", {4, 8}, 128, 2)};
  g.node.push_back(node_of("Add", {"big", "after"}, {"y"}));
  // Nodes whose tensor attributes are written raw data apart: fields of the node, the attribute
  // and the tensor on both sides of the value, a tensor of typed values, a tensor of no values.
  NodeProto constant = node_of("Constant", {}, {"c"});
  constant.doc_string = "written after its attribute";
  constant.domain = "";
  AttributeProto value;
  value.name = "value";
  value.type = AttributeType::Tensor;
  value.t = big;
  value.doc_string = "written after its tensor";
  constant.attribute.push_back(value);
  g.node.push_back(constant);
  NodeProto mixed = node_of("Custom", {"c"}, {"z"});
  mixed.domain = "example";
  AttributeProto count;
  count.name = "count";
  count.type = AttributeType::Int;
  count.i = 3;
  AttributeProto typed = value;
  typed.t->raw_data.clear();
  typed.t->float_data = {1.5f, -2.0f};
  AttributeProto empty = value;
  empty.t->raw_data.clear();
  mixed.attribute = {count, value, typed, empty, value};
  g.node.push_back(mixed);
  ModelProto m;
  m.ir_version = 8;
  m.producer_name = "after the graph";
  m.graph = g;
  m.opset_import.push_back({"", 13});
  for (const Bytes& bytes : {mixed_model_bytes(), m.encode_to_vec()}) {
    const Bytes filled = ModelProto::decode(bytes).encode_to_vec();
    DeferredModel d = DeferredModel::decode(bytes, 16);
    ASSERT_FALSE(d.pending.empty());
    Bytes out(values_encoded_len(d.model, d.pending));
    encode_with_values(d.model, d.pending, out);
    EXPECT_EQ(out, filled);
    // A buffer of another length, a value apart of an initializer that holds its own: refused.
    Bytes longer(out.size() + 1);
    EXPECT_THROW(encode_with_values(d.model, d.pending, longer), npu::Panic);
    const std::vector<DeferredModel::PendingValue> pending = d.pending;
    d.fill();
    EXPECT_THROW(values_encoded_len(d.model, pending), npu::Panic);
    // The model giving up its values as they are written: the same bytes, no raw data left.
    ModelProto whole = ModelProto::decode(bytes);
    Bytes released(whole.encoded_len());
    encode_releasing_values(whole, released);
    EXPECT_EQ(released, filled);
    for (const TensorProto& t : whole.graph->initializer) EXPECT_TRUE(t.raw_data.empty()) << t.name;
    // Only the values shape inference never reads go so: the same bytes, the model as
    // drop_unread_values leaves it.
    ModelProto dropping = ModelProto::decode(bytes);
    ModelProto dropped = dropping;
    drop_unread_values(dropped);
    EXPECT_EQ(encode_dropping_unread_values(dropping), filled);
    EXPECT_EQ(dropping, dropped);
    for (const TensorProto& t : dropped.graph->initializer) {
      if (t.name == "big") {
        EXPECT_TRUE(t.raw_data.empty());
      } else if (t.name == "after") {
        EXPECT_FALSE(t.raw_data.empty());  // two dims but short
      }
    }
    // With the Constant nodes' values: the same bytes, the plain Constant's value gone as it was
    // written, the other node's kept (shape inference may read a node of another kind).
    ModelProto without_constants = ModelProto::decode(bytes);
    ModelProto constants_dropped = without_constants;
    drop_unread_values(constants_dropped, ConstantValues::LeftOut);
    EXPECT_EQ(encode_dropping_unread_values(without_constants, ConstantValues::LeftOut), filled);
    EXPECT_EQ(without_constants, constants_dropped);
    EXPECT_EQ(described_copy(ModelProto::decode(bytes), ConstantValues::LeftOut), constants_dropped);
    const ModelProto given = ModelProto::decode(bytes);
    for (std::size_t k = 0; k < given.graph->node.size(); ++k) {
      const NodeProto& n = constants_dropped.graph->node[k];
      if (n.op_type != "Constant") {
        EXPECT_EQ(n, given.graph->node[k]) << n.op_type;
      } else {
        EXPECT_TRUE(n.attribute[0].t->raw_data.empty());
        EXPECT_EQ(n.attribute[0].t->dims, given.graph->node[k].attribute[0].t->dims);
      }
    }
  }
}

TEST(DeferredModel, FailsLikeThePlainDecodingAtEveryTruncation) {
  Bytes bytes = mixed_model_bytes();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::span<const std::uint8_t> cut(bytes.data(), n);
    std::string plain = outcome([&] { return ModelProto::decode(cut); });
    std::string deferred = outcome([&] {
      DeferredModel d = DeferredModel::decode(cut, 16);
      d.fill();
      return std::move(d.model);
    });
    ASSERT_EQ(deferred, plain) << "cut at " << n;
  }
  // Wrong wire types of the intercepted fields, and a raw_data longer than the bytes left or than
  // its tensor.
  const Bytes bad_inputs[] = {
      {0x38, 0x01},
      {0x3a, 0x02, 0x28, 0x01},
      {0x3a, 0x04, 0x2a, 0x02, 0x48, 0x01},
      {0x3a, 0x05, 0x2a, 0x03, 0x4a, 0x05, 0x01},
      {0x3a, 0x07, 0x2a, 0x03, 0x4a, 0x04, 0x01, 0x02, 0x03, 0x04},
  };
  for (const Bytes& bad : bad_inputs) {
    std::string plain = outcome([&] { return ModelProto::decode(bad); });
    EXPECT_NE(plain.find("failed to decode"), std::string::npos);
    EXPECT_EQ(outcome([&] { return DeferredModel::decode(bad, 2).model; }), plain);
  }
}

TEST(DeferredModel, CutsValuesOutOfTheInput) {
  GraphProto g;
  g.initializer.push_back(float_tensor("a", {4, 4}, 64, 1));
  g.initializer.push_back(float_tensor("short", {2}, 8, 2));
  g.initializer.push_back(float_tensor("b", {4, 4}, 300, 3));  // a two-byte length
  g.node.push_back(node_of("Relu", {"a"}, {"y"}));
  ModelProto m;
  m.ir_version = 8;
  m.graph = g;
  Bytes bytes = proto::encode_to_vec(m);
  // Fields after the graph stay where they are; a graph key written in two bytes (0xba 0x00) is
  // written anew in one.
  proto::encode_value_field(2, std::string("producer"), bytes);
  Bytes overlong = {0xba, 0x00};
  Bytes graph_value = proto::encode_to_vec(g);
  proto::encode_varint(graph_value.size(), overlong);
  overlong.insert(overlong.end(), graph_value.begin(), graph_value.end());
  overlong.push_back(0x08);  // ir_version after the graph
  overlong.push_back(0x07);
  for (const Bytes& input : {bytes, overlong}) {
    DeferredModel d = DeferredModel::decode(input, 16);
    ASSERT_EQ(d.pending.size(), 2u);
    for (const std::vector<bool>& drop : {std::vector<bool>{true, true}, {false, true}, {false, false}}) {
      std::optional<Bytes> cut = d.without_values(drop);
      ASSERT_TRUE(cut);
      ModelProto expected = ModelProto::decode(input);
      for (std::size_t k = 0; k < drop.size(); ++k) {
        if (drop[k]) expected.graph->initializer[d.pending[k].initializer].raw_data.clear();
      }
      EXPECT_EQ(ModelProto::decode(*cut), expected);
    }
  }
  // A graph given in two pieces is not cut.
  Bytes two = bytes;
  GraphProto named;
  named.name = "second piece";
  proto::encode_value_field(7, proto::encode_to_vec(named), two);
  EXPECT_FALSE(DeferredModel::decode(two, 16).without_values({true, true}));
}

TEST(DeferredModel, ShapeInferenceFillsTheValues) {
  GraphProto g;
  g.initializer.push_back(float_tensor("w", {4, 3, 1, 1}, 4 * 3 * 4, 0));
  TensorProto big = float_tensor("w_big", {64, 3, 1, 1}, 64 * 3 * 4, 1);
  g.initializer.push_back(big);
  TensorProto shape = float_tensor("shape", {2}, 16, 0);
  shape.data_type = static_cast<std::int32_t>(DataType::Int64);
  shape.raw_data = {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // [1, -1]
  g.initializer.push_back(shape);
  auto info = [](std::string name, std::vector<std::int64_t> dims) {
    TensorShapeProto s;
    for (std::int64_t d : dims) s.dim.push_back(Dimension{"", d});
    TypeProto t;
    t.value = Tensor{static_cast<std::int32_t>(DataType::Float), std::move(s)};
    return ValueInfoProto{std::move(name), std::move(t), ""};
  };
  g.input.push_back(info("x", {1, 3, 8, 8}));
  g.node = {node_of("Conv", {"x", "w_big"}, {"y"}), node_of("Reshape", {"y", "shape"}, {"z"})};
  g.output.push_back(ValueInfoProto{"z", std::nullopt, ""});
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 17});
  m.graph = g;
  Bytes bytes = m.encode_to_vec();

  ModelProto expected = infer_onnx_shapes(m, false, 0, true);
  // Deferring every value: the shape tensor's crosses, the weights' are copied alongside (on a
  // second thread, or first when the pool has one worker).
  for (std::size_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    DeferredModel d = DeferredModel::decode(bytes, 8);
    ASSERT_EQ(d.pending.size(), 3u);
    int calls = 0;
    std::size_t nodes_seen = 0;
    ModelProto got;
    npu_utils::parallel::with_workers(workers, [&] {
      got = infer_onnx_shapes(std::move(d), false, 0, true, [&](const ModelProto& seen) {
        ++calls;
        nodes_seen = seen.graph->node.size();
      });
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nodes_seen, 2u);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.graph->initializer[1].raw_data, big.raw_data);
    ASSERT_EQ(got.graph->output.size(), 1u);
    EXPECT_EQ(text(got.graph->output[0]), text(expected.graph->output[0]));
    EXPECT_NE(text(got.graph->output[0]).find("DimValue(4096)"), std::string::npos) << text(got.graph->output[0]);
  }

  // A failure of the library still leaves no copy running behind.
  ModelProto broken = m;
  broken.graph->output[0] = info("z", {1, 2, 3});  // the inferred rank is 2
  Bytes broken_bytes = broken.encode_to_vec();
  DeferredModel bd = DeferredModel::decode(broken_bytes, 8);
  const std::string plain_error = error_of([&] { infer_onnx_shapes(broken, false, 0, true); });
  const std::string deferred_error = error_of([&] { infer_onnx_shapes(std::move(bd), false, 0, true); });
  EXPECT_NE(plain_error, kNoError);
  EXPECT_EQ(deferred_error, plain_error);
}

// A Constant node holding its tensor under "value".
NodeProto constant_node(std::string output, TensorProto value) {
  AttributeProto a;
  a.name = "value";
  a.type = AttributeType::Tensor;
  a.t = std::move(value);
  NodeProto node = node_of("Constant", {}, {std::move(output)});
  node.attribute.push_back(std::move(a));
  return node;
}

// Weights in Constant nodes between initializers and other nodes; an Int64 shape kept whole, and
// a long one-dimensional value.
ModelProto constant_weights_model() {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 17});
  GraphProto& g = m.graph.emplace();
  TensorShapeProto xs;
  for (std::int64_t d : {1, 3, 8, 8}) xs.dim.push_back(Dimension{"", d});
  TypeProto xt;
  xt.value = Tensor{static_cast<std::int32_t>(DataType::Float), std::move(xs)};
  g.input.push_back(ValueInfoProto{"x", std::move(xt), ""});
  g.node.push_back(constant_node("w", float_tensor("", {256, 3, 1, 1}, 256 * 3 * 4, 1)));
  g.initializer.push_back(float_tensor("unused", {4, 4}, 2048, 2));
  g.node.push_back(node_of("Conv", {"x", "w"}, {"y"}));
  TensorProto shape = float_tensor("", {2}, 16, 0);
  shape.data_type = static_cast<std::int32_t>(DataType::Int64);
  shape.raw_data = {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // [1, -1]
  g.node.push_back(constant_node("shape", shape));
  // A long value of a one-dimensional tensor: kept, as inference may read such a list.
  g.node.push_back(constant_node("bias", float_tensor("", {600}, 2400, 3)));
  g.node.push_back(node_of("Reshape", {"y", "shape"}, {"z"}));
  g.output.push_back(ValueInfoProto{"z", std::nullopt, ""});
  return m;
}

// Weights in Constant nodes are given back as their nodes are read, as initializers' are: the
// same model. Bytes that fail to decode after such a node still fail as the plain decoding does,
// their first page as read (what says what the bytes are).
TEST(DeferredModel, AFileDecodedGivingBackItsConstantWeightsIsTheModelItsBytesDecodeTo) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ModelProto m = constant_weights_model();
  TensorProto big = float_tensor("", {4, static_cast<std::int64_t>(page)}, 16 * page, 0);
  for (std::size_t i = 0; i < big.raw_data.size(); ++i) big.raw_data[i] = static_cast<std::uint8_t>(i % 251 + 1);
  m.graph->node.insert(m.graph->node.begin() + 1, constant_node("big", big));
  const Bytes bytes = m.encode_to_vec();
  npu_utils::FileBytes file = file_of(bytes);
  EXPECT_EQ(decode_giving_back(file), m);
  EXPECT_GE(file.given_back(), 15 * page);
  EXPECT_LE(file.given_back(), 16 * page);  // the big value's pages alone
  const std::span<const std::uint8_t> cut(bytes.data(), bytes.size() - 3);
  npu_utils::FileBytes short_file = file_of(cut);
  const std::string plain = error_of<DecodeError>([&] { ModelProto::decode(cut); });
  EXPECT_NE(plain, kNoError);
  EXPECT_EQ(error_of<DecodeError>([&] { decode_giving_back(short_file); }), plain);
  EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(page), short_file.bytes().begin()));
}

TEST(DeferredModel, CutsConstantNodeValuesAndInfersTheSameShapes) {
  const ModelProto m = constant_weights_model();
  const Bytes bytes = m.encode_to_vec();

  DeferredModel d = DeferredModel::decode(bytes, 16);
  ASSERT_EQ(d.node_values.size(), 2u);  // the shape's 16 bytes are not longer than 16
  EXPECT_EQ(d.node_values[0].node, 0u);
  EXPECT_EQ(d.node_values[1].node, 3u);
  ASSERT_EQ(d.pending.size(), 1u);
  DeferredModel filled = DeferredModel::decode(bytes, 16);
  filled.fill();
  EXPECT_EQ(filled.model, m);  // node values are located, not deferred
  // Cut alone, together with an initializer's value, or not at all.
  for (const auto& [drop, drop_nodes] : std::vector<std::pair<std::vector<bool>, std::vector<bool>>>{
           {{false}, {true, false}}, {{true}, {true, true}}, {{true}, {}}, {{false}, {false, false}}}) {
    std::optional<Bytes> cut = d.without_values(drop, drop_nodes);
    ASSERT_TRUE(cut);
    ModelProto expected = m;
    if (drop[0]) expected.graph->initializer[0].raw_data.clear();
    for (std::size_t k = 0; k < drop_nodes.size(); ++k) {
      if (drop_nodes[k]) expected.graph->node[d.node_values[k].node].attribute[0].t->raw_data.clear();
    }
    EXPECT_EQ(ModelProto::decode(*cut), expected);
  }
  // The bridge sends the weights' node without its value; the result is the plain bridge's.
  const ModelProto plain = detail::infer_onnx_shapes_slimmed(m, false, 0, true, UINT64_MAX);
  DeferredModel bridged = DeferredModel::decode(bytes);
  ASSERT_EQ(bridged.node_values.size(), 2u);
  ModelProto got = infer_onnx_shapes(std::move(bridged), false, 0, true);
  EXPECT_EQ(got, plain);
  ASSERT_EQ(got.graph->output.size(), 1u);
  EXPECT_NE(text(got.graph->output[0]).find("DimValue(16384)"), std::string::npos) << text(got.graph->output[0]);
  EXPECT_EQ(got.graph->node[0].attribute[0].t->raw_data, m.graph->node[0].attribute[0].t->raw_data);
  // The decoded model's road leaves the weights' value out too, with the same result.
  EXPECT_EQ(infer_onnx_shapes(m, false, 0, true), plain);
  EXPECT_EQ(infer_onnx_shapes(ModelProto(m), false, 0, true), plain);
  EXPECT_EQ(unread_constant_value(m.graph->node[0]), &*m.graph->node[0].attribute[0].t);
  EXPECT_EQ(unread_constant_value(m.graph->node[2]), nullptr);  // Int64: read where shapes are
  EXPECT_EQ(unread_constant_value(m.graph->node[3]), nullptr);  // one-dimensional

  // A Constant whose tensor field comes twice (the two merge) is not located.
  Bytes twice = bytes;
  GraphProto extra;
  NodeProto merged = constant_node("v", float_tensor("", {8, 8}, 256, 4));
  Bytes node_bytes = proto::encode_to_vec(merged);
  Bytes second_t;
  proto::encode_value_field(5, float_tensor("", {8, 8}, 256, 5), second_t);
  Bytes attribute;
  proto::encode_value_field(1, std::string("value"), attribute);
  proto::encode_value_field(5, float_tensor("", {8, 8}, 256, 4), attribute);
  attribute.insert(attribute.end(), second_t.begin(), second_t.end());
  Bytes node;
  proto::encode_value_field(4, std::string("Constant"), node);
  proto::encode_value_field(5, attribute, node);
  Bytes graph_bytes = proto::encode_to_vec(*m.graph);
  proto::encode_value_field(1, node, graph_bytes);
  ModelProto head = m;
  head.graph.reset();
  Bytes merged_model = proto::encode_to_vec(head);
  proto::encode_value_field(7, graph_bytes, merged_model);
  DeferredModel md = DeferredModel::decode(merged_model, 16);
  EXPECT_EQ(md.node_values.size(), 2u);
  md.fill();
  EXPECT_EQ(md.model, ModelProto::decode(merged_model));
}

// The walk that cuts values before the bytes are decoded: what it cuts, and what it leaves alone.
TEST(DeferredModel, CutsValuesWithoutDecoding) {
  const ModelProto m = constant_weights_model();
  const Bytes bytes = m.encode_to_vec();
  // The bridge's rule: no integers, two dimensions or more, over a kilobyte.
  const detail::ValueDrop rule = [](std::int32_t type, std::size_t rank, std::uint64_t n) {
    return type == static_cast<std::int32_t>(DataType::Float) && rank >= 2 && n > 1024;
  };
  std::optional<detail::UndecodedCut> cut = detail::cut_undecoded_values(bytes, rule);
  ASSERT_TRUE(cut && cut->bytes);
  EXPECT_EQ(cut->initializers, std::vector<std::size_t>{0});
  EXPECT_EQ(cut->node_values, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  ModelProto expected = m;
  expected.graph->initializer[0].raw_data.clear();
  expected.graph->node[0].attribute[0].t->raw_data.clear();
  EXPECT_EQ(ModelProto::decode(*cut->bytes), expected);
  // Nothing the rule takes: the input crosses as it is.
  cut = detail::cut_undecoded_values(bytes, [](std::int32_t, std::size_t, std::uint64_t) { return false; });
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->bytes);
  // A second graph field, or bytes that do not read, leave the cutting to the decoding.
  Bytes two = bytes;
  GraphProto more;
  more.name = "more";
  proto::encode_value_field(7, more, two);
  EXPECT_FALSE(detail::cut_undecoded_values(two, rule));
  for (std::size_t n = 1; n < bytes.size(); n += 97) {
    std::span<const std::uint8_t> head(bytes.data(), n);
    if (auto c = detail::cut_undecoded_values(head, rule); c && c->bytes) {
      EXPECT_NO_THROW(DeferredModel::decode(head)) << n;
    }
  }
}

// A Constant node holding `t`.
NodeProto constant_of(std::string output, TensorProto t) {
  NodeProto n = node_of("Constant", {}, {std::move(output)});
  AttributeProto a;
  a.name = "value";
  a.type = AttributeType::Tensor;
  a.t = std::move(t);
  n.attribute.push_back(std::move(a));
  return n;
}

TensorProto tensor_of(DataType type, std::vector<std::int64_t> dims) {
  TensorProto t;
  t.data_type = static_cast<std::int32_t>(type);
  t.dims = std::move(dims);
  return t;
}

// Constant nodes of every kind of tensor (a shape a Reshape reads, long weights, a scalar, bool,
// string, float16, bfloat16, an empty uint64 list, no element type), two the library describes
// otherwise (value_float, value_ints), one whose output a branch of a later If reads, and a
// value_info entry given up front.
// A tensor type of element type `elem`, with the fixed dimensions `dims` when they are given.
TypeProto tensor_type(std::int32_t elem, std::optional<std::vector<std::int64_t>> dims) {
  Tensor t{elem, std::nullopt};
  if (dims) {
    t.shape.emplace();
    for (std::int64_t d : *dims) t.shape->dim.push_back(Dimension{"", d});
  }
  TypeProto type;
  type.value = std::move(t);
  return type;
}

ModelProto constants_model() {
  GraphProto g;
  g.input = {ValueInfoProto{"x", tensor_type(1, std::vector<std::int64_t>{2, 3, 4}), ""},
             ValueInfoProto{"c", tensor_type(9, std::vector<std::int64_t>{}), ""}};
  TensorProto shape = tensor_of(DataType::Int64, {2});
  shape.int64_data = {6, 4};
  TensorProto weights = tensor_of(DataType::Float, {4, 300});
  weights.raw_data.assign(4 * 300 * 4, 1);
  TensorProto scalar = tensor_of(DataType::Float, {});
  scalar.float_data = {2.0f};
  TensorProto flags = tensor_of(DataType::Bool, {3});
  flags.int32_data = {1, 0, 1};
  TensorProto strings = tensor_of(DataType::String, {2});
  strings.string_data = {Bytes{'a'}, Bytes{'b', 'c'}};
  TensorProto halves = tensor_of(DataType::Float16, {2, 2});
  halves.raw_data.assign(8, 0x3c);
  TensorProto brain = tensor_of(DataType::Bfloat16, {1});
  brain.raw_data.assign(2, 0x3f);
  TensorProto untyped = tensor_of(DataType::Undefined, {1});
  TensorProto branch_shape = tensor_of(DataType::Int64, {3});
  branch_shape.int64_data = {4, 3, 2};
  NodeProto single = node_of("Constant", {}, {"vf"});
  single.attribute.push_back(AttributeProto{});
  single.attribute[0].name = "value_float";
  single.attribute[0].type = AttributeType::Float;
  single.attribute[0].f = 1.5f;
  NodeProto list = node_of("Constant", {}, {"vi"});
  list.attribute.push_back(AttributeProto{});
  list.attribute[0].name = "value_ints";
  list.attribute[0].type = AttributeType::Ints;
  list.attribute[0].ints = {1, 2, 3};
  auto branch = [](std::string name, NodeProto node) {
    GraphProto b;
    b.output = {ValueInfoProto{node.output[0], std::nullopt, ""}};
    b.node = {std::move(node)};
    AttributeProto a;
    a.name = std::move(name);
    a.type = AttributeType::Graph;
    a.g = std::move(b);
    return a;
  };
  NodeProto choice = node_of("If", {"c"}, {"chosen"});
  choice.attribute = {branch("then_branch", node_of("Reshape", {"x", "k"}, {"then_out"})),
                      branch("else_branch", node_of("Identity", {"x"}, {"else_out"}))};
  g.node = {constant_of("shape", shape),   node_of("Reshape", {"x", "shape"}, {"r"}),
            constant_of("w", weights),     node_of("MatMul", {"r", "w"}, {"mm"}),
            constant_of("s", scalar),      node_of("Mul", {"mm", "s"}, {"y"}),
            constant_of("b", flags),       constant_of("str", strings),
            constant_of("h", halves),      constant_of("bf", brain),
            constant_of("u", tensor_of(DataType::Uint64, {0})),
            constant_of("undef", untyped), single,
            list,                          constant_of("k", branch_shape),
            choice};
  g.value_info = {ValueInfoProto{"r", tensor_type(1, std::nullopt), ""}};
  g.output = {ValueInfoProto{"y", std::nullopt, ""}, ValueInfoProto{"chosen", std::nullopt, ""}};
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 17});
  m.graph = std::move(g);
  return m;
}

// Beside the decoding, the library gets plain Constant nodes as initializers wherever that infers
// what the nodes infer, and the descriptions of their outputs are put back in place: the result
// is the plain bridge's whether they crossed so or the road fell back.
TEST(DeferredModel, ConstantNodesCrossAsInitializersWithTheSameInference) {
  const ModelProto base = constants_model();
  const detail::ValueDrop any = [](std::int32_t, std::size_t, std::uint64_t) { return true; };
  std::optional<detail::UndecodedCut> walked = detail::cut_undecoded_values(base.encode_to_vec(), any, true);
  ASSERT_TRUE(walked && walked->bytes);
  std::vector<std::size_t> sent;
  for (const auto& c : walked->constants) sent.push_back(c.node);
  EXPECT_EQ(sent, (std::vector<std::size_t>{0, 2, 4, 6, 7, 8, 9, 10, 11, 14}));
  // Without being asked, or with types checked, none are.
  EXPECT_TRUE(detail::cut_undecoded_values(base.encode_to_vec(), any)->constants.empty());

  struct Case {
    std::string name;
    std::function<void(ModelProto&)> change;
    bool sent;  // whether the Constant nodes crossed as initializers
  };
  const std::vector<Case> cases = {
      {"as built", [](ModelProto&) {}, true},
      {"opset 9", [](ModelProto& m) { m.opset_import[0].version = 9; }, true},
      {"opset 1", [](ModelProto& m) { m.opset_import[0].version = 1; }, true},
      {"IR version 3", [](ModelProto& m) { m.ir_version = 3; }, false},
      {"read before its node",
       [](ModelProto& m) {
         auto& nodes = m.graph->node;
         nodes.insert(nodes.begin(), node_of("Identity", {"s"}, {"early"}));
       },
       false},
      {"named in the graph of an earlier node",
       [](ModelProto& m) {
         auto& nodes = m.graph->node;
         NodeProto choice = nodes.back();
         choice.output = {"first"};
         choice.attribute[1].g->node[0] = node_of("Identity", {"k"}, {"else_out"});
         nodes.insert(nodes.begin(), choice);
       },
       false},
      {"a graph output", [](ModelProto& m) { m.graph->output.push_back(ValueInfoProto{"b", std::nullopt, ""}); },
       false},
      {"an output written twice", [](ModelProto& m) { m.graph->node.push_back(node_of("Relu", {"mm"}, {"y"})); },
       false},
  };
  for (const Case& c : cases) {
    ModelProto m = base;
    c.change(m);
    const Bytes bytes = m.encode_to_vec();
    const ModelProto plain = detail::infer_onnx_shapes_slimmed(m, false, 0, true, UINT64_MAX);
    // They crossed when the walk sent them and the road kept the library's answer (the road that
    // falls back calls `meanwhile` unstoppable).
    bool kept = false;
    npu_utils::parallel::with_workers(2, [&] {
      ModelProto got = decode_and_infer_onnx_shapes(bytes, false, 0, true, [&](const ModelProto&, std::stop_token done) {
        kept = done.stop_possible();
      });
      EXPECT_EQ(got, plain) << c.name;
    });
    EXPECT_EQ(kept && !detail::cut_undecoded_values(bytes, any, true)->constants.empty(), c.sent) << c.name;
  }
  // The descriptions the library gives the Constant nodes' outputs, scalar included.
  const ModelProto plain = detail::infer_onnx_shapes_slimmed(base, false, 0, true, UINT64_MAX);
  std::map<std::string, std::string> described;
  for (const ValueInfoProto& v : plain.graph->value_info) described[v.name] = text(v);
  EXPECT_EQ(described.count("s"), 1u);
  EXPECT_EQ(described.count("undef"), 1u);
  EXPECT_EQ(described.count("vi"), 1u);
}

// Shape inference started before the decoding gives what the sequential road gives, its
// failures in the same order: the decoding's first, then our check's, then the library's.
TEST(DeferredModel, InferenceAlongsideTheDecodingMatchesTheSequentialRoad) {
  const ModelProto m = constant_weights_model();
  const Bytes bytes = m.encode_to_vec();
  const ModelProto sequential = infer_onnx_shapes(DeferredModel::decode(bytes), false, 0, true);
  // The failure text of the road with that many workers.
  auto failure_with = [](std::size_t workers, std::span<const std::uint8_t> input, int* calls) {
    std::string out;
    npu_utils::parallel::with_workers(workers, [&] {
      out = error_of([&] {
        decode_and_infer_onnx_shapes(input, false, 0, true, [&](const ModelProto&, std::stop_token) { ++*calls; });
      });
    });
    return out;
  };
  for (std::size_t workers : {1, 2}) {
    int calls = 0;
    bool stopped = false;
    npu_utils::parallel::with_workers(workers, [&] {
      ModelProto inferred =
          decode_and_infer_onnx_shapes(bytes, false, 0, true, [&](const ModelProto& seen, std::stop_token done) {
            ++calls;
            // The values are in place when the work beside the library sees the model.
            EXPECT_EQ(seen.graph->node[0].attribute[0].t->raw_data.size(), 256u * 3 * 4);
            // Beside the library the token stops once the library is done (the wait is bounded:
            // a token that never stops fails instead of hanging).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(workers == 2 ? 120 : 0);
            while (!done.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            stopped = done.stop_requested();
          });
      EXPECT_EQ(inferred, sequential) << workers;
    });
    EXPECT_EQ(calls, 1) << workers;
    EXPECT_EQ(stopped, workers == 2) << workers;  // the sequential road calls it first
  }
  // A truncated input fails as its decoding does.
  for (std::size_t n : {std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    std::span<const std::uint8_t> head(bytes.data(), n);
    const std::string decoding = error_of([&] { DeferredModel::decode(head); });
    ASSERT_NE(decoding, kNoError);
    int calls = 0;
    EXPECT_EQ(failure_with(2, head, &calls), decoding) << n;
    EXPECT_EQ(failure_with(1, head, &calls), decoding) << n;
  }
  // A graph given in two pieces (an empty second one) decodes to the same model but is not cut:
  // the second thread's decoding goes to the sequential road, `meanwhile` called once, unstopped.
  Bytes two_pieces = bytes;
  two_pieces.push_back(0x3A);  // graph, length-delimited
  two_pieces.push_back(0x00);
  ASSERT_FALSE(detail::cut_undecoded_values(two_pieces, [](std::int32_t, std::size_t, std::uint64_t) { return true; }));
  for (std::size_t workers : {1, 2}) {
    int calls = 0;
    bool stopped = true;
    npu_utils::parallel::with_workers(workers, [&] {
      ModelProto inferred =
          decode_and_infer_onnx_shapes(two_pieces, false, 0, true, [&](const ModelProto&, std::stop_token done) {
            ++calls;
            stopped = done.stop_requested();
          });
      EXPECT_EQ(inferred, sequential) << workers;
    });
    EXPECT_EQ(calls, 1) << workers;
    EXPECT_FALSE(stopped) << workers;
  }
  // A node that would crash the library: our check's text on both roads, and the library half
  // refuses it alike when the bytes come unchecked.
  ModelProto hazard = m;
  NodeProto pool = node_of("MaxPool", {"x"}, {"p"});
  AttributeProto strides;
  strides.name = "strides";
  strides.type = AttributeType::Ints;
  strides.ints = {0, 1};
  pool.attribute.push_back(strides);
  pool.name = "pool";
  hazard.graph->node.push_back(pool);
  const Bytes hazard_bytes = hazard.encode_to_vec();
  const std::string checked = error_of([&] { check_inference_safety(hazard); });
  EXPECT_EQ(checked,
            "[ShapeInferenceError] (op_type:MaxPool, node name: pool): attribute 'strides' holds 0; every stride "
            "must be positive");
  int calls = 0;
  EXPECT_EQ(failure_with(2, hazard_bytes, &calls), checked);
  EXPECT_EQ(failure_with(1, hazard_bytes, &calls), checked);
  EXPECT_EQ(calls, 0);
  const std::uint8_t* input = hazard_bytes.data();
  const auto input_len = static_cast<std::int32_t>(hazard_bytes.size());
  const bool no = false, yes = true;
  const std::uint8_t mode = 0;
  std::uint8_t* output = nullptr;
  std::uint64_t output_len = 0;
  std::string error;
  detail::infer_shapes_from_bytes(&input, &input_len, &no, &mode, &yes, &no, &yes, &output, &output_len, &error);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(error, checked);
  detail::free_shape_inference_buffer(output);
}

}  // namespace
}  // namespace npu_onnx
