// Test support for the tensor-unit commands: operands laid out as the small records of
// npu_ir/tu_units/testing.h read them (64 slices of 32 Int8 elements), byte patterns, and the
// buffer bytes of a computed tensor.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_units/testing.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::testing {

namespace tu_testing = npu_ir::tu_ops::testing;

// n bytes counting up from `seed` (mod 251, so no two neighbours in a slice repeat).
inline std::vector<uint8_t> pattern(uint64_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i + seed) % 251);
  return v;
}

inline std::vector<uint8_t> bytes_of(const npu_ir_common::Buffer& b) {
  auto s = b.as_bytes();
  return {s.begin(), s.end()};
}

// A tensor laid out as `shape` of `type` holding `data` (empty data: no data).
inline npu_ir_common::Tensor operand(const npu_ir_common::BufferShape& shape, const npu_ir_common::ElementType& type,
                                     const std::vector<uint8_t>& data) {
  return npu_ir_common::Tensor::create(
      npu_ir_common::TensorShape(shape), type,
      data.empty() ? npu_ir_common::Buffer() : npu_ir_common::Buffer::from_slice<uint8_t>(data));
}

// The slices the records read: 64 slices of 32 Int8 elements (2048 bytes).
inline npu_ir_common::Tensor slices(const std::vector<uint8_t>& data) {
  return operand(tu_testing::slice_shape(), tu_testing::int8(), data);
}
inline constexpr uint64_t kSliceBytes = 64 * 32;

// True when the process-wide configuration is a Vantorin one (the suites for the second
// generation run in their own process under NPU_GLOBAL_CONFIG_PATH=vantorin).
inline bool on_vantorin() {
  return npu_config::is_vantorin(npu_config::global_config().architecture_kind());
}

// ---- second generation (under a Vantorin configuration) ----

namespace vantorin = npu_ir::tu_ops::vantorin;
namespace vantorin_records = npu_ir::tu_ops::testing::vantorin_records;
using npu_ir_common::AxisDesc;
using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagSize;
using npu_ir_common::Projection;

// 64 slices of 64 Int8 elements: one MAC width of the Vantorin configuration per slice.
inline constexpr uint64_t kWide = 64 * 64;
inline npu_ir_common::Tensor wide(const std::vector<uint8_t>& data) { return operand(tu_testing::slice_shape(64, 64), tu_testing::int8(), data); }

inline vantorin::FetchSequencer wide_fetch() {
  vantorin::FetchSequencer fs;
  fs.sequencer = tu_testing::sequencer();
  fs.sequencer.source_shape = tu_testing::slice_shape(64, 64);
  fs.sequencer.projection = Projection({AxisDesc(64, 1, AxisTag::label("t"))});
  fs.sequencer.target_tail_shape_alignment = 64;
  return fs;
}
inline vantorin::FetchNetwork wide_network() {
  vantorin::FetchNetwork fn = vantorin_records::fetch_network();
  fn.input_shape = wide_fetch().output_shape();
  return fn;
}

// The tensor-register-file load of one wide operand: 64 bytes at the start of every slice.
inline vantorin::WriteToTensorRegisterFile wide_trf_write() {
  const npu_config::Config& cfg = npu_config::global_config();
  vantorin::WriteToTensorRegisterFile w;
  w.write_to_register_file = tu_testing::register_file_write(cfg, vantorin::RegisterFileType::TensorRegisterFile);
  w.write_to_register_file.source_shape = wide_network().output_buffer_shape();
  w.write_to_register_file.rf_size = 64;
  w.write_to_register_file.flit_size = cfg.fetch_network_width;
  w.mac_rows = 1;
  return w;
}

// Fetch, then the dot product of every slice's 64 values with the register file's first 64
// bytes of that slice, committed as one Int32 per slice (eight-lane rows: 2048 bytes).
inline vantorin::TensorUnit dot_unit() {
  vantorin::TensorUnit u;
  u.fetch_sequencer = wide_fetch();
  u.fetch_network = wide_network();
  vantorin::OperationUnit op;
  op.feed_buffer.input_shape = u.fetch_network.output_buffer_shape();
  op.feed_buffer.element_type = tu_testing::int8();
  op.feed_buffer.operations = {vantorin::initial_operation::ZeroPadLeft{0}};
  op.feed_buffer.sliding = vantorin::Sliding{64, {1}, 1};
  op.feed_buffer.num_channels = 1;
  op.tensor_register_file_sequencer.sequencer.source_shape = tu_testing::slice_shape(0, 1);
  op.tensor_register_file_sequencer.sequencer.source_shape.tail_shape.inner.clear();
  op.tensor_register_file_sequencer.sequencer.element_type = tu_testing::int8();
  op.tensor_register_file_sequencer.sequencer.projection = Projection({AxisDesc(64, 1, AxisTag::label("t"))});
  op.tensor_register_file_sequencer.mac_rows = 1;
  op.dot_product_engine.input_shape = op.feed_buffer.output_shape();
  op.dot_product_engine.input_element_type = tu_testing::int8();
  op.dot_product_engine.filter_element_type = tu_testing::int8();
  op.dot_product_engine.tail_contraction_mode = vantorin::tail_contraction::ContractionByAdd{1};
  op.dot_product_engine.mac_rows = 1;
  u.commit_unit.input_shape = op.dot_product_engine.output_shape();
  u.commit_unit.input_element_type = op.dot_product_engine.output_element_type();
  u.commit_unit.axis_order = {0};
  u.commit_unit.padding_info_map = {vantorin::PaddingInfo{}};
  u.commit_unit.axis_info_map = {vantorin::commit_axis::Leaf{AxisTagSize(AxisTag::label("t"), 1), 0}};
  u.commit_unit.output_tail_shape_alignment = 8;
  u.operation_unit = std::move(op);
  return u;
}
inline constexpr uint64_t kDotBytes = 64 * 8 * 4;

// The plain reference: slice s of the result holds sum_c x[s][c] * w[s][c] over signed bytes.
inline std::vector<uint8_t> dot_reference(const std::vector<uint8_t>& x, const std::vector<uint8_t>& w) {
  std::vector<int32_t> lanes(64 * 8, 0);
  for (uint64_t s = 0; s < 64; ++s) {
    for (uint64_t c = 0; c < 64; ++c) {
      lanes[s * 8] += int32_t{static_cast<int8_t>(x[s * 64 + c])} * int32_t{static_cast<int8_t>(w[s * 64 + c])};
    }
  }
  std::vector<uint8_t> out(lanes.size() * 4);
  std::memcpy(out.data(), lanes.data(), out.size());
  return out;
}

}  // namespace npu_executor_common::testing
