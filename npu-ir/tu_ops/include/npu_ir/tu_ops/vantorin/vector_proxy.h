// Protobuf mirror messages (package npu_ir.tu_ops.vantorin) of the second generation's vector half: adder
// and reduce trees, vector engine, vector-register-file indexers and sequencer, register-file loads, the
// operation-unit stages and the optional-stage wrappers that hold them. Each message declares its fields
// once; the codec derives reading, writing and sizes; optional values use the one wrapper template.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/vantorin/choice_proxy.h"
#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin::proxy {

// ---- reduction stages ----

// promoted_axes are 32-bit on the wire; contraction_mode is the GatContractionMode index.
struct GlobalAdderTree {
  // To this codec a Bytes field is an opaque run of bytes, so it cannot tell a shape from an
  // element type. Exchanging the numbers of two Bytes fields would still parse, and the mix-up
  // would only show when the content is read as the wrong kind.
  Bytes input_shape;
  Bytes element_type;
  // A plain int32, like the other enum indices in this header: the type does not limit it to
  // existing enumerators, so a decoded message can hold a negative or unknown number until it is
  // turned into the enum.
  std::int32_t contraction_mode = 0;
  std::uint64_t num_contraction_axes = 0;
  // An index above 4294967295 has no form here; cut to 32 bits, 4294967296 would turn into axis 0.
  // Wider indices therefore need a range check before they are stored.
  std::vector<std::uint32_t> promoted_axes;
  // Optional keeps a missing message apart from one that is present with default fields. For
  // scalars such as num_contraction_axes there is no such difference: a missing field and a 0 both
  // read as 0.
  std::optional<GatPromotionInfo> promotion_info;
  std::optional<GatValidCount> valid_count;
  NPU_OUT_OF_LINE_COPY_MOVE(GlobalAdderTree)
  NPU_FIELDS(GlobalAdderTree, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(contraction_mode, 3),
             NPU_FIELD(num_contraction_axes, 4), NPU_FIELD(promoted_axes, 5), NPU_FIELD(promotion_info, 6),
             NPU_FIELD(valid_count, 7))
};

// Carries two shapes of the same wire type, told apart by field number alone (input_shape is 1,
// original_shape is 2).
struct LocalVectorReduceTree {
  Bytes input_shape;
  Bytes original_shape;
  Bytes element_type;
  std::int32_t contraction_mode = 0;
  NPU_FIELDS(LocalVectorReduceTree, NPU_FIELD(input_shape, 1), NPU_FIELD(original_shape, 2), NPU_FIELD(element_type, 3),
             NPU_FIELD(contraction_mode, 4))
};

// ---- vector engine ----

// The register operand's encoded BufferShape and ElementType.
namespace option_register_file {
// Counterpart of the record's Some; the record's None is a wrapper without member. The enclosing
// namespace lets every optional kind use the same name SomeInner without a clash.
struct SomeInner {
  Bytes register_shape;
  Bytes register_element_type;
  NPU_FIELDS(SomeInner, NPU_FIELD(register_shape, 1), NPU_FIELD(register_element_type, 2))
};
}  // namespace option_register_file
using OptionRegisterFile =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionRegisterFile", option_register_file::SomeInner>;

