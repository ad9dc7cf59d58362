// Tensor-unit contraction: the hardware check, the axis walk, the display text and the node table.
#include "npu_ir/tu_ops/contraction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::tu_ops {

namespace {

using Axes = std::vector<TuContractionAxis>;
using List = Axes TuContraction::*;

// The twelve lists in declaration order with their display names; summed lists carry the arrow.
struct ListInfo {
  std::string_view name;
  List member;
};
// Pointers to members let one loop serve any TuContraction. The entry order fixes the order of
// axes() and of both tables, so moving an entry changes their output.
constexpr std::array<ListInfo, 12> kLists{{
    {"slice", &TuContraction::slice},
    {"gat↓", &TuContraction::gat},
    {"outer_acc", &TuContraction::outer_acc},
    {"acc↓", &TuContraction::acc},
    {"shift_reuse", &TuContraction::shift_reuse},
    {"shift_reuse_acc↓", &TuContraction::shift_reuse_acc},
    {"feed_reuse", &TuContraction::feed_reuse},
    {"feed_reuse_acc↓", &TuContraction::feed_reuse_acc},
    {"mac_rows", &TuContraction::mac_rows},
    {"dpe_reg_tile", &TuContraction::dpe_reg_tile},
    {"dpe_elementwise", &TuContraction::dpe_elementwise},
    {"lat↓", &TuContraction::lat},
}};

using Flag = bool TuContractionAxis::*;

// A flag rule: the check fails when any axis of `lists` has `flag` equal to `bad`.
struct FlagRule {
  std::string_view text;
  Flag flag;
  bool bad;
  // An initializer_list does not own its elements. It works as a member here because kFlagRules is
  // aggregate-initialised at namespace scope, which gives the backing arrays the lifetime of the
  // table.
  std::initializer_list<List> lists;
};

using C = TuContraction;
using A = TuContractionAxis;
// Rules are tried from top to bottom and the first hit supplies the message, so their order
// decides which text a record breaking several rules reports. A list without axes breaks no rule.
const FlagRule kFlagRules[] = {
    {"invalid hadamard axes", &A::is_contraction, true,
     {&C::slice, &C::outer_acc, &C::mac_rows, &C::shift_reuse, &C::feed_reuse, &C::dpe_reg_tile,
      &C::dpe_elementwise}},
    {"invalid contraction axes", &A::is_contraction, false,
     {&C::gat, &C::acc, &C::shift_reuse_acc, &C::feed_reuse_acc, &C::lat}},
    {"input should be tiled", &A::is_input_tile, false, {&C::feed_reuse_acc, &C::mac_rows}},
    {"input should not be tiled", &A::is_input_tile, true,
     {&C::shift_reuse, &C::shift_reuse_acc, &C::dpe_reg_tile, &C::dpe_elementwise, &C::lat}},
    {"filter should be tiled", &A::is_filter_tile, false, {&C::dpe_reg_tile}},
    {"filter should not be tiled", &A::is_filter_tile, true,
     {&C::shift_reuse, &C::shift_reuse_acc, &C::feed_reuse, &C::feed_reuse_acc, &C::mac_rows, &C::dpe_elementwise,
      &C::lat}},
};

// A failed check: its text only; verify() adds the contraction's display as the outer layer.
struct CheckFailure {
  std::string text;
};

// Axis sizes come from the record being checked: an overflow fails the check.
using checked = npu_utils::CheckedArithmetic<CheckFailure>;

// Lists without axes leave the product at 1, so an absent list is neutral in the size checks,
// while a single axis of size 0 makes the whole product 0.
std::uint64_t product(const C& c, std::initializer_list<List> lists) {
  std::uint64_t p = 1;
  for (List l : lists)
    for (const auto& a : c.*l) p = checked::mul<std::uint64_t>(p, a.size);
  return p;
}

// The flag sequence over slice then gat, runs collapsed, must be one of the accepted shapes.
bool valid_broadcast_pattern(const C& c, Flag flag) {
  // Flags 0,0,1,1,0 collapse to the runs 0,1,0 and pass. 1,0,1 is refused because three runs must
  // start with an unset flag, and four or more runs are refused as well. One or two runs pass in
  // either order; no axes at all fails.
  std::vector<bool> runs;
  for (List l : {&C::slice, &C::gat})
    for (const auto& a : c.*l)
      if (runs.empty() || runs.back() != a.*flag) runs.push_back(a.*flag);
  return !runs.empty() && runs.size() <= 3 && (runs.size() < 3 || !runs.front());
}

// The order matters: the row count further down relies on the flag rules having passed, and each
// division relies on the zero test before it.
void run_checks(const C& c, const npu_config::Config& config) {
  for (const auto& rule : kFlagRules) {
    for (List l : rule.lists)
      for (const auto& a : c.*l)
        if (a.*rule.flag == rule.bad) throw CheckFailure{std::string(rule.text)};
  }
  for (Flag flag : {&A::is_input_tile, &A::is_filter_tile}) {
    if (!valid_broadcast_pattern(c, flag)) throw CheckFailure{"invalid broadcasting patterns for input partitioning shape"};
  }
  if (c.shift_reuse.size() + c.shift_reuse_acc.size() > 1) throw CheckFailure{"shift_reuse is at most 1"};
  // Slice and gat axes together must cover the slices exactly; a smaller product is refused just
  // like a larger one.
  if (product(c, {&C::slice, &C::gat}) != config.num_slices) throw CheckFailure{"invalid partitioning axes"};

  const std::uint64_t tail = product(c, {&C::dpe_reg_tile, &C::dpe_elementwise});
  const std::uint64_t lat = product(c, {&C::lat});
  const std::uint32_t bits = c.input_element_type.bit_width();
  // A zero bit width comes from the element type and not from the axes, so it is raised as a
  // Panic, which verify() does not turn into a report.
  if (bits == 0) throw npu::Panic("attempt to divide by zero");
  const std::uint64_t mac_elements = checked::mul<std::uint64_t>(config.mac_width, 8) / bits;
  bool tail_ok;
  if (config.architecture_kind() == npu_config::ArchitectureKind::Vantorin) {
    // With mac_width 64 and 8-bit elements, mac_elements is 64. Without lat axes lat is 1 and the
    // tail must be 32; lat 2 also needs a tail of 32, and lat 4 needs 16. A lat of 0 matches
    // neither side.
    tail_ok = (lat == 1 && tail == mac_elements / 2) || (lat > 1 && checked::mul<std::uint64_t>(tail, lat) == mac_elements);
  } else {
    tail_ok = checked::mul<std::uint64_t>(tail, lat) == mac_elements;
  }
  if (!tail_ok) throw CheckFailure{"invalid tail axes"};

  // Accumulated rows: from the first summed axis of acc, shift_reuse, feed_reuse on, the sizes
  // of the kept axes.
  std::uint64_t rows = 1;
  // The state carries over from one list to the next. Since the flag rules let only acc hold
  // summed axes among these three, rows is the product of shift_reuse and feed_reuse when acc has
  // an axis, and 1 otherwise. For acc {4}, shift_reuse {3} and feed_reuse {5} it is 15.
  bool summing = false;
  for (List l : {&C::acc, &C::shift_reuse, &C::feed_reuse}) {
    for (const auto& a : c.*l) {
      if (a.is_contraction) summing = true;
      else if (summing) rows = checked::mul<std::uint64_t>(rows, a.size);
    }
  }
  const std::uint64_t mac_rows = product(c, {&C::mac_rows});
  if (config.mac_height == 0) throw CheckFailure{"mac_height of the configuration is 0"};
  // The tail check above can accept 0, for example when mac_elements is 0 or when halving 1 rounds
  // down, so this test has to precede the division by tail.
  if (tail == 0) throw CheckFailure{"tail axes have a size product of 0"};
  const std::uint64_t width = config.architecture_id == 1 ? config.int_acc_width : config.mac_width;
  // The larger of two limits counts. With accumulator_size 1024, width 128, tail 32 and mac_height
  // 8 they are 131072 / 32 = 4096 and 8 * 1024 = 8192, so rows times mac_rows may reach 8192.
  const std::uint64_t capacity =
      std::max(checked::mul<std::uint64_t>(config.accumulator_size, width) / tail, checked::mul<std::uint64_t>(config.mac_height, config.accumulator_size));
  if (checked::mul<std::uint64_t>(rows, mac_rows) > capacity) throw CheckFailure{"insufficient accumulator size"};
}

// The five cells of one axis: tag, size and the marks of the operands and the output having it.
std::array<std::string, 5> axis_cells(const TuContractionAxis& a) {
  // The marks are the inverse of the flags: a tiled operand lacks the axis, and a contracted axis
  // is gone from the output. An axis with no flag set shows I, F and O.
  return {a.tag.to_string(), std::to_string(a.size), a.is_input_tile ? "" : "I", a.is_filter_tile ? "" : "F",
          a.is_contraction ? "" : "O"};
}

}  // namespace

