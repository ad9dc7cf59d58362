// Convolution filters between the labeled layout and the NPU's lowered filter layout, built
// only from the tensor-data operations. Each operation works on a copy and commits on success.
#include <algorithm>
#include <string>

#include "npu_config/config.h"
#include "npu_ir_common/tensor.h"
#include "tensor_lowering_steps.h"

namespace npu_ir_common {

namespace {
using ck = npu_utils::fail_checked;
using namespace lowering;
using A = Axis;

std::string num(uint64_t v) { return std::to_string(v); }

// The quantities of a lowered filter that its lowering and unlowering share.
struct FilterSizes {
  uint64_t mac = 0, M = 0, Nb = 0, R3 = 0, ci_aligned = 0, Cd = 0, Cd_aligned = 0, Hd = 0, Wd = 0;
  uint64_t Co = 0, Bo = 0, Ho = 0, Wo = 0, Jp = 0, Kp = 0, gp = 0, f = 0, L = 0, r = 0, A = 0;
  LabeledShape lab;

  explicit FilterSizes(const LoweredFilterShape& t) {
    const npu_config::Config& config = npu_config::global_config();
    mac = config.mac_width;
    if (mac == 0) throw npu::Error("mac_width of the hardware configuration should not be zero");
    const std::string text = t.axis_size_map.to_string();
    Co = lowered_size(t.axis_size_map, A::ChannelOuter, text);
    Bo = lowered_size(t.axis_size_map, A::BatchOuter, text);
    Ho = lowered_size(t.axis_size_map, A::HeightOuter, text);
    Wo = lowered_size(t.axis_size_map, A::WidthOuter, text);
    M = t.reg_slice_out_slices;
    Nb = t.aligned_batch_with(mac);
    R3 = ck::mul(ck::mul(t.reg_slices, M), Nb);
    ci_aligned = t.aligned_dpe_slice_channel_inner_with(mac);
    Cd = ck::mul(t.dpe_slice_channel_outer, t.dpe_slice_channel_inner);
    Cd_aligned = ck::mul(t.dpe_slice_channel_outer, ci_aligned);
    Hd = t.dpe_slice_height;
    Wd = t.dpe_slice_width;
    Jp = t.group_join_partitions();
    Kp = t.group_fork_partitions();
    gp = t.group_partitions();
    f = config.fetch_width_floor();
    L = t.reg_slice_out_slice_diag_broadcasted;
    r = t.filter_volume_with(mac);
    const uint64_t row_unit = ck::mul(Ho, f);
    if (row_unit == 0) throw npu::Error("HeightOuter(" + num(Ho) + ") x fetch width(" + num(f) + ") should not be zero");
    A = ck::mul(ceil_div(r, row_unit, "row unit"), row_unit);
    lab = t.labeled_shape_with(mac);
  }
};
}  // namespace

void Tensor::dilate_filter_width(uint64_t d) {
  if (d == 1) return;
  if (d == 0) throw npu::Error("width dilation should not be zero");
  Tensor x = *this;
  const AxisSet axes = x.shape_.axes();
  x.to_axis_order(AXES_NHCW());
  const TensorShape s = x.shape_;
  const uint64_t W = x.shape_.size_of(A::Width);
  if (W == 0) throw npu::Error("a filter of width 0 cannot be dilated");
  const uint64_t R = x.shape_.volume() / W;
  x.reshape(labeled({{A::Height, R}, {A::WidthOuter, W}, {A::Width, 1}}));
  const uint64_t targets[] = {R, W, d};
  x.fit_to_sizes(targets);
  TensorShape dilated = s;
  dilated.size_mut(A::Width) = ck::mul(W, d);
  x.reshape(std::move(dilated));
  x.to_axis_order(axes);
  *this = std::move(x);
}

void Tensor::undilate_filter_width(uint64_t W, uint64_t d) {
  if (d == 1) return;
  Tensor x = *this;
  const AxisSet axes = x.shape_.axes();
  x.to_axis_order(AXES_NHCW());
  const TensorShape s = x.shape_;
  const uint64_t wd = ck::mul(W, d);
  if (wd == 0) throw npu::Error("undilated width(" + num(W) + ") x dilation(" + num(d) + ") should not be zero");
  x.reshape(labeled({{A::Height, x.shape_.volume() / wd}, {A::WidthOuter, W}, {A::Width, d}}));
  x.slice(SliceSpec{0, 1, 2, 1});
  TensorShape undilated = s;
  undilated.size_mut(A::Width) = W;
  x.reshape(std::move(undilated));
  x.to_axis_order(axes);
  *this = std::move(x);
}

void Tensor::arrange_filter_groups(uint64_t g, uint64_t gp, uint64_t J, uint64_t K, uint64_t E) {
  if (g == 0 || J == 0 || K == 0)
    throw npu::Error("groups(" + num(g) + "), join(" + num(J) + ") and fork(" + num(K) + ") should not be zero");
  Tensor x = *this;
  const uint64_t e = exact_div(x.shape_.size_of(A::Batch), g, "output channels");
  const uint64_t cj = exact_div(x.shape_.size_of(A::Channel), J, "input channels");
  const uint64_t ek = exact_div(e, K, "output channels per group");
  if (J > K)
    split_by_rule(x, {{A::Batch, {{A::GroupOuter, g}, {A::Batch, e}}}, {A::Channel, {{A::Group, J}, {A::Channel, cj}}}});
  else
    split_by_rule(x, {{A::Batch, {{A::GroupOuter, g}, {A::Group, K}, {A::Batch, ek}}}});
  split_by_rule(x, {{A::Group, {{A::Group, E}}}, {A::GroupOuter, {{A::GroupOuter, gp}}}});
  *this = std::move(x);
}

void Tensor::place_lowered_filter(const LoweredFilterShape& t) {
  const FilterSizes z(t);
  Tensor x = *this;
  if (t.hw_broadcasted) {
    const uint8_t ph = z.lab.axis_size_map.position(A::Height).value;
    const uint8_t pw = z.lab.axis_size_map.position(A::Width).value;
    x.slice({SliceSpec{0, 1, ph, 1}, SliceSpec{0, 1, pw, 1}});
  }
  if (z.L > 1) {
    const uint64_t X = exact_div(z.lab.axis_size_map.get(A::Channel), z.L, "diagonal channels");
    const uint64_t Y = exact_div(z.lab.axis_size_map.get(A::Batch), z.L, "diagonal batch");
    if (X == 1) {
      x.reshape(with_axis_replaced(x.shape_, A::Batch, {{A::Batch, Y}, {A::HeightOuter, z.L}}));
      x.slice({SliceSpec{0, 1, pos(x, A::HeightOuter), 1}, SliceSpec{0, 1, pos(x, A::Channel), 1}});
    } else if (Y == 1) {
      x.reshape(with_axis_replaced(x.shape_, A::Channel, {{A::Channel, X}, {A::HeightOuter, z.L}}));
      x.slice({SliceSpec{0, 1, pos(x, A::HeightOuter), 1}, SliceSpec{0, 1, pos(x, A::Batch), 1}});
    } else {
      throw npu::Error("c:" + num(X) + " or n:" + num(Y) + " should be 1");
    }
    LabeledShape kept = z.lab;
    kept.axis_size_map.get_mut(A::Channel) = X;
    kept.axis_size_map.get_mut(A::Batch) = Y;
    // A kernel broadcast has already cut Height and Width to one position.
    if (t.hw_broadcasted) {
      kept.axis_size_map.get_mut(A::Height) = 1;
      kept.axis_size_map.get_mut(A::Width) = 1;
    }
    x.reshape(TensorShape(std::move(kept)));
  }
  x.reshape(labeled({{A::GroupOuter, z.gp}, {A::ChannelOuter, z.Co}, {A::BatchOuter, z.Bo}, {A::Width, z.r}}));
  const uint64_t rows[] = {z.gp, z.Co, z.Bo, z.A};
  x.fit_to_sizes(rows);
  x.reshape(labeled({{A::GroupOuter, z.gp},
                     {A::ChannelOuter, z.Co},
                     {A::BatchOuter, z.Bo},
                     {A::WidthOuter, z.A / z.Ho / z.f},
                     {A::HeightOuter, z.Ho},
                     {A::Width, z.f}}));
  x.to_axis_order(AXES_HO_GO_CO_NO_WO_W());
  *this = std::move(x);
}

void Tensor::lower_filter(const LoweredFilterShape& t) {
  const FilterSizes z(t);
  const uint64_t P = t.filter_layout == FilterLayout::ChannelPartitioned
                         ? std::min(z.Bo, ceil_div(z.Kp, z.M, "reg_slice_out_slices"))
                         : 1;
  Tensor x = *this;
  x.dilate_filter_width(t.width_dilation);
  x.arrange_filter_groups(t.original_groups, z.gp, t.original_groups_join, t.original_groups_fork,
                          std::max(z.Kp, z.Jp));
  if (t.filter_layout == FilterLayout::ChannelPartitioned) {
    if (P == 0 || z.Kp < P) throw npu::Error("group_fork_partitions(" + num(z.Kp) + ") should be at least " + num(P));
    split_by_rule(x, {{A::Width, {{A::Width, z.Wd}}},
                      {A::Height, {{A::Height, z.Hd}}},
                      {A::Channel, {{A::ChannelOuter, exact_div(z.Co, z.Jp, "ChannelOuter")}, {A::Channel, z.Cd}}},
                      {A::Batch,
                       {{A::BatchOuter, exact_div(z.M, z.Kp / P, "reg_slice_out_slices")},
                        {A::WidthOuter, z.Bo / P},
                        {A::Batch, z.Nb}}}});
    split_by_rule(x, {{A::Channel, {{A::Channel, z.Cd_aligned}}}});
  } else if (t.batch_last) {
    split_by_rule(x, {{A::Batch, {{A::BatchOuter, z.Co}, {A::Batch, t.dpe_slice_original_batch}}}});
    split_by_rule(x, {{A::Batch, {{A::Batch, z.Nb}, {A::WidthOuter, z.Bo}}}});
    split_by_rule(x, {{A::Width, {{A::Width, z.Wd}}},
                      {A::Height, {{A::Height, z.Hd}}},
                      {A::Channel, {{A::Channel, z.Cd_aligned}}},
                      {A::Batch, {{A::ChannelOuter, t.batch_groups_with(z.mac)}, {A::Batch, t.batch_group_size_with(z.mac)}}}});
  } else {
    split_by_rule(x, {{A::Channel,
                       {{A::ChannelOuter, exact_div(t.dpe_slice_channel_outer, z.Jp, "dpe_slice_channel_outer")},
                        {A::Channel, t.dpe_slice_channel_inner}}}});
    const uint64_t nb = x.shape_.size_of(A::Batch);
    const uint64_t per_fork = exact_div(z.Co, z.Kp, "ChannelOuter");
    x.slice(SliceSpec{0, std::min(nb, ck::mul(per_fork, z.R3)), pos(x, A::Batch), 1});
    split_by_rule(x, {{A::Width, {{A::Width, z.Wd}}},
                      {A::Height, {{A::Height, z.Hd}}},
                      {A::Channel, {{A::Channel, z.ci_aligned}}},
                      {A::Batch, {{A::BatchOuter, per_fork}, {A::Batch, z.R3}}}});
    split_by_rule(x, {{A::Batch, {{A::Batch, z.Nb}, {A::WidthOuter, z.Bo}}}});
  }
  if (z.Jp != 1 && z.Kp != 1)
    throw npu::Error("group_join_partitions(" + num(z.Jp) + ") == 1 || group_fork_partitions(" + num(z.Kp) + ") == 1");
  auto s = [&](Axis a) { return x.shape_.size_of(a); };
  if (z.Kp < z.Jp) {
    x.to_axis_order(AxisSet{A::GroupOuter, A::BatchOuter, A::WidthOuter, A::Batch, A::Group, A::ChannelOuter, A::Channel,
                            A::Height, A::Width});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::BatchOuter, s(A::BatchOuter)},
                       {A::WidthOuter, s(A::WidthOuter)},
                       {A::Batch, s(A::Batch)},
                       {A::ChannelOuter, ck::mul(s(A::Group), s(A::ChannelOuter))},
                       {A::Channel, s(A::Channel)},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
  } else {
    x.to_axis_order(AxisSet{A::GroupOuter, A::Group, A::BatchOuter, A::WidthOuter, A::Batch, A::ChannelOuter, A::Channel,
                            A::Height, A::Width});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::BatchOuter, ck::mul(exact_div(s(A::Group), P, "Group"), s(A::BatchOuter))},
                       {A::WidthOuter, ck::mul(P, s(A::WidthOuter))},
                       {A::Batch, s(A::Batch)},
                       {A::ChannelOuter, s(A::ChannelOuter)},
                       {A::Channel, s(A::Channel)},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
  }
  x.to_axis_order(z.lab.axis_size_map.axes());
  if (!(x.shape_.axis_size_map() == z.lab.axis_size_map))
    throw npu::Error("filter axes(" + x.shape_.axis_size_map().to_string() + ") do not match the labeled layout " +
                     z.lab.axis_size_map.to_string());
  x.reshape(TensorShape(z.lab));
  x.place_lowered_filter(t);
  if (!(x.shape_.axis_size_map() == t.axis_size_map))
    throw npu::Error("lowered filter axes(" + x.shape_.axis_size_map().to_string() + ") do not match the target " +
                     t.axis_size_map.to_string());
  x.shape_ = t;
  *this = std::move(x);
}

