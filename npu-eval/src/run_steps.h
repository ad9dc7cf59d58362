// What the evaluation's runs share: the hint an ONNX Runtime step's failure takes after
// --input-shape, a sample put into a graph, one calculation, samples run in flight on the pool,
// and the quantization that counts the tensors crossing between the NPU and the host.
#pragma once

#include <algorithm>
#include <atomic>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "npu_compiler/compile/options.h"
#include "npu_eval/host_run.h"
#include "npu_eval/interrupt.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_utils/error_report.h"
#include "npu_utils/parallel.h"
#include "values.h"

namespace npu_eval {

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

// The axes of the model's input `i` that graph input `i` holds in turn: the compile step's
// permutation of it (the compiler configuration's permute_input), where the graph's shape is the
// model's dims so permuted; empty where the graph takes the model's order.
inline std::vector<std::uint64_t> fed_permutation(std::size_t i, const std::vector<std::uint64_t>& sizes,
                                                  const std::vector<std::uint64_t>& dims) {
  if (sizes == dims) return {};
  const npu_compiler::compile::DfgCompileOptions options = npu_compiler::compile::DfgCompileOptions::from_config();
  if (i >= options.permute_input.size()) return {};
  const std::vector<std::uint64_t>& p = options.permute_input[i];
  if (p.size() != dims.size() || sizes.size() != dims.size()) return {};
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (p[k] >= dims.size() || sizes[k] != dims[p[k]]) return {};
  }
  return p;
}

// `values` in the order of `dims` put in the order of its axes `p` (numpy.transpose(values, p)).
inline std::vector<double> permuted(const std::vector<double>& values, const std::vector<std::uint64_t>& dims,
                                    const std::vector<std::uint64_t>& p) {
  std::vector<std::uint64_t> stride(dims.size(), 1);
  for (std::size_t k = dims.size(); k-- > 1;) stride[k - 1] = stride[k] * dims[k];
  std::vector<double> out(values.size());
  std::vector<std::uint64_t> index(p.size(), 0);
  for (double& v : out) {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k < p.size(); ++k) from += index[k] * stride[p[k]];
    v = values[from];
    for (std::size_t k = p.size(); k-- > 0;) {
      if (++index[k] < dims[p[k]]) break;
      index[k] = 0;
    }
  }
  return out;
}

// Puts the sample into the graph's inputs.
inline void feed(npu_ir::Graph& g, const FloatModel& model, const Sample& sample) {
  if (sample.size() != g.inputs().size() || sample.size() != model.inputs.size()) {
    throw npu::Error("expected " + std::to_string(g.inputs().size()) + " input(s) but got " +
                     std::to_string(sample.size()));
  }
  for (std::size_t i = 0; i < sample.size(); ++i) {
    npu_ir_common::Tensor& t = g.tensor_mut(g.inputs()[i]);
    // An input the compile step permuted takes the sample (in the model's order) permuted alike:
    // its bytes as they are would be read in the other order. Its sizes are read in place first, so
    // that an input in the model's order builds no list in a run.
    const std::optional<npu_executor_common::kernels::PlainSizes> plain = npu_executor_common::kernels::plain_sizes(t.shape());
    const std::vector<std::uint64_t> order =
        plain && std::ranges::equal(plain->span(), model.inputs[i].dims)
            ? std::vector<std::uint64_t>{}
            : fed_permutation(i, t.shape().sizes(), model.inputs[i].dims);
    // A float input takes the sample's bytes as they are; a quantized one its values quantized.
    if (order.empty() && t.element_type().kind() == npu_ir_common::ElementKind::Float32 &&
        sample[i].as_bytes().size() == t.byte_size()) {
      t.set_buffer(sample[i]);
      continue;
    }
    const std::vector<std::uint64_t> sizes = t.shape().sizes();
    std::vector<double> values = sample_values(sample[i], model.inputs[i].type);
    if (!order.empty() && values.size() == element_count(sizes)) values = permuted(values, model.inputs[i].dims, order);
    if (values.size() != element_count(sizes)) {
      throw npu::Error("sample " + std::to_string(i) + " has " + std::to_string(values.size()) +
                       " values for a graph input of shape " + dims_text(sizes));
    }
    t.set_f64_array(npu_utils::NdArray<double>::from_vec({sizes.begin(), sizes.end()}, std::move(values)));
  }
}

inline void calculate(const npu_executor_common::calculate::graph::Calculator& calculator, npu_ir::Graph& g,
               npu_executor_common::calculate::graph::Observer* observer,
               const HostRunner::Kept& kept = HostRunner::Kept::everything()) {
  if (observer) {
    calculator.calculate(g, *observer, kept);
  } else {
    calculator.calculate(g, kept);
  }
}

// Runs body(s) for every sample s < n, at most `lanes` at once on the pool, each lane taking the
// next sample when it is done with one. The body throws nothing. Once a stop is asked for
// (request_interrupt) no lane takes another sample, and Interrupted is thrown when the bodies
// under way are done: the samples' results are then not all there.
inline void run_in_flight(std::size_t n, std::size_t lanes, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  npu_utils::parallel::parallel_for(std::min(lanes, n), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t lane = b; lane < e; ++lane) {
      for (std::size_t s = next.fetch_add(1); s < n && !interrupt_requested(); s = next.fetch_add(1)) body(s);
    }
  });
  check_interrupt();
}

// quantize, counting in `crossings` (when given) the tensors that cross between the NPU and the host,
// and in `host_operators` the operators left on the host, both as the placement summary counts them.
// `keep`, when given, stands for the model's keep_float.
npu_ir::Graph quantize_counted(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                               std::vector<std::string>* placement, std::size_t* crossings,
                               const npu_ir::KeepFloat* keep = nullptr, std::size_t* host_operators = nullptr);

}  // namespace npu_eval
