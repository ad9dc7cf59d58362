// Tensor-unit contraction: the axes of a generalised matrix product sorted into the tensor unit's
// twelve loop lists, with the hardware check, the axis walk and the text and table forms.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/graphviz_text.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"
#include "npu_utils/text_table.h"

namespace npu_ir::tu_ops {

// One axis of a contraction and which operand is repeated along it.
struct TuContractionAxis {
  npu_ir_common::AxisTag tag;
  std::uint64_t size = 0;
  // The input operand has no extent along this axis: it is repeated (tiled) along it.
  bool is_input_tile = false;
  // The same for the filter operand.
  bool is_filter_tile = false;
  // Summed over; absent from the output.
  bool is_contraction = false;

  // Compact form: tag, size (u64), then the three flags one byte each.
  NPU_FIELDS(TuContractionAxis, NPU_FIELD(tag), NPU_FIELD(size), NPU_FIELD(is_input_tile), NPU_FIELD(is_filter_tile),
             NPU_FIELD(is_contraction))
};

// The inner record of LowLevelTuContraction. Each list is ordered outermost first; the whole axis
// set is the twelve lists in declaration order.
struct TuContraction {
  npu_ir_common::ElementType input_element_type;
  npu_ir_common::ElementType filter_element_type;
  std::vector<TuContractionAxis> slice;            // partitioning over the SRAM slices, kept
  std::vector<TuContractionAxis> gat;              // partitioning summed by the global adder tree
  std::vector<TuContractionAxis> outer_acc;        // outer accumulation loop, kept
  std::vector<TuContractionAxis> acc;              // accumulation inside the accumulator, summed
  std::vector<TuContractionAxis> shift_reuse;      // shift-reuse loop, kept
  std::vector<TuContractionAxis> shift_reuse_acc;  // shift-reuse loop, summed in place
  std::vector<TuContractionAxis> feed_reuse;       // feed reuse loop, kept
  std::vector<TuContractionAxis> feed_reuse_acc;   // feed reuse loop, summed in place
  std::vector<TuContractionAxis> mac_rows;         // MAC rows of the register file, kept
  std::vector<TuContractionAxis> dpe_reg_tile;     // register-file tile of the MAC width, kept
  std::vector<TuContractionAxis> dpe_elementwise;  // element-wise lanes of the MAC width, kept
  std::vector<TuContractionAxis> lat;              // innermost summed axes of the MAC width

  // Checks the description against the configuration's slices, MAC width and accumulator.
  // Throws npu_utils::ErrorReport whose outer layer is fmt_display's text and whose cause is the
  // first failing check's text ("invalid hadamard axes", ..., "insufficient accumulator size").
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // All axes of the twelve lists in declaration order (the numbering the host executor uses).
  std::vector<TuContractionAxis> axes() const;

  // The tags, cut at the first "/", of every axis whose label has two or more characters and
  // ends in "/w"; axes without a label are skipped.
  std::set<npu_ir_common::AxisTag> w_axis_tags() const;

  // The twelve lists side by side as a grid of six rows: the list's label (summed lists marked
  // "↓") above its first column, then per axis its tag, size and "I" / "F" / "O" where the
  // input / filter is not tiled / the axis is kept. One column per axis; an empty list keeps
  // one blank column so every label shows. Every cell spans one column.
  npu_utils::TableRows describe_table() const;

  // The input and filter element types on a line each, then describe_table() drawn.
  void fmt_display(npu_utils::Formatter& f) const;

  // The table drawn inside the operator node: one row per axis with its list, tag, size and the
  // marks I / F / O of the operands and output that have it.
  npu_utils::HtmlTable table() const;

  // TuContraction { input_element_type: .., filter_element_type: .., slice: [..], .. }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the two element types, then the twelve lists (u64 count, then the axes).
  NPU_FIELDS(TuContraction, NPU_FIELD(input_element_type), NPU_FIELD(filter_element_type), NPU_FIELD(slice),
             NPU_FIELD(gat), NPU_FIELD(outer_acc), NPU_FIELD(acc), NPU_FIELD(shift_reuse), NPU_FIELD(shift_reuse_acc),
             NPU_FIELD(feed_reuse), NPU_FIELD(feed_reuse_acc), NPU_FIELD(mac_rows), NPU_FIELD(dpe_reg_tile),
             NPU_FIELD(dpe_elementwise), NPU_FIELD(lat))
};

}  // namespace npu_ir::tu_ops

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_CONTRACTION(X) \
  X(npu_ir::tu_ops::TuContractionAxis) \
  X(npu_ir::tu_ops::TuContraction)
NPU_RECORDS_TU_OPS_CONTRACTION(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_CONTRACTION(NPU_EXTERN_COMPACT)
