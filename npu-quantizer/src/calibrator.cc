// The model calibrator: decode, expose node outputs, run per sample and feed the calibrators.
#include "npu_quantizer/calibrator.h"

#include <sched.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "npu_ir/onnx_context.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/ort_failure.h"
#include "npu_onnx/ort_session.h"
#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibration_groups.h"
#include "npu_utils/checked.h"
#include "npu_utils/count_text.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/kept_threads.h"
#include "npu_utils/nan_scan.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"

namespace npu_quantizer {
namespace {

// What the calibrator does with each ONNX data type: its NumPy typestr and whether its values
// are calibrated (float) or skipped; types without a typestr are refused as unsupported.
struct DataTypeRow {
  std::string_view typestr;  // empty: unsupported
  std::uint8_t float_width;  // 4 or 8 for calibrated floats, 0 when skipped
};
constexpr std::array<DataTypeRow, 17> kDataTypes = {{
    {"", 0},    // Undefined
    {"f4", 4},  // Float
    {"u1", 0},  // Uint8
    {"i1", 0},  // Int8
    {"u2", 0},  // Uint16
    {"i2", 0},  // Int16
    {"i4", 0},  // Int32
    {"i8", 0},  // Int64
    {"", 0},    // String
    {"b1", 0},  // Bool
    {"", 0},    // Float16
    {"f8", 8},  // Double
    {"u4", 0},  // Uint32
    {"u8", 0},  // Uint64
    {"", 0},    // Complex64
    {"", 0},    // Complex128
    {"", 0},    // Bfloat16
}};

// The tensor type a description gives, if any.
const npu_onnx::Tensor* tensor_type(const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::TypeProto* type = info.type ? &*info.type : nullptr;
  return type && type->value ? std::get_if<npu_onnx::Tensor>(&*type->value) : nullptr;
}

const DataTypeRow& data_type_row(const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* tensor = tensor_type(info);
  if (tensor == nullptr) {
    throw CalibrationError(FailureKind::Runtime, "tensor " + npu_utils::single_quoted(info.name) + " is not described as a tensor");
  }
  auto dt = npu_onnx::data_type_from_i32(tensor->elem_type);
  if (!dt) {
    throw CalibrationError(FailureKind::Value, "tensor '" + info.name + "' has an invalid element type: " +
                                                   std::to_string(tensor->elem_type));
  }
  const DataTypeRow& row = kDataTypes[static_cast<std::size_t>(*dt)];
  if (row.typestr.empty()) {
    throw CalibrationError(FailureKind::NotImplemented, "tensor " + npu_utils::single_quoted(info.name) +
                                                            " has an unsupported element type: " +
                                                            npu_onnx::enum_text(*dt));
  }
  return row;
}

// The types the calibration reads, as its refusals of the others list them.
constexpr npu_onnx::DataType kReadTypes[] = {npu_onnx::DataType::Float, npu_onnx::DataType::Int8,
                                             npu_onnx::DataType::Uint8, npu_onnx::DataType::Int32,
                                             npu_onnx::DataType::Int64, npu_onnx::DataType::Bool};
constexpr npu_onnx::TypeReader kCalibratorReads{"the calibrator", "reads", "calibrate", kReadTypes};

// Whether the calibration cannot read a tensor of type `dt` (an undefined type is the model
// check's to refuse).
bool unread_type(npu_onnx::DataType dt) { return dt != npu_onnx::DataType::Undefined && !kCalibratorReads.takes(dt); }

std::string dims_text(std::span<const std::uint64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

}  // namespace

std::vector<std::string> initializer_inputs(const npu_onnx::GraphProto& graph) {
  std::unordered_set<std::string_view> initializers;
  for (const auto& init : graph.initializer) initializers.insert(init.name);
  std::vector<std::string> out;
  for (const auto& in : graph.input) {
    if (initializers.contains(in.name)) out.push_back(in.name);
  }
  return out;
}

std::string numpy_attribute(std::string_view dtype) {
  return "numpy." + std::string(dtype) + (dtype == "bool" ? "_" : "");
}

namespace {

std::string_view element_type_text(const ElementType& t) {
  using K = npu_ir_common::ElementKind;
  switch (t.kind()) {
    case K::Float32: return "float32";
    case K::Uint8: return "uint8";
    case K::Int8: return "int8";
    case K::Int32: return "int32";
    case K::Int64: return "int64";
    case K::Bfloat16: return "bfloat16";
    case K::Bool: return "bool";
    case K::Int16: return "int16";
    case K::Float16: return "float16";
    case K::Int4:
    case K::Int4Decoded:
    case K::Float8e4m3:
    case K::Float8e5m2:
    case K::DoubleInt4:
      break;
  }
  return t.short_name();
}

// Copies `from`'s state into `to`, reusing its memory when it is of the same kind (a histogram's
// bins are copied, not allocated, at every sample).
template <class T>
bool save_as(std::unique_ptr<TensorCalibrator>& to, const TensorCalibrator& from) {
  const T* source = dynamic_cast<const T*>(&from);
  if (source == nullptr) return false;
  if (T* kept = dynamic_cast<T*>(to.get())) {
    *kept = *source;
  } else {
    to = std::make_unique<T>(*source);
  }
  return true;
}

void save_state(std::unique_ptr<TensorCalibrator>& to, const TensorCalibrator& from) {
  if (!save_as<MinMaxCalibrator>(to, from) && !save_as<HistogramCalibrator>(to, from) &&
      !save_as<StatisticsCalibrator>(to, from)) {
    throw npu::Panic("a tensor calibrator of no known kind cannot be saved");
  }
}

// Hands the T elements of a tensor's bytes to a calibrator, in place when they are aligned for T
// (a copy otherwise).
template <class T>
bool collect_from(TensorCalibrator& calibrator, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size() / sizeof(T);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
    return calibrator.collect(std::span<const T>(reinterpret_cast<const T*>(bytes.data()), n));
  }
  std::vector<T> copy(n);
  if (n != 0) std::memcpy(copy.data(), bytes.data(), n * sizeof(T));
  return calibrator.collect(std::span<const T>(copy));
}

// A TopK asked for more elements than its axis holds: inference refuses it and leaves its outputs
// undescribed, which the exposure of every node output would report under an internal's name. Said
// of the node, its k against the axis, for each TopK whose values are undescribed.
void check_top_k_within_axis(const npu_onnx::ModelProto& model) {
  const npu_onnx::GraphProto& g = *model.graph;
  // Most models hold no TopK: nothing of the graph is gathered for them.
  if (std::none_of(g.node.begin(), g.node.end(), [](const npu_onnx::NodeProto& n) { return n.op_type == "TopK"; })) return;
  std::unordered_map<std::string_view, std::optional<std::vector<std::int64_t>>> dims;
  for (const auto* list : {&g.input, &g.value_info, &g.output}) {
    for (const npu_onnx::ValueInfoProto& v : *list) dims.emplace(v.name, npu_onnx::fixed_dims(v));
  }
  std::unordered_map<std::string_view, const npu_onnx::TensorProto*> constants;
  for (const npu_onnx::TensorProto& t : g.initializer) {
    constants.emplace(t.name, &t);
    dims.emplace(t.name, t.dims);
  }
  for (const npu_onnx::NodeProto& n : g.node) {
    if (n.op_type == "Constant" && n.output.size() == 1 && n.attribute.size() == 1 && n.attribute[0].name == "value" &&
        n.attribute[0].t) {
      constants.emplace(n.output[0], &*n.attribute[0].t);
    }
  }
  const std::int64_t opset = npu_onnx::default_domain_opset(model);
  for (const npu_onnx::NodeProto& n : g.node) {
    if (n.op_type != "TopK" || !npu_onnx::is_default_domain(n.domain) || n.input.empty() || n.output.empty() ||
        dims.count(n.output[0])) {
      continue;
    }
    std::optional<std::int64_t> k;
    std::int64_t axis = -1;
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.name == "axis") axis = a.i;
      if (a.name == "k" && opset < 10) k = a.i;
    }
    if (opset >= 10 && n.input.size() > 1) {
      if (const auto c = constants.find(n.input[1]); c != constants.end()) {
        if (const auto v = npu_onnx::one_integer(*c->second)) k = static_cast<std::int64_t>(*v);
      }
    }
    const auto x = dims.find(n.input[0]);
    if (!k || x == dims.end() || !x->second) continue;
    const auto rank = static_cast<std::int64_t>(x->second->size());
    const std::int64_t at = axis < 0 ? axis + rank : axis;
    if (at < 0 || at >= rank || *k <= (*x->second)[static_cast<std::size_t>(at)]) continue;
    const std::int64_t held = (*x->second)[static_cast<std::size_t>(at)];
    throw CalibrationError(FailureKind::Value,
                           npu_onnx::node_text(n) + " picks k = " + std::to_string(*k) + " elements along axis " +
                               std::to_string(axis) + " of " + npu_utils::single_quoted(n.input[0]) + ", which holds " +
                               std::to_string(held) + ": give it a k of at most " + std::to_string(held));
  }
}

// Errors of the library layers reach Python as RuntimeError unless they already say otherwise;
// with `explain`, what the failure means for this model goes beneath it (explain_failure).
template <class F, class Explain = std::nullptr_t>
auto as_runtime(F&& f, const Explain& explain = nullptr) {
  try {
    return f();
  } catch (const CalibrationError&) {
    throw;
  } catch (const npu_onnx::ort::DivisionByZero&) {
    // The sample's values, refused as other data is.
    throw CalibrationError(FailureKind::Value, npu_utils::ErrorReport::from_current());
  } catch (const npu::Error&) {
    npu_utils::ErrorReport report = npu_utils::ErrorReport::from_current();
    if constexpr (std::is_same_v<Explain, std::nullptr_t>) {
      throw CalibrationError(FailureKind::Runtime, std::move(report));
    } else {
      throw CalibrationError(FailureKind::Runtime, explain(std::move(report)));
    }
  }
}

// The CPUs this process may run on (its affinity mask), at least one.
std::size_t usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(std::size_t(CPU_COUNT(&set)), std::size_t{1});
}

// Whether a tensor's description gives its shape (of any rank, its dimensions known or not).
bool has_shape(const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* tensor = tensor_type(info);
  return tensor != nullptr && tensor->shape.has_value();
}

// Whether a node is a QuantizeLinear or DequantizeLinear, of either domain ONNX Runtime's QDQ
// fusions take.
bool is_qdq_node(const npu_onnx::NodeProto& n) {
  return (n.op_type == "QuantizeLinear" || n.op_type == "DequantizeLinear") &&
         (n.domain.empty() || n.domain == "ai.onnx" || n.domain == "com.microsoft");
}

