// The reference float convolutions: one N-d core whose element arithmetic is the element type's.
#include "npu_alu/alu.h"

#include <string>
#include <vector>

#include "npu_alu/shape.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_alu::alu {

namespace {

using npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;

// acc + w · x with the product rounded before the addition (f32: no fused multiply-add; bf16:
// both steps rounded back to bf16).
template <class T>
T multiply_add(T acc, T w, T x) {
  const T product = w * x;
  return acc + product;
}

[[noreturn]] void depth_error(u64 filter_depth, u64 input_depth) {
  throw npu::Error("filter depth(" + std::to_string(filter_depth) + ") is not equal to input depth(" +
                   std::to_string(input_depth) + ").");
}

// The shared body: validated shapes in, row-major output out.
template <class T>
NdArray<T> conv_core(const NdView<const T>& input, const NdView<const T>& weight, const NdView<const T>& bias,
                     std::span<const u64> strides, std::span<const u64> dilations, u64 groups) {
  // The spatial axes are those between the first and the last. With fewer than two axes this
  // subtraction would wrap, so callers establish the rank first.
  const std::size_t d = input.ndim() - 2;
  const u64 c_out = weight.shape()[0], c_in = input.shape()[d + 1];
  if (groups == 0)
    throw npu::Error("output channels(" + std::to_string(c_out) + ") is not divisible by groups(" + std::to_string(groups) + ").");
  // Output channels past the last whole group are never summed and keep 0, as on the device.
  const u64 summed = c_out / groups * groups;
  if (bias.ndim() != 1) throw npu::Panic("assertion failed: a bias of one axis");
  // The bias may be longer than needed, and need not cover the channels that are not summed. The
  // index reported is the first missing one, which equals the length.
  if (bias.shape()[0] < summed)
    throw npu::Error("index out of bounds: the len is " + std::to_string(bias.shape()[0]) + " but the index is " +
                     std::to_string(bias.shape()[0]));
  std::vector<u64> out_spatial, kernel;
  for (std::size_t i = 0; i < d; ++i) {
    kernel.push_back(weight.shape()[i + 1]);
    out_spatial.push_back(conv_output_size(input.shape()[i + 1], weight.shape()[i + 1], strides[i], dilations[i]).first);
  }
  // Whole-number division: 7 output channels in 3 groups give per_group = 2, so channels 0 to 5
  // are summed and channel 6 keeps its zero.
  const u64 depth = c_in / groups, per_group = c_out / groups;
  NdShape out_shape{input.shape()[0]};
  out_shape.insert(out_shape.end(), out_spatial.begin(), out_spatial.end());
  out_shape.push_back(c_out);
  NdArray<T> out(out_shape, T{});
  if (out.size() == 0) return out;
  u64 positions = 1, kernel_count = 1;
  for (u64 o : out_spatial) positions *= o;
  for (u64 k : kernel) kernel_count *= k;
  // Offsets of every kernel position in the input and in one filter row (row-major positions).
  std::vector<std::int64_t> in_koff(kernel_count), w_koff(kernel_count);
  {
    std::vector<u64> q(d, 0);
    for (u64 i = 0; i < kernel_count; ++i) {
      std::int64_t a = 0, b = 0;
      for (std::size_t ax = 0; ax < d; ++ax) {
        a += static_cast<std::int64_t>(fail_checked::mul<u64>(q[ax], dilations[ax])) * input.strides()[ax + 1];
        b += static_cast<std::int64_t>(q[ax]) * weight.strides()[ax + 1];
      }
      in_koff[i] = a;
      w_koff[i] = b;
      // Counts q up like an odometer, last axis fastest, carrying into the axis before it. Without
      // spatial axes the loop does nothing and the single kernel position keeps offset 0.
      for (std::size_t ax = d; ax-- > 0;) {
        if (++q[ax] < kernel[ax]) break;
        q[ax] = 0;
      }
    }
  }
  const std::int64_t in_c = input.strides()[d + 1], w_c = weight.strides()[d + 1];
  T* o = out.view().data();
  std::vector<u64> p(d, 0);
  // p and pos advance together in row-major order: p gives the place in the input, pos the place
  // in the output.
  for (u64 n = 0; n < input.shape()[0]; ++n)
    for (u64 g = 0; g < groups; ++g)
      for (u64 oc = g * per_group; oc < (g + 1) * per_group; ++oc) {
        const std::int64_t w_row = static_cast<std::int64_t>(oc) * weight.strides()[0];
        const T b = bias.data()[static_cast<std::int64_t>(oc) * bias.strides()[0]];
        std::fill(p.begin(), p.end(), 0);
        for (u64 pos = 0; pos < positions; ++pos) {
          // The window's origin: the batch entry, then the first input channel of group g, then
          // the output position times the stride on each spatial axis.
          std::int64_t base = static_cast<std::int64_t>(n) * input.strides()[0] + static_cast<std::int64_t>(g * depth) * in_c;
          for (std::size_t ax = 0; ax < d; ++ax)
            base += static_cast<std::int64_t>(fail_checked::mul<u64>(p[ax], strides[ax])) * input.strides()[ax + 1];
          // The sum starts from the bias and takes kernel positions in row-major order, channels
          // innermost. Floating-point rounding depends on that order, so reordering the loops or
          // adding the bias last can change result bits.
          T acc = b;
          // Without input channels the arrays may hold no storage at all: no pointer into them is formed.
          for (u64 k = 0; depth != 0 && k < kernel_count; ++k) {
            const T* x = input.data() + base + in_koff[k];
            const T* w = weight.data() + w_row + w_koff[k];
            for (u64 c = 0; c < depth; ++c) acc = multiply_add(acc, w[static_cast<std::int64_t>(c) * w_c], x[static_cast<std::int64_t>(c) * in_c]);
          }
          // Channels are last in the output, so one channel's results lie c_out apart. With 4
          // positions and 3 channels, batch 1, position 2, channel 1 goes to (4 + 2) · 3 + 1 = 19.
          o[(n * positions + pos) * c_out + oc] = acc;
          for (std::size_t ax = d; ax-- > 0;) {
            if (++p[ax] < out_spatial[ax]) break;
            p[ax] = 0;
          }
        }
      }
  return out;
}

// Runs before the callers index shape() by a fixed axis, which would otherwise read past a shorter
// shape.
template <class T>
void require_rank(const NdView<const T>& v, std::size_t rank) {
  if (v.ndim() != rank) throw npu::Panic("assertion failed: an array of " + std::to_string(rank) + " axes");
}

}  // namespace

