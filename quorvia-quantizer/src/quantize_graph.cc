// The quantization driver behind the Python quantize function.
#include "quorvia_quantizer/quantize_graph.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "npu_compiler/compile/compile.h"
#include "npu_compiler/compile/config.h"
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"
#include "npu_compiler/dfg/reifier/optimizer/permute_input.h"
#include "npu_compiler/dfg/reifier/optimizer/without_quantize.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/count_text.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/text.h"

namespace quorvia_quantizer {

namespace {

using NamedTensors = std::unordered_set<npu_ir_common::TensorUid, npu_ir_common::TensorUidHash>;

// The names a range may be given by: each tensor's first source id, the one a given range is
// looked up by. Taken from the graph as imported, before the reifier's rewrites remove tensors of
// the model (a SiLU's Sigmoid output).
NamedTensors named_tensors(const npu_ir::Graph& graph) {
  NamedTensors named;
  for (const auto& [index, tensor] : graph.tensors()) {
    if (!tensor.source().uids().empty()) named.insert(tensor.source().first_uid());
  }
  return named;
}

std::string name_of(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
  const npu_ir_common::Tensor& tensor = graph.tensor(t);
  return tensor.source().uids().empty() ? "tensor#" + std::to_string(t.index()) : tensor.source().first_uid().to_string();
}

// The Dequantize of the model's (of a quantized tensor without data) that writes t, if one does.
const npu_ir::op::Dequantize* model_dequantize_of(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
  const std::optional<npu_ir::OperatorIndex> p = graph.producer_of(t);
  const auto* d = p ? graph.get_operator(*p).option.get_if<npu_ir::op::Dequantize>() : nullptr;
  if (d == nullptr) return nullptr;
  const npu_ir_common::Tensor& in = graph.tensor(d->input);
  return in.element_type().is_quantized() && in.buffer().as_bytes().empty() ? d : nullptr;
}

// Whether the model's own nodes quantize t: a Dequantize writes it from quantized values, or it
// is no graph output and only Quantizes read it.
bool quantized_by_model(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
  if (model_dequantize_of(graph, t)) return true;
  const std::vector<npu_ir::OperatorIndex> readers = graph.consumers_of(t);
  const auto& outputs = graph.outputs();
  return !readers.empty() && std::find(outputs.begin(), outputs.end(), t) == outputs.end() &&
         std::all_of(readers.begin(), readers.end(),
                     [&](npu_ir::OperatorIndex r) { return graph.get_operator(r).option.is(npu_ir::OperatorKind::Quantize); });
}

RangeCoverage coverage_of(const npu_ir::Graph& graph, const NamedTensors& named, const npu_quantizer::GivenRanges& given,
                          const npu_quantizer::TensorRanges& ranges) {
  std::set<std::string> unranged;
  for (const auto& [index, tensor] : graph.tensors()) {
    if (tensor.source().uids().empty()) continue;  // no name a range could be given by
    if (tensor.element_type().kind() != npu_ir_common::ElementKind::Float32 || !tensor.buffer().as_bytes().empty() ||
        npu_quantizer::holds_no_element(tensor)) {
      continue;  // integers, constants and empty tensors need no range
    }
    if (ranges.count(index) == 0 && !quantized_by_model(graph, index)) unranged.insert(tensor.source().first_uid().to_string());
  }
  // Which of them an operator of the NPU touches: what the model leaves to ONNX Runtime is float
  // there already.
  std::set<std::string> on_npu;
  if (!unranged.empty()) {
    for (npu_ir::OperatorIndex i : graph.walk_from_outputs()) {
      const npu_ir::Operator& op = graph.get_operator(i);
      if (op.option.is(npu_ir::OperatorKind::OnnxRuntime)) continue;
      for (const std::vector<npu_ir_common::TensorIndex>& list : {op.option.inputs(), op.option.outputs()}) {
        for (npu_ir_common::TensorIndex t : list) {
          const npu_ir_common::Tensor& tensor = graph.tensor(t);
          if (tensor.source().uids().empty()) continue;
          std::string name = tensor.source().first_uid().to_string();
          if (unranged.count(name)) on_npu.insert(std::move(name));
        }
      }
    }
  }
  RangeCoverage c;
  std::set<npu_ir_common::TensorIndex> seen;
  for (npu_ir_common::TensorIndex t : graph.outputs()) {
    const npu_ir::op::Dequantize* d = model_dequantize_of(graph, t);
    if (d == nullptr || ranges.count(t) == 0 || !seen.insert(t).second) continue;
    const npu_ir_common::ElementType& type = graph.tensor(d->input).element_type();
    if (!type.is_per_tensor_quantized()) continue;
    RangeCoverage::ModelQuantized m{name_of(graph, t), type.scale(), {}};
    // The value the model's QuantizeLinear quantized into it, when the ranges give it one too.
    const std::optional<npu_ir::OperatorIndex> q = graph.producer_of(d->input);
    if (const auto* quantize = q ? graph.get_operator(*q).option.get_if<npu_ir::op::Quantize>() : nullptr) {
      if (ranges.count(quantize->input) != 0) m.quantized_from.push_back(name_of(graph, quantize->input));
    }
    c.ranged_model_outputs.push_back(std::move(m));
  }
  for (const auto& [uid, range] : given) {
    if (named.count(uid) == 0) c.unmatched.push_back(uid.to_string());
  }
  std::sort(c.unmatched.begin(), c.unmatched.end());
  c.unranged.assign(unranged.begin(), unranged.end());
  c.unranged_on_npu.assign(on_npu.begin(), on_npu.end());
  return c;
}

// A range that no quantization parameter can be made of (a min above the max, a NaN bound, an
// infinite width), given to a tensor that is quantized by it, fails in the middle of the rewrite
// with a text that names no tensor. Checked first, in tensor order: the parameter's own text stays
// outermost, the tensor and its range beneath it. A constant's range and a name the graph lacks
// make nothing, so nothing checks them.
void check_quantized_ranges(const npu_ir::Graph& graph, const npu_quantizer::TensorRanges& ranges) {
  std::vector<npu_ir_common::TensorIndex> quantized;
  for (const auto& [t, range] : ranges) {
    if (npu_quantizer::quantized_by_range(graph.tensor(t))) quantized.push_back(t);
  }
  std::sort(quantized.begin(), quantized.end());
  for (npu_ir_common::TensorIndex t : quantized) {
    const auto& [low, high] = ranges.at(t);
    try {
      npu_ir_common::QuantizationParameter::create(low, high);
    } catch (const npu::Error& e) {
      const std::string name = name_of(graph, t);
      throw npu_utils::ErrorReport("the range of tensor '" + name + "' is (" + npu_utils::display_f64(low) + ", " +
                                   npu_utils::display_f64(high) +
                                   "): give finite bounds, the min no greater than the max")
          .context(std::string(e.what()));
    }
  }
}

}  // namespace

void quantize_graph(npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges, std::optional<bool> with_quantize,
                    const std::optional<std::vector<uint64_t>>& normalized_pixel_outputs, RangeCoverage* coverage,
                    const std::function<void()>& between_passes) {
  const auto after_pass = [&] {
    if (between_passes) between_passes();
  };
  // Output positions come from the user; one past the outputs would index beyond the list.
  if (normalized_pixel_outputs) {
    for (uint64_t p : *normalized_pixel_outputs) {
      if (p >= graph.outputs().size()) {
        throw npu::Error("normalized pixel output " + std::to_string(p) + " is out of range: the model has " +
                         npu_utils::count_text(graph.outputs().size(), "output"));
      }
    }
  }
  // A compiler configuration that cannot be made is said with what chooses it, not as the first
  // pass's failure with its fixed text alone.
  npu_compiler::compile::config::explained_global_compiler_config();
  // A model whose shapes or attributes do not fit is refused for them first, not for the ranges a
  // calibration of it could never give.
  graph.verify();
  const NamedTensors named = coverage ? named_tensors(graph) : NamedTensors{};
  // The Transposes that make the convolutions' float filters from the model's weights wait for
  // the quantization, which makes each filter and lets its floats go once its codes are made.
  npu_quantizer::FilterFolds folds{{}, [](npu_ir::Graph& g, npu_ir_common::TensorIndex t) {
                                     return npu_compiler::dfg::reifier::optimizer::fold_writer_of(g, t);
                                   }};
  npu_compiler::compile::reify_only(graph, between_passes, &folds.filters);
  npu_quantizer::GivenRanges given = ranges;
  npu_quantizer::TensorRanges tensor_ranges = npu_quantizer::resolve_tensor_ranges(graph, given);
  if (coverage) *coverage = coverage_of(graph, named, given, tensor_ranges);
  // Before a chain of data movement takes its output's range for all its tensors: a reversed range
  // given to a graph input that a Transpose reads would otherwise vanish without a word.
  check_quantized_ranges(graph, tensor_ranges);
  npu_quantizer::unify_chain_ranges(graph, tensor_ranges);
  after_pass();
  check_quantized_ranges(graph, tensor_ranges);
  npu_quantizer::insert_quantization(graph, tensor_ranges, &folds);
  after_pass();
  const auto options = npu_compiler::compile::DfgCompileOptions::from_config();
  npu_compiler::compile::UnreifiableOperators unreifiable;
  npu_compiler::compile::compile_dfg(options, graph, unreifiable, between_passes);
  namespace opt = npu_compiler::dfg::reifier::optimizer;
  if (with_quantize.has_value() && !*with_quantize) opt::without_quantize(opt::WithoutQuantize{}, graph);
  // An empty list still runs the pass: it is present, only without positions.
  if (normalized_pixel_outputs) opt::without_dequantize(opt::WithoutDequantize{*normalized_pixel_outputs}, graph);
  // The result is stored and read back as a whole graph: refuse here what reading it would
  // refuse (an output nothing produces, say), rather than hand out a graph no one can load.
  graph.verify();
}

npu_ir::KeepFloat unranged_keep_float(const npu_onnx::GraphProto& model, const npu_ir::Graph& quantized,
                                      const std::vector<std::string>& unranged) {
  const std::unordered_set<std::string> names(unranged.begin(), unranged.end());
  std::unordered_set<std::string> on_host;  // what ONNX Runtime operators write
  for (npu_ir::OperatorIndex i : quantized.walk_from_outputs()) {
    const npu_ir::Operator& op = quantized.get_operator(i);
    if (!op.option.is(npu_ir::OperatorKind::OnnxRuntime)) continue;
    for (npu_ir_common::TensorIndex t : op.option.outputs()) {
      const npu_ir_common::Tensor& tensor = quantized.tensor(t);
      if (!tensor.source().uids().empty()) on_host.insert(tensor.source().first_uid().to_string());
    }
  }
  const auto any_in = [](const std::vector<std::string>& values, const std::unordered_set<std::string>& set) {
    return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return set.count(v) != 0; });
  };
  npu_ir::KeepFloat keep;
  for (const npu_onnx::NodeProto& node : model.node) {
    if ((any_in(node.input, names) || any_in(node.output, names)) && !any_in(node.output, on_host)) {
      keep.insert(npu_ir::keep_float_node_key(node));
    }
  }
  return keep;
}

