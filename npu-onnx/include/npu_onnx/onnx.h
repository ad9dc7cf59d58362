// The ONNX model messages (package `onnx`, IR version 7) as plain records on our protobuf codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_utils {
class FileBytes;
}

namespace npu_onnx {

using Bytes = npu_utils::proto::Bytes;
// Decoding failures: "failed to decode Protobuf message: " with the message.field stack.
using DecodeError = npu_utils::proto::DecodeError;
// The output buffer cannot take the encoding.
using EncodeError = npu_utils::proto::EncodeError;
template <class T>
using Box = npu_utils::Box<T>;

// ---- enumerations: fields of these types keep any 32-bit number, named or not ----

// TensorProto.DataType: the numbers held by `data_type`, `elem_type` and `key_type`.
enum class DataType : std::int32_t {
  Undefined = 0, Float = 1, Uint8 = 2, Int8 = 3, Uint16 = 4, Int16 = 5, Int32 = 6, Int64 = 7, String = 8,
  Bool = 9, Float16 = 10, Double = 11, Uint32 = 12, Uint64 = 13, Complex64 = 14, Complex128 = 15, Bfloat16 = 16,
};
NPU_ENUM_NAMES(DataType, "Undefined", "Float", "Uint8", "Int8", "Uint16", "Int16", "Int32", "Int64", "String",
               "Bool", "Float16", "Double", "Uint32", "Uint64", "Complex64", "Complex128", "Bfloat16")

// TensorProto.DataLocation.
enum class DataLocation : std::int32_t { Default = 0, External = 1 };
NPU_ENUM_NAMES(DataLocation, "Default", "External")

// AttributeProto.AttributeType.
enum class AttributeType : std::int32_t {
  Undefined = 0, Float = 1, Int = 2, String = 3, Tensor = 4, Graph = 5, Floats = 6, Ints = 7, Strings = 8,
  Tensors = 9, Graphs = 10, SparseTensor = 11, SparseTensors = 12,
};
NPU_ENUM_NAMES(AttributeType, "Undefined", "Float", "Int", "String", "Tensor", "Graph", "Floats", "Ints", "Strings",
               "Tensors", "Graphs", "SparseTensor", "SparseTensors")

// The DataType of a number: 0..16 give a value, every other number none.
std::optional<DataType> data_type_from_i32(std::int32_t v);
// The DataLocation of a number: 0 and 1 give a value, every other number none.
std::optional<DataLocation> data_location_from_i32(std::int32_t v);
// The AttributeType of a number: 0..12 give a value, every other number none.
std::optional<AttributeType> attribute_type_from_i32(std::int32_t v);
// The name of a named value ("Float"); the number in decimal for any other.
std::string enum_text(DataType v);
std::string enum_text(DataLocation v);
std::string enum_text(AttributeType v);

// ---- messages ----

struct GraphProto;
struct TypeProto;

struct StringStringEntryProto {
  std::string key;
  std::string value;
  NPU_FIELDS(StringStringEntryProto, NPU_FIELD(key, 1), NPU_FIELD(value, 2))
};

struct OperatorSetIdProto {
  std::string domain;
  std::int64_t version = 0;
  NPU_FIELDS(OperatorSetIdProto, NPU_FIELD(domain, 1), NPU_FIELD(version, 2))
};

struct TensorAnnotation {
  std::string tensor_name;
  std::vector<StringStringEntryProto> quant_parameter_tensor_names;
  NPU_FIELDS(TensorAnnotation, NPU_FIELD(tensor_name, 1), NPU_FIELD(quant_parameter_tensor_names, 2))
};

// TensorProto.Segment.
struct Segment {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  NPU_FIELDS(Segment, NPU_FIELD(begin, 1), NPU_FIELD(end, 2))
};

struct TensorProto {
  std::vector<std::int64_t> dims;
  std::int32_t data_type = 0;  // a DataType number
  std::optional<Segment> segment;
  std::vector<float> float_data;
  std::vector<std::int32_t> int32_data;
  std::vector<Bytes> string_data;
  std::vector<std::int64_t> int64_data;
  std::string name;
  std::string doc_string;
  Bytes raw_data;
  std::vector<StringStringEntryProto> external_data;
  DataLocation data_location = DataLocation::Default;
  std::vector<double> double_data;
  std::vector<std::uint64_t> uint64_data;
  // Defined in onnx.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  TensorProto() = default;
  TensorProto(const TensorProto&);
  TensorProto(TensorProto&&) noexcept;
  TensorProto& operator=(const TensorProto&);
  TensorProto& operator=(TensorProto&&) noexcept;
  ~TensorProto();

