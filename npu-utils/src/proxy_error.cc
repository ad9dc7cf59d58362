// Texts, structural forms and source chains of ProxyError.
#include "npu_utils/proxy_error.h"

#include <fmt/format.h>

#include "npu_utils/text.h"

namespace npu_utils {

namespace {
std::string quote(std::string_view s) { return npu_utils::quoted(s); }

// The three wrapping kinds, IoError, ProtoEncodeError and ProtoDecodeError, dereference source, so
// it must not be null for them. The other kinds ignore it.
std::string display(ProxyError::Kind kind, const std::string& name, const std::exception* source) {
  switch (kind) {
    case ProxyError::Kind::EmptyObject: return fmt::format("empty object `{}`", name);
    case ProxyError::Kind::InvalidIdent: return fmt::format("invalid ident `{}`", name);
    case ProxyError::Kind::IoError: return source->what();
    case ProxyError::Kind::ProtoEncodeError: return std::string("prost encode error: ") + source->what();
    case ProxyError::Kind::ProtoDecodeError: return std::string("prost decode error: ") + source->what();
    case ProxyError::Kind::TryFromError: return fmt::format("failed to convert `{}`", name);
  }
  return {};
}
}  // namespace

// The base is initialized before the members, so display() reads name and source before they are
// moved from.
ProxyError::ProxyError(Kind kind, std::string name, std::shared_ptr<const std::exception> source)
    : npu::Error(display(kind, name, source.get())),
      kind_(kind),
      name_(std::move(name)),
      source_(std::move(source)) {}

ProxyError ProxyError::empty_object(std::string path) {
  return ProxyError(Kind::EmptyObject, std::move(path), nullptr);
}

ProxyError ProxyError::invalid_ident(std::string path) {
  return ProxyError(Kind::InvalidIdent, std::move(path), nullptr);
}

// The source is stored under its concrete type, which the dynamic_cast tests in error_debug depend
// on. Copies of the ProxyError share it through the shared_ptr.
ProxyError ProxyError::io_error(IoError e) {
  return ProxyError(Kind::IoError, "", std::make_shared<const IoError>(std::move(e)));
}

ProxyError::ProxyError(const proto::DecodeError& e)
    : ProxyError(Kind::ProtoDecodeError, "", std::make_shared<const proto::DecodeError>(e)) {}

ProxyError::ProxyError(const proto::EncodeError& e)
    : ProxyError(Kind::ProtoEncodeError, "", std::make_shared<const proto::EncodeError>(e)) {}

ProxyError ProxyError::try_from_error(std::string_view name, ProxyError source) {
  return try_from_error_owned(std::string(name), std::move(source));
}

// Adds one link to the source chain: the given error moves to the heap and becomes the source of
// the new one.
ProxyError ProxyError::try_from_error_owned(std::string name, ProxyError source) {
  return ProxyError(Kind::TryFromError, std::move(name),
                    std::make_shared<const ProxyError>(std::move(source)));
}

ProxyError ProxyError::try_from_int_error(std::string name) {
  return try_from_error_boxed(std::move(name), TryFromIntError());
}

// The kind tag replaces a runtime type check, so ProtoDecodeError must be paired only with a
// DecodeError source. The pointer is borrowed from source_ and is null for other kinds.
const proto::DecodeError* ProxyError::decode_error() const {
  return kind_ == Kind::ProtoDecodeError ? static_cast<const proto::DecodeError*>(source_.get()) : nullptr;
}

const proto::EncodeError* ProxyError::encode_error() const {
  return kind_ == Kind::ProtoEncodeError ? static_cast<const proto::EncodeError*>(source_.get()) : nullptr;
}

// Texts run from the outermost error inwards. A source that is not a ProxyError is still listed
// but ends the walk, since only ProxyError is asked for a further source.
std::vector<std::string> ProxyError::chain() const {
  std::vector<std::string> out{what()};
  const std::exception* e = source();
  while (e) {
    out.emplace_back(e->what());
    auto* p = dynamic_cast<const ProxyError*>(e);
    e = p ? p->source() : nullptr;
  }
  return out;
}

std::string ProxyError::debug() const {
  switch (kind_) {
    case Kind::EmptyObject: return fmt::format("EmptyObject({})", quote(name_));
    case Kind::InvalidIdent: return fmt::format("InvalidIdent({})", quote(name_));
    case Kind::IoError: return fmt::format("IoError({})", error_debug(*source_));
    case Kind::ProtoEncodeError: return fmt::format("ProtoEncodeError({})", error_debug(*source_));
    case Kind::ProtoDecodeError: return fmt::format("ProtoDecodeError({})", error_debug(*source_));
    case Kind::TryFromError:
      return fmt::format("TryFromError({}, {})", quote(name_), error_debug(*source_));
  }
  return {};
}

// Recurses through ProxyError::debug, so a nested chain prints as nested forms such as
// TryFromError("a", EmptyObject("b")). Types not tested here fall back to their quoted what()
// text.
std::string error_debug(const std::exception& e) {
  if (auto* p = dynamic_cast<const ProxyError*>(&e)) return p->debug();
  if (auto* d = dynamic_cast<const proto::DecodeError*>(&e)) return d->debug();
  if (auto* n = dynamic_cast<const proto::EncodeError*>(&e)) return n->debug();
  if (dynamic_cast<const TryFromIntError*>(&e)) return "TryFromIntError(())";
  if (dynamic_cast<const IoError*>(&e))
    return fmt::format("Custom {{ kind: Other, error: {} }}", quote(e.what()));
  return quote(e.what());
}

// Must be called from inside a catch handler: the bare throw needs a current exception and
// otherwise ends in std::terminate. It never returns normally, and exception types without a
// handler below pass through unchanged.
void rethrow_in_field(std::string_view name, FieldFailures failures) {
  try {
    throw;
  } catch (const ProxyError& e) {
    // A ProxyError gains the field name whatever the failures mode. Its handler has to precede the
    // npu::Error one, which is its base class and would catch it first.
    throw ProxyError::try_from_error(name, e);
  } catch (const TryFromIntError& e) {
    if (failures == FieldFailures::Proxy) throw;
    // AnyIntNamed keeps a TryFromIntError as the source. The remaining mode carries over only the
    // text, in a plain npu::Error.
    if (failures == FieldFailures::AnyIntNamed) throw ProxyError::try_from_int_error(std::string(name));
    throw ProxyError::try_from_error_boxed(std::string(name), npu::Error(e.what()));
  } catch (const proto::DecodeError& e) {
    if (failures == FieldFailures::Proxy) throw;
    // Two layers are added here, so chain() lists the conversion text, the "prost decode error"
    // text and then the decoder's own text.
    throw ProxyError::try_from_error(name, ProxyError(e));
  } catch (const npu::Error& e) {
    if (failures == FieldFailures::Proxy) throw;
    // An EncodeError also lands here through its base class and keeps only its text.
    throw ProxyError::try_from_error_boxed(std::string(name), npu::Error(e.what()));
  }
}

}  // namespace npu_utils
