// Rules of the reductions, matrix products, table lookups, quantized softmax and normalizations.
#include <cmath>
#include <limits>

#include "npu_config/config.h"
#include "npu_ir/shape_from_dims.h"
#include "rules.h"

namespace npu_ir::verify_detail {

namespace {

// Builds the two output shapes a reduction may have and accepts the output only if it equals one
// of them: the reduced axes stay with size 1, or they are dropped. For input [2, 3, 4] with axis 1
// named, kept is [2, 1, 4] and squeezed is [2, 4]. With no axes named both lists equal the input
// sizes, so the output must repeat them.
template <class K>
void reduction_rule(const K& k, const TensorMap& t) {
  TensorShape reduced = get(t, k.input).shape();
  const std::vector<uint64_t> out = sizes_of(t, k.output);
  std::vector<uint64_t> kept = verify_detail::sizes(reduced);
  // Tracks which axes were reduced, because size 1 alone does not tell. For input [1, 3] reduced
  // over axis 1, kept is [1, 1], yet only the second entry may be dropped, giving [1].
  std::vector<bool> named(kept.size(), false);
  for (AxisIndex a : k.axes) {
    // The writes below index with this value, so the bound has to be checked first, and the code
    // counts on fail_report not returning.
    if (a.to_index() >= kept.size()) {
      fail_report("axis(" + a.to_string() + ") should be less than the number of dimensions");
    }
    // Naming the same axis twice is harmless, since both writes just repeat.
    kept[a.to_index()] = 1;
    named[a.to_index()] = true;
  }
  std::vector<uint64_t> squeezed;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!named[i]) squeezed.push_back(kept[i]);
  }
  if (out == kept || out == squeezed) return;
  fail_report("output shape sizes (" + sizes_text(out) + ") should be " + sizes_text(kept) + " or " + sizes_text(squeezed));
}

// Only the kind is looked at, so scale and zero point of the input do not matter here.
void input_type_condition(const ElementType& e) {
  if (e.kind() != ElementKind::Uint8 && e.kind() != ElementKind::Int8) {
    fail_report("input element type(" + et_short(e) + ") should be u8 or i8");
  }
}

// Softmax outputs: u8 with zero point 0 or i8 with -128, per-tensor scale at most 1/256.
void output_range_condition(const ElementType& e) {
  // Stays false for a wrong kind, for a type that is not per-tensor quantized and for parameters
  // that cannot be read, so these cases all end in the one report below. At scale 1/256 the
  // largest u8 value is 255 / 256, and the largest i8 value is (127 + 128) / 256, the same number;
  // a larger scale could pass 1.
  bool ok = false;
  if ((e.kind() == ElementKind::Uint8 || e.kind() == ElementKind::Int8) && e.is_per_tensor_quantized()) {
    try {
      const auto [scale, zero] = e.scale_and_zero_point();
      ok = scale <= 0.00390625 && zero == (e.kind() == ElementKind::Uint8 ? 0 : -128);
    } catch (const npu::Error&) {
      ok = false;
    }
  }
  if (!ok) fail_report("output element type(" + et_short(e) + ") should range from 0 to 1");
}

void table_size_condition(const TensorShape& table) {
  const uint64_t n = npu_config::Config::num_table_entries();
  // Compares the whole size list, so the table must have exactly one axis; [1, n] is refused
  // although it holds n entries.
  if (verify_detail::sizes(table) != std::vector<uint64_t>{n}) {
    fail_report("table shape(" + shape_display(table) + ") should be [" + std::to_string(n) + "]");
  }
}

void same_shape_condition(const TensorShape& in, const TensorShape& out) {
  if (!(in == out)) {
    fail_report("input shape(" + shape_display(in) + ") should be the same as output shape(" + shape_display(out) + ")");
  }
}

// Used by the low-level lookup and softmax rules, which call it after same_shape_condition. A
// shape of another layout is reported in debug form, since the layout is what the reader needs to
// see.
void lowered_layout_conditions(const TensorShape& in, const TensorShape& out, const TensorShape& table) {
  if (!in.is_lowered_activation() || !out.is_lowered_activation()) {
    fail_report("input shape(" + shape_debug(in) + ") & output shape(" + shape_debug(out) +
         ") should be lowered activation layout");
  }
  if (!table.is_lowered_table()) fail_report("table shape(" + shape_debug(table) + ") should be lowered table layout");
}

// Shared by the L1 and L2 rules. Dividing by either norm leaves values between -1 and 1, which is
// why the output element type has to suit that range.
template <class K>
void normalization_rule(const K& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_same_element_kind(t, k.input, k.output);
  if (k.axis == 0) fail_report("cannot compute l2normalization over batch axis");
  const ElementType& e = get(t, k.output).element_type();
  if (!unit_range_output_accepts(e)) fail_report("output element type(" + et_short(e) + ") should range from -1 to 1");
}

}  // namespace

