// Rules of the lowering and lowered-layout kinds: lower/unlower, low-level pad, mask, transpose
// and intra-pad, projection-layout kinds, the softmax decomposition, DMA kinds, coalesce, aligned
// repartition, batch normalization, abs and the tensor-unit command kinds.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/text.h"
#include "npu_ir/operator.h"
#include "rules.h"

namespace npu_ir::verify_detail {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::LabeledShape;
using npu_ir_common::ProjectionShape;

namespace {

// The configuration is read on every call, so the answer follows the current global configuration.
// The low-level lower and unlower rules use it to decide whether projection shapes are allowed.
bool on_vantorin() { return npu_config::is_vantorin(npu_config::global_config().architecture_kind()); }

// Zero is refused here because the callers use the result as the right side of a remainder.
uint64_t dram_bulk() {
  const uint64_t bulk = npu_config::global_config().size_dram_bulk;
  if (bulk == 0) fail_report("size_dram_bulk of the hardware configuration is 0");
  return bulk;
}

uint64_t lowered_size(const LoweredActivationShape& s, Axis a) {
  const auto v = s.size_of(a);
  if (!v) fail_report("lowered activation shape " + s.to_string() + " has no axis " + std::string(a.long_name()));
  return *v;
}

// For every axis of `labeled`, the size of that axis in `derived` (missing axes refused).
template <class OnSmaller>
void derived_covers(const LabeledShape& derived, const LabeledShape& labeled, OnSmaller on_smaller) {
  for (const auto& [axis, size] : labeled.axis_size_map) {
    // The axis is looked up by name, so the two shapes may order their axes differently. Axes that
    // only `derived` has are not looked at.
    const auto d = derived.axis_size_map.try_size(axis);
    if (!d) fail_report("the lowered shape has no " + std::string(axis.long_name()) + " axis");
    // A larger derived size is accepted, because lowering can round sizes up: 32 covers 30. The
    // callback is expected to report; if it returned, the loop would go on with the next axis.
    if (*d < size) on_smaller(*d, size, axis);
  }
}

template <class K>
void same_type_rule(const K& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
}

// The target axes: sorted, and those among the partitioning axes are the innermost ones.
void target_axis_rule(const std::vector<uint64_t>& targets, uint64_t p) {
  // Only a descending pair fails, so equal neighbours pass this loop.
  for (size_t i = 1; i < targets.size(); ++i) {
    if (targets[i] < targets[i - 1]) fail_report("target_axis_indices(" + sizes_text(targets) + ") should be sorted");
  }
  // Walks the targets from the back and pairs those below p with p - 1, p - 2 and so on. With p =
  // 3, {1, 2, 5} passes: 5 is skipped, 2 meets 2 and 1 meets 1. {0, 2} fails, since 0 meets 1. The
  // partner > 0 condition ends the walk before the decrement could wrap. Targets with no
  // partitioning axis among them pass.
  uint64_t partner = p;
  for (size_t i = targets.size(); i-- > 0 && partner > 0;) {
    if (targets[i] >= p) continue;
    --partner;
    if (targets[i] != partner) fail_report("partitioning target axes should be the innermost ones of the partitioning axes");
  }
}

// The kind is tested before the shape is read as a projection, so the failure names the operand
// through `what`.
const ProjectionShape& projection_or(const TensorShape& s, const char* what) {
  if (!s.is_projection()) fail_report(std::string("unsupported ") + what + " shape(" + shape_debug(s) + ")");
  return s.as_projection();
}

void element_kind_or(const ElementType& e, ElementKind kind, const char* what) {
  if (e.kind() != kind) fail_report(std::string("unsupported ") + what + " element type(" + et_debug(e) + ")");
}

// Gives the two states different texts in the messages, so an absent label cannot be mistaken for
// an empty one.
std::string optional_label(const std::optional<npu_ir_common::AxisTagLabel>& l) {
  return l ? "Some(" + npu_utils::debug_string(std::string(l->as_str())) + ")" : "None";
}

// Descriptors above size 1 grouped by label, in order of first appearance, with the product of
// each group's sizes; an unlabeled descriptor fails with the "should be labeled" text of its side.
struct LabelGroup {
  std::string label;
  // Starts at 1 so that the first descriptor can be multiplied in like the later ones.
  uint64_t product = 1;
};
std::vector<LabelGroup> label_groups(const BufferShape& b, const char* side, const std::string& shown) {
  std::vector<LabelGroup> groups;
  // The three parts are walked as one sequence, so a label that is split between partitions and
  // slice still ends up in one group. Label A with 4 in the partitioning part and 8 in the slice
  // part gives a product of 32.
  for (const auto* part : {&b.partitioning_shape, &b.in_slice_shape, &b.tail_shape}) {
    for (const auto& d : part->inner) {
      // Size 1 would not change a product, and skipping it before the label lookup means such
      // descriptors need no label.
      if (d.size <= 1) continue;
      const auto l = d.tag.get_label();
      if (!l) fail_report(std::string("unable to perform aligned repartition: ") + side + " shape(" + shown + ") should be labeled");
      const std::string label(l->as_str());
      auto it = std::find_if(groups.begin(), groups.end(), [&](const LabelGroup& g) { return g.label == label; });
      // Insertion may reallocate the vector; taking the iterator that insert returns keeps `it`
      // valid for the multiplication that follows.
      if (it == groups.end()) it = groups.insert(groups.end(), LabelGroup{label, 1});
      it->product = report_checked::mul<uint64_t>(it->product, d.size);
    }
  }
  return groups;
}

}  // namespace

// ---------------------------------------------------------------- lowering and layout

void rule(const op::LowerFilter& k, const TensorMap& t) { same_type_rule(k, t); }
void rule(const op::LowLevelReshape& k, const TensorMap& t) { same_type_rule(k, t); }

void rule(const op::LowerBias& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& out = get(t, k.output).shape();
  // Apart from the types, only the kind of the output is tested; sizes are not compared.
  if (!out.is_lowered_bias()) fail_report("output shape(" + shape_debug(out) + ") should be a lowered shape");
}

void rule(const op::Lower& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& out = get(t, k.output).shape();
  // A projection output is accepted on the type check alone. This return must stay ahead of the
  // kind test below, which would refuse it.
  if (out.is_projection()) return;
  if (!out.is_lowered_activation()) fail_report("invalid output shape: " + shape_display(out));
  const LabeledShape& in = get(t, k.input).shape().as_labeled();
  // Turning the lowered output back into a labeled shape makes its sizes comparable with the
  // input's, axis by axis.
  const LabeledShape derived = out.as_lowered_activation().to_labeled_shape();
  derived_covers(derived, in, [](uint64_t, uint64_t, Axis) { fail_report("invalid axis size"); });
}

void rule(const op::Unlower& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  if (in.is_projection()) return;
  if (!in.is_lowered_activation()) fail_report("invalid input shape: " + shape_display(in));
  const LabeledShape& out = get(t, k.output).shape().as_labeled();
  // The mirror image of the Lower rule: here the lowered input is turned back, and it has to cover
  // every axis of the labeled output. An input of 32 may yield an output of 30, not of 33.
  const LabeledShape derived = in.as_lowered_activation().to_labeled_shape();
  derived_covers(derived, out, [](uint64_t d, uint64_t s, Axis a) {
    fail_report("invalid axis size: unlowered input shape size (" + std::to_string(d) +
         ") should be larger or equal to output shape size (" + std::to_string(s) + ") for " + a.to_string() +
         " axis");
  });
}

void rule(const op::LowLevelPad& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  if (!in.is_lowered_activation() || !out.is_lowered_activation()) {
    fail_report("input shape(" + shape_debug(in) + ") & output shape(" + shape_debug(out) +
         ") should be lowered activation layout");
  }
  const LoweredActivationShape& li = in.as_lowered_activation();
  const LoweredActivationShape& lo = out.as_lowered_activation();
  // Padding applies to the first axis after the partitions.
  const Axis slice_axis = li.axes().get(AxisIndex::try_from(li.partition_ndim));
  const uint64_t pads = report_checked::add<uint64_t>(k.padding_top, k.padding_bottom);
  const auto& ei = li.axis_size_map.entries();
  const auto& eo = lo.axis_size_map.entries();
  for (size_t i = 0; i < ei.size() && i < eo.size(); ++i) {
    // Only the slice axis grows, by top and bottom together; the other sizes must stay equal. A
    // slice axis of 16 with paddings 2 and 1 needs 19 in the output.
    const uint64_t expected = ei[i].first == slice_axis ? report_checked::add<uint64_t>(ei[i].second, pads) : ei[i].second;
    if (eo[i].second != expected) {
      fail_report("invalid low-level padding: input shape(" + shape_display(in) + ") and output shape(" +
           shape_display(out) + ")");
    }
  }
}

void rule(const op::LowLevelMask& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  if (!(in == out)) {
    fail_report("input shape(" + shape_display(in) + ") should be the same as output shape(" + shape_display(out) + ")");
  }
  if (!in.is_lowered_activation()) fail_report("LowLevelMask needs the Height and HeightOuter axes of a lowered activation");
  const LoweredActivationShape& l = in.as_lowered_activation();
  // The mask range is measured on the whole height across outer partitions, not on the height of
  // one slice.
  const uint64_t height = report_checked::mul<uint64_t>(lowered_size(l, Axis::HeightOuter), lowered_size(l, Axis::Height));
  // The end of the range may touch the height but not pass it: with a height of 64, offset 60 and
  // size 4 fit, while offset 61 does not. The checked sum keeps a huge offset from wrapping into
  // range.
  if (report_checked::add<uint64_t>(k.offset, k.size) > height) {
    fail_report("invalid offset(" + std::to_string(k.offset) + ") and size(" + std::to_string(k.size) + ")");
  }
}

void rule(const op::Transpose& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  // The operator carries no permutation in this rule, so it is worked out from the two axis
  // orders. The permuted input must then equal the output as a whole, which also covers the sizes.
  const std::vector<uint64_t> perm = npu_ir_common::AxisSet::permutation_between(in.axes(), out.axes());
  if (!(out == in.permute(perm))) fail_report(shape_debug(in) + " cannot be transposed into " + shape_debug(out));
}

void rule(const op::Pad& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  if (k.pad.size() != in.ndim()) {
    fail_report("the length of pad(" + std::to_string(k.pad.size()) + ") should be " + std::to_string(in.ndim()));
  }
  // The qualified name is needed because the local variable hides the function of the same name,
  // even inside its own initializer.
  std::vector<uint64_t> sizes = verify_detail::sizes(in);
  for (size_t i = 0; i < sizes.size() && i < k.pad.size(); ++i) {
    // Each axis grows by the padding before and after it: size 5 with (1, 2) becomes 8.
    sizes[i] = report_checked::add<uint64_t>(report_checked::add<uint64_t>(sizes[i], k.pad[i].first), k.pad[i].second);
  }
  // Starting from a copy of the input keeps its kind and axes, so the final comparison tests those
  // along with the padded sizes.
  TensorShape expected = in;
  expected.set_sizes(sizes);
  const TensorShape& out = get(t, k.output).shape();
  if (!(out == expected)) fail_report("output shape(" + shape_debug(out) + ") should be " + shape_debug(expected));
}

void rule(const op::LowLevelTranspose& k, const TensorMap& t) {
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  const LoweredActivationShape& li = in.as_lowered_activation();
  const LoweredActivationShape& lo = out.as_lowered_activation();
  // Keying by axis number makes the comparison independent of the order of the partitioning axes.
  // An axis that moves between the partitions and the slice, or changes its partition count, makes
  // the maps differ.
  auto partitions = [](const LoweredActivationShape& s) {
    std::map<uint8_t, uint64_t> m;
    const auto& e = s.axis_size_map.entries();
    for (size_t i = 0; i < s.partition_ndim && i < e.size(); ++i) m[e[i].first.number()] = e[i].second;
    return m;
  };
  if (partitions(li) != partitions(lo)) {
    fail_report("transpose between partitions and slices is not supported yet. " + shape_display(in) + " => " +
         shape_display(out));
  }
  if (k.broadcast_type.is_custom()) fail_report("LowLevelTranspose cannot be done using BroadcastType::Custom");
  const Axis in_last = in.last_axis();
  const Axis out_last = out.last_axis();
  auto slice_debug = [](const op::AxisSliceL& l) {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); ++i) {
      s += (i ? ", " : "") + std::string("(") + std::string(l[i].first.long_name()) + ", " +
           npu_utils::debug_string(l[i].second) + ")";
    }
    return s + "]";
  };
  // Each slice list is held against the last axis of its own side: input_slice against the
  // input's, output_slice against the output's.
  for (const auto& [axis, pair] : k.input_slice) {
    if (axis == in_last) {
      fail_report("input_slice(" + slice_debug(k.input_slice) + ") should not contain input_last_axis(" +
           std::string(in_last.long_name()) + ")");
    }
  }
  for (const auto& [axis, pair] : k.output_slice) {
    if (axis == out_last) {
      fail_report("output_slice(" + slice_debug(k.output_slice) + ") should not contain output_last_axis(" +
           std::string(out_last.long_name()) + ")");
    }
  }
  // Broadcast axes are tested against the input's last axis, not the output's. The text of the
  // list is built only once a failure is certain.
  for (Axis a : k.broadcast_axes) {
    if (a == in_last) {
      std::string list = "[";
      for (size_t i = 0; i < k.broadcast_axes.size(); ++i) {
        list += (i ? ", " : "") + std::string(k.broadcast_axes[i].long_name());
      }
      fail_report("broadcast_axes(" + list + "]) should not contain input_last_axis(" + std::string(in_last.long_name()) + ")");
    }
  }
}

