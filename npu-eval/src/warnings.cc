// The warnings and summary lines over the methods' figures.
#include "npu_eval/warnings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "values.h"

namespace npu_eval {
namespace {

constexpr double kLowSqnrDb = 3.0;

// A float output that hardly moves over the evaluation samples: which kind, and its figures.
struct Flat {
  bool spans_only = false;  // else about 0 almost everywhere
  std::string figures;      // "[l, h]", or "RMS r in [l, h]"
};

std::optional<Flat> flat_output(const OutputFigure& f) {
  const Spread& r = f.reference;
  if (!(r.low <= r.high)) return std::nullopt;
  const double size = std::max(std::fabs(r.low), std::fabs(r.high));
  const std::string range = "[" + g3(r.low) + ", " + g3(r.high) + "]";
  if (r.high - r.low <= 1e-3 * size) return Flat{true, range};
  // A few values spread over the range and the rest about 0: the figures are those few values'.
  // Judged against the range, whatever the output's scale. Probabilities over many classes are
  // so by nature, and their top-1 agreement says what matters.
  if (f.accuracy.values() == 0 || f.probability) return std::nullopt;
  const double rms = std::sqrt(f.accuracy.signal() / double(f.accuracy.values()));
  if (!(rms < 1e-2 * (r.high - r.low))) return std::nullopt;
  return Flat{false, "RMS " + g3(rms) + " in " + range};
}

bool low_sqnr(const OutputFigure& f) { return f.accuracy.sqnr_db() < kLowSqnrDb; }

// "'a' FIGURES, 'b' FIGURES and 'c' FIGURES", each item as given.
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k) {
    text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  }
  return text;
}

constexpr const char* kFlatAdvice = " over the evaluation samples, so ";
constexpr const char* kFlatWhat = " SQNR and errors say little: evaluate on inputs that move ";

}  // namespace

std::optional<std::string> constant_output_warning(const OutputFigure& f) {
  const std::optional<Flat> flat = flat_output(f);
  if (!flat) return std::nullopt;
  const std::string what = flat->spans_only ? "' spans only " + flat->figures
                                            : "' is about 0 almost everywhere (" + flat->figures + ")";
  return "warning: the float model's output '" + f.name + what + kFlatAdvice + "its" + kFlatWhat +
         "it (--evaluation-data)";
}

std::vector<std::string> constant_output_warnings(const std::vector<OutputFigure>& figures) {
  // Per kind (spans only, about 0), its outputs: one keeps the one-output text, more share a line.
  std::vector<const OutputFigure*> of[2];
  std::vector<std::string> items[2];
  for (const OutputFigure& f : figures) {
    if (const std::optional<Flat> flat = flat_output(f)) {
      const int kind = flat->spans_only ? 0 : 1;
      of[kind].push_back(&f);
      items[kind].push_back("'" + f.name + "' " + (kind ? "(" + flat->figures + ")" : flat->figures));
    }
  }
  std::vector<std::string> lines;
  for (const int kind : {0, 1}) {
    if (of[kind].size() == 1) {
      lines.push_back(*constant_output_warning(*of[kind][0]));
    } else if (of[kind].size() > 1) {
      lines.push_back("warning: the float model's outputs " + listed(items[kind]) +
                      (kind ? " are about 0 almost everywhere" : " each span only that range") + kFlatAdvice + "their" +
                      kFlatWhat + "them (--evaluation-data)");
    }
  }
  return lines;
}

