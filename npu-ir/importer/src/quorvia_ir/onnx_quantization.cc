// Initializer value readers, quantization parameters of ONNX tensors, and weight dequantization.
#include <cmath>
#include <cstring>
#include <functional>

#include "importer_common.h"
#include "npu_ir/onnx_operands.h"
#include "npu_alu/quantize.h"
#include "npu_utils/count_text.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_onnx::DataType;

namespace {

// Reads little-endian elements of `width` bytes from raw data; a short trailing group is ignored.
template <class T, class Convert>
std::vector<T> from_raw(const npu_onnx::Bytes& raw, std::size_t width, Convert convert) {
  std::vector<T> out;
  out.reserve(raw.size() / width);
  // For 10 bytes of width 4 the loop reads at 0 and 4 and stops at 8, because 8 + 4 exceeds 10.
  for (std::size_t i = 0; i + width <= raw.size(); i += width) out.push_back(convert(raw.data() + i));
  return out;
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// the bytes 0x34, 0x12 give 0x1234. The cast before the shift is needed for 64-bit values, since a
// byte promoted to int cannot be shifted by 32 or more. U has to be unsigned.
template <class U>
U load_le(const std::uint8_t* p) {
  U v = 0;
  for (std::size_t b = 0; b < sizeof(U); ++b) v |= static_cast<U>(p[b]) << (8 * b);
  return v;
}

// Being noreturn, it can end a function that returns a value, as in initializer_integers.
[[noreturn]] void wrong_reader_type(std::int32_t data_type) { throw npu::Error(data_type_debug(data_type)); }

bool is_type(const TensorProto& t, DataType dt) { return t.data_type == static_cast<std::int32_t>(dt); }

// With duplicate names the first entry wins. The pointer refers into the caller's list and is
// valid only as long as that list is.
const TensorProto* first_initializer(std::span<const TensorProto> inits, std::string_view name) {
  for (const auto& t : inits) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string float_list_debug(const std::vector<float>& v) { return npu_utils::debug_string(v); }

// Shape and segment come from the source, while the type becomes Float and the name gets a suffix.
// Raw data is left empty on purpose: initializer_floats prefers it and would otherwise not read
// the new values.
TensorProto dequantized_initializer(const TensorProto& source, std::vector<float> values) {
  TensorProto out;
  out.name = source.name + "_dequantized";
  out.dims = source.dims;
  out.data_type = static_cast<std::int32_t>(DataType::Float);
  out.float_data = std::move(values);
  out.segment = source.segment;
  return out;
}

}  // namespace

std::vector<float> initializer_floats(const TensorProto& t) {
  if (!is_type(t, DataType::Float)) wrong_reader_type(t.data_type);
  // A tensor keeps its values either as raw bytes or in the typed list; the list is used only when
  // there are no raw bytes. The other two readers do the same.
  if (t.raw_data.empty()) return t.float_data;
  return from_raw<float>(t.raw_data, 4, [](const std::uint8_t* p) {
    std::uint32_t bits = load_le<std::uint32_t>(p);
    float f;
    // Copying the bits keeps the exact pattern, NaNs included, without the aliasing trouble of a
    // pointer cast.
    std::memcpy(&f, &bits, 4);
    return f;
  });
}

std::vector<std::int64_t> initializer_int64s(const TensorProto& t) {
  if (!is_type(t, DataType::Int64)) wrong_reader_type(t.data_type);
  if (t.raw_data.empty()) return t.int64_data;
  return from_raw<std::int64_t>(t.raw_data, 8,
                                [](const std::uint8_t* p) { return static_cast<std::int64_t>(load_le<std::uint64_t>(p)); });
}

// Reads the smaller integer types and Bool into one common type; every value of an accepted type
// fits into 32 signed bits. Without raw bytes the typed list is returned unchanged.
std::vector<std::int32_t> initializer_integers(const TensorProto& t) {
  auto dt = npu_onnx::data_type_from_i32(t.data_type);
  bool accepted = dt && (*dt == DataType::Uint8 || *dt == DataType::Int8 || *dt == DataType::Uint16 ||
                         *dt == DataType::Int16 || *dt == DataType::Int32 || *dt == DataType::Bool);
  if (!accepted) wrong_reader_type(t.data_type);
  if (t.raw_data.empty()) return t.int32_data;
  const auto& raw = t.raw_data;
  switch (*dt) {
    case DataType::Uint8:
      return from_raw<std::int32_t>(raw, 1, [](const std::uint8_t* p) { return std::int32_t{*p}; });
    case DataType::Int8:
      // The step through int8_t restores the sign: the byte 0xFF becomes -1 here but 255 in the
      // Uint8 case.
      return from_raw<std::int32_t>(raw, 1, [](const std::uint8_t* p) { return std::int32_t{static_cast<std::int8_t>(*p)}; });
    case DataType::Uint16:
      return from_raw<std::int32_t>(raw, 2, [](const std::uint8_t* p) { return std::int32_t{load_le<std::uint16_t>(p)}; });
    case DataType::Int16:
      return from_raw<std::int32_t>(raw, 2, [](const std::uint8_t* p) {
        // The bytes 0xFE, 0xFF load as 0xFFFE, which the cast turns into -2.
        return std::int32_t{static_cast<std::int16_t>(load_le<std::uint16_t>(p))};
      });
    case DataType::Int32:
      return from_raw<std::int32_t>(raw, 4, [](const std::uint8_t* p) { return static_cast<std::int32_t>(load_le<std::uint32_t>(p)); });
    case DataType::Bool:
      return from_raw<std::int32_t>(raw, 1, [](const std::uint8_t* p) {
        if (*p > 1) throw OnnxFormatError("[" + std::to_string(*p) + "]");
        return std::int32_t{*p};
      });
    // The types below were refused before the switch. Listing them in place of a default label
    // lets the compiler warn when an enumerator is added.
    case DataType::Undefined:
    case DataType::Float:
    case DataType::Int64:
    case DataType::String:
    case DataType::Float16:
    case DataType::Double:
    case DataType::Uint32:
    case DataType::Uint64:
    case DataType::Complex64:
    case DataType::Complex128:
    case DataType::Bfloat16:
      break;
  }
  wrong_reader_type(t.data_type);
}

std::optional<std::vector<ScaleZeroPoint>> read_quantization_parameters(std::string_view tensor, std::string_view scale,
                                                                        std::string_view zero_point,
                                                                        std::span<const TensorProto> initializers) {
  return read_quantization_parameters(tensor, scale, zero_point,
                                      [&](std::string_view name) { return first_initializer(initializers, name); });
}

// An empty optional means that the scale or the zero point is not among the initializers;
// parameters that are present but unfit throw instead. The scale's type is checked before the zero
// point is looked up, so a scale of the wrong type throws even when the zero point is missing.
std::optional<std::vector<ScaleZeroPoint>> read_quantization_parameters(
    std::string_view tensor, std::string_view scale, std::string_view zero_point,
    const std::function<const TensorProto*(std::string_view)>& initializer) {
  const TensorProto* s = initializer(scale);
  if (!s) return std::nullopt;
  if (!is_type(*s, DataType::Float)) {
    throw npu::Error("the data type (" + data_type_debug(s->data_type) + ") of tensor '" + std::string(scale) +
                     "', which is a scale tensor, has to be Float");
  }
  const TensorProto* z = initializer(zero_point);
  if (!z) return std::nullopt;
  // Narrower than what initializer_integers accepts: Uint16, Int16 and Bool stop here.
  if (!is_type(*z, DataType::Uint8) && !is_type(*z, DataType::Int8) && !is_type(*z, DataType::Int32)) {
    throw OnnxImportError("the data type (" + data_type_debug(z->data_type) + ") of tensor '" + std::string(zero_point) +
                          "', which is a zero-point tensor, has to be Uint8, Int8, or Int32");
  }
  std::vector<float> scales = initializer_floats(*s);
  for (float v : scales) {
    // The negated comparison is also true for NaN, which v <= 0 would let through; isfinite then
    // leaves positive infinity to catch.
    if (!(v > 0.0f) || !std::isfinite(v)) {
      throw OnnxImportError("tensor '" + std::string(scale) + "', a scale tensor of tensor '" + std::string(tensor) +
                            "', contains an invalid element that is infinite, NaN, or nonpositive: " +
                            float_list_debug(scales));
    }
  }
  std::vector<std::int32_t> zps = initializer_integers(*z);
  // Comparing here gives a message with the tensor names and keeps the length assertion of
  // pair_scales_with_zero_points from firing. Two empty lists pass and give an empty vector, which
  // is not the same as nullopt.
  if (scales.size() != zps.size()) {
    throw OnnxImportError("tensor '" + std::string(scale) + "', a scale tensor of tensor '" + std::string(tensor) +
                          "', has " + std::to_string(scales.size()) + " element(s) whereas tensor '" +
                          std::string(zero_point) + "', a zero-point tensor of tensor '" + std::string(tensor) +
                          "', has " + std::to_string(zps.size()) + " element(s)");
  }
  return pair_scales_with_zero_points(scales, zps);
}

// The readers run before the type check, so a Float weight already throws in initializer_integers
// with the bare type name. The check below catches the types that reader accepts but a weight may
// not have, such as Int16 or Int32.
TensorProto dequantize_weight(const TensorProto& weight, const TensorProto& scale, const TensorProto& zero_point) {
  std::vector<std::int32_t> w = initializer_integers(weight);
  std::vector<float> s = initializer_floats(scale);
  std::vector<std::int32_t> z = initializer_integers(zero_point);
  if (!is_type(weight, DataType::Uint8) && !is_type(weight, DataType::Int8)) {
    throw OnnxImportError("the type of the weight tensor '" + weight.name +
                          "' is invalid: " + data_type_debug(weight.data_type));
  }
  // Malformed parameter lists have no message of their own; name the weight.
  auto malformed = [&] {
    return OnnxImportError("the quantization parameters of the weight tensor '" + weight.name + "' do not fit it: " +
                           npu_utils::count_text(s.size(), "scale") + ", " + npu_utils::count_text(z.size(), "zero point") +
                           ", " + npu_utils::count_text(w.size(), "value"));
  };
  std::size_t c = s.size();
  if (z.size() != c || c == 0) throw malformed();
  // A single scale fits any number of values. Several need equal runs: 12 values with 3 scales
  // make runs of 4, whereas 10 values are malformed. Together with the test above, this keeps the
  // assertions in dequantize_weights_per_channel from firing.
  if (c > 1 && (w.size() < c || w.size() % c != 0)) throw malformed();
  std::vector<float> out = c == 1 ? dequantize_weights_per_tensor(w, z[0], s[0]) : dequantize_weights_per_channel(w, z, s);
  return dequantized_initializer(weight, std::move(out));
}

TensorProto dequantize_bias(const TensorProto& bias, const TensorProto& input_scale, const TensorProto& weight_scale) {
  std::vector<std::int32_t> b = initializer_integers(bias);
  std::vector<float> sx = initializer_floats(input_scale);
  std::vector<float> sw = initializer_floats(weight_scale);
  if (!is_type(bias, DataType::Int32)) {
    throw OnnxImportError("the type of the bias tensor '" + bias.name + "' is invalid: " + data_type_debug(bias.data_type));
  }
  // A per-tensor weight scale applies to every output channel.
  if (sx.size() != 1 || sw.empty() || (b.size() != sw.size() && sw.size() != 1)) {
    throw OnnxImportError("the quantization parameters of the bias tensor '" + bias.name + "' do not fit it: " +
                          npu_utils::count_text(sx.size(), "input scale") + ", " +
                          npu_utils::count_text(sw.size(), "weight scale") + ", " + npu_utils::count_text(b.size(), "value"));
  }
  if (sw.size() != b.size()) sw.assign(b.size(), sw[0]);
  // The argument types select the overload that works on plain lists, not this function again.
  return dequantized_initializer(bias, dequantize_bias(b, sx[0], sw));
}

// Gives the real value of a one-element tensor. Floats and Int64 are converted directly, while the
// small integer types are dequantized if parameters are known for them. A type code that
// data_type_from_i32 does not know leaves dt empty, matches no branch and reaches the final throw.
double read_scalar_initializer(const OnnxImportContext& ctx, const TensorProto& init,
                               std::optional<std::string_view> parameter_name) {
  auto dt = npu_onnx::data_type_from_i32(init.data_type);
  // Has to run before v[0] is read, since an initializer may be empty.
  auto expect_one = [&](std::size_t n) {
    if (n != 1) {
      throw OnnxImportError("tensor '" + init.name + "' has to hold exactly one value but holds " + std::to_string(n));
    }
  };
  if (dt == DataType::Float) {
    auto v = initializer_floats(init);
    expect_one(v.size());
    return static_cast<double>(v[0]);
  }
  if (dt == DataType::Uint8 || dt == DataType::Int8 || dt == DataType::Int32) {
    auto v = initializer_integers(init);
    expect_one(v.size());
    // The parameters may be recorded under another name than the initializer's own; the caller
    // passes that name then.
    std::string_view key = parameter_name ? *parameter_name : std::string_view(init.name);
    const auto* list = ctx.quantization_parameters_of(key);
    // With no parameters recorded, the integer counts as an ordinary number.
    if (!list) return static_cast<double>(v[0]);
    // One value cannot tell which channel it belongs to, so a per-channel list is refused, and so
    // is an empty one.
    if (list->size() != 1) {
      throw OnnxImportError("tensor '" + std::string(key) + "' has to be quantized per tensor but has " +
                            std::to_string(list->size()) + " quantization parameters");
    }
    return npu_alu::dequantize_i32(v[0], (*list)[0].zero_point, (*list)[0].scale);
  }
  if (dt == DataType::Int64) {
    auto v = initializer_int64s(init);
    expect_one(v.size());
    // Whole numbers up to 2^53 in magnitude convert exactly; larger ones may be rounded.
    // Quantization parameters are not consulted for this type.
    return static_cast<double>(v[0]);
  }
  throw OnnxImportError("unsupported type " + data_type_debug(init.data_type));
}

}  // namespace npu_ir
