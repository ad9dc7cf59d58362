// Stored forms of tensors and tensor maps: the protobuf messages of package
// npu_ir_common.tensor with their conversions, and the compact binary form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir_common/element_type_proto.h"
#include "npu_ir_common/shape_proto.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/compact.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir_common::proxy {

inline constexpr std::string_view kTensorMapPath = "crate :: proxy :: tensor :: TensorMap";
inline constexpr std::string_view kTensorSourcePath = "crate :: proxy :: tensor :: TensorSource";
inline constexpr std::string_view kOptionBufferTypePath = "crate :: proxy :: tensor :: OptionBufferType";
inline constexpr std::string_view kBufferTypePath = "crate :: proxy :: buffer_type :: BufferType";

struct OnnxInner {
  std::string name;
  NPU_FIELDS(OnnxInner, NPU_FIELD(name, 1))
};
struct TfliteInner {
  uint64_t subgraph = 0;
  uint64_t tensor = 0;
  NPU_FIELDS(TfliteInner, NPU_FIELD(subgraph, 1), NPU_FIELD(tensor, 2))
};
struct PyTorchInner {
  std::string node;
  uint64_t index = 0;
  NPU_FIELDS(PyTorchInner, NPU_FIELD(node, 1), NPU_FIELD(index, 2))
};
// Members onnx = 1, tflite = 2, py_torch = 3.
struct TensorUid {
  std::optional<std::variant<OnnxInner, TfliteInner, PyTorchInner>> inner;
  NPU_OUT_OF_LINE_COPY_MOVE(TensorUid)
  NPU_FIELDS(TensorUid, NPU_FIELD(inner, 1))
};
// Members some = 1, none = 2, unknown = 3.
struct TensorSource {
  struct SomeInner {
    std::vector<TensorUid> tensor_uids;
    NPU_FIELDS(SomeInner, NPU_FIELD(tensor_uids, 1))
  };
  std::optional<std::variant<SomeInner, pb::UnitMessage, pb::UnitMessage>> inner;
  NPU_OUT_OF_LINE_COPY_MOVE(TensorSource)
  NPU_FIELDS(TensorSource, NPU_FIELD(inner, 1))
};
// Members none = 1, some = 2 (the buffer type's ordinal, kept as a number so that an unknown
// value can be reported).
struct OptionBufferType {
  struct SomeInner {
    int32_t buffer_type = 0;
    NPU_FIELDS(SomeInner, NPU_FIELD(buffer_type, 1))
  };
  std::optional<std::variant<pb::UnitMessage, SomeInner>> inner;
  NPU_FIELDS(OptionBufferType, NPU_FIELD(inner, 1))
};
struct Tensor {
  std::optional<TensorShape> shape;
  std::optional<ElementType> element_type;
  pb::Bytes buffer;
  std::string name;
  std::optional<TensorSource> source;
  std::optional<OptionBufferType> buffer_type;
  NPU_OUT_OF_LINE_COPY_MOVE(Tensor)
  NPU_FIELDS(Tensor, NPU_FIELD(shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(buffer, 3), NPU_FIELD(name, 4),
             NPU_FIELD(source, 5), NPU_FIELD(buffer_type, 6))
};
// map<uint32, Tensor> inner = 1. Hand-written so that an index stored twice is refused.
struct TensorMap {
  static constexpr std::string_view record_name = "TensorMap";
  std::vector<std::pair<uint32_t, Tensor>> entries;  // in stored order

  void merge_field(uint32_t number, pb::WireType wt, pb::Cursor& c, uint32_t budget);
  void encode_raw(pb::Bytes& out) const;
  uint64_t encoded_len() const;
  friend bool operator==(const TensorMap&, const TensorMap&) = default;
};

}  // namespace npu_ir_common::proxy

