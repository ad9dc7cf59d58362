// One method's evaluation: the samples' host runs against the float runs, output by output and
// tensor by tensor.
#include "npu_eval/evaluation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "npu_eval/figures.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/host_memory.h"
#include "quorvia_quantizer/placement.h"
#include "run_steps.h"
#include "sample_progress.h"
#include "sample_figures.h"
#include "npu_eval/run_memory.h"

namespace npu_eval {

// The run's output at a session position; a position past them is a broken invariant.
const npu_onnx::ort::TensorView& view_at(std::span<const npu_onnx::ort::TensorView> views, std::size_t position) {
  if (position >= views.size()) throw npu::Panic("no float-run output at position " + std::to_string(position));
  return views[position];
}

// One sample's figure of a declared output: the host run's tensor against the float run's bytes
// of it. A real-valued output in row-major order (Float32, or 8-bit codes read through their
// values) is compared value by value where it lies, with the figures Accuracy::add gives on the
// values, so that no copy of a large output is made; any other through its values.
void add_output_figure(const npu_ir_common::Tensor& got, std::span<const std::uint8_t> bytes,
                       const npu_onnx::ValueInfoProto& info, const std::string& name, const OutputRows& rows,
                       const std::vector<std::string>& deciders, std::size_t sample, OutputFigure& into) {
  const npu_onnx::Tensor* type = tensor_type_of(info);
  const std::size_t classes = rows.classes;
  const std::uint64_t n = bytes.size() / sizeof(float);
  const auto mismatch = [&](std::uint64_t host, std::uint64_t model) {
    // The dims the model declares for the output, where every one is known.
    std::optional<std::vector<std::uint64_t>> declared;
    if (const auto dims = npu_onnx::fixed_dims(info)) declared.emplace(dims->begin(), dims->end());
    return output_count_mismatch(name, got, host, model, sample, declared, deciders);
  };
  const auto reference = [&](std::size_t i) {
    float v;
    std::memcpy(&v, bytes.data() + i * sizeof(float), sizeof v);
    return static_cast<double>(v);
  };
  const auto stream = [&](const auto& measured) {
    into.accuracy.add_each(n, reference, measured);
    for (std::size_t i = 0; i < n; ++i) into.reference.add(reference(i));
  };
  if (classes < 2 && type && type->elem_type == 1 && got.has_data()) {
    const npu_ir_common::ElementType& et = got.element_type();
    if (et.kind() == npu_ir_common::ElementKind::Float32 && !et.is_quantized()) {
      const auto view = got.view<float>();
      if (view.is_standard_layout()) {
        if (view.size() != n) throw mismatch(view.size(), n);
        const float* values = view.data();
        stream([&](std::size_t i) { return static_cast<double>(values[i]); });
        return;
      }
    } else if (const std::optional<CodeValues> codes = code_values(et)) {
      const auto codes_of = [&](const auto& view) -> const std::uint8_t* {
        if (view.size() != n) throw mismatch(view.size(), n);
        return view.is_standard_layout() ? reinterpret_cast<const std::uint8_t*>(view.data()) : nullptr;
      };
      const std::uint8_t* at = et.kind() == npu_ir_common::ElementKind::Int8 ? codes_of(got.view<std::int8_t>())
                                                                              : codes_of(got.view<std::uint8_t>());
      if (at) {
        stream([&](std::size_t i) { return codes->values[at[i]]; });
        return;
      }
    }
  }
  into.discrete = rows.discrete;
  const std::vector<double> measured = compared_values(got, rows);
  const std::vector<double> want = values_of(bytes, info);
  if (measured.size() != want.size()) throw mismatch(measured.size(), want.size());
  // Indexes, counts and flags: equal or not (their rows have no classes).
  if (!into.discrete.empty()) into.equal += count_equal(want, measured);
  into.accuracy.add(want, measured, classes);
  into.reference.add(want);
}

// One sample's figure of declared output k, against a float run of it (views by session position).
void add_declared_figure(const npu_ir::Graph& run, const FloatRunner& runner,
                         std::span<const npu_onnx::ort::TensorView> floats, std::size_t k, std::size_t sample,
                         OutputFigure& into) {
  add_output_figure(run.tensor(run.outputs()[k]), view_at(floats, runner.position(k)).bytes, runner.infos()[k],
                    runner.names()[k], runner.rows(k), runner.deciders(k), sample, into);
  into.probability = runner.rows(k).probability;
}

// One sample's figures of every declared output, against a float run of it (views by session
// position).
std::vector<OutputFigure> float_figures(const npu_ir::Graph& run, const FloatRunner& runner,
                                        std::span<const npu_onnx::ort::TensorView> floats, std::size_t sample) {
  std::vector<OutputFigure> outputs(runner.declared_outputs());
  for (std::size_t k = 0; k < outputs.size(); ++k) add_declared_figure(run, runner, floats, k, sample, outputs[k]);
  return outputs;
}

void merge_output(OutputFigure& into, const OutputFigure& sample) {
  into.accuracy.merge(sample.accuracy);
  into.reference.merge(sample.reference);
  into.probability = into.probability || sample.probability;
  if (!sample.discrete.empty()) into.discrete = sample.discrete;
  into.equal += sample.equal;
}

void merge_outputs(std::vector<OutputFigure>& into, const std::vector<OutputFigure>& sample) {
  for (std::size_t k = 0; k < sample.size(); ++k) merge_output(into[k], sample[k]);
}

namespace {

// One sample's figures merged into the method's, and kept apart beside them.
void add_sample_figures(MethodResult& result, const std::vector<OutputFigure>& sample) {
  merge_outputs(result.outputs, sample);
  std::vector<Accuracy>& kept = result.sample_figures.emplace_back();
  for (const OutputFigure& o : sample) kept.push_back(o.accuracy);
}

}  // namespace

// The evaluation inputs' values against the calibrated ranges of the inputs: a spread past the
// range by more than the range's own width means the quantized graph clips what it is measured on.
// The range's ends are those its codes hold, 0 among them: a positive input calibrated on values
// near 1 holds 0.3 without a clip, which the calibrated ends alone took for one.
std::vector<std::string> input_range_warnings(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                                              const EvaluationSamples& evaluation, const std::vector<bool>& quantized) {
  std::vector<std::string> out;
  const auto clipped = [&](std::size_t i) { return quantized.empty() || (i < quantized.size() && quantized[i]); };
  // Each sample once (a generated one is made again for it), every input's spread from it.
  std::vector<Spread> spreads(model.inputs.size());
  for (std::size_t k = 0; k < evaluation.size(); ++k) {
    evaluation.with(k, [&](const Sample& s) {
      for (std::size_t i = 0; i < model.inputs.size(); ++i) {
        if (clipped(i) && ranges.count(npu_ir_common::TensorUid::onnx(model.inputs[i].name))) {
          spreads[i].add(sample_values(s.at(i), model.inputs[i].type));
        }
      }
    });
  }
  for (std::size_t i = 0; i < model.inputs.size(); ++i) {
    const auto it = ranges.find(npu_ir_common::TensorUid::onnx(model.inputs[i].name));
    if (it == ranges.end() || !clipped(i)) continue;
    const Spread& seen = spreads[i];
    const auto [lo, hi] = it->second;
    const double width = std::max(hi - lo, 1e-12);
    if (seen.low >= std::min(lo, 0.0) - width && seen.high <= std::max(hi, 0.0) + width) continue;
    out.push_back("warning: evaluation input '" + model.inputs[i].name + "' spans [" + g3(seen.low) + ", " +
                  g3(seen.high) + "], far outside its calibrated range [" + g3(lo) + ", " + g3(hi) +
                  "]: the quantized graph clips it; calibrate on inputs like the evaluation's");
  }
  return out;
}

// A quantized tensor of the host run with its float-model counterpart.
struct MappedTensor {
  npu_ir_common::TensorIndex tensor;
  std::size_t reference = 0;                      // the exposed tensor of the float run
  std::size_t figure = 0;                         // its place in MethodResult::tensors
  std::optional<CodeValues> values;  // of its codes (code_values)
};

// The ONNX integer type of a float-model tensor that holds 8-bit codes: "uint8", "int8" or empty.
std::string code_type_name(const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* type = tensor_type_of(info);
  return !type ? "" : type->elem_type == 2 ? "uint8" : type->elem_type == 3 ? "int8" : "";
}

// Marks a figure whose float-model tensor holds codes, and says why it is not compared when the
// quantized tensor's codes are of another type.
void code_type(const npu_ir_common::ElementType& quantized, const npu_onnx::ValueInfoProto& info, TensorFigure& figure) {
  figure.codes = code_type_name(info);
  if (figure.codes.empty()) return;
  const std::string own = quantized.kind() == npu_ir_common::ElementKind::Uint8  ? "uint8"
                          : quantized.kind() == npu_ir_common::ElementKind::Int8 ? "int8"
                                                                                 : "";
  if (own != figure.codes) {
    figure.not_compared = "the model's tensor holds " + figure.codes + " codes, the quantized one " +
                          (own.empty() ? "other" : own) + " codes";
  }
}

// One sample's figure of a mapped tensor, added to `into`: the codes read through their values
// where the type allows (kept in `pending`, see compare_codes), else every element dequantized;
// nothing for a tensor in another layout than the float model's or of a type that is not
// compared. The figures are those of Accuracy::add on the dequantized values, value for value in
// the same order.
void compare_tensor(const MappedTensor& m, const npu_ir_common::Tensor& tensor, const FloatRunner& runner,
                    std::span<const npu_onnx::ort::TensorView> floats, const References& references, Accuracy& into,
                    std::vector<CodeComparison>& pending) {
  if (!tensor.has_data() || tensor.shape().sizes() != references.shapes[m.reference]) return;
  const std::span<const std::uint8_t> bytes = view_at(floats, runner.position(m.reference)).bytes;
  const npu_onnx::ValueInfoProto& info = runner.infos()[m.reference];
  const npu_onnx::Tensor* type = tensor_type_of(info);
  if (const std::string codes = code_type_name(info); !codes.empty()) {
    // The model's own codes against the quantized tensor's codes of the same type.
    const bool is_signed = tensor.element_type().kind() == npu_ir_common::ElementKind::Int8;
    if (codes != (is_signed ? "int8" : tensor.element_type().kind() == npu_ir_common::ElementKind::Uint8 ? "uint8" : "")) {
      return;
    }
    std::vector<double> got;
    if (is_signed) {
      for (std::int8_t c : tensor.view<std::int8_t>().to_vec()) got.push_back(c);
    } else {
      for (std::uint8_t c : tensor.view<std::uint8_t>().to_vec()) got.push_back(c);
    }
    const std::vector<double> want = values_of(bytes, info);
    if (want.size() != got.size()) return;
    Accuracy one;
    one.add(want, got);
    into.merge(one);
    return;
  }
  if (m.values && type && type->elem_type == 1) {
    // The codes in row-major order: the buffer itself when the view walks it in order.
    CodeComparison c;
    auto codes_of = [&](const auto& view) {
      c.count = view.size();
      if (view.is_standard_layout()) {
        c.codes = reinterpret_cast<const std::uint8_t*>(view.data());
        return;
      }
      for (auto code : view.to_vec()) c.copied.push_back(static_cast<std::uint8_t>(code));
      c.codes = c.copied.data();
    };
    if (tensor.element_type().kind() == npu_ir_common::ElementKind::Int8) {
      codes_of(tensor.view<std::int8_t>());
    } else {
      codes_of(tensor.view<std::uint8_t>());
    }
    if (bytes.size() == c.count * sizeof(float)) {
      c.reference = bytes.data();
      c.values = &*m.values;
      c.into = &into;
      pending.push_back(std::move(c));
      return;
    }
  }
  std::vector<double> want;
  try {
    want = values_of(bytes, info);
  } catch (const npu::Error&) {
    return;  // an intermediate tensor of a type that is not compared
  }
  Accuracy one;  // merged per sample, as the outputs' figures are
  one.add(want, tensor_values(tensor));
  into.merge(one);
}



namespace {

// One sample's figure of a mapped tensor's 8-bit range alone: the float run's values rounded to the
// quantized type's grid and clipped to its codes, against themselves (TensorFigure::range).
void add_range_figure(const MappedTensor& m, const npu_ir_common::Tensor& tensor, const FloatRunner& runner,
                      std::span<const npu_onnx::ort::TensorView> floats, const References& references,
                      TensorFigure& into) {
  if (!m.values || !(m.values->scale > 0) || tensor.shape().sizes() != references.shapes[m.reference]) return;
  const npu_onnx::Tensor* type = tensor_type_of(runner.infos()[m.reference]);
  if (!type || type->elem_type != 1) return;
  const std::span<const std::uint8_t> bytes = view_at(floats, runner.position(m.reference)).bytes;
  const std::size_t n = bytes.size() / sizeof(float);
  const double low = m.values->is_signed ? -128.0 : 0.0, high = m.values->is_signed ? 127.0 : 255.0;
  const double scale = m.values->scale, zero = m.values->zero_point;
  double signal = 0, noise = 0, clipped = 0, largest = 0;
  std::size_t nan_errors = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, bytes.data() + i * sizeof f, sizeof f);
    const double r = f, code = std::nearbyint(r / scale) + zero;
    const double kept = std::min(high, std::max(low, code));
    const double e = (kept - zero) * scale - r;
    signal += r * r;
    noise += e * e;
    if (kept != code) clipped += e * e;
    if (!(std::fabs(e) <= largest)) largest = std::fabs(e);
    nan_errors += std::isnan(e);
  }
  into.range.merge(Accuracy::of_sums(signal, noise, largest, n, nan_errors));
  into.clipped += clipped;
}

