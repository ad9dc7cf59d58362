// Compact binary (stored program) forms of axis operations: compact::Codec specializations.
//
// An operation is its variant index (u32: Pad, Split, Permute, Slice, Merge, Tile, Untile) and
// then its fields: the permutation as a u64 count and u64 entries, every other kind two u64s.
// A list of operations is a u64 count and the operations in order.
#pragma once

#include "npu_ir_common/axis_operation.h"
#include "npu_utils/compact.h"

namespace npu_utils::compact {

template <>
struct Codec<npu_ir_common::AxisOperation> {
  // Errors: the reader's variant-index and end-of-input errors.
  static npu_ir_common::AxisOperation read(Reader& r);
  static void write(Writer& w, const npu_ir_common::AxisOperation& v);
  static void add_size(SizeCounter& s, const npu_ir_common::AxisOperation& v);
};

template <>
struct Codec<npu_ir_common::AxisOperations> {
  // Errors: a count beyond the bytes left, and the operations' errors.
  static npu_ir_common::AxisOperations read(Reader& r);
  static void write(Writer& w, const npu_ir_common::AxisOperations& v);
  static void add_size(SizeCounter& s, const npu_ir_common::AxisOperations& v);
};

}  // namespace npu_utils::compact
