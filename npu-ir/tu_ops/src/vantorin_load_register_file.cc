// Second-generation register-file loads and fetch unit: write rules, derived shape, debug texts and
// mirror conversions.
#include "npu_ir/tu_ops/vantorin/load_register_file.h"

#include <algorithm>
#include <limits>
#include <string>

#include "checked.h"
#include "npu_ir/tu_ops/proxy.h"
#include "load_rules.h"
#include "npu_ir_common/shape_register_file.h"
#include "proxy_support.h"
#include "register_rows.h"
#include "stage_bounds.h"
#include "npu_utils/checked.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;
using detail::convert_field;
using npu_utils::ProxyError;

namespace {
// Hands the value back so that a divisor can be checked where it is read; the name only serves the
// message.
std::uint64_t nonzero(std::uint64_t v, const char* name) {
  if (v == 0) fail(std::string(name) + " should not be 0");
  return v;
}
}  // namespace

// The number is checked before the cast, because static_cast would turn any integer into an enum
// value without complaint.
RegisterFileType register_file_type_from_proxy(std::int32_t number) {
  if (!detail::enum_number_ok(number, 2)) throw ProxyError::invalid_ident(std::string(kRegisterFileTypePath));
  return static_cast<RegisterFileType>(number);
}

// The number is where the write would end, not its length: offset 4096 with size 8192 reports
// 12288. A type of its own lets callers tell lack of room from a broken alignment rule.
InsufficientRegisterFile::InsufficientRegisterFile(std::uint64_t required)
    : npu::Error("insufficient register file: required " + num(required)), required_(required) {}

void InsufficientRegisterFile::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("InsufficientRegisterFile").field("required", required_).finish();
}

// The two register-file types differ in offset step, capacity and flit rule; the size and
// alignment rules at the end hold for both. The first broken rule is the one reported.
void WriteToRegisterFile::verify(const npu_config::Config& config) const {
  // rf_offset + rf_size past 64 bits needs more than any register file holds.
  const std::uint64_t end = npu_utils::saturating_add<std::uint64_t>(rf_offset, rf_size);
  if (register_file_type == RegisterFileType::TensorRegisterFile) {
    // Tensor-register-file offsets move in steps of mac_width, and the capacity is already in
    // bytes.
    const std::uint64_t mac = nonzero(config.mac_width, "mac_width");
    if (rf_offset % mac != 0) fail("rf_offset " + num(rf_offset) + " % mac_width " + num(mac) + " == 0");
    if (end > config.register_file_size) throw InsufficientRegisterFile(end);
    // Valid flits are a part of the period, so 3 of 4 passes and 5 of 4 fails. Equal counts mean
    // that no flit is skipped.
    if (write_valid_flits_per_period > write_flits_per_period)
      fail("write_valid_flits_per_period " + num(write_valid_flits_per_period) + " <= write_flits_per_period " +
           num(write_flits_per_period));
  } else {
    // The vector sizes in the configuration are multiplied by 4 to compare with byte offsets,
    // after widening so the product is computed in 64 bits. An access width of 8 gives steps of 32
    // bytes: offset 64 passes, 48 does not.
    const std::uint64_t width = nonzero(std::uint64_t{config.ve_max_access_width} * 4, "ve_processing_width");
    if (rf_offset % width != 0) fail("rf_offset " + num(rf_offset) + " % ve_processing_width " + num(width) + " == 0");
    if (end > std::uint64_t{config.ve_register_file_size} * 4) throw InsufficientRegisterFile(end);
  }
  const std::uint64_t fnw = nonzero(config.fetch_network_width, "fetch_network_width");
  if (rf_size % fnw != 0) fail("rf_size " + num(rf_size) + " % fetch_network_width " + num(fnw) + " == 0");
  // Only the zero check is wanted here, so the returned value is dropped.
  nonzero(config.sram_access_width, "sram_access_width");
  // The source tail must be aligned to exactly one fetch width, counted in elements: 32 bytes
  // means 32 for an 8-bit type and 16 for a 16-bit one. A multiple of that is refused as well.
  const std::uint64_t rf_alignment = detail::elements_per_bytes(config.fetch_width_floor(), element_type.bit_width());
  if (source_shape.tail_shape_alignment != rf_alignment)
    fail("invalid tail shape alignment: input_shape.tail_shape_alignment() (" + num(source_shape.tail_shape_alignment) +
         ") != rf_alignment (" + num(rf_alignment) + ")");
}