  NPU_FIELDS(TensorProto, NPU_FIELD(dims, 1), NPU_FIELD(data_type, 2), NPU_FIELD(segment, 3),
             NPU_FIELD(float_data, 4), NPU_FIELD(int32_data, 5), NPU_FIELD(string_data, 6),
             NPU_FIELD(int64_data, 7), NPU_FIELD(name, 8), NPU_FIELD(doc_string, 12), NPU_FIELD(raw_data, 9),
             NPU_FIELD(external_data, 13), NPU_FIELD(data_location, 14), NPU_FIELD(double_data, 10),
             NPU_FIELD(uint64_data, 11))
};

struct SparseTensorProto {
  std::optional<TensorProto> values;
  std::optional<TensorProto> indices;
  std::vector<std::int64_t> dims;
  NPU_OUT_OF_LINE_COPY_MOVE(SparseTensorProto)
  NPU_FIELDS(SparseTensorProto, NPU_FIELD(values, 1), NPU_FIELD(indices, 2), NPU_FIELD(dims, 3))
};

// TensorShapeProto.Dimension; `value` holds DimValue (field 1) or DimParam (field 2).
struct Dimension {
  inline static constexpr std::uint32_t kValueNumbers[] = {1, 2};
  inline static constexpr std::array<std::string_view, 2> kValueNames = {"DimValue", "DimParam"};
  std::string denotation;
  std::optional<std::variant<std::int64_t, std::string>> value;
  NPU_FIELDS(Dimension, NPU_FIELD(denotation, 3),
             NPU_FIELD(value, 1, npu_utils::oneof_numbers(kValueNumbers)))
};

struct TensorShapeProto {
  std::vector<Dimension> dim;
  NPU_OUT_OF_LINE_COPY_MOVE(TensorShapeProto)
  NPU_FIELDS(TensorShapeProto, NPU_FIELD(dim, 1))
};

// TypeProto.Tensor.
struct Tensor {
  std::int32_t elem_type = 0;  // a DataType number
  std::optional<TensorShapeProto> shape;
  NPU_FIELDS(Tensor, NPU_FIELD(elem_type, 1), NPU_FIELD(shape, 2))
};

// TypeProto.Sequence.
struct Sequence {
  Box<TypeProto> elem_type;
  NPU_FIELDS(Sequence, NPU_FIELD(elem_type, 1))
};

// TypeProto.Map.
struct Map {
  std::int32_t key_type = 0;  // a DataType number
  Box<TypeProto> value_type;
  NPU_FIELDS(Map, NPU_FIELD(key_type, 1), NPU_FIELD(value_type, 2))
};

using TypeValue = std::variant<Tensor, Sequence, Map>;

// `value` holds TensorType (field 1), SequenceType (4) or MapType (5).
struct TypeProto {
  inline static constexpr std::uint32_t kValueNumbers[] = {1, 4, 5};
  inline static constexpr std::array<std::string_view, 3> kValueNames = {"TensorType", "SequenceType", "MapType"};
  std::string denotation;
  std::optional<TypeValue> value;
  NPU_OUT_OF_LINE_COPY_MOVE(TypeProto)
  NPU_FIELDS(TypeProto, NPU_FIELD(denotation, 6), NPU_FIELD(value, 1, npu_utils::oneof_numbers(kValueNumbers)))
};

struct ValueInfoProto {
  std::string name;
  std::optional<TypeProto> type;
  std::string doc_string;
  NPU_FIELDS(ValueInfoProto, NPU_FIELD(name, 1), NPU_FIELD_AS(type, "r#type", 2), NPU_FIELD(doc_string, 3))
};

// While one lives on a thread, an attribute's zero is left out as every other field's is: the form
// a stored model digest (a ranges file's) was taken over, so that files written before the zero was
// kept still name their model.
class ZerosLeftOut {
 public:
  ZerosLeftOut() { ++depth(); }
  ~ZerosLeftOut() { --depth(); }
  ZerosLeftOut(const ZerosLeftOut&) = delete;
  ZerosLeftOut& operator=(const ZerosLeftOut&) = delete;
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    static thread_local int d = 0;
    return d;
  }
};

