// Convolution biases and 256-entry lookup tables between the labeled layout and the NPU's
// lowered layouts. Each operation works on a copy and commits on success.
#include <algorithm>
#include <string>

#include "npu_config/config.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"
#include "tensor_lowering_steps.h"

namespace npu_ir_common {

namespace {
using ck = npu_utils::fail_checked;
using namespace lowering;
using A = Axis;

std::string num(uint64_t v) { return std::to_string(v); }

// A new buffer with the bytes reversed within every group of four (a shorter tail stays):
// 4-byte entries stored most significant byte first, and back.
Buffer reverse_byte_groups(const Buffer& b) {
  std::span<const uint8_t> in = b.as_bytes();
  Buffer out = Buffer::allocate(in.size());
  std::span<uint8_t> o = out.as_bytes_mut();
  std::copy(in.begin(), in.end(), o.begin());
  for (size_t i = 0; i + 4 <= o.size(); i += 4) std::reverse(o.begin() + i, o.begin() + i + 4);
  return out;
}

const AxisSet& axes_bias_merge() {
  static const AxisSet s{A::HeightOuter, A::GroupOuter, A::WidthOuter, A::Width, A::Channel, A::Height};
  return s;
}
}  // namespace

void Tensor::lower_bias(const LoweredBiasShape& t) {
  const std::string text = t.axis_size_map.to_string();
  const uint64_t ho = lowered_size(t.axis_size_map, A::HeightOuter, text);
  const uint64_t wo = lowered_size(t.axis_size_map, A::WidthOuter, text);
  const uint64_t wt = lowered_size(t.axis_size_map, A::Width, text);
  const uint64_t c = lowered_size(t.axis_size_map, A::Channel, text);
  lowered_size(t.axis_size_map, A::Height, text);
  const uint64_t gp = t.group_partitions(), g = t.original_group, ow = t.original_width;
  Tensor x = *this;
  if (!x.shape_.is_labeled() || !x.shape_.axis_size_map().contains(A::Width))
    throw npu::Error("bias shape(" + x.shape_.to_string() + ") should be labeled with a `W` axis");
  const uint64_t w = x.shape_.size_of(A::Width);
  x.reshape(labeled({{A::Group, g}, {A::Width, exact_div(w, g, "bias length")}}));
  const uint64_t fit[] = {gp, ck::mul(wo, ow)};
  x.fit_to_sizes(fit);
  uint64_t slice_width = ow;
  if (t.broadcasted) {
    x.slice(SliceSpec{0, ck::mul(c, wo), pos(x, A::Width), 1});
    slice_width = c;
  }
  x.reshape(labeled({{A::HeightOuter, 1}, {A::GroupOuter, gp}, {A::WidthOuter, wo}, {A::Width, slice_width}, {A::Height, 1}}));
  const uint64_t plane[] = {1, gp, wo, ck::mul(wt, c), 1};
  x.fit_to_sizes(plane);
  x.reshape(with_axis_replaced(x.shape_, A::Width, {{A::Width, wt}, {A::Channel, c}}));
  x.repeat_axis(x.shape_.axis_index(A::HeightOuter), ho);
  x.to_axis_order(AXES_HO_GO_WO_W_H_C());
  if (!(x.shape_.axis_size_map() == t.axis_size_map))
    throw npu::Error("lowered bias axes(" + x.shape_.axis_size_map().to_string() + ") do not match the target " + text);
  x.shape_ = t;
  *this = std::move(x);
}

void Tensor::unlower_bias(uint64_t G, uint64_t L) {
  if (!shape_.is_lowered_bias()) throw npu::Error("tensor shape(" + shape_.to_string() + ") should be a lowered bias.");
  const LoweredBiasShape t = shape_.as_lowered_bias();
  const std::string text = t.axis_size_map.to_string();
  const uint64_t ho = lowered_size(t.axis_size_map, A::HeightOuter, text);
  const uint64_t wo = lowered_size(t.axis_size_map, A::WidthOuter, text);
  const uint64_t wt = lowered_size(t.axis_size_map, A::Width, text);
  const uint64_t c = lowered_size(t.axis_size_map, A::Channel, text);
  const uint64_t h = lowered_size(t.axis_size_map, A::Height, text);
  Tensor x = *this;
  x.to_axis_order(axes_bias_merge());
  x.reshape(labeled({{A::HeightOuter, ho},
                     {A::GroupOuter, t.group_partitions()},
                     {A::WidthOuter, wo},
                     {A::Width, ck::mul(wt, c)},
                     {A::Height, h}}));
  if (t.broadcasted) x.repeat_axis(AxisIndex(3), ceil_div(t.original_width, c, "bias channel count"));
  x.slice({SliceSpec{0, 1, 0, 1}, SliceSpec{0, G, 1, 1}, SliceSpec{0, t.original_width, 3, 1}, SliceSpec{0, 1, 4, 1}});
  x.reshape(labeled({{A::Width, G}, {A::Height, ck::mul(wo, t.original_width)}}));
  x.slice(SliceSpec{0, L, 1, 1});
  x.shape_ = labeled({{A::Width, ck::mul(G, L)}});
  *this = std::move(x);
}

void Tensor::lower_table(const LoweredTableShape& t) {
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t n = npu_config::Config::num_table_entries(), P = config.num_table_ports;
  const std::vector<uint64_t> sizes = shape_.sizes();
  if (sizes != std::vector<uint64_t>{n})
    throw npu::Error("Unlowered table shape(" + npu_utils::nd_list_text(sizes) + ") should be " +
                     npu_utils::nd_list_text(std::vector<uint64_t>{n}));
  const ElementKind kind = element_type_.kind();
  const bool wide = kind == ElementKind::Float32 || kind == ElementKind::Int32;
  if (!wide && kind != ElementKind::Uint8 && kind != ElementKind::Int8)
    throw npu::Error("a lookup table of element type " + std::string(kind_name(kind)) + " cannot be lowered");
  if (P == 0) throw npu::Error("num_table_ports of the hardware configuration should not be zero");
  Tensor x = *this;
  x.reshape(labeled({{A::Width, 1}, {A::Height, n}}));
  x.repeat_axis(x.shape_.axis_index(A::Height), P);
  const uint64_t h = wide ? 4 : 1;
  if (wide) {
    x.element_type_ = ElementType::new_int8(0, 1.0);
    x.buffer_ = reverse_byte_groups(x.buffer_);
  }
  x.shape_ = TensorShape(LabeledShape::from_four_sizes(1, P, n, h));
  x.to_axis_order(AXES_NCHW());
  const AxisSizeMap S = TensorShape::lowered_table_axis_size_map(ck::mul(ck::mul(P, n), h), h);
  x.repeat_axis(x.shape_.axis_index(A::Batch), S.get(A::BatchOuter));
  x.reshape(labeled({{A::BatchOuter, S.get(A::BatchOuter)},
                     {A::ChannelOuter, S.get(A::ChannelOuter)},
                     {A::Channel, S.get(A::Channel)},
                     {A::HeightOuter, S.get(A::HeightOuter)},
                     {A::Height, S.get(A::Height)},
                     {A::Batch, S.get(A::Batch)},
                     {A::WidthOuter, S.get(A::WidthOuter)},
                     {A::Width, S.get(A::Width)}}));
  x.to_axis_order(AxisSet{A::BatchOuter, A::WidthOuter, A::ChannelOuter, A::HeightOuter, A::Batch, A::Channel, A::Height,
                          A::Width});
  auto s = [&](Axis a) { return x.shape_.size_of(a); };
  x.reshape(TensorShape(LoweredTableShape::create(
      s(A::BatchOuter), ck::mul(ck::mul(s(A::WidthOuter), s(A::ChannelOuter)), s(A::HeightOuter)),
      ck::mul(ck::mul(s(A::Height), s(A::Batch)), s(A::Channel)), s(A::Width))));
  if (!(x.shape_.axis_size_map() == t.axis_size_map))
    throw npu::Error("lowered table axes(" + x.shape_.axis_size_map().to_string() + ") do not match the target " +
                     t.axis_size_map.to_string());
  x.shape_ = t;
  *this = std::move(x);
}

void Tensor::unlower_table(const ElementType& element_type) {
  if (!shape_.is_lowered_table()) throw npu::Error("tensor shape(" + shape_.to_string() + ") should be a lowered table.");
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t n = npu_config::Config::num_table_entries(), P = config.num_table_ports;
  if (P == 0) throw npu::Error("num_table_ports of the hardware configuration should not be zero");
  const LoweredTableShape& t = shape_.as_lowered_table();
  const std::string text = t.axis_size_map.to_string();
  const uint64_t B = ck::mul(ck::mul(lowered_size(t.axis_size_map, A::WidthOuter, text),
                                     lowered_size(t.axis_size_map, A::Height, text)),
                             lowered_size(t.axis_size_map, A::Width, text));
  const uint64_t h = B / P / n;
  if (h == 0) throw npu::Error("lowered table(" + text + ") holds fewer bytes than one table per port");
  const AxisSizeMap S = TensorShape::lowered_table_axis_size_map(B, h);
  Tensor x = *this;
  x.reshape(labeled({{A::BatchOuter, S.get(A::BatchOuter)},
                     {A::WidthOuter, S.get(A::WidthOuter)},
                     {A::ChannelOuter, S.get(A::ChannelOuter)},
                     {A::HeightOuter, S.get(A::HeightOuter)},
                     {A::Batch, S.get(A::Batch)},
                     {A::Channel, S.get(A::Channel)},
                     {A::Height, S.get(A::Height)},
                     {A::Width, S.get(A::Width)}}));
  x.to_axis_order(AxisSet{A::BatchOuter, A::ChannelOuter, A::Channel, A::HeightOuter, A::Height, A::Batch, A::WidthOuter,
                          A::Width});
  auto s = [&](Axis a) { return x.shape_.size_of(a); };
  x.reshape(TensorShape(LabeledShape::from_four_sizes_nchw(
      s(A::BatchOuter), ck::mul(s(A::ChannelOuter), s(A::Channel)), ck::mul(s(A::HeightOuter), s(A::Height)),
      ck::mul(ck::mul(s(A::Batch), s(A::WidthOuter)), s(A::Width)))));
  x.slice(SliceSpec{0, 1, 0, 1});
  x.to_axis_order(AXES_NHWC());
  if (s(A::Channel) == 4) {
    x.buffer_ = reverse_byte_groups(x.buffer_);
    x.element_type_ = element_type;
    x.shape_ = TensorShape(LabeledShape::from_four_sizes(s(A::Batch), s(A::Height), s(A::Width), 1));
  }
  x.reshape(labeled({{A::Width, s(A::Height)}, {A::Height, s(A::Width)}}));
  x.slice(SliceSpec{0, 1, 0, 1});
  x.reshape(labeled({{A::Width, x.shape_.volume()}}));
  if (!(x.shape_.axis_size_map() == AxisSizeMap{{A::Width, n}}))
    throw npu::Error("unlowered table axes(" + x.shape_.axis_size_map().to_string() + ") should be [" + num(n) + "] W");
  *this = std::move(x);
}

}  // namespace npu_ir_common
