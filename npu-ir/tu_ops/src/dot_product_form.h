// One description of a dot-product engine record that both generations' records map onto, so their
// derived shapes and evaluations are written once.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/ostrel/dot_product_engine.h"
#include "npu_ir/tu_ops/vantorin/dot_product_engine.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_ir::tu_ops::detail {

struct DotProductForm {
  // In the order of the records' contraction variants.
  enum class Contraction : std::uint8_t { None, Add, Max };

  const npu_ir_common::BufferShape* input_shape = nullptr;
  const npu_ir_common::ElementType* input_element_type = nullptr;
  const npu_ir_common::ElementType* filter_element_type = nullptr;
  Contraction head = Contraction::None;
  std::vector<std::uint64_t> head_axes;  // Add only
  Contraction tail = Contraction::None;
  std::uint64_t k = 0;  // tail num_axes
  std::uint64_t mac_rows = 0;
  bool col_major = false;
  // The first generation's own record: no nibble axis for DoubleInt4, alignment from mac_width
  // whatever the configuration, Int32 output whatever the input.
  bool first_generation_record = false;

  static DotProductForm of(const vantorin::DotProductEngine& e);
  static DotProductForm of(const ostrel::DotProductEngine& e);

  bool max_mode() const;
  std::vector<std::uint64_t> head_contraction_axes() const;
  npu_ir_common::BufferShape filter_shape() const;
  std::vector<npu_ir_common::AxisTagSize> output_tail_shape() const;
  std::uint32_t contraction_shift() const;
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::ElementType output_element_type() const;
};

// The first-generation evaluation: signed bytes minus zero points, products, head contraction
// (sums or maxima), tail sums; the result built with `out_shape` and `out_type`.
npu_ir_common::Tensor dot_product_first_generation(const DotProductForm& form, const npu_ir_common::Buffer& input,
                                                   const npu_ir_common::Buffer& filter,
                                                   npu_ir_common::BufferShape out_shape,
                                                   npu_ir_common::ElementType out_type);

}  // namespace npu_ir::tu_ops::detail
