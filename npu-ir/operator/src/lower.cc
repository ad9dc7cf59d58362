// Convolution lowering descriptions and their check.
#include "npu_ir/lower.h"

#include <algorithm>

#include "npu_config/config.h"
#include "npu_ir/operator.h"
#include "npu_utils/checked.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {

namespace {
constexpr std::string_view kKindNames[] = {"General", "Depthwise", "MaxPool"};

// The descriptions come from stored operators: an overflow is an npu::Error.
using npu_utils::fail_checked;
}  // namespace

std::string AbstractConvolution::to_string() const {
  std::string s = "[AbstractConvolution]\ninput: " + input.to_string() + "\nfilter: " + filter.to_string();
  if (bias) s += "\nbias: " + bias->to_string();
  s += "\noutput: " + output.to_string() + "\nkind: " + std::string(kKindNames[static_cast<int>(kind)]);
  s += "\nstride: " + stride.to_string() + "\ndilation: " + dilation.to_string() + "\npadding: " + padding.to_string();
  return s;
}

std::string LoweredConvolution::to_string() const {
  std::string s = "[LoweredConvolution]\ninput: " + input.to_string() + "\nfilter: " + filter.to_string();
  if (bias) s += "\nbias: " + bias->to_string();
  s += "\noutput: " + output.to_string() + "\npadding_bottom: " + std::to_string(padding_bottom) +
       "\nwidth_dilation: " + std::to_string(width_dilation);
  return s;
}

uint64_t LoweredConvolution::output_height_per_partition() const {
  uint64_t parts = input.outer_partitions();
  uint64_t h = output.height();
  if (parts == 0 || h % parts != 0) throw npu::Error("invalid unlowered hieight:\n" + to_string());
  return h / parts;
}

namespace {
void verify_steps(const AbstractConvolution& a, const LoweredConvolution& l, bool padded_input, uint64_t mac,
                  uint64_t sram) {
  // 1. shape checks
  l.input.check_partitions();
  l.filter.check_partitions();
  if (l.bias) l.bias->check_partitions();
  l.output.check_partitions();
  // 2. point-wise rule
  if (a.filter.width() == 1 && a.filter.height() == 1 && l.input.outer_partitions() > 1 &&
      fail_checked::add<uint64_t>(a.padding.top, a.padding.bottom) != 0) {
    throw npu::Error("Not supported top & bottom padding for height partitioned point-wise conv & dconv");
  }
  // 3. padded input
  if (padded_input) {
    uint64_t lh = l.input.height(), ah = a.input.height();
    if (lh < ah) {
      throw npu::Error("original input height " + std::to_string(lh) + " should not be clipped. (>= " +
                       std::to_string(ah) + ")");
    }
    uint64_t req = fail_checked::add<uint64_t>(lh - ah, l.padding_bottom);
    if (a.padding.bottom > req) throw npu::Error("insufficient bottom padding (required: " + std::to_string(req) + ")");
  }
  // 4. coverage
  if (!(l.input.channel() >= a.input.channel() && l.input.aligned_width() >= a.input.width())) {
    throw npu::Error("the lowered tensor " + l.input.to_string() + " " + std::to_string(l.input.channel()) + " " +
                     std::to_string(l.input.aligned_width()) + " should include its original tensor " +
                     a.input.to_string() + " " + std::to_string(a.input.channel()) + " " +
                     std::to_string(a.input.width()));
  }
  // 5. bias partitions
  if (l.bias && l.output.inner_partitions() != l.bias->outer_width()) {
    throw npu::Error("output(" + l.output.to_string() + ") and bias(" + l.bias->to_string() +
                     ") should have the same partition layouts " + std::to_string(l.output.inner_partitions()) + " " +
                     std::to_string(l.bias->outer_width()) + ".");
  }
  // 6. compact width
  if (l.output.last_dim() > 1 && l.input.last_axis() == Axis::Width && l.output.last_axis() == Axis::Width) {
    uint64_t kw = a.filter.width(), s = a.stride.width, d = a.dilation.width;
    uint64_t span = fail_checked::add<uint64_t>(fail_checked::mul<uint64_t>(fail_checked::add<uint64_t>(kw > s ? kw - s : 0, mac) - 1, d), 1);
    uint64_t produced = conv_output_size(span, std::min<uint64_t>(kw, mac), s, d);
    if (produced < sram && l.input.last_dim() > mac) {
      throw npu::Error("small output last size (" + std::to_string(l.output.last_dim()) +
                       ") which is hard to commit in compact shape.");
    }
  }
  // 7. depth-wise and pooling
  if (a.kind == ConvolutionKind::Depthwise || a.kind == ConvolutionKind::MaxPool) {
    if (l.input.channel() != l.output.channel()) {
      throw npu::Error("input unlowered channel(" + std::to_string(l.input.channel()) +
                       ") should be equal to output unlowered channel(" + std::to_string(l.output.channel()) + ").");
    }
    if (l.input.outer_partitions() != l.output.outer_partitions()) {
      throw npu::Error("partition layout of input and output should be same for depth-wise convolution.");
    }
  }
  // 8.
  uint64_t r = l.output_height_per_partition();
  // 9. height
  uint64_t hp = fail_checked::add<uint64_t>(fail_checked::add<uint64_t>(l.input.inner_height(), a.padding.top), l.padding_bottom);
  uint64_t produced = conv_output_size(hp, a.filter.height(), a.stride.height, a.dilation.height);
  if (produced < r) {
    throw npu::Error("max " + std::to_string(produced) + " height can be produced, but required to fill output height(" +
                     std::to_string(r) + ")");
  }
  // 10. partitioned padding
  if (l.input.outer_partitions() > 1 && a.padding.top != 0 && l.padding_bottom != 0) {
    uint64_t h = l.input.inner_height(), sh = a.stride.height;
    if (sh == 0 || h % sh != 0) throw npu::Error("invalid lowered input slice height");
    if (r != h / sh) {
      throw npu::Error("output height per partition " + std::to_string(r) + " should be " + std::to_string(h / sh));
    }
    if (produced != h / sh) throw npu::Error("invalid paddings");
  }
  // 11. filter layout
  uint64_t pi = l.input.outer_partitions(), po = l.output.outer_partitions();
  if (l.filter.filter_layout == npu_ir_common::FilterLayout::ChannelPartitioned && pi > po) {
    throw npu::Error("height partitions of activation should not shrink for the channel partitioned filter");
  }
  if (l.filter.filter_layout == npu_ir_common::FilterLayout::BatchPartitioned && po > pi) {
    throw npu::Error("height partitions of activation should not grow for the batch partitioned filter");
  }
}
}  // namespace

