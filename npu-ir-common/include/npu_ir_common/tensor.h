// Tensor: the one tensor record (shape, element type, shared buffer, name, origin, placement),
// with its identifiers, checks, sizes, texts and typed access to its data.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "npu_alu/types.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/element_values.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_utils {
class Formatter;
}
namespace npu_config {
struct Config;
}

namespace npu_ir_common {

// ---- TensorIndex ------------------------------------------------------------------------------

// The position of a tensor in a graph's tensor map.
struct TensorIndex {
  uint64_t value = 0;

  constexpr TensorIndex() = default;
  constexpr explicit TensorIndex(uint64_t v) : value(v) {}
  // The index of a 32-bit message value (zero extension).
  static constexpr TensorIndex from_u32(uint32_t v) { return TensorIndex(v); }
  // The 32-bit message value; npu::Error "out of range integral type conversion attempted".
  uint32_t to_u32() const;
  // index + n; leaving 64 bits is a broken invariant.
  TensorIndex add(uint64_t n) const;
  // The position as a number (keyed access uses it).
  constexpr uint64_t index() const { return value; }

  // Display: the bare number; debug: "TensorIndex(7)".
  std::string to_string() const { return std::to_string(value); }
  std::string debug() const { return "TensorIndex(" + std::to_string(value) + ")"; }
  void fmt_display(npu_utils::Formatter& f) const;
  void fmt_debug(npu_utils::Formatter& f) const;

  friend constexpr bool operator==(TensorIndex, TensorIndex) = default;
  friend constexpr auto operator<=>(TensorIndex, TensorIndex) = default;
};
// Debug form, for generic keyed access messages.
inline std::string debug_string(const TensorIndex& i) { return i.debug(); }

// ---- TensorUid, TensorSource ------------------------------------------------------------------

// Which tensor of the imported model a tensor comes from.
struct TensorUid {
  struct Onnx {
    std::string name;
    friend bool operator==(const Onnx&, const Onnx&) = default;
  };
  struct Tflite {
    uint64_t subgraph = 0;
    uint64_t tensor = 0;
    friend bool operator==(const Tflite&, const Tflite&) = default;
  };
  struct PyTorch {
    std::string node;
    uint64_t index = 0;
    friend bool operator==(const PyTorch&, const PyTorch&) = default;
  };
  std::variant<Onnx, Tflite, PyTorch> inner;

  static TensorUid onnx(std::string name);
  static TensorUid tflite(uint64_t subgraph, uint64_t tensor);
  static TensorUid pytorch(std::string node, uint64_t index);

  // Text form: the ONNX name; "(subgraph, tensor)"; "(node, index)".
  std::string to_string() const;
  // "Onnx { name: \"x\" }", "Tflite { subgraph: 0, tensor: 3 }", "PyTorch { node: \"n\", index: 1 }".
  void fmt_debug(npu_utils::Formatter& f) const;
  std::string debug() const;
  size_t hash() const;

  friend bool operator==(const TensorUid&, const TensorUid&) = default;
};

struct TensorUidHash {
  size_t operator()(const TensorUid& u) const { return u.hash(); }
};

// Where a tensor came from: Some (a set of uids, kept in insertion order), None or Unknown.
class TensorSource {
 public:
  enum class Kind : uint8_t { Some = 0, None = 1, Unknown = 2 };

  // Unknown, the default of new tensors.
  TensorSource();
  // Out of line: the uid list and its hash index are copied in tensor.cc only.
  TensorSource(const TensorSource&);
  TensorSource(TensorSource&&) noexcept;
  TensorSource& operator=(const TensorSource&);
  TensorSource& operator=(TensorSource&&) noexcept;
  ~TensorSource();
  static TensorSource none();
  static TensorSource unknown();
  // Some with these uids (duplicates collapse; an empty list is still Some).
  static TensorSource from_uids(std::vector<TensorUid> uids);
  // Some with this one uid (what every imported tensor starts with).
  static TensorSource from_uid(TensorUid uid);

