// The runtime tests' small "enf" program and the tensors and byte forms they build, without the
// test framework (the C example's program writer uses it too). The bodies live in fixture.cc; a
// test that looks inside the program's executable includes npu_ir/executable.h itself.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "npu_ir_common/tensor.h"

namespace npu_config {
struct Config;
}  // namespace npu_config
namespace npu_ir {
struct Executable;
}  // namespace npu_ir

namespace zul::testing {

using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;
using Bytes = std::vector<uint8_t>;

inline TensorIndex t(uint64_t i) { return TensorIndex(i); }

Tensor f32_tensor(TensorShape shape, std::vector<float> values = {});
std::vector<float> ramp(size_t n, float scale, float shift = 0);
Bytes bytes_of(const std::vector<float>& v);

// An executable of a tensor table and the model's input and output lists alone: what a model
// description reads.
std::shared_ptr<npu_ir::Executable> described_program(std::vector<std::pair<TensorIndex, Tensor>> tensors,
                                                      std::vector<TensorIndex> inputs,
                                                      std::vector<TensorIndex> outputs = {});

// The program:
//   execution (0, 0) on pe 0, handler 1: loads model input t0, stores t2 (the device's result);
//   host operator 0: Conv2d(t2, filter t3, bias t4) -> t5 (model output 0);
//   host operator 1: Reshape t5 -> t6, which execution (0, 1) on pe 0, handler 2 loads;
//   execution (0, 1) stores t8 (model output 1); t9 is a static tensor.
// DRAM offsets: t0 0, t2 128, t6 256, t8 448, t9 640; 672 bytes in all.
struct Program {
  static constexpr uint64_t kInput = 0, kDevice = 128, kReshaped = 256, kSecond = 448, kStatic = 640, kSize = 672;

 private:
  std::unique_ptr<npu_ir::Executable> owned_;

 public:
  npu_ir::Executable& exe;
  std::vector<float> device_values = ramp(32, 0.5f, -1);  // what execution (0, 0) writes
  std::vector<float> second_values = ramp(48, 0.25f, 3);  // what execution (0, 1) writes
  std::vector<float> static_values = ramp(8, 2.0f);

  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Bytes container() const;
  // The default configuration with an operand queue of `depth`, on the stand-in device and in
  // the program's description.
  void use_queue_depth(std::uint32_t depth);
  // The configuration the program's description names (the stand-in keeps its own).
  void describe_config(const npu_config::Config& config);
  // Model output 0 as host operator 0 computes it from device_values, computed here by the host
  // executor.
  Bytes conv_output() const;
  // Scripts both executions: each writes its result where the address map puts it and commits.
  void script_device() const;
  // Profiles execution (0, 0) alone: its TaskBegin, its first step (the Load) and its TaskEnd.
  void profile_first_execution();
};

}  // namespace zul::testing