void Tensor::merge_filter_groups(uint64_t g, uint64_t J, uint64_t K) {
  Tensor x = *this;
  x.slice({SliceSpec{0, g, pos(x, A::GroupOuter), 1}, SliceSpec{0, std::max(J, K), pos(x, A::Group), 1}});
  if (K < J)
    x.to_axis_order(AxisSet{A::GroupOuter, A::Batch, A::Group, A::Channel, A::Height, A::Width});
  else
    x.to_axis_order(AxisSet{A::GroupOuter, A::Group, A::Batch, A::Channel, A::Height, A::Width});
  const TensorShape& s = x.shape_;
  x.reshape(labeled({{A::Batch, ck::mul(ck::mul(K, g), s.size_of(A::Batch))},
                     {A::Channel, ck::mul(J, s.size_of(A::Channel))},
                     {A::Height, s.size_of(A::Height)},
                     {A::Width, s.size_of(A::Width)}}));
  *this = std::move(x);
}

void Tensor::unlower_filter(const LabeledShape& target, bool padded_groups) {
  if (!shape_.is_lowered_filter()) throw npu::Error("tensor shape(" + shape_.to_string() + ") should be a lowered filter.");
  const LoweredFilterShape t = shape_.as_lowered_filter();
  const FilterSizes z(t);
  const bool cp = t.filter_layout == FilterLayout::ChannelPartitioned;
  if (cp && z.M == 0) throw npu::Error("reg_slice_out_slices should not be zero");
  const uint64_t P = cp ? std::min(t.reg_slices, ceil_div(z.Kp, z.M, "reg_slice_out_slices")) : 1;
  const uint64_t g = padded_groups ? z.gp : t.original_groups;
  const uint64_t J = padded_groups ? z.Jp : t.original_groups_join;
  const uint64_t K = padded_groups ? z.Kp : t.original_groups_fork;
  LabeledShape lab1 = z.lab;
  if (t.hw_broadcasted) {
    lab1.axis_size_map.get_mut(A::Height) = 1;
    lab1.axis_size_map.get_mut(A::Width) = 1;
  }
  if (z.L >= 2) {
    lab1.axis_size_map.get_mut(A::Channel) = exact_div(z.lab.axis_size_map.get(A::Channel), z.L, "diagonal channels");
    lab1.axis_size_map.get_mut(A::Batch) = exact_div(z.lab.axis_size_map.get(A::Batch), z.L, "diagonal batch");
  }

  Tensor x = *this;
  x.to_axis_order(AxisSet{A::GroupOuter, A::ChannelOuter, A::BatchOuter, A::WidthOuter, A::HeightOuter, A::Width});
  x.reshape(labeled({{A::GroupOuter, z.gp},
                     {A::ChannelOuter, z.Co},
                     {A::BatchOuter, z.Bo},
                     {A::Width, ck::mul(ck::mul(z.Wo, z.f), z.Ho)}}));
  x.slice(SliceSpec{0, z.r, pos(x, A::Width), 1});
  x.reshape(TensorShape(lab1));
  if (t.hw_broadcasted) {
    for (Axis a : {A::Height, A::Width})
      x.repeat_axis(x.shape_.axis_size_map().position(a), z.lab.axis_size_map.get(a));
  }
  if (z.L >= 2) {
    const uint64_t X = lab1.axis_size_map.get(A::Channel), Y = lab1.axis_size_map.get(A::Batch);
    if (X > 1 && Y > 1) throw npu::Error("c:" + num(X) + " or n:" + num(Y) + " should be 1");
    if (X == 1) {
      x.reshape(with_axis_replaced(x.shape_, A::Batch, {{A::Batch, Y}, {A::HeightOuter, 1}}));
      x.expand_diagonal(x.shape_.axis_index(A::HeightOuter), x.shape_.axis_index(A::Channel), z.L);
    } else {
      x.reshape(with_axis_replaced(x.shape_, A::Channel, {{A::Channel, X}, {A::HeightOuter, 1}}));
      x.expand_diagonal(x.shape_.axis_index(A::HeightOuter), x.shape_.axis_index(A::Batch), z.L);
    }
    LabeledShape full = z.lab;
    full.axis_size_map.get_mut(A::Channel) = ck::mul(z.L, X);
    full.axis_size_map.get_mut(A::Batch) = ck::mul(z.L, Y);
    x.reshape(TensorShape(std::move(full)));
  }
  if (K < J) {
    const uint64_t co = x.shape_.size_of(A::ChannelOuter);
    split_by_rule(x, {{A::ChannelOuter, {{A::Group, z.Jp}, {A::ChannelOuter, exact_div(co, z.Jp, "ChannelOuter")}}}});
  } else {
    if (P == 0 || z.Kp < P) throw npu::Error("group_fork_partitions(" + num(z.Kp) + ") should be at least " + num(P));
    const uint64_t forks = z.Kp / P;
    const uint64_t bo = x.shape_.size_of(A::BatchOuter);
    split_by_rule(x, {{A::BatchOuter, {{A::Group, forks}, {A::BatchOuter, exact_div(bo, forks, "BatchOuter")}}}});
  }
  auto s = [&](Axis a) { return x.shape_.size_of(a); };
  if (cp) {
    x.to_axis_order(AxisSet{A::GroupOuter, A::Group, A::BatchOuter, A::WidthOuter, A::Batch, A::ChannelOuter, A::Channel,
                            A::Height, A::Width});
    x.slice(SliceSpec{0, z.Cd, pos(x, A::Channel), 1});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::Group, ck::mul(s(A::Group), P)},
                       {A::Batch, ck::mul(ck::mul(s(A::BatchOuter), s(A::WidthOuter)) / P, s(A::Batch))},
                       {A::Channel, ck::mul(s(A::ChannelOuter), s(A::Channel))},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
    const uint64_t keep =
        z.Kp < 2 ? t.dpe_slice_original_batch : ceil_div(t.dpe_slice_original_batch, s(A::Group), "Group");
    x.slice(SliceSpec{0, keep, pos(x, A::Batch), 1});
  } else if (!t.batch_last) {
    x.to_axis_order(AxisSet{A::GroupOuter, A::Group, A::BatchOuter, A::Batch, A::WidthOuter, A::ChannelOuter, A::Channel,
                            A::Height, A::Width});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::Group, s(A::Group)},
                       {A::BatchOuter, s(A::BatchOuter)},
                       {A::Batch, ck::mul(s(A::Batch), s(A::WidthOuter))},
                       {A::ChannelOuter, s(A::ChannelOuter)},
                       {A::Channel, s(A::Channel)},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
    x.slice({SliceSpec{0, t.dpe_slice_original_batch, pos(x, A::Batch), 1},
             SliceSpec{0, t.dpe_slice_channel_inner, pos(x, A::Channel), 1}});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::Group, s(A::Group)},
                       {A::Batch, ck::mul(s(A::BatchOuter), s(A::Batch))},
                       {A::Channel, ck::mul(s(A::ChannelOuter), s(A::Channel))},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
  } else {
    // The inverse of the batch_last lowering: the batch was split as (ChannelOuter, Batch)
    // chunks inside (Batch, WidthOuter), so the chunks merge first (ChannelOuter outer), then
    // the aligned batch merges with WidthOuter (Batch outer).
    x.to_axis_order(AxisSet{A::GroupOuter, A::Group, A::BatchOuter, A::ChannelOuter, A::Batch, A::WidthOuter, A::Channel,
                            A::Height, A::Width});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::Group, s(A::Group)},
                       {A::BatchOuter, s(A::BatchOuter)},
                       {A::Batch, ck::mul(s(A::ChannelOuter), s(A::Batch))},
                       {A::WidthOuter, s(A::WidthOuter)},
                       {A::Channel, s(A::Channel)},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
    x.slice(SliceSpec{0, t.reg_slice_out_slice_batch, pos(x, A::Batch), 1});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::Group, s(A::Group)},
                       {A::BatchOuter, s(A::BatchOuter)},
                       {A::Batch, ck::mul(s(A::Batch), s(A::WidthOuter))},
                       {A::Channel, s(A::Channel)},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
    x.slice(SliceSpec{0, t.dpe_slice_original_batch, pos(x, A::Batch), 1});
    x.reshape(labeled({{A::GroupOuter, s(A::GroupOuter)},
                       {A::Group, s(A::Group)},
                       {A::Batch, ck::mul(s(A::BatchOuter), s(A::Batch))},
                       {A::Channel, s(A::Channel)},
                       {A::Height, s(A::Height)},
                       {A::Width, s(A::Width)}}));
  }
  x.merge_filter_groups(g, J, K);
  x.undilate_filter_width(target.axis_size_map.get(A::Width), t.width_dilation);
  x.to_axis_order(target.axis_size_map.axes());
  std::vector<SliceSpec> cut;
  for (size_t i = 0; i < target.axis_size_map.len(); ++i)
    cut.push_back(SliceSpec{0, target.axis_size_map.size_at(AxisIndex(static_cast<uint8_t>(i))), static_cast<uint8_t>(i), 1});
  x.slice(cut);
  if (!(x.shape_.axis_size_map() == target.axis_size_map))
    throw npu::Error("unlowered filter axes(" + x.shape_.axis_size_map().to_string() + ") do not match the target " +
                     target.to_string());
  x.shape_ = target;
  *this = std::move(x);
}

}  // namespace npu_ir_common