// The four reductions share one rule because it depends only on the input, the output and the
// axes, not on how values are combined.
void rule(const op::Mean& k, const TensorMap& t) { reduction_rule(k, t); }
void rule(const op::ReduceL1& k, const TensorMap& t) { reduction_rule(k, t); }
void rule(const op::ReduceL2& k, const TensorMap& t) { reduction_rule(k, t); }
void rule(const op::ReduceSum& k, const TensorMap& t) { reduction_rule(k, t); }

// Treats the input as a matrix: the innermost axis is the width and all the others are flattened
// into the height. Input [2, 3, 8] has volume 48 and c = 8, so r = 6; the filter must then have
// width 8 and the output height 6. Output width, filter height and bias width must agree.
void rule(const op::FullyConnected& k, const TensorMap& t) {
  const TensorShape in = get(t, k.input).shape();
  const TensorShape filter_shape = get(t, k.filter).shape();
  const TensorShape bias_shape = get(t, k.bias).shape();
  const TensorShape out_shape = get(t, k.output).shape();
  if (in.ndim() == 0) fail_report("input of FullyConnected should have at least one axis");
  const uint64_t c = in.size_from_back(0);
  // Guards the division that follows.
  if (c == 0) fail_report("innermost size of the input of FullyConnected should not be 0");
  const uint64_t r = in.volume() / c;
  // Filter, bias and output are relabeled from their plain sizes, so the axis checks below do not
  // depend on the labels the tensors carried before.
  const TensorShape filter = try_from_dims(verify_detail::sizes(filter_shape));
  const TensorShape bias = try_from_dims(verify_detail::sizes(bias_shape));
  const TensorShape out = try_from_dims(verify_detail::sizes(out_shape));
  const npu_ir_common::AxisSet hw{npu_ir_common::Axis::Height, npu_ir_common::Axis::Width};
  if (!(filter.axes() == hw)) fail_report("filter shape(" + shape_display(filter) + ") should be HW");
  if (!(out.axes() == hw)) fail_report("output shape(" + shape_display(out) + ") should be HW");
  if (filter.width() != c) {
    fail_report("filter width(" + std::to_string(filter.width()) + ") should be input width(" + std::to_string(c) + ")");
  }
  if (r != out.height()) {
    fail_report("flattened input height(" + std::to_string(r) + ") should be output height(" +
         std::to_string(out.height()) + ")");
  }
  const uint64_t bw = bias.width();
  if (out.width() != filter.height() || filter.height() != bw) {
    fail_report("output width(" + std::to_string(out.width()) + "), filter height(" + std::to_string(filter.height()) +
         "), and bias width(" + std::to_string(bw) + ") should match");
  }
}

void rule(const op::MatMul& k, const TensorMap& t) {
  const std::vector<uint64_t> l = sizes_of(t, k.lhs);
  const std::vector<uint64_t> r = sizes_of(t, k.rhs);
  const std::vector<uint64_t> o = sizes_of(t, k.output);
  const npu_config::ArchitectureKind arch = npu_config::global_config().architecture_kind();
  // On these architectures the product must be expressible as a Conv2d: all rhs sizes before the
  // last two are 1, the first lhs size is a power of two, and neither rank exceeds 4.
  if (!npu_config::is_vantorin(arch)) {
    bool convertible = true;
    // Written as i + 2 < size because size - 2 would wrap around for an rhs of rank 0 or 1; the
    // rank check comes only later.
    for (size_t i = 0; i + 2 < r.size(); ++i) convertible = convertible && r[i] == 1;
    // The bit test is zero for powers of two: 8 & 7 = 0, but 6 & 5 = 4. Zero would pass it as
    // well, so it is excluded first, and the empty test protects l[0].
    convertible = convertible && !l.empty() && l[0] != 0 && (l[0] & (l[0] - 1)) == 0;
    convertible = convertible && l.size() <= 4 && r.size() <= 4;
    if (!convertible) {
      fail_report("Currently " + std::string(npu_config::debug_text(arch)) +
           " only supports MatMul that can be converted to Conv2d");
    }
  }
  // Must precede the next check, which reads r[r.size() - 2].
  if (l.size() < 2 || r.size() < 2 || o.size() < 2) fail_report("Rank of tensors should be >= 2");
  if (l.back() != r[r.size() - 2]) fail_report("Inner 2 dimensions should specify valid matrix multiplication dimensions");
  const auto expected = matmul_output_shape(l, r);
  if (!expected) fail_report("incompatible shapes: " + sizes_text(l) + ", " + sizes_text(r));
  // The whole list, rank included: an output of another rank is refused.
  if (o != *expected) {
    fail_report("output shape " + sizes_text(o) + " does not match matmul output shape " + sizes_text(*expected));
  }
}