void rule(const op::LowLevelIntraPad& k, const TensorMap& t) {
  const LoweredActivationShape& li = get(t, k.input).shape().as_lowered_activation();
  const LoweredActivationShape& lo = get(t, k.output).shape().as_lowered_activation();
  // last_axis is read next and needs at least one axis.
  if (lo.axis_size_map.empty()) fail_report("the lowered output of LowLevelIntraPad has no axes");
  const Axis last = lo.last_axis();
  // Built ahead of the checks because two different failures below show the same list.
  std::string pads = "[";
  for (size_t i = 0; i < k.output_pad.size(); ++i) {
    pads += (i ? ", " : "") + std::string("(") + std::string(k.output_pad[i].first.long_name()) + ", " +
            npu_utils::debug_string(k.output_pad[i].second) + ")";
  }
  pads += "]";
  for (const auto& [axis, pair] : k.output_pad) {
    if (axis == last) {
      fail_report("output_pad(" + pads + ") should not contain output_last_axis(" + std::string(last.long_name()) + ")");
    }
  }
  // The padding lies inside the existing size, so input and output have equal shapes.
  if (!(li == lo)) fail_report("LowLevelPad input_shape(" + li.to_string() + ") == output_shape(" + lo.to_string() + ")");
  for (const auto& [axis, pair] : k.output_pad) {
    const uint64_t size = lowered_size(lo, axis);
    // The comparison is >= so that at least one element is left between the two pads. On a size of
    // 8, pads of 3 and 4 pass and pads of 4 and 4 are refused.
    if (report_checked::add<uint64_t>(pair.first, pair.second) >= size) {
      fail_report("output_pad(" + pads + ") should be valid with input(" + li.to_string() + ") and output(" +
           lo.to_string() + ")");
    }
  }
}

