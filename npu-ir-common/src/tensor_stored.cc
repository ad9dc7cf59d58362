// Protobuf and compact forms of tensors and tensor maps.
#include "npu_ir_common/tensor_proto.h"

#include "npu_ir_common/shape_compact.h"

namespace npu_ir_common {

namespace pb = npu_utils::proto;
namespace cp = npu_utils::compact;
using npu_utils::ProxyError;

// ---- protobuf: the hand-written map message ----

namespace proxy {
namespace {
// Holds one map entry while merge_field decodes it. Field numbers 1 and 2 must stay the ones that
// entry_len and encode_raw use, or a map written here would not read back. A key missing from the
// bytes stays 0, and value stays empty until its field arrives.
struct MapEntry {
  uint32_t key = 0;
  std::optional<Tensor> value;
  NPU_FIELDS(MapEntry, NPU_FIELD(key, 1), NPU_FIELD(value, 2))
};
}  // namespace

// Each occurrence of field 1 carries one whole entry and appends one pair. Nothing is looked up
// here, so a repeated key ends up in entries twice and is refused later by tensor_map_from_proxy.
void TensorMap::merge_field(uint32_t number, pb::WireType wt, pb::Cursor& c, uint32_t budget) {
  if (number != 1) return pb::skip_field(wt, number, c, budget);
  pb::field_context(record_name, "inner", [&] {
    pb::check_wire_type(pb::WireType::LengthDelimited, wt);
    MapEntry e;
    pb::merge_nested(e, c, budget);
    // An entry without a tensor field still counts and gets a default Tensor message. Moving the
    // value out spares a copy of the tensor's buffer; e is not used again.
    entries.emplace_back(e.key, e.value ? std::move(*e.value) : Tensor{});
  });
}

// Entries are written by hand so that the tensors are not copied into entry records.
namespace {
// Length of the entry's content alone, without the outer key and length prefix. It has to measure
// the same two fields that encode_raw writes after the prefix, since a reader uses this number to
// find where the entry ends.
uint64_t entry_len(uint32_t k, const Tensor& t) {
  return pb::add_len(pb::value_field_len(1, k), pb::value_field_len(2, t));
}
}  // namespace

void TensorMap::encode_raw(pb::Bytes& out) const {
  for (const auto& [k, t] : entries) {
    pb::encode_key(1, pb::WireType::LengthDelimited, out);
    // Protobuf puts the length before the content, so the entry is measured first and its two
    // fields are written afterwards.
    pb::encode_varint(entry_len(k, t), out);
    pb::encode_value_field(1, k, out);
    pb::encode_value_field(2, t, out);
  }
}

uint64_t TensorMap::encoded_len() const {
  uint64_t n = 0;
  for (const auto& [k, t] : entries) {
    const uint64_t e = entry_len(k, t);
    // Adds the outer key, the length prefix and the content. With key 5 and a tensor message of
    // 300 bytes, the content is 2 + 3 + 300 = 305 bytes, the prefix takes 2 and the outer key 1,
    // so the entry adds 308.
    n = pb::add_len(n, pb::add_len(pb::add_len(pb::key_len(1), pb::varint_len(e)), e));
  }
  return n;
}
}  // namespace proxy

// ---- protobuf conversions ----

TensorUid tensor_uid_from_proxy(const proxy::TensorUid& msg) {
  // An identifier with no alternative set reads as an Onnx identifier with an empty name, whereas
  // tensor_source_from_proxy treats the same gap as an error.
  if (!msg.inner) return TensorUid::onnx("");
  return std::visit(
      [](const auto& m) -> TensorUid {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, proxy::OnnxInner>)
          return TensorUid::onnx(m.name);
        else if constexpr (std::is_same_v<M, proxy::TfliteInner>)
          return TensorUid::tflite(m.subgraph, m.tensor);
        else
          return TensorUid::pytorch(m.node, m.index);
      },
      *msg.inner);
}

