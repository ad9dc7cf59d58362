// Second-generation fetch network: broadcast kinds and their stored forms, the output shape, the
// rules per architecture, the debug text and the mirror conversion.
#include "npu_ir/tu_ops/vantorin/fetch_network.h"

#include <gtest/gtest.h>

#include "npu_ir/tu_ops/vantorin/record_proxy.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "tu_test_util.h"

using namespace npu_ir::tu_ops::vantorin;
using namespace tu_test;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
namespace nc = npu_ir_common;
namespace compact = npu_utils::compact;
namespace pb = npu_utils::proto;

namespace {

const char* kBroadcastPath = "crate :: proxy :: tu_ops :: vantorin :: BroadcastKind";

// Partitioning axes "p0", "p1", ... and in-slice axes "i0", ... with the given sizes; one tail axis.
nc::BufferShape shape(std::vector<std::uint64_t> part, std::vector<std::uint64_t> in) {
  nc::BufferShape b;
  for (std::size_t i = 0; i < part.size(); ++i) b.partitioning_shape.inner.emplace_back(nc::AxisTag::label("p" + std::to_string(i)), part[i]);
  for (std::size_t i = 0; i < in.size(); ++i) b.in_slice_shape.inner.emplace_back(nc::AxisTag::label("i" + std::to_string(i)), in[i]);
  b.tail_shape.inner.emplace_back(nc::AxisTag::label("t"), 8);
  b.tail_shape_alignment = 8;
  return b;
}

FetchNetwork network(BroadcastKind kind, std::vector<std::uint64_t> part, std::vector<std::uint64_t> in) {
  FetchNetwork n;
  n.input_shape = shape(std::move(part), std::move(in));
  n.element_type = nc::ElementType(nc::ElementKind::Float8e4m3);
  n.broadcast_kind = kind;
  n.flit_size = 32;
  return n;
}

std::vector<std::uint64_t> sizes(const nc::Projection& p) {
  std::vector<std::uint64_t> out;
  for (const auto& a : p.axes()) out.push_back(a.size);
  return out;
}
// Per axis: 'b' for a broadcast axis (stride 0, no tag), '.' otherwise.
std::string broadcast_marks(const nc::Projection& p) {
  std::string out;
  for (const auto& a : p.axes()) out += a.stride == 0 && a.tag.is_none() ? 'b' : '.';
  return out;
}

}  // namespace

TEST(BroadcastKind, StoredForms) {
  EXPECT_EQ(broadcast_kind_from_proxy(std::nullopt), BroadcastKind{Direct{}});
  EXPECT_EQ(proxy_chain([] { broadcast_kind_from_proxy(vp::BroadcastKind{}); }),
            std::vector<std::string>{empty_object(kBroadcastPath)});
  EXPECT_EQ(broadcast_kind_from_proxy(vp::BroadcastKind{vp::TransposeInner{0, 3}}), BroadcastKind(Transpose{0, 3}));
  // Members are numbered from 1 in variant order; an empty member body converts to zero counts.
  EXPECT_EQ(pb::encode_to_vec(broadcast_kind_to_proxy(Direct{})), (Bytes{0x0a, 0x00}));
  EXPECT_EQ(pb::encode_to_vec(broadcast_kind_to_proxy(Dim0Broadcast{})), (Bytes{0x2a, 0x00}));
  EXPECT_EQ(broadcast_kind_from_proxy(pb::decode<vp::BroadcastKind>(Bytes{0x2a, 0x00})), BroadcastKind(Dim0Broadcast{}));

  EXPECT_EQ(npu_utils::debug_string(BroadcastKind(Dim0Broadcast{1, 2, 0})),
            "Dim0Broadcast { num_dim0_axes: 1, num_dim1_axes: 2, num_dim0_chunk_axes: 0 }");
  EXPECT_EQ(npu_utils::debug_string(BroadcastKind(Direct{})), "Direct");

  EXPECT_EQ(compact::to_bytes(BroadcastKind(InterTranspose{1, 2, 3})), cat({u32(6), u64(1), u64(2), u64(3)}));
  EXPECT_EQ(compact::to_bytes(BroadcastKind(Direct{})), u32(0));
  EXPECT_EQ(error_of([] { compact::from_bytes<BroadcastKind>(u32(9)); }),
            "invalid value: integer `9`, expected variant index 0 <= i < 9");
}

