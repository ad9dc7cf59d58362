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

#include "npu_eval/keep_float_search.h"
#include "trials.h"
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
  // Judged on the finite values: a masked score's -inf would stretch the range to no end (a NaN
  // the range passes over), and how little the rest move is what the figures stand on. Only
  // non-finite values: no range.
  const double low = f.reference.finite_low, high = f.reference.finite_high;
  if (!(low <= high)) return std::nullopt;
  const double size = std::max(std::fabs(low), std::fabs(high));
  const bool infinite = f.reference.low < low || f.reference.high > high;
  const std::string range = "[" + g3(low) + ", " + g3(high) + "]" + (infinite ? " in its finite values" : "");
  if (high - low <= 1e-3 * size) return Flat{true, range};
  // A few values spread over the range and the rest about 0: the figures are those few values'.
  // Judged against the range, whatever the output's scale. Probabilities over many classes are
  // so by nature, and their top-1 agreement says what matters.
  if (f.accuracy.summed_values() == 0 || f.probability) return std::nullopt;
  const double rms = f.accuracy.rms();
  if (!(rms < 1e-2 * (high - low))) return std::nullopt;
  return Flat{false, "RMS " + g3(rms) + " in " + range};
}

// An integer or bool output has no SQNR to be low (its line gives its equal values).
bool low_sqnr(const OutputFigure& f) { return f.discrete.empty() && f.accuracy.sqnr_db() < kLowSqnrDb; }

// "'a' FIGURES, 'b' FIGURES and 'c' FIGURES", each item as given.
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k) {
    text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  }
  return text;
}

constexpr const char* kFlatAdvice = " over the evaluation samples, so ";
constexpr const char* kFlatWhat = " and errors say little: evaluate on inputs that move ";

// The figure a flat output's line gives: an integer or bool output has no SQNR, only its share of
// equal values (with one sample, the class an ArgMax gives is such an output, always flat).
std::string flat_figure(std::size_t discrete, std::size_t outputs) {
  return discrete == 0 ? " SQNR" : discrete == outputs ? " share of equal values" : " SQNR or share of equal values";
}

}  // namespace

std::optional<std::string> constant_output_warning(const OutputFigure& f) {
  const std::optional<Flat> flat = flat_output(f);
  if (!flat) return std::nullopt;
  const std::string what = flat->spans_only ? " spans only " + flat->figures
                                            : " is about 0 almost everywhere (" + flat->figures + ")";
  return "warning: the float model's output " + quoted_name(f.name) + what + kFlatAdvice + "its" +
         flat_figure(f.discrete.empty() ? 0 : 1, 1) + kFlatWhat + "it (--evaluation-data)";
}

std::vector<std::string> constant_output_warnings(const std::vector<OutputFigure>& figures) {
  // Per kind (spans only, about 0), its outputs: one keeps the one-output text, more share a line.
  std::vector<const OutputFigure*> of[2];
  std::vector<std::string> items[2];
  for (const OutputFigure& f : figures) {
    if (const std::optional<Flat> flat = flat_output(f)) {
      const int kind = flat->spans_only ? 0 : 1;
      of[kind].push_back(&f);
      items[kind].push_back(quoted_name(f.name) + " " + (kind ? "(" + flat->figures + ")" : flat->figures));
    }
  }
  std::vector<std::string> lines;
  for (const int kind : {0, 1}) {
    if (of[kind].size() == 1) {
      lines.push_back(*constant_output_warning(*of[kind][0]));
    } else if (of[kind].size() > 1) {
      lines.push_back("warning: the float model's outputs " + listed(items[kind]) +
                      (kind ? " are about 0 almost everywhere" : " each span only that range") + kFlatAdvice + "their" +
                      flat_figure(static_cast<std::size_t>(std::count_if(
                                      of[kind].begin(), of[kind].end(),
                                      [](const OutputFigure* f) { return !f->discrete.empty(); })),
                                  of[kind].size()) +
                      kFlatWhat + "them (--evaluation-data)");
    }
  }
  return lines;
}

