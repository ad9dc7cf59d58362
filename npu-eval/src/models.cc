// Loading the float model: decoding, fixed dims, folding, shape inference and its inputs; the
// allocator settings and the texts of failures.
#include "npu_eval/models.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "npu_onnx/fold_constants.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/ascii.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/text.h"
#include "values.h"

namespace npu_eval {

void configure_allocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return npu_utils::out_of_memory_text();
  if (npu_utils::is_thread_start_failure(e)) return npu_utils::thread_start_failure_text();
  // A report's outer layer alone ("calculating operator#3 failed.") hides what failed and why.
  if (const auto* r = dynamic_cast<const npu_utils::ErrorReport*>(&e)) return npu_utils::nul_shown(r->chain_text());
  return npu_utils::nul_shown(npu_ir::error_report_text(e));
}

namespace {

// Refuses a shape given on the command line whose samples would not fit the memory this process has.
void check_given_sample_bytes(const npu_onnx::GraphProto& graph, const InputShapes& shapes) {
  for (const auto& [name, dims] : shapes) {
    std::size_t width = 4;
    for (const auto& in : graph.input) {
      if (in.name != name) continue;
      const npu_onnx::Tensor* t = tensor_type_of(in);
      const auto type = t ? quorvia_quantizer::float_run_array_type(t->elem_type) : std::nullopt;
      width = type ? quorvia_quantizer::array_width(*type) : width;
    }
    quorvia_quantizer::check_sample_bytes(name, dims, width, 1);
  }
}

}  // namespace

namespace {

npu_onnx::ModelProto shaped(npu_onnx::ModelProto decoded, const InputShapes& shapes, bool fold,
                            const std::optional<std::filesystem::path>& folder, std::optional<std::string>* folding,
                            std::optional<npu_onnx::ModelProto>* given, bool propagate,
                            std::uint64_t* uninferred_digest = nullptr) {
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
      *given = npu_onnx::infer_onnx_shapes(std::move(*as_given), false, 0, true);
    }
  }
  if (uninferred_digest) *uninferred_digest = quorvia_quantizer::model_digest(decoded);
  // With data propagation, as the import infers them: the float run, the Calibrator and the
  // quantized graph then read one model's shapes (a Reshape by a Shape's values is known to all).
  return npu_onnx::infer_onnx_shapes(std::move(decoded), false, 0, propagate);
}

}  // namespace

npu_onnx::ModelProto shaped_model(npu_onnx::ModelProto decoded, const InputShapes& shapes, bool fold,
                                  const std::optional<std::filesystem::path>& folder,
                                  std::optional<std::string>* folding, std::optional<npu_onnx::ModelProto>* given) {
  return shaped(std::move(decoded), shapes, fold, folder, folding, given, true);
}

quorvia_quantizer::SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest,
                                                     const std::function<npu_onnx::ModelProto()>& given,
                                                     const InputShapes& shapes, bool fold,
                                                     const std::optional<std::filesystem::path>& folder,
                                                     const quorvia_quantizer::RangesWording& wording) {
  // Beside the older builds' form, the model before its last shape inference: a Calibrator of the
  // bytes fold_onnx_constants gives (or of bytes with nothing to fold) digests them as they are, and
  // where ONNX's Python inference left dims open that ours fixes (a Loop's outputs) they differ.
  const auto before_propagation = [&]() -> std::vector<std::uint64_t> {
    std::uint64_t uninferred = 0;
    const std::uint64_t older = quorvia_quantizer::model_digest(
        shaped(given(), shapes, fold, folder, nullptr, nullptr, false, &uninferred));
    return {older, uninferred};
  };
  return quorvia_quantizer::read_ranges_file(path, digest, before_propagation, wording);
}

bool DataInput::open() const {
  return std::any_of(fixed.begin(), fixed.end(), [](const std::optional<std::uint64_t>& d) { return !d; });
}

std::vector<DataInput> data_inputs(const npu_onnx::GraphProto& graph) {
  std::unordered_set<std::string> initializers;
  for (const auto& init : graph.initializer) initializers.insert(init.name);
  std::vector<DataInput> inputs;
  for (const npu_onnx::ValueInfoProto& in : graph.input) {
    if (initializers.count(in.name)) continue;
    DataInput& d = inputs.emplace_back();
    d.name = in.name;
    const auto* t = in.type && in.type->value ? std::get_if<npu_onnx::Tensor>(&*in.type->value) : nullptr;
    d.ranked = t != nullptr && t->shape.has_value();
    if (!d.ranked) continue;
    for (const npu_onnx::Dimension& dim : t->shape->dim) {
      const auto* v = dim.value ? std::get_if<std::int64_t>(&*dim.value) : nullptr;
      const auto* sym = dim.value ? std::get_if<std::string>(&*dim.value) : nullptr;
      const bool is_fixed = v && *v >= 0;
      d.fixed.push_back(is_fixed ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v)) : std::nullopt);
      d.symbols.push_back(!is_fixed && sym ? *sym : std::string());
    }
  }
  return inputs;
}

