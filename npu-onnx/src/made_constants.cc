// What a model makes from constants alone when ONNX Runtime makes a session of it: sizes followed
// through the nodes that compute from constants, checked against the made-constant budget.
#include "made_constants.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "constant_nodes.h"
#include "node_order.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/opset_imports.h"
#include "npu_utils/error.h"

namespace npu_onnx {
namespace {

using namespace constant_nodes;

// What check_made_constant_bytes knows of the values computed from constants alone.

// A dim past the 64-bit range (a chain of doublings reaches it soon): products saturate there.
constexpr std::int64_t kPastRange = INT64_MAX;
// The most elements of a computed value whose values are followed: enough for shapes, repeats,
// limits and sizes, few enough that following them costs nothing.
constexpr std::uint64_t kFollowedValues = 4096;

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kPastRange : out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kPastRange : out;
}

// A value's element type, its dims (-1 for an open one; none when not even the rank is known) and,
// for a small numeric value, its elements.
struct Known {
  std::int32_t elem_type = 0;
  std::optional<std::vector<std::int64_t>> dims;
  std::optional<std::vector<double>> values;
  // An unsorted TopK's values: which they are is fixed, their order is not, so only what no order
  // changes follows from them (a ConstantOfShape's count); dims made from them are a count alone.
  bool values_unordered = false, dims_unordered = false;
};

bool fully_known(const Known& k) {
  return k.dims && std::all_of(k.dims->begin(), k.dims->end(), [](std::int64_t d) { return d >= 0; });
}

// The elements a value holds at least (an open dim counts as 1), UINT64_MAX past the range.
std::uint64_t least_elements(const std::vector<std::int64_t>& dims) {
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return 0;
  std::uint64_t n = 1;
  for (std::int64_t d : dims) {
    if (d == kPastRange || __builtin_mul_overflow(n, static_cast<std::uint64_t>(std::max<std::int64_t>(d, 1)), &n)) {
      return UINT64_MAX;
    }
  }
  return n;
}

// A count as a dim, saturated at kPastRange.
std::int64_t dim_of(std::uint64_t count) {
  return count >= static_cast<std::uint64_t>(kPastRange) ? kPastRange : static_cast<std::int64_t>(count);
}

std::uint64_t least_bytes(const Known& k) {
  const std::uint64_t n = least_elements(*k.dims);
  std::uint64_t size = 1;
  if (k.elem_type > 0 && k.elem_type <= ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16) {
    size = std::max<std::uint64_t>(1, ort::element_size(static_cast<ONNXTensorElementDataType>(k.elem_type)));
  }
  std::uint64_t bytes = 0;
  return n == UINT64_MAX || __builtin_mul_overflow(n, size, &bytes) ? UINT64_MAX : bytes;
}

Known known_of(const ValueInfoProto& v) {
  detail::DeclaredTensor d = detail::declared_tensor(v);
  Known k;
  k.elem_type = d.elem_type;
  k.dims = std::move(d.dims);
  return k;
}

template <class T>
std::vector<double> raw_values(const Bytes& raw, std::size_t count) {
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) {
    T v{};
    std::memcpy(&v, raw.data() + k * sizeof(T), sizeof(T));  // little-endian, as the format stores it
    out[k] = static_cast<double>(v);
  }
  return out;
}

template <class T>
std::vector<double> listed_values(const std::vector<T>& list) {
  return std::vector<double>(list.begin(), list.end());
}

}  // namespace

std::optional<std::vector<double>> numeric_values(const TensorProto& t) {
  if (t.data_location == DataLocation::External || t.segment) return std::nullopt;
  const std::uint64_t count = least_elements(t.dims);
  if (std::any_of(t.dims.begin(), t.dims.end(), [](std::int64_t d) { return d < 0; }) || count > kFollowedValues) {
    return std::nullopt;
  }
  const auto type = static_cast<DataType>(t.data_type);
  const bool raw = !t.raw_data.empty();
  std::optional<std::vector<double>> out;
  auto from = [&]<class R, class L>(const std::vector<L>& list) {
    if (raw ? t.raw_data.size() == count * sizeof(R) : list.size() == count) {
      out = raw ? raw_values<R>(t.raw_data, count) : listed_values(list);
    }
  };
  if (type == DataType::Float) from.operator()<float>(t.float_data);
  else if (type == DataType::Double) from.operator()<double>(t.double_data);
  else if (type == DataType::Int64) from.operator()<std::int64_t>(t.int64_data);
  else if (type == DataType::Int32) from.operator()<std::int32_t>(t.int32_data);
  else if (type == DataType::Int16) from.operator()<std::int16_t>(t.int32_data);
  else if (type == DataType::Int8) from.operator()<std::int8_t>(t.int32_data);
  else if (type == DataType::Uint8 || type == DataType::Bool) from.operator()<std::uint8_t>(t.int32_data);
  else if (type == DataType::Uint16) from.operator()<std::uint16_t>(t.int32_data);
  else if (type == DataType::Uint32) from.operator()<std::uint32_t>(t.uint64_data);
  else if (type == DataType::Uint64) from.operator()<std::uint64_t>(t.uint64_data);
  return out;
}

