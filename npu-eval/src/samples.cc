// The evaluation's samples: seeded generation, held or generated one at a time, .npy reads and
// the divisor check of generated samples.
#include "npu_eval/samples.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "npu_eval/figures.h"
#include "npu_eval/host_run.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/opset_imports.h"
#include "npu_eval/interrupt.h"
#include "values.h"

namespace npu_eval {

namespace {

// One input's seeded values: uniform in [0, 1) for a float input, 0 or 1 for a bool one (a mask or a
// condition, both ways taken), integers in [1, 8) otherwise (never 0, which an integer input
// dividing another would make a division by zero).
Buffer generated_values(const ModelInput& in, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(1, 7);
  std::uniform_int_distribution<int> bit(0, 1);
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
    case ArrayType::Bool: {
      std::vector<std::uint8_t> v(n);
      for (auto& x : v) x = static_cast<std::uint8_t>(bit(rng));
      return Buffer::from_slice(std::span<const std::uint8_t>(v));
    }
    // Only the float run takes these, from the caller's arrays: nothing generates them.
    case ArrayType::Float64:
    case ArrayType::Float16:
    case ArrayType::Int16:
    case ArrayType::Uint16:
    case ArrayType::Uint32:
    case ArrayType::Uint64:
      break;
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
      throw npu::Error(quorvia_quantizer::sample_allocation_failure(
          in.name, in.dims, quorvia_quantizer::array_width(in.type), count, model.shapes_given));
    }
  }
  return s;
}

bool same_sample(const Sample& a, const Sample& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto x = a[k].as_bytes(), y = b[k].as_bytes();
    if (x.size() != y.size() || !std::equal(x.begin(), x.end(), y.begin())) return false;
  }
  return true;
}

// Adds sample k to `distinct` unless it repeats one there, and the position of its first to
// `first`, its digest to `digests` and whether it holds values to `valued`: `seen` holds the
// digests of the distinct ones, and `same_as(j)` whether sample j has sample k's bytes (asked only
// where the digests agree).
void add_if_distinct(std::unordered_multimap<std::size_t, std::size_t>& seen, std::vector<std::size_t>& distinct,
                     std::vector<std::size_t>& first, std::vector<std::size_t>& digests, std::vector<bool>& valued,
                     std::size_t k, const Sample& sample, const std::function<bool(std::size_t)>& same_as) {
  const std::size_t digest = sample_digest(sample);
  digests.push_back(digest);
  valued.push_back(!holds_no_values(sample));
  if (valued.back()) {
    const auto [from, to] = seen.equal_range(digest);
    const auto same = std::find_if(from, to, [&](const auto& e) { return same_as(e.second); });
    if (same != to) {
      first.push_back(same->second);
      return;
    }
    seen.emplace(digest, k);
  }
  distinct.push_back(k);
  first.push_back(k);
}

}  // namespace

std::vector<Sample> generate_samples(const FloatModel& model, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (const ModelInput& in : model.inputs) {
    quorvia_quantizer::check_sample_bytes(in.name, in.dims, quorvia_quantizer::array_width(in.type), count,
                                          model.shapes_given);
  }
  std::vector<Sample> samples;
  // Within the bound a limit it does not see (ulimit -v) may still refuse the memory.
  for (std::size_t k = 0; k < count; ++k) {
    check_interrupt();
    samples.push_back(generated_sample(model, rng, count));
  }
  return samples;
}

EvaluationSamples::EvaluationSamples(std::vector<Sample> held)
    : held_(std::make_shared<const std::vector<Sample>>(std::move(held))), count_(held_->size()) {
  const std::vector<Sample>& samples = *held_;
  std::unordered_multimap<std::size_t, std::size_t> seen;
  for (std::size_t k = 0; k < count_; ++k) {
    add_if_distinct(seen, distinct_, first_, digests_, valued_, k, samples[k],
                    [&](std::size_t j) { return same_sample(samples[j], samples[k]); });
  }
}

