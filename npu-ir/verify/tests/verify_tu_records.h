// Tensor-unit records valid under the process configuration, and one refusal of each check, for
// the tests of the tensor-unit and command kinds.
#pragma once

#include "npu_ir/operator.h"
#include "npu_ir/tu_units/testing.h"
#include "verify_rows.h"

namespace npu_ir::testing {

namespace tu = npu_ir::tu_ops::testing;
inline const npu_config::Config& config() { return npu_config::global_config(); }
inline TensorUnit broken_unit() {
  TensorUnit u = tu::vantorin_records::tensor_unit(config());
  u.output_shape = tu::slice_shape(16, 16);
  return u;
}
inline tu_ops::ostrel::CommandTuExec broken_ostrel_command() {
  tu_ops::ostrel::CommandTuExec c = tu::ostrel_records::command(config());
  c.commit_unit.input_shape = tu::slice_shape(16, 16);
  return c;
}
// One slice of 65535 elements: one too many for a 16-bit fetch size.
inline tu_ops::ostrel::CommandStoTrf oversized_ostrel_store() {
  tu_ops::ostrel::CommandStoTrf c = tu::ostrel_records::tensor_register_file_store(config());
  c.load_tensor_register_file.load_register_file.fetch_network.input_shape = tu::slice_shape(65535, 1);
  return c;
}
inline tu_ops::vantorin::CommandTuExec dual_channel_command() {
  tu_ops::vantorin::CommandTuExec c = tu::vantorin_records::command(config());
  c.context = tu_ops::vantorin::context::Main{true};
  return c;
}
inline tu_ops::vantorin::CommandStoTrf misplaced_vantorin_store() {
  tu_ops::vantorin::CommandStoTrf c = tu::vantorin_records::tensor_register_file_store(config());
  c.load_tensor_register_file.load_register_file.write_to_rf.rf_offset = 4;
  return c;
}
inline tu_ops::vantorin::CommandStoVrf misplaced_vector_store() {
  tu_ops::vantorin::CommandStoVrf c = tu::vantorin_records::vector_register_file_store(config());
  c.write_to_rf.rf_offset = 4;
  return c;
}
// 64 slices of the filter and MAC rows of 32 element-wise Int8 lanes.
inline TuContraction contraction() {
  auto axis = [](const char* tag, uint64_t size, bool input_tile, bool filter_tile) {
    return tu_ops::TuContractionAxis{npu_ir_common::AxisTag::label(tag), size, input_tile, filter_tile, false};
  };
  TuContraction c;
  c.input_element_type = ElementType::new_int8(0, 1.0);
  c.filter_element_type = ElementType::new_int8(0, 1.0);
  c.slice = {axis("C", 64, false, true)};
  c.mac_rows = {axis("K", npu_config::is_vantorin(config().architecture_kind()) ? 8 : 4, true, false)};
  c.dpe_elementwise = {axis("W", 32, false, false)};
  return c;
}
}  // namespace npu_ir::testing