TEST(FetchNetwork, OutputShapeByKind) {
  struct Row {
    const char* name;
    BroadcastKind kind;
    std::vector<std::uint64_t> part_in, in_in;
    std::vector<std::uint64_t> part, in;
    std::string marks;  // broadcast marks of the partitioning axes
  } rows[] = {
      {"Direct", Direct{}, {2, 4, 8}, {16, 32}, {2, 4, 8}, {16, 32}, "..."},
      {"OuterBroadcast beyond P", OuterBroadcast{5}, {2, 4}, {16}, {2, 4}, {16, 2, 4}, "bb"},
      {"OuterBroadcast 0", OuterBroadcast{0}, {2, 4}, {16}, {2, 4}, {16}, ".."},
      {"InnerBroadcast 0", InnerBroadcast{0}, {2, 4}, {16}, {2, 4}, {16}, ".."},
      {"Transpose", Transpose{1, 1}, {2, 4, 8}, {16}, {2, 8, 4}, {16}, "..."},
      {"Dim0Broadcast", Dim0Broadcast{1, 1, 1}, {2, 4, 8}, {16, 32}, {2, 4, 8}, {16, 4, 32, 8}, ".bb"},
      {"Dim1Broadcast", Dim1Broadcast{1, 1}, {2, 4, 8}, {16, 32}, {2, 4, 8}, {16, 32, 4}, ".b."},
      {"InterTranspose", InterTranspose{1, 1, 1}, {2, 2, 8}, {3, 2, 4}, {2, 2, 8}, {3, 4, 2}, "..."},
      {"InterTranspose without dim1", InterTranspose{1, 0, 1}, {2, 8}, {3, 2, 4}, {2, 8}, {3, 2, 4}, ".."},
      {"TransposedDim1Broadcast of all", TransposedDim1Broadcast{2}, {2, 4}, {16}, {2, 4}, {16, 2, 4}, "bb"},
      {"TransposedDim1Broadcast rotates", TransposedDim1Broadcast{1}, {2, 4}, {16}, {4, 2}, {16, 4}, "b."},
      {"CustomDim1Broadcast rounds up", CustomDim1Broadcast{1, 1}, {2, 3, 8}, {16}, {2, 4, 8}, {16, 3}, ".b."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    nc::ProjectionShape out = network(r.kind, r.part_in, r.in_in).output_shape();
    EXPECT_EQ(sizes(out.partitioning_shape), r.part);
    EXPECT_EQ(sizes(out.in_slice_shape), r.in);
    EXPECT_EQ(broadcast_marks(out.partitioning_shape), r.marks);
    EXPECT_EQ(sizes(out.tail_shape), std::vector<std::uint64_t>{8});
  }
  // The exchanged in-slice axis keeps its dense stride in the partitioning list.
  nc::ProjectionShape inter = network(InterTranspose{1, 1, 1}, {2, 2, 8}, {3, 2, 4}).output_shape();
  EXPECT_EQ(inter.partitioning_shape.axes()[1].tag, nc::AxisTag::label("i1"));
  EXPECT_EQ(inter.partitioning_shape.axes()[1].stride, 32);
}

TEST(FetchNetwork, OutputAlignmentIsOneFlitAndMisfitsFail) {
  FetchNetwork n = network(Direct{}, {2}, {});
  struct Row {
    nc::ElementKind kind;
    std::uint64_t alignment;
  } rows[] = {{nc::ElementKind::Float8e4m3, 32}, {nc::ElementKind::Float32, 8}, {nc::ElementKind::Bfloat16, 16}};
  for (const auto& r : rows) {
    n.element_type = nc::ElementType(r.kind);
    EXPECT_EQ(n.output_shape().tail_shape_alignment, r.alignment);
  }
  EXPECT_EQ(error_of([] { network(Transpose{2, 1}, {2, 4}, {}).output_shape(); }),
            "broadcast kind Transpose { num_dim0_axes: 2, num_dim1_axes: 1 } does not fit the input shape");
  EXPECT_EQ(error_of([] { network(InterTranspose{1, 1, 1}, {2, 5, 8}, {3, 2, 4}).output_shape(); }),
            "in_slice_head axes cannot be transposed with dim0 axes of size=(5)");
  EXPECT_EQ(error_of([] { FetchNetwork{}.output_shape(); }),
            "tail_shape_alignment of the fetch network input should not be 0");
}

TEST(FetchNetwork, RulesPerArchitecture) {
  npu_config::Config vantorin = npu_config::vantorin();
  npu_config::Config ostrel = npu_config::ostrel();
  npu_config::Config ostrel_on_vantorin = npu_config::vantorin();
  ostrel_on_vantorin.architecture_id = 1000;
  ASSERT_EQ(ostrel_on_vantorin.architecture_kind(), npu_config::ArchitectureKind::OstrelRunningOnVantorin);
  struct Row {
    const char* name;
    FetchNetwork net;
    const npu_config::Config* config;
    std::string error;
  } rows[] = {
      {"Transpose of two of three axes on vantorin", network(Transpose{1, 1}, {2, 4, 8}, {}), &vantorin, kNoError},
      {"Transpose of two of three axes on ostrel", network(Transpose{1, 1}, {2, 4, 8}, {}), &ostrel, "invalid num_axes"},
      {"OuterBroadcast on vantorin", network(OuterBroadcast{1}, {2}, {}), &vantorin,
       "invalid broadcast kind for Vantorin"},
      {"OuterBroadcast on ostrel running on vantorin", network(OuterBroadcast{1}, {2}, {}), &ostrel_on_vantorin,
       kNoError},
      {"OuterBroadcast beyond P", network(OuterBroadcast{2}, {2}, {}), &ostrel, "invalid num_axes"},
      {"Dim1Broadcast on ostrel", network(Dim1Broadcast{1, 1}, {2, 4}, {}), &ostrel_on_vantorin,
       "invalid broadcast kind for Vantorin"},
      {"Dim1Broadcast count overflow", network(Dim1Broadcast{~0ull, 2}, {2, 4}, {}), &vantorin, "invalid num_axes"},
      {"TransposedDim1Broadcast of all axes", network(TransposedDim1Broadcast{2}, {2, 4}, {}), &ostrel, kNoError},
      {"Dim0Broadcast chunk axes", network(Dim0Broadcast{1, 0, 3}, {2}, {4, 4}), &vantorin,
       "invalid num_dim0_chunk_axes(3) for in-slice-head ndim(2)"},
      {"InterTranspose chunk axes", network(InterTranspose{1, 0, 3}, {2}, {4, 4}), &vantorin,
       "num_dim0_chunk_axes(3) for in-slice-head ndim(2)"},
      {"InterTranspose walk stops at 3", network(InterTranspose{1, 1, 1}, {3, 8}, {2, 3, 4}), &vantorin, kNoError},
      {"InterTranspose walk passes 4", network(InterTranspose{1, 1, 1}, {4, 8}, {2, 3, 4}), &vantorin,
       "in_slice_head axes cannot be transposed with dim0 axes of size=(4)"},
      {"InterTranspose volume", network(InterTranspose{1, 1, 1}, {16, 8}, {2, 3, 4}), &vantorin,
       "dim1_size(16) * dim0_chunk_size(4) <= in_slice_head volume (24)"},
      {"CustomDim1Broadcast on ostrel", network(CustomDim1Broadcast{0, 1}, {2}, {}), &ostrel,
       "invalid broadcast kind for Vantorin"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(error_of([&] { r.net.verify(*r.config); }), r.error);
  }
}

TEST(FetchNetwork, FlitsPerPacket) {
  npu_config::Config c = npu_config::vantorin();
  c.fetch_network_width = 16;
  c.sram_access_width = 8;
  FetchNetwork n;
  n.flit_size = 64;  // 4 fetch widths of 2 words: 8 words per flit
  n.words_per_packet = 64;
  EXPECT_EQ(n.flits_per_packet(c), 8u);
  n.words_per_packet = 65;
  EXPECT_EQ(n.flits_per_packet(c), 9u);
  n.flit_size = 24;
  EXPECT_EQ(error_of([&] { n.flits_per_packet(c); }), "flit_size 24 % fetch_network_width 16 == 0");
}

TEST(FetchNetwork, ConversionCompactFormAndDebug) {
  EXPECT_EQ(FetchNetwork::try_from_proxy(std::nullopt), FetchNetwork{});
  FetchNetwork n = network(Dim1Broadcast{1, 1}, {2, 4, 8}, {16});
  n.words_per_packet = 3;
  n.feed_to_dpe = true;
  EXPECT_EQ(FetchNetwork::try_from_proxy(n.to_proxy()), n);

  vp::FetchNetwork bad = n.to_proxy();
  bad.broadcast_kind = vp::BroadcastKind{};
  EXPECT_EQ(proxy_chain([&] { FetchNetwork::try_from_proxy(bad); }),
            (std::vector<std::string>{failed("broadcast_kind"), empty_object(kBroadcastPath)}));
  bad = n.to_proxy();
  bad.input_shape = {0xff};
  EXPECT_EQ(proxy_chain([&] { FetchNetwork::try_from_proxy(bad); })[0], failed("input_shape"));

  FetchNetwork plain;
  plain.input_shape.tail_shape_alignment = 8;
  plain.flit_size = 32;
  plain.feed_to_dpe = true;
  Bytes bytes = compact::to_bytes(plain);
  EXPECT_EQ(Bytes(bytes.end() - 13, bytes.end()), cat({u32(0), u64(32), Bytes{1}}));
  EXPECT_EQ(compact::serialized_size(plain), bytes.size());
  EXPECT_EQ(compact::from_bytes<FetchNetwork>(bytes), plain);

  EXPECT_EQ(npu_utils::debug_string(n),
            "FetchNetwork { input_shape: " + npu_utils::debug_string(n.input_shape) +
                ", output_shape: " + npu_utils::debug_string(n.output_buffer_shape()) +
                ", element_type: Float8e4m3, words_per_packet: 3, broadcast_kind: Dim1Broadcast { num_dim0_axes: 1, "
                "num_dim1_axes: 1 }, flit_size: 32, feed_to_dpe: true }");
  // The default record has no output shape; its debug text still prints.
  EXPECT_NE(npu_utils::debug_string(FetchNetwork{}).find(
                "output_shape: Err(\"tail_shape_alignment of the fetch network input should not be 0\")"),
            std::string::npos);
}

// The reference evaluation gathers through the output projection and lays the data out densely
// as a buffer shape: a transpose of two partitioning axes moves whole tails.
TEST(FetchNetwork, CalculateGathersThroughTheOutputProjection) {
  const npu_config::Config& cfg = npu_config::vantorin();
  FetchNetwork n = network(Transpose{1, 1}, {8, 8}, {});
  n.element_type = nc::ElementType::new_int8(0, 1.0);
  n.flit_size = 8;
  std::vector<std::uint8_t> in(8 * 8 * 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const nc::Tensor t = n.calculate(nc::Buffer::from_slice<std::uint8_t>(in), cfg);
  ASSERT_TRUE(t.shape().is_buffer_shape());
  EXPECT_EQ(t.shape().as_buffer_shape(), n.output_buffer_shape());
  const auto out = t.buffer().as_bytes();
  ASSERT_EQ(out.size(), in.size());
  for (std::uint64_t a = 0; a < 8; ++a)
    for (std::uint64_t b = 0; b < 8; ++b)
      for (std::uint64_t c = 0; c < 8; ++c) ASSERT_EQ(out[(b * 8 + a) * 8 + c], in[(a * 8 + b) * 8 + c]) << a << b << c;

  // Direct routes unchanged; a short input and Bool data are refused.
  n.broadcast_kind = Direct{};
  EXPECT_EQ(n.calculate(nc::Buffer::from_slice<std::uint8_t>(in), cfg).buffer().as_bytes()[9], in[9]);
  EXPECT_NE(error_of([&] { n.calculate(nc::Buffer::from_slice<std::uint8_t>(std::span(in).first(100)), cfg); }),
            npu_utils::testing::kNoError);
  n.element_type = nc::ElementType(nc::ElementKind::Bool);
  EXPECT_EQ(error_of([&] { n.calculate(nc::Buffer::from_slice<std::uint8_t>(in), cfg); }), "not implemented");
}