namespace {

Known known_of(const TensorProto& t, bool constant) {
  return Known{t.data_type, t.dims, constant ? numeric_values(t) : std::nullopt};
}

bool integer_type(std::int32_t type) {
  const auto t = static_cast<DataType>(type);
  return t != DataType::Float && t != DataType::Double && t != DataType::Float16 && t != DataType::Bfloat16;
}

// Two dims broadcast as ONNX broadcasts them (from the right; an open dim stays open unless the other is
// more than 1); none when they do not broadcast.
std::optional<std::vector<std::int64_t>> broadcast(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out(std::max(a.size(), b.size()));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int64_t x = k < a.size() ? a[a.size() - 1 - k] : 1, y = k < b.size() ? b[b.size() - 1 - k] : 1;
    std::int64_t& d = out[out.size() - 1 - k];
    if (x == 1 || x == y) d = y;
    else if (y == 1) d = x;
    else if (x < 0 || y < 0) d = std::max(x, y) > 1 ? std::max(x, y) : -1;
    else return std::nullopt;
  }
  return out;
}

// The values of a node's input, or none.
const std::vector<double>* values_at(const std::vector<const Known*>& in, std::size_t i) {
  return i < in.size() && in[i] && in[i]->values && !in[i]->values_unordered ? &*in[i]->values : nullptr;
}

const std::vector<std::int64_t>* dims_at(const std::vector<const Known*>& in, std::size_t i) {
  return i < in.size() && in[i] && in[i]->dims && !in[i]->dims_unordered ? &*in[i]->dims : nullptr;
}

// An axis counted from the back when negative; none out of [0, rank).
std::optional<std::size_t> axis_in(std::int64_t axis, std::size_t rank) {
  if (axis < 0) axis += static_cast<std::int64_t>(rank);
  if (axis < 0 || axis >= static_cast<std::int64_t>(rank)) return std::nullopt;
  return static_cast<std::size_t>(axis);
}

std::vector<std::int64_t> whole(const std::vector<double>& values) {
  std::vector<std::int64_t> out;
  for (double v : values) {
    // A NaN (a Range of infinities) counts nothing.
    out.push_back(std::isnan(v) ? 0 : v >= 9.2e18 ? kPastRange : v <= -9.2e18 ? -kPastRange : static_cast<std::int64_t>(v));
  }
  return out;
}

// Axes from an attribute (older opsets) or from the input at `position`.
std::optional<std::vector<std::int64_t>> axes_of(const NodeProto& n, const std::vector<const Known*>& in, std::size_t position) {
  if (const AttributeProto* a = attribute(n, "axes")) return a->ints;
  if (const auto* v = values_at(in, position)) return whole(*v);
  if (position < n.input.size() && !n.input[position].empty()) return std::nullopt;
  return std::vector<std::int64_t>{};
}

constexpr std::string_view kSameShape[] = {"Identity", "Cast", "Neg", "Abs", "Floor", "Ceil", "Round", "Relu", "Sigmoid",
                                           "Tanh", "Exp", "Log", "Sqrt", "Reciprocal", "Sign", "Not", "Erf", "Softmax",
                                           "LogSoftmax", "CumSum", "EyeLike", "IsNaN", "IsInf", "Clip", "LeakyRelu"};
constexpr std::string_view kBroadcast[] = {"Add", "Sub", "Mul", "Div", "Mod", "Pow", "Max", "Min", "Sum", "Mean", "And",
                                           "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
                                           "BitShift", "Where", "PRelu"};
constexpr std::string_view kComparisons[] = {"And", "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual",
                                             "GreaterOrEqual", "Not", "IsNaN", "IsInf"};

// The operators whose output holds as many elements as their first input.
constexpr std::string_view kKeepCount[] = {"Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose"};

bool one_of(std::string_view op, std::span<const std::string_view> ops) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The values of an element-wise operator on two inputs of known values (the same count, or one
// of them a single value).
std::optional<std::vector<double>> elementwise(const std::string& op, const std::vector<double>& a,
                                               const std::vector<double>& b, std::uint64_t count, bool integer) {
  if ((a.size() != count && a.size() != 1) || (b.size() != count && b.size() != 1)) return std::nullopt;
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double x = a[a.size() == 1 ? 0 : k], y = b[b.size() == 1 ? 0 : k];
    if (op == "Add") out[k] = x + y;
    else if (op == "Sub") out[k] = x - y;
    else if (op == "Mul") out[k] = x * y;
    else if (op == "Div" && y != 0) out[k] = integer ? std::trunc(x / y) : x / y;
    else if (op == "Max") out[k] = std::max(x, y);
    else if (op == "Min") out[k] = std::min(x, y);
    else return std::nullopt;
  }
  return out;
}