void WriteToRegisterFile::verify() const { verify(npu_config::global_config()); }

// Counts how many of n fetched bytes are kept when each period of flits starts with the valid ones
// and the rest are skipped. Bytes that do not fill a whole flit are not counted.
std::uint64_t WriteToRegisterFile::valid_bytes(std::uint64_t n, const npu_config::Config& config) const {
  nonzero(config.sram_access_width, "sram_access_width");
  const std::uint64_t fetch = nonzero(config.fetch_width_floor(), "fetch width");
  const std::uint64_t period = nonzero(write_flits_per_period, "write_flits_per_period");
  const std::uint64_t flits = n / fetch, valid = write_valid_flits_per_period;
  // With a fetch width of 32, a period of 4 and 3 valid flits, 320 bytes are 10 flits: 2 whole
  // periods keep 6, the 2 left over are both valid, and the result is 8 flits or 256 bytes.
  const std::uint64_t whole = flits / period, rest = flits % period;
  return panic_checked::mul<std::uint64_t>(panic_checked::add<std::uint64_t>(panic_checked::mul<std::uint64_t>(whole, valid), std::min(valid, rest)), fetch);
}

// Keeps the partitioning of the source and replaces the rest by one axis with a default tag, since
// the skipped flits break up the original axes. The sizes come from rf_size and the flit pattern,
// not from the source tail.
nc::BufferShape WriteToRegisterFile::output_shape(const npu_config::Config& config) const {
  const std::uint64_t esize = nonzero(element_type.size(), "element size");
  const std::uint64_t valid = valid_bytes(rf_size, config);
  const std::uint64_t fetch = config.fetch_width_floor();
  // Both values are divided by the element size below, and a remainder would be lost without
  // notice.
  if (valid % esize != 0 || fetch % esize != 0)
    fail("valid bytes " + num(valid) + " and fetch width " + num(fetch) + " should be whole elements of " +
         num(esize) + " bytes");
  nc::BufferShape b;
  b.partitioning_shape = source_shape.partitioning_shape;
  // For 256 valid bytes, a fetch width of 32 and 2-byte elements, the axis has 128 elements and
  // the alignment is 16.
  b.tail_shape.inner.emplace_back(nc::AxisTag(), valid / esize);
  b.tail_shape_alignment = fetch / esize;
  b.check_partitioning_volume_with(config.num_slices);
  return b;
}

nc::BufferShape WriteToRegisterFile::output_shape() const { return output_shape(npu_config::global_config()); }

// The source shape is printed under the label input_shape, and flit_size is not printed. The
// output shape may throw, so it goes through the error-tolerant form.
void WriteToRegisterFile::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("WriteToRegisterFile")
      .field("register_file_type", register_file_type)
      .field("input_shape", source_shape)
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("element_type", element_type)
      .field("data_offset", data_offset)
      .field("rf_offset", rf_offset)
      .field("rf_size", rf_size)
      .field("write_flits_per_period", write_flits_per_period)
      .field("write_valid_flits_per_period", write_valid_flits_per_period)
      .finish();
}

// Only the enum number, the shape and the element type can fail here. The offsets and counts are
// copied unchecked; verify holds the rules for them.
WriteToRegisterFile WriteToRegisterFile::try_from_proxy(const proxy::WriteToRegisterFile& msg) {
  WriteToRegisterFile w;
  w.register_file_type =
      convert_field("register_file_type", [&] { return register_file_type_from_proxy(msg.register_file_type); });
  w.source_shape = convert_field("source_shape", [&] { return nc::BufferShape::from_bytes(msg.source_shape); });
  w.element_type = convert_field("element_type", [&] { return nc::ElementType::from_bytes(msg.element_type); });
  w.flit_size = msg.flit_size;  // u64 to the record's size type: cannot fail on a 64-bit host
  w.data_offset = msg.data_offset;
  w.rf_offset = msg.rf_offset;
  w.rf_size = msg.rf_size;
  w.write_flits_per_period = msg.write_flits_per_period;
  w.write_valid_flits_per_period = msg.write_valid_flits_per_period;
  return w;
}

