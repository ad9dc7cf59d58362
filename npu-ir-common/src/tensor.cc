// The tensor record: identifiers, origin, checks, sizes, texts, 4-bit forms, zero fill,
// float conversion and re-layout.
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_size.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "npu_alu/bf16.h"
#include "npu_alu/quantize.h"
#include "npu_config/config.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/error_report.h"
#include "npu_utils/text.h"
#include "tensor_storage.h"

namespace npu_ir_common {

using c = npu_utils::panic_checked;
using namespace tensor_detail;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;

// ---- TensorIndex ----

uint32_t TensorIndex::to_u32() const {
  if (value > std::numeric_limits<uint32_t>::max())
    throw npu::Error("out of range integral type conversion attempted");
  return static_cast<uint32_t>(value);
}

TensorIndex TensorIndex::add(uint64_t n) const { return TensorIndex(c::add(value, n)); }

void TensorIndex::fmt_display(npu_utils::Formatter& f) const { f.write(to_string()); }
void TensorIndex::fmt_debug(npu_utils::Formatter& f) const { f.debug_tuple("TensorIndex").field(value).finish(); }

// ---- TensorUid ----

std::string TensorUid::to_string() const {
  return std::visit(
      [](const auto& u) -> std::string {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, Onnx>)
          return u.name;
        else if constexpr (std::is_same_v<U, Tflite>)
          return "(" + std::to_string(u.subgraph) + ", " + std::to_string(u.tensor) + ")";
        else
          return "(" + u.node + ", " + std::to_string(u.index) + ")";
      },
      inner);
}

void TensorUid::fmt_debug(npu_utils::Formatter& f) const {
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, Onnx>)
          f.debug_struct("Onnx").field("name", u.name).finish();
        else if constexpr (std::is_same_v<U, Tflite>)
          f.debug_struct("Tflite").field("subgraph", u.subgraph).field("tensor", u.tensor).finish();
        else
          f.debug_struct("PyTorch").field("node", u.node).field("index", u.index).finish();
      },
      inner);
}

std::string TensorUid::debug() const {
  std::string s;
  npu_utils::Formatter f(s);
  fmt_debug(f);
  return s;
}

TensorUid TensorUid::onnx(std::string name) { return {Onnx{std::move(name)}}; }
TensorUid TensorUid::tflite(uint64_t subgraph, uint64_t tensor) { return {Tflite{subgraph, tensor}}; }
TensorUid TensorUid::pytorch(std::string node, uint64_t index) { return {PyTorch{std::move(node), index}}; }

size_t TensorUid::hash() const {
  size_t h = std::hash<size_t>()(inner.index());
  auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, Onnx>) {
          mix(std::hash<std::string>()(u.name));
        } else if constexpr (std::is_same_v<U, Tflite>) {
          mix(std::hash<uint64_t>()(u.subgraph));
          mix(std::hash<uint64_t>()(u.tensor));
        } else {
          mix(std::hash<std::string>()(u.node));
          mix(std::hash<uint64_t>()(u.index));
        }
      },
      inner);
  return h;
}

// ---- TensorSource ----

TensorSource::TensorSource() = default;
TensorSource::TensorSource(Kind k) : kind_(k) {}
TensorSource::TensorSource(const TensorSource&) = default;
TensorSource::TensorSource(TensorSource&&) noexcept = default;
TensorSource& TensorSource::operator=(const TensorSource&) = default;
TensorSource& TensorSource::operator=(TensorSource&&) noexcept = default;
TensorSource::~TensorSource() = default;
TensorSource TensorSource::none() { return TensorSource(Kind::None); }
TensorSource TensorSource::unknown() { return TensorSource(Kind::Unknown); }

TensorSource TensorSource::from_uids(std::vector<TensorUid> uids) {
  TensorSource s(Kind::Some);
  for (auto& u : uids) s.insert(std::move(u));
  return s;
}

TensorSource TensorSource::from_uid(TensorUid uid) {
  TensorSource s(Kind::Some);
  s.uids_.reserve(1);
  s.uids_.push_back(std::move(uid));
  return s;
}

bool TensorSource::contains(const TensorUid& uid) const {
  if (!index_.empty()) return index_.contains(uid);
  return std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
}

bool TensorSource::insert(TensorUid uid) {
  if (kind_ != Kind::Some) throw npu::Panic("assertion failed: uids are inserted into a Some source");
  if (contains(uid)) return false;
  uids_.push_back(std::move(uid));
  if (!index_.empty()) {
    index_.insert(uids_.back());
  } else if (uids_.size() > kLinearUids) {
    index_.insert(uids_.begin(), uids_.end());
  }
  return true;
}

const TensorUid& TensorSource::first_uid() const {
  if (kind_ != Kind::Some || uids_.empty())
    throw npu::Error("TensorSource " + to_string() + " should be from something");
  return uids_.front();
}

void TensorSource::merge(TensorSource other) {
  if (other.kind_ != Kind::Some) return;
  if (kind_ != Kind::Some) {
    *this = std::move(other);
    return;
  }
  for (auto& u : other.uids_) insert(std::move(u));
}

std::string TensorSource::to_string() const {
  switch (kind_) {
    case Kind::None:
      return "none";
    case Kind::Unknown:
      return "unknown";
    case Kind::Some:
      break;
  }
  std::string s = "{";
  for (size_t i = 0; i < uids_.size(); ++i) {
    if (i > 0) s += i % 4 == 0 ? ",\n" : ", ";
    s += uids_[i].to_string();
  }
  return s + "}";
}

void TensorSource::fmt_display(npu_utils::Formatter& f) const { f.write(to_string()); }

void TensorSource::fmt_debug(npu_utils::Formatter& f) const {
  switch (kind_) {
    case Kind::None:
      f.write("None");
      return;
    case Kind::Unknown:
      f.write("Unknown");
      return;
    case Kind::Some:
      break;
  }
  f.debug_struct("Some")
      .field_with("tensor_uids", [&](npu_utils::Formatter& g) { g.debug_set().entries(uids_).finish(); })
      .finish();
}

