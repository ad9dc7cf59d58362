// The graph's byte form: the body round trip and the conversion errors that name their field.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "npu_ir/graph_proxy.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::TensorShape;
using npu_utils::ProxyError;
using testing::T;

using npu_utils::testing::chain_of;

TEST(GraphBytes, BodyWithoutOperatorsRoundTripsThroughTheContainer) {
  uint64_t sizes[] = {2};
  std::vector<int8_t> values{-3, 7};
  TensorMap m;
  m.insert(T(0), Tensor::create(TensorShape::unlabeled_from_sizes(sizes), ElementType(), Buffer()).with_name("x"));
  // Unused tensors travel like any other.
  m.insert(T(4), Tensor::create(TensorShape::unlabeled_from_sizes(sizes), ElementType::new_int8(1, 0.5),
                                Buffer::from_slice<int8_t>(values)));
  const Graph g(std::move(m), {T(0)}, {T(0)}, {});

  const proxy::dfg::Graph message = npu_utils::proto::decode<proxy::dfg::Graph>(g.to_bytes());
  EXPECT_EQ(message.inputs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(message.outputs, (std::vector<uint32_t>{0}));
  EXPECT_FALSE(message.tensors.empty());

  const QuorviaIr back = QuorviaIr::decode(QuorviaIr::from_graph(g).to_bytes());
  ASSERT_EQ(back.kind(), QuorviaIrKind::Dfg);
  const Graph& read = *back.graph();
  EXPECT_EQ(read.inputs(), g.inputs());
  EXPECT_EQ(read.outputs(), g.outputs());
  ASSERT_EQ(read.tensors().len(), 2u);
  EXPECT_EQ(read.tensor(T(0)).name(), "x");
  EXPECT_EQ(read.tensor(T(4)).element_type(), ElementType::new_int8(1, 0.5));
  EXPECT_EQ(read.tensor(T(4)).to_f64_array().view().to_vec(), (std::vector<double>{-2.0, 3.0}));

  // Writing does not check, reading does: a graph output holding data is refused.
  const Graph constant_output(TensorMap(g.tensors()), {T(0)}, {T(4)}, {});
  try {
    Graph::from_bytes(constant_output.to_bytes());
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "graph output tensor 4 shouldn't have a valid buffer.");
  }
}

TEST(GraphBytes, RepeatedOperatorGroupsMerge) {
  // Field 4 twice, each holding one (empty) operator message: the group holds both.
  const std::vector<uint8_t> bytes{0x22, 0x02, 0x0a, 0x00, 0x22, 0x02, 0x0a, 0x00};
  const proxy::dfg::Graph m = npu_utils::proto::decode<proxy::dfg::Graph>(bytes);
  ASSERT_TRUE(m.operators.has_value());
  EXPECT_EQ(m.operators->raw, (std::vector<uint8_t>{0x0a, 0x00, 0x0a, 0x00}));
  EXPECT_EQ(npu_utils::proto::encode_to_vec(m), (std::vector<uint8_t>{0x22, 0x04, 0x0a, 0x00, 0x0a, 0x00}));
}

TEST(GraphBytes, ConversionErrorsNameTheGraphAndTheField) {
  const std::string graph = "failed to convert `crate :: proxy :: dfg :: Graph`";
  // An input beyond 32 bits (no such tensor, so the tensor map itself converts).
  const Graph wide = testing::graph_with_tensors(1, {TensorIndex(4294967296ull)}, {});
  EXPECT_EQ(chain_of([&] { wide.to_bytes(); }),
            (std::vector<std::string>{graph, "failed to convert `inputs`",
                                      "out of range integral type conversion attempted"}));

  // Operators travel through the protobuf mirror; one that cannot is named down to its field.
  Graph with_op = testing::graph_with_tensors(2, {T(0)}, {T(1)});
  {
    testing::AcceptAllOperators accept;
    with_op.insert_unnamed_operator(testing::sigmoid(T(0), T(1)));
    with_op.insert_unnamed_operator(testing::sigmoid(T(1), TensorIndex(4294967296ull)));
  }
  EXPECT_EQ(chain_of([&] { with_op.to_bytes(); }),
            (std::vector<std::string>{graph, "failed to convert `operators`", "failed to convert `operators`",
                                      "failed to convert `option`", "failed to convert `output`",
                                      "out of range integral type conversion attempted"}));

  // Read back, a failing operator is named once by the field: field 4 holding an operator whose
  // option has no member.
  const std::vector<uint8_t> empty_option{0x22, 0x04, 0x0a, 0x02, 0x12, 0x00};
  const std::vector<std::string> read = chain_of([&] { Graph::from_bytes(empty_option); });
  ASSERT_GE(read.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + 3),
            (std::vector<std::string>{graph, "failed to convert `operators`", "failed to convert `option`"}));

  // Field 1 holding bytes that are no tensor map.
  const std::vector<uint8_t> garbage{0x0a, 0x02, 0x0a, 0xff};
  const std::vector<std::string> chain = chain_of([&] { Graph::from_bytes(garbage); });
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], graph);
  EXPECT_EQ(chain[1], "failed to convert `tensors`");
}

// A data-less input too large to place in DRAM beside an operator that fails its rule: the
// operator's report would list the input's byte size, so the tensor is refused first, with an
// error. An input that is merely large still reaches the operator's report.
TEST(GraphBytes, UnplaceableTensorIsRefusedBeforeTheOperatorReport) {
  struct Case {
    uint64_t size;
    ElementType type;
    std::string first_layer;
  };
  const std::vector<Case> cases = {
      {uint64_t{1} << 62, ElementType(), "tensor 0 failed to pass the validity check"},
      {uint64_t{1} << 60, ElementType::new_int8(1, 0.5), "operator 'bad' at index 0 failed to pass the validity check"},
  };
  for (const Case& c : cases) {
    const uint64_t big[] = {c.size};
    const uint64_t two[] = {2};
    TensorMap m;
    m.insert(T(0), Tensor::create(TensorShape::unlabeled_from_sizes(big), c.type, Buffer()));
    m.insert(T(1), Tensor::create(TensorShape::unlabeled_from_sizes(two), ElementType(), Buffer()));
    const Graph g(std::move(m), {T(0)}, {T(1)}, {Operator("bad", testing::sigmoid(T(0), T(1)))});
    try {
      Graph::from_bytes(g.to_bytes());
      ADD_FAILURE() << c.size << ": read back";
    } catch (const npu_utils::ErrorReport& r) {
      EXPECT_EQ(r.chain().front(), c.first_layer);
      if (c.size == uint64_t{1} << 62) {
        EXPECT_EQ(r.chain().back(), "byte size of [4611686018427387904] of f32 overflows 64 bits");
      }
    }
  }
}

}  // namespace
}  // namespace npu_ir
