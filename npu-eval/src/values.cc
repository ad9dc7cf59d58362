// The evaluation steps behind npu_eval: samples, calibration, quantization, host and float runs,
// and the error figures.
#include "npu_eval.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_errors.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/placement.h"
#include "quorvia_quantizer/progress_text.h"
#include "quorvia_quantizer/quantize_graph.h"
#include "npu_onnx/model_check.h"
#include "quorvia_quantizer/sample_data.h"

namespace npu_eval {
namespace {

using npu_quantizer::ArrayType;
using quorvia_quantizer::dims_text;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t element_count(std::span<const std::uint64_t> dims) {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n *= d;
  return n;
}

const npu_onnx::Tensor* tensor_type_of(const npu_onnx::ValueInfoProto& info) {
  if (!info.type || !info.type->value) return nullptr;
  return std::get_if<npu_onnx::Tensor>(&*info.type->value);
}

// The sample's values as doubles, whatever the input's element type.
std::vector<double> sample_values(const Buffer& buffer, ArrayType type) {
  auto bytes = buffer.as_bytes();
  const std::size_t width = quorvia_quantizer::array_width(type);
  std::vector<double> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + i * width;
    switch (type) {
      case ArrayType::Float32: { float v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case ArrayType::Int32: { std::int32_t v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case ArrayType::Int8: out[i] = static_cast<std::int8_t>(*p); break;
      case ArrayType::Uint8: out[i] = *p; break;
      case ArrayType::Int64: { std::int64_t v; std::memcpy(&v, p, 8); out[i] = static_cast<double>(v); break; }
    }
  }
  return out;
}

// The float values of bytes holding an ONNX data type.
template <class T>
void widen(std::span<const std::uint8_t> bytes, std::vector<double>& out) {
  out.resize(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(v);
  }
}

// "i8 (m: -1, M: 1)" for a per-tensor type, "i8 per-axis (n parameters)" otherwise.
std::string type_text(const npu_ir_common::ElementType& t) {
  std::string out(t.short_name());
  const npu_ir_common::QuantizationInfo* q = t.quantization_info();
  if (q == nullptr || q->quantization_parameters.empty()) return out;
  if (t.is_per_tensor_quantized()) return out + " " + q->quantization_parameters.front().fmt_display();
  return out + " per-axis (" + std::to_string(q->quantization_parameters.size()) + " parameters)";
}

// The flat row-major values of a computed tensor, dequantized.
std::vector<double> tensor_values(const npu_ir_common::Tensor& t) {
  return npu_utils::array_into_vec(t.to_f64_array());
}

// A bar on stderr for work counted in samples, labelled with its phase ("float run: 50%|..."):
// only on a terminal, only once the work has taken a second (quick work stays quiet), redrawn at
// most ten times a second.
class SampleProgress {
 public:
  SampleProgress(std::size_t total, std::string label, const char* unit = "samples")
      : total_(total), label_(std::move(label)), unit_(unit), terminal_(::isatty(2) != 0) {}
  void set(std::size_t done) {
    const Clock::time_point now = Clock::now();
    if (!terminal_ || now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) return;
    draw(done, "");
  }
  // One more sample done, from any thread.
  void add_one() {
    const std::lock_guard<std::mutex> lock(mutex_);
    set(++done_);
  }
  void finish(std::size_t done) {
    if (drawn_) draw(done, "\n");
  }
  // After add_one() calls.
  void finish() { finish(done_); }

 private:
  void draw(std::size_t done, const char* end) {
    last_ = Clock::now();
    drawn_ = true;
    const std::string text = quorvia_quantizer::progress_text(done, total_, seconds_since(start_), unit_, label_);
    std::fprintf(stderr, "\r\x1b[2K%s%s", text.c_str(), end);
    std::fflush(stderr);
  }
  std::size_t total_;
  std::string label_;
  const char* unit_;
  bool terminal_;
  bool drawn_ = false;
  std::mutex mutex_;
  std::size_t done_ = 0;
  Clock::time_point start_ = Clock::now(), last_ = start_;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void configure_allocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return npu_utils::out_of_memory_text();
  if (npu_utils::is_thread_start_failure(e)) return npu_utils::thread_start_failure_text();
  // A report's outer layer alone ("calculating operator#3 failed.") hides what failed and why.
  if (const auto* r = dynamic_cast<const npu_utils::ErrorReport*>(&e)) return r->chain_text();
  return npu_ir::error_report_text(e);
}

namespace {

// Refuses a shape given on the command line whose samples would not fit the memory this process has.
void check_given_sample_bytes(const npu_onnx::GraphProto& graph, const InputShapes& shapes) {
  for (const auto& [name, dims] : shapes) {
    std::size_t width = 4;
    for (const auto& in : graph.input) {
      if (in.name != name) continue;
      const npu_onnx::Tensor* t = tensor_type_of(in);
      const auto type = t ? quorvia_quantizer::sample_array_type(t->elem_type) : std::nullopt;
      width = type ? quorvia_quantizer::array_width(*type) : width;
    }
    quorvia_quantizer::check_sample_bytes(name, dims, width, 1);
  }
}

}  // namespace

npu_onnx::ModelProto shaped_model(npu_onnx::ModelProto decoded, const InputShapes& shapes, bool fold,
                                  const std::optional<std::filesystem::path>& folder,
                                  std::optional<std::string>* folding, std::optional<npu_onnx::ModelProto>* given) {
  if (!decoded.graph) throw npu::Error("the model does not contain a graph.");
  // Before shape inference, which knows the opsets of its own ONNX version only.
  npu_quantizer::check_ir_version_readable(decoded);
  npu_quantizer::check_opsets_readable(decoded);
  // What a session of the model refuses, refused alike with --no-fold and without.
  npu_onnx::check_model_for_runtime(decoded, folder);
  // ONNX Runtime gets the model as bytes, which have no folder: an external Constant's value is
  // read in first (folding reads it itself).
  if (!fold && folder) npu_onnx::read_external_constants(decoded, *folder);
  npu_onnx::drop_unused_opset_imports(decoded);
  npu_onnx::fix_input_shapes(decoded, shapes);
  check_given_sample_bytes(*decoded.graph, shapes);
  if (fold) {
    // A copy only of a model whose outputs the simplifications may move; ONNX Runtime gets it as
    // bytes, its external Constants read in.
    std::optional<npu_onnx::ModelProto> as_given;
    if (given && npu_onnx::simplification_may_change_outputs(decoded)) {
      as_given = decoded;
      if (folder) npu_onnx::read_external_constants(*as_given, *folder);
    }
    npu_onnx::ConstantFolding folded = npu_onnx::fold_onnx_constants(std::move(decoded), folder);
    decoded = std::move(folded.model);
    if (folding) *folding = npu_onnx::folding_line(folded);
    if (as_given && !folded.simplification.same_outputs) {
      *given = npu_onnx::infer_onnx_shapes(std::move(*as_given), false, 0, false);
    }
  }
  return npu_onnx::infer_onnx_shapes(std::move(decoded), false, 0, false);
}

FloatModel load_model(std::span<const std::uint8_t> bytes, const InputShapes& shapes, bool fold,
                      const std::optional<std::filesystem::path>& folder) {
  return load_model(npu_onnx::ModelProto::decode(bytes), shapes, fold, folder);
}

FloatModel load_model(npu_onnx::ModelProto decoded, const InputShapes& shapes, bool fold,
                      const std::optional<std::filesystem::path>& folder) {
  FloatModel m;
  m.proto = shaped_model(std::move(decoded), shapes, fold, folder, &m.folding, &m.given);
  m.shapes_given = !shapes.empty();
  npu_onnx::check_static_inputs(m.proto);
  // What folding left of the values made from shapes alone, before any session computes them.
  npu_onnx::check_made_constant_bytes(m.proto);
  if (m.given) npu_onnx::check_made_constant_bytes(*m.given);
  m.bytes = m.proto.encode_to_vec();
  m.inputs = model_inputs(m.proto);
  return m;
}

std::vector<ModelInput> model_inputs(const npu_onnx::ModelProto& model) {
  std::vector<ModelInput> inputs;
  std::unordered_set<std::string> initializers;
  for (const auto& init : model.graph->initializer) initializers.insert(init.name);
  for (const auto& in : model.graph->input) {
    if (initializers.count(in.name)) continue;
    const npu_onnx::Tensor* t = tensor_type_of(in);
    ModelInput input{in.name, {}, ArrayType::Float32};
    for (const auto& d : t->shape->dim) input.dims.push_back(static_cast<std::uint64_t>(std::get<std::int64_t>(*d.value)));
    const std::optional<ArrayType> type = quorvia_quantizer::sample_array_type(t->elem_type);
    if (!type) {
      // Named as ONNX names it, lower case (int64, bool, double), as the main job does.
      const auto onnx_type = npu_onnx::data_type_from_i32(t->elem_type);
      std::string name = onnx_type ? npu_onnx::enum_text(*onnx_type) : "number " + std::to_string(t->elem_type);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      throw npu::Error("input '" + in.name + "' has an element type the calibrator does not feed: " + name +
                       " (it feeds " + quorvia_quantizer::fed_array_types() +
                       "): make the input one of those in the model, e.g. int32 followed by a Cast");
    }
    input.type = *type;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

namespace {

// One input's seeded values: uniform in [0, 1) for a float input, integers in [1, 8) otherwise (never
// 0, which an integer input dividing another would make a division by zero).
Buffer generated_values(const ModelInput& in, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(1, 7);
  const std::uint64_t n = element_count(in.dims);
  switch (in.type) {
    case ArrayType::Float32: {
      std::vector<float> v(n);
      for (float& x : v) x = unit(rng);
      return Buffer::from_slice(std::span<const float>(v));
    }
    case ArrayType::Int32: {
      std::vector<std::int32_t> v(n);
      for (auto& x : v) x = small(rng);
      return Buffer::from_slice(std::span<const std::int32_t>(v));
    }
    case ArrayType::Int8: {
      std::vector<std::int8_t> v(n);
      for (auto& x : v) x = static_cast<std::int8_t>(small(rng));
      return Buffer::from_slice(std::span<const std::int8_t>(v));
    }
    case ArrayType::Uint8: {
      std::vector<std::uint8_t> v(n);
      for (auto& x : v) x = static_cast<std::uint8_t>(small(rng));
      return Buffer::from_slice(std::span<const std::uint8_t>(v));
    }
    case ArrayType::Int64: {
      std::vector<std::int64_t> v(n);
      for (auto& x : v) x = small(rng);
      return Buffer::from_slice(std::span<const std::int64_t>(v));
    }
  }
  throw npu::Panic("array type without values");
}

// One sample from the generator: generate_samples' values for each input in turn.
Sample generated_sample(const FloatModel& model, std::mt19937_64& rng, std::size_t count) {
  Sample s;
  for (const ModelInput& in : model.inputs) {
    try {
      s.push_back(generated_values(in, rng));
    } catch (const std::bad_alloc&) {
      throw npu::Error(quorvia_quantizer::sample_allocation_failure(in.name, in.dims,
                                                                    quorvia_quantizer::array_width(in.type), count));
    }
  }
  return s;
}

}  // namespace

std::vector<Sample> generate_samples(const FloatModel& model, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (const ModelInput& in : model.inputs) {
    quorvia_quantizer::check_sample_bytes(in.name, in.dims, quorvia_quantizer::array_width(in.type), count);
  }
  std::vector<Sample> samples;
  // Within the bound a limit it does not see (ulimit -v) may still refuse the memory.
  for (std::size_t k = 0; k < count; ++k) samples.push_back(generated_sample(model, rng, count));
  return samples;
}

EvaluationSamples::EvaluationSamples(std::vector<Sample> held) : held_(std::move(held)), count_(held_.size()) {}

EvaluationSamples EvaluationSamples::generated(const FloatModel& model, std::size_t count, std::uint64_t seed) {
  for (const ModelInput& in : model.inputs) {
    quorvia_quantizer::check_sample_bytes(in.name, in.dims, quorvia_quantizer::array_width(in.type), 1);
  }
  EvaluationSamples out;
  out.model_ = &model;
  out.count_ = count;
  // The generator's state at each sample's start: the values drawn in turn, as generate_samples
  // draws them, and dropped.
  std::mt19937_64 rng(seed);
  for (std::size_t k = 0; k < count; ++k) {
    out.starts_.push_back(rng);
    generated_sample(model, rng, 1);
  }
  return out;
}

void EvaluationSamples::with(std::size_t k, const std::function<void(const Sample&)>& use) const {
  if (k >= count_) throw npu::Panic("no evaluation sample " + std::to_string(k) + " of " + std::to_string(count_));
  if (!model_) {
    use(held_[k]);
    return;
  }
  std::mt19937_64 rng = starts_[k];
  use(generated_sample(*model_, rng, 1));
}

void check_generated_divisors(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs, std::size_t count,
                              const std::function<void(std::size_t, const std::function<void(const Sample&)>&)>& samples,
                              std::string_view option) {
  std::vector<std::pair<std::size_t, npu_onnx::InputDivisor>> divisors;
  for (const npu_onnx::InputDivisor& d : npu_onnx::input_divisors(model)) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      if (inputs[k].name == d.input) divisors.emplace_back(k, d);
    }
  }
  // Most models divide by no input: their samples are not made again for this.
  for (std::size_t s = 0; s < count && !divisors.empty(); ++s) {
    samples(s, [&](const Sample& sample) {
      for (const auto& [k, d] : divisors) {
        if (k < sample.size()) {
          npu_onnx::check_input_divisor(d, sample[k].as_bytes(), quorvia_quantizer::array_width(inputs[k].type), s,
                                        option);
        }
      }
    });
  }
}

std::vector<Sample> read_npy_samples(const FloatModel& model, const std::vector<std::string>& paths,
                                     std::optional<std::size_t> count) {
  return quorvia_quantizer::read_npy_samples(model.inputs, paths, count);
}

npu_quantizer::CalibrationMethod method_of(const std::string& name) {
  std::string known;
  for (int m = 0; m < 10; ++m) {
    const auto method = static_cast<npu_quantizer::CalibrationMethod>(m);
    if (npu_quantizer::method_name(method) == upper(name)) return method;
    known += (m ? ", " : "") + std::string(npu_quantizer::method_name(method));
  }
  throw npu::Error("unknown calibration method '" + name + "'; known: " + known);
}

namespace {

npu_quantizer::GivenRanges calibrate_samples(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                             const std::vector<Sample>& samples);
References float_references_of(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                               std::uint64_t budget);

// An ONNX Runtime step: after --input-shape, a failure may come from dims the model cannot take
// (a front end that needs a longer sequence, say), which the failure's own text does not say.
template <class Step>
auto onnx_runtime_step(const FloatModel& model, const Step& step) -> decltype(step()) {
  try {
    return step();
  } catch (const npu::Error&) {
    if (!model.shapes_given) throw;
    const npu_utils::ErrorReport failure = npu_utils::ErrorReport::from_current();
    npu_utils::ErrorReport hinted{std::string(kShapesMayNotSuit)};
    for (auto layer = failure.chain().rbegin(); layer != failure.chain().rend(); ++layer) {
      // ONNX Runtime ends some of its texts in a line break.
      hinted.add_context(layer->substr(0, layer->find_last_not_of(" \n") + 1));
    }
    throw hinted;
  }
}

}  // namespace

npu_quantizer::GivenRanges calibrate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                     const std::vector<Sample>& samples) {
  return onnx_runtime_step(model, [&] { return calibrate_samples(model, method, samples); });
}

namespace {

npu_quantizer::GivenRanges calibrate_samples(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                             const std::vector<Sample>& samples) {
  npu_quantizer::Calibrator calibrator(model.bytes, method);
  // Once, with the report: the groups are the same for every method.
  static std::once_flag groups_shown;
  if (const std::string groups = calibrator.groups_text(); !groups.empty()) {
    std::call_once(groups_shown, [&] {
      std::printf("%s\n", groups.c_str());
      std::fflush(stdout);
    });
  }
  SampleProgress progress(samples.size(), "calibration with " + std::string(npu_quantizer::method_name(method)));
  for (std::size_t k = 0; k < samples.size(); ++k) {
    calibrator.collect(samples[k]);
    progress.set(k + 1);
  }
  progress.finish(samples.size());
  npu_quantizer::GivenRanges ranges;
  for (const auto& [name, range] : calibrator.compute_range()) ranges[npu_ir_common::TensorUid::onnx(name)] = range;
  return ranges;
}

}  // namespace

namespace {

// quantize, counting in `crossings` (when given) the tensors that cross between the NPU and the host.
// `keep`, when given, stands for the model's keep_float.
npu_ir::Graph quantize_counted(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                               std::vector<std::string>* placement, std::size_t* crossings,
                               const npu_ir::KeepFloat* keep = nullptr) {
  npu_ir::OnnxImport imported =
      npu_ir::import_onnx_graph(npu_ir::prepare_onnx_model(model.proto), keep ? *keep : model.keep_float);
  quorvia_quantizer::quantize_graph(imported.graph, ranges, std::nullopt, std::nullopt);
  if (placement || crossings) {
    const quorvia_quantizer::Placement where =
        quorvia_quantizer::placement_of(imported.graph, imported.fallback_hints, imported.shape_loss);
    if (placement) *placement = quorvia_quantizer::placement_lines(where, model.folding.has_value());
    if (crossings) *crossings = where.to_host + where.to_npu;
  }
  return std::move(imported.graph);
}

}  // namespace

npu_ir::Graph quantize(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                       std::vector<std::string>* placement) {
  return quantize_counted(model, ranges, placement, nullptr);
}

namespace {

// Puts the sample into the graph's inputs.
void feed(npu_ir::Graph& g, const FloatModel& model, const Sample& sample) {
  if (sample.size() != g.inputs().size() || sample.size() != model.inputs.size()) {
    throw npu::Error("expected " + std::to_string(g.inputs().size()) + " input(s) but got " +
                     std::to_string(sample.size()));
  }
  for (std::size_t i = 0; i < sample.size(); ++i) {
    npu_ir_common::Tensor& t = g.tensor_mut(g.inputs()[i]);
    const std::vector<std::uint64_t> sizes = t.shape().sizes();
    // A float input takes the sample's bytes as they are; a quantized one its values quantized.
    if (t.element_type().kind() == npu_ir_common::ElementKind::Float32 && sample[i].as_bytes().size() == t.byte_size()) {
      t.set_buffer(sample[i]);
      continue;
    }
    std::vector<double> values = sample_values(sample[i], model.inputs[i].type);
    if (values.size() != element_count(sizes)) {
      throw npu::Error("sample " + std::to_string(i) + " has " + std::to_string(values.size()) +
                       " values for a graph input of shape " + dims_text(sizes));
    }
    t.set_f64_array(npu_utils::NdArray<double>::from_vec({sizes.begin(), sizes.end()}, std::move(values)));
  }
}

void calculate(const npu_executor_common::calculate::graph::Calculator& calculator, npu_ir::Graph& g,
               npu_executor_common::calculate::graph::Observer* observer,
               const HostRunner::Kept& kept = HostRunner::Kept::everything()) {
  if (observer) {
    calculator.calculate(g, *observer, kept);
  } else {
    calculator.calculate(g, kept);
  }
}

// Runs body(s) for every sample s < n, at most `lanes` at once on the pool, each lane taking the
// next sample when it is done with one. The body throws nothing.
void run_in_flight(std::size_t n, std::size_t lanes, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  npu_utils::parallel::parallel_for(std::min(lanes, n), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t lane = b; lane < e; ++lane) {
      for (std::size_t s = next.fetch_add(1); s < n; s = next.fetch_add(1)) body(s);
    }
  });
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> tensor_digests(const npu_ir::Graph& run) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [index, tensor] : run.tensors()) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : tensor.buffer().as_bytes()) h = (h ^ b) * 1099511628211ull;
    out.emplace_back(index.value, h ^ tensor.buffer().len());
  }
  return out;
}

