// Private to operator verification: failure helpers, message pieces and the per-kind rule
// declarations that the dispatch over the kind table reaches.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/verify.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::verify_detail {

using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;

// A failing rule ends verification with one report carrying its message.
using npu_utils::fail_report;
// Sums and products of sizes that verification cannot evaluate end it with such a report.
using npu_utils::report_checked;
inline void require(bool ok, const char* message) {
  if (!ok) fail_report(message);
}

// Message pieces: "[1, 2, 3]", element types in debug and short display form, shapes.
std::string sizes_text(const std::vector<uint64_t>& sizes);
inline std::string et_debug(const ElementType& e) { return e.fmt_debug(); }
inline std::string et_short(const ElementType& e) { return e.fmt_display(); }
inline std::string shape_display(const TensorShape& s) { return s.to_string(); }
inline std::string shape_debug(const TensorShape& s) { return s.debug(); }

// Lookup with the tensor map's own error.
inline const Tensor& get(const TensorMap& t, TensorIndex i) { return t.try_get(i); }
// The sizes of a shape; an undetermined dynamic shape has none and ends verification.
inline std::vector<uint64_t> sizes(const TensorShape& s) {
  if (const auto* d = std::get_if<npu_ir_common::DynamicShape>(&s.inner()); d && !d->is_determined()) {
    fail_report("Undetermined DynamicShape does not have sizes.");
  }
  return s.sizes();
}
inline std::vector<uint64_t> sizes_of(const TensorMap& t, TensorIndex i) { return sizes(get(t, i).shape()); }

// The number of scales of an element type (Float8 kinds fail with the type's own error).
uint64_t scale_count(const ElementType& e);

// ---- helpers over tensor lists and paired axes ----
bool all_have_rank(const TensorMap& t, std::span<const TensorIndex> tensors, uint64_t n);
bool all_match_except_axis(const TensorMap& t, std::span<const TensorIndex> tensors,
                           const std::vector<uint64_t>& reference, uint64_t n, uint64_t k);
std::vector<uint64_t> concatenated_shape(const TensorMap& t, std::vector<uint64_t> start,
                                         std::span<const TensorIndex> tensors, uint64_t k);
// The checks every concatenation ends with: the other inputs (`rest`) match `first` over its n
// axes except axis k, and the output holds the concatenated sizes.
void check_concatenated_output(const TensorMap& t, const std::vector<uint64_t>& first,
                               std::span<const TensorIndex> rest, uint64_t n, uint64_t k, TensorIndex output);
bool all_offsets_bulk_aligned(std::span<const uint64_t> offsets);
bool lowered_broadcast_mismatch(const LoweredActivationShape& a, const LoweredActivationShape& b);
bool permuted_sizes_match(const std::vector<uint64_t>& input, const std::vector<uint64_t>& output,
                          std::span<const uint64_t> perm);
// Entry lists of two maps: (axes differ | first smaller | lengths differ) and the expand twin.
bool slice_entries_exceed(const npu_ir_common::AxisSizeMap& input, const npu_ir_common::AxisSizeMap& output);
bool expand_entries_shrink(const npu_ir_common::AxisSizeMap& input, const npu_ir_common::AxisSizeMap& output);
// Two descriptor size lists: the output exceeds the input somewhere, or the lengths differ.
bool sizes_exceed(const std::vector<uint64_t>& input, const std::vector<uint64_t>& output);

// ---- kinds whose rules live in the frame ----
template <class K, class... L>
inline constexpr bool is_one_of = (std::is_same_v<K, L> || ...);
// Kinds without rules of their own.
template <class K>
inline constexpr bool kNoOwnRule =
    is_one_of<K, op::AveragePool2d, op::MaxPool2d, op::OnnxRuntime, op::LeakyRelu, op::Primitive, op::Aten>;
// Kinds that only need the same sizes on input and output.
template <class K>
inline constexpr bool kSameDimensionRule =
    is_one_of<K, op::Quantize, op::Dequantize, op::Sigmoid, op::Softplus, op::Gelu, op::Cast, op::Sin, op::Cos,
              op::Tanh, op::Exp, op::Log, op::Erf, op::Elu, op::Sqrt, op::Silu>;

template <class K>
  requires(kNoOwnRule<K> || kSameDimensionRule<K>)
void rule(const K& k, const TensorMap& t) {
  if constexpr (kSameDimensionRule<K>) verify_same_dimension(t, k.input, k.output);
}

// ---- per-kind rules: one overload per kind with rules of its own ----
#define NPU_VERIFY_RULE(Kind) void rule(const op::Kind& k, const TensorMap& t);
#define NPU_VERIFY_RULES(X)                                                                       \
  X(Conv2dTranspose) X(Conv2d) X(DepthwiseConv2d) X(Softmax) X(Reshape) X(Add) X(LowLevelAdd)     \
  X(Mul) X(LowLevelMul) X(Concatenation) X(Requantize) X(LowLevelRequantize) X(Slice)             \
  X(Transpose) X(Pad) X(LowLevelTranspose) X(LowLevelIntraPad) X(LowLevelConv2d)                 \
  X(LowLevelDepthwiseConv2d) X(LowLevelPad) X(LowLevelMask) X(Lower) X(Unlower) X(LowerFilter)  \
  X(LowerBias) X(Repartition) X(TensorDmaRepartition) X(Mean) X(FullyConnected) X(MatMul) X(Gemm) \
  X(LowLevelMaxPool2d) X(AnnotateBias) X(TableLookup) X(LowLevelTableLookup) X(QuantizedSoftmax) \
  X(LowerTable) X(LowLevelSoftmax) X(Broadcast) X(LowLevelBroadcast) X(Tflite) X(DepthToSpace)   \
  X(LowLevelSlice) X(LowLevelExpand) X(LowLevelReshape) X(Retype) X(LowLevelRetype)               \
  X(IsaInstruction) X(Permute) X(Div) X(ReduceL1) X(ReduceL2) X(L1Normalization)                  \
  X(L2Normalization) X(LowLevelL2Normalization) X(Alias) X(Reheight) X(LowLevelConcatenation)     \
  X(Move) X(ImageToColumn) X(ArgMax) X(Bridge) X(Noop) X(Sum) X(ReduceSum) X(Mlir) X(TopOne)      \
  X(ParallelogramCopy) X(ParallelogramSlice) X(LayerNormalization) X(Gather) X(Pow) X(Sub)        \
  X(LowLevelSub) X(Not) X(Equal) X(Less) X(And) X(GreaterOrEqual) X(Einsum)                       \
  X(InstanceNormalization) X(ScatterElements) X(Where) X(Resize) X(Conv) X(ConvTranspose)         \
  X(TestDynamicCode) X(SpaceToDepth) X(PermuteChannel) X(LowLevelEinsum) X(LowLevelTrim)          \
  X(GetSumOfExps) X(NormalizeExps) X(LowLevelMax) X(LowLevelPassOps) X(Unpack) X(LowLevelTuOps)   \
  X(LowLevelLower) X(LowLevelUnlower) X(TensorDmaGather) X(BatchNormalization)                    \
  X(TensorDmaIdentityUsingSramAndScratchPad) X(Coalesce) X(Abs) X(OstrelCommand)                 \
  X(VantorinCommand) X(SubGraph) X(LowLevelTuContraction) X(AlignedRepartition)
NPU_VERIFY_RULES(NPU_VERIFY_RULE)
#undef NPU_VERIFY_RULE

}  // namespace npu_ir::verify_detail