// operation is the VectorEngineOp index; the record's context_id does not travel.
struct VectorEngine {
  // The record computes its output shape from this shape and the operation, so no output shape is
  // carried. For operations 1 to 4 the result lacks the innermost in-slice axis.
  Bytes input_shape;
  // Also determines the result type, since the record's output_element_type() returns this same
  // type unchanged.
  Bytes element_type;
  // Absence can appear at two levels: the field itself is missing, or the wrapper is there without
  // a member. The record has a single None for both.
  std::optional<OptionRegisterFile> register_file;
  // Follows the explicit enumerator values, for example 3 for ContractionByMul and 8 for
  // CacheTest. A missing field reads as 0, which is Identity, so renumbering the enum would change
  // the meaning of stored messages.
  std::int32_t operation = 0;
  // Presence matters apart from the bounds: the record's Some with clip_min 0 and clip_max 0 is a
  // real clip to zero, while None leaves results unclipped.
  std::optional<OptionClip> clip;
  // Losing this field is not harmless: the record's evaluation reports an npu::Error when a
  // quantized calculation has no quantization parameters.
  std::optional<OptionQuantizationParameters> quantization_parameters;
  // Needs a presence of its own because ALU index 0 is a real unit, Ostrel, and could not serve as
  // the mark for no ALU.
  std::optional<OptionVantorinAlu> vantorin_alu;
  // On the wire a number is a tag, (field number × 8) + wire type, and a varint: field 8 with
  // group_size 2 gives the bytes 40 02. The numbers in NPU_FIELDS are thus the stored format;
  // members may be renamed, but a number must not be changed or reused.
  std::uint64_t group_size = 0;
  std::optional<ExecutionContext> context;
  NPU_OUT_OF_LINE_COPY_MOVE(VectorEngine)
  NPU_FIELDS(VectorEngine, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(register_file, 3),
             NPU_FIELD(operation, 4), NPU_FIELD(clip, 5), NPU_FIELD(quantization_parameters, 6),
             NPU_FIELD(vantorin_alu, 7), NPU_FIELD(group_size, 8), NPU_FIELD(context, 9))
};

// ---- vector register file ----

struct TileAxisSize {
  // Projection position at which the record inserts a stride-0 axis of size elements. Position 0
  // is valid, so a zero here does not mean that the index was left out.
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(TileAxisSize, NPU_FIELD(index, 1), NPU_FIELD(size, 2))
};

// indexer_module is the VantorinIndexerAlu index, read_mode the IndexerReadMode index.
struct VectorRegisterFileIndexer {
  // Qualified from tu_ops because a bare proxy:: inside this namespace finds vantorin::proxy
  // first. The record takes its element type and input shape from its sequencer, which is why the
  // indexer has no fields for them.
  std::optional<tu_ops::proxy::Sequencer> sequencer;
  // Counts the enumerators from 0: Ostrel is 0, FxpMul is 8, ClipMax is 18. That enum has no
  // explicit values, so an enumerator inserted in the middle would shift the later ones and change
  // what stored messages mean; new ones belong at the end.
  std::int32_t indexer_module = 0;
  // 0 is ContiguousRead and 1 is BroadcastRead, so a message without this field reads
  // contiguously.
  std::int32_t read_mode = 0;
  // A repeated field keeps its order on the wire, and an empty list inserts no tile axes.
  std::vector<TileAxisSize> tile_axis_size;
  NPU_FIELDS(VectorRegisterFileIndexer, NPU_FIELD(sequencer, 1), NPU_FIELD(indexer_module, 2), NPU_FIELD(read_mode, 3),
             NPU_FIELD(tile_axis_size, 4))
};

namespace option_vector_register_file_indexer {
// The optional member allows a state that the record cannot hold: a Some whose indexer is missing.
// It differs from None, where the wrapper has no SomeInner at all.
struct SomeInner {
  std::optional<VectorRegisterFileIndexer> indexer;
  NPU_FIELDS(SomeInner, NPU_FIELD(indexer, 1))
};
}  // namespace option_vector_register_file_indexer
using OptionVectorRegisterFileIndexer =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionVectorRegisterFileIndexer",
                  option_vector_register_file_indexer::SomeInner>;

// Every read_indexer entry is written, also one without member (tag and zero length).
struct VectorRegisterFileSequencer {
  // The position in the list is the operand number, so empty entries have to keep their place. For
  // indexer A, none, indexer B the middle entry is the two bytes 0A 00; dropping it would move B
  // from the third operand to the second.
  std::vector<OptionVectorRegisterFileIndexer> read_indexer;
  // A single wrapper, unlike the list above, so an empty one needs no placeholder to hold a
  // position.
  std::optional<OptionVectorRegisterFileIndexer> write_indexer;
  NPU_OUT_OF_LINE_COPY_MOVE(VectorRegisterFileSequencer)
  NPU_FIELDS(VectorRegisterFileSequencer, NPU_FIELD(read_indexer, 1), NPU_FIELD(write_indexer, 2))
};

// ---- register-file loads ----

