// The host kernel of LowLevelPassOps: tensors in, pass program evaluated, output values out.
#include <bit>
#include <cstring>
#include <optional>

#include "npu_alu/bf16.h"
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

template <class T, class F>
void read_elements(const Buffer& b, std::vector<PoValue>& out, F&& to_value) {
  // as_slice checks that len and storage size are multiples of the width and len fits the storage.
  for (const T v : b.as_slice<T>()) out.push_back(to_value(v));
}

std::vector<PoValue> read_input(const ArithContext& ctx, const Tensor& t) {
  const Buffer& b = t.buffer();
  std::vector<PoValue> out;
  switch (view_of(t.element_type().kind())) {
    case View::F32: read_elements<float>(b, out, [](float v) { return PoValue::from_f32(v); }); break;
    case View::I32: read_elements<std::int32_t>(b, out, [](std::int32_t v) { return PoValue::from_i32(v); }); break;
    case View::Bf16:
      read_elements<std::uint16_t>(b, out, [&](std::uint16_t v) {
        return PoValue::from_f32(ctx.canon(std::bit_cast<float>(std::uint32_t{v} << 16)));
      });
      break;
    case View::Bytes:
      // Every byte type enters as a signed byte, whatever its element type's signedness.
      for (const std::uint8_t v : b.as_bytes()) out.push_back(PoValue::from_i32(static_cast<std::int8_t>(v)));
      break;
  }
  return out;
}

Buffer write_output(const ElementType& et, const std::vector<PoValue>& values) {
  const View view = view_of(et.kind());
  if (view == View::Bytes) {
    const std::vector<std::int8_t> bytes = pass_values_to_i8(values);
    return Buffer::from_slice(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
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
        const std::uint16_t v = npu_alu::bf16::from_f32(values[i].to_f32()).bits;
        std::memcpy(bytes.data() + 2 * i, &v, 2);
        break;
      }
      case View::Bytes:
        break;  // written above
    }
  }
  return Buffer::from_slice(std::span<const std::uint8_t>(bytes));
}

}  // namespace

std::vector<std::int8_t> pass_values_to_i8(std::span<const PoValue> values) {
  std::vector<std::int8_t> out;
  out.reserve(values.size());
  for (const PoValue& v : values) {
    const std::int32_t i = v.to_i32();
    if (i < -128 || i > 127) throw npu::Error("out of range integral type conversion attempted");
    out.push_back(static_cast<std::int8_t>(i));
  }
  return out;
}

Buffer evaluate_pass_ops(const ArithContext& ctx, const npu_ir_common::TensorMap& tensors,
                         std::span<const npu_ir_common::TensorIndex> inputs, npu_ir_common::TensorIndex output,
                         ScratchpadTable scratchpads, const PassOps& ops) {
  // The table is owned for the call only; the evaluation does not read scratchpad tensors.
  const ScratchpadTable owned = std::move(scratchpads);
  (void)owned;
  const Tensor& out = tensors.try_get(output);
  std::vector<std::vector<PoValue>> values;
  values.reserve(inputs.size());
  for (npu_ir_common::TensorIndex i : inputs) values.push_back(read_input(ctx, tensors.try_get(i)));
  std::vector<npu_ir_common::BufferShape> shapes;
  shapes.reserve(inputs.size());
  for (npu_ir_common::TensorIndex i : inputs) {
    std::optional<npu_ir_common::BufferShape> shape = tensors.try_get(i).shape().buffer_shape();
    if (!shape) throw npu::Error("input tensor " + std::to_string(i.value) + " has no buffer shape");
    shapes.push_back(std::move(*shape));
  }
  const std::vector<PoValue> result = calculate(ctx, ops, values, shapes);
  return write_output(out.element_type(), result);
}

Buffer evaluate_pass_ops(const npu_ir_common::TensorMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
                         npu_ir_common::TensorIndex output, ScratchpadTable scratchpads, const PassOps& ops) {
  return evaluate_pass_ops(ArithContext::global(), tensors, inputs, output, std::move(scratchpads), ops);
}

}  // namespace npu_ir::pass_ops
