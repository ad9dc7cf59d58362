// Protobuf mirror of the tensor-unit contraction (package npu_ir.tu_contraction) and its
// conversions.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops {
struct TuContraction;
}  // namespace npu_ir::tu_ops

namespace npu_ir::proxy::tu_contraction {

namespace pb = npu_utils::proto;

// tag: the encoded AxisTag message.
struct TuContractionAxis {
  pb::Bytes tag;
  std::uint64_t size = 0;
  bool is_input_tile = false;
  bool is_filter_tile = false;
  bool is_contraction = false;
  NPU_FIELDS(TuContractionAxis, NPU_FIELD(tag, 1), NPU_FIELD(size, 2), NPU_FIELD(is_input_tile, 3),
             NPU_FIELD(is_filter_tile, 4), NPU_FIELD(is_contraction, 5))
};

// The element types as encoded ElementType messages, then the twelve axis levels.
struct TuContraction {
  pb::Bytes input_element_type;
  pb::Bytes filter_element_type;
  std::vector<TuContractionAxis> slice;
  std::vector<TuContractionAxis> gat;
  std::vector<TuContractionAxis> outer_acc;
  std::vector<TuContractionAxis> acc;
  std::vector<TuContractionAxis> shift_reuse;
  std::vector<TuContractionAxis> shift_reuse_acc;
  std::vector<TuContractionAxis> feed_reuse;
  std::vector<TuContractionAxis> feed_reuse_acc;
  std::vector<TuContractionAxis> mac_rows;
  std::vector<TuContractionAxis> dpe_reg_tile;
  std::vector<TuContractionAxis> dpe_elementwise;
  std::vector<TuContractionAxis> lat;
  NPU_OUT_OF_LINE_COPY_MOVE(TuContraction)
  NPU_FIELDS(TuContraction, NPU_FIELD(input_element_type, 1), NPU_FIELD(filter_element_type, 2), NPU_FIELD(slice, 3),
             NPU_FIELD(gat, 4), NPU_FIELD(outer_acc, 5), NPU_FIELD(acc, 6), NPU_FIELD(shift_reuse, 7),
             NPU_FIELD(shift_reuse_acc, 8), NPU_FIELD(feed_reuse, 9), NPU_FIELD(feed_reuse_acc, 10),
             NPU_FIELD(mac_rows, 11), NPU_FIELD(dpe_reg_tile, 12), NPU_FIELD(dpe_elementwise, 13), NPU_FIELD(lat, 14))
};

// Field by field; a failing list is TryFromError named after it over "axes" over the axis's "tag".
TuContraction to_mirror(npu_ir::tu_ops::TuContraction contraction);
// The same names the other way.
npu_ir::tu_ops::TuContraction from_mirror(TuContraction m);

}  // namespace npu_ir::proxy::tu_contraction

// The messages of this header, each message's codec instantiated once in operator_codec.cc and
// only called elsewhere (build cost). A new message joins this list.
#define NPU_TU_CONTRACTION_MESSAGES(X)                \
  X(npu_ir::proxy::tu_contraction::TuContractionAxis) \
  X(npu_ir::proxy::tu_contraction::TuContraction)
NPU_TU_CONTRACTION_MESSAGES(NPU_PROTO_EXTERN_CODEC)

// Equality of these records is instantiated once, with their codec (build cost).
#define NPU_RECORDS_TU_CONTRACTION_PROXY(X) \
  X(npu_ir::proxy::tu_contraction::TuContractionAxis) \
  X(npu_ir::proxy::tu_contraction::TuContraction)
NPU_RECORDS_TU_CONTRACTION_PROXY(NPU_EXTERN_RECORD_EQUAL)