// reg_write_mode is the RegAccessMode index.
struct LoadTensorRegisterFile {
  // The load proper is a nested message; the fields after it add what the tensor register file
  // needs and have no counterpart in LoadVectorRegisterFile.
  std::optional<LoadRegisterFile> load_register_file;
  // TensorRegisterFileSequencer and DotProductEngine carry a mac_rows of their own. The messages
  // do not tie the three values together, so a change to one does not reach the others.
  std::uint64_t mac_rows = 0;
  std::int32_t reg_write_mode = 0;
  std::optional<ExecutionContext> execution_context;
  NPU_FIELDS(LoadTensorRegisterFile, NPU_FIELD(load_register_file, 1), NPU_FIELD(mac_rows, 2),
             NPU_FIELD(reg_write_mode, 3), NPU_FIELD(execution_context, 4))
};

// Adds one nesting level around the shared load. Replacing it by LoadRegisterFile itself would
// change the bytes, because the field's tag and length would vanish.
struct LoadVectorRegisterFile {
  std::optional<LoadRegisterFile> load_register_file;
  NPU_FIELDS(LoadVectorRegisterFile, NPU_FIELD(load_register_file, 1))
};

namespace option_load_tensor_register_file {
// Holds a message that contains the load in turn, so a filled option passes through wrapper,
// SomeInner, LoadTensorRegisterFile and LoadRegisterFile, and any of these levels can be missing
// in decoded data.
struct SomeInner {
  std::optional<LoadTensorRegisterFile> load_tensor_register_file;
  NPU_FIELDS(SomeInner, NPU_FIELD(load_tensor_register_file, 1))
};
}  // namespace option_load_tensor_register_file
using OptionLoadTensorRegisterFile =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionLoadTensorRegisterFile",
                  option_load_tensor_register_file::SomeInner>;

namespace option_vector_register_file_unit {
// Two independent members: a unit may carry a load, a sequencer, both or neither, and neither is
// still a Some rather than None.
struct SomeInner {
  std::optional<LoadVectorRegisterFile> load_vector_register_file;
  std::optional<VectorRegisterFileSequencer> vector_register_file_sequencer;
  NPU_FIELDS(SomeInner, NPU_FIELD(load_vector_register_file, 1), NPU_FIELD(vector_register_file_sequencer, 2))
};
}  // namespace option_vector_register_file_unit
using OptionVectorRegisterFileUnit =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionVectorRegisterFileUnit",
                  option_vector_register_file_unit::SomeInner>;

// Held as an optional by FeedBuffer, so no sliding at all stays distinct from a Sliding whose
// numbers are all 0.
struct Sliding {
  std::uint64_t window_size = 0;
  std::vector<std::uint64_t> frame_sizes;
  std::uint64_t step = 0;
  NPU_FIELDS(Sliding, NPU_FIELD(window_size, 1), NPU_FIELD(frame_sizes, 2), NPU_FIELD(step, 3))
};

// The record's output_shape is derived and does not travel.
struct FeedBuffer {
  Bytes input_shape;
  Bytes element_type;
  // The order of the list survives encoding, as for any repeated protobuf field.
  std::vector<InitialOperation> operations;
  std::optional<Sliding> sliding;
  // 32-bit elements, whereas the frame_sizes of Sliding are 64-bit; larger tilings cannot be
  // represented here.
  std::vector<std::uint32_t> tilings;
  std::uint64_t num_channels = 0;
  bool input_transpose = false;
  // Like the other wrappers, it can be missing or present without a member.
  std::optional<OptionInitialShiftDim> initial_shift_dim;
  NPU_FIELDS(FeedBuffer, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(operations, 3),
             NPU_FIELD(sliding, 4), NPU_FIELD(tilings, 5), NPU_FIELD(num_channels, 6), NPU_FIELD(input_transpose, 7),
             NPU_FIELD(initial_shift_dim, 8))
};

// reg_read_mode is the RegAccessMode index, reg_read_cache_mode the RegReadCacheMode index.
struct TensorRegisterFileSequencer {
  // The same shared message that VectorRegisterFileIndexer holds, so a change to its fields
  // affects both the tensor and the vector side.
  std::optional<tu_ops::proxy::Sequencer> sequencer;
  std::uint64_t mac_rows = 0;
  // Uses the same enum as reg_write_mode of LoadTensorRegisterFile, so renumbering that enum
  // affects loads and reads alike.
  std::int32_t reg_read_mode = 0;
  std::int32_t reg_read_cache_mode = 0;
  bool int4_to_int8 = false;
  NPU_FIELDS(TensorRegisterFileSequencer, NPU_FIELD(sequencer, 1), NPU_FIELD(mac_rows, 2), NPU_FIELD(reg_read_mode, 3),
             NPU_FIELD(reg_read_cache_mode, 4), NPU_FIELD(int4_to_int8, 5))
};

