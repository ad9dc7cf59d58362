// Text forms of axis operations and the range arithmetic of clipping.
#include "npu_ir_common/axis_operation.h"

#include <cmath>
#include <limits>

#include "npu_ir_common/shape_error.h"
#include "npu_utils/text.h"
#include "shape_math.h"

namespace npu_ir_common {

namespace {
std::string u(uint64_t v) { return std::to_string(v); }
}  // namespace

AxisOperation::AxisOperation() : inner(Pad{}) {}
AxisOperation::AxisOperation(const AxisOperation&) = default;
AxisOperation::AxisOperation(AxisOperation&&) noexcept = default;
AxisOperation& AxisOperation::operator=(const AxisOperation&) = default;
AxisOperation& AxisOperation::operator=(AxisOperation&&) noexcept = default;
AxisOperation::~AxisOperation() = default;
bool operator==(const AxisOperation& a, const AxisOperation& b) { return a.inner == b.inner; }

std::string AxisOperation::to_string() const {
  using Op = AxisOperation;
  return std::visit(
      [](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::Pad>) return "Pad A" + u(op.axis) + " " + u(op.padding);
        else if constexpr (std::is_same_v<T, Op::Split>) return "Split A" + u(op.axis) + " " + u(op.inner_size);
        else if constexpr (std::is_same_v<T, Op::Permute>) return "Permute " + detail::list_text(op.permutation);
        else if constexpr (std::is_same_v<T, Op::Slice>) return "Slice A" + u(op.axis) + " " + u(op.slicing);
        else if constexpr (std::is_same_v<T, Op::Merge>)
          return "Merge A" + u(op.outer_axis) + " A" + u(panic_checked::add<uint64_t>(op.outer_axis, 1)) + " " + u(op.inner_size);
        else if constexpr (std::is_same_v<T, Op::Tile>) return "Tile A" + u(op.axis) + " " + u(op.amount);
        else return "Untile A" + u(op.axis) + " " + u(op.amount);
      },
      inner);
}

std::string AxisOperations::to_string() const {
  std::string s;
  for (const auto& op : inner) s += op.to_string() + " \n";
  return s;
}

std::string Padding::to_string() const {
  return "(T: " + u(top) + ", L: " + u(left) + ", B: " + u(bottom) + ", R: " + u(right) + ")";
}
std::string HeightWidth::to_string() const { return "(H: " + u(height) + ", W: " + u(width) + ")"; }

bool Clipping::is_unbounded() const {
  return min == -std::numeric_limits<double>::infinity() && max == std::numeric_limits<double>::infinity();
}

bool Clipping::contains(const Clipping& o) const { return min <= o.min && o.max <= max; }

Clipping Clipping::intersect(const Clipping& o) const {
  // A NaN bound yields to the other bound.
  double lo = std::isnan(min) ? o.min : std::isnan(o.min) ? min : std::max(min, o.min);
  double hi = std::isnan(max) ? o.max : std::isnan(o.max) ? max : std::min(max, o.max);
  if (!(lo <= hi))
    throw ShapeError("clip_min(" + npu_utils::display_f64(lo) + ") <= clip_max(" + npu_utils::display_f64(hi) + ")");
  return {lo, hi};
}

std::string Clipping::to_string() const {
  return "(Min: " + npu_utils::display_f64(min) + ", Max: " + npu_utils::display_f64(max) + ")";
}

Clipping unbounded_clip_range() {
  return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
}

}  // namespace npu_ir_common
