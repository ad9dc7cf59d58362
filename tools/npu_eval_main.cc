// npu_eval: measures a quantized model against its float model. Calibrates with each method,
// quantizes, runs the quantized graph on the host and the float model on ONNX Runtime over the
// same evaluation samples, and prints per output the SQNR, the largest absolute error and, for a
// classifier-shaped output, the top-1 agreement, with the time of each step.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <csignal>
#include <strings.h>
#include <unistd.h>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "npu_eval/evaluation.h"
#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/interrupt.h"
#include "npu_eval/keep_float_search.h"
#include "npu_eval/loss_ranking.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"
#include "npu_eval/warnings.h"
#include "npu_compiler/compile/config.h"
#include "npu_onnx/pool_windows.h"
#include "npu_onnx/simplify.h"
#include "npu_config/config.h"
#include "npu_ir/onnx_errors.h"
#include "npu_quantizer/calibrator.h"
#include "quorvia_quantizer/quantize_graph.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/log.h"
#include "npu_utils/parallel.h"
#include "npu_utils/proto_error.h"
#include "npu_utils/list_option.h"
#include "npu_utils/text.h"
#include "npu_utils/whole_file.h"

namespace {

using npu_utils::single_quoted;

constexpr const char* kUsage =
    "usage: npu_eval MODEL.onnx [--methods ALL|M1,M2,...] [--calibration N] [--evaluation N]\n"
    "                [--calibration-data A.npy|DIR,...] [--evaluation-data B.npy|DIR,...] [--tensors]\n"
    "                [--operators] [--profile] [--min-sqnr [METHOD=]DB]... [--input-shape NAME=1x3x224x224]...\n"
    "                [--keep-float NAME|KIND[,...]]... [--no-placement] [--no-fold]\n"
    "                [--tensor-figures FILE.json] [--search-keep-float [DB]] [--search-budget PERCENT]\n"
    "                [--search-time SECONDS]\n"
    "                [--save-ranges FILE | --ranges FILE]\n"
    "Samples are generated (seeded: uniform in [0, 1) for float inputs, 0 or 1 for bool ones, integers\n"
    "in [1, 8) otherwise; --calibration and --evaluation count them, 8 and 64 by default) unless .npy\n"
    "files give them (by default every sample they hold), one entry per input: a file holding\n"
    "[N, <input dims>] (for dims [1, ...] also [N, ...]) or one sample, or a folder of such files (a comma\n"
    "inside a path is written \\,); a sample given twice counts once in the intervals and the search's parts.\n"
    "--input-shape fixes an input's open dims and the model's dims of the same symbols;\n"
    "constant subgraphs are then folded\n"
    "into initializers (as ONNX Runtime computes them) and Max/Min of a constant, inference Dropouts,\n"
    "Casts to Double and back, Slices of attributes and Upsamples (to Resize) simplified (the same\n"
    "outputs), and dynamically\n"
    "quantized Conv and MatMul made float (the NPU quantizes their inputs; the figures stay against\n"
    "the model as given), unless --no-fold keeps the model as given.\n"
    "--keep-float keeps the ONNX nodes of those names or op types (Softmax) on ONNX Runtime in float; a\n"
    "tensor's name keeps its writer and readers there, so that it stays float (a name that is both a node\n"
    "and a tensor is the node); a comma inside a name is written \\, (and a backslash \\\\), as the\n"
    "--keep-float options npu_eval prints are.\n"
    "Method names: any case. --min-sqnr\n"
    "fails the run (exit 1) when a method's SQNR of any output falls below DB (without METHOD=, every\n"
    "method's). --tensors adds the\n"
    "SQNR of every quantized tensor with a float-model counterpart, in graph order, ending, where some\n"
    "are below --min-sqnr (20 dB by default), with the best --keep-float the measurement below found,\n"
    "then where the loss arises: the tensors by the noise each adds to what it reads, each of the first\n"
    "five with the remedy that gains most on the outputs, measured (keeping its operator, the tensor,\n"
    "what it reads (the lowest figure and the highest of the others, which a mask's -10000 can dominate)\n"
    "or a reader that quantizes what it joins on one grid (a Concat) with what carries that grid on, in\n"
    "float), chosen on the first of every three evaluation samples where it gains 0.1 dB\n"
    "and more than its 95% interval there (widened for the forms compared) and leaves some operator on\n"
    "the NPU, and its gain given on the others with its 95% interval (5 samples at least), or, where\n"
    "none does, what can help instead;\n"
    "--search-keep-float tries the first 20 of them (after the first 20 tensors without an SQNR), each\n"
    "kept as its operator and as a tensor, with\n"    "every operator of a lookup kind (Softmax, Sigmoid, Exp, ...), alone and with the writer of what\n"
    "it reads, and the writers of the outputs; it chooses on the first of every three evaluation\n"
    "samples and checks on the second, taking the best gain on the first when it holds on the second\n"
    "beyond its 95% interval there (widened for the candidates checked), step by step, until every\n"
    "output reaches DB (without DB, while a step gains), no candidate gains 0.1 dB beyond its interval,\n"
    "or the host time (timed beside the baseline's) would grow past --search-budget (10 by default, in\n"
    "percent, or 0.02 ms per sample, whichever is more) beyond the timing's spread; outputs flagged as\n"
    "hardly moving are not steered by; it needs 5 evaluation samples (2 that check) to take a step. It says\n"
    "the least and most trials it takes and the first round's time first; --search-time ends it after SECONDS (the searches of every\n"
    "method together) with the set found so far. It prints each step with its figures on both parts, the kept set's on the third of every\n"
    "three samples (which no step saw), and the --keep-float to reuse;\n"
    "--operators the\n"
    "error of every quantized operator against its Float32 computation on the same inputs (first\n"
    "evaluation sample); --profile the host run's time per operator kind; --no-placement leaves out\n"
    "what runs where (for a caller that prints it); --tensor-figures writes --tensors' SQNR figures as\n"
    "JSON ({method: {tensor: dB}}, infinite ones as \"inf\"). Each output's figures come with the float\n"
    "output's range, a warning where they say little, and after several methods the best per\n"
    "output. NPU_LOG (e.g. debug) shows the library's log on stdout.\n"
    "--save-ranges calibrates once for every method (the ten read the same samples) and writes what\n"
    "the calibration collected to FILE, with a digest of the model as folded and shaped (--input-shape,\n"
    "--no-fold); --ranges reads such a file in place of calibrating, so that calibrating once on a\n"
    "large set serves later runs with any --methods, --keep-float or search, with the same figures:\n"
    "it takes no calibration samples (--calibration and --calibration-data are refused with it; the\n"
    "evaluation samples are given as ever), and a file of another model, or of this one folded or\n"
    "shaped otherwise, is refused. The module reads and writes the same file (Calibrator.save_ranges,\n"
    "Calibrator.load_ranges).\n";

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p <= s.size()) {
    const std::size_t e = s.find(',', p);
    out.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

// Whether `text` is a decimal number alone, as the main job reads one: an optional '-', digits with
// at most one point among or after them (or a point and digits), and an optional exponent. strtod
// also takes leading blanks, hexadecimal, "inf" and "nan", Python's float() blanks and "1_0".
bool decimal_number(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > from;
  };
  bool whole = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    whole = digits() || whole;
  }
  if (!whole) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == text.size();
}

