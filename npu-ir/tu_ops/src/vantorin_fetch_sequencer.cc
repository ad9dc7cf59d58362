// Second-generation fetch sequencer: output shape and type, debug text and mirror conversion.
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"

#include <string>

#include "checked.h"
#include "npu_utils/proxy_error.h"
#include "proxy_support.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;
using detail::convert_field;
using detail::Overloaded;
using npu_utils::ProxyError;

// Of the fetch modes only TableLookUp changes the element type before conversion; the others pass
// on the sequencer's own type. The result refers to a field of this object, so it must not outlive
// the object or a change of fetch_mode.
const nc::ElementType& FetchSequencer::looked_up_type() const {
  if (const auto* t = std::get_if<TableLookUp>(&fetch_mode)) return t->value_type;
  return sequencer.element_type;
}

// Each lambda spells out its reference return type. Without it the visit would yield a copy, and
// this method would return a reference to a temporary that is already gone.
const nc::ElementType& FetchSequencer::output_element_type() const {
  return std::visit(Overloaded{
                        [&](const None&) -> const nc::ElementType& { return looked_up_type(); },
                        [](const DequantizePerTensor& c) -> const nc::ElementType& { return c.element_type; },
                        [](const DequantizePerAxis& c) -> const nc::ElementType& { return c.element_type; },
                    },
                    conversion);
}

// Starts from the sequencer's target shape, rescales the tail when the conversion changes how many
// values an element packs, and then makes the tail end on whole SRAM words. Throws when the slice
// cannot be cut into whole words.
nc::BufferShape FetchSequencer::output_shape(const npu_config::Config& config) const {
  nc::BufferShape shape = sequencer.target_shape(config);
  const nc::ElementType& from = looked_up_type();
  const nc::ElementType& to = output_element_type();
  // From a type with 2 values per element to one with 1, the tail is scaled up by 2 and then down
  // by 1. Scaling up first passes through a count of single values, which the target's packing
  // then divides.
  if (from.values_per_element() != to.values_per_element()) {
    shape.scale_up_tail(from.values_per_element());
    shape.scale_down_tail(to.values_per_element(), false);
  }
  // The word is counted in output elements: an access width of 32 bytes holds 32 elements of 8
  // bits or 8 elements of 32 bits. A type too wide for one word gives 0, which must be caught
  // before the remainders below divide by it.
  const std::uint64_t word = detail::elements_per_bytes(config.sram_access_width, to.bit_width());
  if (word == 0) throw npu::Error("an SRAM word holds no element of the output type");
  // With a word of 32, an aligned tail of 64 returns unchanged. An aligned tail of 48 leaves 16
  // and goes on, and is accepted only if the whole slice is a multiple of 32, such as 96.
  if (shape.aligned_tail_volume() % word == 0) return shape;
  if (shape.slice_volume() % word != 0) throw npu::Error("slice volume of output shape should be multiple of word size");
  // Only a tail with alignment padding, say a volume of 30 aligned to 32, is merged first. The
  // test has to come before realign_tail, which changes the alignment it compares against.
  if (shape.tail_shape.volume() != shape.aligned_tail_volume()) shape.merge_tail();
  shape.realign_tail(word);
  return shape;
}

nc::BufferShape FetchSequencer::output_shape() const { return output_shape(npu_config::global_config()); }

// The shape is handed over as a callable because output_shape can throw for a record that breaks
// the word rule, and printing such a record should still work. It uses the global configuration.
void FetchSequencer::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("FetchSequencer")
      .field("fetch_mode", fetch_mode)
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("output_element_type", output_element_type())
      .field("sequencer", sequencer)
      .field("conversion", conversion)
      .finish();
}

namespace {

// The field name travels with the conversion so that a failure can be tied to the field that
// caused it.
nc::AxisTag axis_tag_field(std::string_view name, const proxy::Bytes& bytes) {
  return convert_field(name, [&] { return nc::AxisTag::from_proto_bytes(bytes); });
}
nc::ElementType element_type_field(std::string_view name, const proxy::Bytes& bytes) {
  return convert_field(name, [&] { return nc::ElementType::from_bytes(bytes); });
}

// The members of a choice message that can fail are wrapped once more by the type path.
template <class Choice, class Msg, class F>
Choice convert_choice(const std::optional<Msg>& msg, std::string_view path, F&& member) {
  // An absent message and an empty one differ: absent means the default, which is the first
  // alternative of the variant, while a message that is present but holds no choice is an error.
  if (!msg) return Choice{};
  if (!msg->inner) throw ProxyError::empty_object(std::string(path));
  // Each overload in member must return Choice itself and not its own alternative, since
  // std::visit needs one common return type.
  return convert_field(path, [&] { return std::visit(member, *msg->inner); });
}

}  // namespace

