// One ONNX Runtime run over our buffers: input selection, value conversions and output collection.
#include "npu_onnx/ort_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <variant>

#include "npu_onnx/run_stop.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_onnx::ort {
namespace {

using UniqueTypeInfo = std::unique_ptr<OrtTypeInfo, detail::Releaser<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;

std::string take_name(OrtAllocator* alloc, char* name) {
  std::string out(name ? name : "");
  if (name) check(api().AllocatorFree(alloc, name));
  return out;
}

OrtAllocator* default_allocator() {
  OrtAllocator* alloc = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&alloc));
  return alloc;
}

std::string input_name(const OrtSession* session, std::size_t i, OrtAllocator* alloc) {
  char* name = nullptr;
  check(api().SessionGetInputName(session, i, alloc, &name));
  return take_name(alloc, name);
}

std::string output_name(const OrtSession* session, std::size_t i, OrtAllocator* alloc) {
  char* name = nullptr;
  check(api().SessionGetOutputName(session, i, alloc, &name));
  return take_name(alloc, name);
}

std::vector<std::int64_t> dimensions_of(const OrtTensorTypeAndShapeInfo* info) {
  std::size_t rank = 0;
  check(api().GetDimensionsCount(info, &rank));
  std::vector<std::int64_t> dims(rank, 0);
  check(api().GetDimensions(info, dims.data(), rank));
  return dims;
}

std::string dims_text(std::span<const std::int64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

// A shape's sizes as ONNX Runtime dimensions. Throws npu::Error for a size beyond the signed
// 64-bit range.
void signed_sizes_into(const TensorShape& shape, std::vector<std::int64_t>& out) {
  out.clear();
  for (std::uint64_t s : shape.sizes()) {
    if (s > std::uint64_t(INT64_MAX)) throw npu::Error("out of range integral type conversion attempted");
    out.push_back(std::int64_t(s));
  }
}
std::vector<std::int64_t> signed_sizes(const TensorShape& shape) {
  std::vector<std::int64_t> out;
  signed_sizes_into(shape, out);
  return out;
}

// True when the sizes match ONNX Runtime's dimensions position by position (a dimension of -1
// matches any size) and the two lists are equally long.
bool fits_dims(std::span<const std::int64_t> sizes, std::span<const std::int64_t> dims) {
  if (sizes.size() != dims.size()) return false;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] != sizes[i] && dims[i] != -1) return false;
  }
  return true;
}

// A value over the bytes, of a type passed by value. Throws "not implemented: <type name>" for the
// others, npu::Error when the bytes hold no whole number of elements, and OrtError.
UniqueValue value_over(std::span<std::uint8_t> bytes, std::span<const std::int64_t> dims, const OrtMemoryInfo* info,
                       ONNXTensorElementDataType type);

// The checks of one input against the given shape, and the dimensions it is bound with (the
// declared ones, or the shape's sizes written into `given`).
std::span<const std::int64_t> checked_input_dims(const SessionFacts::Input& input, const TensorShape* shape,
                                                 std::vector<std::int64_t>& given) {
  if (!input.is_tensor) {
    throw npu::Error("'" + input.name + "' is not a tensor but " + std::string(value_type_name(input.kind)));
  }
  std::span<const std::int64_t> dims = input.dims;
  if (shape != nullptr) {
    signed_sizes_into(*shape, given);
    // No dimensions at all is also how the runtime reports an input of unknown rank; the run itself
    // then checks the given shape.
    if (!dims.empty() && !fits_dims(given, dims)) {
      throw npu::Error(npu_utils::display_string(*shape) + " is not compatitble shape with " + dims_text(dims));
    }
    dims = given;
  }
  return dims;
}

// Step of one input: checks the declared input against the given shape and binds the buffer (its
// bytes as they are when `borrow`, else made unique first).
UniqueValue bind_session_input(const SessionFacts::Input& input, Buffer& buffer, const TensorShape* shape,
                               const OrtMemoryInfo* info, bool borrow) {
  std::vector<std::int64_t> given;
  const std::span<const std::int64_t> dims = checked_input_dims(input, shape, given);
  if (!borrow) return buffer_to_ort_value(buffer, dims, info, input.element);
  // ONNX Runtime only reads a run's inputs; the cast is what the C signature asks for.
  const std::span<const std::uint8_t> bytes = buffer.as_bytes();
  return value_over(std::span<std::uint8_t>(const_cast<std::uint8_t*>(bytes.data()), bytes.size()), dims, info,
                    input.element);
}

}  // namespace

