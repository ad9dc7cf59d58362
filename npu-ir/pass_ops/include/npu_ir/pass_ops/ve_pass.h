// Second-generation vector-engine pass stage: the record, its node rules and the driver that runs
// the lane program over the stream leaving the global adder tree (its lane buffers and state are in
// ve_pass_state.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/record.h"

namespace npu_config {
struct Config;
}

namespace npu_ir::tu_ops::vantorin {

// ---- identifiers of operand sources -----------------------------------------------------------

struct VrfIdTag { static constexpr std::string_view name = "VrfId", prefix = "VrfId "; };
struct VaccIdTag { static constexpr std::string_view name = "VaccId", prefix = "VaccId "; };
struct BrLogIdTag { static constexpr std::string_view name = "BrLogId", prefix = "BrLogId "; };

using VrfId = pass_ops::Ident<VrfIdTag>;      // data in the vector register file
using VaccId = pass_ops::Ident<VaccIdTag>;    // an accumulator
using BrLogId = pass_ops::Ident<BrLogIdTag>;  // a logged list of lane branch codes

// Where a loaded operand comes from: variant 0 Vrf, 1 Vacc (one accumulator row), 2 BrLog.
namespace rhs_id {
struct Vrf {
  VrfId id;
  NPU_FIELDS(Vrf, NPU_FIELD(id))
};
struct Vacc {
  VaccId id;
  std::uint64_t row_id = 0;
  NPU_FIELDS(Vacc, NPU_FIELD(id), NPU_FIELD(row_id))
};
struct BrLog {
  BrLogId id;
  NPU_FIELDS(BrLog, NPU_FIELD(id))
};
}  // namespace rhs_id
using RhsId = std::variant<rhs_id::Vrf, rhs_id::Vacc, rhs_id::BrLog>;

// The right operand of a node's branch: a constant, the write cache, or loaded data repeated to
// the stream's length through tiles (innermost level first). Variant order is the stored order.
struct VeRhs {
  struct Const {
    pass_ops::PoValue v;
    NPU_FIELDS(Const, NPU_FIELD(v))
  };
  struct Cached {
    std::optional<std::uint64_t> write_cache_filter;
    NPU_FIELDS(Cached, NPU_FIELD(write_cache_filter))
  };
  struct Load {
    RhsId id;
    std::vector<pass_ops::Tile> tiles;
    NPU_FIELDS(Load, NPU_FIELD(id), NPU_FIELD(tiles))
  };
  std::variant<Const, Cached, Load> inner;

  void fmt_debug(npu_utils::Formatter& f) const;
  // Operand identity: Const when both hold equal PoI32 or equal PoF32 (compared as floats, two
  // NaNs equal); Cached always; Load by id (tiles ignored); different variants never.
  friend bool operator==(const VeRhs& a, const VeRhs& b);

  // Compact form: u32 variant index, then the variant's fields in order.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static VeRhs deserialize(npu_utils::compact::Reader& r);
};

// ---- ALUs -------------------------------------------------------------------------------------

#define NPU_VE_ALUS(X)                                                                                 \
  X(Branch) X(LogicAnd) X(LogicOr) X(LogicXor) X(LogicLshift) X(LogicRshift) X(FxpAdd) X(FxpLshift)  \
  X(FxpMul) X(FxpRshift) X(FpFma) X(FpFpu) X(FpExp) X(FpMul0) X(FpMul1) X(ReduceFpDiv) X(ClipAdd)   \
  X(ClipMax) X(ClipMin) X(SplitLayer) X(GReduceMul) X(GReduceAdd) X(GReduceMax) X(GReduceMin)        \
  X(ReduceAccTree) X(WriteCache) X(FxpToFp) X(FpToFxp) X(Filter) X(WriteVrf) X(ConcatLayer)
NPU_PASS_DECLARE_OPS(AluId, NPU_VE_ALUS)

// The ALU numbered n (0 to 30); none above 30.
std::optional<AluId> alu_id_from_u64(std::uint64_t n);
// True for the ALUs that work on half-width lanes (FpFma .. ReduceFpDiv, ReduceAccTree, ConcatLayer).
bool is_half_width_alu(AluId alu);

// The Int32 type that the fixed-point ALUs produce: one parameter spanning the finite doubles.
npu_ir_common::ElementType fixed_point_element_type();

// ---- nodes ------------------------------------------------------------------------------------

// One branch of a node: its operands and the branch ids it applies to.
struct VePassBranch {
  std::optional<VeRhs> operand;
  std::optional<pass_ops::PoValue> operand2;
  pass_ops::ValidBranchIds valid_branch_ids;
  NPU_FIELDS(VePassBranch, NPU_FIELD(operand), NPU_FIELD(operand2), NPU_FIELD(valid_branch_ids))
};

// One operation of the lane program with the ALU that runs it.
struct VePassNode {
  std::optional<std::uint64_t> alu_id;
  pass_ops::PassOp pass_op;
  std::vector<VePassBranch> branches;

