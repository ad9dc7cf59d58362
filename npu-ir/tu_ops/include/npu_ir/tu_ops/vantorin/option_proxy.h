// The one mirror message of every second-generation optional value (`OptionOperationUnit`,
// `OptionClip`, ...): a oneof `inner` with member 1 None (UnitMessage) and member 2 Some (the
// wrapper's own `SomeInner`), and the one conversion of such a wrapper to and from its IR value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin::proxy {

// A type path as a template argument ("crate :: proxy :: tu_ops :: vantorin :: OptionClip").
template <std::size_t N>
struct TypePath {
  char text[N]{};
  constexpr TypePath(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: a literal is a path
  constexpr std::string_view view() const { return {text, N - 1}; }
  // The message name: the path's last component (a long path may break its line before it).
  constexpr std::string_view last() const { return view().substr(view().find_last_of(" \n") + 1); }
};

// The fetch network's broadcast kind in either generation: a oneof `inner` whose member i+1 is
// variant i of the generation's kind, member 1 being Direct (a unit message). The generations
// differ only in their variant sets (four and nine kinds).
template <TypePath Path, class... Members>
struct BroadcastKindMessage {
  static constexpr std::string_view path = Path.view();
  static constexpr std::string_view record_name = Path.last();
  std::optional<std::variant<npu_utils::proto::UnitMessage, Members...>> inner;

  using npu_record_self = BroadcastKindMessage;
  static constexpr auto record_fields() {
    return npu_utils::make_fields(npu_utils::field("inner", &BroadcastKindMessage::inner, 1));
  }
  friend bool operator==(const BroadcastKindMessage& a, const BroadcastKindMessage& b) { return a.inner == b.inner; }
  template <class F>
  friend void fmt_debug(F& f, const BroadcastKindMessage& v) {
    npu_utils::write_record_debug(f, v);
  }
};

// The wrapper message of one optional value. `Some` is the wrapper's nested `SomeInner` message
// (its own field list); the message name and the failures' path come from `Path`.
template <TypePath Path, class Some>
struct OptionMessage {
  using SomeInner = Some;
  static constexpr std::string_view path = Path.view();
  static constexpr std::string_view record_name = Path.last();
  std::optional<std::variant<npu_utils::proto::UnitMessage, Some>> inner;

  using npu_record_self = OptionMessage;
  static constexpr auto record_fields() { return npu_utils::make_fields(npu_utils::field("inner", &OptionMessage::inner, 1)); }
  friend bool operator==(const OptionMessage& a, const OptionMessage& b) { return a.inner == b.inner; }
  template <class F>
  friend void fmt_debug(F& f, const OptionMessage& v) {
    npu_utils::write_record_debug(f, v);
  }

  // The None member.
  static OptionMessage none() {
    OptionMessage m;
    m.inner.emplace(std::in_place_index<0>);
    return m;
  }
  // The Some member holding `s`.
  static OptionMessage some(Some s) {
    OptionMessage m;
    m.inner.emplace(std::in_place_index<1>, std::move(s));
    return m;
  }
};

// The IR value of an optional wrapper: an absent message or the None member give nullopt; a
// message without member is EmptyObject naming the wrapper; the Some member goes through
// `convert` (SomeInner&& -> value), whose ProxyError is wrapped once more with the wrapper's path
// (field failures inside are expected to carry their field names already).
template <TypePath Path, class Some, class Convert>
auto option_from_proxy(std::optional<OptionMessage<Path, Some>> msg, Convert&& convert)
    -> std::optional<decltype(convert(std::declval<Some&&>()))> {
  using npu_utils::ProxyError;
  if (!msg) return std::nullopt;
  if (!msg->inner) throw ProxyError::empty_object(std::string(Path.view()));
  if (msg->inner->index() == 0) return std::nullopt;
  return npu_utils::with_context(Path.view(), [&]() -> std::optional<decltype(convert(std::declval<Some&&>()))> {
    return convert(std::get<1>(std::move(*msg->inner)));
  });
}

// The wrapper of an optional IR value: None is written as member 1, never left out.
template <class Message, class T, class Convert>
Message option_to_proxy(const std::optional<T>& v, Convert&& convert) {
  if (!v) return Message::none();
  return Message::some(convert(*v));
}

}  // namespace npu_ir::tu_ops::vantorin::proxy