// The alternative is set by position: 0 for Onnx, 1 for Tflite, 2 for PyTorch. These positions
// have to match the order of the message's variant.
proxy::TensorUid tensor_uid_to_proxy(const TensorUid& uid) {
  proxy::TensorUid msg;
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, TensorUid::Onnx>)
          msg.inner.emplace(std::in_place_index<0>, proxy::OnnxInner{u.name});
        else if constexpr (std::is_same_v<U, TensorUid::Tflite>)
          msg.inner.emplace(std::in_place_index<1>, proxy::TfliteInner{u.subgraph, u.tensor});
        else
          msg.inner.emplace(std::in_place_index<2>, proxy::PyTorchInner{u.node, u.index});
      },
      uid.inner);
  return msg;
}

TensorSource tensor_source_from_proxy(const proxy::TensorSource& msg) {
  // An origin message that is present but has no alternative set is refused. A tensor with no
  // origin message at all is handled by tensor_from_proxy, which uses a default TensorSource
  // instead.
  if (!msg.inner) throw ProxyError::empty_object(std::string(proxy::kTensorSourcePath));
  switch (msg.inner->index()) {
    case 0: {
      std::vector<TensorUid> uids;
      for (const auto& u : std::get<0>(*msg.inner).tensor_uids) uids.push_back(tensor_uid_from_proxy(u));
      return TensorSource::from_uids(std::move(uids));
    }
    case 1:
      return TensorSource::none();
    default:
      return TensorSource::unknown();
  }
}

proxy::TensorSource tensor_source_to_proxy(const TensorSource& source) {
  proxy::TensorSource msg;
  // The positions set here are the ones tensor_source_from_proxy switches on: 0 carries the
  // identifiers, 1 is none and 2 is unknown.
  switch (source.kind()) {
    case TensorSource::Kind::Some: {
      proxy::TensorSource::SomeInner some;
      for (const auto& u : source.uids()) some.tensor_uids.push_back(tensor_uid_to_proxy(u));
      msg.inner.emplace(std::in_place_index<0>, std::move(some));
      break;
    }
    case TensorSource::Kind::None:
      msg.inner.emplace(std::in_place_index<1>);
      break;
    case TensorSource::Kind::Unknown:
      msg.inner.emplace(std::in_place_index<2>);
      break;
  }
  return msg;
}

// Two inputs mean "no buffer type": a missing message and alternative 0. A message with no
// alternative set is an error, and alternative 1 must hold a code that buffer_type_from_code
// accepts, so -1 fails.
std::optional<BufferType> buffer_type_from_proxy(const std::optional<proxy::OptionBufferType>& msg) {
  if (!msg) return std::nullopt;
  if (!msg->inner) throw ProxyError::empty_object(std::string(proxy::kOptionBufferTypePath));
  if (msg->inner->index() == 0) return std::nullopt;
  const int32_t v = std::get<1>(*msg->inner).buffer_type;
  auto t = buffer_type_from_code(v);
  if (!t)
    throw ProxyError::try_from_error(
        proxy::kOptionBufferTypePath,
        ProxyError::try_from_error("buffer_type", ProxyError::invalid_ident(std::string(proxy::kBufferTypePath))));
  return t;
}

// An unset type is stored explicitly as alternative 0. Leaving inner empty would make
// buffer_type_from_proxy throw on reading.
proxy::OptionBufferType buffer_type_to_proxy(std::optional<BufferType> t) {
  proxy::OptionBufferType msg;
  if (t)
    msg.inner.emplace(std::in_place_index<1>, proxy::OptionBufferType::SomeInner{static_cast<int32_t>(*t)});
  else
    msg.inner.emplace(std::in_place_index<0>);
  return msg;
}