  Kind kind() const { return kind_; }
  bool is_some() const { return kind_ == Kind::Some; }
  // The uids of a Some source in insertion order; empty for the other kinds.
  const std::vector<TensorUid>& uids() const { return uids_; }
  // Adds a uid to a Some source; false when already present. Panic for None/Unknown.
  bool insert(TensorUid uid);

  // The first uid in insertion order; npu::Error "TensorSource {display} should be from
  // something" for None, Unknown and an empty Some set.
  const TensorUid& first_uid() const;
  // Folds other into this: Some+Some unites, None/Unknown+Some copies other, other None or
  // Unknown leaves this unchanged.
  void merge(TensorSource other);

  // "none", "unknown", or "{a, b, c, d,\ne}" (four uids to a line).
  std::string to_string() const;
  void fmt_display(npu_utils::Formatter& f) const;
  // "Unknown", "None", "Some { tensor_uids: {...} }".
  void fmt_debug(npu_utils::Formatter& f) const;
  std::string debug() const;

  // Same kind and, for Some, the same set of uids (order does not matter).
  friend bool operator==(const TensorSource& a, const TensorSource& b);

 private:
  // Most sources hold one uid: a short list is searched in place, a longer one gets a hash index.
  static constexpr size_t kLinearUids = 8;
  explicit TensorSource(Kind k);
  bool contains(const TensorUid& uid) const;
  Kind kind_ = Kind::Unknown;
  std::vector<TensorUid> uids_;
  std::unordered_set<TensorUid, TensorUidHash> index_;  // empty while uids_ is short
};

// ---- BufferType -------------------------------------------------------------------------------

// The kind of buffer a tensor lives in; codes 0..6.
enum class BufferType : uint8_t { Dram = 0, Tcm = 1, Sram = 2, Trf = 3, Vrf = 4, Acc = 5, VAcc = 6 };
inline constexpr uint8_t kBufferTypeCount = 7;
// The byte of an absent buffer type.
inline constexpr uint8_t kNoBufferTypeByte = 7;

// "dram", "tcm", ... (display).
std::string_view buffer_type_text(BufferType t);
// "Dram", "Tcm", ... (debug).
std::string_view buffer_type_name(BufferType t);
// The buffer type of a code 0..6, nothing otherwise.
std::optional<BufferType> buffer_type_from_code(int64_t code);
// The one-byte form of the optional type: 0..6, or 7 when absent.
inline uint8_t buffer_type_byte(std::optional<BufferType> t) {
  return t ? static_cast<uint8_t>(*t) : kNoBufferTypeByte;
}
// "None" or "Some { buffer_type: Sram }".
std::string buffer_type_debug(std::optional<BufferType> t);


// The role of a tensor in its graph, for drawings: "", "in#k", "out#m", "in#k out#m".
struct TensorIoRole {
  std::optional<uint64_t> input;
  std::optional<uint64_t> output;
  std::string to_string() const;
};

// Decimal text with "," between groups of three digits: 1000 -> "1,000".
std::string format_thousands(uint64_t n);
// The text made safe inside a Graphviz record label: "\n" -> "\l", "{" -> "\{", "}" -> "\}".
std::string escape_dot_label(std::string_view text);

// One request of Tensor::slice: keep `size` elements of the dimension at position `axis`
// (a stored-size position, not a label) from `start` on, `step` apart (negative walks back).
struct SliceSpec {
  uint64_t start = 0;
  uint64_t size = 0;
  uint8_t axis = 0;
  int64_t step = 1;
  friend bool operator==(const SliceSpec&, const SliceSpec&) = default;
};

// One entry of Tensor::pad: `before` fill elements in front of the axis at position `axis`
// and `after` behind it.
struct AxisPadding {
  AxisIndex axis;
  uint64_t before = 0;
  uint64_t after = 0;
  friend bool operator==(const AxisPadding&, const AxisPadding&) = default;
};

// ---- Tensor -----------------------------------------------------------------------------------

// The tensor record. Copying shares the buffer's storage; writers make it unique first.
class Tensor {
 public:
  // The empty labeled shape, Float32, an empty buffer, no name, source Unknown, no buffer type.
  Tensor();
  // Out of line, like the members' own: a tensor's copy is not hot and is instantiated once.
  Tensor(const Tensor&);
  Tensor(Tensor&&) noexcept;
  Tensor& operator=(const Tensor&);
  Tensor& operator=(Tensor&&) noexcept;
  ~Tensor();
  // A tensor of these three fields, verified; npu::Error from verify().
  // A refusal is an npu_utils::ErrorReport whose message is the tensor's listing (describe())
  // and whose cause is the check's message.
  static Tensor create(TensorShape shape, ElementType element_type, Buffer buffer);
  // A tensor of the shape and element type without data (an empty buffer); nothing is checked.
  static Tensor from_shape(TensorShape shape, ElementType element_type);
  // from_shape, then fill_zeros (Float8e4m3 and Float8e5m2 have no zero fill: Panic).
  static Tensor zeros(TensorShape shape, ElementType element_type);
  // A copy of shape and element type, every other field at its default.
  static Tensor empty_like(const Tensor& t);
  // Unknown, the default source.
  static TensorSource default_source();