// ---------------------------------------------------------------- projection layouts

void rule(const op::LowLevelEinsum& k, const TensorMap& t) {
  const uint64_t slices = npu_config::global_config().num_slices;
  // For a power of two the count of trailing zeros is its base-2 logarithm: 64 slices give 6. Zero
  // is handled apart because the builtin is undefined for it.
  const uint64_t kk = slices == 0 ? 0 : static_cast<uint64_t>(__builtin_ctzll(slices));
  if (k.input_broadcast.size() != kk || k.filter_broadcast.size() != kk || k.output_broadcast.size() != kk) {
    fail_report("invalid broadcast length");
  }
  const Tensor& in = get(t, k.input);
  const Tensor& filter = get(t, k.filter);
  const Tensor& out = get(t, k.output);
  if (!in.element_type().is_per_tensor_quantized() || !filter.element_type().is_per_tensor_quantized() ||
      !out.element_type().is_per_tensor_quantized()) {
    fail_report("Tensors should be per-tensor quantized");
  }
  // Pairs each operand with its equation and its own message, so one loop can check all three and
  // collect their projections for the next step.
  const std::pair<const Tensor*, std::pair<const op::TextL*, const char*>> sides[] = {
      {&in, {&k.input_equation, "input dimensions and equation should match"}},
      {&filter, {&k.filter_equation, "filter dimensions and equation should match"}},
      {&out, {&k.output_equation, "output dimensions and equation should match"}}};
  std::vector<const ProjectionShape*> projections;
  for (const auto& [tensor, eq] : sides) {
    const ProjectionShape& p = tensor->shape().as_projection();
    if (p.ndim() != eq.first->size()) fail_report(eq.second);
    projections.push_back(&p);
  }
  for (const ProjectionShape* p : projections) {
    // Every operand must have as many partitioning axes as there are cast types, so cast i belongs
    // to partitioning axis i.
    if (p->partitioning_shape.ndim() != kk) fail_report("invalid partitioning shape length");
  }
  std::set<std::string> direct, broadcast;
  const std::pair<const op::TextL*, const op::CastTypeL*> pairs[] = {{&k.input_equation, &k.input_broadcast},
                                                                      {&k.filter_equation, &k.filter_broadcast},
                                                                      {&k.output_equation, &k.output_broadcast}};
  for (const auto& [labels, casts] : pairs) {
    // Cast types line up with the leading labels of the equation, so there cannot be more of them
    // than labels.
    if (casts->size() > labels->size()) fail_report("invalid equation and cast types");
    for (size_t i = 0; i < labels->size(); ++i) {
      // Labels past the end of the cast list count as not directly cast and land in the broadcast
      // set. The two sets gather the labels of all three operands.
      const bool is_direct = i < casts->size() && (*casts)[i] == CastType::Directcast;
      (is_direct ? direct : broadcast).insert((*labels)[i]);
    }
  }
  // A label has to be used in the same way everywhere. If it is Directcast in the input but sits
  // behind the cast list in the filter's equation, it is in both sets and is refused.
  for (const std::string& l : direct) {
    if (broadcast.contains(l)) fail_report("invalid shape");
  }
}

