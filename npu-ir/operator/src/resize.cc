// Resize coordinate arithmetic.
#include "npu_ir/resize.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "npu_utils/error.h"

namespace npu_ir {

namespace {
void check_lengths(std::size_t a, std::size_t b, const char* what) {
  if (a != b) {
    throw npu::Error(std::string(what) + ": lists of different lengths (" + std::to_string(a) + " and " +
                     std::to_string(b) + ")");
  }
}
}  // namespace

double original_coordinate(ResizeCoordinateTransformationMode mode, uint64_t x_resized,
                           uint64_t length_original, uint64_t length_resized, float scale) {
  double x = static_cast<double>(x_resized);
  double s = static_cast<double>(scale);
  switch (mode) {
    case ResizeCoordinateTransformationMode::HalfPixel:
      return (x + 0.5) / s - 0.5;
    case ResizeCoordinateTransformationMode::PytorchHalfPixel:
      return length_resized < 2 ? 0.0 : (x + 0.5) / s - 0.5;
    case ResizeCoordinateTransformationMode::AlignCorners:
      if (length_original == 0 || length_resized == 0) {
        throw npu::Error("align_corners resize of an axis of length 0");
      }
      // A resized length of 1 samples the first element (ONNX's definition); the formula would
      // divide by zero.
      if (length_resized == 1) return 0.0;
      return x * (static_cast<double>(length_original) - 1.0) / (static_cast<double>(length_resized) - 1.0);
    case ResizeCoordinateTransformationMode::Asymmetric:
      return x / s;
    case ResizeCoordinateTransformationMode::TfCropAndResize:
      break;
  }
  throw npu::Error("not supported coordinate_transformation_mode");
}

std::vector<double> original_coordinates(ResizeCoordinateTransformationMode mode,
                                         const std::vector<uint64_t>& x_resized,
                                         const std::vector<float>& scales,
                                         const std::vector<uint64_t>& lengths_original,
                                         const std::vector<uint64_t>& lengths_resized) {
  check_lengths(x_resized.size(), scales.size(), "original_coordinates");
  check_lengths(x_resized.size(), lengths_original.size(), "original_coordinates");
  check_lengths(x_resized.size(), lengths_resized.size(), "original_coordinates");
  std::vector<double> out;
  for (std::size_t i = 0; i < x_resized.size(); ++i) {
    out.push_back(original_coordinate(mode, x_resized[i], lengths_original[i], lengths_resized[i], scales[i]));
  }
  return out;
}

std::vector<uint64_t> neighbour_indices(uint64_t n, uint64_t k, double x) {
  if (n == 0) throw npu::Error("neighbour indices on an axis of length 0");
  std::vector<int64_t> candidates;
  for (int64_t i = -1; i <= static_cast<int64_t>(n); ++i) candidates.push_back(i);
  std::stable_sort(candidates.begin(), candidates.end(), [&](int64_t a, int64_t b) {
    return std::fabs(static_cast<double>(a) - x) < std::fabs(static_cast<double>(b) - x);
  });
  if (k < candidates.size()) candidates.resize(k);
  std::vector<uint64_t> out;
  for (int64_t i : candidates) {
    out.push_back(static_cast<uint64_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(n) - 1)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<uint64_t>> neighbour_indices_per_axis(const std::vector<double>& x,
                                                              const std::vector<uint64_t>& n, uint64_t k) {
  check_lengths(x.size(), n.size(), "neighbour_indices_per_axis");
  std::vector<std::vector<uint64_t>> out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(neighbour_indices(n[i], k, x[i]));
  return out;
}

uint64_t nearest_index(const std::vector<uint64_t>& c, ResizeNearestMode mode, double x) {
  if (c.size() < 2) throw npu::Error("nearest index needs two neighbours, got " + std::to_string(c.size()));
  double fl = std::floor(x);
  if (x == fl && x == static_cast<double>(c[1])) return c[1];
  double f = x - fl;
  switch (mode) {
    case ResizeNearestMode::RoundPreferFloor:
      if (std::signbit(x)) return c[0];
      return f > 0.5 ? c[1] : c[0];
    case ResizeNearestMode::RoundPreferCeil:
      return f >= 0.5 ? c[1] : c[0];
    case ResizeNearestMode::Floor:
      return c[0];
    case ResizeNearestMode::Ceil:
      return c[1];
  }
  return c[0];
}

std::vector<uint64_t> nearest_indices(const std::vector<double>& x, const std::vector<std::vector<uint64_t>>& c,
                                      ResizeNearestMode mode) {
  check_lengths(x.size(), c.size(), "nearest_indices");
  std::vector<uint64_t> out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(nearest_index(c[i], mode, x[i]));
  return out;
}

}  // namespace npu_ir