// What the node's first output holds, from what its inputs hold, as the operator defines it; none
// for operators not followed here (inference's types stand for them).
std::optional<Known> computed(const NodeProto& n, const std::vector<const Known*>& in, std::int64_t opset) {
  if (!is_default_domain(n.domain)) return std::nullopt;
  const std::string& op = n.op_type;
  const std::vector<std::int64_t>* d0 = dims_at(in, 0);
  const std::vector<double>* v0 = values_at(in, 0);
  Known out;
  out.elem_type = !in.empty() && in[0] ? in[0]->elem_type : 0;
  auto int_attr_or = [&](const char* name, std::int64_t fallback) {
    const AttributeProto* a = attribute(n, name);
    return a ? a->i : fallback;
  };
  if (op == "Shape" || op == "Size") {
    if (!d0 || !fully_known(*in[0])) return std::nullopt;
    const std::optional<TensorProto> value = shape_value(n, *d0);
    if (!value) return std::nullopt;
    return Known{static_cast<std::int32_t>(DataType::Int64), value->dims, listed_values(value->int64_data)};
  }
  if (op == "ConstantOfShape") {
    // A shape in no fixed order still gives the count, all the budget needs.
    if (in.empty() || !in[0] || !in[0]->values) return std::nullopt;
    const AttributeProto* value = attribute(n, "value");
    out.elem_type = value && value->t ? value->t->data_type : static_cast<std::int32_t>(DataType::Float);
    out.dims = whole(*in[0]->values);
    out.dims_unordered = in[0]->values_unordered;
  } else if (op == "Range") {
    const std::vector<double>*start = values_at(in, 0), *limit = values_at(in, 1), *delta = values_at(in, 2);
    if (!start || !limit || !delta || start->size() != 1 || limit->size() != 1 || delta->size() != 1 || (*delta)[0] == 0) {
      return std::nullopt;
    }
    const double count = std::max(std::ceil(((*limit)[0] - (*start)[0]) / (*delta)[0]), 0.0);
    out.dims = whole({count});
    if (count <= static_cast<double>(kFollowedValues)) {
      out.values.emplace();
      for (std::int64_t k = 0; k < (*out.dims)[0]; ++k) out.values->push_back((*start)[0] + static_cast<double>(k) * (*delta)[0]);
    }
    return out;
  } else if (!d0) {
    return std::nullopt;
  } else if (one_of(op, kSameShape)) {
    out.dims = *d0;
    if (op == "Cast") out.elem_type = static_cast<std::int32_t>(int_attr_or("to", 0));
    if (one_of(op, kComparisons)) out.elem_type = static_cast<std::int32_t>(DataType::Bool);
    if (v0 && (op == "Identity" || op == "Cast" || op == "Neg" || op == "Abs")) {
      out.values = *v0;
      for (double& v : *out.values) {
        if (op == "Neg") v = -v;
        if (op == "Abs") v = std::abs(v);
        if (op == "Cast" && integer_type(out.elem_type)) v = std::trunc(v);
      }
    }
  } else if (one_of(op, kBroadcast)) {
    std::vector<std::int64_t> dims = *d0;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const std::vector<std::int64_t>* d = dims_at(in, i);
      if (!d) return std::nullopt;
      const auto b = broadcast(dims, *d);
      if (!b) return std::nullopt;
      dims = *b;
    }
    out.dims = std::move(dims);
    if (op == "Where" && in.size() > 1 && in[1]) out.elem_type = in[1]->elem_type;
    if (one_of(op, kComparisons)) out.elem_type = static_cast<std::int32_t>(DataType::Bool);
    const std::vector<double>* v1 = values_at(in, 1);
    if (in.size() == 2 && v0 && v1 && fully_known(out)) {
      out.values = elementwise(op, *v0, *v1, least_elements(*out.dims), integer_type(out.elem_type));
    }
    return out;
  } else if (op == "Expand" || op == "Tile") {
    const std::vector<double>* v1 = values_at(in, 1);
    if (!v1) return std::nullopt;
    const std::vector<std::int64_t> operand = whole(*v1);
    if (op == "Expand") {
      out.dims = broadcast(*d0, operand);
    } else if (operand.size() == d0->size()) {
      out.dims.emplace();
      for (std::size_t k = 0; k < operand.size(); ++k) out.dims->push_back((*d0)[k] < 0 ? -1 : saturating_mul((*d0)[k], operand[k]));
    }
  } else if (op == "Concat") {
    const auto axis = axis_in(int_attr_or("axis", 0), d0->size());
    if (!axis) return std::nullopt;
    std::vector<std::int64_t> dims = *d0;
    bool with_values = true;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const std::vector<std::int64_t>* d = dims_at(in, i);
      if (!d || d->size() != dims.size()) return std::nullopt;
      dims[*axis] = dims[*axis] < 0 || (*d)[*axis] < 0 ? -1 : saturating_add(dims[*axis], (*d)[*axis]);
    }
    out.dims = std::move(dims);
    if (least_elements(*out.dims) <= kFollowedValues) {
      out.values.emplace();
      for (std::size_t i = 0; i < in.size() && with_values; ++i) {
        const std::vector<double>* v = values_at(in, i);
        with_values = v && in[i]->dims->size() == 1;
        if (with_values) out.values->insert(out.values->end(), v->begin(), v->end());
      }
      if (!with_values) out.values.reset();
    }
  } else if (op == "Reshape") {
    const std::vector<double>* v1 = values_at(in, 1);
    if (!v1) return std::nullopt;
    std::vector<std::int64_t> dims = whole(*v1);
    const bool allow_zero = int_attr_or("allowzero", 0) != 0;
    std::int64_t rest = -1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
      if (dims[k] == 0 && !allow_zero) dims[k] = k < d0->size() ? (*d0)[k] : -1;
      if (dims[k] == -1 && rest < 0 && fully_known(*in[0])) rest = static_cast<std::int64_t>(k);
    }
    if (rest >= 0) {
      std::vector<std::int64_t> others = dims;
      others.erase(others.begin() + rest);
      const std::uint64_t all = least_elements(*d0), each = least_elements(others);
      const bool open = std::any_of(others.begin(), others.end(), [](std::int64_t d) { return d < 0; });
      dims[static_cast<std::size_t>(rest)] = open || each == 0 || (each == UINT64_MAX && all != UINT64_MAX) ? -1
                                                                                                : dim_of(all / each);
    }
    out.dims = std::move(dims);
    out.values = in[0]->values;
  } else if (op == "Unsqueeze" || op == "Squeeze") {
    const auto axes = axes_of(n, in, 1);
    if (!axes) return std::nullopt;
    std::vector<std::int64_t> dims = *d0;
    if (op == "Unsqueeze") {
      const std::size_t rank = dims.size() + axes->size();
      std::vector<bool> inserted(rank, false);
      for (std::int64_t a : *axes) {
        const auto at = axis_in(a, rank);
        if (!at) return std::nullopt;
        inserted[*at] = true;
      }
      dims.clear();
      std::size_t next = 0;
      for (std::size_t k = 0; k < rank; ++k) dims.push_back(inserted[k] ? 1 : next < d0->size() ? (*d0)[next++] : 1);
    } else {
      std::vector<bool> removed(dims.size(), axes->empty());
      for (std::int64_t a : *axes) {
        const auto at = axis_in(a, dims.size());
        if (!at) return std::nullopt;
        removed[*at] = true;
      }
      dims.clear();
      for (std::size_t k = 0; k < d0->size(); ++k) {
        if (!removed[k] || (axes->empty() && (*d0)[k] != 1)) dims.push_back((*d0)[k]);
      }
    }
    out.dims = std::move(dims);
    out.values = in[0]->values;
  } else if (op == "Transpose") {
    std::vector<std::int64_t> perm;
    if (const AttributeProto* a = attribute(n, "perm")) perm = a->ints;
    for (std::size_t k = 0; perm.empty() && k < d0->size(); ++k) perm.insert(perm.begin(), static_cast<std::int64_t>(k));
    if (perm.size() != d0->size()) return std::nullopt;
    out.dims.emplace();
    for (std::int64_t p : perm) {
      const auto at = axis_in(p, d0->size());
      if (!at) return std::nullopt;
      out.dims->push_back((*d0)[*at]);
    }
    if (d0->size() <= 1) out.values = in[0]->values;
  } else if (op == "Flatten") {
    const auto axis = axis_in(int_attr_or("axis", 1), d0->size() + 1);
    if (!axis) return std::nullopt;
    const std::vector<std::int64_t> front(d0->begin(), d0->begin() + static_cast<std::ptrdiff_t>(*axis)),
        back(d0->begin() + static_cast<std::ptrdiff_t>(*axis), d0->end());
    auto joined = [](const std::vector<std::int64_t>& dims) {
      const std::uint64_t n = least_elements(dims);
      const bool open = std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; });
      return open && n != 0 ? std::int64_t{-1} : dim_of(n);
    };
    out.dims = std::vector<std::int64_t>{joined(front), joined(back)};
    out.values = in[0]->values;
  } else if (op == "Pad") {
    std::optional<std::vector<std::int64_t>> pads;
    if (opset < 11) {
      if (const AttributeProto* a = attribute(n, "pads")) pads = a->ints;
    } else if (const auto* v = values_at(in, 1)) {
      pads = whole(*v);
    }
    if (!pads || pads->size() != 2 * d0->size() || (in.size() > 3 && n.input[3] != "")) return std::nullopt;
    out.dims = *d0;
    for (std::size_t k = 0; k < d0->size(); ++k) {
      const std::int64_t d = saturating_add(saturating_add((*d0)[k], (*pads)[k]), (*pads)[k + d0->size()]);
      (*out.dims)[k] = (*d0)[k] < 0 ? -1 : std::max<std::int64_t>(d, 0);
    }
  } else if (op == "Resize" || op == "Upsample") {
    // Sizes when given, else each dim times its scale, rounded down.
    const std::vector<double>* sizes = op == "Resize" && opset >= 11 ? values_at(in, 3) : nullptr;
    const std::vector<double>* scales = values_at(in, op == "Resize" && opset >= 11 ? 2 : 1);
    std::vector<double> scale_list;
    if (op == "Upsample" && opset < 9) {
      if (const AttributeProto* a = attribute(n, "scales")) scale_list.assign(a->floats.begin(), a->floats.end());
      scales = &scale_list;
    }
    if (sizes && sizes->size() == d0->size()) {
      out.dims = whole(*sizes);
    } else if (scales && scales->size() == d0->size()) {
      out.dims.emplace();
      for (std::size_t k = 0; k < d0->size(); ++k) {
        const double d = std::floor(static_cast<double>((*d0)[k]) * (*scales)[k]);
        out.dims->push_back((*d0)[k] < 0 ? -1 : whole({d})[0]);
      }
    }
  } else if (op == "OneHot") {
    const std::vector<double>* depth = values_at(in, 1);
    if (!depth || depth->size() != 1) return std::nullopt;
    std::vector<std::int64_t> dims = *d0;
    const auto axis = axis_in(int_attr_or("axis", -1), dims.size() + 1);
    if (!axis) return std::nullopt;
    dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(*axis), whole(*depth)[0]);
    out.dims = std::move(dims);
    if (in.size() > 2 && in[2]) out.elem_type = in[2]->elem_type;
  } else if (op == "Slice") {
    std::optional<std::vector<std::int64_t>> starts, ends, axes, steps;
    if (opset < 10) {
      if (const AttributeProto* a = attribute(n, "starts")) starts = a->ints;
      if (const AttributeProto* a = attribute(n, "ends")) ends = a->ints;
      axes = axes_of(n, in, n.input.size());
    } else {
      if (const auto* v = values_at(in, 1)) starts = whole(*v);
      if (const auto* v = values_at(in, 2)) ends = whole(*v);
      axes = axes_of(n, in, 3);
      if (const auto* v = values_at(in, 4)) steps = whole(*v);
      else if (n.input.size() <= 4 || n.input[4].empty()) steps.emplace();
    }
    if (!starts || !ends || !axes || !steps || ends->size() != starts->size() ||
        (!axes->empty() && axes->size() != starts->size()) || (!steps->empty() && steps->size() != starts->size())) {
      return std::nullopt;
    }
    out.dims = *d0;
    std::vector<std::int64_t> picked;  // of a 1-D value's elements, when they are known
    for (std::size_t k = 0; k < starts->size(); ++k) {
      const auto axis = axis_in(axes->empty() ? static_cast<std::int64_t>(k) : (*axes)[k], d0->size());
      const std::int64_t step = steps->empty() ? 1 : (*steps)[k];
      if (!axis || step == 0) return std::nullopt;
      const std::int64_t d = (*d0)[*axis];
      if (d <= 0) {
        (*out.dims)[*axis] = d;
        continue;
      }
      auto from_back = [d](std::int64_t v) { return v < 0 ? saturating_add(v, d) : v; };
      const std::int64_t first = std::clamp<std::int64_t>(from_back((*starts)[k]), 0, step > 0 ? d : d - 1);
      const std::int64_t last = std::clamp<std::int64_t>(from_back((*ends)[k]), step > 0 ? 0 : -1, step > 0 ? d : d - 1);
      const std::int64_t span = step > 0 ? last - first : first - last, stride = step > 0 ? step : -step;
      (*out.dims)[*axis] = span <= 0 ? 0 : 1 + (span - 1) / stride;
      const bool listed = v0 && d0->size() == 1 && v0->size() == static_cast<std::uint64_t>(d);
      for (std::int64_t i = first; listed && (step > 0 ? i < last : i > last);) {
        picked.push_back(i);
        if (__builtin_add_overflow(i, step, &i)) break;
      }
    }
    if (v0 && d0->size() == 1 && starts->size() == 1 && fully_known(out)) {
      out.values.emplace();
      for (std::int64_t i : picked) out.values->push_back((*v0)[static_cast<std::size_t>(i)]);
      if (out.values->size() != static_cast<std::uint64_t>((*out.dims)[0])) out.values.reset();
    }
  } else if (op == "Gather") {
    const std::vector<std::int64_t>* d1 = dims_at(in, 1);
    const auto axis = axis_in(int_attr_or("axis", 0), d0->size());
    if (!d1 || !axis) return std::nullopt;
    std::vector<std::int64_t> dims(d0->begin(), d0->begin() + static_cast<std::ptrdiff_t>(*axis));
    dims.insert(dims.end(), d1->begin(), d1->end());
    dims.insert(dims.end(), d0->begin() + static_cast<std::ptrdiff_t>(*axis) + 1, d0->end());
    out.dims = std::move(dims);
    const std::vector<double>* v1 = values_at(in, 1);
    if (v0 && v1 && d0->size() == 1) {
      out.values.emplace();
      for (std::int64_t i : whole(*v1)) {
        const std::int64_t at = i < 0 ? saturating_add(i, static_cast<std::int64_t>(v0->size())) : i;
        if (at < 0 || at >= static_cast<std::int64_t>(v0->size())) return out.values.reset(), out;
        out.values->push_back((*v0)[static_cast<std::size_t>(at)]);
      }
    }
  } else if (op == "TopK") {
    // A shape picked from a list of candidates: without following it, the ConstantOfShape it feeds
    // went uncounted, and a session made what the budget refuses (1 GiB took 16 s and 4 GB).
    const std::vector<double>* k_values = opset >= 10 ? values_at(in, 1) : nullptr;
    const AttributeProto* k_attribute = opset < 10 ? attribute(n, "k") : nullptr;
    const auto axis = axis_in(int_attr_or("axis", -1), d0->size());
    if (!axis || (!k_attribute && (!k_values || k_values->size() != 1))) return std::nullopt;
    const double k = k_attribute ? static_cast<double>(k_attribute->i) : (*k_values)[0];
    if (!(k >= 0 && k < static_cast<double>(kPastRange))) return std::nullopt;  // 2^63 itself does not convert
    // More than the axis holds is inference's refusal to say ("Axis has less than the requested k
    // elements"), not a size to count.
    if ((*d0)[*axis] >= 0 && k > static_cast<double>((*d0)[*axis])) return std::nullopt;
    out.dims = *d0;
    (*out.dims)[*axis] = static_cast<std::int64_t>(k);
    // The values where none is NaN: the k largest (or smallest) are the same values whatever
    // `sorted` says, which only fixes their order.
    if (v0 && d0->size() == 1 && k <= static_cast<double>(v0->size()) &&
        std::none_of(v0->begin(), v0->end(), [](double v) { return std::isnan(v); })) {
      std::vector<double> ordered = *v0;
      if (int_attr_or("largest", 1) != 0) std::sort(ordered.begin(), ordered.end(), std::greater<double>());
      else std::sort(ordered.begin(), ordered.end());
      ordered.resize(static_cast<std::size_t>(k));
      out.values = std::move(ordered);
      out.values_unordered = int_attr_or("sorted", 1) == 0 && k > 1;
    }
  } else {
    return std::nullopt;
  }
  if (!out.dims) return std::nullopt;
  // A view of values in no fixed order holds them in none either.
  if (out.values && one_of(op, kKeepCount)) out.values_unordered = in[0]->values_unordered;
  return out;
}