npu_ir::Graph run_on_host(const npu_ir::Graph& graph, const FloatModel& model, const Sample& sample,
                          npu_executor_common::calculate::graph::Observer* observer) {
  npu_ir::Graph g = graph;
  feed(g, model, sample);
  calculate(npu_executor_common::calculate::graph::Calculator(g), g, observer);
  return g;
}

namespace {

// Whether a run of the graph can enter ONNX Runtime: an operator left to it, or a sub-graph, whose
// body may hold one.
bool enters_onnxruntime(const npu_ir::Graph& graph) {
  for (const npu_ir::Operator& op : graph.operators()) {
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::SubGraph)) return true;
  }
  return false;
}

}  // namespace

HostRunner::HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept)
    : graph_(graph),
      model_(model),
      calculator_(graph, npu_executor_common::calculate::graph::Calculator::Sessions::Kept),
      kept_(std::move(kept)),
      enters_onnxruntime_(enters_onnxruntime(graph)) {}

HostRunner::~HostRunner() = default;

std::uint64_t HostRunner::run_bytes() const { return calculator_.peak_bytes(graph_, kept_); }

void HostRunner::run(const Sample& sample, npu_executor_common::calculate::graph::Observer* observer,
                     const std::function<void(const npu_ir::Graph&)>& use, std::optional<std::size_t> number) const {
  // Operators left to ONNX Runtime run inside it. A run that cannot enter ONNX Runtime has nothing
  // for it to name, and skips its two thread-id calls and its walk of the table.
  std::optional<npu_onnx::ort::StepScope> step;
  if (enters_onnxruntime_) step.emplace(npu_onnx::ort::RunStep::HostRun, number);
  std::unique_ptr<npu_ir::Graph> work;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      work = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!work) work = std::make_unique<npu_ir::Graph>(graph_);
  // Whatever happens, the copy goes back as a fresh copy would be, its results released.
  struct Return {
    const HostRunner& runner;
    std::unique_ptr<npu_ir::Graph>& work;
    ~Return() {
      runner.calculator_.reset(*work, runner.graph_);
      const std::lock_guard<std::mutex> lock(runner.mutex_);
      runner.free_.push_back(std::move(work));
    }
  } give_back{*this, work};
  feed(*work, model_, sample);
  calculate(calculator_, *work, observer, kept_);
  use(*work);
}

void KindTimes::computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) {
  const auto kind = static_cast<std::size_t>(graph.operator_at(index).option.kind());
  seconds_.at(kind) += seconds;
  ++computed_.at(kind);
}

void KindTimes::merge(const KindTimes& other) {
  for (std::size_t k = 0; k < seconds_.size(); ++k) {
    seconds_[k] += other.seconds_[k];
    computed_[k] += other.computed_[k];
  }
}

std::vector<KindTime> KindTimes::table(std::size_t runs) const {
  std::vector<KindTime> out;
  for (std::size_t k = 0; k < seconds_.size(); ++k) {
    if (computed_[k] == 0) continue;
    out.push_back({std::string(npu_ir::kOperatorKindNames[k]), runs ? computed_[k] / runs : computed_[k], seconds_[k]});
  }
  std::sort(out.begin(), out.end(), [](const KindTime& a, const KindTime& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.kind < b.kind;
  });
  return out;
}

std::vector<std::string> profile_lines(const std::vector<KindTime>& table, std::size_t samples) {
  double total = 0;
  std::size_t operators = 0;
  for (const KindTime& k : table) {
    total += k.seconds;
    operators += k.operators;
  }
  const double per_sample = samples ? 1e3 / static_cast<double>(samples) : 0.0;
  std::vector<std::string> lines;
  char buf[256];
  for (const KindTime& k : table) {
    std::snprintf(buf, sizeof buf, "%-24s %4zu operator(s) %9.3f ms per sample %5.1f%%", k.kind.c_str(), k.operators,
                  k.seconds * per_sample, total > 0 ? 100.0 * k.seconds / total : 0.0);
    lines.emplace_back(buf);
  }
  std::snprintf(buf, sizeof buf, "%-24s %4zu operator(s) %9.3f ms per sample", "total", operators, total * per_sample);
  lines.emplace_back(buf);
  return lines;
}

