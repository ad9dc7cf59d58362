// Tensor-register-file sequencers of both generations: filter-stream type and layout, debug text and
// the gather of the register file into MAC-width vectors per MAC row.
#include "npu_ir/tu_ops/ostrel/tensor_register_file_sequencer.h"
#include "npu_ir/tu_ops/vantorin/tensor_register_file_sequencer.h"

#include <string>

#include "checked.h"
#include "npu_utils/ndarray.h"
#include "opunit_support.h"

namespace npu_ir::tu_ops {

namespace nc = npu_ir_common;
using nc::ElementKind;

namespace {

// Source elements held by `bytes` bytes of the register file.
std::uint64_t source_elements(const nc::ElementType& et, std::uint64_t bytes) {
  return detail::elements_per_bytes(bytes, et.bit_width());
}

// Inserts the MAC-row axis (stride r) just outside the tail that starts at t.
void insert_row_axis(nc::Projection& view, std::size_t t, std::uint64_t mac_rows, std::uint64_t r) {
  // Axes from t on move one place inwards, so t must be counted on the axes as they were before
  // this insertion.
  auto& axes = view.axes_mut();
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(t),
              nc::AxisDesc(mac_rows, npu_utils::panic_checked::to_i64(r), nc::AxisTag()));
}

// Both calculate functions divide the register file size by mac_rows, so this check has to come
// before that division.
void require_mac_rows(std::uint64_t mac_rows) {
  if (mac_rows == 0) throw npu::Error("mac_rows should not be 0");
}

// The register file unpacked to one sign-extended 4-bit value per byte, low nibble first.
std::vector<std::uint8_t> unpack_nibbles(const nc::Buffer& buffer) {
  // Element i of the packed file ends up in byte i, so a projection counted in 4-bit elements can
  // address the result directly. The byte 0x2F becomes 0xFF (-1) followed by 0x02.
  std::vector<std::uint8_t> out;
  out.reserve(buffer.len() * 2);
  for (std::uint8_t b : buffer.as_bytes()) {
    const auto [low, high] = nc::unpack_int4_byte(b);
    out.push_back(low.to_byte());
    out.push_back(high.to_byte());
  }
  return out;
}

// Shared by both generations, which need to offer the sequencer, mac_rows and output_shape() under
// the same names. The shape is computed on each call and can throw, so it is passed as a callable.
template <class Seq>
void debug_sequencer_stage(npu_utils::Formatter& f, const Seq& s) {
  f.debug_struct("TensorRegisterFileSequencer")
      .field("sequencer", s.sequencer)
      .field_with("output_shape", detail::debug_or_error([&] { return s.output_shape(); }))
      .field("mac_rows", s.mac_rows)
      .finish();
}

}  // namespace

// ---- second generation ------------------------------------------------------------------------

