// ONNX's words for element types ("float32", "float64", "uint32") and the one text that tells a
// model's owner what to give a reader of its tensors in place of a type that reader does not take.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// ONNX's word for a data type, as onnx.helper and NumPy say it: "float32" for Float, "float64"
// for Double, "uint32", "bool", "string", "bfloat16"; "undefined" for Undefined.
std::string_view type_word(DataType dt);

// Where a tensor lies in its model, which decides where its type is changed (a constant's by
// folding what reads it, or at its export).
enum class TensorPlace { Input, Output, Between, Constant };

// What reads a model's tensors, in the words of its refusal: "the calibrator" "reads" the types
// listed; to go without a floating type is to `task` ("calibrate") the model in float32.
struct TypeReader {
  std::string_view subject;
  std::string_view verb;
  std::string_view task;
  std::span<const DataType> types;  // in the order the text lists them
  // Whether the reader takes `dt`.
  bool takes(DataType dt) const;
};

// "<subject> <verb> no <word> values (it <verb> <its types>): <what to give instead>" for a
// tensor of type `dt` (one the reader does not take) at `place`: a floating type gives way to
// float32 and a 16-bit or unsigned integer to int32 or int64, cast at the model's edge (an input
// before the run, an output after it) or exported away between the nodes; a string or complex
// type, which nothing here takes, leaves the model to ONNX Runtime.
std::string unread_type_text(const TypeReader& reader, DataType dt, TensorPlace place);

// The remedy unread_type_text ends in, alone: what to give in place of a tensor of type `dt` at
// `place`, to `task` ("calibrate") the model.
std::string type_remedy(std::string_view task, DataType dt, TensorPlace place);

// Whether `text` refuses an element type by its name alone, naming no tensor: the executor's "not
// implemented: Double", ONNX Runtime's layer's "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16"
// and the importer's "unsupported type Double". Such a fixed text goes on with the layers beneath
// it (the tensor and what to give in its place) wherever a message is one text.
bool is_bare_type_refusal(std::string_view text);

// The refusal of a value of `model`'s graph that `info` describes as no tensor (a sequence, a map,
// an optional, or no type at all), which calibration and quantization cannot hold: "the type of
// tensor '<name>' is not a tensor type: " followed by the node that writes it (or the model's input
// it is) and what to do. If and Loop bodies are not searched: what they hold inside stays theirs.
std::string non_tensor_text(const ModelProto& model, const ValueInfoProto& info);

}  // namespace npu_onnx
