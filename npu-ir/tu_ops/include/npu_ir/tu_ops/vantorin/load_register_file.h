// Second-generation register-file loads: the register-file kinds, the write of fetched data into a
// register file with its rules, the load record joining it to its fetch network, their compact
// forms and their conversion from the protobuf mirror.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/option_buffer.h"
#include "npu_ir/tu_ops/proxy_fwd.h"
#include "npu_ir/tu_ops/vantorin/fetch_network.h"
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/error.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// Which register file a write targets; stored in one byte, the index is the compact value and
// the protobuf number.
enum class RegisterFileType : std::uint8_t { TensorRegisterFile = 0, VectorRegisterFile = 1 };
NPU_ENUM_NAMES(RegisterFileType, "TensorRegisterFile", "VectorRegisterFile")

inline constexpr std::string_view kRegisterFileTypePath = "crate :: proxy :: tu_ops :: vantorin :: RegisterFileType";

// The protobuf enum number; other numbers (negative ones included) fail with ProxyError
// InvalidIdent naming kRegisterFileTypePath.
RegisterFileType register_file_type_from_proxy(std::int32_t number);

// A write that does not fit its register file. what(): "insufficient register file: required N".
class InsufficientRegisterFile : public npu::Error {
 public:
  explicit InsufficientRegisterFile(std::uint64_t required);
  // Register-file bytes the write needs: its rf_offset plus its rf_size.
  std::uint64_t required() const { return required_; }
  // InsufficientRegisterFile { required: N }
  void fmt_debug(npu_utils::Formatter& f) const;

 private:
  std::uint64_t required_;
};

struct WriteToRegisterFile {
  RegisterFileType register_file_type = RegisterFileType::TensorRegisterFile;
  npu_ir_common::BufferShape source_shape;  // as the data arrive from the fetch network
  npu_ir_common::ElementType element_type;
  std::uint64_t data_offset = 0;  // offset of the data within the fetched slice
  std::uint64_t rf_offset = 0;    // first register-file byte written
  std::uint64_t rf_size = 0;      // register-file bytes written
  std::uint64_t write_flits_per_period = 0;
  std::uint64_t write_valid_flits_per_period = 0;
  std::uint64_t flit_size = 0;  // bytes per flit

  // The write's rules, first failure reported: the offset alignment of the target register file
  // ("rf_offset A % mac_width M == 0" or "... % ve_processing_width W == 0"), its capacity
  // (InsufficientRegisterFile), for the tensor register file the period
  // ("write_valid_flits_per_period V <= write_flits_per_period P"), then "rf_size S %
  // fetch_network_width W == 0" and "invalid tail shape alignment: ...".
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // Bytes left of n fetched bytes once the invalid flits of every period are dropped;
  // npu::Error for a zero fetch width or period.
  std::uint64_t valid_bytes(std::uint64_t n, const npu_config::Config& config) const;
  // The written data: the source partitioning, one tail axis of the valid elements, aligned to
  // one fetch width. npu::Error when the byte counts are no whole numbers of elements or the
  // partitioning does not cover num_slices.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // WriteToRegisterFile { register_file_type, input_shape, output_shape (computed; the error in
  // its place), element_type, data_offset, rf_offset, rf_size, write_flits_per_period,
  // write_valid_flits_per_period }; flit_size is not printed.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Copies from each of the source's partitions (source_shape's partitioning volume, equal
  // chunks) the flits of [source_offset, source_offset + size) whose number within the period is
  // valid, one after another from destination_offset of the matching destination chunk.
  // npu::Error, before anything is written, for lengths that do not cut into the partitions, a
  // range outside a chunk, a short last flit, a zero flit size or period, or a destination overflow.
  void write(const npu_ir_common::Buffer& source, npu_ir_common::Buffer& destination, std::uint64_t source_offset,
             std::uint64_t destination_offset, std::uint64_t size) const;
  // The written data of the input from data_offset, shaped as output_shape().
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;

