// Feed-buffer arithmetic shared by both generations: fed row size, output projection, rules and the
// lane gather of the evaluation.
#include "feed_buffer_core.h"

#include <algorithm>
#include <array>
#include <string>

#include "checked.h"
#include "npu_alu/types.h"
#include "npu_utils/ndarray.h"
#include "opunit_support.h"

namespace npu_ir::tu_ops::detail {

namespace nc = npu_ir_common;
using nc::ElementKind;
using Loc = nc::AxisLocator;

namespace {

// The feed buffer's own failures name it first.
[[noreturn]] void fail_feed_buffer(const std::string& text) { npu::fail("feed buffer: " + text); }

void require_basics(const FeedSpec& s) {
  require_operation_unit_type("feed buffer", *s.element_type);
  if (s.operations.empty()) fail_feed_buffer("operations should not be empty");
  if (s.input_shape->tail_shape.inner.empty()) fail_feed_buffer("input shape should have a tail axis");
}

// Frame sizes and step as the projection needs them; returns F, the window count.
std::uint64_t window_count(const FeedSpec& s) {
  std::uint64_t f = 1;
  for (std::uint64_t fs : *s.frame_sizes) {
    if (fs == 0) fail_feed_buffer("frame sizes should not be 0");
    f = panic_checked::mul<std::uint64_t>(f, fs);
  }
  if (s.step == 0) fail_feed_buffer("step should not be 0");
  return f;
}

// The row length the windows need: max(fed_row_size, window_size + step * (F - 1)).
std::uint64_t needed_row(const FeedSpec& s, const npu_config::Config& config) {
  const std::uint64_t r = feed_fed_row_size(s, config);
  const std::uint64_t f = window_count(s);
  return std::max(r, panic_checked::add<std::uint64_t>(s.window_size, panic_checked::mul<std::uint64_t>(s.step, f - 1)));
}

bool uses_left_margin(const FeedSpec& s, const npu_config::Config& config) {
  return !s.first_generation_record && npu_config::is_vantorin(config.architecture_kind());
}

// The left margin u: the magnitude of the lowest shift on a second-generation configuration.
std::uint64_t left_margin(const FeedSpec& s, const npu_config::Config& config) {
  if (!uses_left_margin(s, config)) return 0;
  return static_cast<std::uint64_t>(-shift_range(*s.element_type, config).first);
}

// The shift axis o of the projection and its size (the lane count).
std::pair<std::size_t, std::uint64_t> shift_axis(const FeedSpec& s, const nc::ProjectionShape& p) {
  const std::size_t nd = p.ndim();
  std::size_t o;
  if (s.initial_shift_dim && !s.first_generation_record) {
    const std::uint64_t v = panic_checked::add<std::uint64_t>(*s.initial_shift_dim, p.partitioning_shape.ndim());
    if (v >= nd) fail_feed_buffer("initial_shift_dim " + std::to_string(*s.initial_shift_dim) + " names no axis of the output");
    o = v;
  } else {
    const std::uint64_t need = panic_checked::add<std::uint64_t>(2, feed_num_frame_and_tiling_axes(s));
    if (nd < need) fail_feed_buffer("the output has no axis left for the default shift axis");
    o = nd - need;
  }
  // The window axis is narrowed to the window itself; it cannot also carry the lanes.
  if (o + 1 == nd) fail_feed_buffer("the shift axis should not be the window axis");
  return {o, p.get_axis(o)->size};
}

// ---- the working tensor of the evaluation ----------------------------------------------------

// The input viewed logically: row-major elements of `unit` bytes over the input's axis sizes.
struct Rows {
  std::vector<std::uint64_t> dims;
  std::vector<std::uint8_t> data;
  std::uint64_t unit = 1;

  std::uint64_t row_len() const { return dims.back(); }
  // Rows counted from the outer sizes, so rows of length 0 still count.
  std::uint64_t rows() const {
    std::uint64_t n = 1;
    for (std::size_t i = 0; i + 1 < dims.size(); ++i) n = panic_checked::mul<std::uint64_t>(n, dims[i]);
    return n;
  }

  // Rebuilds every row as `before` copies of fill_before, the row's elements [0, keep), then
  // `after` copies of fill_after.
  void reshape_rows(std::uint64_t before, std::uint64_t keep, std::uint64_t after,
                    const std::vector<std::uint8_t>& fill_before, const std::vector<std::uint8_t>& fill_after) {
    const std::uint64_t n = rows(), len = row_len(), out_len = panic_checked::add<std::uint64_t>(panic_checked::add<std::uint64_t>(before, keep), after);
    std::vector<std::uint8_t> out;
    out.reserve(panic_checked::mul<std::uint64_t>(panic_checked::mul<std::uint64_t>(n, out_len), unit));
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t i = 0; i < before; ++i) out.insert(out.end(), fill_before.begin(), fill_before.end());
      auto first = data.begin() + static_cast<std::ptrdiff_t>(r * len * unit);
      out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(std::min(keep, len) * unit));
      for (std::uint64_t i = 0; i < after; ++i) out.insert(out.end(), fill_after.begin(), fill_after.end());
    }
    data = std::move(out);
    dims.back() = out_len;
  }
};