// Derives the output shape [m, n] after the optional transposes, then checks bias and output
// against it.
void rule(const op::Gemm& k, const TensorMap& t) {
  verify_same_element_kind(t, k.lhs, k.rhs);
  verify_same_element_kind(t, k.lhs, k.output);
  const std::vector<uint64_t> l = sizes_of(t, k.lhs);
  const std::vector<uint64_t> r = sizes_of(t, k.rhs);
  const std::vector<uint64_t> b = sizes_of(t, k.bias);
  const std::vector<uint64_t> o = sizes_of(t, k.output);
  if (l.size() != 2 || r.size() != 2 || o.size() != 2) fail_report("Rank of lhs, rhs, output tensors should be 2");
  // The flag doubles as the index of the row axis. For lhs [3, 4] with trans_a, a = 1 gives m = 4
  // and k1 = 3; for rhs [5, 3] with trans_b, bb = 1 gives k2 = 3 and n = 5, so the output must be
  // [4, 5].
  const size_t a = k.trans_a ? 1 : 0;
  const size_t bb = k.trans_b ? 1 : 0;
  const uint64_t m = l[a], k1 = l[1 - a], k2 = r[bb], n = r[1 - bb];
  if (k1 != k2) {
    fail_report("transposed lhs(" + std::to_string(m) + ", " + std::to_string(k1) + ") and transposed rhs(" +
         std::to_string(k2) + ", " + std::to_string(n) + ") should be multiplicable");
  }
  const std::vector<uint64_t> mn = {m, n};
  // The target shape comes first and the bias second; swapping them would ask whether the output
  // broadcasts to the bias.
  if (!is_broadcastable_to(mn, b)) {
    fail_report("bias(" + sizes_text(b) + ") should be broadcastable to expected output(" + sizes_text(mn) + ")");
  }
  if (o != mn) fail_report("output(" + sizes_text(o) + ") should have expected shape(" + sizes_text(mn) + ")");
}

void rule(const op::AnnotateBias& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const std::vector<uint64_t> in = sizes_of(t, k.input);
  const std::vector<uint64_t> out = sizes_of(t, k.output);
  // The rank tests come first so that the comparison of three elements stays inside both lists.
  // Sizes after the third may differ: [1, 2, 3, 4] and [1, 2, 3, 8] pass.
  if (in.size() < 3 || out.size() < 3 || !std::equal(in.begin(), in.begin() + 3, out.begin())) {
    fail_report("invalid shape: input(" + sizes_text(in) + "), output shape(" + sizes_text(out) + ").");
  }
}

void rule(const op::TableLookup& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& table = get(t, k.table);
  const Tensor& out = get(t, k.output);
  input_type_condition(in.element_type());
  // Full element types are compared, not just kinds, since the output values are the table entries
  // themselves.
  if (!(table.element_type() == out.element_type())) {
    fail_report("table element type(" + et_short(table.element_type()) + ") should be the same as output element type(" +
         et_short(out.element_type()) + ")");
  }
  table_size_condition(table.shape());
  same_shape_condition(in.shape(), out.shape());
}

// Low-level form of the lookup: layouts are checked in place of the table's entry count.
void rule(const op::LowLevelTableLookup& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& table = get(t, k.table);
  const Tensor& out = get(t, k.output);
  input_type_condition(in.element_type());
  const ElementType& te = table.element_type();
  const ElementType& oe = out.element_type();
  // An i8 table may serve an i32 or f32 output; this matches the LowerTable rule, which requires
  // i8 when a table of those kinds is lowered.
  const bool widened = te.kind() == ElementKind::Int8 &&
                       (oe.kind() == ElementKind::Int32 || oe.kind() == ElementKind::Float32);
  if (!(te == oe) && !widened) {
    fail_report("table element type(" + et_short(te) + ") should be same as output element type(" + et_short(oe) +
         ") or i8 for i32/f32 outputs.");
  }
  same_shape_condition(in.shape(), out.shape());
  lowered_layout_conditions(in.shape(), out.shape(), table.shape());
}

void rule(const op::QuantizedSoftmax& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& table = get(t, k.table);
  const Tensor& out = get(t, k.output);
  output_range_condition(out.element_type());
  input_type_condition(in.element_type());
  table_size_condition(table.shape());
  same_shape_condition(in.shape(), out.shape());
}