  // Whether the node works on half-width lanes: every Concat; otherwise its ALU's width (false
  // without an ALU). npu::Error "{n} is not alu id" for an id above 30.
  bool uses_half_width() const;
  // The element type after the node; npu::Error "{n} is not alu id", or for an arithmetic node
  // without an ALU.
  npu_ir_common::ElementType output_element_type(const npu_ir_common::ElementType& input) const;
  // The layout of the stream after the node from the layout before it (W, H from the
  // configuration). npu::Error "buffering concat on an input with reduced tail shape is not
  // allowed", the shape split report, and refusals of malformed nodes.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config,
                                          const npu_ir_common::BufferShape& input) const;
  npu_ir_common::BufferShape output_shape(const npu_ir_common::BufferShape& input) const;

  NPU_FIELDS(VePassNode, NPU_FIELD(alu_id), NPU_FIELD(pass_op), NPU_FIELD(branches))
};

// The layout of a blocking local reduction's rows: the reduced extent set to 1, an "acc_row" axis
// of `num_ops` entries where the walk stopped, tail alignment H. npu::Error for a zero inner
// stride, an outer stride that is no multiple of it, or strides beyond the shape's axes.
npu_ir_common::BufferShape local_reduce_output_shape(const npu_config::Config& config,
                                                     const npu_ir_common::BufferShape& input, std::uint64_t num_ops,
                                                     std::uint64_t reduction_outer_stride,
                                                     std::uint64_t reduction_inner_stride);

// ---- stage record -----------------------------------------------------------------------------

// Where the stream comes from: variant 0 SramLhs, 1 VaccLhs (accumulator rows).
namespace ve_lhs_input {
struct SramLhs {
  npu_ir_common::BufferShape shape;
  NPU_FIELDS(SramLhs, NPU_FIELD(shape))
};
struct VaccLhs {
  bool multi_row = false;
  npu_ir_common::BufferShape shape;
  NPU_FIELDS(VaccLhs, NPU_FIELD(multi_row), NPU_FIELD(shape))
};
}  // namespace ve_lhs_input
using VeLhsInput = std::variant<ve_lhs_input::SramLhs, ve_lhs_input::VaccLhs>;

// How lanes get their branch codes: variant 0 WithNone, 1 WithLog, 2 WithBranchDecls.
namespace gen_branch {
using WithNone = pass_ops::branch_fetch_info::WithNone;
struct WithLog {
  BrLogId read_branch;
  NPU_FIELDS(WithLog, NPU_FIELD(read_branch))
  // The id shows bare: WithLog { read_branch: 2 }.
  void fmt_debug(npu_utils::Formatter& f) const {
    f.debug_struct("WithLog").field("read_branch", read_branch.value).finish();
  }
};
using WithBranchDecls = pass_ops::branch_fetch_info::WithBranchDecls;
}  // namespace gen_branch
using GenBranch = std::variant<gen_branch::WithNone, gen_branch::WithLog, gen_branch::WithBranchDecls>;

// How the valid flag (bit 3 of a lane's code) is set: variant 0 WithNone, 1 WithCount, 2 WithValid.
namespace aug_branch {
using WithNone = pass_ops::branch_by_position::WithNone;
using WithCount = pass_ops::branch_by_position::WithCount;
using WithValid = pass_ops::branch_by_position::WithValid;
}  // namespace aug_branch
using AugBranch = std::variant<aug_branch::WithNone, aug_branch::WithCount, aug_branch::WithValid>;

class LhsBuffer;
struct VePassState;