  // The fields in order; failures wrapped as "register_file_type", "source_shape",
  // "element_type". The rules above are not run.
  static WriteToRegisterFile try_from_proxy(const proxy::WriteToRegisterFile& msg);
  proxy::WriteToRegisterFile to_proxy() const;

  // Compact form: u32 register-file index, shape, element type, then the six numbers as u64.
  NPU_FIELDS(WriteToRegisterFile, NPU_FIELD(register_file_type), NPU_FIELD(source_shape), NPU_FIELD(element_type),
             NPU_FIELD(data_offset), NPU_FIELD(rf_offset), NPU_FIELD(rf_size), NPU_FIELD(write_flits_per_period),
             NPU_FIELD(write_valid_flits_per_period), NPU_FIELD(flit_size))
};

struct LoadRegisterFile {
  NPU_OUT_OF_LINE_COPY_MOVE(LoadRegisterFile)
  FetchNetwork fetch_network;
  WriteToRegisterFile write_to_rf;
  OptionBuffer buffer;  // constant data carried with the command; None for data fetched from SRAM

  // The load's own check: the fetch network's rules, then the write's rules.
  void verify(const npu_config::Config& config) const;
  void verify() const;
  // The rules of a tensor-register-file load, first failure reported: "tail shape shouldn't have
  // padding", the element-type and broadcast-kind rules of the architecture ("invalid filter
  // type", "invalid tail volume: ...", "Tail volume should be a multiple of flit size: ...",
  // "broadcast_kind {kind} ..."), "data_offset D + rf_size S <= slice_size N", then verify().
  void verify_load(const npu_config::Config& config) const;
  void verify_load() const;

  // The fetched elements [data_offset, data_offset + rf_size) bytes of every output slice of the
  // fetch network: one tail axis per partition. npu::Error from the network or the byte counts.
  npu_ir_common::Tensor fetch_range(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  // The register-file contents: the fetched window with each period's invalid flits dropped,
  // shaped as the write's output_shape().
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // The mirror message: the fetch sequencer it carries, beside the record. Absent gives the
  // default pair. Failures are ProxyError TryFromError named "fetch_sequencer", "fetch_network",
  // "write_to_rf" or "buffer", in that order; nothing is returned on failure.
  static std::pair<FetchSequencer, LoadRegisterFile> try_from_proxy(std::optional<proxy::LoadRegisterFile> msg);

  // Compact form: fetch_network, write_to_rf, then buffer as u32 0 or u32 1, u64 length, bytes.
  NPU_FIELDS(LoadRegisterFile, NPU_FIELD(fetch_network), NPU_FIELD(write_to_rf), NPU_FIELD(buffer))
};

// A load into the vector register file.
struct LoadVectorRegisterFile {
  LoadRegisterFile load_register_file;

  // The data the load leaves in the vector register file: the write's output_shape().
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // LoadVectorRegisterFile { load_register_file: .. }; compact form: the one field.
  NPU_FIELDS(LoadVectorRegisterFile, NPU_FIELD(load_register_file))
};

// The fetch unit of a second-generation command: its two fetch stages.
struct FetchUnit {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;

  // Absent message or fields give the defaults; failures are ProxyError TryFromError named
  // "fetch_sequencer" (checked first) or "fetch_network".
  static FetchUnit try_from_proxy(std::optional<proxy::FetchUnit> msg);

  // FetchUnit { fetch_sequencer: .., fetch_network: .. }; compact form: both in order.
  NPU_FIELDS(FetchUnit, NPU_FIELD(fetch_sequencer), NPU_FIELD(fetch_network))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_LOAD_REGISTER_FILE(X) \
  X(npu_ir::tu_ops::vantorin::WriteToRegisterFile) \
  X(npu_ir::tu_ops::vantorin::LoadRegisterFile) \
  X(npu_ir::tu_ops::vantorin::LoadVectorRegisterFile) \
  X(npu_ir::tu_ops::vantorin::FetchUnit)
NPU_RECORDS_TU_OPS_VANTORIN_LOAD_REGISTER_FILE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_LOAD_REGISTER_FILE(NPU_EXTERN_COMPACT)
