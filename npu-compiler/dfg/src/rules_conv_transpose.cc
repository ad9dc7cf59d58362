// The transposed-convolution rule: a stride-1 Conv2d with one sub-filter per stride phase, a
// DepthToSpace that interleaves the phases, and a Slice that crops to the declared output.
#include <algorithm>
#include <map>

#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_ir/build_graph.h"
#include "npu_utils/align.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_compiler::dfg::reifier {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using checked = npu_utils::fail_checked;

namespace {

// A per-channel quantized type with each parameter repeated `times` times, in order (the phases
// of one output channel share its parameter); other types unchanged.
ElementType repeat_per_channel(ElementType type, uint64_t times) {
  const npu_ir_common::QuantizationInfo* info = type.quantization_info();
  if (info == nullptr || info->axes.empty()) return type;
  npu_ir_common::QuantizationInfo repeated = *info;
  repeated.quantization_parameters.clear();
  for (const auto& p : info->quantization_parameters) {
    for (uint64_t i = 0; i < times; ++i) repeated.quantization_parameters.push_back(p);
  }
  return ElementType(type.kind(), std::move(repeated));
}

// The phase filters of a transposed-convolution filter G (Batch N out channels, Channel C):
// output channel (n * sh + ph) * sw + pw holds, for tap (k, l), G's row (kh' - 1 - k) * sh + ph
// and column (kw' - 1 - l) * sw + pw of channel n (zero past the filter): the taps of every
// phase mirrored, the phases not. `extra` zero channels follow. Shape NCHW.
Tensor phase_filters(const Tensor& g, uint64_t kh2, uint64_t kw2, uint64_t sh, uint64_t sw, uint64_t extra) {
  const TensorShape& s = g.shape();
  const uint64_t n = s.batch(), c = s.channel(), fh = s.height(), fw = s.width();
  const npu_utils::NdArray<double> values = g.to_f64_array();
  const std::vector<double> flat = values.view().to_vec();
  // Strides of G's data by label, whatever its axis order.
  const std::vector<uint64_t> sizes = s.sizes();
  std::vector<uint64_t> stride(sizes.size(), 1);
  for (size_t i = sizes.size(); i-- > 1;) stride[i - 1] = stride[i] * sizes[i];
  const auto at = [&](Axis a) { return stride[s.axis_index(a).to_index()]; };
  const uint64_t st_n = at(Axis::Batch), st_c = at(Axis::Channel), st_h = at(Axis::Height), st_w = at(Axis::Width);

  const uint64_t phases = checked::mul(sh, sw);
  const uint64_t out_n = checked::add(checked::mul(n, phases), extra);
  std::vector<double> out(checked::mul(checked::mul(out_n, c), checked::mul(kh2, kw2)), 0.0);
  for (uint64_t ni = 0; ni < n; ++ni) {
    for (uint64_t ph = 0; ph < sh; ++ph) {
      for (uint64_t pw = 0; pw < sw; ++pw) {
        const uint64_t o = (ni * sh + ph) * sw + pw;
        for (uint64_t ci = 0; ci < c; ++ci) {
          for (uint64_t k = 0; k < kh2; ++k) {
            const uint64_t h = (kh2 - 1 - k) * sh + ph;
            if (h >= fh) continue;
            for (uint64_t l = 0; l < kw2; ++l) {
              const uint64_t w = (kw2 - 1 - l) * sw + pw;
              if (w >= fw) continue;
              out[((o * c + ci) * kh2 + k) * kw2 + l] = flat[ni * st_n + ci * st_c + h * st_h + w * st_w];
            }
          }
        }
      }
    }
  }
  Tensor t = Tensor::create(TensorShape(LabeledShape::from_four_sizes_nchw(out_n, c, kh2, kw2)),
                            repeat_per_channel(g.element_type(), phases), npu_ir_common::Buffer());
  t.set_f64_array(npu_utils::NdArray<double>::from_vec(npu_utils::NdShape{out_n, c, kh2, kw2}, std::move(out)));
  return t;
}

// The bias of the phase filters: element n * sh * sw + q is the bias's element n; `extra` zeros
// follow.
Tensor phase_bias(const Tensor& b, uint64_t phases, uint64_t extra) {
  const std::vector<double> values = b.to_f64_array().view().to_vec();
  std::vector<double> out;
  for (double v : values) out.insert(out.end(), phases, v);
  out.insert(out.end(), extra, 0.0);
  const uint64_t len = out.size();
  Tensor t = Tensor::create(TensorShape(LabeledShape::from_single_dim(len)), repeat_per_channel(b.element_type(), phases),
                            npu_ir_common::Buffer());
  t.set_f64_array(npu_utils::NdArray<double>::from_vec(npu_utils::NdShape{len}, std::move(out)));
  return t;
}

}  // namespace

