// The element type every tensor carries: fourteen kinds, quantization parameters and their arithmetic.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_ir_common/axis.h"
#include "npu_utils/compact_fwd.h"

namespace npu_utils {
class Formatter;
template <class T>
class NdView;
}  // namespace npu_utils

namespace npu_ir_common::proxy {
struct ElementType;
struct QuantizationInfo;
}  // namespace npu_ir_common::proxy

namespace npu_ir_common {

// The fourteen element kinds in their stored order (compact variant index, protobuf oneof order).
enum class ElementKind : std::uint8_t {
  Float32 = 0,
  Uint8 = 1,
  Int8 = 2,
  Int32 = 3,
  Int64 = 4,
  Bfloat16 = 5,
  Bool = 6,
  Int4 = 7,
  Int4Decoded = 8,
  Float8e4m3 = 9,
  Float8e5m2 = 10,
  DoubleInt4 = 11,
  Int16 = 12,
  Float16 = 13,
};
inline constexpr std::uint32_t kElementKindCount = 14;

// The variant name of a kind ("Float32", "Int4Decoded", ...), its debug form.
std::string_view kind_name(ElementKind kind);
// True for the seven quantized kinds (bit mask 0x198E over the index).
constexpr bool kind_is_quantized(ElementKind kind) {
  return (0x198Eu >> static_cast<unsigned>(kind)) & 1u;
}
// The integer range (lowest, highest) of a quantized kind; Panic for the others.
std::pair<std::int64_t, std::int64_t> kind_bounds(ElementKind kind);

class ParameterView;

// The real values (min, max) that the lowest and highest stored integer stand for.
struct QuantizationParameter {
  double min = 0.0;
  double max = 0.0;

  // QuantizationParameter::new: checks min <= max and a finite width, makes the range contain
  // zero and non-empty. Throws npu::Error with the system's texts.
  static QuantizationParameter create(double min, double max);
  // The parameter of a quantized kind for a (scale, zero point); stored as computed, without
  // normalisation. Throws npu::Error "abnormal scale: ..." or on an i32 overflow.
  static QuantizationParameter from_scale_and_zero_point(ElementKind kind, double scale,
                                                         std::int32_t zero_point);
  // The parameter as a plain (min, max) pair.
  std::pair<double, double> to_pair() const { return {min, max}; }

  // "(m: <min>, M: <max>)" with display floats.
  std::string fmt_display() const;
  // "QuantizationParameter { min: 0.0, max: 1.0 }"; alternate gives the multi-line form.
  std::string fmt_debug(bool alternate = false) const;
  void fmt_display(npu_utils::Formatter& f) const;
  void fmt_debug(npu_utils::Formatter& f) const;

  // Float comparison: -0.0 equals 0.0, NaN equals nothing.
  friend bool operator==(const QuantizationParameter&, const QuantizationParameter&) = default;
  // The debug form (for test output).
  friend std::ostream& operator<<(std::ostream& os, const QuantizationParameter& p);
};

// The quantization of a quantized element type: parameters and the axes they run along.
struct QuantizationInfo {
  std::vector<QuantizationParameter> quantization_parameters;
  // Empty: per tensor. Otherwise parameters are row-major over these axes, last fastest.
  std::vector<AxisIndex> axes;

  // One parameter (lowest finite f64, highest finite f64) and no axes.
  static QuantizationInfo boundless();
  // From its message (npu_ir_common/element_type_proto.h); parameters taken as they are, axes
  // of 256 or more refused with ProxyError TryFromError "axes".
  static QuantizationInfo try_from_proxy(const proxy::QuantizationInfo& msg);

  // "(axes: [AxisIndex(0)], <(m: -1, M: 1) x 3>)"; an empty parameter list prints "<none x 0>".
  std::string fmt_display() const;
  std::string fmt_debug(bool alternate = false) const;
  void fmt_display(npu_utils::Formatter& f) const;
  void fmt_debug(npu_utils::Formatter& f) const;

