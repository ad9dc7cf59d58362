// The layout family's kernels: joining tensors, and the element-type selection that every
// data-moving family of the executor shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/cpu_level.h"

namespace npu_executor_common::kernels {

// Joins the inputs along the dimension at position `axis` into a tensor of `shape` and
// `element_type`. Inputs of the result's element type joined where every size before `axis` is
// 1 are laid byte after byte ("failed to write whole buffer" when they hold more bytes than the
// result); otherwise the typed path (Float32, Int32, Int64, Bfloat16, Bool, the 8-bit floats,
// Float16: values as stored) or the dequantizing path (Uint8, Int8, Int4Decoded, Int16: through
// doubles, quantized with the result's parameters). Packed Int4 and DoubleInt4 first inputs of
// the general path: "not implemented: concatenate for i4" / "... for double i4".
npu_ir_common::Tensor concatenate(const std::vector<npu_ir_common::Tensor>& inputs, npu_ir_common::TensorShape shape,
                                  npu_ir_common::ElementType element_type, npu_ir_common::AxisIndex axis);
// The result's bytes where concatenate lays the inputs byte after byte or copies their rows (the
// same bytes and failures), read through pointers, with no copy of a tensor or a type: what a
// run's Concatenation takes at every call. None where concatenate takes another path.
std::optional<npu_ir_common::Buffer> concatenated_bytes(std::span<const npu_ir_common::Tensor* const> inputs,
                                                        const npu_ir_common::TensorShape& shape,
                                                        const npu_ir_common::ElementType& element_type,
                                                        npu_ir_common::AxisIndex axis);

// The bytes Tensor::slice gives `input` for `specs` (each axis once), as copies of whole rows,
// where the input is laid out row-major over its sizes (labeled or unlabeled, whole bytes per
// element) and every spec has step 1 and lies inside its axis (the start clamped to the last
// position, as the slice does). None in every other case, which the slice itself then serves.
std::optional<npu_ir_common::Buffer> slice_rows(const npu_ir_common::Tensor& input,
                                                std::span<const npu_ir_common::SliceSpec> specs);

// The storage width in bytes that a data-moving family member of this kind reads and writes,
// chosen once per call (DoubleInt4 and Int4Decoded move one byte per element). Bool: "not implemented"; packed Int4: the 4-bit view's refusal
// "Invalid type reference of `npu_alu::types::i4` to tensor of type `{element_type}`".
uint64_t family_width(const npu_ir_common::ElementType& element_type);

}  // namespace npu_executor_common::kernels

#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::kernels {

// One window entry of the lowered transposition: an axis and (offset, length), or for the
// intra-pad (before, after).
using AxisWindow = std::pair<npu_ir_common::Axis, std::pair<uint64_t, uint64_t>>;

// Cuts the window `input_slice` out of the lowered input, repeats the first position of every
// broadcast axis to the output's size (or its `output_slice` length), brings the data into the
// output's axis order and innermost alignment (alignment positions hold the encoding of zero),
// and places it at the `output_slice` offsets with zero borders. Returns the output's data.
// Errors: the map's lookup error, "tensor shape({}) should be a lowered activation.",
// "{axis} does not exist in {map}.", slicing errors, "attempt to subtract with overflow" for an
// output window beyond its axis.
npu_ir_common::Buffer low_level_transpose(const npu_ir_common::TensorMap& map, npu_ir_common::TensorIndex input,
                                          npu_ir_common::TensorIndex output,
                                          const std::vector<AxisWindow>& input_slice,
                                          const std::vector<AxisWindow>& output_slice,
                                          const std::vector<npu_ir_common::Axis>& broadcast_axes);

// Makes every height partition of a lowered activation `top` rows taller above and `bottom`
// rows below, filled from the neighbouring partitions' boundary rows (the encoding of zero
// outside the image). Packed Int4: "not implemented: low_level_pad for i4"; the 8-bit floats:
// "not yet implemented"; Bool: "not implemented". Changes the tensor only on success.
void low_level_pad(npu_ir_common::Tensor& t, uint64_t top, uint64_t bottom);

// The lowered activation with image rows offset .. offset + size - 1 (over all height
// partitions) set to the encoding of zero, computed in the labeled layout and lowered again.
// Packed Int4: "not implemented: low_level_mask for i4"; the 8-bit floats: "not yet implemented".
npu_ir_common::Tensor low_level_mask(npu_ir_common::Tensor t, uint64_t offset, uint64_t size);

}  // namespace npu_executor_common::kernels