// A knowledge of a value from its own computation, completed by inference's: dims this check
// computed stand (inference's may have wrapped past the 64-bit range), else inference's fixed ones.
Known merged(std::optional<Known> own, const Known* typed) {
  if (!own) return typed ? *typed : Known{};
  if (typed && own->elem_type == 0) own->elem_type = typed->elem_type;
  if (typed && (!fully_known(*own) || own->dims_unordered) && fully_known(*typed)) {
    own->dims = typed->dims;
    own->dims_unordered = false;
  }
  if (typed && !own->dims) own->dims = typed->dims;
  return *own;
}

std::int64_t default_opset(const ModelProto& model) {
  const std::int64_t opset = default_domain_opset(model);
  return opset != 0 ? opset : 1;  // none imported: ONNX's first
}

// A node that makes values from constants alone, the bytes it makes, and where it sits ("" in the
// main graph, else " in the then_branch of node 'if' (If)" and so on outwards).
struct MadeBy {
  const NodeProto* node;
  std::uint64_t bytes;
  std::string where;
};

// One walk over the main graph and every graph its nodes hold (If branches, Loop and Scan bodies),
// each once, in ONNX Runtime's order: a session folds a held graph's nodes when it reaches the
// node that holds it, reading the constants of every scope around it (the main graph's values
// computed before that node included). It finds the nodes whose outputs a session computes from
// constants alone (and the import makes constants), with the bytes each makes: every output of
// more elements than all the values its node reads together (a ConstantOfShape's whatever its
// count), the values a model's few bytes amplify; and every large output not taken from the
// model's own values at no more elements than they hold (a chain of Concat, Add or Cast nodes
// each writing as much as it reads, from a value made before it), which a session holds besides.
class Walk {
 public:
  explicit Walk(const ModelProto& model) : opset_(default_opset(model)) {
    const GraphProto& g = *model.graph;
    for (const auto* list : {&g.input, &g.value_info, &g.output}) {
      for (const ValueInfoProto& v : *list) typed_.emplace(v.name, known_of(v));
    }
    constant_ = initializer_constants(model);
    for (const TensorProto& t : g.initializer) {
      const bool c = constant_.count(t.name) > 0;
      known_[t.name] = known_of(t, c);
      if (c) held_.insert(t.name);
    }
    nodes(g, "", "", 0);
  }