std::optional<std::string> low_sqnr_warning(const std::string& method, const std::vector<OutputFigure>& figures,
                                            bool calibration_data) {
  // An output whose float output hardly moves is warned of as such: its low figure says little,
  // and no method or calibration would change that.
  std::vector<const OutputFigure*> low;
  for (const OutputFigure& f : figures) {
    if (low_sqnr(f) && !flat_output(f)) low.push_back(&f);
  }
  if (low.empty()) return std::nullopt;
  const std::string advice =
      calibration_data ? "try other methods"
                       : "calibrate on inputs like the real ones (--calibration-data), or try other methods";
  if (low.size() == 1) {
    return "warning: " + method + "'s SQNR of output '" + low[0]->name + "' is " + db_text(low[0]->accuracy.sqnr_db()) +
           " dB, below 3 dB: the error is about as large as the signal, so the quantized output says little: " + advice;
  }
  std::vector<std::string> items;
  for (const OutputFigure* f : low) items.push_back("'" + f->name + "' (" + db_text(f->accuracy.sqnr_db()) + " dB)");
  return "warning: " + method + "'s SQNR of outputs " + listed(items) +
         " is below 3 dB: the error is about as large as the signal, so the quantized outputs say little: " + advice;
}

std::vector<std::string> figure_warnings(const MethodResult& result, bool calibration_data, bool constant) {
  if (const auto line = nothing_on_npu_line(result)) return {*line};
  std::vector<std::string> lines;
  if (constant) lines = constant_output_warnings(result.outputs);
  if (auto w = low_sqnr_warning(result.method, result.outputs, calibration_data)) lines.push_back(*w);
  lines.insert(lines.end(), result.warnings.begin(), result.warnings.end());
  return lines;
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
    const bool flagged = flat_output(o) || low_sqnr(o) || !r->warnings.empty();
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

std::optional<std::string> low_best_warning(const std::vector<MethodResult>& results) {
  const std::vector<const MethodResult*> done = ranked_methods(results);
  if (done.size() < 2) return std::nullopt;
  // One item per output whose best figure is low. A probability output ranked by its top-1
  // agreement is warned of by its SQNR all the same, with the agreement beside it: the SQNR is
  // the figure that is low.
  std::vector<std::string> names, items;
  for (std::size_t k = 0; k < done[0]->outputs.size(); ++k) {
    bool figures = false;
    const MethodResult* best = best_of(done, k, figures);
    if (best == nullptr) continue;
    const OutputFigure& o = best->outputs[k];
    const double db = o.accuracy.sqnr_db();
    if (!(db < kLowBestDb)) continue;
    std::string agreement;
    if (o.probability && o.accuracy.rows() != 0) {
      agreement = agreement_text(o.accuracy);
      agreement = ", " + agreement.substr(0, agreement.size() - 2);  // without its ", "
    }
    names.push_back("'" + o.name + "'");
    items.push_back(db_text(db) + " dB (" + best->method + agreement + ")");
  }
  if (items.empty()) return std::nullopt;
  // What the figures say of the methods depends on how many were tried: another may do well.
  std::set<std::string> tried;
  for (const MethodResult& r : results) tried.insert(r.method);
  constexpr std::size_t kMethods = static_cast<std::size_t>(npu_quantizer::CalibrationMethod::SqnrSym) + 1;
  const std::string it = items.size() == 1 ? "it" : "them";
  const std::string none =
      tried.size() >= kMethods ? "no method quantizes " + it + " well"
      : tried.size() == 1      ? "the one method tried does not quantize " + it + " well; --methods ALL compares ten"
      : tried.size() == 2      ? "neither of the 2 methods tried quantizes " + it + " well; --methods ALL compares ten"
                               : "none of the " + std::to_string(tried.size()) + " methods tried quantizes " + it +
                                " well; --methods ALL compares ten";
  const std::string low =
      items.size() == 1 ? "output " + names[0] + " is " + items[0] + ", below " + g3(kLowBestDb) + " dB"
                        : std::to_string(items.size()) + " outputs is below " + g3(kLowBestDb) + " dB: ";
  std::string each;
  for (std::size_t k = 0; k < items.size() && items.size() > 1; ++k) each += (k ? ", " : "") + names[k] + " " + items[k];
  return "warning: the best SQNR of " + low + each + (items.size() == 1 ? ": " : "; ") + none +
         "; --tensors shows where the loss arises, --search-keep-float which operators to keep in float";
}

}  // namespace npu_eval