  Tensor with_buffer_type(BufferType t) && {
    buffer_type_ = t;
    return std::move(*this);
  }
  Tensor with_name(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
  }
  Tensor with_source(TensorSource s) && {
    source_ = std::move(s);
    return std::move(*this);
  }

  // Accessors; none re-verifies.
  const TensorShape& shape() const { return shape_; }
  TensorShape& shape_mut() { return shape_; }
  void set_shape(TensorShape s) { shape_ = std::move(s); }
  const ElementType& element_type() const { return element_type_; }
  void set_element_type(ElementType et) { element_type_ = std::move(et); }
  const Buffer& buffer() const { return buffer_; }
  Buffer& buffer_mut() { return buffer_; }
  // Installs the buffer and verifies; a refused buffer stays installed (the error is thrown).
  void set_buffer(Buffer b);
  // The vector's bytes as the new buffer (adopted, no copy), then as set_buffer.
  void set_bytes(std::vector<uint8_t> bytes);
  // The array's elements in row-major order as the new buffer (adopted when already
  // row-major), then as set_buffer.
  void set_array_u8(npu_utils::NdArray<uint8_t>&& array);
  // Takes a buffer read from device memory: adopted as it is for labeled and tagged shapes and
  // for a buffer of exactly the tensor's size; a longer one is a slice-aligned image (num_slices
  // slices, each padded to size_dram_bulk) whose padding is cut away. Then verified; a refused
  // buffer stays installed.
  void set_dram_buffer(Buffer b);
  void set_dram_buffer_with(Buffer b, const npu_config::Config& config);
  // Replaces the buffer without a check (callers verify).
  void set_buffer_unchecked(Buffer b) { buffer_ = std::move(b); }
  const std::string& name() const { return name_; }
  void set_name(std::string n) { name_ = std::move(n); }
  const TensorSource& source() const { return source_; }
  TensorSource& source_mut() { return source_; }
  void set_source(TensorSource s) { source_ = std::move(s); }
  std::optional<BufferType> buffer_type() const { return buffer_type_; }
  void set_buffer_type(std::optional<BufferType> t) { buffer_type_ = t; }
  // Absent, Dram or Sram.
  bool is_in_memory() const;

