// Lowered filter targets consistent with the process-wide hardware configuration, for the
// filter lowering tests and the round trips.
#pragma once

#include "lowering_fixtures.h"
#include "npu_config/config.h"
#include "npu_utils/align.h"

namespace lowering_test {

struct FilterCase {
  const char* what;
  FilterLayout layout;
  bool batch_last = false, dp_channel_last = false, hw = false;
  uint64_t N = 1, C = 1, H = 1, W = 1;  // the labeled filter
  uint64_t groups = 1, join = 1, fork = 1, dilation = 1, diag = 0;
  uint64_t reg_slices = 1, M = 1, rsosb = 1, dso = 1, dco = 1, dci = 1;
  uint64_t Co = 1, Bo = 1, Ho = 1;
};

// The target of a case: its map [Ho, gp, Co, Bo, A / (Ho f), f] follows from the row size.
inline LoweredFilterShape filter_target(const FilterCase& c) {
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t f = config.fetch_width_floor();
  LoweredFilterShape t;
  t.filter_layout = c.layout;
  t.reg_slices = c.reg_slices;
  t.reg_slice_out_slices = c.M;
  t.reg_slice_out_slice_batch = c.rsosb;
  t.dpe_slice_original_batch = c.dso;
  t.dpe_slice_channel_outer = c.dco;
  t.dpe_slice_channel_inner = c.dci;
  t.dpe_slice_height = c.H;
  t.dpe_slice_width = c.W * c.dilation;
  t.width_dilation = c.dilation;
  t.original_groups = c.groups;
  t.original_groups_join = c.join;
  t.original_groups_fork = c.fork;
  t.hw_broadcasted = c.hw;
  t.dp_channel_last = c.dp_channel_last;
  t.batch_last = c.batch_last;
  t.reg_slice_out_slice_diag_broadcasted = c.diag;
  auto map = [&](uint64_t wo) {
    return AxisSizeMap{{Axis::HeightOuter, c.Ho}, {Axis::GroupOuter, t.group_partitions()}, {Axis::ChannelOuter, c.Co},
                       {Axis::BatchOuter, c.Bo},  {Axis::WidthOuter, wo},                   {Axis::Width, f}};
  };
  t.axis_size_map = map(1);
  const uint64_t r = t.filter_volume_with(config.mac_width);
  t.axis_size_map = map(npu_utils::align_up(r, c.Ho * f) / (c.Ho * f));
  return t;
}

inline TensorShape filter_shape(const FilterCase& c) {
  return LabeledShape::from_four_sizes_nchw(c.N, c.C, c.H, c.W);
}

}  // namespace lowering_test
