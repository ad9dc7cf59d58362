// ProxyError: the failure of conversions between IR records and their protobuf messages.
//
// Usage:
//   if (!msg.inner) throw ProxyError::empty_object("crate :: proxy :: pass_ops :: RhsAllocType");
//   try { base = convert(msg.base); }
//   catch (const ProxyError& e) { throw ProxyError::try_from_error_owned("base", e); }
//   // or: base = with_context("base", [&] { return convert(msg.base); });
//   auto axis = narrow_or_throw<std::uint8_t>(msg.axes[i], "axes");  // TryFromError("axes", ...)
//   try { m = proto::decode<Msg>(bytes); }
//   catch (const proto::DecodeError& e) { throw ProxyError(e); }   // ProtoDecodeError
//   e.what()   -> "failed to convert `base`"       (only the outermost name)
//   e.chain()  -> {"failed to convert `base`", "empty object `crate :: ...`"}
//   e.debug()  -> TryFromError("base", EmptyObject("crate :: ..."))
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <string_view>
#include <vector>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/proto_error.h"

namespace npu_utils {

// An operating-system input/output error carried by ProxyError::IoError.
class IoError : public npu::Error {
 public:
  using npu::Error::Error;
};

class ProxyError : public npu::Error {
 public:
  // The six variants, in their declared order.
  enum class Kind { EmptyObject, InvalidIdent, IoError, ProtoEncodeError, ProtoDecodeError, TryFromError };

  // "empty object `path`"
  static ProxyError empty_object(std::string path);
  // "invalid ident `path`"
  static ProxyError invalid_ident(std::string path);
  // The I/O error's own text.
  static ProxyError io_error(IoError e);
  // "prost decode error: " + the decode error's text; the decode error is the source.
  ProxyError(const proto::DecodeError& e);  // NOLINT: implicit like the codec conversion
  // "prost encode error: " + the encode error's text; the encode error is the source.
  ProxyError(const proto::EncodeError& e);  // NOLINT
  // TryFromError with a static name: "failed to convert `name`", source moved in.
  static ProxyError try_from_error(std::string_view name, ProxyError source);
  // The same with an owned name built at run time.
  static ProxyError try_from_error_owned(std::string name, ProxyError source);
  // TryFromError whose source is TryFromIntError.
  static ProxyError try_from_int_error(std::string name);
  // TryFromError over an error of any other kind.
  template <class E>
  static ProxyError try_from_error_boxed(std::string name, E source) {
    return ProxyError(Kind::TryFromError, std::move(name),
                      std::make_shared<const E>(std::move(source)));
  }

  Kind kind() const { return kind_; }
  // The path (EmptyObject, InvalidIdent) or name (TryFromError); empty otherwise.
  const std::string& name() const { return name_; }
  // The wrapped error, or null.
  const std::exception* source() const { return source_.get(); }
  const proto::DecodeError* decode_error() const;
  const proto::EncodeError* encode_error() const;
  // The displayed texts from this error down its source chain.
  std::vector<std::string> chain() const;
  // The structural form, e.g. TryFromError("base", EmptyObject("crate :: ...")).
  std::string debug() const;

 private:
  ProxyError(Kind kind, std::string name, std::shared_ptr<const std::exception> source);
  Kind kind_;
  std::string name_;
  std::shared_ptr<const std::exception> source_;
};

// The structural form of any error: ProxyError, codec errors and TryFromIntError have their
// own; other errors print their text quoted.
std::string error_debug(const std::exception& e);

// v converted to the narrower integer To; a value out of its range throws
// ProxyError::try_from_int_error(name).
template <class To, class From>
  requires std::is_integral_v<To> && std::is_integral_v<From>
To narrow_or_throw(From v, std::string_view name) {
  if (!std::in_range<To>(v)) throw ProxyError::try_from_int_error(std::string(name));
  return static_cast<To>(v);
}

// Which failures of a field's conversion become TryFromError(name, ...); others pass unchanged.
enum class FieldFailures : std::uint8_t {
  Proxy,        // ProxyError only
  Any,          // ProxyError, a codec decode error as its ProxyError, any other npu::Error boxed
  AnyIntNamed,  // the same, with TryFromIntError as try_from_int_error(name)
};

// Rethrows the exception being handled, named as `failures` says. Out of line so that every
// field conversion keeps one catch-all landing pad rather than a handler per error type: the
// conversions are instantiated per field of every record.
[[noreturn]] void rethrow_in_field(std::string_view name, FieldFailures failures);

// Runs f; a failure it throws is rethrown as TryFromError named `name` (see FieldFailures).
template <FieldFailures Failures = FieldFailures::Proxy, class F>
auto with_context(std::string_view name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    rethrow_in_field(name, Failures);
  }
}

}  // namespace npu_utils