bool reference_at_basic_level(const FloatModel& model) {
  for (const auto& node : model.reference().graph->node) {
    if (node.op_type == "QuantizeLinear" || node.op_type == "DequantizeLinear" ||
        npu_quantizer::is_integer_operator(node.op_type)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> reference_level_line(const FloatModel& model) {
  if (!reference_at_basic_level(model)) return std::nullopt;
  return "the float reference runs at ONNX Runtime's basic optimisation level: the model holds "
         "QuantizeLinear/DequantizeLinear or integer operators, whose fusions at the full level would replace "
         "its own arithmetic";
}

FloatRunner::FloatRunner(const FloatModel& model, bool all_tensors, std::size_t threads, bool fused)
    : threads_(std::max<std::size_t>(threads, 1)) {
  npu_onnx::ModelProto exposed = model.reference();
  std::vector<std::string> declared;
  for (const auto& out : exposed.graph->output) declared.push_back(out.name);
  declared_ = declared.size();
  if (all_tensors) exposed.expose_node_outputs();
  const std::vector<npu_onnx::ValueInfoProto>& all = exposed.graph->output;
  // The declared outputs first, in their order, then every other exposed tensor.
  std::vector<bool> taken(all.size(), false);
  for (const std::string& name : declared) {
    std::size_t p = 0;
    while (p < all.size() && (taken[p] || all[p].name != name)) ++p;
    if (p == all.size()) throw npu::Error("output '" + name + "' is no node output of the model");
    taken[p] = true;
    order_.push_back(p);
  }
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (!taken[p]) order_.push_back(p);
  }
  // Each run computes on the thread that calls it, and the samples run side by side on the pool:
  // a session's own workers were woken and put to sleep for every run of this small model (a run
  // that goes alone takes `threads`: float_run_threads). Its
  // memory comes from the pool the calibration's sessions share (a session's own pool beside its
  // memory pattern's block nearly doubled a large model's second run), which each run reuses,
  // when twice a run's bytes fit what a sample may hold (sample_memory_bound: the pool, keeping
  // each size of tensor apart, holds up to twice a run's live values, and what it grew to stays
  // for the process, beside the calibration when the references run first). A run beyond that but
  // within twice the memory budget takes ONNX Runtime's plain allocator, which frees each value
  // after its last reader, at the price of fresh pages for every run (a U-Net of 1024x1024 inputs,
  // its evaluation alone: 0.86 GB with the pool, 0.49 GB without). The budget is the tools' or,
  // when that is smaller, the bound of the samples in flight: a small NPU_CALIBRATION_MEMORY sent
  // the U-Net's run back to the pool (at 128M, npu_eval 0.77 GB against 0.48 GB at 256M, and
  // growing with the samples). A larger run keeps to no budget either way: the pool reuses its
  // memory, and its failures name the bytes asked for.
  npu_quantizer::SessionMaking making;
  making.plain_memory = float_run_in_plain_memory(float_run_bytes(model));
  making.shared_memory = !making.plain_memory;
  try {
    executor_ = npu_quantizer::OnnxRuntimeExecutor::create(
        exposed, npu_quantizer::Threading::Single, threads,
        !fused && reference_at_basic_level(model) ? ORT_ENABLE_BASIC : ORT_ENABLE_ALL,
        making);
  } catch (const npu::Error&) {
    // ONNX Runtime refusing an integer operator says so, as the calibrator does.
    throw npu_quantizer::IntegerOperators(exposed).explain(npu_utils::ErrorReport::from_current());
  }
  for (std::size_t p : order_) {
    infos_.push_back(all[p]);
    names_.push_back(all[p].name);
    shapes_.push_back(executor_->output_shapes().at(p));
  }
  for (std::size_t k = 0; k < declared_; ++k) rows_.push_back(output_rows(model.proto, names_[k], shapes_[k]));
}

std::vector<Buffer> FloatRunner::run(const Sample& sample, std::optional<std::size_t> number) const {
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);  // named if ONNX Runtime traps
  std::vector<Buffer> outputs = executor_->run(sample);
  std::vector<Buffer> ordered;
  for (std::size_t p : order_) ordered.push_back(std::move(outputs.at(p)));
  return ordered;
}

npu_onnx::ort::SessionValues FloatRunner::run_in_place(const Sample& sample, std::optional<std::size_t> number) const {
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);
  return executor_->run_in_place(sample);
}

void FloatRunner::check_divisors(const Sample& sample, std::size_t number) const {
  executor_->check_divisors(sample, number);
}

std::span<const npu_onnx::ort::TensorView> FloatRunner::run_into(const Sample& sample, Outputs& outputs,
                                                                 std::optional<std::size_t> number) const {
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);
  if (outputs.in_place) {
    try {
      if (!outputs.written) outputs.written = executor_->allocate_outputs();
      if (outputs.written) {
        executor_->run_into(sample, *outputs.written);
        return outputs.written->views();
      }
    } catch (const npu::Error&) {
      // An output that shape inference got wrong, or a sample that fails however it runs: ONNX
      // Runtime's own placement tells them apart and says what is wrong, if anything.
    }
    outputs.in_place = false;
    outputs.written.reset();
  }
  outputs.placed = executor_->run_in_place(sample);
  return outputs.placed.views;
}

void Accuracy::add(std::span<const double> reference, std::span<const double> measured, std::size_t classes) {
  if (reference.size() != measured.size()) throw npu::Panic("accuracy of tensors of different lengths");
  add_each(
      reference.size(), [&](std::size_t i) { return reference[i]; }, [&](std::size_t i) { return measured[i]; });
  if (classes < 2) return;
  for (std::size_t r = 0; r + classes <= reference.size(); r += classes) {
    std::size_t a = r, b = r;
    for (std::size_t i = r; i < r + classes; ++i) {
      if (reference[i] > reference[a]) a = i;
      if (measured[i] > measured[b]) b = i;
    }
    ++rows_;
    agree_ += a == b;
  }
}

void Accuracy::merge(const Accuracy& other) {
  signal_ += other.signal_;
  noise_ += other.noise_;
  if (!(other.max_abs_ <= max_abs_)) max_abs_ = other.max_abs_;
  values_ += other.values_;
  rows_ += other.rows_;
  agree_ += other.agree_;
}

Accuracy Accuracy::of_sums(double signal, double noise, double max_abs, std::size_t values) {
  Accuracy a;
  a.signal_ = signal;
  a.noise_ = noise;
  a.max_abs_ = max_abs;
  a.values_ = values;
  return a;
}

double Accuracy::sqnr_db() const {
  if (values_ == 0) return std::numeric_limits<double>::quiet_NaN();
  if (noise_ == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal_ / noise_);
}

// The dequantized value of every code of an 8-bit per-tensor quantized type, indexed by the code's
// byte: what to_f64_array gives each element of such a tensor, since these are its values. Nullopt
// for other types and for parameters that do not dequantize (the element walk then says why).
std::optional<CodeValues> code_values(const npu_ir_common::ElementType& et) {
  using npu_ir_common::ElementKind;
  if (!et.is_per_tensor_quantized() || (et.kind() != ElementKind::Int8 && et.kind() != ElementKind::Uint8)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 256> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t count = codes.size();
  try {
    const npu_ir_common::Tensor all = npu_ir_common::Tensor::create(
        npu_ir_common::TensorShape::unlabeled_from_sizes(std::span<const std::uint64_t>(&count, 1)), et,
        Buffer::from_slice(std::span<const std::uint8_t>(codes)));
    const std::vector<double> values = tensor_values(all);
    if (values.size() != codes.size()) return std::nullopt;
    CodeValues out;
    std::copy(values.begin(), values.end(), out.values.begin());
    // Whether a vector walk may compute the values as the dequantization does: checked on every
    // code, so that the computed values are the looked-up ones bit for bit.
    const auto [scale, zero_point] = et.scale_and_zero_point_of(0);
    out.is_signed = et.kind() == ElementKind::Int8;
    out.zero_point = zero_point;
    out.scale = scale;
    out.affine = true;
    for (std::size_t c = 0; c < codes.size(); ++c) {
      const std::int64_t code = out.is_signed ? std::int64_t(static_cast<std::int8_t>(c)) : std::int64_t(c);
      const double v = static_cast<double>(code - zero_point) * scale;
      out.affine = out.affine && std::memcmp(&v, &out.values[c], sizeof v) == 0;
    }
    return out;
  } catch (const npu::Error&) {
    return std::nullopt;
  }
}

std::size_t classes_of(std::span<const std::uint64_t> dims) {
  if (dims.empty() || dims.size() > 2 || dims.back() < 2) return 0;
  return dims.back();
}

OutputRows output_rows(const npu_onnx::ModelProto& model, const std::string& output, std::span<const std::uint64_t> dims) {
  const OutputRows plain{classes_of(dims), false};
  if (!model.graph || dims.empty()) return plain;
  const npu_onnx::NodeProto* softmax = nullptr;
  for (const npu_onnx::NodeProto& node : model.graph->node) {
    if (std::find(node.output.begin(), node.output.end(), output) == node.output.end()) continue;
    if (node.op_type == "Softmax" && (node.domain.empty() || node.domain == "ai.onnx")) softmax = &node;
    break;
  }
  if (softmax == nullptr) return plain;
  std::int64_t opset = 0;
  for (const npu_onnx::OperatorSetIdProto& o : model.opset_import) {
    if (o.domain.empty() || o.domain == "ai.onnx") opset = o.version;
  }
  std::int64_t axis = opset >= 13 ? -1 : 1;
  for (const npu_onnx::AttributeProto& a : softmax->attribute) {
    if (a.name == "axis") axis = a.i;
  }
  const auto rank = static_cast<std::int64_t>(dims.size());
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return plain;
  std::uint64_t classes = 1;
  if (opset >= 13) {
    classes = axis == rank - 1 ? dims.back() : 0;
  } else {
    for (std::int64_t d = axis; d < rank; ++d) classes = npu_utils::saturating_mul(classes, dims[static_cast<std::size_t>(d)]);
  }
  return {classes >= 2 ? static_cast<std::size_t>(classes) : 0, true};
}

std::vector<double> values_of(const Buffer& buffer, const npu_onnx::ValueInfoProto& info) {
  return values_of(buffer.as_bytes(), info);
}

std::vector<double> values_of(std::span<const std::uint8_t> bytes, const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* t = tensor_type_of(info);
  std::vector<double> out;
  switch (t ? t->elem_type : 0) {
    case 1: widen<float>(bytes, out); break;
    case 11: widen<double>(bytes, out); break;
    case 2: widen<std::uint8_t>(bytes, out); break;
    case 3: widen<std::int8_t>(bytes, out); break;
    case 4: widen<std::uint16_t>(bytes, out); break;
    case 5: widen<std::int16_t>(bytes, out); break;
    case 6: widen<std::int32_t>(bytes, out); break;
    case 7: widen<std::int64_t>(bytes, out); break;
    case 9: widen<std::uint8_t>(bytes, out); break;
    default: throw npu::Error("tensor '" + info.name + "' has an element type the evaluation does not compare");
  }
  return out;
}

std::size_t samples_in_flight(std::uint64_t per_sample, std::size_t workers, std::size_t samples,
                              std::uint64_t budget) {
  const std::uint64_t fit = per_sample == 0 ? workers : budget / per_sample;
  return std::max<std::size_t>(1, std::min<std::uint64_t>({workers, samples, fit}));
}

std::uint64_t evaluation_memory_budget() {
  constexpr std::uint64_t kMost = std::uint64_t{256} << 20;
  return std::min(kMost, npu_utils::allocatable_host_memory().bytes / 4);
}

std::uint64_t sample_memory_bound() {
  return std::min(evaluation_memory_budget(), npu_quantizer::calibration_memory_budget());
}

bool float_beside_host(std::uint64_t host_bytes, std::uint64_t float_bytes) {
  return npu_utils::saturating_add(host_bytes, float_bytes) <= sample_memory_bound();
}

std::uint64_t float_run_bytes(const FloatModel& model) {
  const npu_onnx::GraphProto& g = *model.reference().graph;
  std::uint64_t bytes = 0, largest = 0, second = 0;
  for (const auto* list : {&g.input, &g.output}) {
    for (const auto& v : *list) bytes += npu_quantizer::described_bytes(v).value_or(0);
  }
  for (const auto& v : g.value_info) {
    const std::uint64_t b = npu_quantizer::described_bytes(v).value_or(0);
    second = std::max(second, std::min(largest, b));
    largest = std::max(largest, b);
  }
  return bytes + largest + second;
}

bool float_run_in_plain_memory(std::uint64_t float_bytes) {
  const std::uint64_t budget = std::max(npu_quantizer::calibration_memory_budget(), evaluation_memory_budget());
  return npu_utils::saturating_mul(float_bytes, std::uint64_t{2}) > sample_memory_bound() &&
         float_bytes <= npu_utils::saturating_mul(budget, std::uint64_t{2});
}

std::size_t float_run_threads(std::uint64_t float_bytes, std::size_t workers) {
  return float_bytes > sample_memory_bound() / 2 ? std::max<std::size_t>(workers, 1) : 1;
}

References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors) {
  return float_references(model, samples, all_tensors, evaluation_memory_budget());
}