// The model's QuantizeLinear and DequantizeLinear nodes with the initializers they read; none
// without such nodes.
std::optional<npu_onnx::ModelProto> qdq_nodes_of(const npu_onnx::ModelProto& model) {
  npu_onnx::ModelProto out;
  out.ir_version = model.ir_version;
  out.opset_import = model.opset_import;
  npu_onnx::GraphProto& g = out.graph.emplace();
  std::unordered_set<std::string> read;
  for (const npu_onnx::NodeProto& n : model.graph->node) {
    if (!is_qdq_node(n)) continue;
    g.node.push_back(n);
    read.insert(n.input.begin(), n.input.end());
  }
  if (g.node.empty()) return std::nullopt;
  for (const npu_onnx::TensorProto& t : model.graph->initializer) {
    if (read.count(t.name)) g.initializer.push_back(t);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> described_bytes(const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* tensor = tensor_type(info);
  if (tensor == nullptr || !tensor->shape) return std::nullopt;
  std::uint64_t bytes = npu_onnx::ort::element_size(static_cast<ONNXTensorElementDataType>(tensor->elem_type));
  if (bytes == 0) return std::nullopt;
  for (const npu_onnx::Dimension& d : tensor->shape->dim) {
    const auto* v = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr;
    if (v == nullptr || *v < 0) return std::nullopt;
    bytes = npu_utils::saturating_mul(bytes, std::uint64_t(*v));
  }
  return bytes;
}

namespace {

// NPU_CALIBRATION_MEMORY's bytes; none when it is unset or empty.
std::optional<std::uint64_t> calibration_memory_given() {
  const char* text = std::getenv(kCalibrationMemoryVariable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::optional<std::uint64_t> bytes = npu_utils::parse_byte_count(text);
  if (!bytes || *bytes == 0) {
    throw CalibrationError(FailureKind::Value,
                           std::string(kCalibrationMemoryVariable) + "='" + text +
                               "' is no count of bytes: give one above zero, in bytes or with K, M or G (for "
                               "example " + kCalibrationMemoryVariable + "=256M), or unset it for the default");
  }
  return bytes;
}

std::uint64_t default_calibration_budget(const npu_utils::HostMemory& memory) {
  return std::clamp<std::uint64_t>(memory.bytes / 4, 1, std::uint64_t{1} << 30);
}

}  // namespace

std::uint64_t calibration_memory_budget() {
  // The host's memory is read only when the variable leaves the budget to it.
  if (const std::optional<std::uint64_t> given = calibration_memory_given()) return *given;
  return default_calibration_budget(npu_utils::allocatable_host_memory());
}

std::uint64_t calibration_memory_budget(const npu_utils::HostMemory& memory) {
  if (const std::optional<std::uint64_t> given = calibration_memory_given()) return *given;
  return default_calibration_budget(memory);
}

namespace {

// What the groups' line says of tensors whose size only the run gives: no figure can count them,
// and a budget raised to any figure would not keep them within it. Folding fixes only a size
// computed from constants: `by_samples` of them follow a sample's values, `by_graphs` what a node
// holding a graph gives at the run (folding folds no such node).
std::string unsized_text(const std::vector<std::string>& names, std::size_t runtime, std::size_t by_samples,
                         std::size_t by_graphs) {
  const std::size_t count = names.size() + runtime;
  if (count == 0) return {};
  constexpr std::size_t kListed = 3;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kListed; ++i) {
    listed += (i == 0 ? "" : ", ") + npu_utils::single_quoted(names[i]);
  }
  if (names.size() > kListed) listed += " and " + std::to_string(names.size() - kListed) + " more";
  const std::string of_runtime = " of the graph ONNX Runtime runs, which the model does not name";
  std::string subject;
  if (names.empty()) {
    subject = std::to_string(runtime) + (runtime == 1 ? " tensor" : " tensors") + of_runtime + ",";
  } else {
    subject = std::string(count == 1 ? "tensor " : "tensors ") + listed;
    if (runtime > 0) subject += " and " + std::to_string(runtime) + of_runtime + ",";
  }
  return "; beside that, " + subject + (count == 1 ? " has a size" : " have sizes") +
         " that ONNX Runtime gives only at run time, which no figure here counts: a group holding one takes no "
         "more nodes than it must, and passes the budget by as much as the run makes it" +
         (by_samples + by_graphs < count
              ? "; folding the constants such sizes are computed from (fold_onnx_constants; the tools fold unless "
                "given --no-fold) can fix them"
              : std::string(count == 1 ? "; its size follows" : "; their sizes follow") +
                    (by_graphs == 0 ? " the samples' values"
                                    : " what an If, Loop or Scan gives at the run (a Loop's trips, an If's branch), "
                                      "which folding leaves to the run, or the samples' values") +
                    ", so leave room for the largest they make");
}

// The tensors of `graph` whose size an If, Loop or Scan gives at the run: its outputs, and what is
// computed from them.
std::unordered_set<std::string> sized_by_graphs(const npu_onnx::GraphProto& graph) {
  // An If of a constant condition (an initializer no graph input replaces, a Constant's value) is
  // no such node: folding puts its branch in its place (take_constant_branches).
  std::unordered_set<std::string> constants;
  for (const auto& t : graph.initializer) constants.insert(t.name);
  for (const auto& v : graph.input) constants.erase(v.name);
  for (const npu_onnx::NodeProto& n : graph.node) {
    if (n.op_type == "Constant" && n.output.size() == 1) constants.insert(n.output[0]);
  }
  std::unordered_set<std::string> sized;
  for (const npu_onnx::NodeProto& n : graph.node) {
    const bool holder = std::any_of(n.attribute.begin(), n.attribute.end(),
                                    [](const npu_onnx::AttributeProto& a) { return a.g || !a.graphs.empty(); }) &&
                        !(n.op_type == "If" && !n.input.empty() && constants.count(n.input[0]) > 0);
    const bool reads = std::any_of(n.input.begin(), n.input.end(), [&](const std::string& in) { return sized.count(in) > 0; });
    if (!holder && !reads) continue;
    for (const std::string& out : n.output) {
      if (!out.empty()) sized.insert(out);
    }
  }
  return sized;
}

// The tensors of `graph` whose size follows a sample's values: written by a node whose output size
// its operands' values set (a NonZero's, a Reshape's shape) where those values come from a graph
// input, or read from such a tensor. A node holding a graph counts as sized by all its operands.
std::unordered_set<std::string> sized_by_samples(const npu_onnx::GraphProto& graph) {
  // The operands whose values set an output size, by op type (every operand where none is listed).
  static const std::unordered_map<std::string, std::vector<std::size_t>> kSizing = {
      {"NonZero", {}}, {"Unique", {}}, {"NonMaxSuppression", {}}, {"Range", {}}, {"Compress", {1}},
      {"TopK", {1}}, {"Reshape", {1}}, {"Expand", {1}}, {"Tile", {1}}, {"ConstantOfShape", {}},
      {"Slice", {1, 2, 3, 4}}, {"Pad", {1}}, {"OneHot", {1}}, {"Resize", {1, 2, 3}}, {"Upsample", {1}},
      {"Squeeze", {1}}, {"Unsqueeze", {1}}, {"Split", {1}}, {"CenterCropPad", {1}}};
  std::unordered_set<std::string> initializers, valued, sized;
  for (const auto& t : graph.initializer) initializers.insert(t.name);
  for (const auto& in : graph.input) {
    if (!initializers.count(in.name)) valued.insert(in.name);
  }
  for (const npu_onnx::NodeProto& n : graph.node) {
    const bool nested = std::any_of(n.attribute.begin(), n.attribute.end(),
                                    [](const npu_onnx::AttributeProto& a) { return a.g || !a.graphs.empty(); });
    const auto sizing = kSizing.find(n.op_type);
    bool of_values = false, of_sizes = false, by_values = false;
    for (std::size_t i = 0; i < n.input.size(); ++i) {
      const bool v = valued.count(n.input[i]) != 0;
      of_values = of_values || v;
      of_sizes = of_sizes || sized.count(n.input[i]);
      if (v && (nested || (sizing != kSizing.end() &&
                           (sizing->second.empty() ||
                            std::find(sizing->second.begin(), sizing->second.end(), i) != sizing->second.end()))))
        by_values = true;
    }
    // A Shape's or Size's values are sizes: they follow a sample's values only where its sizes do.
    const bool gives_sizes = n.op_type == "Shape" || n.op_type == "Size";
    for (const std::string& out : n.output) {
      if (out.empty()) continue;
      if (of_sizes || by_values) sized.insert(out);
      if (gives_sizes ? of_sizes : (of_values || of_sizes)) valued.insert(out);
    }
  }
  return sized;
}

}  // namespace

std::string Calibrator::groups_text() const {
  const CalibrationGroups& g = groups_info_;
  if (g.count <= 1) {
    // A run over the budget that cannot be split says so, rather than nothing.
    if (g.whole_because.empty()) return {};
    return "calibration runs each sample whole, one at a time, though its run holds more than " +
           npu_utils::byte_size_text(g.budget) + " (" + kCalibrationMemoryVariable + "): " + g.whole_because +
           unsized_text(g.unsized, g.unsized_runtime, g.unsized_by_samples, g.unsized_by_graphs);
  }
  std::string text = "calibration runs each sample in " + std::to_string(g.count) +
                     " groups of node outputs to keep within " + npu_utils::byte_size_text(g.budget) + " (" +
                     kCalibrationMemoryVariable + "); the largest holds " + npu_utils::byte_size_text(g.largest);
  const std::string unsized = unsized_text(g.unsized, g.unsized_runtime, g.unsized_by_samples, g.unsized_by_graphs);
  if (g.largest <= g.budget) return text + unsized;
  // A group holds at least one node's outputs and what that node reads: no split keeps below it.
  const std::string needs = std::string(kCalibrationMemoryVariable) + "=" + npu_utils::byte_count_at_least(g.largest);
  if (g.largest_output_bytes > g.budget) {
    // The output explains the figure only with what its group holds beside it, where that shows.
    const std::string beside =
        npu_utils::byte_size_text(g.largest) != npu_utils::byte_size_text(g.largest_output_bytes)
            ? " and its group " + npu_utils::byte_size_text(g.largest - g.largest_output_bytes) +
                  " beside it (the other tensors its nodes read and write, and the values held across it)"
            : "";
    std::string named = "node output " + npu_utils::single_quoted(g.largest_output);
    if (!g.runtime_tensor.empty()) {
      named = g.largest_output.empty()
                  ? "ONNX Runtime's own tensor " + npu_utils::single_quoted(g.runtime_tensor) + " (of its optimized graph" +
                        (g.runtime_writer.empty() ? "" : ", which its " + g.runtime_writer + " node writes") + ")"
                  : std::string(g.of_input ? "input " : "node output ") + npu_utils::single_quoted(g.largest_output) +
                        " (in ONNX Runtime's channel-blocked layout, its tensor " + npu_utils::single_quoted(g.runtime_tensor) + ")";
    }
    return text + ", more than the budget, as " + named + " alone holds " +
           npu_utils::byte_size_text(g.largest_output_bytes) + beside + ": set " + needs +
           " or more for every group to keep within it, or give smaller inputs" + unsized;
  }
  return text + ", more than the budget, as one node's outputs and the values held across it hold that much together: "
                "set " + needs + " or more for every group to keep within it, or give smaller inputs" + unsized;
}

void Calibrator::make_groups(const npu_onnx::ModelProto& unweighted, std::span<const std::uint8_t> model,
                             std::size_t threads_per_run) {
  // The graph ONNX Runtime runs, in which its layout operators carry values from one node to the
  // next in their own form (a kernel choice that depends on the neighbours): cut anywhere else, a
  // group's session would compute some values otherwise.
  npu_onnx::ModelProto optimized = as_runtime(
      [&] {
        return OnnxRuntimeExecutor::optimized_model_decoded(unweighted, model, Threading::Single, threads_per_run);
      },
      [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
  if (!optimized.graph) throw npu::Panic("ONNX Runtime's optimized model has no graph");
  // ONNX Runtime saves no description of its own tensors: a session exposing every node output
  // of the saved graph gives them (and is released at once).
  {
    // The outputs are added to the model itself and taken off again, rather than to a copy of
    // it: a copy would hold every weight twice.
    const std::size_t declared_outputs = optimized.graph->output.size();
    std::unordered_set<std::string> declared;
    for (const auto& out : optimized.graph->output) declared.insert(out.name);
    for (const npu_onnx::NodeProto& n : optimized.graph->node) {
      for (const std::string& out : n.output) {
        if (!out.empty() && declared.insert(out).second) optimized.graph->output.push_back({out, std::nullopt, ""});
      }
    }
    const OnnxRuntimeExecutor described = as_runtime(
        [&] {
          return OnnxRuntimeExecutor::create(optimized, Threading::Single, threads_per_run, ORT_ENABLE_ALL,
                                             SessionMaking{.optimized = true, .open_dims_by_runs = true, .describing_only = true});
        },
        [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
    optimized.graph->output.resize(declared_outputs);
    std::unordered_set<std::string> outputs;
    for (const auto& out : optimized.graph->output) outputs.insert(out.name);
    for (npu_onnx::ValueInfoProto& info : described.output_descriptions()) {
      if (!outputs.count(info.name)) optimized.graph->value_info.push_back(std::move(info));
    }
  }
  const npu_onnx::GraphProto& graph = *optimized.graph;
  std::unordered_map<std::string, std::size_t> output_index, input_index;
  for (std::size_t i = 0; i < node_outputs_.size(); ++i) output_index.emplace(node_outputs_[i].name, i);
  for (std::size_t i = 0; i < inputs_.size(); ++i) input_index.emplace(inputs_[i].name, i);
  // Node outputs by ONNX Runtime's shapes, its own tensors by the shapes it saved.
  const std::vector<std::optional<std::uint64_t>> exposed = executor_->output_bytes();
  std::unordered_map<std::string, std::optional<std::uint64_t>> bytes;
  for (const npu_onnx::ValueInfoProto& info : graph.value_info) bytes.emplace(info.name, described_bytes(info));
  std::unordered_set<std::string> of_unknown_rank;
  for (std::size_t i = 0; i < node_outputs_.size(); ++i) {
    // ONNX Runtime declares an output of unknown rank as it declares a scalar.
    const bool known = !executor_->output_shapes()[i].empty() || has_shape(node_outputs_[i]);
    bytes.insert_or_assign(node_outputs_[i].name, known ? exposed.at(i) : std::nullopt);
    if (!known) of_unknown_rank.insert(node_outputs_[i].name);
  }
  const std::vector<CalibrationGroup> plan = split_into_groups(
      graph,
      [&](const std::string& name) -> std::optional<std::uint64_t> {
        const auto it = bytes.find(name);
        return it == bytes.end() ? std::nullopt : it->second;
      },
      groups_info_.budget);
  {
    const std::unordered_set<std::string> by_samples = sized_by_samples(graph), by_graphs = sized_by_graphs(graph);
    std::unordered_set<std::string> listed;
    for (const CalibrationGroup& p : plan) {
      for (const std::string& name : p.unsized) {
        if (!listed.insert(name).second) continue;
        if (output_index.count(name) || input_index.count(name)) {
          groups_info_.unsized.push_back(name);
        } else {
          ++groups_info_.unsized_runtime;
        }
        if (by_samples.count(name)) {
          ++groups_info_.unsized_by_samples;
        } else if (by_graphs.count(name)) {
          ++groups_info_.unsized_by_graphs;
        }
      }
    }
  }
  if (plan.size() <= 1) {
    // One run holds it all after all (sizes shape inference left open are ONNX Runtime's now).
    groups_info_.largest = plan.empty() ? 0 : plan[0].bytes;
    if (groups_info_.largest > groups_info_.budget) groups_info_.whole_because = "its graph has no nodes to part it between";
    return;
  }
  // A group's session is fed a held tensor by the shape it declares, and a tensor of unknown rank
  // (a Loop's carried value) it declares as a scalar: the next group read its first element alone,
  // and every range after it was wrong. Nor does a declared output of such a tensor come back with
  // its shape. Such a model runs whole.
  for (const CalibrationGroup& p : plan) {
    for (const std::string& name : p.held) {
      if (of_unknown_rank.count(name)) {
        groups_info_.whole_because = "tensor " + npu_utils::single_quoted(name) +
                                     ", of a rank only the run gives, would cross from one group to the next, "
                                     "and a group's session takes no such tensor";
        throw npu::Error("tensor " + npu_utils::single_quoted(name) + " of unknown rank crosses the groups");
      }
    }
  }
  for (std::size_t p : output_positions_) {
    if (of_unknown_rank.count(node_outputs_.at(p).name)) {
      groups_info_.whole_because = "output " + npu_utils::single_quoted(node_outputs_.at(p).name) +
                                   " is of a rank only the run gives, which a group's session gives no value of";
      throw npu::Error("output " + npu_utils::single_quoted(node_outputs_.at(p).name) + " is of unknown rank");
    }
  }
  std::unordered_map<std::string, std::size_t> held_place;
  const auto place_of = [&](const std::string& name) { return held_place.emplace(name, held_place.size()).first->second; };
  // Every tensor of a group's nodes is an output of its session, written into the group memory
  // where it can be (a known size, a type passed by value): left to ONNX Runtime, the values only
  // a group reads came from its pool, which kept what the largest group needed beside our own
  // memory (the chain of convolutions at 256M: 64 MB more).
  std::unordered_map<std::string, const npu_onnx::ValueInfoProto*> described;
  for (const npu_onnx::ValueInfoProto& info : graph.value_info) described.emplace(info.name, &info);
  const auto in_our_memory = [&](const std::string& name) {
    const auto size = bytes.find(name);
    const auto info = described.find(name);
    if (size == bytes.end() || size->second.value_or(0) == 0 || info == described.end()) return false;
    const npu_onnx::Tensor* tensor = tensor_type(*info->second);
    return tensor != nullptr &&
           npu_onnx::ort::value_element_size(static_cast<ONNXTensorElementDataType>(tensor->elem_type)) != 0;
  };
  groups_info_.largest = 0;
  // The largest node output that the largest group holds (its own, or one it reads from an
  // earlier group): what its figure is mostly made of, where an output that only another group
  // holds, however large, explains nothing of it.
  const auto widest = std::max_element(plan.begin(), plan.end(),
                                       [](const CalibrationGroup& a, const CalibrationGroup& b) { return a.bytes < b.bytes; });
  const auto consider = [&](const std::string& name) {
    const auto b = bytes.find(name);
    if (b != bytes.end() && b->second && *b->second > groups_info_.largest_output_bytes) {
      groups_info_.largest_output_bytes = *b->second;
      groups_info_.largest_output = name;
    }
  };
  for (std::size_t n : widest->nodes) {
    for (const std::string& name : graph.node.at(n).output) consider(name);
  }
  for (const std::string& name : widest->held) consider(name);
  // A tensor of ONNX Runtime's own ("reorder_token_2") is no name of the model: its channel-blocked
  // layout's copy of one of the model's values, which its Reorder nodes convert to or from, is named
  // by that value.
  if (const std::string own = groups_info_.largest_output;
      !own.empty() && !output_index.count(own) && !input_index.count(own)) {
    groups_info_.runtime_tensor = own;
    groups_info_.largest_output.clear();
    for (const npu_onnx::NodeProto& n : graph.node) {
      if (std::find(n.output.begin(), n.output.end(), own) != n.output.end()) groups_info_.runtime_writer = n.op_type;
      if (n.op_type == "ReorderOutput" && !n.input.empty() && n.input[0] == own && !n.output.empty() &&
          output_index.count(n.output[0])) {
        groups_info_.largest_output = n.output[0];
        groups_info_.of_input = false;
      } else if (n.op_type == "ReorderInput" && !n.output.empty() && n.output[0] == own && !n.input.empty() &&
                 (output_index.count(n.input[0]) || input_index.count(n.input[0]))) {
        groups_info_.largest_output = n.input[0];
        groups_info_.of_input = input_index.count(n.input[0]) != 0;
      }
    }
  }
  // Each weight is given back once the last group reading it has its session, which holds its
  // own copy: the optimized graph's copy no longer stands beside all of the groups' sessions.
  const std::vector<std::size_t> last_reader = last_group_of_initializers(graph, plan);
  // A weight that the nodes of several groups read as packed B is handed to each of their sessions
  // from one holder, so that ONNX Runtime packs it once for all of them rather than once a group.
  const std::shared_ptr<PackedWeightsShare> packed = OnnxRuntimeExecutor::packed_weights_share(optimized);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const CalibrationGroup& p = plan[k];
    Group g;
    npu_onnx::ModelProto part = group_model(optimized, p, in_our_memory);
    // A held tensor is fed to this group's session by the shape the session declares for it: one
    // described with no shape it declares as a scalar, so the group read its first element alone (a
    // Reshape to a folded constant, whose output ONNX Runtime's saved graph leaves undescribed), and
    // one of symbols it could not size. Its dims are the whole model's session's, the run's.
    for (npu_onnx::ValueInfoProto& in : part.graph->input) {
      npu_onnx::Tensor* tensor = in.type && in.type->value ? std::get_if<npu_onnx::Tensor>(&*in.type->value) : nullptr;
      const auto i = output_index.find(in.name);
      if (tensor == nullptr || i == output_index.end() || !executor_->output_rank_known(i->second)) continue;
      const auto open = [](const npu_onnx::Dimension& d) {
        return !d.value || !std::holds_alternative<std::int64_t>(*d.value) || std::get<std::int64_t>(*d.value) < 0;
      };
      if (tensor->shape && std::none_of(tensor->shape->dim.begin(), tensor->shape->dim.end(), open)) continue;
      tensor->shape.emplace();
      for (std::uint64_t d : executor_->output_shapes().at(i->second)) {
        tensor->shape->dim.push_back(npu_onnx::Dimension{"", static_cast<std::int64_t>(d)});
      }
    }
    g.executor = as_runtime(
        [&] {
          // The whole model's session took every open dimension for the run's (it refuses any other).
          return OnnxRuntimeExecutor::create(part, Threading::Single, threads_per_run, ORT_ENABLE_ALL,
                                             SessionMaking{.shared_memory = true, .optimized = true,
                                                           .open_dims_by_runs = true, .packed_weights = packed});
        },
        [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
    for (const npu_onnx::ValueInfoProto& in : part.graph->input) {
      if (const auto i = input_index.find(in.name); i != input_index.end()) g.inputs.push_back(i->second);
    }
    for (const std::string& name : p.held) g.held.push_back(place_of(name));
    if (g.executor->required_inputs().size() != g.inputs.size() + g.held.size()) {
      throw npu::Panic("a calibration group's session reads " + std::to_string(g.executor->required_inputs().size()) +
                       " inputs, not " + std::to_string(g.inputs.size() + g.held.size()));
    }
    for (const npu_onnx::ValueInfoProto& out : part.graph->output) {
      const auto i = output_index.find(out.name);
      g.fed.push_back(i == output_index.end() ? kNotFed : i->second);
      if (std::find(p.kept.begin(), p.kept.end(), out.name) != p.kept.end()) {
        g.kept.emplace_back(g.fed.size() - 1, place_of(out.name));
      }
    }
    for (const std::string& name : p.drop_after) g.drop_after.push_back(place_of(name));
    groups_info_.largest = std::max(groups_info_.largest, p.bytes);
    groups_.push_back(std::move(g));
    part = {};
    std::uint64_t freed = 0;
    for (std::size_t i = 0; i < last_reader.size(); ++i) {
      npu_onnx::TensorProto& t = optimized.graph->initializer[i];
      if (last_reader[i] != k) continue;
      freed += t.raw_data.capacity();
      npu_onnx::clear_values(t);
    }
    // Freed into the heap, they would stay resident beside the sessions still to be made.
    npu_utils::give_back_freed_heap(freed, true);
  }
  held_count_ = held_place.size();
  groups_info_.count = groups_.size();
  plan_group_memory();
  // The groups' sessions hold the weights their nodes read: the session over the whole model goes.
  executor_->release_session();
}

std::string_view method_name(CalibrationMethod method) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM",
      "PERCENTILE_SYM", "MSE_ASYM", "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"};
  return kNames[static_cast<std::size_t>(method) % kNames.size()];
}

CalibratorKind calibrator_kind_of(CalibrationMethod method, double percentage) {
  const unsigned v = static_cast<unsigned>(method);
  const QuantizationMode mode = v % 2 == 0 ? QuantizationMode(Asymmetric{}) : QuantizationMode(QuasiSymmetric{true});
  switch (v / 2) {
    case 0: return MinMaxKind{mode};
    case 1: return HistogramKind{Entropy{}, mode};
    case 2:
      if (!(percentage >= 0.0 && percentage <= 100.0)) {
        throw CalibrationError(FailureKind::Value,
                               "`percentage` was not between 0 and 100: " + npu_utils::display_f64(percentage));
      }
      return HistogramKind{Percentile{percentage}, mode};
    case 3: return HistogramKind{Mse{}, mode};
    case 4: return HistogramKind{Sqnr{}, mode};
    default: break;
  }
  throw npu::Panic("calibration method " + std::to_string(v) + " out of range");
}

namespace {

// The refusal of a declared output that is not among the node outputs the calibration returns.
// Such an output is valid ONNX where it is the model's input or one of its constants itself, so
// beneath the fixed text a layer says that it looked for a tensor a node computes, what the output
// is instead, and how to give it.
CalibrationError output_not_found(const npu_onnx::GraphProto& graph, const std::string& name) {
  const auto is_named = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& v) { return v.name == name; });
  };
  const std::string looked = "the calibration looks there for the tensors that nodes compute, and output " +
                             npu_utils::single_quoted(name) + " is none of them: it is ";
  std::optional<npu_utils::ErrorReport> report;
  if (is_named(graph.initializer)) {
    report.emplace(looked + "the initializer " + npu_utils::single_quoted(name) + ", a constant; compute it with a node (an Identity to an "
                   "output of another name) or leave it out of the outputs");
  } else if (is_named(graph.input)) {
    report.emplace(looked + "the model's input " + npu_utils::single_quoted(name) + " itself; give it through a node (an Identity to an "
                   "output of another name) or leave it out of the outputs");
  }
  const std::string text = "failed to find information on tensor '" + name +
                           "' in the `input`, `output`, and `value_info` fields of the ONNX model";
  if (!report) return CalibrationError(FailureKind::Value, text);
  report->add_context(text);
  return CalibrationError(FailureKind::Value, std::move(*report));
}

}  // namespace

void check_outputs_computed(const npu_onnx::ModelProto& model) {
  if (!model.graph) return;
  // Without outputs every node is unread: folding removed them all, or ONNX Runtime refused the
  // graph in words of its own internals.
  if (model.graph->output.empty()) {
    throw npu::Error("the model's graph lists no outputs, so nothing it computes is kept to calibrate or quantize: "
                     "give a model that lists its outputs (the graph's output field)");
  }
  // Valid ONNX (an output may be an input), but nothing to quantize: said so, not as the output's.
  if (model.graph->node.empty()) {
    throw npu::Error("the model holds a graph without nodes, so there is nothing to calibrate or quantize: give a "
                     "model whose nodes compute its outputs");
  }
  std::unordered_set<std::string_view> computed;
  for (const npu_onnx::NodeProto& n : model.graph->node) computed.insert(n.output.begin(), n.output.end());
  for (const npu_onnx::ValueInfoProto& out : model.graph->output) {
    if (!computed.contains(out.name)) throw output_not_found(*model.graph, out.name);
  }
}

namespace {
npu_onnx::ModelProto decoded_for_calibration(std::span<const std::uint8_t> model_bytes) {
  try {
    return npu_onnx::ModelProto::decode(model_bytes);
  } catch (const npu::Error& e) {
    // The decoder's text, around what the tools say of a file that is no model (and what to give).
    npu_utils::ErrorReport report("the model given is not an ONNX model: " + npu_onnx::undecodable_model_text(model_bytes));
    report.add_context(e.what());
    throw CalibrationError(FailureKind::Value, std::move(report));
  }
}
}  // namespace

Calibrator::Calibrator(std::span<const std::uint8_t> model_bytes, CalibrationMethod method, double percentage)
    : Calibrator(decoded_for_calibration(model_bytes), method, percentage) {}

Calibrator::Calibrator(npu_onnx::ModelProto&& model, CalibrationMethod method, double percentage) {
  make(model, nullptr, method, percentage);
}

Calibrator::Calibrator(const npu_onnx::ModelProto& model, CalibrationMethod method, double percentage) {
  // The session's bytes and the Quantize and Dequantize nodes' values come from `model`: the copy
  // holds no weight, its Constant nodes' neither.
  npu_onnx::ModelProto described = npu_onnx::described_copy(model, npu_onnx::ConstantValues::LeftOut);
  make(described, &model, method, percentage);
}


void Calibrator::make(npu_onnx::ModelProto& model, const npu_onnx::ModelProto* weighted, CalibrationMethod method,
                      double percentage) {
  if (!model.graph) throw CalibrationError(FailureKind::Value, "the model does not contain a graph.");
  groups_info_.budget = calibration_memory_budget();
  // Before anything reads the nodes: a model too new for ONNX Runtime would fail later with texts
  // that do not say so.
  // Weights in files of a folder the model came without: refused before its shapes are asked for,
  // since inferring them would only lead to this refusal.
  as_runtime([&] {
    check_ir_version_readable(model);
    check_opsets_readable(model);
    check_no_external_data(model);
  });
  npu_onnx::drop_unused_opset_imports(model);  // ONNX Runtime refuses some that no node uses
  integer_operators_ = IntegerOperators(model);
  npu_onnx::GraphProto& graph = *model.graph;
  std::unordered_set<std::string> initializers;
  for (const auto& init : graph.initializer) initializers.insert(init.name);
  for (const auto& in : graph.input) {
    if (!initializers.count(in.name)) inputs_.push_back(in);
    else constant_inputs_.push_back(in.name);
  }
  std::vector<std::string> declared;
  for (const auto& out : graph.output) declared.push_back(out.name);
  npu_onnx::GraphProto& writers = writers_.graph.emplace();
  for (const auto& n : graph.node) {
    const std::string text = npu_onnx::node_text(n);
    for (const auto& out : n.output) producers_.emplace(out, text);
    npu_onnx::NodeProto& writer = writers.node.emplace_back();
    writer.name = n.name;
    writer.op_type = n.op_type;
    writer.domain = n.domain;
    writer.output = n.output;
  }
  check_top_k_within_axis(model);
  // Which Constants the session may hold as initializers: as the import takes them (none whose
  // output the model declares, whose name two nodes write, ...), asked before every output is
  // exposed.
  const std::vector<bool> constants = npu_ir::constants_taken_as_initializers(graph);
  as_runtime([&] { model.expose_computed_outputs(); });
  node_outputs_ = graph.output;
  // The values of what the Quantize and Dequantize nodes read, which a copy without weights lacks.
  qdq_nodes_ = qdq_nodes_of(weighted ? *weighted : model);
  if (qdq_nodes_) qdq_nodes_->opset_import = model.opset_import;
  // Only a QDQ fusion leaves node outputs without a value: a model without such nodes runs its
  // first sample into its own output memory as it runs the later ones, where ONNX Runtime's pool
  // would keep that sample's outputs beside them to the end of the collection.
  if (!qdq_nodes_) first_run_done_.store(true, std::memory_order_relaxed);
  // The tensors of a type that our ONNX Runtime layer refuses to hand over (half precision, 16-bit
  // and unsigned 32- and 64-bit integers, strings, complex numbers), and the Double ones, whose
  // element type the executor has none for: named when a failure comes from them.
  // What folding makes constants, asked for only when a tensor of such a type is found.
  std::optional<std::unordered_set<std::string>> from_constants;
  const auto made_constant = [&](const std::string& name) {
    if (!from_constants) {
      from_constants = npu_onnx::outputs_computed_from_constants(
          model, std::unordered_set<std::string>(declared.begin(), declared.end()));
    }
    return from_constants->count(name) > 0;
  };
  for (const auto* list : {&inputs_, &node_outputs_}) {
    for (const npu_onnx::ValueInfoProto& info : *list) {
      const npu_onnx::Tensor* tensor = tensor_type(info);
      const auto dt = tensor ? npu_onnx::data_type_from_i32(tensor->elem_type) : std::nullopt;
      if (!dt || !unread_type(*dt)) continue;
      const auto producer = producers_.find(info.name);
      const bool output = std::find(declared.begin(), declared.end(), info.name) != declared.end();
      unread_tensors_.push_back({*dt,
                                 producer == producers_.end()
                                     ? "input " + npu_utils::single_quoted(info.name)
                                     : "tensor " + npu_utils::single_quoted(info.name) + " (the output of " + producer->second + ")",
                                 producer == producers_.end()   ? npu_onnx::TensorPlace::Input
                                 : output                       ? npu_onnx::TensorPlace::Output
                                 : made_constant(info.name)     ? npu_onnx::TensorPlace::Constant
                                                                : npu_onnx::TensorPlace::Between});
    }
  }
  hold_constants_apart(graph, weighted ? *weighted->graph : graph, constants);
  for (const std::string& name : declared) {
    std::size_t p = 0;
    while (p < node_outputs_.size() && node_outputs_[p].name != name) ++p;
    if (p == node_outputs_.size()) throw output_not_found(graph, name);
    output_positions_.push_back(p);
  }
  calibrator_kind_ = calibrator_kind_of(method, percentage);
  // Several samples run at once rather than one run on many threads: on the models calibrated
  // here ONNX Runtime's intra-op workers made a single run no faster (slower on two or four
  // cores), their start cost a set of threads whatever the CPU mask, and spinning workers took the
  // cores from the binning. Runs in flight take about half the cores, the binning the rest: runs
  // side by side in one session scale poorly (sixteen runs here: 1.44x faster two at a time on two
  // cores, 1.40x four at a time on four), while the tensors of a sample bin side by side. Each
  // holds every node output of its sample, so they are few: on a machine with more cores than
  // that, each run gets a share of its half. The results do not depend on the thread count (the
  // demo model's ranges are pinned).
  const std::size_t cores = usable_cpu_count();
  runs_in_flight_ = std::min(cores, std::clamp<std::size_t>(cores / 2, 2, kMaxRunsInFlight));
  const std::size_t threads_per_run = std::max<std::size_t>(cores / (2 * runs_in_flight_), 1);
  // The session is made from the model's bytes, and the decoded model keeps none of its weights
  // meanwhile: beside the bytes and the session it would be a third copy of them at the peak.
  npu_onnx::Bytes session_bytes;
  // A failure names the model's outputs at their place among its outputs, not among every tensor.
  SessionMaking making;
  making.output_numbers.resize(node_outputs_.size());
  for (std::size_t k = 0; k < output_positions_.size(); ++k) making.output_numbers[output_positions_[k]] = k;
  // The other node outputs are counted in node order, as the node that computes each one says.
  making.inner_output_texts.resize(node_outputs_.size());
  for (std::size_t p = 0; p < node_outputs_.size(); ++p) {
    if (making.output_numbers[p]) continue;
    const auto producer = producers_.find(node_outputs_[p].name);
    making.inner_output_texts[p] =
        "tensor " + npu_utils::single_quoted(node_outputs_[p].name) +
        (producer == producers_.end() ? std::string() : " (the output of " + producer->second + ")") +
        ", which is none of the model's outputs but the " + std::to_string(p) +
        "-th of the tensors its nodes compute, all of which the calibration reads,";
  }
  // Groups of node outputs are made from the session's bytes; a sample whose outputs the model
  // describes within the budget is run whole, and its bytes go before ONNX Runtime reads them (a
  // file of large ones is written for it), rather than standing beside the session being made.
  std::uint64_t described_sample_bytes = 0;
  for (const npu_onnx::ValueInfoProto& info : node_outputs_) {
    described_sample_bytes = npu_utils::saturating_add(described_sample_bytes, described_bytes(info).value_or(UINT64_MAX));
  }
  const bool whole_runs = npu_utils::saturating_mul(described_sample_bytes, std::uint64_t{2}) <= groups_info_.budget;
  const auto whole_from_bytes = [&] {
    return as_runtime(
        [&] {
          return OnnxRuntimeExecutor::create_from_bytes(model, session_bytes, Threading::Single, threads_per_run,
                                                        ORT_ENABLE_ALL, making);
        },
        [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
  };
  executor_ = as_runtime(
      [&] {
        // A model taken over gives up each weight as its encoding is written.
        // Its Constant nodes' weights too: the bytes hold them, and nothing after reads them here.
        session_bytes = weighted ? OnnxRuntimeExecutor::session_model_bytes(*weighted, model, making)
                                 : OnnxRuntimeExecutor::session_model_bytes_dropping_weights(
                                       model, false, making, npu_onnx::ConstantValues::LeftOut);
        npu_onnx::drop_unread_values(model, npu_onnx::ConstantValues::LeftOut);
        if (whole_runs) {
          return OnnxRuntimeExecutor::create_letting_bytes_go(model, session_bytes, false, Threading::Single,
                                                              threads_per_run, ORT_ENABLE_ALL, making);
        }
        return OnnxRuntimeExecutor::create_from_bytes(model, session_bytes, Threading::Single, threads_per_run,
                                                      ORT_ENABLE_ALL, making);
      },
      [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
  if (executor_->input_shapes().size() != inputs_.size()) {
    // Graph inputs that ONNX Runtime still wants fed would be paired with the wrong descriptions.
    throw CalibrationError(FailureKind::Runtime,
                           "the model has " + std::to_string(inputs_.size()) + " inputs without initializers but " +
                               std::to_string(executor_->input_shapes().size()) + " inputs to feed");
  }
  // ...and within a memory budget: a model whose node outputs are large holds fewer samples, and
  // one whose sample does not fit runs it in groups of node outputs, one sample at a time.
  std::uint64_t sample_bytes = 0;
  bool unsized = false;  // some output's size only the run gives
  const std::vector<std::optional<std::uint64_t>> bytes = executor_->output_bytes();
  for (std::size_t i = 0; i < bytes.size() && i < node_outputs_.size(); ++i) {
    // ONNX Runtime declares an output of unknown rank as it declares a scalar. A size only the run
    // gives (a NonZero's) counts in no sum: a sample is split by the sizes known, as the float run
    // is, rather than every such model in groups; whole, it runs one sample at a time.
    const bool known = !executor_->output_shapes()[i].empty() || has_shape(node_outputs_[i]);
    const std::optional<std::uint64_t> b = known ? bytes[i] : std::nullopt;
    unsized = unsized || !b;
    sample_bytes = npu_utils::saturating_add(sample_bytes, b.value_or(0));
  }
  // A run holds its node outputs and, beside them, ONNX Runtime's own tensors of the graph it
  // optimized (the forms its layout operators give them), about as many bytes again: counted once
  // the graph is looked at for groups, estimated so before, so that a sample whose outputs fit the
  // budget but whose run does not is split too (a chain of 1x16x512x512 convolutions, 640 MB of
  // outputs, held 1.8 GB in one run at a budget of 1 GiB, 1.1 GB in groups).
  groups_info_.largest = sample_bytes;
  std::uint64_t run_bytes = npu_utils::saturating_mul(sample_bytes, std::uint64_t{2});
  // Bytes let go (the model described its outputs smaller than ONNX Runtime has them): one run per
  // sample, as for a graph that cannot be cut.
  if (run_bytes > groups_info_.budget && !session_bytes.empty()) {
    // The whole model's session holds every weight, packed: it goes while the sessions that make
    // the groups are made (each holds the weights again), and is made again from the same bytes
    // where the model runs whole after all.
    executor_->release_session();
    try {
      make_groups(model, session_bytes, threads_per_run);
      // One run after all: what the whole optimized graph's tensors take.
      if (groups_.empty()) run_bytes = std::max(groups_info_.largest, sample_bytes);
    } catch (const npu::Error&) {
      // A graph ONNX Runtime cannot save or run in parts: calibrated in one run per sample, as any
      // model was before groups (the run says what fails, if anything).
      groups_.clear();
      groups_info_.count = 1;
      groups_info_.largest = sample_bytes;
      if (groups_info_.whole_because.empty()) groups_info_.whole_because = "ONNX Runtime cannot run its graph in parts";
    }
    if (groups_.empty()) executor_ = whole_from_bytes();
  }
  npu_onnx::Bytes().swap(session_bytes);
  // A sample run in groups never runs the whole model's session, whose outputs these would fill in.
  if (!groups_.empty()) qdq_nodes_.reset();
  const std::size_t fit = groups_.empty() && !unsized
                              ? std::max<std::uint64_t>(groups_info_.budget / std::max<std::uint64_t>(run_bytes, 1), 1)
                              : 1;
  runs_in_flight_ = std::min(runs_in_flight_, fit);
  slots_held_ = std::min(runs_in_flight_ + 2, fit);
  output_sets_.resize(slots_held_);
  // The first tensor in feeding order of a type the calibrators cannot take.
  for (std::size_t k = 0; k < by_place_.size(); ++k) {
    try {
      data_type_row(*by_place_[k]);
    } catch (const CalibrationError&) {
      type_limit_ = k;
      type_failure_ = std::current_exception();
      break;
    }
  }
}

void Calibrator::hold_constants_apart(npu_onnx::GraphProto& graph, const npu_onnx::GraphProto& valued,
                                      const std::vector<bool>& candidates) {
  // The tensors QuantizeLinear and DequantizeLinear nodes read stay outputs: a fusion that leaves
  // their outputs without a value has them computed apart from the run's values.
  std::unordered_set<std::string_view> quantization_inputs;
  for (const npu_onnx::NodeProto& n : graph.node) {
    if (is_qdq_node(n)) quantization_inputs.insert(n.input.begin(), n.input.end());
  }
  struct Candidate {
    std::size_t output;                  // in node_outputs_
    std::span<const float> values;
    std::optional<HeldConstant> held;   // once its values made its calibrators
  };
  std::vector<Candidate> found;
  std::unordered_map<std::string_view, std::size_t> output_of;
  for (std::size_t i = 0; i < node_outputs_.size(); ++i) output_of.emplace(node_outputs_[i].name, i);
  for (std::size_t k = 0; k < candidates.size() && k < graph.node.size() && k < valued.node.size(); ++k) {
    if (!candidates[k]) continue;
    const npu_onnx::NodeProto& n = valued.node[k];
    if (n.output.size() != 1 || n.output[0] != graph.node[k].output.at(0) || n.attribute.size() != 1 || !n.attribute[0].t ||
        quantization_inputs.contains(n.output[0])) {
      continue;
    }
    const npu_onnx::TensorProto& t = *n.attribute[0].t;
    const auto o = output_of.find(n.output[0]);
    if (o == output_of.end() || t.data_type != static_cast<std::int32_t>(npu_onnx::DataType::Float)) continue;
    // Its values as ONNX Runtime gives them out: only a tensor that holds exactly its elements.
    std::uint64_t elements = 1;
    for (std::int64_t d : t.dims) elements = d < 0 ? 0 : npu_utils::saturating_mul(elements, std::uint64_t(d));
    std::span<const float> values;
    if (!t.raw_data.empty()) {
      if (t.raw_data.size() / 4 != elements || t.raw_data.size() % 4 != 0 ||
          reinterpret_cast<std::uintptr_t>(t.raw_data.data()) % alignof(float) != 0) {
        continue;
      }
      values = {reinterpret_cast<const float*>(t.raw_data.data()), t.raw_data.size() / 4};
    } else {
      if (t.float_data.size() != elements) continue;
      values = t.float_data;
    }
    if (values.empty()) continue;
    found.push_back({o->second, values, std::nullopt});
  }
  // Each one's calibrators, side by side: one whose second batch would not add to the first's
  // histogram as it is (or whose values cannot be binned) stays an output and is fed as before.
  npu_utils::parallel::parallel_for(found.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      try {
        HeldConstant held;
        held.info = node_outputs_[found[k].output];
        held.has_nan = npu_utils::first_nan({reinterpret_cast<const std::uint8_t*>(found[k].values.data()),
                                             found[k].values.size_bytes()}).has_value();
        // What the calibrators collect does not depend on their method's kind, which only ranges.
        held.once = StatisticsCalibrator(MinMaxKind{});
        held.once.collect(found[k].values);
        held.twice = held.once;
        held.twice.collect(found[k].values);
        // Twice repeated from nothing must give what collecting the values twice gave.
        StatisticsCalibrator check(MinMaxKind{});
        const bool repeats = check.collect_repeated(held.once, held.twice).has_value() &&
                             check.collect_repeated(held.once, held.twice).has_value() &&
                             check.statistics({}) == held.twice.statistics({});
        if (!repeats) continue;
        found[k].held = std::move(held);
      } catch (const npu::Error&) {
      }
    }
  });
  std::vector<bool> apart(node_outputs_.size(), false);
  for (const Candidate& c : found) apart[c.output] = c.held.has_value();
  std::size_t next = 0;
  std::vector<npu_onnx::ValueInfoProto> kept;
  for (std::size_t i = 0; i < node_outputs_.size(); ++i) {
    const std::size_t place = inputs_.size() + i;
    if (!apart[i]) {
      kept.push_back(std::move(node_outputs_[i]));
      output_places_.push_back(place);
      continue;
    }
    while (found[next].output != i) ++next;
    found[next].held->place = place;
    held_constants_.push_back(std::move(*found[next].held));
  }
  node_outputs_ = std::move(kept);
  if (!held_constants_.empty()) graph.output = node_outputs_;
  by_place_.assign(inputs_.size() + node_outputs_.size() + held_constants_.size(), nullptr);
  for (std::size_t i = 0; i < inputs_.size(); ++i) by_place_[i] = &inputs_[i];
  for (std::size_t i = 0; i < node_outputs_.size(); ++i) by_place_[output_places_[i]] = &node_outputs_[i];
  for (const HeldConstant& c : held_constants_) by_place_[c.place] = &c.info;
}

void Calibrator::check_input(std::size_t i, ArrayType type, std::span<const std::uint64_t> dims,
                             std::optional<std::size_t> sample) const {
  using K = npu_ir_common::ElementKind;
  static constexpr std::array<std::pair<K, std::string_view>, 6> kArrays = {{{K::Float32, "float32"},
                                                                              {K::Int32, "int32"},
                                                                              {K::Int8, "int8"},
                                                                              {K::Uint8, "uint8"},
                                                                              {K::Int64, "int64"},
                                                                              {K::Bool, "bool"}}};
  const auto& [required, name] = kArrays[static_cast<std::size_t>(type)];
  const ElementType& expected = executor_->input_element_types().at(i);
  const auto& shape = executor_->input_shapes().at(i);
  if (expected.kind() != required || !std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
    // The text names no input: beneath it, which one, of which sample, and what to give it.
    const std::string want = std::string(element_type_text(expected));
    const std::string given = sample ? "sample " + std::to_string(*sample) + " (counted from 0)" : "the sample";
    const bool shapeless = expected.kind() == required && shape.empty() && executor_->input_has_no_shape(i);
    throw CalibrationError(
        FailureKind::Value,
        npu_utils::ErrorReport(shapeless ? npu_onnx::shapeless_input_text(input_name(i), true)
                                         : "input " + npu_utils::single_quoted(input_name(i)) + " takes arrays of shape " + dims_text(shape) +
                                               " (" + want + "), and " + given + " gives it one of shape " +
                                               dims_text(dims) + " (" + std::string(name) +
                                               "): give it an array of that shape and type (" + numpy_attribute(want) + ")")
            .context("a tensor of shape " + dims_text(dims) + " (" + std::string(name) + ") is invalid for input of shape " +
                     dims_text(shape) + " (" + want + ")"));
  }
}

std::string_view Calibrator::input_dtype_name(std::size_t i) const {
  return element_type_text(executor_->input_element_types().at(i));
}

void Calibrator::check_input_count(const std::vector<Buffer>& inputs) const {
  if (inputs.size() != input_count()) {
    throw CalibrationError(FailureKind::Value, "expected " + std::to_string(input_count()) + " input(s) but got " +
                                                   std::to_string(inputs.size()));
  }
}

void Calibrator::check_sample(const std::vector<Buffer>& inputs, std::size_t sample) const {
  check_input_count(inputs);
  as_runtime([&] { executor_->check_divisors(inputs, sample); });
}

Calibrator::SampleRun Calibrator::run(const std::vector<Buffer>& inputs, std::size_t set,
                                      std::optional<std::size_t> sample) {
  check_input_count(inputs);
  const RunStop* stop = stop_;
  const auto stopped = [&] { return stop != nullptr && stop->requested(); };
  if (stopped()) throw CalibrationError(FailureKind::Runtime, "the collection was stopped");
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::Calibration, sample);  // named if ONNX Runtime traps
  return as_runtime([&] {
    SampleRun result;
    if (!first_run_done_.load(std::memory_order_acquire)) {
      // The first run lets ONNX Runtime place its outputs, which shows those it leaves without a
      // value (a run into our memory would leave them as they were); the runs beside it wait.
      const std::lock_guard<std::mutex> g(first_run_lock_);
      if (!first_run_done_.load(std::memory_order_relaxed)) {
        result.returned = executor_->run_in_place(inputs, stop, true);
        make_fill_in(result.returned->missing);
        qdq_nodes_.reset();
        first_run_done_.store(true, std::memory_order_release);
        fill_missing(inputs, result);
        return result;
      }
    }
    if (!outputs_in_place_.load(std::memory_order_relaxed)) {
      result.returned = executor_->run_in_place(inputs, stop, true);
      fill_missing(inputs, result);
      return result;
    }
    std::optional<OutputBuffers>& outputs = output_sets_.at(set);
    try {
      if (!outputs) outputs = executor_->allocate_outputs();
      if (outputs) {
        executor_->run_into(inputs, *outputs, stop);
        result.written = &*outputs;
        fill_missing(inputs, result);
        return result;
      }
    } catch (const npu_onnx::ort::DivisionByZero&) {
      throw;  // the sample's, however it runs: its outputs stay in place for the next one
    } catch (const npu::Error&) {
      // A run ended by a stop says nothing about the outputs: it is not run again.
      if (stopped()) throw;
      // An output that shape inference got wrong, or a sample that fails any way it runs: ONNX
      // Runtime's own placement tells them apart and says what is wrong, if anything.
    }
    result.written = nullptr;
    result.returned = executor_->run_in_place(inputs, stop, true);
    // It ran where the outputs written in place did not: from now on ONNX Runtime places them.
    outputs_in_place_.store(false, std::memory_order_relaxed);
    outputs.reset();
    fill_missing(inputs, result);
    return result;
  }, [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
}

CalibrationError Calibrator::unfilled(std::size_t p, const std::string& why) const {
  const std::string& name = node_outputs_.at(p).name;
  const auto producer = producers_.find(name);
  return CalibrationError(FailureKind::Runtime,
                          "ONNX Runtime left tensor " + npu_utils::single_quoted(name) +
                              (producer == producers_.end() ? std::string() : " (the output of " + producer->second + ")") +
                              " without a value: its graph optimizations fused away the node that computes it, "
                              "and the calibration cannot compute it otherwise" + why + ": please report it with the model");
}

void Calibrator::make_fill_in(std::span<const std::size_t> missing) {
  if (missing.empty()) return;
  if (!qdq_nodes_) throw unfilled(missing.front());
  const npu_onnx::GraphProto& nodes = *qdq_nodes_->graph;
  std::unordered_map<std::string, std::size_t> node_of, output_place, input_place;
  for (std::size_t k = 0; k < nodes.node.size(); ++k) {
    for (const std::string& out : nodes.node[k].output) node_of.emplace(out, k);
  }
  for (std::size_t i = 0; i < node_outputs_.size(); ++i) output_place.emplace(node_outputs_[i].name, i);
  for (std::size_t i = 0; i < inputs_.size(); ++i) input_place.emplace(inputs_[i].name, i);
  std::unordered_set<std::string> absent, initializers;
  for (std::size_t p : missing) absent.insert(node_outputs_.at(p).name);
  for (const npu_onnx::TensorProto& t : nodes.initializer) initializers.insert(t.name);
  // The nodes of the missing values, and of the missing values they read in turn; everything else
  // they read comes from the run (a model input or a node output it computed) or is an initializer.
  FillIn fill;
  std::vector<bool> taken(nodes.node.size(), false);
  std::unordered_set<std::string> fed;
  std::vector<std::size_t> todo(missing.begin(), missing.end());
  npu_onnx::ModelProto part;
  part.ir_version = qdq_nodes_->ir_version;
  part.opset_import = qdq_nodes_->opset_import;
  npu_onnx::GraphProto& g = part.graph.emplace();
  while (!todo.empty()) {
    const std::size_t p = todo.back();
    todo.pop_back();
    const auto k = node_of.find(node_outputs_.at(p).name);
    if (k == node_of.end()) throw unfilled(p);
    if (taken[k->second]) continue;
    taken[k->second] = true;
    for (const std::string& in : nodes.node[k->second].input) {
      if (in.empty() || initializers.count(in)) continue;
      if (absent.count(in)) {
        todo.push_back(output_place.at(in));
      } else if (const auto i = input_place.find(in); i != input_place.end()) {
        if (fed.insert(in).second) {
          fill.from.push_back(i->second);
          g.input.push_back(inputs_[i->second]);
        }
      } else if (const auto o = output_place.find(in); o != output_place.end()) {
        // An inner tensor is fed at the dims its description fixes: one whose dims each run gives
        // would be refused as an input of the model's that needs input_shapes, which it is not.
        if (!npu_onnx::fixed_dims(node_outputs_[o->second])) {
          throw unfilled(p, " (it reads tensor " + npu_utils::single_quoted(in) + ", whose dims each run gives)");
        }
        if (fed.insert(in).second) {
          fill.from.push_back(inputs_.size() + o->second);
          g.input.push_back(node_outputs_[o->second]);
        }
      } else {
        throw unfilled(p);
      }
    }
  }
  std::unordered_set<std::string> read;
  for (std::size_t k = 0; k < nodes.node.size(); ++k) {
    if (!taken[k]) continue;
    g.node.push_back(nodes.node[k]);
    read.insert(nodes.node[k].input.begin(), nodes.node[k].input.end());
  }
  for (const npu_onnx::TensorProto& t : nodes.initializer) {
    if (read.count(t.name)) g.initializer.push_back(t);
  }
  for (std::size_t p : missing) {
    fill.outputs.push_back(p);
    g.output.push_back(node_outputs_[p]);
  }
  // Unoptimized: no fusion takes these nodes in again.
  fill.executor = OnnxRuntimeExecutor::create(part, Threading::Single, 1, ORT_DISABLE_ALL);
  fill_in_ = std::move(fill);
}

void Calibrator::fill_missing(const std::vector<Buffer>& inputs, SampleRun& run) const {
  const std::vector<std::size_t> none;
  const std::vector<std::size_t>& missing = run.returned ? run.returned->missing : none;
  if (!fill_in_) {
    if (missing.empty()) return;
    // A model without QDQ nodes runs into its own outputs from its first sample on: a fusion's output
    // whose dims are not all known is found here.
    if (!qdq_nodes_) throw unfilled(missing.front());
    throw npu::Panic("a calibration run left outputs without a value after its first run found none");
  }
  for (std::size_t p : missing) {
    if (std::find(fill_in_->outputs.begin(), fill_in_->outputs.end(), p) == fill_in_->outputs.end()) {
      throw npu::Panic("a calibration run left an output without a value that its first run gave");
    }
  }
  const std::span<const npu_onnx::ort::TensorView> views = run.written ? run.written->views()
                                                                       : std::span(run.returned->views);
  std::vector<Buffer> held;
  std::vector<const Buffer*> fed;
  held.reserve(fill_in_->from.size());
  for (std::size_t f : fill_in_->from) {
    if (f < inputs_.size()) {
      fed.push_back(&inputs.at(f));
      continue;
    }
    const std::span<const std::uint8_t> bytes = views[f - inputs_.size()].bytes;
    // A view for the time of this run: the run's own outputs stay where they are.
    held.push_back(Buffer::from_raw_parts(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), nullptr));
    fed.push_back(&held.back());
  }
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::Calibration);
  run.filled = fill_in_->executor->run_in_place(fed, stop_);
  run.patched.assign(views.begin(), views.end());
  for (std::size_t j = 0; j < fill_in_->outputs.size(); ++j) run.patched.at(fill_in_->outputs[j]) = run.filled->views.at(j);
}

npu_utils::ErrorReport Calibrator::explain_failure(npu_utils::ErrorReport failure) const {
  failure = integer_operators_.explain(std::move(failure));
  // In place: a memory failure stays one (the module raises MemoryError by the root's type).
  failure.rewrite_layers([this](const std::string& layer) { return npu_onnx::ort::named_writers(layer, writers_); });
  // ONNX Runtime's layer refuses a value by the type's enumeration name ("not implemented:
  // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16"), the executor a tensor by the ONNX one ("not
  // implemented: Double"): the text stays outermost, and beneath it the model's first such tensor,
  // its type in ONNX's words, and what to give instead.
  using npu_onnx::DataType;
  for (std::int32_t v = 0; v <= static_cast<std::int32_t>(DataType::Bfloat16); ++v) {
    const DataType dt = static_cast<DataType>(v);
    if (!unread_type(dt)) continue;
    const std::string refusals[] = {
        "not implemented: " + std::string(npu_onnx::ort::element_type_name(static_cast<ONNXTensorElementDataType>(dt))),
        "not implemented: " + npu_onnx::enum_text(dt)};
    const auto& layers = failure.chain();
    const auto refuses = [&](const std::string& l) {
      return std::any_of(std::begin(refusals), std::end(refusals),
                         [&](const std::string& r) { return l.find(r) != l.npos; });
    };
    if (std::none_of(layers.begin(), layers.end(), refuses)) {
      continue;
    }
    const auto of_type = [&](const UnreadTensor& h) { return h.type == dt; };
    const auto first = std::find_if(unread_tensors_.begin(), unread_tensors_.end(), of_type);
    if (first == unread_tensors_.end()) continue;
    const auto more = std::count_if(first + 1, unread_tensors_.end(), of_type);
    npu_utils::ErrorReport explained(first->text + (more ? " and " + npu_utils::count_text(more, "more tensor") + " are " : " is ") +
                                     std::string(npu_onnx::type_word(dt)) + ", and " +
                                     npu_onnx::unread_type_text(kCalibratorReads, dt, first->place));
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) explained.add_context(*layer);
    return explained;
  }
  return failure;
}

struct Calibrator::SampleFeed {
  // The calibrator of each tensor fed so far in this sample, so that a name listed twice feeds one.
  std::unordered_map<std::string_view, TensorCalibrator*> this_sample;
  // The calibrators made in this sample, by place: those before the first failure join at its end.
  std::vector<std::pair<std::size_t, std::unique_ptr<TensorCalibrator>>> fresh;
  // The failures, by place: the first in feeding order is raised.
  std::vector<std::pair<std::size_t, std::exception_ptr>> failures;
  // The calibrators that took values: a fresh one that took none does not join.
  std::unordered_set<const TensorCalibrator*> filled;
  // The calibrators (by index) this sample fed, whose state before it undo_ holds: a refused sample
  // puts them back, so that it changes nothing, whether its tensors came in one part or in groups.
  std::vector<std::size_t> saved;
  // Whether more parts follow this one (groups yet to run), and whether a graph input holds a NaN:
  // either way the sample may still be refused once a part has fed.
  bool more_parts = false;
  bool inputs_hold_nan = false;
  // The places of the tensors whose values were all infinite, which gave their ranges nothing.
  std::vector<std::size_t> infinite;
  // The places of the node outputs whose values were none of them finite and some NaN: nothing
  // for their ranges either.
  std::vector<std::size_t> nan;
  // The graph inputs of this sample that took values, with their float width (inputs are fed
  // first): whether one of them holds a NaN is asked only of a node output without a number, which
  // then comes of the sample, not of the model, and the sample is refused. Scanned at that first
  // question only; the inputs' bytes are the caller's for the whole sample.
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint8_t>> inputs_with_values;
  std::optional<bool> input_nan;
  bool input_holds_nan() {
    if (!input_nan) {
      input_nan = std::any_of(inputs_with_values.begin(), inputs_with_values.end(), [](const auto& input) {
        return npu_utils::first_nan(input.first, input.second).has_value();
      });
    }
    return *input_nan;
  }
};

void Calibrator::feed(const std::vector<Buffer>& inputs, std::span<const npu_onnx::ort::TensorView> outputs) {
  // The tensors in feeding order: the inputs, then every node output.
  std::vector<Tensor> tensors;
  for (std::size_t i = 0; i < inputs_.size(); ++i) tensors.push_back({&inputs_[i], inputs[i].as_bytes(), i});
  for (std::size_t i = 0; i < node_outputs_.size() && i < outputs.size(); ++i) {
    tensors.push_back({&node_outputs_[i], outputs[i].bytes, output_places_[i]});
  }
  for (const HeldConstant& c : held_constants_) tensors.push_back({&c.info, {}, c.place, &c});
  SampleFeed sample;
  feed_part(tensors, sample);
  end_sample(sample);
}

void Calibrator::feed_part(std::span<const Tensor> tensors, SampleFeed& sample) {
  struct Feed {
    const Tensor* tensor;
    std::uint8_t float_width = 0;
    TensorCalibrator* calibrator = nullptr;
    std::size_t saved = SIZE_MAX;  // the index of a calibrator of earlier samples, to save before this one feeds it
    bool state_saved = false;
    bool took_values = false;
    std::exception_ptr failure{};
  };
  std::vector<Feed> feeds;
  bool in_order = false;
  bool may_fail = false;  // a value of this part can refuse the sample
  for (const Tensor& t : tensors) {
    // Element types were checked up front and in order (type_limit_): the first bad tensor is
    // the one reported, and nothing from it on is fed.
    if (t.place >= type_limit_) continue;
    Feed f{&t};
    f.float_width = data_type_row(*t.info).float_width;
    // An empty tensor (a Constant of shape [0] given as Resize's roi, say) has nothing to
    // calibrate: it gets no calibrator and no range, and quantization needs none for it.
    if ((t.data.empty() && !t.constant) || f.float_width == 0) continue;
    const std::string& name = t.info->name;
    if (auto seen = sample.this_sample.find(name); seen != sample.this_sample.end()) {
      // A name listed twice (a malformed model) feeds one calibrator twice, in order.
      f.calibrator = seen->second;
      in_order = true;
    } else if (auto it = calibrator_index_.find(name); it != calibrator_index_.end()) {
      f.calibrator = calibrators_[it->second].second.get();
      f.saved = it->second;
    } else {
      // A new one joins only once it holds values, so a tensor never reports the empty range.
      sample.fresh.emplace_back(t.place, all_methods_ ? std::make_unique<StatisticsCalibrator>(calibrator_kind_)
                                                      : new_tensor_calibrator(calibrator_kind_));
      f.calibrator = sample.fresh.back().second.get();
    }
    sample.this_sample.emplace(name, f.calibrator);
    if (t.constant ? restored_ : f.float_width == 8) may_fail = true;
    if (t.place < inputs_.size() && npu_utils::first_nan(t.data, f.float_width)) sample.inputs_hold_nan = true;
    feeds.push_back(f);
  }
  // Saving a state costs a copy of its histogram, on a small model as much as binning the values:
  // it is saved only where the sample may still be refused after this part feeds. Its values refuse
  // it only through a NaN of its inputs (a tensor without a finite value), a constant against
  // restored statistics, or 64-bit values past a finite bin width; its run, in a later group.
  if (may_fail || sample.more_parts || sample.inputs_hold_nan) {
    if (undo_.size() < calibrators_.size()) undo_.resize(calibrators_.size());
  } else {
    for (Feed& f : feeds) f.saved = SIZE_MAX;
  }
  // Calibrators are independent of each other, so tensors are collected side by side on the pool;
  // each reads its tensor's values where they lie, so the workers share nothing but the pool.
  npu_utils::parallel::parallel_for(feeds.size(), in_order ? feeds.size() : 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      Feed& f = feeds[k];
      try {
        if (f.saved != SIZE_MAX) {
          save_state(undo_[f.saved], *f.calibrator);
          f.state_saved = true;
        }
        if (const HeldConstant* c = f.tensor->constant) {
          const std::optional<bool> took = f.calibrator->collect_repeated(c->once, c->twice);
          // Only statistics restored from elsewhere hold a histogram its values did not make.
          if (!took) {
            throw CalibrationError(
                FailureKind::Runtime,
                "tensor " + npu_utils::single_quoted(c->info.name) + " (the output of " +
                    producers_.at(c->info.name) + "), a constant, cannot take sample " + std::to_string(collected() - first_of_call_) +
                    " (counted from 0): the statistics restored for it are not those its values give; collect the "
                    "samples again without the restored ones");
          }
          f.took_values = *took;
        } else {
          f.took_values = f.float_width == 4 ? collect_from<float>(*f.calibrator, f.tensor->data)
                                             : collect_from<double>(*f.calibrator, f.tensor->data);
        }
      } catch (...) {
        f.failure = std::current_exception();
      }
    }
  });
  for (const Feed& f : feeds) {
    if (f.state_saved) sample.saved.push_back(f.saved);
    if (f.failure) {
      try {
        std::rethrow_exception(f.failure);
      } catch (const npu::Error& e) {
        sample.failures.emplace_back(f.tensor->place,
                                     std::make_exception_ptr(CalibrationError(FailureKind::Runtime, e.what())));
      } catch (...) {
        sample.failures.emplace_back(f.tensor->place, std::current_exception());
      }
    } else if (f.took_values) {
      sample.filled.insert(f.calibrator);
      if (f.tensor->place < inputs_.size()) sample.inputs_with_values.emplace_back(f.tensor->data, f.float_width);
    } else if (f.tensor->constant ? !f.tensor->constant->has_nan : !npu_utils::first_nan(f.tensor->data, f.float_width)) {
      // Infinities are bounds (a mask of -inf), left out of every range as they are beside finite
      // values, and saturate to its ends on the host: the sample gives this range nothing, and a
      // tensor that no sample gives a finite value is named by never_finite.
      sample.infinite.push_back(f.tensor->place);
    } else if (f.tensor->place >= inputs_.size() && !sample.input_holds_nan()) {
      // A node's result without a number (Softmax over a row masked throughout, which a Where
      // makes finite again, a common export): the sample runs as the model means it to, and the
      // range comes from the samples where it has values; nan_samples names it and those samples.
      sample.nan.push_back(f.tensor->place);
    } else {
      // A graph input without a finite value and with a NaN, or a node output so of a sample whose
      // inputs held a NaN, is the sample's own fault, not the model's: it is refused, the
      // calibrator left as it was, rather than a tensor later missing from the ranges unremarked.
      const std::string& name = f.tensor->info->name;
      const auto producer = producers_.find(name);
      sample.failures.emplace_back(
          f.tensor->place,
          std::make_exception_ptr(CalibrationError(
              FailureKind::Runtime,
              "tensor " + npu_utils::single_quoted(name) + " has no finite value in sample " + std::to_string(collected() - first_of_call_) +
                  " (counted from 0; all its values are NaN or infinite); " +
                  (f.tensor->place >= inputs_.size() && producer != producers_.end()
                       ? "it is the output of " + producer->second +
                             ": check the sample and what that node computes from it"
                       : std::string("it is a graph input: check the values the sample gives it")))));
    }
  }
}

