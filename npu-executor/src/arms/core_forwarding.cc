// The core family's arms: forwarding, element-type conversion through the requantize kernel,
// re-layout, bias annotation, the test operator, and the arms that refuse because the entry
// routes or refuses their kinds (the kinds that hold tensor-unit records are in commands.cc).
#include <limits>
#include <map>
#include <vector>

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::calculate {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
namespace op = npu_ir::op;

namespace {

// For kinds that must be handled before the arms are reached; getting here is an internal error,
// not an unsupported model.
[[noreturn]] void unreachable() { throw npu::Error("internal error: entered unreachable code"); }

// A new share of the input's buffer: the bytes are read under the output's shape and type.
Buffer forward(npu_ir_common::TensorIndex input, const TensorMap& map) { return map.try_get(input).buffer(); }

// Shared by Requantize and LowLevelRequantize. min and max are the operator's clipping bounds and
// are handed to the kernel unchanged.
Buffer requantize(npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, double min, double max,
                  const TensorMap& map) {
  const Tensor& in = map.try_get(input);
  const Tensor& out = map.try_get(output);
  return kernels::calculate_requantize(in, out, min, max);
}

Buffer relayout(npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const TensorMap& map) {
  // unlower_into changes the tensor it is called on, so it works on a copy and the map's own input
  // keeps its layout.
  Tensor copy = map.try_get(input);
  const Tensor& target = map.try_get(output);
  copy.unlower_into(target);
  return copy.buffer();
}

// Quantize and Dequantize: a dense tensor converts in place; any other through the requantize
// kernel, which gives the same bytes.
Buffer convert(npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const TensorMap& map) {
  const Tensor& in = map.try_get(input);
  const Tensor& out = map.try_get(output);
  // An empty result means that the pair has no direct conversion, not that it failed. The order
  // matters for speed alone, as both ways give the same bytes.
  if (std::optional<Buffer> direct = kernels::convert_dense(in, out)) return std::move(*direct);
  // These operators carry no clipping of their own, so the kernel gets a range that cuts nothing
  // off.
  const auto r = npu_ir_common::unbounded_clip_range();
  return kernels::calculate_requantize(in, out, r.min, r.max);
}

}  // namespace

// The forwarding arms never look up the output index, so nothing here compares the output's byte
// length with the input's.
Buffer calculate_arm(const op::Reshape& o, const TensorMap& map) { return forward(o.input, map); }
Buffer calculate_arm(const op::Retype& o, const TensorMap& map) { return forward(o.input, map); }
Buffer calculate_arm(const op::LowLevelRetype& o, const TensorMap& map) { return forward(o.input, map); }
Buffer calculate_arm(const op::Bridge& o, const TensorMap& map) { return forward(o.input, map); }
Buffer calculate_arm(const op::Noop& o, const TensorMap& map) { return forward(o.input, map); }
Buffer calculate_arm(const op::Move& o, const TensorMap& map) { return forward(o.input, map); }
// Returns the input's buffer as the forwarding arms do, by way of a tensor copy.
Buffer calculate_arm(const op::TensorDmaIdentityUsingSramAndScratchPad& o, const TensorMap& map) {
  const Tensor copy = map.try_get(o.input);
  return copy.buffer();
}

// Both directions share one helper, which finds out what to convert from the element types of the
// two tensors.
Buffer calculate_arm(const op::Quantize& o, const TensorMap& map) { return convert(o.input, o.output, map); }
Buffer calculate_arm(const op::Dequantize& o, const TensorMap& map) { return convert(o.input, o.output, map); }

Buffer calculate_arm(const op::Requantize& o, const TensorMap& map) {
  return requantize(o.input, o.output, o.clipping.min, o.clipping.max, map);
}
Buffer calculate_arm(const op::LowLevelRequantize& o, const TensorMap& map) {
  return requantize(o.input, o.output, o.clipping.min, o.clipping.max, map);
}

// The output tensor is not looked up: the result is built from the input, the filter scales and
// the two scales stored in the operator.
Buffer calculate_arm(const op::AnnotateBias& o, const TensorMap& map) {
  return kernels::calculate_annotate_bias(map.try_get(o.input), o.filter_scales, o.input_scale, o.output_scale);
}

// The repartition and reheight arms differ in name alone here: the target tensor's shape defines
// the new layout.
Buffer calculate_arm(const op::Repartition& o, const TensorMap& map) { return relayout(o.input, o.output, map); }
Buffer calculate_arm(const op::TensorDmaRepartition& o, const TensorMap& map) {
  return relayout(o.input, o.output, map);
}
Buffer calculate_arm(const op::Reheight& o, const TensorMap& map) { return relayout(o.input, o.output, map); }
Buffer calculate_arm(const op::AlignedRepartition& o, const TensorMap& map) {
  return relayout(o.input, o.output, map);
}

Buffer calculate_arm(const op::TestDynamicCode& o, const TensorMap& map) {
  const Buffer& input = map.try_get(o.input).buffer();
  // Checked before as_slice, which reads the bytes as whole 32-bit values. An empty buffer passes
  // this test, since 0 % 4 is 0, and is caught by the next one; without that, out[0] and values[0]
  // would be out of bounds.
  if (input.len() % 4 != 0) {
    throw npu::Error("TestDynamicCode input of " + std::to_string(input.len()) + " bytes is not made of 32-bit values");
  }
  if (input.len() == 0) throw npu::Error("TestDynamicCode input has no value");
  // Computes degree * (degree - 1) / 2, the sum of 0 to degree - 1: degree 5 gives 5 * 4 / 2 = 10.
  // Degree 0 is singled out because 0 - 1 would wrap around in unsigned arithmetic. The product is
  // checked for overflow before it is halved.
  const uint64_t t = npu_utils::fail_checked::mul<uint64_t>(o.degree, o.degree == 0 ? 0 : o.degree - 1) / 2;
  std::span<const uint32_t> values = input.as_slice<uint32_t>();
  std::vector<uint32_t> out(values.size(), 0);
  // With a first value of 7 and degree 5 the result starts with 17, and the remaining elements
  // stay 0. The sum is cut to 32 bits, so it wraps modulo 2^32.
  out[0] = values[0] + static_cast<uint32_t>(t);
  return npu_ir_common::Storage::from_vec_u32(std::move(out));
}

// Has its own message, because this instruction kind is run by the executor itself and not
// computed by an arm.
Buffer calculate_arm(const op::IsaInstruction&, const TensorMap&) {
  throw npu::Error(
      "internal error: entered unreachable code: Invalid op, IsaInstruction should be executed by 'npu-executor', "
      "or be compiled.");
}
Buffer calculate_arm(const op::Tflite&, const TensorMap&) { unreachable(); }
Buffer calculate_arm(const op::OnnxRuntime&, const TensorMap&) { unreachable(); }
Buffer calculate_arm(const op::Mlir&, const TensorMap&) { unreachable(); }
Buffer calculate_arm(const op::SubGraph&, const TensorMap&) { unreachable(); }
// Primitive and Aten report "not yet implemented" rather than an internal error, so a caller can
// tell a missing kernel from a routing mistake.
Buffer calculate_arm(const op::Primitive&, const TensorMap&) { throw npu::Error("not yet implemented"); }
Buffer calculate_arm(const op::Aten&, const TensorMap&) { throw npu::Error("not yet implemented"); }

}  // namespace npu_executor_common::calculate