  std::vector<MadeBy> made;
  // The text refusing a graph nested past kGraphNestingLimit, which ends the walk.
  std::optional<std::string> too_deep;

 private:
  // What a graph's names shadowed of the scopes around it, put back when the walk leaves it.
  struct Saved {
    std::string name;
    std::optional<Known> typed, known;
    bool constant, held;
  };

  const Known* lookup(const std::string& name) const {
    if (const auto k = known_.find(name); k != known_.end()) return &k->second;
    if (const auto t = typed_.find(name); t != typed_.end()) return &t->second;
    return nullptr;
  }

  static std::optional<Known> find(const std::unordered_map<std::string, Known>& map, const std::string& name) {
    const auto at = map.find(name);
    return at == map.end() ? std::nullopt : std::optional<Known>(at->second);
  }

  // Notes what `name` held before a nested graph's first change to it (each name once per graph).
  void save(const std::string& name, std::vector<Saved>& saved, Names& seen) {
    if (!seen.insert(name).second) return;
    saved.push_back({name, find(typed_, name), find(known_, name), constant_.count(name) > 0, held_.count(name) > 0});
  }

  // A graph held by a node, at `level` (the main graph's nodes hold level 1): its inputs are no
  // constants (a Loop's iteration and carried values, a Scan's slices), its initializers are.
  void held_graph(const GraphProto& g, const std::string& where, const std::string& outermost, std::size_t level) {
    std::vector<Saved> saved;
    Names seen, inputs;
    for (const auto* list : {&g.input, &g.value_info, &g.output}) {
      for (const ValueInfoProto& v : *list) {
        if (seen.count(v.name)) continue;
        save(v.name, saved, seen);
        typed_[v.name] = known_of(v);
      }
    }
    for (const ValueInfoProto& v : g.input) {
      inputs.insert(v.name);
      known_.erase(v.name);
      constant_.erase(v.name);
      held_.erase(v.name);
    }
    for (const TensorProto& t : g.initializer) {
      if (inputs.count(t.name)) continue;
      save(t.name, saved, seen);
      known_[t.name] = known_of(t, true);
      constant_.insert(t.name);
      held_.insert(t.name);
    }
    nodes(g, where, outermost, level, &saved, &seen);
    for (auto s = saved.rbegin(); s != saved.rend(); ++s) {
      auto put = [&](std::unordered_map<std::string, Known>& map, std::optional<Known>& v) {
        if (v) map[s->name] = std::move(*v);
        else map.erase(s->name);
      };
      put(typed_, s->typed);
      put(known_, s->known);
      auto flag = [&](Names& set, bool on) {
        if (on) set.insert(s->name);
        else set.erase(s->name);
      };
      flag(constant_, s->constant);
      flag(held_, s->held);
    }
  }

