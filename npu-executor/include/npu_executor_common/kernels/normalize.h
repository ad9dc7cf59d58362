// The normalize family's kernels: lane normalizations, the float softmax, arg-max, table lookup,
// tensor DMA gather, batch and layer normalization, and the einsum contraction over f32/i32
// arrays that the einsum arms (and the float matrix products) share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_ir::tu_ops {
struct TuContraction;
}

namespace npu_executor_common::kernels {

// ---- lane normalizations over contiguous f32 runs ----
// Each whole lane of `lane` values is divided by its L1 norm, its L2 norm (sqrt of the sum of
// squares) or its plain sum, accumulated in f32 from 0 in order; no epsilon (zeros give NaN). A
// trailing part shorter than a lane is left alone. npu::Error "chunks cannot have a size of zero".
void l1_normalize_lanes(std::span<float> values, uint64_t lane);
void l2_normalize_lanes(std::span<float> values, uint64_t lane);
void normalize_lanes_by_sum(std::span<float> values, uint64_t lane);

// The float softmax of lanes of `lane` logits: e = expf(x * beta), each lane divided by its f32
// sum. A lane whose sum is not finite and positive while all its logits are finite (an exponent
// overflowed or every one underflowed) is computed with the lane maximum subtracted instead, so
// that it still sums to one; NaN and infinite logits keep the plain route's result.
std::vector<float> softmax_lanes(std::span<const float> logits, uint64_t lane, float beta);

// ---- arg-max ----
// The position of the largest element of each lane (strided run of `len` elements), scanning
// forward (ties and NaN rules: the last wins) or backward from `axis_length - 1` (the first
// wins). An empty lane fails. T is float, int8_t or npu_alu::bf16.
template <class T>
int64_t argmax_lane_last_index(const T* first, uint64_t len, int64_t stride);
template <class T>
int64_t argmax_lane_first_index(const T* first, uint64_t len, int64_t stride, int64_t axis_length);

// ArgMax of the input along `axis`: the Int64 indices in row-major order of the other axes.
// Accepts (Float32 | Int8 | Bfloat16, Int64); "not implemented: ({in:?}, {out:?})" otherwise.
npu_ir_common::Buffer calculate_arg_max(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                        uint64_t axis, bool select_last_index);
// TopOne: the arg-max of a lowered activation whose logical shape is `original_shape`, directly
// on the lowered Int8 codes where the layout allows, else after unlowering a copy.
npu_ir_common::Buffer calculate_top_one(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                        uint64_t axis, bool select_last_index,
                                        const npu_ir_common::LabeledShape& original_shape);

// ---- gather (values moved bit for bit; S is the storage type; the table lookup is
// element_maps.h's table_lookup) ----
// The data's slices at every index (row-major over the index view) along `axis`, joined where
// the gathered axis stood. "index ({u}) out of bound ({bound})" for an index not below `bound`
// (negative ones read as unsigned 64-bit); an empty index list and a gather along the data's
// last axis fail with the array layer's shape errors.
template <class S>
npu_ir_common::Buffer tensor_dma_gather(const npu_utils::NdView<const int32_t>& indices, uint64_t bound,
                                        const npu_utils::NdView<const S>& data, uint64_t axis);

// ---- batch and layer normalization ----
// The channel-last data normalized per channel: ((x - mean[c]) / d[c]) * scale[c] + bias[c]
// with d[c] = sqrt(var[c] + epsilon), in the precision of T (float, npu_alu::bf16 with rounding
// after every operation and epsilon rounded first, double with epsilon widened). The four
// parameter views must hold exactly `channels` elements (a shape error otherwise).
// npu::Error "chunks cannot have a size of zero" for no channels.
template <class T>
npu_utils::NdArray<T> batch_normalize(npu_utils::NdArray<T> input, const npu_utils::NdView<const T>& mean,
                                      const npu_utils::NdView<const T>& var, const npu_utils::NdView<const T>& scale,
                                      const npu_utils::NdView<const T>& bias, float epsilon, uint64_t channels);

// The per-channel terms of batch_normalize, checked as it checks them (in its order), for
// callers that normalize elements one at a time; batch_norm_value is then the result of x in
// channel c in doubles, as batch_normalize<double> computes it.
template <class T>
struct BatchNormTerms {
  std::vector<T> scale, bias, mean, den;
};
BatchNormTerms<double> batch_norm_terms(const npu_utils::NdView<const double>& mean, const npu_utils::NdView<const double>& var,
                                const npu_utils::NdView<const double>& scale,
                                const npu_utils::NdView<const double>& bias, float epsilon, uint64_t channels);
double batch_norm_value(const BatchNormTerms<double>& terms, double x, uint64_t c);

// The channels of a batch normalization's input: their count and the permutation that brings
// the channel axis last (and its inverse). The C axis of a labeled shape, else the second axis;
// one channel, in place, below rank 2. Throws the permutation's error for labeled axes that have
// no channels-last order.
struct ChannelLayout {
  uint64_t channels = 1;
  std::vector<uint64_t> to_last, back;
};
ChannelLayout channel_layout(const npu_ir_common::Tensor& in);

// One group normalized in place: mean and variance from the f32 sums of values and squares,
// then ((x - mean) / std) * scale + bias at each element's position. T is float or npu_alu::bf16
// (then n, epsilon and every operation are bfloat16).
template <class T>
void layer_norm_group(const npu_utils::NdView<T>& group, const npu_utils::NdView<const T>& scale,
                      const npu_utils::NdView<const T>& bias, float n, float epsilon);
// The f32 form over `count` contiguous values with their scale and bias beside each: the same
// steps in the same order, without the views.
void layer_norm_lane(float* x, uint64_t count, const float* scale, const float* bias, float n, float epsilon);
// layer_norm_lane over `rows` contiguous lanes of `count` values each, their bytes: rows four at a
// time, the vector level's member for the normalized values.
void layer_norm_lanes(float* x, uint64_t rows, uint64_t count, const float* scale, const float* bias, float n,
                      float epsilon);

// ---- einsum contraction ----
// The two-operand contraction of `equation` ("ab,bc->ac": one letter per axis, an explicit
// output) over T = float or int32_t, summed in row-major order of the contracted letters (taken
// in order of first appearance). The result's axes follow the output subscripts. npu::Error with
// the facility's text for an equation that does not fit the operands; int32_t sums and products
// are overflow-checked ("attempt to add with overflow", "attempt to multiply with overflow").
template <class T>
npu_utils::NdArray<T> einsum(std::string_view equation, const npu_utils::NdView<const T>& lhs,
                             const npu_utils::NdView<const T>& rhs);

// Einsum of two tensors into the output's element type (all Float32, all Bfloat16 or all
// per-tensor Int8; "Einsum" otherwise), the result's elements in row-major order.
npu_ir_common::Buffer calculate_einsum(const npu_ir_common::Tensor& lhs, const npu_ir_common::Tensor& rhs,
                                       const npu_ir_common::Tensor& output, std::string_view lhs_equation,
                                       std::string_view rhs_equation, std::string_view output_equation);

// ---- lowered channel rows ----
// One count per lane of a lowered softmax input (Batch, HeightOuter, inner Height, aligned
// Width): the device lane's elements that carry no input value, Co × S − C inside the original
// height and Co × S in the padding rows (Co the inner partitions, S the last dimension's access
// size, C the original channels).
std::vector<int32_t> low_level_softmax_dummy_counts(const npu_ir_common::LabeledShape& original,
                                                    const npu_ir_common::LoweredActivationShape& lowered);
// The softmax (table, LUT shift, dummy counts per lane) and the L2 normalization of every
// channel row of a lowered activation, in the input's lowered layout with the channel padding
// zero. T is uint8_t or int8_t.
template <class T>
npu_ir_common::Buffer calculate_low_level_softmax(const npu_ir_common::Tensor& input,
                                                  const npu_utils::NdView<const int32_t>& table, uint64_t lut_shift,
                                                  std::span<const int32_t> dummies);
template <class T>
npu_ir_common::Buffer calculate_low_level_l2_normalization(const npu_ir_common::Tensor& input,
                                                           int32_t output_zero_point);

// ---- the three steps of the lowered float softmax (Bfloat16 input in a projection layout) ----
// The row maxima, the sums of exponentials (four-lane groups through the floating-point adder)
// and the normalized exponentials, laid out as their Parts state; errors carry the variant name.
npu_ir_common::Buffer low_level_max(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                    std::span<const uint64_t> targets);
npu_ir_common::Buffer get_sum_of_exps(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& input_max,
                                      const npu_ir_common::Tensor& output, float beta,
                                      std::span<const uint64_t> targets);
npu_ir_common::Buffer normalize_exps(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& input_max,
                                     const npu_ir_common::Tensor& sum_of_exps, float beta,
                                     std::span<const uint64_t> targets);

// ---- the tensor unit's contraction ----
// LowLevelTuContraction on copies of its operands: the input's window axes unfolded and split
// (the output split alike), the member of the output type chosen (floating-point unit model
// lanes summed in f32, or zero-point corrected i32 products requantized), the result laid into
// the output's projection layout. "unsupported output element type for LowLevelTuContraction"
// outside the two families; the typed-view error when an operand's type is not the member's.
npu_ir_common::Buffer calculate_low_level_tu_contraction(npu_ir_common::Tensor input, npu_ir_common::Tensor filter,
                                                         npu_ir_common::Tensor output,
                                                         const npu_ir::tu_ops::TuContraction& contraction);

// ---- element steps of the integer contractions ----
// x - zero point, widened, overflow-checked.
int32_t subtract_zero_point(int32_t x, int32_t zero_point);
// (The clamps to the 8-bit and 16-bit ranges are the element maps' saturate_to_i8/i16.)
// a * b, overflow-checked ("attempt to multiply with overflow").
int32_t contraction_product(int32_t a, int32_t b);

}  // namespace npu_executor_common::kernels