// The vector-engine pass stage of a tensor unit.
struct VePass {
  VeLhsInput input_shape;
  npu_ir_common::ElementType input_element_type;
  std::optional<npu_ir_common::BufferShape> branch_log;
  std::optional<npu_ir_common::BufferShape> cache_shape;
  std::optional<npu_ir_common::ElementType> cache_element_type;
  std::optional<std::uint64_t> cache_size_in_8way;
  std::optional<npu_ir_common::BufferShape> output_shape;
  std::optional<npu_ir_common::ElementType> output_element_type;
  std::vector<VePassNode> nodes;
  GenBranch gen_branch;
  AugBranch aug_branch;
  std::optional<BrLogId> write_branch;
  std::uint64_t segments = 0;
  std::uint64_t num_branch_ids = 0;

  // The layout inside input_shape, of either kind (the stream as it enters the stage).
  const npu_ir_common::BufferShape& sram_input_shape() const;
  // output_element_type when present, else input_element_type carried through the nodes;
  // npu::Error of the first failing node.
  npu_ir_common::ElementType get_output_element_type() const;
  // output_shape when present, else the input layout carried through the nodes; npu::Error of
  // the first failing node.
  npu_ir_common::BufferShape get_output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape get_output_shape() const;
  // Where the stage's result lives, by the last node: Vrf for WriteVrf, VAcc for a blocking
  // storing LocalReduce, Sram otherwise.
  npu_ir_common::BufferType output_buffer_type() const;

  // The thermometer code (0, 0b1, 0b11, 0b111, 0b1111) of each value's first accepting
  // declaration; a float NaN gets 0; a value no declaration accepts gets no code (the list is
  // shorter). npu::Error "invalid branch id" for an id of 5 or more.
  static std::vector<std::uint8_t> branch_codes(const pass_ops::ArithContext& ctx,
                                                const std::vector<pass_ops::PoValue>& values,
                                                const std::vector<pass_ops::BranchDecl>& decls);
  // Runs the pass over the state: branch codes, valid flags, then the nodes in order. The
  // result stays in state.lhs_buffer. npu::Error with the stage's texts; Panic for a missing
  // branch log, a zero group size and overflows.
  static void evaluate(const npu_config::Config& config, VePassState& state, const VePass& pass);
  static void evaluate(VePassState& state, const VePass& pass);
  // Runs one node over the state; a replacement state for nodes that rebuild the whole stream,
  // nothing otherwise. npu::Error for refused operands and operations.
  static std::optional<VePassState> evaluate_node(const npu_config::Config& config, VePassState& state,
                                                  const VePassNode& node);
  // The state a run of this pass starts from: the given lanes, the input layout, every node on
  // the stack (the first on top), no cache, no logs and no operands.
  VePassState initial_state(LhsBuffer lanes) const;

  // Defined in ve_pass.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  VePass() = default;
  VePass(const VePass&);
  VePass(VePass&&) noexcept;
  VePass& operator=(const VePass&);
  VePass& operator=(VePass&&) noexcept;
  ~VePass();

  NPU_FIELDS(VePass, NPU_FIELD(input_shape), NPU_FIELD(input_element_type), NPU_FIELD(branch_log),
             NPU_FIELD(cache_shape), NPU_FIELD(cache_element_type), NPU_FIELD(cache_size_in_8way),
             NPU_FIELD(output_shape), NPU_FIELD(output_element_type), NPU_FIELD(nodes), NPU_FIELD(gen_branch),
             NPU_FIELD(aug_branch), NPU_FIELD(write_branch), NPU_FIELD(segments), NPU_FIELD(num_branch_ids))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_PASS_OPS_VE_PASS(X) \
  X(npu_ir::tu_ops::vantorin::rhs_id::Vrf) \
  X(npu_ir::tu_ops::vantorin::rhs_id::Vacc) \
  X(npu_ir::tu_ops::vantorin::rhs_id::BrLog) \
  X(npu_ir::tu_ops::vantorin::VeRhs::Const) \
  X(npu_ir::tu_ops::vantorin::VeRhs::Cached) \
  X(npu_ir::tu_ops::vantorin::VeRhs::Load) \
  X(npu_ir::tu_ops::vantorin::VePassBranch) \
  X(npu_ir::tu_ops::vantorin::VePassNode) \
  X(npu_ir::tu_ops::vantorin::ve_lhs_input::SramLhs) \
  X(npu_ir::tu_ops::vantorin::ve_lhs_input::VaccLhs) \
  X(npu_ir::tu_ops::vantorin::gen_branch::WithLog) \
  X(npu_ir::tu_ops::vantorin::VePass)
NPU_RECORDS_PASS_OPS_VE_PASS(NPU_EXTERN_RECORD)
NPU_RECORDS_PASS_OPS_VE_PASS(NPU_EXTERN_COMPACT)