  void nodes(const GraphProto& g, const std::string& where, const std::string& outermost, std::size_t level,
             std::vector<Saved>* saved = nullptr, Names* seen = nullptr) {
    for (std::size_t i : sorted_nodes(g)) {
      const NodeProto& n = g.node[i];
      if (holds_graph(n)) {
        const std::string holder = node_text(n);
        for (const AttributeProto& a : n.attribute) {
          std::vector<const GraphProto*> graphs;
          if (a.g) graphs.push_back(&*a.g);
          for (const GraphProto& h : a.graphs) graphs.push_back(&h);
          for (const GraphProto* h : graphs) {
            if (level + 1 > kGraphNestingLimit) {
              too_deep = holder + " holds a graph nested " + std::to_string(level + 1) + " levels deep" +
                         (level == 0 ? "" : " (within " + outermost + " of the main graph)") + ", more than the " +
                         std::to_string(kGraphNestingLimit) +
                         " levels of If, Loop and Scan graphs a model may nest (ONNX Runtime's time to make a session "
                         "doubles with each level): nest fewer of them inside one another, or move the inner ones' work "
                         "out to the graph around them";
              return;
            }
            held_graph(*h, " in the " + a.name + " of " + holder + where, level == 0 ? holder : outermost, level + 1);
            if (too_deep) return;
          }
        }
        continue;  // the holder itself runs with each run
      }
      node(n, where, saved, seen);
    }
  }

