// Small ONNX models for the evaluation's tests and benchmarks, built in code: the seeded weights
// and the convolution node the block models use, and two models shaped like the networks host
// runs meet most (a face detector and a keyword spotter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "onnx_fixture.h"

namespace npu_eval::models {

// Weights from one seed per tensor, so that a model depends on nothing else.
struct Weights {
  std::uint64_t seed = 100;
  std::vector<npu_ir::testing::TensorProto> list;
  std::string operator()(const std::string& name, std::vector<std::int64_t> dims, float stddev = 0.3f);
  std::string constant(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values);
};

// A Conv of a square k x k filter, padded to keep the size at stride 1, in `group` groups.
npu_ir::testing::NodeProto conv(const std::string& in, const std::string& out, Weights& w, std::int64_t cin,
                                std::int64_t cout, std::int64_t k, std::int64_t group = 1, std::int64_t stride = 1);

// The encoded model of the nodes over one input, its initializers taken from `w`.
std::vector<std::uint8_t> build(std::vector<npu_ir::testing::NodeProto> nodes, npu_ir::testing::ValueInfoProto input,
                                std::vector<npu_ir::testing::ValueInfoProto> outputs, Weights& w,
                                std::int64_t opset = 13);

// NHWC input [1, 128, 128, 3] transposed to NCHW, a strided 3 x 3 convolution, depthwise separable
// blocks (3 x 3 depthwise, 1 x 1 pointwise) with residual Adds, and two heads (boxes, Sigmoid
// scores).
std::vector<std::uint8_t> face_detector_like();

// An MFCC input [1, 1, 49, 10], a 10 x 4 convolution of stride 2, depthwise separable blocks with
// Relu, an AveragePool over the whole map, Flatten, Gemm and Softmax.
std::vector<std::uint8_t> keyword_spotting_like();

}  // namespace npu_eval::models
