// One-node sub-models computed in place of their ONNX Runtime call (see native_sub_models.h).
// Steps aside wherever the call would meet the run differently (see native_sub_models.h).
#include "native_sub_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <string>
#include <string_view>
#include <type_traits>

#include "../calculate_entry.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_alu/shape.h"
#include "npu_executor_common/kernels/operand_steps.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/ort_session.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/nan_scan.h"
#include "planned_output.h"

namespace npu_executor_common::calculate::graph {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

namespace {

constexpr std::int32_t kFloat = 1;  // ONNX's float32 element
constexpr std::int32_t kBool = 9;   // and its boolean, one byte of 0 or 1

const npu_onnx::Tensor* tensor_type(const npu_onnx::ValueInfoProto& v) {
  if (!v.type || !v.type->value) return nullptr;
  return std::get_if<npu_onnx::Tensor>(&*v.type->value);
}

bool is_tensor_of(const npu_onnx::ValueInfoProto& v, std::int32_t element) {
  const npu_onnx::Tensor* t = tensor_type(v);
  return t != nullptr && t->elem_type == element;
}

bool same_type(const npu_onnx::ValueInfoProto& a, const npu_onnx::ValueInfoProto& b) {
  return a.type && b.type && *a.type == *b.type;
}

std::uint64_t count_of(std::span<const std::uint64_t> sizes) {
  std::uint64_t count = 1;
  for (std::uint64_t s : sizes) count *= s;
  return count;
}


std::optional<std::size_t> input_named(const npu_onnx::GraphProto& g, const std::string& name) {
  for (std::size_t i = 0; i < g.input.size(); ++i) {
    if (g.input[i].name == name) return i;
  }
  return std::nullopt;
}

// The model's graph when it is one node of the default domain writing the graph's one output,
// with nothing beside it but the graph's inputs and initializers, each name given once (an
// initializer named like an input would be that input's default, not a constant).
std::optional<npu_onnx::GraphProto> one_node_graph(std::span<const std::uint8_t> bytes) {
  npu_onnx::ModelProto model;
  try {
    model = npu_onnx::ModelProto::decode(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!model.graph || !model.training_info.empty()) return std::nullopt;
  const npu_onnx::GraphProto& g = *model.graph;
  if (g.node.size() != 1 || g.output.size() != 1 || !g.sparse_initializer.empty() || !g.value_info.empty())
    return std::nullopt;
  const npu_onnx::NodeProto& n = g.node.front();
  if (!npu_onnx::is_default_domain(n.domain) || n.output.size() != 1 || n.output[0] != g.output[0].name) return std::nullopt;
  std::vector<std::string_view> names = {g.output[0].name};
  for (const auto& v : g.input) names.push_back(v.name);
  for (const auto& t : g.initializer) names.push_back(t.name);
  std::ranges::sort(names);
  if (std::ranges::adjacent_find(names) != names.end()) return std::nullopt;
  return std::move(*model.graph);
}

// The graph with exactly `inputs` float32 inputs, all fed to its node in their order, and no
// initializer.
std::optional<npu_onnx::GraphProto> float_node_graph(std::span<const std::uint8_t> bytes, std::size_t inputs) {
  std::optional<npu_onnx::GraphProto> graph = one_node_graph(bytes);
  if (!graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *graph;
  const npu_onnx::NodeProto& n = g.node.front();
  if (g.input.size() != inputs || !g.initializer.empty() || n.input.size() != inputs ||
      !is_tensor_of(g.output[0], kFloat))
    return std::nullopt;
  for (std::size_t i = 0; i < inputs; ++i) {
    if (n.input[i] != g.input[i].name || !is_tensor_of(g.input[i], kFloat)) return std::nullopt;
  }
  return graph;
}

// A float32 initializer of the graph holding one value in place, every dimension 1.
struct Constant {
  float value = 0.0f;
  std::size_t rank = 0;
};
std::optional<Constant> scalar_constant(const npu_onnx::GraphProto& g, const std::string& name) {
  for (const npu_onnx::TensorProto& t : g.initializer) {
    if (t.name != name) continue;
    if (t.data_type != kFloat || t.segment || !t.external_data.empty() ||
        t.data_location != npu_onnx::DataLocation::Default ||
        !std::ranges::all_of(t.dims, [](std::int64_t d) { return d == 1; }))
      return std::nullopt;
    Constant c{0.0f, t.dims.size()};
    if (t.raw_data.empty() && t.float_data.size() == 1) {
      c.value = t.float_data[0];
    } else if (t.float_data.empty() && t.raw_data.size() == sizeof(float)) {
      std::memcpy(&c.value, t.raw_data.data(), sizeof(float));  // little-endian, as the host
    } else {
      return std::nullopt;
    }
    // Of two NaN operands the library's instruction keeps one by its operand order, which the
    // loop need not share: a NaN constant is left to the call.
    if (std::isnan(c.value)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

struct OpName {
  std::string_view name;
  ScalarOp::Kind kind;
};
constexpr std::array<OpName, 10> kScalarOps = {{{"Identity", ScalarOp::Kind::Identity},
                                                {"Add", ScalarOp::Kind::Add},
                                                {"Sub", ScalarOp::Kind::Sub},
                                                {"Mul", ScalarOp::Kind::Mul},
                                                {"Div", ScalarOp::Kind::Div},
                                                {"Equal", ScalarOp::Kind::Equal},
                                                {"Greater", ScalarOp::Kind::Greater},
                                                {"GreaterOrEqual", ScalarOp::Kind::GreaterOrEqual},
                                                {"Less", ScalarOp::Kind::Less},
                                                {"LessOrEqual", ScalarOp::Kind::LessOrEqual}}};

// The node as an operation of one float32 input of `g` (alone, for Identity, or with one of g's
// scalar constants), or nothing.
std::optional<ScalarOp> scalar_op(const npu_onnx::NodeProto& n, const npu_onnx::GraphProto& g) {
  const auto named = std::ranges::find(kScalarOps, std::string_view(n.op_type), &OpName::name);
  if (named == kScalarOps.end() || !n.attribute.empty()) return std::nullopt;
  const auto tensor = [&](const std::string& name) -> std::optional<std::size_t> {
    const std::optional<std::size_t> p = input_named(g, name);
    return p && is_tensor_of(g.input[*p], kFloat) ? p : std::nullopt;
  };
  ScalarOp op;
  op.kind = named->kind;
  if (op.kind == ScalarOp::Kind::Identity) {
    if (n.input.size() != 1) return std::nullopt;
    const std::optional<std::size_t> p = tensor(n.input[0]);
    if (!p) return std::nullopt;
    op.input = *p;
    return op;
  }
  if (n.input.size() != 2) return std::nullopt;
  for (std::size_t c = 0; c < 2; ++c) {
    const std::optional<Constant> k = scalar_constant(g, n.input[c]);
    const std::optional<std::size_t> p = tensor(n.input[1 - c]);
    if (!k || !p) continue;
    op.input = *p;
    op.constant = k->value;
    op.constant_rank = k->rank;
    op.constant_first = c == 0;
    return op;
  }
  return std::nullopt;
}

// An If branch that is one operation of the enclosing graph's values giving floats, declared (as
// the If's output is) with the type of its tensor.
std::optional<ScalarOp> branch_op(const npu_onnx::GraphProto& b, const npu_onnx::GraphProto& outer) {
  if (b.node.size() != 1 || b.output.size() != 1 || !b.input.empty() || !b.initializer.empty() ||
      !b.sparse_initializer.empty() || !b.value_info.empty())
    return std::nullopt;
  const npu_onnx::NodeProto& n = b.node.front();
  if (!npu_onnx::is_default_domain(n.domain) || n.output.size() != 1 || n.output[0] != b.output[0].name) return std::nullopt;
  // The branch's value hides no name of the enclosing graph.
  const std::string& made = n.output[0];
  if (made == outer.output[0].name || input_named(outer, made) ||
      std::ranges::any_of(outer.initializer, [&](const auto& t) { return t.name == made; }))
    return std::nullopt;
  const std::optional<ScalarOp> op = scalar_op(n, outer);
  if (!op || is_comparison(op->kind)) return std::nullopt;
  const npu_onnx::ValueInfoProto& tensor = outer.input[op->input];
  if (!same_type(b.output[0], tensor) || !same_type(outer.output[0], tensor)) return std::nullopt;
  return op;
}

}  // namespace

std::optional<ElementwiseNode> elementwise_node(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = float_node_graph(bytes, 1);
  if (!graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *graph;
  const npu_onnx::NodeProto& n = g.node.front();
  // The output is made with the input's shape, whatever it declares: the same declared type keeps
  // the model plainly element-wise.
  if (!same_type(g.input[0], g.output[0])) return std::nullopt;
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

constexpr std::int32_t kInt64 = 7;  // ONNX's int64 element

// A one-input kind ONNX defines element by element, and the float attributes it takes: whatever
// their values, each output element follows from the input element at its place alone.
struct PerElementKind {
  std::string_view op;
  std::array<std::string_view, 2> attributes;
};
constexpr PerElementKind kPerElementKinds[] = {
    {"Abs", {}}, {"Acos", {}}, {"Acosh", {}}, {"Asin", {}}, {"Asinh", {}}, {"Atan", {}}, {"Atanh", {}},
    {"Ceil", {}}, {"Cos", {}}, {"Cosh", {}}, {"Erf", {}}, {"Exp", {}}, {"Floor", {}}, {"HardSwish", {}},
    {"Identity", {}}, {"Log", {}}, {"Neg", {}}, {"Reciprocal", {}}, {"Relu", {}}, {"Round", {}},
    {"Sigmoid", {}}, {"Sign", {}}, {"Sin", {}}, {"Sinh", {}}, {"Softplus", {}}, {"Softsign", {}},
    {"Sqrt", {}}, {"Tan", {}}, {"Tanh", {}},
    {"Celu", {"alpha"}}, {"Elu", {"alpha"}}, {"LeakyRelu", {"alpha"}}, {"ThresholdedRelu", {"alpha"}},
    {"HardSigmoid", {"alpha", "beta"}}, {"Selu", {"alpha", "gamma"}}, {"Shrink", {"bias", "lambd"}},
    // Of one input, the variadic kinds give that input back.
    {"Max", {}}, {"Mean", {}}, {"Min", {}}, {"Sum", {}},
};

// Whether the node is one of those kinds, of the default domain, reading one value into one,
// with none but its kind's float attributes (each once, none a reference to a function's).
bool per_element_node(const npu_onnx::NodeProto& n) {
  if (!npu_onnx::is_default_domain(n.domain) || n.input.size() != 1 || n.input[0].empty() || n.output.size() != 1 || n.output[0].empty())
    return false;
  const auto* kind = std::ranges::find(kPerElementKinds, std::string_view(n.op_type), &PerElementKind::op);
  if (kind == std::end(kPerElementKinds)) return false;
  std::array<bool, 2> given{};
  for (const npu_onnx::AttributeProto& a : n.attribute) {
    if (a.type != npu_onnx::AttributeType::Float || !a.ref_attr_name.empty()) return false;
    std::size_t k = 0;
    while (k < kind->attributes.size() && (kind->attributes[k].empty() || kind->attributes[k] != a.name)) ++k;
    if (k == kind->attributes.size() || given[k]) return false;
    given[k] = true;
  }
  return true;
}

// Whether two declared float32 tensors could be one shape: no rank or size given differently.
bool compatible_floats(const npu_onnx::ValueInfoProto& a, const npu_onnx::ValueInfoProto& b) {
  const npu_onnx::Tensor* x = tensor_type(a);
  const npu_onnx::Tensor* y = tensor_type(b);
  if (x == nullptr || y == nullptr || x->elem_type != kFloat || y->elem_type != kFloat) return false;
  if (!x->shape || !y->shape) return true;
  if (x->shape->dim.size() != y->shape->dim.size()) return false;
  for (std::size_t d = 0; d < x->shape->dim.size(); ++d) {
    const auto* p = x->shape->dim[d].value ? std::get_if<std::int64_t>(&*x->shape->dim[d].value) : nullptr;
    const auto* q = y->shape->dim[d].value ? std::get_if<std::int64_t>(&*y->shape->dim[d].value) : nullptr;
    if (p != nullptr && q != nullptr && *p != *q) return false;
  }
  return true;
}

// The one value of a tensor of the given ONNX element type (int64 or boolean) with every
// dimension 1, held in place or raw (little-endian, as the host), or nothing.
std::optional<std::int64_t> one_value(const npu_onnx::TensorProto& t, std::int32_t element) {
  if (t.data_type != element || t.segment || !t.external_data.empty() ||
      t.data_location != npu_onnx::DataLocation::Default || !std::ranges::all_of(t.dims, [](std::int64_t d) { return d == 1; }))
    return std::nullopt;
  if (element == kInt64) {
    if (t.raw_data.empty() && t.int64_data.size() == 1 && t.int32_data.empty()) return t.int64_data[0];
    if (t.int64_data.empty() && t.raw_data.size() == sizeof(std::int64_t)) {
      std::int64_t v = 0;
      std::memcpy(&v, t.raw_data.data(), sizeof v);
      return v;
    }
    return std::nullopt;
  }
  if (element != kBool) return std::nullopt;
  if (t.raw_data.empty() && t.int32_data.size() == 1 && t.int64_data.empty()) return t.int32_data[0];
  if (t.int32_data.empty() && t.raw_data.size() == 1) return t.raw_data[0];
  return std::nullopt;
}

std::optional<std::int64_t> one_initializer_value(const npu_onnx::GraphProto& g, const std::string& name,
                                                  std::int32_t element) {
  for (const npu_onnx::TensorProto& t : g.initializer)
    if (t.name == name) return one_value(t, element);
  return std::nullopt;
}

// Whether the node is a Constant of a boolean true (one element).
bool true_constant(const npu_onnx::NodeProto& n) {
  if (!npu_onnx::is_default_domain(n.domain) || n.op_type != "Constant" || !n.input.empty() || n.output.size() != 1 ||
      n.output[0].empty() || n.attribute.size() != 1)
    return false;
  const npu_onnx::AttributeProto& a = n.attribute.front();
  if (a.name != "value" || a.type != npu_onnx::AttributeType::Tensor || !a.t || !a.ref_attr_name.empty()) return false;
  const std::optional<std::int64_t> v = one_value(*a.t, kBool);
  return v && *v == 1;
}

// The element-wise nodes of a Loop's body that carries the state through them with its condition
// kept true (see per_element_model), or nothing.
std::optional<std::uint64_t> per_element_body(const npu_onnx::GraphProto& b) {
  if (b.input.size() != 3 || b.output.size() != 2 || !b.initializer.empty() || !b.sparse_initializer.empty())
    return std::nullopt;
  const npu_onnx::Tensor* condition = tensor_type(b.input[1]);
  if ((b.input[1].type && (condition == nullptr || condition->elem_type != kBool)) || !is_tensor_of(b.input[2], kFloat) ||
      !is_tensor_of(b.output[1], kFloat))
    return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& v : b.input) names.push_back(v.name);
  // The values known to hold the state's elements mapped one by one, and those known to be true.
  std::vector<std::string_view> state = {b.input[2].name}, truth = {b.input[1].name};
  const auto holds = [](const std::vector<std::string_view>& set, std::string_view name) {
    return std::ranges::find(set, name) != set.end();
  };
  std::uint64_t nodes = 0;
  for (const npu_onnx::NodeProto& n : b.node) {
    if (true_constant(n)) {
      truth.push_back(n.output[0]);
    } else if (per_element_node(n) && n.op_type == "Identity" && holds(truth, n.input[0])) {
      truth.push_back(n.output[0]);
    } else if (per_element_node(n) && holds(state, n.input[0])) {
      state.push_back(n.output[0]);
      ++nodes;
    } else {
      return std::nullopt;
    }
    names.push_back(n.output[0]);
  }
  // Each name given once: no value hides another.
  std::ranges::sort(names);
  if (std::ranges::adjacent_find(names) != names.end() || names.front().empty()) return std::nullopt;
  if (!holds(truth, b.output[0].name) || !holds(state, b.output[1].name)) return std::nullopt;
  return nodes;
}

// The bytes decode to a model that encodes back to as many: nothing in them the decoder skipped
// (a local function, say, which could give a node's kind another meaning).
bool only_known_fields(std::span<const std::uint8_t> bytes) {
  try {
    return npu_onnx::ModelProto::decode(bytes).encoded_len() == bytes.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<PerElementModel> per_element_model(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = one_node_graph(bytes);
  if (!graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *graph;
  const npu_onnx::NodeProto& n = g.node.front();
  if (g.input.size() != 1 || !compatible_floats(g.input[0], g.output[0])) return std::nullopt;
  if (n.op_type != "Loop") {
    if (!g.initializer.empty() || !per_element_node(n) || n.input[0] != g.input[0].name || !only_known_fields(bytes))
      return std::nullopt;
    return PerElementModel{};
  }
  // Loop(trips, condition, state): a constant count, a constant true condition or none.
  if (n.input.size() != 3 || n.output.size() != 1 || n.input[2] != g.input[0].name || n.attribute.size() != 1)
    return std::nullopt;
  const std::optional<std::int64_t> trips = one_initializer_value(g, n.input[0], kInt64);
  if (!trips || *trips < 0 || *trips > kMostTrips) return std::nullopt;
  std::size_t constants = 1;
  if (!n.input[1].empty()) {
    const std::optional<std::int64_t> condition = one_initializer_value(g, n.input[1], kBool);
    if (!condition || *condition != 1) return std::nullopt;
    ++constants;
  }
  if (g.initializer.size() != constants) return std::nullopt;
  const npu_onnx::AttributeProto& a = n.attribute.front();
  if (a.name != "body" || a.type != npu_onnx::AttributeType::Graph || !a.g || !a.ref_attr_name.empty())
    return std::nullopt;
  const std::optional<std::uint64_t> nodes = per_element_body(*a.g);
  if (!nodes || !only_known_fields(bytes)) return std::nullopt;
  return PerElementModel{static_cast<std::uint64_t>(*trips) * std::max<std::uint64_t>(*nodes, 1) + 1};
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
  const std::optional<npu_onnx::GraphProto> graph = float_node_graph(bytes, 2);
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
// for t = 0, 1, ... in turn, one fused multiply-add each (the library function: correctly
// rounded, as the processor's instruction is).
void product_rows_portable(const MatMulShape& shape, const float* a, const float* b, float* c) {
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

// Sixteen columns of four rows: eight independent chains, as many as keep both fused units busy
// (one chain a row waits on each multiply-add's latency); each element's chain is the one below.
[[gnu::target("avx2,fma")]] inline void four_rows_16(const float* ra, std::size_t k, const float* pb, std::size_t n,
                                                     float* row) {
  __m256 acc[8];
  for (__m256& v : acc) v = _mm256_setzero_ps();
  for (std::size_t t = 0; t < k; ++t) {
    const __m256 lo = _mm256_loadu_ps(pb + t * n), hi = _mm256_loadu_ps(pb + t * n + 8);
    for (std::size_t r = 0; r < 4; ++r) {
      const __m256 x = _mm256_broadcast_ss(ra + r * k + t);
      acc[2 * r] = _mm256_fmadd_ps(x, lo, acc[2 * r]);
      acc[2 * r + 1] = _mm256_fmadd_ps(x, hi, acc[2 * r + 1]);
    }
  }
  for (std::size_t r = 0; r < 4; ++r) {
    _mm256_storeu_ps(row + r * n, acc[2 * r]);
    _mm256_storeu_ps(row + r * n + 8, acc[2 * r + 1]);
  }
}

// The same chains with the processor's fused instruction, eight or sixteen columns of a row held
// in registers across the whole sum (each element still takes a[i][t] b[t][.] for t = 0, 1, ...
// from +0), the last few columns one by one; rows in fours where sixteen columns fit.
[[gnu::target("avx2,fma")]] void product_rows_fma(const MatMulShape& shape, const float* a, const float* b, float* c) {
  const std::size_t m = shape.m, k = shape.k, n = shape.n;
  for (std::size_t p = 0; p < shape.batch; ++p) {
    const float* pb = b + p * k * n;
    std::size_t i = 0;
    if (n >= 16) {
      for (; i + 4 <= m; i += 4) {
        const float* ra = a + (p * m + i) * k;
        float* row = c + (p * m + i) * n;
        std::size_t j = 0;
        for (; j + 16 <= n; j += 16) four_rows_16(ra, k, pb + j, n, row + j);
        for (std::size_t r = 0; r < 4; ++r) {
          for (std::size_t jj = j; jj + 8 <= n; jj += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (std::size_t t = 0; t < k; ++t)
              acc = _mm256_fmadd_ps(_mm256_broadcast_ss(ra + r * k + t), _mm256_loadu_ps(pb + t * n + jj), acc);
            _mm256_storeu_ps(row + r * n + jj, acc);
          }
          for (std::size_t jj = j + (n - j) / 8 * 8; jj < n; ++jj) {
            float acc = 0.0f;
            for (std::size_t t = 0; t < k; ++t) acc = __builtin_fmaf(ra[r * k + t], pb[t * n + jj], acc);
            row[r * n + jj] = acc;
          }
        }
      }
    }
    for (; i < m; ++i) {
      const float* ra = a + (p * m + i) * k;
      float* row = c + (p * m + i) * n;
      std::size_t j = 0;
      for (; j + 16 <= n; j += 16) {
        __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
        for (std::size_t t = 0; t < k; ++t) {
          const __m256 x = _mm256_broadcast_ss(ra + t);
          lo = _mm256_fmadd_ps(x, _mm256_loadu_ps(pb + t * n + j), lo);
          hi = _mm256_fmadd_ps(x, _mm256_loadu_ps(pb + t * n + j + 8), hi);
        }
        _mm256_storeu_ps(row + j, lo);
        _mm256_storeu_ps(row + j + 8, hi);
      }
      for (; j + 8 <= n; j += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t t = 0; t < k; ++t)
          acc = _mm256_fmadd_ps(_mm256_broadcast_ss(ra + t), _mm256_loadu_ps(pb + t * n + j), acc);
        _mm256_storeu_ps(row + j, acc);
      }
      for (; j < n; ++j) {
        float acc = 0.0f;
        for (std::size_t t = 0; t < k; ++t) acc = __builtin_fmaf(ra[t], pb[t * n + j], acc);
        row[j] = acc;
      }
    }
  }
}

}  // namespace

void compute_matmul(const MatMulShape& shape, std::span<const float> a, std::span<const float> b, std::span<float> c) {
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) {
    product_rows_fma(shape, a.data(), b.data(), c.data());
  } else {
    product_rows_portable(shape, a.data(), b.data(), c.data());
  }
}

bool is_comparison(ScalarOp::Kind kind) { return kind >= ScalarOp::Kind::Equal; }

namespace {
// One element of the operation, its operands in the node's order: one IEEE operation, rounded
// once (their unit is built without contraction), a NaN operand's payload kept.
template <ScalarOp::Kind K>
inline auto apply(float a, float b) {
  using Kind = ScalarOp::Kind;
  if constexpr (K == Kind::Add) return a + b;
  if constexpr (K == Kind::Sub) return a - b;
  if constexpr (K == Kind::Mul) return a * b;
  if constexpr (K == Kind::Div) return a / b;
  if constexpr (K == Kind::Equal) return std::uint8_t(a == b);
  if constexpr (K == Kind::Greater) return std::uint8_t(a > b);
  if constexpr (K == Kind::GreaterOrEqual) return std::uint8_t(a >= b);
  if constexpr (K == Kind::Less) return std::uint8_t(a < b);
  if constexpr (K == Kind::LessOrEqual) return std::uint8_t(a <= b);
}

template <ScalarOp::Kind K, class Out>
void apply_all(const ScalarOp& op, std::span<const float> in, std::span<Out> out) {
  const std::size_t n = std::min(in.size(), out.size());
  const float c = op.constant;
  if (op.constant_first) {
    for (std::size_t i = 0; i < n; ++i) out[i] = apply<K>(c, in[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = apply<K>(in[i], c);
  }
}

// The operation's loop where its elements are Out's; false for Identity and the other kinds.
template <class Out>
bool apply_kind(const ScalarOp& op, std::span<const float> in, std::span<Out> out) {
  using Kind = ScalarOp::Kind;
  const auto run = [&]<Kind K>() {
    if constexpr (std::is_same_v<decltype(apply<K>(0.0f, 0.0f)), Out>) {
      apply_all<K>(op, in, out);
      return true;
    } else {
      return false;
    }
  };
  switch (op.kind) {
    case Kind::Identity: return false;
    case Kind::Add: return run.template operator()<Kind::Add>();
    case Kind::Sub: return run.template operator()<Kind::Sub>();
    case Kind::Mul: return run.template operator()<Kind::Mul>();
    case Kind::Div: return run.template operator()<Kind::Div>();
    case Kind::Equal: return run.template operator()<Kind::Equal>();
    case Kind::Greater: return run.template operator()<Kind::Greater>();
    case Kind::GreaterOrEqual: return run.template operator()<Kind::GreaterOrEqual>();
    case Kind::Less: return run.template operator()<Kind::Less>();
    case Kind::LessOrEqual: return run.template operator()<Kind::LessOrEqual>();
  }
  return false;
}
}  // namespace

void compute_scalar_op(const ScalarOp& op, std::span<const float> in, std::span<float> out) {
  if (apply_kind(op, in, out)) return;
  // Identity (a comparison gives no floats): the elements as they are.
  const std::size_t n = std::min(in.size(), out.size());
  if (n != 0) std::memcpy(out.data(), in.data(), n * sizeof(float));
}

void compute_comparison(const ScalarOp& op, std::span<const float> in, std::span<std::uint8_t> out) {
  if (!apply_kind(op, in, out)) std::fill(out.begin(), out.end(), std::uint8_t{0});
}

std::optional<std::vector<std::uint64_t>> broadcast_sizes(std::span<const std::uint64_t> a,
                                                          std::span<const std::uint64_t> b) {
  const std::vector<std::uint64_t> shapes[] = {{a.begin(), a.end()}, {b.begin(), b.end()}};
  return npu_alu::broadcast_shapes(shapes);
}

namespace {

// One run of n output elements from operands stepping by one, or held (a broadcast element),
// where SA or SB is false.
template <ScalarOp::Kind K, bool SA, bool SB>
void binary_run_plain(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = apply<K>(a[SA ? i : 0], b[SB ? i : 0]);
}

// The same eight lanes at a time: each lane the one IEEE operation, its operands in the node's
// order (a NaN operand beside a number gives that NaN, quieted, either way).
template <ScalarOp::Kind K>
__attribute__((target("avx2"), always_inline)) inline __m256 apply8(__m256 x, __m256 y) {
  using Kind = ScalarOp::Kind;
  if constexpr (K == Kind::Add) return _mm256_add_ps(x, y);
  if constexpr (K == Kind::Sub) return _mm256_sub_ps(x, y);
  if constexpr (K == Kind::Mul) return _mm256_mul_ps(x, y);
  if constexpr (K == Kind::Div) return _mm256_div_ps(x, y);
}

template <ScalarOp::Kind K, bool SA, bool SB>
__attribute__((target("avx2"))) void binary_run_avx2(const float* a, const float* b, float* out, std::size_t n) {
  std::size_t i = 0;
  const __m256 held_a = _mm256_set1_ps(a[0]), held_b = _mm256_set1_ps(b[0]);
  for (; i + 8 <= n; i += 8) {
    const __m256 x = SA ? _mm256_loadu_ps(a + i) : held_a;
    const __m256 y = SB ? _mm256_loadu_ps(b + i) : held_b;
    _mm256_storeu_ps(out + i, apply8<K>(x, y));
  }
  binary_run_plain<K, SA, SB>(SA ? a + i : a, SB ? b + i : b, out + i, n - i);
}

// Whether two NaN operands meet in a run (steps as above).
bool nans_meet(const float* a, std::size_t sa, const float* b, std::size_t sb, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(a[i * sa]) && std::isnan(b[i * sb])) return true;
  return false;
}

// The axes of two operands aligned from the last, those of one output element dropped, and
// neighbours that broadcast alike merged: the squeeze-excite product [1, C, H, W] by
// [1, C, 1, 1] becomes C runs of H W. Each operand's step per axis is 0 where it broadcasts.
struct BroadcastWalk {
  std::vector<std::uint64_t> sizes, step_a, step_b;
  BroadcastWalk(std::span<const std::uint64_t> da, std::span<const std::uint64_t> db) {
    const std::size_t rank = std::max(da.size(), db.size());
    std::vector<std::pair<bool, bool>> broadcast;
    for (std::size_t d = 0; d < rank; ++d) {
      const std::uint64_t x = d + da.size() >= rank ? da[d + da.size() - rank] : 1;
      const std::uint64_t y = d + db.size() >= rank ? db[d + db.size() - rank] : 1;
      const std::uint64_t size = x == 1 ? y : x;
      if (size == 1) continue;
      const std::pair<bool, bool> form{x == 1, y == 1};
      if (!broadcast.empty() && broadcast.back() == form) {
        sizes.back() *= size;
      } else {
        sizes.push_back(size);
        broadcast.push_back(form);
      }
    }
    if (sizes.empty()) sizes.push_back(1), broadcast.emplace_back(false, false);
    const std::size_t n = sizes.size();
    step_a.resize(n);
    step_b.resize(n);
    for (std::uint64_t d = n, ea = 1, eb = 1; d-- > 0;) {
      step_a[d] = broadcast[d].first ? 0 : ea;
      step_b[d] = broadcast[d].second ? 0 : eb;
      if (!broadcast[d].first) ea *= sizes[d];
      if (!broadcast[d].second) eb *= sizes[d];
    }
  }
  // Calls run(a offset, b offset, out offset) for each innermost run of sizes.back() elements.
  template <class Run>
  void each_run(Run&& run) const {
    const std::size_t n = sizes.size();
    std::uint64_t rows = 1;
    for (std::size_t d = 0; d + 1 < n; ++d) rows *= sizes[d];
    std::vector<std::uint64_t> at(n, 0);  // the odometer over the outer axes
    std::uint64_t ia = 0, ib = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      run(ia, ib, r * sizes.back());
      for (std::size_t d = n - 1; d-- > 0;) {
        ia += step_a[d];
        ib += step_b[d];
        if (++at[d] < sizes[d]) break;
        ia -= step_a[d] * sizes[d];
        ib -= step_b[d] * sizes[d];
        at[d] = 0;
      }
    }
  }
};

template <ScalarOp::Kind K, bool SA, bool SB>
void binary_runs(const BroadcastWalk& walk, const float* a, const float* b, float* out) {
  const auto inner = static_cast<std::size_t>(walk.sizes.back());
  const bool vectors = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
  walk.each_run([&](std::uint64_t ia, std::uint64_t ib, std::uint64_t io) {
    (vectors ? binary_run_avx2<K, SA, SB> : binary_run_plain<K, SA, SB>)(a + ia, b + ib, out + io, inner);
  });
}

template <ScalarOp::Kind K>
void binary_all(const BroadcastWalk& walk, const float* a, const float* b, float* out) {
  const bool sa = walk.step_a.back() != 0, sb = walk.step_b.back() != 0;
  if (sa && sb) return binary_runs<K, true, true>(walk, a, b, out);
  if (sa) return binary_runs<K, true, false>(walk, a, b, out);
  if (sb) return binary_runs<K, false, true>(walk, a, b, out);
  binary_runs<K, false, false>(walk, a, b, out);
}

}  // namespace

bool compute_binary(const BinaryNode& node, std::span<const std::uint64_t> da, std::span<const float> a,
                    std::span<const std::uint64_t> db, std::span<const float> b, std::span<float> out) {
  using Kind = ScalarOp::Kind;
  const std::optional<std::vector<std::uint64_t>> sizes = broadcast_sizes(da, db);
  if (!sizes || count_of(*sizes) != out.size() || count_of(da) != a.size() || count_of(db) != b.size())
    return false;
  if (out.empty()) return true;
  const BroadcastWalk walk(da, db);
  switch (node.kind) {
    case Kind::Add: binary_all<Kind::Add>(walk, a.data(), b.data(), out.data()); break;
    case Kind::Sub: binary_all<Kind::Sub>(walk, a.data(), b.data(), out.data()); break;
    case Kind::Mul: binary_all<Kind::Mul>(walk, a.data(), b.data(), out.data()); break;
    case Kind::Div: binary_all<Kind::Div>(walk, a.data(), b.data(), out.data()); break;
    case Kind::Identity:
    case Kind::Equal:
    case Kind::Greater:
    case Kind::GreaterOrEqual:
    case Kind::Less:
    case Kind::LessOrEqual: return false;
  }
  // A NaN result may come of two NaN operands (rarely: a kept part's values are numbers): those
  // are looked for only then.
  if (!npu_utils::holds_nan(out)) return true;
  bool meet = false;
  const auto inner = static_cast<std::size_t>(walk.sizes.back());
  const std::size_t sa = walk.step_a.back() != 0, sb = walk.step_b.back() != 0;
  walk.each_run([&](std::uint64_t ia, std::uint64_t ib, std::uint64_t) {
    meet = meet || nans_meet(a.data() + ia, sa, b.data() + ib, sb, inner);
  });
  return !meet;
}

namespace {

// The float32 values of an initializer of `g` named `name`, in place or raw (little-endian, as the
// host), or nothing.
std::optional<std::vector<float>> float_initializer(const npu_onnx::GraphProto& g, const std::string& name) {
  for (const npu_onnx::TensorProto& t : g.initializer) {
    if (t.name != name) continue;
    if (t.data_type != kFloat || t.segment || !t.external_data.empty() ||
        t.data_location != npu_onnx::DataLocation::Default || t.dims.size() != 1 || t.dims[0] < 0)
      return std::nullopt;
    const auto count = static_cast<std::size_t>(t.dims[0]);
    if (t.raw_data.empty() && t.float_data.size() == count) return t.float_data;
    if (t.float_data.empty() && t.raw_data.size() == count * sizeof(float)) {
      std::vector<float> values(count);
      if (count != 0) std::memcpy(values.data(), t.raw_data.data(), t.raw_data.size());
      return values;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The default domain's opset of the model: Resize took its roi input and these coordinate modes
// at 11, and antialiasing and axes after 17.
bool resize_opset(const npu_onnx::ModelProto& m) {
  for (const npu_onnx::OperatorSetIdProto& o : m.opset_import)
    if (npu_onnx::is_default_domain(o.domain)) return o.version >= 11 && o.version <= 17;
  return false;
}

// The library's cubic coefficients of a fraction s, in floats.
std::array<float, 4> cubic_coefficients(float s, float a) {
  const float t = std::abs(s);
  return {((a * (t + 1) - 5 * a) * (t + 1) + 8 * a) * (t + 1) - 4 * a, ((a + 2) * t - (a + 3)) * t * t + 1,
          ((a + 2) * (1 - t) - (a + 3)) * (1 - t) * (1 - t) + 1,
          ((a * (2 - t) - 5 * a) * (2 - t) + 8 * a) * (2 - t) - 4 * a};
}

// The input coordinate of output index x along an axis of `in` values resized to `out` by `scale`.
float original_coordinate(CubicResizeNode::Coordinates mode, float x, float scale, float out, float in) {
  using C = CubicResizeNode::Coordinates;
  switch (mode) {
    case C::HalfPixel: return ((x + 0.5f) / scale) - 0.5f;
    case C::Asymmetric: return x / scale;
    case C::PytorchHalfPixel: return out > 1 ? (x + 0.5f) / scale - 0.5f : 0.0f;
    case C::AlignCorners: return out == 1 ? 0.0f : x * (in - 1) / (out - 1);
  }
  return 0.0f;
}

// Along one axis of `in` values resized to `out`: each output's four input indexes (clamped into
// the axis) and their coefficients.
struct CubicTaps {
  std::vector<std::array<std::uint64_t, 4>> at;
  std::vector<std::array<float, 4>> coefficients;
};
CubicTaps cubic_taps(const CubicResizeNode& node, float scale, std::uint64_t in, std::uint64_t out) {
  CubicTaps taps;
  taps.at.resize(out);
  taps.coefficients.resize(out);
  const auto last = static_cast<std::int64_t>(in) - 1;
  for (std::uint64_t o = 0; o < out; ++o) {
    const float x = scale == 1 ? static_cast<float>(o)
                               : original_coordinate(node.coordinates, static_cast<float>(o), scale,
                                                     static_cast<float>(out), static_cast<float>(in));
    const auto start = static_cast<std::int64_t>(std::floor(x));
    taps.coefficients[o] = cubic_coefficients(x - static_cast<float>(start), node.a);
    for (std::int64_t k = 0; k < 4; ++k)
      taps.at[o][static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(std::clamp<std::int64_t>(start - 1 + k, 0, last));
  }
  return taps;
}

}  // namespace

std::optional<CubicResizeNode> cubic_resize_node(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = one_node_graph(bytes);
  if (!graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *graph;
  const npu_onnx::NodeProto& n = g.node.front();
  if (n.op_type != "Resize" || g.input.size() != 1 || n.input.size() != 3 || n.input[0] != g.input[0].name ||
      !is_tensor_of(g.input[0], kFloat) || !is_tensor_of(g.output[0], kFloat))
    return std::nullopt;
  if (!resize_opset(npu_onnx::ModelProto::decode(bytes))) return std::nullopt;
  // The roi is read only by a mode not taken here: a float initializer or none.
  if (!n.input[1].empty() && !float_initializer(g, n.input[1])) return std::nullopt;
  const std::optional<std::vector<float>> scales = float_initializer(g, n.input[2]);
  if (!scales || scales->size() != 4 || (*scales)[0] != 1.0f || (*scales)[1] != 1.0f) return std::nullopt;
  CubicResizeNode node;
  node.scale_h = (*scales)[2];
  node.scale_w = (*scales)[3];
  if (!(node.scale_h >= 1.0f && node.scale_w >= 1.0f && std::isfinite(node.scale_h) && std::isfinite(node.scale_w)))
    return std::nullopt;
  bool cubic = false;
  std::vector<std::string_view> seen;
  for (const npu_onnx::AttributeProto& a : n.attribute) {
    if (!a.ref_attr_name.empty() || std::ranges::find(seen, a.name) != seen.end()) return std::nullopt;
    seen.push_back(a.name);
    const std::string_view text(reinterpret_cast<const char*>(a.s.data()), a.s.size());
    if (a.name == "mode" && a.type == npu_onnx::AttributeType::String) {
      cubic = text == "cubic";
    } else if (a.name == "coordinate_transformation_mode" && a.type == npu_onnx::AttributeType::String) {
      using C = CubicResizeNode::Coordinates;
      if (text == "half_pixel") node.coordinates = C::HalfPixel;
      else if (text == "asymmetric") node.coordinates = C::Asymmetric;
      else if (text == "pytorch_half_pixel") node.coordinates = C::PytorchHalfPixel;
      else if (text == "align_corners") node.coordinates = C::AlignCorners;
      else return std::nullopt;
    } else if (a.name == "cubic_coeff_a" && a.type == npu_onnx::AttributeType::Float && std::isfinite(a.f)) {
      node.a = a.f;
    } else if (a.name == "exclude_outside" && a.type == npu_onnx::AttributeType::Int) {
      if (a.i != 0) return std::nullopt;
    } else if (!((a.name == "extrapolation_value" && a.type == npu_onnx::AttributeType::Float) ||
                 (a.name == "nearest_mode" && a.type == npu_onnx::AttributeType::String))) {
      return std::nullopt;
    }
  }
  if (!cubic) return std::nullopt;
  return node;
}

std::array<std::uint64_t, 4> cubic_resize_sizes(const CubicResizeNode& node, std::span<const std::uint64_t, 4> in) {
  // A size past 2^62 (which no buffer holds) as 2^62, so that the conversion stays defined.
  constexpr float kMost = 0x1p62f;
  const auto scaled = [&](float scale, std::uint64_t d) {
    const float size = scale * static_cast<float>(d);
    return size < kMost ? static_cast<std::uint64_t>(size) : static_cast<std::uint64_t>(kMost);
  };
  return {in[0], in[1], scaled(node.scale_h, in[2]), scaled(node.scale_w, in[3])};
}

void compute_cubic_resize(const CubicResizeNode& node, std::span<const std::uint64_t, 4> sizes, std::span<const float> in,
                          std::span<float> out) {
  const std::array<std::uint64_t, 4> to = cubic_resize_sizes(node, sizes);
  const std::uint64_t h = sizes[2], w = sizes[3], oh = to[2], ow = to[3];
  if (h == 0 || w == 0 || oh == 0 || ow == 0) return;
  // Output sizes equal to the input's, whatever the scales: the library copies the input (an
  // axis of equal sizes beside a resized one is interpolated as any other).
  if (oh == h && ow == w) {
    const std::size_t n = std::min(in.size(), out.size());
    if (n != 0) std::memcpy(out.data(), in.data(), n * sizeof(float));
    return;
  }
  const CubicTaps rows = cubic_taps(node, node.scale_h, h, oh), columns = cubic_taps(node, node.scale_w, w, ow);
  // Each input row along the row at every output column (the same for every output row that
  // reads it), then the four rows of each output row.
  std::vector<float> along(h * ow);
  for (std::uint64_t plane = 0; plane < sizes[0] * sizes[1]; ++plane) {
    const float* x = in.data() + plane * h * w;
    for (std::uint64_t r = 0; r < h; ++r) {
      const float* row = x + r * w;
      float* a = along.data() + r * ow;
      for (std::uint64_t o = 0; o < ow; ++o) {
        const std::array<std::uint64_t, 4>& at = columns.at[o];
        const std::array<float, 4>& c = columns.coefficients[o];
        float sum = 0.0f;
        for (std::size_t k = 0; k < 4; ++k) sum += c[k] * row[at[k]];
        a[o] = sum;
      }
    }
    float* y = out.data() + plane * oh * ow;
    for (std::uint64_t o = 0; o < oh; ++o) {
      const std::array<std::uint64_t, 4>& at = rows.at[o];
      const std::array<float, 4>& c = rows.coefficients[o];
      const float *r0 = along.data() + at[0] * ow, *r1 = along.data() + at[1] * ow, *r2 = along.data() + at[2] * ow,
                  *r3 = along.data() + at[3] * ow;
      float* dst = y + o * ow;
      for (std::uint64_t i = 0; i < ow; ++i) dst[i] = (((0.0f + r0[i] * c[0]) + r1[i] * c[1]) + r2[i] * c[2]) + r3[i] * c[3];
    }
  }
}

std::optional<ExactNode> exact_node(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = one_node_graph(bytes);
  if (!graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *graph;
  const npu_onnx::NodeProto& n = g.node.front();
  ExactNode node;
  if (n.op_type == "If") {
    // On the first graph input, a boolean; the branches read the other inputs and the constants.
    if (n.input.size() != 1 || g.input.empty() || n.input[0] != g.input[0].name || !is_tensor_of(g.input[0], kBool))
      return std::nullopt;
    const npu_onnx::GraphProto *then_branch = nullptr, *else_branch = nullptr;
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.type != npu_onnx::AttributeType::Graph || !a.g || !a.ref_attr_name.empty()) return std::nullopt;
      if (a.name == "then_branch" && then_branch == nullptr) {
        then_branch = &*a.g;
      } else if (a.name == "else_branch" && else_branch == nullptr) {
        else_branch = &*a.g;
      } else {
        return std::nullopt;
      }
    }
    if (then_branch == nullptr || else_branch == nullptr) return std::nullopt;
    const std::optional<ScalarOp> then_op = branch_op(*then_branch, g), else_op = branch_op(*else_branch, g);
    if (!then_op || !else_op) return std::nullopt;
    node.kind = ExactNode::Kind::If;
    node.op = *then_op;
    node.other = *else_op;
    return node;
  }
  // Cast and the comparisons read the one graph input.
  if (g.input.size() != 1) return std::nullopt;
  const npu_onnx::Tensor* in = tensor_type(g.input[0]);
  const npu_onnx::Tensor* out = tensor_type(g.output[0]);
  if (in == nullptr || out == nullptr) return std::nullopt;
  if (n.op_type == "Cast") {
    if (!g.initializer.empty() || n.input.size() != 1 || n.input[0] != g.input[0].name ||
        (in->elem_type != kFloat && in->elem_type != kBool) || !same_type(g.input[0], g.output[0]) ||
        n.attribute.size() != 1)
      return std::nullopt;
    const npu_onnx::AttributeProto& to = n.attribute.front();
    if (to.name != "to" || to.type != npu_onnx::AttributeType::Int || !to.ref_attr_name.empty() || to.i != in->elem_type)
      return std::nullopt;
    node.kind = ExactNode::Kind::Cast;
    node.boolean_input = in->elem_type == kBool;
    return node;
  }
  const std::optional<ScalarOp> op = scalar_op(n, g);
  if (!op || !is_comparison(op->kind) || g.initializer.size() != 1 || out->elem_type != kBool || !(in->shape == out->shape))
    return std::nullopt;
  node.kind = ExactNode::Kind::Compare;
  node.op = *op;
  return node;
}

std::optional<BinaryNode> binary_node(std::span<const std::uint8_t> bytes) {
  const std::optional<npu_onnx::GraphProto> graph = float_node_graph(bytes, 2);
  if (!graph) return std::nullopt;
  const npu_onnx::NodeProto& n = graph->node.front();
  const auto named = std::ranges::find(kScalarOps, std::string_view(n.op_type), &OpName::name);
  if (named == kScalarOps.end() || !n.attribute.empty()) return std::nullopt;
  const ScalarOp::Kind kind = named->kind;
  if (kind != ScalarOp::Kind::Add && kind != ScalarOp::Kind::Sub && kind != ScalarOp::Kind::Mul &&
      kind != ScalarOp::Kind::Div)
    return std::nullopt;
  // Before opset 7 these broadcast only by attribute, one way: the call's.
  const npu_onnx::ModelProto m = npu_onnx::ModelProto::decode(bytes);
  bool broadcasts = false;
  for (const npu_onnx::OperatorSetIdProto& o : m.opset_import)
    if (npu_onnx::is_default_domain(o.domain)) broadcasts = o.version >= 7;
  if (!broadcasts) return std::nullopt;
  return BinaryNode{kind};
}

namespace {

// Inputs a recognised model may have; an If over more is left to its call.
constexpr std::size_t kMaxInputs = 4;

}  // namespace

struct NativeSubModels::Step {
  npu_ir::OperatorIndex op;
  Buffer model;                                 // as planned, checked again by each run
  std::shared_ptr<const ModelSession> session;  // the call's own, for the sizes it binds
  std::optional<ElementwiseNode> elementwise;
  std::optional<ExactNode> exact;
  std::optional<CubicResizeNode> cubic;
  std::optional<BinaryNode> binary;             // none of the four: the MatMul
  std::vector<bool> boolean;                    // per input: booleans, not floats
  // Per input: the shape it has in the planned graph and the sizes the call binds it with there
  // (none where that shape is not fixed or the call refuses it).
  std::vector<std::optional<std::pair<TensorShape, std::vector<std::uint64_t>>>> planned;
  std::optional<PlannedOutput> output;
};

namespace {

// The sizes the call binds the input at `position` with (and so computes with), all known.
std::optional<std::vector<std::uint64_t>> bound_input(const ModelSession& session, std::size_t position,
                                                      const TensorShape& shape) {
  const std::optional<std::vector<std::int64_t>> bound = bound_sizes(session, position, shape);
  if (!bound) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  for (std::int64_t d : *bound) {
    if (d < 0) return std::nullopt;
    sizes.push_back(static_cast<std::uint64_t>(d));
  }
  return sizes;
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

// The booleans of a ready input of exactly `count` elements, each 0 or 1: what the library
// makes of another byte is its own.
std::optional<std::span<const std::uint8_t>> booleans_of(const Tensor& x, std::uint64_t count) {
  const std::span<const std::uint8_t> bytes = x.buffer().as_bytes();
  if (bytes.size() != count || std::ranges::any_of(bytes, [](std::uint8_t b) { return b > 1; })) return std::nullopt;
  return bytes;
}

// A result: its bytes and the sizes the call would give it, those of an input (`sizes`, which
// the result does not outlive) with the last one replaced by `last` where given.
struct Result {
  Buffer buffer;
  std::span<const std::uint64_t> sizes;
  std::optional<std::uint64_t> last;
};

// The call's one output as its tensor takes it: the planned tensor takes a result of its length
// as it is; anything else is checked on a copy first, so that nothing is installed unless it fits.
bool install_output(npu_ir_common::TensorMap& tensors, const npu_ir::op::OnnxRuntime& o, Result r,
                    const std::optional<PlannedOutput>& planned) {
  Tensor& t = tensors.try_get_mut(o.outputs[0]);
  if (planned && planned->takes(t, r.buffer.len())) {
    t.set_buffer_unchecked(std::move(r.buffer));
    t.verify();
    return true;
  }
  std::vector<std::uint64_t> sizes(r.sizes.begin(), r.sizes.end());
  if (r.last && !sizes.empty()) sizes.back() = *r.last;
  const TensorShape shape = TensorShape::unlabeled_from_sizes(std::move(sizes));
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(r.buffer));
  std::vector<kernels::SubModelOutput> out =
      kernels::collect_sub_model_outputs(tensors, o.outputs, std::move(buffers), std::span(&shape, 1));
  if (out.size() != 1) return false;
  const auto install = [&](Tensor& into) {
    if (out[0].new_shape && into.shape().is_dynamic()) into.set_shape(kernels::determined_shape_of(*out[0].new_shape));
    into.set_buffer_unchecked(out[0].buffer);
    into.verify();
  };
  Tensor probe = tensors.try_get(out[0].index);
  install(probe);
  install(tensors.try_get_mut(out[0].index));
  return true;
}

// A buffer of `count` floats left unfilled, from the cache of released blocks: the loop writes
// every element before anything reads one. Nothing when the memory is not there (the call then
// reports it).
std::optional<Buffer> unfilled_floats(std::uint64_t count) { return Buffer::try_allocate_unfilled(count * sizeof(float)); }

// The operation over a float input bound with `sizes`, as its call gives it: a constant of more
// dimensions than the tensor would widen the result, which is left to the call.
std::optional<Result> scalar_result(const ScalarOp& op, const Tensor& x, std::span<const std::uint64_t> sizes) {
  if (op.constant_rank > sizes.size()) return std::nullopt;
  std::vector<float> copy;
  const std::optional<std::span<const float>> in = floats_of(x, count_of(sizes), copy);
  if (!in) return std::nullopt;
  Result r{Buffer(), sizes, std::nullopt};
  if (is_comparison(op.kind)) {
    std::vector<std::uint8_t> values(in->size());
    compute_comparison(op, *in, values);
    r.buffer = npu_ir_common::Storage::from_vec_u8(std::move(values));
  } else {
    std::optional<Buffer> values = unfilled_floats(in->size());
    if (!values) return std::nullopt;
    compute_scalar_op(op, *in, values->as_slice_mut<float>());
    r.buffer = std::move(*values);
  }
  return r;
}

// The product of two float inputs, where the loop gives the library's bits.
std::optional<Result> matmul_result(const Tensor& ta, std::span<const std::uint64_t> da, const Tensor& tb,
                                    std::span<const std::uint64_t> db) {
  // Equal leading dimensions only: broadcasting is left to the call.
  const std::size_t rank = da.size();
  if (rank < 2 || db.size() != rank || !std::equal(da.begin(), da.end() - 2, db.begin()) || da[rank - 1] != db[rank - 2])
    return std::nullopt;
  MatMulShape shape;
  shape.batch = static_cast<std::size_t>(count_of(da.first(rank - 2)));
  shape.m = static_cast<std::size_t>(da[rank - 2]);
  shape.k = static_cast<std::size_t>(da[rank - 1]);
  shape.n = static_cast<std::size_t>(db[rank - 1]);
  if (!computes_as_library(shape)) return std::nullopt;
  std::vector<float> copy_a, copy_b;
  const std::optional<std::span<const float>> a = floats_of(ta, count_of(da), copy_a);
  const std::optional<std::span<const float>> b = floats_of(tb, count_of(db), copy_b);
  if (!a || !b) return std::nullopt;
  // Of two NaN operands the library's instruction keeps one by its operand order, which the
  // loop need not share: NaN inputs keep the call. (Products of finite ones make only the
  // machine's one default NaN.)
  if (npu_utils::holds_nan(*a) || npu_utils::holds_nan(*b)) return std::nullopt;
  Result r{Buffer(), da, shape.n};
  std::optional<Buffer> values = unfilled_floats(shape.batch * shape.m * shape.n);
  if (!values) return std::nullopt;
  compute_matmul(shape, *a, *b, values->as_slice_mut<float>());
  r.buffer = std::move(*values);
  return r;
}

// The operation of two float inputs bound with `da` and `db`, where the loop gives the library's
// bits: the broadcast sizes are written to `sizes`, which the result refers to. An empty result
// is the call's to give.
std::optional<Result> binary_result(const BinaryNode& node, const Tensor& ta, std::span<const std::uint64_t> da,
                                    const Tensor& tb, std::span<const std::uint64_t> db, std::vector<std::uint64_t>& sizes) {
  std::optional<std::vector<std::uint64_t>> made = broadcast_sizes(da, db);
  if (!made || count_of(*made) == 0) return std::nullopt;
  sizes = std::move(*made);
  std::vector<float> copy_a, copy_b;
  const std::optional<std::span<const float>> a = floats_of(ta, count_of(da), copy_a);
  const std::optional<std::span<const float>> b = floats_of(tb, count_of(db), copy_b);
  if (!a || !b) return std::nullopt;
  std::optional<Buffer> out = unfilled_floats(count_of(sizes));
  if (!out) return std::nullopt;
  const std::span<std::uint8_t> bytes = out->as_bytes_mut();
  if (!compute_binary(node, da, *a, db, *b, std::span<float>(reinterpret_cast<float*>(bytes.data()), bytes.size() / sizeof(float))))
    return std::nullopt;
  return Result{std::move(*out), sizes, std::nullopt};
}

// The cubic resize of a float input bound with `sizes`, where the loop gives the library's bits:
// its output sizes are written to `resized`, which the result refers to.
std::optional<Result> cubic_resize_result(const CubicResizeNode& node, const Tensor& x, std::span<const std::uint64_t> sizes,
                                          std::array<std::uint64_t, 4>& resized) {
  if (sizes.size() != 4) return std::nullopt;
  const std::span<const std::uint64_t, 4> in(sizes.data(), 4);
  resized = cubic_resize_sizes(node, in);
  // An empty result, or a count past what a buffer holds, is the call's to give.
  std::uint64_t count = 1;
  for (std::uint64_t d : resized)
    if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
  if (count == 0 || count > (std::uint64_t{1} << 40)) return std::nullopt;
  std::vector<float> copy;
  const std::optional<std::span<const float>> values = floats_of(x, count_of(sizes), copy);
  // NaN inputs keep the call, as the product's do, except where the library copies them.
  if (!values || (!std::ranges::equal(resized, in) && npu_utils::holds_nan(*values))) return std::nullopt;
  std::vector<float> out(static_cast<std::size_t>(count));
  compute_cubic_resize(node, in, *values, out);
  return Result{npu_ir_common::Storage::from_vec(std::move(out)), resized, std::nullopt};
}

}  // namespace

NativeSubModels::NativeSubModels(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                                 OnnxRuntimeSessions& sessions)
    : native_(order.size(), false) {
  for (std::size_t step = 0; step < order.size(); ++step) {
    const npu_ir::OperatorOption& option = graph.operator_at(order[step]).option;
    const auto* o = option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || option.clipping() != nullptr || o->inputs.empty() || o->inputs.size() > kMaxInputs ||
        o->outputs.size() != 1 || !graph.tensors().contains(o->model))
      continue;
    // Inputs are fed position by position only when each is another tensor.
    bool distinct = graph.tensors().contains(o->outputs[0]);
    for (std::size_t i = 0; i < o->inputs.size(); ++i) {
      distinct &= graph.tensors().contains(o->inputs[i]);
      for (std::size_t j = 0; j < i; ++j) distinct &= o->inputs[i] != o->inputs[j];
    }
    if (!distinct) continue;
    const Tensor& model = graph.tensors().try_get(o->model);
    if (!model.has_data()) continue;
    const std::span<const std::uint8_t> bytes = model.buffer().as_bytes();
    const std::optional<npu_onnx::GraphProto> declared = one_node_graph(bytes);
    if (!declared || o->inputs.size() != declared->input.size()) continue;
    Step s{order[step], model.buffer(), nullptr, elementwise_node(bytes), std::nullopt, std::nullopt, std::nullopt, {}, {},
           std::nullopt};
    if (!s.elementwise && !(s.exact = exact_node(bytes)) && !(s.cubic = cubic_resize_node(bytes)) &&
        !(s.binary = binary_node(bytes)) && !is_matmul_node(bytes))
      continue;
    try {
      // The library must take the model as it is, or the call's failure is the step's result.
      s.session = sessions.session(bytes);
    } catch (const std::exception&) {
      continue;
    }
    const npu_onnx::ort::SessionFacts& facts = session_facts(*s.session);
    if (facts.inputs.size() != o->inputs.size() || facts.output_names.size() != 1) continue;
    bool fits = true;
    for (std::size_t i = 0; i < facts.inputs.size(); ++i) {
      const auto& in = facts.inputs[i];
      const bool boolean = in.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
      fits &= in.is_tensor && in.name == declared->input[i].name &&
              (boolean || in.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      s.boolean.push_back(boolean);
      const Tensor& x = graph.tensors().try_get(o->inputs[i]);
      std::optional<std::vector<std::uint64_t>> sizes;
      if (!x.shape().is_dynamic()) sizes = bound_input(*s.session, i, x.shape());
      s.planned.push_back(sizes ? std::optional(std::pair(x.shape(), std::move(*sizes))) : std::nullopt);
    }
    if (!fits) continue;
    s.output = PlannedOutput::of(graph.tensors().try_get(o->outputs[0]));
    index_.resize(order.size(), -1);
    index_[step] = static_cast<std::int32_t>(steps_.size());
    steps_.push_back(std::move(s));
    native_[step] = true;
  }
  // Two tensors' arithmetic beside a step left to a call would join that call's group, and a
  // group's one call costs less than the calls a native step between its members splits it into:
  // those keep the call (each such, left, may do so for its neighbour in turn).
  const auto called = [&](std::size_t step) {
    return step < order.size() && !native_[step] &&
           graph.operator_at(order[step]).option.get_if<npu_ir::op::OnnxRuntime>() != nullptr;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t step = 0; step < order.size(); ++step) {
      if (!native_[step] || !steps_[static_cast<std::size_t>(index_[step])].binary) continue;
      if ((step > 0 && called(step - 1)) || called(step + 1)) native_[step] = false, index_[step] = -1, changed = true;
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
    const std::size_t inputs = s.boolean.size();
    if (o == nullptr || o->inputs.size() != inputs || o->outputs.size() != 1 ||
        !(tensors.try_get(o->model).buffer() == s.model))
      return false;
    // Each input ready, with the sizes its call binds: those planned while it keeps its shape.
    std::array<const Tensor*, kMaxInputs> x{};
    std::array<std::span<const std::uint64_t>, kMaxInputs> sizes{};
    std::array<std::vector<std::uint64_t>, kMaxInputs> own;
    for (std::size_t i = 0; i < inputs; ++i) {
      x[i] = &tensors.try_get(o->inputs[i]);
      if (!entry::is_ready(*x[i])) return false;
      if (s.planned[i] && x[i]->shape() == s.planned[i]->first) {
        sizes[i] = s.planned[i]->second;
        continue;
      }
      std::optional<std::vector<std::uint64_t>> bound = bound_input(*s.session, i, x[i]->shape());
      if (!bound) return false;
      own[i] = std::move(*bound);
      sizes[i] = own[i];
    }
    std::optional<Result> r;
    std::array<std::uint64_t, 4> resized{};  // a resize's output sizes, which its result refers to
    std::vector<std::uint64_t> broadcast;     // and a broadcast's
    if (s.elementwise) {
      std::vector<float> copy;
      const std::optional<std::span<const float>> in = floats_of(*x[0], count_of(sizes[0]), copy);
      if (!in) return false;
      std::optional<Buffer> values = unfilled_floats(in->size());
      if (!values) return false;
      compute_elementwise(*s.elementwise, *in, values->as_slice_mut<float>());
      r = Result{std::move(*values), sizes[0], std::nullopt};
    } else if (s.cubic) {
      r = cubic_resize_result(*s.cubic, *x[0], sizes[0], resized);
    } else if (s.binary) {
      r = binary_result(*s.binary, *x[0], sizes[0], *x[1], sizes[1], broadcast);
    } else if (!s.exact) {
      r = matmul_result(*x[0], sizes[0], *x[1], sizes[1]);
    } else if (s.exact->kind == ExactNode::Kind::Compare) {
      r = scalar_result(s.exact->op, *x[0], sizes[0]);
    } else if (s.exact->kind == ExactNode::Kind::Cast) {
      // The tensor as it is, checked as its elements would be read.
      const std::uint64_t count = count_of(sizes[0]);
      std::vector<float> copy;
      if (s.boolean[0] ? !booleans_of(*x[0], count) : !floats_of(*x[0], count, copy)) return false;
      r = Result{x[0]->buffer(), sizes[0], std::nullopt};
    } else {
      // The If: one element of 0 or 1 chooses the branch, whose operation reads a float input.
      if (!s.boolean[0] || count_of(sizes[0]) != 1) return false;
      const std::optional<std::span<const std::uint8_t>> condition = booleans_of(*x[0], 1);
      if (!condition) return false;
      const ScalarOp& chosen = (*condition)[0] ? s.exact->op : s.exact->other;
      if (chosen.input >= inputs || s.boolean[chosen.input]) return false;
      r = scalar_result(chosen, *x[chosen.input], sizes[chosen.input]);
    }
    if (!r) return false;
    return install_output(tensors, *o, std::move(*r), s.output);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace npu_executor_common::calculate::graph