  void node(const NodeProto& n, const std::string& where, std::vector<Saved>* saved, Names* seen) {
    if (!computed_once(n)) return;
    const bool shaped = (n.op_type == "Shape" || n.op_type == "Size") && n.input.size() == 1 && lookup(n.input[0]) &&
                        fully_known(*lookup(n.input[0]));
    if (!shaped && !std::all_of(n.input.begin(), n.input.end(),
                                [&](const std::string& in) { return in.empty() || constant_.count(in); })) {
      return;
    }
    std::vector<const Known*> in;
    for (const std::string& name : n.input) in.push_back(name.empty() ? nullptr : lookup(name));
    std::optional<Known> first;
    if (n.op_type == "Constant" && n.attribute.size() == 1 && n.attribute[0].name == "value" && n.attribute[0].t) {
      first = known_of(*n.attribute[0].t, true);  // a weight, read in place
    } else if (const std::optional<TensorProto> value = constant_value(n)) {
      first = known_of(*value, true);
    } else if (n.op_type != "Constant") {
      first = computed(n, in, opset_);
    }
    // The elements the node reads, each value once (a Concat of a value with itself doubles it),
    // and of those the model's own values (or what follows from them at no more elements).
    std::uint64_t read_elements = 0, held_elements = 0;
    Names read;
    auto add = [](std::uint64_t& sum, std::uint64_t n) { sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n; };
    for (const std::string& name : n.input) {
      if (name.empty() || !read.insert(name).second) continue;
      const Known* k = lookup(name);
      const std::uint64_t elements = k && k->dims ? least_elements(*k->dims) : 1;
      add(read_elements, elements);
      if (held_.count(name)) add(held_elements, elements);
    }
    std::uint64_t bytes = 0;
    bool makes = false;
    for (std::size_t k = 0; k < n.output.size(); ++k) {
      const std::string& o = n.output[k];
      if (o.empty()) continue;
      if (saved) save(o, *saved, *seen);
      const auto t = typed_.find(o);
      const Known& value = known_[o] = merged(k == 0 ? first : std::nullopt, t == typed_.end() ? nullptr : &t->second);
      constant_.insert(o);
      if (n.op_type == "Constant" || !value.dims) {  // in the model already, or of no known size: nothing known made
        held_.insert(o);
        continue;
      }
      const std::uint64_t elements = least_elements(*value.dims);
      const bool from_held = n.op_type != "ConstantOfShape" && elements <= held_elements;
      if (from_held) held_.insert(o);
      // A ConstantOfShape makes its values from a shape alone, whatever their count; what keeps
      // the count of what it reads amplifies nothing (bounds of open or saturated dims may say
      // more), but a large value a session computes from values made before it is made too.
      const bool amplifies = !one_of(n.op_type, kSameShape) && !one_of(n.op_type, kKeepCount) &&
                             (n.op_type == "ConstantOfShape" || elements > read_elements);
      if (!amplifies && (from_held || elements <= kFollowedValues)) continue;
      makes = true;
      add(bytes, least_bytes(value));
    }
    if (makes) made.push_back({&n, bytes, where});
  }

