// Static-shape checks of imported tensors: volumes without one dimension and the dynamic-shape test.
#include "importer_common.h"
#include "npu_utils/text.h"

namespace npu_ir {

std::string dimension_value_debug(const std::optional<std::variant<std::int64_t, std::string>>& v) {
  if (!v) return "None";
  if (v->index() == 0) return "Some(DimValue(" + std::to_string(std::get<0>(*v)) + "))";
  return "Some(DimParam(" + npu_utils::debug_string(std::get<1>(*v)) + "))";
}

// Sizes and symbolic names appear as they are and an absent value as a question mark: 1, "N" and
// no value give [1, N, ?].
std::string dimensions_text(std::span<const npu_onnx::Dimension> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const auto& v = dims[i].value;
    out += i ? ", " : "";
    out += !v ? std::string("?") : v->index() == 0 ? std::to_string(std::get<0>(*v)) : std::get<1>(*v);
  }
  return out + "]";
}

// For [2, 3, 4] without index 1 the result is 8. An index past the end leaves nothing out, and an
// empty product is 1.
std::uint64_t static_volume_without(std::string_view tensor_name, std::span<const npu_onnx::Dimension> dims,
                                    std::size_t excluded) {
  std::uint64_t product = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // Skipped before any check, so the excluded dimension may be symbolic or absent.
    if (i == excluded) continue;
    const auto& v = dims[i].value;
    if (!v || v->index() != 0) {
      throw OnnxImportError("the static shape of tensor " + std::string(tensor_name) +
                            " contains an unsupported dimension value: " + dimension_value_debug(v));
    }
    std::int64_t d = std::get<0>(*v);
    // Has to come before the casts below, which would turn a negative size into a huge one.
    if (d < 0) throw_integer_conversion();
    // Declared shapes come from the model, so an overflowing product is its fault, not ours.
    if (d != 0 && product > UINT64_MAX / static_cast<std::uint64_t>(d)) throw_integer_conversion();
    product *= static_cast<std::uint64_t>(d);
  }
  return product;
}

// Relies on `tensors` following the order of value_infos. Unknown names and positions past the end
// of `tensors` are passed over, so they count as not dynamic.
bool has_dynamic_shape(const OnnxImportContext& ctx, std::span<const Tensor> tensors,
                       std::span<const std::string> first, std::span<const std::string> second) {
  for (auto names : {first, second}) {
    for (const std::string& name : names) {
      auto p = ctx.value_infos.position(name);
      if (p && *p < tensors.size() && tensors[*p].shape().is_dynamic()) return true;
    }
  }
  return false;
}

}  // namespace npu_ir
