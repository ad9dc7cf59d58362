// fold_constants: operators whose inputs all hold data are computed on the host, in producer
// order, so that whole constant chains fold in one run.
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"

#include <algorithm>
#include <string>

#include "npu_ir/operator_core.h"
#include "npu_onnx/ort_session.h"
#include "npu_utils/log.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

namespace ort = npu_onnx::ort;
constexpr std::string_view kTarget = "npu_compiler::dfg::reifier::optimizer::fold_constants";

// Runs an OnnxRuntime operator's model on its inputs; returns one buffer per model output. The
// session is built anew and released on return, so nothing stays cached between operators.
std::vector<npu_ir_common::Buffer> run_onnx_runtime(const Graph& graph, const npu_ir::op::OnnxRuntime& o) {
  const OrtApi& a = ort::api();
  ort::Env env("", ORT_LOGGING_LEVEL_WARNING);
  ort::check(a.DisableTelemetryEvents(env.get()));
  OrtSessionOptions* raw_options = nullptr;
  ort::check(a.CreateSessionOptions(&raw_options));
  ort::UniqueSessionOptions options(raw_options);
  // One small node per session: a thread pool gains nothing here, while starting and joining one
  // for every folded operator took most of the pass's time.
  ort::check(a.SetIntraOpNumThreads(options.get(), 1));
  ort::check(a.SetInterOpNumThreads(options.get(), 1));
  std::span<const uint8_t> bytes = graph.tensor(o.model).buffer().as_bytes();
  OrtSession* raw_session = nullptr;
  ort::check(a.CreateSessionFromArray(env.get(), bytes.data(), bytes.size(), options.get(), &raw_session));
  ort::UniqueSession session(raw_session);

  std::vector<std::size_t> positions = ort::required_input_positions(session.get());
  std::vector<const npu_ir_common::Buffer*> buffers;
  std::vector<const npu_ir_common::TensorShape*> shapes;
  for (TensorIndex t : o.inputs) {
    buffers.push_back(&graph.tensor(t).buffer());
    shapes.push_back(&graph.tensor(t).shape());
  }
  if (positions.size() != buffers.size()) {
    throw npu::Error("the model of OnnxRuntime " + o.name + " takes " + std::to_string(positions.size()) +
                     " inputs, the operator has " + std::to_string(buffers.size()));
  }
  ort::SessionOutputs out =
      ort::run_onnx_session(session.get(), positions, buffers, std::span<const npu_ir_common::TensorShape* const>(shapes));
  return std::move(out.buffers);
}

// Computes one operator whose inputs all hold data and stores its results in its outputs. Kinds
// without a host evaluation here are refused; the caller leaves them unfolded.
void calculate_operator(OperatorIndex index, Graph& graph) {
  const Operator& op = graph.operator_at(index);
  for (TensorIndex t : op.option.inputs()) {
    if (!is_constant(graph, t)) {
      throw npu::Error("operator inputs are not ready. OperatorOption: " + std::string(op.option.variant_name()) +
                       ", TensorIndex: " + t.to_string());
    }
  }
  // A graph output must stay computed by the graph: one that held data would no longer be an
  // output the graph produces (the whole-graph check refuses it).
  for (TensorIndex t : op.option.outputs()) {
    if (std::find(graph.outputs().begin(), graph.outputs().end(), t) != graph.outputs().end()) {
      throw npu::Error("output tensor " + t.to_string() + " is a graph output");
    }
  }
  const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>();
  if (o == nullptr) throw npu::Error(std::string(op.option.variant_name()) + " is not computed on the host yet");
  std::vector<npu_ir_common::Buffer> results = run_onnx_runtime(graph, *o);
  if (results.size() != o->outputs.size()) {
    throw npu::Error("the model of OnnxRuntime " + o->name + " gave " + std::to_string(results.size()) +
                     " outputs, the operator has " + std::to_string(o->outputs.size()));
  }
  // Every result is checked against its tensor before any is stored: a failed operator leaves
  // no partial results behind.
  std::vector<npu_ir_common::Tensor> filled;
  for (std::size_t i = 0; i < results.size(); ++i) {
    npu_ir_common::Tensor t = graph.tensor(o->outputs[i]);
    t.set_buffer(std::move(results[i]));
    filled.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < filled.size(); ++i) graph.tensor_mut(o->outputs[i]) = std::move(filled[i]);
}

}  // namespace

void fold_constants(PassSettings settings, Graph& graph) {
  auto view = graph.operator_graph();
  for (std::size_t n : view.topological_order()) {
    OperatorIndex index = view.nodes[n];
    try {
      calculate_operator(index, graph);
    } catch (const std::exception& e) {
      NPU_DEBUG(kTarget, "operator#" + std::to_string(index.index()) + " not folded: " + e.what());
    }
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
