// The three quantization steps over an imported graph: resolve ranges, unify chains, insert
// Quantize/Dequantize pairs and quantized convolution constants.
#include "npu_quantizer/graph_quantization.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "npu_ir/build_graph.h"
#include "npu_ir/graph_verify.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/verify.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"
#include "npu_utils/text.h"

namespace npu_quantizer {
namespace {

using npu_ir::Operator;
using npu_ir::OperatorIndex;
using npu_ir::OperatorKind;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

constexpr std::string_view kTarget = "npu_quantizer::quantize";

// The kinds that move or reshape data without changing values: one quantization group each.
constexpr OperatorKind kRangePreserving[] = {OperatorKind::MaxPool2d, OperatorKind::Reshape,   OperatorKind::Slice,
                                             OperatorKind::Transpose, OperatorKind::Pad,       OperatorKind::Broadcast,
                                             OperatorKind::Permute,   OperatorKind::Noop};

bool is_range_preserving(OperatorKind k) {
  return std::find(std::begin(kRangePreserving), std::end(kRangePreserving), k) != std::end(kRangePreserving);
}

bool is_convolution(OperatorKind k) {
  return k == OperatorKind::Conv2d || k == OperatorKind::DepthwiseConv2d || k == OperatorKind::Conv2dTranspose;
}

bool same_range(const TensorRange& a, const TensorRange& b) { return a.first == b.first && a.second == b.second; }

// The name a message gives a tensor: its source's, else its index.
std::string tensor_name(const Graph& graph, TensorIndex t) {
  const npu_ir_common::TensorSource& source = graph.tensor(t).source();
  return source.uids().empty() ? "tensor#" + std::to_string(t.index()) : source.first_uid().to_string();
}

// A Softmax writes its values, all within [0, 1], in its output's own quantization, and its
// verification takes only an 8-bit type with the lowest code at 0 and a scale of at most 1/255.
// A range whose Int8 type passes is kept as it is; any other gives way to the nearest that passes,
// [0, max] with max held within [0, 1], and the debug log says which tensor and why. A range with
// nothing at or above 0 has no such neighbour ([0, 0] would make the Softmax write about 0
// everywhere) and is refused, naming the tensor. A range that makes no Int8 type at all is left
// for the quantization step to refuse with its own message.
// An L1 or L2 normalization likewise writes its values, all within [-1, 1], in steps of 1/128 from
// -1 whatever its calibrated range: its verification takes only that type, so its output takes the
// range [-1, 127/128].
// fixed_output_refusal says why a range does not pass (nothing when it passes or makes no type).
std::optional<std::string> fixed_output_refusal(OperatorKind kind, const TensorRange& range) {
  std::optional<ElementType> type;
  try {
    type = ElementType::int8_from_range(range.first, range.second);
  } catch (const npu::Error&) {
    return std::nullopt;
  }
  if (kind != OperatorKind::Softmax) {
    if (npu_ir::unit_range_output_accepts(*type)) return std::nullopt;
    return std::string("an L1 or L2 normalization writes its values from -1 in steps of 1/128");
  }
  if (npu_ir::softmax_output_accepts(*type)) return std::nullopt;
  const auto [scale, zero_point] = type->scale_and_zero_point();
  return zero_point != -128 ? "its zero point would be " + std::to_string(zero_point) + ", not -128"
                            : "its scale " + npu_utils::display_f64(scale) + " is above 1/255";
}

constexpr TensorRange kUnitRange{-1.0, 127.0 / 128.0};

void fit_fixed_output_range(const Graph& graph, OperatorKind kind, TensorIndex out, TensorRange& range) {
  const std::optional<std::string> why = fixed_output_refusal(kind, range);
  if (!why) return;
  const std::string what = kind == OperatorKind::Softmax ? "Softmax" : "normalization";
  // A maximum of 0 would be fitted to [0, 0]: every output written as 0.
  if (kind == OperatorKind::Softmax && range.second <= 0) {
    throw npu::Error("the range of Softmax output '" + tensor_name(graph, out) + "' is (" +
                     npu_utils::display_f64(range.first) + ", " + npu_utils::display_f64(range.second) +
                     "), which holds no value " + (range.second < 0 ? "at or " : "") +
                     "above 0, where a Softmax writes values from 0 to 1: give it a range within [0, 1], such as the "
                     "one a Calibrator computes for it");
  }
  const TensorRange fitted =
      kind == OperatorKind::Softmax ? TensorRange{0.0, std::clamp(range.second, 0.0, 1.0)} : kUnitRange;
  NPU_DEBUG(kTarget, what + " output '" + tensor_name(graph, out) + "' takes the range " +
                         npu_utils::debug_string(fitted) + " in place of " + npu_utils::debug_string(range) + ": " +
                         *why + ", which a " + what + " output cannot have");
  range = fitted;
}

// The float outputs of the operators that write their own quantization (Softmax, L1 and L2
// normalizations) that contribute to the graph's outputs, with the kind of each.
using FixedOutputs = std::vector<std::pair<TensorIndex, OperatorKind>>;
FixedOutputs fixed_outputs(const Graph& graph) {
  FixedOutputs out;
  for (OperatorIndex i : graph.walk_from_outputs()) {
    const Operator& op = graph.operator_at(i);
    const OperatorKind kind = op.option.kind();
    if (kind != OperatorKind::Softmax && kind != OperatorKind::L1Normalization &&
        kind != OperatorKind::L2Normalization)
      continue;
    const TensorIndex t = op.option.first_output();
    if (graph.tensor(t).element_type().kind() == ElementKind::Float32) out.emplace_back(t, kind);
  }
  return out;
}

// Fits the range of every output of `found` that has one. One without stays float even when its
// input is quantized: the float operator then reads its input dequantized.
void fit_fixed_output_ranges(const Graph& graph, const FixedOutputs& found, TensorRanges& ranges) {
  for (const auto& [out, kind] : found) {
    if (auto it = ranges.find(out); it != ranges.end()) fit_fixed_output_range(graph, kind, out, it->second);
  }
}

// The per-tensor Int8 type of a range; every scale must be a normal number.
ElementType int8_from_range_unchecked(double min, double max) {
  ElementType t = ElementType::int8_from_range(min, max);
  const std::vector<double> scales = t.scales();
  for (double s : scales) {
    if (!std::isnormal(s)) throw npu::Error("abnormal scales: " + npu_utils::debug_string(scales));
  }
  return t;
}

// A constant's values as 32-bit floats, the precision in which the filter quantization reads
// them: a Float32 constant's own elements where they lie (a view of its buffer, which lives on in
// the graph while the quantized copy is made: no copy of a filter as large as the model's weights),
// any other type's converted into `owned`.
npu_utils::NdView<const float> f32_values(const npu_ir_common::Tensor& t, npu_utils::NdArray<float>& owned) {
  if (t.element_type().kind() == npu_ir_common::ElementKind::Float32) return t.view<float>();
  const npu_utils::NdArray<double> d = t.to_f64_array();
  const std::vector<double> v = std::as_const(d).view().to_vec();
  owned = npu_utils::NdArray<float>::from_vec(d.shape(), std::vector<float>(v.begin(), v.end()));
  return std::as_const(owned).view();
}

// The importer gives a convolution of dequantized values that has no bias a zero bias: the
// Dequantize of an Int32 constant of zeros with the weight's scales times the input's, so one
// parameter for a weight quantized per tensor. A filter requantized per output channel takes as
// many bias parameters as channels, which such a bias cannot give; it is then quantized as the
// same zero bias given in float would be. True for that bias when its count is not `channels`.
bool zero_bias_of_other_count(const Graph& graph, TensorIndex bias, std::uint64_t channels) {
  if (graph.get_tensor(bias).has_data()) return false;
  const auto producer = graph.producer_of(bias);
  if (!producer || !graph.operator_at(*producer).option.is(OperatorKind::Dequantize)) return false;
  const npu_ir_common::Tensor& codes = graph.get_tensor(graph.operator_at(*producer).option.first_input());
  if (!codes.has_data() || codes.element_type().kind() != ElementKind::Int32) return false;
  if (codes.element_type().scales().size() == channels) return false;
  const auto bytes = codes.buffer().as_bytes();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}


// The ONNX values an operator stands for: its outputs' sources, or, for an operator a rewrite made
// (the Reshape before a MatMul's convolution), those of the first operators after it that have
// some: the rewrite of one node ends in that node's outputs.
std::vector<std::string> sources_of_node(const Graph& graph, OperatorIndex at) {
  std::deque<OperatorIndex> queue{at};
  std::unordered_set<OperatorIndex, npu_ir::FxHash> seen{at};
  while (!queue.empty()) {
    const Operator& op = graph.operator_at(queue.front());
    queue.pop_front();
    std::vector<std::string> sources = npu_ir::onnx_output_sources(op, graph.tensors());
    if (!sources.empty()) return sources;
    for (TensorIndex out : op.option.outputs()) {
      for (OperatorIndex c : graph.consumers_of(out)) {
        if (seen.insert(c).second) queue.push_back(c);
      }
    }
  }
  return {};
}

// "not-quantized operator exists" over the operator that needs the first missing range, the tensor
// and what to do. A tensor the caller can name comes first (a rewrite's own tensors take their
// ranges from those); the others the caller can name are listed, the first few, each with the
// operator that needs it.
[[noreturn]] void throw_missing_ranges(const Graph& graph, std::vector<std::pair<TensorIndex, OperatorIndex>> missing) {
  std::sort(missing.begin(), missing.end(),
            [](const auto& a, const auto& b) { return a.first.index() < b.first.index(); });
  const auto named = [&](TensorIndex t) { return !graph.tensor(t).source().uids().empty(); };
  const auto subject_of = [&](OperatorIndex at) {
    const Operator& op = graph.operator_at(at);
    return "operator " + npu_utils::single_quoted(op.name) + " (" + std::string(op.option.variant_name()) + ")";
  };
  const auto first = std::find_if(missing.begin(), missing.end(), [&](const auto& m) { return named(m.first); });
  const auto& [t, at] = first == missing.end() ? missing.front() : *first;
  std::size_t others = 0;
  std::string listed;
  std::vector<npu_ir::OperatorFailure::Named> listed_by;
  constexpr std::size_t kListed = 5;
  for (const auto& [u, by] : missing) {
    if (u == t || !named(u)) continue;
    if (++others > kListed) continue;
    listed.append(others == 1 ? "'" : ", '").append(tensor_name(graph, u)).append("' for ");
    if (by == at) {
      listed.append("the same node");
    } else {
      listed_by.push_back({subject_of(by), sources_of_node(graph, by)});
      listed.append(listed_by.back().subject);
    }
  }
  std::string also;
  if (others != 0) {
    also.append(" (they also lack ").append(listed);
    if (others > kListed) also.append(" and ").append(std::to_string(others - kListed)).append(" more");
    also.append(")");
  }
  const std::string subject = subject_of(at);
  // Typed, so that an entry point holding the model names the ONNX nodes in place of the subjects.
  throw npu_utils::ErrorReport::from_error(
            npu_ir::OperatorFailure(subject + " needs a range for tensor '" + tensor_name(graph, t) +
                                        "', which the given ranges lack" + also +
                                        ": give every float tensor a range (a Calibrator that collected samples of "
                                        "this model gives them all), or keep the node in float",
                                    sources_of_node(graph, at), subject, std::move(listed_by)))
      .context("not-quantized operator exists");
}

}  // namespace

bool holds_no_element(const npu_ir_common::Tensor& tensor) {
  return !tensor.shape().is_dynamic() && tensor.shape().volume() == 0;
}

bool quantized_by_range(const npu_ir_common::Tensor& tensor) { return !tensor.has_data() && !holds_no_element(tensor); }

TensorRanges resolve_tensor_ranges(const Graph& graph, const GivenRanges& given) {
  TensorRanges ranges;
  std::unordered_set<const TensorUid*> used;
  for (const auto& [index, tensor] : graph.tensors()) {
    if (tensor.source().uids().empty()) continue;  // no usable source id
    auto it = given.find(tensor.source().first_uid());
    if (it == given.end()) continue;
    ranges[index] = it->second;
    used.insert(&it->first);
  }
  if (used.size() != given.size()) {
    std::string unmatched;
    for (const auto& [uid, range] : given) {
      if (!used.count(&uid)) unmatched += (unmatched.empty() ? "" : ", ") + npu_utils::debug_string(uid);
    }
    NPU_WARN(kTarget, "ranges given for tensors the graph does not hold: " + unmatched);
  }
  const FixedOutputs found = fixed_outputs(graph);
  fit_fixed_output_ranges(graph, found, ranges);
  const std::unordered_map<TensorIndex, OperatorKind, npu_ir::TensorIndexHash> fixed_output(found.begin(), found.end());

  std::deque<OperatorIndex> queue;
  for (OperatorIndex op : graph.walk_from_outputs()) queue.push_back(op);
  // Each needed tensor with the first operator that needs it, which the failure names.
  std::unordered_map<TensorIndex, OperatorIndex, npu_ir::TensorIndexHash> needed;
  auto has = [&](TensorIndex t) { return ranges.count(t) != 0; };
  while (!queue.empty()) {
    const OperatorIndex at = queue.front();
    const Operator& op = graph.operator_at(at);
    queue.pop_front();
    const OperatorKind kind = op.option.kind();
    if (kind == OperatorKind::Reshape || kind == OperatorKind::Permute) {
      const TensorIndex in = op.option.first_input(), out = op.option.first_output();
      if (has(in) && !has(out)) {
        ranges[out] = ranges[in];
        for (OperatorIndex c : graph.consumers_of(out)) queue.push_back(c);
      } else if (!has(in) && has(out)) {
        ranges[in] = ranges[out];
      } else if (!has(in) && !has(out)) {
        needed.emplace(in, at);
        needed.emplace(out, at);
      }
    } else if (kind == OperatorKind::Slice) {
      const TensorIndex in = op.option.first_input(), out = op.option.first_output();
      if (!has(in) && has(out)) {
        ranges[in] = ranges[out];
      } else if (!has(out)) {
        needed.emplace(out, at);
        if (!has(in)) needed.emplace(in, at);
      }
    } else if (kind == OperatorKind::Concatenation) {
      const TensorIndex out = op.option.first_output();
      if (has(out)) {
        // A Softmax or normalization output keeps its own range where it could not take the
        // concatenation's; the concatenation requantizes it.
        for (TensorIndex in : op.option.inputs()) {
          const auto fixed = fixed_output.find(in);
          if (fixed == fixed_output.end() || !has(in) || !fixed_output_refusal(fixed->second, ranges[out]))
            ranges[in] = ranges[out];
        }
      } else {
        needed.emplace(out, at);
      }
    }
  }
  fit_fixed_output_ranges(graph, found, ranges);  // for those that took a range on the way
  // The missing tensors in tensor order, so that the report does not depend on hashing.
  std::vector<std::pair<TensorIndex, OperatorIndex>> missing;
  for (const auto& [t, at] : needed) {
    // Only float tensors are quantized by range; integer data (shape computations, indices)
    // passes through as it is and has no range to miss.
    if (graph.tensor(t).element_type().kind() != ElementKind::Float32 || holds_no_element(graph.tensor(t)) ||
        has(t))
      continue;
    missing.emplace_back(t, at);
  }
  if (!missing.empty()) throw_missing_ranges(graph, std::move(missing));
  return ranges;
}

void unify_chain_ranges(const Graph& graph, TensorRanges& ranges) {
  std::vector<std::pair<TensorIndex, TensorIndex>> pairs;
  for (OperatorIndex i : graph.walk_from_outputs()) {
    const Operator& op = graph.operator_at(i);
    if (!is_range_preserving(op.option.kind())) continue;
    const TensorIndex in = op.option.first_input();
    if (graph.consumers_of(in).size() == 1) pairs.emplace_back(in, op.option.first_output());
  }
  std::vector<TensorIndex> conflicts;
  for (const auto& [in, out] : pairs) {
    auto a = ranges.find(in), b = ranges.find(out);
    if (a != ranges.end() && b != ranges.end() && !same_range(a->second, b->second)) conflicts.push_back(out);
  }
  if (conflicts.empty()) return;
  std::unordered_map<TensorIndex, OperatorKind, npu_ir::TensorIndexHash> pinned;
  for (const auto& [t, kind] : fixed_outputs(graph)) {
    if (ranges.count(t)) pinned.emplace(t, kind);
  }
  std::unordered_map<TensorIndex, TensorIndex, npu_ir::TensorIndexHash> successor, predecessor;
  for (const auto& [in, out] : pairs) {
    successor[in] = out;
    predecessor[out] = in;
  }
  std::unordered_set<TensorIndex, npu_ir::TensorIndexHash> handled;
  for (TensorIndex k : conflicts) {
    if (handled.count(k)) continue;
    std::vector<TensorIndex> chain{k};
    // A cycle cannot occur in a dataflow graph; the bound keeps a corrupt one from looping.
    for (auto it = predecessor.find(k); it != predecessor.end() && chain.size() <= pairs.size() + 1;
         it = predecessor.find(it->second)) {
      chain.push_back(it->second);
    }
    TensorIndex last = k;
    for (auto it = successor.find(k); it != successor.end() && chain.size() <= 2 * pairs.size() + 2;
         it = successor.find(it->second)) {
      chain.push_back(it->second);
      last = it->second;
    }
    auto range = ranges.find(last);
    if (range == ranges.end()) {
      throw npu::Error("the output-most tensor " + std::to_string(last.value) + " of a range chain has no range");
    }
    // The output-most tensor's range is the chain's, fitted to what a Softmax or normalization
    // output in it takes.
    TensorRange target = range->second;
    auto pin = std::find_if(chain.begin(), chain.end(), [&](TensorIndex t) { return pinned.count(t) != 0; });
    if (pin != chain.end()) fit_fixed_output_range(graph, pinned.at(*pin), *pin, target);
    for (TensorIndex t : chain) {
      handled.insert(t);
      if (auto r = ranges.find(t); r != ranges.end()) r->second = target;
    }
  }
}

// A range given to a tensor that is not float32 (an integer, bool or float16 tensor, which nothing
// quantizes): the fixed text first, and after it in the same message which tensor, what writes it
// and what to do, where the fixed text alone quotes the tensor's whole record. The writer is named
// by its ONNX node where the model is at hand (node_named_report).
namespace {
void refuse_range_of_non_float(const Graph& graph, TensorIndex t) {
  using npu_ir_common::ElementKind;
  const npu_ir_common::Tensor& tensor = graph.get_tensor(t);
  const ElementKind kind = tensor.element_type().kind();
  if (kind == ElementKind::Float32) return;
  const std::string type(npu_ir_common::kind_name(kind));
  const bool floating = kind == ElementKind::Float16 || kind == ElementKind::Bfloat16;
  const std::string why = floating ? "float32 tensors take a range (a " + type + " tensor is not quantized)"
                                    : "float tensors take a range (integer tensors are not quantized)";
  const auto text = [&](const std::string& writer) {
    return tensor.debug() + " should be f32. The ranges give a range to tensor '" + tensor.name() + "', which " +
           writer + " as " + type + ": only " + why + ", so leave it out of the ranges";
  };
  if (!graph.producer_of(t)) throw npu::Error(text("the model takes as an input"));
  std::vector<std::string> sources;
  for (const npu_ir_common::TensorUid& uid : tensor.source().uids()) {
    if (const auto* onnx = std::get_if<npu_ir_common::TensorUid::Onnx>(&uid.inner)) sources.push_back(onnx->name);
  }
  const std::string subject = "the node writing it";
  throw npu_utils::ErrorReport::from_error(npu_ir::OperatorFailure(text(subject + " gives it"), sources, subject));
}
}  // namespace

namespace {
// A filter whose fold waits for its quantization: the convolutions yet to take its codes, and the
// data its Transpose reads when nothing else reads it (let go with the filter).
struct WaitingFilter {
  std::size_t readers = 0;
  std::optional<TensorIndex> source;
};
using WaitingFilters = std::unordered_map<TensorIndex, WaitingFilter, npu_ir::TensorIndexHash>;

bool is_graph_edge(const Graph& graph, TensorIndex t) {
  const auto& ins = graph.inputs();
  const auto& outs = graph.outputs();
  return std::find(ins.begin(), ins.end(), t) != ins.end() || std::find(outs.begin(), outs.end(), t) != outs.end();
}

// Read before the consumer index is deferred: a listed filter waits where it lacks data, its
// writer reads one tensor, and only convolutions read it, each as its filter alone, so that once
// those all take codes the prune removes it and its writer.
WaitingFilters waiting_filters(const Graph& graph, const FilterFolds* folds) {
  WaitingFilters waiting;
  if (folds == nullptr) return waiting;
  for (TensorIndex f : folds->filters) {
    if (!graph.tensors().contains(f) || graph.get_tensor(f).has_data() || is_graph_edge(graph, f)) continue;
    const std::optional<OperatorIndex> writer = graph.producer_of(f);
    if (!writer) continue;
    const Operator& w = graph.operator_at(*writer);
    const std::vector<TensorIndex> reads = w.option.inputs();
    if (reads.size() != 1 || w.option.outputs().size() != 1) continue;
    bool only_filters = true;
    for (OperatorIndex r : graph.consumers_of(f)) {
      const Operator& reader = graph.operator_at(r);
      const std::vector<TensorIndex> ins = reader.option.inputs();
      only_filters = only_filters && is_convolution(reader.option.kind());
      for (std::size_t k = 0; k < ins.size(); ++k) only_filters = only_filters && ((ins[k] == f) == (k == 1));
    }
    if (!only_filters) continue;
    WaitingFilter entry;
    const TensorIndex source = reads.front();
    if (graph.get_tensor(source).has_data() && !is_graph_edge(graph, source) && graph.consumers_of(source).size() == 1)
      entry.source = source;
    waiting.emplace(f, entry);
  }
  return waiting;
}
}  // namespace

void insert_quantization(Graph& graph, const TensorRanges& ranges, const FilterFolds* folds) {
  WaitingFilters waiting = waiting_filters(graph, folds);
  // Every insert below is followed by the prune at the end, and nothing here reads consumers.
  std::optional<Graph::ConsumersDeferred> deferred(std::in_place, graph);
  for (const auto& [t, range] : ranges) {
    // Constants are not quantized by range, and an empty tensor has no value to quantize.
    if (!quantized_by_range(graph.get_tensor(t))) continue;
    refuse_range_of_non_float(graph, t);
    ElementType et = int8_from_range_unchecked(range.first, range.second);
    const TensorIndex n = graph.add_tensor(graph.get_tensor(t));
    std::string name;
    if (auto producer = graph.producer_of(t)) {
      Operator copy = graph.operator_at(*producer);
      name = copy.name;
      const std::vector<TensorIndex> outs = copy.option.outputs();
      std::size_t k = 0;
      while (k < outs.size() && outs[k] != t) ++k;
      copy.option.set_output(k, n);
      graph.insert_operator(std::move(copy));
    } else {
      graph.replace_input(t, n);
    }
    const TensorIndex q = npu_ir::build_quantize(graph, n, std::move(et));
    graph.set_producer_name(q, name);
    npu_ir::op::Dequantize d;
    d.input = q;
    d.output = t;
    graph.insert_operator(Operator(name, d));
  }

  const std::vector<OperatorIndex> walk = graph.walk_from_outputs();
  // The convolutions that may take each waiting filter's codes: the live ones, which the walk meets.
  for (OperatorIndex i : walk) {
    const Operator& conv = graph.operator_at(i);
    if (!is_convolution(conv.option.kind())) continue;
    if (auto w = waiting.find(conv.option.input(1)); w != waiting.end()) ++w->second.readers;
  }
  for (OperatorIndex i : walk) {
    const Operator& conv = graph.operator_at(i);
    if (!is_convolution(conv.option.kind())) continue;
    auto input_producer = graph.producer_of(conv.option.input(0));
    if (!input_producer || !graph.operator_at(*input_producer).option.is(OperatorKind::Dequantize)) continue;
    const ElementType in_et = graph.get_tensor(graph.operator_at(*input_producer).option.first_input()).element_type();
    Operator copy = conv;
    const TensorIndex filter = copy.option.input(1), bias = copy.option.input(2);
    TensorIndex new_filter = filter, new_bias = bias;
    ElementType fet;
    bool zero_bias = false;
    const auto wait = waiting.find(filter);
    if (wait != waiting.end() && !graph.get_tensor(filter).has_data()) folds->fold(graph, filter);
    bool filter_quantized = false;
    if (graph.get_tensor(filter).has_data()) {
      filter_quantized = true;
      const npu_ir_common::Tensor& f = graph.get_tensor(filter);
      const auto axis = f.shape().as_labeled().axis_size_map.position(npu_ir_common::Axis::Batch);
      npu_utils::NdArray<float> converted, converted_bias;
      const npu_utils::NdView<const float> values = f32_values(f, converted);
      const npu_ir_common::Tensor& b = graph.get_tensor(bias);
      const std::uint64_t channels = values.shape().at(axis.to_index());
      zero_bias = zero_bias_of_other_count(graph, bias, channels);
      std::optional<npu_utils::NdView<const float>> bias_view;
      if (b.has_data()) bias_view = f32_values(b, converted_bias);
      if (zero_bias) {
        converted_bias = npu_utils::NdArray<float>::from_vec({channels}, std::vector<float>(channels, 0.0f));
        bias_view = std::as_const(converted_bias).view();
      }
      fet = ElementType::per_channel_filter_type(axis, values, bias_view ? &*bias_view : nullptr, in_et);
      npu_ir_common::Tensor qf = npu_ir_common::Tensor::empty_like(f);
      qf.set_source(f.source());
      qf.set_element_type(fet);
      qf.set_f32_values(values);
      new_filter = npu_ir::build_dequantize(graph, graph.add_tensor(std::move(qf)));
    } else if (auto fp = graph.producer_of(filter);
               fp && graph.operator_at(*fp).option.is(OperatorKind::Dequantize)) {
      fet = graph.get_tensor(graph.operator_at(*fp).option.first_input()).element_type();
    } else {
      continue;
    }
    if (const npu_ir_common::Tensor& b = graph.get_tensor(bias); b.has_data() || zero_bias) {
      const ElementType bet = ElementType::bias_type(in_et, fet);
      npu_ir_common::Tensor qb = npu_ir_common::Tensor::empty_like(b);
      qb.set_source(b.source());
      qb.set_element_type(bet);
      const std::uint64_t n = b.shape().volume();
      qb.set_f64_array(zero_bias ? npu_utils::NdArray<double>::from_vec({n}, std::vector<double>(n, 0.0))
                                 : b.to_f64_array());
      new_bias = npu_ir::build_dequantize(graph, graph.add_tensor(std::move(qb)));
    }
    copy.option.set_input(1, new_filter);
    copy.option.set_input(2, new_bias);
    graph.insert_operator(std::move(copy));
    // No live reader of the float filter is left: the prune removes it and its writer.
    if (filter_quantized && wait != waiting.end() && --wait->second.readers == 0) {
      graph.release_data(filter);
      if (wait->second.source && graph.get_tensor(*wait->second.source).has_data()) {
        graph.release_data(*wait->second.source);
      }
      waiting.erase(wait);
    }
  }
  deferred.reset();
  // A waiting filter some float convolution still reads takes its values as the fold would have
  // given them.
  for (const auto& [f, w] : waiting) {
    if (!graph.get_tensor(f).has_data()) folds->fold(graph, f);
  }
  graph.prune_operators();
}

void quantize_with_ranges(Graph& graph, const GivenRanges& given) {
  TensorRanges ranges = resolve_tensor_ranges(graph, given);
  unify_chain_ranges(graph, ranges);
  insert_quantization(graph, ranges);
}

}  // namespace npu_quantizer