void Calibrator::undo_sample(SampleFeed& sample) noexcept {
  for (std::size_t i : sample.saved) std::swap(calibrators_[i].second, undo_[i]);
  sample.saved.clear();
  sample.fresh.clear();
}

void Calibrator::end_sample(SampleFeed& sample) {
  const auto first_failure = std::min_element(sample.failures.begin(), sample.failures.end(),
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
  // A refused sample has no number among those collected and changes nothing: its calibrators are
  // put back as they were and the new ones do not join.
  if (first_failure != sample.failures.end()) {
    undo_sample(sample);
    std::rethrow_exception(first_failure->second);
  }
  // The calibrators made join in feeding order, which keeps the order of compute_range independent
  // of the workers and of the groups. A failure of the model's types (every sample fails so) leaves
  // those fed below the first tensor of an unread type, which is all that feeding reached.
  std::stable_sort(sample.fresh.begin(), sample.fresh.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [place, calibrator] : sample.fresh) {
    if (!sample.filled.count(calibrator.get())) continue;  // its values were all infinite
    const std::string& name = by_place_.at(place)->name;
    calibrator_index_.emplace(name, calibrators_.size());
    calibrators_.emplace_back(name, std::move(calibrator));
  }
  for (std::size_t place : sample.infinite) {
    if (fed_infinite_.size() <= place) fed_infinite_.resize(by_place_.size());
    fed_infinite_.at(place) = true;
  }
  // A sample refused for the model's types has no number either: its NaN tensors are not named by it.
  if (type_failure_) std::rethrow_exception(type_failure_);
  for (std::size_t place : sample.nan) {
    if (fed_nan_.size() <= place) fed_nan_.resize(by_place_.size());
    FedNan& fed = fed_nan_.at(place);
    if (fed.first.size() < kNanSamplesKept) fed.first.push_back(collected());
    ++fed.count;
  }
  collected_.fetch_add(1, std::memory_order_relaxed);
}

void Calibrator::collect(const std::vector<Buffer>& inputs) {
  const std::size_t sample = collected() - first_of_call_;
  check_sample(inputs, sample);
  if (!groups_.empty()) return collect_in_groups(inputs, nullptr, sample);
  feed(inputs, run(inputs, 0, sample).views());
}

void Calibrator::plan_group_memory() {
  // Each output lives from its group's run to that of the last group reading it (its own, unless
  // kept). Placed largest first, each at the lowest place clear of those placed before it that
  // live at the same time (a greedy fit by size): the block holds about the largest group.
  std::vector<std::size_t> last_reader(held_count_, groups_.size() - 1);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (std::size_t h : groups_[g].drop_after) last_reader.at(h) = g;
  }
  struct Item {
    std::size_t group, output, first, last;
    std::uint64_t bytes, offset = 0;
  };
  std::vector<Item> items;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Group& group = groups_[g];
    const std::optional<std::vector<std::uint64_t>> sizes = group.executor->output_buffer_sizes();
    if (!sizes) {
      group.in_place = false;  // ONNX Runtime places its outputs
      continue;
    }
    group.lengths = *sizes;
    group.offsets.assign(sizes->size(), 0);
    std::vector<std::size_t> last(sizes->size(), g);
    for (const auto& [j, h] : group.kept) last.at(j) = last_reader.at(h);
    for (std::size_t j = 0; j < sizes->size(); ++j) items.push_back({g, j, g, last[j], (*sizes)[j]});
  }
  std::vector<Item*> order;
  for (Item& item : items) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->bytes > b->bytes; });
  constexpr std::uint64_t kLine = 64;  // each output on a cache line of its own
  const auto line_up = [](std::uint64_t at) { return npu_utils::saturating_add(at, kLine - 1) / kLine * kLine; };
  std::vector<const Item*> placed, beside;
  group_memory_bytes_ = 0;
  for (Item* item : order) {
    beside.clear();
    for (const Item* p : placed) {
      if (p->first <= item->last && item->first <= p->last) beside.push_back(p);
    }
    std::sort(beside.begin(), beside.end(), [](const Item* a, const Item* b) { return a->offset < b->offset; });
    std::uint64_t at = 0;
    for (const Item* p : beside) {
      if (npu_utils::saturating_add(at, item->bytes) <= p->offset) break;
      at = std::max(at, line_up(npu_utils::saturating_add(p->offset, p->bytes)));
    }
    item->offset = at;
    placed.push_back(item);
    group_memory_bytes_ = std::max(group_memory_bytes_, npu_utils::saturating_add(at, item->bytes));
  }
  for (const Item& item : items) groups_[item.group].offsets[item.output] = item.offset;
}

