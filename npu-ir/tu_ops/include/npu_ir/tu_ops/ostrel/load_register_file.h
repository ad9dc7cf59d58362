// First-generation register-file loads: a fetch network joined to a register-file write, its rules
// and reference evaluation, and the tensor- and vector-register-file load records around it.
#pragma once

#include <cstdint>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/option_buffer.h"
#include "npu_ir/tu_ops/ostrel/fetch_network.h"
#include "npu_ir/tu_ops/vantorin/load_register_file.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

// The write record and its rules are the same in both generations.
using vantorin::InsufficientRegisterFile;
using vantorin::RegisterFileType;
using vantorin::WriteToRegisterFile;

struct LoadRegisterFile {
  NPU_OUT_OF_LINE_COPY_MOVE(LoadRegisterFile)
  FetchNetwork fetch_network;
  WriteToRegisterFile write_to_rf;
  OptionBuffer buffer;  // constant data carried with the load; not read here

  // The load rules, first failure reported: "tail shape shouldn't have padding", "invalid filter
  // type", the tail-volume rule of the broadcast kind ("invalid tail volume: ..." or "broadcast_kind
  // {kind} should be Direct or OuterBroadcast for ostrel"), "data_offset D + rf_size S <=
  // slice_size N", then the fetch network's and the write's own rules.
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // The register-file contents: the fetched window of every slice with the invalid flits of each
  // period dropped, shaped as the write's output_shape(). Errors of the fetch network are passed on.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  NPU_FIELDS(LoadRegisterFile, NPU_FIELD(fetch_network), NPU_FIELD(write_to_rf), NPU_FIELD(buffer))
};

// Elements of one slice of the fetch network's input (tail padded to its alignment).
std::uint64_t fetch_size(const FetchNetwork& fetch_network);

// A load into the tensor register file.
struct LoadTensorRegisterFile {
  LoadRegisterFile load_register_file;

  // "fetch_size(N) >= u16::MAX(65535)" when the fetch size reaches 65535, then the load's rules.
  void verify_fetch_size(const npu_config::Config& config) const;
  void verify_fetch_size() const;

  NPU_FIELDS(LoadTensorRegisterFile, NPU_FIELD(load_register_file))
};

// A load into the vector register file.
struct LoadVectorRegisterFile {
  LoadRegisterFile load_register_file;
  NPU_FIELDS(LoadVectorRegisterFile, NPU_FIELD(load_register_file))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_LOAD_REGISTER_FILE(X) \
  X(npu_ir::tu_ops::ostrel::LoadRegisterFile) \
  X(npu_ir::tu_ops::ostrel::LoadTensorRegisterFile) \
  X(npu_ir::tu_ops::ostrel::LoadVectorRegisterFile)
NPU_RECORDS_TU_OPS_OSTREL_LOAD_REGISTER_FILE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_LOAD_REGISTER_FILE(NPU_EXTERN_COMPACT)
