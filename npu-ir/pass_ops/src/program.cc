// Vector pass programs (PassOps): text forms, operand equality, branch assignment, pass table.
#include "npu_ir/pass_ops/program.h"

#include <array>
#include <cmath>

#include "npu_isa/isa.h"
#include "npu_utils/graphviz.h"
#include "npu_utils/overloaded.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::pass_ops {

// A failing pass program ends with one report carrying the system's text.
using npu_utils::fail_report;

namespace {

using npu_utils::Overloaded;

std::string mask_text(const std::vector<BranchId>& ids, std::uint64_t width) { return index_mark_string(0, width, ids); }

std::string binary_text(std::uint8_t v) {
  if (v == 0) return "0b0";
  std::string s;
  for (; v != 0; v >>= 1) s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
  return "0b" + s;
}

// The label of a branch row of an arithmetic node: a mask, "Group<n>" or "Bitmap 0x<hex>".
std::string arith_label(const Branch& b, std::uint64_t width) {
  return std::visit(Overloaded{
                        [&](const ValidBranchIds::ValidBranch& v) { return mask_text(v.ids, width); },
                        [](const ValidBranchIds::ValidGroup& v) { return "Group" + std::to_string(v.id); },
                        [](const ValidBranchIds::ValidBitmap& v) {
                          static constexpr char kHex[] = "0123456789abcdef";
                          std::string s = v.bitmap >= 16 ? std::string{kHex[v.bitmap >> 4], kHex[v.bitmap & 15]}
                                                         : std::string{kHex[v.bitmap]};
                          return "Bitmap 0x" + s;
                        },
                    },
                    b.resolved_valid_branch_ids().inner);
}

// One row per branch: "<Op>(<names by position>)" and the branch label. Name 0 is the incoming
// value "$0", name 1 the operand, name 2 the second operand.
std::vector<std::vector<std::string>> arith_rows(std::string_view op_name, const std::vector<std::uint64_t>* position,
                                                 std::size_t arity, std::uint64_t width,
                                                 const std::vector<Branch>& branches) {
  std::vector<std::vector<std::string>> rows;
  for (const Branch& b : branches) {
    // Source 0 is the incoming value, 1 the operand, 2 the second operand (a float constant of a
    // ternary node); a position naming a missing source is refused.
    auto name = [&](std::uint64_t p) -> std::string {
      if (p == 0) return "$0";
      if (p == 1 && b.operand) return npu_utils::display_string(*b.operand);
      if (p == 2 && b.operand2) {
        if (arity == 3 && !b.operand2->is_f32()) fail_report("not f32");
        return npu_utils::display_string(*b.operand2);
      }
      fail_report("invalid position " + npu_utils::debug_string(*position));
    };
    std::string text(op_name);
    text += '(';
    if (position == nullptr) {
      text += b.operand ? npu_utils::display_string(*b.operand) : "$0";
    } else {
      if (position->size() < arity) fail_report("invalid position " + npu_utils::debug_string(*position));
      for (std::size_t k = 0; k < arity; ++k) {
        if (k > 0) text += ", ";
        text += name((*position)[k]);
      }
    }
    text += ')';
    rows.push_back({std::move(text), arith_label(b, width)});
  }
  return rows;
}

}  // namespace

// ---- text forms -------------------------------------------------------------------------------

void RhsId::fmt_display(npu_utils::Formatter& f) const {
  std::visit(Overloaded{
                 [&](const Input& v) {
                   npu_utils::write_display(f, v.inner);
                   f.write(" base ");
                   npu_utils::write_debug(f, v.base);
                 },
                 [&](const Pass& v) {
                   npu_utils::write_display(f, v.inner);
                   f.write(" Out");
                 },
                 [&](const VAcc& v) {
                   npu_utils::write_display(f, v.inner);
                   f.write(" VAcc[");
                   npu_utils::write_display(f, v.row_id);
                   f.write("]");
                 },
                 [&](const ConstVector& v) { npu_utils::write_display(f, v.inner); },
                 [&](const Interleaved& v) {
                   f.write("Interleave(");
                   npu_utils::write_display(f, v.lhs);
                   f.write(", ");
                   npu_utils::write_display(f, v.rhs);
                   f.write(", chunk_size=" + std::to_string(v.chunk_size) + ")");
                 },
             },
             inner);
}

void Tile::fmt_display(npu_utils::Formatter& f) const {
  if (tiles < 2) return;
  f.write("tile(" + std::to_string(tiles) + "x, " + std::to_string(chunk_size) + ", stride=" +
          std::to_string(stride) + ")");
}

void RhsValue::fmt_display(npu_utils::Formatter& f) const {
  std::visit(Overloaded{
                 [&](const Const& v) { npu_utils::write_display(f, v.v); },
                 [&](const Cached&) { f.write("Cached"); },
                 [&](const Load& v) {
                   npu_utils::write_display(f, v.id);
                   f.write(' ');
                   npu_utils::write_display(f, v.tile);
                   // The separator is written even next to a tile that prints nothing.
                   for (const Tile& t : v.rest_tiles) {
                     f.write(", ");
                     npu_utils::write_display(f, t);
                   }
                 },
             },
             inner);
}