  // A read-only strided view of the parameters with the shape of a tensor; see ParameterView.
  // Throws npu::Error for axes outside the shape or too few parameters.
  ParameterView parameter_view(std::span<const std::uint64_t> shape) const;

  friend bool operator==(const QuantizationInfo&, const QuantizationInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const QuantizationInfo& info);
};

// The parameters of a QuantizationInfo seen with a tensor's shape; borrows the parameters.
class ParameterView {
 public:
  ParameterView(const QuantizationParameter* parameters, std::vector<std::uint64_t> sizes,
                std::vector<std::uint64_t> strides)
      : parameters_(parameters), sizes_(std::move(sizes)), strides_(std::move(strides)) {}
  // The parameter of the element at pos; Panic for another length or a coordinate outside sizes.
  const QuantizationParameter& at(std::span<const std::uint64_t> pos) const;
  const std::vector<std::uint64_t>& sizes() const { return sizes_; }
  // Per axis, the weight of its coordinate in the parameter index (0 for unlisted axes).
  const std::vector<std::uint64_t>& strides() const { return strides_; }

 private:
  const QuantizationParameter* parameters_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint64_t> strides_;
};

// A TensorFlow Lite tensor's quantization as the importer reads it.
struct TfliteQuantization {
  std::vector<float> scales;
  std::vector<std::int64_t> zero_points;
  std::int32_t quantized_dimension = 0;
};

// The element type of a tensor. A plain value; the quantized kinds carry a QuantizationInfo.
class ElementType {
 public:
  // Float32, the default element type.
  ElementType() = default;
  // Out of line: the parameter list's copies are instantiated once, in element_type.cc.
  ElementType(const ElementType&);
  ElementType(ElementType&&) noexcept;
  ElementType& operator=(const ElementType&);
  ElementType& operator=(ElementType&&) noexcept;
  ~ElementType();
  // A kind that is not quantized; Panic for a quantized kind.
  explicit ElementType(ElementKind kind);
  // A quantized kind with its quantization; Panic for a kind that is not quantized.
  ElementType(ElementKind kind, QuantizationInfo info);

  static ElementType float32() { return ElementType(); }
  static ElementType bfloat16() { return ElementType(ElementKind::Bfloat16); }

  ElementKind kind() const { return kind_; }
  // The stored index 0..13.
  std::uint32_t variant_index() const { return static_cast<std::uint32_t>(kind_); }
  // "f32", "u8", "i4_decoded", ...
  std::string_view short_name() const;
  // The quantization of a quantized kind, else null.
  const QuantizationInfo* quantization_info() const { return is_quantized() ? &info_ : nullptr; }

  bool is_quantized() const { return kind_is_quantized(kind_); }
  bool is_per_tensor_quantized() const { return is_quantized() && info_.axes.empty(); }
  bool is_per_axis_quantized() const { return is_quantized() && !info_.axes.empty(); }
  // Whether the NPU handles the type without conversion; reads global_config() for the eight
  // architecture-dependent kinds (and throws when it cannot be made).
  bool is_npu_native() const;

  // Bytes per stored element (Int4 counts one byte).
  std::uint64_t size() const;
  // Bits per element (Int4 is 4).
  std::uint32_t bit_width() const;
  // 2 for DoubleInt4, else 1.
  std::uint32_t values_per_element() const;
  // The byte length of n elements (Int4 packs two per byte); Panic on overflow.
  std::uint64_t bytes_for_elements(std::uint64_t n) const;
  // The elements in len bytes; Panic on overflow or a length that is not whole elements.
  std::uint64_t elements_in_bytes(std::uint64_t len) const;
  // A copy with Int4 turned into Int4Decoded.
  ElementType to_decoded() const;

