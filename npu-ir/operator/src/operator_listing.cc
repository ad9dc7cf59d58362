// The operator listing over the three tensor sources.
#include "npu_ir/operator_listing.h"

#include <string>

namespace npu_ir {

// Writes one block without a closing line feed; the caller separates blocks. An index listed twice
// is written and added to the total twice.
void write_tensor_listing(npu_utils::Formatter& f, std::string_view label,
                          const std::vector<TensorIndex>& indices, const TensorLookup& lookup) {
  f.write(label);
  f.write(" tensors: " + std::to_string(indices.size()));
  uint64_t total = 0;
  for (TensorIndex i : indices) {
    const npu_ir_common::Tensor* tensor = lookup(i);
    f.write("\n  ");
    f.write(label);
    f.write(" tensor " + std::to_string(i.value) + ": ");
    // A missing tensor still counts in the heading's number but adds nothing to the total.
    if (!tensor) {
      f.write("not found");
      continue;
    }
    // A dynamic shape is listed with 0 B, so the total covers tensors of static shape: one of 256
    // aligned bytes plus one dynamic gives 256.
    uint64_t bytes = tensor->shape().is_dynamic() ? 0 : tensor->aligned_byte_size();
    total += bytes;
    f.write(tensor->shape().to_string());
    f.write(", " + std::to_string(bytes) + " B, ");
    tensor->element_type().fmt_display(f);
    f.write("\n  source: ");
    tensor->source().fmt_display(f);
  }
  f.write("\n  total bytes: " + std::to_string(total));
}

void write_operator_listing(npu_utils::Formatter& f, const Operator& op, const TensorLookup& lookup) {
  op.fmt_display(f);
  f.write("\n");
  write_tensor_listing(f, "input", op.option.inputs(), lookup);
  f.write("\n");
  write_tensor_listing(f, "output", op.option.outputs(), lookup);
}

std::string operator_listing(const Operator& op, const TensorMap& tensors) {
  std::string out;
  npu_utils::Formatter f(out);
  write_operator_listing(f, op, [&](TensorIndex i) -> const npu_ir_common::Tensor* {
    // Membership is tested first, so an absent index becomes the null that the listing reports as
    // "not found".
    return tensors.contains(i) ? &tensors.try_get(i) : nullptr;
  });
  return out;
}

std::string operator_listing(const Operator& op, std::span<const npu_ir_common::Tensor> tensors) {
  std::string out;
  npu_utils::Formatter f(out);
  write_operator_listing(f, op, [&](TensorIndex i) -> const npu_ir_common::Tensor* {
    // Here the index is the position in the span: with 3 tensors, 2 is the last one found and 3
    // gives null.
    return i.value < tensors.size() ? &tensors[i.value] : nullptr;
  });
  return out;
}

}  // namespace npu_ir
