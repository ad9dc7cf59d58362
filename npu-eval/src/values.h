// What the evaluation's parts share to read values: counts, element types, a sample's values as
// doubles and a computed tensor's dequantized values, short number texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_alu/float_values.h"
#include "npu_eval/figures.h"
#include "npu_eval/models.h"
#include "npu_utils/ascii.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/sample_data.h"

namespace npu_eval {

using npu_quantizer::ArrayType;
using quorvia_quantizer::dims_text;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::uint64_t element_count(std::span<const std::uint64_t> dims) {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n *= d;
  return n;
}

inline const npu_onnx::Tensor* tensor_type_of(const npu_onnx::ValueInfoProto& info) {
  if (!info.type || !info.type->value) return nullptr;
  return std::get_if<npu_onnx::Tensor>(&*info.type->value);
}

// The sample's values as doubles, whatever the input's element type.
inline std::vector<double> sample_values(const Buffer& buffer, ArrayType type) {
  auto bytes = buffer.as_bytes();
  const std::size_t width = quorvia_quantizer::array_width(type);
  std::vector<double> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + i * width;
    switch (type) {
      case ArrayType::Float32: { float v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case ArrayType::Int32: { std::int32_t v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case ArrayType::Int8: out[i] = static_cast<std::int8_t>(*p); break;
      case ArrayType::Uint8: out[i] = *p; break;
      case ArrayType::Int64: { std::int64_t v; std::memcpy(&v, p, 8); out[i] = static_cast<double>(v); break; }
      case ArrayType::Bool: out[i] = *p != 0; break;
      case ArrayType::Float64: std::memcpy(&out[i], p, 8); break;
      case ArrayType::Float16: { std::uint16_t v; std::memcpy(&v, p, 2); out[i] = npu_alu::f16_to_f32(v); break; }
      case ArrayType::Int16: { std::int16_t v; std::memcpy(&v, p, 2); out[i] = v; break; }
      case ArrayType::Uint16: { std::uint16_t v; std::memcpy(&v, p, 2); out[i] = v; break; }
      case ArrayType::Uint32: { std::uint32_t v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case ArrayType::Uint64: { std::uint64_t v; std::memcpy(&v, p, 8); out[i] = static_cast<double>(v); break; }
    }
  }
  return out;
}

// The float values of bytes holding an ONNX data type.
template <class T>
void widen(std::span<const std::uint8_t> bytes, std::vector<double>& out) {
  out.resize(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(v);
  }
}

// "i8 (m: -1, M: 1)" for a per-tensor type, "i8 per-axis (n parameters)" otherwise.
inline std::string type_text(const npu_ir_common::ElementType& t) {
  std::string out(t.short_name());
  const npu_ir_common::QuantizationInfo* q = t.quantization_info();
  if (q == nullptr || q->quantization_parameters.empty()) return out;
  if (t.is_per_tensor_quantized()) return out + " " + q->quantization_parameters.front().fmt_display();
  return out + " per-axis (" + std::to_string(q->quantization_parameters.size()) + " parameters)";
}

// The flat row-major values of a computed tensor, dequantized.
inline std::vector<double> tensor_values(const npu_ir_common::Tensor& t) {
  return npu_utils::array_into_vec(t.to_f64_array());
}

// The values an output is compared by: where the model gives 8-bit codes (`rows.discrete`, a
// QuantizeLinear's "uint8" or "int8") and the graph's output is quantized, codes of the model's type
// and parameters (rows.codes): the graph's own where they agree, else its values written in the
// model's codes (rounded half to even and saturated, as a QuantizeLinear writes them); where the
// model's parameters are unknown, codes of the other type through the zero point 128 apart that
// keeps every value. Else its values (dequantized).
inline std::vector<double> compared_values(const npu_ir_common::Tensor& t, const OutputRows& rows) {
  using npu_ir_common::ElementKind;
  const npu_ir_common::ElementType& et = t.element_type();
  const bool to_signed = rows.discrete == "int8";
  if (!t.has_data() || !et.is_per_tensor_quantized() || (!to_signed && rows.discrete != "uint8") ||
      (et.kind() != ElementKind::Int8 && et.kind() != ElementKind::Uint8)) {
    return tensor_values(t);
  }
  std::vector<std::int64_t> codes;
  if (et.kind() == ElementKind::Int8) {
    for (std::int8_t c : t.view<std::int8_t>().to_vec()) codes.push_back(c);
  } else {
    for (std::uint8_t c : t.view<std::uint8_t>().to_vec()) codes.push_back(c);
  }
  const bool same_kind = (et.kind() == ElementKind::Int8) == to_signed;
  const auto [scale, zero_point] = et.scale_and_zero_point();
  const double low = to_signed ? -128 : 0, high = to_signed ? 127 : 255;
  std::vector<double> out;
  out.reserve(codes.size());
  if (!rows.codes || (same_kind && rows.codes->first == scale && rows.codes->second == zero_point)) {
    const std::int64_t shift = same_kind ? 0 : to_signed ? -128 : 128;
    for (std::int64_t c : codes) out.push_back(static_cast<double>(c + shift));
    return out;
  }
  const auto [model_scale, model_zero_point] = *rows.codes;
  const double ratio = scale / model_scale;
  for (std::int64_t c : codes) {
    const double code = std::nearbyint(static_cast<double>(c - zero_point) * ratio) + static_cast<double>(model_zero_point);
    out.push_back(std::clamp(code, low, high));
  }
  return out;
}

// How many of the values are equal, place by place (equal lengths).
inline std::size_t count_equal(const std::vector<double>& a, const std::vector<double>& b) {
  std::size_t equal = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) equal += a[i] == b[i];
  return equal;
}

// A name of the model between quotes in a line of figures: a newline, a quote or a control byte in
// it escaped (npu_utils::escaped), so that it neither breaks the line nor ends the quotes; a plain
// name as it is.
inline std::string quoted_name(std::string_view name) { return npu_utils::single_quoted(name); }

// Names so, joined by ", ": "'a', 'b'".
inline std::string quoted_names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + quoted_name(n);
  return text;
}

// The entries of a --keep-float list in a line, as list_option_text writes them (a comma or a
// backslash in a name escaped), and a newline or a control byte escaped as quoted_name does.
inline std::string entries_text(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t k = 0; k < entries.size(); ++k) text += (k ? "," : "") + npu_utils::escaped(entries[k], ',');
  return text;
}