std::vector<Buffer> Calibrator::run_group(std::size_t g, std::span<const Buffer* const> inputs, bool& planned,
                                          std::optional<std::size_t> sample,
                                          std::vector<std::vector<std::uint64_t>>* dims) {
  Group& group = groups_[g];
  const RunStop* stop = stop_;
  if (stop != nullptr && stop->requested()) throw CalibrationError(FailureKind::Runtime, "the collection was stopped");
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::Calibration, sample);
  return as_runtime([&] {
    planned = false;
    if (group.in_place) {
      try {
        if (group_memory_.empty()) group_memory_ = Buffer::allocate(group_memory_bytes_);
        std::uint8_t* base = group_memory_.as_bytes_mut().data();
        const std::shared_ptr<const void> keep = group_memory_.keep_alive();
        std::vector<Buffer> outputs;
        for (std::size_t j = 0; j < group.offsets.size(); ++j) {
          outputs.push_back(Buffer::from_raw_parts(base + group.offsets[j], group.lengths[j],
                                                   [keep](std::uint8_t*, std::uint64_t) {}));
        }
        group.executor->run_into(inputs, outputs, stop);
        planned = true;
        if (dims) *dims = group.executor->output_shapes();
        return outputs;
      } catch (const npu_onnx::ort::DivisionByZero&) {
        throw;
      } catch (const npu::Error&) {
        if (stop != nullptr && stop->requested()) throw;
      }
      group.in_place = false;  // as run does: ONNX Runtime places them from now on
    }
    npu_onnx::ort::SessionValues values = group.executor->run_in_place(inputs, stop);
    if (dims) {
      dims->clear();
      for (const npu_onnx::ort::TensorView& v : values.views) dims->push_back(v.shape.sizes());
    }
    // Each value is handed over as it is, released with the last buffer over it: no copy.
    std::vector<Buffer> outputs;
    for (std::size_t i = 0; i < values.views.size(); ++i) {
      const std::span<const std::uint8_t> bytes = values.views[i].bytes;
      if (bytes.empty()) {
        outputs.emplace_back();
        continue;
      }
      std::shared_ptr<OrtValue> value(values.values.at(i).release(),
                                      [](OrtValue* v) { npu_onnx::ort::api().ReleaseValue(v); });
      outputs.push_back(Buffer::from_raw_parts(const_cast<std::uint8_t*>(bytes.data()), bytes.size(),
                                               [value](std::uint8_t*, std::uint64_t) mutable { value.reset(); }));
    }
    return outputs;
  }, [this](npu_utils::ErrorReport r) { return explain_failure(std::move(r)); });
}

