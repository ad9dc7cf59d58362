// The host kernel of LowLevelPassOps: tensors in, pass program evaluated, output values out.
#include <bit>
#include <cmath>
#include <cstring>

#include "npu_ir/pass_ops/evaluate.h"
#include "npu_utils/error.h"

namespace npu_ir::pass_ops {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;

// The typed view of a tensor's buffer, chosen by its element type.
enum class View : std::uint8_t { F32, I32, Bf16, Bytes };

View view_of(ElementKind k) {
  if (k == ElementKind::Float32) return View::F32;
  if (k == ElementKind::Int32) return View::I32;
  if (k == ElementKind::Bfloat16) return View::Bf16;
  return View::Bytes;
}

std::size_t element_size(View v) { return v == View::Bf16 ? 2 : (v == View::Bytes ? 1 : 4); }

std::vector<PoValue> read_input(const Tensor& t) {
  const View view = view_of(t.element_type().kind());
  const std::span<const std::uint8_t> bytes = t.buffer().as_bytes();
  const std::size_t size = element_size(view);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % size != 0 || bytes.size() % size != 0) {
    throw npu::Panic("tensor buffer of " + std::to_string(bytes.size()) + " bytes is not aligned to its " +
                     std::to_string(size) + "-byte elements");
  }
  std::vector<PoValue> out;
  out.reserve(bytes.size() / size);
  const bool signed_bytes = t.element_type().kind() == ElementKind::Int8;
  for (std::size_t i = 0; i < bytes.size(); i += size) {
    switch (view) {
      case View::F32: {
        float v;
        std::memcpy(&v, bytes.data() + i, 4);
        out.push_back(PoValue::from_f32(v));
        break;
      }
      case View::I32: {
        std::int32_t v;
        std::memcpy(&v, bytes.data() + i, 4);
        out.push_back(PoValue::from_i32(v));
        break;
      }
      case View::Bf16: {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        out.push_back(PoValue::from_f32(std::bit_cast<float>(std::uint32_t{v} << 16)));
        break;
      }
      case View::Bytes:
        out.push_back(PoValue::from_i32(signed_bytes ? static_cast<std::int8_t>(bytes[i]) : bytes[i]));
        break;
    }
  }
  return out;
}

// A float rounded to the upper 16 bits, ties to even; NaNs stay quiet NaNs.
std::uint16_t to_bf16(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  if (std::isnan(f)) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  const std::uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

Buffer write_output(const ElementType& et, const std::vector<PoValue>& values) {
  const View view = view_of(et.kind());
  std::vector<std::uint8_t> bytes(values.size() * element_size(view), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    switch (view) {
      case View::F32: {
        const float v = values[i].to_f32();
        std::memcpy(bytes.data() + 4 * i, &v, 4);
        break;
      }
      case View::I32: {
        const std::int32_t v = values[i].to_i32();
        std::memcpy(bytes.data() + 4 * i, &v, 4);
        break;
      }
      case View::Bf16: {
        const std::uint16_t v = to_bf16(values[i].to_f32());
        std::memcpy(bytes.data() + 2 * i, &v, 2);
        break;
      }
      case View::Bytes: bytes[i] = static_cast<std::uint8_t>(values[i].to_i32()); break;
    }
  }
  return Buffer::from_slice(std::span<const std::uint8_t>(bytes));
}

}  // namespace

Buffer evaluate_pass_ops(const ArithContext& ctx, const npu_ir_common::TensorMap& tensors,
                         std::span<const npu_ir_common::TensorIndex> inputs, npu_ir_common::TensorIndex output,
                         ScratchpadTable scratchpads, const PassOps& ops) {
  // The table is owned for the call only; the evaluation does not read scratchpad tensors.
  const ScratchpadTable owned = std::move(scratchpads);
  (void)owned;
  const Tensor& out = tensors.try_get(output);
  std::vector<std::vector<PoValue>> values;
  values.reserve(inputs.size());
  for (npu_ir_common::TensorIndex i : inputs) values.push_back(read_input(tensors.try_get(i)));
  const std::vector<PoValue> result = calculate(ctx, ops, values, ops.input_shapes);
  return write_output(out.element_type(), result);
}

Buffer evaluate_pass_ops(const npu_ir_common::TensorMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
                         npu_ir_common::TensorIndex output, ScratchpadTable scratchpads, const PassOps& ops) {
  return evaluate_pass_ops(ArithContext::global(), tensors, inputs, output, std::move(scratchpads), ops);
}

}  // namespace npu_ir::pass_ops