RhsAllocType RhsAllocType::automatic() { return {}; }
RhsAllocType RhsAllocType::custom(std::uint64_t base) { return {Custom{base}}; }
bool operator==(const RhsAllocType&, const RhsAllocType&) = default;

RhsId RhsId::input(std::uint64_t k, RhsAllocType base) { return {Input{InputId{k}, std::move(base)}}; }
RhsId RhsId::pass(std::uint64_t p) { return {Pass{PassId{p}}}; }
RhsId RhsId::vacc(std::uint64_t p, std::uint64_t row) { return {VAcc{PassId{p}, RowId{row}}}; }
RhsId RhsId::const_vector(std::uint64_t k) { return {ConstVector{ConstVectorId{k}}}; }
RhsId RhsId::interleaved(std::uint64_t lhs, std::uint64_t rhs, std::uint64_t chunk) {
  return {Interleaved{InputId{lhs}, InputId{rhs}, chunk}};
}
bool operator==(const RhsId&, const RhsId&) = default;

bool operator==(const ValidBranchIds&, const ValidBranchIds&) = default;

RhsValue RhsValue::constant(PoValue v) { return {Const{v}}; }
RhsValue RhsValue::cached() { return {Cached{}}; }
RhsValue RhsValue::load(RhsId id, Tile tile, std::vector<Tile> rest) {
  return {Load{std::move(id), tile, std::move(rest)}};
}

bool operator==(const RhsValue& a, const RhsValue& b) {
  if (a.inner.index() != b.inner.index()) return false;
  if (const auto* ca = std::get_if<RhsValue::Const>(&a.inner)) {
    const PoValue& x = ca->v;
    const PoValue& y = std::get<RhsValue::Const>(b.inner).v;
    if (x.kind() != y.kind()) return false;
    if (x.is_i32()) return x.bits() == y.bits();
    const float fx = x.to_f32(), fy = y.to_f32();
    return (std::isnan(fx) && std::isnan(fy)) || fx == fy;
  }
  if (const auto* la = std::get_if<RhsValue::Load>(&a.inner)) return la->id == std::get<RhsValue::Load>(b.inner).id;
  return true;  // Cached
}

// ---- branch assignment ------------------------------------------------------------------------

std::optional<BranchId> branch_of(const ArithContext& ctx, const std::vector<BranchDecl>& decls, const PoValue& v) {
  if (decls.empty()) return std::nullopt;
  if (v.is_f32() && std::isnan(v.to_f32())) return BranchId{0};
  for (const BranchDecl& d : decls) {
    if (d.cmp.accepts(ctx, v)) return d.id;
  }
  return std::nullopt;
}

std::optional<BranchId> PassOps::branch_of(const ArithContext& ctx, const PoValue& v) const {
  return pass_ops::branch_of(ctx, branches, v);
}

// ---- table display ----------------------------------------------------------------------------

std::string index_mark_string(std::uint64_t start, std::uint64_t end, std::span<const std::uint64_t> positions) {
  if (end <= start) return {};
  std::string s(end - start, '_');
  for (std::uint64_t p : positions) {
    if (p >= start && p < end) s[p - start] = 'X';
  }
  return s;
}

std::string_view alu_name(std::uint64_t id) {
  const auto kind = npu_isa::alu_kind_from_u64(id);
  return kind ? npu_isa::alu_kind_name(*kind) : std::string_view{};
}

std::string valid_set_text(const Branch& b, std::uint64_t width) {
  return std::visit(Overloaded{
                        [&](const ValidBranchIds::ValidBranch& v) { return mask_text(v.ids, width); },
                        [](const ValidBranchIds::ValidGroup& v) { return "Group" + std::to_string(v.id); },
                        [](const ValidBranchIds::ValidBitmap& v) { return "Bitmap " + binary_text(v.bitmap); },
                    },
                    b.resolved_valid_branch_ids().inner);
}

ValidBranchIds Branch::resolved_valid_branch_ids() const {
  if (!valid_ids.empty()) return ValidBranchIds{ValidBranchIds::ValidBranch{valid_ids}};
  return valid_branch_ids;
}