void Calibrator::collect_in_groups(const std::vector<Buffer>& inputs, std::vector<SampleOutput>* declared,
                                   std::optional<std::size_t> number) {
  check_input_count(inputs);
  // The tensors held from their group's run until the last group that reads them has run.
  std::vector<Buffer> held(held_count_);
  std::vector<Buffer> outputs(declared ? output_positions_.size() : 0);
  // A declared output's dims as its run gave them: some only the run gives (a NonZero's).
  std::vector<std::vector<std::uint64_t>> output_dims(outputs.size()), ran_dims;
  SampleFeed sample;
  std::vector<Tensor> tensors;
  std::vector<const Buffer*> bound;
  for (std::size_t i = 0; i < inputs_.size(); ++i) tensors.push_back({&inputs_[i], inputs[i].as_bytes(), i});
  for (const HeldConstant& c : held_constants_) tensors.push_back({&c.info, {}, c.place, &c});
  // A group that fails (a divisor the sample makes 0, a stop) comes after others fed: the sample
  // is refused as a whole run refuses it, with nothing of it collected.
  struct UndoUnlessEnded {
    Calibrator& calibrator;
    SampleFeed& sample;
    bool ended = false;
    ~UndoUnlessEnded() {
      if (!ended) calibrator.undo_sample(sample);
    }
  } undo{*this, sample};
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    bound.clear();
    for (std::size_t i : group.inputs) bound.push_back(&inputs[i]);
    for (std::size_t h : group.held) bound.push_back(&held[h]);
    bool planned = false;
    std::vector<Buffer> ran = run_group(g, bound, planned, number, declared ? &ran_dims : nullptr);
    sample.more_parts = g + 1 < groups_.size();
    if (ran.size() != group.fed.size()) {
      throw npu::Panic("a calibration group's session gave " + std::to_string(ran.size()) + " outputs, not " +
                       std::to_string(group.fed.size()));
    }
    for (std::size_t j = 0; j < ran.size(); ++j) {
      const std::size_t p = group.fed[j];
      if (p == kNotFed) continue;
      tensors.push_back({&node_outputs_[p], ran[j].as_bytes(), output_places_[p]});
      for (std::size_t d = 0; d < outputs.size(); ++d) {
        // The group memory is written again by the next sample: a declared output leaves it.
        if (output_positions_[d] != p) continue;
        outputs[d] = planned ? Buffer::from_slice(ran[j].as_bytes()) : ran[j];
        output_dims[d] = ran_dims.at(j);
      }
    }
    feed_part(tensors, sample);
    tensors.clear();
    for (const auto& [j, h] : group.kept) held[h] = ran[j];
    for (std::size_t h : group.drop_after) held[h] = Buffer();
  }
  undo.ended = true;
  end_sample(sample);
  if (!declared) return;
  for (std::size_t d = 0; d < outputs.size(); ++d) {
    const std::size_t p = output_positions_[d];
    const DataTypeRow& row = data_type_row(node_outputs_[p]);
    declared->push_back({std::move(outputs[d]),
                         executor_->output_rank_known(p) ? executor_->output_shapes().at(p) : std::move(output_dims[d]),
                         std::string(row.typestr), node_outputs_[p].name});
  }
}