EvaluationSamples EvaluationSamples::part(const std::vector<std::size_t>& positions) const {
  EvaluationSamples out;
  out.held_ = held_;
  out.model_ = model_;
  out.names_ = names_;
  out.count_ = positions.size();
  std::unordered_map<std::size_t, std::size_t> taken;  // first position here of each sample's first there
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::size_t p = positions[k];
    if (p >= count_) throw npu::Panic("no evaluation sample " + std::to_string(p) + " of " + std::to_string(count_));
    if (model_) {
      out.starts_.push_back(starts_[p]);
    } else {
      out.positions_.push_back(positions_.empty() ? p : positions_[p]);
    }
    // A repeat of one before it in the part repeats it here too.
    const auto [at, added] = taken.emplace(first_[p], k);
    if (added) out.distinct_.push_back(k);
    out.first_.push_back(at->second);
    out.digests_.push_back(digests_[p]);
    out.valued_.push_back(valued_[p]);
  }
  return out;
}

EvaluationSamples EvaluationSamples::generated(const FloatModel& model, std::size_t count, std::uint64_t seed) {
  for (const ModelInput& in : model.inputs) {
    quorvia_quantizer::check_sample_bytes(in.name, in.dims, quorvia_quantizer::array_width(in.type), 1,
                                          model.shapes_given);
  }
  EvaluationSamples out;
  out.model_ = &model;
  out.count_ = count;
  // The generator's state at each sample's start: the values drawn in turn, as generate_samples
  // draws them, and dropped once their digest is taken (small integer inputs may draw the same
  // values twice).
  std::mt19937_64 rng(seed);
  std::unordered_multimap<std::size_t, std::size_t> seen;
  for (std::size_t k = 0; k < count; ++k) {
    check_interrupt();
    out.starts_.push_back(rng);
    const Sample sample = generated_sample(model, rng, 1);
    add_if_distinct(seen, out.distinct_, out.first_, out.digests_, out.valued_, k, sample, [&](std::size_t j) {
      std::mt19937_64 again = out.starts_[j];
      return same_sample(generated_sample(model, again, 1), sample);
    });
  }
  return out;
}

void EvaluationSamples::with(std::size_t k, const std::function<void(const Sample&)>& use) const {
  if (k >= count_) throw npu::Panic("no evaluation sample " + std::to_string(k) + " of " + std::to_string(count_));
  try {
    if (!model_) {
      use((*held_)[positions_.empty() ? k : positions_[k]]);
      return;
    }
    std::mt19937_64 rng = starts_[k];
    use(generated_sample(*model_, rng, 1));
  } catch (const NanCrossing& e) {
    // A run of this sample found it: named as a refusal of the sample names it (its file's sample).
    if (e.sample_named() || !e.parts().sample) throw;
    throw e.named(name(k));
  }
}

