// The in-place reading of small 8-bit tensors.
#include "npu_executor_common/kernels/dense_codes.h"

#include <cstdint>
#include <exception>
#include <tuple>
#include <variant>

#include "npu_alu/quantize.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels {

// An empty result is not an error: it tells the caller that this direct route does not apply. Only
// 8-bit types with one parameter and no quantization axes pass.
std::optional<CodeParameters> code_parameters(const npu_ir_common::ElementType& type) {
  const npu_ir_common::ElementKind kind = type.kind();
  if (kind != npu_ir_common::ElementKind::Int8 && kind != npu_ir_common::ElementKind::Uint8) return std::nullopt;
  const npu_ir_common::QuantizationInfo* info = type.quantization_info();
  if (info == nullptr || !info->axes.empty() || info->quantization_parameters.size() != 1) return std::nullopt;
  CodeParameters p;
  p.is_signed = kind == npu_ir_common::ElementKind::Int8;
  try {
    std::tie(p.scale, p.zero_point) = type.scale_and_zero_point_of(0);
  } catch (const std::exception&) {
    return std::nullopt;  // the conversions' own route reports it
  }
  constexpr std::int32_t kReach = std::int32_t{1} << 30;
  // With the zero point within 2^30 either way, its difference from any 8-bit code stays far
  // inside 32 bits.
  if (!npu_alu::is_valid_scale(p.scale) || p.zero_point > kReach || p.zero_point < -kReach) return std::nullopt;
  return p;
}

// The result points into the tensor's buffer and owns nothing, so it must not be used after that
// buffer is gone or replaced.
std::optional<DenseCodes> dense_codes(const npu_ir_common::Tensor& tensor) {
  const npu_ir_common::TensorShape& shape = tensor.shape();
  if (!shape.is_labeled() && !shape.is_unlabeled()) return std::nullopt;
  const std::uint64_t count = shape.volume();
  // Buffer length, volume and buffer volume must all agree, so that one byte stands for one
  // element with no padding between. Empty tensors are turned away here too.
  if (count == 0 || tensor.buffer().len() != count || shape.buffer_volume() != count) return std::nullopt;
  const std::optional<CodeParameters> p = code_parameters(tensor.element_type());
  if (!p) return std::nullopt;
  return DenseCodes{tensor.buffer().as_bytes().data(), count, *p};
}

// The caller provides room for n floats at out; codes holds n bytes, read as signed or unsigned
// according to p.
void dequantize_codes(const std::uint8_t* codes, std::uint64_t n, const CodeParameters& p, float* out) {
  const npu_utils::CpuLevel level = npu_utils::cpu_level();
  // Each element on its own, so any split gives the same floats: a large tensor's pieces (and the
  // first touch of its fresh pages, a 64 MB result's) on the pool, a small one on this thread.
  constexpr std::uint64_t kMinPieceBytes = std::uint64_t{1} << 18;
  // The offset b applies to input and output alike, so pieces over separate ranges write separate
  // floats and need no locking.
  const auto piece = [&](std::size_t b, std::size_t e) {
    if (p.is_signed)
      npu_ir_common::dequantize_f32_row(reinterpret_cast<const std::int8_t*>(codes) + b, e - b, p.zero_point, p.scale,
                                        out + b, level);
    else
      npu_ir_common::dequantize_f32_row(codes + b, e - b, p.zero_point, p.scale, out + b, level);
  };
  // The grain is measured in output bytes: 2^18 bytes are 65536 floats, made from 65536 codes.
  npu_utils::parallel::parallel_for(n, npu_utils::parallel::grain_for(kMinPieceBytes, sizeof(float)), piece);
}

namespace {

// Has to hold before plain_rank or plain_size is called: for another kind of shape their std::get
// throws.
bool plain_shape(const npu_ir_common::TensorShape& shape) { return shape.is_labeled() || shape.is_unlabeled(); }

// The sizes of a labeled or unlabeled shape, position by position, read where they lie.
std::size_t plain_rank(const npu_ir_common::TensorShape& s) {
  if (const auto* u = std::get_if<npu_ir_common::UnlabeledShape>(&s.inner())) return u->sizes.size();
  return std::get<npu_ir_common::LabeledShape>(s.inner()).axis_size_map.len();
}
// The index must be below plain_rank(s); it is not checked here.
std::uint64_t plain_size(const npu_ir_common::TensorShape& s, std::size_t i) {
  if (const auto* u = std::get_if<npu_ir_common::UnlabeledShape>(&s.inner())) return u->sizes[i];
  return std::get<npu_ir_common::LabeledShape>(s.inner()).axis_size_map.entries()[i].second;
}
}  // namespace

