// Axis labels, axis positions, axis sets, the layout-conversion label and the named orders.
#include "npu_ir_common/axis.h"

#include <array>
#include <mutex>

#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/shape_error.h"
#include "shape_math.h"

namespace npu_ir_common {

namespace {
constexpr std::array<std::string_view, Axis::kCount> kShort = {"W", "H", "C", "N", "G", "Wo", "Ho", "Co", "No", "Go"};
constexpr std::array<std::string_view, Axis::kCount> kLong = {
    "Width", "Height", "Channel", "Batch", "Group", "WidthOuter", "HeightOuter", "ChannelOuter", "BatchOuter",
    "GroupOuter"};
}  // namespace

Axis Axis::from_number(uint64_t n) {
  if (n >= kCount) npu::panic("axis number out of range: " + std::to_string(n));
  return Axis(static_cast<Value>(n));
}

std::string_view Axis::short_name() const { return kShort[number()]; }
std::string_view Axis::long_name() const { return kLong[number()]; }

Axis Axis::parse(std::string_view text) {
  std::string_view t = text;
  if (t.size() == 3) {
    if (t == "H/o") t = "Ho";
    else if (t == "H/i") t = "H";
    else if (t == "C/o") t = "Co";
    else if (t == "C/i") t = "C";
    else throw ShapeError("Invalid axis string: " + std::string(text));
  } else if (t == "G") {
    t = "Go";
  }
  for (uint8_t i = 0; i < kCount; ++i)
    if (kShort[i] == t) return Axis(static_cast<Value>(i));
  throw ShapeError("Invalid axis string: " + std::string(text));
}

std::ostream& operator<<(std::ostream& os, Axis a) { return os << a.short_name(); }

std::vector<Axis> AxisIter::collect() {
  std::vector<Axis> out;
  Axis a;
  while (next(a)) out.push_back(a);
  return out;
}

const std::array<Axis, Axis::kCount>& all_axes() {
  static const std::array<Axis, Axis::kCount> all = [] {
    std::array<Axis, Axis::kCount> r;
    for (uint8_t i = 0; i < Axis::kCount; ++i) r[i] = Axis(static_cast<Axis::Value>(i));
    return r;
  }();
  return all;
}

AxisIndex AxisIndex::try_from(uint64_t v) {
  if (v > 255) throw npu::Error("out of range integral type conversion attempted");
  return AxisIndex(static_cast<uint8_t>(v));
}

AxisSet::AxisSet(std::initializer_list<Axis> axes) : AxisSet() {
  axes_.reserve(axes.size());
  for (Axis a : axes) insert(a);
}
AxisSet::AxisSet(std::span<const Axis> axes) : AxisSet() {
  axes_.reserve(axes.size());
  for (Axis a : axes) insert(a);
}

bool AxisSet::insert(Axis a) {
  if (contains(a)) return false;
  pos_[a.number()] = static_cast<int8_t>(axes_.size());
  axes_.push_back(a);
  return true;
}

Axis AxisSet::at(size_t i) const {
  if (i >= axes_.size())
    npu::panic("index out of bounds: the len is " + std::to_string(axes_.size()) + " but the index is " +
                  std::to_string(i));
  return axes_[i];
}

Axis AxisSet::get(AxisIndex i) const {
  if (i.to_index() >= axes_.size()) throw ShapeError(debug() + " cannot access index " + i.to_string() + ".");
  return axes_[i.to_index()];
}

AxisSet AxisSet::permute(std::span<const uint64_t> perm) const {
  if (perm.size() != axes_.size())
    throw ShapeError(to_string() + " cannot be permuted with " + detail::list_text(perm));
  AxisSet out;
  for (uint64_t p : perm) {
    if (p >= axes_.size()) throw ShapeError(to_string() + " cannot be permuted with " + detail::list_text(perm));
    out.insert(axes_[p]);
  }
  return out;
}

AxisSet AxisSet::select_positions(std::span<const uint64_t> positions) const {
  AxisSet out;
  for (uint64_t p : positions) out.insert(at(p));
  return out;
}

std::vector<uint64_t> AxisSet::permutation_between(const AxisSet& target, const AxisSet& source) {
  bool match = target.len() == source.len();
  for (Axis a : source)
    if (!target.contains(a)) match = false;
  if (!match)
    throw ShapeError("target axis_map(" + target.to_string() + ") is not compatible with " + source.to_string() + ".");
  std::vector<uint64_t> out;
  out.reserve(source.len());
  for (Axis a : source) out.push_back(static_cast<uint64_t>(target.position(a)));
  return out;
}

std::string AxisSet::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < axes_.size(); ++i) {
    if (i) s += ",";
    s += axes_[i].short_name();
  }
  return s + "]";
}