void Calibrator::collect_all(const std::function<std::optional<std::vector<Buffer>>()>& next,
                             const std::function<void()>& poll) {
  first_of_call_ = collected();
  if (!poll) {
    collect_here(next);
    return;
  }
  // The collection runs as collect_here does on a thread of its own, which asks this thread for
  // each sample; this one answers, polls, and on a stop ends the runs and waits for them.
  RunStop stop;
  struct Exchange {
    std::mutex lock;
    std::condition_variable changed;
    bool asked = false, answered = false, stopping = false, done = false;
    std::optional<std::vector<Buffer>> answer;
    std::exception_ptr answer_failure, work_failure;
  } x;
  const std::function<std::optional<std::vector<Buffer>>()> ask = [&x]() -> std::optional<std::vector<Buffer>> {
    std::unique_lock<std::mutex> g(x.lock);
    if (x.stopping) return std::nullopt;
    x.asked = true;
    x.changed.notify_all();
    x.changed.wait(g, [&] { return x.answered || x.stopping; });
    if (!x.answered) return std::nullopt;
    x.answered = false;
    if (x.answer_failure) std::rethrow_exception(x.answer_failure);
    return std::exchange(x.answer, std::nullopt);
  };
  stop_ = &stop;
  struct Unset {
    const RunStop*& stop;
    ~Unset() { stop = nullptr; }
  } unset{stop_};
  // The work uses as many of the pool's threads as the calling context allows (an arena of that
  // size: a thread of its own is in no arena, and cannot enter the caller's without a free slot).
  const int workers = static_cast<int>(npu_utils::parallel::worker_count());
  // A kept thread: one started per call started its caches afresh each time (ONNX Runtime's run
  // options, the buffers' block cache), a tenth of a tiny model's collect_data of ten samples.
  npu_utils::KeptThread work([&] {
    std::exception_ptr failure;
    try {
      tbb::task_arena arena(workers);
      arena.execute([&] { collect_here(ask); });
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> g(x.lock);
    x.work_failure = failure;
    x.done = true;
    x.changed.notify_all();
  });
  // Failures made on this thread end here too: the last reference to each is dropped here
  // (a Python exception must not be released on another thread).
  std::exception_ptr interrupt, next_failure;
  {
    std::unique_lock<std::mutex> g(x.lock);
    while (!x.done) {
      const bool serve = x.asked && !x.stopping, polling = !x.stopping;
      if (serve) x.asked = false;
      g.unlock();
      try {
        if (polling) poll();
      } catch (...) {
        interrupt = std::current_exception();
      }
      std::optional<std::vector<Buffer>> answer;
      if (serve && !interrupt) {
        try {
          answer = next();
        } catch (...) {
          next_failure = std::current_exception();
        }
      }
      g.lock();
      if (interrupt && !x.stopping) {
        x.stopping = true;
        x.changed.notify_all();
        g.unlock();
        stop.request();
        g.lock();
      } else if (serve && !interrupt) {
        x.answer = std::move(answer);
        x.answer_failure = next_failure;
        x.answered = true;
        x.changed.notify_all();
      }
      x.changed.wait_for(g, std::chrono::milliseconds(100), [&] { return x.done || (x.asked && !x.stopping); });
    }
  }
  work.wait();
  if (interrupt) std::rethrow_exception(interrupt);
  if (x.work_failure) std::rethrow_exception(x.work_failure);
}

void Calibrator::collect_here(const std::function<std::optional<std::vector<Buffer>>()>& next) {
  std::optional<std::vector<Buffer>> first = next();
  if (!first) return;
  const std::size_t cores = std::min(runs_in_flight_, npu_utils::parallel::worker_count());
  check_input_count(*first);  // a sample that cannot run is the last one asked for
  std::optional<std::vector<Buffer>> second;
  try {
    if (cores > 1) second = next();
  } catch (...) {
    // The sample before the one that could not be had is still collected first.
    collect(*first);
    throw;
  }
  if (second) {
    collect_side_by_side(std::move(*first), std::move(*second), cores, next);
    return;
  }
  collect(*first);
  if (cores > 1) return;
  while (auto inputs = next()) collect(*inputs);
}

void Calibrator::collect_side_by_side(std::vector<Buffer> first, std::vector<Buffer> second, std::size_t cores,
                                      const std::function<std::optional<std::vector<Buffer>>()>& next) {
  // Sample k lives in slot k % held from when `next` gives it until it is fed. Samples are fed in
  // order, so the live ones are consecutive and never share a slot. Two slots more than the runs in
  // flight, so that the runs go on while one finished sample is fed and the next waits for its turn
  // (with one slot per run, every run waited for the feeding, which costs about as much as a run
  // for the histogram methods; with one more, runs on four cores still went one at a time). The
  // price is memory: each slot holds a whole sample's outputs, in memory of its own that its runs
  // write into, so what is held is fixed from the first samples. Outputs that ONNX Runtime placed
  // itself (from its pool, allocated and released per run) made each run about a quarter slower
  // and let the pool grow over hundreds of samples as the feeding now and then fell behind.
  struct Slot {
    std::vector<Buffer> inputs;
    std::optional<SampleRun> outputs;
    std::exception_ptr failure;
    bool done = false;
  };
  const std::size_t held = std::min(cores + 2, slots_held_);
  std::vector<Slot> slots(held);
  std::mutex lock;
  std::condition_variable progress;
  std::deque<std::size_t> waiting;  // samples given, not yet taken by a thread to run
  std::size_t given = 0, fed = 0;
  std::size_t running = 0;  // runs in flight, at most `cores`
  bool feeding = false;   // one thread at a time feeds, in sample order
  bool no_more = false;   // `next` gave none or failed: ask for no more
  std::exception_ptr failure;  // the first in sample order; ends the collection
  npu_utils::parallel::TaskGroup group;

  auto feedable = [&] { return !feeding && !failure && fed < given && slots[fed % held].done; };
  // Feeds the samples whose turn has come, on whichever thread ran the last of them or on the
  // calling thread, which feeds one at a time and gives the next sample in between (only it calls
  // `next`, and a run left without a sample idles a core); called and returning with the lock held.
  auto feed_in_order = [&](std::unique_lock<std::mutex>& g, bool just_one) {
    if (feeding) return;
    feeding = true;
    while (!failure && fed < given && slots[fed % held].done) {
      Slot& slot = slots[fed % held];
      g.unlock();
      std::exception_ptr failed = slot.failure;
      if (!failed) {
        try {
          // Binning takes only this sample's tensors on the pool's workers: a thread waiting for
          // them must not take up a later sample's run meanwhile.
          tbb::this_task_arena::isolate([&] { feed(slot.inputs, slot.outputs->views()); });
        } catch (...) {
          failed = std::current_exception();
        }
      }
      // Outputs that ONNX Runtime placed go back to it now, all together (released one by one as
      // their tensors were binned, the frees contended with the runs in flight for its pool); the
      // slot's own output memory stays for its next sample.
      slot = Slot{};
      g.lock();
      if (failed) {
        failure = failed;
        waiting.clear();  // runs not yet started are dropped
      } else {
        ++fed;
      }
      progress.notify_all();
      if (just_one) break;
    }
    feeding = false;
    progress.notify_all();
  };
  auto run_sample = [&](std::size_t k, std::unique_lock<std::mutex>& g, bool caller) {
    Slot& slot = slots[k % held];
    g.unlock();
    try {
      slot.outputs = run(slot.inputs, k % held, k);
    } catch (...) {
      slot.failure = std::current_exception();
    }
    g.lock();
    --running;
    slot.done = true;
    feed_in_order(g, caller);
    progress.notify_all();
  };
  auto take_one = [&]() -> std::optional<std::size_t> {
    if (waiting.empty() || running == cores) return std::nullopt;
    const std::size_t k = waiting.front();
    waiting.pop_front();
    ++running;
    return k;
  };
  // Each given sample is run by whichever comes first: a pool worker or the calling thread.
  auto give = [&](std::vector<Buffer> inputs, std::unique_lock<std::mutex>& g) {
    Slot& slot = slots[given % held];
    slot.inputs = std::move(inputs);
    try {
      check_sample(slot.inputs, given);
    } catch (...) {
      // A sample that cannot run fails in its turn; nothing after it is asked for.
      slot.failure = std::current_exception();
      slot.done = true;
      no_more = true;
      ++given;
      return;
    }
    waiting.push_back(given++);
    group.run([&] {
      std::unique_lock<std::mutex> worker(lock);
      while (auto k = take_one()) run_sample(*k, worker, false);
    });
  };
  // However the collection ends, runs still in flight use the slots: they are waited for, and
  // the ones not yet started are dropped.
  struct Drain {
    std::mutex& lock;
    std::deque<std::size_t>& waiting;
    npu_utils::parallel::TaskGroup& group;
    ~Drain() {
      {
        std::lock_guard<std::mutex> g(lock);
        waiting.clear();
      }
      group.wait();  // the runs keep their failures in the slots and throw nothing
    }
  } drain{lock, waiting, group};

  std::exception_ptr next_failure;  // raised after every sample before it is fed
  std::unique_lock<std::mutex> g(lock);
  give(std::move(first), g);
  give(std::move(second), g);
  while (!failure && !(no_more && fed == given)) {
    if (!no_more && given - fed < held) {
      g.unlock();
      std::optional<std::vector<Buffer>> inputs;
      try {
        inputs = next();
      } catch (...) {
        next_failure = std::current_exception();
      }
      g.lock();
      if (inputs) {
        give(std::move(*inputs), g);
      } else {
        no_more = true;
      }
      continue;
    }
    if (feedable()) {
      feed_in_order(g, true);
      continue;
    }
    if (auto k = take_one()) {
      run_sample(*k, g, true);
      continue;
    }
    // Every sample given is running, or waits for an earlier one to be fed by another thread.
    progress.wait(g, [&] {
      return failure || feedable() || (!waiting.empty() && running < cores) || (!no_more && given - fed < held) ||
             (no_more && fed == given);
    });
  }
  const std::exception_ptr raised = failure ? failure : next_failure;
  g.unlock();
  if (raised) std::rethrow_exception(raised);
}

std::vector<SampleOutput> Calibrator::collect_and_return_outputs(const std::vector<Buffer>& inputs) {
  const std::size_t sample = collected() - first_of_call_;
  check_sample(inputs, sample);
  if (!groups_.empty()) {
    std::vector<SampleOutput> result;
    collect_in_groups(inputs, &result, sample);
    return result;
  }
  const SampleRun run = this->run(inputs, 0, sample);
  feed(inputs, run.views());
  std::vector<SampleOutput> result;
  for (std::size_t p : output_positions_) {
    const DataTypeRow& row = data_type_row(node_outputs_[p]);
    // An output of unknown rank has its shape only with its value.
    result.push_back({Buffer::from_slice(run.views()[p].bytes),
                      executor_->output_rank_known(p) ? executor_->output_shapes().at(p) : run.views()[p].shape.sizes(),
                      std::string(row.typestr), node_outputs_[p].name});
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> Calibrator::marked_tensors(std::size_t places,
                                                                            const std::function<bool(std::size_t)>& marked,
                                                                            bool ranged,
                                                                            std::vector<std::size_t>* at) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t place = 0; place < places; ++place) {
    if (!marked(place)) continue;
    const std::string& name = by_place_.at(place)->name;
    if (calibrator_index_.count(name) != std::size_t(ranged)) continue;
    // A name listed twice (a malformed model) is named once.
    if (std::any_of(out.begin(), out.end(), [&](const auto& named) { return named.first == name; })) continue;
    const auto producer = producers_.find(name);
    out.emplace_back(name, producer == producers_.end() ? "a graph input" : "the output of " + producer->second);
    if (at) at->push_back(place);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Calibrator::never_finite() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& named : restored_never_finite_) {
    if (!calibrator_index_.count(named.first)) out.push_back(named);
  }
  const auto fed = marked_tensors(
      std::max(fed_infinite_.size(), fed_nan_.size()),
      [&](std::size_t place) {
        return (place < fed_infinite_.size() && fed_infinite_[place]) || (place < fed_nan_.size() && fed_nan_[place].count);
      },
      false);
  for (const auto& named : fed) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.first == named.first; })) out.push_back(named);
  }
  return out;
}

