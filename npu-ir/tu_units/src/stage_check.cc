// Byte-size comparison of stage boundaries and the pairwise walk of a chain list.
#include "npu_ir/tu_units/stage_check.h"

#include <string>

#include "npu_utils/toolchain_error.h"

namespace npu_ir::tu_ops {

// Compares two stage boundaries by total bytes alone, so differing shapes or element types pass
// when their sizes agree, and otherwise throws a report naming both sides.
void check_compatible_shape(const StageCheckEntry& a, const StageCheckEntry& b) {
  const uint64_t a_bytes = a.shape.byte_size(a.element_type);
  const uint64_t b_bytes = b.shape.byte_size(b.element_type);
  if (a_bytes == b_bytes) return;
  std::string text = "incompatible shape\n";
  for (const StageCheckEntry* e : {&a, &b}) {
    text.append(e->label).append(": ").append(e->shape.to_string());
    text.append(", type ").append(e->element_type.short_name()).append("\n");
  }
  text.append(" ").append(std::to_string(a_bytes)).append(" vs. ").append(std::to_string(b_bytes));
  throw npu_utils::ErrorReport(std::move(text));
}

void check_chain(const std::vector<StageCheckEntry>& chain) {
  // Entries 0 and 1 form one pair, 2 and 3 the next. Testing i + 1 keeps an empty list from
  // underflowing and leaves an unpaired last entry out.
  for (std::size_t i = 0; i + 1 < chain.size(); i += 2) check_compatible_shape(chain[i], chain[i + 1]);
}

}  // namespace npu_ir::tu_ops