  // Quantization arithmetic. Text failures throw npu::Error; broken caller preconditions
  // (wrong parameter counts) throw npu::Error too, since stored forms can reach them.
  std::vector<double> scales() const;
  double scale() const;
  std::vector<std::int32_t> zero_points() const;
  std::int32_t zero_point() const;
  std::pair<double, std::int32_t> scale_and_zero_point() const;
  // Parameter i's scale and zero point, as the type of that one parameter gives them, without
  // making that type (per-element loops over many parameters ask for each).
  std::pair<double, std::int32_t> scale_and_zero_point_of(std::size_t i) const;
  std::vector<std::pair<double, double>> value_ranges() const;
  std::pair<double, double> value_range() const;
  std::pair<double, double> value_range_per_tensor() const;
  std::pair<double, double> overall_value_range() const;
  std::uint8_t zero_point_as_u8() const;
  std::int8_t zero_point_as_i8() const;
  std::int8_t zero_point_as_i4() const;
  std::uint8_t zero_point_as_di4() const;
  std::int16_t zero_point_as_i16() const;
  std::int32_t zero_point_as_i32() const;
  std::int64_t zero_point_as_i64() const;
  std::int32_t zero_point_or_lowest_i32(bool lowest) const;
  std::int64_t zero_point_or_lowest_i64(bool lowest) const;
  // The shift of an n-entry lookup table (n >= 1).
  std::uint64_t lut_shift(std::uint64_t n) const;
  // Refuses quantization parameters that are no range, as a stored program may hold: npu::Error
  // "min_value({min}) should be less than or equal to max_value({max})" for min > max or a NaN.
  void verify_quantization_ranges() const;
  // Replace the single parameter of a per-tensor type by QuantizationParameter::create(min, max).
  void set_value_range(double min, double max);
  // Keep the scale, move the zero point.
  void set_zero_point(std::int32_t zero_point);

  // Constructors of quantized types; npu::Error with the system's texts.
  static ElementType new_uint8(std::int32_t zero_point, double scale);
  static ElementType new_int8(std::int32_t zero_point, double scale);
  static ElementType new_int4(std::int32_t zero_point, double scale);
  static ElementType new_int4_decoded(std::int32_t zero_point, double scale);
  static ElementType new_double_int4(std::int32_t zero_point, double scale);
  static ElementType new_int32(double scale);
  static ElementType int32_unit_scale();
  static ElementType new_int8_per_axis(std::span<const double> scales, AxisIndex axis);
  static ElementType new_int32_per_axis(std::span<const double> scales, AxisIndex axis);
  static ElementType uint8_from_range(double min, double max);
  static ElementType int8_from_range(double min, double max);
  // An Int8 type along axis with one parameter per value, each made from that value alone
  // (QuantizationParameter::create(v, v)): every value sits at an end of its own range and is read
  // back as itself. For constants whose entries are unrelated per-channel figures (a batch
  // normalization's scale, bias, mean and variance), where one range over the tensor would round
  // small entries away.
  static ElementType int8_per_value(std::span<const double> values, AxisIndex axis);
  // TensorFlow Lite TensorType code 0..9 and optional quantization.
  static ElementType from_tflite_tensor(std::int32_t type_code,
                                        const std::optional<TfliteQuantization>& quantization);
  // ONNX TensorProto data type and (scale, zero point) pairs; more than one pair quantizes per
  // channel along `axis`.
  static ElementType from_onnx_data_type(std::int32_t data_type,
                                         std::span<const std::pair<double, std::int32_t>> pairs,
                                         AxisIndex axis = AxisIndex(0));
  // The bias type of an operator with these input and weight types.
  static ElementType bias_type(const ElementType& input, const ElementType& weight);
  // The per-channel Int8 type of filter weights (row-major with the given shape) along axis.
  static ElementType quantize_with(AxisIndex axis, std::span<const double> weights,
                                   std::span<const std::uint64_t> shape,
                                   std::optional<std::span<const double>> bias,
                                   const ElementType& input_type);
  // The same over n-dimensional views (any layout); a bias must be one-dimensional.
  static ElementType quantize_with(AxisIndex axis, const npu_utils::NdView<const double>& weights,
                                   const npu_utils::NdView<const double>* bias, const ElementType& input_type);
  // The per-channel Int8 type of filter values read as 32-bit floats (as the graph quantizers
  // read constants): quantize_with's rule over those values, so the scales carry f32 precision.
  static ElementType per_channel_filter_type(AxisIndex axis, const npu_utils::NdView<const float>& weights,
                                             const npu_utils::NdView<const float>* bias, const ElementType& input_type);

