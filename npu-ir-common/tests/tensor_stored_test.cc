// Stored forms of tensors and tensor maps: protobuf messages, conversion chains, compact form.
#include <gtest/gtest.h>

#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/shape_proto.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
namespace pb = npu_utils::proto;
namespace cp = npu_utils::compact;
using npu_utils::ProxyError;

namespace {

Tensor per_channel_tensor() {
  QuantizationInfo info{{{-1, 1}, {-2, 2}}, {AxisIndex(0)}};
  Tensor t = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 3}),
                            ElementType(ElementKind::Int8, info), Storage::from_vec<int8_t>({1, 2, 3, -4, -5, -6}));
  return std::move(t)
      .with_name("conv/weight")
      .with_source(TensorSource::from_uids({TensorUid::onnx("w"), TensorUid::tflite(0, 3)}))
      .with_buffer_type(BufferType::Acc);
}

using npu_utils::testing::chain_of;

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x ", x);
    s += buf;
  }
  return s;
}

}  // namespace

TEST(TensorProto, PerChannelTensorRoundTrips) {
  TensorMap m;
  m.insert(TensorIndex(3), per_channel_tensor());
  m.insert(TensorIndex(0), Tensor());
  const TensorMap expected = m;
  auto bytes = tensor_map_to_bytes(std::move(m));
  EXPECT_EQ(tensor_map_from_bytes(bytes), expected);
  EXPECT_TRUE(tensor_map_from_bytes({}).empty());
  EXPECT_TRUE(tensor_map_to_bytes(TensorMap()).empty());
}

TEST(TensorProto, FixedBytesOfSourceAndBufferType) {
  proxy::Tensor msg = tensor_to_proxy(Tensor());
  proxy::Tensor only_source, only_buffer_type;
  only_source.source = msg.source;
  only_buffer_type.buffer_type = msg.buffer_type;
  auto src = pb::encode_to_vec(only_source);
  auto bt = pb::encode_to_vec(only_buffer_type);
  EXPECT_EQ(hex(src), "2a 02 1a 00 ");
  EXPECT_EQ(hex(bt), "32 02 0a 00 ");
  // An empty message converts to the default tensor.
  EXPECT_EQ(tensor_from_proxy(proxy::Tensor{}), Tensor());
  // The entry of index 0 carries no key; entries go in ascending order.
  TensorMap m;
  for (uint64_t i : {3, 0, 7}) m.insert(TensorIndex(i), Tensor());
  auto decoded = pb::decode<proxy::TensorMap>(tensor_map_to_bytes(m));
  ASSERT_EQ(decoded.entries.size(), 3u);
  EXPECT_EQ(decoded.entries[0].first, 0u);
  EXPECT_EQ(decoded.entries[2].first, 7u);
}

TEST(TensorProto, ConversionChains) {
  struct Case {
    std::string name;
    proxy::Tensor msg;
    std::vector<std::string> chain;
  };
  auto bt = [](std::optional<std::variant<pb::UnitMessage, proxy::OptionBufferType::SomeInner>> inner) {
    proxy::Tensor m;
    m.buffer_type = proxy::OptionBufferType{std::move(inner)};
    return m;
  };
  proxy::Tensor empty_source;
  empty_source.source = proxy::TensorSource{};
  std::vector<Case> cases = {
      {"value 7", bt(proxy::OptionBufferType::SomeInner{7}),
       {"failed to convert `buffer_type`", "failed to convert `crate :: proxy :: tensor :: OptionBufferType`",
        "failed to convert `buffer_type`", "invalid ident `crate :: proxy :: buffer_type :: BufferType`"}},
      {"no member", bt(std::nullopt),
       {"failed to convert `buffer_type`", "empty object `crate :: proxy :: tensor :: OptionBufferType`"}},
      {"empty source", empty_source,
       {"failed to convert `source`", "empty object `crate :: proxy :: tensor :: TensorSource`"}},
  };
  for (auto& c : cases) EXPECT_EQ(chain_of([&] { tensor_from_proxy(std::move(c.msg)); }), c.chain) << c.name;

  EXPECT_EQ(tensor_from_proxy(bt(proxy::OptionBufferType::SomeInner{6})).buffer_type(), BufferType::VAcc);
  EXPECT_EQ(tensor_from_proxy(bt(proxy::OptionBufferType::SomeInner{0})).buffer_type(), BufferType::Dram);
  EXPECT_FALSE(tensor_from_proxy(bt(pb::UnitMessage{})).buffer_type());

  proxy::Tensor twice;
  twice.source = tensor_source_to_proxy(TensorSource::from_uids({TensorUid::onnx("a")}));
  auto& uids = std::get<0>(*twice.source->inner).tensor_uids;
  uids.push_back(uids.front());
  EXPECT_EQ(tensor_from_proxy(std::move(twice)).source().uids().size(), 1u);
}

