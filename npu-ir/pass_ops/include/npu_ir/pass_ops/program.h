// Vector pass programs (PassOps): passes of nodes, branches, operands, and their text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/pass_ops/values.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_utils/compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_utils {
struct HtmlTable;
}

namespace npu_ir::pass_ops {

// ---- identifiers ------------------------------------------------------------------------------

// An unsigned identifier with its own display prefix ("InputId 3", "R5") and debug form
// ("InputId(3)").
template <class Tag>
struct Ident {
  std::uint64_t value = 0;

  void fmt_display(npu_utils::Formatter& f) const {
    f.write(Tag::prefix);
    f.write(std::to_string(value));
  }
  void fmt_debug(npu_utils::Formatter& f) const { f.debug_tuple(Tag::name).field(value).finish(); }
  friend auto operator<=>(const Ident&, const Ident&) = default;
  friend bool operator==(const Ident&, const Ident&) = default;

  // Compact form: the wrapped u64.
  void serialize(npu_utils::compact::Writer& w) const { w.put_u64(value); }
  void serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(8); }
  static Ident deserialize(npu_utils::compact::Reader& r) { return Ident{r.read_u64()}; }
};

struct InputIdTag { static constexpr std::string_view name = "InputId", prefix = "InputId "; };
struct PassIdTag { static constexpr std::string_view name = "PassId", prefix = "PassId "; };
struct RowIdTag { static constexpr std::string_view name = "RowId", prefix = "R"; };
struct ConstVectorIdTag { static constexpr std::string_view name = "ConstVectorId", prefix = "ConstVectorId "; };

using InputId = Ident<InputIdTag>;              // a program input
using PassId = Ident<PassIdTag>;                // a pass; also pairs a pass with its scratchpad tensor
using RowId = Ident<RowIdTag>;                  // an accumulator row of a pass
using ConstVectorId = Ident<ConstVectorIdTag>;  // a constant vector of the program
using BranchId = std::uint64_t;
using GroupId = std::uint64_t;

// ---- operand sources --------------------------------------------------------------------------

// Where an operand is allocated: Auto or Custom { base }.
struct RhsAllocType {
  struct Auto {
    NPU_FIELDS(Auto)
  };
  struct Custom {
    std::uint64_t base = 0;
    NPU_FIELDS(Custom, NPU_FIELD(base, 1))
  };
  std::variant<Auto, Custom> inner;

  // The factories and the comparison are defined in program.cc: inline, they build the variant's
  // members in every including unit (build cost).
  static RhsAllocType automatic();
  static RhsAllocType custom(std::uint64_t base);
  bool is_auto() const { return inner.index() == 0; }
  // "Auto", "Custom { base: 4096 }".
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const RhsAllocType&, const RhsAllocType&);
  // Compact form: u32 kind index, then the kind's fields in order.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static RhsAllocType deserialize(npu_utils::compact::Reader& r);
};

// Where an operand lives: a program input, an earlier pass's output, one accumulator row, a
// constant vector, or two inputs interleaved.
struct RhsId {
  struct Input {
    InputId inner;
    RhsAllocType base;
    NPU_FIELDS(Input, NPU_FIELD(inner, 1), NPU_FIELD(base, 2))
  };
  struct Pass {
    PassId inner;
    NPU_FIELDS(Pass, NPU_FIELD(inner, 1))
  };
  struct VAcc {
    PassId inner;
    RowId row_id;
    NPU_FIELDS(VAcc, NPU_FIELD(inner, 1), NPU_FIELD(row_id, 2))
  };
  struct ConstVector {
    ConstVectorId inner;
    NPU_FIELDS(ConstVector, NPU_FIELD(inner, 1))
  };
  struct Interleaved {
    InputId lhs;
    InputId rhs;
    std::uint64_t chunk_size = 0;
    NPU_FIELDS(Interleaved, NPU_FIELD(lhs, 1), NPU_FIELD(rhs, 2), NPU_FIELD(chunk_size, 3))
  };
  std::variant<Input, Pass, VAcc, ConstVector, Interleaved> inner;