void verify_lowered_convolution(const AbstractConvolution& a, const LoweredConvolution& l, bool padded_input,
                                uint64_t mac_width, uint64_t sram_access_width) {
  try {
    verify_steps(a, l, padded_input, mac_width, sram_access_width);
  } catch (const std::exception&) {
    throw npu_utils::ErrorReport::from_current().context(a.to_string() + "\n" + l.to_string());
  }
}

void verify_lowered_convolution(const AbstractConvolution& a, const LoweredConvolution& l, bool padded_input) {
  const auto& c = npu_config::global_config();
  verify_lowered_convolution(a, l, padded_input, c.mac_width, c.sram_access_width);
}

std::pair<AbstractConvolution, LoweredConvolution> convolution_descriptions(const OperatorOption& option,
                                                                            const TensorMap& tensors) {
  return option.visit([&](const auto& k) -> std::pair<AbstractConvolution, LoweredConvolution> {
    using K = std::decay_t<decltype(k)>;
    constexpr bool conv = std::is_same_v<K, op::LowLevelConv2d> || std::is_same_v<K, op::LowLevelDepthwiseConv2d>;
    constexpr bool pool = std::is_same_v<K, op::LowLevelMaxPool2d>;
    if constexpr (conv || pool) {
      AbstractConvolution a;
      LoweredConvolution l;
      const auto& input = tensors.try_get(k.input);
      const auto& filter = tensors.try_get(k.filter);
      l.input = npu_ir_common::TensorShape(input.shape()).into_lowered_activation();
      l.filter = npu_ir_common::TensorShape(filter.shape()).to_lowered_filter();
      if constexpr (conv) l.bias = npu_ir_common::TensorShape(tensors.try_get(k.bias).shape()).to_lowered_bias();
      l.output = npu_ir_common::TensorShape(tensors.try_get(k.output).shape()).into_lowered_activation();
      l.width_dilation = k.dilation.width;
      a.input = k.original_input_shape;
      a.filter = k.original_filter_shape;
      if constexpr (conv) a.bias = k.original_bias_shape;
      a.output = k.original_output_shape;
      a.kind = pool ? ConvolutionKind::MaxPool : ConvolutionKind::General;
      a.stride = k.stride;
      a.dilation = k.dilation;
      a.padding = Padding{0, k.horizontal_padding.first, 0, k.horizontal_padding.second};
      return {a, l};
    } else {
      throw npu::Error("no convolution descriptions for " + std::string(K::record_name));
    }
  });
}

}  // namespace npu_ir
