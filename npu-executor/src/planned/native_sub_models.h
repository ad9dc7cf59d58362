// Sub-models of one float node that the planned calculator computes itself rather than through an
// ONNX Runtime call: the importer leaves HardSigmoid and HardSwish, the product of two activations
// (MatMul), a Resize in cubic mode, and the comparison, Cast and If around a data-dependent choice
// to ONNX Runtime, each between Dequantize and Quantize steps, as --keep-float leaves a kept part's
// arithmetic of two tensors (Add, Sub, Mul, Div), and a kept session's call costs
// microseconds of fixed work, more than its few thousand elements. The loops give ONNX Runtime's bits for every input
// (NaN, signed zero, infinities and denormals included), on every vector level: separately rounded
// products and sums, never fused (their unit is built without contraction), and for the product
// the library's own fused multiply-adds, written out. Comparisons, a Cast to the type a tensor
// already has, an If's choice, Identity and one IEEE operation of a tensor with a constant or of two tensors are
// exact wherever they run; the library's own approximations (Softmax's exponential, say) are not
// taken.
//
// A step is computed so only where its call would give exactly this: float32 (and the booleans
// of a comparison), the node reading the graph's inputs and writing its output, nothing else in
// the model but scalar constants (and a Resize's scales and roi), at a shape the loop covers.
// Anything else the plain call would meet differently (an input not ready, bytes of another
// length, a boolean byte other than 0 or 1, an output its tensor refuses) leaves the graph
// unchanged, and the step then makes its call as without the plan, with the failure text it gives
// there.
// Planned once per calculator: which OnnxRuntime steps are computed here, and the sizes each binds
// while its inputs keep the graph's shapes. Steps aside (the step makes its ONNX Runtime call
// through the entry, the oracle of these loops) as said above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir/operator_index.h"

namespace npu_ir {
class Graph;
}

namespace npu_executor_common::calculate {
class OnnxRuntimeSessions;
}

