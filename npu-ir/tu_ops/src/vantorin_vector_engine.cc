// Second-generation vector engine: output shape, debug text and the reference evaluation.
#include "npu_ir/tu_ops/vantorin/vector_engine.h"

#include <string>

#include "checked.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;

namespace {
[[noreturn]] void fail(const std::string& text) { throw npu::Error(text); }
}  // namespace

nc::BufferShape VectorEngine::output_shape() const {
  nc::BufferShape out = input_shape;
  if (is_binary_op()) {
    if (out.in_slice_shape.inner.empty())
      fail(std::string(npu_utils::enum_name(operation)) + " needs an in-slice axis to pair its operands");
    out.in_slice_shape.inner.pop_back();
  }
  return out;
}

std::int32_t VectorEngine::lane_add(std::uint64_t, std::int32_t, std::int32_t, std::span<const std::uint32_t>,
                                    std::int32_t, const npu_config::Config&) const {
  throw npu::Panic("not implemented");
}

std::int32_t VectorEngine::lane_add(std::uint64_t j, std::int32_t a, std::int32_t b,
                                    std::span<const std::uint32_t> params, std::int32_t output_offset) const {
  return lane_add(j, a, b, params, output_offset, npu_config::global_config());
}

nc::Tensor VectorEngine::calculate(const nc::Buffer&, const std::optional<std::vector<nc::Buffer>>&,
                                   const npu_config::Config&) const {
  throw npu::Panic("not implemented");
}

nc::Tensor VectorEngine::calculate(const nc::Buffer& input,
                                   const std::optional<std::vector<nc::Buffer>>& register_buffer) const {
  return calculate(input, register_buffer, npu_config::global_config());
}

void VectorEngine::fmt_debug(npu_utils::Formatter& f) const {
  npu_utils::DebugStruct(f, "VectorEngine")
      .field("input_shape", input_shape)
      .field_with("output_shape",
                  [&](npu_utils::Formatter& ff) { detail::write_debug_or_error(ff, [&] { return output_shape(); }); })
      .field("element_type", element_type)
      .field("register_file", register_file)
      .field_with("operation", [&](npu_utils::Formatter& ff) { ff.write(npu_utils::enum_name(operation)); })
      .field("clip", clip)
      .field("quantization_parameters", quantization_parameters)
      .field("vantorin_alu", vantorin_alu)
      .field("group_size", group_size)
      .field("context", context)
      .field("context_id", context_id)
      .finish();
}

}  // namespace npu_ir::tu_ops::vantorin