std::string TensorSource::debug() const {
  std::string s;
  npu_utils::Formatter f(s);
  fmt_debug(f);
  return s;
}

bool operator==(const TensorSource& a, const TensorSource& b) {
  if (a.kind_ != b.kind_ || a.uids_.size() != b.uids_.size()) return false;
  for (const auto& u : a.uids_)
    if (!b.contains(u)) return false;
  return true;
}

// ---- BufferType ----

namespace {
struct BufferTypeRow {
  std::string_view text;
  std::string_view name;
};
constexpr BufferTypeRow kBufferTypes[kBufferTypeCount] = {
    {"dram", "Dram"}, {"tcm", "Tcm"}, {"sram", "Sram"}, {"trf", "Trf"},
    {"vrf", "Vrf"},   {"acc", "Acc"}, {"vacc", "VAcc"},
};
}  // namespace

std::string_view buffer_type_text(BufferType t) { return kBufferTypes[static_cast<uint8_t>(t)].text; }
std::string_view buffer_type_name(BufferType t) { return kBufferTypes[static_cast<uint8_t>(t)].name; }

std::optional<BufferType> buffer_type_from_code(int64_t code) {
  if (code < 0 || code >= kBufferTypeCount) return std::nullopt;
  return static_cast<BufferType>(code);
}

std::string buffer_type_debug(std::optional<BufferType> t) {
  if (!t) return "None";
  return "Some { buffer_type: " + std::string(buffer_type_name(*t)) + " }";
}

// ---- small texts ----

std::string TensorIoRole::to_string() const {
  std::string s;
  if (input) s += "in#" + std::to_string(*input);
  if (output) s += (s.empty() ? "" : " ") + std::string("out#") + std::to_string(*output);
  return s;
}

std::string format_thousands(uint64_t n) {
  const std::string t = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && (t.size() - i) % 3 == 0) out += ',';
    out += t[i];
  }
  return out;
}

std::string escape_dot_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n')
      out += "\\l";
    else if (ch == '{')
      out += "\\{";
    else if (ch == '}')
      out += "\\}";
    else
      out += ch;
  }
  return out;
}

// ---- element kinds ----

namespace {
// The typed-access name of each kind's representation.
constexpr std::string_view kRepName[kElementKindCount] = {
    "f32", "u8", "i8", "i32", "i64", "half::binary16::bf16", "bool", "npu_alu::types::i4", "npu_alu::types::i4",
    "npu_alu::types::f8_e4", "npu_alu::types::f8_e5", "npu_alu::types::di4", "i16", "half::binary16::f16"};

std::string element_type_debug(const ElementType& et) { return et.fmt_debug(false); }

// Whether a destination of kind dst accepts the representation of kind src (same rule as the
// typed views: packed Int4 never, i8 also reads Int4Decoded).
bool representation_accepts(ElementKind src, ElementKind dst) {
  if (src == ElementKind::Int4 || dst == ElementKind::Int4) return false;
  return src == dst || (src == ElementKind::Int8 && dst == ElementKind::Int4Decoded);
}

}  // namespace

std::string invalid_type_reference(std::string_view kind_name, const ElementType& et) {
  return "Invalid type reference of `" + std::string(kind_name) + "` to tensor of type `" + element_type_debug(et) +
         "`";
}

uint64_t storage_width(ElementKind kind) { return kStorageWidthTable[static_cast<size_t>(kind)]; }

// ---- Tensor: record ----

Tensor::Tensor() = default;
Tensor::Tensor(const Tensor&) = default;
Tensor::Tensor(Tensor&&) noexcept = default;
Tensor& Tensor::operator=(const Tensor&) = default;
Tensor& Tensor::operator=(Tensor&&) noexcept = default;
Tensor::~Tensor() = default;
TensorSource Tensor::default_source() { return TensorSource(); }

Tensor Tensor::create(TensorShape shape, ElementType element_type, Buffer buffer) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.element_type_ = std::move(element_type);
  t.buffer_ = std::move(buffer);
  // A refused tensor is reported under its own listing, the check's message as the cause.
  npu_utils::with_report_context([&] { return t.describe(); }, [&] { t.verify(); });
  return t;
}

Tensor Tensor::from_shape(TensorShape shape, ElementType element_type) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.element_type_ = std::move(element_type);
  return t;
}

Tensor Tensor::zeros(TensorShape shape, ElementType element_type) {
  Tensor t = from_shape(std::move(shape), std::move(element_type));
  t.fill_zeros();
  return t;
}

Tensor Tensor::empty_like(const Tensor& t) {
  Tensor r;
  r.shape_ = t.shape_;
  r.element_type_ = t.element_type_;
  return r;
}

void Tensor::set_buffer(Buffer b) {
  // The buffer stays installed when the check refuses it: callers report the error and may
  // still look at what they were given.
  buffer_ = std::move(b);
  verify();
}

void Tensor::set_bytes(std::vector<uint8_t> bytes) { set_buffer(Storage::from_vec_u8(std::move(bytes))); }

void Tensor::set_array_u8(npu_utils::NdArray<uint8_t>&& array) { set_buffer(Storage::from_array(std::move(array))); }

void Tensor::set_dram_buffer(Buffer b) { set_dram_buffer_with(std::move(b), npu_config::global_config()); }

void Tensor::set_dram_buffer_with(Buffer b, const npu_config::Config& config) {
  if (shape_.is_tagged() || shape_.is_labeled()) return set_buffer(std::move(b));
  const uint64_t slices = config.num_slices;
  const uint64_t size = byte_size();
  npu::check_invariant(slices >= 1 && size % slices == 0 && b.len() % slices == 0,
                       "byte sizes are multiples of num_slices");
  const uint64_t slice = size / slices, aligned = b.len() / slices;
  if (aligned == slice) return set_buffer(std::move(b));
  npu::check_invariant(aligned > slice && config.size_dram_bulk >= 1 && aligned % config.size_dram_bulk == 0,
                       "a slice-aligned image of whole transfer units");
  const auto bytes = b.as_bytes();
  std::vector<uint8_t> data;
  data.reserve(size);
  for (uint64_t k = 0; k < slices; ++k)
    data.insert(data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(k * aligned),
                bytes.begin() + static_cast<std::ptrdiff_t>(k * aligned + slice));
  set_bytes(std::move(data));
}