namespace vantorin {

namespace {
// In this mode one source element turns into two output values. source_view and the offsets in
// calculate both depend on this test, so that they count in the same unit.
bool widens_double_int4(const TensorRegisterFileSequencer& s) {
  return s.int4_to_int8 && s.sequencer.element_type.kind() == ElementKind::DoubleInt4;
}
}  // namespace

nc::ElementType TensorRegisterFileSequencer::output_element_type() const {
  const nc::ElementType& src = sequencer.element_type;
  detail::require_operation_unit_type("tensor register file sequencer", src);
  const ElementKind kind = src.kind();
  // The integer kinds get a newly built type instead of a copy of the source type. With
  // int4_to_int8 set, both 4-bit kinds are caught here and do not reach the tests below.
  if (kind == ElementKind::Int8 || (int4_to_int8 && (kind == ElementKind::Int4 || kind == ElementKind::DoubleInt4)))
    return nc::ElementType::new_int8(0, 1.0);
  if (kind == ElementKind::Int4) return nc::ElementType::new_int4(0, 1.0);
  if (kind == ElementKind::DoubleInt4) return nc::ElementType::new_double_int4(0, 1.0);
  return src;  // the floating-point kinds stream as they are
}

// The source projection in units of gathered values. When a DoubleInt4 is widened the unit becomes
// the nibble, so strides and base double and a new innermost axis of size 2 visits both halves.
// Base 3 and stride 4 become 6 and 8, and the first two reads are values 6 and 7, the halves of
// element 3.
nc::Projection TensorRegisterFileSequencer::source_view() const {
  nc::Projection view = sequencer.projection;
  if (widens_double_int4(*this)) {
    view.scale_strides(2);
    view.axes_mut().emplace_back(2, 1, nc::AxisTag::from_label("type"));
    view.set_base(npu_utils::panic_checked::mul(view.base(), std::int64_t{2}));
  }
  return view;
}

// Works on a newly built view, so a base shift or an inserted row axis in calculate does not
// change the result.
std::size_t TensorRegisterFileSequencer::tail_start(const npu_config::Config& config) const {
  const std::uint64_t w = detail::mac_width_elements(output_element_type(), config);
  return detail::mac_tail_start(source_view().axes(), w);
}
std::size_t TensorRegisterFileSequencer::tail_start() const { return tail_start(npu_config::global_config()); }

nc::BufferShape TensorRegisterFileSequencer::output_shape(const npu_config::Config& config) const {
  const std::uint64_t w = detail::mac_width_elements(output_element_type(), config);
  nc::Projection view = source_view();
  // Same view and width as in tail_start. The two must agree, since calculate inserts the row axis
  // at the position this layout was built for.
  const std::size_t t = detail::mac_tail_start(view.axes(), w);
  return detail::filter_stream_shape(sequencer.source_shape.partitioning_shape, view.axes(), t, w, mac_rows, config);
}
nc::BufferShape TensorRegisterFileSequencer::output_shape() const { return output_shape(npu_config::global_config()); }

// Fixes the output layout first, then adjusts a copy of the source view (half of the file, row
// axis), and at last gathers along both views. The layout takes mac_rows as its own argument, so
// the row axis is missing from source_view and has to be inserted here.
nc::Tensor TensorRegisterFileSequencer::calculate(const nc::Buffer& register_file,
                                                  const npu_config::Config& config) const {
  nc::BufferShape shape = output_shape(config);
  nc::ElementType out_type = output_element_type();
  nc::Projection view = source_view();
  const nc::ElementType& src_type = sequencer.element_type;
  const std::uint64_t nibble_factor = widens_double_int4(*this) ? 2 : 1;
  // Reading the second half moves the start of the walk by the number of values in half the file.
  // With 4096 bytes that is 2048 for Int8 and 4096 for Int4.
  if (reg_read_mode == RegAccessMode::SecondHalf) {
    const std::uint64_t h = panic_checked::mul<std::uint64_t>(source_elements(src_type, config.register_file_size / 2), nibble_factor);
    view.shift_base(npu_utils::panic_checked::to_i64(h));
  }
  require_mac_rows(mac_rows);
  // Each MAC row reads its own equal share of the file. With 1024 bytes and 4 rows a share is 256
  // bytes, so rows start 256 values apart for Int8 and 512 for Int4. The factor keeps this stride
  // in the unit of the view.
  const std::uint64_t r = panic_checked::mul<std::uint64_t>(source_elements(src_type, config.register_file_size / mac_rows), nibble_factor);
  insert_row_axis(view, tail_start(config), mac_rows, r);
  const nc::Projection out_view = nc::quorops::in_slice_strided_shape(shape);

  const ElementKind kind = src_type.kind();
  // Int4 is unpacked even when the output stays Int4, because the gather moves whole bytes. A
  // DoubleInt4 that is not widened moves as one byte holding both halves.
  const bool unpacked = kind == ElementKind::Int4 || (kind == ElementKind::DoubleInt4 && int4_to_int8);
  std::vector<std::uint8_t> nibbles;
  if (unpacked) nibbles = unpack_nibbles(register_file);
  // The span may point into nibbles, so that vector has to live until the gather is done.
  std::span<const std::uint8_t> src = unpacked ? std::span<const std::uint8_t>(nibbles) : register_file.as_bytes();
  // Bytes moved per value; the view's strides and base count values, not bytes.
  const std::uint64_t unit = kind == ElementKind::Bfloat16 ? 2 : 1;

  nc::Buffer out;
  if (kind == ElementKind::Int4 && !int4_to_int8) {
    // Gather one value per byte, then pack two per byte, the first value in the low nibble.
    const nc::ElementType decoded = nc::ElementType::new_int4_decoded(0, 1.0);
    // The decoded type serves to size this scratch buffer at one byte per value; the returned
    // tensor still carries out_type.
    nc::Buffer values = nc::Buffer::allocate(shape.byte_size(decoded));
    detail::gather_slices(src, values.as_bytes_mut(), unit, view, out_view, config.num_slices);
    auto bytes = values.as_bytes();
    out = nc::Buffer::pack_int4(
        std::span<const std::int8_t>(reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()));
  } else {
    out = nc::Buffer::allocate(shape.byte_size(out_type));
    // Widening to Int8 needs no conversion step, as the unpacked nibbles are already sign-extended
    // bytes.
    detail::gather_slices(src, out.as_bytes_mut(), unit, view, out_view, config.num_slices);
  }
  // Shape and type are moved from here, so every size has to be taken from them earlier.
  return nc::Tensor::create(std::move(shape), std::move(out_type), std::move(out));
}

nc::Tensor TensorRegisterFileSequencer::calculate(const nc::Buffer& register_file) const {
  return calculate(register_file, npu_config::global_config());
}

void TensorRegisterFileSequencer::fmt_debug(npu_utils::Formatter& f) const { debug_sequencer_stage(f, *this); }

}  // namespace vantorin

