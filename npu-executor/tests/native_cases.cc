// Legal one-node models of the native sub-models and their check against ONNX Runtime's own run
// (see native_cases.h).
#include "native_cases.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "../src/planned/native_sub_models.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/error.h"
#include "onnx_fixture.h"

namespace npu_native_cases {

namespace ox = npu_ir::testing;
namespace native = npu_executor_common::calculate::graph;
namespace calculate = npu_executor_common::calculate;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;

// The bound checked is kFamilies and not the array's own length, so the table needs an entry for
// each family, placed at that family's number. A number past the last family gives "?" and reads
// nothing outside the table.
const char* family_name(unsigned family) {
  static const char* const kNames[] = {"elementwise", "per-element", "MatMul", "comparison", "Cast", "If", "cubic Resize", "binary"};
  return family < kFamilies ? kNames[family] : "?";
}

// The values go over as raw bytes, so signed zeros and NaN payloads reach both runs unchanged.
// Nothing here compares the number of values with the sizes: the caller has to pass as many values
// as the product of the sizes, which is one for a scalar with no axes and none where an axis is
// zero.
Input floats(std::vector<std::uint64_t> sizes, const std::vector<float>& values) {
  Input in{std::move(sizes), false, std::vector<std::uint8_t>(values.size() * sizeof(float))};
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!values.empty()) std::memcpy(in.bytes.data(), values.data(), in.bytes.size());
  return in;
}

// A boolean takes one byte per element, so the values already are the tensor's bytes and no
// conversion is needed.
Input booleans(std::vector<std::uint64_t> sizes, const std::vector<std::uint8_t>& values) {
  return Input{std::move(sizes), true, values};
}

namespace {

// Declared dimensions: the sizes where given, else parameters named by `prefix` and position.
std::vector<ox::Dim> dims_of(std::size_t rank, const std::vector<std::uint64_t>& fixed, const std::string& prefix = "d") {
  std::vector<ox::Dim> d;
  for (std::size_t i = 0; i < rank; ++i) {
    // The sizes count only when there is one for each axis. Callers pass an empty vector to ask
    // for names: rank 3 with the prefix "d" then gives d0, d1, d2. For rank 0 both ways give the
    // same empty list.
    if (fixed.size() == rank) {
      d.emplace_back(static_cast<std::int64_t>(fixed[i]));
    } else {
      d.emplace_back(prefix + std::to_string(i));
    }
  }
  return d;
}

std::vector<std::int64_t> ones(std::size_t rank) { return std::vector<std::int64_t>(rank, 1); }

npu_onnx::AttributeProto graph_attribute(const std::string& name, npu_onnx::GraphProto g) {
  npu_onnx::AttributeProto a;
  a.name = name;
  a.type = npu_onnx::AttributeType::Graph;
  a.g = std::move(g);
  return a;
}

}  // namespace

// Input and output are declared by the same call of dims_of, so named dimensions are the same
// parameters on both sides and the model states that the operator keeps its input's shape.
std::vector<std::uint8_t> unary_model(const std::string& op, std::vector<npu_onnx::AttributeProto> attrs, std::size_t rank,
                                      const std::vector<std::uint64_t>& fixed, std::int64_t opset) {
  return ox::model({.nodes = {ox::node(op, {"x"}, {"y"}, std::move(attrs))},
                    .inputs = {ox::vi("x", ox::kFloat, dims_of(rank, fixed))},
                    .outputs = {ox::vi("y", ox::kFloat, dims_of(rank, fixed))},
                    .opset = opset})
      .encode_to_vec();
}

// Builds a Loop whose body sends one float state through the operators in turn. The body's inputs
// follow the order ONNX sets for Loop: iteration number, condition, then the carried state; its
// outputs are the condition and the new state. The state has no declared shape inside the body,
// while x and y are declared with the same named dimensions outside.
std::vector<std::uint8_t> loop_model(std::int64_t trips, const std::vector<std::string>& ops, bool condition,
                                     std::size_t rank) {
  npu_onnx::GraphProto body;
  body.name = "body";
  body.input = {ox::vi("i", ox::kInt64, {}), ox::vi("keep_in", ox::kBool, {}), ox::vi_unshaped("h_in", ox::kFloat)};
  // The body has to give out a condition for the next iteration. Passing on the incoming one means
  // the loop never stops early, so the trip count alone decides how often it runs.
  body.node.push_back(ox::node("Identity", {"keep_in"}, {"keep_out"}));
  std::string state = "h_in";
  for (std::size_t k = 0; k < ops.size(); ++k) {
    // Intermediate results are numbered and the last is h_out: three operators give h_in, h0, h1,
    // h_out. With no operator the state stays h_in, and the body's output below then names its
    // input.
    const std::string next = k + 1 == ops.size() ? "h_out" : "h" + std::to_string(k);
    body.node.push_back(ox::node(ops[k], {state}, {next}));
    state = next;
  }
  body.output = {ox::vi("keep_out", ox::kBool, {}), ox::vi_unshaped(state, ox::kFloat)};
  std::vector<npu_onnx::TensorProto> inits = {ox::init_i64("trips", {}, {trips})};
  // The condition, where given, is a constant true. Where it is left out, the node names its
  // second input "", which is how ONNX marks an omitted optional input, so both forms run the same
  // number of trips.
  if (condition) inits.push_back(ox::init_i("keep", ox::kBool, {}, {1}));
  return ox::model({.nodes = {ox::node("Loop", {"trips", condition ? "keep" : "", "x"}, {"y"},
                                       {graph_attribute("body", std::move(body))})},
                    .inputs = {ox::vi("x", ox::kFloat, dims_of(rank, {}))},
                    .outputs = {ox::vi("y", ox::kFloat, dims_of(rank, {}))},
                    .initializers = std::move(inits),
                    .opset = 15})
      .encode_to_vec();
}