void rule(const op::LowLevelTrim& k, const TensorMap& t) {
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  if (!(in == out)) fail_report("input/output should be same.");
  // The neutral start for the product below. If no descriptor of a projection carries the label, 1
  // remains, and a valid_size above 1 is refused.
  uint64_t available = 1;
  if (in.is_lowered_activation()) {
    const LabeledShape labeled = in.as_lowered_activation().to_labeled_shape();
    // A lowered activation is addressed by axis name, so the label's text is parsed into an axis
    // and looked up in the unlowered shape.
    const Axis axis = Axis::parse(k.axis.as_str());
    const auto size = labeled.axis_size_map.try_size(axis);
    if (!size) fail_report("the input of LowLevelTrim has no " + std::string(axis.long_name()) + " axis");
    available = *size;
  } else if (in.is_projection()) {
    for (const auto& d : in.as_projection().axes()) {
      // An axis may be spread over several descriptors, so all sizes with the same label are
      // multiplied: 4 partitions of 16 make 64 available.
      if (AxisTag::same_label(d.tag, k.axis)) available = report_checked::mul<uint64_t>(available, d.size);
    }
  } else {
    fail_report("unsupported input/output shapes");
  }
  if (k.valid_size > available) {
    fail_report("invalid trim size(" + std::to_string(k.valid_size) + " > " + std::to_string(available) + ")");
  }
}