// Takes the message apart and builds a tensor without verifying it; tensor_map_from_proxy calls
// verify on the result. The field names given to with_context tell the reader of an error which
// part failed.
Tensor tensor_from_proxy(proxy::Tensor&& msg) {
  TensorShape shape = npu_utils::with_context("shape", [&] { return tensor_shape_from_proxy(msg.shape); });
  ElementType et =
      npu_utils::with_context("element_type", [&] { return ElementType::try_from_proxy_field(msg.element_type); });
  // The bytes are moved out of the message, so msg.buffer must not be read after this line.
  Buffer buffer = Storage::from_vec_u8(std::move(msg.buffer));
  TensorSource source = msg.source ? npu_utils::with_context("source", [&] { return tensor_source_from_proxy(*msg.source); })
                                   : TensorSource();
  auto bt = npu_utils::with_context("buffer_type", [&] { return buffer_type_from_proxy(msg.buffer_type); });
  // The tensor is filled only after every part has converted, so a failing field throws before any
  // setter runs.
  Tensor t;
  t.set_shape(std::move(shape));
  t.set_element_type(std::move(et));
  t.set_buffer_unchecked(std::move(buffer));
  t.set_name(std::move(msg.name));
  t.set_source(std::move(source));
  t.set_buffer_type(bt);
  return t;
}

// Consumes the tensor: its buffer is taken rather than copied, while the name and the other parts
// are read in place.
proxy::Tensor tensor_to_proxy(Tensor&& t) {
  proxy::Tensor msg;
  msg.shape = npu_utils::with_context("shape", [&] { return tensor_shape_to_proxy(t.shape()); });
  msg.element_type = t.element_type().to_proxy();
  msg.buffer = std::move(t.buffer_mut()).into_vec();
  msg.name = t.name();
  msg.source = tensor_source_to_proxy(t.source());
  msg.buffer_type = buffer_type_to_proxy(t.buffer_type());
  return msg;
}

TensorMap tensor_map_from_proxy(proxy::TensorMap&& msg) {
  // Ascending key order, as the map iterates; an index stored twice is refused.
  std::stable_sort(msg.entries.begin(), msg.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the sort equal keys are neighbours, so comparing each entry with the one before finds
  // every repeat. Keys 3, 1, 3 become 1, 3, 3 and the last pair throws. This happens before any
  // tensor is converted, and an empty or single-entry list skips the loop.
  for (size_t i = 1; i < msg.entries.size(); ++i)
    if (msg.entries[i].first == msg.entries[i - 1].first)
      throw ProxyError::try_from_error_boxed(
          std::string(proxy::kTensorMapPath),
          npu::Error("tensor index " + std::to_string(msg.entries[i].first) + " is stored twice"));
  TensorMap map;
  npu_utils::with_context(proxy::kTensorMapPath, [&] {
    npu_utils::with_context("inner", [&] {
      for (auto& [k, m] : msg.entries) {
        Tensor t = tensor_from_proxy(std::move(m));
        // Only verify is inside the try, so conversion errors from tensor_from_proxy pass through
        // with their own context. A verify failure is rethrown as a ProxyError, the error type
        // that the rest of this conversion throws.
        try {
          t.verify();
        } catch (const npu::Error& e) {
          throw ProxyError::try_from_error_boxed("verify", npu::Error(e.what()));
        }
        map.insert(TensorIndex::from_u32(k), std::move(t));
      }
    });
  });
  return map;
}

proxy::TensorMap tensor_map_to_proxy(TensorMap&& map) {
  proxy::TensorMap msg;
  npu_utils::with_context(proxy::kTensorMapPath, [&] {
    for (auto& [i, t] : map) {
      // The message stores 32-bit keys. Without this check index 4294967296 would be cut to 0 and
      // could collide with a real entry.
      if (i.value > UINT32_MAX) throw ProxyError::try_from_int_error("inner");
      // Each tensor gives up its buffer here, so if a later entry throws, the source map has
      // already lost the data of the earlier ones.
      proxy::Tensor m = npu_utils::with_context("inner", [&] { return tensor_to_proxy(std::move(t)); });
      msg.entries.emplace_back(static_cast<uint32_t>(i.value), std::move(m));
    }
  });
  return msg;
}

// Decoding and conversion are separate steps. Wire errors are turned into ProxyError, so both
// steps report bad input with the same type.
TensorMap tensor_map_from_bytes(std::span<const uint8_t> bytes) {
  proxy::TensorMap msg;
  try {
    msg = pb::decode<proxy::TensorMap>(bytes);
  } catch (const pb::DecodeError& e) {
    throw ProxyError(e);
  }
  return tensor_map_from_proxy(std::move(msg));
}

// The map is taken by value because the conversion empties its tensors. A caller that passes an
// lvalue keeps its own map, and one that moves the map in avoids copying it.
std::vector<uint8_t> tensor_map_to_bytes(TensorMap map) {
  proxy::TensorMap msg = tensor_map_to_proxy(std::move(map));
  pb::Bytes out;
  try {
    pb::encode(msg, out);
  } catch (const pb::EncodeError& e) {
    throw ProxyError(e);
  }
  return out;
}

}  // namespace npu_ir_common

