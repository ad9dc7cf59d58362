// Filter adjustment against Int32 accumulator overflow of quantized convolutions.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "npu_ir/graph.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"

namespace npu_ir {

using npu_ir_common::Axis;
using npu_ir_common::ElementKind;

namespace {

constexpr std::string_view kTarget = "npu_ir::dfg";
// The largest distance of an 8-bit activation from its zero point.
constexpr int64_t kActivationBound = 255;

}  // namespace

// For each convolution with constant Int8 filter and constant bias, bounds how far every output
// channel's accumulator can stray from its bias. Channels that could leave the Int32 range have
// their weights overwritten with the zero point. The graph's structure stays as it is; only filter
// data changes.
void Graph::adjust_filters_for_overflow() {
  for (size_t i = 0; i < operators_.size(); ++i) {
    const OperatorOption& o = operators_[i].option;
    if (!o.is_conv2d() && !o.is_depthwise_conv2d()) continue;
    std::vector<TensorIndex> io = o.inputs();  // input, filter, bias
    const TensorIndex filter_index = io.at(1), bias_index = io.at(2);
    const Tensor& filter = get_tensor(filter_index);
    const Tensor& bias = get_tensor(bias_index);
    if (!filter.has_data() || !bias.has_data() || filter.element_type().kind() != ElementKind::Int8) continue;
    const npu_ir_common::QuantizationInfo* info = filter.element_type().quantization_info();
    npu::check_invariant(info != nullptr, "filter quantization information is present");

    // A per-tensor filter lists no quantization axis, so its channels are taken along Batch; a
    // per-axis filter uses its first listed axis.
    const size_t axis = info->axes.empty()
                            ? filter.shape().as_labeled().axis_size_map.position(Axis::Batch).to_index()
                            : info->axes.front().to_index();
    auto weights = filter.to_array<int8_t>();
    auto biases = bias.to_array<int32_t>();
    if (biases.ndim() != 1) {
      throw npu::Error("bias of operator #" + std::to_string(i) + " should be one-dimensional, not " +
                       std::to_string(biases.ndim()) + "-dimensional");
    }
    if (axis >= weights.ndim()) {
      throw npu::Error("filter of operator #" + std::to_string(i) + " has no axis " + std::to_string(axis));
    }
    const uint64_t d = biases.size();
    const uint64_t channels = weights.shape()[axis];
    // Bias and weights are both indexed by channel below, so their lengths must agree.
    if (d != channels) {
      throw npu::Error("filter batch size(" + std::to_string(channels) + ") and bias array length(" +
                       std::to_string(d) + ") should be same");
    }
    std::vector<int32_t> zero_points = filter.element_type().zero_points();
    // A per-tensor zero point is repeated for each channel, so the loops below can index by
    // channel in both cases.
    if (zero_points.size() == 1) {
      zero_points.assign(channels, zero_points.front());
    } else if (zero_points.size() != channels) {
      throw npu::Error("bias length(" + std::to_string(d) + ") and filter zero point length(" +
                       std::to_string(zero_points.size()) + ") should be same");
    }

    // Row-major positions: runs of `inner` elements of one channel, the channels in turn, `outer`
    // times (walked so, not by dividing each element's position).
    uint64_t inner = 1;
    // For shape [4, 3, 2, 2] and axis 1, inner is 4 and channels is 3, so the 48 values give outer
    // = 48 / 12 = 4. Channel 0 then owns positions 0-3, 12-15 and so on.
    for (size_t a = axis + 1; a < weights.ndim(); ++a) inner *= weights.shape()[a];
    std::vector<int8_t> values = weights.view().to_vec();
    // The zero test avoids a division by zero for an empty filter; no run is then visited.
    const uint64_t outer = channels * inner == 0 ? 0 : values.size() / (channels * inner);
    const auto each_run = [&](const auto& run) {
      for (uint64_t o = 0, k = 0; o < outer; ++o) {
        for (uint64_t c = 0; c < channels; ++c, k += inner) run(c, values.data() + k);
      }
    };
    std::vector<int64_t> spread(channels, 0);
    each_run([&](uint64_t c, const int8_t* v) {
      int64_t sum = 0;
      // Widened before subtracting: -128 with zero point 127 is a distance of 255, which no Int8
      // holds.
      for (uint64_t j = 0; j < inner; ++j) sum += std::llabs(int64_t{v[j]} - zero_points[c]);
      spread[c] += sum;
    });
    std::vector<uint64_t> adjusted;
    for (uint64_t c = 0; c < channels; ++c) {
      const int64_t b = biases.view().at({c});
      // The worst case, with each activation at full distance and each product of the same sign.
      // With bias 0, a spread of 8421504 reaches 2147483520 and still fits, while 8421505 reaches
      // 2147483775 and doesn't.
      const int64_t reach = kActivationBound * spread[c];
      if (b + reach <= INT32_MAX && b - reach >= INT32_MIN) continue;
      // The zero point is about to be stored as an Int8 weight, so it has to fit; channels that
      // need no change aren't checked.
      if (zero_points[c] < INT8_MIN || zero_points[c] > INT8_MAX) {
        throw npu::Error("out of range integral type conversion attempted");
      }
      adjusted.push_back(c);
    }
    if (adjusted.empty()) continue;
    std::vector<bool> neutral(channels, false);
    for (uint64_t c : adjusted) neutral[c] = true;
    each_run([&](uint64_t c, int8_t* v) {
      // A weight equal to its zero point stands for real value 0, so the channel's products all
      // vanish.
      if (neutral[c]) std::fill_n(v, inner, static_cast<int8_t>(zero_points[c]));
    });
    // Written back under the same index, so a later convolution sharing this filter reads the
    // adjusted weights.
    Tensor& target = tensor_mut(filter_index);
    target.from_array(npu_utils::NdArray<int8_t>::from_vec(weights.shape(), std::move(values)));
    target.verify();
    // A neutralised channel changes what the model computes, so it is never done silently:
    // the record names the operator and every channel that now contributes only its bias.
    std::string list;
    for (uint64_t c : adjusted) list += (list.empty() ? "" : ", ") + std::to_string(c);
    NPU_WARN(kTarget,
             "potential integer overflow detected for operator #" + std::to_string(i) +
                 ", filter will be adjusted to avoid it",
             npu_utils::log::kv("channels", "[" + list + "]"));
  }
}

}  // namespace npu_ir
