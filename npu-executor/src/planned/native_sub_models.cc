// One-node element-wise sub-models computed in place of their ONNX Runtime call (see
// native_sub_models.h).
// Steps aside wherever the call would meet the run differently (see native_sub_models.h).
#include "native_sub_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "../calculate_entry.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/kernels/operand_steps.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort_session.h"
#include "npu_utils/cpu_level.h"

namespace npu_executor_common::calculate::graph {

using npu_ir_common::Tensor;

namespace {

constexpr std::int32_t kFloat = 1;  // ONNX's float32 element

bool is_float_tensor(const npu_onnx::ValueInfoProto& v) {
  if (!v.type || !v.type->value) return false;
  const auto* t = std::get_if<npu_onnx::Tensor>(&*v.type->value);
  return t != nullptr && t->elem_type == kFloat;
}

// The model's graph when it is one node of the default domain over `inputs` graph inputs (in the
// graph's order, each another name) into its one output, with nothing else in it.
std::optional<npu_onnx::GraphProto> one_node_graph(std::span<const std::uint8_t> bytes, std::size_t inputs) {
  npu_onnx::ModelProto model;
  try {
    model = npu_onnx::ModelProto::decode(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!model.graph || !model.training_info.empty()) return std::nullopt;
  const npu_onnx::GraphProto& g = *model.graph;
  if (g.node.size() != 1 || g.input.size() != inputs || g.output.size() != 1 || !g.initializer.empty() ||
      !g.sparse_initializer.empty() || !g.value_info.empty())
    return std::nullopt;
  const npu_onnx::NodeProto& n = g.node.front();
  if (!n.domain.empty() && n.domain != "ai.onnx") return std::nullopt;
  if (n.input.size() != inputs || n.output.size() != 1 || n.output[0] != g.output[0].name) return std::nullopt;
  for (std::size_t i = 0; i < inputs; ++i) {
    if (n.input[i] != g.input[i].name || n.input[i] == n.output[0] || !is_float_tensor(g.input[i])) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j) {
      if (n.input[j] == n.input[i]) return std::nullopt;
    }
  }
  if (!is_float_tensor(g.output[0])) return std::nullopt;
  return std::move(*model.graph);
}

}  // namespace

std::optional<ElementwiseNode> elementwise_node(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = one_node_graph(bytes, 1);
  if (!graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *graph;
  const npu_onnx::NodeProto& n = g.node.front();
  // The output is made with the input's shape, whatever it declares: the same declared type keeps
  // the model plainly element-wise.
  if (!(*g.input[0].type == *g.output[0].type)) return std::nullopt;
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

bool is_matmul_node(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = one_node_graph(bytes, 2);
  return graph && graph->node.front().op_type == "MatMul" && graph->node.front().attribute.empty();
}

bool computes_as_library(const MatMulShape& shape) {
  // The GEMM takes a single row through a kernel of its own, and sums of more terms than its
  // panel depth in several passes (each added to the last); neither is the chain below.
  constexpr std::size_t kPanelDepth = 128;
  return shape.m >= 2 && shape.n >= 2 && shape.k >= 1 && shape.k <= kPanelDepth;
}

namespace {

// Row by row, each element's chain in k's order: c[i][.] starts at +0 and takes a[i][t] b[t][.]
// for t = 0, 1, ... in turn, one fused multiply-add each (a loop over the row that vectorizes).
[[gnu::always_inline]] inline void product_rows(const MatMulShape& shape, const float* a, const float* b, float* c) {
  const std::size_t m = shape.m, k = shape.k, n = shape.n;
  for (std::size_t p = 0; p < shape.batch; ++p) {
    const float* pa = a + p * m * k;
    const float* pb = b + p * k * n;
    float* pc = c + p * m * n;
    for (std::size_t i = 0; i < m; ++i) {
      float* row = pc + i * n;
      std::fill(row, row + n, 0.0f);
      for (std::size_t t = 0; t < k; ++t) {
        const float x = pa[i * k + t];
        const float* br = pb + t * n;
        for (std::size_t j = 0; j < n; ++j) row[j] = __builtin_fmaf(x, br[j], row[j]);
      }
    }
  }
}

// The same steps with the processor's fused instruction; elsewhere the library function gives
// the same correctly rounded results.
[[gnu::target("avx2,fma")]] void product_rows_fma(const MatMulShape& shape, const float* a, const float* b, float* c) {
  product_rows(shape, a, b, c);
}

void product_rows_portable(const MatMulShape& shape, const float* a, const float* b, float* c) {
  product_rows(shape, a, b, c);
}

}  // namespace

void compute_matmul(const MatMulShape& shape, std::span<const float> a, std::span<const float> b, std::span<float> c) {
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) {
    product_rows_fma(shape, a.data(), b.data(), c.data());
  } else {
    product_rows_portable(shape, a.data(), b.data(), c.data());
  }
}

struct NativeSubModels::Step {
  npu_ir::OperatorIndex op;
  npu_ir_common::Buffer model;                  // as planned, checked again by each run
  std::shared_ptr<const ModelSession> session;  // the call's own, for the sizes it binds
  std::optional<ElementwiseNode> node;          // none: the MatMul
};

NativeSubModels::NativeSubModels(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                                 OnnxRuntimeSessions& sessions)
    : native_(order.size(), false) {
  for (std::size_t step = 0; step < order.size(); ++step) {
    const npu_ir::OperatorOption& option = graph.operator_at(order[step]).option;
    const auto* o = option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || option.clipping() != nullptr || o->inputs.empty() || o->inputs.size() > 2 ||
        o->outputs.size() != 1 || !graph.tensors().contains(o->model))
      continue;
    // Two inputs are fed position by position only when they are two tensors.
    if (o->inputs.size() == 2 && o->inputs[0] == o->inputs[1]) continue;
    const Tensor& model = graph.tensors().try_get(o->model);
    if (!model.has_data()) continue;
    std::optional<ElementwiseNode> node;
    if (o->inputs.size() == 1) {
      node = elementwise_node(model.buffer().as_bytes());
      if (!node) continue;
    } else if (!is_matmul_node(model.buffer().as_bytes())) {
      continue;
    }
    try {
      // The library must take the model as it is, or the call's failure is the step's result.
      std::shared_ptr<const ModelSession> session = sessions.session(model.buffer().as_bytes());
      const npu_onnx::ort::SessionFacts& facts = session_facts(*session);
      if (facts.inputs.size() != o->inputs.size() || facts.output_names.size() != 1) continue;
      bool floats = true;
      for (const auto& in : facts.inputs) floats &= in.is_tensor && in.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
      if (!floats) continue;
      index_.resize(order.size(), -1);
      index_[step] = static_cast<std::int32_t>(steps_.size());
      steps_.push_back({order[step], model.buffer(), std::move(session), node});
      native_[step] = true;
    } catch (const std::exception&) {
    }
  }
}

NativeSubModels::~NativeSubModels() = default;

namespace {

// The sizes the call binds the input at `position` with (and so computes with), all known.
std::optional<std::vector<std::uint64_t>> bound_input(const ModelSession& session, std::size_t position,
                                                      const Tensor& x) {
  const std::optional<std::vector<std::int64_t>> bound = bound_sizes(session, position, x.shape());
  if (!bound) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  for (std::int64_t d : *bound) {
    if (d < 0) return std::nullopt;
    sizes.push_back(static_cast<std::uint64_t>(d));
  }
  return sizes;
}

std::uint64_t count_of(std::span<const std::uint64_t> sizes) {
  std::uint64_t count = 1;
  for (std::uint64_t s : sizes) count *= s;
  return count;
}

// The floats of a ready input of exactly `count` elements, read in place when aligned.
std::optional<std::span<const float>> floats_of(const Tensor& x, std::uint64_t count, std::vector<float>& copy) {
  const std::span<const std::uint8_t> bytes = x.buffer().as_bytes();
  if (bytes.size() != count * sizeof(float)) return std::nullopt;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0)
    return std::span<const float>(reinterpret_cast<const float*>(bytes.data()), count);
  copy.resize(count);
  if (count != 0) std::memcpy(copy.data(), bytes.data(), bytes.size());
  return std::span<const float>(copy);
}

// The call's one output as its tensor takes it: checked on a copy first, so that nothing is
// installed unless it fits.
bool install_output(npu_ir_common::TensorMap& tensors, const npu_ir::op::OnnxRuntime& o, std::vector<float> values,
                    const std::vector<std::uint64_t>& sizes) {
  const npu_ir_common::TensorShape shape = npu_ir_common::TensorShape::unlabeled_from_sizes(sizes);
  std::vector<npu_ir_common::Buffer> buffers;
  buffers.push_back(npu_ir_common::Storage::from_vec(std::move(values)));
  std::vector<kernels::SubModelOutput> out =
      kernels::collect_sub_model_outputs(tensors, o.outputs, std::move(buffers), std::span(&shape, 1));
  if (out.size() != 1) return false;
  const auto install = [&](Tensor& t) {
    if (out[0].new_shape && t.shape().is_dynamic()) t.set_shape(kernels::determined_shape_of(*out[0].new_shape));
    t.set_buffer_unchecked(out[0].buffer);
    t.verify();
  };
  Tensor probe = tensors.try_get(out[0].index);
  install(probe);
  install(tensors.try_get_mut(out[0].index));
  return true;
}

}  // namespace