namespace {
// One row per element code: ONNX Runtime's name, the element size of the eleven sized types (0
// for the others) and the size of the types passed by value between buffers and values (Double
// among them: a float reference's Double outputs come back as they are; the executor asks an
// ElementType of the other sessions' inputs and outputs, which refuses Double there).
struct ElementCodeRow {
  std::string_view name;
  std::size_t size;
  std::size_t value_size;
  std::size_t any_value_size;  // the size within an AllValueTypes scope, of every type NumPy holds
};
constexpr std::array<ElementCodeRow, 17> kElementCodes = {{
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED", 0, 0, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT", 4, 4, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8", 1, 1, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8", 1, 1, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16", 2, 0, 2},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16", 2, 0, 2},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32", 4, 4, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64", 8, 8, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING", 0, 0, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL", 1, 1, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16", 0, 0, 2},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE", 8, 8, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32", 4, 0, 4},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64", 8, 0, 8},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64", 0, 0, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128", 0, 0, 0},
    {"ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16", 0, 0, 0},
}};
const ElementCodeRow& row_of(ONNXTensorElementDataType type) {
  const auto i = static_cast<std::size_t>(type);
  return kElementCodes[i < kElementCodes.size() ? i : 0];
}
}  // namespace

std::string_view element_type_name(ONNXTensorElementDataType type) { return row_of(type).name; }

std::size_t sized_element_size(ONNXTensorElementDataType type) { return row_of(type).size; }

namespace {
thread_local bool all_value_types = false;
}  // namespace

AllValueTypes::AllValueTypes(bool on) : previous_(all_value_types) { all_value_types = previous_ || on; }

AllValueTypes::~AllValueTypes() { all_value_types = previous_; }

std::size_t value_element_size(ONNXTensorElementDataType type) {
  const ElementCodeRow& row = row_of(type);
  return row.value_size != 0 || !all_value_types ? row.value_size : row.any_value_size;
}

std::string_view value_type_name(ONNXType type) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "ONNX_TYPE_UNKNOWN", "ONNX_TYPE_TENSOR",       "ONNX_TYPE_SEQUENCE", "ONNX_TYPE_MAP",
      "ONNX_TYPE_OPAQUE",  "ONNX_TYPE_SPARSETENSOR", "ONNX_TYPE_OPTIONAL"};
  const auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i] : "ONNX_TYPE_UNKNOWN";
}

std::vector<std::size_t> required_input_positions(const OrtSession* session) {
  const OrtApi& a = api();
  OrtAllocator* alloc = default_allocator();
  std::size_t count = 0;
  check(a.SessionGetOverridableInitializerCount(session, &count));
  std::vector<std::string> overridable;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(a.SessionGetOverridableInitializerName(session, i, alloc, &name));
    overridable.push_back(take_name(alloc, name));
  }
  check(a.SessionGetInputCount(session, &count));
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = input_name(session, i, alloc);
    if (std::find(overridable.begin(), overridable.end(), name) == overridable.end()) positions.push_back(i);
  }
  return positions;
}

UniqueValue buffer_to_ort_value(Buffer& buffer, std::span<const std::int64_t> dims, const OrtMemoryInfo* info,
                                const OrtTensorTypeAndShapeInfo* expected) {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  check(api().GetTensorElementType(expected, &type));
  return buffer_to_ort_value(buffer, dims, info, type);
}

UniqueValue buffer_to_ort_value(Buffer& buffer, std::span<const std::int64_t> dims, const OrtMemoryInfo* info,
                                ONNXTensorElementDataType type) {
  return value_over(buffer.as_bytes_mut(), dims, info, type);
}

namespace {
UniqueValue value_over(std::span<std::uint8_t> bytes, std::span<const std::int64_t> dims, const OrtMemoryInfo* info,
                       ONNXTensorElementDataType type) {
  const OrtApi& a = api();
  const std::size_t width = value_element_size(type);
  if (width == 0) throw npu::Error("not implemented: " + std::string(element_type_name(type)));
  // The model's declared input type and the tensor that feeds it both come from outside.
  if (width > 1 && bytes.size() % width != 0) {
    throw npu::Error("a buffer of " + std::to_string(bytes.size()) + " bytes holds no whole number of " +
                     std::string(element_type_name(type)) + " elements");
  }
  OrtValue* value = nullptr;
  check(a.CreateTensorWithDataAsOrtValue(info, bytes.data(), bytes.size(), dims.data(), dims.size(), type, &value));
  return UniqueValue(value);
}
}  // namespace

SessionFacts::Input session_input(const OrtSession* session, std::size_t position) {
  const OrtApi& a = api();
  SessionFacts::Input input;
  input.name = input_name(session, position, default_allocator());
  OrtTypeInfo* raw = nullptr;
  check(a.SessionGetInputTypeInfo(session, position, &raw));
  UniqueTypeInfo type_info(raw);
  check(a.GetOnnxTypeFromTypeInfo(type_info.get(), &input.kind));
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (input.kind == ONNX_TYPE_TENSOR) check(a.CastTypeInfoToTensorInfo(type_info.get(), &tensor));
  if (tensor == nullptr) return input;
  input.is_tensor = true;
  input.dims = dimensions_of(tensor);
  check(a.GetTensorElementType(tensor, &input.element));
  return input;
}

std::vector<std::string> output_names_of(const OrtSession* session) {
  std::size_t count = 0;
  check(api().SessionGetOutputCount(session, &count));
  OrtAllocator* alloc = default_allocator();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(output_name(session, i, alloc));
  return names;
}