struct AttributeProto {
  std::string name;
  std::string ref_attr_name;
  std::string doc_string;
  AttributeType type = AttributeType::Undefined;
  float f = 0.0f;
  std::int64_t i = 0;
  Bytes s;
  std::optional<TensorProto> t;
  Box<GraphProto> g;
  std::optional<SparseTensorProto> sparse_tensor;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::vector<Bytes> strings;
  std::vector<TensorProto> tensors;
  std::vector<GraphProto> graphs;
  std::vector<SparseTensorProto> sparse_tensors;
  // Defined in onnx.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  AttributeProto() = default;
  AttributeProto(const AttributeProto&);
  AttributeProto(AttributeProto&&) noexcept;
  AttributeProto& operator=(const AttributeProto&);
  AttributeProto& operator=(AttributeProto&&) noexcept;
  ~AttributeProto();

  // ONNX records presence: an Int attribute without `i` (a Float one without `f`, a String one
  // without `s`) is read as absent and takes the schema's default, so the value of 0 (of "") is
  // written as such.
  static bool proto_keeps_zero(const AttributeProto& a, std::uint32_t number) {
    return !ZerosLeftOut::active() &&
           ((number == 3 && a.type == AttributeType::Int) || (number == 2 && a.type == AttributeType::Float) ||
            (number == 4 && a.type == AttributeType::String));
  }

  NPU_FIELDS(AttributeProto, NPU_FIELD(name, 1), NPU_FIELD(ref_attr_name, 21), NPU_FIELD(doc_string, 13),
             NPU_FIELD_AS(type, "r#type", 20), NPU_FIELD(f, 2), NPU_FIELD(i, 3),
             NPU_FIELD(s, 4), NPU_FIELD(t, 5), NPU_FIELD(g, 6), NPU_FIELD(sparse_tensor, 22),
             NPU_FIELD(floats, 7), NPU_FIELD(ints, 8), NPU_FIELD(strings, 9), NPU_FIELD(tensors, 10),
             NPU_FIELD(graphs, 11), NPU_FIELD(sparse_tensors, 23))
};

struct NodeProto {
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<AttributeProto> attribute;
  std::string doc_string;
  // Defined in onnx.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  NodeProto() = default;
  NodeProto(const NodeProto&);
  NodeProto(NodeProto&&) noexcept;
  NodeProto& operator=(const NodeProto&);
  NodeProto& operator=(NodeProto&&) noexcept;
  ~NodeProto();

  NPU_FIELDS(NodeProto, NPU_FIELD(input, 1), NPU_FIELD(output, 2), NPU_FIELD(name, 3), NPU_FIELD(op_type, 4),
             NPU_FIELD(domain, 7), NPU_FIELD(attribute, 5), NPU_FIELD(doc_string, 6))
};

// How a text names a node: "node 'conv1' (Conv)", or one without a name by its kind and first
// output, "a Div without a name, writing 'z'", the names escaped as one-line messages quote them. The
// texts that name a node of the model take it from here; those in other forms (the importer's
// "'conv1' (op type 'Conv')", a name ONNX Runtime gave) escape the name alike.
std::string node_text(std::string_view name, std::string_view op_type, std::string_view first_output);
std::string node_text(const NodeProto& node);