// Same element type conditions as QuantizedSoftmax, but the table is judged by its lowered layout
// rather than its number of entries.
void rule(const op::LowLevelSoftmax& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const Tensor& table = get(t, k.table);
  output_range_condition(out.element_type());
  input_type_condition(in.element_type());
  same_shape_condition(in.shape(), out.shape());
  lowered_layout_conditions(in.shape(), out.shape(), table.shape());
}

void rule(const op::LowerTable& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const ElementKind ik = in.element_type().kind();
  // Tables of these kinds change to i8 when lowered, so comparing input and output types would
  // reject them; other tables must keep their type.
  if (ik == ElementKind::Float32 || ik == ElementKind::Int32) {
    if (out.element_type().kind() != ElementKind::Int8) {
      fail_report("output element type(" + et_short(out.element_type()) + ") should be i8 if input element type(" +
           et_short(in.element_type()) + ") is i32/f32");
    }
  } else {
    verify_same_type(t, k.input, k.output);
  }
  const npu_ir_common::LabeledShape& labeled = in.shape().as_labeled();
  if (!out.shape().is_lowered_table()) fail_report("output shape(" + shape_debug(out.shape()) + ") should be lowered");
  // The lowered table may be larger than its source, which leaves room for padding, but never
  // smaller: 10 entries fit an output volume of 16, not one of 8.
  if (out.shape().volume() < labeled.axis_size_map.volume()) {
    fail_report("output shape(" + shape_display(out.shape()) + ") should be greater than or equal to input shape(" +
         labeled.to_string() + ")");
  }
}

void rule(const op::L1Normalization& k, const TensorMap& t) { normalization_rule(k, t); }
void rule(const op::L2Normalization& k, const TensorMap& t) { normalization_rule(k, t); }

void rule(const op::LowLevelL2Normalization& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  if (!unit_range_output_accepts(out.element_type())) {
    fail_report("output element type(" + et_short(out.element_type()) + ") should range from -1 to 1");
  }
  // Equality is tested first so that a shape mismatch and a wrong layout get different messages.
  // The return inside is the only way to pass.
  if (in.shape() == out.shape()) {
    if (in.shape().is_lowered_activation() && out.shape().is_lowered_activation()) return;
    fail_report("input shape(" + shape_debug(in.shape()) + ") & output shape(" + shape_debug(out.shape()) +
         ") should be lowered activation layout.");
  }
  fail_report("input shape(" + shape_display(in.shape()) + ") should be the same as output shape(" +
       shape_display(out.shape()) + ")");
}

void rule(const op::LayerNormalization& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_same_element_kind(t, k.input, k.output);
  const std::vector<uint64_t> in = sizes_of(t, k.input);
  // Keeps the iterator offset below within the list, and means at least one axis is normalized.
  if (k.axis >= in.size()) {
    fail_report("axis(" + std::to_string(k.axis) + ") < input's ndim(" + std::to_string(in.size()) + ")");
  }
  // The sizes from axis to the end: input [2, 3, 4] with axis 1 gives [3, 4]. Scale and bias must
  // each be broadcastable to this part, not to the whole input.
  const std::vector<uint64_t> normalized(in.begin() + static_cast<std::ptrdiff_t>(k.axis), in.end());
  for (TensorIndex i : {k.scale, k.bias}) {
    const std::vector<uint64_t> s = sizes_of(t, i);
    if (!is_broadcastable_to(normalized, s)) {
      fail_report("Unable to broadcast tensor shape(" + sizes_text(s) + ") into normalized shape(" +
           sizes_text(normalized) + ")");
    }
  }
}

// Scale and bias hold one value for each index of axis 1, so for input [2, 3, 8, 8] both must be
// exactly [3]. No broadcasting is allowed, unlike in LayerNormalization, and [1, 3] is refused.
void rule(const op::InstanceNormalization& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_same_type(t, k.input, k.output);
  const std::vector<uint64_t> in = sizes_of(t, k.input);
  // Needed before in[1] is read.
  if (in.size() < 2) fail_report("input of InstanceNormalization should have at least two axes");
  const std::vector<uint64_t> c = {in[1]};
  const std::vector<uint64_t> scale = sizes_of(t, k.scale);
  if (scale != c) fail_report("the shape of `scale` tensor(" + sizes_text(scale) + ") must be " + sizes_text(c));
  const std::vector<uint64_t> bias = sizes_of(t, k.bias);
  if (bias != c) fail_report("the shape of `bias` tensor(" + sizes_text(bias) + ") must be " + sizes_text(c));
}

}  // namespace npu_ir::verify_detail