// A count: decimal digits alone, as the main job reads one. strtoull also takes leading blanks and
// a sign, and " -3" as 2^64 - 3.
std::size_t count_of(const std::string& flag, const std::string& text) {
  const std::string shown = npu_utils::escaped(text, '\'');
  const auto digits_from = [&](std::size_t at) {
    return text.size() > at && text.find_first_not_of("0123456789", at) == std::string::npos;
  };
  const bool negative = text.starts_with('-') && digits_from(1);
  if (!digits_from(0) && !negative) {
    throw npu::Error(flag + " needs a count in decimal digits (such as 8), not '" + shown + "'");
  }
  errno = 0;
  const unsigned long long v = negative ? 0 : std::strtoull(text.c_str(), nullptr, 10);
  if (v == 0 && errno != ERANGE) throw npu::Error(flag + " needs a count of at least 1, not '" + shown + "'");
  // strtoull gives its largest value for a count past it, which the refusals after would quote.
  if (errno == ERANGE || v > SIZE_MAX) {
    throw npu::Error(flag + " needs a count of at most " + std::to_string(SIZE_MAX) + ", not '" + shown + "'");
  }
  return static_cast<std::size_t>(v);
}

// NAME=1x3x224x224.
std::pair<std::string, std::vector<std::uint64_t>> shape_of(const std::string& text) {
  const std::size_t eq = text.rfind('=');
  std::vector<std::uint64_t> dims;
  bool valid = eq != std::string::npos && eq > 0 && eq + 1 < text.size();
  std::optional<std::size_t> zero;  // the first dim given as 0: well formed, but no size
  for (std::size_t p = eq + 1; valid && p <= text.size();) {
    const std::size_t x = std::min(text.find('x', p), text.size());
    const std::string d = text.substr(p, x - p);
    valid = !d.empty() && d.find_first_not_of("0123456789") == std::string::npos && d.size() < 12;
    if (valid) dims.push_back(std::stoull(d));
    if (valid && dims.back() == 0 && !zero) zero = dims.size() - 1;
    p = x + 1;
  }
  if (valid && zero) {
    throw npu::Error("--input-shape gives input '" + text.substr(0, eq) + "' dimension " + std::to_string(*zero) +
                     " as 0: give sizes of at least 1");
  }
  if (!valid) throw npu::Error("--input-shape needs NAME=DIMS such as input=1x3x224x224, not '" + text + "'");
  return {text.substr(0, eq), dims};
}

// A path in a message of one line without quotes: a line break, a tab and bytes that are not UTF-8
// escaped as npu_utils::single_quoted escapes them (a path holds no NUL, so no quote mark is escaped).
std::string shown_path(const std::string& path) { return npu_utils::escaped(path, '\0'); }

// --tensor-figures: each method's per-tensor SQNR by ONNX tensor name, for a drawing to colour.
void write_tensor_figures(const std::string& path, const std::vector<npu_eval::MethodResult>& results) {
  nlohmann::json figures = nlohmann::json::object();
  for (const npu_eval::MethodResult& r : results) {
    nlohmann::json& tensors = figures[r.method] = nlohmann::json::object();
    for (const npu_eval::TensorFigure& t : r.tensors) {
      const double db = t.accuracy.sqnr_db();
      if (std::isnan(db)) continue;  // not compared
      tensors[t.source] = std::isinf(db) ? nlohmann::json(db > 0 ? "inf" : "-inf") : nlohmann::json(db);
    }
  }
  const std::string text = figures.dump() + "\n";
  if (!npu_utils::write_file_whole(path, text)) {
    const std::optional<std::string> why = npu_utils::file_path_refusal(path);
    throw npu::Error("cannot write the tensor figures to " + single_quoted(path) + (why ? ": " + *why : ""));
  }
}

// The refusal of what followed --search-keep-float where its target would be.
std::string not_a_target(const std::string& given) {
  return "--search-keep-float takes an optional target in dB, not '" + npu_utils::escaped(given, '\'') + "'";
}

// A run of generated samples (the float reference's of the evaluation samples, a calibration's of
// its own): integers in [1, 8) for an integer input, which a Gather's indices into a shorter table
// cannot take. ONNX Runtime's refusal says only that an index is out of bounds; beneath it, that
// the samples were generated and what gives real ones.
template <class Step>
auto generated_step(const npu_eval::FloatModel& model, bool generated, const Step& step, const char* which = "evaluation",
                    const char* option = "--evaluation-data") -> decltype(step()) {
  try {
    return step();
  } catch (const npu::Error&) {
    const std::optional<std::string> hint =
        generated ? npu_eval::generated_indices_hint(model.proto, model.inputs, which, option) : std::nullopt;
    if (!hint) throw;
    const npu_utils::ErrorReport failure = npu_utils::ErrorReport::from_current();
    npu_utils::ErrorReport hinted(*hint);
    for (auto layer = failure.chain().rbegin(); layer != failure.chain().rend(); ++layer) {
      // ONNX Runtime ends some of its texts in a line break.
      hinted.add_context(layer->substr(0, layer->find_last_not_of(" \n") + 1));
    }
    throw hinted;
  }
}