std::optional<std::string> low_sqnr_warning(const std::string& method, const std::vector<OutputFigure>& figures,
                                            bool calibration_data, std::string_view cause) {
  // An output whose float output hardly moves is warned of as such: its low figure says little,
  // and no method or calibration would change that.
  std::vector<const OutputFigure*> low;
  for (const OutputFigure& f : figures) {
    if (low_sqnr(f) && !flat_output(f)) low.push_back(&f);
  }
  if (low.empty()) return std::nullopt;
  const std::string advice =
      !cause.empty()     ? std::string(cause)
      : calibration_data ? "try other methods"
                         : "calibrate on inputs like the real ones (--calibration-data), or try other methods";
  if (low.size() == 1) {
    return "warning: " + method + "'s SQNR of output " + quoted_name(low[0]->name) + " is " + db_text(low[0]->accuracy.sqnr_db()) +
           " dB, below 3 dB: the error is about as large as the signal, so the quantized output says little: " + advice;
  }
  std::vector<std::string> items;
  for (const OutputFigure* f : low) items.push_back(quoted_name(f->name) + " (" + db_text(f->accuracy.sqnr_db()) + " dB)");
  return "warning: " + method + "'s SQNR of outputs " + listed(items) +
         " is below 3 dB: the error is about as large as the signal, so the quantized outputs say little: " + advice;
}