  // The record's invariant: npu::Error "per-tensor quantization({}) should have a single
  // parameter" or "Invalid buffer length({} B) != ({} B) for {} of {}".
  void verify() const;
  // Bytes the data need (Int4 packs two per byte); Panic on overflow.
  uint64_t byte_size() const;
  // False for an empty buffer; true for one of byte_size(); Panic for any other length.
  bool has_data() const;
  // byte_size rounded up to the DRAM alignment (global configuration).
  uint64_t aligned_byte_size() const;
  uint64_t aligned_byte_size_with(const npu_config::Config& config) const;
  // byte_size rounded up to the architecture's tensor alignment; only for shapes that need it.
  uint64_t tensor_aligned_byte_size() const;
  uint64_t tensor_aligned_byte_size_with(const npu_config::Config& config) const;
  // True for the lowered, unlabeled, dynamic, projection and buffer shape kinds.
  static bool needs_tensor_alignment(const TensorShape& shape);

  // The multi-line listing: type, shape, buffer, buffer type, name parts, source.
  std::string describe() const;
  void fmt_display(npu_utils::Formatter& f) const;
  // "Tensor { shape: ..., element_type: ..., buffer: ..., name: \"...\", source: ..., buffer_type: ... }"
  void fmt_debug(npu_utils::Formatter& f) const;
  std::string debug(bool alternate = false) const;

  // ---- typed access (tensor_typed.cc; T one of the thirteen value types of ElementTraits) ----
  // Read-only view of the data through the shape's stride layout; npu::Error for a type the
  // element type does not accept ("Invalid type reference of `T` to tensor of type `...`") or
  // "shape range exceeds the buffer".
  template <class T>
  npu_utils::NdView<const T> view() const;
  // Writable view: the same checks, then the storage is made unique (copy on write).
  template <class T>
  npu_utils::NdView<T> view_mut();
  // An owned copy of the data; an Int4 tensor is unpacked first (one value per byte, any T).
  template <class T>
  npu_utils::NdArray<T> to_array() const;
  // The values of an Int4 tensor, unpacked.
  npu_utils::NdArray<npu_alu::i4> to_unpacked_i4_array() const;
  // Gives the tensor the array's sizes and elements (a fresh buffer laid out for the shape,
  // Int4 repacked from an i4 array); on any failure the tensor is left as it was.
  template <class T>
  void from_array(const npu_utils::NdView<const T>& a);
  template <class T>
  void from_array(const npu_utils::NdArray<T>& a) {
    from_array<T>(a.view());
  }
  // Read-only view of the stored (aligned) form: dense over TensorShape::sizes at offset 0;
  // projection and strided shapes are refused.
  template <class T>
  npu_utils::NdView<const T> aligned_view() const;
  // Writable aligned view (copy on write after the checks).
  template <class T>
  npu_utils::NdView<T> aligned_view_mut();
  // An owned copy of the aligned view.
  template <class T>
  npu_utils::NdArray<T> to_aligned_array() const;
  // The buffer with every slice padded to the DRAM transfer unit (shared when none needs it).
  Buffer slice_aligned_buffer() const;
  Buffer slice_aligned_buffer_with(const npu_config::Config& config) const;

  // ---- 4-bit forms and zero fill ----
  // Int4Decoded -> Int4 (others unchanged).
  Tensor into_packed_int4() &&;
  // Int4 -> Int4Decoded (others unchanged).
  Tensor into_unpacked_int4() &&;
  // DoubleInt4 of a buffer shape -> Int4Decoded with a doubled tail (others unchanged).
  Tensor into_unpacked_double_int4() &&;
  // A new buffer of byte_size() whose every element encodes zero.
  void fill_zeros();

  // ---- float conversion ----
  // The values as 64-bit floats, dequantized; npu::Error "not implemented" for Int4/DoubleInt4.
  npu_utils::NdArray<double> to_f64_array() const;
  // Stores the values converted or quantized to the element type (the array's sizes become
  // the tensor's); on failure the tensor is left as it was.
  void set_f64_array(const npu_utils::NdArray<double>& values);
  // The same for float values, without the double array: the result of set_f64_array of the
  // values widened to double.
  void set_f32_values(const npu_utils::NdView<const float>& values);
  // Stores a quantized tensor's values dequantized: the result of set_f64_array(source.to_f64_array()),
  // formed without the double array where this tensor is Float32.
  void set_dequantized_values(const Tensor& source);
  // The values quantized to 4 bits with the type's parameter(s); per-axis parameters need the
  // sizes of the tensor's view.
  static npu_utils::NdArray<npu_alu::i4> quantize_i4_array(const npu_utils::NdArray<double>& values,
                                                           const ElementType& element_type,
                                                           const std::vector<uint64_t>& view_sizes);
  // Lowest and highest value (NaN skipped), or the element type's range without data.
  std::pair<double, double> value_range() const;