int run(int argc, char** argv) {
  std::string model_path, methods = "ALL", calibration_data, evaluation_data, tensor_figures, save_ranges, ranges_path;
  std::optional<std::size_t> calibration, evaluation;  // generated: 8 and 64; read: every sample
  bool tensors = false, operators = false, profile = false, placement = true, fold = true;
  std::map<std::string, double> guards;
  std::optional<double> every_guard;
  std::vector<std::string> keep_float;
  std::optional<npu_eval::SearchOptions> search;
  std::optional<double> search_budget, search_time;
  npu_eval::InputShapes shapes;
  // What followed --search-keep-float when it was neither a number nor a file: the model, unless another comes.
  std::optional<std::string> target_or_model;
  bool options_ended = false;  // after "--"
  // The model, before or after "--": a second name after a mistyped target is the target refused.
  auto take_model = [&](const std::string& a) {
    if (a.empty()) throw npu::Error("the model's path is empty: give the path of an ONNX model file");
    if (model_path.empty()) model_path = a;
    else if (model_path == target_or_model) throw npu::Error(not_a_target(model_path));
    else throw npu::Error("more than one model given");
  };
  // A setting of one value given again with another: the later is used, as ever (wrappers append
  // theirs), and said once the arguments are read, as the first is dropped (--input-shape,
  // --keep-float and the guards of --min-sqnr of different methods add up). "" stands for
  // --search-keep-float without DB.
  std::map<std::string, std::string> given;
  std::vector<std::string> repeated;
  auto once = [&](const std::string& option, const std::string& v) -> std::string {
    auto shown = [&](const std::string& t) {
      return t.empty() && option == "--search-keep-float" ? std::string("no DB") : "'" + npu_utils::escaped(t, '\'') + "'";
    };
    const auto [at, fresh] = given.emplace(option, v);
    if (!fresh && at->second != v) {
      repeated.push_back(option + " is given twice, as " + shown(at->second) + " and as " + shown(v) + ": the last is used");
      at->second = v;
    }
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options_ended) {
      take_model(a);
      continue;
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw npu::Error(a + " needs a value");
      const std::string v = argv[++i];
      return a == "--input-shape" || a == "--keep-float" || a == "--min-sqnr" ? v : once(a, v);
    };
    // An empty path would read as the option not given: the run would go on without it.
    auto path = [&]() -> std::string {
      std::string v = value();
      if (v.empty()) throw npu::Error(a + " needs a path, not ''");
      return v;
    };
    if (a == "--methods") methods = value();
    else if (a == "--calibration") calibration = count_of(a, value());
    else if (a == "--evaluation") evaluation = count_of(a, value());
    else if (a == "--calibration-data") calibration_data = path();
    else if (a == "--evaluation-data") evaluation_data = path();
    else if (a == "--input-shape") shapes.push_back(shape_of(value()));
    else if (a == "--save-ranges") save_ranges = path();
    else if (a == "--ranges") ranges_path = path();
    else if (a == "--tensors") tensors = true;
    else if (a == "--operators") operators = true;
    else if (a == "--profile") profile = true;
    else if (a == "--no-placement") placement = false;
    else if (a == "--no-fold") fold = false;
    else if (a == "--keep-float") {
      for (const std::string& name : npu_utils::split_list_option(value())) {
        if (name.empty()) throw npu::Error("--keep-float needs node names or op types separated by commas, such as Softmax");
        keep_float.push_back(name);
      }
    } else if (a == "--search-keep-float") {
      search.emplace();
      bool with_db = false;
      // DB is optional: a number next, else the next option or the model.
      if (i + 1 < argc) {
        const std::string next = argv[i + 1];
        std::error_code ignored;
        const bool decimal = decimal_number(next);
        char* end = nullptr;
        const double db = std::strtod(next.c_str(), &end);
        // Not a decimal number, yet a number strtod or float() reads (" 5", "0x10", "inf", "5 ", "1_0"): a
        // target mistyped, as the main job reads it, unless it is the model's file ("5.onnx" is neither).
        const bool begun_as_number = end != next.c_str() &&
                                     std::string_view(end).find_first_not_of(" \t\n\v\f\r_0123456789") == std::string_view::npos &&
                                     !std::filesystem::exists(next, ignored);
        if (decimal || begun_as_number) {
          if (!decimal || !std::isfinite(db)) {
            throw npu::Error("--search-keep-float needs a finite DB to reach, not '" + npu_utils::escaped(next, '\'') + "'");
          }
          once(a, next);
          with_db = true;
          search->target_db = db;
          ++i;
        } else if (!next.empty() && next[0] != '-') {
          // Neither a number nor an option: the model when it is a file, or may yet be (a missing model
          // is told so); else a mistyped target, not a second model.
          if (!std::filesystem::exists(next, ignored)) {
            if (!model_path.empty()) throw npu::Error(not_a_target(next));
            target_or_model = next;
          }
        }
      }
      if (!with_db) once(a, "");
    } else if (a == "--search-budget") {
      const std::string b = value();
      const double percent = decimal_number(b) ? std::strtod(b.c_str(), nullptr) : -1.0;
      if (!std::isfinite(percent) || percent < 0) {
        throw npu::Error("--search-budget needs the percent of host time the search may add, 0 or more (such as 10), "
                         "not '" + npu_utils::escaped(b, '\'') + "'");
      }
      search_budget = percent / 100.0;
    } else if (a == "--search-time") {
      const std::string t = value();
      const double seconds = decimal_number(t) ? std::strtod(t.c_str(), nullptr) : -1.0;
      if (!std::isfinite(seconds) || !(seconds > 0)) {
        throw npu::Error("--search-time needs the seconds the search may take, more than 0 (such as 600), not '" +
                         npu_utils::escaped(t, '\'') + "'");
      }
      search_time = seconds;
    } else if (a == "--tensor-figures") {
      tensor_figures = path();
    } else if (a == "--min-sqnr") {
      const std::string g = value();
      const std::size_t eq = g.find('=');
      const std::size_t at = eq == std::string::npos ? 0 : eq + 1;
      char* end = nullptr;
      const double db = std::strtod(g.c_str() + at, &end);
      // A NaN guard no figure holds and an infinite one ("inf", or a decimal past the largest double)
      // says nothing of the figures.
      const bool spelled_out = end != g.c_str() + at && *end == '\0' && !std::isfinite(db);
      if ((!decimal_number(std::string_view(g).substr(at)) && !spelled_out) || eq == 0) {
        throw npu::Error("--min-sqnr needs METHOD=DB or DB, not '" + npu_utils::escaped(g, '\'') + "'");
      }
      if (!std::isfinite(db)) throw npu::Error("--min-sqnr needs a finite DB, not '" + npu_utils::escaped(g, '\'') + "'");
      // Guards of different methods add up; one method's (or every method's) given twice is said, the last used.
      once(eq == std::string::npos ? a : a + " " + std::string(npu_quantizer::method_name(npu_eval::method_of(g.substr(0, eq)))),
           g.substr(at));
      if (eq == std::string::npos) every_guard = db;
      else guards[std::string(npu_quantizer::method_name(npu_eval::method_of(g.substr(0, eq))))] = db;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--") {
      options_ended = true;  // what follows is the model, whatever its name
      continue;
    } else if (!a.empty() && a[0] == '-') {
      std::error_code ignored;
      if (std::filesystem::exists(a, ignored)) {
        throw npu::Error("unknown option " + a + " (--help lists the options); a model whose name begins with '-' is "
                         "given as ./" + a + " or after --");
      }
      throw npu::Error("unknown option " + a + " (--help lists the options)");
    } else {
      take_model(a);
    }
  }
  if (model_path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (search_budget && !search) throw npu::Error("--search-budget bounds the search of --search-keep-float: add it");
  if (search && search_budget) search->budget = *search_budget;
  if (search_time && !search) throw npu::Error("--search-time bounds the search of --search-keep-float: add it");
  if (search) {
    search->time_limit_seconds = search_time;
    // Said before the bulk of the search, which the lines after it report.
    search->on_estimate = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
  }
  if (!save_ranges.empty() && !ranges_path.empty()) {
    throw npu::Error("--ranges reads a calibration and --save-ranges writes one: give one of them");
  }
  if (!ranges_path.empty() && (calibration || !calibration_data.empty())) {
    throw npu::Error("--ranges takes the calibration from its file: leave out --calibration and --calibration-data");
  }
  // The files to write are refused now rather than after the whole run.
  if (!save_ranges.empty()) {
    if (auto refusal = npu_utils::file_path_refusal(save_ranges)) throw npu::Error("--save-ranges: " + *refusal);
  }
  if (!tensor_figures.empty() && !tensors) {
    throw npu::Error("--tensor-figures writes the figures of --tensors: add --tensors");
  }
  if (!tensor_figures.empty()) {
    if (auto refusal = npu_utils::file_path_refusal(tensor_figures)) throw npu::Error("--tensor-figures: " + *refusal);
  }
  std::vector<npu_quantizer::CalibrationMethod> wanted;
  if (strcasecmp(methods.c_str(), "ALL") == 0) {
    for (int m = 0; m < 10; ++m) wanted.push_back(static_cast<npu_quantizer::CalibrationMethod>(m));
  } else {
    // A method named twice (in another case, say) is evaluated once: a second run would print the
    // same figures again and weigh the method against itself for the best per output.
    for (const std::string& name : split(methods)) {
      const auto method = npu_eval::method_of(name);
      if (std::find(wanted.begin(), wanted.end(), method) == wanted.end()) wanted.push_back(method);
    }
  }
  for (const auto& [name, db] : guards) {
    bool listed = false;
    for (auto m : wanted) listed = listed || npu_quantizer::method_name(m) == name;
    if (!listed) throw npu::Error("--min-sqnr names " + name + ", which is not evaluated");
  }

  npu_quantizer::calibration_memory_budget();  // a bad NPU_CALIBRATION_MEMORY is refused before any work
  // After the refusals of the arguments, which stay one line.
  for (const std::string& line : repeated) std::fprintf(stderr, "warning: %s\n", line.c_str());

  // NPU_LOG works here as in the runtime: with it set, the library's records reach stdout.
  if (npu_utils::log::env_filter()) {
    npu_utils::log::init(npu_utils::log::LevelFilter::Off, stdout, "chrome_layer");
  }
  // A hardware configuration that does not load is refused before any work, with its cause (after
  // the log is set up: making it writes its records there).
  npu_config::explained_global_config();
  // So is a compiler configuration, which each method's quantization would fail on in turn.
  npu_compiler::compile::config::explained_global_compiler_config();
  std::error_code missing;
  if (!std::filesystem::exists(model_path, missing) && !missing) {
    throw npu::Error("model file " + single_quoted(model_path) +
                     " does not exist: give the path of an ONNX model file");
  }
  if (std::filesystem::is_directory(model_path, missing)) {
    throw npu::Error(single_quoted(model_path) + " is a folder, not an ONNX model file: give the path of an ONNX "
                     "model file");
  }
  std::vector<std::uint8_t> bytes = npu_eval::read_file(model_path);
  // The model's own folder, where folding reads a Constant's value kept in an external file.
  std::filesystem::path folder = std::filesystem::path(model_path).parent_path();
  if (folder.empty()) folder = ".";
  const auto data_paths = [](const std::string& option) {
    return option.empty() ? std::vector<std::string>{} : npu_utils::split_list_option(option);
  };
  const npu_eval::FloatModel model = [&] {
    try {
      npu_eval::FloatModel loaded = [&] {
        try {
          return npu_eval::load_model(bytes, shapes, fold, folder);
        } catch (const npu::Error& e) {
          // Open inputs of a model read with a ranges file: its dims are the one fix that the file
          // takes, where it tells them; placeholders would make another model of it. Memory short
          // already stays the failure: the model is not made again for advice.
          if (!shapes.empty() || npu_utils::is_out_of_memory(e)) throw;
          if (!ranges_path.empty()) {
            npu_eval::refuse_open_inputs_of_ranges_file(
                ranges_path, npu_onnx::ModelProto::decode(bytes), fold, folder,
                [&](const npu_eval::InputShapes& dims, std::string_view from, std::string_view untold) {
                  npu_eval::load_model(npu_onnx::ModelProto::decode(bytes), npu_eval::SampleTypes::Calibrated, {},
                                       fold, folder, dims, from, {}, untold);
                });
            throw;  // the failure was not of open inputs
          }
          // So are the dims of the data given, where its files fix them; placeholders fit no sample there.
          if (calibration_data.empty() && evaluation_data.empty()) throw;
          const npu_eval::DataDims dims = npu_eval::npy_data_dims(
              npu_onnx::ModelProto::decode(bytes), {data_paths(calibration_data), data_paths(evaluation_data)});
          if (!dims.dims && dims.differ.empty()) throw;
          npu_eval::load_model(npu_onnx::ModelProto::decode(bytes), npu_eval::SampleTypes::Calibrated, {}, fold, folder,
                               dims.dims.value_or(npu_eval::InputShapes{}),
                               npu_eval::data_dims_text(!calibration_data.empty(), !evaluation_data.empty()),
                               dims.differ);
          throw;
        }
      }();
      // A name the folding removed is said so, read against the model as given.
      if (!keep_float.empty()) {
        loaded.keep_float = npu_eval::checked_keep_float(
            loaded, [&] { return std::span<const std::uint8_t>(bytes); }, fold, keep_float, "--keep-float");
      }
      // An output no node computes fails every method's calibration alike: said once, before any work.
      npu_quantizer::check_outputs_computed(loaded.proto);
      // So does a permute_input of another count than the model's inputs, each after its float run.
      quorvia_quantizer::check_settings_for(loaded.proto);
      return loaded;
    } catch (const npu_utils::proto::DecodeError& e) {
      throw npu::Error(single_quoted(model_path) + " is not an ONNX model: " + npu_onnx::undecodable_model_text(bytes));
    } catch (const npu::Error& e) {
      // Memory stays memory (its exit code) under the model's name.
      if (npu_utils::is_out_of_memory(e)) {
        throw npu_utils::OutOfMemory(shown_path(model_path) + ": " + npu_eval::failure_text(e));
      }
      throw npu::Error(shown_path(model_path) + ": " + npu_eval::failure_text(e));
    }
  }();
  // The file's bytes go once decoded: held to the end, they were one more copy of the weights.
  std::vector<std::uint8_t>().swap(bytes);
  // A ranges file stands for the calibration: its samples, and whether they were generated.
  std::optional<quorvia_quantizer::SavedCalibration> saved;
  // The digest of the decoded model: its encoding decoded again held the weights twice more beside it.
  if (!ranges_path.empty()) {
    // A file of an older build may hold another form's digest: the model is read again for it, then only.
    saved = npu_eval::read_ranges_file(
        ranges_path, quorvia_quantizer::model_digest(model.proto),
        [&] { return npu_onnx::ModelProto::decode(npu_eval::read_file(model_path)); }, shapes, fold, folder);
  }
  const bool calibration_generated = saved ? saved->generated : calibration_data.empty();
  // Generated, the two sets come from different seeds, so no evaluation sample was seen by the calibrator.
  npu_eval::CalibrationSampleNames calibration_names;
  const auto calibration_samples = saved ? std::vector<npu_eval::Sample>{}
                                   : calibration_data.empty()
                                       ? npu_eval::generate_samples(model, calibration.value_or(8), 0)
                                       : npu_eval::read_npy_samples(model, npu_utils::split_list_option(calibration_data),
                                                                    calibration, &calibration_names);
  npu_eval::name_calibration_samples(std::move(calibration_names));
  const npu_eval::EvaluationSamples evaluation_samples =
      evaluation_data.empty() ? npu_eval::EvaluationSamples::generated(model, evaluation.value_or(64), 1)
                              : npu_eval::read_npy_evaluation_samples(
                                    model, npu_utils::split_list_option(evaluation_data), evaluation);
  // A divisor that generated values make 0 is refused before any run, with the option that gives data.
  if (calibration_data.empty() && !saved) {
    npu_eval::check_generated_divisors(
        model.proto, model.inputs, calibration_samples.size(),
        [&](std::size_t k, const std::function<void(const npu_eval::Sample&)>& use) { use(calibration_samples[k]); },
        "--calibration-data");
  }
  if (evaluation_data.empty()) {
    npu_eval::check_generated_divisors(
        model.proto, model.inputs, evaluation_samples.size(),
        [&](std::size_t k, const std::function<void(const npu_eval::Sample&)>& use) { evaluation_samples.with(k, use); },
        "--evaluation-data");
  }
  std::string inputs;
  for (const auto& input : model.inputs) {
    inputs += (inputs.empty() ? "" : ", ") + npu_utils::escaped(input.name, '\'') + "[";
    for (std::size_t k = 0; k < input.dims.size(); ++k) inputs += (k ? ", " : "") + std::to_string(input.dims[k]);
    inputs += "]";
  }
  std::printf("model %s, inputs %s, %zu calibration and %zu evaluation samples (%s)\n", shown_path(model_path).c_str(),
              inputs.c_str(), saved ? std::size_t(saved->samples) : calibration_samples.size(), evaluation_samples.size(),
              calibration_generated && evaluation_data.empty() ? "generated"
              : calibration_generated || evaluation_data.empty() ? "read and generated"
                                                                  : "read");
  if (model.folding) std::printf("%s\n", model.folding->c_str());
  if (calibration_generated || evaluation_data.empty()) {
    const bool both = calibration_generated && evaluation_data.empty();
    const std::string which = both ? "calibration and evaluation" : calibration_generated ? "calibration" : "evaluation";
    const std::string options = both ? "--calibration-data and --evaluation-data" : "--" + which + "-data";
    const npu_eval::GeneratedValues values = npu_eval::generated_values_text(model.proto, model.inputs, options);
    std::printf("note: the %s samples are generated (%s), so the figures say little about real inputs: give real ones "
                "with %s%s\n",
                which.c_str(), values.kinds.c_str(), options.c_str(), values.images.c_str());
  }
  // A ConvTranspose the import reads otherwise than ONNX Runtime (unfolded, the simplification that
  // mends it did not run): said once, and a low figure then points at it rather than at calibration.
  const std::vector<npu_onnx::OddTransposePadding> odd_paddings = npu_onnx::odd_transpose_paddings(model.proto);
  for (const npu_onnx::OddTransposePadding& odd : odd_paddings) {
    std::printf("warning: %s\n", npu_onnx::odd_transpose_padding_warning(odd, fold ? "" : "drop --no-fold").c_str());
  }
  // So is a MaxPool window wholly in the padding, whose lowest float the calibration takes in.
  const std::vector<npu_onnx::EmptyPoolWindow> empty_windows = npu_onnx::empty_max_pool_windows(model.proto);
  for (const npu_onnx::EmptyPoolWindow& empty : empty_windows) {
    std::printf("warning: %s\n", npu_onnx::empty_max_pool_window_warning(empty).c_str());
  }
  std::string low_cause;
  if (!odd_paddings.empty()) {
    low_cause = std::string("the ConvTranspose node") +
                (odd_paddings.size() == 1 ? " warned of above computes" : "s warned of above compute") +
                " otherwise than ONNX Runtime, which no calibration or method mends" + (fold ? "" : ": drop --no-fold");
  } else if (!empty_windows.empty()) {
    low_cause = std::string("the MaxPool window") +
                (empty_windows.size() == 1 ? " warned of above gives" : "s warned of above give") + " the lowest float, which no calibration or method mends: change the pads or "
                "ceil_mode as said there";
  }
  // Figures on samples the calibration saw favour its ranges: said once, before every method's (the
  // search says it again beside its own). Generated sets come from different seeds.
  if (!saved && !calibration_data.empty() && !evaluation_data.empty()) {
    const std::size_t rows = npu_eval::batch_rows(model.inputs);
    if (auto line = npu_eval::seen_samples_line(calibration_samples, evaluation_samples, rows, rows)) {
      std::printf("%s\n", line->c_str());
    }
  }
  // A ranges file of the user's samples knows them by their digests.
  const std::vector<std::size_t> saved_digests =
      saved && !saved->generated ? std::vector<std::size_t>(saved->sample_digests.begin(), saved->sample_digests.end())
                                 : std::vector<std::size_t>{};
  // Its rows' digests too where they were batches: the same rows grouped otherwise are found.
  const std::vector<std::size_t> saved_rows =
      saved_digests.empty() ? std::vector<std::size_t>{}
                            : std::vector<std::size_t>(saved->row_digests.begin(), saved->row_digests.end());
  if (!saved_digests.empty() && !evaluation_data.empty()) {
    if (auto line = npu_eval::seen_samples_line(saved_digests, evaluation_samples, npu_eval::batch_rows(model.inputs),
                                                saved_rows)) {
      std::printf("%s\n", line->c_str());
    }
  }
  // So are repeats among the evaluation samples (the search, again, beside its own).
  if (auto line = npu_eval::repeated_samples_line(evaluation_samples)) std::printf("%s\n", line->c_str());
  // The first method is calibrated before the references are made, and for a large model each
  // method with no float session of the references alive (with --tensors, the session of every
  // tensor), which is made for the method's evaluation and let go after it: beside the calibrator's
  // session, or the sessions of the remedies measured after it, it held the model's weights once more.
  const bool release_between = npu_eval::release_between_methods(model);
  std::optional<npu_eval::MethodCalibration> calibrated;
  // Methods calibrated on the same samples share one calibration, as --save-ranges makes it: one session and one
  // pass over the samples, each method's ranges from its statistics (those its own calibration gives). Each
  // method's session and pass took about two fifths of a small model's run of every method. A failure is
  // each method's own calibration's to say, as before; a model large enough to release its float session between
  // methods keeps one calibration at a time.
  std::optional<quorvia_quantizer::SavedCalibration> shared;
  double shared_seconds = 0;  // the pass over the samples, every method's
  if (!saved && save_ranges.empty() && wanted.size() > 1 && !release_between) {
    const auto start = std::chrono::steady_clock::now();
    try {
      shared = npu_eval::calibrate_all_methods(model, calibration_samples);
    } catch (const npu_eval::Interrupted&) {
      throw;
    } catch (const std::exception&) {
      // Each method calibrates on its own and says why it fails.
    }
    shared_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (!saved && save_ranges.empty() && !shared) {
    calibrated = npu_eval::calibrate_method(model, wanted.front(), calibration_samples);
  }
  npu_eval::References references = generated_step(
      model, evaluation_data.empty(), [&] { return npu_eval::float_references(model, evaluation_samples, tensors); });
  for (const std::string& line : npu_eval::float_reference_lines(model)) std::printf("%s\n", line.c_str());
  if (references.all_tensors) {
    std::printf("float model on ONNX Runtime: %zu exposed tensors, run with each sample's host run\n",
                references.names.size());
  } else if (references.runner) {
    // Its outputs over every sample would hold more than float_references keeps.
    const std::size_t n = evaluation_samples.size();
    std::printf("float model on ONNX Runtime: run with each sample's host run, as the outputs of %zu sample%s would "
                "hold %s, more than the %s it keeps of them (4 MiB or an eighth of a float run's memory): each "
                "sample's are compared as they come instead\n",
                n, n == 1 ? "" : "s", npu_utils::byte_size_text(references.output_bytes).c_str(),
                npu_utils::byte_size_text(references.kept_bytes).c_str());
  } else {
    std::printf("float model on ONNX Runtime: %zu sample%s in %.2f s\n", evaluation_samples.size(),
                evaluation_samples.size() == 1 ? "" : "s", references.seconds);
  }
  if (shared) {
    std::printf("calibration of the %zu methods: one pass over the %s in %.2f s, each method's "
                "ranges from its statistics in the time its line gives\n",
                wanted.size(), npu_eval::count_text(calibration_samples.size(), "calibration sample").c_str(),
                shared_seconds);
  }
  std::fflush(stdout);

  if (!save_ranges.empty()) {
    if (release_between) npu_eval::release_runner(references, model);
    saved = generated_step(
        model, calibration_generated, [&] { return npu_eval::calibrate_all_methods(model, calibration_samples); },
        "calibration", "--calibration-data");
    // A text of the file: a name that is not UTF-8 shows its bytes escaped, as the main job's does.
    saved->model_name = npu_utils::escape_non_utf8(std::filesystem::path(model_path).filename().string());
    saved->generated = calibration_generated;
  }
  if (!ranges_path.empty()) {
    std::printf("ranges of every method read from %s (%s)\n", single_quoted(ranges_path).c_str(),
                npu_eval::count_text(saved->samples, "calibration sample").c_str());
    for (const std::string& line : npu_eval::never_finite_lines(saved->never_finite, saved->nan_samples)) {
      std::printf("%s\n", line.c_str());
    }
  }
  // With a calibration for every method, each method's ranges from it (its failure is the method's); calibrated,
  // those the search starts from.
  std::map<npu_quantizer::CalibrationMethod, npu_quantizer::GivenRanges> method_ranges;
  // Those whose calibration failed as a calibration again would: the search fails on it without calibrating.
  std::map<npu_quantizer::CalibrationMethod, std::exception_ptr> method_errors;
  const auto evaluate = [&](npu_quantizer::CalibrationMethod method) {
    if (!saved) {
      if (!calibrated && shared) {
        const auto start = std::chrono::steady_clock::now();
        try {
          npu_eval::MethodCalibration made;
          made.method = method;
          made.ranges = npu_eval::ranges_of(*shared, method);
          // The pass over the samples is every method's: its line says so, apart from this method's.
          made.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          calibrated = std::move(made);
        } catch (const npu_eval::Interrupted&) {
          throw;
        } catch (const std::exception&) {
          // Its own calibration says why, as it always has.
        }
      }
      if (!calibrated) calibrated = npu_eval::calibrate_method(model, method, calibration_samples);
      npu_eval::restore_runner(references, model);
      npu_eval::MethodResult r = npu_eval::evaluate_calibrated(model, *calibrated, evaluation_samples, references,
                                                               tensors, operators, profile);
      // The search quantizes from these same ranges: calibrating for it again ran every calibration
      // sample through ONNX Runtime once more. Its calibration's failure the search says again.
      if (search && calibrated->failure.empty()) method_ranges[method] = std::move(calibrated->ranges);
      if (search && calibrated->error) method_errors[method] = calibrated->error;
      calibrated.reset();
      return r;
    }
    const auto start = std::chrono::steady_clock::now();
    npu_eval::MethodResult failed;
    try {
      method_ranges[method] = npu_eval::ranges_of(*saved, method);
    } catch (const std::exception& e) {
      failed.method = std::string(npu_quantizer::method_name(method));
      failed.failure = npu_eval::failure_text(e);
      return failed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    npu_eval::restore_runner(references, model);
    npu_eval::MethodResult r = npu_eval::evaluate_ranges(model, method, method_ranges[method], evaluation_samples,
                                                         references, tensors, operators, profile);
    r.calibrate_seconds += seconds;
    return r;
  };

  // What failed, by method, for the run's last line: a count alone says neither what nor what to do.
  std::vector<std::string> failed_methods, failed_searches, held_guards;
  std::vector<std::pair<std::string, std::size_t>> below_guard;  // (method, outputs that do not hold it)
  std::size_t outputs_below = 0;
  bool placement_shown = !placement, constant_shown = false;
  std::vector<npu_eval::MethodResult> results;
  for (std::size_t m = 0; m < wanted.size(); ++m) {
    const npu_quantizer::CalibrationMethod method = wanted[m];
    const npu_eval::MethodResult& r = results.emplace_back(evaluate(method));
    // The remedies, the next method's calibration and the search make sessions of their own.
    if (m + 1 == wanted.size() || release_between) npu_eval::release_runner(references, model);
    if (!r.failure.empty()) {
      // As the float reference's failure on generated samples says it, beneath the calibration's.
      const std::optional<std::string> hint =
          r.calibration_failed && calibration_generated
              ? npu_eval::generated_indices_hint(model.proto, model.inputs, "calibration", "--calibration-data")
              : std::nullopt;
      std::printf("%s: failed: %s%s\n", r.method.c_str(), r.failure.c_str(), hint ? (": " + *hint).c_str() : "");
      std::fflush(stdout);
      failed_methods.push_back(r.method);
      continue;
    }
    std::printf("%s: %zu ranges, calibrated in %.2f s; quantized in %.2f s; planned in %.2f s; host run in %.2f s\n",
                r.method.c_str(), r.ranges, r.calibrate_seconds, r.quantize_seconds, r.plan_seconds, r.host_seconds);
    // The import, and so what runs where, is the same for every method: shown once.
    for (const std::string& line : placement_shown ? std::vector<std::string>{} : r.placement) {
      std::printf("  %s\n", line.c_str());
    }
    placement_shown = placement_shown || !r.placement.empty();
    // Its figures would be exact, and its warnings (clipped inputs) untrue, with nothing on the NPU.
    if (!npu_eval::nothing_on_npu_line(r)) {
      for (const auto& o : r.outputs) std::printf("  %s\n", npu_eval::output_line(o).c_str());
    }
    // The float outputs are the same for every method: a warning on them is shown once.
    for (const std::string& w : npu_eval::figure_warnings(r, !calibration_generated, !constant_shown, low_cause)) {
      std::printf("  %s\n", w.c_str());
    }
    constant_shown = constant_shown || !npu_eval::nothing_on_npu_line(r);
    for (const auto& t : r.tensors) std::printf("    %s\n", npu_eval::tensor_line(t).c_str());
    const auto g = guards.find(r.method);
    const std::optional<double> guard = g != guards.end() ? std::optional<double>(g->second) : every_guard;
    // Each listed remedy measured: the model quantized again from the same ranges with it kept.
    std::vector<npu_eval::TensorLoss> losses;
    if (!r.tensors.empty()) {
      losses = npu_eval::tensor_losses(r, model);
      if (r.calibrated) {
        npu_eval::measure_remedies(losses, model, method, *r.calibrated, evaluation_samples, npu_eval::kListedLosses);
      }
    }
    if (auto line = npu_eval::low_tensors_line(r, losses, guard.value_or(npu_eval::kLowTensorDb))) {
      std::printf("  %s\n", line->c_str());
    }
    if (!r.tensors.empty()) {
      for (const std::string& line : npu_eval::loss_lines(losses, npu_eval::kListedLosses)) {
        std::printf("  %s\n", line.c_str());
      }
    }
    for (const auto& o : r.operators) std::printf("    %s\n", npu_eval::operator_line(o).c_str());
    if (profile) {
      std::printf("  %s\n", npu_eval::profile_heading(r.profile_runs, r.profile_first_seconds).c_str());
      for (const auto& line : npu_eval::profile_lines(r.profile, evaluation_samples.size())) {
        std::printf("    %s\n", line.c_str());
      }
    }
    if (guard) {
      std::size_t below = 0;
      for (const auto& o : r.outputs) {
        if (auto failed = npu_eval::guard_failure(o, *guard)) {
          std::printf("  %s: %s\n", r.method.c_str(), failed->c_str());
          ++below;
        }
        if (auto note = npu_eval::guard_note(o)) std::printf("  %s: %s\n", r.method.c_str(), note->c_str());
      }
      if (below) {
        below_guard.emplace_back(r.method, below);
        outputs_below += below;
      } else {
        held_guards.push_back(r.method);
      }
    }
    std::fflush(stdout);
  }
  if (auto best = npu_eval::best_methods_line(results)) std::printf("%s\n", best->c_str());
  if (auto line = npu_eval::low_best_warning(results)) std::printf("%s\n", line->c_str());
  if (!keep_float.empty()) {
    std::printf("kept in float as asked:\n");
    for (const std::string& line : npu_ir::keep_float_lines(model.proto, keep_float)) std::printf("  %s\n", line.c_str());
  }
  if (search) {
    search->calibration_digests = saved_digests;
    search->calibration_row_digests = saved_rows;
    // --search-time bounds the searches of every method together: each takes what the ones before left.
    const auto searches_start = std::chrono::steady_clock::now();
    bool searched = false;  // the first search runs whatever the limit, to say where it stopped
    for (auto method : wanted) {
      // The ranges its evaluation used, read or calibrated; calibrated anew where that calibration failed
      // for want of memory.
      const auto calibrated = method_ranges.find(method);
      const auto failed = method_errors.find(method);
      if (saved && calibrated == method_ranges.end()) continue;  // its ranges failed, as reported above
      if (search_time) {
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - searches_start).count();
        if (spent >= *search_time && searched) {
          std::printf("%s: no search: the searches before it took the --search-time given\n",
                      std::string(npu_quantizer::method_name(method)).c_str());
          continue;
        }
        search->time_limit_seconds = std::max(*search_time - spent, 1e-9);
      }
      searched = true;
      const npu_eval::KeepFloatSearch found =
          npu_eval::search_keep_float(model, method, calibration_samples, evaluation_samples, keep_float, *search,
                                      calibrated != method_ranges.end() ? &calibrated->second : nullptr,
                                      failed != method_errors.end() ? failed->second : nullptr);
      for (const std::string& line : npu_eval::search_lines(found)) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      if (!found.failure.empty()) failed_searches.emplace_back(npu_quantizer::method_name(method));
    }
  }
  // Ctrl-C after the last check still ends as an interruption, before the figures file is written.
  npu_eval::check_interrupt();
  if (!tensor_figures.empty()) write_tensor_figures(tensor_figures, results);
  if (!save_ranges.empty()) {
    quorvia_quantizer::write_ranges_file(save_ranges, quorvia_quantizer::model_digest(model.proto), *saved);
    std::printf("ranges of every method saved to %s (%s)\n", single_quoted(save_ranges).c_str(),
                npu_eval::count_text(saved->samples, "calibration sample").c_str());
  }
  std::vector<std::string> failed;
  if (outputs_below) {
    std::string text = npu_eval::count_text(outputs_below, "output") + (outputs_below == 1 ? " does" : " do") +
                       " not hold --min-sqnr (";
    for (std::size_t i = 0; i < below_guard.size(); ++i) {
      text += (i ? ", " : "") + below_guard[i].first + " " + std::to_string(below_guard[i].second);
    }
    text += "; each with its figure on its method's lines above): ";
    if (held_guards.size() == 1) text += "take " + held_guards.front() + " (it holds its guard), ";
    if (held_guards.size() > 1) {
      text += "take one of " + npu_utils::join_display(held_guards, ", ") + " (they hold their guards), ";
    }
    text += "keep what loses most in float (--tensors ranks the tensors, --search-keep-float searches for a set), or give a "
            "lower --min-sqnr";
    failed.push_back(std::move(text));
  }
  if (!failed_methods.empty()) {
    failed.push_back(npu_eval::count_text(failed_methods.size(), "method") + " failed (" +
                     npu_utils::join_display(failed_methods, ", ") + "): each one's line above says why and what to do");
  }
  if (!failed_searches.empty()) {
    failed.push_back(npu_eval::count_text(failed_searches.size(), "search", "searches") + " failed (" +
                     npu_utils::join_display(failed_searches, ", ") + "): each one's lines above say why");
  }
  if (!failed.empty()) {
    std::fprintf(stderr, "error: %s\n", npu_utils::join_display(failed, "; ").c_str());
    return 1;
  }
  return 0;
}

// Ends the process with `code` once its output is out. The libraries' static objects (the ONNX
// schema registry's schemas, ONNX Runtime's environment) took about 3 ms of a small model's run to
// take apart at exit, memory the system takes back at once; nothing of ours waits for them: run()
// has closed every file and removed every temporary folder by the time it returns. Under a
// sanitizer the exit runs whole, so that its leak check sees the end.
[[noreturn]] void end_process(int code) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(code);
#else
  std::fflush(nullptr);
  std::_Exit(code);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any exception can pass one of glibc's frames.
  npu_utils::load_unwinder();
  npu_eval::configure_allocator();
  // Under an address-space limit the pool's threads start now, while there is room for them.
  npu_utils::parallel::prepare_pool();
  // Ctrl-C asks the engine to stop at its next check (between samples, trials and operators); a
  // second one ends the process at once.
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = [](int) { npu_eval::request_interrupt(); };
  on_interrupt.sa_flags = SA_RESETHAND;
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, nullptr);
  try {
    end_process(run(argc, argv));
  } catch (const npu_eval::Interrupted&) {
    std::fflush(stdout);
    // Past a progress bar that was being drawn.
    std::fprintf(stderr, "%sinterrupted: npu_eval stopped; the figures of the methods done are printed above, "
                 "whole, and no file was written\n", ::isatty(2) ? "\r\x1b[2K" : "");
    end_process(130);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", npu_eval::failure_text(e).c_str());
    // Memory ends the run as a failed method's does, wherever it struck: 2 is for what was given.
    end_process(npu_utils::is_out_of_memory(e) ? 1 : 2);
  }
}