// Whether `node` is a Div or Mod of the default domain with its divisor (its second input), and the
// bytes of an element of an integer type of ONNX's (TensorProto.DataType), else 0: ONNX Runtime's
// integer kernels trap on a 0 divisor, which nothing in the process survives.
bool divides(const NodeProto& node);
std::size_t integer_element_bytes(std::int32_t type);

struct GraphProto {
  std::vector<NodeProto> node;
  std::string name;
  std::vector<TensorProto> initializer;
  std::vector<SparseTensorProto> sparse_initializer;
  std::string doc_string;
  std::vector<ValueInfoProto> input;
  std::vector<ValueInfoProto> output;
  std::vector<ValueInfoProto> value_info;
  std::vector<TensorAnnotation> quantization_annotation;
  // Defined in onnx.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  GraphProto() = default;
  GraphProto(const GraphProto&);
  GraphProto(GraphProto&&) noexcept;
  GraphProto& operator=(const GraphProto&);
  GraphProto& operator=(GraphProto&&) noexcept;
  ~GraphProto();

  NPU_FIELDS(GraphProto, NPU_FIELD(node, 1), NPU_FIELD(name, 2), NPU_FIELD(initializer, 5),
             NPU_FIELD(sparse_initializer, 15), NPU_FIELD(doc_string, 10), NPU_FIELD(input, 11),
             NPU_FIELD(output, 12), NPU_FIELD(value_info, 13), NPU_FIELD(quantization_annotation, 14))

  // Makes every node output a graph output, in node order, with its entry from `output` or
  // `value_info` (an `output` entry wins); `value_info` ends empty. Throws npu::Error
  // "failed to find information on value '<name>' in the `output` and `value_info` fields of the
  // graph" for the first node output without an entry; the lists are then left emptied.
  void expose_node_outputs();
  // The same, passing over the outputs a node omits (an optional output left unnamed, as a GRU's
  // Y beside its Y_h): ONNX Runtime computes no such value, so there is none to expose. For the
  // calibrator, which reads every value the model computes.
  void expose_computed_outputs();
};

struct TrainingInfoProto {
  std::optional<GraphProto> initialization;
  std::optional<GraphProto> algorithm;
  std::vector<StringStringEntryProto> initialization_binding;
  std::vector<StringStringEntryProto> update_binding;
  NPU_OUT_OF_LINE_COPY_MOVE(TrainingInfoProto)
  NPU_FIELDS(TrainingInfoProto, NPU_FIELD(initialization, 1), NPU_FIELD(algorithm, 2),
             NPU_FIELD(initialization_binding, 3), NPU_FIELD(update_binding, 4))
};

struct ModelProto {
  std::int64_t ir_version = 0;
  std::string producer_name;
  std::string producer_version;
  std::string domain;
  std::int64_t model_version = 0;
  std::string doc_string;
  std::optional<GraphProto> graph;
  std::vector<OperatorSetIdProto> opset_import;
  std::vector<StringStringEntryProto> metadata_props;
  std::vector<TrainingInfoProto> training_info;
  // Defined in onnx.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  ModelProto() = default;
  ModelProto(const ModelProto&);
  ModelProto(ModelProto&&) noexcept;
  ModelProto& operator=(const ModelProto&);
  ModelProto& operator=(ModelProto&&) noexcept;
  ~ModelProto();

  NPU_FIELDS(ModelProto, NPU_FIELD(ir_version, 1), NPU_FIELD(producer_name, 2), NPU_FIELD(producer_version, 3),
             NPU_FIELD(domain, 4), NPU_FIELD(model_version, 5), NPU_FIELD(doc_string, 6), NPU_FIELD(graph, 7),
             NPU_FIELD(opset_import, 8), NPU_FIELD(metadata_props, 14), NPU_FIELD(training_info, 20))