TEST(TensorProto, MapFailures) {
  TensorMap big;
  big.insert(TensorIndex(4294967296u), Tensor());
  EXPECT_EQ(chain_of([&] { tensor_map_to_bytes(big); }),
            (std::vector<std::string>{"failed to convert `crate :: proxy :: tensor :: TensorMap`",
                                      "failed to convert `inner`", "out of range integral type conversion attempted"}));
  TensorMap edge;
  edge.insert(TensorIndex(4294967295u), Tensor());
  EXPECT_TRUE(tensor_map_from_bytes(tensor_map_to_bytes(edge)).contains(TensorIndex(4294967295u)));

  // A buffer that does not fit its tensor is refused on reading.
  proxy::TensorMap bad;
  proxy::Tensor t = tensor_to_proxy(per_channel_tensor());
  t.buffer.pop_back();
  bad.entries.emplace_back(1, t);
  auto chain = chain_of([&] { tensor_map_from_bytes(pb::encode_to_vec(bad)); });
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[1], "failed to convert `inner`");
  EXPECT_EQ(chain[3].rfind("Invalid buffer length(5 B) != (6 B)", 0), 0u);

  // An index stored twice is refused.
  proxy::TensorMap dup;
  dup.entries = {{2, proxy::Tensor{}}, {2, proxy::Tensor{}}};
  EXPECT_EQ(chain_of([&] { tensor_map_from_bytes(pb::encode_to_vec(dup)); }),
            (std::vector<std::string>{"failed to convert `crate :: proxy :: tensor :: TensorMap`",
                                      "tensor index 2 is stored twice"}));
}

TEST(TensorCompact, RoundTripAndHostileInput) {
  TensorMap m;
  m.insert(TensorIndex(7), per_channel_tensor());
  m.insert(TensorIndex(3), Tensor().with_source(TensorSource::none()));
  auto bytes = cp::to_bytes(m);
  EXPECT_EQ(bytes.size(), [&] {
    cp::SizeCounter s;
    cp::add_size(s, m);
    return s.total();
  }());
  TensorMap back = cp::from_bytes<TensorMap>(bytes);
  EXPECT_EQ(back, m);
  std::vector<uint64_t> order;
  for (const auto& [i, t] : back) order.push_back(i.value);
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 7}));

  // An index stored twice keeps the later tensor; an entry count beyond the input and a tensor
  // whose buffer does not fit are refused.
  auto one = cp::to_bytes(TensorMap::from_tensors({Tensor()}));
  std::vector<uint8_t> dup = one;
  dup[0] = 2;
  auto named_b = cp::to_bytes(TensorMap::from_tensors({Tensor().with_name("b")}));
  dup.insert(dup.end(), named_b.begin() + 8, named_b.end());
  TensorMap later = cp::from_bytes<TensorMap>(dup);
  ASSERT_EQ(later.len(), 1u);
  EXPECT_EQ(later[TensorIndex(0)].name(), "b");
  std::vector<uint8_t> huge = one;
  huge[7] = 0x10;
  EXPECT_THROW(cp::from_bytes<TensorMap>(huge), cp::DecodeError);
  Tensor wrong = per_channel_tensor();
  wrong.set_buffer_unchecked(Buffer::allocate(2));
  EXPECT_THROW(cp::from_bytes<Tensor>(cp::to_bytes(wrong)), cp::DecodeError);
}

namespace {

// Shapes whose sizes fit their fields but whose element count, buffer volume (partitions rounded
// up to a power of two) or strided buffer length does not fit 64 bits.
std::vector<TensorShape> overflowing_shapes() {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  return {
      UnlabeledShape{{k32, k32}},
      BufferShape{TaggedShape({AxisTagSize(AxisTag(), (uint64_t{1} << 63) + 1)}), TaggedShape(), TaggedShape(), 1},
      StridedShape{{AxisTagSizeStride(AxisTag(), 3, INT64_MAX)}, 2},
      // An empty axis does not hide the others: later queries multiply subsets of them.
      UnlabeledShape{{0, k32, k32}},
  };
}

}  // namespace