SessionFacts session_facts(const OrtSession* session) {
  SessionFacts facts;
  std::size_t count = 0;
  check(api().SessionGetInputCount(session, &count));
  for (std::size_t i = 0; i < count; ++i) facts.inputs.push_back(session_input(session, i));
  facts.output_names = output_names_of(session);
  return facts;
}

TensorView tensor_view(const OrtValue* value) {
  const OrtApi& a = api();
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  check(a.GetTensorTypeAndShape(value, &raw));
  UniqueTensorInfo info(raw);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  check(a.GetTensorElementType(info.get(), &type));
  const std::size_t width = value_element_size(type);
  if (width == 0) throw npu::Error("not implemented: " + std::string(element_type_name(type)));
  std::vector<std::uint64_t> sizes;
  for (std::int64_t d : dimensions_of(info.get())) {
    if (d < 0) throw npu::Error("out of range integral type conversion attempted");
    sizes.push_back(std::uint64_t(d));
  }
  TensorShape shape = TensorShape::unlabeled_from_sizes(sizes);
  const std::uint64_t len = npu_utils::fail_checked::mul<std::uint64_t>(shape.volume(), width);
  const std::uint8_t* data = nullptr;
  if (len != 0) {
    void* raw_data = nullptr;
    check(a.GetTensorMutableData(const_cast<OrtValue*>(value), &raw_data));
    data = static_cast<const std::uint8_t*>(raw_data);
  }
  return {std::span<const std::uint8_t>(data, std::size_t(len)), std::move(shape)};
}

namespace {
// The copy is made straight from the bytes: a zero-filled allocation would only be overwritten.
Buffer copy_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Buffer::allocate(0);
  return npu_ir_common::Storage::from_vec_u8(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}
}  // namespace

std::pair<Buffer, TensorShape> ort_value_to_buffer(const OrtValue* value) {
  TensorView view = tensor_view(value);
  return {copy_of(view.bytes), std::move(view.shape)};
}

namespace {
// Binds the inputs of a run (the first steps of every run, with their checks and errors in order)
// from the session's facts, or from those read now for the positions when none are given (into
// `read`, which must live as long as the names); the bound copies go to `bound` and stay alive as
// long as the values.
std::vector<UniqueValue> bind_inputs(const OrtSession* session, const SessionFacts* facts,
                                     std::span<const std::size_t> positions, std::span<const Buffer* const> inputs,
                                     std::optional<std::span<const TensorShape* const>> shapes,
                                     const OrtMemoryInfo* info, std::vector<Buffer>& bound,
                                     std::vector<SessionFacts::Input>& read, std::vector<const char*>& names,
                                     bool borrow = false) {
  if (inputs.size() != positions.size() || (shapes && shapes->size() != positions.size())) {
    throw npu::Error("the run has " + std::to_string(inputs.size()) + " input buffers for " +
                     std::to_string(positions.size()) + " inputs");
  }
  // A position the facts do not hold is read, and fails, as the session answers for it.
  read.reserve(positions.size());
  std::vector<const SessionFacts::Input*> declared;
  for (std::size_t p : positions) {
    if (facts == nullptr || p >= facts->inputs.size()) {
      read.push_back(session_input(session, p));
      declared.push_back(&read.back());
    } else {
      declared.push_back(&facts->inputs[p]);
    }
  }
  for (const SessionFacts::Input* d : declared) names.push_back(d->name.c_str());
  // Private copies share the storage; binding makes each unique (unless lent: the run only reads
  // it), so the caller's bytes stay as they are, and the copies keep the bound memory alive until
  // the run ends.
  bound.reserve(inputs.size());
  std::vector<UniqueValue> values;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    bound.push_back(*inputs[k]);
    values.push_back(bind_session_input(*declared[k], bound.back(), shapes ? (*shapes)[k] : nullptr, info, borrow));
  }
  return values;
}

// One run over the bound inputs; the status is the caller's to check once it owns the outputs.
OrtStatus* run_bound(const OrtSession* session, const OrtRunOptions* options, std::span<const char* const> names,
                     const std::vector<UniqueValue>& values, std::span<const char* const> output_names,
                     OrtValue** outputs) {
  std::vector<const OrtValue*> in_values;
  for (const UniqueValue& v : values) in_values.push_back(v.get());
  return api().Run(const_cast<OrtSession*>(session), options, names.data(), in_values.data(), in_values.size(),
                   output_names.data(), output_names.size(), outputs);
}

