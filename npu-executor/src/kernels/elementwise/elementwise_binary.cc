// Two-operand arithmetic with broadcasting: the f32 / bf16 walk (untyped over strides, typed only
// in the innermost run) and the quantized forms through the vector unit's fixed point.
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "elementwise_common.h"
#include "npu_alu/bf16.h"
#include "npu_alu/vector_op.h"
#include "npu_config/config.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_ir_common/axis.h"

namespace npu_executor_common::kernels {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdStrides;
using npu_utils::NdView;

namespace {

// Each operation is its own type, so run_span is compiled once per operation and the call inlines
// into its loops, with no choice of operation per element.
struct AddF {
  float operator()(float a, float b) const { return a + b; }
};
struct SubF {
  float operator()(float a, float b) const { return a - b; }
};
struct MulF {
  float operator()(float a, float b) const { return a * b; }
};
// Follows floating-point division: a zero divisor gives an infinity or NaN and raises no error.
struct DivF {
  float operator()(float a, float b) const { return a / b; }
};

// The element in single precision and back: f32 as it is, bf16 widened and rounded to nearest even.
inline float widen(float x) { return x; }
inline float widen(npu_alu::bf16 x) { return x.to_f32(); }
// T appears only in the return type, so callers have to name it. For bf16 the operation runs in
// single precision and its result is rounded to bf16 once, here.
template <class T>
inline T narrow(float x) {
  if constexpr (std::is_same_v<T, float>) return x;
  else return npu_alu::bf16::from_f32(x);
}

// One innermost run per call: n results from operand offsets a, b with steps sa, sb.
template <class T, class Op>
void run_span(const T* a, const T* b, T* __restrict out, const BroadcastRun& r, Op op) {
  // The base pointers are the same for every run; the run's offsets, counted in elements, move
  // them to its start. Marking out as __restrict holds because binary_walk writes into a vector of
  // its own.
  a += r.a;
  b += r.b;
  out += r.out;
  // The first three branches give the compiler plain unit-step loops; the last one covers every
  // other pair of steps.
  if (r.sa == 1 && r.sb == 1) {
    for (uint64_t i = 0; i < r.n; ++i) out[i] = narrow<T>(op(widen(a[i]), widen(b[i])));
  } else if (r.sa == 1 && r.sb == 0) {
    // A step of 0 means one value of b serves the whole run, as when sizes [2, 3] meet [2, 1]. It
    // is read and widened once, outside the loop.
    const float y = widen(*b);
    for (uint64_t i = 0; i < r.n; ++i) out[i] = narrow<T>(op(widen(a[i]), y));
  } else if (r.sa == 0 && r.sb == 1) {
    // The mirrored case keeps x as the left argument, since Sub and Div depend on the operand
    // order.
    const float x = widen(*a);
    for (uint64_t i = 0; i < r.n; ++i) out[i] = narrow<T>(op(x, widen(b[i])));
  } else {
    // Also handles both steps being 0, where the same result is written n times.
    for (uint64_t i = 0; i < r.n; ++i) out[i] = narrow<T>(op(widen(a[i * r.sa]), widen(b[i * r.sb])));
  }
}

template <class T, class Op>
std::vector<T> binary_walk(const NdView<const T>& lhs, const NdView<const T>& rhs, const NdShape& shape, Op op) {
  std::vector<T> out(npu_utils::nd_volume(shape));
  // An empty result returns before any broadcasting or walking, so no operand data is read.
  if (out.empty()) return out;
  const auto bl = lhs.broadcast_to(shape);
  const auto br = rhs.broadcast_to(shape);
  // The callers derive shape from these same two operands with broadcast_or_error, which makes a
  // failure here an internal mistake and not a user error; hence a Panic.
  if (!bl || !br) throw npu::Panic("assertion failed: operands broadcast to their common shape");
  // Broadcasting changes strides and copies nothing. For sizes [2, 3] and [3], the second operand
  // gets stride 0 on the first axis, so both rows read the same three elements.
  for_each_broadcast_run(shape, bl->strides(), br->strides(), [&](const BroadcastRun& r) {
    run_span<T>(bl->data(), br->data(), out.data(), r, op);
  });
  return out;
}

template <class T>
std::vector<T> binary_values(BinaryOp op, const NdView<const T>& lhs, const NdView<const T>& rhs, const NdShape& shape) {
  // Selects the operation once per tensor, outside all loops.
  switch (op) {
    case BinaryOp::Add:
      return binary_walk<T>(lhs, rhs, shape, AddF{});
    case BinaryOp::Sub:
      return binary_walk<T>(lhs, rhs, shape, SubF{});
    case BinaryOp::Mul:
      return binary_walk<T>(lhs, rhs, shape, MulF{});
    case BinaryOp::Div:
      return binary_walk<T>(lhs, rhs, shape, DivF{});
  }
  // Reached only when op holds none of the four values handled above.
  throw npu::Panic("internal error: entered unreachable code");
}

}  // namespace

template <class T>
NdArray<T> broadcast_binary_array(BinaryOp op, const NdView<const T>& lhs, const NdView<const T>& rhs) {
  // Incompatible sizes are reported here, before any result is allocated.
  NdShape shape = broadcast_or_error(lhs.shape(), rhs.shape());
  std::vector<T> v = binary_values<T>(op, lhs, rhs, shape);
  // The shape is moved only now, because binary_values has been reading it by reference.
  return NdArray<T>::from_vec(std::move(shape), std::move(v));
}

template <class T>
Buffer broadcast_binary(BinaryOp op, const Tensor& lhs, const Tensor& rhs) {
  // The same computation as broadcast_binary_array, but from tensors and returning bare storage:
  // the buffer carries no sizes, so the caller has to know the broadcast shape.
  const NdView<const T> l = lhs.aligned_view<T>();
  const NdView<const T> r = rhs.aligned_view<T>();
  const NdShape shape = broadcast_or_error(l.shape(), r.shape());
  return npu_ir_common::Storage::from_vec(binary_values<T>(op, l, r, shape));
}

namespace {
npu_alu::ScaleZeroPoint scale_zero_point(const Tensor& t) {
  const auto [scale, zp] = t.element_type().scale_and_zero_point();
  return {scale, zp};
}

// A tensor whose elements lie densely in row-major order over its sizes, as the views and the
// result of the general route read and lay them: a labeled or unlabeled shape of T's kind.
template <class T>
bool row_major(const Tensor& t) {
  const npu_ir_common::TensorShape& s = t.shape();
  using npu_ir_common::ElementKind;
  // Every T other than int8 is matched against Uint8, so the test is meaningful for the two byte
  // types only.
  const ElementKind want = std::is_same_v<T, std::int8_t> ? ElementKind::Int8 : ElementKind::Uint8;
  return (s.is_labeled() || s.is_unlabeled()) && t.element_type().kind() == want;
}
// An operand so laid out whose buffer holds every element.
template <class T>
bool row_major_bytes(const Tensor& t) {
  // The buffer may be longer than the volume but not shorter, as the direct route reads elements
  // through a raw pointer.
  return row_major<T>(t) && t.buffer().len() >= t.shape().volume();
}

// Add and Sub put the operand of the larger scale first (rhs only when strictly larger).
bool rhs_first(const npu_alu::ScaleZeroPoint& l, const npu_alu::ScaleZeroPoint& r) { return r.scale > l.scale; }
// Only these architectures' product is the integer step, which the direct route computes.
bool integer_product(npu_config::ArchitectureKind arch) {
  return arch == npu_config::ArchitectureKind::OstrelA0 || arch == npu_config::ArchitectureKind::OstrelB0;
}

// The route's operation over operands in its own order (the larger scale first for Add and Sub).
template <class T>
bool direct_codes(const DirectBinary& route, const npu_alu::DirectOperands<T>& d) {
  // The variant in params must hold the record that belongs to op, otherwise std::get throws. Code
  // that builds a route therefore sets both together.
  switch (route.op) {
    case BinaryOp::Add: return npu_alu::vector_add_direct<T>(std::get<npu_alu::AddParams>(route.params), d);
    case BinaryOp::Sub: return npu_alu::vector_sub_direct<T>(std::get<npu_alu::SubParams>(route.params), d);
    case BinaryOp::Mul: return npu_alu::vector_mul_direct<T>(std::get<npu_alu::MulParams>(route.params), d);
    case BinaryOp::Div: return npu_alu::vector_div_direct<T>(std::get<npu_alu::DivParams>(route.params), d);
  }
  // False means the route did not serve, and the caller has to compute the result another way.
  return false;
}

// The result of the direct route over lhs and rhs into a fresh buffer of the output's sizes;
// nullopt where the route does not serve or the tensors are not laid out for it.
template <class T>
std::optional<Buffer> direct_binary(const DirectBinary& route, const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  // Operands are put in the route's order once, here; their sizes and pointers below follow the
  // same order.
  const Tensor& a = route.rhs_first ? rhs : lhs;
  const Tensor& b = route.rhs_first ? lhs : rhs;
  // Only the kind and shape of output matter, since the result goes to a fresh vector; its buffer
  // length is not tested.
  if (!row_major_bytes<T>(a) || !row_major_bytes<T>(b) || !row_major<T>(output)) return std::nullopt;
  const NdShape sa = a.shape().sizes(), sb = b.shape().sizes(), shape = output.shape().sizes();
  // Sizes the route declines make no output first (a large one's zeroed memory cost more than the
  // check).
  if (!npu_alu::direct_route_volume(npu_utils::nd_volume(shape))) return std::nullopt;
  std::vector<T> out(npu_utils::nd_volume(shape));
  const auto* pa = reinterpret_cast<const T*>(a.buffer().as_bytes().data());
  const auto* pb = reinterpret_cast<const T*>(b.buffer().as_bytes().data());
  // When the route declines at this point, the vector is dropped with whatever it holds and the
  // general route starts from the operands again.
  if (!direct_codes<T>(route, npu_alu::DirectOperands<T>{pa, sa, pb, sb, shape, out.data()})) return std::nullopt;
  return npu_ir_common::Storage::from_vec(std::move(out));
}

}  // namespace

template <class T>
Buffer quantized_binary(BinaryOp op, const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                        npu_config::ArchitectureKind arch) {
  const npu_alu::ScaleZeroPoint l = scale_zero_point(lhs), r = scale_zero_point(rhs), o = scale_zero_point(output);
  // Starts with the operands in source order and no parameters; each case fills in what its
  // operation needs before the route is used.
  DirectBinary route{op, std::is_same_v<T, std::int8_t>, false, {}};
  switch (op) {
    case BinaryOp::Add: {
      // The parameters are made from l and r in source order, while the vector operation receives
      // the operands ordered by scale. With scales 0.1 and 0.2 rhs goes first; with equal scales
      // lhs stays first.
      const npu_alu::AddParams p = npu_alu::quantized_add_params(l, r, o);
      route.rhs_first = rhs_first(l, r);
      route.params = p;
      // The direct route is tried first; nullopt falls through to the general computation with the
      // same parameters and operand order.
      if (auto direct = direct_binary<T>(route, lhs, rhs, output)) return *std::move(direct);
      const Tensor& a = route.rhs_first ? rhs : lhs;
      const Tensor& b = route.rhs_first ? lhs : rhs;
      NdArray<T> values = npu_alu::vector_add<T>(p, a.view<T>(), b.view<T>());
      // Copying output gives the result its type and shape, and from_array then replaces the
      // values, so the buffer follows the output tensor's layout.
      Tensor result = output;
      result.from_array<T>(values);
      return result.buffer();
    }
    case BinaryOp::Sub: {
      const npu_alu::SubParams p = npu_alu::quantized_sub_params(l, r, o);
      // The order matters even more for a subtraction: the swap must keep to the rule used for
      // Add, and the parameters must still be made from l and r unswapped.
      route.rhs_first = rhs_first(l, r);
      route.params = p;
      if (auto direct = direct_binary<T>(route, lhs, rhs, output)) return *std::move(direct);
      const Tensor& a = route.rhs_first ? rhs : lhs;
      const Tensor& b = route.rhs_first ? lhs : rhs;
      return Buffer::from_array(npu_alu::vector_sub<T>(p, a.aligned_view<T>(), b.aligned_view<T>()));
    }
    case BinaryOp::Mul: {
      // On other architectures params stays empty, which is fine because the route is then never
      // passed to direct_binary.
      if (integer_product(arch)) {
        route.params = npu_alu::VectorOpParams::mul(l.zero_point, r.zero_point, o.zero_point, l.scale, r.scale, o.scale);
        if (auto direct = direct_binary<T>(route, lhs, rhs, output)) return *std::move(direct);
      }
      const NdView<const T> a = lhs.aligned_view<T>(), b = rhs.aligned_view<T>();
      switch (arch) {
        case npu_config::ArchitectureKind::OstrelA0:
        case npu_config::ArchitectureKind::OstrelB0:
          // Uses the same parameters as the direct attempt above, so falling back changes the
          // route and not the requantization inputs.
          return Buffer::from_array(npu_alu::vector_mul<T>(
              npu_alu::VectorOpParams::mul(l.zero_point, r.zero_point, o.zero_point, l.scale, r.scale, o.scale), a, b));
        case npu_config::ArchitectureKind::OstrelRunningOnVantorin:
          // Takes the parameters of the integer product but hands them to the f32 form of the
          // multiplication.
          return Buffer::from_array(npu_alu::vector_mul_f32<T>(
              npu_alu::VectorOpParams::mul(l.zero_point, r.zero_point, o.zero_point, l.scale, r.scale, o.scale), a, b));
        // The reverse pairing: the parameters come from mul_f64, and the multiplication is the
        // same vector_mul as on OstrelA0 and OstrelB0.
        case npu_config::ArchitectureKind::Vantorin:
          return Buffer::from_array(npu_alu::vector_mul<T>(
              npu_alu::VectorOpParams::mul_f64(l.zero_point, r.zero_point, o.zero_point, l.scale, r.scale, o.scale), a,
              b));
      }
      throw npu::Panic("internal error: entered unreachable code");
    }
    case BinaryOp::Div: {
      // Division keeps lhs first whatever the scales, so rhs_first stays false. The architecture
      // plays no part either.
      const npu_alu::DivParams p = npu_alu::quantized_div_params(l, r, o);
      route.params = p;
      if (auto direct = direct_binary<T>(route, lhs, rhs, output)) return *std::move(direct);
      return Buffer::from_array(npu_alu::vector_div<T>(p, lhs.aligned_view<T>(), rhs.aligned_view<T>()));
    }
  }
  throw npu::Panic("internal error: entered unreachable code");
}

std::optional<DirectBinary> direct_binary_route(BinaryOp op, const npu_ir_common::ElementType& lhs,
                                                const npu_ir_common::ElementType& rhs,
                                                const npu_ir_common::ElementType& output,
                                                npu_config::ArchitectureKind arch) {
  using npu_ir_common::ElementKind;
  const ElementKind kind = lhs.kind();
  // All three types must share one byte kind and have a single scale and zero point each; anything
  // else has no direct route.
  if ((kind != ElementKind::Uint8 && kind != ElementKind::Int8) || rhs.kind() != kind || output.kind() != kind ||
      !lhs.is_per_tensor_quantized() || !rhs.is_per_tensor_quantized() || !output.is_per_tensor_quantized())
    return std::nullopt;
  const bool int8 = kind == ElementKind::Int8;
  const auto of = [](const npu_ir_common::ElementType& t) {
    const auto [scale, zp] = t.scale_and_zero_point();
    return npu_alu::ScaleZeroPoint{scale, zp};
  };
  // Reading scales and building parameters may throw. Here that only means there is no direct
  // route, so the exception becomes nullopt.
  try {
    const npu_alu::ScaleZeroPoint l = of(lhs), r = of(rhs), o = of(output);
    DirectBinary route{op, int8, false, {}};
    // Stays true for Div, which has no test of its parameters here; the other operations overwrite
    // it.
    bool takes = true;
    switch (op) {
      case BinaryOp::Add: {
        const npu_alu::AddParams p = npu_alu::quantized_add_params(l, r, o);
        // The test is made for the element type that will run, since the answer may differ between
        // int8 and uint8.
        takes = int8 ? npu_alu::direct_route_takes<std::int8_t>(p) : npu_alu::direct_route_takes<std::uint8_t>(p);
        route.rhs_first = rhs_first(l, r), route.params = p;
        break;
      }
      case BinaryOp::Sub: {
        const npu_alu::SubParams p = npu_alu::quantized_sub_params(l, r, o);
        takes = int8 ? npu_alu::direct_route_takes<std::int8_t>(p) : npu_alu::direct_route_takes<std::uint8_t>(p);
        route.rhs_first = rhs_first(l, r), route.params = p;
        break;
      }
      case BinaryOp::Mul: {
        // The product depends on the architecture, so this is the one operation that can be
        // declined before its parameters are built.
        if (!integer_product(arch)) return std::nullopt;
        const npu_alu::MulParams p =
            npu_alu::VectorOpParams::mul(l.zero_point, r.zero_point, o.zero_point, l.scale, r.scale, o.scale);
        takes = int8 ? npu_alu::direct_route_takes<std::int8_t>(p) : npu_alu::direct_route_takes<std::uint8_t>(p);
        route.params = p;
        break;
      }
      case BinaryOp::Div:
        route.params = npu_alu::quantized_div_params(l, r, o);
        break;
    }
    if (!takes) return std::nullopt;
    // A route settles the types and parameters only. Sizes are not known yet, so
    // apply_direct_binary can still return false for a given call.
    return route;
  } catch (const std::exception&) {
    return std::nullopt;  // scales the records refuse: the entry says so
  }
}

// Callers pass lhs and rhs in source order, as the swap is done inside. The byte pointers must
// hold elements of the type the route was made for, and out needs room for the volume of shape. On
// false the caller must produce the result another way.
bool apply_direct_binary(const DirectBinary& route, const std::uint8_t* lhs, std::span<const std::uint64_t> lhs_shape,
                         const std::uint8_t* rhs, std::span<const std::uint64_t> rhs_shape,
                         std::span<const std::uint64_t> shape, std::uint8_t* out) {
  // The pointer parameter only tells the lambda which element type to use; the null passed below
  // is never read.
  const auto run = [&]<class T>(T*) {
    const auto* l = reinterpret_cast<const T*>(lhs);
    const auto* r = reinterpret_cast<const T*>(rhs);
    // Each operand's sizes move together with its pointer, so a swapped pair stays consistent, and
    // shape describes the result in either order.
    return route.rhs_first ? direct_codes<T>(route, {r, rhs_shape, l, lhs_shape, shape, reinterpret_cast<T*>(out)})
                           : direct_codes<T>(route, {l, lhs_shape, r, rhs_shape, shape, reinterpret_cast<T*>(out)});
  };
  return route.int8 ? run(static_cast<std::int8_t*>(nullptr)) : run(static_cast<std::uint8_t*>(nullptr));
}

// The floating-point forms exist for float and bf16, the two types that widen and narrow handle.
template Buffer broadcast_binary<float>(BinaryOp, const Tensor&, const Tensor&);
template Buffer broadcast_binary<npu_alu::bf16>(BinaryOp, const Tensor&, const Tensor&);
template NdArray<float> broadcast_binary_array<float>(BinaryOp, const NdView<const float>&, const NdView<const float>&);
template NdArray<npu_alu::bf16> broadcast_binary_array<npu_alu::bf16>(BinaryOp, const NdView<const npu_alu::bf16>&,
                                                                     const NdView<const npu_alu::bf16>&);
// The quantized form exists for the two byte types only, matching the kinds that row_major and
// direct_binary_route accept.
template Buffer quantized_binary<std::uint8_t>(BinaryOp, const Tensor&, const Tensor&, const Tensor&,
                                               npu_config::ArchitectureKind);
template Buffer quantized_binary<std::int8_t>(BinaryOp, const Tensor&, const Tensor&, const Tensor&,
                                              npu_config::ArchitectureKind);

}  // namespace npu_executor_common::kernels
