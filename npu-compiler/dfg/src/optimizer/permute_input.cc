// permute_input: each graph input takes its configured permuted shape, and a Permute by the
// inverse permutation gives the rest of the graph the tensor in the model's own axis order.
#include "npu_compiler/dfg/reifier/optimizer/permute_input.h"

#include <algorithm>
#include <map>
#include <string>

#include "npu_ir/operator_core.h"
#include "npu_utils/error_report.h"
#include "npu_utils/count_text.h"
#include "npu_utils/text.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;
using npu_ir_common::TensorSource;

std::vector<uint64_t> inverse(const std::vector<uint64_t>& p) {
  std::vector<uint64_t> inv(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (p[k] >= p.size()) throw npu::Error("permutation entry " + std::to_string(p[k]) + " is out of range");
    inv[p[k]] = k;
  }
  return inv;
}

bool is_quantizing(const OperatorOption& o) { return o.is_quantize() || o.is_requantize(); }

std::string list_text(const std::vector<uint64_t>& v) { return "[" + npu_utils::join_display(v, ", ") + "]"; }

// "input 'x'", by the model's name of it where the import gave one.
std::string input_text(const Graph& graph, TensorIndex input) {
  const std::string& name = graph.tensor(input).name();
  return name.empty() ? "graph input " + input.to_string() : "input '" + name + "'";
}

// Where the permutations came from, as the refusals name it.
std::string origin_text(const npu_compiler::compile::DfgCompileOptions& options) {
  return options.permute_input_origin.empty() ? "permute_input" : options.permute_input_origin;
}

// The report of `chain` (its layers, outermost first) with `layer` beneath them: the pass's own
// texts stay outermost, and the layer says which input and which setting.
npu_utils::ErrorReport beneath(const std::vector<std::string>& chain, const std::string& layer) {
  npu_utils::ErrorReport report(layer);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) report.add_context(*it);
  return report;
}

// Re-reads the quantizing consumers of a float or 8-bit unsigned input: every other reader would
// read the permuted tensor as if it kept the model's axis order, so it is refused.
void check_readers(const Graph& graph, TensorIndex input, const std::vector<OperatorIndex>& quantizing,
                   const npu_compiler::compile::DfgCompileOptions& options) {
  const std::string name = input_text(graph, input);
  const std::string origin = origin_text(options);
  // Nothing reads it, so nothing quantizes it: there are no readers to keep or not keep float.
  if (graph.consumers_of(input).empty()) {
    refuse_unread_input(options, name, graph.tensor(input).element_type().short_name());
  }
  // The import gives an input the graph also gives out by its dequantized codes; the input itself
  // as an output would come out permuted.
  if (std::find(graph.outputs().begin(), graph.outputs().end(), input) != graph.outputs().end()) {
    throw npu::Error(name + " (" + std::string(graph.tensor(input).element_type().short_name()) +
                     ") is also an output of the graph, which would give it permuted: " + origin +
                     " can permute only an input that its quantization alone reads: give it out by its dequantized "
                     "codes, or quantize without permute_input");
  }
  if (quantizing.empty()) {
    throw npu::Error(name + " (" + std::string(graph.tensor(input).element_type().short_name()) +
                     ") is not quantized to i8, so " + origin +
                     " cannot permute it: keep none of its readers float, or quantize without permute_input");
  }
  for (OperatorIndex c : graph.consumers_of(input)) {
    if (std::find(quantizing.begin(), quantizing.end(), c) != quantizing.end()) continue;
    const Operator& op = graph.operator_at(c);
    throw npu::Error(name + " is also read by " + std::string(op.option.variant_name()) + " '" + op.name +
                     "', which would see it permuted: " + origin +
                     " can permute only an input that its quantization alone reads: keep none of its readers float, "
                     "or quantize without permute_input");
  }
}

}  // namespace

void check_permutation_count(const npu_compiler::compile::DfgCompileOptions& options,
                             const std::vector<std::string>& inputs) {
  if (inputs.size() == options.permute_input.size()) return;
  throw beneath({"The number of arguments of permute_input, " + std::to_string(options.permute_input.size()) +
                 ", does not match that of inputs of the model, " + std::to_string(inputs.size()) + "."},
                origin_text(options) + " gives " + npu_utils::count_text(options.permute_input.size(), "permutation") +
                    " for the model's " + npu_utils::count_text(inputs.size(), "input") + " (" +
                    npu_utils::join_display(inputs, ", ") + "): give one per input, in the model's input order");
}