// Compares each mapped tensor of one sample's host run with the sample's float run as its operator
// computes it (8-bit codes kept for finish(), which the run's user calls before the run's tensors
// go), and times the operators into `times` when given.
class TensorComparison final : public npu_executor_common::calculate::graph::Observer {
 public:
  TensorComparison(const std::vector<MappedTensor>& mapped, const std::unordered_map<std::uint64_t, std::size_t>& by_tensor,
                   const FloatRunner& runner, std::span<const npu_onnx::ort::TensorView> floats, const References& references,
                   std::vector<TensorFigure>& figures, KindTimes* times)
      : mapped_(mapped), by_tensor_(by_tensor), runner_(runner), floats_(floats), references_(references),
        figures_(figures), times_(times) {}
  bool timed() const override { return times_ != nullptr; }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override {
    if (times_) times_->computed(index, graph, seconds);
    for (npu_ir_common::TensorIndex t : graph.operator_at(index).option.outputs()) {
      const auto it = by_tensor_.find(t.value);
      if (it == by_tensor_.end()) continue;
      const MappedTensor& m = mapped_[it->second];
      compare_tensor(m, graph.tensor(t), runner_, floats_, references_, figures_[m.figure].accuracy, pending_);
      add_range_figure(m, graph.tensor(t), runner_, floats_, references_, figures_[m.figure]);
    }
  }
  // Makes the comparisons kept for later; before the run's tensors go.
  void finish() { compare_codes(pending_); }

