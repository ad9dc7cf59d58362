// Second-generation vector-register-file indexers and sequencer: widened projection, output
// shape, byte offset, the gather of operand data and the accessors over all read indexers.
#include "npu_ir/tu_ops/vantorin/vector_register_file.h"

#include <limits>
#include <string>

#include "checked.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;

namespace {

// The floating-point ALUs read half an access per broadcast element.
bool reads_half_access(VantorinIndexerAlu alu) {
  using A = VantorinIndexerAlu;
  return alu == A::FpFma || alu == A::FpFpu || alu == A::FpExp || alu == A::FpMul0 || alu == A::FpMul1;
}

// The sequencer's projection with the "tile_axis" and "broadcast_read" axes inserted.
nc::Projection widened(const VectorRegisterFileIndexer& ix, const npu_config::Config& config) {
  nc::Projection p = ix.sequencer.projection;
  for (std::size_t k = 0; k < ix.tile_axis_size.size(); ++k) {
    const TileAxisSize& t = ix.tile_axis_size[k];
    const std::uint64_t pos = panic_checked::add<std::uint64_t>(k, t.index);
    if (pos >= p.ndim())
      fail("tile axis position " + num(pos) + " is not below the " + num(p.ndim()) + " projection axes");
    p.insert_axis_at(pos, t.size, nc::AxisTag::from_label("tile_axis"));
  }
  if (ix.read_mode == IndexerReadMode::BroadcastRead) {
    const std::uint64_t w = config.ve_max_access_width;
    p.axes_mut().emplace_back(reads_half_access(ix.indexer_module) ? w / 2 : w, 0,
                              nc::AxisTag::from_label("broadcast_read"));
  }
  return p;
}

template <class T, class F>
T common(const std::vector<VectorRegisterFileIndexer>& ixs, F&& get, const char* empty_text, const char* differ_text) {
  if (ixs.empty()) fail(empty_text);
  T first = get(ixs.front());
  for (const auto& ix : ixs)
    if (!(get(ix) == first)) fail(differ_text);
  return first;
}

}  // namespace

std::uint16_t VectorRegisterFileIndexer::byte_offset() const {
  const std::int64_t base = sequencer.projection.base();
  const std::uint64_t size = element_type().size();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (base < 0 || static_cast<std::uint64_t>(base) > kMax)
    fail("base offset " + std::to_string(base) + " of the vector register file read does not fit 16 bits");
  if (size > kMax) fail("element size " + num(size) + " does not fit 16 bits");
  const std::uint64_t bytes = static_cast<std::uint64_t>(base) * size;
  if (bytes > kMax) fail("byte offset " + num(bytes) + " of the vector register file read does not fit 16 bits");
  return static_cast<std::uint16_t>(bytes);
}

nc::BufferShape VectorRegisterFileIndexer::output_shape(const npu_config::Config& config) const {
  const nc::Projection p = widened(*this, config);
  const std::uint64_t w = config.ve_max_access_width;
  if (w == 0) fail("ve_max_access_width should not be 0");
  const auto& axes = p.axes();
  const std::size_t n = axes.size();
  // The smallest innermost run whose size product divides by W becomes the tail.
  std::optional<std::size_t> tail_len;
  std::uint64_t product = 1;
  for (std::size_t k = 0; k <= n; ++k) {
    if (k > 0) product = panic_checked::mul<std::uint64_t>(product, axes[n - k].size);
    if (product % w == 0) {
      tail_len = k;
      break;
    }
  }
  if (!tail_len) fail("invalid output tail shape");
  nc::BufferShape out;
  out.partitioning_shape = sequencer.source_shape.partitioning_shape;
  for (std::size_t i = 0; i < n; ++i) {
    auto& part = i < n - *tail_len ? out.in_slice_shape : out.tail_shape;
    part.inner.emplace_back(axes[i].tag, axes[i].size);
  }
  out.tail_shape_alignment = w;
  out.check_partitioning_volume_with(config.num_slices);
  return out;
}

nc::BufferShape VectorRegisterFileIndexer::output_shape() const { return output_shape(npu_config::global_config()); }