bool NativeSubModels::compute(std::size_t step, npu_ir::Graph& graph) const {
  if (step >= index_.size() || index_[step] < 0) return false;
  const Step& s = steps_[static_cast<std::size_t>(index_[step])];
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  try {
    const auto* o = graph.operator_at(s.op).option.get_if<npu_ir::op::OnnxRuntime>();
    const std::size_t inputs = s.node ? 1 : 2;
    if (o == nullptr || o->inputs.size() != inputs || o->outputs.size() != 1 ||
        !(tensors.try_get(o->model).buffer() == s.model))
      return false;
    std::vector<std::vector<std::uint64_t>> sizes;
    for (std::size_t i = 0; i < inputs; ++i) {
      const Tensor& x = tensors.try_get(o->inputs[i]);
      if (!entry::is_ready(x)) return false;
      std::optional<std::vector<std::uint64_t>> bound = bound_input(*s.session, i, x);
      if (!bound) return false;
      sizes.push_back(std::move(*bound));
    }
    if (s.node) {
      std::vector<float> copy;
      const std::optional<std::span<const float>> in = floats_of(tensors.try_get(o->inputs[0]), count_of(sizes[0]), copy);
      if (!in) return false;
      std::vector<float> values(in->size());
      compute_elementwise(*s.node, *in, values);
      return install_output(tensors, *o, std::move(values), sizes[0]);
    }
    // Equal leading dimensions only: broadcasting is left to the call.
    const std::vector<std::uint64_t>& da = sizes[0];
    const std::vector<std::uint64_t>& db = sizes[1];
    const std::size_t rank = da.size();
    if (rank < 2 || db.size() != rank || !std::equal(da.begin(), da.end() - 2, db.begin()) ||
        da[rank - 1] != db[rank - 2])
      return false;
    MatMulShape shape;
    shape.batch = static_cast<std::size_t>(count_of(std::span(da).first(rank - 2)));
    shape.m = static_cast<std::size_t>(da[rank - 2]);
    shape.k = static_cast<std::size_t>(da[rank - 1]);
    shape.n = static_cast<std::size_t>(db[rank - 1]);
    if (!computes_as_library(shape)) return false;
    std::vector<float> copy_a, copy_b;
    const std::optional<std::span<const float>> a = floats_of(tensors.try_get(o->inputs[0]), count_of(da), copy_a);
    const std::optional<std::span<const float>> b = floats_of(tensors.try_get(o->inputs[1]), count_of(db), copy_b);
    if (!a || !b) return false;
    // Of two NaN operands the library's instruction keeps one by its operand order, which the
    // loop need not share: NaN inputs keep the call. (Products of finite ones make only the
    // machine's one default NaN.)
    const auto has_nan = [](std::span<const float> v) { return std::ranges::any_of(v, [](float x) { return x != x; }); };
    if (has_nan(*a) || has_nan(*b)) return false;
    std::vector<std::uint64_t> out_sizes(da.begin(), da.end() - 1);
    out_sizes.push_back(shape.n);
    std::vector<float> values(shape.batch * shape.m * shape.n);
    compute_matmul(shape, *a, *b, values);
    return install_output(tensors, *o, std::move(values), out_sizes);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace npu_executor_common::calculate::graph
