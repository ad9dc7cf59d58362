// Dot-product engines of both generations: contraction axes, filter and output layouts, output
// element type and debug texts.
#include <bit>
#include <string>
#include <variant>

#include "checked.h"
#include "dot_product_form.h"

namespace npu_ir::tu_ops {

namespace nc = npu_ir_common;
using nc::ElementKind;
using Contraction = detail::DotProductForm::Contraction;

namespace detail {

namespace {

// Both generations order their contraction variants None, Add, Max, the head's Add carrying `axes`
// and the tail's Add and Max carrying `num_axes`; only the variant names differ.
template <class Engine>
DotProductForm form_of(const Engine& e) {
  // The casts below go by variant position, so the alternatives must stay in the order of the
  // Contraction enumerators. The assertion catches a changed count but not a changed order.
  static_assert(std::variant_size_v<decltype(e.head_contraction_mode)> == 3 &&
                std::variant_size_v<decltype(e.tail_contraction_mode)> == 3);
  DotProductForm f;
  // The form stores pointers into the engine record, so it must not outlive the engine it was made
  // from. The methods below build it from *this and drop it before returning.
  f.input_shape = &e.input_shape;
  f.input_element_type = &e.input_element_type;
  f.filter_element_type = &e.filter_element_type;
  f.head = static_cast<Contraction>(e.head_contraction_mode.index());
  if (const auto* add = std::get_if<1>(&e.head_contraction_mode)) f.head_axes = add->axes;
  f.tail = static_cast<Contraction>(e.tail_contraction_mode.index());
  std::visit(
      [&](const auto& m) {
        // The alternative without num_axes leaves k at its default, so one visitor handles all
        // three without naming the types of either generation.
        if constexpr (requires { m.num_axes; }) f.k = m.num_axes;
      },
      e.tail_contraction_mode);
  f.mac_rows = e.mac_rows;
  return f;
}

}  // namespace

DotProductForm DotProductForm::of(const vantorin::DotProductEngine& e) {
  DotProductForm f = form_of(e);
  // Only this record has an accumulator order; the first-generation form leaves col_major at its
  // default.
  f.col_major = e.acc_major_mode == vantorin::AccMajorMode::ColMajor;
  return f;
}

DotProductForm DotProductForm::of(const ostrel::DotProductEngine& e) {
  DotProductForm f = form_of(e);
  f.first_generation_record = true;
  return f;
}

// A tail maximum over zero axes folds nothing and therefore does not switch the engine to maximum
// mode, whereas a head maximum does so by itself.
bool DotProductForm::max_mode() const { return head == Contraction::Max || (tail == Contraction::Max && k != 0); }

std::vector<std::uint64_t> DotProductForm::head_contraction_axes() const {
  if (head == Contraction::Add) return head_axes;
  if (head == Contraction::None) return {};
  // Positions count within the in-slice axes of the input, before filter_shape() appends the
  // MAC-row axis. The maximum thus takes the last input axis: with three in-slice axes the result
  // is {2}, even when a MAC-row axis follows at position 3.
  const std::uint64_t n = input_shape->in_slice_shape.ndim();
  if (n == 0) throw npu::Error("head contraction by maximum needs an in-slice axis");
  return {n - 1};
}

nc::BufferShape DotProductForm::filter_shape() const {
  nc::BufferShape s = *input_shape;
  // The MAC-row axis goes last among the in-slice axes, just before the tail. The evaluations
  // repeat the input at that same place, so both operands line up. Counts of 0 and 1 add no axis.
  if (mac_rows > 1) s.in_slice_shape.inner.emplace_back(nc::AxisTag::from_label("mac_rows"), mac_rows);
  return s;
}

std::vector<nc::AxisTagSize> DotProductForm::output_tail_shape() const {
  std::vector<nc::AxisTagSize> tail = input_shape->tail_shape.inner;
  if (k > tail.size())
    throw npu::Error("tail contraction over " + std::to_string(k) + " axes exceeds the " +
                     std::to_string(tail.size()) + " tail axes");
  // A tail of sizes {4, 8} with k = 1 keeps {4}. With k = 0 and two values per element it becomes
  // {4, 8, 2}; once k is positive, the two halves are folded together with the last axes and no
  // such axis remains.
  tail.resize(tail.size() - k);
  if (k == 0 && !first_generation_record && input_element_type->values_per_element() == 2)
    tail.emplace_back(nc::AxisTag(), 2);  // the two 4-bit halves of each element
  return tail;
}

std::uint32_t DotProductForm::contraction_shift() const {
  // This early return means a tail without contraction has no shift, even if each element holds
  // two values.
  if (tail == Contraction::None || k == 0) return 0;
  const std::vector<nc::AxisTagSize> all = input_shape->axes();
  if (k > all.size())
    throw npu::Error("tail contraction over " + std::to_string(k) + " axes exceeds the " +
                     std::to_string(all.size()) + " input axes");
  // The group counts values and not elements: two values per element and a last axis of 32 give 64
  // for k = 1, hence a shift of 6. The shift is log2 of the group when that is a power of two.
  std::uint64_t g = input_element_type->values_per_element();
  for (std::size_t i = all.size() - k; i < all.size(); ++i) g = panic_checked::mul<std::uint64_t>(g, all[i].size);
  // countr_zero of 0 would give 64. Refusing it here keeps the shift at 63 or less, which the
  // shift of a 64-bit value in output_shape() needs.
  if (g == 0) throw npu::Error("tail contraction over an empty group");
  return static_cast<std::uint32_t>(std::countr_zero(g));
}

nc::BufferShape DotProductForm::output_shape(const npu_config::Config& config) const {
  // The walk starts from the filter's in-slice axes because these already include the MAC-row
  // axis, which survives into the output.
  nc::TaggedShape in = filter_shape().in_slice_shape;
  const std::vector<std::uint64_t> axes = head_contraction_axes();
  // Removing from the last position to the first relies on increasing positions.
  for (std::size_t i = 1; i < axes.size(); ++i)
    if (axes[i] <= axes[i - 1]) throw npu::Error("head contraction axes should be strictly increasing");
  // Erasing from the back keeps the remaining positions valid. From {a, b, c} with axes {0, 2}, c
  // goes first and then a, leaving {b}; erasing a first would shift c to position 1.
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (*it >= in.inner.size())
      throw npu::Error("head contraction axis " + std::to_string(*it) + " is outside the " +
                       std::to_string(in.inner.size()) + " in-slice axes");
    in.inner.erase(in.inner.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  nc::TaggedShape tail(output_tail_shape());
  const std::uint64_t gat = config.gat_data_width;
  std::uint64_t alignment;
  if (col_major) {
    std::optional<nc::AxisTagSize> row;
    if (mac_rows > 1) {
      if (in.inner.empty()) throw npu::Error("no MAC-row axis left to accumulate column-major");
      // The MAC-row axis is the last in-slice axis, so it is taken off before the tail axes are
      // appended behind the rest. In-slice {a, rows = 8} with tail {t = 4} becomes in-slice {a, t}
      // with tail {rows = 8}, the same order accumulator_order() gives the values.
      row = in.inner.back();
      in.inner.pop_back();
    }
    in.inner.insert(in.inner.end(), tail.inner.begin(), tail.inner.end());
    tail.inner.clear();
    if (row) tail.inner.push_back(*row);
    alignment = gat;
  } else {
    const bool by_mac_width =
        first_generation_record || npu_config::is_ostrel_like(config.architecture_kind());
    // The width is made 64-bit before shifting, since the shift can reach 63. With mac_width 64,
    // shift 5 and gat_data_width 32, w is 2 and the alignment 32. The other branch uses the volume
    // of the contracted tail itself.
    const std::uint64_t w = by_mac_width ? std::uint64_t{config.mac_width} >> contraction_shift() : tail.volume();
    if (gat == 0) throw npu::Error("gat_data_width should not be 0");
    alignment = npu_utils::align_up(w, gat);
  }
  nc::BufferShape out;
  out.partitioning_shape = input_shape->partitioning_shape;
  out.in_slice_shape = std::move(in);
  out.tail_shape = std::move(tail);
  out.tail_shape_alignment = alignment;
  out.check_partitioning_volume_with(config.num_slices);
  return out;
}

nc::ElementType DotProductForm::output_element_type() const {
  // First-generation records give 32-bit integers whatever their input type, so this return comes
  // before the type table, which would refuse some of them.
  if (first_generation_record) return nc::ElementType::new_int32(1.0);
  // Every kind is listed and there is no default, so compilers that warn about unhandled
  // enumerators can point here when a kind is added.
  switch (input_element_type->kind()) {
    case ElementKind::Int8:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4:
      return nc::ElementType::new_int32(1.0);
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      return nc::ElementType::float32();
    case ElementKind::Float32:
    case ElementKind::Uint8:
    case ElementKind::Int32:
    case ElementKind::Int64:
    case ElementKind::Bool:
    case ElementKind::Int4Decoded:
    case ElementKind::Int16:
    case ElementKind::Float16:
      break;
  }
  throw npu::Error("dot-product engine does not support input element type " +
                   std::string(input_element_type->short_name()));
}

}  // namespace detail

namespace {

template <class Engine>
void debug_engine(npu_utils::Formatter& f, const Engine& e) {
  auto s = f.debug_struct("DotProductEngine");
  s.field("input_shape", e.input_shape)
      .field("input_element_type", e.input_element_type)
      .field("filter_shape", e.filter_shape())
      .field("filter_element_type", e.filter_element_type)
      .field("head_contraction_mode", e.head_contraction_mode)
      .field("tail_contraction_mode", e.tail_contraction_mode)
      .field("mac_rows", e.mac_rows);
  // The requires test drops this field for the engine that has no such member, which lets one
  // template print both records.
  if constexpr (requires { e.acc_major_mode; }) s.field("acc_major_mode", e.acc_major_mode);
  // output_shape() throws for records that do not fit together, so it is handed over as a callable
  // and evaluated under debug_or_error instead of before the call.
  s.field_with("output_shape", detail::debug_or_error([&] { return e.output_shape(); }))
      .finish();
}

}  // namespace

// ---- second generation ------------------------------------------------------------------------

namespace vantorin {

using detail::DotProductForm;

// Each accessor rebuilds the form from the current fields. Nothing is cached, so a changed field
// shows in the next call.
std::uint64_t DotProductEngine::tail_num_axes() const { return DotProductForm::of(*this).k; }
bool DotProductEngine::is_max_mode() const { return DotProductForm::of(*this).max_mode(); }
std::vector<std::uint64_t> DotProductEngine::head_contraction_axes() const {
  return DotProductForm::of(*this).head_contraction_axes();
}
nc::BufferShape DotProductEngine::filter_shape() const { return DotProductForm::of(*this).filter_shape(); }
std::vector<nc::AxisTagSize> DotProductEngine::output_tail_shape() const {
  return DotProductForm::of(*this).output_tail_shape();
}
std::uint32_t DotProductEngine::contraction_shift() const { return DotProductForm::of(*this).contraction_shift(); }
nc::BufferShape DotProductEngine::output_shape(const npu_config::Config& config) const {
  return DotProductForm::of(*this).output_shape(config);
}
// The overloads without a configuration read the global one at the time of the call, so their
// result can differ from that of the overload given another configuration.
nc::BufferShape DotProductEngine::output_shape() const { return output_shape(npu_config::global_config()); }
nc::ElementType DotProductEngine::output_element_type() const {
  return DotProductForm::of(*this).output_element_type();
}
nc::Tensor DotProductEngine::calculate(const nc::Buffer& input, const nc::Buffer& filter) const {
  return calculate(input, filter, npu_config::global_config());
}
void DotProductEngine::fmt_debug(npu_utils::Formatter& f) const { debug_engine(f, *this); }

}  // namespace vantorin

// ---- first generation -------------------------------------------------------------------------

namespace ostrel {

using detail::DotProductForm;

std::vector<std::uint64_t> DotProductEngine::head_contraction_axes() const {
  return DotProductForm::of(*this).head_contraction_axes();
}
nc::BufferShape DotProductEngine::filter_shape() const { return DotProductForm::of(*this).filter_shape(); }
nc::BufferShape DotProductEngine::output_shape(const npu_config::Config& config) const {
  return DotProductForm::of(*this).output_shape(config);
}
nc::BufferShape DotProductEngine::output_shape() const { return output_shape(npu_config::global_config()); }
// This constant must stay equal to what DotProductForm::output_element_type() returns for
// first-generation records, because calculate() below labels its result with it.
nc::ElementType DotProductEngine::output_element_type() const { return nc::ElementType::new_int32(1.0); }

nc::Tensor DotProductEngine::calculate(const nc::Buffer& input, const nc::Buffer& filter,
                                       const npu_config::Config& config) const {
  const DotProductForm form = DotProductForm::of(*this);
  nc::BufferShape out_shape = form.output_shape(config);  // checks the record before the operands
  // The integer path is used directly, without a look at the configuration's architecture, unlike
  // in the second-generation engine.
  return detail::dot_product_first_generation(form, input, filter, std::move(out_shape), output_element_type());
}
nc::Tensor DotProductEngine::calculate(const nc::Buffer& input, const nc::Buffer& filter) const {
  return calculate(input, filter, npu_config::global_config());
}
void DotProductEngine::fmt_debug(npu_utils::Formatter& f) const { debug_engine(f, *this); }

}  // namespace ostrel

}  // namespace npu_ir::tu_ops