 private:
  const std::vector<MappedTensor>& mapped_;
  const std::unordered_map<std::uint64_t, std::size_t>& by_tensor_;
  const FloatRunner& runner_;
  std::span<const npu_onnx::ort::TensorView> floats_;
  const References& references_;
  std::vector<TensorFigure>& figures_;
  KindTimes* times_;
  std::vector<CodeComparison> pending_;
};

// Compares each mapped tensor of one sample's host run with the float run in parts (FloatRunner::
// run_part): a host tensor is held (its 8-bit codes, shared with the run) from when its operator
// computes it until its part's last mapped tensor is computed; the part's float tensors are then
// computed, compared with them and dropped at once. Beside the host run's live tensors, the run then
// holds one part's tensors (host and float) where the parts follow the host run's order, rather
// than every compared tensor of the run to its end. The declared outputs' float values of a part
// done before the run ends are kept for finish(). Each tensor's figure is the one a comparison after
// the run gives: it is compared once, with the same values.
class PartComparison final : public npu_executor_common::calculate::graph::Observer {
 public:
  // The mapped tensors (`of_part`) and declared outputs (`declared_of`) of each part.
  PartComparison(const std::vector<MappedTensor>& mapped, const std::unordered_map<std::uint64_t, std::size_t>& by_tensor,
                 const std::vector<std::vector<std::size_t>>& of_part,
                 const std::vector<std::vector<std::size_t>>& declared_of, const FloatRunner& runner,
                 const References& references, const Sample& sample, std::size_t number,
                 std::vector<TensorFigure>& figures, KindTimes* times)
      : mapped_(mapped), by_tensor_(by_tensor), of_part_(of_part), declared_of_(declared_of), runner_(runner),
        references_(references), sample_(sample), number_(number), figures_(figures), times_(times),
        held_(of_part.size()), left_(of_part.size()), done_(of_part.size(), false), kept_views_(runner.names().size()) {
    for (std::size_t p = 0; p < of_part.size(); ++p) left_[p] = of_part[p].size();
  }
  bool timed() const override { return times_ != nullptr; }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override {
    if (times_) times_->computed(index, graph, seconds);
    for (npu_ir_common::TensorIndex t : graph.operator_at(index).option.outputs()) {
      const auto it = by_tensor_.find(t.value);
      if (it == by_tensor_.end()) continue;
      const std::size_t p = runner_.part_of(mapped_[it->second].reference);
      if (done_[p]) throw npu::Panic("a tensor of a float-run part already compared");
      held_[p].emplace_back(it->second, graph.tensor(t));
      if (--left_[p] == 0) compare_part(p, nullptr);
    }
  }
  // The parts not done yet, the tensors no operator told of read from the run, then every declared
  // output's figure into `outputs`.
  void finish(const npu_ir::Graph& run, std::vector<OutputFigure>& outputs) {
    for (std::size_t p = 0; p < of_part_.size(); ++p) {
      if (!done_[p]) compare_part(p, &run);
    }
    for (std::size_t p = 0; p < declared_of_.size(); ++p) {
      for (std::size_t k : declared_of_[p]) add_declared_figure(run, runner_, kept_views_, k, number_, outputs[k]);
    }
  }