  std::int64_t opset_;
  std::unordered_map<std::string, Known> typed_, known_;
  Names constant_, held_;
};

}  // namespace

std::optional<std::string> made_constant_refusal(const ModelProto& model) {
  if (!model.graph) return std::nullopt;
  Walk walk(model);
  if (walk.too_deep) return std::move(walk.too_deep);
  std::vector<MadeBy>& made = walk.made;
  std::uint64_t total = 0;
  bool past = false;  // past the 64-bit range: past the budget too
  std::map<std::string, std::size_t> kinds;
  for (const MadeBy& m : made) {
    past = past || m.bytes == UINT64_MAX || __builtin_add_overflow(total, m.bytes, &total);
    ++kinds[m.node->op_type];
  }
  if (!past && total <= kMadeConstantBytesBudget) return std::nullopt;
  std::stable_sort(made.begin(), made.end(), [](const MadeBy& a, const MadeBy& b) { return a.bytes > b.bytes; });
  constexpr std::size_t kNamed = 3;
  std::string named;
  for (std::size_t k = 0; k < made.size() && k < kNamed; ++k) {
    const std::string size = made[k].bytes == UINT64_MAX ? "more than 2^64" : std::to_string(made[k].bytes);
    named += (k ? ", " : "") + node_text(*made[k].node) + made[k].where +
             (k ? " " : " makes ") + size + " bytes";
  }
  if (made.size() > kNamed) named += ", and " + std::to_string(made.size() - kNamed) + " more";
  // "17 ConstantOfShape nodes" when one kind makes them all, else "200 nodes (Expand 100, Reshape 100)".
  const bool shapes_alone = kinds.size() == 1 && kinds.begin()->first == "ConstantOfShape";
  std::string nodes = std::to_string(made.size()) + (kinds.size() == 1 ? " " + kinds.begin()->first : "") + " node" +
                      (made.size() == 1 ? "" : "s");
  if (kinds.size() > 1) {
    std::vector<std::pair<std::string, std::size_t>> by_count(kinds.begin(), kinds.end());
    std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t k = 0; k < by_count.size(); ++k) {
      nodes += (k ? ", " : " (") + by_count[k].first + " " + std::to_string(by_count[k].second);
    }
    nodes += ")";
  }
  return "the model's " + nodes + (made.size() == 1 ? " makes " : " make ") +
         (past ? "more than 2^64" : std::to_string(total)) + " bytes of values from " +
         (shapes_alone ? "their shapes" : "constants") + " alone, more than the " +
         std::to_string(kMadeConstantBytesBudget) +
         " bytes a model may make so (ONNX Runtime holds them in each of its sessions and the import makes them "
         "constants): " + named +
         (shapes_alone ? ": give them smaller shapes" : ": give them smaller shapes, repeats, limits or sizes") +
         ", or read such values from an input";
}


void check_made_constant_bytes(const ModelProto& model) {
  if (std::optional<std::string> refusal = made_constant_refusal(model)) throw npu::Error(std::move(*refusal));
}

}  // namespace npu_onnx
