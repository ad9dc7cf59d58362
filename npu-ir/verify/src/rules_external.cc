// Rules of the kinds checked against something they carry: nested sub-graphs, raw instruction
// streams and TensorFlow Lite models.
#include <mutex>

#include "npu_config/config.h"
#include "npu_isa/instruction.h"
#include "rules.h"

namespace npu_ir {

namespace {

struct CheckerSlot {
  std::mutex mutex;
  SubGraphChecker checker;
};

CheckerSlot& checker_slot() {
  static CheckerSlot slot;
  return slot;
}

// Nesting bound of SubGraph operators: deeper nests are refused before the stack is at risk.
constexpr int kMaxSubGraphDepth = 64;
thread_local int subgraph_depth = 0;

struct DepthGuard {
  DepthGuard() { ++subgraph_depth; }
  ~DepthGuard() { --subgraph_depth; }
};

}  // namespace

void set_subgraph_checker(SubGraphChecker checker) {
  CheckerSlot& slot = checker_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.checker = std::move(checker);
}

namespace verify_detail {

void rule(const op::SubGraph& k, const TensorMap& t) {
  const SubGraph& inner = k.inner;
  if (k.inputs.size() != inner.inputs.size()) {
    fail("inputs.len() (" + std::to_string(k.inputs.size()) + ") != inner.inputs.len() (" +
         std::to_string(inner.inputs.size()) + ")");
  }
  if (k.outputs.size() != inner.outputs.size()) {
    fail("outputs.len() (" + std::to_string(k.outputs.size()) + ") != inner.outputs.len() (" +
         std::to_string(inner.outputs.size()) + ")");
  }
  auto same_interface = [&](TensorIndex outer_index, TensorIndex inner_index) {
    const Tensor& outer = get(t, outer_index);
    const Tensor& nested = get(inner.tensors, inner_index);
    if (!(outer.shape() == nested.shape())) {
      fail("tensor shape of subgraph should be same: &tensors.try_get(tensor_index)?.shape (" +
           shape_debug(outer.shape()) + ") != &inner.tensors.try_get(inner_tensor_index)?.shape (" +
           shape_debug(nested.shape()) + ")");
    }
    if (!(outer.element_type() == nested.element_type())) {
      fail("tensor type of subgraph should be same: &tensors.try_get(tensor_index)?.element_type (" +
           et_debug(outer.element_type()) + ") != &inner.tensors.try_get(inner_tensor_index)?.element_type (" +
           et_debug(nested.element_type()) + ")");
    }
  };
  for (size_t i = 0; i < k.inputs.size(); ++i) same_interface(k.inputs[i], inner.inputs[i]);
  for (size_t i = 0; i < k.outputs.size(); ++i) same_interface(k.outputs[i], inner.outputs[i]);

  if (subgraph_depth >= kMaxSubGraphDepth) {
    fail("sub-graphs are nested more than " + std::to_string(kMaxSubGraphDepth) + " levels deep");
  }
  SubGraphChecker checker;
  {
    CheckerSlot& slot = checker_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    checker = slot.checker;
  }
  if (!checker) fail("no whole-graph check is available to verify a SubGraph");
  DepthGuard guard;
  checker(inner);
}

void rule(const op::IsaInstruction& k, const TensorMap&) {
  if (k.inputs.size() >= npu_config::global_config().num_registers) fail("too many inputs");
  // The bytes come from files: the reader bounds every count by the bytes that remain.
  const std::vector<npu_isa::Instruction> instructions = npu_isa::decode_instructions(k.instructions.as_bytes());
  for (const npu_isa::Instruction& i : instructions) i.verify_tensor_config();
}

void rule(const op::Tflite&, const TensorMap&) { fail("not implemented: Tflite"); }

}  // namespace verify_detail
}  // namespace npu_ir