void rule(const op::GetSumOfExps& k, const TensorMap& t) {
  // The maxima are matched with the output, not with the input, because both hold one result per
  // reduced group while the input still has its full extent.
  verify_same_type(t, k.input_max, k.output);
  verify_same_dimension(t, k.input_max, k.output);
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const ProjectionShape& p = projection_or(in.shape(), "input");
  projection_or(out.shape(), "output");
  // The targets are judged by the number of partitioning axes of the input, the operand that is
  // reduced over them.
  target_axis_rule(k.target_axis_indices, p.partitioning_shape.ndim());
  element_kind_or(in.element_type(), ElementKind::Bfloat16, "input");
  element_kind_or(out.element_type(), ElementKind::Float32, "output");
}

void rule(const op::NormalizeExps& k, const TensorMap& t) {
  // The four operands are checked as two pairs: input with output, and maxima with sums. The kind
  // tests at the end therefore look at just one member of each pair.
  verify_same_type(t, k.input, k.output);
  verify_same_dimension(t, k.input, k.output);
  verify_same_type(t, k.input_max, k.sum_of_exps);
  verify_same_dimension(t, k.input_max, k.sum_of_exps);
  const Tensor& in = get(t, k.input);
  const Tensor& sums = get(t, k.sum_of_exps);
  const ProjectionShape& p = projection_or(in.shape(), "input");
  projection_or(sums.shape(), "sum_of_exps");
  target_axis_rule(k.target_axis_indices, p.partitioning_shape.ndim());
  element_kind_or(in.element_type(), ElementKind::Bfloat16, "input");
  element_kind_or(sums.element_type(), ElementKind::Float32, "sum_of_exps");
}

void rule(const op::LowLevelMax& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const ProjectionShape& p = projection_or(in.shape(), "input");
  projection_or(out.shape(), "output");
  target_axis_rule(k.target_axis_indices, p.partitioning_shape.ndim());
  element_kind_or(in.element_type(), ElementKind::Bfloat16, "input");
  element_kind_or(out.element_type(), ElementKind::Float32, "output");
}

void rule(const op::Unpack& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const ProjectionShape& in = get(t, k.input).shape().as_projection();
  const ProjectionShape& out = get(t, k.output).shape().as_projection();
  // Unpacking works inside a slice, so the partitioning part has to stay the same.
  if (!(in.partitioning_shape == out.partitioning_shape)) {
    fail_report("partitioning shape mismatch: input_shape.partitioning_shape() (" + in.partitioning_shape.debug() +
         ") != output_shape.partitioning_shape() (" + out.partitioning_shape.debug() + ")");
  }
  // Joins the in-slice and tail descriptors into one list, so that the comparison ignores where
  // the border between them lies.
  auto walk = [](const ProjectionShape& p) {
    std::vector<npu_ir_common::AxisDesc> v(p.in_slice_shape.axes());
    v.insert(v.end(), p.tail_shape.axes().begin(), p.tail_shape.axes().end());
    return v;
  };
  if (walk(in) != walk(out)) fail_report("axes mismatch: " + in.to_string() + " " + out.to_string());
  // Once the joined lists agree, only the border can differ, and it may only move towards the
  // tail. In-slice 2 and tail 3 may become in-slice 4 and tail 1, but not the reverse; an
  // unchanged border passes.
  if (out.in_slice_shape.ndim() < in.in_slice_shape.ndim()) {
    fail_report("output shape is not unpacked than input: " + in.in_slice_shape.to_string() + " " +
         out.in_slice_shape.to_string());
  }
}

