// The stored graph forms: empty operator groups on the wire, the lowered graph's rebuilt indexes,
// the clustered graph's clusters, and the errors of bodies that cannot be stored or are hostile.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir/stored_levels.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_utils::ProxyError;
using testing::T;

// Operators travel through the protobuf mirror's operator messages.
class OperatorCodec : public ::testing::Test {
 protected:
  testing::AcceptAllOperators accept_;
};

// Gives the messages from the outermost context to the root cause. An exception that the shared
// helper lets through becomes a list of one, so both sorts can be compared in the same way.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    return npu_utils::testing::chain_of(f);
  } catch (const std::exception& e) {
    return {e.what()};
  }
}

TEST(StoredLevels, OperatorGroupsAreAlwaysWritten) {
  // A graph without operators still carries a present, empty operator group.
  EXPECT_EQ(Graph().to_bytes(), (std::vector<uint8_t>{0x22, 0x00}));
  // Writing and reading are not symmetric here: the writer puts out the empty group, while the
  // reader also takes a body of no bytes at all and gives an empty graph.
  EXPECT_EQ(ClusteredGraph().to_bytes(), (std::vector<uint8_t>{0x2a, 0x00}));
  const ClusteredGraph empty = ClusteredGraph::from_bytes({});
  EXPECT_TRUE(empty.subgraphs.empty());
  EXPECT_TRUE(empty.external_operators.empty());
}

TEST_F(OperatorCodec, LoweredGraphRebuildsTheIndexesOfItsBody) {
  // 0 -> sigmoid -> 1 -> sigmoid -> 2 (output); a dead sigmoid writes 3.
  Graph body = testing::graph_with_tensors(4, {T(0)}, {T(2)});
  body.insert_unnamed_operator(testing::sigmoid(T(0), T(1)));
  body.insert_unnamed_operator(testing::sigmoid(T(1), T(2)));
  body.insert_unnamed_operator(testing::sigmoid(T(1), T(3)));
  // Built from copies of the same parts, this graph computes its producer and consumer indexes
  // from scratch and serves as the reference for the ones rebuilt on reading.
  const Graph fresh(TensorMap(body.tensors()), body.inputs(), body.outputs(), body.operators());

  const QuorviaIr read = QuorviaIr::decode(QuorviaIr::from_value(QuorviaIrKind::Ldfg,
                                                                 std::make_shared<LoweredGraph>(body))
                                               .to_bytes());
  ASSERT_EQ(read.kind(), QuorviaIrKind::Ldfg);
  // The decoded value is held through a base pointer, so the cast checks that the Ldfg kind really
  // carries a LoweredGraph before the fields are read.
  const auto* lowered = dynamic_cast<const LoweredGraph*>(read.value().get());
  ASSERT_NE(lowered, nullptr);
  // Reading does not prune: the dead sigmoid is still there, and its output T(3) has an empty list
  // of consumers.
  EXPECT_EQ(lowered->graph.operators().size(), 3u);
  EXPECT_EQ(lowered->graph.producer_index(), fresh.producer_index());
  EXPECT_EQ(lowered->graph.consumer_index(), fresh.consumer_index());
  EXPECT_TRUE(lowered->graph.consumers_of(T(3)).empty());
}