// ---- compact forms ----

namespace npu_utils::compact {

using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorSource;
using npu_ir_common::TensorUid;

TensorUid Codec<TensorUid>::read(Reader& r) {
  Reader::Nest nest(r);
  // The number is the position in TensorUid's variant, as write stores it, so reordering the
  // alternatives would change the meaning of stored bytes.
  switch (r.read_variant_index(3)) {
    case 0:
      return TensorUid::onnx(r.read_string());
    case 1: {
      // Read into a local first. C++ does not fix the order in which arguments are evaluated, so
      // two reads inside one call could swap subgraph and tensor.
      const uint64_t subgraph = r.read_u64();
      return TensorUid::tflite(subgraph, r.read_u64());
    }
    default: {
      // The node string comes before the index in the bytes, so it too gets its own statement.
      std::string node = r.read_string();
      return TensorUid::pytorch(std::move(node), r.read_u64());
    }
  }
}

void Codec<TensorUid>::write(Writer& w, const TensorUid& v) {
  w.put_u32(static_cast<uint32_t>(v.inner.index()));
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, TensorUid::Onnx>) {
          w.put_string(u.name);
        } else if constexpr (std::is_same_v<U, TensorUid::Tflite>) {
          w.put_u64(u.subgraph);
          w.put_u64(u.tensor);
        } else {
          w.put_string(u.node);
          w.put_u64(u.index);
        }
      },
      v.inner);
}

// Measures by writing into a scratch buffer, so the size cannot drift from what write produces. A
// Tflite identifier gives 4 + 8 + 8 = 20 bytes.
void Codec<TensorUid>::add_size(SizeCounter& s, const TensorUid& v) {
  Bytes b;
  Writer w(b);
  write(w, v);
  s.add(b.size());
}

TensorSource Codec<TensorSource>::read(Reader& r) {
  Reader::Nest nest(r);
  switch (r.read_variant_index(3)) {
    case 0: {
      // The argument 4 matches the variant index that every identifier starts with, so no element
      // takes fewer than 4 bytes.
      const size_t n = r.read_count(4);
      TensorSource s = TensorSource::from_uids({});
      for (size_t i = 0; i < n; ++i) s.insert(compact::read<TensorUid>(r));
      return s;
    }
    case 1:
      return TensorSource::none();
    default:
      return TensorSource::unknown();
  }
}

void Codec<TensorSource>::write(Writer& w, const TensorSource& v) {
  // Kind's numeric values are part of the stored form: read expects 0 for a list of identifiers, 1
  // for none and 2 for unknown.
  w.put_u32(static_cast<uint32_t>(v.kind()));
  if (v.is_some()) {
    w.put_u64(v.uids().size());
    for (const auto& u : v.uids()) compact::write(w, u);
  }
}

// Mirrors write: 4 bytes for the kind, then 8 for the count and the identifiers when there is a
// list. One Tflite identifier gives 4 + 8 + 20 = 32.
void Codec<TensorSource>::add_size(SizeCounter& s, const TensorSource& v) {
  s.add(4);
  if (v.is_some()) {
    s.add(8);
    for (const auto& u : v.uids()) compact::add_size(s, u);
  }
}