// The declared dims of a tensor value of the session (the output at `index`, or the input), with
// the name of each dim the model gives only by name ("" for the others).
struct DeclaredDims {
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
  std::vector<std::string> names;
};
std::optional<DeclaredDims> declared_dims(const OrtSession* session, std::size_t index, bool output) {
  const OrtApi& a = api();
  OrtTypeInfo* raw = nullptr;
  check(output ? a.SessionGetOutputTypeInfo(session, index, &raw) : a.SessionGetInputTypeInfo(session, index, &raw));
  const UniqueTypeInfo type_info(raw);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  check(a.GetOnnxTypeFromTypeInfo(type_info.get(), &kind));
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (kind == ONNX_TYPE_TENSOR) check(a.CastTypeInfoToTensorInfo(type_info.get(), &tensor));
  if (tensor == nullptr) return std::nullopt;
  DeclaredDims d;
  check(a.GetTensorElementType(tensor, &d.element));
  d.dims = dimensions_of(tensor);
  std::vector<const char*> names(d.dims.size(), nullptr);
  check(a.GetSymbolicDimensions(tensor, names.data(), names.size()));
  for (const char* n : names) d.names.emplace_back(n ? n : "");
  return d;
}

}  // namespace

std::variant<UniqueValue, std::string> empty_output_value(const OrtSession* session, std::size_t index,
                                                          const TensorShape* expected,
                                                          std::span<const std::size_t> positions,
                                                          std::span<const UniqueValue> bound) {
  const OrtApi& a = api();
  const std::optional<DeclaredDims> declared = declared_dims(session, index, true);
  if (!declared || value_element_size(declared->element) == 0) return std::string();
  std::vector<std::int64_t> dims = declared->dims;
  if (expected != nullptr) {
    dims = signed_sizes(*expected);
  } else {
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (dims[d] >= 0 || declared->names[d].empty()) continue;
      for (std::size_t k = 0; k < positions.size() && dims[d] < 0; ++k) {
        const std::optional<DeclaredDims> input = declared_dims(session, positions[k], false);
        if (!input) continue;
        const auto at = std::find(input->names.begin(), input->names.end(), declared->names[d]);
        if (at == input->names.end()) continue;
        OrtTensorTypeAndShapeInfo* raw = nullptr;
        check(a.GetTensorTypeAndShape(bound[k].get(), &raw));
        const UniqueTensorInfo info(raw);
        const std::vector<std::int64_t> sizes = dimensions_of(info.get());
        const auto axis = static_cast<std::size_t>(at - input->names.begin());
        if (axis < sizes.size()) dims[d] = sizes[axis];
      }
    }
  }
  if (std::find(dims.begin(), dims.end(), 0) == dims.end()) return std::string();
  if (std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; })) {
    std::string text = "[";
    for (std::size_t d = 0; d < dims.size(); ++d) {
      text += d ? ", " : "";
      text += dims[d] >= 0 ? std::to_string(dims[d])
                           : declared->names[d].empty() ? std::string("?") : declared->names[d];
    }
    return ". Its dims " + text + "] hold no element, so its value is an empty tensor, but not all of them are "
           "known: give the model's inputs fixed dims (in the model, then infer its shapes) or declare the output's "
           "dims by the names of its inputs' dims";
  }
  OrtValue* value = nullptr;
  check(a.CreateTensorAsOrtValue(default_allocator(), dims.data(), dims.size(), declared->element, &value));
  return UniqueValue(value);
}

std::string missing_output_text(const std::string& name, const std::string& why) {
  return "ONNX Runtime left output " + npu_utils::single_quoted(name) +
         " without a value: its graph optimizations fused away the node that computes it" + why;
}