// ---------------------------------------------------------------- DMA and data movement

void rule(const op::LowLevelLower& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& out = get(t, k.output).shape();
  if (out.is_projection()) {
    // A projection output is accepted on this architecture without any further shape check.
    if (on_vantorin()) return;
    fail_report("ProjectionShape is only supported at vantorin architecture.");
  }
  if (!out.is_lowered_activation()) fail_report("invalid output shape: " + shape_display(out));
  const LabeledShape& in = get(t, k.input).shape().as_labeled();
  const LoweredActivationShape& lo = out.as_lowered_activation();
  const bool layout = in.is_nhcw() || in.is_nchw();
  const uint64_t last = in.axis_size_map.empty() ? 0 : in.axis_size_map.size_from_back(0);
  if (in.axis_size_map.empty()) (void)in.axis_size_map.size_from_back(0);
  // The labeled side must be NHCW or NCHW with a last axis that fills whole DRAM bulks, and the
  // lowered side must have the default layout.
  if (!layout || last % dram_bulk() != 0 || !lo.is_default_layout()) {
    fail_report("input_shape: " + in.to_string() + ", output_shape: " + lo.to_string());
  }
  if (!(in.axis_size_map.last_axis() == lo.last_axis())) {
    fail_report("input shape's last axis should be identical to output shape's last axis");
  }
  const std::vector<uint64_t> aligned = lo.aligned_sizes();
  // The labeled size is compared with the aligned size, padding included: if a raw size of 50 is
  // aligned to 64, the labeled axis has to be 64.
  if (aligned.empty() || aligned.back() != last) {
    fail_report("input last axis's size should be idential to output last axis's aligned size.");
  }
}

void rule(const op::LowLevelUnlower& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  if (in.is_projection()) {
    if (on_vantorin()) return;
    fail_report("ProjectionShape is only supported at vantorin architecture.");
  }
  if (!in.is_lowered_activation()) fail_report("invalid input shape: " + shape_display(in));
  const LoweredActivationShape& li = in.as_lowered_activation();
  const TensorShape& out = get(t, k.output).shape();
  // The output kind is settled before the layout tests, which ask about axes and groups.
  if (!out.is_labeled() && !out.is_strided()) {
    fail_report("LowLevelUnlower's output shape should be LabeledShape or StridedShape");
  }
  if (out.strided_offset() != 0) {
    fail_report("LowLevelUnlower's output shape should have zero base offset (related with commit address)");
  }
  // Two pairings are allowed: the default layout with NHCW or NCHW, and the grouped layout with a
  // labeled shape that has a group axis.
  const bool layout = (li.is_default_layout() && (out.is_nhcw() || out.is_nchw())) ||
                      (li.is_grouped_hcw_layout() && out.is_labeled() && out.has_group());
  const uint64_t last = out.size_from_back(0);
  if (!layout || last % dram_bulk() != 0) {
    fail_report("input_shape: " + li.to_string() + ", output_shape: " + shape_display(out));
  }
  if (li.axis_size_map.empty() || !(li.last_axis() == out.last_axis())) {
    fail_report("input shape's last axis should be identical to output shape's last axis");
  }
  const std::vector<uint64_t> aligned = li.aligned_sizes();
  const std::vector<uint64_t> stored = out.stored_sizes();
  // The first part refuses the case where just one list is empty, so back() is read only when both
  // have an element. The output side uses the stored sizes here.
  if (aligned.empty() != stored.empty() || (!aligned.empty() && aligned.back() != stored.back())) {
    fail_report("input last axis's aligned size should be idential to output last axis's size.");
  }
}