References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                            std::uint64_t budget) {
  return onnx_runtime_step(model, [&] { return float_references_of(model, samples, all_tensors, budget); });
}

namespace {

// Values of so few bytes are kept for every sample whatever the float run's size.
constexpr std::uint64_t kKeptValueBytes = std::uint64_t{4} << 20;

References float_references_of(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                               std::uint64_t budget) {
  References refs;
  // The declared outputs come from a session that exposes only them: the samples run side by
  // side, and each run then holds only its outputs. A run too large to go beside its host run
  // computes on every worker, which would wait for it; any other on the one core that calls it.
  const std::size_t threads = float_run_threads(float_run_bytes(model), npu_utils::parallel::worker_count());
  auto runner = std::make_shared<const FloatRunner>(model, false, threads);
  refs.declared = runner->declared_outputs();
  refs.names.assign(runner->names().begin(), runner->names().begin() + refs.declared);
  refs.shapes.assign(runner->shapes().begin(), runner->shapes().begin() + refs.declared);
  for (std::size_t k = 0; k < refs.declared; ++k) refs.rows.push_back(runner->rows(k));
  for (const auto& dims : refs.shapes) {
    refs.output_bytes += npu_utils::saturating_mul(element_count(dims), std::uint64_t{sizeof(double)});
  }
  refs.output_bytes = npu_utils::saturating_mul(refs.output_bytes, std::uint64_t(samples.size()));
  // Kept values are the one part of the evaluation that grows with the samples: a large output
  // (a 1024x1024 image's, say) streams even for one sample, and the peak is the same at any count.
  refs.kept_bytes = std::min(budget, std::max(kKeptValueBytes, float_run_bytes(model) / 8));
  if (all_tensors || refs.output_bytes > refs.kept_bytes) {
    // Compared as the samples stream, the declared outputs (with the rest, for every tensor):
    // nothing is kept per sample.
    refs.all_tensors = all_tensors;
    if (all_tensors) {
      runner.reset();  // not beside the session of every tensor
      refs.runner = std::make_shared<const FloatRunner>(model, true, threads);
    } else {
      refs.runner = runner;
    }
    refs.names = refs.runner->names();
    refs.shapes = refs.runner->shapes();
    return refs;
  }
  const Clock::time_point start = Clock::now();
  // The first failure in sample order is the one reported.
  refs.values.resize(samples.size());
  std::vector<std::exception_ptr> failures(samples.size());
  SampleProgress progress(samples.size(), "float run");
  run_in_flight(samples.size(),
                threads > 1 ? 1
                            : samples_in_flight(float_run_bytes(model), npu_utils::parallel::worker_count(),
                                                samples.size(), budget),
                [&](std::size_t i) {
                  try {
                    samples.with(i, [&](const Sample& sample) {
                      runner->check_divisors(sample, i);
                      const npu_onnx::ort::SessionValues outputs = runner->run_in_place(sample, i);
                      for (std::size_t k = 0; k < refs.declared; ++k) {
                        refs.values[i].push_back(
                            values_of(outputs.views.at(runner->position(k)).bytes, runner->infos()[k]));
                      }
                    });
                  } catch (...) {
                    failures[i] = std::current_exception();
                  }
                  progress.add_one();
                });
  progress.finish();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  refs.seconds = seconds_since(start);
  return refs;
}

// One sample's figures: its host run's declared outputs against the float model's (`want(k)`).
template <class Want>
void add_output_figures(const npu_ir::Graph& run, const References& references, const Want& want_of,
                        std::vector<OutputFigure>& outputs) {
  outputs.resize(references.declared);
  for (std::size_t k = 0; k < references.declared; ++k) {
    const std::vector<double> got = tensor_values(run.tensor(run.outputs()[k]));
    const std::vector<double>& want = want_of(k);
    if (got.size() != want.size()) {
      throw npu::Error("output '" + references.names[k] + "' has " + std::to_string(got.size()) +
                       " values on the host but " + std::to_string(want.size()) + " in the float model");
    }
    outputs[k].accuracy.add(want, got, references.rows.at(k).classes);
    outputs[k].reference.add(want);
    outputs[k].probability = references.rows[k].probability;
  }
}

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
                       const npu_onnx::ValueInfoProto& info, const std::string& name, std::size_t classes,
                       OutputFigure& into) {
  const npu_onnx::Tensor* type = tensor_type_of(info);
  const std::uint64_t n = bytes.size() / sizeof(float);
  const auto mismatch = [&](std::uint64_t host, std::uint64_t model) {
    return npu::Error("output '" + name + "' has " + std::to_string(host) + " values on the host but " +
                      std::to_string(model) + " in the float model");
  };
  const auto reference = [&](std::size_t i) {
    float v;
    std::memcpy(&v, bytes.data() + i * sizeof(float), sizeof v);
    return static_cast<double>(v);
  };
  const auto stream = [&](const auto& measured) {
    into.accuracy.add_each(n, reference, measured);
    for (std::size_t i = 0; i < n; ++i) {
      const double r = reference(i);
      into.reference.low = std::min(into.reference.low, r);
      into.reference.high = std::max(into.reference.high, r);
    }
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
  const std::vector<double> measured = tensor_values(got);
  const std::vector<double> want = values_of(bytes, info);
  if (measured.size() != want.size()) throw mismatch(measured.size(), want.size());
  into.accuracy.add(want, measured, classes);
  into.reference.add(want);
}

// One sample's figures of every declared output, against a float run of it (views by session
// position).
std::vector<OutputFigure> float_figures(const npu_ir::Graph& run, const FloatRunner& runner,
                                        std::span<const npu_onnx::ort::TensorView> floats) {
  std::vector<OutputFigure> outputs(runner.declared_outputs());
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    add_output_figure(run.tensor(run.outputs()[k]), view_at(floats, runner.position(k)).bytes, runner.infos()[k],
                      runner.names()[k], runner.rows(k).classes, outputs[k]);
    outputs[k].probability = runner.rows(k).probability;
  }
  return outputs;
}

void merge_outputs(std::vector<OutputFigure>& into, const std::vector<OutputFigure>& sample) {
  for (std::size_t k = 0; k < sample.size(); ++k) {
    into[k].accuracy.merge(sample[k].accuracy);
    into[k].reference.merge(sample[k].reference);
    into[k].probability = into[k].probability || sample[k].probability;
  }
}

std::string g3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

// The evaluation inputs' values against the calibrated ranges of the inputs: a spread past the
// range by more than the range's own width means the quantized graph clips what it is measured on.
std::vector<std::string> input_range_warnings(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                                              const EvaluationSamples& evaluation) {
  std::vector<std::string> out;
  // Each sample once (a generated one is made again for it), every input's spread from it.
  std::vector<Spread> spreads(model.inputs.size());
  for (std::size_t k = 0; k < evaluation.size(); ++k) {
    evaluation.with(k, [&](const Sample& s) {
      for (std::size_t i = 0; i < model.inputs.size(); ++i) {
        if (ranges.count(npu_ir_common::TensorUid::onnx(model.inputs[i].name))) {
          spreads[i].add(sample_values(s.at(i), model.inputs[i].type));
        }
      }
    });
  }
  for (std::size_t i = 0; i < model.inputs.size(); ++i) {
    const auto it = ranges.find(npu_ir_common::TensorUid::onnx(model.inputs[i].name));
    if (it == ranges.end()) continue;
    const Spread& seen = spreads[i];
    const auto [lo, hi] = it->second;
    const double width = std::max(hi - lo, 1e-12);
    if (seen.low >= lo - width && seen.high <= hi + width) continue;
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

}  // namespace

namespace {

constexpr std::size_t kSide = 8;  // a multiple of 4

#if defined(__x86_64__)
// The four 4x4 blocks' rows turned to columns: out[j] holds element j of each of in[0..3].
__attribute__((target("avx2"))) inline void transpose4(const __m256d in[4], __m256d out[4]) {
  const __m256d a = _mm256_unpacklo_pd(in[0], in[1]), b = _mm256_unpackhi_pd(in[0], in[1]);
  const __m256d c = _mm256_unpacklo_pd(in[2], in[3]), d = _mm256_unpackhi_pd(in[2], in[3]);
  out[0] = _mm256_permute2f128_pd(a, c, 0x20);
  out[1] = _mm256_permute2f128_pd(b, d, 0x20);
  out[2] = _mm256_permute2f128_pd(a, c, 0x31);
  out[3] = _mm256_permute2f128_pd(b, d, 0x31);
}

// kSide comparisons of affine code values over their first n values (a multiple of 4): each
// element's error and squares computed four values of one comparison at a time, then the sums
// added with four comparisons side by side per register, one lane each, value after value: every sum is
// add_each's chain of additions (the same products, no fused ones, in the same order). The
// largest error per lane ignores NaN errors, whose noise sum is NaN (see compare_codes).
__attribute__((target("avx2"))) void add_side_by_side_affine_avx2(const std::array<const CodeComparison*, kSide>& in,
                                                          std::uint64_t n, std::array<Accuracy, kSide>& out) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m128i flip[kSide], offset[kSide];
  __m256d scale[kSide], largest[kSide];
  for (std::size_t k = 0; k < kSide; ++k) {
    const CodeValues& v = *in[k]->values;
    // An Int8 code c is (c ^ 0x80) - 128 as a byte read unsigned.
    flip[k] = _mm_set1_epi8(static_cast<char>(v.is_signed ? 0x80 : 0));
    offset[k] = _mm_set1_epi32(v.is_signed ? v.zero_point + 128 : v.zero_point);
    scale[k] = _mm256_set1_pd(v.scale);
    largest[k] = _mm256_setzero_pd();
  }
  // One register of sums per four comparisons.
  constexpr std::size_t kHalves = kSide / 4;
  __m256d signal[kHalves], noise[kHalves];
  for (std::size_t h = 0; h < kHalves; ++h) signal[h] = noise[h] = _mm256_setzero_pd();
  for (std::uint64_t i = 0; i < n; i += 4) {
    __m256d squares[kSide], errors[kSide];
    for (std::size_t k = 0; k < kSide; ++k) {
      const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(in[k]->reference) + i));
      std::int32_t four;
      std::memcpy(&four, in[k]->codes + i, sizeof four);
      const __m128i codes = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_xor_si128(_mm_cvtsi32_si128(four), flip[k])), offset[k]);
      const __m256d e = _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(codes), scale[k]), r);
      squares[k] = _mm256_mul_pd(r, r);
      errors[k] = _mm256_mul_pd(e, e);
      largest[k] = _mm256_max_pd(_mm256_andnot_pd(sign, e), largest[k]);
    }
    for (std::size_t h = 0; h < kHalves; ++h) {
      __m256d s[4], e[4];
      transpose4(squares + 4 * h, s);
      transpose4(errors + 4 * h, e);
      for (std::size_t j = 0; j < 4; ++j) {
        signal[h] = _mm256_add_pd(signal[h], s[j]);
        noise[h] = _mm256_add_pd(noise[h], e[j]);
      }
    }
  }
  alignas(32) double signals[kSide], noises[kSide], maxima[4];
  for (std::size_t h = 0; h < kHalves; ++h) {
    _mm256_store_pd(signals + 4 * h, signal[h]);
    _mm256_store_pd(noises + 4 * h, noise[h]);
  }
  for (std::size_t k = 0; k < kSide; ++k) {
    _mm256_store_pd(maxima, largest[k]);
    double m = 0;
    for (double x : maxima) m = std::max(m, x);
    out[k] = Accuracy::of_sums(signals[k], noises[k], m, n);
  }
}
#endif

double reference_at(const CodeComparison& c, std::size_t i) {
  float v;
  std::memcpy(&v, c.reference + i * sizeof(float), sizeof(float));
  return static_cast<double>(v);
}

}  // namespace