// Needs a rank of at least 2, as the last two axes are addressed by rank - 2 and rank - 1. Either
// list of sizes may be empty, which leaves that operand's last two axes to names; the shared name
// "k" then ties the columns of a to the rows of b.
std::vector<std::uint8_t> matmul_model(std::size_t rank, const std::vector<std::uint64_t>& a,
                                       const std::vector<std::uint64_t>& b) {
  std::vector<ox::Dim> da, db, dy;
  for (std::size_t i = 0; i + 2 < rank; ++i) {
    // The leading axes are read from a alone and used for both operands and the result, so the
    // model declares equal batch axes and not broadcast ones. Those of b are not looked at.
    const ox::Dim lead = a.size() == rank ? ox::Dim(static_cast<std::int64_t>(a[i])) : ox::Dim("b" + std::to_string(i));
    da.push_back(lead);
    db.push_back(lead);
    dy.push_back(lead);
  }
  const auto at = [&](const std::vector<std::uint64_t>& v, std::size_t i, const char* name) {
    return v.size() == rank ? ox::Dim(static_cast<std::int64_t>(v[i])) : ox::Dim(std::string(name));
  };
  da.push_back(at(a, rank - 2, "m"));
  da.push_back(at(a, rank - 1, "k"));
  db.push_back(at(b, rank - 2, "k"));
  db.push_back(at(b, rank - 1, "n"));
  dy.push_back(at(a, rank - 2, "m"));
  dy.push_back(at(b, rank - 1, "n"));
  return ox::model({.nodes = {ox::node("MatMul", {"a", "b"}, {"y"})},
                    .inputs = {ox::vi("a", ox::kFloat, std::move(da)), ox::vi("b", ox::kFloat, std::move(db))},
                    .outputs = {ox::vi("y", ox::kFloat, std::move(dy))},
                    .opset = 13})
      .encode_to_vec();
}

// The constant is an initializer of one element whose axes are all one, so its rank can vary
// without changing the values compared. The result is declared with x's rank even where the
// constant has more axes.
std::vector<std::uint8_t> comparison_model(const std::string& op, float c, std::size_t constant_rank, bool constant_first,
                                           std::size_t rank) {
  return ox::model({.nodes = {ox::node(op, constant_first ? std::vector<std::string>{"c", "x"} : std::vector<std::string>{"x", "c"},
                                       {"y"})},
                    .inputs = {ox::vi("x", ox::kFloat, dims_of(rank, {}))},
                    .outputs = {ox::vi("y", ox::kBool, dims_of(rank, {}))},
                    .initializers = {ox::init_f("c", ones(constant_rank), {c})},
                    .opset = 13})
      .encode_to_vec();
}

std::vector<std::uint8_t> binary_model(const std::string& op, const std::vector<std::uint64_t>& a,
                                       const std::vector<std::uint64_t>& b, bool fixed, std::int64_t opset) {
  // Each operand has its own prefix, so the named dimensions of a and b are unrelated parameters
  // and the model does not claim that their axes are equal.
  const auto declared = [&](const std::vector<std::uint64_t>& s, const std::string& prefix) {
    return dims_of(s.size(), fixed ? s : std::vector<std::uint64_t>{}, prefix);
  };
  // Broadcasting gives the result the larger of the two ranks. Its dimensions are named even when
  // the operands are fixed, so the model makes no statement about the sizes that come out.
  const std::size_t rank = std::max(a.size(), b.size());
  return ox::model({.nodes = {ox::node(op, {"a", "b"}, {"y"})},
                    .inputs = {ox::vi("a", ox::kFloat, declared(a, "a")), ox::vi("b", ox::kFloat, declared(b, "b"))},
                    .outputs = {ox::vi("y", ox::kFloat, dims_of(rank, {}, "y"))},
                    .opset = opset})
      .encode_to_vec();
}

// The target type is the input's own type, so the node converts nothing. That is what lets the
// check compare the result with the input's bytes.
std::vector<std::uint8_t> cast_model(bool boolean, std::size_t rank) {
  const std::int32_t element = boolean ? ox::kBool : ox::kFloat;
  return ox::model({.nodes = {ox::node("Cast", {"x"}, {"y"}, {ox::attr_i("to", element)})},
                    .inputs = {ox::vi("x", element, dims_of(rank, {}))},
                    .outputs = {ox::vi("y", element, dims_of(rank, {}))},
                    .opset = 13})
      .encode_to_vec();
}

std::vector<std::uint8_t> if_model(const Branch& then_branch, const Branch& else_branch, std::size_t rank) {
  std::vector<npu_onnx::TensorProto> inits;
  // Builds one branch as a graph attribute. Branch graphs have no inputs of their own: they name
  // x, z and the constant from the enclosing graph. The constant is therefore added to the outer
  // initializers, under a name made from the branch's so that the two cannot clash. Both calls
  // must come before inits is moved into the model.
  const auto branch = [&](const char* name, const Branch& b, const char* out) {
    const std::string tensor = b.input == 0 ? "x" : "z";
    const std::string constant = std::string("c_") + name;
    npu_onnx::GraphProto g;
    g.name = name;
    // A branch that only passes a tensor on has no use for the constant, so none is added to the
    // initializers.
    if (b.op == "Identity") {
      g.node = {ox::node("Identity", {tensor}, {out})};
    } else {
      inits.push_back(ox::init_f(constant, ones(b.constant_rank), {b.constant}));
      g.node = {ox::node(b.op, b.constant_first ? std::vector<std::string>{constant, tensor} : std::vector<std::string>{tensor, constant},
                         {out})};
    }
    g.output = {ox::vi(out, ox::kFloat, dims_of(rank, {}))};
    return graph_attribute(name, std::move(g));
  };
  npu_onnx::AttributeProto then_attr = branch("then_branch", then_branch, "t");
  npu_onnx::AttributeProto else_attr = branch("else_branch", else_branch, "e");
  return ox::model({.nodes = {ox::node("If", {"cond"}, {"y"}, {std::move(then_attr), std::move(else_attr)})},
                    .inputs = {ox::vi("cond", ox::kBool, {}), ox::vi("x", ox::kFloat, dims_of(rank, {})),
                               ox::vi("z", ox::kFloat, dims_of(rank, {}))},
                    .outputs = {ox::vi("y", ox::kFloat, dims_of(rank, {}))},
                    .initializers = std::move(inits),
                    .opset = 13})
      .encode_to_vec();
}

// Declares four axes for x and y, so `fixed` takes effect only with four sizes. The result's
// dimensions are named in either case and leave the output sizes to the scales.
std::vector<std::uint8_t> resize_model(const std::vector<float>& scales, std::vector<npu_onnx::AttributeProto> attrs,
                                       std::int64_t opset, const std::vector<std::uint64_t>& fixed) {
  std::vector<npu_onnx::TensorProto> inits = {ox::init_f("scales", {static_cast<std::int64_t>(scales.size())}, scales)};
  // Resize takes its scales as the third input, so the second place must be filled. From opset 13
  // on it is left out by an empty name; for the older opsets a roi tensor without elements is
  // supplied.
  std::vector<std::string> in = {"x", opset >= 13 ? "" : "roi", "scales"};
  if (opset < 13) inits.push_back(ox::init_f("roi", {0}, {}));
  return ox::model({.nodes = {ox::node("Resize", in, {"y"}, std::move(attrs))},
                    .inputs = {ox::vi("x", ox::kFloat, dims_of(4, fixed, "x"))},
                    .outputs = {ox::vi("y", ox::kFloat, dims_of(4, {}, "y"))},
                    .initializers = std::move(inits),
                    .opset = opset})
      .encode_to_vec();
}