 private:
  // Part p's float tensors against its held host tensors (and, given the run, against the run's of
  // those not held); its declared outputs' float values kept.
  void compare_part(std::size_t p, const npu_ir::Graph* run) {
    done_[p] = true;
    if (of_part_[p].empty() && declared_of_[p].empty()) return;  // nothing of it is compared
    if (run) {
      std::vector<bool> held(mapped_.size(), false);
      for (const auto& [i, tensor] : held_[p]) held[i] = true;
      for (std::size_t i : of_part_[p]) {
        if (!held[i]) held_[p].emplace_back(i, run->tensor(mapped_[i].tensor));
      }
    }
    FloatRunner::PartOutputs part;
    const std::span<const npu_onnx::ort::TensorView> floats = runner_.run_part(sample_, p, part, number_);
    std::vector<CodeComparison> pending;
    for (const auto& [i, tensor] : held_[p]) {
      const MappedTensor& m = mapped_[i];
      compare_tensor(m, tensor, runner_, floats, references_, figures_[m.figure].accuracy, pending);
      add_range_figure(m, tensor, runner_, floats, references_, figures_[m.figure]);
    }
    compare_codes(pending);
    held_[p].clear();
    held_[p].shrink_to_fit();
    for (std::size_t k : declared_of_[p]) {
      const npu_onnx::ort::TensorView& view = view_at(floats, runner_.position(k));
      kept_bytes_.emplace_back(view.bytes.begin(), view.bytes.end());
      kept_views_.at(runner_.position(k)) = {kept_bytes_.back(), view.shape};
    }
  }