std::vector<std::vector<std::string>> table_cells(const PassOp& op, std::uint64_t width,
                                                  const std::vector<Branch>& branches) {
  const std::string marker(width, 'X');
  auto one = [&](std::string text) { return std::vector<std::vector<std::string>>{{std::move(text), marker}}; };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return std::visit(
      Overloaded{
          [&](const pass_op::Ternary& v) {
            return arith_rows(npu_utils::enum_name(v.op), &v.position, 3, width, branches);
          },
          [&](const pass_op::Binary& v) {
            return arith_rows(npu_utils::enum_name(v.op), &v.position, 2, width, branches);
          },
          [&](const pass_op::Unary& v) { return arith_rows(npu_utils::enum_name(v.op), nullptr, 1, width, branches); },
          [&](const pass_op::WriteCache& v) {
            return one("WriteCache(" + npu_utils::debug_string(v.cache_alloc_type) + ")");
          },
          [&](const pass_op::FxpToFp& v) { return one("FxpToFp(int_width=" + std::to_string(v.int_width) + ")"); },
          [&](const pass_op::FpToFxp& v) { return one("FpToFxp(int_width=" + std::to_string(v.int_width) + ")"); },
          [&](const pass_op::Filter& v) {
            if (branches.empty()) fail_report("Filter node without branches has no valid set to show");
            return std::vector<std::vector<std::string>>{
                {"Filter(compaction=" + std::to_string(v.compaction_stride) + ",reduce=" + flag(v.reduce) + ")",
                 valid_set_text(branches.front(), width)}};
          },
          [&](const pass_op::WriteVrf&) { return one("WriteVrf()"); },
          [&](const pass_op::Split& v) { return one("Split(" + std::string(npu_utils::enum_name(v.mode)) + ")"); },
          [&](const pass_op::Concat& v) { return one("Concat(" + std::string(npu_utils::enum_name(v.mode)) + ")"); },
          [&](const pass_op::LocalReduce& v) {
            return one(npu_utils::debug_string(v.ops) + "(reduction=" + std::to_string(v.reduction_outer_stride) +
                       "/" + std::to_string(v.reduction_inner_stride) + ",store=" + flag(v.store) +
                       ",store_mode=" + std::string(npu_utils::enum_name(v.store_mode)) + ")");
          },
          [&](const pass_op::GlobalReduce& v) {
            return one(std::string(npu_utils::enum_name(v.op)) + "(reduction_ratio=" +
                       std::to_string(v.reduction_ratio) + ",broadcast=" + flag(v.broadcast) + ")");
          },
      },
      op);
}

std::vector<std::vector<std::string>> table_row(const PassNode& node, std::uint64_t width) {
  // Printing never fails: an id beyond the ALU list is shown as such.
  std::string alu;
  if (node.alu_id) {
    const std::string_view name = alu_name(*node.alu_id);
    alu = !name.empty() ? std::string(name) : "unknown alu(" + std::to_string(*node.alu_id) + ")";
  }
  auto rows = table_cells(node.pass_op, width, node.branches);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].insert(rows[i].begin(), i == 0 ? alu : std::string());
  return rows;
}

npu_utils::HtmlTable PassOps::table() const {
  npu_utils::HtmlTable t;
  for (std::size_t p = 0; p < passes.size(); ++p) {
    t.rows.push_back({{"Pass " + std::to_string(p) + ": ", npu_utils::CellAlign::Left}});
    for (const PassNode& node : passes[p].nodes) {
      for (auto& cells : table_row(node, passes[p].num_branch_ids)) {
        std::vector<npu_utils::HtmlCell> row;
        for (auto& c : cells) row.push_back({std::move(c), npu_utils::CellAlign::Left});
        t.rows.push_back(std::move(row));
      }
    }
  }
  return t;
}

void BranchDecl::fmt_display(npu_utils::Formatter& f) const {
  f.write(std::to_string(id) + ": ");
  npu_utils::write_display(f, cmp);
}

void PassOps::fmt_display(npu_utils::Formatter& f) const {
  const bool alternate = f.alternate();
  f.write("branches: ");
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) f.write(alternate ? "\n" : ", ");
    f.write(npu_utils::display_string(branches[i]));
  }
  f.write("\ninput_types: ");
  for (std::size_t i = 0; i < input_types.size(); ++i) {
    if (i > 0) f.write(", ");
    f.write(npu_utils::enum_name(input_types[i]));
  }
  f.write("\ninput_shapes:\n");
  for (std::size_t i = 0; i < input_shapes.size(); ++i) {
    if (i > 0) f.write("\n");
    npu_utils::write_display(f, input_shapes[i]);
  }
  f.write(std::string("\noutput_initial_zero: ") + (output_initial_zero ? "true" : "false") + "\n");
  if (!alternate) return;
  // The pass table, built whole before it is written: a heading row per pass (its position and
  // custom input), then the rows of its nodes.
  std::vector<std::vector<std::string>> rows;
  for (std::size_t p = 0; p < passes.size(); ++p) {
    const Pass& pass = passes[p];
    rows.push_back({"Pass " + std::to_string(p),
                    pass.custom_input ? npu_utils::display_string(*pass.custom_input) : std::string(), ""});
    for (const PassNode& node : pass.nodes) {
      for (auto& cells : table_row(node, pass.num_branch_ids)) rows.push_back(std::move(cells));
    }
  }
  std::string text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) text += "\n";
    text += "|";
    for (const auto& c : rows[r]) text += " " + c + " |";
  }
  f.write(text);
}

void PassOps::fmt_debug(npu_utils::Formatter& f) const {
  if (!f.alternate()) {
    fmt_display(f);
    return;
  }
  f.debug_struct("PassOps")
      .field("branches", branches)
      .field("input_types", input_types)
      .field("input_shapes", input_shapes)
      .field("passes", passes)
      .finish();
}

}  // namespace npu_ir::pass_ops

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::pass_ops, Pass)

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::pass_ops, PassOps)

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::pass_ops, Branch)
