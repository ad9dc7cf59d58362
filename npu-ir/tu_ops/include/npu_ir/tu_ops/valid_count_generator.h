// Valid-count generator (second generation): which elements of a padded buffer layout hold real
// elements of the original, unpadded tensor, its element walk and the masks built on it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// Which part of a buffer shape an axis belongs to.
enum class MappedAxisKind : std::uint8_t { Partitioning = 0, InSlice = 1, Tail = 2 };
NPU_ENUM_NAMES(MappedAxisKind, "Partitioning", "InSlice", "Tail")

// A buffer axis holding a piece of an original axis.
struct MappedAxis {
  std::uint64_t position = 0;  // index inside its part of the buffer shape
  std::uint64_t size = 0;
  std::int64_t stride = 0;  // from the axis's LabelStride tag, in original units
  MappedAxisKind kind = MappedAxisKind::Partitioning;
  NPU_FIELDS(MappedAxis, NPU_FIELD(position), NPU_FIELD(size), NPU_FIELD(stride), NPU_FIELD(kind))
};

// An original axis whose buffer extent exceeds its size.
struct OriginalAxis {
  std::uint64_t size = 0;
  npu_ir_common::AxisTag tag;
  std::vector<MappedAxis> mapped_axes;  // largest stride first; tail pieces merged into one
  std::uint64_t index = 0;              // 0 .. 3; the tail-mapped axis has 0
  NPU_FIELDS(OriginalAxis, NPU_FIELD(size), NPU_FIELD(tag), NPU_FIELD(mapped_axes), NPU_FIELD(index))
};

// One digit of the walk over a buffer.
struct ValidCounter {
  std::uint64_t size = 0;
  std::int64_t stride = 0;  // in original units; 0 for an axis of no recorded original axis
  std::uint64_t index = kNoAxis;
  MappedAxisKind kind = MappedAxisKind::Partitioning;

  static constexpr std::uint64_t kNoAxis = 15;
  NPU_FIELDS(ValidCounter, NPU_FIELD(size), NPU_FIELD(stride), NPU_FIELD(index), NPU_FIELD(kind))
};

class ValidCountGenerator;

// The walk over the elements of a buffer, in buffer order; counter values start at 0. Slices
// are located through the padded partition layout (each partitioning size rounded up to a power of
// two), and a slice beyond a partitioning axis's size holds padding only.
class ValidIter {
 public:
  // True while elements remain.
  bool has_next() const { return position_ < end_; }
  // Validity of the current element, then advances to the next one. Precondition: has_next().
  // npu::Error for a counter set that does not match the limits (see is_valid).
  bool next();
  std::uint64_t position() const { return position_; }
  std::uint64_t end() const { return end_; }

 private:
  friend class ValidCountGenerator;
  // One partitioning axis: its size, its power-of-two extent in slices, stride and index.
  struct Partition {
    std::uint64_t size = 0;
    std::uint64_t padded = 0;
    std::int64_t stride = 0;
    std::uint64_t index = ValidCounter::kNoAxis;
  };
  // Starts slice position_ / slice_volume_: its validity and the partitions' coordinates.
  void enter_slice();

  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> values_;   // digits of the in-slice counters
  std::vector<ValidCounter> counters_;  // the in-slice (tail and in-slice) counters, innermost first
  std::vector<std::uint64_t> limits_;
  std::vector<Partition> partitions_;  // innermost first
  std::uint64_t slice_volume_ = 0;
  bool slice_valid_ = true;
  std::vector<std::uint64_t> slice_base_;  // per original axis
};

class ValidCountGenerator {
 public:
  npu_ir_common::BufferShape buffer_shape;
  npu_ir_common::TaggedShape original_shape;
  // Keyed by label text; at most 4 entries.
  std::map<std::string, OriginalAxis> original_axes;

  // Relates a padded layout to the original shape through the axis labels. Throws npu::Error with
  // the construction texts ("mapped axes should be AxisTag::LabelStride", "minimum stride should
  // be 1", ..., "too many original axes") and then those of verify.
  static ValidCountGenerator create(const npu_ir_common::BufferShape& buffer_shape,
                                    const npu_ir_common::TaggedShape& original_shape,
                                    const npu_config::Config& config);
  static ValidCountGenerator create(const npu_ir_common::BufferShape& buffer_shape,
                                    const npu_ir_common::TaggedShape& original_shape);
  // The same for callers that know only the architecture (the one configuration value read).
  static ValidCountGenerator create(const npu_ir_common::BufferShape& buffer_shape,
                                    const npu_ir_common::TaggedShape& original_shape,
                                    npu_config::ArchitectureKind architecture);

  // npu::Error "not supported in ostrel", "original axes should not have none-one tag stride" or
  // "original axes should not have duplicate labels".
  void verify(const npu_config::Config& config) const;
  void verify(npu_config::ArchitectureKind architecture) const;
  void verify() const;

  // buffer_shape with its tail merged into one axis (labelled after the tail-mapped original
  // axis, stride 1, when there is one).
  npu_ir_common::BufferShape merged_buffer_shape() const;
  // The walk's digits, innermost first, after merging neighbours of one original axis.
  std::vector<ValidCounter> counters() const;
  // The original size of every recorded axis, by index.
  std::vector<std::uint64_t> limits() const;
  // A walk over all buffer_volume elements of buffer_shape.
  ValidIter valid_iter() const;
  // One flag per element of the walk (1 valid, 0 padding).
  std::vector<std::uint8_t> valid_map() const;

  // True when, for every recorded axis o, the sum of value x stride over the counters of index o
  // is below limits[o]; counters of index 4 or more are ignored. npu::Error when the values and
  // counters differ in length, a counter below 4 names no limit, or a coordinate overflows.
  static bool is_valid(std::span<const std::uint64_t> values, std::span<const ValidCounter> counters,
                       std::span<const std::uint64_t> limits);
  // The same with the coordinates starting at `base` (one entry per original axis) instead of 0.
  static bool is_valid(std::span<const std::uint64_t> values, std::span<const ValidCounter> counters,
                       std::span<const std::uint64_t> limits, std::span<const std::uint64_t> base);

  // Copies of 32-bit little-endian values in which padding elements hold `fill`: min(n, elements)
  // values for an input of n values. npu::Error for a byte length that is no multiple of 4.
  npu_ir_common::Buffer mask_i32(const npu_ir_common::Buffer& input, std::int32_t fill) const;
  npu_ir_common::Buffer mask_f32(const npu_ir_common::Buffer& input, float fill) const;

  NPU_FIELDS(ValidCountGenerator, NPU_FIELD(buffer_shape), NPU_FIELD(original_shape), NPU_FIELD(original_axes))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VALID_COUNT_GENERATOR(X) \
  X(npu_ir::tu_ops::vantorin::MappedAxis) \
  X(npu_ir::tu_ops::vantorin::OriginalAxis) \
  X(npu_ir::tu_ops::vantorin::ValidCounter) \
  X(npu_ir::tu_ops::vantorin::ValidCountGenerator)
NPU_RECORDS_TU_OPS_VALID_COUNT_GENERATOR(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VALID_COUNT_GENERATOR(NPU_EXTERN_COMPACT)