// Counterpart of try_from_proxy: a field added to the record has to be added to both, or a round
// trip loses it.
proxy::WriteToRegisterFile WriteToRegisterFile::to_proxy() const {
  proxy::WriteToRegisterFile m;
  m.register_file_type = static_cast<std::int32_t>(register_file_type);
  m.source_shape = source_shape.to_bytes();
  m.element_type = element_type.to_proto_bytes();
  m.data_offset = data_offset;
  m.rf_offset = rf_offset;
  m.rf_size = rf_size;
  m.write_flits_per_period = write_flits_per_period;
  m.write_valid_flits_per_period = write_valid_flits_per_period;
  m.flit_size = flit_size;
  return m;
}

// Copies the valid flits of each period and packs them without gaps, once per partition. Both
// offsets and the size are in bytes and relative to the start of a partition. The source and
// destination partitions may differ in length.
void WriteToRegisterFile::write(const nc::Buffer& source, nc::Buffer& destination, std::uint64_t source_offset,
                                std::uint64_t destination_offset, std::uint64_t size) const {
  const std::uint64_t parts = source_shape.partitioning_shape.volume();
  const std::uint64_t src_len = source.len(), dst_len = destination.len();
  // The comparisons with parts also reject empty buffers, whose length of 0 would pass the
  // remainder test.
  if (parts == 0 || src_len % parts != 0 || src_len < parts || dst_len % parts != 0 || dst_len < parts)
    fail("buffers of " + num(src_len) + " and " + num(dst_len) + " bytes do not cut into " + num(parts) +
         " partitions");
  const std::uint64_t src_chunk = src_len / parts, dst_chunk = dst_len / parts;
  // An empty write ends before flit_size and the period are looked at, so these may be 0 in that
  // case. The partition check above still applies.
  if (size == 0) return;
  const std::uint64_t flit = nonzero(flit_size, "flit_size");
  const std::uint64_t period = nonzero(write_flits_per_period, "write_flits_per_period");
  if (panic_checked::add<std::uint64_t>(source_offset, size) > src_chunk)
    fail("source range " + num(source_offset) + " + " + num(size) + " exceeds a partition of " + num(src_chunk) +
         " bytes");
  // Check the whole plan before the first byte moves: no partial write reaches the caller.
  const std::uint64_t flits = size / flit + (size % flit != 0 ? 1 : 0);
  // Caps the valid count at the period; otherwise the count of copied flits below would exceed
  // what the loop moves.
  const std::uint64_t valid = std::min(write_valid_flits_per_period, period);
  // The loop copies full flits, so a short last flit is allowed only where it is skipped anyway.
  // With flits of 32, a period of 4 and 3 valid, 112 bytes make 4 flits; the last has 16 bytes but
  // sits at position 3 and is not copied.
  if (size % flit != 0 && (flits - 1) % period < valid)
    fail("the last flit of " + num(size % flit) + " bytes is shorter than flit_size " + num(flit));
  // Gives the same count as the loop below: 10 flits with 3 valid of 4 make 2 * 3 + 2 = 8.
  const std::uint64_t copied = panic_checked::add<std::uint64_t>(panic_checked::mul<std::uint64_t>(flits / period, valid), std::min(valid, flits % period));
  // Room is needed only for the packed flits, so the destination may be smaller than the source
  // range.
  if (panic_checked::add<std::uint64_t>(destination_offset, panic_checked::mul<std::uint64_t>(copied, flit)) > dst_chunk)
    fail("the write of " + num(copied) + " flits from byte " + num(destination_offset) + " overflows a partition of " +
         num(dst_chunk) + " bytes");
  const std::span<const std::uint8_t> from = source.as_bytes();
  const std::span<std::uint8_t> to = destination.as_bytes_mut();
  for (std::uint64_t p = 0; p < parts; ++p) {
    // The write position advances only after a copy, which closes the gaps: with 3 valid flits of
    // 4, source flits 0, 1, 2, 4, 5, 6 land in places 0 to 5.
    std::uint64_t at = p * dst_chunk + destination_offset;
    for (std::uint64_t k = 0; k < flits; ++k) {
      if (k % period >= valid) continue;
      std::copy_n(from.data() + p * src_chunk + source_offset + k * flit, flit, to.data() + at);
      at += flit;
    }
  }
}

// The result holds just the written data, so the write starts at 0 and rf_offset plays no part.
// The size is checked before memory is requested for it.
nc::Tensor WriteToRegisterFile::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  const nc::BufferShape shape = output_shape(config);
  detail::check_stage_bytes(shape.byte_size(element_type), config);
  nc::Buffer out = nc::Buffer::allocate(shape.byte_size(element_type));
  // Demands equality and not merely enough room, so that each slice of the tensor is exactly what
  // the shape describes.
  if (out.len() / config.num_slices != panic_checked::mul<std::uint64_t>(shape.slice_volume(), element_type.size()))
    fail("a register-file slice of " + num(out.len() / config.num_slices) + " bytes does not hold the written slice");
  write(input, out, data_offset, 0, rf_size);
  return nc::Tensor::create(nc::TensorShape(shape), element_type, std::move(out));
}

