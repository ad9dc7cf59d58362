// Legal one-node models of the planned run's native sub-models (native_sub_models.h) with inputs
// for them, each checked against ONNX Runtime's own run of the model: the loop's bytes where the
// run would take it, the planned calculator's output (which takes it or makes the call), and for
// the models the code tables probe, that each element's result is the library's for its value at
// its place alone. The fuzz target native_models draws its cases from its input, the table test
// from seeds and its own edge cases; both run at the process's vector level (run them under
// NPU_CPU_LEVEL for the others). No GoogleTest here, so that the fuzz target links it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "code_rows_cases.h"
#include "npu_onnx/onnx.h"

namespace npu_native_cases {

using npu_code_rows::Draw;

// The families: a selector picks one per case.
enum Family : unsigned {
  kElementwise,  // HardSigmoid and HardSwish, the element-wise loop
  kPerElement,   // one element-wise node or a Loop of them, whose results the code tables take
  kMatMul,       // the product of two activations
  kCompare,      // a comparison with a scalar constant
  kCast,         // a Cast to the tensor's own type
  kIf,           // an If choosing one exact operation of a tensor and a constant
  kCubicResize,  // a Resize in cubic mode
  kBinary,       // Add, Sub, Mul or Div of two tensors, broadcast
  kFamilies
};
const char* family_name(unsigned family);

// One graph input: its sizes and bytes (float32, or booleans of 0 and 1).
struct Input {
  std::vector<std::uint64_t> sizes;
  bool boolean = false;
  std::vector<std::uint8_t> bytes;
};
Input floats(std::vector<std::uint64_t> sizes, const std::vector<float>& values);
Input booleans(std::vector<std::uint64_t> sizes, const std::vector<std::uint8_t>& values);

struct Case {
  std::string what;  // the model and its geometry, for a finding's text
  std::vector<std::uint8_t> model;
  std::vector<Input> inputs;
};

// The models, their inputs' declared dimensions fixed where `fixed`, else named.
std::vector<std::uint8_t> unary_model(const std::string& op, std::vector<npu_onnx::AttributeProto> attrs,
                                      std::size_t rank, const std::vector<std::uint64_t>& fixed, std::int64_t opset = 14);
// Loop(trips, true, x) whose body passes the state through `ops` (each an element-wise kind of no
// attribute), its condition given or omitted.
std::vector<std::uint8_t> loop_model(std::int64_t trips, const std::vector<std::string>& ops, bool condition,
                                     std::size_t rank);
std::vector<std::uint8_t> matmul_model(std::size_t rank, const std::vector<std::uint64_t>& a,
                                       const std::vector<std::uint64_t>& b);
// x op c (or c op x) into booleans, the constant of `constant_rank` dimensions of 1.
std::vector<std::uint8_t> comparison_model(const std::string& op, float c, std::size_t constant_rank,
                                           bool constant_first, std::size_t rank);
std::vector<std::uint8_t> cast_model(bool boolean, std::size_t rank);
// One branch of an If: `op` ("Identity" or an arithmetic kind) of graph input x (0) or z (1) and
// a constant of its own.
struct Branch {
  std::string op = "Identity";
  std::size_t input = 0;
  float constant = 1.0f;
  std::size_t constant_rank = 0;
  bool constant_first = false;
};
// If(cond) over inputs cond (a boolean scalar), x and z (floats of the same declared rank).
std::vector<std::uint8_t> if_model(const Branch& then_branch, const Branch& else_branch, std::size_t rank);
// Resize(x, roi, scales) of a [N, C, H, W] input (declared fixed where `fixed` is given); opset 13
// and later leave the roi out.
std::vector<std::uint8_t> resize_model(const std::vector<float>& scales, std::vector<npu_onnx::AttributeProto> attrs,
                                       std::int64_t opset, const std::vector<std::uint64_t>& fixed);

// a op b of two float inputs (declared fixed where `fixed`, else named per input and axis).
std::vector<std::uint8_t> binary_model(const std::string& op, const std::vector<std::uint64_t>& a,
                                       const std::vector<std::uint64_t>& b, bool fixed, std::int64_t opset = 14);

// A legal case of the family (the draws give edges often).
Case draw_case(unsigned family, Draw& draw);

// What a check did, and its finding ("" where every comparison agreed).
struct Outcome {
  std::string finding;
  bool loop = false;     // a native loop's bytes were compared with the library's
  bool refused = false;  // the library refused the model or its inputs
};
Outcome check(const Case& c);

}  // namespace npu_native_cases