// Input is [N, H, W, C] and filter [CO, KH, KW, D]. The height and width amounts are packed in the
// order of the spatial axes, as conv_core indexes them.
template <class T>
NdArray<T> grouped_conv2d(const NdView<const T>& input, const NdView<const T>& filter, const NdView<const T>& bias,
                          u64 sh, u64 sw, u64 dh, u64 dw, u64 groups) {
  require_rank(input, 4);
  require_rank(filter, 4);
  const u64 s[] = {sh, sw}, dl[] = {dh, dw};
  return conv_core(input, filter, bias, s, dl, groups);
}

// The ungrouped case: one group, so each filter has to span all input channels.
template <class T>
NdArray<T> conv2d(const NdView<const T>& input, const NdView<const T>& filter, const NdView<const T>& bias, u64 sh,
                  u64 sw, u64 dh, u64 dw) {
  require_rank(input, 4);
  require_rank(filter, 4);
  if (filter.shape()[3] != input.shape()[3]) depth_error(filter.shape()[3], input.shape()[3]);
  return grouped_conv2d(input, filter, bias, sh, sw, dh, dw, 1);
}

// Runs as a grouped convolution with one group per channel, so output channel c reads input
// channel c alone. An input of no channels therefore asks for 0 groups and meets conv_core's error
// for that.
template <class T>
NdArray<T> depthwise_conv2d(const NdView<const T>& input, const NdView<const T>& filter, const NdView<const T>& bias,
                            u64 sh, u64 sw, u64 dh, u64 dw) {
  require_rank(input, 4);
  require_rank(filter, 3);
  const u64 c = input.shape()[3];
  if (filter.shape()[2] != c) depth_error(filter.shape()[2], c);
  // [KH, KW, C] -> [C, KH, KW, 1]: one filter row per channel, depth 1.
  const NdView<const T> rows(filter.data(), {c, filter.shape()[0], filter.shape()[1], 1},
                             {filter.strides()[2], filter.strides()[0], filter.strides()[1], 0});
  return grouped_conv2d(input, rows, bias, sh, sw, dh, dw, c);
}

// The form for any number of spatial axes. The checks run in a fixed order, which decides the
// message when several things are wrong. Two-axis operands with empty strides are accepted: there
// is then one position and one kernel element, a plain matrix product plus bias.
template <class T>
NdArray<T> conv_nd(const NdView<const T>& input, const NdView<const T>& weight, const NdView<const T>& bias,
                   std::span<const u64> strides, std::span<const u64> dilations, u64 groups) {
  const std::size_t rank = input.ndim();
  if (rank != weight.ndim())
    throw npu::Error("input ndim(" + std::to_string(rank) + ") is not equal to weight ndim(" +
                     std::to_string(weight.ndim()) + ").");
  // Rank 0 has no last axis to read, so both depths are set to 0 and the case is reported below as
  // a depth mismatch.
  const u64 c_in = rank ? input.shape()[rank - 1] : 0, depth = rank ? weight.shape()[rank - 1] : 0;
  if (rank == 0 || fail_checked::mul<u64>(depth, groups) != c_in)
    throw npu::Error("input depth(" + std::to_string(c_in) + ") is not equal to weight depth(" + std::to_string(depth) +
                     ") * groups(" + std::to_string(groups) + ").");
  if (strides.size() != dilations.size())
    throw npu::Error("stride length(" + std::to_string(strides.size()) + ") is not equal to dilation length(" +
                     std::to_string(dilations.size()) + ").");
  // The rank is tested first because rank - 2 is unsigned and would wrap for a one-axis input.
  if (rank < 2 || strides.size() != rank - 2)
    throw npu::Error("stride length(" + std::to_string(strides.size()) + ") is not equal to input ndim(" +
                     std::to_string(rank) + ") - 2.");
  return conv_core(input, weight, bias, strides, dilations, groups);
}

// Instantiates the four public templates, whose bodies are visible only in this source file, for
// the element types listed below.
#define NPU_ALU_FLOAT_CONVS(T)                                                                                        \
  template NdArray<T> conv2d<T>(const NdView<const T>&, const NdView<const T>&, const NdView<const T>&, u64, u64,     \
                                u64, u64);                                                                            \
  template NdArray<T> depthwise_conv2d<T>(const NdView<const T>&, const NdView<const T>&, const NdView<const T>&,     \
                                          u64, u64, u64, u64);                                                        \
  template NdArray<T> grouped_conv2d<T>(const NdView<const T>&, const NdView<const T>&, const NdView<const T>&, u64,  \
                                        u64, u64, u64, u64);                                                          \
  template NdArray<T> conv_nd<T>(const NdView<const T>&, const NdView<const T>&, const NdView<const T>&,              \
                                 std::span<const u64>, std::span<const u64>, u64);
NPU_ALU_FLOAT_CONVS(float)
NPU_ALU_FLOAT_CONVS(bf16)
#undef NPU_ALU_FLOAT_CONVS

}  // namespace npu_alu::alu