// Shapes with more than kMost axes are refused rather than cut short, as the sizes go into a fixed
// array. Only the first rank entries are filled in.
std::optional<PlainSizes> plain_sizes(const npu_ir_common::TensorShape& shape) {
  if (!plain_shape(shape)) return std::nullopt;
  PlainSizes out;
  out.rank = plain_rank(shape);
  if (out.rank > PlainSizes::kMost) return std::nullopt;
  for (std::size_t i = 0; i < out.rank; ++i) out.size[i] = plain_size(shape, i);
  return out;
}

namespace {

// Whether two plain shapes have the same sizes (`sizes() ==`, without building either list).
bool same_plain_sizes(const npu_ir_common::TensorShape& a, const npu_ir_common::TensorShape& b) {
  // Ranks are compared first so that the loop never indexes past b's sizes. Axis labels play no
  // part: a labeled shape of sizes 2 and 3 equals an unlabeled {2, 3}.
  const std::size_t n = plain_rank(a);
  if (plain_rank(b) != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (plain_size(a, i) != plain_size(b, i)) return false;
  return true;
}

// The floats of a dense Float32 tensor of at least one element, aligned for reading in place.
const float* dense_floats(const npu_ir_common::Tensor& tensor) {
  const npu_ir_common::TensorShape& shape = tensor.shape();
  if (tensor.element_type().kind() != npu_ir_common::ElementKind::Float32 || !plain_shape(shape)) return nullptr;
  const std::uint64_t count = shape.volume();
  // Here the buffer length is in bytes, so 6 elements need exactly 24.
  if (count == 0 || tensor.buffer().len() != count * sizeof(float) || shape.buffer_volume() != count) return nullptr;
  const std::uint8_t* bytes = tensor.buffer().as_bytes().data();
  // Reading floats through a misaligned pointer is undefined behaviour, so such a buffer is
  // declined.
  if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) != 0) return nullptr;
  return reinterpret_cast<const float*>(bytes);
}

}  // namespace

// Pairs the input's floats, still in the input's buffer, with the output type's scale and zero
// point. Of the output only shape and type are consulted, not its contents.
std::optional<DenseFloats> dense_float_conversion(const npu_ir_common::Tensor& input,
                                                  const npu_ir_common::Tensor& output) {
  const npu_ir_common::TensorShape& shape = output.shape();
  if (!plain_shape(shape)) return std::nullopt;
  const float* values = dense_floats(input);
  if (values == nullptr) return std::nullopt;
  const std::optional<CodeParameters> p = code_parameters(output.element_type());
  if (!p || !same_plain_sizes(shape, input.shape())) return std::nullopt;
  return DenseFloats{values, input.shape().volume(), *p};
}

std::optional<npu_ir_common::Buffer> convert_dense(const npu_ir_common::Tensor& input,
                                                   const npu_ir_common::Tensor& output) {
  const npu_ir_common::TensorShape& shape = output.shape();
  if (!plain_shape(shape)) return std::nullopt;
  // Both directions write every element of a buffer that is not cleared first, once.
  if (dense_floats(input) != nullptr) {
    // A dense float input settles the direction: if the output is not a suitable 8-bit type, as
    // with Float32 to Float32, the result is empty and the branch below is not tried.
    const std::optional<DenseFloats> f = dense_float_conversion(input, output);
    if (!f) return std::nullopt;
    const CodeParameters& p = f->parameters;
    return npu_ir_common::quantized_f32_codes(f->values, f->count, p.zero_point, p.scale, p.is_signed);
  }
  // The opposite direction, from 8-bit codes to floats.
  if (output.element_type().kind() != npu_ir_common::ElementKind::Float32) return std::nullopt;
  const std::optional<DenseCodes> codes = dense_codes(input);
  if (!codes || !same_plain_sizes(shape, input.shape())) return std::nullopt;
  // The new buffer's contents are unspecified until dequantize_codes has written all count floats,
  // so it is returned only after that call. Five codes take 20 bytes.
  npu_ir_common::Buffer values =
      npu_ir_common::Buffer::allocate_unfilled(npu_utils::panic_checked::mul<std::uint64_t>(codes->count, sizeof(float)));
  dequantize_codes(codes->bytes, codes->count, codes->parameters, reinterpret_cast<float*>(values.as_bytes_mut().data()));
  return values;
}

}  // namespace npu_executor_common::kernels