// The network is checked first, so its error wins when both parts break a rule.
void LoadRegisterFile::verify(const npu_config::Config& config) const {
  fetch_network.verify(config);
  write_to_rf.verify(config);
}

void LoadRegisterFile::verify() const { verify(npu_config::global_config()); }

namespace {
// Elements of one dim0 chunk of an InterTranspose: the innermost num_dim0_chunk_axes in-slice sizes.
std::uint64_t dim0_chunk_size(const FetchNetwork& n, const InterTranspose& k) {
  const auto& in = n.input_shape.in_slice_shape.inner;
  // Limiting the count to the number of axes keeps the loop's unsigned start index from wrapping.
  // With sizes {4, 8, 16} and 2 chunk axes the product is 8 * 16 = 128; with no chunk axes it is
  // 1.
  const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(k.num_dim0_chunk_axes, in.size()));
  std::uint64_t p = 1;
  for (std::size_t i = in.size() - c; i < in.size(); ++i) {
    p = npu_utils::saturating_mul<std::uint64_t>(p, in[i].size);
    // Stops at the saturated value, because a later axis of size 0 would turn an overflowed
    // product back into 0.
    if (p == std::numeric_limits<std::uint64_t>::max()) return p;
  }
  return p;
}
}  // namespace

// Checks the input tail and the broadcast kind for the architecture, then that the fetched slice
// covers the window to be written, and last the general rules of both parts. A load-specific error
// is therefore reported before a general one.
void LoadRegisterFile::verify_load(const npu_config::Config& config) const {
  const FetchNetwork& fn = fetch_network;
  detail::check_tail_without_padding(fn.input_shape);
  const std::uint64_t tail_volume = fn.input_shape.tail_shape.volume();
  const std::uint64_t rf_words = detail::rf_words_width(fn.element_type, config);
  if (npu_config::is_ostrel_like(config.architecture_kind())) {
    detail::check_ostrel_filter<Direct, OuterBroadcast>(fn.element_type, fn.broadcast_kind, tail_volume, rf_words);
  } else {
    // Has to precede the remainder, which would otherwise divide by 0.
    if (rf_words == 0) fail("rf_words_width should not be 0");
    if (tail_volume % rf_words != 0)
      fail("Tail volume should be a multiple of flit size: tail_shape_volume % rf_words_width (" +
           num(tail_volume % rf_words) + ") != 0 (0)");
    const bool to_trf = write_to_rf.register_file_type == RegisterFileType::TensorRegisterFile;
    auto unsupported = [&] {
      fail("broadcast_kind " + npu_utils::debug_string(fn.broadcast_kind) + " is not supported for vantorin");
    };
    // Each broadcast kind is listed without a catch-all, so a kind added to the variant stops the
    // build here until someone decides whether it is supported.
    std::visit(detail::Overloaded{
                   [](const Direct&) {}, [](const Transpose&) {}, [](const Dim1Broadcast&) {},
                   [](const TransposedDim1Broadcast&) {},
                   [&](const Dim0Broadcast& k) {
                     // Chunk axes have a meaning only for a tensor register file; for the other
                     // type they must be 0.
                     if (!to_trf && k.num_dim0_chunk_axes != 0) fail("dim0_chunk_axes will be ignored for load_register_file");
                   },
                   [&](const InterTranspose& k) {
                     const std::uint64_t c = dim0_chunk_size(fn, k);
                     // A chunk of 255 elements passes and one of 256 fails. For a register file
                     // other than the tensor one, InterTranspose fails at any chunk size, with the
                     // same message.
                     if (c > 255 || !to_trf) fail("dim0_chunk_size(" + num(c) + ") should be less than u8::MAX");
                   },
                   [&](const InnerBroadcast&) { unsupported(); }, [&](const OuterBroadcast&) { unsupported(); },
                   [&](const CustomDim1Broadcast&) { unsupported(); }},
               fn.broadcast_kind);
  }
  // Left unset because the catch block never falls through: either the assignment succeeds or an
  // exception leaves the method.
  std::uint64_t slice;
  try {
    slice = fn.element_type.bytes_for_elements(fn.output_buffer_shape().slice_volume());
  } catch (const npu::Error&) {
    // If the network passes its own check, the bare throw below passes on the original shape
    // error.
    fn.verify(config);  // a network that breaks its rules reports the rule, not the shape it cannot build
    throw;
  }
  // Compares bytes with bytes: the slice volume was converted from elements above, and data_offset
  // and rf_size are byte counts.
  detail::check_fetched_window(write_to_rf.data_offset, write_to_rf.rf_size, slice);
  verify(config);
}