// kSide at a time over their common length (the longest together), each then to its end alone:
// one sum is one chain of additions, and many chains run in the time of one.
void compare_codes(std::vector<CodeComparison>& pending) {
  std::sort(pending.begin(), pending.end(),
            [](const CodeComparison& a, const CodeComparison& b) { return a.count > b.count; });
  auto measured = [](const CodeComparison& c, std::size_t i) { return c.values->values[c.codes[i]]; };
#if defined(__x86_64__)
  const bool vector = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
#else
  const bool vector = false;
#endif
  for (std::size_t g = 0; g < pending.size(); g += kSide) {
    const std::size_t size = std::min(kSide, pending.size() - g);
    std::array<Accuracy, kSide> ones{};  // merged per sample, as the outputs' figures are
    std::size_t done = 0;
    if (size == kSide) {
      done = pending[g + kSide - 1].count;
      bool affine = vector;
      for (std::size_t k = 0; k < kSide; ++k) affine = affine && pending[g + k].values->affine;
#if defined(__x86_64__)
      if (affine) {
        done -= done % 4;
        std::array<const CodeComparison*, kSide> group{};
        for (std::size_t k = 0; k < kSide; ++k) group[k] = &pending[g + k];
        add_side_by_side_affine_avx2(group, done, ones);
        for (std::size_t k = 0; k < kSide; ++k) {
          // A NaN error: the vector maxima passed over it, add_each's does not.
          if (std::isnan(ones[k].noise())) {
            const CodeComparison& c = pending[g + k];
            ones[k] = Accuracy{};
            ones[k].add_each(done, [&](std::size_t i) { return reference_at(c, i); },
                             [&](std::size_t i) { return measured(c, i); });
          }
        }
      }
#endif
      if (!affine) {
        // The group's pointers in locals, so that the loop reads no comparison record per value.
        std::array<const std::uint8_t*, kSide> codes{}, floats{};
        std::array<const double*, kSide> values{};
        for (std::size_t k = 0; k < kSide; ++k) {
          codes[k] = pending[g + k].codes;
          floats[k] = pending[g + k].reference;
          values[k] = pending[g + k].values->values.data();
        }
        std::array<Accuracy*, kSide> sets{};
        for (std::size_t k = 0; k < kSide; ++k) sets[k] = &ones[k];
        Accuracy::add_side_by_side<kSide>(
            sets, done,
            [&](std::size_t k, std::size_t i) {
              float v;
              std::memcpy(&v, floats[k] + i * sizeof(float), sizeof(float));
              return static_cast<double>(v);
            },
            [&](std::size_t k, std::size_t i) { return values[k][codes[k][i]]; });
      }
    }
    for (std::size_t k = 0; k < size; ++k) {
      const CodeComparison& c = pending[g + k];
      ones[k].add_each(
          c.count - done, [&](std::size_t i) { return reference_at(c, done + i); },
          [&](std::size_t i) { return measured(c, done + i); });
      c.into->merge(ones[k]);
    }
  }
  pending.clear();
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
  }
  into.range.merge(Accuracy::of_sums(signal, noise, largest, n));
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

}  // namespace

namespace {

// evaluate_method, with the ranges calibrated on `calibration` unless `given`, and the graph quantized
// with them unless `quantized` (quantized with `given`).
MethodResult evaluate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                      const std::vector<Sample>& calibration, const npu_quantizer::GivenRanges* given,
                      const EvaluationSamples& evaluation, const References& references, bool per_tensor,
                      bool per_operator, bool profile, const npu_ir::KeepFloat* keep = nullptr,
                      const npu_ir::Graph* quantized = nullptr) {
  MethodResult result;
  result.method = std::string(npu_quantizer::method_name(method));
  const char* step = "calibrating";  // named by a failed allocation
  try {
    if (per_tensor && !references.all_tensors) throw npu::Panic("per-tensor figures need references of every tensor");
    Clock::time_point start = Clock::now();
    const npu_quantizer::GivenRanges ranges = given ? *given : calibrate(model, method, calibration);
    step = "quantizing";
    result.ranges = ranges.size();
    result.calibrate_seconds = seconds_since(start);
    result.warnings = input_range_warnings(model, ranges, evaluation);
    if (per_tensor) result.calibrated = std::make_shared<const npu_quantizer::GivenRanges>(ranges);
    start = Clock::now();
    std::optional<npu_ir::Graph> made;
    const npu_ir::Graph& graph =
        quantized ? *quantized : made.emplace(quantize_counted(model, ranges, &result.placement, &result.crossings, keep));
    result.quantize_seconds = seconds_since(start);
    for (const npu_ir::Operator& op : graph.operators()) {
      ++result.graph_operators;
      result.host_operators += op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite);
    }
    if (graph.outputs().size() != references.declared) {
      throw npu::Error("the quantized graph has " + std::to_string(graph.outputs().size()) +
                       " output(s) but the model " + std::to_string(references.declared));
    }
    for (std::size_t k = 0; k < references.declared; ++k) {
      result.outputs.push_back({references.names[k], references.shapes[k], {}, {}});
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
    std::vector<npu_ir_common::TensorIndex> compared;
    for (const MappedTensor& m : mapped) compared.push_back(m.tensor);
    step = "planning the host run";
    const HostRunner host(graph, model, HostRunner::Kept::outputs_and(std::move(compared)));
    result.plan_seconds = seconds_since(start);
    step = "running the evaluation samples";
    start = Clock::now();
    // The float runs go beside the host runs here: the phase is named by the quantized graph's.
    SampleProgress progress(evaluation.size(), quantized ? std::string("host run") : "host run of " + result.method);
    if (per_tensor) {
      // One sample at a time: its float run first, then its host run, each tensor compared into the
      // running sums as its operator computes it; both are dropped before the next sample starts.
      const FloatRunner& runner = *references.runner;
      FloatRunner::Outputs float_outputs;
      for (std::size_t s = 0; s < evaluation.size(); ++s) {
        evaluation.with(s, [&](const Sample& sample) {
          runner.check_divisors(sample, s);
          const std::span<const npu_onnx::ort::TensorView> floats = runner.run_into(sample, float_outputs, s);
          TensorComparison compare(mapped, by_tensor, runner, floats, references, result.tensors, profile ? &times : nullptr);
          host.run(sample, &compare, [&](const npu_ir::Graph& run) {
            compare.finish();
            merge_outputs(result.outputs, float_figures(run, runner, floats));
          }, s);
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
      const std::uint64_t budget = evaluation_memory_budget();
      const bool threaded = references.runner && references.runner->threads() > 1;
      const std::size_t lanes =
          threaded ? 1 : samples_in_flight(sample_bytes, npu_utils::parallel::worker_count(), evaluation.size(), budget);
      const bool beside =
          !references.runner || (!threaded && float_beside_host(host.run_bytes(), float_run_bytes(model)));
      // Each sample gives back to the system, once it is done, what its runs freed below the
      // mapping threshold (configure_allocator). The heaps keep such memory: a sample that runs
      // alone for its bytes left its peak in the heaps of the threads that ran it, to which the
      // next sample, on other threads, added its own; and samples side by side, each freeing its
      // tensors while the others allocate theirs, leave the heap in pieces that later tensors do
      // not fit, so that it grew with the number of samples however few were in flight. A sample
      // of less than 1 MiB leaves too little there to be worth the walk through the heaps.
      const bool give_back = sample_bytes >= (std::uint64_t{1} << 20);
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
                    if (!float_failure) per_sample[s].outputs = float_figures(run, *references.runner, floats.views);
                  }, s);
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
                  [&](std::size_t k) -> const std::vector<double>& { return references.values.at(s).at(k); },
                  per_sample[s].outputs);
            }, s);
          });
        } catch (...) {
          per_sample[s].failure = std::current_exception();
        }
        if (give_back) malloc_trim(0);
        progress.add_one();
      });
      for (SampleFigures& f : per_sample) {
        if (f.failure) std::rethrow_exception(f.failure);
        merge_outputs(result.outputs, f.outputs);
        times.merge(f.times);
      }
    }
    progress.finish();
    result.host_seconds = seconds_since(start);
    if (profile) result.profile = times.table(evaluation.size());
    if (per_operator && !evaluation.empty()) {
      evaluation.with(0, [&](const Sample& first) { result.operators = operator_figures(run_on_host(graph, model, first)); });
    }
  } catch (const std::bad_alloc&) {
    result.failure = npu_utils::out_of_memory_text(step);
  } catch (const std::exception& e) {
    result.failure = npu_utils::is_thread_start_failure(e) ? npu_utils::thread_start_failure_text(step) : failure_text(e);
  }
  return result;
}

}  // namespace

MethodResult evaluate_method(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor, bool per_operator, bool profile) {
  return evaluate(model, method, calibration, nullptr, evaluation, references, per_tensor, per_operator, profile);
}

MethodResult evaluate_ranges(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor) {
  return evaluate(model, method, {}, &ranges, evaluation, references, per_tensor, false, false);
}

MethodResult evaluate_graph(const FloatModel& model, const npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges,
                            const EvaluationSamples& evaluation, const References& references, const std::string& label) {
  MethodResult result = evaluate(model, npu_quantizer::CalibrationMethod::MinMaxAsym, {}, &ranges, evaluation, references,
                                 false, false, false, nullptr, &graph);
  result.method = label;
  return result;
}

std::vector<OperatorFigure> operator_figures(const npu_ir::Graph& run) {
  using npu_ir_common::ElementKind;
  using npu_ir_common::ElementType;
  using npu_ir_common::Tensor;
  std::vector<OperatorFigure> figures;
  for (const npu_ir::Operator& op : run.operators()) {
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite)) continue;
    const auto inputs = op.option.inputs();
    const auto outputs = op.option.outputs();
    if (outputs.empty() || !run.tensor(outputs[0]).element_type().is_quantized()) continue;
    bool computed = true;
    for (auto t : inputs) computed = computed && run.tensor(t).has_data();
    for (auto t : outputs) computed = computed && run.tensor(t).has_data();
    if (!computed) continue;
    OperatorFigure f{std::string(op.option.variant_name()), op.name, {}, 0, {}};
    try {
      npu_ir_common::TensorMap map = run.tensors();
      for (auto t : inputs) {
        const Tensor& x = run.tensor(t);
        if (!x.element_type().is_quantized()) continue;
        Tensor real = Tensor::create(x.shape(), ElementType(ElementKind::Float32), npu_ir_common::Buffer());
        real.set_f64_array(x.to_f64_array());
        map[t] = std::move(real);
      }
      const Tensor& y = run.tensor(outputs[0]);
      Tensor real_y = Tensor::create(y.shape(), ElementType(ElementKind::Float32), npu_ir_common::Buffer());
      map[outputs[0]] = real_y;
      real_y.set_buffer(npu_executor_common::calculate::calculate_output_buffer(op.option, map));
      std::vector<double> want = tensor_values(real_y);
      const auto [lo, hi] = y.element_type().value_range();
      for (double& w : want) w = std::min(hi, std::max(lo, w));
      f.accuracy.add(want, tensor_values(y));
      if (y.element_type().is_per_tensor_quantized()) {
        const auto [klo, khi] = npu_ir_common::kind_bounds(y.element_type().kind());
        f.max_lsb = f.accuracy.max_abs_error() / ((hi - lo) / static_cast<double>(khi - klo));
      }
    } catch (const npu::Error& e) {
      f.skipped = failure_text(e);
    }
    figures.push_back(std::move(f));
  }
  return figures;
}

std::string operator_line(const OperatorFigure& f) {
  if (!f.skipped.empty()) return "operator '" + f.name + "' (" + f.kind + "): not compared: " + f.skipped;
  char buf[512];
  std::snprintf(buf, sizeof buf, "operator '%s' (%s): SQNR %s dB against Float32, max error %.3g LSB", f.name.c_str(),
                f.kind.c_str(), db_text(f.accuracy.sqnr_db()).c_str(), f.max_lsb);
  return buf;
}

std::string db_text(double db) {
  if (std::isinf(db)) return db > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", db);
  return buf;
}

void Spread::add(std::span<const double> values) {
  for (double v : values) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
}

void Spread::merge(const Spread& other) {
  low = std::min(low, other.low);
  high = std::max(high, other.high);
}