// Every reader of a stored shape refuses these with the shape error, never an internal failure
// from a later query; shapes just inside the limit still read back.
TEST(StoredShapeLimits, OverflowingShapesAreRefusedByEveryReader) {
  for (const TensorShape& s : overflowing_shapes()) {
    SCOPED_TRACE(s.debug());
    Tensor t;
    t.set_shape(s);
    TensorMap map;
    map.insert(TensorIndex(1), t);
    auto expect_overflow = [](const std::string& text) { EXPECT_NE(text.find("overflows 64 bits"), std::string::npos) << text; };
    auto decode_error = [&](auto&& read) {
      try {
        read();
        ADD_FAILURE() << "accepted";
      } catch (const cp::DecodeError& e) {
        expect_overflow(e.what());
      }
    };
    auto proxy_error = [&](auto&& read) {
      try {
        read();
        ADD_FAILURE() << "accepted";
      } catch (const ProxyError& e) {
        expect_overflow(e.chain().back());
      }
    };
    decode_error([&] { cp::from_bytes<TensorShape>(cp::to_bytes(s)); });
    decode_error([&] { cp::from_bytes<Tensor>(cp::to_bytes(t)); });
    decode_error([&] { cp::from_bytes<TensorMap>(cp::to_bytes(map)); });
    proxy_error([&] { tensor_shape_from_proxy(pb::decode<proxy::TensorShape>(pb::encode_to_vec(tensor_shape_to_proxy(s)))); });
    proxy_error([&] { tensor_from_proxy(pb::decode<proxy::Tensor>(pb::encode_to_vec(tensor_to_proxy(Tensor(t))))); });
    proxy_error([&] { tensor_map_from_bytes(tensor_map_to_bytes(map)); });
  }

  constexpr uint64_t k32 = uint64_t{1} << 32;
  const std::vector<TensorShape> fitting = {
      UnlabeledShape{{k32, k32 - 1}},
      BufferShape{TaggedShape({AxisTagSize(AxisTag(), uint64_t{1} << 62)}), TaggedShape(), TaggedShape(), 1},
      StridedShape{{AxisTagSizeStride(AxisTag(), 3, INT64_MAX)}, 0},
  };
  for (const TensorShape& s : fitting) {
    EXPECT_EQ(cp::from_bytes<TensorShape>(cp::to_bytes(s)), s) << s.debug();
    EXPECT_EQ(tensor_shape_from_proxy(tensor_shape_to_proxy(s)), s) << s.debug();
  }
}

// A tensor whose element count fits 64 bits may still not fit them in bytes: the readers that
// check a tensor's buffer against its size refuse it with an error, where the check would
// otherwise end in an overflow panic.
TEST(StoredShapeLimits, ByteSizeOverflowIsRefusedByBufferChecks) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const std::pair<ElementType, std::vector<uint64_t>> cases[] = {
      {ElementType(), {uint64_t{1} << 62, 2}},  // 2^63 four-byte values
      {ElementType::new_int4(0, 1.0), {max}},   // two values a byte, rounded up
  };
  // The whole text, with every layer of a conversion failure.
  auto error_text = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const ProxyError& e) {
      std::string all;
      for (const std::string& layer : e.chain()) all += layer + "\n";
      return all;
    } catch (const npu::Error& e) {
      return e.what();
    }
    return "<no error>";
  };
  for (const auto& [et, sizes] : cases) {
    Tensor t;
    t.set_shape(UnlabeledShape{sizes});
    t.set_element_type(et);
    t.set_buffer_unchecked(Buffer::allocate(4));
    TensorMap map;
    map.insert(TensorIndex(1), t);
    const std::string reads[] = {
        error_text([&] { cp::from_bytes<Tensor>(cp::to_bytes(t)); }),
        error_text([&] { cp::from_bytes<TensorMap>(cp::to_bytes(map)); }),
        error_text([&] { tensor_map_from_bytes(tensor_map_to_bytes(map)); }),
    };
    for (const std::string& text : reads) EXPECT_NE(text.find("byte size of"), std::string::npos) << et.fmt_display() << ": " << text;
  }
}