  const std::vector<MappedTensor>& mapped_;
  const std::unordered_map<std::uint64_t, std::size_t>& by_tensor_;
  const std::vector<std::vector<std::size_t>>& of_part_;
  const std::vector<std::vector<std::size_t>>& declared_of_;
  const FloatRunner& runner_;
  const References& references_;
  const Sample& sample_;
  std::size_t number_;
  std::vector<TensorFigure>& figures_;
  KindTimes* times_;
  std::vector<std::vector<std::pair<std::size_t, npu_ir_common::Tensor>>> held_;  // by part: mapped index, tensor
  std::vector<std::size_t> left_;  // by part: its mapped tensors not yet computed
  std::vector<bool> done_;
  std::list<std::vector<std::uint8_t>> kept_bytes_;  // stays in place as it grows
  std::vector<npu_onnx::ort::TensorView> kept_views_;  // by session position
};

// The text a method's result keeps of the failure `e` of its `step`: a host refusal or a host
// operator's failure names the model's node.
std::string method_failure_text(const std::exception& e, const char* step, const std::vector<HostRefusal>& refusals,
                                const FloatModel& model, const npu_ir::Graph* graph) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return npu_utils::out_of_memory_text(step);
  std::optional<npu_utils::ErrorReport> named = refusal_report(e, refusals, keep_float_advice);
  if (!named && graph) named = scale_gap_report(e, *graph);
  // A host operator's failure that ONNX Runtime named by its own form of the node: the model's
  // node (the host operators' models keep its name).
  if (!named) {
    named = named_run_failure(e, model.proto);
  }
  return npu_utils::is_thread_start_failure(e) ? npu_utils::thread_start_failure_text(step)
                                               : failure_text(named ? *named : e);
}

}  // namespace


void check_inputs_are_the_graphs(const npu_ir::Graph& graph, const FloatModel& model) {
  if (graph.inputs().size() != model.inputs.size()) {
    throw npu::Error("the quantized graph has " + count_text(graph.inputs().size(), "input") + " but the model " +
                     std::to_string(model.inputs.size()) + ": give the model the graph was quantized from");
  }
  // Static on both sides and of other counts: the model is not the graph's, whatever a run gives.
  for (std::size_t i = 0; i < graph.inputs().size(); ++i) {
    const npu_ir_common::TensorShape& shape = graph.tensor(graph.inputs()[i]).shape();
    const std::vector<std::uint64_t>& dims = model.inputs[i].dims;
    if (!shape.is_dynamic() && element_count(shape.sizes()) != element_count(dims)) {
      throw not_the_graphs("input", model.inputs[i].name, dims, element_count(dims), i, shape.sizes());
    }
  }
}

