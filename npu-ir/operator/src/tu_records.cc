// The data side of the tensor-unit records: operand counts, texts and tables.
#include "npu_ir/tu_records.h"

#include <cmath>

namespace npu_ir {

using npu_utils::Formatter;

uint64_t TensorUnit::auxiliary_operand_count() const {
  uint64_t k = fetch_network.broadcast_kind == tu::BroadcastKind::CustomDim1Broadcast ? 1 : 0;
  return k + static_cast<uint64_t>(fetch_sequencer.fetch_mode.index());
}

uint64_t TensorUnit::block_length() const {
  return 1 + (load_tensor_register_file ? 1 : 0) + (vector_register_file_unit ? 1 : 0) +
         auxiliary_operand_count();
}

void TensorUnit::fmt_debug(Formatter& f) const {
  auto s = f.debug_struct("TensorUnit");
  s.field_with("fetch_network", [&](Formatter& g) {
    g.debug_struct("FetchNetwork")
        .field_with("broadcast_kind", [&](Formatter& h) { h.write(npu_utils::enum_name(fetch_network.broadcast_kind)); })
        .finish();
  });
  s.field_with("fetch_sequencer", [&](Formatter& g) {
    static constexpr std::string_view names[] = {"TensorLoop", "IndirectLoop", "TableLookUp"};
    g.debug_struct("FetchSequencer")
        .field_with("fetch_mode", [&](Formatter& h) { h.write(names[fetch_sequencer.fetch_mode.index()]); })
        .finish();
  });
  s.field_with("load_tensor_register_file", [&](Formatter& g) {
    g.write(load_tensor_register_file ? "Some(..)" : "None");
  });
  s.field_with("vector_register_file_unit", [&](Formatter& g) {
    g.write(vector_register_file_unit ? "Some(..)" : "None");
  });
  s.finish();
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

bool operator==(const PassScalar& a, const PassScalar& b) {
  if (a.value.index() != b.value.index()) return false;
  if (a.value.index() == 0) return std::get<0>(a.value) == std::get<0>(b.value);
  float x = std::get<1>(a.value), y = std::get<1>(b.value);
  return x == y || (std::isnan(x) && std::isnan(y));
}

void PassScalar::fmt_debug(Formatter& f) const {
  std::visit([&](auto v) { npu_utils::write_debug(f, v); }, value);
}

void PassOps::fmt_debug(Formatter& f) const {
  f.debug_struct("PassOps")
      .field("branches", branches)
      .field("passes", passes)
      .field("output_initial_zero", output_initial_zero)
      .field("is_unique_pass", is_unique_pass)
      .field("const_vectors", const_vectors)
      .finish();
}

void PassOps::fmt_display(Formatter& f) const {
  f.write("branches: ");
  npu_utils::write_debug(f, branches);
  f.write("\npasses: ");
  npu_utils::write_debug(f, passes);
  f.write("\noutput_initial_zero: ");
  npu_utils::write_display(f, output_initial_zero);
  f.write("\nis_unique_pass: ");
  npu_utils::write_display(f, is_unique_pass);
}

npu_utils::HtmlTable PassOps::table() const {
  npu_utils::HtmlTable t;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    t.rows.push_back({{"Pass " + std::to_string(i) + ": " + passes[i], npu_utils::CellAlign::Left}});
  }
  return t;
}

}  // namespace npu_ir