namespace {

// `kept`, when given, holds the session's facts, output names and memory description; without,
// they are read for this run.
SessionValues run_in_place(const OrtSession* session, const KeptRun* kept, std::span<const std::size_t> positions,
                           std::span<const Buffer* const> inputs,
                           std::optional<std::span<const TensorShape* const>> shapes,
                           std::optional<std::span<const TensorShape* const>> output_shapes,
                           const OrtRunOptions* options, bool borrow = false, bool keep_missing = false) {
  const OrtApi& a = api();
  const SessionFacts* facts = kept ? &kept->facts : nullptr;
  const UniqueMemoryInfo own_info = kept ? UniqueMemoryInfo() : cpu_memory_info();
  const OrtMemoryInfo* info = kept ? kept->memory.get() : own_info.get();
  SessionValues result;
  std::vector<SessionFacts::Input> read;
  std::vector<const char*> names;
  const std::vector<UniqueValue> values =
      bind_inputs(session, facts, positions, inputs, shapes, info, result.bound, read, names, borrow);
  const std::vector<std::string> read_names = facts ? std::vector<std::string>{} : output_names_of(session);
  const std::vector<std::string>& out_names = facts ? facts->output_names : read_names;
  const std::size_t output_count = out_names.size();
  // One expected shape per output: a shorter list would leave outputs unchecked.
  if (output_shapes && output_shapes->size() != output_count) {
    throw npu::Error("the run has " + std::to_string(output_shapes->size()) + " expected output shapes for " +
                     std::to_string(output_count) + " outputs");
  }
  std::vector<const char*> read_ptrs;
  if (!kept)
    for (const auto& n : out_names) read_ptrs.push_back(n.c_str());
  const std::span<const char* const> out_ptrs = kept ? std::span<const char* const>(kept->output_names) : read_ptrs;
  std::vector<OrtValue*> raw_outputs(output_count, nullptr);
  const StoppableRun run(options);
  OrtStatus* status = run_bound(session, run.options(), names, values, out_ptrs, raw_outputs.data());
  std::vector<UniqueValue>& outputs = result.values;  // owned before the status is read, so nothing leaks
  for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
  check(run.finish(status), "running the model");

  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // An output whose node a fusion took in (ONNX Runtime's QDQ Gemm consumes the
    // DequantizeLinear outputs it reads, exposed or not) comes back without a value: never data.
    int has_value = 0;
    check(a.HasValue(outputs[i].get(), &has_value));
    if (!has_value) {
      std::variant<UniqueValue, std::string> empty =
          empty_output_value(session, i, output_shapes ? (*output_shapes)[i] : nullptr, positions, values);
      if (UniqueValue* value = std::get_if<UniqueValue>(&empty)) {
        outputs[i] = std::move(*value);
      } else if (!keep_missing) {
        throw npu::Error(missing_output_text(out_names[i], std::get<std::string>(empty)));
      } else {
        result.missing.push_back(i);
        result.views.push_back({});
        continue;
      }
    }
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    check(a.GetValueType(outputs[i].get(), &kind));
    if (kind != ONNX_TYPE_TENSOR) {
      throw npu::Error("'" + out_names[i] + "' is not a tensor but " + std::string(value_type_name(kind)));
    }
    if (output_shapes) {
      const TensorShape& expected = *(*output_shapes)[i];
      OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
      check(a.GetTensorTypeAndShape(outputs[i].get(), &raw_shape));
      const UniqueTensorInfo shape_info(raw_shape);
      const std::vector<std::int64_t> dims = dimensions_of(shape_info.get());
      if (!fits_dims(signed_sizes(expected), dims)) {
        throw npu::Error(npu_utils::debug_string(expected) + " is not compatitble shape with " + dims_text(dims));
      }
    }
    result.views.push_back(tensor_view(outputs[i].get()));
  }
  return result;
}

SessionOutputs copied_outputs(SessionValues run) {
  SessionOutputs result;
  for (TensorView& view : run.views) {
    result.buffers.push_back(copy_of(view.bytes));
    result.shapes.push_back(std::move(view.shape));
  }
  return result;
}

// The outputs of a run as fixed outputs: each a tensor of a type passed by value, and none named
// like an input (whose value the run hands back as it is). None otherwise.
std::optional<std::vector<KeptRun::Output>> outputs_of(const KeptRun& kept, const SessionValues& run) {
  const OrtApi& a = api();
  for (const std::string& name : kept.facts.output_names) {
    for (const SessionFacts::Input& input : kept.facts.inputs) {
      if (input.name == name) return std::nullopt;
    }
  }
  std::vector<KeptRun::Output> outputs;
  for (std::size_t i = 0; i < run.values.size(); ++i) {
    OrtTensorTypeAndShapeInfo* raw = nullptr;
    check(a.GetTensorTypeAndShape(run.values[i].get(), &raw));
    const UniqueTensorInfo info(raw);
    KeptRun::Output out;
    check(a.GetTensorElementType(info.get(), &out.element));
    out.dims = dimensions_of(info.get());
    out.shape = run.views[i].shape;
    out.bytes = run.views[i].bytes.size();
    outputs.push_back(std::move(out));
  }
  return outputs;
}
}  // namespace

void run_onnx_session_into(const OrtSession* session, const OrtRunOptions* options,
                           std::span<const std::size_t> positions, std::span<const Buffer* const> inputs,
                           std::span<const char* const> output_names, std::span<OrtValue* const> outputs) {
  const UniqueMemoryInfo info = cpu_memory_info();
  std::vector<Buffer> bound;
  std::vector<SessionFacts::Input> read;
  std::vector<const char*> names;
  // The inputs are lent as they are: the run only reads them and writes only the caller's output
  // memory, so a private copy of each (a fresh allocation per run, for a held 64 MB tensor as much
  // work as a light node's computation) would buy nothing.
  const std::vector<UniqueValue> values =
      bind_inputs(session, nullptr, positions, inputs, std::nullopt, info.get(), bound, read, names, true);
  if (output_names.size() != outputs.size()) {
    throw npu::Error("the run has " + std::to_string(outputs.size()) + " output values for " +
                     std::to_string(output_names.size()) + " outputs");
  }
  // Non-null output values are taken as pre-allocated: the run writes into them and returns no others.
  const StoppableRun run(options);
  check(run.finish(run_bound(session, run.options(), names, values, output_names,
                             const_cast<OrtValue**>(outputs.data()))),
        "running the model");
}

SessionValues run_onnx_session_in_place(const OrtSession* session, std::span<const std::size_t> positions,
                                        std::span<const Buffer* const> inputs,
                                        std::optional<std::span<const TensorShape* const>> shapes,
                                        std::optional<std::span<const TensorShape* const>> output_shapes,
                                        const OrtRunOptions* options, bool keep_missing) {
  return run_in_place(session, nullptr, positions, inputs, shapes, output_shapes, options, false, keep_missing);
}