// evaluate_method, with the ranges calibrated on `calibration` unless `given`, and the graph quantized
// with them unless `quantized` (quantized with `given`).
MethodResult evaluate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                      const std::vector<Sample>& calibration, const npu_quantizer::GivenRanges* given,
                      const EvaluationSamples& evaluation, const References& references, bool per_tensor,
                      bool per_operator, bool profile, const npu_ir::KeepFloat* keep,
                      const npu_ir::Graph* quantized, UnrangedKeeps* known) {
  MethodResult result;
  result.method = std::string(npu_quantizer::method_name(method));
  result.distinct_samples = evaluation.distinct();
  const char* step = "calibrating";  // named by a failed allocation
  std::vector<HostRefusal> refusals;  // of the quantized graph: a host run's failure names their nodes
  std::optional<npu_ir::Graph> made;
  const npu_ir::Graph* ran = nullptr;  // a host run's failure names the ranges it could not join
  try {
    if (per_tensor && !references.all_tensors) throw npu::Panic("per-tensor figures need references of every tensor");
    Clock::time_point start = Clock::now();
    const npu_quantizer::GivenRanges ranges = given ? *given : calibrate(model, method, calibration);
    step = "quantizing";
    result.ranges = ranges.size();
    result.calibrate_seconds = seconds_since(start);
    if (per_tensor) result.calibrated = std::make_shared<const npu_quantizer::GivenRanges>(ranges);
    start = Clock::now();
    const npu_ir::Graph& graph =
        quantized ? *quantized : made.emplace(quantize_counted(model, ranges, &result.placement, &result.crossings, keep,
                                                                 nullptr, known));
    ran = &graph;
    result.quantize_seconds = seconds_since(start);
    refusals = host_refusals(graph, model.proto.graph ? &*model.proto.graph : nullptr);
    for (const npu_ir::Operator& op : graph.operators()) {
      ++result.graph_operators;
      result.host_operators += quorvia_quantizer::runs_on_host(op);  // as the placement counts them
    }
    check_inputs_are_the_graphs(graph, model);
    if (graph.outputs().size() != references.declared) {
      throw npu::Error("the quantized graph has " + count_text(graph.outputs().size(), "output") + " but the model " +
                       std::to_string(references.declared));
    }
    // Static on both sides and of other counts: the model is not the graph's, whatever a run gives
    // (its inputs were checked first: another shape of an input gives its outputs others).
    for (std::size_t k = 0; k < references.declared; ++k) {
      const npu_ir_common::TensorShape& shape = graph.tensor(graph.outputs()[k]).shape();
      const bool known = k >= references.dims_known.size() || references.dims_known[k];
      if (known && !shape.is_dynamic() && element_count(shape.sizes()) != element_count(references.shapes[k])) {
        throw not_the_graphs("output", references.names[k], references.shapes[k], element_count(references.shapes[k]),
                             k, shape.sizes());
      }
    }
    // A NaN the graph would make a code of gives figures of the zero point's value: the samples are refused.
    // Only once the model is known to be the graph's: the graph's input positions index the model's inputs.
    result.coded_inputs = inputs_made_codes(graph);
    evaluation.refuse_nan_made_codes(model.inputs, result.coded_inputs);
    result.quantized_inputs = inputs_made_codes(graph, false);
    result.warnings = input_range_warnings(model, ranges, evaluation, result.quantized_inputs);
    for (std::size_t k = 0; k < references.declared; ++k) {
      result.outputs.push_back({references.names[k], references.shapes[k], {}, {}});
      result.outputs.back().discrete = references.rows.at(k).discrete;
      result.outputs.back().dims_known = k >= references.dims_known.size() || references.dims_known[k];
    }
    // The quantized tensors with a float counterpart, in calculation order, and where each is.
    std::vector<MappedTensor> mapped;
    std::unordered_map<std::uint64_t, std::size_t> by_tensor;
    if (per_tensor) {
      std::unordered_map<std::string, std::size_t> by_name;
      for (std::size_t k = 0; k < references.names.size(); ++k) by_name.emplace(references.names[k], k);
      const npu_executor_common::calculate::graph::Calculator calculator(graph);
      for (npu_ir::OperatorIndex op : calculator.order()) {
        const npu_ir::Operator& o = graph.operator_at(op);
        for (npu_ir_common::TensorIndex t : o.option.outputs()) {
          const npu_ir_common::Tensor& tensor = graph.tensor(t);
          if (!tensor.element_type().is_quantized() || !tensor.source().is_some()) continue;
          for (const auto& uid : tensor.source().uids()) {
            const auto* onnx = std::get_if<npu_ir_common::TensorUid::Onnx>(&uid.inner);
            auto it = onnx ? by_name.find(onnx->name) : by_name.end();
            if (it == by_name.end()) continue;
            by_tensor.emplace(t.value, mapped.size());
            mapped.push_back({t, it->second, result.tensors.size(), code_values(tensor.element_type())});
            result.tensors.push_back({onnx->name, std::string(o.option.variant_name()), type_text(tensor.element_type()),
                                      {}, {}, {}, {}, 0});
            code_type(tensor.element_type(), references.runner->infos()[it->second], result.tensors.back());
            break;
          }
        }
      }
    }
    KindTimes times;
    start = Clock::now();
    // A run keeps the outputs and the tensors compared once it is done; the others go after their
    // last reader.
    // A float run in parts compares each tensor as it is computed (PartComparison): the run keeps
    // only its outputs.
    std::vector<npu_ir_common::TensorIndex> compared;
    if (!per_tensor || references.runner->parts() <= 1) {
      for (const MappedTensor& m : mapped) compared.push_back(m.tensor);
    }
    step = "planning the host run";
    const HostRunner host(graph, model, HostRunner::Kept::outputs_and(std::move(compared)));
    result.plan_seconds = seconds_since(start);
    step = "running the evaluation samples";
    // With the profile, a first run the table leaves out: it makes the convolutions' plans and the
    // run's first memory (page faults, the workers' scratch), which every later run reuses; counted,
    // they made a few samples' figure ten times the steady one. Its failure, if any, is the samples'
    // own runs' to report.
    if (profile && !evaluation.empty()) {
      const Clock::time_point first = Clock::now();
      try {
        evaluation.with(0, [&](const Sample& sample) { host.run(sample, nullptr, [](const npu_ir::Graph&) {}, 0); });
        result.profile_first_seconds = seconds_since(first);
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception&) {
      }
    }
    start = Clock::now();
    // The float runs go beside the host runs here: the phase is named by the quantized graph's.
    SampleProgress progress(evaluation.size(), quantized ? std::string("host run") : "host run of " + result.method);
    if (per_tensor) {
      // One sample at a time: its float run first, then its host run, each tensor compared into the
      // running sums as its operator computes it; both are dropped before the next sample starts.
      const FloatRunner& runner = *references.runner;
      FloatRunner::Outputs float_outputs;
      // A float run in parts: each part's tensors compared as the host run completes them
      // (PartComparison).
      std::vector<std::vector<std::size_t>> mapped_of(runner.parts()), declared_of(runner.parts());
      for (std::size_t i = 0; i < mapped.size(); ++i) mapped_of.at(runner.part_of(mapped[i].reference)).push_back(i);
      for (std::size_t k = 0; k < references.declared; ++k) declared_of.at(runner.part_of(k)).push_back(k);
      for (std::size_t s = 0; s < evaluation.size(); ++s) {
        check_interrupt();
        evaluation.with(s, [&](const Sample& sample) {
          runner.check_divisors(sample, s);
          if (runner.parts() > 1) {
            PartComparison compare(mapped, by_tensor, mapped_of, declared_of, runner, references, sample, s,
                                   result.tensors, profile ? &times : nullptr);
            try {
              host.run(sample, &compare, [&](const npu_ir::Graph& run) {
                std::vector<OutputFigure> outputs(references.declared);
                compare.finish(run, outputs);
                add_sample_figures(result, outputs);
              }, s);
            } catch (const Interrupted&) {
              throw;
            } catch (const std::exception& e) {
              // A sample the float model itself fails on is reported as the float run's failure, as
              // the whole float run (which goes first) reports it: otherwise the host operator that
              // failed on it, or the one whose tensor a failing part waited for, took the blame. (Not
              // after a failure for memory, which more runs would only meet again.)
              if (npu_utils::is_out_of_memory(e)) throw;
              for (std::size_t p = 0; p < runner.parts(); ++p) {
                FloatRunner::PartOutputs part;
                runner.run_part(sample, p, part, s);
              }
              throw;
            }
            if (profile) times.add_run();
            return;
          }
          const std::span<const npu_onnx::ort::TensorView> floats = runner.run_into(sample, float_outputs, s);
          TensorComparison compare(mapped, by_tensor, runner, floats, references, result.tensors, profile ? &times : nullptr);
          host.run(sample, &compare, [&](const npu_ir::Graph& run) {
            compare.finish();
            add_sample_figures(result, float_figures(run, runner, floats, s));
          }, s);
          if (profile) times.add_run();
        });
        progress.add_one();
      }
    } else {
      // Samples run side by side; each keeps its own figures, merged in sample order afterwards
      // so that the result does not depend on the number of workers.
      struct SampleFigures {
        std::vector<OutputFigure> outputs;
        KindTimes times;
        std::exception_ptr failure;
      };
      std::vector<SampleFigures> per_sample(evaluation.size());
      // As many side by side as the memory allows: a sample holds its host run's live tensors and,
      // streamed, its float run.
      // A float run on every worker goes alone and before its host run: beside either, it would
      // share the workers' cores with them.
      const std::uint64_t sample_bytes = host.run_bytes() + (references.runner ? float_run_bytes(model) : 0);
      const npu_utils::HostMemory memory = npu_utils::allocatable_host_memory();  // one reading for both
      const std::uint64_t budget = evaluation_memory_budget(memory);
      const bool threaded = references.runner && references.runner->threads() > 1;
      // With the profile, each host run alone: an operator's time is then its own, not shared with
      // another sample's run or a float run on the same cores.
      const std::size_t lanes =
          threaded || profile
              ? 1
              : samples_in_flight(sample_bytes, npu_utils::parallel::worker_count(), evaluation.size(), budget);
      const bool beside = !references.runner || (!threaded && !profile && float_beside_host(host.run_bytes(),
                                                                                             float_run_bytes(model), memory));
      // Each sample gives back to the system, once it is done, what its runs freed below the
      // mapping threshold (configure_allocator). The heaps keep such memory: a sample that runs
      // alone for its bytes left its peak in the heaps of the threads that ran it, to which the
      // next sample, on other threads, added its own; and samples side by side, each freeing its
      // tensors while the others allocate theirs, leave the heap in pieces that later tensors do
      // not fit, so that it grew with the number of samples however few were in flight.
      run_in_flight(evaluation.size(), lanes, [&](std::size_t s) {
        try {
          KindTimes* times = profile ? &per_sample[s].times : nullptr;
          evaluation.with(s, [&](const Sample& sample) {
            if (references.runner) {
              // The float run on this thread (one core) and the host run on the pool beside it, whose
              // computed graph waits for the float run's outputs, or, when the two do not fit the
              // memory budget together, one after the other; a failure of the float run comes first.
              references.runner->check_divisors(sample, s);
              npu_onnx::ort::SessionValues floats;
              std::exception_ptr float_failure, host_failure;
              std::promise<void> float_done;
              const std::shared_future<void> float_ready = float_done.get_future().share();
              const auto float_run = [&] {
                try {
                  floats = references.runner->run_in_place(sample, s);
                } catch (...) {
                  float_failure = std::current_exception();
                }
                float_done.set_value();
              };
              const auto host_run = [&] {
                try {
                  host.run(sample, times, [&](const npu_ir::Graph& run) {
                    float_ready.wait();
                    if (!float_failure) per_sample[s].outputs = float_figures(run, *references.runner, floats.views, s);
                  }, s);
                  if (times) times->add_run();
                } catch (...) {
                  host_failure = std::current_exception();
                }
              };
              if (beside) {
                npu_utils::parallel::parallel_invoke(float_run, host_run);
              } else {
                float_run();
                if (!float_failure) host_run();
              }
              if (float_failure) std::rethrow_exception(float_failure);
              if (host_failure) std::rethrow_exception(host_failure);
              return;
            }
            host.run(sample, times, [&](const npu_ir::Graph& run) {
              add_output_figures(
                  run, references,
                  [&](std::size_t k) -> const std::vector<double>& { return references.values.at(s).at(k); }, s,
                  per_sample[s].outputs);
            }, s);
            if (times) times->add_run();
          });
        } catch (...) {
          per_sample[s].failure = std::current_exception();
        }
        npu_utils::give_back_freed_heap(sample_bytes);
        progress.add_one();
      });
      for (SampleFigures& f : per_sample) {
        if (f.failure) std::rethrow_exception(f.failure);
        add_sample_figures(result, f.outputs);
        times.merge(f.times);
      }
    }
    progress.finish();
    result.host_seconds = seconds_since(start);
    if (profile) {
      result.profile = times.table(evaluation.size());
      result.profile_runs = times.runs();
    }
    if (per_operator && !evaluation.empty()) {
      evaluation.with(0, [&](const Sample& first) { result.operators = operator_figures(run_on_host(graph, model, first)); });
    }
  } catch (const Interrupted&) {
    throw;  // the whole call ends, with no method's result
  } catch (const RefusedSample&) {
    throw;  // every method's samples
  } catch (const std::exception& e) {
    result.failure = method_failure_text(e, step, refusals, model, ran);
    if (const auto* crossing = dynamic_cast<const NanCrossing*>(&e)) result.nan_crossing = std::make_shared<NanCrossing>(*crossing);
    result.calibration_failed = std::string_view(step) == "calibrating";
    result.failed_for_memory = npu_utils::is_out_of_memory(e);
    result.refused_divisor = npu_onnx::ort::refuses_divisor(e);
  }
  return result;
}