// "keep_float, --keep-float", or with the nodes that decide an output's dims "e.g. 'loop' and
// 'relu': keep_float=['loop', 'relu'], --keep-float loop,relu".
// Past eight nodes the list ends "'a', ... and 12 more: keep_float=['a', ...], --keep-float a,...".
inline std::string keep_float_example(const std::vector<std::string>& names) {
  if (names.empty()) return "keep_float, --keep-float";
  constexpr std::size_t kShown = 8;
  const std::size_t shown = std::min(names.size(), kShown);
  const std::vector<std::string> listed_names(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown));
  std::string said, listed;
  for (std::size_t k = 0; k < shown; ++k) {
    const bool last = k + 1 == shown && shown == names.size();
    said += (k == 0 ? "" : last ? " and " : ", ") + quoted_name(names[k]);
    listed += (k ? ", " : "") + quoted_name(names[k]);
  }
  const bool more = shown < names.size();
  if (more) said += " and " + std::to_string(names.size() - shown) + " more";
  return "e.g. " + said + ": keep_float=[" + listed + (more ? ", ...]" : "]") + ", --keep-float " +
         entries_text(listed_names) + (more ? ",..." : "");
}

// The failure of an output whose host run gave it another count of values than the float model's
// run of the same sample. Dims that each run gives can differ so (a Loop's trips, which a
// condition computed from quantized values may end one trip sooner or later); and ONNX Runtime
// gives some outputs over empty tensors other dims than the model declares (a ReduceSum over an
// axis of size 0), where the host run keeps the declared ones.
struct OutputCountMismatch : npu::Error {
  using npu::Error::Error;
};
// `sample` is the evaluation sample's number, counted from 0, so that the one to look at is named;
// `declared` the dims the model declares for the output, where all are known.
inline OutputCountMismatch output_count_mismatch(const std::string& name, const npu_ir_common::Tensor& host,
                                                 std::uint64_t host_count, std::uint64_t model_count,
                                                 std::size_t sample,
                                                 const std::optional<std::vector<std::uint64_t>>& declared = std::nullopt,
                                                 const std::vector<std::string>& deciders = {}) {
  if (declared) {
    if (element_count(*declared) == host_count && host.shape().sizes() == *declared) {
      return OutputCountMismatch("output " + quoted_name(name) + " has " + std::to_string(host_count) +
                                 " values on the host but " + std::to_string(model_count) +
                                 " in the float model: ONNX Runtime's float run gave it other dims than the " +
                                 dims_text(*declared) + " the model declares, which the host run gives (some of its "
                                 "kernels do so over empty tensors): check what the nodes before it compute there on "
                                 "sample " + std::to_string(sample) +
                                 " (counted from 0), or leave the output out of the model's outputs");
    }
  }
  return OutputCountMismatch("output " + quoted_name(name) + " has " + std::to_string(host_count) +
                    " values on the host but " + std::to_string(model_count) +
                    " in the float model: its dims are each run's (the quantized run gave it " +
                    dims_text(host.shape().sizes()) + "), and on sample " + std::to_string(sample) +
                    " (counted from 0) the values that decide " +
                    "them (a Loop's condition or trip count, say) came out otherwise once quantized: keep the nodes " +
                    "that compute them in float (" + keep_float_example(deciders) + "), or leave the output out of the " +
                    "model's outputs");
}


// Three significant digits; -0.0 prints as 0 (a metric's gain of nothing is no loss).
inline std::string g3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v == 0 ? 0.0 : v);
  return buf;
}

// The same with its sign: "+0.5", "-0.12", and 0 without one.
inline std::string signed_g3(double v) { return (v > 0 ? "+" : "") + g3(v); }

inline std::string upper(std::string_view s) { return npu_utils::ascii_upper(s); }

}  // namespace npu_eval
