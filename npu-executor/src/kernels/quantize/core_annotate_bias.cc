// The bias annotation kernel: every lowered bias word gets its output channel's requantization
// words (left shift, multiplier, right shift) beside it, in the lowered bias layout.
#include <array>
#include <string>
#include <vector>

#include "npu_alu/convolution.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::Buffer;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;

namespace {

using Words = std::array<int32_t, 3>;

// Gives the smallest multiple of m that is not below v: v = 5 with m = 4 gives (5 + 3) / 4 = 2,
// then 2 * 4 = 8. A zero m is refused first because the division needs a nonzero divisor.
uint64_t round_up(uint64_t v, uint64_t m) {
  using c = npu_utils::fail_checked;
  if (m == 0) throw npu::Error("the lowered bias has an axis of size 0");
  return c::mul(c::add(v, m - 1) / m, m);
}

TensorShape labeled(std::initializer_list<AxisSizeMap::Entry> entries) {
  return TensorShape(LabeledShape(AxisSizeMap(entries)));
}

// The regrouping of the parameter words is a reshape of the padded tensor: a padded size that
// differs from the product it is regrouped into fails with the reshape's own text.
void regroup(TensorShape from, const TensorShape& to) { from.reshape(to); }

}  // namespace

Buffer calculate_annotate_bias(const npu_ir_common::Tensor& input, std::span<const double> filter_scales,
                               double input_scale, double output_scale) {
  using c = npu_utils::fail_checked;
  const npu_alu::ConvRequantParams params(filter_scales, 0, {0}, 0, input_scale, output_scale);
  std::vector<Words> records;
  for (size_t i = 0; i < params.multipliers.size(); ++i) {
    // The shift is negated in its own 8 bits: -128 has no right shift and stops the kernel.
    const int8_t n = params.left_shifts[i];
    // One signed shift becomes two non-negative words around the multiplier, at most one of them
    // nonzero: n = 3 gives {3, multiplier, 0} and n = -5 gives {0, multiplier, 5}.
    records.push_back({n > 0 ? n : 0, params.multipliers[i], n < 0 ? c::neg<int8_t>(n) : 0});
  }
  const npu_ir_common::LoweredBiasShape& bias = input.shape().as_lowered_bias();
  const uint64_t G = bias.original_group, Cg = bias.original_group_channels;
  const uint64_t K = c::mul(G, Cg);
  // This must come before the resize, whose fill value reads front().
  if (records.empty()) throw npu::Error("filter_scales should not be empty");
  // A single scale is spread over all K channels here. Afterwards records has exactly K entries,
  // which keeps the index g * Cg + j in range for g < G and j < Cg.
  records.resize(K, records.front());

  const uint64_t H = bias.outer_height(), Wo = bias.outer_width(), Wl = bias.width(), Cl = bias.channel();
  const uint64_t X = npu_utils::fail_checked::next_power_of_two(G);
  const uint64_t Wb = bias.broadcasted ? bias.channel() : bias.original_width;
  const uint64_t wide = c::mul(Wo, Wb), lane = c::mul(Wl, Cl);
  // Holds only if the channels of one group, padded to a multiple of Wo * Wb, fill that product
  // exactly once. With Wo = 2 and Wb = 8, Cg = 10 pads to 16 and passes, while Cg = 20 pads to 32
  // and fails.
  regroup(labeled({{Axis::HeightOuter, H}, {Axis::Group, round_up(G, X)}, {Axis::Width, round_up(Cg, wide)},
                   {Axis::Height, 3}}),
          labeled({{Axis::HeightOuter, H}, {Axis::GroupOuter, X}, {Axis::WidthOuter, Wo}, {Axis::Width, Wb},
                   {Axis::Height, 3}}));
  // The same test one level down: Wb padded to a multiple of Wl * Cl must equal Wl * Cl.
  regroup(labeled({{Axis::HeightOuter, H}, {Axis::GroupOuter, X}, {Axis::WidthOuter, Wo},
                   {Axis::Width, round_up(Wb, lane)}, {Axis::Height, 3}}),
          labeled({{Axis::HeightOuter, H}, {Axis::GroupOuter, X}, {Axis::WidthOuter, Wo}, {Axis::Width, Wl},
                   {Axis::Channel, Cl}, {Axis::Height, 3}}));

  const npu_utils::NdView<const int32_t> words = input.aligned_view<int32_t>();
  const npu_utils::NdShape want = {H, X, Wo, Wl, Cl, 3};
  // The loops below index words by these six sizes, so the shape has to match before any element
  // is read.
  if (words.shape() != want) {
    throw npu::Error("cannot stack the bias of sizes " + npu_utils::nd_list_text(words.shape()) +
                     " with its parameters of sizes " + npu_utils::nd_list_text(want));
  }
  // For every (h, g, wo, w) the output takes Cl bias triples, then the Cl parameter triples of the
  // same channels, hence twice the input's words.
  std::vector<uint32_t> out;
  out.reserve(c::mul(words.size(), uint64_t{2}));
  for (uint64_t h = 0; h < H; ++h) {
    for (uint64_t g = 0; g < X; ++g) {
      for (uint64_t wo = 0; wo < Wo; ++wo) {
        for (uint64_t w = 0; w < Wl; ++w) {
          for (uint64_t ch = 0; ch < Cl; ++ch) {
            for (uint64_t t = 0; t < 3; ++t) out.push_back(static_cast<uint32_t>(words[{h, g, wo, w, ch, t}]));
          }
          for (uint64_t ch = 0; ch < Cl; ++ch) {
            // b is the position inside one outer width and j the channel inside the group: Wb = 8,
            // Cl = 4, wo = 1, w = 1, ch = 2 give b = 6 and j = 14. The test b < Wb is needed
            // besides j < Cg, since a padded b would otherwise reach channels that belong to the
            // next wo. Padding gets zero words.
            const uint64_t b = w * Cl + ch, j = wo * Wb + b;
            const bool valid = g < G && b < Wb && j < Cg;
            for (uint64_t t = 0; t < 3; ++t) {
              out.push_back(valid ? static_cast<uint32_t>(records[g * Cg + j][t]) : 0u);
            }
          }
        }
      }
    }
  }
  return npu_ir_common::Storage::from_vec_u32(std::move(out));
}

}  // namespace npu_executor_common::kernels