bool Tensor::is_in_memory() const {
  return !buffer_type_ || *buffer_type_ == BufferType::Dram || *buffer_type_ == BufferType::Sram;
}

void Tensor::verify() const {
  if (element_type_.is_per_tensor_quantized() &&
      element_type_.quantization_info()->quantization_parameters.size() != 1)
    throw npu::Error("per-tensor quantization(" + element_type_.fmt_display() + ") should have a single parameter");
  const uint64_t len = buffer_.len();
  if (len == 0 || shape_.is_dynamic()) return;
  // A stored shape's volume fits 64 bits, but its size in bytes may not. The volume is read once:
  // every run verifies its inputs.
  const uint64_t volume = shape_.buffer_volume();
  if (byte_size_overflows(volume, element_type_))
    throw npu::Error("byte size of " + shape_.to_string() + " of " + element_type_.fmt_display() + " overflows 64 bits");
  const uint64_t expected = element_type_.bytes_for_elements(volume);
  if (len != expected)
    throw BufferLengthError("Invalid buffer length(" + std::to_string(len) + " B) != (" + std::to_string(expected) +
                                " B) for " + shape_.to_string() + " of " + element_type_.fmt_display(),
                            len, expected);
}

uint64_t Tensor::byte_size() const { return element_type_.bytes_for_elements(shape_.buffer_volume()); }

bool byte_size_overflows(uint64_t volume, const ElementType& type) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Int4 packs two elements a byte: only the rounding up of an odd count can pass 64 bits.
  if (type.kind() == ElementKind::Int4) return volume == max;
  return volume > max / std::max<uint64_t>(type.size(), 1);
}

bool byte_size_overflows(const Tensor& tensor) {
  return byte_size_overflows(tensor.shape().buffer_volume(), tensor.element_type());
}

bool Tensor::has_data() const {
  if (buffer_.len() == 0) return false;
  const uint64_t size = byte_size();
  if (buffer_.len() != size)
    throw npu::Panic("assertion `left == right` failed\n  left: " + std::to_string(buffer_.len()) +
                     "\n right: " + std::to_string(size));
  return true;
}

bool Tensor::needs_tensor_alignment(const TensorShape& shape) {
  return !(shape.is_labeled() || shape.is_tagged() || shape.is_strided());
}

namespace {
uint64_t align_up(uint64_t v, uint64_t a) {
  if (a == 0) throw npu::Panic("assertion failed: alignment != 0");
  return c::mul(c::add(v, a - 1) / a, a);
}
}  // namespace

uint64_t Tensor::aligned_byte_size() const { return aligned_byte_size_with(npu_config::global_config()); }

uint64_t Tensor::aligned_byte_size_with(const npu_config::Config& config) const {
  return align_up(byte_size(), dram_alignment(*this, config));
}

uint64_t dram_alignment(const Tensor& tensor, const npu_config::Config& config) {
  const uint64_t bulk = config.size_dram_bulk;
  return Tensor::needs_tensor_alignment(tensor.shape()) ? c::mul(bulk, uint64_t{config.num_slices}) : bulk;
}

uint64_t Tensor::tensor_aligned_byte_size() const { return tensor_aligned_byte_size_with(npu_config::global_config()); }

uint64_t Tensor::tensor_aligned_byte_size_with(const npu_config::Config& config) const {
  if (!needs_tensor_alignment(shape_))
    throw npu::Panic("assertion failed: self.shape.needs_tensor_alignment()");
  const uint64_t b = byte_size();
  uint64_t a = 0;
  switch (config.architecture_id) {
    case 0:
    case 2:
    case 1000:
      a = c::mul(uint64_t{config.size_dram_bulk}, uint64_t{config.num_slices});
      break;
    case 1:
      a = c::mul(uint64_t{config.num_slices}, uint64_t{128});
      break;
    default:
      throw npu::Panic("invalid architecture id: " + std::to_string(config.architecture_id));
  }
  return align_up(b, a);
}

std::string Tensor::describe() const {
  std::string out = element_type_.fmt_display() + "\n" + shape_.to_string() + "\n";
  out += buffer_.len() > 0 ? "buffer " + std::to_string(buffer_.len()) + "B\n" : "no buffer\n";
  if (buffer_type_) out += std::string(buffer_type_text(*buffer_type_)) + "\n";
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t slash = name_.find('/', start);
    std::string part = name_.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += first ? "name: " + part + "\n" : "  /" + part + "\n";
    first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out + "source: " + source_.to_string() + "\n";
}

void Tensor::fmt_display(npu_utils::Formatter& f) const { f.write(describe()); }

void Tensor::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("Tensor")
      .field_with("shape", [&](npu_utils::Formatter& g) { g.write(shape_.debug(g.alternate())); })
      .field_with("element_type", [&](npu_utils::Formatter& g) { element_type_.fmt_debug(g); })
      .field_with("buffer", [&](npu_utils::Formatter& g) { g.write(buffer_.debug_text()); })
      .field("name", name_)
      .field_with("source", [&](npu_utils::Formatter& g) { source_.fmt_debug(g); })
      .field_with("buffer_type", [&](npu_utils::Formatter& g) { g.write(buffer_type_debug(buffer_type_)); })
      .finish();
}

std::string Tensor::debug(bool alternate) const {
  std::string s;
  npu_utils::Formatter f(s, npu_utils::FormatSpec{}.alt(alternate));
  fmt_debug(f);
  return s;
}

bool operator==(const Tensor& a, const Tensor& b) {
  return a.shape_ == b.shape_ && a.element_type_ == b.element_type_ && a.buffer_ == b.buffer_ &&
         a.name_ == b.name_ && a.source_ == b.source_ && a.buffer_type_ == b.buffer_type_;
}

// ---- typed access ----

NdArray<npu_alu::i4> Tensor::to_unpacked_i4_array() const {
  if (element_type_.kind() != ElementKind::Int4)
    throw npu::Error(invalid_type_reference("i4", element_type_));
  auto [layout, offset] = shape_.stride_shape();
  return buffer_.view_int4(layout, offset);
}