namespace {

// The finite values a statistic counted: every histogram count, and the zeros waiting for one.
std::uint64_t counted_values(const npu_quantizer::HistogramState& h) {
  std::uint64_t n = h.zero_bin + h.pending_zeros;
  for (const std::uint64_t c : h.neg_hist) n += c;
  for (const std::uint64_t c : h.pos_hist) n += c;
  return n;
}

// The dims of the open inputs of `graph` that the values counted per sample of each (`per_sample`)
// tell, one open dimension at a time; nullopt where some stay untold.
std::optional<InputShapes> told_dims(const npu_onnx::GraphProto& graph,
                                     const std::map<std::string, std::uint64_t>& per_sample) {
  // Each open input with its dims, 0 where still untold, and the symbols' sizes once told.
  struct Open {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<std::string> symbols;  // of each dimension, its symbol ("" for none)
  };
  std::vector<Open> open;
  for (DataInput& in : data_inputs(graph)) {
    if (!in.ranked) return std::nullopt;  // no rank to fix
    if (!in.open()) continue;
    Open o{std::move(in.name), {}, std::move(in.symbols)};
    for (const std::optional<std::uint64_t>& d : in.fixed) o.dims.push_back(d.value_or(0));
    open.push_back(std::move(o));
  }
  if (open.empty()) return std::nullopt;
  std::map<std::string, std::uint64_t> symbols;
  // A size told fixes its symbol in every input: as long as each round tells one more.
  for (bool told = true; told;) {
    told = false;
    for (Open& o : open) {
      for (std::size_t k = 0; k < o.dims.size(); ++k) {
        const auto it = o.symbols[k].empty() ? symbols.end() : symbols.find(o.symbols[k]);
        if (o.dims[k] == 0 && it != symbols.end()) o.dims[k] = it->second;
      }
      const auto untold = std::count(o.dims.begin(), o.dims.end(), 0);
      const auto counted = per_sample.find(o.name);
      if (untold != 1 || counted == per_sample.end()) continue;
      std::uint64_t known = 1;
      for (const std::uint64_t d : o.dims) known *= d == 0 ? 1 : d;
      if (counted->second == 0 || counted->second % known != 0) return std::nullopt;
      const auto at = static_cast<std::size_t>(std::find(o.dims.begin(), o.dims.end(), 0) - o.dims.begin());
      o.dims[at] = counted->second / known;
      if (!o.symbols[at].empty()) symbols[o.symbols[at]] = o.dims[at];
      told = true;
    }
  }
  InputShapes dims;
  for (const Open& o : open) {
    if (std::count(o.dims.begin(), o.dims.end(), 0) != 0) return std::nullopt;
    dims.emplace_back(o.name, o.dims);
  }
  return dims;
}

}  // namespace

std::optional<InputShapes> ranges_file_dims(const std::string& path, const npu_onnx::ModelProto& given, bool fold,
                                            const std::optional<std::filesystem::path>& folder) {
  try {
    if (!given.graph) return std::nullopt;
    const auto [held, saved] = quorvia_quantizer::read_ranges_file_of_any_model(path);
    if (saved.samples == 0) return std::nullopt;
    // The values of each input a sample held, where every sample's were all finite and so counted.
    std::map<std::string, std::uint64_t> per_sample;
    for (const npu_quantizer::TensorStatistics& t : saved.tensors) {
      const std::uint64_t n = counted_values(t.values);
      if (n % saved.samples == 0) per_sample[t.name] = n / saved.samples;
    }
    const std::optional<InputShapes> dims = told_dims(*given.graph, per_sample);
    if (!dims) return std::nullopt;
    // Counts that hold infinities or NaN tell other dims: only the digest says that they are the file's.
    std::uint64_t uninferred = 0;
    if (quorvia_quantizer::model_digest(shaped(given, *dims, fold, folder, nullptr, nullptr, true)) == held) return dims;
    const std::uint64_t older =
        quorvia_quantizer::model_digest(shaped(given, *dims, fold, folder, nullptr, nullptr, false, &uninferred));
    return older == held || uninferred == held ? dims : std::nullopt;
  } catch (const npu::Error&) {
    return std::nullopt;  // the file or the model so shaped refused: the dims stay untold
  }
}

std::string ranges_file_dims_text(const std::string& path) {
  return "the dims the ranges in " + npu_utils::single_quoted(path) + " were calibrated at";
}