  // ---- re-layout ----
  // Brings the axes into the order (no copy when already there).
  void to_axis_order(const AxisSet& order);
  // Reorders axes and data: new axis i is old axis perm[i].
  void permute(std::vector<uint64_t> perm);
  // Exchanges two axes (always rewrites the buffer).
  void swap_axes(AxisIndex a, AxisIndex b);
  // Copies src into the region starting at offsets.
  void paste_at(std::vector<uint64_t> offsets, const Tensor& src);
  // Overwrites the elements with those of a buffer read through another shape's layout.
  void assign_from_buffer(const TensorShape& source_shape, const Buffer& source);

  // ---- projection layouts ----
  // Element offsets (in the tensor's buffer) of the positions of a descriptor list, in its
  // row-major order; each descriptor names an axis of the tensor's ProjectionShape by tag.
  // npu::Error "tensor shape({}) should be a projection." or "invalid axis match".
  std::vector<uint64_t> projection_walk(std::span<const AxisTagSize> descriptors) const;
  // A new buffer with the elements densely in descriptor order (ElementType::size bytes each).
  Buffer gather_projection(std::span<const AxisTagSize> descriptors) const;
  // Writes source's dense elements into the tensor's layout (a fresh buffer when it has none).
  void scatter_projection(std::span<const AxisTagSize> descriptors, const Buffer& source);
  // Fills the tensor from a source laid out by the tensor's own projection.
  void densify_projection(const Buffer& source);
  // A fresh buffer filled from source read through the strided layout; elements whose offset
  // falls outside the source stay zero. Bool: "not implemented".
  void copy_from_strided(const StridedShape& layout, const Buffer& source);
  // Rewrites the tagged axis (size D) into window positions (D - width + 1, "/f") and window
  // elements (width, "/w"), moving the data. npu::Error "tag({}) not found".
  void window_tagged_axis(const AxisTag& tag, uint64_t width);
  // Rewrites the tagged axis into outer (ceil(D / count)) and inner (count) parts.
  void split_tagged_axis(const AxisTag& tag, uint64_t count);
  // Moves the data into the layout of the target's shape: projection to projection, buffer
  // shape to buffer shape (through their dense projections), lowered activation to lowered
  // activation (unlowered into the shapes' common labeled shape, then lowered); other pairs
  // "not implemented".
  // The tensor changes only on success.
  void unlower_into(const Tensor& target);

  // ---- tensor-data operations (tensor_data_ops.cc) ----
  // Each operation below builds on a copy and commits only on success (fit_to_sizes commits
  // its cut first). Bool tensors are refused with "not implemented".