Buffer Tensor::slice_aligned_buffer() const { return slice_aligned_buffer_with(npu_config::global_config()); }

Buffer Tensor::slice_aligned_buffer_with(const npu_config::Config& config) const {
  if (shape_.is_labeled() || shape_.is_tagged()) return buffer_;
  const uint64_t n = config.num_slices, a = config.size_dram_bulk, L = buffer_.len();
  if (n == 0 || a == 0) throw npu::Panic("assertion failed: num_slices != 0 && size_dram_bulk != 0");
  if (L % n != 0) throw npu::Panic("assertion failed: buffer length is a multiple of num_slices");
  const uint64_t s = L / n;
  const uint64_t s2 = align_up(s, a);
  if (s2 == s) return buffer_;
  Buffer out = Buffer::allocate(c::mul(n, s2));  // zero-filled, so the padding is defined
  auto src = buffer_.as_bytes();
  auto dst = out.as_bytes_mut();
  for (uint64_t k = 0; k < n; ++k) std::memcpy(dst.data() + k * s2, src.data() + k * s, s);
  return out;
}

// ---- 4-bit forms and zero fill ----


namespace {
// The int4 repackings keep a valid tensor valid: a failure of the check is a broken invariant.
void verify_as_invariant(const Tensor& t) {
  try {
    t.verify();
  } catch (const npu::Error& e) {
    throw npu::Panic(e.what());
  }
}
}  // namespace

Tensor Tensor::into_packed_int4() && {
  if (element_type_.kind() != ElementKind::Int4Decoded) return std::move(*this);
  element_type_ = ElementType(ElementKind::Int4, *element_type_.quantization_info());
  if (buffer_.len() > 0) buffer_ = pack_decoded_bytes(buffer_.as_bytes());
  verify_as_invariant(*this);
  return std::move(*this);
}

Tensor Tensor::into_unpacked_int4() && {
  if (element_type_.kind() != ElementKind::Int4) return std::move(*this);
  element_type_ = element_type_.to_decoded();
  if (buffer_.len() > 0) buffer_ = unpack_bytes(buffer_, shape_.buffer_volume());
  verify_as_invariant(*this);
  return std::move(*this);
}

Tensor Tensor::into_unpacked_double_int4() && {
  if (element_type_.kind() != ElementKind::DoubleInt4) return std::move(*this);
  if (!shape_.is_buffer_shape()) throw npu::Panic("not implemented");
  element_type_ = ElementType(ElementKind::Int4Decoded, *element_type_.quantization_info());
  BufferShape bs = shape_.as_buffer_shape();
  bs.scale_up_tail(2);
  shape_ = std::move(bs);
  if (buffer_.len() > 0) buffer_ = unpack_bytes(buffer_, std::nullopt);
  verify_as_invariant(*this);
  return std::move(*this);
}

namespace {
template <class T>
Buffer filled(uint64_t n, T v) {
  return Storage::from_vec(std::vector<T>(n, v));
}
}  // namespace

void Tensor::fill_zeros() {
  const uint64_t n = shape_.buffer_volume();
  const ElementKind k = element_type_.kind();
  if (k == ElementKind::Float8e4m3 || k == ElementKind::Float8e5m2) throw npu::Panic("not yet implemented");
  const uint64_t bits = zero_fill_bits(element_type_);
  if (k == ElementKind::Int4) {
    buffer_ = Buffer::pack_int4_filled(n, static_cast<int8_t>(bits));
    return;
  }
  tensor_detail::dispatch_storage(k == ElementKind::Bool ? ElementKind::Uint8 : k, [&](auto w) {
    using W = decltype(w);
    buffer_ = filled<W>(n, static_cast<W>(bits));
  });
}

// ---- float conversion ----