// ---- draws ----

namespace {

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Signed zeros, infinities, NaNs of both signs and several payloads (quiet and signalling),
// denormals, the extremes and the units.
constexpr std::uint32_t kEdgeBits[] = {0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x00000001u, 0x80000001u,
                                       0x007fffffu, 0x807fffffu, 0x00800000u, 0x80800000u, 0x7f7fffffu, 0xff7fffffu,
                                       0x3f800000u, 0xbf800000u, 0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffd00001u,
                                       0x7f800001u, 0xffbfffffu};
// Drawing without NaNs cuts this many entries off the end of kEdgeBits, which leaves the first 14
// of the 20. A further value that is not a NaN must go before them, and a further NaN must go
// after the others and raise this count.
constexpr std::size_t kNans = 6;  // the last entries

// A value: an edge, a pivot of the case (a clamp point, a constant) or a neighbour of one, any
// bit pattern, or an ordinary value of moderate size. NaNs only where `nans`.
float draw_float(Draw& d, bool nans, std::span<const float> pivots) {
  float v = 0.0f;
  if (d.edge()) {
    if (!pivots.empty() && d.one_in(2)) {
      const float p = pivots[d.below(pivots.size())];
      // Neighbours are taken by moving the bit pattern up to three steps, a negative step working
      // through unsigned wrap-around: 3.0 is 0x40400000, and three steps down is 0x403ffffd. One
      // step down from 0.0 wraps to 0xffffffff, a NaN, which the last line turns into zero where
      // NaNs are not wanted. Infinite and NaN pivots are used as they are.
      v = std::isfinite(p) ? from_bits(std::bit_cast<std::uint32_t>(p) + static_cast<std::uint32_t>(d.in(-3, 3))) : p;
    } else {
      v = from_bits(kEdgeBits[d.below(std::size(kEdgeBits) - (nans ? 0 : kNans))]);
    }
  } else if (d.one_in(4)) {
    v = from_bits(static_cast<std::uint32_t>(d.bits()));
  } else {
    // Sign, exponent and fraction are put together from separate draws. The exponents run from -8
    // to 6, so the magnitude lies between 1/256 and just under 128.
    const auto exponent = static_cast<std::uint32_t>(127 + d.in(-8, 6));
    v = from_bits(static_cast<std::uint32_t>(d.below(2)) << 31 | exponent << 23 | static_cast<std::uint32_t>(d.bits() & 0x7fffffu));
  }
  // The random patterns and the neighbours of a zero pivot can be NaNs even when the edge table
  // was cut short, so the rule is enforced once here for every way of drawing.
  return !nans && std::isnan(v) ? 0.0f : v;
}

std::vector<float> draw_floats(Draw& d, std::uint64_t count, bool nans, std::span<const float> pivots = {}) {
  std::vector<float> v(count);
  for (float& x : v) x = draw_float(d, nans, pivots);
  return v;
}

// A finite attribute or constant: an edge or an ordinary value (a NaN or infinity where `wild`).
float draw_constant(Draw& d, std::initializer_list<float> usual, bool wild) {
  // Only a wild constant can come out as a NaN or an infinity by itself; otherwise the result is
  // finite as long as the values in `usual` are.
  if (wild && d.one_in(16)) return d.pick({std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY});
  if (d.edge()) {
    // The list is indexed by a draw below its size, so callers must give at least one usual value.
    if (d.one_in(2)) return usual.begin()[d.below(usual.size())];
    return d.pick({0.0f, -0.0f, 1.0f, -1.0f, from_bits(1), from_bits(0x80000001u), 0.5f, 3e38f, -3e38f});
  }
  // Here the exponents run from -6 to 3, which gives magnitudes from 1/64 to just under 16.
  const auto exponent = static_cast<std::uint32_t>(127 + d.in(-6, 3));
  return from_bits(static_cast<std::uint32_t>(d.below(2)) << 31 | exponent << 23 | static_cast<std::uint32_t>(d.bits() & 0x7fffffu));
}

// No axes give 1, the element count of a scalar, and a single zero axis gives 0. The MatMul check
// relies on the first case for a batch count of 1 when there are no leading axes.
std::uint64_t count_of(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t n = 1;
  for (std::uint64_t s : sizes) n *= s;
  return n;
}

// Sizes of the given rank: ones (one-element axes) and small sizes often, a vector body's length
// and its neighbours sometimes, rarely an empty axis; at most `most` elements.
std::vector<std::uint64_t> draw_sizes(Draw& d, std::size_t rank, std::uint64_t most) {
  // After the draws, the largest axis is halved until the product fits. With `most` at 1024, [64,
  // 33, 12] goes through [32, 33, 12], [32, 16, 12], [16, 16, 12] and [8, 16, 12] to [8, 8, 12],
  // which is 768 elements. Halving makes no axis empty: while the product is above a limit of at
  // least 1, the largest axis is at least 2.
  std::vector<std::uint64_t> s(rank);
  for (std::uint64_t& x : s) {
    if (d.one_in(32)) {
      x = 0;
    } else if (d.edge()) {
      x = d.pick<std::uint64_t>({1, 1, 2, 3, 4, 5, 7, 8});
    } else {
      x = d.one_in(4) ? d.pick<std::uint64_t>({15, 16, 17, 31, 32, 33, 63, 64, 65}) : static_cast<std::uint64_t>(d.in(1, 12));
    }
  }
  while (count_of(s) > most) *std::ranges::max_element(s) /= 2;
  return s;
}

// The draw of declared dimensions: fixed one time in three.
std::vector<std::uint64_t> fixed_or_named(Draw& d, const std::vector<std::uint64_t>& sizes) {
  // The empty vector is what dims_of reads as a request for named dimensions.
  return d.one_in(3) ? sizes : std::vector<std::uint64_t>{};
}

std::string text_of(const std::vector<std::uint64_t>& s) {
  std::string t = "[";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// Hexadecimal notation shows a finite float exactly, so a constant in a finding can be put back
// bit for bit. A NaN's payload is not shown.
std::string text_of(float f) {
  char s[48];
  std::snprintf(s, sizeof s, "%a", static_cast<double>(f));
  return s;
}

// Draws the attributes first, since the places where the function bends depend on them, and then
// input values crowded around those places.
Case elementwise(Draw& d) {
  Case c;
  std::vector<npu_onnx::AttributeProto> attrs;
  std::vector<float> pivots;
  if (d.one_in(3)) {
    c.what = "HardSwish";
    // HardSwish is zero up to -3 and the identity from 3 on, so rounding and branch choice matter
    // most at these values.
    pivots = {3.0f, -3.0f, 0.0f};
  } else {
    c.what = "HardSigmoid";
    float alpha = 0.2f, beta = 0.5f;
    // The assignment inside the call keeps the local value equal to the attribute. Where the
    // attribute is left out, the local keeps the ONNX default, so the description and the pivots
    // below are right in both cases.
    if (d.one_in(2)) attrs.push_back(ox::attr_f("alpha", alpha = draw_constant(d, {0.2f, 1.0f / 6.0f, -0.3f, 0.25f}, true)));
    if (d.one_in(2)) attrs.push_back(ox::attr_f("beta", beta = draw_constant(d, {0.5f, -0.0f, 0.7f}, true)));
    // Attribute order carries no meaning in ONNX, so a reader of the model has to find them by
    // name.
    if (d.one_in(4)) std::ranges::reverse(attrs);
    c.what += " alpha " + text_of(alpha) + " beta " + text_of(beta);
    // These are the inputs where alpha * x + beta reaches 0 and 1: with 0.2 and 0.5 they are -2.5
    // and 2.5. An alpha of zero makes them infinite or NaN, which draw_float accepts as pivots.
    pivots = {-beta / alpha, (1.0f - beta) / alpha, 0.0f};
  }
  const std::vector<std::uint64_t> sizes = draw_sizes(d, static_cast<std::size_t>(d.in(0, 4)), 4096);
  // The operator is the description up to its first space, so "HardSigmoid alpha ..." gives
  // HardSigmoid. HardSwish has no space yet, and substr then takes the whole text.
  c.model = unary_model(c.what.substr(0, c.what.find(' ')), std::move(attrs), sizes.size(), fixed_or_named(d, sizes));
  c.inputs = {floats(sizes, draw_floats(d, count_of(sizes), true, pivots))};
  c.what += " of " + text_of(sizes);
  return c;
}

// An operator and the float attributes a case may set on it. An empty list means that it is drawn
// without attributes.
struct PerElementKind {
  const char* op;
  std::vector<const char*> attributes;
};

Case per_element(Draw& d) {
  static const PerElementKind kKinds[] = {
      {"Abs", {}}, {"Acos", {}}, {"Acosh", {}}, {"Asin", {}}, {"Asinh", {}}, {"Atan", {}}, {"Atanh", {}}, {"Ceil", {}},
      {"Cos", {}}, {"Cosh", {}}, {"Erf", {}}, {"Exp", {}}, {"Floor", {}}, {"HardSwish", {}}, {"Identity", {}},
      {"Log", {}}, {"Neg", {}}, {"Reciprocal", {}}, {"Relu", {}}, {"Round", {}}, {"Sigmoid", {}}, {"Sign", {}},
      {"Sin", {}}, {"Sinh", {}}, {"Softplus", {}}, {"Softsign", {}}, {"Sqrt", {}}, {"Tan", {}}, {"Tanh", {}},
      {"Celu", {"alpha"}}, {"Elu", {"alpha"}}, {"LeakyRelu", {"alpha"}}, {"ThresholdedRelu", {"alpha"}},
      {"HardSigmoid", {"alpha", "beta"}}, {"Selu", {"alpha", "gamma"}}, {"Shrink", {"bias", "lambd"}},
      {"Max", {}}, {"Mean", {}}, {"Min", {}}, {"Sum", {}}};
  Case c;
  const std::vector<std::uint64_t> sizes = draw_sizes(d, static_cast<std::size_t>(d.in(0, 3)), 1024);
  if (d.one_in(4)) {
    // A Loop of a few nodes of no attribute.
    std::vector<std::string> ops(static_cast<std::size_t>(d.in(1, 3)));
    for (std::string& op : ops) {
      // Draws again until the operator is one without attributes, since loop_model has no way to
      // set them. This list repeats the kinds of the table that have attributes, so a new kind
      // with attributes has to be added here as well.
      do {
        op = kKinds[d.below(std::size(kKinds))].op;
      } while (op == "Celu" || op == "Elu" || op == "LeakyRelu" || op == "ThresholdedRelu" || op == "HardSigmoid" ||
               op == "Selu" || op == "Shrink");
    }
    // Zero trips is a case of its own: the body does not run and the Loop's result is x itself.
    const std::int64_t trips = d.in(0, 3);
    const bool condition = d.one_in(2);
    c.model = loop_model(trips, ops, condition, sizes.size());
    c.what = "Loop of " + std::to_string(trips) + " trips" + (condition ? "" : ", no condition") + " through";
    for (const std::string& op : ops) c.what += " " + op;
  } else {
    const PerElementKind& k = kKinds[d.below(std::size(kKinds))];
    std::vector<npu_onnx::AttributeProto> attrs;
    c.what = k.op;
    for (const char* a : k.attributes) {
      // A skipped attribute leaves the operator on its ONNX default, so the defaults are exercised
      // beside explicit values.
      if (!d.one_in(2)) continue;
      const float v = draw_constant(d, {0.2f, 1.0f, 0.5f, 1.05f}, false);
      attrs.push_back(ox::attr_f(a, v));
      c.what += std::string(" ") + a + " " + text_of(v);
    }
    c.model = unary_model(k.op, std::move(attrs), sizes.size(), fixed_or_named(d, sizes));
  }
  c.inputs = {floats(sizes, draw_floats(d, count_of(sizes), true))};
  c.what += " of " + text_of(sizes);
  return c;
}

Case matmul(Draw& d) {
  const auto rank = static_cast<std::size_t>(d.in(2, 4));
  std::vector<std::uint64_t> lead(rank - 2);
  // The leading axes are drawn once and copied to both operands, because matmul_model declares
  // them equal.
  for (std::uint64_t& l : lead) l = static_cast<std::uint64_t>(d.edge() ? 1 : d.in(1, 3));
  const auto dim = [&](std::initializer_list<std::uint64_t> wide) {
    return d.edge() ? d.pick<std::uint64_t>({1, 1, 2, 3}) : d.one_in(4) ? wide.begin()[d.below(wide.size())] : static_cast<std::uint64_t>(d.in(1, 12));
  };
  // The three sizes are drawn in this order, each with its own list of larger sizes. Drawing k
  // once makes the columns of a equal the rows of b, so the product exists.
  const std::uint64_t m = dim({8, 16, 17}), k = dim({16, 127, 128, 129, 140}), n = dim({8, 15, 16, 17, 32, 33});
  std::vector<std::uint64_t> a = lead, b = lead;
  a.insert(a.end(), {m, k});
  b.insert(b.end(), {k, n});
  // One draw decides for both operands. Fixing only one would mix numbers and names for the shared
  // axis k.
  const bool fixed = d.one_in(3);
  // The product loop is not taken when an operand holds a NaN, so NaNs are kept to one case in six
  // and most cases still reach the loop.
  const bool nans = d.one_in(6);
  Case c{"MatMul of " + text_of(a) + " and " + text_of(b), matmul_model(rank, fixed ? a : std::vector<std::uint64_t>{}, fixed ? b : std::vector<std::uint64_t>{}), {}};
  c.inputs = {floats(a, draw_floats(d, count_of(a), nans)), floats(b, draw_floats(d, count_of(b), nans))};
  return c;
}

Case compare(Draw& d) {
  const char* op = d.pick({"Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual"});
  const float constant = draw_constant(d, {0.4765f, 0.5f, INFINITY, -INFINITY}, true);
  const std::size_t rank = static_cast<std::size_t>(d.in(0, 3));
  // One case in eight gives the constant one axis more than x. The comparison's result would then
  // have more axes than x, and the loop check does not take such a case.
  const std::size_t constant_rank = d.one_in(8) ? rank + 1 : static_cast<std::size_t>(d.in(0, static_cast<std::int64_t>(rank)));
  const bool first = d.one_in(2);
  const std::vector<std::uint64_t> sizes = draw_sizes(d, rank, 2048);
  // Values near the constant decide the comparison, and values near its negative show a lost sign.
  const float pivots[] = {constant, -constant, 0.0f};
  Case c{std::string(op) + (first ? " of the constant " + text_of(constant) + " [rank " + std::to_string(constant_rank) + "] and x"
                                  : " of x and the constant " + text_of(constant) + " [rank " + std::to_string(constant_rank) + "]") +
             ", x of " + text_of(sizes),
         comparison_model(op, constant, constant_rank, first, rank),
         {floats(sizes, draw_floats(d, count_of(sizes), true, pivots))}};
  return c;
}

Case cast(Draw& d) {
  const bool boolean = d.one_in(2);
  const std::vector<std::uint64_t> sizes = draw_sizes(d, static_cast<std::size_t>(d.in(0, 3)), 2048);
  Case c{std::string("Cast of ") + (boolean ? "booleans" : "floats") + " of " + text_of(sizes), cast_model(boolean, sizes.size()), {}};
  if (boolean) {
    std::vector<std::uint8_t> v(count_of(sizes));
    // Only 0 and 1 are drawn, the two byte values of an ONNX boolean.
    for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(d.below(2));
    c.inputs = {booleans(sizes, v)};
  } else {
    c.inputs = {floats(sizes, draw_floats(d, count_of(sizes), true))};
  }
  return c;
}

Case if_case(Draw& d) {
  const std::size_t rank = static_cast<std::size_t>(d.in(0, 3));
  // Draws one branch. The constant and its place are drawn for Identity too, where they do not
  // enter the model, though the constant still serves as a pivot for the inputs.
  const auto branch = [&]() {
    Branch b;
    b.op = d.pick({"Identity", "Add", "Sub", "Mul", "Div"});
    b.input = static_cast<std::size_t>(d.below(2));
    b.constant = draw_constant(d, {1.0f, 3.0f, INFINITY, -INFINITY}, true);
    b.constant_rank = d.one_in(8) ? rank + 1 : static_cast<std::size_t>(d.in(0, static_cast<std::int64_t>(rank)));
    b.constant_first = d.one_in(2);
    return b;
  };
  // The two are initialized from left to right, so the first draws go to the then branch.
  const Branch then_branch = branch(), else_branch = branch();
  const std::uint8_t condition = static_cast<std::uint8_t>(d.below(2));
  const std::vector<std::uint64_t> sizes = draw_sizes(d, rank, 2048);
  const auto text = [](const Branch& b) {
    const std::string t = b.input == 0 ? "x" : "z";
    if (b.op == "Identity") return t;
    const std::string k = text_of(b.constant) + " [rank " + std::to_string(b.constant_rank) + "]";
    return b.op + "(" + (b.constant_first ? k + ", " + t : t + ", " + k) + ")";
  };
  Case c{"If " + std::to_string(condition) + " then " + text(then_branch) + " else " + text(else_branch) + ", x and z of " +
             text_of(sizes),
         if_model(then_branch, else_branch, rank), {}};
  // Both constants are pivots whichever way the condition falls, and x and z are drawn separately,
  // so taking the wrong branch or the wrong tensor will usually show in the bytes.
  const float pivots[] = {then_branch.constant, else_branch.constant};
  c.inputs = {booleans({}, {condition}), floats(sizes, draw_floats(d, count_of(sizes), true, pivots)),
              floats(sizes, draw_floats(d, count_of(sizes), true, pivots))};
  return c;
}

// A scale for an axis of `size`: 1, a scale whose output size is the input's, one just past
// that, or an ordinary upscale; rarely a downscale (the call's).
float draw_scale(Draw& d, std::uint64_t size) {
  // The output size is the input size times the scale, rounded down. For 4 this is 1.25, which
  // gives 5, while the float just below it still gives 4. The size must not be zero, which the
  // caller's draws ensure.
  const float same = static_cast<float>(size + 1) / static_cast<float>(size);  // the first scale past equal sizes
  if (d.one_in(16)) return d.pick({0.5f, 0.75f, 0.999f});
  if (d.edge()) {
    switch (d.below(5)) {
      case 0: return 1.0f;
      case 1: return std::nextafter(1.0f, 2.0f);
      case 2: return std::nextafter(same, 1.0f);
      case 3: return same;
      default: return d.pick({1.1f, 1.05f, 1.19f});
    }
  }
  // The second form gives steps of 1/64 from 1 to just under 4.
  return d.one_in(2) ? d.pick({1.25f, 1.5f, 2.0f, 3.0f, 1.75f, 2.5f}) : 1.0f + static_cast<float>(d.below(192)) / 64.0f;
}

// Draws scales, attributes and opset separately, so that a model may also fall outside what the
// native cubic loop handles. Such a case still goes through the planned run and is compared there.
Case cubic_resize(Draw& d) {
  std::vector<std::uint64_t> sizes = {static_cast<std::uint64_t>(d.in(1, 2)), static_cast<std::uint64_t>(d.in(1, 3)), 0, 0};
  for (std::size_t axis = 2; axis < 4; ++axis) {
    sizes[axis] = d.edge() ? d.pick<std::uint64_t>({1, 1, 2, 3, 4, 5}) : d.one_in(4) ? d.pick<std::uint64_t>({16, 17, 33}) : static_cast<std::uint64_t>(d.in(1, 12));
  }
  std::vector<float> scales = {1.0f, 1.0f, draw_scale(d, sizes[2]), draw_scale(d, sizes[3])};
  // The same scale on both axes often, as models give.
  if (d.one_in(3)) scales[3] = scales[2];
  // A scaled channel axis makes the node more than a resize of the last two axes.
  if (d.one_in(32)) scales[1] = 2.0f;
  std::vector<npu_onnx::AttributeProto> attrs;
  // Without the attribute, ONNX takes the mode to be nearest, so these few models are no cubic
  // resizes at all.
  if (!d.one_in(32)) attrs.push_back(ox::attr_s("mode", "cubic"));
  const char* mode = d.pick({"", "half_pixel", "asymmetric", "pytorch_half_pixel", "align_corners"});
  if (*mode != 0) attrs.push_back(ox::attr_s("coordinate_transformation_mode", mode));
  // This is the ONNX default for cubic_coeff_a, so the description names the value in force even
  // when the attribute is left out.
  float a = -0.75f;
  if (d.one_in(2)) {
    // The second form gives multiples of 1/64 from zero down to -127/64; a draw of 0 yields
    // negative zero.
    a = d.edge() ? d.pick({-0.5f, -0.75f, -0.0f, -1.0f}) : -static_cast<float>(d.below(128)) / 64.0f;
    attrs.push_back(ox::attr_f("cubic_coeff_a", a));
  }
  if (d.one_in(4)) attrs.push_back(ox::attr_i("exclude_outside", d.one_in(4) ? 1 : 0));
  // ONNX uses this value only with the tf_crop_and_resize coordinate mode, which is not among
  // those drawn, so its presence must leave the result unchanged.
  if (d.one_in(4)) attrs.push_back(ox::attr_f("extrapolation_value", 2.0f));
  if (d.one_in(4)) attrs.push_back(ox::attr_s("nearest_mode", "floor"));
  if (d.one_in(4)) std::ranges::reverse(attrs);
  const std::int64_t opset = d.pick<std::int64_t>({11, 13, 17});
  Case c;
  // The description counts the attributes and so has to be put together before they are moved into
  // the model below.
  c.what = "Resize of " + text_of(sizes) + " by " + text_of(scales[2]) + " x " + text_of(scales[3]) + ", " +
           (*mode ? mode : "half_pixel") + ", a " + text_of(a) + ", opset " + std::to_string(opset) + ", " +
           std::to_string(attrs.size()) + " attributes" + (scales[1] != 1.0f ? ", the channels scaled" : "");
  c.model = resize_model(scales, std::move(attrs), opset, fixed_or_named(d, sizes));
  // A resize that changes the sizes is left to the call when its input holds a NaN, so NaNs are
  // allowed in only one case in six.
  c.inputs = {floats(sizes, draw_floats(d, count_of(sizes), d.one_in(6)))};
  return c;
}

}  // namespace

// Two operands that broadcast: the output's sizes drawn, each operand's axes kept or made one
// (a squeeze-excite [1, C, 1, 1] beside [1, C, H, W], a row, a scalar), its leading axes
// sometimes dropped; rarely sizes that do not broadcast (the library refuses them).
Case binary(Draw& d) {
  const char* op = d.pick({"Add", "Sub", "Mul", "Div"});
  const auto rank = static_cast<std::size_t>(d.in(0, 4));
  const std::vector<std::uint64_t> out = draw_sizes(d, rank, 2048);
  // Each call draws a form of its own from the same output sizes, so an axis can be one in either
  // operand, in both or in neither. Where it is one in both, the result's axis is one as well and
  // not the size first drawn.
  const auto operand = [&] {
    std::vector<std::uint64_t> s = out;
    const int form = static_cast<int>(d.below(4));
    for (std::size_t i = 0; i < s.size(); ++i) {
      // 0: the output's sizes; 1: every axis but the first two made one; 2, 3: each axis by a draw.
      if ((form == 1 && i >= 2) || (form >= 2 && d.one_in(2))) s[i] = 1;
    }
    // Between none and all of the leading axes go; dropping all leaves a scalar. Broadcasting
    // lines axes up from the last, so a missing leading axis acts as an axis of one.
    if (d.one_in(4)) s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(d.below(s.size() + 1)));
    return s;
  };
  std::vector<std::uint64_t> a = operand(), b = operand();
  // Spoils the match on the last axis: 5 beside 4 does not broadcast, though 5 beside 1 still
  // does. It comes before the swap, so the changed operand can end up on either side.
  if (d.one_in(24) && !a.empty() && a.back() > 1) a.back() += 1;
  if (d.one_in(2)) std::swap(a, b);
  const bool nans = d.one_in(3);
  // Both zeros are pivots because a division by them gives infinities whose sign depends on the
  // zero's sign.
  const float pivots[] = {0.0f, -0.0f, 1.0f};
  Case c{std::string(op) + " of " + text_of(a) + " and " + text_of(b), binary_model(op, a, b, d.one_in(3)), {}};
  c.inputs = {floats(a, draw_floats(d, count_of(a), nans, pivots)), floats(b, draw_floats(d, count_of(b), nans, pivots))};
  return c;
}