// ---- first generation -------------------------------------------------------------------------

namespace ostrel {

// The result is Int8 whatever the source type is, so the MAC width below is used as configured,
// without conversion to another element type.
nc::ElementType TensorRegisterFileSequencer::output_element_type() const { return nc::ElementType::new_int8(0, 1.0); }

std::size_t TensorRegisterFileSequencer::tail_start(const npu_config::Config& config) const {
  return detail::mac_tail_start(sequencer.projection.axes(), config.mac_width);
}
std::size_t TensorRegisterFileSequencer::tail_start() const { return tail_start(npu_config::global_config()); }

// The stored projection is used as it stands: this generation has no widening and so no rescaled
// view.
nc::BufferShape TensorRegisterFileSequencer::output_shape(const npu_config::Config& config) const {
  const auto& axes = sequencer.projection.axes();
  return detail::filter_stream_shape(sequencer.source_shape.partitioning_shape, axes,
                                     detail::mac_tail_start(axes, config.mac_width), config.mac_width, mac_rows,
                                     config);
}
nc::BufferShape TensorRegisterFileSequencer::output_shape() const { return output_shape(npu_config::global_config()); }

nc::Tensor TensorRegisterFileSequencer::calculate(const nc::Buffer& register_file,
                                                  const npu_config::Config& config) const {
  nc::BufferShape shape = output_shape(config);
  nc::Buffer out = nc::Buffer::allocate(shape.byte_size(output_element_type()));
  nc::Projection view = sequencer.projection;
  require_mac_rows(mac_rows);
  // The row stride counts elements of the source type, while the copy below is byte-wise.
  const std::uint64_t r = source_elements(sequencer.element_type, config.register_file_size / mac_rows);
  // tail_start reads the stored projection, not the local copy, so it gives the position that
  // output_shape used.
  insert_row_axis(view, tail_start(config), mac_rows, r);
  // The unit is one byte, matching the Int8 output; the row axis exists in the local view and not
  // in the stored projection.
  detail::gather_slices(register_file.as_bytes(), out.as_bytes_mut(), 1, view,
                        nc::quorops::in_slice_strided_shape(shape), config.num_slices);
  return nc::Tensor::create(std::move(shape), output_element_type(), std::move(out));
}

nc::Tensor TensorRegisterFileSequencer::calculate(const nc::Buffer& register_file) const {
  return calculate(register_file, npu_config::global_config());
}

void TensorRegisterFileSequencer::fmt_debug(npu_utils::Formatter& f) const { debug_sequencer_stage(f, *this); }

}  // namespace ostrel

}  // namespace npu_ir::tu_ops