void refuse_open_inputs_of_ranges_file(
    const std::string& path, const npu_onnx::ModelProto& given, bool fold,
    const std::optional<std::filesystem::path>& folder,
    const std::function<void(const InputShapes& graph_dims, std::string_view dims_from, std::string_view untold)>&
        refuse) {
  const std::optional<InputShapes> dims = ranges_file_dims(path, given, fold, folder);
  if (dims) {
    refuse(*dims, ranges_file_dims_text(path), {});
  } else {
    refuse({}, {}, ranges_file_dims_text(path) + ", which the file does not tell");
  }
}

DataDims data_dims(const npu_onnx::ModelProto& given, const std::vector<GivenShape>& shapes) {
  if (!given.graph) return {};
  InputShapes dims;
  // Each symbol's size once told, with the input and the data that told it.
  struct Told {
    std::uint64_t size;
    std::string input, from;
  };
  std::map<std::string, Told> symbols;
  for (const DataInput& in : data_inputs(*given.graph)) {
    if (!in.ranked) return {};  // no rank: a sample and a batch read alike
    if (!in.open()) continue;
    const std::vector<std::optional<std::uint64_t>>& fixed = in.fixed;
    const std::vector<std::string>& symbol = in.symbols;
    // The dims a shape gives, where they fit the fixed ones and hold no empty dimension.
    const auto fits = [&](std::span<const std::uint64_t> d) {
      if (d.size() != fixed.size() || std::find(d.begin(), d.end(), 0) != d.end()) return false;
      for (std::size_t k = 0; k < d.size(); ++k) {
        if (fixed[k] && *fixed[k] != d[k]) return false;
      }
      return true;
    };
    const GivenShape* first = nullptr;
    for (const GivenShape& g : shapes) {
      if (g.input != in.name) continue;
      std::vector<std::vector<std::uint64_t>> read;
      const std::span<const std::uint64_t> shape(g.shape);
      if (fits(shape)) read.emplace_back(shape.begin(), shape.end());
      if (g.batch && !shape.empty() && fits(shape.subspan(1))) read.emplace_back(shape.begin() + 1, shape.end());
      // A first dimension of 1 may be left out, of one sample or of each of a batch.
      const bool unit = g.batch && !fixed.empty() && fixed[0] == 1;
      for (const std::span<const std::uint64_t> rest : {shape, shape.empty() ? shape : shape.subspan(1)}) {
        std::vector<std::uint64_t> d{1};
        d.insert(d.end(), rest.begin(), rest.end());
        if (unit && fits(d) && std::find(read.begin(), read.end(), d) == read.end()) read.push_back(std::move(d));
      }
      // One shape, one reading: the reader takes [N, <dims>] as N samples, an equal rank as one.
      if (read.size() != 1) return {};
      if (first == nullptr) {
        first = &g;
        dims.emplace_back(in.name, read[0]);
      } else if (dims.back().second != read[0]) {
        return {std::nullopt, first->from + " gives '" + in.name + "' " + quorvia_quantizer::dims_text(dims.back().second) +
                                  " but " + g.from + " gives " + quorvia_quantizer::dims_text(read[0])};
      }
    }
    if (first == nullptr) return {};  // no data given for it
    const std::vector<std::uint64_t>& d = dims.back().second;
    for (std::size_t k = 0; k < d.size(); ++k) {
      if (symbol[k].empty()) continue;
      const auto [it, fresh] = symbols.emplace(symbol[k], Told{d[k], in.name, first->from});
      if (!fresh && it->second.size != d[k]) {
        return {std::nullopt, it->second.from + " gives '" + symbol[k] + "' as " + std::to_string(it->second.size) +
                                  " in '" + it->second.input + "' but " + first->from + " gives it as " +
                                  std::to_string(d[k]) + " in '" + in.name + "'"};
      }
    }
  }
  if (dims.empty()) return {};
  return {std::move(dims), {}};
}

std::string data_dims_text(bool calibration, bool evaluation) {
  return std::string("the dims of your ") +
         (calibration && evaluation ? "calibration and evaluation" : calibration ? "calibration" : "evaluation") + " data";
}

DataDims npy_data_dims(const npu_onnx::ModelProto& given, const std::vector<std::vector<std::string>>& paths) {
  if (!given.graph) return {};
  std::vector<std::string> inputs;
  for (DataInput& in : data_inputs(*given.graph)) inputs.push_back(std::move(in.name));
  std::vector<GivenShape> shapes;
  try {
    for (const std::vector<std::string>& set : paths) {
      if (set.empty()) continue;
      if (set.size() != inputs.size()) return {};
      for (std::size_t i = 0; i < set.size(); ++i) {
        for (auto& [file, shape] : quorvia_quantizer::npy_shapes(set[i])) {
          shapes.push_back({inputs[i], std::move(shape), npu_utils::single_quoted(file), true});
        }
      }
    }
  } catch (const npu::Error&) {
    return {};  // its reader refuses the file, once the dims let it be read
  }
  return data_dims(given, shapes);
}