std::string EvaluationSamples::name(std::size_t k) const {
  const std::size_t held = positions_.empty() ? k : positions_[k];
  return names_ ? (*names_)(held, 0) : "evaluation sample " + std::to_string(held) + " (counted from 0)";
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

std::optional<std::string> generated_indices_hint(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs,
                                                  std::string_view which, std::string_view option) {
  if (!model.graph) return std::nullopt;
  static constexpr std::string_view kGathers[] = {"Gather", "GatherElements", "GatherND"};
  // The places where an integer sets a shape, sizes, axes or a count: generated ones rarely fit the
  // values the node is given (a Reshape of 4 values to [3, 7]). Values that are only counted fit.
  const std::int64_t opset = npu_onnx::default_domain_opset(model);
  std::string quoted, shaped;
  std::size_t indices_inputs = 0, shape_inputs = 0;
  for (const ModelInput& in : inputs) {
    if (in.type == npu_quantizer::ArrayType::Float32) continue;
    const bool indices = std::any_of(model.graph->node.begin(), model.graph->node.end(), [&](const npu_onnx::NodeProto& n) {
      return n.input.size() > 1 && n.input[1] == in.name &&
             std::find(std::begin(kGathers), std::end(kGathers), n.op_type) != std::end(kGathers);
    });
    const bool shape = std::any_of(model.graph->node.begin(), model.graph->node.end(), [&](const npu_onnx::NodeProto& n) {
      const std::vector<npu_onnx::DimsInput> places = npu_onnx::dims_setting_inputs(n, opset);
      return std::any_of(places.begin(), places.end(), [&](const npu_onnx::DimsInput& place) {
        return !place.counted && place.input < n.input.size() && n.input[place.input] == in.name;
      });
    });
    if (indices) {
      quoted += (quoted.empty() ? "'" : ", '") + in.name + "'";
      ++indices_inputs;
    } else if (shape) {
      shaped += (shaped.empty() ? "'" : ", '") + in.name + "'";
      ++shape_inputs;
    }
  }
  if (quoted.empty() && shaped.empty()) return std::nullopt;
  const std::string head = "the " + std::string(which) + " samples are generated, integers in [1, 8) for the ";
  const auto input_words = [](std::size_t n) { return n == 1 ? "input " : "inputs "; };
  if (shaped.empty()) {
    return head + "indices " + input_words(indices_inputs) + quoted + ": where a table is shorter, give real ones with " +
           std::string(option);
  }
  return head + (quoted.empty() ? "" : "indices " + std::string(input_words(indices_inputs)) + quoted + " and the ") +
         "shape, sizes or axes " + input_words(shape_inputs) + shaped + ": give real ones with " + std::string(option);
}

GeneratedValues generated_values_text(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs,
                                      std::string_view option) {
  using npu_quantizer::ArrayType;
  const auto has = [&](auto&& kind) { return std::any_of(inputs.begin(), inputs.end(), kind); };
  GeneratedValues out;
  const auto add = [&](const char* words) { out.kinds += (out.kinds.empty() ? "" : ", ") + std::string(words); };
  if (has([](const ModelInput& in) { return in.type == ArrayType::Float32; })) add("uniform in [0, 1) for float inputs");
  if (has([](const ModelInput& in) { return in.type == ArrayType::Bool; })) add("0 or 1 for bool inputs");
  if (has([](const ModelInput& in) { return in.type != ArrayType::Float32 && in.type != ArrayType::Bool; }))
    add("integers in [1, 8) for integer inputs");
  if (out.kinds.empty()) out.kinds = "uniform in [0, 1) for float inputs";  // a model of no inputs
  // A uint8 input cast to a float type is pixels, read as 0 to 255: ranges calibrated on [1, 7] clip
  // every real image.
  std::vector<std::string> images;
  for (const ModelInput& in : inputs) {
    if (in.type != ArrayType::Uint8 || !model.graph) continue;
    const bool cast = std::any_of(model.graph->node.begin(), model.graph->node.end(), [&](const npu_onnx::NodeProto& n) {
      if (n.op_type != "Cast" || !npu_onnx::is_default_domain(n.domain) || n.input.empty() || n.input[0] != in.name)
        return false;
      const auto to = std::find_if(n.attribute.begin(), n.attribute.end(),
                                   [](const npu_onnx::AttributeProto& a) { return a.name == "to"; });
      if (to == n.attribute.end()) return false;
      const auto dt = npu_onnx::data_type_from_i32(static_cast<std::int32_t>(to->i));
      return dt == npu_onnx::DataType::Float || dt == npu_onnx::DataType::Float16 ||
             dt == npu_onnx::DataType::Double || dt == npu_onnx::DataType::Bfloat16;
    });
    if (cast) images.push_back("'" + in.name + "'");
  }
  if (!images.empty()) {
    std::string names;
    for (std::size_t k = 0; k < images.size(); ++k) {
      names += (k == 0 ? "" : k + 1 == images.size() ? " and " : ", ") + images[k];
    }
    const bool one = images.size() == 1;
    out.images = "; uint8 input" + std::string(one ? " " : "s ") + names + (one ? " is an image" : " are images") +
                 " (cast to float), whose generated values in [1, 8) are not an image's range (0 to 255): give " +
                 (one ? "its" : "their") + " samples with " + std::string(option);
  }
  return out;
}

namespace {

// Sample k of `input` named by its file and its place there ("x.npy: sample 3 (counted from 0)").
std::string name_in_files(const std::vector<std::vector<quorvia_quantizer::SampleOrigin>>& origins, std::size_t k,
                          std::size_t input, std::string_view which) {
  const std::vector<quorvia_quantizer::SampleOrigin>& files = origins.at(input);
  // The last file that starts at or before sample k holds it.
  const auto after = std::upper_bound(files.begin(), files.end(), k,
                                      [](std::size_t at, const quorvia_quantizer::SampleOrigin& o) { return at < o.first; });
  if (after == files.begin()) return std::string(which) + " sample " + std::to_string(k) + " (counted from 0)";
  const quorvia_quantizer::SampleOrigin& o = *std::prev(after);
  return o.path + ": sample " + std::to_string(k - o.first) + " (counted from 0)";
}

}  // namespace

std::vector<Sample> read_npy_samples(const FloatModel& model, const std::vector<std::string>& paths,
                                     std::optional<std::size_t> count, CalibrationSampleNames* names) {
  if (!names) return quorvia_quantizer::read_npy_samples(model.inputs, paths, count);
  std::vector<std::vector<quorvia_quantizer::SampleOrigin>> origins;
  std::vector<Sample> samples = quorvia_quantizer::read_npy_samples(model.inputs, paths, count, origins);
  // A sample by the first input's file, as the evaluation's are named.
  *names = [origins = std::move(origins)](std::size_t k) {
    return origins.empty() ? "calibration sample " + std::to_string(k) + " (counted from 0)"
                           : name_in_files(origins, k, 0, "calibration");
  };
  return samples;
}

EvaluationSamples read_npy_evaluation_samples(const FloatModel& model, const std::vector<std::string>& paths,
                                              std::optional<std::size_t> count) {
  std::vector<std::vector<quorvia_quantizer::SampleOrigin>> origins;
  EvaluationSamples samples(quorvia_quantizer::read_npy_samples(model.inputs, paths, count, origins));
  samples.name_samples([origins = std::move(origins)](std::size_t k, std::size_t input) {
    return name_in_files(origins, k, input, "evaluation");
  });
  return samples;
}

void EvaluationSamples::refuse_nan_made_codes(const std::vector<ModelInput>& inputs, const std::vector<bool>& coded) const {
  if (model_) return;
  for (std::size_t k = 0; k < count_; ++k) {
    const std::size_t held = positions_.empty() ? k : positions_[k];
    const Sample& sample = (*held_)[held];
    std::size_t input = 0;
    const std::optional<std::string> found = nan_made_code(inputs, sample, coded, &input);
    if (!found) continue;
    const std::string name =
        names_ ? (*names_)(held, input) : "evaluation sample " + std::to_string(held) + " (counted from 0)";
    throw RefusedSample(name + " " + *found + ": " + std::string(quorvia_quantizer::kNonFiniteRemedy));
  }
}

std::optional<std::string> nan_made_code(const std::vector<ModelInput>& inputs, const Sample& sample,
                                         const std::vector<bool>& coded, std::size_t* input) {
  for (std::size_t i = 0; i < inputs.size() && i < sample.size() && i < coded.size(); ++i) {
    if (!coded[i]) continue;
    std::optional<std::string> found =
        quorvia_quantizer::non_finite_value(sample[i].as_bytes(), inputs[i], quorvia_quantizer::NonFinite::NaN);
    if (!found) continue;
    if (input) *input = i;
    return found;
  }
  return std::nullopt;
}

namespace {

std::size_t bytes_hash(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether the sample's inputs each split into `rows` equal parts of bytes.
bool splits_in_rows(const Sample& sample, std::size_t rows) {
  return rows > 1 && !holds_no_values(sample) &&
         std::all_of(sample.begin(), sample.end(), [&](const Buffer& b) { return b.len() % rows == 0; });
}

// Row `row` of `rows` of one input's bytes (the whole bytes for one row).
std::span<const std::uint8_t> row_bytes(const Buffer& b, std::size_t row, std::size_t rows) {
  const std::size_t width = b.len() / rows;
  return b.as_bytes().subspan(row * width, width);
}

}  // namespace

std::size_t sample_digest(const Sample& sample) {
  std::size_t digest = sample.size();
  for (const Buffer& b : sample) digest = digest * 1000003u ^ bytes_hash(b.as_bytes());
  return digest;
}

std::size_t batch_rows(const std::vector<ModelInput>& inputs) {
  if (inputs.empty() || inputs.front().dims.empty()) return 1;
  const std::uint64_t rows = inputs.front().dims.front();
  const bool shared = std::all_of(inputs.begin(), inputs.end(),
                                  [&](const ModelInput& in) { return !in.dims.empty() && in.dims.front() == rows; });
  return shared && rows > 1 ? static_cast<std::size_t>(rows) : 1;
}

std::vector<std::size_t> row_digests(const Sample& sample, std::size_t rows) {
  if (!splits_in_rows(sample, rows)) return {sample_digest(sample)};
  // sample_digest's fold, input after input, for each row apart.
  std::vector<std::size_t> digests(rows, sample.size());
  for (const Buffer& b : sample) {
    for (std::size_t r = 0; r < rows; ++r) digests[r] = digests[r] * 1000003u ^ bytes_hash(row_bytes(b, r, rows));
  }
  return digests;
}

std::vector<std::size_t> all_row_digests(const std::vector<Sample>& samples, std::size_t rows) {
  std::vector<std::size_t> all;
  for (const Sample& sample : samples) {
    if (!splits_in_rows(sample, rows)) return {};
    const std::vector<std::size_t> digests = row_digests(sample, rows);
    all.insert(all.end(), digests.begin(), digests.end());
  }
  return all;
}

std::optional<std::string> calibration_samples_warning(std::size_t both, std::size_t evaluated) {
  if (both == 0) return std::nullopt;
  const std::string which = evaluated == 1 ? "the 1 evaluation sample is a calibration sample"
                            : both == 1    ? "1 of the " + std::to_string(evaluated) +
                                              " evaluation samples is a calibration sample"
                                           : std::to_string(both) + " of the " + std::to_string(evaluated) +
                                              " evaluation samples are calibration samples";
  return "warning: " + which + ", whose figures favour the ranges fitted to " + (both == 1 ? "it" : "them") +
         ": give evaluation samples that the calibration did not see";
}

bool holds_no_values(const Sample& sample) {
  return std::all_of(sample.begin(), sample.end(), [](const Buffer& b) { return b.as_bytes().empty(); });
}

std::optional<std::string> calibration_samples_line(std::size_t both, std::size_t evaluated, std::size_t calibrated,
                                                    bool valueless) {
  if (both == 0 || !valueless) return calibration_samples_warning(both, evaluated);
  // Every sample matches every other: counting the matches would say that all were calibrated on.
  return "the " + count_text(evaluated, "evaluation sample") + " and the " + count_text(calibrated, "calibration sample") +
         " are all alike: the model's inputs hold no values (a dimension of 0), so no other "
         "samples could differ";
}

namespace {

// calibration_samples_line for the evaluation samples `seen(k)` finds among `calibrated`
// calibration samples, by the digests the samples keep.
template <class Seen>
std::optional<std::string> found_samples_line(std::size_t calibrated, const EvaluationSamples& evaluation, Seen seen) {
  std::size_t both = 0;
  bool valueless = true;
  for (std::size_t k = 0; k < evaluation.size(); ++k) {
    both += seen(k);
    valueless = valueless && !evaluation.holds_values(k);
  }
  return calibration_samples_line(both, evaluation.size(), calibrated, valueless);
}

}  // namespace

namespace {

// A row of a sample: row `row` of `rows` of each of its inputs (the whole sample for one row).
struct SampleRow {
  const Sample* sample;
  std::size_t row, rows;
};

bool same_row(const SampleRow& a, const SampleRow& b) {
  if (a.sample->size() != b.sample->size()) return false;
  for (std::size_t i = 0; i < a.sample->size(); ++i) {
    const auto x = row_bytes((*a.sample)[i], a.row, a.rows), y = row_bytes((*b.sample)[i], b.row, b.rows);
    if (x.size() != y.size() || !std::equal(x.begin(), x.end(), y.begin())) return false;
  }
  return true;
}

// The sample and, where it splits in `rows`, each of its rows, by digest.
void add_rows(std::vector<std::pair<std::size_t, SampleRow>>& out, const Sample& sample, std::size_t digest,
              std::size_t rows) {
  out.push_back({digest, {&sample, 0, 1}});
  if (!splits_in_rows(sample, rows)) return;
  const std::vector<std::size_t> digests = row_digests(sample, rows);
  for (std::size_t r = 0; r < rows; ++r) out.push_back({digests[r], {&sample, r, rows}});
}

}  // namespace

std::optional<std::string> seen_samples_line(const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                             std::size_t calibration_rows, std::size_t evaluation_rows) {
  std::unordered_multimap<std::size_t, SampleRow> seen;
  for (const Sample& c : calibration) {
    std::vector<std::pair<std::size_t, SampleRow>> parts;
    add_rows(parts, c, sample_digest(c), calibration_rows);
    seen.insert(parts.begin(), parts.end());
  }
  // Generated samples come from their own seed: no row of them is a calibration sample's, and
  // making each again to split it would cost a generation per sample.
  const bool split = evaluation_rows > 1 && !evaluation.generated();
  return found_samples_line(calibration.size(), evaluation, [&](std::size_t k) {
    if (!split && seen.count(evaluation.digest(k)) == 0) return false;
    // Only a sample whose digest (or a row's) may be a calibration sample's is made, to compare its bytes.
    bool same = false;
    evaluation.with(k, [&](const Sample& sample) {
      std::vector<std::pair<std::size_t, SampleRow>> parts;
      add_rows(parts, sample, evaluation.digest(k), split ? evaluation_rows : 1);
      same = std::any_of(parts.begin(), parts.end(), [&](const auto& part) {
        const auto [from, to] = seen.equal_range(part.first);
        return std::any_of(from, to, [&](const auto& c) { return same_row(c.second, part.second); });
      });
    });
    return same;
  });
}

std::optional<std::string> seen_samples_line(const std::vector<std::size_t>& calibration_digests,
                                             const EvaluationSamples& evaluation, std::size_t evaluation_rows,
                                             const std::vector<std::size_t>& calibration_row_digests) {
  std::unordered_set<std::size_t> seen(calibration_digests.begin(), calibration_digests.end());
  seen.insert(calibration_row_digests.begin(), calibration_row_digests.end());
  const bool split = evaluation_rows > 1 && !evaluation.generated();
  return found_samples_line(calibration_digests.size(), evaluation, [&](std::size_t k) {
    if (seen.count(evaluation.digest(k)) != 0) return true;
    if (!split || !evaluation.holds_values(k)) return false;
    bool found = false;
    evaluation.with(k, [&](const Sample& sample) {
      const std::vector<std::size_t> rows = row_digests(sample, evaluation_rows);
      found = std::any_of(rows.begin(), rows.end(), [&](std::size_t d) { return seen.count(d) != 0; });
    });
    return found;
  });
}

std::optional<std::string> repeated_samples_line(const EvaluationSamples& evaluation) {
  const std::size_t distinct = evaluation.distinct().size(), repeats = evaluation.size() - distinct;
  if (repeats == 0) return std::nullopt;
  return "note: " + std::to_string(repeats) + " of the " + std::to_string(evaluation.size()) + " evaluation samples " +
         (repeats == 1 ? "repeats" : "repeat") +
         " an earlier one (the same bytes), which tells nothing new: intervals, verdicts and the parts of the search "
         "and the ranking count each of the " +
         std::to_string(distinct) + " distinct " + (distinct == 1 ? "sample" : "samples") + " once";
}

}  // namespace npu_eval