std::optional<std::string> constant_output_warning(const OutputFigure& f) {
  const Spread& r = f.reference;
  if (!(r.low <= r.high)) return std::nullopt;
  constexpr const char* kAdvice =
      " over the evaluation samples, so its SQNR and errors say little: evaluate on inputs that move it "
      "(--evaluation-data)";
  const double size = std::max(std::fabs(r.low), std::fabs(r.high));
  if (r.high - r.low <= 1e-3 * size) {
    return "warning: the float model's output '" + f.name + "' spans only [" + g3(r.low) + ", " + g3(r.high) + "]" +
           kAdvice;
  }
  // A few values spread over the range and the rest about 0: the figures are those few values'.
  // Judged against the range, whatever the output's scale. Probabilities over many classes are
  // so by nature, and their top-1 agreement says what matters.
  if (f.accuracy.values() == 0 || f.probability) return std::nullopt;
  const double rms = std::sqrt(f.accuracy.signal() / double(f.accuracy.values()));
  if (!(rms < 1e-2 * (r.high - r.low))) return std::nullopt;
  return "warning: the float model's output '" + f.name + "' is about 0 almost everywhere (RMS " + g3(rms) + " in [" +
         g3(r.low) + ", " + g3(r.high) + "])" + kAdvice;
}

namespace {
constexpr double kLowSqnrDb = 3.0;
}  // namespace

std::optional<std::string> low_tensors_line(const MethodResult& result, const FloatModel& model, double min_db) {
  if (result.tensors.empty()) return std::nullopt;
  std::unordered_map<std::string_view, const npu_onnx::NodeProto*> producers;
  for (const npu_onnx::NodeProto& node : model.proto.graph->node) {
    for (const std::string& out : node.output) producers.emplace(out, &node);
  }
  std::string tensors, keep;
  std::unordered_set<std::string> kept;
  std::size_t listed = 0;
  constexpr std::size_t kListed = 3;
  for (const TensorFigure& t : result.tensors) {
    const double db = t.accuracy.sqnr_db();
    if (t.accuracy.values() == 0 || !(db < min_db)) continue;
    const auto node = producers.find(t.source);
    tensors += (tensors.empty() ? "'" : ", '") + t.source + "' (" +
               (node == producers.end() ? t.producer : node->second->op_type) + ", " + db_text(db) + " dB)";
    // A graph input is written by no node: nothing keeps it in float.
    if (node != producers.end()) {
      const std::string& name = node->second->name.empty() ? node->second->op_type : node->second->name;
      if (kept.insert(name).second) keep += (keep.empty() ? "" : ",") + name;
    }
    if (++listed == kListed) break;
  }
  const std::string threshold = db_text(min_db) + " dB";
  if (listed == 0) return "every compared tensor is at or above " + threshold;
  std::string line = "the first tensors below " + threshold + ": " + tensors;
  if (!keep.empty()) line += "; --keep-float " + keep + " keeps the operators that write them on ONNX Runtime in float";
  return line;
}

namespace {

// The --keep-float entries that keep a tensor float: its name, or, where that name reads as a
// node or an op type, the names of its writer and readers (none when one of them has no name).
std::vector<std::string> keep_tensor_entries(const npu_onnx::GraphProto& graph, const std::string& name) {
  bool taken = false;
  for (const npu_onnx::NodeProto& node : graph.node) taken = taken || node.name == name || node.op_type == name;
  if (!taken) return {name};
  std::vector<std::string> names;
  for (const npu_onnx::NodeProto& node : graph.node) {
    const bool writes = std::find(node.output.begin(), node.output.end(), name) != node.output.end();
    const bool reads = std::find(node.input.begin(), node.input.end(), name) != node.input.end();
    if (!writes && !reads) continue;
    if (node.name.empty()) return {};
    names.push_back(node.name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}

}  // namespace

std::vector<TensorLoss> tensor_losses(const MethodResult& result, const FloatModel& model) {
  const npu_onnx::GraphProto& graph = *model.proto.graph;
  std::unordered_map<std::string_view, const npu_onnx::NodeProto*> writers;
  for (const npu_onnx::NodeProto& node : graph.node) {
    for (const std::string& out : node.output) writers.emplace(out, &node);
  }
  std::unordered_map<std::string_view, const TensorFigure*> figures;
  for (const TensorFigure& t : result.tensors) {
    if (t.accuracy.values() != 0 && !std::isnan(t.accuracy.sqnr_db())) figures.emplace(t.source, &t);
  }
  const auto fraction = [](double db) { return std::pow(10.0, -db / 10.0); };
  std::vector<TensorLoss> losses;
  std::vector<double> added_of;
  for (const TensorFigure& t : result.tensors) {
    const auto w = writers.find(t.source);
    if (t.accuracy.values() == 0 || std::isnan(t.accuracy.sqnr_db()) || w == writers.end()) continue;
    TensorLoss loss;
    loss.tensor = t.source;
    loss.writer = w->second->name;
    loss.op_type = w->second->op_type;
    loss.db = t.accuracy.sqnr_db();
    if (t.range.values() != 0) loss.range_db = t.range.sqnr_db();
    // The nodes between this tensor and the figures it reads: its writer, and the writers of the
    // tensors without a figure on the way (folded into one quantized operator, or moved on the
    // host), back to graph inputs and weights. The lowest figure at that border is what it reads.
    std::vector<const npu_onnx::NodeProto*> region{w->second};
    std::unordered_set<const npu_onnx::NodeProto*> in_region{w->second};
    for (std::size_t k = 0; k < region.size(); ++k) {
      for (const std::string& in : region[k]->input) {
        if (in.empty()) continue;
        if (const auto f = figures.find(in); f != figures.end()) {
          const double db = f->second->accuracy.sqnr_db();
          if (!loss.input_db || db < *loss.input_db) {
            loss.input_db = db;
            loss.input = in;
          }
          continue;
        }
        const auto up = writers.find(in);
        if (up != writers.end() && in_region.insert(up->second).second) region.push_back(up->second);
      }
    }
    const double from = loss.input_db ? *loss.input_db : loss.range_db.value_or(loss.db);
    const double drop = from - loss.db;
    loss.loss_db = std::isnan(drop) ? 0.0 : std::max(0.0, drop);
    // The noise this tensor adds to what it reads, and what its range alone costs, both as fractions
    // of its signal: the range's share of the added noise says which remedy can help.
    const double added = std::max(0.0, fraction(loss.db) - (loss.input_db ? fraction(*loss.input_db) : 0.0));
    const bool range_loses = added > 0 && loss.range_db && fraction(*loss.range_db) >= 0.5 * added;
    // The nodes of the region by name, in graph order (an unnamed one keeps the tensor instead).
    std::string nodes;
    bool named = true;
    for (const npu_onnx::NodeProto& node : graph.node) {
      if (!in_region.contains(&node)) continue;
      named = named && !node.name.empty();
      nodes += (nodes.empty() ? "" : ",") + node.name;
    }
    // Weighted operators lose to their weights' and accumulators' rounding too; others compute
    // exactly what their input codes stand for, so a large drop there is their input's grid.
    static const std::set<std::string> kWeighted = {"Conv", "ConvTranspose", "Gemm", "MatMul"};
    const bool input_grid = loss.input_db && loss.loss_db >= 6.0 && !kWeighted.contains(loss.op_type) &&
                            writers.contains(loss.input);
    loss.range_loses = range_loses;
    if (range_loses && t.clipped > 0.5 * t.range.noise()) {
      loss.remedy = TensorLoss::Remedy::OtherMethod;
    } else if (!range_loses && input_grid) {
      loss.remedy = TensorLoss::Remedy::KeepInput;
      loss.keep = joined(keep_tensor_entries(graph, loss.input));
    } else if (range_loses || !named) {
      loss.remedy = TensorLoss::Remedy::KeepTensor;
      loss.keep = joined(keep_tensor_entries(graph, t.source));
    } else {
      loss.remedy = TensorLoss::Remedy::KeepOperator;
      loss.keep = nodes;
    }
    losses.push_back(std::move(loss));
    added_of.push_back(added);
  }
  // By the noise each adds, as a fraction of its own signal: a drop of some dB from a clean input
  // matters less downstream than the same drop from a noisy one.
  std::vector<std::size_t> order(losses.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return added_of[a] > added_of[b] || (std::isnan(added_of[b]) && !std::isnan(added_of[a]));
  });
  std::vector<TensorLoss> ranked;
  for (std::size_t k : order) {
    losses[k].added_db = added_of[k] > 0 ? -10.0 * std::log10(added_of[k]) : std::numeric_limits<double>::infinity();
    ranked.push_back(std::move(losses[k]));
  }
  return ranked;
}

namespace {

std::string signed_db(double db) { return (db >= 0 ? "+" : "") + db_text(db) + " dB"; }

// "ASYM" or "SYM", of a method's name.
std::string symmetry_of(const std::string& method) {
  return method.size() >= 5 && method.compare(method.size() - 5, 5, "_ASYM") == 0 ? "ASYM" : "SYM";
}

// What can help a loss that keeping nothing in float mends: the calibration, by what its figures
// say of its range, or a search upstream.
std::string instead_text(const TensorLoss& l) {
  const std::string sym = symmetry_of(l.method);
  const bool min_max = l.method.rfind("MIN_MAX_", 0) == 0;
  if (l.remedy == TensorLoss::Remedy::OtherMethod) {
    return min_max ? "its calibrated range clips it: calibration data like the evaluation's (--calibration-data) can help"
                   : "its calibrated range clips it: try MIN_MAX_" + sym +
                         ", whose ranges hold every calibrated value (--methods MIN_MAX_" + sym +
                         "), or calibration data like the evaluation's (--calibration-data)";
  }
  if (l.range_loses) {
    const std::string other = l.method.rfind("SQNR_", 0) == 0 ? "MSE_" + sym : "SQNR_" + sym;
    return "its 8-bit range loses: try a method that fits the range to the values, such as " + other + " (--methods " +
           other + "; --methods ALL compares them)";
  }
  if (!l.input_db) return "try another calibration method (--methods ALL compares them)";
  return "it carries on the noise of what it reads: --search-keep-float may find the gain upstream, or try another "
         "calibration method (--methods ALL compares them)";
}

// The heuristic's reason, where the measured form bears it out.
std::string reason_of(const TensorLoss& l, const std::string& form) {
  if (l.remedy == TensorLoss::Remedy::KeepOperator && form == "operator") return "the operator's arithmetic loses";
  if (l.remedy == TensorLoss::Remedy::KeepTensor && form == "tensor" && l.range_loses) return "its 8-bit range loses";
  if (l.remedy == TensorLoss::Remedy::KeepInput && form == "input") return "the grid of what it reads loses";
  return "";
}

std::string remedy_text(const TensorLoss& l) {
  if (!l.failure.empty()) return "its remedies could not be measured: " + l.failure;
  const std::string on = l.several ? "on the lowest output ('" + l.output + "' as given)" : "on '" + l.output + "'";
  const TensorLoss::Trial* best = nullptr;
  for (const TensorLoss::Trial& t : l.trials) {
    if (best == nullptr || t.gain_db > best->gain_db) best = &t;
  }
  if (best != nullptr && best->gain_db >= kLeastRemedyGainDb) {
    const std::string what = best->form == "operator" ? "keeps the operator in float"
                             : best->form == "tensor" ? "keeps the tensor in float, its writer and readers on ONNX Runtime"
                                                      : "keeps what it reads, '" + l.input + "', in float";
    const std::string reason = reason_of(l, best->form);
    return "--keep-float " + best->keep + " gains " + signed_db(best->gain_db) + " " + on + " (" + what +
           (reason.empty() ? "" : "; " + reason) + ")";
  }
  std::string tried;
  for (const TensorLoss::Trial& t : l.trials) {
    const std::string form = t.form == "operator" ? "its operator" : t.form == "tensor" ? "the tensor" : "what it reads";
    tried += (tried.empty() ? "" : ", ") + form + " " + signed_db(t.gain_db) + " (--keep-float " + t.keep + ")";
  }
  return "keeping it in float gains less than " + db_text(kLeastRemedyGainDb) + " dB " + on +
         (tried.empty() ? "" : " (measured: " + tried + ")") + ": " + instead_text(l);
}

}  // namespace

std::vector<std::string> loss_lines(const std::vector<TensorLoss>& losses, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t listed = 0;
  bool measured = false;
  for (const TensorLoss& l : losses) {
    if (listed == count || !(l.added_db < std::numeric_limits<double>::infinity())) break;
    ++listed;
    std::string line = "'" + l.tensor + "' (" + l.op_type + (l.writer.empty() ? "" : " '" + l.writer + "'") + "): ";
    line += (l.input_db ? db_text(*l.input_db) + " dB in '" + l.input + "'" : "graph inputs and weights") + " -> " +
            db_text(l.db) + " dB (loses " + db_text(l.loss_db) + " dB; the noise it adds is at " + db_text(l.added_db) +
            " dB of its signal)";
    if (l.range_db) line += " (its 8-bit range alone: " + db_text(*l.range_db) + " dB)";
    // Only a measured remedy is named: what the figures suggest can be contradicted by trying it.
    if (l.measured) line += ": " + remedy_text(l);
    measured = measured || l.measured;
    lines.push_back("    " + line);
  }
  if (lines.empty()) return {"where the loss arises: no tensor loses against what it reads"};
  lines.insert(lines.begin(),
               std::string("where the loss arises (each tensor against what it reads, by the noise it adds, largest first; ") +
                   (measured ? "each with what keeping its operator, the tensor or what it reads in float gains, measured"
                             : "--search-keep-float measures what keeping them in float gains") +
                   "):");
  return lines;
}

std::optional<std::string> low_sqnr_warning(const std::string& method, const OutputFigure& f, bool calibration_data) {
  const double db = f.accuracy.sqnr_db();
  if (!(db < kLowSqnrDb)) return std::nullopt;
  return "warning: " + method + "'s SQNR of output '" + f.name + "' is " + db_text(db) +
         " dB, below 3 dB: the error is about as large as the signal, so the quantized output says little: " +
         (calibration_data ? "try other methods"
                           : "calibrate on inputs like the real ones (--calibration-data), or try other methods");
}

std::optional<std::string> nothing_on_npu_line(const MethodResult& r) {
  if (!r.failure.empty() || r.graph_operators == 0 || r.host_operators < r.graph_operators) return std::nullopt;
  const std::string n = std::to_string(r.graph_operators);
  return "no operator of the model runs on the NPU (" + n + " of " + n +
         " on ONNX Runtime, as listed above): the quantized graph computes the float model, so there are no "
         "figures to give";
}

namespace {

// The methods that gave figures and run something on the NPU.
std::vector<const MethodResult*> ranked_methods(const std::vector<MethodResult>& results) {
  std::vector<const MethodResult*> done;
  for (const MethodResult& r : results) {
    if (r.failure.empty() && !nothing_on_npu_line(r)) done.push_back(&r);
  }
  return done;
}

// Whether output figure `a` is better than `b`: a probability output by its top-1 agreement
// first, any other by SQNR.
bool better(const OutputFigure& a, const OutputFigure& b) {
  if (a.probability && a.accuracy.rows() != 0 && a.accuracy.agreeing_rows() != b.accuracy.agreeing_rows()) {
    return a.accuracy.agreeing_rows() > b.accuracy.agreeing_rows();
  }
  return a.accuracy.sqnr_db() > b.accuracy.sqnr_db();
}

// The best method of output k among `done`, passing over flagged figures; `figures` tells whether
// any method gave one.
const MethodResult* best_of(const std::vector<const MethodResult*>& done, std::size_t k, bool& figures) {
  const MethodResult* best = nullptr;
  figures = false;
  for (const MethodResult* r : done) {
    const OutputFigure& o = r->outputs.at(k);
    if (std::isnan(o.accuracy.sqnr_db())) continue;
    figures = true;
    const bool flagged = constant_output_warning(o) || low_sqnr_warning(r->method, o) || !r->warnings.empty();
    if (!flagged && (best == nullptr || better(o, best->outputs[k]))) best = r;
  }
  return best;
}

std::string agreement_text(const Accuracy& a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "top-1 agreement %.1f%%, ",
                100.0 * static_cast<double>(a.agreeing_rows()) / static_cast<double>(a.rows()));
  return buf;
}

}  // namespace