std::uint64_t digest_before_data_propagation(npu_onnx::ModelProto given, const InputShapes& shapes, bool fold,
                                             const std::optional<std::filesystem::path>& folder) {
  return quorvia_quantizer::model_digest(shaped(std::move(given), shapes, fold, folder, nullptr, nullptr, false));
}

FloatModel load_model(std::span<const std::uint8_t> bytes, const InputShapes& shapes, bool fold,
                      const std::optional<std::filesystem::path>& folder) {
  return load_model(npu_onnx::ModelProto::decode(bytes), shapes, fold, folder);
}

FloatModel load_model(npu_onnx::ModelProto decoded, const InputShapes& shapes, bool fold,
                      const std::optional<std::filesystem::path>& folder) {
  return load_model(std::move(decoded), SampleTypes::Calibrated, shapes, fold, folder);
}

FloatModel load_model(npu_onnx::ModelProto decoded, SampleTypes types, const InputShapes& shapes, bool fold,
                      const std::optional<std::filesystem::path>& folder, const InputShapes& graph_dims,
                      std::string_view dims_from, std::string_view unfixed, std::string_view untold) {
  FloatModel m;
  m.proto = shaped_model(std::move(decoded), shapes, fold, folder, &m.folding, &m.given);
  m.shapes_given = !shapes.empty();
  npu_onnx::check_static_inputs(m.proto, graph_dims, dims_from, unfixed, untold);
  // What folding left of the values made from shapes alone, before any session computes them.
  npu_onnx::check_made_constant_bytes(m.proto);
  if (m.given) npu_onnx::check_made_constant_bytes(*m.given);
  m.inputs = model_inputs(m.proto, types);
  m.sample_types = types;
  m.checked = true;
  return m;
}

npu_ir::KeepFloat checked_keep_float(const FloatModel& model,
                                     const std::function<std::span<const std::uint8_t>()>& given_bytes, bool folded,
                                     const std::vector<std::string>& names, std::string_view what) {
  try {
    return npu_ir::checked_keep_float(model.proto, names, what);
  } catch (const npu::Error&) {
    if (!folded) throw;
    const npu_onnx::ModelProto given = npu_onnx::ModelProto::decode(given_bytes());
    npu_ir::checked_keep_float(model.proto, names, what, &given);
    throw;
  }
}

std::vector<ModelInput> model_inputs(const npu_onnx::ModelProto& model, SampleTypes types) {
  const bool float_run = types == SampleTypes::FloatRun;
  std::vector<ModelInput> inputs;
  std::unordered_set<std::string> initializers;
  for (const auto& init : model.graph->initializer) initializers.insert(init.name);
  for (const auto& in : model.graph->input) {
    if (initializers.count(in.name)) continue;
    const npu_onnx::Tensor* t = tensor_type_of(in);
    ModelInput input{in.name, {}, ArrayType::Float32};
    for (const auto& d : t->shape->dim) input.dims.push_back(static_cast<std::uint64_t>(std::get<std::int64_t>(*d.value)));
    const std::optional<ArrayType> type = float_run ? quorvia_quantizer::float_run_array_type(t->elem_type)
                                                    : quorvia_quantizer::sample_array_type(t->elem_type);
    if (!type) {
      // Named as ONNX names it, lower case (int64, bool, double), as the main job does.
      const auto onnx_type = npu_onnx::data_type_from_i32(t->elem_type);
      const std::string name =
          npu_utils::ascii_lower(onnx_type ? npu_onnx::enum_text(*onnx_type) : "number " + std::to_string(t->elem_type));
      // What to give instead as every refusal of the type says it: a floating input gives way to
      // float32, an integer one to int32 or int64.
      const bool known = onnx_type && *onnx_type != npu_onnx::DataType::Undefined;
      throw npu::Error("input '" + in.name + "' has an element type " +
                       (float_run ? "run_float" : "the calibrator") + " does not feed: " + name + " (it feeds " +
                       (float_run ? quorvia_quantizer::float_run_array_types() : quorvia_quantizer::fed_array_types()) +
                       "): " +
                       (known ? npu_onnx::type_remedy(float_run ? "run" : "calibrate", *onnx_type,
                                                      npu_onnx::TensorPlace::Input)
                              : "make the input one of those in the model, e.g. int32 followed by a Cast"));
    }
    input.type = *type;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace npu_eval