  // Defined in program.cc, like the comparison (build cost).
  static RhsId input(std::uint64_t k, RhsAllocType base = {});
  static RhsId pass(std::uint64_t p);
  static RhsId vacc(std::uint64_t p, std::uint64_t row);
  static RhsId const_vector(std::uint64_t k);
  static RhsId interleaved(std::uint64_t lhs, std::uint64_t rhs, std::uint64_t chunk);

  // "InputId 3 base Auto", "PassId 2 Out", "PassId 2 VAcc[R5]", "ConstVectorId 1",
  // "Interleave(InputId 0, InputId 1, chunk_size=8)".
  void fmt_display(npu_utils::Formatter& f) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const RhsId&, const RhsId&);
  // Compact form: u32 kind index, then the kind's fields in order.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static RhsId deserialize(npu_utils::compact::Reader& r);
};

// One level of the tiling that repeats a loaded vector to the stream's length.
struct Tile {
  std::uint64_t chunk_size = 0;
  std::uint64_t tiles = 0;
  std::uint64_t stride = 0;

  // "tile(3x, 4, stride=16)" when tiles >= 2; nothing otherwise.
  void fmt_display(npu_utils::Formatter& f) const;
  NPU_FIELDS(Tile, NPU_FIELD(chunk_size, 1), NPU_FIELD(tiles, 2), NPU_FIELD(stride, 3))
};

// Which stream elements a branch applies to.
struct ValidBranchIds {
  struct ValidBranch {
    std::vector<BranchId> ids;
    NPU_FIELDS(ValidBranch, NPU_FIELD(ids, 1))
  };
  struct ValidGroup {
    GroupId id = 0;
    NPU_FIELDS(ValidGroup, NPU_FIELD(id, 1))
  };
  struct ValidBitmap {
    std::uint8_t bitmap = 0;
    NPU_FIELDS(ValidBitmap, NPU_FIELD(bitmap, 1))
  };
  std::variant<ValidBranch, ValidGroup, ValidBitmap> inner;

  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const ValidBranchIds&, const ValidBranchIds&);  // in program.cc (build cost)
  // Compact form: u32 kind index, then the kind's fields in order.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static ValidBranchIds deserialize(npu_utils::compact::Reader& r);
};

// The right-hand operand of a node's branch: a scalar, the pass cache, or a stored vector read
// through tiles.
struct RhsValue {
  struct Const {
    PoValue v;
    NPU_FIELDS(Const, NPU_FIELD(v, 1))
  };
  struct Cached {
    std::optional<ValidBranchIds> branch;
    NPU_FIELDS(Cached, NPU_FIELD(branch, 1))
  };
  struct Load {
    RhsId id;
    Tile tile;
    std::vector<Tile> rest_tiles;
    NPU_FIELDS(Load, NPU_FIELD(id, 1), NPU_FIELD(tile, 2), NPU_FIELD(rest_tiles, 3))
  };
  std::variant<Const, Cached, Load> inner;

  // Defined in program.cc (build cost).
  static RhsValue constant(PoValue v);
  static RhsValue cached();
  static RhsValue load(RhsId id, Tile tile, std::vector<Tile> rest = {});

  // "3i", "Cached", "InputId 0 base Auto tile(4x, 8, stride=16), tile(2x, 32, stride=64)".
  void fmt_display(npu_utils::Formatter& f) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  // Same kind; Const: equal integers, or floats equal with NaN == NaN; Load: equal ids (tiles
  // not compared); Cached: always.
  friend bool operator==(const RhsValue& a, const RhsValue& b);

  // Compact form (the stored kinds 0 Const, 1 Cached, 2 CachedWithBranch, 3 Load): Const writes
  // u32 0 and its PoValue; Cached always u32 2, a presence byte and the branch; Load u32 3, the
  // id, the tile and the rest tiles. Kind 1 is read as Cached without a branch.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static RhsValue deserialize(npu_utils::compact::Reader& r);
};

// ---- program records --------------------------------------------------------------------------