namespace npu_executor_common::kernels {

// Writes the input's elements (read through its own layout) into `out` at the positions of the
// strided layout `placed`, elements of `width` bytes; positions beyond `out` are an error.
void write_strided(npu_ir_common::Buffer& out, const npu_ir_common::StridedShape& placed,
                   const npu_ir_common::Tensor& input, uint64_t width);

}  // namespace npu_executor_common::kernels

namespace npu_executor_common::kernels {

// The tensor's data (read through its aligned, dense layout) reshaped to `shape`, its axes
// reordered so that axis i is `perm[i]`, copied into row-major order: the member behind depth to
// space, space to depth and the channel permutation. Errors: "ShapeError/IncompatibleShape:
// incompatible shapes" (counts differ), "each axis must be listed exactly once", and the
// refusals of family_width.
npu_ir_common::Buffer permuted_copy(const npu_ir_common::Tensor& t, std::vector<uint64_t> shape,
                                    std::vector<uint64_t> perm);

// What Tensor::permute(perm) leaves as the buffer of a labeled or unlabeled tensor of 1, 2, 4 or
// 8-byte elements held densely, and `perm` one of its axis orders: the elements in row-major
// order over the permuted sizes, copied straight from the buffer. nullopt in every other case
// (the tensor's permute then gives the result or the error).
std::optional<npu_ir_common::Buffer> permuted_row_major(const npu_ir_common::Tensor& t,
                                                       std::span<const uint64_t> perm);

// Quantize's codes of a dense Float32 tensor into `codes_like`'s sizes and type (convert_dense's
// bytes) and the Permute of those codes by `perm` (permuted_row_major's), where that Permute
// moves the last axis forward (channels last to channels first): both in one pass over the floats,
// a run of positions at a time, so that a run's codes are split while the first cache level holds
// them. The quantization and the split run at `level` as far as the process allows. Nothing where
// either would not take that route, or where the memory is not there.
struct QuantizedSplit {
  npu_ir_common::Buffer codes, split;
};
std::optional<QuantizedSplit> quantized_split(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& codes_like,
                                              std::span<const uint64_t> perm, npu_utils::CpuLevel level);

// What Tensor::pad_pairs(pairs, fill_lowest) leaves as the buffer of a labeled or unlabeled 8-bit
// tensor held densely: the padded sizes' elements in row-major order, each code copied once and
// the rest the fill. nullopt in every other case (the tensor's pad then gives the result or the
// error).
std::optional<npu_ir_common::Buffer> padded_row_major(const npu_ir_common::Tensor& t,
                                                      std::span<const std::pair<uint64_t, uint64_t>> pairs,
                                                      bool fill_lowest);

// The tensor's data (aligned view) broadcast to `sizes` (axes aligned at the end; an axis of 1
// or a missing leading axis repeats) in row-major order. "cannot broadcast [..] to [..]" else.
npu_ir_common::Buffer broadcast_to_output(const std::vector<uint64_t>& sizes, const npu_ir_common::Tensor& t);

// Rebuilds `t` (its own values; packed Int4 decoded) broadcast to the output's stored sizes, in
// its own shape kind and layout.
void low_level_broadcast(const npu_ir_common::Tensor& output, npu_ir_common::Tensor& t);

// The sliding windows of a padded NCHW tensor as the row-major (N, C, KH, KW, OH, OW) array:
// element (n, c, kh, kw, oh, ow) = padded(n, c, oh * sh + kh * dh, ow * sw + kw * dw).
npu_ir_common::Buffer image_to_column(const std::array<uint64_t, 6>& sizes, uint64_t sh, uint64_t sw, uint64_t dh,
                                      uint64_t dw, const npu_ir_common::Tensor& padded);

// A row range [start, end) along one axis.
using RowRange = std::pair<uint64_t, uint64_t>;

// Over the six-axis lowered layout (Batch, HeightOuter, ChannelOuter, Height, Channel, Width):
// sets rows [rows_in, rows_out) of the last height slice to the zero point of `zero_of`.
void parallelogram_clear_tail(npu_ir_common::Tensor& t, uint64_t rows_in, uint64_t rows_out,
                              const npu_ir_common::ElementType& zero_of);
// Copies the block (slices, rows) to (slices, rows) of the same tensor, read before written.
void parallelogram_copy_rows(npu_ir_common::Tensor& t, RowRange src_slices, RowRange src_rows, RowRange dst_slices,
                             RowRange dst_rows);

}  // namespace npu_executor_common::kernels
