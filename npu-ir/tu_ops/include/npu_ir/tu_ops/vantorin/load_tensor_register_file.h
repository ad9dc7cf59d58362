// Second-generation tensor-register-file load: fetched filter data split into one block per MAC
// row, each written (valid flits only) into the chosen half or the whole of the register file.
#pragma once

#include <cstdint>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir/tu_ops/vantorin/load_register_file.h"
#include "npu_ir_common/buffer.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

struct LoadTensorRegisterFile {
  LoadRegisterFile load_register_file;
  std::uint64_t mac_rows = 0;  // the fetched rf_size bytes are split into mac_rows equal blocks
  RegAccessMode reg_write_mode = RegAccessMode::FirstHalf;
  ExecutionContext execution_context;

  // The load's rules, first failure reported: on Vantorin "mis-aligned rf_size" (rf_size not a
  // multiple of mac_rows fetch widths), elsewhere "fetch_size(N) >= u16::MAX(65535)", then the
  // register-file load rules (LoadRegisterFile::verify_load).
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // Loads the input into `register_file` (num_slices slices of register_file_size bytes): row r of
  // every partition lands at rf_offset + r x row stride of the reg_write_mode window. Nothing is
  // written when any step fails (npu::Error).
  void calculate(const npu_ir_common::Buffer& input, npu_ir_common::Buffer& register_file,
                 const npu_config::Config& config) const;
  void calculate(const npu_ir_common::Buffer& input, npu_ir_common::Buffer& register_file) const;

  // LoadTensorRegisterFile { load_register_file, output_shape (the write's; the error in its
  // place), mac_rows, execution_context }; reg_write_mode is not shown.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the four fields in order (reg_write_mode as a u32 index).
  NPU_FIELDS(LoadTensorRegisterFile, NPU_FIELD(load_register_file), NPU_FIELD(mac_rows), NPU_FIELD(reg_write_mode),
             NPU_FIELD(execution_context))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_LOAD_TENSOR_REGISTER_FILE(X) \
  X(npu_ir::tu_ops::vantorin::LoadTensorRegisterFile)
NPU_RECORDS_TU_OPS_VANTORIN_LOAD_TENSOR_REGISTER_FILE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_LOAD_TENSOR_REGISTER_FILE(NPU_EXTERN_COMPACT)
