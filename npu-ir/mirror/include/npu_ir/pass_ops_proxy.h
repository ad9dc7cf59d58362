// Protobuf mirror of vector pass programs (package npu_ir.pass_ops) and the conversions between
// the messages and the IR program. Each message declares its fields once; the codec derives
// reading, writing and sizes from that list.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::pass_ops {
struct PassOps;
}  // namespace npu_ir::pass_ops

namespace npu_ir::proxy::pass_ops {

namespace pb = npu_utils::proto;
using Unit = pb::UnitMessage;

#define NPU_PASS_PATH(Name) static constexpr std::string_view path = "crate :: proxy :: pass_ops :: " #Name;

// oneof inner: 1 PoI32 (zigzag), 2 PoF32 (fixed 4 bytes).
struct PoValue {
  struct PoI32Inner {
    std::int32_t v = 0;
    NPU_FIELDS(PoI32Inner, NPU_FIELD(v, 1, npu_utils::sint))
  };
  struct PoF32Inner {
    float v = 0.0f;
    NPU_FIELDS(PoF32Inner, NPU_FIELD(v, 1))
  };
  NPU_PASS_PATH(PoValue)
  std::optional<std::variant<PoI32Inner, PoF32Inner>> inner;
  NPU_FIELDS(PoValue, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Auto, 2 Custom.
struct RhsAllocType {
  struct CustomInner {
    std::uint64_t base = 0;
    NPU_FIELDS(CustomInner, NPU_FIELD(base, 1))
  };
  NPU_PASS_PATH(RhsAllocType)
  std::optional<std::variant<Unit, CustomInner>> inner;
  NPU_FIELDS(RhsAllocType, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Input, 2 Pass, 3 VAcc, 4 ConstVector, 5 Interleaved. InputInner carries the
// input number in tag 1 and its allocation kind in tag 2.
struct RhsId {
  struct InputInner {
    std::uint32_t inner = 0;
    std::optional<RhsAllocType> base;
    NPU_FIELDS(InputInner, NPU_FIELD(inner, 1), NPU_FIELD(base, 2))
  };
  struct PassInner {
    std::uint32_t inner = 0;
    NPU_FIELDS(PassInner, NPU_FIELD(inner, 1))
  };
  struct VAccInner {
    std::uint32_t row_id = 0;
    std::uint32_t inner = 0;
    NPU_FIELDS(VAccInner, NPU_FIELD(row_id, 1), NPU_FIELD(inner, 2))
  };
  struct ConstVectorInner {
    std::uint32_t inner = 0;
    NPU_FIELDS(ConstVectorInner, NPU_FIELD(inner, 1))
  };
  struct InterleavedInner {
    std::uint32_t lhs = 0;
    std::uint32_t rhs = 0;
    std::uint64_t chunk_size = 0;
    NPU_FIELDS(InterleavedInner, NPU_FIELD(lhs, 1), NPU_FIELD(rhs, 2), NPU_FIELD(chunk_size, 3))
  };
  NPU_PASS_PATH(RhsId)
  std::optional<std::variant<InputInner, PassInner, VAccInner, ConstVectorInner, InterleavedInner>> inner;
  NPU_FIELDS(RhsId, NPU_FIELD(inner, 1))
};

struct Tile {
  std::uint64_t chunk_size = 0;
  std::uint64_t tiles = 0;
  std::uint64_t stride = 0;
  NPU_FIELDS(Tile, NPU_FIELD(chunk_size, 1), NPU_FIELD(tiles, 2), NPU_FIELD(stride, 3))
};

// oneof inner: 1 ValidBranch, 2 ValidGroup, 3 ValidBitmap.
struct ValidBranchIds {
  struct ValidBranchInner {
    std::vector<std::uint32_t> ids;
    NPU_FIELDS(ValidBranchInner, NPU_FIELD(ids, 1))
  };
  struct ValidGroupInner {
    std::uint32_t id = 0;
    NPU_FIELDS(ValidGroupInner, NPU_FIELD(id, 1))
  };
  struct ValidBitmapInner {
    std::uint32_t bitmap = 0;
    NPU_FIELDS(ValidBitmapInner, NPU_FIELD(bitmap, 1))
  };
  NPU_PASS_PATH(ValidBranchIds)
  std::optional<std::variant<ValidBranchInner, ValidGroupInner, ValidBitmapInner>> inner;
  NPU_FIELDS(ValidBranchIds, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Const, 2 Cached, 3 Load.
struct RhsValue {
  struct ConstInner {
    std::optional<PoValue> v;
    NPU_FIELDS(ConstInner, NPU_FIELD(v, 1))
  };
  struct CachedInner {
    std::optional<ValidBranchIds> branch;
    NPU_FIELDS(CachedInner, NPU_FIELD(branch, 1))
  };
  struct LoadInner {
    std::optional<RhsId> id;
    std::optional<Tile> tile;
    std::vector<Tile> rest_tiles;
    NPU_FIELDS(LoadInner, NPU_FIELD(id, 1), NPU_FIELD(tile, 2), NPU_FIELD(rest_tiles, 3))
  };
  NPU_PASS_PATH(RhsValue)
  std::optional<std::variant<ConstInner, CachedInner, LoadInner>> inner;
  NPU_FIELDS(RhsValue, NPU_FIELD(inner, 1))
};

// The comparison member k + 1 carries variant k; member 6 is True.
struct CmpInner {
  std::optional<PoValue> boundary;
  NPU_FIELDS(CmpInner, NPU_FIELD(boundary, 1))
};
struct InputCmp {
  NPU_PASS_PATH(InputCmp)
  std::optional<std::variant<CmpInner, CmpInner, CmpInner, CmpInner, CmpInner, Unit>> inner;
  NPU_FIELDS(InputCmp, NPU_FIELD(inner, 1))
};

struct BranchDecl {
  std::uint32_t id = 0;
  std::optional<InputCmp> cmp;
  NPU_FIELDS(BranchDecl, NPU_FIELD(id, 1), NPU_FIELD(cmp, 2))
};
struct BranchDecls {
  std::vector<BranchDecl> decls;
  NPU_FIELDS(BranchDecls, NPU_FIELD(decls, 1))
};

// oneof inner: 1 NotReady, 2 Ready.
struct BranchLogger {
  struct ReadyInner {
    std::uint64_t branch_logger_base = 0;
    std::uint64_t branch_logger_limit = 0;
    NPU_FIELDS(ReadyInner, NPU_FIELD(branch_logger_base, 1), NPU_FIELD(branch_logger_limit, 2))
  };
  NPU_PASS_PATH(BranchLogger)
  std::optional<std::variant<Unit, ReadyInner>> inner;
  NPU_FIELDS(BranchLogger, NPU_FIELD(inner, 1))
};

// oneof inner: 1 WithNone, 2 WithLog, 3 WithBranchDecls (not the IR's variant order).
struct BranchFetchInfo {
  struct WithLogInner {
    std::optional<BranchLogger> branch_logger;
    NPU_FIELDS(WithLogInner, NPU_FIELD(branch_logger, 1))
  };
  struct WithBranchDeclsInner {
    std::optional<BranchDecls> branch_decls;
    NPU_FIELDS(WithBranchDeclsInner, NPU_FIELD(branch_decls, 1))
  };
  NPU_PASS_PATH(BranchFetchInfo)
  std::optional<std::variant<Unit, WithLogInner, WithBranchDeclsInner>> inner;
  NPU_FIELDS(BranchFetchInfo, NPU_FIELD(inner, 1))
};

// oneof inner: 1 WithNone, 2 WithCount, 3 WithValid (BufferShape and TaggedShape bytes),
// 4 WithCustomWrite.
struct BranchByPosition {
  struct WithCountInner {
    std::uint32_t group_size = 0;
    NPU_FIELDS(WithCountInner, NPU_FIELD(group_size, 1))
  };
  struct WithValidInner {
    pb::Bytes input_shape;
    pb::Bytes original_shape;
    NPU_FIELDS(WithValidInner, NPU_FIELD(input_shape, 1), NPU_FIELD(original_shape, 2))
  };
  struct WithCustomWriteInner {
    std::uint32_t vrf_address = 0;
    NPU_FIELDS(WithCustomWriteInner, NPU_FIELD(vrf_address, 1))
  };
  NPU_PASS_PATH(BranchByPosition)
  std::optional<std::variant<Unit, WithCountInner, WithValidInner, WithCustomWriteInner>> inner;
  NPU_FIELDS(BranchByPosition, NPU_FIELD(inner, 1))
};

// The pass's optional branch logger: 1 none, 2 SomeInner.
struct WriteLog {
  struct SomeInner {
    std::optional<BranchLogger> branch_logger;
    NPU_FIELDS(SomeInner, NPU_FIELD(branch_logger, 1))
  };
  NPU_PASS_PATH(WriteLog)
  std::optional<std::variant<Unit, SomeInner>> inner;
  NPU_FIELDS(WriteLog, NPU_FIELD(inner, 1))
};

// oneof inner: one member per IR operation, tags in variant order; enums as their indices.
struct PassOp {
  struct TernaryInner {
    std::int32_t op = 0;
    std::vector<std::uint32_t> position;
    NPU_FIELDS(TernaryInner, NPU_FIELD(op, 1), NPU_FIELD(position, 2))
  };
  struct BinaryInner {
    std::int32_t op = 0;
    std::vector<std::uint32_t> position;
    bool acc_proceed_always = false;
    NPU_FIELDS(BinaryInner, NPU_FIELD(op, 1), NPU_FIELD(position, 2), NPU_FIELD(acc_proceed_always, 3))
  };
  struct UnaryInner {
    std::int32_t op = 0;
    NPU_FIELDS(UnaryInner, NPU_FIELD(op, 1))
  };
  struct WriteCacheInner {
    std::optional<RhsAllocType> cache_alloc_type;
    NPU_FIELDS(WriteCacheInner, NPU_FIELD(cache_alloc_type, 1))
  };
  struct FxpToFpInner {
    std::uint32_t int_width = 0;
    NPU_FIELDS(FxpToFpInner, NPU_FIELD(int_width, 1))
  };
  struct FpToFxpInner {
    std::uint32_t int_width = 0;
    NPU_FIELDS(FpToFxpInner, NPU_FIELD(int_width, 1))
  };
  struct FilterInner {
    std::uint32_t compaction_stride = 0;
    bool reduce = false;
    NPU_FIELDS(FilterInner, NPU_FIELD(compaction_stride, 1), NPU_FIELD(reduce, 2))
  };
  struct SplitInner {
    std::int32_t mode = 0;
    NPU_FIELDS(SplitInner, NPU_FIELD(mode, 1))
  };
  struct ConcatInner {
    std::int32_t mode = 0;
    NPU_FIELDS(ConcatInner, NPU_FIELD(mode, 1))
  };
  struct LocalReduceInner {
    std::vector<std::int32_t> ops;
    std::uint32_t reduction_outer_stride = 0;
    std::uint32_t reduction_inner_stride = 0;
    bool store = false;
    std::int32_t store_mode = 0;
    NPU_FIELDS(LocalReduceInner, NPU_FIELD(ops, 1), NPU_FIELD(reduction_outer_stride, 2),
               NPU_FIELD(reduction_inner_stride, 3), NPU_FIELD(store, 4), NPU_FIELD(store_mode, 5))
  };
  struct GlobalReduceInner {
    std::int32_t op = 0;
    std::uint32_t reduction_ratio = 0;
    bool broadcast = false;
    NPU_FIELDS(GlobalReduceInner, NPU_FIELD(op, 1), NPU_FIELD(reduction_ratio, 2), NPU_FIELD(broadcast, 3))
  };
  NPU_PASS_PATH(PassOp)
  std::optional<std::variant<TernaryInner, BinaryInner, UnaryInner, WriteCacheInner, FxpToFpInner, FpToFxpInner,
                             FilterInner, Unit, SplitInner, ConcatInner, LocalReduceInner, GlobalReduceInner>>
      inner;
  NPU_FIELDS(PassOp, NPU_FIELD(inner, 1))
};

struct Branch {
  std::vector<std::uint32_t> valid_ids;
  std::optional<RhsValue> operand;
  std::optional<PoValue> operand2;
  std::optional<ValidBranchIds> valid_branch_ids;
  NPU_FIELDS(Branch, NPU_FIELD(valid_ids, 1), NPU_FIELD(operand, 2), NPU_FIELD(operand2, 3),
             NPU_FIELD(valid_branch_ids, 4))
};

// alu_id keeps presence: written whenever set, also when 0.
struct PassNode {
  std::optional<std::uint32_t> alu_id;
  std::optional<PassOp> pass_op;
  std::vector<Branch> branches;
  NPU_OUT_OF_LINE_COPY_MOVE(PassNode)
  NPU_FIELDS(PassNode, NPU_FIELD(alu_id, 1), NPU_FIELD(pass_op, 2), NPU_FIELD(branches, 3))
};

struct Pass {
  std::vector<PassNode> nodes;
  std::optional<BranchFetchInfo> branch_fetch_info;
  std::optional<BranchByPosition> branch_by_position;
  std::optional<WriteLog> write_log;
  std::uint64_t segments = 0;
  std::uint64_t num_branch_ids = 0;
  NPU_OUT_OF_LINE_COPY_MOVE(Pass)
  NPU_FIELDS(Pass, NPU_FIELD(nodes, 1), NPU_FIELD(branch_fetch_info, 2), NPU_FIELD(branch_by_position, 3),
             NPU_FIELD(write_log, 4), NPU_FIELD(segments, 5), NPU_FIELD(num_branch_ids, 6))
};

struct ConstVector {
  std::vector<PoValue> inner;
  NPU_FIELDS(ConstVector, NPU_FIELD(inner, 1))
};

// input_types are PoType indices (0 Int32, 1 Float32); input_shapes encoded BufferShape messages.
struct PassOps {
  std::optional<BranchDecls> branches;
  std::vector<std::int32_t> input_types;
  std::vector<RhsAllocType> input_alloc_types;
  std::vector<pb::Bytes> input_shapes;
  std::vector<Pass> passes;
  bool output_initial_zero = false;
  bool is_unique_pass = false;
  std::vector<ConstVector> const_vectors;
  NPU_OUT_OF_LINE_COPY_MOVE(PassOps)
  NPU_FIELDS(PassOps, NPU_FIELD(branches, 1), NPU_FIELD(input_types, 2), NPU_FIELD(input_alloc_types, 3),
             NPU_FIELD(input_shapes, 4), NPU_FIELD(passes, 5), NPU_FIELD(output_initial_zero, 6),
             NPU_FIELD(is_unique_pass, 7), NPU_FIELD(const_vectors, 8))
};

#undef NPU_PASS_PATH

// ---- conversions (failures are npu_utils::ProxyError) ----

// The program's messages, fields in order, each failure TryFromError named after its field.
// Refused rather than dropped: a pass's custom_input or vacc_input_info, a node's alu_id, and
// operand ids of the kinds VAcc and ConstVector (the messages cannot carry them); every id,
// position, stride and size above 4294967295 fails instead of being truncated.
PassOps to_mirror(npu_ir::pass_ops::PassOps ops);
// The IR program; absent parts take their documented defaults.
npu_ir::pass_ops::PassOps from_mirror(PassOps m);

}  // namespace npu_ir::proxy::pass_ops

// Equality of these records is instantiated once, with their codec (build cost).
#define NPU_RECORDS_PASS_OPS_PROXY(X) \
  X(npu_ir::proxy::pass_ops::PoValue::PoI32Inner) \
  X(npu_ir::proxy::pass_ops::PoValue::PoF32Inner) \
  X(npu_ir::proxy::pass_ops::PoValue) \
  X(npu_ir::proxy::pass_ops::RhsAllocType::CustomInner) \
  X(npu_ir::proxy::pass_ops::RhsAllocType) \
  X(npu_ir::proxy::pass_ops::RhsId::InputInner) \
  X(npu_ir::proxy::pass_ops::RhsId::PassInner) \
  X(npu_ir::proxy::pass_ops::RhsId::VAccInner) \
  X(npu_ir::proxy::pass_ops::RhsId::ConstVectorInner) \
  X(npu_ir::proxy::pass_ops::RhsId::InterleavedInner) \
  X(npu_ir::proxy::pass_ops::RhsId) \
  X(npu_ir::proxy::pass_ops::Tile) \
  X(npu_ir::proxy::pass_ops::ValidBranchIds::ValidBranchInner) \
  X(npu_ir::proxy::pass_ops::ValidBranchIds::ValidGroupInner) \
  X(npu_ir::proxy::pass_ops::ValidBranchIds::ValidBitmapInner) \
  X(npu_ir::proxy::pass_ops::ValidBranchIds) \
  X(npu_ir::proxy::pass_ops::RhsValue::ConstInner) \
  X(npu_ir::proxy::pass_ops::RhsValue::CachedInner) \
  X(npu_ir::proxy::pass_ops::RhsValue::LoadInner) \
  X(npu_ir::proxy::pass_ops::RhsValue) \
  X(npu_ir::proxy::pass_ops::CmpInner) \
  X(npu_ir::proxy::pass_ops::InputCmp) \
  X(npu_ir::proxy::pass_ops::BranchDecl) \
  X(npu_ir::proxy::pass_ops::BranchDecls) \
  X(npu_ir::proxy::pass_ops::BranchLogger::ReadyInner) \
  X(npu_ir::proxy::pass_ops::BranchLogger) \
  X(npu_ir::proxy::pass_ops::BranchFetchInfo::WithLogInner) \
  X(npu_ir::proxy::pass_ops::BranchFetchInfo::WithBranchDeclsInner) \
  X(npu_ir::proxy::pass_ops::BranchFetchInfo) \
  X(npu_ir::proxy::pass_ops::BranchByPosition::WithCountInner) \
  X(npu_ir::proxy::pass_ops::BranchByPosition::WithValidInner) \
  X(npu_ir::proxy::pass_ops::BranchByPosition::WithCustomWriteInner) \
  X(npu_ir::proxy::pass_ops::BranchByPosition) \
  X(npu_ir::proxy::pass_ops::WriteLog::SomeInner) \
  X(npu_ir::proxy::pass_ops::WriteLog) \
  X(npu_ir::proxy::pass_ops::PassOp::TernaryInner) \
  X(npu_ir::proxy::pass_ops::PassOp::BinaryInner) \
  X(npu_ir::proxy::pass_ops::PassOp::UnaryInner) \
  X(npu_ir::proxy::pass_ops::PassOp::WriteCacheInner) \
  X(npu_ir::proxy::pass_ops::PassOp::FxpToFpInner) \
  X(npu_ir::proxy::pass_ops::PassOp::FpToFxpInner) \
  X(npu_ir::proxy::pass_ops::PassOp::FilterInner) \
  X(npu_ir::proxy::pass_ops::PassOp::SplitInner) \
  X(npu_ir::proxy::pass_ops::PassOp::ConcatInner) \
  X(npu_ir::proxy::pass_ops::PassOp::LocalReduceInner) \
  X(npu_ir::proxy::pass_ops::PassOp::GlobalReduceInner) \
  X(npu_ir::proxy::pass_ops::PassOp) \
  X(npu_ir::proxy::pass_ops::Branch) \
  X(npu_ir::proxy::pass_ops::PassNode) \
  X(npu_ir::proxy::pass_ops::Pass) \
  X(npu_ir::proxy::pass_ops::ConstVector) \
  X(npu_ir::proxy::pass_ops::PassOps)
// The messages of this header, each message's codec instantiated once in pass_ops_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_PASS_OPS_MESSAGES(X) NPU_RECORDS_PASS_OPS_PROXY(X)
NPU_PASS_OPS_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_PASS_OPS_PROXY(NPU_EXTERN_RECORD_EQUAL)