void say_kept_for_no_range(const npu_onnx::GraphProto& graph, const npu_ir::KeepFloat& unranged,
                           const npu_ir::KeepFloat& asked, npu_ir::FallbackHints& hints) {
  for (const npu_onnx::NodeProto& node : graph.node) {
    if (!unranged.count(npu_ir::keep_float_node_key(node)) || npu_ir::keeps_in_float(asked, node)) continue;
    // A node's host operators are named by its outputs.
    for (const std::string& o : node.output) {
      const auto it = hints.find(o);
      if (it != hints.end() && it->second.erase(std::string(npu_ir::kKeptInFloat)) != 0) it->second.insert(kUnrangedInFloat);
    }
  }
}

std::vector<PixelOutputLeft> pixel_outputs_left(const npu_ir::Graph& graph, const std::vector<uint64_t>& positions) {
  std::vector<PixelOutputLeft> left;
  std::set<uint64_t> seen;
  for (uint64_t p : positions) {
    if (p >= graph.outputs().size() || !seen.insert(p).second) continue;
    const npu_ir_common::TensorIndex t = graph.outputs()[p];
    const npu_ir_common::Tensor& tensor = graph.tensor(t);
    // Uint8: made so here, or so in the model already.
    if (tensor.element_type().kind() == npu_ir_common::ElementKind::Uint8) continue;
    PixelOutputLeft l;
    l.position = p;
    l.name = name_of(graph, t);
    l.type = std::string(tensor.element_type().short_name());
    const std::optional<npu_ir::OperatorIndex> producer = graph.producer_of(t);
    l.written = producer.has_value();
    l.dynamic = tensor.shape().is_dynamic();
    if (producer) {
      const npu_ir::Operator& op = graph.get_operator(*producer);
      if (const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>()) {
        l.on_host = o->name;
      } else if (const auto* d = op.option.get_if<npu_ir::op::Dequantize>()) {
        l.dequantized_from = std::string(graph.tensor(d->input).element_type().short_name());
      }
    }
    left.push_back(std::move(l));
  }
  return left;
}