TEST_F(OperatorCodec, ClusteredGraphKeepsEmptyClustersAndRefusesWhatItCannotStore) {
  ClusteredGraph g;
  g.tensors = testing::graph_with_tensors(3, {}, {}).tensors();
  g.inputs = {T(0)};
  g.outputs = {T(2)};
  // Cluster 1 is left empty on purpose. Dropping it on the way through the bytes would move
  // cluster "b" from position 2 to position 1.
  g.subgraphs.resize(3);
  g.subgraphs[0].operators.operators.push_back(Operator("a", testing::sigmoid(T(0), T(1))));
  g.subgraphs[2].operators.operators.push_back(Operator("b", testing::sigmoid(T(1), T(2))));
  const ClusteredGraph back = ClusteredGraph::from_bytes(g.to_bytes());
  ASSERT_EQ(back.subgraphs.size(), 3u);
  EXPECT_EQ(back.subgraphs[0].operators.operators.at(0).name, "a");
  EXPECT_TRUE(back.subgraphs[1].operators.operators.empty());
  EXPECT_EQ(back.subgraphs[2].operators.operators.at(0).name, "b");
  EXPECT_EQ(back.inputs, g.inputs);
  EXPECT_EQ(back.tensors.len(), 3u);

  const std::string type = "failed to convert `crate :: proxy :: cdfg :: ClusteredGraph`";
  // A stored cluster has room for its operators but not for inputs of its own, so the writer
  // refuses instead of losing them. The chain names the type, then the field, then the cause.
  ClusteredGraph own_body = g;
  own_body.subgraphs[1].inputs = {T(0)};
  EXPECT_EQ(chain_of([&] { own_body.to_bytes(); }),
            (std::vector<std::string>{type, "failed to convert `subgraphs`",
                                      "a cluster with tensors, inputs or outputs of its own has no stored form"}));

  // The graph holds tensors 0 to 2, so T(9) refers to nothing. The number in the message is the
  // operator's place in external_operators, where "c" is first; "a" and "b" in the clusters do not
  // count.
  ClusteredGraph dangling = g;
  dangling.external_operators.push_back(Operator("c", testing::sigmoid(T(2), T(9))));
  EXPECT_EQ(chain_of([&] { ClusteredGraph::from_bytes(dangling.to_bytes()); }),
            (std::vector<std::string>{"operator#0 names tensor 9, which the graph does not hold"}));
}

// Streams keep their positions as clusters do, the empty middle one included.
TEST_F(OperatorCodec, GraphIrKeepsStreamsAndClusterMap) {
  GraphIr empty;
  EXPECT_EQ(empty.to_bytes(), (std::vector<uint8_t>{0x2A, 0x00}));
  EXPECT_TRUE(GraphIr::from_bytes({}).external_operators.empty());

  GraphIr g;
  g.tensors = testing::graph_with_tensors(3, {}, {}).tensors();
  g.inputs = {T(0)};
  g.outputs = {T(2)};
  g.streams = {{Operator("a", testing::sigmoid(T(0), T(1)))}, {}, {Operator("b", testing::sigmoid(T(1), T(2)))}};
  g.external_operators = {Operator("c", testing::sigmoid(T(0), T(2)))};
  // The second entry is 2^64 - 1, the largest uint64 value, which must come back without being
  // narrowed.
  g.cluster_map = {0, 18446744073709551615ull};
  const GraphIr back = GraphIr::from_bytes(g.to_bytes());
  ASSERT_EQ(back.streams.size(), 3u);
  EXPECT_EQ(back.streams[2].at(0).name, "b");
  EXPECT_TRUE(back.streams[1].empty());
  EXPECT_EQ(back.external_operators.at(0).name, "c");
  EXPECT_EQ(back.cluster_map, g.cluster_map);
  // Writing the result again and comparing the bytes also covers the fields not checked one by one
  // above, such as the tensors, inputs and outputs.
  EXPECT_EQ(back.to_bytes(), g.to_bytes());

  GraphIr wide = g;
  // 4294967296 is 2^32, one more than 32 bits can hold. Tensor indexes are thus limited when
  // written, unlike the cluster map entries, and the writer throws instead of cutting the value to
  // 0.
  wide.inputs = {T(4294967296)};
  EXPECT_EQ(chain_of([&] { wide.to_bytes(); }),
            (std::vector<std::string>{"failed to convert `crate :: proxy :: gir :: GraphIr`",
                                      "failed to convert `inputs`",
                                      "out of range integral type conversion attempted"}));
}

}  // namespace
}  // namespace npu_ir