void rule(const op::TensorDmaGather& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const Tensor& indices = get(t, k.indices);
  if (indices.element_type().kind() != ElementKind::Int32) fail_report("index tensor should have i32 type.");
  const npu_ir_common::TaggedShape& ti = in.shape().as_tagged();
  const ProjectionShape& po = out.shape().as_projection();
  const npu_ir_common::TaggedShape& tx = indices.shape().as_tagged();
  if (tx.ndim() != 1) fail_report("indices_shape.ndim() (" + std::to_string(tx.ndim()) + ") != 1 (1)");
  // Both lists are tested for emptiness because their last elements are read next.
  if (ti.inner.empty()) fail_report("no input axis");
  if (po.tail_shape.axes().empty()) fail_report("no output axis");
  const auto in_label = ti.inner.back().tag.get_label();
  const AxisTag& out_tag = po.tail_shape.axes().back().tag;
  const auto out_label = out_tag.get_label();
  // Labels match when both are absent or when both are present with the same text. The equality of
  // has_value comes first, so a present input label guarantees that the output label can be read.
  const bool same = in_label.has_value() == out_label.has_value() && (!in_label || in_label->as_str() == out_label->as_str());
  if (!same) {
    fail_report("input_tail_axis.tag.get_label() (" + optional_label(in_label) + ") != output_tail_axis.tag.get_label() (" +
         optional_label(out_label) + ")");
  }
  const auto stride = out_tag.get_stride();
  // A missing stride is refused just like a stride other than 1.
  if (!stride || *stride != 1) {
    fail_report("output_tail_axis.tag.get_stride() (" + (stride ? "Some(" + std::to_string(*stride) + ")" : std::string("None")) +
         ") != Some(1) (Some(1))");
  }
}

void rule(const op::TensorDmaIdentityUsingSramAndScratchPad& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  if (!(in.shape() == out.shape())) {
    fail_report("shape mismatch: input_shape (" + shape_debug(in.shape()) + ") != output_shape (" + shape_debug(out.shape()) + ")");
  }
  if (!(in.element_type() == out.element_type())) {
    fail_report("element_type mismatch: input_element_type (" + et_debug(in.element_type()) +
         ") != output_element_type (" + et_debug(out.element_type()) + ")");
  }
  const uint64_t bytes = in.byte_size();
  // 131072 is 128 * 1024 bytes, and a tensor of exactly that size still passes.
  if (bytes > 131072) fail_report("input volume must be smaller than 128 KB but " + std::to_string(bytes / 1024) + " KB");
}

void rule(const op::Coalesce& k, const TensorMap& t) {
  for (TensorIndex i : k.inputs) verify_same_type(t, i, k.output);
  if (k.inputs.empty()) fail_report("input of coalesce should not be empty");
  // The offsets are tested as a whole before any of them is compared with the output's volume.
  if (!all_offsets_bulk_aligned(k.offset)) fail_report("Given offset should align dram bulk size.");
  const std::vector<uint64_t> first = sizes_of(t, k.inputs[0]);
  const uint64_t n = first.size();
  const std::span<const TensorIndex> rest(k.inputs.data() + 1, k.inputs.size() - 1);
  if (!all_have_rank(t, rest, n)) fail_report("input shapes should have same dimension");
  const uint64_t axis = k.axis.to_index();
  // Any existing axis is allowed, including the last one, which low-level concatenation refuses.
  if (axis >= n) fail_report("invalid axis for concatenation");
  check_concatenated_output(t, first, rest, n, axis, k.output);
  const Tensor& out = get(t, k.output);
  const uint64_t out_volume = out.shape().buffer_volume();
  for (size_t i = 0; i < k.inputs.size() && i < k.offset.size(); ++i) {
    // Each input must end within the output's buffer: offset 64 with volume 64 just fits an output
    // of 128. The checked sum keeps a large offset from wrapping below the limit.
    const uint64_t end = report_checked::add<uint64_t>(k.offset[i], get(t, k.inputs[i]).shape().buffer_volume());
    if (end > out_volume) fail_report("input must be within the range of output");
  }
}

void rule(const op::AlignedRepartition& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  // The shape may have no buffer form, so the optional is tested before it is used.
  const auto bi = get(t, k.input).shape().buffer_shape();
  if (!bi) fail_report("cannot get BufferShape");
  const auto bo = get(t, k.output).shape().buffer_shape();
  if (!bo) fail_report("cannot get BufferShape");
  const std::string si = bi->to_string();
  const std::string so = bo->to_string();
  // Both sides are grouped (each labeled) before the groups are compared: the input, then the output.
  const std::vector<LabelGroup> gi = label_groups(*bi, "input", si);
  const std::vector<LabelGroup> go = label_groups(*bo, "output", so);
  const std::string both = "(input: " + si + ", output: " + so + ")";
  // Labels are unique within each list, so equal lengths together with every input label being
  // found below mean that both sides have the same set of labels.
  if (gi.size() != go.size()) fail_report("unable to perform aligned repartition" + both);
  for (const LabelGroup& g : gi) {
    const auto it = std::find_if(go.begin(), go.end(), [&](const LabelGroup& o) { return o.label == g.label; });
    if (it == go.end()) fail_report("unable to perform aligned repartition: unknown label in output shape" + both);
    // Only the product per label counts, so an axis may be split differently: 4 * 8 and 8 * 4 both
    // give 32.
    if (it->product != g.product) fail_report("unable to perform aligned repartition: axis may not be aligned" + both);
  }
}