MethodResult evaluate_method(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor, bool per_operator, bool profile) {
  return evaluate(model, method, calibration, nullptr, evaluation, references, per_tensor, per_operator, profile);
}

MethodCalibration calibrate_method(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                   const std::vector<Sample>& calibration) {
  MethodCalibration made;
  made.method = method;
  const Clock::time_point start = Clock::now();
  try {
    made.ranges = calibrate(model, method, calibration);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    made.failure = method_failure_text(e, "calibrating", {}, model, nullptr);
    if (!npu_utils::is_out_of_memory(e)) made.error = std::current_exception();
  }
  made.seconds = seconds_since(start);
  return made;
}

MethodResult evaluate_calibrated(const FloatModel& model, const MethodCalibration& calibrated,
                                 const EvaluationSamples& evaluation, const References& references, bool per_tensor,
                                 bool per_operator, bool profile) {
  if (!calibrated.failure.empty()) {
    MethodResult failed;
    failed.method = std::string(npu_quantizer::method_name(calibrated.method));
    failed.failure = calibrated.failure;
    failed.calibration_failed = true;
    return failed;
  }
  MethodResult r = evaluate(model, calibrated.method, {}, &calibrated.ranges, evaluation, references, per_tensor,
                            per_operator, profile);
  r.calibrate_seconds += calibrated.seconds;
  return r;
}

MethodResult evaluate_ranges(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor, bool per_operator, bool profile) {
  return evaluate(model, method, {}, &ranges, evaluation, references, per_tensor, per_operator, profile);
}

MethodResult evaluate_graph(const FloatModel& model, const npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges,
                            const EvaluationSamples& evaluation, const References& references, const std::string& label) {
  MethodResult result = evaluate(model, npu_quantizer::CalibrationMethod::MinMaxAsym, {}, &ranges, evaluation, references,
                                 false, false, false, nullptr, &graph);
  result.method = label;
  return result;
}

}  // namespace npu_eval