// One branch of a node.
struct Branch {
  NPU_OUT_OF_LINE_COPY_MOVE(Branch)
  std::vector<BranchId> valid_ids;
  std::optional<RhsValue> operand;
  std::optional<PoValue> operand2;
  ValidBranchIds valid_branch_ids;
  NPU_FIELDS(Branch, NPU_FIELD(valid_ids, 1), NPU_FIELD(operand, 2), NPU_FIELD(operand2, 3),
             NPU_FIELD(valid_branch_ids, 4))

  // The set the branch applies to: ValidBranch of `valid_ids` when that list is not empty,
  // whatever `valid_branch_ids` says; otherwise a copy of `valid_branch_ids`.
  ValidBranchIds resolved_valid_branch_ids() const;
};

// The condition that assigns a stream element to a branch.
struct BranchDecl {
  BranchId id = 0;
  InputCmp cmp;
  NPU_FIELDS(BranchDecl, NPU_FIELD(id, 1), NPU_FIELD(cmp, 2))

  // "{id}: {cmp}", e.g. "3: <= 7i".
  void fmt_display(npu_utils::Formatter& f) const;
};

namespace branch_logger {
struct NotReady {
  NPU_FIELDS(NotReady)
};
struct Ready {
  std::uint64_t branch_logger_base = 0;
  std::uint64_t branch_logger_limit = 0;
  NPU_FIELDS(Ready, NPU_FIELD(branch_logger_base, 1), NPU_FIELD(branch_logger_limit, 2))
};
}  // namespace branch_logger
using BranchLogger = std::variant<branch_logger::NotReady, branch_logger::Ready>;

namespace branch_fetch_info {
struct WithNone {
  NPU_FIELDS(WithNone)
};
struct WithBranchDecls {
  std::vector<BranchDecl> branch_decls;
  NPU_FIELDS(WithBranchDecls, NPU_FIELD(branch_decls, 1))
};
struct WithLog {
  BranchLogger branch_logger;
  NPU_FIELDS(WithLog, NPU_FIELD(branch_logger, 1))
};
}  // namespace branch_fetch_info
using BranchFetchInfo =
    std::variant<branch_fetch_info::WithNone, branch_fetch_info::WithBranchDecls, branch_fetch_info::WithLog>;
}  // namespace npu_ir::pass_ops

namespace npu_utils::compact {
// Stored kinds 0 WithNone, 1 WithLog (a BranchLogger), 2 WithBranchDecls (a list of BranchDecl):
// the stored order differs from the in-memory one.
template <>
struct Codec<npu_ir::pass_ops::BranchFetchInfo> {
  static npu_ir::pass_ops::BranchFetchInfo read(Reader& r);
  static void write(Writer& w, const npu_ir::pass_ops::BranchFetchInfo& v);
  static void add_size(SizeCounter& s, const npu_ir::pass_ops::BranchFetchInfo& v);
};
}  // namespace npu_utils::compact