// acc_major_mode is the AccMajorMode index; filter_shape and output_shape do not travel.
struct DotProductEngine {
  Bytes input_shape;
  // Input and filter types are separate blobs with the same wire type; exchanging numbers 2 and 3
  // would silently swap the operand types.
  Bytes input_element_type;
  Bytes filter_element_type;
  // Head and tail modes are messages rather than enum indices, so a missing mode can be told from
  // one with default content.
  std::optional<HeadContractionMode> head_contraction_mode;
  std::optional<TailContractionMode> tail_contraction_mode;
  std::uint64_t mac_rows = 0;
  std::int32_t acc_major_mode = 0;
  NPU_FIELDS(DotProductEngine, NPU_FIELD(input_shape, 1), NPU_FIELD(input_element_type, 2),
             NPU_FIELD(filter_element_type, 3), NPU_FIELD(head_contraction_mode, 4),
             NPU_FIELD(tail_contraction_mode, 5), NPU_FIELD(mac_rows, 6), NPU_FIELD(acc_major_mode, 7))
};

// The three stages, each absent when not given.
namespace option_operation_unit {
// The numbers 1 to 3 identify the stages, so a missing feed buffer does not shift the other two.
struct SomeInner {
  std::optional<FeedBuffer> feed_buffer;
  std::optional<TensorRegisterFileSequencer> tensor_register_file_sequencer;
  std::optional<DotProductEngine> dot_product_engine;
  NPU_FIELDS(SomeInner, NPU_FIELD(feed_buffer, 1), NPU_FIELD(tensor_register_file_sequencer, 2),
             NPU_FIELD(dot_product_engine, 3))
};
}  // namespace option_operation_unit
using OptionOperationUnit =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionOperationUnit", option_operation_unit::SomeInner>;

// The optional wrappers of a single reduction or vector stage.
namespace option_global_adder_tree {
// This wrapper and the two after it share one form: a single stage at number 1. Their bytes do not
// name the stage, so a message read as the wrong wrapper type may not be noticed by the codec.
struct SomeInner {
  std::optional<GlobalAdderTree> global_adder_tree;
  NPU_FIELDS(SomeInner, NPU_FIELD(global_adder_tree, 1))
};
}  // namespace option_global_adder_tree
using OptionGlobalAdderTree =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionGlobalAdderTree", option_global_adder_tree::SomeInner>;
namespace option_local_vector_reduce_tree {
struct SomeInner {
  std::optional<LocalVectorReduceTree> local_vector_reduce_tree;
  NPU_FIELDS(SomeInner, NPU_FIELD(local_vector_reduce_tree, 1))
};
}  // namespace option_local_vector_reduce_tree
using OptionLocalVectorReduceTree = OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionLocalVectorReduceTree",
                                                  option_local_vector_reduce_tree::SomeInner>;
namespace option_vector_engine {
struct SomeInner {
  std::optional<VectorEngine> vector_engine;
  NPU_FIELDS(SomeInner, NPU_FIELD(vector_engine, 1))
};
}  // namespace option_vector_engine
using OptionVectorEngine =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionVectorEngine", option_vector_engine::SomeInner>;

}  // namespace npu_ir::tu_ops::vantorin::proxy

