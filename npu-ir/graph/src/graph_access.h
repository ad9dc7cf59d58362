// The few operator and tensor operations the graph's index upkeep needs, in one place.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {

inline std::vector<TensorIndex> op_inputs(const Operator& op) { return op.option.inputs(); }
inline std::vector<TensorIndex> op_outputs(const Operator& op) { return op.option.outputs(); }
inline TensorIndex op_input(const Operator& op, size_t slot) { return op.option.input(slot); }
inline void op_set_input(Operator& op, size_t slot, TensorIndex t) { op.option.set_input(slot, t); }
inline void op_set_clipping(Operator& op, double min, double max) { op.option.set_clipping(min, max); }
inline std::vector<TensorIndex> op_scratchpads(const Operator& op) { return op.option.auxiliary_tensors(); }
inline bool op_is_dequantize(const Operator& op) { return op.option.is_dequantize(); }

// Every operator's inputs and outputs in two flat lists, one allocation each however many
// operators there are: passes that read every operand list build this once.
class OperandLists {
 public:
  explicit OperandLists(const std::vector<Operator>& operators) {
    in_at_.reserve(operators.size() + 1);
    out_at_.reserve(operators.size() + 1);
    in_.reserve(2 * operators.size());
    out_.reserve(operators.size());
    in_at_.push_back(0);
    out_at_.push_back(0);
    for (const Operator& op : operators) {
      op.option.append_inputs(in_);
      op.option.append_outputs(out_);
      in_at_.push_back(in_.size());
      out_at_.push_back(out_.size());
    }
  }
  size_t size() const { return in_at_.size() - 1; }
  // Every input and every output, list after list.
  std::span<const TensorIndex> all_inputs() const { return in_; }
  std::span<const TensorIndex> all_outputs() const { return out_; }
  std::span<const TensorIndex> inputs(size_t i) const { return {in_.data() + in_at_[i], in_at_[i + 1] - in_at_[i]}; }
  std::span<const TensorIndex> outputs(size_t i) const {
    return {out_.data() + out_at_[i], out_at_[i + 1] - out_at_[i]};
  }
  // Keeps the lists of the operators not marked, in order.
  void remove(const std::vector<bool>& marked) {
    retain(in_, in_at_, marked);
    retain(out_, out_at_, marked);
  }

 private:
  static void retain(std::vector<TensorIndex>& flat, std::vector<size_t>& at, const std::vector<bool>& marked) {
    size_t lists = 0;
    size_t end = 0;
    for (size_t i = 0; i + 1 < at.size(); ++i) {
      if (marked[i]) continue;
      const size_t from = at[i], to = at[i + 1];
      std::copy(flat.begin() + static_cast<std::ptrdiff_t>(from), flat.begin() + static_cast<std::ptrdiff_t>(to),
                flat.begin() + static_cast<std::ptrdiff_t>(end));
      at[lists++] = end;
      end += to - from;
    }
    at[lists] = end;
    at.resize(lists + 1);
    flat.resize(end);
  }

  std::vector<TensorIndex> in_, out_;
  std::vector<size_t> in_at_, out_at_;  // operator i's lists are [at[i], at[i + 1])
};

inline uint64_t tensor_number(const TensorIndex& t) { return t.value; }
inline std::string tensor_text(const TensorIndex& t) { return t.to_string(); }
inline bool tensor_has_data(const npu_ir_common::Tensor& t) { return t.has_data(); }

// A copy of `source` (shape, name, source, buffer type) with element type `e` and no data.
inline npu_ir_common::Tensor retyped_empty_copy(const npu_ir_common::Tensor& source, npu_ir_common::ElementType e) {
  npu_ir_common::Tensor copy = source;
  copy.set_buffer_unchecked(npu_ir_common::Buffer());
  copy.set_element_type(std::move(e));
  return copy;
}

inline OperatorOption make_requantize(TensorIndex input, TensorIndex output, double min, double max) {
  op::Requantize r;
  r.input = input;
  r.output = output;
  r.clipping = npu_ir_common::Clipping{min, max};
  return r;
}

}  // namespace npu_ir