SessionOutputs run_onnx_session(const OrtSession* session, std::span<const std::size_t> positions,
                                std::span<const Buffer* const> inputs,
                                std::optional<std::span<const TensorShape* const>> shapes,
                                std::optional<std::span<const TensorShape* const>> output_shapes) {
  return copied_outputs(run_in_place(session, nullptr, positions, inputs, shapes, output_shapes, nullptr));
}

namespace {
// The declared outputs when each is a tensor of a type passed by value with fixed dimensions (a
// scalar output is not told apart from one of unknown rank, so it does not count) and none is
// named like an input (whose value the run would hand back as it is).
std::optional<std::vector<KeptRun::Output>> fixed_outputs_of(const OrtSession* session, const SessionFacts& facts) {
  std::vector<KeptRun::Output> outputs;
  for (std::size_t i = 0; i < facts.output_names.size(); ++i) {
    for (const SessionFacts::Input& input : facts.inputs) {
      if (input.name == facts.output_names[i]) return std::nullopt;
    }
    std::optional<DeclaredDims> declared = declared_dims(session, i, true);
    if (!declared) return std::nullopt;
    KeptRun::Output out;
    out.element = declared->element;
    out.dims = std::move(declared->dims);
    // No dimensions is also how an output of unknown rank is declared.
    if (value_element_size(out.element) == 0 || out.dims.empty()) return std::nullopt;
    for (std::int64_t d : out.dims) {
      if (d < 0) return std::nullopt;
    }
    out.shape = TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>(out.dims.begin(), out.dims.end()));
    // An output too large to count in bytes is left to the run, which fails on it as usual.
    const std::uint64_t volume = out.shape.volume();
    const std::uint64_t width = value_element_size(out.element);
    if (volume > UINT64_MAX / width) return std::nullopt;
    out.bytes = volume * width;
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// A value kept over the bytes, dimensions and type it was made with.
struct KeptValue {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
  UniqueValue value;

  // A value over the bytes: this one when it was made over the very same, else a new one kept in
  // its place. Throws as value_over, leaving the kept one as it was.
  OrtValue* over(std::span<std::uint8_t> bytes, std::span<const std::int64_t> d, const OrtMemoryInfo* info,
                 ONNXTensorElementDataType t) {
    if (!value || data != bytes.data() || size != bytes.size() || type != t || !std::ranges::equal(dims, d)) {
      value = value_over(bytes, d, info, t);
      data = bytes.data();
      size = bytes.size();
      type = t;
      dims.assign(d.begin(), d.end());
      ++made;
    }
    return value.get();
  }
  // How many values it has made: a binding of an earlier one is stale (a new value may lie at a
  // released one's address).
  std::uint64_t made = 0;

  // Storage of the value's own that a run's bytes are copied through: a small tensor copies in
  // far less time than ONNX Runtime takes to make and release a value over new memory, and the
  // buffers a planned run hands a session lie elsewhere from run to run.
  Buffer stage;

  // A value over the first `n` bytes of the stage, which grows to hold them.
  OrtValue* staged(std::size_t n, std::span<const std::int64_t> d, const OrtMemoryInfo* info,
                   ONNXTensorElementDataType t) {
    if (stage.len() < n) {
      value.reset();
      stage = Buffer::allocate(n);
    }
    return over(stage.as_bytes_mut().first(n), d, info, t);
  }
  std::span<std::uint8_t> staged_bytes() { return stage.as_bytes_mut().first(size); }
};

// Bytes up to which a run's input or output goes through its kept value's stage: copying this many
// costs about what making one value does.
constexpr std::size_t kStagedBytes = 4096;
bool goes_through_stage(std::size_t n) { return n != 0 && n <= kStagedBytes; }
}  // namespace

// The values a run into fixed outputs made, kept for the next run of the session: a value is only
// a view of memory, and making one costs about as much as the run of the small models kept
// sessions carry, while a planned run calls its sessions with the same memory again and again.
// One run at a time uses them; a run meanwhile on another thread makes its own.
struct KeptRun::Values {
  std::mutex mutex;
  std::vector<KeptValue> inputs, outputs;
  // Each small output's buffer of the last run, as handed out: once its taker lets go of it (no
  // other buffer or view refers to it), the next run writes into it where it lies, with no new
  // storage and no copy. Larger outputs are not held: a session keeps no more than a few pages
  // between runs.
  std::vector<Buffer> held;
  std::vector<const char*> names;
  std::vector<const OrtValue*> bound;
  std::vector<OrtValue*> written;
  std::vector<std::int64_t> given;
  // The values bound to the session by name, kept from run to run: a run through a binding skips
  // the library's copying of the names and values each plain run makes. Each name with the count
  // of values its kept value had made when bound (inputs, then outputs).
  UniqueIoBinding binding;
  std::vector<std::pair<const char*, std::uint64_t>> bindings;
  // For a session whose outputs declare no fixed dimensions: those of the last run's outputs,
  // which the next run tries first, until a run refuses them.
  std::optional<std::vector<KeptRun::Output>> learned;
  bool refused = false;
};

namespace {
// The run of the values as bound for it: the binding is made again where a name or a value
// differs from the last run's. A failure leaves no binding for the next run to trust.
OrtStatus* run_bound_values(const KeptRun& kept, KeptRun::Values& v, const OrtSession* session,
                            const OrtRunOptions* options) {
  const OrtApi& a = api();
  const std::size_t inputs = v.names.size();
  const auto made = [&](std::size_t k) { return k < inputs ? v.inputs[k].made : v.outputs[k - inputs].made; };
  const auto name = [&](std::size_t k) { return k < inputs ? v.names[k] : kept.output_names[k - inputs]; };
  bool same = v.binding && v.bindings.size() == inputs + v.written.size();
  for (std::size_t k = 0; same && k < v.bindings.size(); ++k) same = v.bindings[k] == std::pair(name(k), made(k));
  if (!same) {
    v.bindings.clear();
    if (!v.binding) {
      OrtIoBinding* raw = nullptr;
      if (OrtStatus* status = a.CreateIoBinding(const_cast<OrtSession*>(session), &raw)) return status;
      v.binding.reset(raw);
    }
    a.ClearBoundInputs(v.binding.get());
    a.ClearBoundOutputs(v.binding.get());
    for (std::size_t k = 0; k < inputs + v.written.size(); ++k) {
      OrtStatus* status = k < inputs ? a.BindInput(v.binding.get(), name(k), v.bound[k])
                                     : a.BindOutput(v.binding.get(), name(k), v.written[k - inputs]);
      if (status != nullptr) {
        v.bindings.clear();
        return status;
      }
      v.bindings.emplace_back(name(k), made(k));
    }
  }
  OrtStatus* status = a.RunWithBinding(const_cast<OrtSession*>(session), options, v.binding.get());
  if (status != nullptr) v.bindings.clear();
  return status;
}

// The run into buffers of the outputs as given (`fixed`), which become the results (into
// `out`, one per output): no copy after the run, and ONNX Runtime writes only into memory no other
// buffer sees (a small output into the stage, copied out, or into its held buffer once that is
// the holder's alone). The inputs are lent as they are, since the run only reads them. False,
// with `out` untouched, when ONNX Runtime refuses the outputs as given (an output of other
// dimensions), or for a count mismatch or an input the facts do not hold: the caller then runs as
// usual, which fails on those with its words. With `bind`, the values are the session's kept
// ones, and the run goes through their binding.
bool run_into_fixed_outputs(const KeptRun& kept, KeptRun::Values& v, bool bind,
                            const std::vector<KeptRun::Output>& fixed, const OrtSession* session,
                            std::span<const std::size_t> positions, std::span<const Buffer* const> inputs,
                            std::optional<std::span<const TensorShape* const>> shapes, std::span<Buffer> out) {
  const bool plain = inputs.size() == positions.size() && (!shapes || shapes->size() == positions.size()) &&
                     out.size() == fixed.size() &&
                     std::ranges::all_of(positions, [&](std::size_t p) { return p < kept.facts.inputs.size(); });
  if (!plain) return false;
  v.inputs.resize(positions.size());
  v.names.clear();
  v.bound.clear();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const SessionFacts::Input& input = kept.facts.inputs[positions[k]];
    const std::span<const std::int64_t> dims = checked_input_dims(input, shapes ? (*shapes)[k] : nullptr, v.given);
    // ONNX Runtime only reads a run's inputs; the cast is what the C signature asks for.
    const std::span<const std::uint8_t> bytes = inputs[k]->as_bytes();
    KeptValue& kv = v.inputs[k];
    const bool same = kv.value && kv.data == bytes.data() && kv.size == bytes.size();
    if (!same && goes_through_stage(bytes.size())) {
      OrtValue* staged = kv.staged(bytes.size(), dims, kept.memory.get(), input.element);
      std::memcpy(kv.staged_bytes().data(), bytes.data(), bytes.size());
      v.bound.push_back(staged);
    } else {
      v.bound.push_back(kv.over(std::span<std::uint8_t>(const_cast<std::uint8_t*>(bytes.data()), bytes.size()), dims,
                                kept.memory.get(), input.element));
    }
    v.names.push_back(input.name.c_str());
  }
  v.outputs.resize(fixed.size());
  v.held.resize(fixed.size());
  v.written.clear();
  // Per output: written into a fresh buffer of its own, kept in `fresh` (0), into its held buffer
  // (1), or into the stage (2).
  constexpr std::size_t kOnStack = 8;
  std::array<std::uint8_t, kOnStack> stack_ways{};
  std::vector<std::uint8_t> heap_ways(fixed.size() > kOnStack ? fixed.size() : 0);
  const std::span<std::uint8_t> ways =
      heap_ways.empty() ? std::span<std::uint8_t>(stack_ways).first(fixed.size()) : std::span<std::uint8_t>(heap_ways);
  std::vector<Buffer> fresh;
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    KeptValue& kv = v.outputs[i];
    if (goes_through_stage(fixed[i].bytes)) {
      Buffer& held = v.held[i];
      if (held.len() == fixed[i].bytes && held.held_alone()) {
        ways[i] = 1;
        v.written.push_back(kv.over(held.as_bytes_mut(), fixed[i].dims, kept.memory.get(), fixed[i].element));
      } else {
        ways[i] = 2;
        v.written.push_back(kv.staged(fixed[i].bytes, fixed[i].dims, kept.memory.get(), fixed[i].element));
      }
      continue;
    }
    // Left unfilled, from the cache of released blocks: the run writes every byte, and clearing
    // them first cost a pass over outputs of up to some hundred kilobytes (a kept part's float
    // planes). An empty one keeps the placeholder address ONNX Runtime takes.
    if (fresh.empty()) fresh.resize(fixed.size());
    fresh[i] = fixed[i].bytes == 0 ? Buffer::allocate(0) : Buffer::allocate_unfilled(fixed[i].bytes);
    v.written.push_back(kv.over(fresh[i].as_bytes_mut(), fixed[i].dims, kept.memory.get(), fixed[i].element));
  }
  const StoppableRun run(nullptr);
  OrtStatus* status = run.finish(
      bind ? run_bound_values(kept, v, session, run.options())
           : api().Run(const_cast<OrtSession*>(session), run.options(), v.names.data(), v.bound.data(), v.bound.size(),
                       kept.output_names.data(), kept.output_names.size(), v.written.data()));
  if (status != nullptr) {
    api().ReleaseStatus(status);
    return false;
  }
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (ways[i] == 0) {
      out[i] = std::move(fresh[i]);
      continue;
    }
    if (ways[i] == 2) {
      const std::span<const std::uint8_t> bytes = v.outputs[i].staged_bytes();
      v.held[i] = npu_ir_common::Storage::from_vec_u8(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    out[i] = v.held[i];
  }
  return true;
}
}  // namespace