// One streamed element of a fill value, little-endian at the element's width in the rows.
std::vector<std::uint8_t> fill_element(std::uint64_t bits, std::uint64_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::uint64_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return out;
}

// The input elements in logical order (Int4 unpacked to one sign-extended value per byte when
// `unpack` is set).
Rows read_input(const nc::Buffer& input, const nc::BufferShape& shape, const nc::ElementType& et, bool unpack) {
  Rows x;
  const nc::StrideLayout layout = shape.stride_shape();
  x.dims = layout.dims;
  auto bytes = input.as_bytes();
  if (unpack) {
    for_each_layout_offset(layout, [&](std::uint64_t e) {
      const std::uint8_t b = bytes[e / 2];
      x.data.push_back((e % 2 == 0 ? npu_alu::i4::from_low_nibble(b) : npu_alu::i4::from_high_nibble(b)).to_byte());
    });
  } else {
    x.unit = et.size();
    for_each_layout_offset(layout, [&](std::uint64_t e) {
      x.data.insert(x.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(e * x.unit),
                    bytes.begin() + static_cast<std::ptrdiff_t>((e + 1) * x.unit));
    });
  }
  return x;
}

// Block transpose of the rows: the first tail axis read as [t0 / (k c), c, k], the last two axes of
// the whole shape exchanged.
void block_transpose(Rows& x, const nc::BufferShape& input_shape, const nc::ElementType& et,
                     const npu_config::Config& config) {
  const ElementKind kind = et.kind();
  const std::uint64_t c = (kind == ElementKind::Int8 || kind == ElementKind::Bfloat16) ? 2 : 4;
  const std::uint64_t k = mac_width_elements(et, config) / c / 2;
  if (k == 0) fail_feed_buffer("the MAC width is too small for the input transpose");
  const std::size_t tail_at = input_shape.partitioning_shape.ndim() + input_shape.in_slice_shape.ndim();
  nc::TaggedShape tail = input_shape.tail_shape;
  for (std::size_t i = 0; i < tail.inner.size(); ++i) tail.inner[i].size = x.dims[tail_at + i];
  tail.split(0, k);
  tail.split(0, c);
  std::vector<std::uint64_t> split(x.dims.begin(), x.dims.begin() + static_cast<std::ptrdiff_t>(tail_at));
  for (const auto& e : tail.inner) split.push_back(e.size);
  const std::size_t nd = split.size();
  std::vector<std::uint64_t> strides(nd);
  std::uint64_t acc = 1;
  for (std::size_t i = nd; i-- > 0;) strides[i] = acc, acc *= split[i];
  std::vector<std::uint64_t> dims = split, perm_strides = strides;
  std::swap(dims[nd - 1], dims[nd - 2]);
  std::swap(perm_strides[nd - 1], perm_strides[nd - 2]);
  std::vector<std::uint8_t> out;
  out.reserve(x.data.size());
  for_each_layout_offset(nc::StrideLayout{dims, perm_strides}, [&](std::uint64_t e) {
    out.insert(out.end(), x.data.begin() + static_cast<std::ptrdiff_t>(e * x.unit),
               x.data.begin() + static_cast<std::ptrdiff_t>((e + 1) * x.unit));
  });
  x.data = std::move(out);
}

}  // namespace

std::uint64_t feed_fed_row_size(const FeedSpec& s, const npu_config::Config& config) {
  require_basics(s);
  const std::uint64_t t = s.input_shape->aligned_tail_volume();
  const std::uint64_t w_shift = shift_register_width_elements(*s.element_type, config);
  auto apply = [&](const FeedSpec::Op& op) {
    if (!op.slice) return std::min(panic_checked::add<std::uint64_t>(t, op.value), w_shift);
    if (op.value > t)
      fail_feed_buffer("slice offset " + std::to_string(op.value) + " exceeds the row of " + std::to_string(t) + " elements");
    return t - op.value;
  };
  if (s.first_generation_record || npu_config::is_ostrel_like(config.architecture_kind()))
    return apply(s.operations.front());
  std::uint64_t r = 0;
  for (const auto& op : s.operations) r = std::max(r, apply(op));
  return r;
}