nc::Tensor VectorRegisterFileIndexer::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  const nc::BufferShape out_shape = output_shape(config);
  const nc::ElementType& et = element_type();
  const std::uint64_t e = et.size();
  const std::uint64_t out_len = out_shape.byte_size(et);
  const std::uint64_t slices = config.num_slices;
  if (slices == 0) fail("num_slices should not be 0");
  if (input.len() % slices != 0) fail("input length " + num(input.len()) + " is not a multiple of num_slices " + num(slices));
  if (out_len % slices != 0) fail("output length " + num(out_len) + " is not a multiple of num_slices " + num(slices));
  const std::uint64_t s_in = input.len() / slices, s_out = out_len / slices;
  // B already starts at the indexer's byte offset, so the walk starts at 0.
  nc::Projection src = widened(*this, config);
  src.set_base(0);
  src.expand_elements(e);
  nc::Projection dst = nc::quorops::in_slice_strided_shape(out_shape);
  dst.expand_elements(e);
  if (src.volume() != dst.volume())
    fail("source walk of " + num(src.volume()) + " bytes != target walk of " + num(dst.volume()) + " bytes");
  std::vector<std::uint8_t> b(out_len, 0);
  auto in = input.as_bytes();
  for (std::uint64_t s = 0; s < slices; ++s) {
    nc::OffsetIter si(src), di(dst);
    while (auto so = si.next()) {
      const auto to = di.next();
      if (*so < 0 || !to || *to < 0) fail("negative offset in the vector register file walk");
      const auto from = static_cast<std::uint64_t>(*so), at = static_cast<std::uint64_t>(*to);
      if (from >= s_in) fail("source offset " + num(from) + " is beyond the slice of " + num(s_in) + " bytes");
      if (at >= s_out) fail("target offset " + num(at) + " is beyond the slice of " + num(s_out) + " bytes");
      b[s * s_out + at] = in[s * s_in + from];
    }
  }
  return nc::Tensor::create(nc::TensorShape(out_shape), et, nc::Storage::from_vec_u8(std::move(b)));
}

nc::Tensor VectorRegisterFileIndexer::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

void VectorRegisterFileIndexer::fmt_debug(npu_utils::Formatter& f) const {
  npu_utils::DebugStruct(f, "VectorRegisterFileIndexer")
      .field("sequencer", sequencer)
      .field_with("indexer_module", [&](npu_utils::Formatter& ff) { ff.write(npu_utils::enum_name(indexer_module)); })
      .field_with("read_mode", [&](npu_utils::Formatter& ff) { ff.write(npu_utils::enum_name(read_mode)); })
      .field("tile_axis_size", tile_axis_size)
      .finish();
}

std::vector<VectorRegisterFileIndexer> VectorRegisterFileSequencer::read_indexers() const {
  std::vector<VectorRegisterFileIndexer> out;
  for (const auto& entry : read_indexer)
    if (const auto* some = std::get_if<option_vector_register_file_indexer::Some>(&entry)) out.push_back(some->indexer);
  return out;
}

nc::BufferShape VectorRegisterFileSequencer::input_shape() const {
  return common<nc::BufferShape>(
      read_indexers(), [](const VectorRegisterFileIndexer& ix) { return ix.input_shape(); },
      "assertion failed: !input_shapes.is_empty()",
      "assertion failed: input_shapes.into_iter().all(|x| x == &input_shape)");
}

nc::BufferShape VectorRegisterFileSequencer::output_shape(const npu_config::Config& config) const {
  return common<nc::BufferShape>(
      read_indexers(), [&](const VectorRegisterFileIndexer& ix) { return ix.output_shape(config); },
      "assertion failed: !output_shapes.is_empty()",
      "assertion failed: output_shapes.into_iter().all(|x| x == output_shape)");
}

nc::BufferShape VectorRegisterFileSequencer::output_shape() const { return output_shape(npu_config::global_config()); }

nc::ElementType VectorRegisterFileSequencer::element_type() const {
  return common<nc::ElementType>(
      read_indexers(), [](const VectorRegisterFileIndexer& ix) { return ix.element_type(); },
      "assertion failed: !element_types.is_empty()",
      "assertion failed: element_types.into_iter().all(|x| x == &element_type)");
}

}  // namespace npu_ir::tu_ops::vantorin
