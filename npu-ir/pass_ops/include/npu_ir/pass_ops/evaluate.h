// Host evaluation of pass programs: the pass loop over value streams, and the kernel that
// computes a LowLevelPassOps operator from the tensors of a running graph.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir::pass_ops {

// Evaluates a program over its input value lists (input 0 is the first stream) and their buffer
// shapes; returns the stream after the last pass. Errors (npu::Error): "at least one input
// required", "at least one input_alloc_type required", the pass-loop and node texts, and
// "cannot unwrap uncalculated value" for an element still uncalculated at the end.
std::vector<PoValue> calculate(const ArithContext& ctx, const PassOps& ops,
                               const std::vector<std::vector<PoValue>>& inputs,
                               const std::vector<npu_ir_common::BufferShape>& input_shapes);
// The same under the process-wide configuration.
std::vector<PoValue> calculate(const PassOps& ops, const std::vector<std::vector<PoValue>>& inputs,
                               const std::vector<npu_ir_common::BufferShape>& input_shapes);

// The layout of the stream after a node, from the layout before it (split and concat layers move
// a factor between tail and in-slice shape, half-width ALUs narrow the tail, reductions consume
// axes); a tail of several axes is collapsed and size-1 "acc_row" axes dropped. Errors: the split
// report of the shape rules, "buffering concat on an input with reduced tail shape is not allowed",
// and refusals of malformed nodes.
npu_ir_common::BufferShape plan_node_buffer_shape(const ArithContext& ctx, const PassNode& node,
                                                  const npu_ir_common::BufferShape& shape);
// The layout of a local reduction's stored rows: the reduced extent set to 1, an "acc_row" axis
// of `rows` entries appended to the in-slice shape, tail alignment H.
npu_ir_common::BufferShape plan_acc_row_shape(const ArithContext& ctx, const npu_ir_common::BufferShape& shape,
                                              std::uint64_t rows, std::uint64_t outer, std::uint64_t inner);

// The values as signed bytes, one each, in order: npu::Error "out of range integral type
// conversion attempted" for the first value outside -128..127, and a float value's own
// conversion error. The byte form of a pass program's results.
std::vector<std::int8_t> pass_values_to_i8(std::span<const PoValue> values);

// A scratchpad tensor per pass, as the dispatcher builds it from the operator's list.
using ScratchpadTable = std::map<PassId, npu_ir_common::TensorIndex>;

// Computes a LowLevelPassOps operator: reads the input tensors (Float32 as f32, Int32 as i32,
// Bfloat16 widened to f32 and canonicalised, every other type as signed bytes), evaluates `ops`
// over them with the buffer forms of the inputs' shapes, and returns a new buffer of the values in
// the output tensor's element type (Float32, Int32, Bfloat16 rounded to nearest even, other types
// one byte per value in -128..127, else "out of range integral type conversion attempted").
// The output index is looked up first; a missing tensor is the map's TryGetError, an input shape
// without a buffer form an npu::Error, a buffer length that is not a multiple of the element
// width an npu::Panic. Nothing is written to any tensor.
npu_ir_common::Buffer evaluate_pass_ops(const ArithContext& ctx, const npu_ir_common::TensorMap& tensors,
                                        std::span<const npu_ir_common::TensorIndex> inputs,
                                        npu_ir_common::TensorIndex output, ScratchpadTable scratchpads,
                                        const PassOps& ops);
// The same under the process-wide configuration.
npu_ir_common::Buffer evaluate_pass_ops(const npu_ir_common::TensorMap& tensors,
                                        std::span<const npu_ir_common::TensorIndex> inputs,
                                        npu_ir_common::TensorIndex output, ScratchpadTable scratchpads,
                                        const PassOps& ops);

}  // namespace npu_ir::pass_ops