nc::ProjectionShape feed_output_projection(const FeedSpec& s, const npu_config::Config& config) {
  const std::uint64_t n = needed_row(s, config);
  const std::uint64_t f = window_count(s);
  if (s.input_shape->tail_shape_alignment == 0) fail_feed_buffer("input tail_shape_alignment should not be 0");
  nc::BufferShape b = *s.input_shape;
  b.tail_shape.inner.back().size = n;
  nc::ProjectionShape p = nc::quorops::dense_projection_shape(b);
  p.tail_shape.window_axis(Loc(Loc::Last{}), s.window_size);
  p.tail_shape.step_axis(Loc(Loc::FromLast{1}), s.step);
  p.tail_shape.slice_axis(Loc(Loc::FromLast{1}), 0, f);
  auto& tail = p.tail_shape.axes_mut();
  p.in_slice_shape.axes_mut().push_back(tail.front());
  tail.erase(tail.begin());
  std::uint64_t k = 0;
  for (auto it = s.frame_sizes->rbegin(); it != s.frame_sizes->rend(); ++it, ++k) {
    const auto& in = p.in_slice_shape.axes();
    if (k >= in.size() || in[in.size() - 1 - k].size == *it) break;
    p.in_slice_shape.split_axis(Loc(Loc::FromLast{k}), *it);
  }
  for (std::uint64_t t : *s.tilings) p.in_slice_shape.axes_mut().emplace_back(t, 0, nc::AxisTag());
  p.tail_shape_alignment = mac_width_elements(*s.element_type, config);
  return p;
}

std::uint8_t feed_num_frame_and_tiling_axes(const FeedSpec& s) {
  const std::uint64_t a = s.frame_sizes->size(), b = s.tilings->size();
  if (a > 255 || b > 255 || a + b > 255)
    fail_feed_buffer("frame sizes (" + std::to_string(a) + ") and tilings (" + std::to_string(b) + ") exceed 255 axes");
  return static_cast<std::uint8_t>(a + b);
}

std::uint8_t feed_flits_per_row(const FeedSpec& s, const npu_config::Config& config) {
  const std::uint64_t t = s.input_shape->aligned_tail_volume();
  const std::uint64_t bytes = s.element_type->bytes_for_elements(t);
  const std::uint64_t word = config.sram_access_width;
  if (word == 0 || bytes % word != 0)
    fail_feed_buffer("a row of " + std::to_string(bytes) + " bytes is no whole number of SRAM words");
  const std::uint64_t per_flit = panic_checked::mul<std::uint64_t>(config.fetch_network_width / word, s.num_channels);
  if (per_flit == 0) fail_feed_buffer("a fetch-network flit holds no SRAM word");
  const std::uint64_t flits = bytes / word / per_flit + (bytes / word % per_flit != 0 ? 1 : 0);
  if (flits >= 256) fail_feed_buffer(std::to_string(flits) + " flits per row exceed 255");
  return static_cast<std::uint8_t>(flits);
}

void feed_verify(const FeedSpec& s, const npu_config::Config& config) {
  const nc::ProjectionShape p = feed_output_projection(s, config);
  if (s.window_size == 0) fail_feed_buffer("window_size should not be 0");
  if (!s.first_generation_record && s.num_channels == 0) fail_feed_buffer("num_channels should not be 0");
  if (s.first_generation_record || !s.initial_shift_dim) feed_num_frame_and_tiling_axes(s);
  const auto [o, lanes] = shift_axis(s, p);
  const std::uint64_t u = left_margin(s, config);
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(lanes, s.operations.size()); ++i) {
    const FeedSpec::Op& op = s.operations[i];
    if (!op.slice && op.value > u)
      fail_feed_buffer("ZeroPadLeft amount " + std::to_string(op.value) + " exceeds the left margin of " + std::to_string(u));
  }
}

