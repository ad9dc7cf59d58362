// The loss ranking: each compared tensor against what its node reads, the measured remedies and
// the printed lines.
#include "npu_eval/loss_ranking.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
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
#include "npu_ir/onnx_import.h"
#include "npu_onnx/graph_reads.h"
#include "trials.h"
#include "npu_eval/interrupt.h"
#include "npu_utils/list_option.h"
#include "values.h"

namespace npu_eval {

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

std::string joined(const std::vector<std::string>& entries) { return npu_utils::list_option_text(entries); }

namespace {

// Where a reader joins this tensor with other figured ones on the grid of its own output (the
// same quantization), that grid was fitted to all of them: the tensor's range is the joined one,
// and keeping the reader in float, with the nodes that carry the same grid on, gives it back its
// own. Sets the loss's sharer and shared_keep, or leaves them empty (an unnamed node among them).
void shared_range(TensorLoss& loss, const TensorFigure& own, const npu_onnx::GraphProto& graph,
                  const std::unordered_map<std::string_view, std::vector<const npu_onnx::NodeProto*>>& readers,
                  const std::unordered_map<std::string_view, const TensorFigure*>& figures) {
  const auto same_grid = [&](const npu_onnx::NodeProto& node) {
    if (node.output.empty()) return false;
    const auto f = figures.find(node.output[0]);
    return f != figures.end() && f->second->element_type == own.element_type;
  };
  const auto r = readers.find(own.source);
  if (r == readers.end()) return;
  for (const npu_onnx::NodeProto* reader : r->second) {
    const auto joins = std::count_if(reader->input.begin(), reader->input.end(),
                                     [&](const std::string& in) { return figures.contains(in); });
    if (joins < 2 || !same_grid(*reader)) continue;
    std::vector<const npu_onnx::NodeProto*> chain{reader};
    std::unordered_set<const npu_onnx::NodeProto*> in_chain{reader};
    for (std::size_t k = 0; k < chain.size(); ++k) {
      for (const std::string& out : chain[k]->output) {
        const auto next = readers.find(out);
        if (next == readers.end()) continue;
        for (const npu_onnx::NodeProto* n : next->second) {
          if (same_grid(*n) && in_chain.insert(n).second) chain.push_back(n);
        }
      }
    }
    std::vector<std::string> names;
    for (const npu_onnx::NodeProto& node : graph.node) {
      if (!in_chain.contains(&node)) continue;
      if (node.name.empty()) return;
      names.push_back(node.name);
    }
    loss.sharer = reader->name;
    loss.shared_keep = joined(names);
    return;
  }
}

}  // namespace

std::vector<TensorLoss> tensor_losses(const MethodResult& result, const FloatModel& model) {
  const npu_onnx::GraphProto& graph = *model.proto.graph;
  std::unordered_map<std::string_view, const npu_onnx::NodeProto*> writers;
  std::unordered_map<std::string_view, std::vector<const npu_onnx::NodeProto*>> readers;
  for (const npu_onnx::NodeProto& node : graph.node) {
    for (const std::string& out : node.output) writers.emplace(out, &node);
    for (const std::string& in : node.input) {
      auto& of = readers[in];
      if (!in.empty() && (of.empty() || of.back() != &node)) of.push_back(&node);
    }
  }
  // An ONNX tensor may stand for several quantized ones in turn (a Softmax's codes requantized to
  // the output's range): its readers read the last, and its values pass every grid of the chain,
  // so it is one loss, with the last figure and the coarsest grid's range. `figures` holds the
  // last figure of each, `coarsest` the one whose range alone loses most.
  std::unordered_map<std::string_view, const TensorFigure*> figures, coarsest;
  for (const TensorFigure& t : result.tensors) {
    if (t.accuracy.values() == 0 || std::isnan(t.accuracy.sqnr_db())) continue;
    figures[t.source] = &t;
    if (t.range.values() == 0) continue;
    const auto [at, first] = coarsest.emplace(t.source, &t);
    if (!first && t.range.sqnr_db() < at->second->range.sqnr_db()) at->second = &t;
  }
  const auto fraction = [](double db) { return std::pow(10.0, -db / 10.0); };
  // Nodes the import computes once (a weight's DequantizeLinear): in a region, though no remedy
  // keeps them, so an operator remedy leaves them out (--keep-float refuses them).
  const std::unordered_set<const npu_onnx::NodeProto*> computed_once = npu_ir::nodes_computed_once(graph);
  std::vector<TensorLoss> losses;
  std::vector<double> added_of;
  for (const TensorFigure& last : result.tensors) {
    const auto w = writers.find(last.source);
    if (last.accuracy.values() == 0 || std::isnan(last.accuracy.sqnr_db()) || w == writers.end()) continue;
    if (figures.at(last.source) != &last) continue;  // an earlier one of its chain
    const auto grid = coarsest.find(last.source);
    const TensorFigure& t = grid == coarsest.end() ? last : *grid->second;  // its range's figures
    TensorLoss loss;
    loss.tensor = last.source;
    loss.writer = w->second->name;
    loss.op_type = w->second->op_type;
    loss.db = last.accuracy.sqnr_db();
    if (t.range.values() != 0) loss.range_db = t.range.sqnr_db();
    // The nodes between this tensor and the figures it reads: its writer, and the writers of the
    // tensors without a figure on the way (folded into one quantized operator, or moved on the
    // host), back to graph inputs and weights. The lowest figure at that border is what it reads.
    std::vector<const npu_onnx::NodeProto*> region{w->second};
    std::unordered_set<const npu_onnx::NodeProto*> in_region{w->second};
    std::map<std::string, double> border;  // the figured tensors it reads, by name: one order
    for (std::size_t k = 0; k < region.size(); ++k) {
      // A node with bodies (If, Loop, Scan) reads the graph's values inside them too, by name; a
      // name a body defines itself is its own, no read of the outer tensor.
      std::unordered_set<std::string> nested;
      npu_onnx::detail::for_each_outer_read(*region[k], [&nested](const std::string& in) { nested.insert(in); });
      std::vector<std::string> outer;
      for (const std::string& in : nested) {
        if (writers.contains(in) || figures.contains(in)) outer.push_back(in);
      }
      std::sort(outer.begin(), outer.end());  // in one order whatever the set's
      std::vector<std::string> reads = region[k]->input;
      reads.insert(reads.end(), outer.begin(), outer.end());
      for (const std::string& in : reads) {
        if (in.empty()) continue;
        if (const auto f = figures.find(in); f != figures.end()) {
          const double db = f->second->accuracy.sqnr_db();
          border.emplace(in, db);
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
    for (const auto& [in, db] : border) {
      if (in == loss.input || !writers.contains(in)) continue;
      if (loss.other_input.empty() || db > border.at(loss.other_input)) loss.other_input = in;
    }
    const double from = loss.input_db ? *loss.input_db : loss.range_db.value_or(loss.db);
    const double drop = from - loss.db;
    loss.loss_db = std::isnan(drop) ? 0.0 : std::max(0.0, drop);
    // The noise this tensor adds to what it reads, and what its range alone costs, both as fractions
    // of its signal: the range's share of the added noise says which remedy can help.
    const double added = std::max(0.0, fraction(loss.db) - (loss.input_db ? fraction(*loss.input_db) : 0.0));
    const bool range_loses = added > 0 && loss.range_db && fraction(*loss.range_db) >= 0.5 * added;
    // The nodes of the region by name, in graph order (an unnamed one keeps the tensor instead).
    std::vector<std::string> nodes;
    bool named = true;
    for (const npu_onnx::NodeProto& node : graph.node) {
      if (!in_region.contains(&node) || computed_once.contains(&node)) continue;
      named = named && !node.name.empty();
      nodes.push_back(node.name);
    }
    // Weighted operators lose to their weights' and accumulators' rounding too; others compute
    // exactly what their input codes stand for, so a large drop there is their input's grid.
    static const std::set<std::string> kWeighted = {"Conv", "ConvTranspose", "Gemm", "MatMul"};
    const bool input_grid = loss.input_db && loss.loss_db >= 6.0 && !kWeighted.contains(loss.op_type) &&
                            writers.contains(loss.input);
    loss.range_loses = range_loses;
    if (range_loses) shared_range(loss, last, graph, readers, figures);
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
      loss.keep = joined(nodes);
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

std::vector<TensorWithoutSqnr> tensors_without_sqnr(const MethodResult& result, const FloatModel& model) {
  const npu_onnx::GraphProto& graph = *model.proto.graph;
  std::unordered_map<std::string_view, std::size_t> writer_at;
  for (std::size_t n = 0; n < graph.node.size(); ++n) {
    for (const std::string& out : graph.node[n].output) writer_at.emplace(out, n);
  }
  // An ONNX tensor of several quantized ones in turn has a figure of each: it has none where any
  // of them has none, with the figures of the first such.
  std::unordered_map<std::string_view, const TensorFigure*> first;
  for (const TensorFigure& t : result.tensors) {
    if (t.accuracy.values() == 0 || !std::isnan(t.accuracy.sqnr_db()) || !writer_at.contains(t.source)) continue;
    first.emplace(t.source, &t);
  }
  std::vector<std::pair<std::size_t, const TensorFigure*>> ordered;
  for (const auto& [name, t] : first) ordered.push_back({writer_at.at(name), t});
  // By the writer's place, then by name: one order whatever the map's.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->source < b.second->source;
  });
  std::vector<TensorWithoutSqnr> out;
  for (const auto& [n, t] : ordered) {
    out.push_back({t->source, graph.node[n].name, graph.node[n].op_type, t->accuracy.nan_errors(), t->accuracy.values()});
  }
  return out;
}

namespace {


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
  if (form == "shared") return "its 8-bit range is the one " + quoted_name(l.sharer) + " shares across what it joins";
  return "";
}

// The output a loss's gains are on.
std::string on_text(const TensorLoss& l) {
  return l.several ? "on the lowest output (" + quoted_name(l.output) + " as given" +
                         (l.left_out.empty() ? "" : "; left out, as flagged: " + quoted_names(l.left_out)) +
                         (l.without_values.empty() ? "" : "; left out, holding no values: " + quoted_names(l.without_values)) +
                         (l.compared_equal.empty() ? "" : "; left out, compared for equality: " + quoted_names(l.compared_equal)) +
                         ")"
                   : "on " + quoted_name(l.output);
}

// A gain on the choosing samples with its 95% interval there beside it, and what it had to pass.
std::string choosing_text(const TensorLoss::Trial& t) {
  if (t.leaves_nothing) return "leaves no operator on the NPU (the float model)";
  if (!t.left_out.empty()) return "is left out, as " + t.left_out;
  if (std::isnan(t.choosing_gain_db)) return "has no gain: " + t.choosing_no_gain;
  if (std::isnan(t.choosing_spread_db)) return signed_db_text(t.choosing_gain_db);
  return signed_db_text(t.choosing_gain_db) + " (95% interval +/-" + db_text(t.choosing_spread_db) + " dB" +
         (std::isnan(t.choosing_threshold_db) ? ""
                                              : ", widened to " + db_text(t.choosing_threshold_db) + " dB for the " +
                                                    std::to_string(t.compared) +
                                                    (t.compared == 1 ? " form" : " forms") + " compared") +
         ")";
}

// The chosen remedy's gain to reuse: on the samples that did not choose it, with its interval, what
// chose it, and the cautions of few samples.
std::string chosen_text(const TensorLoss& l, const TensorLoss::Trial& t) {
  const std::string verdict = interval_verdict(t.gain_db, t.spread_db);
  // Where those samples give it no figure, no gain is printed: what they show instead.
  const std::string gain = std::isnan(t.gain_db) ? "has no gain" : "gains " + signed_db_text(t.gain_db);
  return gain + " on the " + std::to_string(l.held_out) + " evaluation samples that did not choose it (" +
         (std::isnan(t.gain_db) ? t.no_gain + "; " : "") +
         (std::isnan(t.spread_db) ? "" : interval_text(t.spread_db, l.held_out) + "; ") + "chosen on the other " +
         std::to_string(l.choosing) + ", the first of every three, where it gained " + signed_db_text(t.choosing_gain_db) +
         (verdict.empty() ? "" : "; " + verdict) +
         (l.held_out < kFewCheckingSamples ? "; few: it may not hold on others" : "") + ")";
}

// Whether a measured remedy gains enough on the choosing samples, and beyond its interval there
// widened for its place among the forms compared (the rule of the search's steps), to be chosen.
bool bears_out(const TensorLoss::Trial& t) {
  return !t.leaves_nothing && t.left_out.empty() && t.choosing_gain_db >= kLeastRemedyGainDb &&
         beyond_chance(t.choosing_gain_db, t.choosing_threshold_db);
}

// What a loss's remedies cannot say with too few samples.
std::string too_few_text(const TensorLoss& l) {
  const std::size_t n = l.choosing + l.held_out;
  return count_text(n, "evaluation sample") + (n == 1 ? " is" : " are") +
         " too few to choose a remedy on some and measure its gain on " +
         "others (it needs " + std::to_string(3 * kLeastCheckingSamples - 1) + "): give more evaluation samples";
}

// Where a form gained enough but within its widened interval, that the choosing samples are too few
// to tell it from chance, and about how many would (the largest such gain's): not that keeping it
// gains nothing. Empty where no form did so.
std::string too_few_to_tell_text(const TensorLoss& l) {
  const TensorLoss::Trial* within = nullptr;
  for (const TensorLoss::Trial& t : l.trials) {
    if (t.leaves_nothing || !(t.choosing_gain_db >= kLeastRemedyGainDb) || !std::isfinite(t.choosing_threshold_db) ||
        beyond_chance(t.choosing_gain_db, t.choosing_threshold_db)) {
      continue;
    }
    if (within == nullptr || t.choosing_gain_db > within->choosing_gain_db) within = &t;
  }
  if (within == nullptr) return "";
  const std::string form = within->form == "operator" ? "its operator" : within->form == "tensor" ? "the tensor" : "what it reads";
  const std::optional<std::size_t> need =
      samples_to_tell(within->choosing_gain_db, within->choosing_threshold_db, l.choosing, within->compared);
  return "; the " + std::to_string(l.choosing) + " that choose are too few to tell the " +
         signed_db_text(within->choosing_gain_db) + " of " + form + " from chance" +
         (need ? ": about " + std::to_string(*need) + " would, at the spread these show (" +
                     std::to_string(3 * *need - 2) + " evaluation samples or more)"
               : ", nor would " + std::to_string(kMostSamplesToTell) + " at the spread these show");
}

std::string remedy_text(const TensorLoss& l) {
  if (!l.failure.empty()) return "its remedies could not be measured: " + l.failure;
  if (l.too_few) return "no remedy named: " + too_few_text(l);
  if (!l.no_figure.empty()) return "no remedy named: " + l.no_figure;
  const std::string on = on_text(l);
  const TensorLoss::Trial* best = nullptr;
  for (const TensorLoss::Trial& t : l.trials) {
    if (bears_out(t) && (best == nullptr || t.choosing_gain_db > best->choosing_gain_db)) best = &t;
  }
  if (best != nullptr) {
    const std::string what =
        best->form == "operator" ? "keeps the operator in float"
        : best->form == "tensor" ? "keeps the tensor in float, its writer and readers on ONNX Runtime"
        : best->form == "shared"
            ? "keeps " + quoted_name(l.sharer) + ", which quantizes what it joins on one grid, in float, with what carries that grid on"
            : "keeps what it reads, " + quoted_name(best->read) + ", in float";
    const std::string reason = best->form == "input" && best->read != l.input ? "" : reason_of(l, best->form);
    return "--keep-float " + npu_utils::shell_word(best->keep) + " " + chosen_text(l, *best) + " " + on + " (" + what +
           (reason.empty() ? "" : "; " + reason) + ")";
  }
  std::string tried;
  for (const TensorLoss::Trial& t : l.trials) {
    const std::string form = t.form == "operator" ? "its operator"
                             : t.form == "tensor" ? "the tensor"
                             : t.form == "shared" ? "the reader that shares its range, " + quoted_name(l.sharer) + ","
                             : t.read == l.input ? "what it reads"
                                                 : "what it reads, " + quoted_name(t.read) + ",";
    tried += (tried.empty() ? "" : ", ") + form + " " + choosing_text(t) + " (--keep-float " +
             npu_utils::shell_word(t.keep) + ")";
  }
  const bool nothing = std::any_of(l.trials.begin(), l.trials.end(), [](const auto& t) { return t.leaves_nothing; });
  return "keeping it in float gains less than " + db_text(kLeastRemedyGainDb) + " dB, or no more than its 95% " +
         "interval widened for the forms compared" + (nothing ? ", or leaves no operator on the NPU" : "") + ", on the " + std::to_string(l.choosing) + " that choose (the first of every three), " + on +
         (tried.empty() ? "" : " (measured there: " + tried + ")") + too_few_to_tell_text(l) + ": " + instead_text(l);
}

}  // namespace

std::optional<std::string> low_tensors_line(const MethodResult& result, const std::vector<TensorLoss>& losses,
                                            double min_db) {
  if (result.tensors.empty()) return std::nullopt;
  const std::size_t below = static_cast<std::size_t>(std::count_if(result.tensors.begin(), result.tensors.end(), [&](const TensorFigure& t) {
    return t.accuracy.values() != 0 && !(t.accuracy.sqnr_db() >= min_db);
  }));
  if (below == 0) return "every compared tensor is at or above " + db_text(min_db) + " dB";
  // Only what a measurement bore out is advised: the figures alone can point at a remedy that costs.
  // Chosen on the choosing samples; its gain is the others', which that choice did not see.
  const TensorLoss* from = nullptr;
  const TensorLoss::Trial* best = nullptr;
  for (const TensorLoss& l : losses) {
    if (!l.measured || !l.failure.empty() || l.too_few || !l.no_figure.empty()) continue;
    for (const TensorLoss::Trial& t : l.trials) {
      // One that brings NaN into an output on the others is no remedy to advise.
      if (bears_out(t) && t.no_gain.empty() && (best == nullptr || t.choosing_gain_db > best->choosing_gain_db)) {
        from = &l;
        best = &t;
      }
    }
  }
  if (best == nullptr) {
    // Said, so that a run without a remedy to advise is not read as one without tensors below.
    const bool measured = std::any_of(losses.begin(), losses.end(), [](const TensorLoss& l) { return l.measured; });
    return count_text(below, "tensor") + (below == 1 ? " is" : " are") + " below " + db_text(min_db) + " dB; " +
           (measured ? "no remedy measured is borne out (see each tensor's line below)" : "no remedy was measured");
  }
  return "some tensors are below " + db_text(min_db) + " dB; the best remedy measured below: --keep-float " +
         npu_utils::shell_word(best->keep) + " " + chosen_text(*from, *best) + " " + on_text(*from) + " (measured; " +
         rare_cases_text(from->held_out) + ")";
}

std::vector<std::string> loss_lines(const std::vector<TensorLoss>& losses, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t listed = 0;
  bool measured = false, shared = false;
  for (const TensorLoss& l : losses) {
    if (listed == count || !(l.added_db < std::numeric_limits<double>::infinity())) break;
    ++listed;
    std::string line = quoted_name(l.tensor) + " (" + l.op_type + (l.writer.empty() ? "" : " " + quoted_name(l.writer)) + "): ";
    line += (l.input_db ? db_text(*l.input_db) + " dB in " + quoted_name(l.input) : "graph inputs and weights") + " -> " +
            db_text(l.db) + " dB (loses " + db_text(l.loss_db) + " dB; the noise it adds is at " + db_text(l.added_db) +
            " dB of its signal)";
    if (l.range_db) line += " (its 8-bit range alone: " + db_text(*l.range_db) + " dB)";
    // Only a measured remedy is named: what the figures suggest can be contradicted by trying it.
    if (l.measured) line += ": " + remedy_text(l);
    measured = measured || l.measured;
    shared = shared || std::any_of(l.trials.begin(), l.trials.end(), [](const auto& t) { return t.form == "shared"; });
    lines.push_back("    " + line);
  }
  if (lines.empty()) return {"where the loss arises: no tensor loses against what it reads"};
  lines.insert(lines.begin(),
               std::string("where the loss arises (each tensor against what it reads, by the noise it adds, largest first; ") +
                   (measured ? std::string("each with what keeping its operator, the tensor or what it reads") +
                                   (shared ? ", or the reader that shares its range," : "") + " in float gains, measured"
                             : "--search-keep-float measures what keeping them in float gains") +
                   "):");
  return lines;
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
    l.no_figure.clear();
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
      // Beside the search's forms: the other tensor it reads (a figure its largest values may
      // dominate) and the reader that shares its range, each where it has one.
      const TensorLoss& l = *listed[k];
      struct Form {
        std::vector<std::string> entries;
        std::string form, read;
      };
      std::vector<Form> forms;
      std::set<std::vector<std::string>> seen;
      for (auto& [entries, form] : remedy_forms(l, graph, written)) {
        seen.insert(key(npu_ir::KeepFloat(entries.begin(), entries.end())));
        const std::string read = form == "input" ? l.input : "";
        forms.push_back({std::move(entries), std::move(form), read});
      }
      // One of these that keeps what an earlier form keeps is that form.
      const auto add = [&](std::vector<std::string> entries, std::string form, std::string read) {
        if (!entries.empty() && seen.insert(key(npu_ir::KeepFloat(entries.begin(), entries.end()))).second) {
          forms.push_back({std::move(entries), std::move(form), std::move(read)});
        }
      };
      if (!l.other_input.empty() && written.contains(l.other_input)) {
        add(keep_tensor_entries(graph, l.other_input), "input", l.other_input);
      }
      if (!l.shared_keep.empty()) add(split_entries(l.shared_keep), "shared", "");
      for (auto& [entries, form, read] : forms) {
        npu_ir::KeepFloat keep = model.keep_float;
        const npu_ir::KeepFloat more = npu_ir::checked_keep_float(graph, entries, "--keep-float");
        keep.insert(more.begin(), more.end());
        const auto [at, added] = trial_of.emplace(key(keep), keeps.size());
        if (added) keeps.push_back(std::move(keep));
        TensorLoss::Trial trial;
        trial.form = form;
        trial.read = read;
        trial.keep = joined(entries);
        listed[k]->trials.push_back(std::move(trial));
        trials_of[k].push_back(at->second);
      }
    }
    // Split as the search splits: the remedy is chosen on the first of every three samples, and
    // its gain to reuse measured on the others, which the choice did not see.
    const SampleParts parts = split_samples(evaluation);
    // Too few to do both: no remedy is named, and of the trials only the graph as given's figures
    // are read (which output steers), so the others are not run.
    const bool too_few = parts.check.size() < kLeastCheckingSamples;
    if (too_few) keeps.resize(1);
    // One float run of the evaluation samples for every trial.
    const References references = float_references(model, evaluation, false);
    // A remedy's trial that cannot be measured (what it keeps in float hands the NPU side a NaN) is
    // left out with its reason, not a failure of every listed tensor's remedies; the graph as given's is.
    const std::vector<TrialFigures> measured =
        measure_side_by_side(model, method, ranges, evaluation, references, keeps, false, {}, true);
    if (!measured.at(0).unmeasured.empty()) throw npu::Error(measured.at(0).unmeasured);
    std::vector<std::vector<double>> output_db;
    for (const TrialFigures& t : measured) output_db.push_back(sqnr_dbs(merged_figures(t)));
    // The outputs the search steers by: one whose float output hardly moves says little by its SQNR.
    // One without values has no SQNR at all.
    const std::vector<OutputFigure> given_figures = merged_figures(measured.at(0));
    const Steering steering = steering_of(given_figures);
    const std::vector<bool>& steered = steering.steered;
    std::vector<std::string> left_out, without_values, compared_equal;
    for (std::size_t o : steering.discrete) compared_equal.push_back(references.names.at(o));
    if (!steering.all_flat) {
      for (std::size_t o : steering.flat) left_out.push_back(references.names.at(o));
    }
    if (steering.empty.size() < steered.size()) {
      for (std::size_t o : steering.empty) without_values.push_back(references.names.at(o));
    }
    const std::vector<double>& given = output_db.at(0);
    std::size_t lowest = 0;
    while (lowest + 1 < given.size() && !steered[lowest]) ++lowest;
    for (std::size_t o = lowest + 1; o < given.size(); ++o) {
      if (steered[o] && !(given[o] >= given[lowest])) lowest = o;
    }
    std::vector<std::size_t> others = parts.check;
    others.insert(others.end(), parts.confirm.begin(), parts.confirm.end());
    std::sort(others.begin(), others.end());
    // The graph as given on each part, merged once for every trial it is the base of.
    const auto given_on = [&](const std::vector<std::size_t>& part) {
      return lowest_steered(sqnr_dbs(merged_figures(measured.at(0), &part)), steered);
    };
    // A remedy's gain over the graph as given on a part, and why it has none where it has none.
    const auto gain_on = [&](std::size_t at, const std::vector<std::size_t>& part, double given_db, std::string& none) {
      const std::vector<OutputFigure> figures = merged_figures(measured.at(at), &part);
      const std::vector<double> dbs = sqnr_dbs(figures);
      const double gain = figure_gain_db(given_db, lowest_steered(dbs, steered));
      if (std::isnan(gain)) {
        std::vector<std::string> words;
        for (const OutputFigure& o : figures) words.push_back(no_sqnr_words(o));
        const std::vector<OutputFigure> given_there = merged_figures(measured.at(0), &part);
        std::vector<std::string> given_words;
        for (const OutputFigure& o : given_there) given_words.push_back(no_sqnr_words(o));
        none = no_gain_text({sqnr_dbs(given_there), given_words, "the graph as given"}, {dbs, words, "it"},
                            references.names, steered);
      }
      return gain;
    };
    // Without an SQNR of the graph as given there (NaN errors) a gain over it has no figure: read
    // as the lowest figure, it gave a remedy that mends the NaN "+inf dB" and one that leaves it "-inf dB".
    const OutputFigure& base = given_figures.at(lowest);
    // Outputs of indexes or flags alone: an SQNR of them is no figure to gain in.
    std::vector<std::string> discrete;
    for (std::size_t o = 0; steering.by_equal && o < steered.size(); ++o) {
      if (steered[o]) discrete.push_back(references.names.at(o));
    }
    const std::string no_figure =
        steering.by_equal
            ? std::string(discrete.size() == 1 ? "the output " : "the outputs ") + quoted_names(discrete) +
                  (discrete.size() == 1 ? " holds" : " hold") +
                  " integer or bool values, which are compared for equality and have no SQNR to gain in; the "
                  "keep-float search measures what to keep by their share of equal values"
        : std::isnan(given.at(lowest)) && base.accuracy.values() != 0
            ? "the graph as given has no SQNR on " + quoted_name(references.names.at(lowest)) + " to gain over: " + no_sqnr_reason(base)
            : "";
    // (Only where a gain is measured: too few samples or no figure to gain over leave them unread.)
    const bool gains = !too_few && no_figure.empty();
    const double given_choosing = gains ? given_on(parts.choose) : 0.0, given_others = gains ? given_on(others) : 0.0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      listed[k]->output = references.names.at(lowest);
      listed[k]->several = references.declared > 1;
      listed[k]->left_out = left_out;
      listed[k]->without_values = without_values;
      listed[k]->compared_equal = compared_equal;
      listed[k]->choosing = parts.choose.size();
      listed[k]->held_out = others.size();
      listed[k]->too_few = too_few;
      listed[k]->no_figure = no_figure;
      if (!gains) continue;
      for (std::size_t t = 0; t < trials_of[k].size(); ++t) {
        const std::size_t at = trials_of[k][t];
        TensorLoss::Trial& trial = listed[k]->trials[t];
        if (!measured.at(at).unmeasured.empty()) {
          trial.left_out = measured.at(at).unmeasured;
          trial.choosing_gain_db = trial.gain_db = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        trial.choosing_gain_db = gain_on(at, parts.choose, given_choosing, trial.choosing_no_gain);
        // Its place among the forms measured, in their order (the graph as given is none of them).
        trial.compared = std::max<std::size_t>(at, 1);
        const GainError error = gain_error(measured.at(at), measured.at(0), parts.choose, steered);
        trial.choosing_spread_db = chance_reach(error.standard_error, error.count);
        trial.choosing_threshold_db = chance_reach(error.standard_error, error.count, trial.compared);
        const TrialFigures& figures = measured.at(at);
        trial.leaves_nothing = figures.graph_operators > 0 && figures.host_operators >= figures.graph_operators;
        trial.gain_db = gain_on(at, others, given_others, trial.no_gain);
        trial.spread_db = gain_interval(measured.at(at), measured.at(0), others, steered);
      }
    }
  } catch (const Interrupted&) {
    throw;  // the whole call ends
  } catch (const std::exception& e) {
    for (TensorLoss* l : listed) {
      l->trials.clear();
      l->failure = failure_text(e);
    }
  }
}

}  // namespace npu_eval