Tensor Codec<Tensor>::read(Reader& r) {
  // The guard lives until the function returns, so the nested reads below all run while it is
  // held.
  Reader::Nest nest(r);
  Tensor t;
  // The fields carry no tags, so the order of these reads is the format. It must stay the same as
  // in write.
  t.set_shape(compact::read<npu_ir_common::TensorShape>(r));
  t.set_element_type(compact::read<npu_ir_common::ElementType>(r));
  t.set_buffer_unchecked(compact::read<npu_ir_common::Buffer>(r));
  t.set_name(r.read_string());
  t.set_source(compact::read<TensorSource>(r));
  if (r.read_option_tag()) {
    const uint32_t code = r.read_variant_index(npu_ir_common::kBufferTypeCount);
    // The cast does no check of its own; the bound passed to read_variant_index on the line above
    // is what limits the code.
    t.set_buffer_type(static_cast<npu_ir_common::BufferType>(code));
  }
  // A tensor read from bytes is checked like any other.
  try {
    // Runs last because it needs the whole tensor. The failure becomes a DecodeError, so callers
    // see it as bad input bytes.
    t.verify();
  } catch (const npu::Error& e) {
    throw DecodeError(e.what());
  }
  return t;
}

void Codec<Tensor>::write(Writer& w, const Tensor& v) {
  compact::write(w, v.shape());
  compact::write(w, v.element_type());
  compact::write(w, v.buffer());
  w.put_string(v.name());
  compact::write(w, v.source());
  // One byte says whether a type follows, and the 4-byte code is written only after a 1.
  w.put_u8(v.buffer_type() ? 1 : 0);
  if (v.buffer_type()) w.put_u32(static_cast<uint32_t>(*v.buffer_type()));
}

// Must change together with write. The name costs 8 bytes for its length plus its characters, and
// the buffer type 1 byte when unset or 1 + 4 = 5 when set.
void Codec<Tensor>::add_size(SizeCounter& s, const Tensor& v) {
  compact::add_size(s, v.shape());
  compact::add_size(s, v.element_type());
  compact::add_size(s, v.buffer());
  s.add(8 + v.name().size());
  compact::add_size(s, v.source());
  s.add(v.buffer_type() ? 5 : 1);
}

TensorMap Codec<TensorMap>::read(Reader& r) {
  Reader::Nest nest(r);
  // Every entry starts with an 8-byte index, which is the minimum size passed here.
  const size_t n = r.read_count(8);
  TensorMap m;
  for (size_t i = 0; i < n; ++i) {
    const npu_ir_common::TensorIndex index(r.read_u64());
    // An index stored again replaces the earlier tensor, as for every map of the compact form.
    m.insert(index, compact::read<Tensor>(r));
  }
  return m;
}

// Entries are written in the map's own iteration order, each as a 64-bit index followed by its
// tensor. Unlike the protobuf form, no index is too large to store.
void Codec<TensorMap>::write(Writer& w, const TensorMap& v) {
  w.put_u64(v.len());
  for (const auto& [i, t] : v) {
    w.put_u64(i.value);
    compact::write(w, t);
  }
}

// Counts 8 bytes for the number of entries, then 8 for each index plus its tensor. An empty map
// therefore takes 8 bytes.
void Codec<TensorMap>::add_size(SizeCounter& s, const TensorMap& v) {
  s.add(8);
  for (const auto& [i, t] : v) {
    s.add(8);
    compact::add_size(s, t);
  }
}

}  // namespace npu_utils::compact

// The one instantiation of these messages' protobuf codec, equality and largest copies.
NPU_TENSOR_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_TENSOR_EQUAL_MESSAGES(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_DEFINE_COPY_MOVE(npu_ir_common::proxy, TensorUid)
NPU_DEFINE_COPY_MOVE(npu_ir_common::proxy, TensorSource)
NPU_DEFINE_COPY_MOVE(npu_ir_common::proxy, Tensor)