// A number without a case of its own falls to the cubic Resize, so every number yields a case.
Case draw_case(unsigned family, Draw& d) {
  switch (family) {
    case kElementwise: return elementwise(d);
    case kPerElement: return per_element(d);
    case kMatMul: return matmul(d);
    case kCompare: return compare(d);
    case kCast: return cast(d);
    case kIf: return if_case(d);
    case kBinary: return binary(d);
    default: return cubic_resize(d);
  }
}

// ---- the check ----

namespace {

// The bytes and sizes of the model's single output, copied out of the library's buffers so that
// they outlive the run.
struct Library {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> sizes;
};

Tensor tensor_of(const Input& in) {
  const ElementType type = in.boolean ? ElementType(ElementKind::Bool) : ElementType::float32();
  return Tensor::create(TensorShape::unlabeled_from_sizes(in.sizes), type,
                        Buffer::from_slice(std::span<const std::uint8_t>(in.bytes)));
}

// The library's run of the model over the inputs, or nothing where it refuses them.
std::optional<Library> library_run(const std::vector<std::uint8_t>& model, const std::vector<Input>& inputs) {
  // All tensors are created before any address is taken. Adding to this vector while filling
  // `pointers` could move the tensors and leave the earlier pointers dangling.
  std::vector<Tensor> tensors;
  for (const Input& in : inputs) tensors.push_back(tensor_of(in));
  std::vector<Buffer> buffers;
  std::vector<const Tensor*> pointers;
  for (const Tensor& t : tensors) {
    buffers.push_back(t.buffer());
    pointers.push_back(&t);
  }
  try {
    const calculate::OnnxRuntimeOutputs out = calculate::calculate_onnxruntime(model, buffers, pointers);
    // The checks below compare one output, so a run with another number of them is treated like a
    // refusal.
    if (out.buffers.size() != 1 || out.shapes.size() != 1) return std::nullopt;
    const std::span<const std::uint8_t> b = out.buffers[0].as_bytes();
    return Library{{b.begin(), b.end()}, out.shapes[0].sizes()};
  } catch (const npu::Error&) {
    // Only the project's own error type counts as a refusal. Any other exception leaves the check,
    // so it is not mistaken for a rejected model.
    return std::nullopt;
  }
}

std::vector<float> values_of(const Input& in) {
  std::vector<float> v(in.bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), in.bytes.data(), v.size() * sizeof(float));
  return v;
}