namespace {
// Calls row(first, step, count, index) for every row along the last axis of a non-empty view,
// rows in row-major order; index is the position of the row's first element. The conversions
// below run their typed loops over whole rows instead of paying an index walk per element.
template <class S, class Row>
void for_each_row(const NdView<const S>& v, Row&& row) {
  if (v.empty()) return;
  const size_t n = v.ndim();
  const uint64_t inner = n ? v.shape()[n - 1] : 1;
  const int64_t step = n ? v.strides()[n - 1] : 0;
  NdShape idx(n, 0);
  const S* p = v.data();
  while (true) {
    row(p, step, inner, static_cast<const NdShape&>(idx));
    if (n <= 1) return;
    size_t k = n - 1;
    while (true) {
      if (k == 0) return;
      --k;
      if (++idx[k] < v.shape()[k]) {
        p += v.strides()[k];
        break;
      }
      p -= v.strides()[k] * static_cast<int64_t>(v.shape()[k] - 1);
      idx[k] = 0;
    }
  }
}

template <class S, class F>
NdArray<double> map_to_f64(const NdView<const S>& v, F&& f) {
  // Written through a pointer: push_back's capacity test per element kept the loops from being
  // tight.
  std::vector<double> out(v.size());
  double* o = out.data();
  for_each_row(v, [&](const S* p, int64_t step, uint64_t count, const NdShape&) {
    if (step == 1)
      for (uint64_t i = 0; i < count; ++i) *o++ = f(p[i]);
    else
      for (uint64_t i = 0; i < count; ++i) *o++ = f(p[static_cast<int64_t>(i) * step]);
  });
  return NdArray<double>::from_vec(v.shape(), std::move(out));
}

// Scale and zero point per parameter index of a quantized type, computed once each, on first use.
struct ParameterScales {
  const ElementType& et;
  std::vector<std::optional<std::pair<double, int32_t>>> cache;
  explicit ParameterScales(const ElementType& e)
      : et(e), cache(e.quantization_info()->quantization_parameters.size()) {}
  std::pair<double, int32_t> of(size_t i) {
    if (!cache[i]) cache[i] = et.scale_and_zero_point_of(i);
    return *cache[i];
  }
};

// A stored integer as the 32-bit value the dequantization subtracts the zero point from.
template <class S>
int32_t stored_value(const S& s) {
  if constexpr (std::is_same_v<S, npu_alu::i4>)
    return s.to_i32();
  else
    return static_cast<int32_t>(s);
}

// The parameter index of a row's first element and its step along the row.
std::pair<uint64_t, uint64_t> parameter_row(const ParameterView& pv, const NdShape& idx) {
  const auto& strides = pv.strides();
  uint64_t at = 0;
  for (size_t k = 0; k < idx.size(); ++k) at += idx[k] * strides[k];
  return {at, strides.empty() ? 0 : strides.back()};
}

// Throws the abnormal-scale error for a scale that cannot serve.
void check_scale(double scale) {
  if (!npu_alu::is_valid_scale(scale)) npu_alu::throw_abnormal_scale(scale);
}

// Dequantizes with each element's own parameter, as npu_alu's dequantize_* do: the scale is
// checked (once per row where the row has one parameter), then the difference. Scales and zero
// points are computed once per parameter. O = float narrows each double as it is formed.
template <class S, class O = double>
NdArray<O> dequantize_view(const NdView<const S>& v, const ElementType& et) {
  const QuantizationInfo& info = *et.quantization_info();
  std::vector<uint64_t> sizes(v.shape().begin(), v.shape().end());
  const ParameterView pv = info.parameter_view(sizes);
  ParameterScales scales(et);
  std::vector<O> out(v.size());
  O* o = out.data();
  for_each_row(v, [&](const S* p, int64_t step, uint64_t count, const NdShape& idx) {
    const auto [first, pstep] = parameter_row(pv, idx);
    if (pstep == 0) {
      const auto [scale, zp] = scales.of(first);
      check_scale(scale);
      if constexpr (std::is_same_v<O, float> &&
                    (std::is_same_v<S, int8_t> || std::is_same_v<S, uint8_t> || std::is_same_v<S, int16_t>)) {
        if (step == 1) {
          dequantize_f32_row(p, count, zp, scale, o, npu_utils::cpu_level());
          o += count;
          return;
        }
      }
      for (uint64_t i = 0; i < count; ++i)
        *o++ = static_cast<O>(npu_alu::dequantize_valid_scale(stored_value(p[static_cast<int64_t>(i) * step]), zp, scale));
      return;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const auto [scale, zp] = scales.of(first + i * pstep);
      check_scale(scale);
      *o++ = static_cast<O>(npu_alu::dequantize_valid_scale(stored_value(p[static_cast<int64_t>(i) * step]), zp, scale));
    }
  });
  return NdArray<O>::from_vec(v.shape(), std::move(out));
}
}  // namespace

NdArray<double> Tensor::to_f64_array() const {
  switch (element_type_.kind()) {
    case ElementKind::Float32:
      return map_to_f64(view<float>(), [](float x) { return static_cast<double>(x); });
    case ElementKind::Bfloat16:
      return map_to_f64(view<npu_alu::bf16>(), [](npu_alu::bf16 x) { return static_cast<double>(x.to_f32()); });
    case ElementKind::Float16:
      return map_to_f64(view<npu_alu::f16>(), [](npu_alu::f16 x) { return static_cast<double>(x.to_f32()); });
    case ElementKind::Int64:
      return map_to_f64(view<int64_t>(), [](int64_t x) { return static_cast<double>(x); });
    case ElementKind::Bool:
      return map_to_f64(raw_view<uint8_t>(), [](uint8_t x) { return x ? 1.0 : 0.0; });
    case ElementKind::Float8e4m3:
      return map_to_f64(view<npu_alu::f8e4>(), [](npu_alu::f8e4 x) { return static_cast<double>(x.to_f32()); });
    case ElementKind::Float8e5m2:
      return map_to_f64(view<npu_alu::f8e5>(), [](npu_alu::f8e5 x) { return static_cast<double>(x.to_f32()); });
    case ElementKind::Uint8:
      return dequantize_view(view<uint8_t>(), element_type_);
    case ElementKind::Int8:
      return dequantize_view(view<int8_t>(), element_type_);
    case ElementKind::Int32:
      return dequantize_view(view<int32_t>(), element_type_);
    case ElementKind::Int16:
      return dequantize_view(view<int16_t>(), element_type_);
    case ElementKind::Int4Decoded:
      return dequantize_view(view<npu_alu::i4>(), element_type_);
    case ElementKind::Int4:
    case ElementKind::DoubleInt4:
      break;
  }
  throw npu::Error("not implemented");
}

