// ONNX messages: enumeration names, the single-line text form, model coding and graph helpers.
#include "npu_onnx/onnx.h"

#include <unordered_map>

#include "npu_onnx/opset_imports.h"
#include "npu_utils/error_report.h"
#include "npu_utils/text.h"

namespace npu_onnx {

std::string node_text(std::string_view name, std::string_view op_type, std::string_view first_output) {
  // Names are escaped as every one-line message quotes them: a line break in a node's name ended
  // the tools' line in the middle of it.
  if (!name.empty()) return "node " + npu_utils::single_quoted(name) + " (" + std::string(op_type) + ")";
  // Gives "a Conv" but "an Add". The empty test must come first, as front() on an empty view is
  // undefined.
  const bool vowel = !op_type.empty() && std::string_view("AEIOU").find(op_type.front()) != std::string_view::npos;
  std::string text = std::string(vowel ? "an " : "a ") + std::string(op_type) + " without a name";
  if (!first_output.empty()) text += ", writing " + npu_utils::single_quoted(first_output);
  return text;
}

// A node with no outputs passes an empty view, which drops the ", writing" part; front() on the
// empty list would be undefined.
std::string node_text(const NodeProto& node) {
  return node_text(node.name, node.op_type, node.output.empty() ? std::string_view() : std::string_view(node.output.front()));
}

// Demanding exactly two inputs means a caller that gets true can take input[1] as the divisor
// without checking the size again.
bool divides(const NodeProto& node) {
  return (node.op_type == "Div" || node.op_type == "Mod") && is_default_domain(node.domain) && node.input.size() == 2;
}

// Zero doubles as the answer "not one of these integer types": BOOL, the floating-point types and
// the 4-bit integers all end there, so test for it before dividing or multiplying by the result.
std::size_t integer_element_bytes(std::int32_t type) {
  switch (type) {
    case 2: case 3: return 1;   // UINT8, INT8
    case 4: case 5: return 2;   // UINT16, INT16
    case 6: case 12: return 4;  // INT32, UINT32
    case 7: case 13: return 8;  // INT64, UINT64
    default: return 0;
  }
}
namespace {

// Treats the enumerators as numbered from 0 without gaps, so their count is the bound: with a
// count of 3, the value 2 converts while 3 and -1 give nullopt.
template <class E>
std::optional<E> enum_from_i32(std::int32_t v) {
  if (v < 0 || static_cast<std::size_t>(v) >= npu_utils::enum_count<E>()) return std::nullopt;
  return static_cast<E>(v);
}

// A value outside the enumeration, as a model using a newer ONNX may carry, prints as its plain
// number; enum_name is asked only about values that passed the range check.
template <class E>
std::string enum_text_of(E v) {
  if (enum_from_i32<E>(static_cast<std::int32_t>(v))) return std::string(npu_utils::enum_name(v));
  return std::to_string(static_cast<std::int32_t>(v));
}

// These traits match the exact type, so cv and reference qualifiers must be stripped first. A
// oneof satisfies is_optional as well as is_oneof, which makes the order of the tests matter.
template <class T> struct is_box : std::false_type {};
template <class T> struct is_box<Box<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_oneof : std::false_type {};
template <class... A> struct is_oneof<std::optional<std::variant<A...>>> : std::true_type {};

// Declared ahead because the two writers call each other: a message holds values, and a value can
// itself be a message.
template <npu_utils::FieldListed M>
void write_message(npu_utils::Formatter& f, const M& m);

// One field value in the text form; oneofs are written by write_message, which knows their names.
template <class T>
void write_value(npu_utils::Formatter& f, const T& v) {
  // Unwraps one layer and recurses, so a set optional holding 5 reads Some(5) and an empty one
  // None. A Box prints the same way, hiding the difference in storage.
  if constexpr (is_box<T>::value || is_optional<T>::value) {
    if (v) {
      f.write("Some(");
      write_value(f, *v);
      f.write(")");
    } else {
      f.write("None");
    }
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Tested ahead of the vector branch so that a byte buffer is handed over whole instead of
    // being walked element by element.
    npu_utils::write_debug(f, v);
  } else if constexpr (is_vector<T>::value) {
    auto list = f.debug_list();
    for (const auto& e : v) list.entry_with([&](npu_utils::Formatter& g) { write_value(g, e); });
    list.finish();
  } else if constexpr (npu_utils::FieldListed<T>) {
    write_message(f, v);
  } else if constexpr (std::is_enum_v<T>) {
    f.write(enum_text_of(v));
  } else {
    npu_utils::write_debug(f, v);
  }
}

// The member name of a oneof value. A template of its own so that the message's name table is
// looked up only for messages that have a oneof (clang instantiates the field walk's discarded
// branches for the outer message type).
template <class M, class V>
std::string_view oneof_member_name(const V& v) {
  // The variant's index selects the name, so kValueNames must list the names in the same order as
  // the variant's alternatives; reordering one alone mislabels values without a compile error.
  return M::kValueNames[v.index()];
}

template <npu_utils::FieldListed M>
void write_message(npu_utils::Formatter& f, const M& m) {
  auto s = f.debug_struct(M::record_name);
  // Unset fields are not skipped here: an empty optional prints None and an empty vector an empty
  // list.
  npu_utils::for_each_field(m, [&](const auto& fd, const auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    s.field_with(fd.name, [&](npu_utils::Formatter& g) {
      // Must be caught before write_value, whose optional branch would unwrap the variant and lose
      // which member was set. A member m holding 5 prints as Some(m(5)).
      if constexpr (is_oneof<T>::value) {
        if (!v) {
          g.write("None");
          return;
        }
        g.write("Some(");
        g.write(oneof_member_name<M>(*v));
        g.write("(");
        std::visit([&](const auto& a) { write_value(g, a); }, *v);
        g.write("))");
      } else {
        write_value(g, v);
      }
    });
  });
  s.finish();
}

template <class M>
std::string text_of(const M& m) {
  std::string out;
  npu_utils::Formatter f(out);
  write_message(f, m);
  return out;
}

}  // namespace

// The templates are private to this source, so these plain functions are the way in for other
// code. A nullopt means the raw field value has no enumerator.
std::optional<DataType> data_type_from_i32(std::int32_t v) { return enum_from_i32<DataType>(v); }
std::optional<DataLocation> data_location_from_i32(std::int32_t v) { return enum_from_i32<DataLocation>(v); }
std::optional<AttributeType> attribute_type_from_i32(std::int32_t v) { return enum_from_i32<AttributeType>(v); }
std::string enum_text(DataType v) { return enum_text_of(v); }
std::string enum_text(DataLocation v) { return enum_text_of(v); }
std::string enum_text(AttributeType v) { return enum_text_of(v); }

// Both functions go through write_message, so the string and the debug form of a message cannot
// drift apart. A type gets them by being in NPU_ONNX_TEXT_MESSAGES.
#define NPU_ONNX_TEXT_FORM(M)                                                            \
  std::string text(const M& m) { return text_of(m); }                                   \
  void fmt_debug(npu_utils::Formatter& f, const M& m) { write_message(f, m); }
NPU_ONNX_TEXT_MESSAGES(NPU_ONNX_TEXT_FORM)
#undef NPU_ONNX_TEXT_FORM

ModelProto ModelProto::decode(std::span<const std::uint8_t> bytes) {
  // The coding members only bind the generic codec in npu_utils::proto to ModelProto; wire format
  // changes belong there.
  return npu_utils::proto::decode<ModelProto>(bytes);
}

std::uint64_t ModelProto::encoded_len() const { return npu_utils::proto::encoded_len(*this); }

void ModelProto::encode(Bytes& buf) const { npu_utils::proto::encode(*this, buf); }

Bytes ModelProto::encode_to_vec() const { return npu_utils::proto::encode_to_vec(*this); }

// A model without a graph is left as it is, with no error.
void ModelProto::expose_node_outputs() {
  if (graph) graph->expose_node_outputs();
}

void ModelProto::expose_computed_outputs() {
  if (graph) graph->expose_computed_outputs();
}

namespace {

// Rebuilds the graph's output list as one entry per node output, in node order, taking types and
// shapes from the old lists. With nodes writing x then y, output [y] and value_info [x], the
// result is [x, y] and value_info is empty. Both lists are emptied before the lookups, so after a
// throw the graph no longer has its descriptions.
void expose_outputs(GraphProto& g, bool pass_omitted) {
  auto& value_info = g.value_info;
  auto& output = g.output;
  auto& node = g.node;
  std::unordered_map<std::string, ValueInfoProto> known;
  known.reserve(output.size() + value_info.size());
  // value_info first, so that an `output` entry of the same name wins; within a list the last wins.
  for (auto* list : {&value_info, &output}) {
    for (ValueInfoProto& entry : *list) {
      // Copied before the entry is moved, since the move takes entry.name along.
      std::string key = entry.name;
      known.insert_or_assign(std::move(key), std::move(entry));
    }
    list->clear();
  }
  // Counts omitted outputs too, so it is an upper bound that spares reallocation.
  std::size_t produced = 0;
  for (const NodeProto& n : node) produced += n.output.size();
  std::vector<ValueInfoProto> result;
  result.reserve(produced);
  for (const NodeProto& n : node) {
    for (const std::string& name : n.output) {
      // ONNX writes an omitted optional output as an empty name. Without pass_omitted it goes to
      // the lookup like any other name and throws if nothing describes it.
      if (pass_omitted && name.empty()) continue;
      auto it = known.find(name);
      if (it == known.end()) {
        // Exported models often leave the intermediate tensors undescribed: say how to add them.
        throw npu_utils::ErrorReport("value " + npu_utils::single_quoted(name) + ", an output of " + node_text(n) +
                                     ", has no type and shape: run ONNX shape inference on the model first "
                                     "(onnx.shape_inference.infer_shapes in Python)")
            .context("failed to find information on value " + npu_utils::single_quoted(name) +
                     " in the `output` and `value_info` fields of the graph");
      }
      result.push_back(std::move(it->second));
      // The entry has just been moved from, so it must not be found again: a name written by two
      // nodes fails on the second lookup instead of yielding a hollow entry.
      known.erase(it);
    }
  }
  // Former outputs that no node writes, such as a graph input passed straight through, are gone
  // after this.
  output = std::move(result);
}

}  // namespace

// Suits graphs whose nodes name every output; an omitted one normally ends in the error above,
// where expose_computed_outputs passes over it.
void GraphProto::expose_node_outputs() { expose_outputs(*this, false); }

void GraphProto::expose_computed_outputs() { expose_outputs(*this, true); }

// ---- special members ----

TensorProto::TensorProto(const TensorProto&) = default;
// The noexcept on the moves matters: a growing std::vector of messages copies its elements, tensor
// data included, if their move may throw.
TensorProto::TensorProto(TensorProto&&) noexcept = default;
TensorProto& TensorProto::operator=(const TensorProto&) = default;
TensorProto& TensorProto::operator=(TensorProto&&) noexcept = default;
TensorProto::~TensorProto() = default;

// An attribute can hold a graph, whose nodes hold attributes again. Defining these members out of
// line puts them where every type in that circle is complete.
AttributeProto::AttributeProto(const AttributeProto&) = default;
AttributeProto::AttributeProto(AttributeProto&&) noexcept = default;
AttributeProto& AttributeProto::operator=(const AttributeProto&) = default;
AttributeProto& AttributeProto::operator=(AttributeProto&&) noexcept = default;
AttributeProto::~AttributeProto() = default;

NodeProto::NodeProto(const NodeProto&) = default;
NodeProto::NodeProto(NodeProto&&) noexcept = default;
NodeProto& NodeProto::operator=(const NodeProto&) = default;
NodeProto& NodeProto::operator=(NodeProto&&) noexcept = default;
NodeProto::~NodeProto() = default;

GraphProto::GraphProto(const GraphProto&) = default;
GraphProto::GraphProto(GraphProto&&) noexcept = default;
GraphProto& GraphProto::operator=(const GraphProto&) = default;
GraphProto& GraphProto::operator=(GraphProto&&) noexcept = default;
GraphProto::~GraphProto() = default;

ModelProto::ModelProto(const ModelProto&) = default;
ModelProto::ModelProto(ModelProto&&) noexcept = default;
ModelProto& ModelProto::operator=(const ModelProto&) = default;
ModelProto& ModelProto::operator=(ModelProto&&) noexcept = default;
ModelProto::~ModelProto() = default;

}  // namespace npu_onnx

// These stand outside the namespace, which the copy and move macro takes as an argument. The last
// line covers the types listed in NPU_ONNX_MESSAGES, so a new message has to join that list to get
// its equality instantiated.
NPU_DEFINE_COPY_MOVE(npu_onnx, SparseTensorProto)
NPU_DEFINE_COPY_MOVE(npu_onnx, TensorShapeProto)
NPU_DEFINE_COPY_MOVE(npu_onnx, TypeProto)
NPU_DEFINE_COPY_MOVE(npu_onnx, TrainingInfoProto)
NPU_ONNX_MESSAGES(NPU_INSTANTIATE_RECORD_EQUAL)