template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// "" where the bytes are alike, else the first few elements (of `width` bytes) that differ.
std::string differences(const char* what, std::span<const std::uint8_t> want, std::span<const std::uint8_t> got,
                        std::size_t width) {
  // The sizes are compared first, as the loop below indexes both spans by the length of the first.
  if (want.size() != got.size())
    return std::string(what) + ": " + std::to_string(got.size()) + " bytes, the library's " + std::to_string(want.size());
  std::string text;
  std::size_t differ = 0;
  for (std::size_t i = 0; i + width <= want.size(); i += width) {
    // Comparing bytes and not floats tells 0.0 from -0.0 and one NaN payload from another, and
    // lets equal NaNs match, which a float comparison would not.
    if (std::memcmp(&want[i], &got[i], width) == 0) continue;
    if (differ++ < 4) {
      // The words start at zero because a width of 1 fills only one byte of each. The width must
      // not be above 4, the size of these words.
      std::uint32_t a = 0, b = 0;
      std::memcpy(&a, &want[i], width);
      std::memcpy(&b, &got[i], width);
      char line[96];
      std::snprintf(line, sizeof line, " [%zu] library %08x, ours %08x;", i / width, a, b);
      text += line;
    }
  }
  return differ == 0 ? std::string() : std::string(what) + ": " + std::to_string(differ) + " elements differ:" + text;
}