std::vector<NanSamples> Calibrator::nan_samples() const {
  std::vector<NanSamples> out = restored_nan_samples_;
  std::vector<std::size_t> places;
  const auto named = marked_tensors(
      fed_nan_.size(), [&](std::size_t place) { return fed_nan_[place].count != 0; }, true, &places);
  for (std::size_t k = 0; k < named.size(); ++k) {
    const FedNan& fed = fed_nan_[places[k]];
    auto restored = std::find_if(out.begin(), out.end(), [&](const NanSamples& n) { return n.name == named[k].first; });
    if (restored == out.end()) {
      out.push_back({named[k].first, named[k].second, fed.first, fed.count});
      continue;
    }
    for (std::size_t s : fed.first) {
      if (restored->samples.size() < kNanSamplesKept) restored->samples.push_back(s);
    }
    restored->count += fed.count;
  }
  return out;
}

std::vector<std::pair<std::string, Range>> Calibrator::compute_range(const std::function<void()>& on_tensor) const {
  std::vector<std::pair<std::string, Range>> ranges;
  for (const auto& [name, calibrator] : calibrators_) {
    if (on_tensor) on_tensor();
    try {
      ranges.emplace_back(name, calibrator->compute_range());
    } catch (const npu::Error& e) {
      throw CalibrationError(FailureKind::Range, e.what());
    }
  }
  return ranges;
}