void TuContraction::verify(const npu_config::Config& config) const {
  // Only CheckFailure is caught, so other exceptions leave unchanged. The display is built only
  // after a failure, and it must cope with records that did not pass the checks.
  try {
    run_checks(*this, config);
  } catch (const CheckFailure& failure) {
    throw npu_utils::ErrorReport(failure.text).context(npu_utils::display_string(*this));
  }
}

void TuContraction::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_record_debug(f, *this); }

void TuContraction::verify() const { verify(npu_config::global_config()); }

std::vector<TuContractionAxis> TuContraction::axes() const {
  std::vector<TuContractionAxis> out;
  for (const auto& l : kLists) out.insert(out.end(), (this->*l.member).begin(), (this->*l.member).end());
  return out;
}

std::set<npu_ir_common::AxisTag> TuContraction::w_axis_tags() const {
  std::set<npu_ir_common::AxisTag> out;
  for (const auto& l : kLists)
    for (const auto& a : this->*l.member)
      if (a.tag.has_w_suffix()) out.insert(a.tag.base());
  return out;
}

npu_utils::TableRows TuContraction::describe_table() const {
  // The call sits inside decltype and is never evaluated; the row count follows the array size of
  // axis_cells, so a sixth cell would add a row here by itself.
  constexpr std::size_t kBlockRows = std::tuple_size_v<decltype(axis_cells(TuContractionAxis{}))>;
  npu_utils::TableRows grid(1 + kBlockRows);
  for (const auto& l : kLists) {
    const Axes& axes = this->*l.member;
    grid[0].push_back({std::string(l.name)});
    // Blank header cells keep the rows equally long: a list of three axes gives its name and two
    // blanks above three value columns. An empty list still takes one column, with blanks below
    // its name.
    for (std::size_t i = 1; i < axes.size(); ++i) grid[0].push_back({});
    if (axes.empty()) {
      for (std::size_t row = 1; row <= kBlockRows; ++row) grid[row].push_back({});
    }
    for (const auto& a : axes) {
      auto cells = axis_cells(a);
      for (std::size_t row = 0; row < kBlockRows; ++row) grid[row + 1].push_back({std::move(cells[row])});
    }
  }
  return grid;
}

void TuContraction::fmt_display(npu_utils::Formatter& f) const {
  npu_utils::write_display(f, input_element_type);
  f.write('\n');
  npu_utils::write_display(f, filter_element_type);
  f.write('\n');
  f.write(npu_utils::render_table(describe_table(), npu_utils::kThinStyle));
}

npu_utils::HtmlTable TuContraction::table() const {
  using npu_utils::CellAlign;
  npu_utils::HtmlTable t;
  for (const auto& l : kLists) {
    // Unlike describe_table(), this form has one row per axis, repeats the list name in each and
    // leaves out empty lists. The three marks are joined into one cell, such as "IO".
    for (const auto& a : this->*l.member) {
      const auto c = axis_cells(a);
      t.rows.push_back({{std::string(l.name), CellAlign::Left},
                        {c[0], CellAlign::Left},
                        {c[1], CellAlign::Right},
                        {c[2] + c[3] + c[4], CellAlign::Center}});
    }
  }
  return t;
}

}  // namespace npu_ir::tu_ops
