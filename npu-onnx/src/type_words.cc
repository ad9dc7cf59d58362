// ONNX's words for element types and the refusal of a type a reader does not take.
#include "npu_onnx/type_words.h"

#include <algorithm>
#include <variant>

#include "npu_onnx/ort_session.h"
#include "npu_utils/text.h"

namespace npu_onnx {

// The view points at a string literal, so it stays valid after the call. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a newly added type
// that has no word here.
std::string_view type_word(DataType dt) {
  using D = DataType;
  switch (dt) {
    case D::Undefined: return "undefined";
    case D::Float: return "float32";
    case D::Uint8: return "uint8";
    case D::Int8: return "int8";
    case D::Uint16: return "uint16";
    case D::Int16: return "int16";
    case D::Int32: return "int32";
    case D::Int64: return "int64";
    case D::String: return "string";
    case D::Bool: return "bool";
    case D::Float16: return "float16";
    case D::Double: return "float64";
    case D::Uint32: return "uint32";
    case D::Uint64: return "uint64";
    case D::Complex64: return "complex64";
    case D::Complex128: return "complex128";
    case D::Bfloat16: return "bfloat16";
  }
  // Reached when `dt` holds a number that matches no enumerator, which a cast from a stored
  // integer can produce.
  return "undefined";
}

// A linear search by exact match: nothing is widened or converted, and an empty list takes no
// type.
bool TypeReader::takes(DataType dt) const { return std::find(types.begin(), types.end(), dt) != types.end(); }

namespace {

// What to give in place of a tensor of type `dt` at `place`: the nearest type the readers take,
// cast at the model's edge; a type with none leaves the model to ONNX Runtime.
std::string remedy(std::string_view task, DataType dt, TensorPlace place) {
  using D = DataType;
  const std::string word(type_word(dt));
  // The wording suits only a type that a reader has refused: Float, Int32 and Int64 are in neither
  // group and would get the answer below, which offers no cast.
  const bool floating = dt == D::Float16 || dt == D::Bfloat16 || dt == D::Double;
  // This leaves bool, string, the complex types, the 8-bit integers and undefined. They have no
  // replacement type, so `place` and `task` play no part in their answer.
  if (!floating && dt != D::Uint16 && dt != D::Int16 && dt != D::Uint32 && dt != D::Uint64) {
    return "no calibration or NPU operator takes " + word + " values: keep the model on ONNX Runtime unquantized, "
           "or calibrate and quantize the part without them as a model of its own";
  }
  const std::string instead = floating ? "float32" : "int32 or int64";
  const std::string article = floating ? "a " : "an ";
  std::string how;
  // Each case builds a lower-case clause without a full stop, because both returns below put it
  // inside parentheses.
  switch (place) {
    case TensorPlace::Input:
      how = "export it with " + article + instead + " input in place of the " + word + " one, and cast the data to " +
            instead + " before the run";
      break;
    case TensorPlace::Output:
      how = "export it with " + article + instead + " output in place of the " + word + " one, and cast that output to " +
            word + " after the run";
      break;
    case TensorPlace::Between:
      // Double also counts as `floating`, so it has to be tested first, or float64 would get the
      // advice about mixed precision.
      if (dt == D::Double) {
        how = "export it so that no float64 value is left between its nodes; a Cast to float64 that only Casts back "
              "to float32 goes with the simplifications before the import";
      } else if (floating) {
        how = "export it without mixed precision, so that no " + word + " value is left between its nodes";
      } else {
        how = "export it so that no " + word + " value is left between its nodes";
      }
      break;
    case TensorPlace::Constant:
      how = "fold the model's constants first (fold_onnx_constants in the module, as npu_eval and the main job do), "
            "which computes it and what reads it from constants alone into constants, or export it with " +
            instead + " constants";
      break;
  }
  // `task` opens the sentence as a verb: "quantize" gives "quantize the model in float32 instead
  // (...)". The integer answer below does not use it.
  if (floating) return std::string(task) + " the model in float32 instead (" + how + ")";
  return "give it int32 or int64 values instead (" + how + "), or keep the model on ONNX Runtime unquantized where its "
         "nodes need " + word;
}

}  // namespace

std::string type_remedy(std::string_view task, DataType dt, TensorPlace place) { return remedy(task, dt, place); }

std::string unread_type_text(const TypeReader& reader, DataType dt, TensorPlace place) {
  std::string list;
  for (std::size_t i = 0; i < reader.types.size(); ++i) {
    // The separator goes before an item, and the last one gets " and ". With three types, i = 1
    // adds ", " and i = 2 adds " and ", giving "float32, int32 and int64".
    if (i != 0) list += i + 1 == reader.types.size() ? " and " : ", ";
    list += type_word(reader.types[i]);
  }
  const std::string verb(reader.verb);
  return std::string(reader.subject) + " " + verb + " no " + std::string(type_word(dt)) + " values (it " + verb + " " +
         list + "): " + remedy(reader.task, dt, place);
}

// True only when a single type name is all that follows the prefix, so a message that goes on to
// explain itself is not bare.
bool is_bare_type_refusal(std::string_view text) {
  constexpr std::string_view kNotImplemented = "not implemented: ", kUnsupported = "unsupported type ";
  const bool not_implemented = text.starts_with(kNotImplemented);
  if (!not_implemented && !text.starts_with(kUnsupported)) return false;
  const std::string_view name = text.substr(not_implemented ? kNotImplemented.size() : kUnsupported.size());
  // The bound relies on Bfloat16 having the highest number in DataType; a type numbered above it
  // would not be recognised. ONNX Runtime numbers its element types as ONNX does over this range,
  // so one integer serves both casts.
  for (std::int32_t v = 0; v <= static_cast<std::int32_t>(DataType::Bfloat16); ++v) {
    const auto dt = static_cast<DataType>(v);
    if (name == enum_text(dt)) return true;
    if (not_implemented && name == ort::element_type_name(static_cast<ONNXTensorElementDataType>(v))) return true;
  }
  return false;
}

// Expects a value already known not to be a tensor. The advice depends on where the value comes
// from: first a node that writes it, then a graph input, and last the model's description alone.
std::string non_tensor_text(const ModelProto& model, const ValueInfoProto& info) {
  std::string what = "a value of no type";
  if (info.type && info.type->value) {
    // Only Sequence is tested, so any other alternative held here is called a map.
    what = std::holds_alternative<Sequence>(*info.type->value) ? "a sequence" : "a map";
  } else if (info.type) {
    // The kinds of value this reader keeps no field for, or none: ONNX's shape inference gives a
    // value declared without a type an empty one.
    what = "a value of an empty type, or an optional or a sparse tensor";
  }
  std::string text = "the type of tensor " + npu_utils::single_quoted(info.name) + " is not a tensor type: ";
  const NodeProto* writer = nullptr;
  bool input = false;
  if (model.graph) {
    for (const NodeProto& node : model.graph->node) {
      // Only the nodes of the main graph are searched, not those in nested bodies. ONNX lets a
      // name be written once per graph, so the loop needs no early exit.
      if (std::find(node.output.begin(), node.output.end(), info.name) != node.output.end()) writer = &node;
    }
    for (const ValueInfoProto& in : model.graph->input) input = input || in.name == info.name;
  }
  // Calibration exposes every node output and the quantized graph holds tensors only; inside a
  // body, which runs on ONNX Runtime whole, a value may be anything.
  const std::string holds =
      ", and calibration and quantization hold tensors only in the model's graph (an If's branches and a Loop's body "
      "may hold other values inside): ";
  const std::string unquantized = ", or leave the model to ONNX Runtime unquantized";
  if (writer != nullptr) {
    // The tensor's own name says which node it is where that node would be named by it.
    const bool first = !writer->output.empty() && writer->output.front() == info.name;
    const std::string node = first ? node_text(writer->name, writer->op_type, "") : node_text(*writer);
    // The outputs of these operators come out of their nested graphs, so the conversion to tensors
    // belongs at the end of those graphs and not in place of the node.
    const bool body = writer->op_type == "If" || writer->op_type == "Loop" || writer->op_type == "Scan";
    return text + "it is " + what + ", which " + node + " writes" + holds +
           (body ? "give the node tensor outputs (ConcatFromSequence or SequenceAt at the end of its " +
                       std::string(writer->op_type == "If" ? "branches" : "body") + ")"
                 : "give the model tensors in its place (Split and Concat for SplitToSequence and ConcatFromSequence, "
                   "say)") +
           unquantized;
  }
  if (input) {
    // Covers both a missing type and an empty one. The input may then really be a tensor that was
    // never declared as such, so declaring it is offered first.
    const bool untyped = !info.type || !info.type->value;
    return text + "the model's input " + npu_utils::single_quoted(info.name) + " is " + what + holds +
           (untyped ? "give the input its tensor type (onnx.helper.make_tensor_value_info), or " : "give ") +
           "the model tensor inputs in its place (its elements one per input, or stacked in one)" + unquantized;
  }
  // Reached when no main graph node writes the name and no graph input bears it, or when the model
  // has no graph. Only the description can then be corrected.
  return text + "the model describes it as " + what + holds + "describe it as the tensor it is" + unquantized;
}

}  // namespace npu_onnx
