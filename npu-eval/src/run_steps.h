// What the evaluation's runs share: the hint an ONNX Runtime step's failure takes after
// --input-shape, a sample put into a graph, one calculation, samples run in flight on the pool,
// and the quantization that counts the tensors crossing between the NPU and the host.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "npu_eval/host_run.h"
#include "npu_eval/interrupt.h"
#include "npu_eval/quantization.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_utils/count_text.h"
#include "npu_utils/error_report.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"
#include "npu_utils/permutation.h"
#include "values.h"

namespace npu_eval {

// An ONNX Runtime step: after --input-shape, a failure may come from dims the model cannot take
// (a front end that needs a longer sequence, say), which the failure's own text does not say.
template <class Step>
auto onnx_runtime_step(const FloatModel& model, const Step& step) -> decltype(step()) {
  // A node ONNX Runtime named by its own form of it, named as the model names it: the run had no
  // model at hand.
  if (!model.shapes_given) return with_nodes_named(model.proto, step);
  try {
    return with_nodes_named(model.proto, step);
  } catch (const npu::Error&) {
    const npu_utils::ErrorReport failure = npu_utils::ErrorReport::from_current();
    npu_utils::ErrorReport hinted{std::string(kShapesMayNotSuit)};
    for (auto layer = failure.chain().rbegin(); layer != failure.chain().rend(); ++layer) {
      // ONNX Runtime ends some of its texts in a line break.
      hinted.add_context(layer->substr(0, layer->find_last_not_of(" \n") + 1));
    }
    throw hinted;
  }
}

// The refusal of a model whose input or output `name` (of `dims`, `count` values) is not the
// graph's `what` at `position` (of shape `sizes`): the graph was quantized from another model, or
// from this one shaped otherwise.
inline npu::Error not_the_graphs(std::string_view what, const std::string& name, const std::vector<std::uint64_t>& dims,
                                 std::uint64_t count, std::size_t position, const std::vector<std::uint64_t>& sizes) {
  return npu::Error(std::string(what) + " " + quoted_name(name) + " " + dims_text(dims) + " of the model has " +
                    npu_utils::count_text(count, "value") + ", where the quantized graph's " + std::string(what) + " " +
                    std::to_string(position) + " has the shape " + dims_text(sizes) + ": give the model the graph "
                    "was quantized from, with the input shapes it was quantized with (input_shapes, --input-shape)");
}

// Puts the sample into the graph's inputs. An input the compile step permuted
// (Graph::input_permutation) takes the sample, in the model's order, permuted alike: its bytes as
// they are would be read in the other order.
inline void feed(npu_ir::Graph& g, const FloatModel& model, const Sample& sample) {
  if (sample.size() != g.inputs().size() || sample.size() != model.inputs.size()) {
    throw npu::Error("expected " + std::to_string(g.inputs().size()) + " input(s) but got " +
                     std::to_string(sample.size()));
  }
  for (std::size_t i = 0; i < sample.size(); ++i) {
    npu_ir_common::Tensor& t = g.tensor_mut(g.inputs()[i]);
    const std::vector<std::uint64_t>& order = g.input_permutation(i);
    // The identity permutation leaves the bytes where they are.
    const bool model_order = std::ranges::equal(order, std::views::iota(std::uint64_t{0}, std::uint64_t{order.size()}));
    // A float input takes the sample's bytes as they are; a quantized one its values quantized.
    if (model_order && t.element_type().kind() == npu_ir_common::ElementKind::Float32 &&
        sample[i].as_bytes().size() == t.byte_size()) {
      t.set_buffer(sample[i]);
      continue;
    }
    const std::vector<std::uint64_t> sizes = t.shape().sizes();
    std::vector<double> values = sample_values(sample[i], model.inputs[i].type);
    // An 8-bit input of a quantized model holds codes, which stand for values on the input's own grid:
    // quantized as numbers, code 100 of scale 0.02 became the value 100, saturated.
    const ArrayType type = model.inputs[i].type;
    if ((type == ArrayType::Int8 || type == ArrayType::Uint8) && t.element_type().is_quantized()) {
      const std::vector<double> scales = t.element_type().scales();
      const std::vector<std::int32_t> zeros = t.element_type().zero_points();
      if (scales.size() == 1 && zeros.size() == 1) {
        for (double& v : values) v = (v - zeros[0]) * scales[0];
      }
    }
    const std::vector<std::uint64_t>& dims = model.inputs[i].dims;
    if (!model_order && values.size() == element_count(dims)) {
      const bool fits = order.size() == dims.size() && npu_utils::is_permutation(order) &&
                        npu_utils::apply_permutation(dims, order) == sizes;
      if (!fits) {
        throw npu::Error("input '" + model.inputs[i].name + "' " + dims_text(dims) + " permuted by " +
                         dims_text(order) + " is not the graph's input " + std::to_string(i) + " of shape " +
                         dims_text(sizes) + ": give the model the graph was quantized from");
      }
      values = npu_utils::NdView<const double>(values.data(), dims).permuted(order).to_vec();
    }
    if (values.size() != element_count(sizes)) {
      // The sample suits the model (checked against its inputs), so the model is not the graph's.
      throw not_the_graphs("input", model.inputs[i].name, dims, values.size(), i, sizes);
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
// `keep`, when given, stands for the model's keep_float; `known` as quantize_keeping_unranged's, of
// these ranges.
npu_ir::Graph quantize_counted(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                               std::vector<std::string>* placement, std::size_t* crossings,
                               const npu_ir::KeepFloat* keep = nullptr, std::size_t* host_operators = nullptr,
                               UnrangedKeeps* known = nullptr);

// The types our ONNX Runtime layer hands over in and out of a call (those it passes by value), in
// their order.
const std::vector<npu_onnx::DataType>& ort_passed_types();

}  // namespace npu_eval