bool has_nan(const std::vector<float>& v) {
  return std::ranges::any_of(v, [](float x) { return std::isnan(x); });
}

// The native loop the planned run would take for the model over these inputs (with the
// conditions its run checks), against the library's bytes; `taken` tells whether one was.
std::string loop_finding(const Case& c, const Library& want, bool& taken) {
  // The recognizers are tried in turn and the first that accepts the model decides. Each part
  // first applies the conditions on the inputs, then the sizes where they can change, and last the
  // bytes.
  const std::span<const std::uint8_t> model(c.model);
  taken = true;
  // An untaken loop and a matching result both return an empty text, so the caller has to read
  // `taken` to tell them apart.
  const auto not_taken = [&] {
    taken = false;
    return std::string();
  };
  if (const std::optional<native::ElementwiseNode> node = native::elementwise_node(model)) {
    const std::vector<float> in = values_of(c.inputs.at(0));
    std::vector<float> out(in.size());
    native::compute_elementwise(*node, in, out);
    return differences("the element-wise loop", want.bytes, bytes_of(out), 4);
  }
  if (const std::optional<native::ExactNode> node = native::exact_node(model)) {
    // A Cast to its own type has no loop to run: the input's bytes themselves must be the
    // library's result, including each NaN's payload.
    if (node->kind == native::ExactNode::Kind::Cast) return differences("the Cast's copy", want.bytes, c.inputs.at(0).bytes, 1);
    const native::ScalarOp* op = &node->op;
    if (node->kind == native::ExactNode::Kind::If) {
      // The condition must be exactly one byte holding 0 or 1. Anything else is not taken, so the
      // choice of branch below never rests on another byte value.
      if (c.inputs.at(0).bytes.size() != 1 || c.inputs[0].bytes[0] > 1) return not_taken();
      // False selects the else branch's operation; for a true condition, and for a comparison
      // node, the first operation stands.
      if (c.inputs[0].bytes[0] == 0) op = &node->other;
    }
    const Input& x = c.inputs.at(op->input);
    // A constant with more axes than x would add axes to the result: x of [3] and a constant of
    // [1, 1] give [1, 3]. The loops write one result per element of x and know nothing of such a
    // shape.
    if (x.boolean || op->constant_rank > x.sizes.size()) return not_taken();
    const std::vector<float> in = values_of(x);
    if (native::is_comparison(op->kind)) {
      // A comparison writes one boolean byte per element, so both the output type and the width
      // compared differ from the float branches.
      std::vector<std::uint8_t> out(in.size());
      native::compute_comparison(*op, in, out);
      return differences("the comparison", want.bytes, out, 1);
    }
    std::vector<float> out(in.size());
    native::compute_scalar_op(*op, in, out);
    return differences("the If's branch", want.bytes, bytes_of(out), 4);
  }
  if (const std::optional<native::CubicResizeNode> node = native::cubic_resize_node(model)) {
    const Input& x = c.inputs.at(0);
    // This has to come before the span of fixed extent 4 is formed, which is only valid over
    // exactly four sizes.
    if (x.sizes.size() != 4) return not_taken();
    const std::span<const std::uint64_t, 4> in(x.sizes.data(), 4);
    const std::array<std::uint64_t, 4> to = native::cubic_resize_sizes(*node, in);
    const std::vector<std::uint64_t> resized(to.begin(), to.end());
    const std::vector<float> values = values_of(x);
    // An empty result is not taken, nor is a NaN in an input whose sizes change. With unchanged
    // sizes NaNs are allowed and are compared byte by byte.
    if (count_of(resized) == 0 || (resized != x.sizes && has_nan(values))) return not_taken();
    if (resized != want.sizes) return "the resize's sizes: " + text_of(resized) + ", the library's " + text_of(want.sizes);
    std::vector<float> out(count_of(resized));
    native::compute_cubic_resize(*node, in, values, out);
    return differences("the cubic resize", want.bytes, bytes_of(out), 4);
  }
  if (const std::optional<native::BinaryNode> node = native::binary_node(model)) {
    const Input &a = c.inputs.at(0), &b = c.inputs.at(1);
    // No value means that the operands do not broadcast. Otherwise these are the result's sizes,
    // for example [4, 3] for [4, 1] and [3].
    const std::optional<std::vector<std::uint64_t>> sizes = native::broadcast_sizes(a.sizes, b.sizes);
    if (!sizes || count_of(*sizes) == 0) return not_taken();
    if (*sizes != want.sizes) return "the broadcast sizes: " + text_of(*sizes) + ", the library's " + text_of(want.sizes);
    std::vector<float> out(count_of(*sizes));
    // The loop can decline operands by returning false, and `out` is then not compared.
    if (!native::compute_binary(*node, a.sizes, values_of(a), b.sizes, values_of(b), out)) return not_taken();
    return differences("the binary loop", want.bytes, bytes_of(out), 4);
  }
  if (native::is_matmul_node(model)) {
    const std::vector<std::uint64_t>&da = c.inputs.at(0).sizes, &db = c.inputs.at(1).sizes;
    const std::size_t rank = da.size();
    // The rank is tested first because da.end() - 2 needs two axes to step back over. The leading
    // axes must be equal one by one: a product with broadcast batches is not taken.
    if (rank < 2 || db.size() != rank || !std::equal(da.begin(), da.end() - 2, db.begin()) || da[rank - 1] != db[rank - 2])
      return not_taken();
    // The leading axes fold into one batch count: [2, 3, 4] times [2, 4, 5] gives batch 2, m 3, k
    // 4, n 5 and 30 results. For two matrices of rank 2 the batch is 1.
    const native::MatMulShape shape{count_of({da.begin(), da.end() - 2}), da[rank - 2], da[rank - 1], db[rank - 1]};
    const std::vector<float> a = values_of(c.inputs[0]), b = values_of(c.inputs[1]);
    // Even with a fitting shape the loop is used only where computes_as_library accepts it and
    // neither operand holds a NaN.
    if (!native::computes_as_library(shape) || has_nan(a) || has_nan(b)) return not_taken();
    std::vector<float> out(shape.batch * shape.m * shape.n);
    native::compute_matmul(shape, a, b, out);
    return differences("the product", want.bytes, bytes_of(out), 4);
  }
  return not_taken();
}