namespace npu_ir::pass_ops {

namespace branch_by_position {
struct WithNone {
  NPU_FIELDS(WithNone)
};
struct WithCount {
  std::uint64_t group_size = 0;
  NPU_FIELDS(WithCount, NPU_FIELD(group_size, 1))
};
struct WithValid {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::TaggedShape original_shape;
  NPU_FIELDS(WithValid, NPU_FIELD(input_shape, 1), NPU_FIELD(original_shape, 2))
};
struct WithCustomWrite {
  std::uint64_t vrf_address = 0;
  NPU_FIELDS(WithCustomWrite, NPU_FIELD(vrf_address, 1))
};
}  // namespace branch_by_position
using BranchByPosition = std::variant<branch_by_position::WithNone, branch_by_position::WithCount,
                                      branch_by_position::WithValid, branch_by_position::WithCustomWrite>;

namespace write_log {
struct None {
  NPU_FIELDS(None)
};
struct Some {
  BranchLogger branch_logger;
  NPU_FIELDS(Some, NPU_FIELD(branch_logger, 1))
};
}  // namespace write_log
using WriteLog = std::variant<write_log::None, write_log::Some>;

// A pass that reads its stream from accumulator rows.
struct VAccInputInfo {
  std::uint64_t outer_limit = 0;
  std::uint64_t outer_stride = 0;
  std::uint64_t inner_limit = 0;
  bool broadcast_read = false;
  NPU_FIELDS(VAccInputInfo, NPU_FIELD(outer_limit, 1), NPU_FIELD(outer_stride, 2), NPU_FIELD(inner_limit, 3),
             NPU_FIELD(broadcast_read, 4))
};

enum class SplitConcatMode : std::uint8_t { Bypass = 0, Buffering = 1 };
NPU_ENUM_NAMES(SplitConcatMode, "Bypass", "Buffering")
enum class StoreMode : std::uint8_t { Blocking = 0, Snoop = 1 };
NPU_ENUM_NAMES(StoreMode, "Blocking", "Snoop")

// The twelve vector-engine operations of a node, in serialised order.
namespace pass_op {
struct Ternary {
  TernOp op = TernOp::FmaF;
  std::vector<std::uint64_t> position;
  NPU_FIELDS(Ternary, NPU_FIELD(op, 1), NPU_FIELD(position, 2))
};
struct Binary {
  BinOp op = BinOp::BitAnd;
  std::vector<std::uint64_t> position;
  bool acc_proceed_always = false;
  NPU_FIELDS(Binary, NPU_FIELD(op, 1), NPU_FIELD(position, 2), NPU_FIELD(acc_proceed_always, 3))
};
struct Unary {
  UnOp op = UnOp::Exp;
  NPU_FIELDS(Unary, NPU_FIELD(op, 1))
};
struct WriteCache {
  RhsAllocType cache_alloc_type;
  NPU_FIELDS(WriteCache, NPU_FIELD(cache_alloc_type, 1))
};
struct FxpToFp {
  std::uint32_t int_width = 0;
  NPU_FIELDS(FxpToFp, NPU_FIELD(int_width, 1))
};
struct FpToFxp {
  std::uint32_t int_width = 0;
  NPU_FIELDS(FpToFxp, NPU_FIELD(int_width, 1))
};
struct Filter {
  std::uint64_t compaction_stride = 0;
  bool reduce = false;
  NPU_FIELDS(Filter, NPU_FIELD(compaction_stride, 1), NPU_FIELD(reduce, 2))
};
struct WriteVrf {
  NPU_FIELDS(WriteVrf)
};
struct Split {
  SplitConcatMode mode = SplitConcatMode::Bypass;
  NPU_FIELDS(Split, NPU_FIELD(mode, 1))
};
struct Concat {
  SplitConcatMode mode = SplitConcatMode::Bypass;
  NPU_FIELDS(Concat, NPU_FIELD(mode, 1))
};
struct LocalReduce {
  std::vector<LocalReduceOp> ops;
  std::uint64_t reduction_outer_stride = 0;
  std::uint64_t reduction_inner_stride = 0;
  bool store = false;
  StoreMode store_mode = StoreMode::Blocking;
  NPU_FIELDS(LocalReduce, NPU_FIELD(ops, 1), NPU_FIELD(reduction_outer_stride, 2),
             NPU_FIELD(reduction_inner_stride, 3), NPU_FIELD(store, 4), NPU_FIELD(store_mode, 5))
};
struct GlobalReduce {
  GlobalReduceOp op = GlobalReduceOp::GlobalReduceMulF;
  std::uint64_t reduction_ratio = 0;
  bool broadcast = false;
  NPU_FIELDS(GlobalReduce, NPU_FIELD(op, 1), NPU_FIELD(reduction_ratio, 2), NPU_FIELD(broadcast, 3))
};
}  // namespace pass_op
using PassOp = std::variant<pass_op::Ternary, pass_op::Binary, pass_op::Unary, pass_op::WriteCache,
                            pass_op::FxpToFp, pass_op::FpToFxp, pass_op::Filter, pass_op::WriteVrf, pass_op::Split,
                            pass_op::Concat, pass_op::LocalReduce, pass_op::GlobalReduce>;

// One vector-engine operation with the ALU that runs it and its branches.
struct PassNode {
  std::optional<std::uint64_t> alu_id;
  PassOp pass_op;
  std::vector<Branch> branches;
  NPU_FIELDS(PassNode, NPU_FIELD(alu_id, 1), NPU_FIELD(pass_op, 2), NPU_FIELD(branches, 3))
};

// One pass over the stream.
struct Pass {
  NPU_OUT_OF_LINE_COPY_MOVE(Pass)
  std::vector<PassNode> nodes;
  BranchFetchInfo branch_fetch_info;
  BranchByPosition branch_by_position;
  WriteLog write_log;
  std::optional<RhsId> custom_input;
  std::optional<VAccInputInfo> vacc_input_info;
  std::uint64_t segments = 0;
  std::uint64_t num_branch_ids = 0;
  NPU_FIELDS(Pass, NPU_FIELD(nodes, 1), NPU_FIELD(branch_fetch_info, 2), NPU_FIELD(branch_by_position, 3),
             NPU_FIELD(write_log, 4), NPU_FIELD(custom_input, 0), NPU_FIELD(vacc_input_info, 0),
             NPU_FIELD(segments, 5), NPU_FIELD(num_branch_ids, 6))
};

// A vector pass program: the operator model's LowLevelPassOps carries one.
struct PassOps {
  NPU_OUT_OF_LINE_COPY_MOVE(PassOps)
  std::vector<BranchDecl> branches;
  std::vector<PoType> input_types;
  std::vector<RhsAllocType> input_alloc_types;
  std::vector<npu_ir_common::BufferShape> input_shapes;
  std::vector<Pass> passes;
  bool output_initial_zero = false;
  bool is_unique_pass = false;
  std::vector<std::vector<PoValue>> const_vectors;