std::vector<std::string> pixel_output_sharing_notes(const npu_ir::Graph& graph, const std::vector<uint64_t>& positions,
                                                    const npu_onnx::GraphProto* model) {
  const std::vector<npu_ir_common::TensorIndex>& outputs = graph.outputs();
  const std::set<uint64_t> listed(positions.begin(), positions.end());
  std::set<uint64_t> said;
  std::vector<std::string> notes;
  for (const uint64_t p : positions) {
    if (p >= outputs.size() || graph.tensor(outputs[p]).element_type().kind() != npu_ir_common::ElementKind::Uint8) {
      continue;
    }
    // A model output that was uint8 already stays as it was.
    const bool was_float = model && p < model->output.size() && model->output[p].type && model->output[p].type->value &&
                           std::holds_alternative<npu_onnx::Tensor>(*model->output[p].type->value) &&
                           std::get<npu_onnx::Tensor>(*model->output[p].type->value).elem_type == 1;
    if (!was_float) continue;
    for (uint64_t k = 0; k < outputs.size(); ++k) {
      if (outputs[k] != outputs[p] || listed.contains(k) || !said.insert(k).second) continue;
      notes.push_back("normalized_pixel_outputs lists output " + std::to_string(p) + " '" +
                      npu_utils::escaped(name_of(graph, outputs[p]), '\'') + "', which output " + std::to_string(k) +
                      " gives out too: that output becomes uint8 from 0 to 255 with it, as one tensor has one type; "
                      "list it too, or give the model's outputs tensors of their own (an Identity to an output of "
                      "another name)");
    }
  }
  return notes;
}