// The messages of this header, each message's codec instantiated once in vantorin_vector_codec.cc and
// only called elsewhere (build cost). A new message joins this list.
#define NPU_VANTORIN_VECTOR_MESSAGES(X)                                              \
  X(npu_ir::tu_ops::vantorin::proxy::GlobalAdderTree)                                \
  X(npu_ir::tu_ops::vantorin::proxy::LocalVectorReduceTree)                          \
  X(npu_ir::tu_ops::vantorin::proxy::option_register_file::SomeInner)                \
  X(npu_ir::tu_ops::vantorin::proxy::OptionRegisterFile)                             \
  X(npu_ir::tu_ops::vantorin::proxy::VectorEngine)                                   \
  X(npu_ir::tu_ops::vantorin::proxy::TileAxisSize)                                   \
  X(npu_ir::tu_ops::vantorin::proxy::VectorRegisterFileIndexer)                      \
  X(npu_ir::tu_ops::vantorin::proxy::option_vector_register_file_indexer::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionVectorRegisterFileIndexer)                \
  X(npu_ir::tu_ops::vantorin::proxy::VectorRegisterFileSequencer)                    \
  X(npu_ir::tu_ops::vantorin::proxy::LoadTensorRegisterFile)                         \
  X(npu_ir::tu_ops::vantorin::proxy::LoadVectorRegisterFile)                         \
  X(npu_ir::tu_ops::vantorin::proxy::option_load_tensor_register_file::SomeInner)    \
  X(npu_ir::tu_ops::vantorin::proxy::OptionLoadTensorRegisterFile)                   \
  X(npu_ir::tu_ops::vantorin::proxy::option_vector_register_file_unit::SomeInner)    \
  X(npu_ir::tu_ops::vantorin::proxy::OptionVectorRegisterFileUnit)                   \
  X(npu_ir::tu_ops::vantorin::proxy::Sliding)                                        \
  X(npu_ir::tu_ops::vantorin::proxy::FeedBuffer)                                     \
  X(npu_ir::tu_ops::vantorin::proxy::TensorRegisterFileSequencer)                    \
  X(npu_ir::tu_ops::vantorin::proxy::DotProductEngine)                               \
  X(npu_ir::tu_ops::vantorin::proxy::option_operation_unit::SomeInner)               \
  X(npu_ir::tu_ops::vantorin::proxy::OptionOperationUnit)                            \
  X(npu_ir::tu_ops::vantorin::proxy::option_global_adder_tree::SomeInner)            \
  X(npu_ir::tu_ops::vantorin::proxy::OptionGlobalAdderTree)                          \
  X(npu_ir::tu_ops::vantorin::proxy::option_local_vector_reduce_tree::SomeInner)     \
  X(npu_ir::tu_ops::vantorin::proxy::OptionLocalVectorReduceTree)                    \
  X(npu_ir::tu_ops::vantorin::proxy::option_vector_engine::SomeInner)                \
  X(npu_ir::tu_ops::vantorin::proxy::OptionVectorEngine)
// Expanded at global scope, hence the fully qualified names in the list. It holds both the plain
// structs and the OptionMessage wrappers; the equality list below repeats the structs without the
// wrappers. A new struct therefore goes into both lists, and a new wrapper into this one.
NPU_VANTORIN_VECTOR_MESSAGES(NPU_PROTO_EXTERN_CODEC)

// Equality of these records is instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::GlobalAdderTree) \
  X(npu_ir::tu_ops::vantorin::proxy::LocalVectorReduceTree) \
  X(npu_ir::tu_ops::vantorin::proxy::option_register_file::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VectorEngine) \
  X(npu_ir::tu_ops::vantorin::proxy::TileAxisSize) \
  X(npu_ir::tu_ops::vantorin::proxy::VectorRegisterFileIndexer) \
  X(npu_ir::tu_ops::vantorin::proxy::option_vector_register_file_indexer::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VectorRegisterFileSequencer) \
  X(npu_ir::tu_ops::vantorin::proxy::LoadTensorRegisterFile) \
  X(npu_ir::tu_ops::vantorin::proxy::LoadVectorRegisterFile) \
  X(npu_ir::tu_ops::vantorin::proxy::option_load_tensor_register_file::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_vector_register_file_unit::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::Sliding) \
  X(npu_ir::tu_ops::vantorin::proxy::FeedBuffer) \
  X(npu_ir::tu_ops::vantorin::proxy::TensorRegisterFileSequencer) \
  X(npu_ir::tu_ops::vantorin::proxy::DotProductEngine) \
  X(npu_ir::tu_ops::vantorin::proxy::option_operation_unit::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_global_adder_tree::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_local_vector_reduce_tree::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_vector_engine::SomeInner)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_PROXY(NPU_EXTERN_RECORD_EQUAL)