namespace {
// Quantizes every value to the kind's range, with one parameter or element by element with
// each element's own parameter (laid over sizes). Float values are widened to double first, so
// they quantize exactly as their double array would.
// `view_sizes()` gives the tensor's view sizes, asked for only by per-axis parameters (working
// them out is most of a small per-tensor conversion).
template <class S, class T, class Sizes>
NdArray<S> quantize_array(const NdView<const T>& in, const ElementType& et, Sizes&& view_sizes) {
  const auto [lo, hi] = kind_bounds(et.kind());
  const auto& params = et.quantization_info()->quantization_parameters;
  ParameterScales scales(et);
  std::vector<S> out(in.size());
  S* o = out.data();
  auto put = [&](double v, int32_t zp, double scale) { *o++ = static_cast<S>(quantize_valid(v, zp, scale, lo, hi)); };
  if (params.size() == 1) {
    auto [scale, zp] = scales.of(0);
    if (!in.empty()) check_scale(scale);
    if constexpr (std::is_same_v<T, float> && (std::is_same_v<S, int8_t> || std::is_same_v<S, uint8_t>)) {
      // A contiguous view is one row however short its last axis (a channels-last image's three
      // colours): the vector member then takes eight floats at a time.
      if (in.is_standard_layout()) {
        quantize_f32_row(in.data(), in.size(), zp, scale, o, npu_utils::cpu_level());
        return NdArray<S>::from_vec(in.shape(), std::move(out));
      }
    }
    for_each_row(in, [&](const T* p, int64_t step, uint64_t count, const NdShape&) {
      if constexpr (std::is_same_v<T, float> && (std::is_same_v<S, int8_t> || std::is_same_v<S, uint8_t>)) {
        if (step == 1) {
          quantize_f32_row(p, count, zp, scale, o, npu_utils::cpu_level());
          o += count;
          return;
        }
      }
      for (uint64_t i = 0; i < count; ++i) put(p[static_cast<int64_t>(i) * step], zp, scale);
    });
    return NdArray<S>::from_vec(in.shape(), std::move(out));
  }
  const std::vector<uint64_t> sizes = view_sizes();
  ParameterView pv = et.quantization_info()->parameter_view(sizes);
  if (in.shape() != NdShape(sizes.begin(), sizes.end()))
    throw npu::Error("values of shape " + npu_utils::nd_list_text(in.shape()) + " do not match the tensor's sizes " +
                     npu_utils::nd_list_text(sizes));
  for_each_row(in, [&](const T* p, int64_t step, uint64_t count, const NdShape& idx) {
    const auto [first, pstep] = parameter_row(pv, idx);
    if constexpr (std::is_same_v<T, float> && (std::is_same_v<S, int8_t> || std::is_same_v<S, uint8_t>)) {
      // A row of one channel (a weight quantized on an outer axis) takes its one parameter as a
      // tensor's does, eight floats at a time.
      if (pstep == 0 && step == 1 && count != 0) {
        auto [scale, zp] = scales.of(first);
        check_scale(scale);
        quantize_f32_row(p, count, zp, scale, o, npu_utils::cpu_level());
        o += count;
        return;
      }
    }
    for (uint64_t i = 0; i < count; ++i) {
      auto [scale, zp] = scales.of(first + i * pstep);
      check_scale(scale);
      put(p[static_cast<int64_t>(i) * step], zp, scale);
    }
  });
  return NdArray<S>::from_vec(in.shape(), std::move(out));
}

// Bfloat16 of a double by its one conversion rule (rounded on the upper 32 bits).
uint16_t f64_to_bf16(double v) { return npu_alu::bf16::from_f64(v).bits; }

// Nearest float16 / 8-bit float of a double, rounding to nearest even.
// The magnitude bits of |a| in a small float format (mbits fraction bits, exponent bias),
// rounded to nearest even; overflow_bits when the result passes max_bits.
uint32_t encode_small_float(double a, int mbits, int bias, uint32_t max_bits, uint32_t overflow_bits) {
  if (std::isinf(a)) return overflow_bits;
  if (a == 0) return 0;
  int ex;
  std::frexp(a, &ex);
  const int e = ex - 1;  // a in [2^e, 2^(e+1))
  const bool subnormal = e < 1 - bias;
  const double q = std::nearbyint(std::ldexp(a, subnormal ? bias - 1 + mbits : mbits - e));
  if (q >= 9.0e18) return overflow_bits;
  uint64_t bits;
  if (subnormal) {
    bits = static_cast<uint64_t>(q);  // rounding up to 2^mbits lands on the first normal
  } else {
    uint64_t qi = static_cast<uint64_t>(q);
    int ee = e;
    if (qi == (uint64_t{1} << (mbits + 1))) {
      qi >>= 1;
      ++ee;
    }
    bits = (static_cast<uint64_t>(ee + bias) << mbits) | (qi & ((uint64_t{1} << mbits) - 1));
  }
  return bits > max_bits ? overflow_bits : static_cast<uint32_t>(bits);
}

uint16_t f64_to_f16(double v) {
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  if (std::isnan(v)) return 0x7E00;
  return static_cast<uint16_t>(sign | encode_small_float(std::fabs(v), 10, 15, 0x7BFF, 0x7C00));
}

// 8-bit floats saturate to their largest finite value; NaN stays NaN.
uint8_t f64_to_f8(double v, bool e4m3) {
  const uint8_t sign = std::signbit(v) ? 0x80 : 0;
  if (std::isnan(v)) return e4m3 ? 0x7F : 0x7E;
  const uint32_t max_bits = e4m3 ? 0x7E : 0x7B;
  const uint32_t bits = e4m3 ? encode_small_float(std::fabs(v), 3, 7, max_bits, max_bits)
                             : encode_small_float(std::fabs(v), 2, 15, max_bits, max_bits);
  return static_cast<uint8_t>(sign | bits);
}

// f takes a double, the value widened, or a T as it is.
template <class S, class T, class F>
NdArray<S> map_from_f64(const NdView<const T>& values, F&& f) {
  std::vector<S> out(values.size());
  S* o = out.data();
  for_each_row(values, [&](const T* p, int64_t step, uint64_t count, const NdShape&) {
    for (uint64_t i = 0; i < count; ++i) *o++ = f(p[static_cast<int64_t>(i) * step]);
  });
  return NdArray<S>::from_vec(values.shape(), std::move(out));
}

// Whether the shape's stored sizes are these, read in place for the labeled and unlabeled kinds.
bool stored_sizes_are(const TensorShape& shape, const NdShape& sizes) {
  if (shape.is_labeled()) {
    const auto& entries = shape.axis_sizes();
    if (entries.size() != sizes.size()) return false;
    for (size_t i = 0; i < sizes.size(); ++i)
      if (entries[i].second != sizes[i]) return false;
    return true;
  }
  if (shape.is_unlabeled()) return shape.as_unlabeled().sizes == sizes;
  return shape.stored_sizes() == sizes;
}

// Whether a shape's buffer is exactly the row-major elements of the given extents, so an
// array of them can become the buffer as it is.
bool buffer_is_row_major(const TensorShape& shape, const NdShape& extents, uint64_t width, uint64_t element_size) {
  // Labeled and unlabeled shapes are dense and row-major over their sizes: no layout to work out.
  if (shape.is_labeled() || shape.is_unlabeled()) return width == element_size && shape.stored_sizes() == extents;
  if (!shape.is_dense() || width != element_size) return false;
  auto [layout, offset] = shape.stride_shape();
  if (offset != 0 || NdShape(layout.dims.begin(), layout.dims.end()) != extents) return false;
  if (layout.strides.empty()) return true;
  if (layout.strides.size() != layout.dims.size()) return false;
  uint64_t expect = 1;
  for (size_t k = layout.dims.size(); k-- > 0;) {
    if (layout.dims[k] > 1 && layout.strides[k] != expect) return false;
    expect *= layout.dims[k];
  }
  return true;
}
}  // namespace

