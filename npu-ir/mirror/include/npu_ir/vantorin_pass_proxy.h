// Protobuf mirror of the second generation's vector-engine pass (package npu_ir.tu_ops.vantorin:
// VePass, its nodes, branches and operands, the branch generator and the optional pass) and the
// conversions between the messages and the IR record. The pass operations, values, tiles and
// branch ids travel in the pass-program messages (package npu_ir.pass_ops).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/pass_ops_proxy.h"
#include "npu_ir/tu_ops/vantorin/choice_proxy.h"
#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

// The IR records are only named by the conversions below: a unit that encodes the messages does
// not parse them (build cost).
namespace npu_ir::tu_ops {
template <class T>
class OptionStage;
namespace vantorin {
struct VePass;
}  // namespace vantorin
}  // namespace npu_ir::tu_ops

namespace npu_ir::tu_ops::vantorin::proxy {

namespace pp = npu_ir::proxy::pass_ops;

// oneof inner: 1 WithNone, 2 WithLog, 3 WithBranchDecls.
struct GenBranch {
  struct WithLogInner {
    std::uint32_t read_branch = 0;
    NPU_FIELDS(WithLogInner, NPU_FIELD(read_branch, 1))
  };
  struct WithBranchDeclsInner {
    std::optional<pp::BranchDecls> branch_decls;
    NPU_FIELDS(WithBranchDeclsInner, NPU_FIELD(branch_decls, 1))
  };
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: GenBranch";
  std::optional<std::variant<Unit, WithLogInner, WithBranchDeclsInner>> inner;
  NPU_FIELDS(GenBranch, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Const, 2 Cached, 3 Load; a message without member is the integer constant 0.
struct VeRhs {
  struct ConstInner {
    std::optional<pp::PoValue> v;
    NPU_FIELDS(ConstInner, NPU_FIELD(v, 1))
  };
  struct CachedInner {
    std::optional<std::uint32_t> write_cache_filter;
    NPU_FIELDS(CachedInner, NPU_FIELD(write_cache_filter, 1))
  };
  struct LoadInner {
    std::optional<RhsId> id;
    std::vector<pp::Tile> tiles;
    NPU_FIELDS(LoadInner, NPU_FIELD(id, 1), NPU_FIELD(tiles, 2))
  };
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: VeRhs";
  std::optional<std::variant<ConstInner, CachedInner, LoadInner>> inner;
  NPU_FIELDS(VeRhs, NPU_FIELD(inner, 1))
};

// valid_branch_ids is the pass programs' message; its failures name this package's type.
struct VePassBranch {
  std::optional<VeRhs> operand;
  std::optional<pp::PoValue> operand2;
  std::optional<pp::ValidBranchIds> valid_branch_ids;
  NPU_FIELDS(VePassBranch, NPU_FIELD(operand, 1), NPU_FIELD(operand2, 2), NPU_FIELD(valid_branch_ids, 3))
};

// alu_id keeps presence: written whenever set, also when 0.
struct VePassNode {
  std::optional<std::uint32_t> alu_id;
  std::optional<pp::PassOp> pass_op;
  std::vector<VePassBranch> branches;
  NPU_OUT_OF_LINE_COPY_MOVE(VePassNode)
  NPU_FIELDS(VePassNode, NPU_FIELD(alu_id, 1), NPU_FIELD(pass_op, 2), NPU_FIELD(branches, 3))
};

// The optional fields keep presence: a present empty or zero value is written.
struct VePass {
  std::optional<VeLhsInput> input_shape;
  Bytes input_element_type;
  std::optional<Bytes> branch_log;
  std::optional<Bytes> cache_shape;
  std::optional<Bytes> cache_element_type;
  std::optional<std::uint64_t> cache_size_in_8way;
  std::optional<Bytes> output_shape;
  std::optional<Bytes> output_element_type;
  std::vector<VePassNode> nodes;
  std::optional<GenBranch> gen_branch;
  std::optional<AugBranch> aug_branch;
  std::optional<std::uint32_t> write_branch;
  std::uint64_t segments = 0;
  std::uint64_t num_branch_ids = 0;
  NPU_OUT_OF_LINE_COPY_MOVE(VePass)
  NPU_FIELDS(VePass, NPU_FIELD(input_shape, 1), NPU_FIELD(input_element_type, 2), NPU_FIELD(branch_log, 3),
             NPU_FIELD(cache_shape, 4), NPU_FIELD(cache_element_type, 5), NPU_FIELD(cache_size_in_8way, 6),
             NPU_FIELD(output_shape, 7), NPU_FIELD(output_element_type, 8), NPU_FIELD(nodes, 9),
             NPU_FIELD(gen_branch, 10), NPU_FIELD(aug_branch, 11), NPU_FIELD(write_branch, 12),
             NPU_FIELD(segments, 13), NPU_FIELD(num_branch_ids, 14))
};

namespace option_ve_pass {
struct SomeInner {
  std::optional<VePass> ve_pass;
  NPU_FIELDS(SomeInner, NPU_FIELD(ve_pass, 1))
};
}  // namespace option_ve_pass
using OptionVePass = OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionVePass", option_ve_pass::SomeInner>;

}  // namespace npu_ir::tu_ops::vantorin::proxy

namespace npu_ir::proxy::vantorin {

// IR to mirror; ids and sizes above 4294967295 fail (named after their field), never truncated.
tu_ops::vantorin::proxy::VePass to_mirror(tu_ops::vantorin::VePass v);
tu_ops::vantorin::proxy::OptionVePass to_mirror(tu_ops::OptionStage<tu_ops::vantorin::VePass> v);
// Mirror to IR: an absent pass is the default pass; failures name each field, the oneof holders
// also their type path ("crate :: proxy :: tu_ops :: vantorin :: ValidBranchIds" for branch ids).
tu_ops::vantorin::VePass from_mirror(std::optional<tu_ops::vantorin::proxy::VePass> m);
tu_ops::OptionStage<tu_ops::vantorin::VePass> from_mirror(std::optional<tu_ops::vantorin::proxy::OptionVePass> m);

}  // namespace npu_ir::proxy::vantorin

// Equality of these records is instantiated once, with their codec (build cost).
#define NPU_RECORDS_VANTORIN_PASS_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::GenBranch::WithLogInner) \
  X(npu_ir::tu_ops::vantorin::proxy::GenBranch::WithBranchDeclsInner) \
  X(npu_ir::tu_ops::vantorin::proxy::GenBranch) \
  X(npu_ir::tu_ops::vantorin::proxy::VeRhs::ConstInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VeRhs::CachedInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VeRhs::LoadInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VeRhs) \
  X(npu_ir::tu_ops::vantorin::proxy::VePassBranch) \
  X(npu_ir::tu_ops::vantorin::proxy::VePassNode) \
  X(npu_ir::tu_ops::vantorin::proxy::VePass) \
  X(npu_ir::tu_ops::vantorin::proxy::option_ve_pass::SomeInner)
// The messages of this header, each message's codec instantiated once in vantorin_pass_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_VANTORIN_PASS_MESSAGES(X) NPU_RECORDS_VANTORIN_PASS_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionVePass)
NPU_VANTORIN_PASS_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_VANTORIN_PASS_PROXY(NPU_EXTERN_RECORD_EQUAL)