void Calibrator::keep_all_methods() {
  if (collected() > 0 || !calibrators_.empty()) {
    throw CalibrationError(FailureKind::Value, "keep_all_methods comes before any data is collected");
  }
  all_methods_ = true;
}

std::vector<TensorStatistics> Calibrator::statistics() const {
  if (!all_methods_) {
    throw CalibrationError(FailureKind::Value,
                           "the statistics of every method are kept only after keep_all_methods, called before any "
                           "data is collected");
  }
  std::vector<TensorStatistics> out;
  for (const auto& [name, calibrator] : calibrators_) {
    out.push_back(static_cast<const StatisticsCalibrator&>(*calibrator).statistics(name));
  }
  return out;
}

void Calibrator::restore_statistics(std::span<const TensorStatistics> saved, std::size_t samples,
                                    std::span<const std::pair<std::string, std::string>> never_finite,
                                    std::span<const NanSamples> nan_samples) {
  calibrators_.clear();
  calibrator_index_.clear();
  fed_infinite_.clear();  // the file's samples replace those collected
  fed_nan_.clear();
  restored_never_finite_.assign(never_finite.begin(), never_finite.end());
  restored_nan_samples_.assign(nan_samples.begin(), nan_samples.end());
  for (const TensorStatistics& s : saved) {
    calibrator_index_.emplace(s.name, calibrators_.size());
    calibrators_.emplace_back(s.name, std::make_unique<StatisticsCalibrator>(calibrator_kind_, s));
  }
  all_methods_ = true;
  restored_ = true;
  collected_.store(samples, std::memory_order_relaxed);
}

std::string never_finite_text(std::string_view who, std::span<const std::pair<std::string, std::string>> tensors) {
  if (tensors.empty()) return {};
  std::string names;
  for (const auto& [name, what] : tensors) names += (names.empty() ? "" : ", ") + npu_utils::single_quoted(name) + " (" + what + ")";
  return std::string(who) + " gives no range for " + npu_utils::count_text(tensors.size(), "float tensor") +
         " whose values were all infinite or NaN in each sample collected, which stay float (what only "
         "operators left to ONNX Runtime read needs none; for one the NPU reads, give samples in which it is finite): " +
         names;
}

std::string nan_samples_text(std::string_view who, std::span<const NanSamples> tensors,
                             const std::function<std::string(std::size_t)>& name) {
  if (tensors.empty()) return {};
  std::string names;
  for (const NanSamples& t : tensors) {
    std::string samples;
    for (std::size_t k = 0; k < t.samples.size(); ++k) {
      samples += (k ? ", " : "") + (name ? name(t.samples[k]) : std::to_string(t.samples[k]));
    }
    if (t.count > t.samples.size()) samples += " and " + std::to_string(t.count - t.samples.size()) + " more";
    names += (names.empty() ? "" : "; ") + npu_utils::single_quoted(t.name) + " (" + t.what + ") in " +
             (name ? "" : t.count == 1 ? "sample " : "samples ") + samples;
  }
  return std::string(who) + " takes the ranges of " + npu_utils::count_text(tensors.size(), "float tensor") +
         " from part of the samples collected: in the others their values were all NaN (or NaN and "
         "infinite), a node's result without a number, which gave the ranges nothing (the host run refuses those "
         "samples where a node left to ONNX Runtime makes the NaN and the NPU reads it; where the NPU computes the "
         "node, its codes are finite): " +
         names + (name ? "" : " (counted from 0)");
}

}  // namespace npu_quantizer
