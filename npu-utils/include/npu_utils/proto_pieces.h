// A message's encoding handed over in pieces rather than made as one buffer, for a reader that
// takes the bytes once (a digest): the pieces, joined, are encode_to_vec's bytes exactly. A large
// model's encoding was one more copy of all its weights beside the model for that one read.
//
// Usage:
//   std::uint64_t h = basis;
//   proto::encode_in_pieces(graph, [&](std::span<const std::uint8_t> piece) { h = digest(piece, h); });
//
// Lists of records go a record at a time and large declared records (boxed ones too) field by
// field; a bytes or text value, or a packed list written as its memory image, of kPieceBytes or
// more is handed over from where it lies (no copy), everything else through one small buffer
// handed over as it fills. The message is measured once, as encode_to_vec measures it: the writing
// replays those lengths in order (a record written field by field was measured again at each level,
// a packed varint list three times over).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "npu_utils/proto.h"

namespace npu_utils::proto {

using PieceSink = std::function<void(std::span<const std::uint8_t>)>;

// From this size on a bytes or text value is handed over from where it lies, and the buffer
// of the small fields is handed over once it holds this much.
inline constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

namespace detail {

class PieceWriter {
 public:
  PieceWriter(const PieceSink& take, LenCache& lens) : take_(take), lens_(lens) {}
  Bytes& buffer() { return buffer_; }
  // The whole message's lengths, taken in the order the sizing pass recorded them.
  LenCache& lens() { return lens_; }
  void flush() {
    if (!buffer_.empty()) take_(std::span<const std::uint8_t>(buffer_));
    buffer_.clear();
  }
  void flush_when_full() {
    if (buffer_.size() >= kPieceBytes) flush();
  }
  // A length-delimited field whose value is handed over from where it lies.
  void field_in_place(std::uint32_t number, std::span<const std::uint8_t> value) {
    encode_key(number, WireType::LengthDelimited, buffer_);
    encode_varint(value.size(), buffer_);
    flush();
    take_(value);
  }

 private:
  const PieceSink& take_;
  LenCache& lens_;
  Bytes buffer_;
};

// Declared records only: a hand-written one writes itself whole.
template <class T>
concept PiecewiseRecord = FieldListed<T> && !HandMessage<T>;

template <class M>
void write_in_pieces(const M& m, PieceWriter& w);

// A nested record's key and length, then its fields: field by field when it is large, else
// written whole into the buffer. Its length is the next the sizing pass recorded (a bytes value
// or a list of fixed width records none, so handing one over in place skips nothing).
template <class T>
void record_in_pieces(std::uint32_t number, const T& v, PieceWriter& w) {
  const std::uint64_t len = w.lens().next();
  encode_key(number, WireType::LengthDelimited, w.buffer());
  encode_varint(len, w.buffer());
  if (len < kPieceBytes) {
    write_message(v, w.buffer(), w.lens());
    w.flush_when_full();
  } else {
    write_in_pieces(v, w);
  }
}

template <class M, class F, class T>
void field_in_pieces(const M& m, const F& fd, const T& v, PieceWriter& w) {
  if constexpr (std::is_void_v<typename oneof_of<T>::type>) {
    if constexpr (is_lenval_v<T>) {
      if (in_proto(fd) && v.size() >= kPieceBytes) {
        w.field_in_place(fd.number, value_bytes(v));
        return;
      }
    } else if constexpr (PiecewiseRecord<T>) {
      if (in_proto(fd)) record_in_pieces(fd.number, v, w);
      return;
    } else if constexpr (npu_utils::detail::is_optional<T>::value || npu_utils::detail::is_box<T>::value) {
      // A boxed record too (an If's or a Loop's body, whose initializers may be large).
      if constexpr (PiecewiseRecord<std::remove_cvref_t<decltype(*v)>>) {
        if (in_proto(fd) && v) record_in_pieces(fd.number, *v, w);
        return;
      }
    } else if constexpr (is_vec<T>::value) {
      using E = typename T::value_type;
      if constexpr (PiecewiseRecord<E>) {
        if (in_proto(fd)) {
          for (const auto& e : v) record_in_pieces(fd.number, e, w);
        }
        return;
      } else if constexpr (is_scalar_v<E> && !std::is_same_v<E, bool>) {
        // A packed list written as its memory image (a float tensor's values) is its own piece too.
        if (in_proto(fd) && !fd.opts.unpacked && is_memory_image<E>(fd.opts.kind) && v.size() * sizeof(E) >= kPieceBytes) {
          w.field_in_place(fd.number, value_bytes(v));
          return;
        }
      }
    }
  }
  // Any other field as the whole-buffer encoder writes it (a record's kept zeros included).
  encode_written(m, fd, v, w.buffer(), w.lens());
  w.flush_when_full();
}

template <class M>
void write_in_pieces(const M& m, PieceWriter& w) {
  static constexpr auto fields = M::record_fields();
  static constexpr auto order = proto_order<M>();
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (field_in_pieces(m, field_at<order[K]>(fields), field_at<order[K]>(fields).get(m), w), ...);
  }(std::make_index_sequence<order.size()>{});
}

}  // namespace detail

// Hands `take` the message's encoding (encode_to_vec's bytes) in order, in pieces; a piece is
// only valid during its call.
template <Message M>
void encode_in_pieces(const M& m, const PieceSink& take) {
  if constexpr (detail::PiecewiseRecord<M>) {
    detail::LenCache lc;
    const std::uint64_t len = detail::message_len(m, &lc);
    if (len < kPieceBytes) {
      Bytes whole;
      whole.reserve(len);
      detail::write_message(m, whole, lc);
      take(std::span<const std::uint8_t>(whole));
      return;
    }
    detail::PieceWriter w(take, lc);
    detail::write_in_pieces(m, w);
    w.flush();
  } else {
    const Bytes whole = encode_to_vec(m);
    take(std::span<const std::uint8_t>(whole));
  }
}

}  // namespace npu_utils::proto
