// The small valid records of testing.h, defined once rather than in every test file that
// includes the header (build cost).
#include "npu_ir/tu_units/testing.h"

namespace npu_ir::tu_ops::testing {

// Builds small commands and tensor units of both generations from a few shared pieces. The same
// default slice shape and int8 type go into the fetch network's input, the commit unit's input and
// the declared output, so a change to either helper moves these boundaries together. Flit sizes
// and one alignment come from the configuration, so a record should be checked against the
// configuration it was built with.
npu_ir_common::BufferShape slice_shape(std::uint64_t tail, std::uint64_t alignment) {
  npu_ir_common::BufferShape b;
  b.partitioning_shape.inner.emplace_back(npu_ir_common::AxisTag::label("p"), 64);
  b.tail_shape.inner.emplace_back(npu_ir_common::AxisTag::label("t"), tail);
  b.tail_shape_alignment = alignment;
  return b;
}

// The 1.0 keeps the division in floating point; 1 / 128 in integers would be 0.
npu_ir_common::ElementType int8() { return npu_ir_common::ElementType::new_int8(0, 1.0 / 128); }

Sequencer sequencer() {
  Sequencer s;
  s.source_shape = slice_shape();
  s.element_type = int8();
  // Names the same label "t" as the tail axis of slice_shape, which is the source shape here.
  s.projection = npu_ir_common::Projection({npu_ir_common::AxisDesc(32, 1, npu_ir_common::AxisTag::label("t"))});
  s.target_tail_shape_alignment = 32;
  return s;
}

// Serves the stores of both generations; the caller's type tells which register file is written.
vantorin::WriteToRegisterFile register_file_write(const npu_config::Config& config, vantorin::RegisterFileType type) {
  vantorin::WriteToRegisterFile w;
  w.register_file_type = type;
  w.source_shape = slice_shape(32, config.fetch_width_floor());
  w.element_type = int8();
  w.rf_size = 32;
  w.write_flits_per_period = 1;
  w.write_valid_flits_per_period = 1;
  return w;
}

namespace vantorin_records {
using namespace npu_ir::tu_ops::vantorin;

FetchNetwork fetch_network(const npu_config::Config& config) {
  FetchNetwork n;
  n.input_shape = slice_shape();
  n.element_type = int8();
  n.words_per_packet = 4;
  // One width per flit makes the command's check count a single channel.
  n.flit_size = config.fetch_network_width;
  return n;
}

CommitUnit commit_unit() {
  CommitUnit c;
  c.input_shape = slice_shape();
  c.input_element_type = int8();
  // The axis order, padding and axis info lists hold one entry each, for the single axis "t";
  // change them together.
  c.axis_order = {0};
  c.padding_info_map = {PaddingInfo{}};
  c.axis_info_map = {commit_axis::Leaf{npu_ir_common::AxisTagSize(npu_ir_common::AxisTag::label("t"), 32), 0}};
  // Being nonzero, this makes both verify methods compare the commit unit's input and output.
  c.output_tail_shape_alignment = 32;
  return c;
}

CommandTuExec command(const npu_config::Config& config) {
  CommandTuExec c;
  c.fetch_unit.fetch_sequencer.sequencer = sequencer();
  c.fetch_unit.fetch_network = fetch_network(config);
  // Choosing Sram also settles the command's output element type, which is read from this commit
  // unit.
  c.commit_to = commit_to::Sram{commit_unit()};
  c.output_shape = slice_shape();
  return c;
}

// Sets no optional stage, so the chain is just the fetch output against the commit input.
TensorUnit tensor_unit(const npu_config::Config& config) {
  TensorUnit u;
  u.fetch_sequencer.sequencer = sequencer();
  u.fetch_network = fetch_network(config);
  u.commit_unit = commit_unit();
  u.output_shape = slice_shape();
  return u;
}

CommandStoTrf tensor_register_file_store(const npu_config::Config& config) {
  CommandStoTrf c;
  c.load_tensor_register_file.load_register_file.fetch_network = fetch_network(config);
  c.load_tensor_register_file.load_register_file.write_to_rf =
      register_file_write(config, RegisterFileType::TensorRegisterFile);
  c.load_tensor_register_file.mac_rows = 1;
  return c;
}

CommandStoVrf vector_register_file_store(const npu_config::Config& config) {
  // The braces fill members by position, the network first and the write second.
  return CommandStoVrf{fetch_network(config), register_file_write(config, RegisterFileType::VectorRegisterFile)};
}

}  // namespace vantorin_records

namespace ostrel_records {
using namespace npu_ir::tu_ops::ostrel;

FetchNetwork fetch_network(const npu_config::Config& config) {
  FetchNetwork n;
  n.input_shape = slice_shape();
  n.element_type = int8();
  n.flit_size = config.fetch_network_width;
  return n;
}

CommitUnit commit_unit() {
  CommitUnit c;
  c.input_shape = slice_shape();
  c.element_type = int8();
  c.output_tail_shape_alignment = 32;
  return c;
}

CommandTuExec command(const npu_config::Config& config) {
  CommandTuExec c;
  c.fetch_unit.fetch_sequencer.sequencer = sequencer();
  c.fetch_unit.fetch_network = fetch_network(config);
  c.commit_unit = commit_unit();
  c.output_shape = slice_shape();
  // This generation stores its output type as a field, and its check compares it with the commit
  // unit's output.
  c.output_element_type = int8();
  return c;
}

CommandStoTrf tensor_register_file_store(const npu_config::Config& config) {
  CommandStoTrf c;
  c.load_tensor_register_file.load_register_file.fetch_network = fetch_network(config);
  c.load_tensor_register_file.load_register_file.write_to_rf =
      register_file_write(config, RegisterFileType::TensorRegisterFile);
  return c;
}

}  // namespace ostrel_records

}  // namespace npu_ir::tu_ops::testing
