// The data side of the tensor-unit records: operand counts, texts and tables.
#include "npu_ir/tu_records.h"

#include <cmath>
#include <type_traits>

namespace npu_ir {

using npu_utils::Formatter;

uint64_t TensorUnit::auxiliary_operand_count() const {
  const uint64_t custom =
      std::holds_alternative<tu_ops::vantorin::CustomDim1Broadcast>(fetch_network.broadcast_kind) ? 1 : 0;
  // TensorLoop, IndirectLoop, TableLookUp take 0, 1 and 2 operands: their variant index.
  return custom + static_cast<uint64_t>(fetch_sequencer.fetch_mode.index());
}

uint64_t TensorUnit::block_length() const {
  return 1 + (load_tensor_register_file ? 1 : 0) + (vector_register_file_unit ? 1 : 0) +
         auxiliary_operand_count();
}

template <int G>
void TuCommand<G>::fmt_debug(Formatter& f) const {
  static constexpr std::string_view names[] = {"TuExec", "StoTrf", "StoVrf"};
  f.debug_struct(names[command.index()])
      .field_with("inner", [&](Formatter& g) {
        std::visit([&](const auto& c) {
          using C = std::decay_t<decltype(c.inner)>;
          if constexpr (std::is_same_v<C, CommandTuExec>) {
            g.debug_struct("CommandTuExec").field("stages", c.inner.stages).finish();
          } else {
            g.debug_struct(std::is_same_v<C, CommandStoTrf> ? "CommandStoTrf" : "CommandStoVrf")
                .field("fetch_size", c.inner.fetch_size)
                .finish();
          }
        }, command);
      })
      .finish();
}
template struct TuCommand<1>;
template struct TuCommand<2>;

namespace {
void debug_axes(Formatter& f, const std::vector<ContractionAxis>& axes) {
  auto l = f.debug_list();
  for (const auto& a : axes) {
    l.entry_with([&](Formatter& g) {
      auto s = g.debug_struct("ContractionAxis");
      s.field("kind", a.kind);
      if (a.kind == 2 || a.kind == 9 || a.kind == 12) s.field("sizes", a.sizes);
      if (a.kind == 12) s.field("byte", a.byte);
      s.finish();
    });
  }
  l.finish();
}
}  // namespace

void TuContraction::fmt_debug(Formatter& f) const {
  f.debug_struct("TuContraction")
      .field_with("lhs_axes", [&](Formatter& g) { debug_axes(g, lhs_axes); })
      .field_with("rhs_axes", [&](Formatter& g) { debug_axes(g, rhs_axes); })
      .field_with("output_axes", [&](Formatter& g) { debug_axes(g, output_axes); })
      .finish();
}

npu_utils::HtmlTable TuContraction::table() const {
  npu_utils::HtmlTable t;
  auto add = [&](std::string_view side, const std::vector<ContractionAxis>& axes) {
    for (std::size_t i = 0; i < axes.size(); ++i) {
      t.rows.push_back({{std::string(side) + " " + std::to_string(i), npu_utils::CellAlign::Left},
                        {"kind " + std::to_string(axes[i].kind), npu_utils::CellAlign::Right}});
    }
  };
  add("lhs", lhs_axes);
  add("rhs", rhs_axes);
  add("output", output_axes);
  return t;
}

namespace {
bool total_equal(const pass_ops::PoValue& a, const pass_ops::PoValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_i32()) return a.to_i32() == b.to_i32();
  const float x = a.to_f32(), y = b.to_f32();
  return x == y || (std::isnan(x) && std::isnan(y));
}
}  // namespace

bool pass_ops_equal(const PassOps& a, const PassOps& b) {
  using ConstVectors = std::vector<std::vector<pass_ops::PoValue>>;
  bool equal = true;
  npu_utils::for_each_field(a, [&](const auto& fd, const auto& va) {
    if (!equal) return;
    const auto& vb = fd.get(b);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(va)>, ConstVectors>) {
      equal = va.size() == vb.size();
      for (std::size_t i = 0; equal && i < va.size(); ++i) {
        equal = va[i].size() == vb[i].size();
        for (std::size_t j = 0; equal && j < va[i].size(); ++j) equal = total_equal(va[i][j], vb[i][j]);
      }
    } else {
      equal = va == vb;
    }
  });
  return equal;
}

}  // namespace npu_ir