nc::Tensor feed_calculate(const FeedSpec& s, const nc::Buffer& input, const npu_config::Config& config) {
  feed_verify(s, config);
  const nc::ProjectionShape p = feed_output_projection(s, config);
  const nc::BufferShape& in_shape = *s.input_shape;
  const nc::ElementType& et = *s.element_type;
  const ElementKind kind = et.kind();

  // The input must be exactly the bytes of its shape.
  nc::Tensor checked;
  checked.set_shape(nc::TensorShape(in_shape));
  checked.set_element_type(et);
  checked.set_buffer(input);
  const std::uint64_t in_len = in_shape.byte_size(et);
  if (input.len() != in_len)
    fail_feed_buffer("input of " + std::to_string(input.len()) + " B != " + std::to_string(in_len) + " B of its shape");
  if (kind == ElementKind::Int4 && s.first_generation_record)
    throw npu::Error(nc::invalid_type_reference(nc::ElementTraits<npu_alu::i4>::name, et));

  Rows x = read_input(input, in_shape, et, kind == ElementKind::Int4);
  const std::vector<std::uint8_t> lowest = fill_element(nc::lowest_fill_bits(kind), x.unit),
                                  zero = fill_element(nc::zero_fill_bits(et), x.unit);

  // Whole fetch-network words, filled with the lowest value, then no more than the shift register.
  const std::uint64_t e = panic_checked::mul<std::uint64_t>(elements_per_bytes(config.fetch_network_width, et.bit_width()),
                              s.first_generation_record ? 1 : s.num_channels);
  if (e == 0) fail_feed_buffer("a fetch-network word holds no element");
  const std::uint64_t len = x.row_len(), words = npu_utils::align_up(len, e);
  x.reshape_rows(0, len, words - len, lowest, lowest);
  const std::uint64_t w_shift = shift_register_width_elements(et, config);
  if (x.row_len() > w_shift) x.reshape_rows(0, w_shift, 0, zero, zero);

  if (s.input_transpose && !s.first_generation_record) block_transpose(x, in_shape, et, config);

  const std::uint64_t u = left_margin(s, config);
  std::uint64_t maxoff = 0;
  for (const auto& op : s.operations)
    if (op.slice) maxoff = std::max(maxoff, op.value);
  const std::uint64_t n = needed_row(s, config), cur = x.row_len();
  x.reshape_rows(u, cur, panic_checked::add<std::uint64_t>(n > cur ? n - cur : 0, maxoff), zero, zero);
  const std::uint64_t alignment = in_shape.tail_shape_alignment;
  const std::uint64_t row_x = npu_utils::align_up(x.row_len(), alignment);
  x.reshape_rows(0, x.row_len(), row_x - x.row_len(), zero, zero);

  // X's buffer in its own layout: the input shape with rows of row_x elements.
  nc::BufferShape x_shape = in_shape;
  x_shape.tail_shape.inner.back().size = row_x;
  const std::uint64_t unit = x.unit;
  const std::uint64_t x_elements = x_shape.buffer_volume();
  std::vector<std::uint8_t> xb(panic_checked::mul<std::uint64_t>(x_elements, unit), 0);
  {
    std::uint64_t i = 0;
    for_each_layout_offset(x_shape.stride_shape(), [&](std::uint64_t off) {
      std::copy_n(x.data.begin() + static_cast<std::ptrdiff_t>(i * unit), unit,
                  xb.begin() + static_cast<std::ptrdiff_t>(off * unit));
      ++i;
    });
  }

  const auto [o, lanes] = shift_axis(s, p);
  const nc::BufferShape out_shape = p.to_buffer_shape();
  std::vector<std::uint8_t> yb(panic_checked::mul<std::uint64_t>(out_shape.buffer_volume(), unit), 0);

  // The source walk over X, its row strides rescaled from rows of A to rows of row_x elements.
  nc::Projection src = p.to_strided_shape();
  src.align_axis(Loc(Loc::Last{}), row_x);
  const auto a = static_cast<std::int64_t>(npu_utils::align_up(n, alignment));
  for (auto& axis : src.axes_mut())
    if (axis.stride % a == 0)
      axis.stride = npu_utils::panic_checked::mul(axis.stride / a, npu_utils::panic_checked::to_i64(row_x));
  const nc::Projection dst = nc::quorops::dense_projection_shape(out_shape).to_strided_shape();
  const std::uint64_t w = s.window_size;

  for (std::uint64_t i = 0; i < lanes; ++i) {
    const FeedSpec::Op& op = s.operations[i % s.operations.size()];
    nc::Projection d = src, y = dst;
    d.slice_axis(Loc(std::uint64_t{o}), i, i + 1);
    y.slice_axis(Loc(std::uint64_t{o}), i, i + 1);
    const std::uint64_t l = op.slice ? u + op.value : u - op.value;  // amount <= u was checked
    d.slice_axis(Loc(Loc::Last{}), l, l + w);
    nc::OffsetIter di(d), yi(y);
    while (auto from = di.next()) {
      const std::int64_t to = *yi.next();
      if (*from < 0 || static_cast<std::uint64_t>(*from) >= x_elements) continue;
      std::copy_n(xb.begin() + static_cast<std::ptrdiff_t>(*from * static_cast<std::int64_t>(unit)), unit,
                  yb.begin() + static_cast<std::ptrdiff_t>(to * static_cast<std::int64_t>(unit)));
    }
  }

  nc::Buffer out = kind == ElementKind::Int4
                       ? nc::Buffer::pack_int4(std::span<const std::int8_t>(
                             reinterpret_cast<const std::int8_t*>(yb.data()), yb.size()))
                       : nc::Storage::from_vec_u8(std::move(yb));
  return nc::Tensor::create(nc::TensorShape(out_shape), et, std::move(out));
}

}  // namespace npu_ir::tu_ops::detail