// For a model the code tables take their results from: each element's result is the library's
// for its value at its place alone, whatever the other elements hold.
std::string locality_finding(const Case& c, const Library& want) {
  if (!native::per_element_model(c.model)) return "";
  // Runs the library a second time with about half the values replaced and the rest left in place.
  // The results at the kept places must have the same bytes as in the first run.
  Input other = c.inputs.at(0);
  std::vector<float> values = values_of(other);
  std::vector<bool> kept(values.size());
  // The draws are seeded from the case's own input bytes, so a finding comes back when the same
  // case is checked again.
  Draw d(c.inputs[0].bytes);
  for (std::size_t i = 0; i < values.size(); ++i) {
    kept[i] = d.one_in(2);
    if (!kept[i]) values[i] = draw_float(d, true, {});
  }
  other = floats(other.sizes, values);
  const std::optional<Library> again = library_run(c.model, {other});
  if (!again || again->bytes.size() != want.bytes.size()) return "the library's run of other values refused or resized them";
  // The replaced places take the first run's results, so only kept places can differ. With three
  // values of which the second was replaced, elements 0 and 2 are compared. Indexing in steps of 4
  // relies on one four-byte result for each input element.
  std::vector<std::uint8_t> masked = again->bytes;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (!kept[i]) std::memcpy(&masked[i * 4], &want.bytes[i * 4], 4);
  return differences("an element's result beside other values", want.bytes, masked, 4);
}

