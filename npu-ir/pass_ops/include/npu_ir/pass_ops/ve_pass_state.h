// The lane buffers and the state that the vector-engine pass driver works on (VePass::evaluate):
// apart from the stage record, so that the units holding tensor units do without them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// ---- lane buffers -----------------------------------------------------------------------------

// One lane: its code byte (branch code in the low bits, bit 3 the valid flag) and 32 value bits.
struct VeLane {
  std::uint8_t id = 0;
  std::uint32_t value = 0;
  friend bool operator==(const VeLane&, const VeLane&) = default;
};

// The lanes being transformed; every lane value is an f32 or every one an i32.
class LhsBuffer {
 public:
  enum class Kind : std::uint8_t { F32 = 0, I32 = 1 };

  LhsBuffer() = default;
  LhsBuffer(Kind kind, std::vector<VeLane> lanes) : kind_(kind), lanes_(std::move(lanes)) {}
  // Float32 gives F32, Int32 gives I32, lanes in row-major order with code 0; any other type
  // npu::Error "unsupported type({debug}) for LhsBuffer".
  static LhsBuffer from_tensor(const npu_ir_common::Tensor& tensor);

  Kind kind() const { return kind_; }
  std::size_t size() const { return lanes_.size(); }
  const std::vector<VeLane>& lanes() const { return lanes_; }
  // The lanes of an F32 buffer; npu::Error "cannot get f32_buffer. its i32" otherwise.
  const std::vector<VeLane>& f32_buffer() const;
  // The lanes of an I32 buffer; npu::Error "cannot get i32_buffer. its f32" otherwise.
  const std::vector<VeLane>& i32_buffer() const;
  // Replaces an F32 buffer's lanes; npu::Error "cannot set f32 buffer to i32 buffer" otherwise.
  void set_f32_buffer(std::vector<VeLane> lanes);
  // Writes code i into lane i's code byte; npu::Error
  // "self.len() ({lanes}) != branch_ids.len() ({codes})" when the lengths differ.
  void set_branch_ids(const std::vector<std::uint8_t>& codes);
  // Sets or clears bit 3 of every lane's code; npu::Error
  // "valid_map.len() ({n}) != self.lhs_buffer.len() ({lanes})" when the lengths differ.
  void set_valid_flags(const std::vector<bool>& valid);
  // The lane values, four little-endian bytes each, in lane order; the codes are dropped.
  npu_ir_common::Buffer into_buffer() const;

  friend bool operator==(const LhsBuffer&, const LhsBuffer&) = default;

 private:
  Kind kind_ = Kind::F32;
  std::vector<VeLane> lanes_;
};

// Operand values loaded for a node: a plain list of f32 or of i32.
struct RhsBuffer {
  std::variant<std::vector<float>, std::vector<std::int32_t>> values;

  // Float32 or Int32 elements in row-major order; any other type
  // npu::Error "unsupported type({debug}) for RhsBuffer".
  static RhsBuffer from_tensor(const npu_ir_common::Tensor& tensor);
  std::size_t size() const;
};

// What the driver works on.
struct VePassState {
  LhsBuffer lhs_buffer;
  // Code lists logged by earlier passes, by log id.
  std::vector<std::pair<BrLogId, std::vector<std::uint8_t>>> branch_logs;
  // The current layout of the stream.
  npu_ir_common::BufferShape shape;
  // The nodes still to run; the next one is at the back.
  std::vector<VePassNode> node_stack;
  // The write cache; absent until a node writes it.
  std::optional<npu_ir_common::Tensor> cache;
  // A cached read made before the cache existed: its filter and the whole state at that point.
  struct PendingCache {
    std::optional<std::uint64_t> write_cache_filter;
    npu_utils::Box<VePassState> state;
  };
  std::optional<PendingCache> pending_cache;
  // The sources of loaded operands (register and buffer inputs of the command).
  std::vector<std::pair<RhsId, npu_ir_common::Tensor>> operands;
  // A global reduction over one valid group waiting for its partner: (group, operation).
  std::optional<std::pair<std::uint64_t, pass_ops::GlobalReduceOp>> pending_group_reduce;

  // The logged codes under id; none when absent.
  const std::vector<std::uint8_t>* branch_log(const BrLogId& id) const;
  // The operand tensor under id; npu::Error "no element exists for {id debug}" when absent.
  const npu_ir_common::Tensor& operand(const RhsId& id) const;
};

// The values of a branch operand, one per lane of state.lhs_buffer: Const repeated; Cached from
// the cache tensor, or zeros of the lane kind while no cache exists (recording the pending read);
// Load through its tiles. npu::Error "self.env.len({N}) == pass_v.po_evals().len({n}) *
// multiplier({m}) / stride({s})" when the tiled length differs from the lane count.
RhsBuffer operand_values(VePassState& state, const VeRhs& rhs);

}  // namespace npu_ir::tu_ops::vantorin