std::optional<std::string> best_methods_line(const std::vector<MethodResult>& results) {
  const std::vector<const MethodResult*> done = ranked_methods(results);
  if (done.size() < 2) return std::nullopt;
  std::string line, left_out;
  bool ranked = false, by_agreement = false;
  for (std::size_t k = 0; k < done[0]->outputs.size(); ++k) {
    bool figures = false;
    const MethodResult* best = best_of(done, k, figures);
    const std::string name = "output '" + done[0]->outputs[k].name + "'";
    if (best == nullptr && figures) {
      left_out += (left_out.empty() ? " " : ", ") + name;
      continue;
    }
    std::string figure = "none (no figure)";
    if (best) {
      const OutputFigure& o = best->outputs[k];
      const bool agreement = o.probability && o.accuracy.rows() != 0;
      by_agreement = by_agreement || agreement;
      figure = best->method + " (" + (agreement ? agreement_text(o.accuracy) : "") + db_text(o.accuracy.sqnr_db()) + " dB)";
    }
    line += std::string(ranked ? ", " : " ") + name + " " + figure;
    ranked = true;
  }
  if (!ranked) line += " none";
  if (!left_out.empty()) line += "; left out, as flagged above:" + left_out;
  return std::string("best method by SQNR") + (by_agreement ? " (probabilities by top-1 agreement)" : "") + ":" + line;
}

std::vector<std::string> low_best_warnings(const std::vector<MethodResult>& results) {
  const std::vector<const MethodResult*> done = ranked_methods(results);
  std::vector<std::string> lines;
  if (done.size() < 2) return lines;
  for (std::size_t k = 0; k < done[0]->outputs.size(); ++k) {
    bool figures = false;
    const MethodResult* best = best_of(done, k, figures);
    if (best == nullptr || best->outputs[k].probability) continue;
    const double db = best->outputs[k].accuracy.sqnr_db();
    if (!(db < kLowBestDb)) continue;
    lines.push_back("warning: the best SQNR of output '" + best->outputs[k].name + "' is " + db_text(db) + " dB (" +
                    best->method + "), below " + g3(kLowBestDb) +
                    " dB: no method quantizes it well; --tensors shows where the loss arises, --search-keep-float "
                    "which operators to keep in float");
  }
  return lines;
}

std::string output_line(const OutputFigure& f) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "output '%s' %s: SQNR %s dB, max abs error %.6g", f.name.c_str(),
                dims_text(f.dims).c_str(), db_text(f.accuracy.sqnr_db()).c_str(), f.accuracy.max_abs_error());
  std::string line = buf;
  if (f.accuracy.rows() != 0) {
    std::snprintf(buf, sizeof buf, ", top-1 agreement %zu/%zu (%.1f%%)", f.accuracy.agreeing_rows(), f.accuracy.rows(),
                  100.0 * static_cast<double>(f.accuracy.agreeing_rows()) / static_cast<double>(f.accuracy.rows()));
    line += buf;
  }
  if (f.reference.low <= f.reference.high) {
    const double rms = f.accuracy.values() ? std::sqrt(f.accuracy.signal() / double(f.accuracy.values())) : 0.0;
    line += "; float output in [" + g3(f.reference.low) + ", " + g3(f.reference.high) + "], RMS " + g3(rms);
  }
  return line;
}

std::string tensor_line(const TensorFigure& f) {
  if (f.accuracy.values() == 0) {
    return "tensor '" + f.source + "' (" + f.producer + ", " + f.element_type + "): not compared (" +
           (f.not_compared.empty() ? "other layout" : f.not_compared) + ")";
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "tensor '%s' (%s, %s): SQNR %s dB, max abs error %.6g", f.source.c_str(),
                f.producer.c_str(), f.element_type.c_str(), db_text(f.accuracy.sqnr_db()).c_str(),
                f.accuracy.max_abs_error());
  return buf + (f.codes.empty() ? "" : " (codes against the model's own " + f.codes + " codes)");
}

}  // namespace npu_eval