std::vector<std::string> figure_warnings(const MethodResult& result, bool calibration_data, bool constant,
                                         std::string_view cause) {
  if (const auto line = nothing_on_npu_line(result)) return {*line};
  std::vector<std::string> lines;
  if (constant) lines = constant_output_warnings(result.outputs);
  // Inputs clipped far past their ranges are the calibration samples' doing, which another method
  // calibrated on the same samples does not mend: their warnings below say what does.
  constexpr std::string_view kClipped =
      "its evaluation inputs lie far outside their calibrated ranges (below): calibrate on inputs like the evaluation's";
  const std::string_view advice = cause.empty() && !result.warnings.empty() ? kClipped : cause;
  if (auto w = low_sqnr_warning(result.method, result.outputs, calibration_data, advice)) lines.push_back(*w);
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

// A figure the line does not rank: its float output hardly moves, it is below 3 dB, or its method
// clips its evaluation inputs.
bool flagged(const MethodResult& r, std::size_t k) {
  const OutputFigure& o = r.outputs.at(k);
  return flat_output(o) || low_sqnr(o) || !r.warnings.empty();
}

// The best method of output k among `done`, passing over flagged figures; `figures` tells whether
// any method gave one.
const MethodResult* best_of(const std::vector<const MethodResult*>& done, std::size_t k, bool& figures) {
  const MethodResult* best = nullptr;
  figures = false;
  for (const MethodResult* r : done) {
    const OutputFigure& o = r->outputs.at(k);
    // An integer or bool output has no SQNR to rank (its line gives its equal values).
    if (std::isnan(o.accuracy.sqnr_db()) || !o.discrete.empty()) continue;
    figures = true;
    if (!flagged(*r, k) && (best == nullptr || better(o, best->outputs[k]))) best = r;
  }
  return best;
}

std::string agreement_text(const Accuracy& a) {
  return "top-1 agreement " + share_text(a.agreeing_rows(), a.rows()) + ", ";
}

// A method's figure of an output as the line gives it: "METHOD (22.41 dB)", a probability output
// ranked by agreement with it first.
std::string method_figure(const MethodResult& r, std::size_t k) {
  const OutputFigure& o = r.outputs[k];
  const bool agreement = o.probability && o.accuracy.rows() != 0;
  return r.method + " (" + (agreement ? agreement_text(o.accuracy) : "") + db_text(o.accuracy.sqnr_db()) + " dB)";
}

// The samples whose figures tell methods apart: the distinct ones (a repeat's spread is none), or
// every one where the result does not say which are.
std::vector<std::size_t> distinct_part(const MethodResult& r) {
  const std::size_t n = r.sample_figures.size();
  const bool known = !r.distinct_samples.empty() &&
                     std::all_of(r.distinct_samples.begin(), r.distinct_samples.end(), [&](std::size_t s) { return s < n; });
  if (known) return r.distinct_samples;
  std::vector<std::size_t> part(n);
  for (std::size_t s = 0; s < n; ++s) part[s] = s;
  return part;
}

// Whether the samples tell `best`'s figure of output k from `other`'s, `place`-th compared with it
// (from 1): its lead (in top-1 agreement where that ranks them, else in SQNR) against the
// jackknife's spread of the lead over the samples, widened by chance_reach for its place, the one
// rule of every gain the tools test. An infinite lead (an output computed exactly) is no chance;
// fewer than two samples tell nothing. Nullopt where either lacks its samples' figures.
std::optional<bool> told_apart(const MethodResult& best, const MethodResult& other, std::size_t k, std::size_t place) {
  const std::size_t n = best.sample_figures.size();
  if (n == 0 || other.sample_figures.size() != n) return std::nullopt;
  for (const auto* r : {&best, &other}) {
    for (const std::vector<Accuracy>& sample : r->sample_figures) {
      if (sample.size() <= k) return std::nullopt;
    }
  }
  const Accuracy& a = best.outputs[k].accuracy;
  const Accuracy& b = other.outputs[k].accuracy;
  const bool by_agreement =
      best.outputs[k].probability && a.rows() != 0 && b.rows() != 0 && a.agreeing_rows() != b.agreeing_rows();
  const auto figure_of = [&](const Accuracy& x) {
    return by_agreement ? 100.0 * static_cast<double>(x.agreeing_rows()) / static_cast<double>(x.rows()) : x.sqnr_db();
  };
  const std::vector<std::size_t> part = distinct_part(best);
  // The lead over the samples the spread is taken on: a repeat of a sample that favours one side
  // would widen the lead alone, as if the same figure given again were a second opinion.
  double lead = figure_of(a) - figure_of(b);
  if (part.size() < n) {
    std::array<Accuracy, 2> merged;
    for (std::size_t s : part) {
      merged[0].merge(best.sample_figures[s][k]);
      merged[1].merge(other.sample_figures[s][k]);
    }
    lead = figure_of(merged[0]) - figure_of(merged[1]);
  }
  const auto figure = [&](int side, std::size_t s, std::size_t) -> const Accuracy& {
    return (side == 0 ? other : best).sample_figures[s][k];
  };
  const GainError error = jackknife_error(left_out_values(
      part, 1, figure, [&](const std::vector<Accuracy>& x, const std::vector<Accuracy>& y) {
        // A sample without rows left out leaves a rate of no rows: not a figure.
        if (by_agreement && (x[0].rows() == 0 || y[0].rows() == 0)) return std::numeric_limits<double>::quiet_NaN();
        return figure_of(x[0]) - figure_of(y[0]);
      }));
  return beyond_chance(lead, chance_reach(error.standard_error, error.count, place));
}

// What follows the best method's figure where the samples cannot tell it from others':
// "; not told apart from B, C on these 4 samples", empty where they tell it from every one.
std::string not_told_apart_text(const std::vector<const MethodResult*>& done, const MethodResult& best, std::size_t k) {
  // The others by their figure, the closest first: the place each is compared at.
  std::vector<const MethodResult*> others;
  for (const MethodResult* r : done) {
    const OutputFigure& o = r->outputs.at(k);
    if (r == &best || std::isnan(o.accuracy.sqnr_db()) || flagged(*r, k)) continue;
    others.push_back(r);
  }
  std::stable_sort(others.begin(), others.end(),
                   [&](const MethodResult* x, const MethodResult* y) { return better(x->outputs[k], y->outputs[k]); });
  std::string names;
  for (std::size_t j = 0; j < others.size(); ++j) {
    const std::optional<bool> told = told_apart(best, *others[j], k, j + 1);
    if (!told) return "";
    if (!*told) names += (names.empty() ? "" : ", ") + others[j]->method;  // their figures are above
  }
  if (names.empty()) return "";
  const std::size_t n = distinct_part(best).size();
  const std::string distinct = n < best.sample_figures.size() ? " distinct" : "";
  return "; not told apart from " + names +
         (n == 1 ? " on this one" + distinct + " sample" : " on these " + std::to_string(n) + distinct + " samples");
}

}  // namespace

std::optional<std::string> best_methods_line(const std::vector<MethodResult>& results) {
  const std::vector<const MethodResult*> done = ranked_methods(results);
  if (done.size() < 2) return std::nullopt;
  std::string line, left_out;
  bool ranked = false, by_agreement = false;
  for (std::size_t k = 0; k < done[0]->outputs.size(); ++k) {
    if (!done[0]->outputs[k].discrete.empty()) continue;  // no SQNR to rank by
    bool figures = false;
    const MethodResult* best = best_of(done, k, figures);
    const std::string name = "output " + quoted_name(done[0]->outputs[k].name);
    if (best == nullptr && figures) {
      left_out += (left_out.empty() ? " " : ", ") + name;
      continue;
    }
    std::string figure = "none (no figure)";
    if (best) {
      const OutputFigure& o = best->outputs[k];
      by_agreement = by_agreement || (o.probability && o.accuracy.rows() != 0);
      figure = method_figure(*best, k);
      // A lead the samples cannot tell from chance names no clean winner.
      const std::string close = not_told_apart_text(done, *best, k);
      if (!close.empty()) figure.insert(figure.size() - 1, close);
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
    names.push_back(quoted_name(o.name));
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