  // "branches: {id}: {cmp}, ..\ninput_types: Int32, ..\ninput_shapes:\n{shape}\n..\n
  // output_initial_zero: {flag}\n". The alternate form puts each declaration on its own line and
  // ends with the pass table: per pass a row "Pass {i}" with its custom input, then its node rows.
  void fmt_display(npu_utils::Formatter& f) const;
  // Plain: the plain display text. Alternate: PassOps { branches, input_types, input_shapes,
  // passes } (the other fields are not printed).
  void fmt_debug(npu_utils::Formatter& f) const;
  // The pass table drawn inside the operator node: a "Pass {i}: " row per pass, each followed by
  // the rows of its nodes (ALU, operation, valid set).
  npu_utils::HtmlTable table() const;
  // Evaluates the program over input value lists and their shapes (see calculate in evaluate.h).
  std::vector<PoValue> calculate(const ArithContext& ctx, const std::vector<std::vector<PoValue>>& inputs,
                                 const std::vector<npu_ir_common::BufferShape>& input_shapes) const;
  // The id of the first declaration that accepts v (a float NaN gets 0 when any exist); none when
  // no declaration accepts it.
  std::optional<BranchId> branch_of(const ArithContext& ctx, const PoValue& v) const;

  NPU_FIELDS(PassOps, NPU_FIELD(branches, 1), NPU_FIELD(input_types, 2), NPU_FIELD(input_alloc_types, 3),
             NPU_FIELD(input_shapes, 4), NPU_FIELD(passes, 5), NPU_FIELD(output_initial_zero, 6),
             NPU_FIELD(is_unique_pass, 7), NPU_FIELD(const_vectors, 8))
};

// How a node ends a pass.
namespace pass_end {
struct Sram {
  NPU_FIELDS(Sram)
};
struct Vrf {
  NPU_FIELDS(Vrf)
};
struct VAcc {
  std::uint64_t num_rows = 0;
  NPU_FIELDS(VAcc, NPU_FIELD(num_rows, 1))
};
}  // namespace pass_end
using PassEnd = std::variant<pass_end::Sram, pass_end::Vrf, pass_end::VAcc>;

// The id of the first declaration of `decls` that accepts v (see PassOps::branch_of).
std::optional<BranchId> branch_of(const ArithContext& ctx, const std::vector<BranchDecl>& decls, const PoValue& v);

// ---- table display ----------------------------------------------------------------------------

// One mark per position of start..end (end excluded): "X" when the position is listed, "_"
// otherwise; empty when end <= start.
std::string index_mark_string(std::uint64_t start, std::uint64_t end, std::span<const std::uint64_t> positions);
// The names of the vector engine's 31 ALUs, by id.
std::string_view alu_name(std::uint64_t id);  // "" above 30
// The mark text of a branch's valid set at width w: "X_X_", "Group3", "Bitmap 0b101".
std::string valid_set_text(const Branch& branch, std::uint64_t width);
// The rows that show one node's operation in the pass table (cells of text). A Filter node
// without branches is refused (npu::Error).
std::vector<std::vector<std::string>> table_cells(const PassOp& op, std::uint64_t width,
                                                  const std::vector<Branch>& branches);
// The node's rows with its ALU name in front of the first ("unknown alu(n)" above 30).
std::vector<std::vector<std::string>> table_row(const PassNode& node, std::uint64_t width);

}  // namespace npu_ir::pass_ops

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_PASS_OPS_PROGRAM(X) \
  X(npu_ir::pass_ops::RhsAllocType::Auto) \
  X(npu_ir::pass_ops::RhsAllocType::Custom) \
  X(npu_ir::pass_ops::RhsId::Input) \
  X(npu_ir::pass_ops::RhsId::Pass) \
  X(npu_ir::pass_ops::RhsId::VAcc) \
  X(npu_ir::pass_ops::RhsId::ConstVector) \
  X(npu_ir::pass_ops::RhsId::Interleaved) \
  X(npu_ir::pass_ops::Tile) \
  X(npu_ir::pass_ops::ValidBranchIds::ValidBranch) \
  X(npu_ir::pass_ops::ValidBranchIds::ValidGroup) \
  X(npu_ir::pass_ops::ValidBranchIds::ValidBitmap) \
  X(npu_ir::pass_ops::RhsValue::Const) \
  X(npu_ir::pass_ops::RhsValue::Cached) \
  X(npu_ir::pass_ops::RhsValue::Load) \
  X(npu_ir::pass_ops::Branch) \
  X(npu_ir::pass_ops::BranchDecl) \
  X(npu_ir::pass_ops::branch_logger::NotReady) \
  X(npu_ir::pass_ops::branch_logger::Ready) \
  X(npu_ir::pass_ops::branch_fetch_info::WithNone) \
  X(npu_ir::pass_ops::branch_fetch_info::WithBranchDecls) \
  X(npu_ir::pass_ops::branch_fetch_info::WithLog) \
  X(npu_ir::pass_ops::branch_by_position::WithNone) \
  X(npu_ir::pass_ops::branch_by_position::WithCount) \
  X(npu_ir::pass_ops::branch_by_position::WithValid) \
  X(npu_ir::pass_ops::branch_by_position::WithCustomWrite) \
  X(npu_ir::pass_ops::write_log::None) \
  X(npu_ir::pass_ops::write_log::Some) \
  X(npu_ir::pass_ops::VAccInputInfo) \
  X(npu_ir::pass_ops::pass_op::Ternary) \
  X(npu_ir::pass_ops::pass_op::Binary) \
  X(npu_ir::pass_ops::pass_op::Unary) \
  X(npu_ir::pass_ops::pass_op::WriteCache) \
  X(npu_ir::pass_ops::pass_op::FxpToFp) \
  X(npu_ir::pass_ops::pass_op::FpToFxp) \
  X(npu_ir::pass_ops::pass_op::Filter) \
  X(npu_ir::pass_ops::pass_op::WriteVrf) \
  X(npu_ir::pass_ops::pass_op::Split) \
  X(npu_ir::pass_ops::pass_op::Concat) \
  X(npu_ir::pass_ops::pass_op::LocalReduce) \
  X(npu_ir::pass_ops::pass_op::GlobalReduce) \
  X(npu_ir::pass_ops::PassNode) \
  X(npu_ir::pass_ops::Pass) \
  X(npu_ir::pass_ops::PassOps) \
  X(npu_ir::pass_ops::pass_end::Sram) \
  X(npu_ir::pass_ops::pass_end::Vrf) \
  X(npu_ir::pass_ops::pass_end::VAcc)
NPU_RECORDS_PASS_OPS_PROGRAM(NPU_EXTERN_RECORD)
// Their compact codecs are instantiated once, in compact_form.cc (build cost).
NPU_RECORDS_PASS_OPS_PROGRAM(NPU_EXTERN_COMPACT)
