// Resize coordinate arithmetic: coordinate transformation, neighbouring input indices and the
// nearest-neighbour choice, per axis or for all axes of an element.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_ir/operator_attrs.h"
#include "npu_ir_common/element_type.h"

namespace npu_ir {

// Why the host executor's resize refuses these operands on every run, in the order it checks:
// the ranks and the number of scales, the linear mode's batch and channel scales, the mode, the
// input's element type and, for an output that holds elements, the coordinate mode. The executor
// asks it before it computes, and the importer before it puts a Resize on the NPU.
enum class ResizeHostRefusal : std::uint8_t {
  InputRank, OutputRank, ScaleCount, BatchScale, ChannelScale, Mode, ElementType, CoordinateMode
};
std::optional<ResizeHostRefusal> resize_host_refusal(std::size_t input_rank, std::size_t output_rank,
                                                     std::span<const float> scales, ResizeMode mode,
                                                     ResizeCoordinateTransformationMode coordinate_mode,
                                                     npu_ir_common::ElementKind input_kind, bool output_has_elements);
// The executor's text of a refusal ("input should have 4 dimensions", ...); the element type's
// refusal names `input_type`.
std::string resize_host_refusal_text(ResizeHostRefusal refusal, const npu_ir_common::ElementType& input_type);

// The original coordinate of resized coordinate x; npu::Error "not supported
// coordinate_transformation_mode" for TfCropAndResize, and an error for AlignCorners with a
// zero length. AlignCorners with a resized length of 1 gives 0.
double original_coordinate(ResizeCoordinateTransformationMode mode, uint64_t x_resized,
                           uint64_t length_original, uint64_t length_resized, float scale);

// original_coordinate per axis; lists of different lengths are an npu::Error.
std::vector<double> original_coordinates(ResizeCoordinateTransformationMode mode,
                                         const std::vector<uint64_t>& x_resized,
                                         const std::vector<float>& scales,
                                         const std::vector<uint64_t>& lengths_original,
                                         const std::vector<uint64_t>& lengths_resized);

// The k input indices nearest to x on an axis of length n (ties to the smaller index), clamped
// into [0, n-1] and sorted; npu::Error for n == 0.
std::vector<uint64_t> neighbour_indices(uint64_t n, uint64_t k, double x);

// neighbour_indices per axis with the same k; lists of different lengths are an npu::Error.
std::vector<std::vector<uint64_t>> neighbour_indices_per_axis(const std::vector<double>& x,
                                                              const std::vector<uint64_t>& n, uint64_t k);

// The names the resize kernels' per-element walk uses for the same arithmetic.
inline double source_coordinate(ResizeCoordinateTransformationMode mode, uint64_t output_coordinate,
                                 uint64_t input_size, uint64_t output_size, float scale) {
  return original_coordinate(mode, output_coordinate, input_size, output_size, scale);
}
inline std::vector<double> source_coordinates(ResizeCoordinateTransformationMode mode,
                                              const std::vector<uint64_t>& output_coordinates,
                                              const std::vector<float>& scales,
                                              const std::vector<uint64_t>& input_sizes,
                                              const std::vector<uint64_t>& output_sizes) {
  return original_coordinates(mode, output_coordinates, scales, input_sizes, output_sizes);
}
inline std::vector<uint64_t> neighbor_indices(uint64_t input_size, uint64_t n, double source_coordinate) {
  return neighbour_indices(input_size, n, source_coordinate);
}
inline std::vector<std::vector<uint64_t>> neighbor_indices_per_axis(const std::vector<double>& source_coordinates,
                                                                    const std::vector<uint64_t>& input_sizes,
                                                                    uint64_t n) {
  return neighbour_indices_per_axis(source_coordinates, input_sizes, n);
}

// The neighbour nearest_mode picks for x among c (at least two entries, else npu::Error).
uint64_t nearest_index(const std::vector<uint64_t>& c, ResizeNearestMode mode, double x);

// nearest_index per axis; lists of different lengths are an npu::Error.
std::vector<uint64_t> nearest_indices(const std::vector<double>& x, const std::vector<std::vector<uint64_t>>& c,
                                      ResizeNearestMode mode);

}  // namespace npu_ir