  // Cuts dimensions in place, requests applied in order (a later one for the same position
  // wins); a start past the last position is taken as the last one. npu::Error "sliced size
  // must be smaller or equal to original size", or a refusal of a position outside the shape,
  // a zero step or a range leaving the dimension.
  void slice(std::span<const SliceSpec> specs);
  // Out of line: building the span instantiates its constructors' iterator checks in every unit.
  void slice(std::initializer_list<SliceSpec> specs);
  void slice(std::optional<SliceSpec> spec);
  // Requests paired by position p (the axis): start starts[p], size sizes[p], step steps[p]
  // (1 where steps is shorter); the walk ends with the shorter of starts and sizes.
  void slice_by(std::span<const uint64_t> starts, std::span<const uint64_t> sizes,
                std::span<const int64_t> steps = {});
  // Keeps, along each position p in [first, last), the first sizes.size_at(p) elements.
  void slice(uint64_t first, uint64_t last, const AxisSizeMap& sizes);
  // Grows each named axis by before and after elements (the size read from the shape before
  // the call; a later entry for an axis replaces an earlier one) and fills them with the zero
  // encoding or, with fill_lowest, the element type's lowest value. Errors of the array pad
  // ("output shape ([...]) should be positive") pass through; an axis outside the shape or a
  // size leaving 64 bits is refused. The tensor changes only on success.
  void pad(std::span<const AxisPadding> entries, bool fill_lowest);
  void pad(std::initializer_list<AxisPadding> entries, bool fill_lowest);
  // Entry k = (axis k, pairs[k]); a shorter list leaves the remaining axes alone.
  void pad_pairs(std::span<const std::pair<uint64_t, uint64_t>> pairs, bool fill_lowest);
  // Entry k = (axis k, 0, target[k] - current[k]), zero fill; lists of unequal length or a
  // target below its current size are refused.
  void pad_to_sizes(std::span<const uint64_t> current, std::span<const uint64_t> target);
  // Grows each listed axis at its end to the next multiple of its alignment (at least 1).
  void pad_to_align(std::span<const std::pair<AxisIndex, uint64_t>> alignments, bool fill_lowest);
  // Reverses the elements along each listed axis in order (twice restores it). The tensor
  // changes only on success.
  void flip_axes(std::vector<AxisIndex> axes);
  // A shape of equal buffer volume, data untouched; "invalid new shape({new}) for {old}".
  void reshape(TensorShape new_shape);
  // count copies of the data one after another along the position; count >= 1.
  void repeat_axis(AxisIndex axis, uint64_t count);
  // Cuts (Tensor::slice) then pads (pad_to_align, zero fill) every dimension to its target
  // (one per dimension, each at least 1); "number of dimensions should be {}.". A cut that
  // succeeded stays applied when the padding then fails.
  void fit_to_sizes(std::span<const uint64_t> sizes);
  // Grows positions a and b by factor, keeping data only where the two coordinates are equal;
  // "all the zero-points should be the same" for differing per-channel zero points.
  void expand_diagonal(AxisIndex a, AxisIndex b, uint64_t factor);
  // The value that stands for real zero in this element type, as storage bits of its width.
  uint64_t fill_bits() const;

  // ---- activation lowering (tensor_lower_activation.cc) ----
  // Checks the target covers the tensor, then lowers by the strided fast path (standard pair)
  // or the general path.
  void lower(const LoweredActivationShape& target);
  // The general lowering: fit, split, permute and copy into the target's layout.
  void lower_by_axis_map(const LoweredActivationShape& target);
  // The strided fast path for a four-axis labeled or strided tensor and the standard target;
  // a batch above the target's or a non-standard target is refused.
  void lower_activation(const LoweredActivationShape& target);
  // Back to a labeled (or strided) target: fast path for the standard pair, else the complex one.
  void unlower(const TensorShape& target);
  // The strided copy back from the standard layout into a four-axis target within the
  // lowered extents.
  void unlower_activation(const TensorShape& target);
  // Permute, read densely, relabel, transpose and cut into a labeled target of 2 to 5 axes.
  void unlower_activation_complex(const TensorShape& target);
  // The identity, for generic code that obtains a tensor from a tensor.
  Tensor& as_tensor() { return *this; }
  const Tensor& as_tensor() const { return *this; }