namespace npu_ir_common {

// Message to record and back; failures are npu_utils::ProxyError named by field and type path.
TensorUid tensor_uid_from_proxy(const proxy::TensorUid& msg);
proxy::TensorUid tensor_uid_to_proxy(const TensorUid& uid);
// Unset oneof: EmptyObject "crate :: proxy :: tensor :: TensorSource".
TensorSource tensor_source_from_proxy(const proxy::TensorSource& msg);
proxy::TensorSource tensor_source_to_proxy(const TensorSource& source);
// The buffer-type field of a tensor message: absent or none gives no type.
std::optional<BufferType> buffer_type_from_proxy(const std::optional<proxy::OptionBufferType>& msg);
proxy::OptionBufferType buffer_type_to_proxy(std::optional<BufferType> t);
// The tensor of a message (its bytes adopted without a copy); not verified.
Tensor tensor_from_proxy(proxy::Tensor&& msg);
// The message of a tensor; its storage is taken over when no other tensor shares it.
proxy::Tensor tensor_to_proxy(Tensor&& t);
// Every entry converted and verified; a failure is wrapped as "inner", then as the map's path.
TensorMap tensor_map_from_proxy(proxy::TensorMap&& msg);
// Indexes must fit 32 bits.
proxy::TensorMap tensor_map_to_proxy(TensorMap&& map);
// One encoded TensorMap message; decode failures are ProxyError ProtoDecodeError.
TensorMap tensor_map_from_bytes(std::span<const uint8_t> bytes);
std::vector<uint8_t> tensor_map_to_bytes(TensorMap map);

}  // namespace npu_ir_common

// A tensor index in the compact form: its u64 value.
template <>
struct npu_utils::compact::Codec<npu_ir_common::TensorIndex> {
  static npu_ir_common::TensorIndex read(Reader& r) { return npu_ir_common::TensorIndex(r.read_u64()); }
  static void write(Writer& w, const npu_ir_common::TensorIndex& v) { w.put_u64(v.value); }
  static void add_size(SizeCounter& s, const npu_ir_common::TensorIndex&) { s.add(8); }
};

// Compact forms: a tensor as its fields in order (shape, element type, buffer, name, source,
// buffer type); a map as a u64 count then (u64 index, tensor) in ascending order. Reading checks
// every count against the bytes left and verifies each tensor; an index stored again wins.
template <>
struct npu_utils::compact::Codec<npu_ir_common::TensorUid> {
  static npu_ir_common::TensorUid read(Reader& r);
  static void write(Writer& w, const npu_ir_common::TensorUid& v);
  static void add_size(SizeCounter& s, const npu_ir_common::TensorUid& v);
};
template <>
struct npu_utils::compact::Codec<npu_ir_common::TensorSource> {
  static npu_ir_common::TensorSource read(Reader& r);
  static void write(Writer& w, const npu_ir_common::TensorSource& v);
  static void add_size(SizeCounter& s, const npu_ir_common::TensorSource& v);
};
template <>
struct npu_utils::compact::Codec<npu_ir_common::Tensor> {
  static npu_ir_common::Tensor read(Reader& r);
  static void write(Writer& w, const npu_ir_common::Tensor& v);
  static void add_size(SizeCounter& s, const npu_ir_common::Tensor& v);
};
template <>
struct npu_utils::compact::Codec<npu_ir_common::TensorMap> {
  static npu_ir_common::TensorMap read(Reader& r);
  static void write(Writer& w, const npu_ir_common::TensorMap& v);
  static void add_size(SizeCounter& s, const npu_ir_common::TensorMap& v);
};

// The messages of this header, each message's codec instantiated once in tensor_stored.cc and
// only called elsewhere (build cost). A new message joins this list.
#define NPU_TENSOR_MESSAGES(X) \
  NPU_TENSOR_EQUAL_MESSAGES(X)  \
  X(npu_ir_common::proxy::TensorMap)
// The same without TensorMap, whose equality is its own: these equality walks are instantiated
// once in tensor_stored.cc.
#define NPU_TENSOR_EQUAL_MESSAGES(X)                   \
  X(npu_ir_common::proxy::OnnxInner)                   \
  X(npu_ir_common::proxy::TfliteInner)                 \
  X(npu_ir_common::proxy::PyTorchInner)                \
  X(npu_ir_common::proxy::TensorUid)                   \
  X(npu_ir_common::proxy::TensorSource::SomeInner)     \
  X(npu_ir_common::proxy::TensorSource)                \
  X(npu_ir_common::proxy::OptionBufferType::SomeInner) \
  X(npu_ir_common::proxy::OptionBufferType)            \
  X(npu_ir_common::proxy::Tensor)
NPU_TENSOR_MESSAGES(NPU_PROTO_EXTERN_CODEC)
NPU_TENSOR_EQUAL_MESSAGES(NPU_EXTERN_RECORD_EQUAL)