// Unit stands for TensorLoop here. Table entries and indices arrive as 32-bit numbers and are
// narrowed with a range check, so an oversized value fails the conversion.
FetchMode fetch_mode_from_proxy(const std::optional<proxy::FetchMode>& msg) {
  return convert_choice<FetchMode>(
      msg, kFetchModePath,
      Overloaded{
          [](const proxy::Unit&) -> FetchMode { return TensorLoop{}; },
          [](const proxy::IndirectLoopInner& m) -> FetchMode {
            IndirectLoop out;
            out.indirect_axis = axis_tag_field("indirect_axis", m.indirect_axis);
            // An index must fit 16 bits: 65535 is taken, while 70000 throws instead of wrapping to
            // 4464.
            for (std::uint32_t v : m.indirect_indices)
              out.indirect_indices.push_back(npu_utils::narrow_or_throw<std::uint16_t>(v, "indirect_indices"));
            return out;
          },
          [](const proxy::TableLookUpInner& m) -> FetchMode {
            TableLookUp out;
            // Table entries must fit 8 bits, so 256 throws instead of becoming 0. Order and
            // duplicates are kept as sent.
            for (std::uint32_t v : m.table) out.table.push_back(npu_utils::narrow_or_throw<std::uint8_t>(v, "table"));
            out.value_type = element_type_field("value_type", m.value_type);
            out.table_dup_count = m.table_dup_count;
            return out;
          },
      });
}

FetchConversion fetch_conversion_from_proxy(const std::optional<proxy::FetchConversion>& msg) {
  return convert_choice<FetchConversion>(
      msg, kFetchConversionPath,
      Overloaded{
          [](const proxy::Unit&) -> FetchConversion { return None{}; },
          [](const proxy::DequantizePerTensorInner& m) -> FetchConversion {
            return DequantizePerTensor{element_type_field("element_type", m.element_type)};
          },
          [](const proxy::DequantizePerAxisInner& m) -> FetchConversion {
            // The element type is converted before the axis, so when both are bad the error names
            // element_type.
            DequantizePerAxis out;
            out.element_type = element_type_field("element_type", m.element_type);
            out.axis = axis_tag_field("axis", m.axis);
            return out;
          },
      });
}

// No member of this choice can fail to convert, so it does without convert_choice and its extra
// wrapping. An absent message gives None, an empty one still throws, and any alternative other
// than PaddingInner also gives None.
LeftPadding left_padding_from_proxy(const std::optional<proxy::LeftPadding>& msg) {
  if (!msg) return None{};
  if (!msg->inner) throw ProxyError::empty_object(std::string(kLeftPaddingPath));
  if (const auto* p = std::get_if<proxy::PaddingInner>(&*msg->inner)) return Padding{p->pad_count};
  return None{};
}

// Valid counts are taken over as they are; only the axis tag of the per-axis form can fail. They
// are not compared with the size of that axis here.
RightPadding right_padding_from_proxy(const std::optional<proxy::RightPadding>& msg) {
  return convert_choice<RightPadding>(
      msg, kRightPaddingPath,
      Overloaded{
          [](const proxy::Unit&) -> RightPadding { return None{}; },
          [](const proxy::FixedValidCountInner& m) -> RightPadding { return FixedValidCount{m.valid_counts}; },
          [](const proxy::ValidCountPerAxisInner& m) -> RightPadding {
            ValidCountPerAxis out;
            out.valid_counts = m.valid_counts;
            out.valid_count_axis = axis_tag_field("valid_count_axis", m.valid_count_axis);
            return out;
          },
      });
}

FetchPadding fetch_padding_from_proxy(const std::optional<proxy::FetchPadding>& msg) {
  return convert_choice<FetchPadding>(
      msg, kFetchPaddingPath,
      Overloaded{
          [](const proxy::Unit&) -> FetchPadding { return None{}; },
          [](const proxy::LastAxisPadInner& m) -> FetchPadding {
            // Both paddings are optional messages of their own, so leaving one out selects its
            // default and does not fail. The extra convert_field around each tells a left failure
            // from a right one.
            LastAxisPad out;
            out.last_axis = axis_tag_field("last_axis", m.last_axis);
            out.left_padding = convert_field("left_padding", [&] { return left_padding_from_proxy(m.left_padding); });
            out.right_padding = convert_field("right_padding", [&] { return right_padding_from_proxy(m.right_padding); });
            out.pad_value = m.pad_value;
            return out;
          },
      });
}

// Takes the message by value so that the buffer can be moved out of it. Fields convert in a fixed
// order and the first failure ends the work; the record is a local, so a half-filled one never
// reaches the caller.
FetchSequencer FetchSequencer::try_from_proxy(proxy::FetchSequencer msg) {
  FetchSequencer s;
  s.sequencer = convert_field("sequencer", [&] { return Sequencer::try_from_proxy(msg.sequencer); });
  // The move empties only the buffer member, so the members read after it are still intact.
  s.buffer = convert_field("buffer", [&] { return OptionBuffer::try_from_proxy(std::move(msg.buffer)); });
  s.fetch_mode = convert_field("fetch_mode", [&] { return fetch_mode_from_proxy(msg.fetch_mode); });
  s.padding = convert_field("padding", [&] { return fetch_padding_from_proxy(msg.padding); });
  s.conversion = convert_field("conversion", [&] { return fetch_conversion_from_proxy(msg.conversion); });
  // Set here once all conversions have succeeded; the flag is not read from the message.
  s.unverified = false;
  return s;
}

// ---- special members ----

FetchSequencer::FetchSequencer(const FetchSequencer&) = default;
FetchSequencer::FetchSequencer(FetchSequencer&&) noexcept = default;
FetchSequencer& FetchSequencer::operator=(const FetchSequencer&) = default;
FetchSequencer& FetchSequencer::operator=(FetchSequencer&&) noexcept = default;
FetchSequencer::~FetchSequencer() = default;

}  // namespace npu_ir::tu_ops::vantorin