  // ---- filter, bias and table lowering (tensor_lower_filter.cc, tensor_lower_bias_table.cc) ----
  // A labeled filter (Batch, Channel, Height, Width in any order) into the lowered filter
  // layout: dilation, groups, channel distribution, join/fork merge, row placement.
  void lower_filter(const LoweredFilterShape& target);
  // Inserts dilation - 1 fill columns after every column of the filter.
  void dilate_filter_width(uint64_t dilation);
  // Splits Batch into (GroupOuter, [Group,] Batch) and Channel for joined groups; pads both
  // group axes to gp and E.
  void arrange_filter_groups(uint64_t g, uint64_t gp, uint64_t join, uint64_t fork, uint64_t extent);
  // From the target's labeled layout into the lowered filter's axes (shape stays labeled).
  void place_lowered_filter(const LoweredFilterShape& target);
  // A lowered filter back into the labeled target (its Width required); padded_groups keeps
  // the groups padded to a power of two before the final cut.
  void unlower_filter(const LabeledShape& target, bool padded_groups);
  // Cuts the group axes to g and max(join, fork) and folds them into Batch and Channel.
  void merge_filter_groups(uint64_t g, uint64_t join, uint64_t fork);
  // Keeps every dilation-th column, leaving `width` columns.
  void undilate_filter_width(uint64_t width, uint64_t dilation);
  // A labeled bias vector (a Width axis, groups one after another) into the lowered bias layout.
  void lower_bias(const LoweredBiasShape& target);
  // A lowered bias back into [Width: groups x per_group].
  void unlower_bias(uint64_t groups, uint64_t per_group);
  // A 256-entry table (Uint8, Int8, or Float32/Int32 stored as four Int8 bytes, most
  // significant first) into the lowered table layout, one copy per table port.
  void lower_table(const LoweredTableShape& target);
  // A lowered table back into [Width: 256]; 4-byte entries get element_type.
  void unlower_table(const ElementType& element_type);

  // Every field equal (buffers by their bytes).
  friend bool operator==(const Tensor& a, const Tensor& b);

 private:
  template <class T>
  void check_element_type() const;
  template <class T>
  npu_utils::NdView<const T> raw_view() const;
  template <class T>
  npu_utils::NdView<T> raw_view_mut();
  // Writes a (logically shaped) array into a fresh buffer; checks done by the caller.
  template <class T>
  void store_array_unchecked(const npu_utils::NdView<const T>& a);
  // from_array for a storage representation the element type is known to take.
  template <class T>
  void from_storage_array(const npu_utils::NdView<const T>& a);
  // set_f64_array over values of T (double or float, tensor.cc).
  template <class T>
  void set_real_values(const npu_utils::NdView<const T>& values);
  // Makes a converted array of the tensor's values its data (tensor.cc).
  template <class U>
  void store_values(npu_utils::NdArray<U>&& a);

  TensorShape shape_;
  ElementType element_type_;
  Buffer buffer_;
  std::string name_;
  TensorSource source_;
  std::optional<BufferType> buffer_type_;
};

// The error text of a typed access to a tensor of another element type.
std::string invalid_type_reference(std::string_view kind_name, const ElementType& et);
// Storage width of an element type for a fresh buffer (Int4 never reaches it).
uint64_t storage_width(ElementKind kind);

// ---- template bodies --------------------------------------------------------------------------

template <class T>
void Tensor::check_element_type() const {
  if (!ElementTraits<T>::accepts(element_type_.kind()))
    throw npu::Error(invalid_type_reference(ElementTraits<T>::name, element_type_));
}

template <class T>
npu_utils::NdView<const T> Tensor::raw_view() const {
  auto [layout, offset] = shape_.stride_shape();
  return buffer_.view<T>(std::move(layout), offset);
}

template <class T>
npu_utils::NdView<T> Tensor::raw_view_mut() {
  auto [layout, offset] = shape_.stride_shape();
  return buffer_.view_mut<T>(std::move(layout), offset);
}

// view, view_mut, to_array, from_array, aligned_view, aligned_view_mut and to_aligned_array
// are defined in tensor_typed.cc and instantiated there for the thirteen value types.

}  // namespace npu_ir_common

template <>
struct std::hash<npu_ir_common::TensorIndex> {
  size_t operator()(const npu_ir_common::TensorIndex& i) const noexcept { return std::hash<uint64_t>()(i.value); }
};
