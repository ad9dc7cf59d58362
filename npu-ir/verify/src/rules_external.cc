// Rules of the kinds checked against something they carry: nested sub-graphs, raw instruction
// streams and TensorFlow Lite models.
#include <algorithm>
#include <mutex>

#include "npu_config/config.h"
#include "npu_ir/tflite.h"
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

// The SubGraph operators nested in `g` along its deepest chain, counted up to `limit` (the walk
// goes no deeper). Measured before the nest is entered: a nest past the bound is refused at the
// operator that holds it rather than at the level that crosses it, which had every level above
// copy the graph below it and list it in its error context (gigabytes for a nest of 1000).
int nesting_depth(const SubGraph& g, int limit) {
  int deepest = 0;
  for (const Operator& o : g.operators.operators) {
    if (deepest >= limit) break;
    if (const auto* s = o.option.get_if<op::SubGraph>()) {
      deepest = std::max(deepest, 1 + nesting_depth(s->inner, limit - 1));
    }
  }
  return deepest;
}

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
    fail_report("inputs.len() (" + std::to_string(k.inputs.size()) + ") != inner.inputs.len() (" +
         std::to_string(inner.inputs.size()) + ")");
  }
  if (k.outputs.size() != inner.outputs.size()) {
    fail_report("outputs.len() (" + std::to_string(k.outputs.size()) + ") != inner.outputs.len() (" +
         std::to_string(inner.outputs.size()) + ")");
  }
  auto same_interface = [&](TensorIndex outer_index, TensorIndex inner_index) {
    const Tensor& outer = get(t, outer_index);
    const Tensor& nested = get(inner.tensors, inner_index);
    if (!(outer.shape() == nested.shape())) {
      fail_report("tensor shape of subgraph should be same: &tensors.try_get(tensor_index)?.shape (" +
           shape_debug(outer.shape()) + ") != &inner.tensors.try_get(inner_tensor_index)?.shape (" +
           shape_debug(nested.shape()) + ")");
    }
    if (!(outer.element_type() == nested.element_type())) {
      fail_report("tensor type of subgraph should be same: &tensors.try_get(tensor_index)?.element_type (" +
           et_debug(outer.element_type()) + ") != &inner.tensors.try_get(inner_tensor_index)?.element_type (" +
           et_debug(nested.element_type()) + ")");
    }
  };
  for (size_t i = 0; i < k.inputs.size(); ++i) same_interface(k.inputs[i], inner.inputs[i]);
  for (size_t i = 0; i < k.outputs.size(); ++i) same_interface(k.outputs[i], inner.outputs[i]);

  // This operator and the nest it holds take the levels left.
  const int levels_left = kMaxSubGraphDepth - subgraph_depth;
  if (levels_left <= 0 || nesting_depth(inner, levels_left) >= levels_left) {
    fail_report("sub-graphs are nested more than " + std::to_string(kMaxSubGraphDepth) + " levels deep");
  }
  SubGraphChecker checker;
  {
    CheckerSlot& slot = checker_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    checker = slot.checker;
  }
  if (!checker) fail_report("no whole-graph check is available to verify a SubGraph");
  DepthGuard guard;
  checker(inner);
}

void rule(const op::IsaInstruction& k, const TensorMap&) {
  if (k.inputs.size() >= npu_config::global_config().num_registers) fail_report("too many inputs");
  // The bytes come from files: the reader bounds every count by the bytes that remain.
  const std::vector<npu_isa::Instruction> instructions = npu_isa::decode_instructions(k.instructions.as_bytes());
  for (const npu_isa::Instruction& i : instructions) i.verify_tensor_config();
}

namespace {

// The element type of the model tensor at position p of a subgraph's input or output list.
ElementType model_tensor_type(const tflite::SubGraphT& g, int32_t p) {
  if (p < 0) fail_report("out of range integral type conversion attempted");
  if (static_cast<uint64_t>(p) >= g.tensors.size() || !g.tensors[static_cast<size_t>(p)]) {
    fail_report("tensor position " + std::to_string(p) + " is out of the subgraph's " + std::to_string(g.tensors.size()) +
         " tensors");
  }
  const tflite::TensorT& tensor = *g.tensors[static_cast<size_t>(p)];
  std::optional<npu_ir_common::TfliteQuantization> q;
  if (tensor.quantization) {
    q.emplace();
    q->scales = tensor.quantization->scale;
    q->zero_points = tensor.quantization->zero_point;
    q->quantized_dimension = tensor.quantization->quantized_dimension;
  }
  return ElementType::from_tflite_tensor(static_cast<int32_t>(tensor.type), q);
}

// The operator's tensors against the model's, position by position.
void match_tensors(const TensorMap& t, std::span<const TensorIndex> ours, const tflite::SubGraphT& g,
                   const std::vector<int32_t>& positions) {
  for (size_t i = 0; i < ours.size(); ++i) {
    const Tensor& tensor = get(t, ours[i]);
    const ElementType model_type = model_tensor_type(g, positions[i]);
    if (!element_types_compatible(tensor.element_type(), model_type)) fail_report("tensor types should be consistent");
  }
}

}  // namespace

void rule(const op::Tflite& k, const TensorMap& t) {
  const Tensor& model_tensor = get(t, k.model);
  // The model lives only for this check.
  const std::unique_ptr<tflite::ModelT> model = load_tflite_model(model_tensor.buffer().as_bytes());
  if (model->subgraphs.size() != 1 || !model->subgraphs[0]) fail_report("only single subgraph is supported");
  const tflite::SubGraphT& g = tflite_model_lookup(*model, 0);
  if (g.inputs.size() != k.inputs.size()) fail_report("the number of input tensors should be consistent");
  match_tensors(t, k.inputs, g, g.inputs);
  if (g.outputs.size() != k.outputs.size()) fail_report("the number of output tensors should be consistent");
  match_tensors(t, k.outputs, g, g.outputs);
}

}  // namespace verify_detail
}  // namespace npu_ir