void rule(const op::BatchNormalization& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_same_element_kind(t, k.input, k.output);
  const std::vector<uint64_t> stored = get(t, k.input).shape().stored_sizes();
  // The channel count is the second stored size; an input with fewer than two axes counts as
  // having one channel.
  const uint64_t c = stored.size() < 2 ? 1 : stored[1];
  const TensorIndex vectors[] = {k.scale, k.bias, k.mean, k.var};
  // All four tensors are looked up before the first test, because the failure message shows the
  // sizes of all of them, whichever one is wrong.
  std::vector<const Tensor*> found;
  for (TensorIndex i : vectors) found.push_back(&get(t, i));
  for (const Tensor* v : found) {
    if (!is_vector_of_len(c, v->shape())) {
      fail_report("length of scale(" + sizes_text(found[0]->shape().stored_sizes()) + "), bias(" +
           sizes_text(found[1]->shape().stored_sizes()) + "), mean(" + sizes_text(found[2]->shape().stored_sizes()) +
           "), var(" + sizes_text(found[3]->shape().stored_sizes()) +
           ") vectors should match channel size(" + std::to_string(c) + ") or broadcast shape");
    }
  }
}

void rule(const op::Abs& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  const ElementType& e = get(t, k.output).element_type();
  // An output that is not quantized has no value range to test.
  if (!e.is_quantized()) return;
  const auto ranges = e.value_ranges();
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The negated comparison also refuses a NaN minimum, which a plain test for less than zero
    // would let through. The index in the message tells which range failed.
    if (!(ranges[i].first >= 0.0)) {
      fail_report("output" + std::to_string(i) + "'s min(" + npu_utils::display_f64(ranges[i].first) +
           ") should be greater or equal to zero");
    }
  }
}

// ---------------------------------------------------------------- tensor-unit commands

void rule(const op::LowLevelPassOps& k, const TensorMap& t) {
  // The output is appended to a copy of the inputs, so a single loop holds them all to the same
  // layout and element kinds.
  std::vector<TensorIndex> all = k.inputs;
  all.push_back(k.output);
  for (TensorIndex i : all) {
    const Tensor& tensor = get(t, i);
    if (!tensor.shape().is_projection()) fail_report("unsupported shape(" + shape_debug(tensor.shape()) + ")");
    const ElementKind kind = tensor.element_type().kind();
    if (kind != ElementKind::Float32 && kind != ElementKind::Int8 && kind != ElementKind::Int32 &&
        kind != ElementKind::Bfloat16) {
      fail_report("unsupported element type(" + et_debug(tensor.element_type()) + ")");
    }
  }
}

// The tensor-unit checks belong to the tensor-unit models; a failure gets the checked record's
// multi-line debug form as context.
template <class Record, class Check>
void with_record_context(const Record& record, Check&& check) {
  // Only npu::Error is caught; other exceptions pass through without context. The text of the
  // record is built in the handler, so a successful check does not pay for it.
  try {
    check();
  } catch (const npu::Error&) {
    // The report is taken from the exception being handled, so this call has to stay inside the
    // catch block.
    throw npu_utils::ErrorReport::from_current().context(npu_utils::pretty_string(record));
  }
}

void rule(const op::LowLevelTuOps& k, const TensorMap&) {
  // The context is the whole list of units, not just the one that failed, and a unit that throws
  // ends the loop.
  with_record_context(k.inner, [&] {
    for (const TensorUnit& unit : k.inner) unit.verify();
  });
}

// The contraction's own check reports without an added layer.
void rule(const op::LowLevelTuContraction& k, const TensorMap&) { k.inner.verify(); }

void rule(const op::OstrelCommand& k, const TensorMap&) {
  // This alternative has to be refused before the visit, which does nothing for it and would let
  // it pass silently.
  if (std::holds_alternative<OstrelCommandRecord::StoVrf>(k.inner.command)) fail_report("not yet implemented");
  std::visit([](const auto& c) {
    // The visitor is compiled for every alternative of the variant. The constexpr condition drops
    // the body for StoVrf, so that type does not need a checkable inner record.
    if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, OstrelCommandRecord::StoVrf>) {
      with_record_context(c.inner, [&] { c.inner.verify(); });
    }
  }, k.inner.command);
}

void rule(const op::VantorinCommand& k, const TensorMap&) {
  // No alternative is singled out here, so each one must have an inner record with a verify method
  // for this line to compile.
  std::visit([](const auto& c) { with_record_context(c.inner, [&] { c.inner.verify(); }); }, k.inner.command);
}

}  // namespace npu_ir::verify_detail