  // The parameter of the element at pos in a tensor of the given shape (Int64, Bool and the
  // floats give fixed records). Throws npu::Error with the system's texts.
  const QuantizationParameter& quantization_parameter_at(std::span<const std::uint64_t> shape,
                                                         std::span<const std::uint64_t> pos) const;

  // Stored forms (messages in npu_ir_common/element_type_proto.h). Protobuf failures are
  // npu_utils::ProxyError; compact failures are npu_utils::compact::DecodeError.
  proxy::ElementType to_proxy() const;
  // An unset oneof gives Float32.
  static ElementType try_from_proxy(const proxy::ElementType& msg);
  // The element-type field of a tensor message: absent gives Float32, an unset oneof fails
  // with EmptyObject.
  static ElementType try_from_proxy_field(const std::optional<proxy::ElementType>& field);
  // Appends the encoded message.
  void encode_proto(std::vector<std::uint8_t>& buf) const;
  std::vector<std::uint8_t> to_proto_bytes() const;
  // Decodes an element-type message (an empty buffer is Float32).
  static ElementType from_bytes(std::vector<std::uint8_t> bytes);
  // Compact form: u32 variant index, then for quantized kinds the parameter count, the
  // (min, max) pairs, the axis count and one byte per axis.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static ElementType deserialize(npu_utils::compact::Reader& r);

  // "u8\n(axes: [], <(m: 0, M: 1) x 1>)\n(s: 0.00392156862745098, o: 0) x 1"; "f32".
  std::string fmt_display() const;
  // "Float32", "Uint8 { quantization_info: QuantizationInfo { ... } }"; alternate: multi-line.
  std::string fmt_debug(bool alternate = false) const;
  void fmt_display(npu_utils::Formatter& f) const;
  void fmt_debug(npu_utils::Formatter& f) const;

  // Same kind and, for quantized kinds, equal parameters (as floats) and axes.
  friend bool operator==(const ElementType& a, const ElementType& b);
  // The debug form (for test output).
  friend std::ostream& operator<<(std::ostream& os, const ElementType& t);

 private:
  ElementKind kind_ = ElementKind::Float32;
  QuantizationInfo info_;  // empty for the kinds that are not quantized
};

// List conversions into parameters; the first failing entry decides the error.
std::vector<QuantizationParameter> parameters_from_pairs(
    ElementKind kind, std::span<const std::pair<double, std::int32_t>> pairs);
std::vector<QuantizationParameter> parameters_from_scales(ElementKind kind,
                                                          std::span<const double> scales);
// The zero point of a 4-bit parameter (min, max); npu::Error when -8 - q leaves i32.
std::int32_t zero_point_i4(double min, double max);
// The default (scale, zero point): (1.0, 0).
inline std::pair<double, std::int32_t> default_scale_and_zero_point() { return {1.0, 0}; }

// Negative infinities of the floating kinds, as their bit patterns.
inline constexpr std::uint32_t neg_infinity_f32 = 0xFF800000u;
inline constexpr std::uint16_t neg_infinity_bf16 = 0xFF80u;
inline constexpr std::uint16_t neg_infinity_f16 = 0xFC00u;
inline constexpr std::uint8_t neg_infinity_f8_e5 = 0xFCu;

}  // namespace npu_ir_common
