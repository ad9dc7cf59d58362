// Tensor data: Buffer, a byte count over shared, atomically counted, copy-on-write Storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "npu_alu/types.h"
#include "npu_utils/compact_fwd.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_ir_common {

// Alignment of every allocation the system makes for tensor data.
inline constexpr uint64_t kStorageAlignment = 4096;
// Largest size of a 4096-aligned allocation (2^63 - 4096).
inline constexpr uint64_t kMaxAlignedSize = 0x7ffffffffffff000ULL;
// Most bytes of released aligned blocks one thread keeps for reuse.
inline constexpr uint64_t kAlignedBlockCacheBytes = uint64_t{4} << 20;

// A caller's release function: called once with (data, length in bytes) when the last
// buffer lets go of the storage, unless data is null. Erased by hand rather than held in a
// std::function, whose header every unit holding a buffer would otherwise parse; move-only,
// like the storage that keeps it.
class ReleaseFn {
 public:
  ReleaseFn() = default;
  ReleaseFn(std::nullptr_t) {}  // NOLINT: no release
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, ReleaseFn>) && std::is_invocable_v<F&, uint8_t*, uint64_t>
  ReleaseFn(F f) {  // NOLINT: any callable
    // A null function pointer or an empty std::function means no release, as it did when this
    // was a std::function.
    if constexpr (std::is_constructible_v<bool, const F&>) {
      if (!static_cast<bool>(f)) return;
    }
    impl_ = std::make_unique<Impl<F>>(std::move(f));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // Precondition: not empty.
  void operator()(uint8_t* data, uint64_t len) const { impl_->call(data, len); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(uint8_t* data, uint64_t len) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F g) : f(std::move(g)) {}
    void call(uint8_t* data, uint64_t len) override { f(data, len); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Which release a storage runs; the vector kinds name the element width of an adopted vector;
// Owner lets go of the owner whose bytes it adopted (Storage::from_owner).
enum class ReleaseKind : uint8_t { Aligned, Nothing, VecU8, VecU16, VecU32, VecU64, Custom, Owner };

class Buffer;
struct StrideLayout;

// One allocation: data pointer, size in bytes and its release. Move-only; it lives in exactly
// one shared record, so every allocation is released once.
class Storage {
 public:
  // Size 0 over the placeholder address 4096, released by nothing.
  static Storage empty();
  // Adopts caller memory with the caller's release function.
  static Storage from_raw_parts(uint8_t* data, uint64_t len, ReleaseFn free_fn);
  // Adopts len bytes at data that `owner` holds and that nobody writes while it lives (an imported
  // model's weights where the decoder put them): no copy; the storage keeps the owner alive, and a
  // writer copies the bytes first even where its buffer alone holds them.
  static Storage from_owner(const uint8_t* data, uint64_t len, std::shared_ptr<const void> owner);
  // A new zero-filled 4096-aligned allocation of len bytes. A size above kMaxAlignedSize is a
  // broken invariant (npu::Panic); a failed allocation throws npu::Error.
  static Storage allocate_aligned(uint64_t len);
  // The same allocation with its bytes left as they are (a released block's or the system's),
  // for a writer that fills every byte before anything reads one.
  static Storage allocate_aligned_unfilled(uint64_t len);
  // Bytes of released aligned blocks the calling thread keeps for reuse (at most
  // kAlignedBlockCacheBytes); for tests and diagnostics.
  static uint64_t cached_block_bytes();

  Storage(Storage&& o) noexcept;
  Storage& operator=(Storage&& o) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  uint8_t* data() const { return data_; }
  uint64_t len() const { return len_; }
  ReleaseKind release_kind() const { return kind_; }
  // The memory is the storage's own (not the placeholder, not a caller's under a release
  // function): writing through it or holding it reaches no caller's memory.
  bool owns_memory() const {
    return kind_ != ReleaseKind::Nothing && kind_ != ReleaseKind::Custom && kind_ != ReleaseKind::Owner;
  }
  // The owner of storage from from_owner, whose bytes stay as they are while it lives; else null.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // The whole allocation as (data, len).
  std::pair<uint8_t*, uint64_t> as_raw_parts() const { return {data_, len_}; }
  // A new aligned allocation holding a copy of all len bytes.
  Storage duplicate() const;

  // Adopts a vector's memory without copying: storage size = capacity × width (the spare
  // capacity is zero-filled), buffer len = length × width.
  template <class T>
  static Buffer from_vec(std::vector<T> v);
  static Buffer from_vec_u8(std::vector<uint8_t> v);
  static Buffer from_vec_u16(std::vector<uint16_t> v);
  static Buffer from_vec_u32(std::vector<uint32_t> v);
  static Buffer from_vec_u64(std::vector<uint64_t> v);
  // Typed buffers of the importer: count copies of one value; each 32-bit value narrowed to its
  // low 16 or 8 bits (no saturation), or to 1 when not 0, else 0.
  static Buffer filled_i32(uint64_t count, int32_t value);
  static Buffer filled_f32(uint64_t count, float value);
  static Buffer from_i32_as_i16(std::span<const int32_t> values);
  static Buffer from_i32_as_u8(std::span<const int32_t> values);
  static Buffer from_i32_as_bool(std::span<const int32_t> values);
  // An owned array's elements in row-major order as a buffer (no copy when already row-major).
  template <class T>
  static Buffer from_array(npu_utils::NdArray<T>&& a);
  // Gives the buffer a fresh empty storage and len 0; the old storage loses one reference.
  static void replace_with_empty(Buffer& b);

 private:
  friend class Buffer;
  struct VecHolder {
    virtual ~VecHolder() = default;
    virtual const std::type_info& element_type() const = 0;
  };
  template <class T>
  struct VecHolderT final : VecHolder {
    std::vector<T> v;
    const std::type_info& element_type() const override { return typeid(T); }
  };
  Storage() = default;
  static Storage allocate_block(uint64_t len, bool zeroed);
  void release() noexcept;

  uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
  ReleaseKind kind_ = ReleaseKind::Nothing;
  ReleaseFn custom_;                  // Custom
  std::unique_ptr<VecHolder> vec_;  // Vec* kinds: the adopted vector
  std::shared_ptr<const void> owner_;  // Owner
};

// The bytes of one tensor: a length in bytes over a shared storage. Copies share the
// storage; every write access first makes the storage unique (copy on write).
class Buffer {
 public:
  // len 0 over a fresh empty storage.
  Buffer();
  Buffer(const Buffer& o) noexcept;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(const Buffer& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer();

  // size bytes of new zero-filled 4096-aligned storage (see Storage::allocate_aligned).
  static Buffer allocate(uint64_t size);
  // size bytes of 4096-aligned storage left unfilled (see Storage::allocate_aligned_unfilled).
  static Buffer allocate_unfilled(uint64_t size);
  // The same, or nothing where the memory is not there: for a fast path that then steps aside to
  // the general one, which meets the shortage and reports it.
  static std::optional<Buffer> try_allocate_unfilled(uint64_t size);
  // Adopts caller memory of len bytes with its release function; no copy, no alignment needed.
  static Buffer from_raw_parts(uint8_t* data, uint64_t len, ReleaseFn free_fn);
  // Adopts an owner's bytes that nobody writes while it lives (see Storage::from_owner).
  static Buffer from_owner(const uint8_t* data, uint64_t len, std::shared_ptr<const void> owner);
  // A new aligned buffer holding a copy of the elements.
  template <class T>
  static Buffer from_slice(std::span<const T> elems);
  // An owned array's elements in row-major order (see Storage::from_array).
  template <class T>
  static Buffer from_array(npu_utils::NdArray<T>&& a) {
    return Storage::from_array(std::move(a));
  }
  // Packs 4-bit values (one per byte, -8..7) two per byte, low half first.
  static Buffer pack_int4(std::span<const int8_t> values);
  static Buffer pack_int4(std::span<const npu_alu::i4> values);
  // Packs count copies of one 4-bit value.
  static Buffer pack_int4_filled(uint64_t count, int8_t value);

  uint64_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  const Storage& storage() const { return rec_->storage; }
  // Number of buffers sharing this storage (for diagnostics and tests).
  uint64_t share_count() const { return rec_->strong.load(std::memory_order_acquire); }
  bool shares_storage_with(const Buffer& o) const { return rec_ == o.rec_; }
  // Whether this buffer alone refers to its storage, with no view left either: a write through
  // it is seen by nobody else, now or later.
  bool held_alone() const {
    return rec_->strong.load(std::memory_order_acquire) == 1 && rec_->total.load(std::memory_order_acquire) == 1;
  }

  // The first len bytes, read-only. A len beyond the storage is a broken invariant.
  std::span<const uint8_t> as_bytes() const;
  // The first len bytes, writable, after making the storage unique (and an owner's bytes a copy).
  std::span<uint8_t> as_bytes_mut();
  // The first len / sizeof(T) elements; len and storage size must be multiples of the width.
  template <class T>
  std::span<const T> as_slice() const;
  template <class T>
  std::span<T> as_slice_mut();
  // Makes the storage referenced by this buffer alone (copying it into aligned memory when
  // shared, or when it holds an owner's bytes) and returns it.
  Storage& make_unique();
  // The first len bytes as a vector; an unshared adopted byte vector is handed back as is.
  std::vector<uint8_t> into_vec() &&;
  // Unpacks the first len bytes as packed 4-bit values: 2 × len values, low half first.
  std::vector<npu_alu::i4> collect_elements() const;

  // A reference that keeps the storage alive for views. It does not count as sharing: a
  // writer that holds the only buffer writes in place, and views of it see the writes.
  std::shared_ptr<const void> keep_alive() const;

  // A read-only typed view over a layout (anything with `dims` and `strides`, empty strides
  // meaning row-major) starting offset elements into the storage; "shape range exceeds the
  // buffer" when the layout reaches past len.
  template <class T, class Layout>
  npu_utils::NdView<const T> view(const Layout& layout, uint64_t offset) const;
  // The writable twin; the range is checked before the storage is made unique.
  template <class T, class Layout>
  npu_utils::NdView<T> view_mut(const Layout& layout, uint64_t offset);
  // The same views of a layout the caller gives up: its extents are taken over, not copied.
  template <class T, class Layout>
    requires(!std::is_lvalue_reference_v<Layout>)
  npu_utils::NdView<const T> view(Layout&& layout, uint64_t offset) const;
  template <class T, class Layout>
    requires(!std::is_lvalue_reference_v<Layout>)
  npu_utils::NdView<T> view_mut(Layout&& layout, uint64_t offset);
  // The views of a row-major layout of dims from element 0, taking the extents over.
  template <class T>
  npu_utils::NdView<const T> dense_view(npu_utils::NdShape dims) const;
  template <class T>
  npu_utils::NdView<T> dense_view_mut(npu_utils::NdShape dims);
  // The packed 4-bit values selected by the layout, as an owned array.
  template <class Layout>
  npu_utils::NdArray<npu_alu::i4> view_int4(const Layout& layout, uint64_t offset) const;
  // An owned copy of the 32-bit integers view<int32_t>(layout, offset) selects, in the
  // layout's row-major order; the view's error when the layout reaches past len.
  npu_utils::NdArray<int32_t> to_array_i32(const StrideLayout& layout, uint64_t offset) const;

  // Equal when len and the first len bytes are equal.
  friend bool operator==(const Buffer& a, const Buffer& b);
  // Rows of at most 20 byte values, each "[1, 2, 3]\n"; nothing for an empty buffer.
  std::string debug_text() const;

  // Compact form: the length as u64 little-endian, then the first len bytes. Reading checks
  // the length against the bytes left and copies into a new aligned buffer.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static Buffer deserialize(npu_utils::compact::Reader& r);

 private:
  friend class Storage;
  // strong counts the buffers (copy on write looks at it alone); total counts buffers and
  // views, and the record goes with the last of them, so a view never dangles.
  struct Record {
    std::atomic<uint64_t> strong{1};
    std::atomic<uint64_t> total{1};
    Storage storage;
    explicit Record(Storage s) : storage(std::move(s)) {}
  };
  Buffer(uint64_t len, Storage s);
  static Record* empty_record() noexcept;
  static void retain(Record* r) noexcept;
  static void drop(Record* r) noexcept;
  static void release_ref(Record* r) noexcept;
  // Elements a layout reaches (see StrideLayout::required_len), and its effective strides.
  template <class Layout>
  static uint64_t layout_required_len(const Layout& layout);
  template <class Layout>
  static npu_utils::NdStrides layout_strides(const Layout& layout);
  // The view over checked dims and strides, offset elements past base (the storage's data).
  template <class T>
  npu_utils::NdView<T> finish_view(T* base, npu_utils::NdShape dims, npu_utils::NdStrides strides,
                                   uint64_t offset) const;
  void check_range(uint64_t offset, uint64_t required, uint64_t width) const;
  // A byte other than 0 or 1 cannot be read as bool: npu::Error "invalid bool value {b}".
  void check_bools(const npu_utils::NdShape& dims, const npu_utils::NdStrides& strides, uint64_t offset) const;

  uint64_t len_ = 0;
  Record* rec_ = nullptr;
};

// Unpacks a byte into its two 4-bit values, low half first.
inline std::pair<npu_alu::i4, npu_alu::i4> unpack_int4_byte(uint8_t b) {
  return {npu_alu::i4::from_low_nibble(b), npu_alu::i4::from_high_nibble(b)};
}
// Packs two 4-bit values into a byte, the first in the low half.
inline uint8_t pack_int4_pair(int8_t first, int8_t second) {
  return static_cast<uint8_t>((static_cast<uint8_t>(first) & 0x0F) | ((static_cast<uint8_t>(second) << 4) & 0xF0));
}

// ---- templates ----

template <class T>
Buffer Storage::from_vec(std::vector<T> v) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
  constexpr uint64_t w = sizeof(T);
  static_assert(w == 1 || w == 2 || w == 4 || w == 8, "element widths are 1, 2, 4 or 8 bytes");
  const uint64_t len = npu_utils::panic_checked::mul(static_cast<uint64_t>(v.size()), w);
  const uint64_t cap = npu_utils::panic_checked::mul(static_cast<uint64_t>(v.capacity()), w);
  // The spare capacity becomes part of the storage: zero it so no stale bytes are reachable.
  v.resize(v.capacity());
  auto holder = std::make_unique<VecHolderT<T>>();
  holder->v = std::move(v);
  Storage s;
  s.data_ = cap == 0 ? nullptr : reinterpret_cast<uint8_t*>(holder->v.data());
  s.len_ = cap;
  s.kind_ = w == 1 ? ReleaseKind::VecU8 : w == 2 ? ReleaseKind::VecU16 : w == 4 ? ReleaseKind::VecU32 : ReleaseKind::VecU64;
  s.vec_ = std::move(holder);
  return Buffer(len, std::move(s));
}

template <class T>
Buffer Storage::from_array(npu_utils::NdArray<T>&& a) {
  return from_vec(npu_utils::array_into_vec(std::move(a)));
}

// A vector's adoption (its holder type and vtable) for the plain element types, compiled once
// in buffer.cc: most tensor and kernel units stored some of them and emitted their own.
#define NPU_BUFFER_VEC_TYPES(X) \
  X(float) X(uint8_t) X(int8_t) X(int16_t) X(int32_t) X(int64_t) X(uint16_t) X(uint32_t) X(uint64_t)
#define NPU_BUFFER_EXTERN_FROM_VEC(T) extern template Buffer Storage::from_vec<T>(std::vector<T>);
NPU_BUFFER_VEC_TYPES(NPU_BUFFER_EXTERN_FROM_VEC)
#undef NPU_BUFFER_EXTERN_FROM_VEC

template <class T>
Buffer Buffer::from_slice(std::span<const T> elems) {
  static_assert(std::is_trivially_copyable_v<T>);
  Buffer b = allocate(npu_utils::panic_checked::mul(static_cast<uint64_t>(elems.size()), uint64_t{sizeof(T)}));
  if (!elems.empty()) std::memcpy(b.rec_->storage.data(), elems.data(), b.len_);
  return b;
}

template <class T>
std::span<const T> Buffer::as_slice() const {
  auto bytes = as_bytes();
  npu::check_invariant(len_ % sizeof(T) == 0, "left == right (buffer length is a multiple of the width)");
  npu::check_invariant(rec_->storage.len() % sizeof(T) == 0, "left == right (storage size is a multiple of the width)");
  return {reinterpret_cast<const T*>(bytes.data()), len_ / sizeof(T)};
}

template <class T>
std::span<T> Buffer::as_slice_mut() {
  npu::check_invariant(len_ % sizeof(T) == 0, "left == right (buffer length is a multiple of the width)");
  npu::check_invariant(rec_->storage.len() % sizeof(T) == 0, "left == right (storage size is a multiple of the width)");
  auto bytes = as_bytes_mut();
  return {reinterpret_cast<T*>(bytes.data()), len_ / sizeof(T)};
}

template <class Layout>
uint64_t Buffer::layout_required_len(const Layout& layout) {
  using c = npu_utils::panic_checked;
  if (layout.strides.empty()) {
    uint64_t v = 1;
    for (auto d : layout.dims) v = c::mul(v, static_cast<uint64_t>(d));
    return v;
  }
  npu::check_invariant(layout.strides.size() == layout.dims.size(), "strides.len() == dims.len()");
  uint64_t end = 1;
  for (size_t i = 0; i < layout.dims.size(); ++i) {
    if (layout.dims[i] == 0) return 0;
    int64_t s = static_cast<int64_t>(layout.strides[i]);
    npu::check_invariant(s >= 0, "layout strides are not negative");
    end = c::add(end, c::mul(static_cast<uint64_t>(layout.dims[i]) - 1, static_cast<uint64_t>(s)));
  }
  return end;
}

template <class Layout>
npu_utils::NdStrides Buffer::layout_strides(const Layout& layout) {
  if (layout.strides.empty()) {
    if constexpr (std::is_same_v<std::decay_t<decltype(layout.dims)>, npu_utils::NdShape>) {
      return npu_utils::nd_row_major_strides(layout.dims);
    } else {
      npu_utils::NdShape dims(layout.dims.begin(), layout.dims.end());
      return npu_utils::nd_row_major_strides(dims);
    }
  }
  npu_utils::NdStrides s;
  for (auto v : layout.strides) s.push_back(npu_utils::panic_checked::to_i64(static_cast<uint64_t>(v)));
  return s;
}

template <class T>
npu_utils::NdView<T> Buffer::finish_view(T* base, npu_utils::NdShape dims, npu_utils::NdStrides strides,
                                         uint64_t offset) const {
  return npu_utils::NdView<T>(base + offset, std::move(dims), std::move(strides), keep_alive());
}

template <class T, class Layout>
npu_utils::NdView<const T> Buffer::view(const Layout& layout, uint64_t offset) const {
  check_range(offset, layout_required_len(layout), sizeof(T));
  npu_utils::NdShape dims(layout.dims.begin(), layout.dims.end());
  npu_utils::NdStrides strides = layout_strides(layout);
  if constexpr (std::is_same_v<T, bool>) check_bools(dims, strides, offset);
  return finish_view(reinterpret_cast<const T*>(rec_->storage.data()), std::move(dims), std::move(strides), offset);
}

template <class T, class Layout>
npu_utils::NdView<T> Buffer::view_mut(const Layout& layout, uint64_t offset) {
  check_range(offset, layout_required_len(layout), sizeof(T));
  npu_utils::NdShape dims(layout.dims.begin(), layout.dims.end());
  npu_utils::NdStrides strides = layout_strides(layout);
  if constexpr (std::is_same_v<T, bool>) check_bools(dims, strides, offset);
  return finish_view(reinterpret_cast<T*>(make_unique().data()), std::move(dims), std::move(strides), offset);
}

template <class T, class Layout>
  requires(!std::is_lvalue_reference_v<Layout>)
npu_utils::NdView<const T> Buffer::view(Layout&& layout, uint64_t offset) const {
  if constexpr (!std::is_same_v<decltype(layout.dims), npu_utils::NdShape>) {
    return view<T>(std::as_const(layout), offset);
  } else {
    check_range(offset, layout_required_len(layout), sizeof(T));
    npu_utils::NdStrides strides = layout_strides(layout);
    if constexpr (std::is_same_v<T, bool>) check_bools(layout.dims, strides, offset);
    return finish_view(reinterpret_cast<const T*>(rec_->storage.data()), std::move(layout.dims), std::move(strides),
                       offset);
  }
}

template <class T, class Layout>
  requires(!std::is_lvalue_reference_v<Layout>)
npu_utils::NdView<T> Buffer::view_mut(Layout&& layout, uint64_t offset) {
  if constexpr (!std::is_same_v<decltype(layout.dims), npu_utils::NdShape>) {
    return view_mut<T>(std::as_const(layout), offset);
  } else {
    check_range(offset, layout_required_len(layout), sizeof(T));
    npu_utils::NdStrides strides = layout_strides(layout);
    if constexpr (std::is_same_v<T, bool>) check_bools(layout.dims, strides, offset);
    return finish_view(reinterpret_cast<T*>(make_unique().data()), std::move(layout.dims), std::move(strides), offset);
  }
}

template <class T>
npu_utils::NdView<const T> Buffer::dense_view(npu_utils::NdShape dims) const {
  check_range(0, npu_utils::nd_volume(dims), sizeof(T));
  npu_utils::NdStrides strides = npu_utils::nd_row_major_strides(dims);
  if constexpr (std::is_same_v<T, bool>) check_bools(dims, strides, 0);
  return finish_view(reinterpret_cast<const T*>(rec_->storage.data()), std::move(dims), std::move(strides), 0);
}

template <class T>
npu_utils::NdView<T> Buffer::dense_view_mut(npu_utils::NdShape dims) {
  check_range(0, npu_utils::nd_volume(dims), sizeof(T));
  npu_utils::NdStrides strides = npu_utils::nd_row_major_strides(dims);
  if constexpr (std::is_same_v<T, bool>) check_bools(dims, strides, 0);
  return finish_view(reinterpret_cast<T*>(make_unique().data()), std::move(dims), std::move(strides), 0);
}

template <class Layout>
npu_utils::NdArray<npu_alu::i4> Buffer::view_int4(const Layout& layout, uint64_t offset) const {
  std::vector<npu_alu::i4> values = collect_elements();
  const uint64_t end = npu_utils::panic_checked::add(offset, layout_required_len(layout));
  if (end > values.size()) throw npu::Error("shape range exceeds the buffer");
  npu_utils::NdView<const npu_alu::i4> v(values.data() + offset,
                                         npu_utils::NdShape(layout.dims.begin(), layout.dims.end()),
                                         layout_strides(layout));
  return v.to_owned();
}

}  // namespace npu_ir_common