std::ostream& operator<<(std::ostream& os, const AxisSet& s) { return os << s.to_string(); }

// Named orders: each built once under its own guard (function-local statics).
#define NPU_AXIS_ORDER(name, ...)                   \
  const AxisSet& name() {                           \
    static const AxisSet set = [] {                 \
      using A = Axis;                               \
      return AxisSet{__VA_ARGS__};                  \
    }();                                            \
    return set;                                     \
  }
NPU_AXIS_ORDER(AXES_NHWC, A::Batch, A::Height, A::Width, A::Channel)
NPU_AXIS_ORDER(AXES_NCHW, A::Batch, A::Channel, A::Height, A::Width)
NPU_AXIS_ORDER(AXES_NHCW, A::Batch, A::Height, A::Channel, A::Width)
NPU_AXIS_ORDER(AXES_CHWN, A::Channel, A::Height, A::Width, A::Batch)
NPU_AXIS_ORDER(AXES_CNHW, A::Channel, A::Batch, A::Height, A::Width)
NPU_AXIS_ORDER(AXES_NHWGC, A::Batch, A::Height, A::Width, A::Group, A::Channel)
NPU_AXIS_ORDER(AXES_NHGCW, A::Batch, A::Height, A::Group, A::Channel, A::Width)
NPU_AXIS_ORDER(AXES_NGCHW, A::Batch, A::Group, A::Channel, A::Height, A::Width)
NPU_AXIS_ORDER(AXES_LOWERED_ACTIVATION, A::Batch, A::HeightOuter, A::ChannelOuter, A::Height, A::Channel, A::Width)
NPU_AXIS_ORDER(AXES_N_HO_CO_H_W_C, A::Batch, A::HeightOuter, A::ChannelOuter, A::Height, A::Width, A::Channel)
NPU_AXIS_ORDER(AXES_N_HO_CO_C_W_H, A::Batch, A::HeightOuter, A::ChannelOuter, A::Channel, A::Width, A::Height)
NPU_AXIS_ORDER(AXES_N_HO_CO_W_H_C, A::Batch, A::HeightOuter, A::ChannelOuter, A::Width, A::Height, A::Channel)
NPU_AXIS_ORDER(AXES_N_HO_CO_C_H_W, A::Batch, A::HeightOuter, A::ChannelOuter, A::Channel, A::Height, A::Width)
NPU_AXIS_ORDER(AXES_N_HO_CO_W_C_H, A::Batch, A::HeightOuter, A::ChannelOuter, A::Width, A::Channel, A::Height)
NPU_AXIS_ORDER(AXES_N_CO_HO_C_H_W, A::Batch, A::ChannelOuter, A::HeightOuter, A::Channel, A::Height, A::Width)
NPU_AXIS_ORDER(AXES_N_HO_GO_CO_H_W_C, A::Batch, A::HeightOuter, A::GroupOuter, A::ChannelOuter, A::Height, A::Width,
               A::Channel)
NPU_AXIS_ORDER(AXES_N_HO_GO_CO_H_C_W, A::Batch, A::HeightOuter, A::GroupOuter, A::ChannelOuter, A::Height,
               A::Channel, A::Width)
NPU_AXIS_ORDER(AXES_HO_GO_WO_W_H_C, A::HeightOuter, A::GroupOuter, A::WidthOuter, A::Width, A::Height, A::Channel)
NPU_AXIS_ORDER(AXES_HO_GO_CO_NO_WO_W, A::HeightOuter, A::GroupOuter, A::ChannelOuter, A::BatchOuter, A::WidthOuter,
               A::Width)
#undef NPU_AXIS_ORDER

uint64_t AXES_NHWC_NDIM() {
  static const uint64_t n = AXES_NHWC().len();
  return n;
}

std::string detail::quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace npu_ir_common
