// One-node element-wise sub-models computed in place of their ONNX Runtime call (see
// native_sub_models.h).
#include "native_sub_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "calculate_entry.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/kernels/operand_steps.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort_session.h"

namespace npu_executor_common::calculate::graph {

using npu_ir_common::Tensor;

namespace {

constexpr std::int32_t kFloat = 1;  // ONNX's float32 element

bool is_float_tensor(const npu_onnx::ValueInfoProto& v) {
  if (!v.type || !v.type->value) return false;
  const auto* t = std::get_if<npu_onnx::Tensor>(&*v.type->value);
  return t != nullptr && t->elem_type == kFloat;
}

}  // namespace

std::optional<ElementwiseNode> elementwise_node(std::span<const std::uint8_t> bytes) {
  npu_onnx::ModelProto model;
  try {
    model = npu_onnx::ModelProto::decode(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!model.graph || !model.training_info.empty()) return std::nullopt;
  const npu_onnx::GraphProto& g = *model.graph;
  if (g.node.size() != 1 || g.input.size() != 1 || g.output.size() != 1 || !g.initializer.empty() ||
      !g.sparse_initializer.empty() || !g.value_info.empty())
    return std::nullopt;
  const npu_onnx::NodeProto& n = g.node.front();
  if (!n.domain.empty() && n.domain != "ai.onnx") return std::nullopt;
  if (n.input.size() != 1 || n.output.size() != 1 || n.input[0] != g.input[0].name || n.output[0] != g.output[0].name ||
      n.input[0] == n.output[0])
    return std::nullopt;
  // The output is made with the input's shape, whatever it declares: the same declared type keeps
  // the model plainly element-wise.
  if (!is_float_tensor(g.input[0]) || !is_float_tensor(g.output[0]) || !(*g.input[0].type == *g.output[0].type))
    return std::nullopt;
  ElementwiseNode node;
  if (n.op_type == "HardSwish") {
    node.kind = ElementwiseNode::Kind::HardSwish;
    node.alpha = 1.0f / 6.0f;
    if (!n.attribute.empty()) return std::nullopt;
  } else if (n.op_type == "HardSigmoid") {
    node.kind = ElementwiseNode::Kind::HardSigmoid;
    bool alpha = false, beta = false;
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.type != npu_onnx::AttributeType::Float || !a.ref_attr_name.empty()) return std::nullopt;
      // With a NaN attribute, a NaN input's result would hang on the library's operand order:
      // a non-finite one is left to the call.
      if (!std::isfinite(a.f)) return std::nullopt;
      if (a.name == "alpha" && !alpha) {
        node.alpha = a.f;
        alpha = true;
      } else if (a.name == "beta" && !beta) {
        node.beta = a.f;
        beta = true;
      } else {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  return node;
}

namespace {
// ONNX Runtime's clamp: a NaN passes through (quieted by the product before it, its sign and
// payload kept), and a zero keeps its sign.
inline float clamp01(float v) {
  const float upper = 1.0f < v ? 1.0f : v;
  return upper < 0.0f ? 0.0f : upper;
}
}  // namespace

void compute_elementwise(const ElementwiseNode& node, std::span<const float> in, std::span<float> out) {
  const float alpha = node.alpha, beta = node.beta;
  const std::size_t n = std::min(in.size(), out.size());
  // The order ONNX Runtime gives: a rounded product, a rounded sum, then the clamp.
  if (node.kind == ElementwiseNode::Kind::HardSigmoid) {
    for (std::size_t i = 0; i < n; ++i) out[i] = clamp01(alpha * in[i] + beta);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float x = in[i];
      out[i] = x * clamp01(alpha * x + beta);
    }
  }
}

struct NativeSubModels::Step {
  npu_ir::OperatorIndex op;
  npu_ir_common::Buffer model;                  // as planned, checked again by each run
  std::shared_ptr<const ModelSession> session;  // the call's own, for the sizes it binds
  ElementwiseNode node;
};

NativeSubModels::NativeSubModels(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                                 OnnxRuntimeSessions& sessions)
    : native_(order.size(), false) {
  for (std::size_t step = 0; step < order.size(); ++step) {
    const npu_ir::OperatorOption& option = graph.operator_at(order[step]).option;
    const auto* o = option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || option.clipping() != nullptr || o->inputs.size() != 1 || o->outputs.size() != 1 ||
        !graph.tensors().contains(o->model))
      continue;
    const Tensor& model = graph.tensors().try_get(o->model);
    if (!model.has_data()) continue;
    const std::optional<ElementwiseNode> node = elementwise_node(model.buffer().as_bytes());
    if (!node) continue;
    try {
      // The library must take the model as it is, or the call's failure is the step's result.
      std::shared_ptr<const ModelSession> session = sessions.session(model.buffer().as_bytes());
      const npu_onnx::ort::SessionFacts& facts = session_facts(*session);
      if (facts.inputs.size() != 1 || !facts.inputs[0].is_tensor ||
          facts.inputs[0].element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || facts.output_names.size() != 1)
        continue;
      index_.resize(order.size(), -1);
      index_[step] = static_cast<std::int32_t>(steps_.size());
      steps_.push_back({order[step], model.buffer(), std::move(session), *node});
      native_[step] = true;
    } catch (const std::exception&) {
    }
  }
}

NativeSubModels::~NativeSubModels() = default;

bool NativeSubModels::compute(std::size_t step, npu_ir::Graph& graph) const {
  if (step >= index_.size() || index_[step] < 0) return false;
  const Step& s = steps_[static_cast<std::size_t>(index_[step])];
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  try {
    const auto* o = graph.operator_at(s.op).option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || o->inputs.size() != 1 || o->outputs.size() != 1 ||
        !(tensors.try_get(o->model).buffer() == s.model))
      return false;
    const Tensor& x = tensors.try_get(o->inputs[0]);
    if (!entry::is_ready(x)) return false;
    // The sizes the call binds the input with, and so gives the output.
    const std::optional<std::vector<std::int64_t>> bound = bound_sizes(*s.session, 0, x.shape());
    if (!bound) return false;
    std::vector<std::uint64_t> sizes;
    std::uint64_t count = 1;
    for (std::int64_t d : *bound) {
      if (d < 0) return false;
      sizes.push_back(static_cast<std::uint64_t>(d));
      count *= sizes.back();
    }
    const std::span<const std::uint8_t> bytes = x.buffer().as_bytes();
    if (bytes.size() != count * sizeof(float)) return false;
    std::vector<float> values(count);
    if (count != 0) std::memcpy(values.data(), bytes.data(), bytes.size());
    compute_elementwise(s.node, values, values);
    const npu_ir_common::TensorShape shape = npu_ir_common::TensorShape::unlabeled_from_sizes(sizes);
    std::vector<npu_ir_common::Buffer> buffers;
    buffers.push_back(npu_ir_common::Storage::from_vec(std::move(values)));
    std::vector<kernels::SubModelOutput> out =
        kernels::collect_sub_model_outputs(tensors, o->outputs, std::move(buffers), std::span(&shape, 1));
    if (out.size() != 1) return false;
    // Checked on a copy first, so that nothing is installed unless it fits.
    const auto install = [&](Tensor& t) {
      if (out[0].new_shape && t.shape().is_dynamic()) t.set_shape(kernels::determined_shape_of(*out[0].new_shape));
      t.set_buffer_unchecked(out[0].buffer);
      t.verify();
    };
    Tensor probe = tensors.try_get(out[0].index);
    install(probe);
    install(tensors.try_get_mut(out[0].index));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace npu_executor_common::calculate::graph
