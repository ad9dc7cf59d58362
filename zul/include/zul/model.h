// What a caller sees of a loaded program: its ordered inputs and outputs and a description of
// every tensor, found by position or by name. Immutable once built; shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {
struct Executable;
}

namespace zul {

using npu_ir_common::TensorIndex;

struct TensorDesc {
  npu_ir_common::TensorShape shape;
  std::optional<std::string> name;
  std::vector<uint64_t> strides;
  npu_ir_common::ElementType element_type;

  // The runtime's axis code of dimension i: 0..7 for W, H, C, N and their outer axes, 8 for
  // none, 9 Group, 10 GroupOuter. Errors: "axis index out of bound".
  uint32_t axis(uint64_t i) const;
  uint64_t ndim() const { return shape.ndim(); }
  // Number of elements (1 for no axes) and bytes of the buffer.
  uint64_t length() const;
  uint64_t size() const;
  // A tensor of this description over a new page-aligned buffer of size() bytes.
  npu_ir_common::Tensor new_tensor() const;
};

class Model {
 public:
  // Names come from the name lists, when given, for the inputs and outputs in model order.
  // Panic "invalid tensor name" when a list is shorter than the inputs (outputs).
  Model(std::shared_ptr<const npu_ir::Executable> exe, std::optional<std::vector<std::string>> input_names = {},
        std::optional<std::vector<std::string>> output_names = {});

  uint64_t input_num() const;
  uint64_t output_num() const;
  // Nothing for a position out of range.
  const TensorDesc* input_desc(uint64_t i) const;
  const TensorDesc* output_desc(uint64_t i) const;
  // Errors: SessionError TensorNameNotFound.
  TensorIndex tensor_index(const std::string& name) const;
  const TensorDesc& tensor_desc_by_name(const std::string& name) const;
  uint64_t input_position(const std::string& name) const;
  uint64_t output_position(const std::string& name) const;
  std::vector<TensorIndex> tensor_indices(const std::vector<std::string>& names) const;
  std::vector<TensorDesc> output_descs() const;

  const std::vector<TensorIndex>& inputs() const;
  const std::vector<TensorIndex>& outputs() const;
  const std::shared_ptr<const npu_ir::Executable>& executable() const { return exe_; }

 private:
  const TensorDesc& desc_of(TensorIndex t) const;
  std::shared_ptr<const npu_ir::Executable> exe_;
  std::map<TensorIndex, TensorDesc> descriptions_;
  std::unordered_map<std::string, TensorIndex> names_;
  std::unordered_map<std::string, uint64_t> input_positions_;
  std::unordered_map<std::string, uint64_t> output_positions_;
};

}  // namespace zul
