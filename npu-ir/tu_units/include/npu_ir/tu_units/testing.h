// Small, valid tensor-unit records for tests: one Int8 operand of 64 slices by 32 elements read,
// routed unchanged and committed unchanged. Tests change one field to break one rule.
#pragma once

#include <string>

#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/vantorin.h"
#include "npu_ir_common/axis_projection.h"

namespace npu_ir::tu_ops::testing {

// One partitioning axis "p" of 64 and one tail axis "t" of `tail` elements aligned to `alignment`.
inline npu_ir_common::BufferShape slice_shape(std::uint64_t tail = 32, std::uint64_t alignment = 32) {
  npu_ir_common::BufferShape b;
  b.partitioning_shape.inner.emplace_back(npu_ir_common::AxisTag::label("p"), 64);
  b.tail_shape.inner.emplace_back(npu_ir_common::AxisTag::label("t"), tail);
  b.tail_shape_alignment = alignment;
  return b;
}

inline npu_ir_common::ElementType int8() { return npu_ir_common::ElementType::new_int8(0, 1.0 / 128); }

// Reads the 32 elements of every slice in order into slice_shape().
inline Sequencer sequencer() {
  Sequencer s;
  s.source_shape = slice_shape();
  s.element_type = int8();
  s.projection = npu_ir_common::Projection({npu_ir_common::AxisDesc(32, 1, npu_ir_common::AxisTag::label("t"))});
  s.target_tail_shape_alignment = 32;
  return s;
}

namespace vantorin_records {
using namespace npu_ir::tu_ops::vantorin;

inline FetchNetwork fetch_network() {
  FetchNetwork n;
  n.input_shape = slice_shape();
  n.element_type = int8();
  n.words_per_packet = 4;
  n.flit_size = 32;
  return n;
}

inline CommitUnit commit_unit() {
  CommitUnit c;
  c.input_shape = slice_shape();
  c.input_element_type = int8();
  c.axis_order = {0};
  c.padding_info_map = {PaddingInfo{}};
  c.axis_info_map = {commit_axis::Leaf{npu_ir_common::AxisTagSize(npu_ir_common::AxisTag::label("t"), 32), 0}};
  c.output_tail_shape_alignment = 32;
  return c;
}

// Fetch sequencer, fetch network and commit unit only.
inline CommandTuExec command() {
  CommandTuExec c;
  c.fetch_unit.fetch_sequencer.sequencer = sequencer();
  c.fetch_unit.fetch_network = fetch_network();
  c.commit_to = commit_to::Sram{commit_unit()};
  c.output_shape = slice_shape();
  return c;
}

inline TensorUnit tensor_unit() {
  TensorUnit u;
  u.fetch_sequencer.sequencer = sequencer();
  u.fetch_network = fetch_network();
  u.commit_unit = commit_unit();
  u.output_shape = slice_shape();
  return u;
}
}  // namespace vantorin_records

namespace ostrel_records {
using namespace npu_ir::tu_ops::ostrel;

inline FetchNetwork fetch_network() {
  FetchNetwork n;
  n.input_shape = slice_shape();
  n.element_type = int8();
  n.flit_size = 32;
  return n;
}

inline CommitUnit commit_unit() {
  CommitUnit c;
  c.input_shape = slice_shape();
  c.element_type = int8();
  c.output_tail_shape_alignment = 32;
  return c;
}

// Fetch sequencer, fetch network and commit unit only.
inline CommandTuExec command() {
  CommandTuExec c;
  c.fetch_unit.fetch_sequencer.sequencer = sequencer();
  c.fetch_unit.fetch_network = fetch_network();
  c.commit_unit = commit_unit();
  c.output_shape = slice_shape();
  c.output_element_type = int8();
  return c;
}
}  // namespace ostrel_records

}  // namespace npu_ir::tu_ops::testing