  // Decodes one model from the whole buffer. Throws DecodeError.
  static ModelProto decode(std::span<const std::uint8_t> bytes);
  // The exact length of the model's encoding.
  std::uint64_t encoded_len() const;
  // Appends the encoding to buf; throws EncodeError (buf unchanged) when it does not fit.
  void encode(Bytes& buf) const;
  // The encoding in a new vector of exactly encoded_len() bytes.
  Bytes encode_to_vec() const;
  // GraphProto::expose_node_outputs on the graph, if there is one.
  void expose_node_outputs();
  // GraphProto::expose_computed_outputs on the graph, if there is one.
  void expose_computed_outputs();
};

// A decoded model whose large initializer values are still only in the input bytes: each
// initializer of the top-level graph listed in `pending` has an empty raw_data until fill() (or
// the shape inference that takes the model over) copies it in. The input bytes must outlive that.
struct DeferredModel {
  // A field's place in the input bytes: its key, the start of its value and its end.
  struct Span {
    const std::uint8_t* key = nullptr;
    const std::uint8_t* value = nullptr;
    const std::uint8_t* end = nullptr;
  };
  struct PendingValue {
    std::size_t initializer = 0;             // position in graph->initializer
    std::span<const std::uint8_t> raw_data;  // its raw_data, inside the input bytes
    Span tensor;                             // the initializer's field in the graph
    Span raw_field;                          // the raw_data field in the initializer
  };
  // The long raw_data of the tensor of a Constant node's attribute, located in the input bytes
  // (the model holds its copy) for cutting: the enclosing fields from the graph's node field in.
  struct NodeValue {
    std::size_t node = 0;       // position in graph->node
    std::size_t attribute = 0;  // position in that node's attribute list
    Span node_field;            // the node's field in the graph
    Span attribute_field;       // the attribute's field in the node
    Span tensor_field;          // the tensor's field in the attribute (its only one)
    Span raw_field;             // the raw_data field in the tensor (its only one)
  };
  ModelProto model;
  std::vector<PendingValue> pending;  // ascending positions, each at most once
  // Constant nodes' values longer than the decoding's `defer_above`, in input order; located only
  // when the graph field occurs once.
  std::vector<NodeValue> node_values;
  std::span<const std::uint8_t> bytes;  // the input
  // The model's graph field, when it occurs exactly once (else key stays null).
  Span graph_field;

  // Decodes like ModelProto::decode (the same model once filled, the same failures), leaving out
  // the raw_data of top-level initializers longer than `defer_above` bytes, and calling
  // `node_value_copied` (when given) with the bytes in the input of each such value of a main-graph
  // Constant node once its node holds the copy. Throws DecodeError.
  static DeferredModel decode(std::span<const std::uint8_t> bytes, std::size_t defer_above = 1024,
                              const std::function<void(std::span<const std::uint8_t>)>& node_value_copied = {});
  // Copies every pending value into its initializer, in the input's order, calling `copied` with
  // each value's bytes once they are copied (when given); pending ends empty.
  void fill(const std::function<void(std::span<const std::uint8_t>)>& copied = {});
  // The input bytes with the raw_data fields of the pending values marked in `drop` (by position
  // in `pending`) and of the node values marked in `drop_node_values` (by position in
  // `node_values`; none when shorter) cut out, every enclosing length adjusted: a model that
  // decodes like this one with those values absent. None when the input cannot be cut so (no
  // single graph field).
  std::optional<Bytes> without_values(const std::vector<bool>& drop,
                                      const std::vector<bool>& drop_node_values = {}) const;
};

// Decodes a model file's bytes as ModelProto::decode decodes them, giving back the pages of each
// large initializer's or main-graph Constant node's value once it is copied into the model: the
// bytes and the model hold the weights about once between them, not twice. Throws DecodeError with
// no initializer's value given back and the first page as read (a Constant's value read before the
// failure may be), so that the caller can still say what the bytes are.
ModelProto decode_giving_back(npu_utils::FileBytes& file);