std::vector<std::string> pixel_output_range_notes(const npu_ir::Graph& graph, const std::vector<uint64_t>& positions,
                                                  const npu_quantizer::GivenRanges& ranges) {
  constexpr double kHalfCode = 0.5 / 255;  // a value this close to an end takes the end's code anyway
  std::vector<std::string> notes;
  std::set<uint64_t> seen;
  for (const uint64_t p : positions) {
    if (p >= graph.outputs().size() || !seen.insert(p).second) continue;
    const npu_ir_common::Tensor& tensor = graph.tensor(graph.outputs()[p]);
    if (tensor.element_type().kind() != npu_ir_common::ElementKind::Uint8) continue;
    // The range the quantization took: the one given by the tensor's first source id.
    if (tensor.source().uids().empty()) continue;
    const auto given = ranges.find(tensor.source().first_uid());
    if (given == ranges.end()) continue;
    const auto [lo, hi] = given->second;
    if (!(lo < -kHalfCode || hi > 1 + kHalfCode)) continue;
    notes.push_back("normalized_pixel_outputs lists output " + std::to_string(p) + " '" +
                    npu_utils::escaped(name_of(graph, graph.outputs()[p]), '\'') + "', whose range (" +
                    npu_utils::display_f64(lo) + ", " + npu_utils::display_f64(hi) +
                    ") passes the 0.0 to 1.0 of pixels: its uint8 codes 0 to 255 stand for 0.0 to 1.0, so its values "
                    "past them come out as 0.0 or 1.0 (codes 0 or 255); list only outputs of pixels from 0.0 to 1.0, "
                    "or leave its position out of the list");
  }
  return notes;
}

std::vector<std::string> inputs_left_float(const npu_ir::Graph& graph) {
  std::vector<std::string> left;
  std::set<npu_ir_common::TensorIndex> seen;
  for (const npu_ir_common::TensorIndex t : graph.inputs()) {
    if (!seen.insert(t).second || graph.tensor(t).element_type().kind() != npu_ir_common::ElementKind::Float32) continue;
    const std::vector<npu_ir::OperatorIndex> readers = graph.consumers_of(t);
    const bool on_host_only = !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](npu_ir::OperatorIndex o) {
      return graph.get_operator(o).option.get_if<npu_ir::op::OnnxRuntime>() != nullptr;
    });
    if (on_host_only) left.push_back(name_of(graph, t));
  }
  return left;
}

std::string input_left_float_note(const std::string& name, const npu_onnx::GraphProto* model) {
  std::string readers;
  std::size_t count = 0;
  for (std::size_t i = 0; model && i < model->node.size(); ++i) {
    const npu_onnx::NodeProto& node = model->node[i];
    bool reads = std::find(node.input.begin(), node.input.end(), name) != node.input.end();
    // A body that defines the name itself (a Loop's carried value of that name) reads its own.
    npu_onnx::detail::for_each_outer_read(node, [&](const std::string& in) { reads = reads || in == name; });
    if (reads) readers += (count++ ? ", " : "") + npu_onnx::node_text(node);
  }
  const std::string which = count == 0 ? "" : " (" + readers + (count == 1 ? " runs" : " run") + " on ONNX Runtime)";
  return "with_quantize false leaves input '" + npu_utils::escaped(name, '\'') + "' float32: no operator of the NPU "
         "reads it" + which + ", so it has no Quantize to remove; give it float values";
}