void LoadRegisterFile::verify_load() const { verify_load(npu_config::global_config()); }

// Gathers only the elements that the write will use, not the whole network output, so the first
// element of the result corresponds to data_offset.
nc::Tensor LoadRegisterFile::fetch_range(const nc::Buffer& input, const npu_config::Config& config) const {
  const nc::ProjectionShape p = fetch_network.output_shape();
  const std::uint32_t bits = fetch_network.element_type.bit_width();
  // Going through bits also covers types smaller than a byte: offset 64 is element 32 for 16 bits
  // and element 128 for 4 bits. The division rounds down, so offset and size should fall on
  // element boundaries.
  const std::uint64_t first = panic_checked::mul<std::uint64_t>(write_to_rf.data_offset, 8) / bits;
  const std::uint64_t count = panic_checked::mul<std::uint64_t>(write_to_rf.rf_size, 8) / bits;
  nc::Buffer rows =
      detail::gather_register_rows(p, fetch_network.element_type, input.as_bytes(), first, count, config);
  return nc::Tensor::create(nc::TensorShape(nc::register_file_load_shape(p, count, config.num_slices)),
                            fetch_network.element_type, std::move(rows));
}

// Fetches the window and then applies the flit pattern to it. The load rules are not checked here;
// that is the job of verify_load.
nc::Tensor LoadRegisterFile::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  const nc::Tensor fetched = fetch_range(input, config);
  // Works on a copy, since the method is const and only the offset has to change.
  WriteToRegisterFile w = write_to_rf;
  w.data_offset = 0;  // the fetched range already starts at data_offset
  return w.calculate(fetched.buffer(), config);
}

nc::Tensor LoadRegisterFile::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

// The shape depends on the write alone; the fetch network has no influence on it.
nc::BufferShape LoadVectorRegisterFile::output_shape(const npu_config::Config& config) const {
  return load_register_file.write_to_rf.output_shape(config);
}

nc::BufferShape LoadVectorRegisterFile::output_shape() const { return output_shape(npu_config::global_config()); }

// The message also carries the fetch sequencer, which is returned beside the load. An absent
// message gives two default records and no error.
std::pair<FetchSequencer, LoadRegisterFile> LoadRegisterFile::try_from_proxy(
    std::optional<proxy::LoadRegisterFile> msg) {
  std::pair<FetchSequencer, LoadRegisterFile> out;
  if (!msg) return out;
  if (msg->fetch_sequencer)
    out.first = convert_field("fetch_sequencer",
                              [&] { return FetchSequencer::try_from_proxy(std::move(*msg->fetch_sequencer)); });
  out.second.fetch_network = convert_field("fetch_network", [&] { return FetchNetwork::try_from_proxy(msg->fetch_network); });
  // An absent write_to_rf leaves the default in place, as an absent sequencer does.
  if (msg->write_to_rf)
    out.second.write_to_rf = convert_field("write_to_rf", [&] { return WriteToRegisterFile::try_from_proxy(*msg->write_to_rf); });
  out.second.buffer = convert_field("buffer", [&] { return OptionBuffer::try_from_proxy(std::move(msg->buffer)); });
  return out;
}

// The same defaults apply as in the register-file load: no message gives a default unit, and a
// missing sequencer keeps its default while the network is still converted.
FetchUnit FetchUnit::try_from_proxy(std::optional<proxy::FetchUnit> msg) {
  FetchUnit u;
  if (!msg) return u;
  if (msg->fetch_sequencer)
    u.fetch_sequencer = convert_field("fetch_sequencer",
                                      [&] { return FetchSequencer::try_from_proxy(std::move(*msg->fetch_sequencer)); });
  u.fetch_network = convert_field("fetch_network", [&] { return FetchNetwork::try_from_proxy(msg->fetch_network); });
  return u;
}

}  // namespace npu_ir::tu_ops::vantorin

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin, LoadRegisterFile)