// The planned calculator's run of the model as a graph's one OnnxRuntime operator (taking the
// loop, or making the call), against the library's result or refusal.
std::string planned_finding(const Case& c, const std::optional<Library>& want) {
  const npu_onnx::ModelProto decoded = npu_onnx::ModelProto::decode(c.model);
  const npu_onnx::ValueInfoProto& declared = decoded.graph->output.at(0);
  const auto* type = declared.type && declared.type->value ? std::get_if<npu_onnx::Tensor>(&*declared.type->value) : nullptr;
  // The operator's output tensor below needs an element type and a rank. A model that does not
  // declare them cannot be set up as a graph, and the check is passed over.
  if (type == nullptr || !type->shape) return "";
  npu_ir_common::TensorMap tensors;
  // Tensor 0 holds the encoded model as plain bytes, the inputs follow from 1, and the output
  // takes the next number: with two inputs it is 3. The operator and the graph below refer to
  // tensors by these numbers.
  tensors.insert(TensorIndex(0),
                 Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{c.model.size()}),
                                ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()),
                                Buffer::from_slice(std::span<const std::uint8_t>(c.model))));
  npu_ir::op::OnnxRuntime o;
  std::vector<TensorIndex> inputs;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    inputs.emplace_back(i + 1);
    tensors.insert(inputs.back(), tensor_of(c.inputs[i]));
  }
  const TensorIndex output(c.inputs.size() + 1);
  const ElementType out_type = type->elem_type == ox::kBool ? ElementType(ElementKind::Bool) : ElementType::float32();
  // Only the rank of the output is given, with no sizes and an empty buffer, so the sizes compared
  // later come from the run and not from this set-up.
  tensors.insert(output, Tensor::create(TensorShape(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{
                                                                        type->shape->dim.size()}}),
                                        out_type, Buffer()));
  o.inputs = inputs;
  o.outputs = {output};
  o.model = TensorIndex(0);
  const npu_ir::Graph original(tensors, inputs, {output}, {npu_ir::Operator(npu_ir::OperatorOption(o))});
  const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
  // The calculation writes its results into the graph it is given, so it works on a copy and
  // leaves the graph the plan was made from unchanged.
  npu_ir::Graph work = original;
  try {
    planned.calculate(work);
  } catch (const npu::Error& e) {
    // A refusal is right exactly when the library refuses too. The reverse case, a result where
    // the library gave none, is reported just below.
    return want ? std::string("the planned run refused what the library computes: ") + e.what() : "";
  }
  if (!want) return "the planned run gave a result where the library refuses the model or its inputs";
  const Tensor& got = work.tensor(output);
  if (got.shape().sizes() != want->sizes)
    return "the planned run's sizes " + text_of(got.shape().sizes()) + ", the library's " + text_of(want->sizes);
  // The width follows the declared type, so the count in the finding is of elements for booleans
  // as well as floats.
  return differences("the planned run", want->bytes, got.buffer().as_bytes(), type->elem_type == ox::kBool ? 1 : 4);
}

}  // namespace

// Takes the library's run as the reference and stops at the first finding, so a finding names one
// check even if later ones would differ too.
Outcome check(const Case& c) {
  Outcome o;
  const std::optional<Library> want = library_run(c.model, c.inputs);
  o.refused = !want;
  // The loop and the locality check both need the library's bytes to compare with, so a refused
  // model skips them.
  if (want) {
    o.finding = loop_finding(c, *want, o.loop);
    if (o.finding.empty()) o.finding = locality_finding(c, *want);
  }
  // This runs for refused models as well, because the planned run then has to refuse them too.
  if (o.finding.empty()) o.finding = planned_finding(c, want);
  // The case's description is put in front only when there is something to report, so an empty
  // finding still means that all checks agreed.
  if (!o.finding.empty()) o.finding = c.what + ": " + o.finding;
  return o;
}

}  // namespace npu_native_cases