// The encoding of `model` with the raw_data of the main graph's initializer at each value's
// position taken from the value's bytes (that initializer's own raw_data left empty, as a
// DeferredModel leaves it): byte for byte the encoding of the model with those values filled in,
// without that copy of them. values_encoded_len gives its length; encode_with_values writes it
// into `out`, which must be exactly that long (npu::Panic otherwise). The values' bytes must
// outlive the calls.
std::uint64_t values_encoded_len(const ModelProto& model, std::span<const DeferredModel::PendingValue> values);
void encode_with_values(const ModelProto& model, std::span<const DeferredModel::PendingValue> values,
                        std::span<std::uint8_t> out);
// The model's encoding written into `out` (exactly model.encoded_len() bytes; npu::Panic
// otherwise), each initializer of the main graph giving up its raw_data once it is written, so
// that the model and its encoding hold the weights about once between them.
void encode_releasing_values(ModelProto& model, std::span<std::uint8_t> out);
// The same into a new vector, only the initializers marked in `releasing` (by position) giving
// theirs up: its pages are written only as the encoding reaches them, so that what it has taken in
// and what the model still holds are the weights about once. The main graph's nodes marked in
// `releasing_nodes` (by position) give up their tensor attributes' raw_data alike.
Bytes encode_releasing_values(ModelProto& model, const std::vector<bool>& releasing,
                              const std::vector<bool>& releasing_nodes = {});

// The single-line text form of a message (every message but ModelProto and TrainingInfoProto),
// and the same form wherever a message appears in another record's debug text.
#define NPU_ONNX_TEXT_MESSAGES(X) \
  X(StringStringEntryProto) \
  X(OperatorSetIdProto) \
  X(TensorAnnotation) \
  X(Segment) \
  X(TensorProto) \
  X(SparseTensorProto) \
  X(Dimension) \
  X(TensorShapeProto) \
  X(Tensor) \
  X(Sequence) \
  X(Map) \
  X(TypeProto) \
  X(ValueInfoProto) \
  X(AttributeProto) \
  X(NodeProto) \
  X(GraphProto)
#define NPU_ONNX_TEXT_FORM(M)    \
  std::string text(const M& m); \
  void fmt_debug(npu_utils::Formatter& f, const M& m);
NPU_ONNX_TEXT_MESSAGES(NPU_ONNX_TEXT_FORM)
#undef NPU_ONNX_TEXT_FORM

}  // namespace npu_onnx

// The messages of this header, each message's codec instantiated once in onnx_codec.cc and
// only called elsewhere (build cost). A new message joins this list.
#define NPU_ONNX_MESSAGES(X)          \
  X(npu_onnx::StringStringEntryProto) \
  X(npu_onnx::OperatorSetIdProto)     \
  X(npu_onnx::TensorAnnotation)       \
  X(npu_onnx::Segment)                \
  X(npu_onnx::TensorProto)            \
  X(npu_onnx::SparseTensorProto)      \
  X(npu_onnx::Dimension)              \
  X(npu_onnx::TensorShapeProto)       \
  X(npu_onnx::Tensor)                 \
  X(npu_onnx::Sequence)               \
  X(npu_onnx::Map)                    \
  X(npu_onnx::TypeProto)              \
  X(npu_onnx::ValueInfoProto)         \
  X(npu_onnx::AttributeProto)         \
  X(npu_onnx::NodeProto)              \
  X(npu_onnx::GraphProto)             \
  X(npu_onnx::TrainingInfoProto)      \
  X(npu_onnx::ModelProto)
NPU_ONNX_MESSAGES(NPU_PROTO_EXTERN_CODEC)
// Their equality walks, instantiated once in onnx.cc (build cost).
NPU_ONNX_MESSAGES(NPU_EXTERN_RECORD_EQUAL)