namespace npu_eval {

namespace {

// The lowest figure of the outputs: what the search raises (NaN and -inf count as lowest).
double lowest_db(const std::vector<double>& dbs) {
  double low = std::numeric_limits<double>::infinity();
  for (double db : dbs) low = std::isnan(db) ? -std::numeric_limits<double>::infinity() : std::min(low, db);
  return low;
}

// "a,b" to its entries.
std::vector<std::string> split_entries(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p <= text.size();) {
    const std::size_t e = std::min(text.find(',', p), text.size());
    if (e > p) out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

struct Candidate {
  std::vector<std::string> entries;  // --keep-float entries it adds
  std::string form, why;
};

// A configuration's figures (the model quantized again from `ranges` with `keep` in float), from
// one host run of each sample on the pool beside the others; with `timed` also its host time: the
// samples run one after another on this thread, the least of three such passes (a busy machine
// only ever adds time). `references` are those of the outputs only.
SearchStep measure_outputs(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                           const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                           const References& references, const npu_ir::KeepFloat& keep, bool timed) {
    SearchStep step;
    if (references.runner) {
      // Outputs too large to keep for every sample: the evaluation streams its float runs.
      const MethodResult r = evaluate(model, method, {}, &ranges, evaluation, references, false, false, false, &keep);
      if (!r.failure.empty()) throw npu::Error(r.failure);
      for (const OutputFigure& o : r.outputs) step.output_db.push_back(o.accuracy.sqnr_db());
      step.host_operators = r.host_operators;
      step.crossings = r.crossings;
      step.host_seconds = r.host_seconds;
      if (!timed) return step;
    }
    const npu_ir::Graph graph = quantize_counted(model, ranges, nullptr, &step.crossings, &keep);
    for (const npu_ir::Operator& op : graph.operators()) {
      step.host_operators += op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite);
    }
    const HostRunner host(graph, model, HostRunner::Kept::outputs_and());
    if (!references.runner) {
      std::vector<std::vector<OutputFigure>> per_sample(evaluation.size());
      std::vector<std::exception_ptr> failed(evaluation.size());
      run_in_flight(evaluation.size(),
                    samples_in_flight(host.run_bytes(), npu_utils::parallel::worker_count(), evaluation.size(),
                                      evaluation_memory_budget()),
                    [&](std::size_t k) {
                      try {
                        evaluation.with(k, [&](const Sample& sample) {
                          host.run(sample, nullptr, [&](const npu_ir::Graph& run) {
                            add_output_figures(
                                run, references,
                                [&](std::size_t o) -> const std::vector<double>& { return references.values.at(k).at(o); },
                                per_sample[k]);
                          });
                        });
                      } catch (...) {
                        failed[k] = std::current_exception();
                      }
                    });
      std::vector<OutputFigure> outputs(references.declared);
      for (std::size_t k = 0; k < evaluation.size(); ++k) {
        if (failed[k]) std::rethrow_exception(failed[k]);
        merge_outputs(outputs, per_sample[k]);
      }
      for (const OutputFigure& o : outputs) step.output_db.push_back(o.accuracy.sqnr_db());
    }
    if (!timed) return step;
    for (int pass = 0; pass < 3; ++pass) {
      const Clock::time_point start = Clock::now();
      for (std::size_t k = 0; k < evaluation.size(); ++k) {
        evaluation.with(k, [&](const Sample& sample) { host.run(sample, nullptr, [](const npu_ir::Graph&) {}); });
      }
      const double seconds = seconds_since(start);
      step.host_seconds = pass == 0 ? seconds : std::min(step.host_seconds, seconds);
    }
    return step;
}

// Every configuration measured against the same references, side by side on the pool (as many at
// once as their graphs fit the evaluation's memory), each trial's figures its own; on a terminal
// a bar shows the trials done. Throws the first failed trial's error, in their order.
std::vector<SearchStep> measure_side_by_side(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                             const npu_quantizer::GivenRanges& ranges,
                                             const EvaluationSamples& evaluation, const References& references,
                                             const std::vector<npu_ir::KeepFloat>& keeps) {
  std::vector<SearchStep> steps(keeps.size());
  std::vector<std::exception_ptr> failures(keeps.size());
  SampleProgress progress(keeps.size(), "keep-float search", "trials");
  const std::uint64_t per_trial = npu_utils::saturating_mul(std::uint64_t(model.bytes.size()), std::uint64_t{4});
  run_in_flight(keeps.size(),
                samples_in_flight(per_trial, npu_utils::parallel::worker_count(), keeps.size(), evaluation_memory_budget()),
                [&](std::size_t c) {
                  try {
                    steps[c] = measure_outputs(model, method, ranges, evaluation, references, keeps[c], false);
                  } catch (...) {
                    failures[c] = std::current_exception();
                  }
                  progress.add_one();
                });
  progress.finish();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return steps;
}

// The forms a ranked tensor is tried in, as (--keep-float entries, "operator" / "tensor" / "input"):
// its operator (the nodes of the operator remedy, else its writer), the tensor, and what it reads
// kept float for it (the remedy of an operator that its input's grid fails). Forms without
// entries are left out.
std::vector<std::pair<std::vector<std::string>, std::string>> remedy_forms(
    const TensorLoss& l, const npu_onnx::GraphProto& graph, const std::unordered_set<std::string_view>& written) {
  std::vector<std::pair<std::vector<std::string>, std::string>> forms;
  if (l.remedy == TensorLoss::Remedy::KeepOperator) forms.push_back({split_entries(l.keep), "operator"});
  else if (!l.writer.empty()) forms.push_back({{l.writer}, "operator"});
  forms.push_back({keep_tensor_entries(graph, l.tensor), "tensor"});
  if (!l.input.empty() && written.contains(l.input)) forms.push_back({keep_tensor_entries(graph, l.input), "input"});
  std::erase_if(forms, [](const auto& f) { return f.first.empty(); });
  return forms;
}

}  // namespace

KeepFloatSearch search_keep_float(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                  const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                  const std::vector<std::string>& given, const SearchOptions& options) {
  KeepFloatSearch search;
  search.method = std::string(npu_quantizer::method_name(method));
  search.keep = given;
  try {
    if (!(options.budget >= 0)) throw npu::Panic("a negative host time budget");
    // One calibration for every trial: each quantizes the same model again from the same ranges.
    const npu_quantizer::GivenRanges ranges = calibrate(model, method, calibration);
    const auto keep_of = [&](const std::vector<std::string>& entries) {
      return entries.empty() ? npu_ir::KeepFloat{} : npu_ir::checked_keep_float(model.proto, entries, "--keep-float");
    };
    // The ranking, from the per-tensor figures of the graph as given.
    std::vector<TensorLoss> losses;
    {
      const References every = float_references(model, evaluation, true);
      const npu_ir::KeepFloat keep = keep_of(given);
      const MethodResult ranked = evaluate(model, method, {}, &ranges, evaluation, every, true, false, false, &keep);
      if (!ranked.failure.empty()) throw npu::Error(ranked.failure);
      losses = tensor_losses(ranked, model);
    }
    // One float run of the evaluation samples for every trial.
    const References references = float_references(model, evaluation, false);
    search.output_names.assign(references.names.begin(), references.names.begin() + references.declared);
    const auto measure = [&](const std::vector<std::string>& entries, bool timed) {
      return measure_outputs(model, method, ranges, evaluation, references, keep_of(entries), timed);
    };
    search.baseline = measure(search.keep, true);
    std::unordered_set<std::string_view> written;
    for (const npu_onnx::NodeProto& node : model.proto.graph->node) written.insert(node.output.begin(), node.output.end());
    // Each of the first ranked tensors as its operator, as a tensor and through what it reads kept
    // float (one trial for forms that keep the same nodes), in ranking order.
    std::vector<Candidate> candidates;
    std::set<std::vector<std::string>> tried;
    for (const TensorLoss& l : losses) {
      if (tried.size() >= 3 * options.candidates || !(l.added_db < std::numeric_limits<double>::infinity())) break;
      const std::string why = "'" + l.tensor + "' adds noise at " + db_text(l.added_db) + " dB";
      for (auto& [entries, form] : remedy_forms(l, *model.proto.graph, written)) {
        // The nodes kept: a tensor that no other node reads keeps what its operator form keeps,
        // and is tried once.
        const npu_ir::KeepFloat keys = keep_of(entries);
        std::vector<std::string> sorted(keys.begin(), keys.end());
        std::sort(sorted.begin(), sorted.end());
        if (tried.insert(sorted).second) candidates.push_back({entries, form == "input" ? "tensor" : form, why});
      }
    }
    if (candidates.size() > 3 * options.candidates) candidates.resize(3 * options.candidates);
    const auto with = [&](const Candidate& c) {
      std::vector<std::string> entries = search.keep;
      entries.insert(entries.end(), c.entries.begin(), c.entries.end());
      return entries;
    };
    // The first round measures every candidate against the baseline, side by side on the pool.
    std::vector<SearchStep> first;
    {
      std::vector<npu_ir::KeepFloat> keeps;
      for (const Candidate& c : candidates) keeps.push_back(keep_of(with(c)));
      first = measure_side_by_side(model, method, ranges, evaluation, references, keeps);
      search.trials += candidates.size();
    }
    // Then greedily, each step taking the best gain: a candidate's gain measured before the last
    // steps is measured again against the current state, and taken when it still beats every other
    // candidate's last measured gain (keeping one part in float seldom makes another gain more).
    SearchStep current = search.baseline;
    const double bound = search.baseline.host_seconds * (1.0 + options.budget);
    std::vector<double> gain(candidates.size());
    std::vector<std::size_t> measured_at(candidates.size(), 0);  // the step each gain was measured at
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      gain[c] = lowest_db(first[c].output_db) - lowest_db(current.output_db);
      if (std::isnan(gain[c])) gain[c] = -std::numeric_limits<double>::infinity();
    }
    std::vector<bool> open(candidates.size(), true);
    bool over_budget = false;
    for (;;) {
      if (options.target_db && lowest_db(current.output_db) >= *options.target_db) {
        search.stopped = "every output reaches " + db_text(*options.target_db) + " dB";
        break;
      }
      // The open candidates by their last gain, the first ranked first among equals.
      std::vector<std::size_t> order;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (open[c]) order.push_back(c);
      }
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gain[a] > gain[b]; });
      if (order.empty() || !(gain[order[0]] >= options.least_gain_db)) {
        search.stopped = over_budget ? "every other candidate that gains " + db_text(options.least_gain_db) +
                                           " dB takes the host time past the budget"
                         : candidates.empty() ? "no tensor loses against what it reads"
                                              : "no candidate gains " + db_text(options.least_gain_db) + " dB";
        break;
      }
      const std::size_t c = order[0];
      if (measured_at[c] != search.steps.size()) {
        const SearchStep again = measure(with(candidates[c]), false);
        ++search.trials;
        gain[c] = lowest_db(again.output_db) - lowest_db(current.output_db);
        if (std::isnan(gain[c])) gain[c] = -std::numeric_limits<double>::infinity();
        measured_at[c] = search.steps.size();
        continue;  // ordered again with its gain of now
      }
      SearchStep step = measure(with(candidates[c]), true);
      ++search.trials;
      open[c] = false;
      if (step.host_seconds > bound) {
        over_budget = true;
        continue;
      }
      for (const std::string& e : candidates[c].entries) step.kept += (step.kept.empty() ? "" : ",") + e;
      step.form = candidates[c].form;
      step.why = candidates[c].why;
      step.gain_db = lowest_db(step.output_db) - lowest_db(current.output_db);
      search.keep = with(candidates[c]);
      search.steps.push_back(step);
      current = step;
    }
  } catch (const std::exception& e) {
    search.failure = failure_text(e);
  }
  return search;
}

void measure_remedies(std::vector<TensorLoss>& losses, const FloatModel& model, npu_quantizer::CalibrationMethod method,
                      const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation, std::size_t count) {
  std::vector<TensorLoss*> listed;
  for (TensorLoss& l : losses) {
    if (listed.size() == count || !(l.added_db < std::numeric_limits<double>::infinity())) break;
    l.measured = true;
    l.method = std::string(npu_quantizer::method_name(method));
    l.trials.clear();
    l.failure.clear();
    listed.push_back(&l);
  }
  if (listed.empty()) return;
  try {
    const npu_onnx::GraphProto& graph = *model.proto.graph;
    std::unordered_set<std::string_view> written;
    for (const npu_onnx::NodeProto& node : graph.node) written.insert(node.output.begin(), node.output.end());
    // The graph as given first, then one trial per set of nodes kept, whichever forms name it.
    std::vector<npu_ir::KeepFloat> keeps{model.keep_float};
    std::map<std::vector<std::string>, std::size_t> trial_of;
    const auto key = [](const npu_ir::KeepFloat& keep) {
      std::vector<std::string> sorted(keep.begin(), keep.end());
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    };
    trial_of.emplace(key(model.keep_float), 0);
    std::vector<std::vector<std::size_t>> trials_of(listed.size());
    for (std::size_t k = 0; k < listed.size(); ++k) {
      for (auto& [entries, form] : remedy_forms(*listed[k], graph, written)) {
        npu_ir::KeepFloat keep = model.keep_float;
        const npu_ir::KeepFloat more = npu_ir::checked_keep_float(graph, entries, "--keep-float");
        keep.insert(more.begin(), more.end());
        const auto [at, added] = trial_of.emplace(key(keep), keeps.size());
        if (added) keeps.push_back(std::move(keep));
        listed[k]->trials.push_back({form, joined(entries), 0.0});
        trials_of[k].push_back(at->second);
      }
    }
    // One float run of the evaluation samples for every trial.
    const References references = float_references(model, evaluation, false);
    const std::vector<SearchStep> steps = measure_side_by_side(model, method, ranges, evaluation, references, keeps);
    const std::vector<double>& given = steps.at(0).output_db;
    std::size_t lowest = 0;
    for (std::size_t o = 1; o < given.size(); ++o) {
      if (!(given[o] >= given[lowest])) lowest = o;
    }
    const double base = lowest_db(given);
    for (std::size_t k = 0; k < listed.size(); ++k) {
      listed[k]->output = references.names.at(lowest);
      listed[k]->several = references.declared > 1;
      for (std::size_t t = 0; t < trials_of[k].size(); ++t) {
        const double gain = lowest_db(steps.at(trials_of[k][t]).output_db) - base;
        listed[k]->trials[t].gain_db = std::isnan(gain) ? -std::numeric_limits<double>::infinity() : gain;
      }
    }
  } catch (const std::exception& e) {
    for (TensorLoss* l : listed) {
      l->trials.clear();
      l->failure = failure_text(e);
    }
  }
}

std::optional<std::string> keep_float_option(const std::vector<std::string>& keep) {
  if (keep.empty()) return std::nullopt;
  std::string line = "--keep-float ";
  for (std::size_t k = 0; k < keep.size(); ++k) line += (k ? "," : "") + keep[k];
  return line;
}

std::vector<std::string> search_lines(const KeepFloatSearch& s) {
  std::vector<std::string> lines;
  if (!s.failure.empty()) return {s.method + ": the search failed: " + s.failure};
  const auto outputs = [&](const SearchStep& step) {
    std::string text;
    for (std::size_t k = 0; k < step.output_db.size() && k < s.output_names.size(); ++k) {
      text += (k ? ", " : "") + std::string("'") + s.output_names[k] + "' " + db_text(step.output_db[k]) + " dB";
    }
    return text;
  };
  const double base = s.baseline.host_seconds;
  const auto host = [&](const SearchStep& step) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu host operator(s), %zu crossing(s), host time %.3f s (%+.1f%%)",
                  step.host_operators, step.crossings, step.host_seconds,
                  base > 0 ? 100.0 * (step.host_seconds - base) / base : 0.0);
    return std::string(buf);
  };
  lines.push_back(s.method + ": search for what to keep in float, from " + outputs(s.baseline) + "; " + host(s.baseline));
  for (std::size_t k = 0; k < s.steps.size(); ++k) {
    const SearchStep& step = s.steps[k];
    lines.push_back("  step " + std::to_string(k + 1) + ": keep " + (step.form == "tensor" ? "tensor " : "operator ") +
                    step.kept + " in float (" + step.why + "): " + (step.gain_db >= 0 ? "+" : "") +
                    db_text(step.gain_db) + " dB, " + outputs(step) + "; " + host(step));
  }
  const SearchStep& last = s.steps.empty() ? s.baseline : s.steps.back();
  lines.push_back("  stopped after " + std::to_string(s.trials) + " trial(s): " +
                  (s.stopped.empty() ? "a step gained less than the least gain" : s.stopped) + "; " +
                  (s.steps.empty() ? "nothing gained"
                                   : "gained " + db_text(lowest_db(last.output_db) - lowest_db(s.baseline.output_db)) +
                                         " dB on the lowest output"));
  if (auto option = keep_float_option(s.keep)) lines.push_back("  to reuse: " + *option);
  return lines;
}

}  // namespace npu_eval