KeptRun::KeptRun(const OrtSession* session)
    : facts(session_facts(session)),
      memory(cpu_memory_info()),
      fixed_outputs(fixed_outputs_of(session, facts)),
      last(std::make_unique<Values>()) {
  for (const std::string& n : facts.output_names) output_names.push_back(n.c_str());
}

KeptRun::~KeptRun() = default;

namespace {
// The fixed outputs a run of the kept session tries: the declared ones, else those the last run
// learned (only with the kept values, `values`).
const std::vector<KeptRun::Output>* tried_outputs(const KeptRun& kept, const KeptRun::Values* values) {
  return kept.fixed_outputs ? &*kept.fixed_outputs : values && values->learned ? &*values->learned : nullptr;
}
}  // namespace

SessionOutputs run_onnx_session(const KeptRun& kept, const OrtSession* session, std::span<const std::size_t> positions,
                                std::span<const Buffer* const> inputs,
                                std::optional<std::span<const TensorShape* const>> shapes) {
  // The kept values serve one run at a time; a run meanwhile on another thread makes its own.
  std::unique_lock<std::mutex> lock(kept.last->mutex, std::try_to_lock);
  KeptRun::Values* values = lock.owns_lock() ? kept.last.get() : nullptr;
  if (const std::vector<KeptRun::Output>* fixed = tried_outputs(kept, values)) {
    KeptRun::Values own;
    SessionOutputs run;
    run.buffers.resize(fixed->size());
    if (run_into_fixed_outputs(kept, values ? *values : own, values != nullptr, *fixed, session, positions, inputs,
                               shapes, run.buffers)) {
      run.shapes.reserve(fixed->size());
      for (const KeptRun::Output& o : *fixed) run.shapes.push_back(o.shape);
      return run;
    }
    // Outputs of other dimensions than the last run's: the session's outputs change from run to
    // run, and the runs no longer try the learned ones.
    if (values && !kept.fixed_outputs) {
      values->learned.reset();
      values->refused = true;
    }
  }
  // The inputs are lent as they are: the run only reads them, and the outputs are copied before the
  // bound inputs go.
  SessionValues run = run_in_place(session, &kept, positions, inputs, shapes, std::nullopt, nullptr, true);
  if (values && !kept.fixed_outputs && !values->refused) values->learned = outputs_of(kept, run);
  return copied_outputs(std::move(run));
}

bool run_onnx_session_into_fixed(const KeptRun& kept, const OrtSession* session,
                                 std::span<const std::size_t> positions, std::span<const Buffer* const> inputs,
                                 std::optional<std::span<const TensorShape* const>> shapes, std::span<Buffer> outputs) {
  if (!kept.fixed_outputs) return false;
  std::unique_lock<std::mutex> lock(kept.last->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return run_into_fixed_outputs(kept, *kept.last, true, *kept.fixed_outputs, session, positions, inputs, shapes,
                                outputs);
}

}  // namespace npu_onnx::ort