void reify_conv_transpose(const Reifier& reifier, Graph& graph, const Operator& op) {
  const auto& ct = *op.option.get_if<npu_ir::op::Conv2dTranspose>();
  const uint64_t sh = ct.stride.height, sw = ct.stride.width;
  const Tensor& filter = graph.get_tensor(ct.filter);
  const uint64_t fh = filter.shape().height(), fw = filter.shape().width();
  // Zero strides or an empty window have no phase decomposition.
  if (sh == 0 || sw == 0 || fh == 0 || fw == 0) {
    throw UnreifiableError(op.name, "unreifiable Conv2dTranspose: stride(" + std::to_string(sh) + ", " +
                                        std::to_string(sw) + ") and filter size(" + std::to_string(fh) + ", " +
                                        std::to_string(fw) + ") should be non-zero");
  }
  // The phases interleave undilated taps: a dilated filter would need its gaps spelled out.
  if (ct.dilation.height != 1 || ct.dilation.width != 1) {
    throw UnreifiableError(op.name, "unreifiable Conv2dTranspose: dilation(" + std::to_string(ct.dilation.height) +
                                        ", " + std::to_string(ct.dilation.width) + ") should be 1");
  }
  // The phase filters are computed from the weights: a filter or bias computed at run time has
  // none to compute from.
  if (!filter.has_data() || !graph.get_tensor(ct.bias).has_data()) {
    throw UnreifiableError(op.name, "unreifiable Conv2dTranspose: filter and bias should be constants");
  }

  // Crop entries (before, axis position, after) on the output, merged per position.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> crops;
  const auto crop = [&](uint64_t before, AxisIndex axis, uint64_t after) {
    auto& [b, a] = crops[axis.to_index()];
    b = checked::add(b, before);
    a = checked::add(a, after);
  };
  // A filter smaller than the stride is first widened to it; the rows and columns it gains are
  // cropped from the output.
  if (fh < sh) crop(0, filter.shape().axis_index(Axis::Height), sh - fh);
  if (fw < sw) crop(0, filter.shape().axis_index(Axis::Width), sw - fw);
  const uint64_t fl_h = std::max(fh, sh), fl_w = std::max(fw, sw);
  const TensorShape out_shape = graph.get_tensor(ct.output).shape();
  const LabeledShape& ol = out_shape.as_labeled();

  const uint64_t kh2 = npu_utils::div_ceil(fl_h, sh), kw2 = npu_utils::div_ceil(fl_w, sw);
  const npu_ir_common::Padding p{kh2 - 1, kw2 - 1, kh2 - 1, kw2 - 1};
  const uint64_t a_h = npu_utils::padding_to_align(fl_h, sh), a_w = npu_utils::padding_to_align(fl_w, sw);
  if (!p.is_zero()) {
    crop(ct.padding.top, ol.axis_size_map.position(Axis::Height), checked::add(ct.padding.bottom, a_h));
    crop(ct.padding.left, ol.axis_size_map.position(Axis::Width), checked::add(ct.padding.right, a_w));
  }
  const uint64_t oc = ol.channel();
  const uint64_t target = reifier.num_slices;
  if (target >= oc) crop(0, ol.axis_size_map.position(Axis::Channel), target - oc);

  std::vector<npu_ir::PadEntry> merged;
  for (const auto& [axis, ba] : crops) merged.push_back({ba.first, AxisIndex::from_index(axis), ba.second});
  const TensorIndex out1 = merged.empty() ? ct.output : npu_ir::add_slice_producer(graph, ct.output, merged);
  const TensorIndex out2 =
      npu_ir::add_depth_to_space_producer(graph, out1, sh, sw, npu_ir::DepthToSpaceMode::ColumnRowDepth);

  const uint64_t phases = checked::mul(sh, sw);
  const Tensor g = graph.get_tensor(ct.filter);
  const uint64_t n = g.shape().batch();
  TensorIndex conv_out = out2;
  uint64_t extra = 0;
  if (ct.groups != 1) {
    const uint64_t e = target >= oc ? checked::mul(target - oc, phases) : 0;
    conv_out = npu_ir::add_pad_producer(graph, out2, {{0, ol.axis_size_map.position(Axis::Channel), e}},
                                        npu_ir_common::PadValue::Zero);
  } else {
    const uint64_t x = checked::mul(target, phases);
    const uint64_t have = checked::mul(n, phases);
    if (x >= have) extra = x - have;
  }
  const TensorIndex f = graph.add_tensor(phase_filters(g, kh2, kw2, sh, sw, extra));
  const TensorIndex b = graph.add_tensor(phase_bias(graph.get_tensor(ct.bias), phases, extra));
  graph.insert_operator(Operator(op.name, npu_ir::op::Conv2d{ct.input, f, b, conv_out, p, npu_ir_common::HeightWidth{1, 1},
                                                             ct.dilation, ct.clipping, ct.groups}));
}

}  // namespace npu_compiler::dfg::reifier