NdArray<npu_alu::i4> Tensor::quantize_i4_array(const NdArray<double>& values, const ElementType& element_type,
                                               const std::vector<uint64_t>& view_sizes) {
  return quantize_array<npu_alu::i4>(values.view(), element_type, [&] { return view_sizes; });
}

void Tensor::set_f64_array(const NdArray<double>& values) { set_real_values(values.view()); }

void Tensor::set_f32_values(const NdView<const float>& values) { set_real_values(values); }

template <class U>
void Tensor::store_values(NdArray<U>&& a) {
  // A converted array becomes the buffer without a copy when the buffer is its row-major
  // elements; any other layout places the elements into a fresh buffer.
  // Labeled and unlabeled shapes already of the array's sizes stay as they are (setting the
  // sizes changes nothing, and their buffer volume is the array's size): only the buffer is
  // replaced, and put back when the check refuses it.
  if ((shape_.is_labeled() || shape_.is_unlabeled()) && storage_width(element_type_.kind()) == sizeof(U) &&
      stored_sizes_are(shape_, a.shape())) {
    Buffer previous = std::exchange(buffer_, Buffer::from_array(std::move(a)));
    try {
      verify();
    } catch (...) {
      buffer_ = std::move(previous);
      throw;
    }
    return;
  }
  TensorShape new_shape = shape_;
  new_shape.set_sizes(a.shape());
  if (!buffer_is_row_major(new_shape, a.shape(), storage_width(element_type_.kind()), sizeof(U)) ||
      new_shape.buffer_volume() != a.size())
    return from_storage_array<U>(std::as_const(a).view());
  // The check needs shape, element type and buffer only: the name and source are not copied.
  Tensor next = Tensor::from_shape(std::move(new_shape), element_type_);
  next.buffer_ = Buffer::from_array(std::move(a));
  next.verify();
  shape_ = std::move(next.shape_);
  buffer_ = std::move(next.buffer_);
}

void Tensor::set_dequantized_values(const Tensor& source) {
  const ElementKind k = source.element_type_.kind();
  auto from = [&]<class S>(S) { store_values(dequantize_view<S, float>(source.view<S>(), source.element_type_)); };
  if (element_type_.kind() == ElementKind::Float32) {
    if (k == ElementKind::Uint8) return from(uint8_t{});
    if (k == ElementKind::Int8) return from(int8_t{});
    if (k == ElementKind::Int16) return from(int16_t{});
    if (k == ElementKind::Int32) return from(int32_t{});
  }
  set_f64_array(source.to_f64_array());
}

// What quantize_array and store_values give in the direct case, without the array, the shape
// copy or the check. The check cannot fail there: the one parameter passes the per-tensor test,
// and the n bytes are the byte size of n 8-bit elements.
std::optional<Buffer> quantized_f32_buffer(const NdView<const float>& values, const TensorShape& shape,
                                          const ElementType& et) {
  const ElementKind k = et.kind();
  if (k != ElementKind::Int8 && k != ElementKind::Uint8) return std::nullopt;
  if (!shape.is_labeled() && !shape.is_unlabeled()) return std::nullopt;
  if (values.empty() || !values.is_standard_layout()) return std::nullopt;
  const auto* info = et.quantization_info();
  if (info == nullptr || info->quantization_parameters.size() != 1) return std::nullopt;
  if (!stored_sizes_are(shape, values.shape())) return std::nullopt;
  const auto [scale, zp] = et.scale_and_zero_point_of(0);
  check_scale(scale);
  return quantized_f32_codes(values.data(), values.size(), zp, scale, k == ElementKind::Int8);
}
template <class T>
void Tensor::set_real_values(const NdView<const T>& values) {
  const ElementKind k = element_type_.kind();
  if constexpr (std::is_same_v<T, float>) {
    if (auto bytes = quantized_f32_buffer(values, shape_, element_type_)) {
      buffer_ = std::move(*bytes);
      return;
    }
  }
  // The view sizes for quantize_array. Labeled and unlabeled shapes lay their sizes out row-major,
  // which cannot fail: theirs are worked out only when per-axis parameters ask. Every other kind
  // works its layout out at once, as a refused layout ends the conversion there.
  struct ViewSizes {
    const TensorShape& shape;
    std::optional<std::vector<uint64_t>> known;
    std::vector<uint64_t> operator()() const { return known ? *known : shape.stride_shape().first.dims; }
  };
  auto view_sizes_of = [&] {
    ViewSizes v{shape_, std::nullopt};
    if (!shape_.is_labeled() && !shape_.is_unlabeled()) v.known = shape_.stride_shape().first.dims;
    return v;
  };
  auto store = [&]<class U>(NdArray<U>&& a) { store_values(std::move(a)); };
  switch (k) {
    case ElementKind::Float32:
      if constexpr (std::is_same_v<T, float>) {
        // Widening and narrowing give the float back, but quiet a signaling NaN; the compiler
        // folds the pair into nothing, so the quieting is written out.
        return store(map_from_f64<float>(values, [](float v) {
          return std::isnan(v) ? std::bit_cast<float>(std::bit_cast<uint32_t>(v) | 0x00400000u) : v;
        }));
      } else {
        return store(map_from_f64<float>(values, [](double v) { return static_cast<float>(v); }));
      }
    case ElementKind::Bfloat16:
      return store(map_from_f64<uint16_t>(values, f64_to_bf16));
    case ElementKind::Float16:
      return store(map_from_f64<uint16_t>(values, f64_to_f16));
    case ElementKind::Int64:
      return store(map_from_f64<int64_t>(values, npu_alu::cast_f64_to_i64));
    case ElementKind::Bool:
      return store(map_from_f64<uint8_t>(values, [](double v) { return uint8_t(v != 0.0); }));
    case ElementKind::Float8e4m3:
      return store(map_from_f64<uint8_t>(values, [](double v) { return f64_to_f8(v, true); }));
    case ElementKind::Float8e5m2:
      return store(map_from_f64<uint8_t>(values, [](double v) { return f64_to_f8(v, false); }));
    case ElementKind::Uint8:
      return store(quantize_array<uint8_t>(values, element_type_, view_sizes_of()));
    case ElementKind::Int8:
      return store(quantize_array<int8_t>(values, element_type_, view_sizes_of()));
    case ElementKind::Int16:
      return store(quantize_array<int16_t>(values, element_type_, view_sizes_of()));
    case ElementKind::Int32:
      return store(quantize_array<int32_t>(values, element_type_, view_sizes_of()));
    case ElementKind::Int4Decoded:
      return store(quantize_array<npu_alu::i4>(values, element_type_, view_sizes_of()));
    case ElementKind::DoubleInt4:
      throw npu::Error(invalid_type_reference("npu_alu::types::i4", element_type_));
    case ElementKind::Int4:
      break;
  }
  // Int4: quantize into an unpacked copy, repack, and move the buffer in only when it fits.
  Tensor copy = Tensor(*this).into_unpacked_int4();
  auto q = quantize_array<npu_alu::i4>(values, element_type_, view_sizes_of());
  copy.from_array<npu_alu::i4>(std::as_const(q).view());
  copy = std::move(copy).into_packed_int4();
  if (copy.buffer_.len() != byte_size())
    throw npu::Error("Invalid buffer length(" + std::to_string(copy.buffer_.len()) + " B) != (" +
                     std::to_string(byte_size()) + " B) for " + shape_.to_string() + " of " +
                     element_type_.fmt_display());
  Tensor next = *this;
  next.buffer_ = std::move(copy.buffer_);
  next.verify();
  *this = std::move(next);
}