void refuse_unread_input(const npu_compiler::compile::DfgCompileOptions& options, const std::string& input,
                         std::string_view type) {
  throw npu::Error(input + " (" + std::string(type) + ") is read by no operator, so nothing quantizes it to i8 and " +
                   origin_text(options) +
                   " cannot permute it: remove the input from the model, or quantize without permute_input");
}

void permute_input(const npu_compiler::compile::DfgCompileOptions& options, Graph& graph) {
  std::vector<TensorIndex> inputs;
  for (TensorIndex t : graph.inputs()) {
    if (std::find(inputs.begin(), inputs.end(), t) == inputs.end()) inputs.push_back(t);
  }
  const std::string origin = origin_text(options);
  {
    std::vector<std::string> names;
    for (TensorIndex t : inputs) names.push_back(input_text(graph, t));
    check_permutation_count(options, names);
  }
  std::map<TensorIndex, std::vector<OperatorIndex>> quantizing;
  for (OperatorIndex i : graph.operator_indices()) {
    const OperatorOption& o = graph.operator_at(i).option;
    if (!is_quantizing(o)) continue;
    const TensorIndex in = o.first_input();
    if (std::find(inputs.begin(), inputs.end(), in) == inputs.end()) continue;
    if (graph.tensor(o.first_output()).element_type().kind() != ElementKind::Int8) continue;
    quantizing[in].push_back(i);
  }
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const TensorIndex x = inputs[n];
    const std::vector<uint64_t>& p = options.permute_input[n];
    const ElementKind kind = graph.tensor(x).element_type().kind();
    const std::string permuted = origin + " permutes " + input_text(graph, x) + " by " + list_text(p);
    const bool quantized_later = kind == ElementKind::Float32 || kind == ElementKind::Uint8;
    if (!quantized_later && kind != ElementKind::Int8) {
      throw beneath({"PermuteInput on " + std::string(graph.tensor(x).element_type().short_name()) +
                     " input is not implemented"},
                    permuted + ": only float, u8 and i8 inputs can be permuted, so quantize this model without "
                               "permute_input");
    }
    if (quantized_later) check_readers(graph, x, quantizing[x], options);
    Tensor& input = graph.tensor_mut(x);
    try {
      input.set_shape(input.shape().permute(p));
    } catch (const npu::Error&) {
      const std::size_t rank = input.shape().ndim();
      throw beneath(npu_utils::ErrorReport::from_current().chain(),
                    permuted + (p.size() == rank ? std::string()
                                                 : ": give a permutation of its " + std::to_string(rank) + " axes"));
    }
    input.set_source(TensorSource::none());
    // What feeds the graph a sample in the model's order puts it in this one; the sizes alone
    // cannot say whether an input was permuted.
    const auto position = std::find(graph.inputs().begin(), graph.inputs().end(), x) - graph.inputs().begin();
    graph.set_input_permutation(static_cast<std::size_t>(position), p);
    const std::vector<uint64_t> inv = inverse(p);
    if (quantized_later) {
      for (OperatorIndex c : quantizing[x]) {
        Operator copy = graph.operator_at(c);
        if (kind == ElementKind::Float32 && !copy.option.is_quantize()) throw npu::Error("f32 should be quantized to i8");
        if (kind == ElementKind::Uint8 && !copy.option.is_requantize()) {
          throw npu::Error("u8 should be requantized to i8");
        }
        const TensorIndex out = copy.option.first_output();
        Tensor t = Tensor::create(graph.tensor(x).shape(), graph.tensor(out).element_type(), npu_ir_common::Buffer());
        t.set_source(TensorSource::none());
        const TensorIndex ti = graph.try_add_tensor(std::move(t));
        graph.insert_operator(Operator(copy.name, npu_ir::op::Permute{ti, inv, out}));
        copy.option.set_first_output(ti);
        graph.insert_operator(std::move(copy));
      }
    } else {
      Tensor t = Tensor::create(graph.tensor(x).shape().permute(inv), graph.tensor(x).element_type(),
                                npu_ir_common::Buffer());
      t.set_source(TensorSource::none());
      const TensorIndex ti = graph.try_add_tensor(std::move(t));
      // Each call moves the first output place that names the input: a later place would give the
      // input in the permuted layout where the model gives it as it came.
      do {
        graph.replace_tensor_uses(x, ti);
      } while (std::find(graph.outputs().begin(), graph.outputs().end(), x) != graph.outputs().end());
      graph.insert_unnamed_operator(npu_ir::op::Permute{x, inv, ti});
    }
  }
  graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
