// Resize coordinate arithmetic.
#include "npu_ir/resize.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "npu_utils/error.h"

namespace npu_ir {

namespace {
constexpr const char* kUnsupportedCoordinateMode = "not supported coordinate_transformation_mode";

void check_lengths(std::size_t a, std::size_t b, const char* what) {
  if (a != b) {
    throw npu::Error(std::string(what) + ": lists of different lengths (" + std::to_string(a) + " and " +
                     std::to_string(b) + ")");
  }
}
}  // namespace

std::optional<ResizeHostRefusal> resize_host_refusal(std::size_t input_rank, std::size_t output_rank,
                                                     std::span<const float> scales, ResizeMode mode,
                                                     ResizeCoordinateTransformationMode coordinate_mode,
                                                     npu_ir_common::ElementKind input_kind, bool output_has_elements) {
  using R = ResizeHostRefusal;
  if (input_rank != 4) return R::InputRank;
  if (output_rank != 4) return R::OutputRank;
  if (scales.size() != 4) return R::ScaleCount;
  if (mode == ResizeMode::Linear) {
    // A NaN scale is no 1 either.
    if (!(scales[0] == 1.0f)) return R::BatchScale;
    if (!(scales[1] == 1.0f)) return R::ChannelScale;
  } else if (mode != ResizeMode::Nearest) {
    return R::Mode;
  }
  using npu_ir_common::ElementKind;
  if (input_kind != ElementKind::Float32 && input_kind != ElementKind::Bfloat16 && input_kind != ElementKind::Uint8 &&
      input_kind != ElementKind::Int8) {
    return R::ElementType;
  }
  // Every output element maps its coordinates; TfCropAndResize (or a byte past the modes) has no
  // mapping there.
  using C = ResizeCoordinateTransformationMode;
  const bool maps = coordinate_mode == C::HalfPixel || coordinate_mode == C::PytorchHalfPixel ||
                    coordinate_mode == C::AlignCorners || coordinate_mode == C::Asymmetric;
  if (output_has_elements && !maps) return R::CoordinateMode;
  return std::nullopt;
}

std::string resize_host_refusal_text(ResizeHostRefusal refusal, const npu_ir_common::ElementType& input_type) {
  switch (refusal) {
    case ResizeHostRefusal::InputRank: return "input should have 4 dimensions";
    case ResizeHostRefusal::OutputRank: return "output should have 4 dimensions";
    case ResizeHostRefusal::ScaleCount: return "scales should have 4 dimensions";
    case ResizeHostRefusal::BatchScale: return "Resize can not calculate batch wise scale";
    case ResizeHostRefusal::ChannelScale: return "Resize can not calculate channel wise scale";
    case ResizeHostRefusal::Mode: return "calculate_resize not implemented";
    case ResizeHostRefusal::ElementType: return "Resize does not support this element type " + input_type.fmt_debug();
    case ResizeHostRefusal::CoordinateMode: break;
  }
  return kUnsupportedCoordinateMode;
}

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
  throw npu::Error(kUnsupportedCoordinateMode);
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