std::pair<double, double> Tensor::value_range() const {
  if (buffer_.len() == 0) return element_type_.overall_value_range();
  // Packed 4-bit data is read through its unpacked twin, so it has a range like Int4Decoded.
  NdArray<double> values = element_type_.kind() == ElementKind::Int4
                               ? Tensor(*this).into_unpacked_int4().to_f64_array()
                               : to_f64_array();
  double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
  std::as_const(values).view().for_each([&](const double& x) {
    if (std::isnan(x)) return;
    if (std::isnan(lo) || x < lo) lo = x;
    if (std::isnan(hi) || x > hi) hi = x;
  });
  return {lo, hi};
}


// ---- re-layout ----

void Tensor::to_axis_order(const AxisSet& order) {
  const AxisSet current = shape_.axes();
  if (current == order) return;
  permute(AxisSet::permutation_between(current, order));
}

void Tensor::permute(std::vector<uint64_t> perm) {
  // Built on a copy of what the layout and its check need (not the name and source), committed
  // only when every step succeeded.
  Tensor next = Tensor::from_shape(shape_.permute(perm), element_type_);
  next.buffer_ = buffer_;
  if (buffer_.len() > 0) {
    dispatch_storage(element_type_.kind(), [&](auto w) {
      using W = decltype(w);
      const std::span<const size_t> order(perm.data(), perm.size());
      if (element_type_.kind() == ElementKind::Int4) {
        NdArray<W> a = read_storage<W>(*this);
        a.permute_axes(order);
        return store_storage<W>(next, std::as_const(a).view());
      }
      // The stored elements are read through the permuted view as they are, without a copy first.
      auto [layout, offset] = shape_.stride_shape();
      store_storage<W>(next, buffer_.view<W>(std::move(layout), offset).permuted(order));
    });
  } else if (element_type_.kind() == ElementKind::Bool) {
    throw npu::Error("not implemented");
  }
  next.verify();
  shape_ = std::move(next.shape_);
  buffer_ = std::move(next.buffer_);
}

void Tensor::swap_axes(AxisIndex a, AxisIndex b) {
  const uint64_t n = shape_.ndim();
  if (a.value >= n || b.value >= n) throw npu::Panic("assertion failed: axis index < ndim");
  std::vector<uint64_t> perm(n);
  for (uint64_t i = 0; i < n; ++i) perm[i] = i;
  std::swap(perm[a.value], perm[b.value]);
  permute(std::move(perm));
}

void Tensor::paste_at(std::vector<uint64_t> offsets, const Tensor& src) {
  const ElementKind sk = src.element_type().kind();
  dispatch_storage(sk, [&](auto w) {
    using W = decltype(w);
    if (sk == ElementKind::Int4) throw npu::Error(invalid_type_reference(kRepName[static_cast<size_t>(sk)], src.element_type()));
    if (!representation_accepts(sk, element_type_.kind()))
      throw npu::Error(invalid_type_reference(kRepName[static_cast<size_t>(sk)], element_type_));
    NdView<const W> s = src.raw_view<W>();
    if (offsets.size() != s.ndim()) throw npu::Panic("assertion failed: offsets.len() == source ndim");
    // Check the region before the storage is made unique.
    auto [layout, off] = shape_.stride_shape();
    buffer_.view<W>(layout, off);
    std::vector<npu_utils::SliceRange> ranges;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const int64_t o = c::to_i64(offsets[i]);
      const int64_t e = c::add(o, c::to_i64(s.shape()[i]));
      if (static_cast<uint64_t>(e) > layout.dims.at(i)) throw npu::Panic("assertion failed: pasted region inside the destination");
      ranges.push_back({o, e, 1});
    }
    raw_view_mut<W>().slice(ranges).assign(s);
  });
}

void Tensor::assign_from_buffer(const TensorShape& source_shape, const Buffer& source) {
  if (shape_.volume() != source_shape.volume())
    throw npu::Error("Given shape's length should match with self's length");
  const ElementKind k = element_type_.kind();
  dispatch_storage(k, [&](auto w) {
    using W = decltype(w);
    if (k == ElementKind::Int4) throw npu::Error(invalid_type_reference(kRepName[static_cast<size_t>(k)], element_type_));
    auto [layout, offset] = source_shape.stride_shape();
    NdView<const W> s = source.view<W>(layout, offset);
    raw_view_mut<W>().assign(s);
  });
}

}  // namespace npu_ir_common