std::string pixel_output_note(const PixelOutputLeft& left, const npu_onnx::GraphProto* model) {
  std::string said = "normalized_pixel_outputs lists output " + std::to_string(left.position) + " '" + left.name + "'";
  if (left.type != npu_ir_common::ElementType::float32().short_name()) {
    // In the model's word for the type ("uint8", "int64"), the array run_on_host gives: the graph's
    // short name ("i64") is no type a user of the model meets.
    std::string type = left.type;
    for (std::size_t i = 0; model && i < model->output.size(); ++i) {
      const npu_onnx::ValueInfoProto& out = model->output[i];
      const auto* t = out.name == left.name && out.type && out.type->value
                          ? std::get_if<npu_onnx::Tensor>(&*out.type->value) : nullptr;
      if (const auto dt = t ? npu_onnx::data_type_from_i32(t->elem_type) : std::nullopt) {
        type = std::string(npu_onnx::type_word(*dt));
        break;
      }
    }
    return said + ", which stays " + type +
           ": only a float output (pixels from 0.0 to 1.0) becomes uint8 from 0 to 255; leave its position out of the list";
  }
  said += ", which stays float: ";
  if (!left.written) {
    return said + "it is an input of the model given out as it is, which no operator quantizes; scale its values on the host";
  }
  if (!left.dequantized_from.empty()) {
    return said + "the NPU dequantizes it from " + left.dequantized_from + ", and only a dequantization from i8 is "
           "removed; scale its values on the host";
  }
  if (left.unranged) {
    return said + "it has no range, so what writes it stays on ONNX Runtime in float; give it its range in "
           "tensor_name_to_range, 0.0 to 1.0 for pixels";
  }
  if (left.on_host.empty()) {
    return said + "the NPU writes it unquantized, in float; give it its range in tensor_name_to_range, 0.0 to 1.0 "
           "for pixels";
  }
  std::string node = "the " + left.on_host + " writing it";
  if (model) {
    for (const npu_onnx::NodeProto& n : model->node) {
      if (std::find(n.output.begin(), n.output.end(), left.name) != n.output.end()) {
        node = npu_onnx::node_text(n);
        break;
      }
    }
  }
  if (left.dynamic) {
    // A Clip after it would take those dims and stay on ONNX Runtime for the same cause.
    return said + node + " runs on ONNX Runtime, so the NPU has no final dequantization of it to remove, and its dims "
           "are known only when it runs (an If's branches of other dims, a Loop's trips, say), so no operator of the NPU "
           "can follow it either: scale its values on the host";
  }
  return said + node + " runs on ONNX Runtime, so the NPU has no final dequantization of it to remove; follow that node "
         "with one the NPU takes (a Clip to 0 and 1, say) to have the output as uint8 from 0 to 255, or scale its values "
         "on the host";
}

void check_settings_for(const npu_onnx::ModelProto& model) {
  npu_compiler::compile::config::explained_global_compiler_config();
  const auto options = npu_compiler::compile::DfgCompileOptions::from_config();
  if (options.permute_input.empty() || !model.graph) return;
  std::unordered_set<std::string_view> initializers, seen;
  for (const auto& init : model.graph->initializer) initializers.insert(init.name);
  std::vector<std::string> inputs;
  std::vector<const npu_onnx::ValueInfoProto*> infos;
  for (const auto& in : model.graph->input) {
    if (!initializers.contains(in.name) && seen.insert(in.name).second) {
      inputs.push_back("input '" + in.name + "'");
      infos.push_back(&in);
    }
  }
  npu_compiler::dfg::reifier::optimizer::check_permutation_count(options, inputs);
  // A float or u8 input that no node reads (a nested graph's included) nor the graph gives out is
  // read by no operator of the graph the import makes, which the pass refuses after the float run.
  // A body's own value of the input's name is no read of it.
  std::unordered_set<std::string> read;
  npu_onnx::detail::add_outer_read_names(*model.graph, read);
  for (const auto& out : model.graph->output) read.insert(out.name);
  for (std::size_t n = 0; n < infos.size(); ++n) {
    const auto* type = infos[n]->type && infos[n]->type->value ? std::get_if<npu_onnx::Tensor>(&*infos[n]->type->value)
                                                               : nullptr;
    if (type == nullptr || read.contains(infos[n]->name)) continue;
    if (type->elem_type != static_cast<std::int32_t>(npu_onnx::DataType::Float) &&
        type->elem_type != static_cast<std::int32_t>(npu_onnx::DataType::Uint8)) {
      continue;
    }
    npu_compiler::dfg::reifier::optimizer::refuse_unread_input(
        options, inputs[n], npu_ir_common::ElementType::from_onnx_data_type(type->elem_type, {}).short_name());
  }
}

}  // namespace quorvia_quantizer