namespace npu_executor_common::calculate::graph {

// One recognised node: y = max(0, min(1, alpha * x + beta)), times x for HardSwish.
struct ElementwiseNode {
  enum class Kind { HardSigmoid, HardSwish };
  Kind kind = Kind::HardSigmoid;
  float alpha = 0.2f;
  float beta = 0.5f;
};

// The node of a model that is exactly one such node over float32, or nothing.
std::optional<ElementwiseNode> elementwise_node(std::span<const std::uint8_t> model);

// The node over `in` into `out` (of in's length), as ONNX Runtime computes it.
void compute_elementwise(const ElementwiseNode& node, std::span<const float> in, std::span<float> out);

// A model whose one float32 output is, element by element, a function of its one float32 input
// alone, by what ONNX defines its nodes to compute whatever the values: (a) one node of a one-input
// element-wise kind (Sigmoid, Tanh, Exp, Log, Relu, Erf, Softplus, Neg, Abs, Sqrt, Reciprocal, the
// other unary functions and roundings, Elu, LeakyRelu, Selu, Celu, ThresholdedRelu, HardSigmoid,
// Shrink with their float attributes, HardSwish, Identity, and Max, Min, Sum or Mean of the one
// input); (b) a Loop of a constant trip count (at most kMostTrips) and a condition that is constant
// true (omitted, or a true constant the body passes on unchanged or makes again as a true
// constant), of one loop-carried state, the graph's input, and no scan outputs, whose body maps
// the state through such nodes (Identity among them) and reads nothing else, the Loop's output
// the final state. Nothing is computed here: the code tables take such a model's results from its
// own calls. Anything else (a trip count or condition the graph feeds or the body computes, a
// scan output, a body reading an outer value or the iteration number, fields the decoder does
// not know, such as local functions) is refused.
struct PerElementModel {
  // How many element-wise nodes each element passes through: what a call costs per element.
  std::uint64_t passes = 1;
};
inline constexpr std::int64_t kMostTrips = 256;
std::optional<PerElementModel> per_element_model(std::span<const std::uint8_t> model);

// Whether the model is exactly one float32 MatMul of the graph's two inputs, in their order, into
// its output: the importer leaves the product of two activations to ONNX Runtime.
bool is_matmul_node(std::span<const std::uint8_t> model);

// The shape of one such product: `batch` pairs of [m, k] and [k, n] row-major matrices.
struct MatMulShape {
  std::size_t batch = 1, m = 0, k = 0, n = 0;
};

// Whether ONNX Runtime's float GEMM gives exactly what compute_matmul does at this shape: each
// element one fused multiply-add chain over k from +0, in k's order. Its one-row route and its
// splitting of long sums (beyond 128 terms) add in another order, so those shapes keep the call.
bool computes_as_library(const MatMulShape& shape);

// c = a b per pair, each element fma(a[m][k-1], b[k-1][n], ... fma(a[m][0], b[0][n], +0)).
void compute_matmul(const MatMulShape& shape, std::span<const float> a, std::span<const float> b, std::span<float> c);

// A float tensor, alone or with a scalar constant under one exact operation, element by element:
// an If branch's value, or a comparison giving booleans (bytes 0 and 1).
struct ScalarOp {
  enum class Kind { Identity, Add, Sub, Mul, Div, Equal, Greater, GreaterOrEqual, Less, LessOrEqual };
  Kind kind = Kind::Identity;
  std::size_t input = 0;          // the graph input (by position) holding the tensor
  float constant = 0.0f;          // the other operand, never NaN (unused by Identity)
  std::size_t constant_rank = 0;  // the constant's dimensions, all 1: the tensor needs as many
  bool constant_first = false;    // the constant is the node's first operand
};

// Whether the operation gives booleans.
bool is_comparison(ScalarOp::Kind kind);

// The operation over `in` into `out` (of in's length): out[i] = in[i] op c, or c op in[i].
void compute_scalar_op(const ScalarOp& op, std::span<const float> in, std::span<float> out);
// A comparison over `in` into `out` (of in's length), 1 where it holds, else 0.
void compute_comparison(const ScalarOp& op, std::span<const float> in, std::span<std::uint8_t> out);

// Add, Sub, Mul or Div of two float32 tensors, the graph's two inputs in the node's order, under
// ONNX's multidirectional broadcasting: a kept part's arithmetic between activations (a
// squeeze-excite product, a residual sum). Each output element is one IEEE operation of the two
// elements it broadcasts from, rounded once, as the library's loops compute it.
struct BinaryNode {
  ScalarOp::Kind kind = ScalarOp::Kind::Add;
};

// The node of a model that is exactly one such node (no attributes, at an opset that broadcasts
// so), or nothing.
std::optional<BinaryNode> binary_node(std::span<const std::uint8_t> model);

// The sizes operands of sizes `a` and `b` broadcast to, or nothing where they do not.
std::optional<std::vector<std::uint64_t>> broadcast_sizes(std::span<const std::uint64_t> a,
                                                          std::span<const std::uint64_t> b);

// The operation over `a` (of sizes `da`) and `b` (of sizes `db`) into `out` (of the count of their
// broadcast sizes). False, with `out` unspecified, where two NaN operands meet: the library's
// instruction keeps one of them by an operand order the loop need not share, so the call decides.
bool compute_binary(const BinaryNode& node, std::span<const std::uint64_t> da, std::span<const float> a,
                    std::span<const std::uint64_t> db, std::span<const float> b, std::span<float> out);

// A Resize in cubic mode (the importer leaves it to ONNX Runtime) of a float32 [N, C, H, W] graph
// input by constant scales of 1 on N and C and of at least 1 on H and W, without exclude_outside,
// in one of the coordinate modes below: the library's separable loop, each output row's four
// input rows interpolated along the row first (four products from +0, in column order), then
// those four along the column in the same way, every product and sum rounded once, the
// coefficients formed in floats as the library forms them. Downscaling (where the library's
// memo of interpolated rows could serve another row's) and every other form keep the call.
struct CubicResizeNode {
  enum class Coordinates { HalfPixel, Asymmetric, PytorchHalfPixel, AlignCorners };
  Coordinates coordinates = Coordinates::HalfPixel;
  float a = -0.75f;  // cubic_coeff_a
  float scale_h = 1.0f, scale_w = 1.0f;
};

// The node of a model that is exactly one such Resize of its one graph input, or nothing.
std::optional<CubicResizeNode> cubic_resize_node(std::span<const std::uint8_t> model);

// The output sizes of an input of the given sizes ([N, C, H, W]): H and W times their scales in
// floats, truncated, as the library sizes them.
std::array<std::uint64_t, 4> cubic_resize_sizes(const CubicResizeNode& node, std::span<const std::uint64_t, 4> in);

// The resize of `in` (of the given sizes) into `out` (of cubic_resize_sizes' count): where those
// sizes are the input's, whatever the scales, the library's copy of the input.
void compute_cubic_resize(const CubicResizeNode& node, std::span<const std::uint64_t, 4> sizes, std::span<const float> in,
                          std::span<float> out);

// The other one-node models computed here, all exact: a comparison of a float tensor with a
// scalar constant; a Cast of a float or boolean tensor to its own type (a copy); an If on a
// boolean graph input (position 0) whose branches are each one ScalarOp giving floats, of the
// graph's other inputs and its scalar constants.
struct ExactNode {
  enum class Kind { Compare, Cast, If };
  Kind kind = Kind::Compare;
  ScalarOp op;                 // Compare: the comparison; If: the then branch
  ScalarOp other;              // If: the else branch
  bool boolean_input = false;  // Cast: of booleans, not floats
};

// The node of a model that is exactly one such node, or nothing: its inputs are the graph's (in
// the graph's order, each another name), its output the graph's one output, declared with the
// tensor operand's dimensions.
std::optional<ExactNode> exact_node(std::span<const std::uint8_t> model);

class NativeSubModels {
 public:
  // Recognises the OnnxRuntime steps of `order` it can compute; their sessions (made in
  // `sessions`, as the calls would) give the sizes each call binds. Never fails.
  NativeSubModels(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                  OnnxRuntimeSessions& sessions);
  ~NativeSubModels();

  // Computes the step and installs its output; false, with the graph unchanged, where the step is
  // not one of these or its call would not give what the loop does.
  bool compute(std::size_t step, npu_ir::Graph& graph) const;

  // Per position of the order: whether the step is one of these.
  const std::vector<bool>& steps() const { return native_; }

  struct Step;

 private:
  std::vector<bool> native_;
  std::vector<Step> steps_;
  std::vector<std::int32_t> index_;  // per position of the order: the step's place in steps_, or -1
};

}  // namespace npu_executor_common::calculate::graph
