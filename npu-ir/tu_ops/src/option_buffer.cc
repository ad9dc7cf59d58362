// OptionBuffer conversions, compact form and debug text.
#include "npu_ir/tu_ops/option_buffer.h"

#include <string>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir::tu_ops {

using npu_ir_common::Buffer;
using npu_ir_common::Storage;

// An absent message and an explicit Unit both give an empty OptionBuffer, but a message whose
// inner choice is unset is an error.
OptionBuffer OptionBuffer::try_from_proxy(std::optional<proxy::OptionBuffer> msg) {
  if (!msg) return {};
  if (!msg->inner) throw npu_utils::ProxyError::empty_object(std::string(kOptionBufferPath));
  if (auto* some = std::get_if<proxy::SomeInner>(&*msg->inner)) return OptionBuffer(Storage::from_vec_u8(std::move(some->buffer)));
  return {};
}

proxy::OptionBuffer OptionBuffer::to_proxy() const {
  proxy::OptionBuffer m;
  if (inner) {
    auto bytes = inner->as_bytes();
    m.inner = proxy::SomeInner{proxy::Bytes(bytes.begin(), bytes.end())};
  } else {
    // Emptiness is written as an explicit Unit. Leaving inner unset would make try_from_proxy
    // reject the message.
    m.inner = proxy::Unit{};
  }
  return m;
}

// Layout: a 32-bit variant index, 0 for empty and 1 for present, followed by the buffer only when
// present.
void OptionBuffer::serialize(npu_utils::compact::Writer& w) const {
  w.put_u32(inner ? 1 : 0);
  if (inner) inner->serialize(w);
}

void OptionBuffer::serialized_size(npu_utils::compact::SizeCounter& s) const {
  // The four bytes are the variant index; this count has to change together with serialize.
  s.add(4);
  if (inner) inner->serialized_size(s);
}

OptionBuffer OptionBuffer::deserialize(npu_utils::compact::Reader& r) {
  // Index 0 carries no payload, so nothing more is read for it.
  if (r.read_variant_index(2) == 0) return {};
  return OptionBuffer(Buffer::deserialize(r));
}

void OptionBuffer::fmt_debug(npu_utils::Formatter& f) const {
  if (!inner) return f.write("None");
  std::string text = inner->debug_text();
  f.debug_struct("Some").field_with("buffer", [&](npu_utils::Formatter& ff) { ff.write(text); }).finish();
}

}  // namespace npu_ir::tu_ops
