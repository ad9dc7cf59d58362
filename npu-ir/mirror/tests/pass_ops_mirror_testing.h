// Helpers shared by the vector pass program's mirror tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/text.h"
#include "proxy_chain.h"

namespace npu_ir::pass_ops_mirror_testing {

namespace pb = npu_utils::proto;
namespace m = proxy::pass_ops;
namespace po = pass_ops::pass_op;
using Bytes = std::vector<uint8_t>;
using mirror_testing::chain_of;

inline constexpr uint64_t kBig = uint64_t{1} << 32;
inline const std::string kIntError = "out of range integral type conversion attempted";

template <class T>
Bytes bytes_of(const T& msg) {
  return pb::encode_to_vec(msg);
}

// A program of one pass holding one node.
inline pass_ops::PassOps one_node(pass_ops::PassNode node) {
  pass_ops::PassOps ops;
  ops.passes.emplace_back();
  ops.passes[0].nodes.push_back(std::move(node));
  return ops;
}

// The message of a program whose one pass holds one node with the given pass-op message.
inline m::PassOps with_pass_op(std::optional<m::PassOp> op) {
  m::PassOps ops;
  ops.passes.emplace_back();
  ops.passes[0].nodes.emplace_back();
  ops.passes[0].nodes[0].pass_op = std::move(op);
  return ops;
}

inline std::string debug_of_op(const m::PassOps& msg) {
  return npu_utils::debug_string(m::from_mirror(msg).passes.at(0).nodes.at(0).pass_op);
}

}  // namespace npu_ir::pass_ops_mirror_testing
