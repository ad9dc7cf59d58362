// Storage allocation, release, copy on write and byte access of Buffer.
#include "npu_ir_common/buffer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "npu_ir_common/strided_layout.h"
#include "npu_utils/compact.h"
#include "npu_utils/host_memory.h"

namespace npu_ir_common {

namespace {
uint8_t* placeholder_address() { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kStorageAlignment)); }
}  // namespace

Storage Storage::empty() {
  Storage s;
  s.data_ = placeholder_address();
  s.len_ = 0;
  s.kind_ = ReleaseKind::Nothing;
  return s;
}

Storage Storage::from_raw_parts(uint8_t* data, uint64_t len, ReleaseFn free_fn) {
  Storage s;
  s.data_ = data;
  s.len_ = len;
  s.kind_ = ReleaseKind::Custom;
  s.custom_ = std::move(free_fn);
  return s;
}

Storage Storage::from_owner(const uint8_t* data, uint64_t len, std::shared_ptr<const void> owner) {
  Storage s;
  // Never written through: make_unique copies such storage before any write.
  s.data_ = const_cast<uint8_t*>(data);
  s.len_ = len;
  s.kind_ = ReleaseKind::Owner;
  s.owner_ = std::move(owner);
  return s;
}

namespace {

// Released aligned blocks up to kLargestCachedBlock wait in a per-thread cache for the next
// request of their size class: the system's aligned path splits a chunk and frees the remainders
// on every call, which costs as much as the small kernels that ask for the memory, and a large
// block it maps afresh faults in every page again. Classes are whole pages up to 256 KiB, then
// eighths of each power of two (a block at most an eighth larger than asked), so that the outputs
// of large planes (24 channels of 128 x 128 codes, 384 KiB) come back too. Every block up to that
// size is allocated at its class size, so a released one can serve any later request of its
// class. The free blocks' addresses stay in the cache itself, not inside the blocks: a cached
// block is poisoned under AddressSanitizer, and LeakSanitizer does not read poisoned memory, so a
// list linked through the blocks would show a live thread's cached blocks as leaks.
constexpr uint64_t kLargestPageClass = uint64_t{256} << 10;
constexpr size_t kPageClasses = kLargestPageClass / kStorageAlignment;
constexpr size_t kEighthsPerDoubling = 8;
constexpr size_t kDoublings = 2;  // 256 KiB to 1 MiB
constexpr uint64_t kLargestCachedBlock = kLargestPageClass << kDoublings;
constexpr size_t kBlockClasses = kPageClasses + kEighthsPerDoubling * kDoublings;
// One class keeps at most this many bytes (and at most kMaxBlocksPerClass blocks), and the classes
// above whole pages three quarters of the cache together, so that a few big blocks cannot crowd
// out the small ones that most operators ask for. Two blocks of the largest class beside a few
// smaller large ones: a run's tensors of a megabyte come two at a time (a convolution's input and
// its result), and with one kept (or half the cache for all large ones) one of them was asked of
// the system again in every run.
constexpr uint64_t kBytesPerClass = uint64_t{2} << 20;
constexpr uint64_t kLargeBlockBytes = kAlignedBlockCacheBytes / 4 * 3;
constexpr uint32_t kMaxBlocksPerClass = 64;

constexpr uint64_t class_bytes(size_t c) {
  if (c < kPageClasses) return (c + 1) * kStorageAlignment;
  const size_t d = (c - kPageClasses) / kEighthsPerDoubling, e = (c - kPageClasses) % kEighthsPerDoubling;
  const uint64_t base = kLargestPageClass << d;
  return base + (e + 1) * (base / kEighthsPerDoubling);
}
constexpr uint32_t class_capacity(size_t c) {
  return static_cast<uint32_t>(std::min<uint64_t>(kMaxBlocksPerClass, kBytesPerClass / class_bytes(c)));
}
// Class c's free blocks are slots [kClassStart[c], kClassStart[c] + count[c]) of one array, the
// most recently released last.
constexpr std::array<uint32_t, kBlockClasses + 1> kClassStart = [] {
  std::array<uint32_t, kBlockClasses + 1> start{};
  for (size_t c = 0; c < kBlockClasses; ++c) start[c + 1] = start[c] + class_capacity(c);
  return start;
}();

enum class CacheState : uint8_t { Unused, Live, Gone };

// Constant-initialised and trivially destructible, so it can be reached without a guard and is
// still readable by storages released after the thread's cache is gone.
struct BlockCache {
  void* slot[kClassStart[kBlockClasses]];
  uint32_t count[kBlockClasses];
  uint64_t bytes;
  uint64_t large_bytes;  // of the classes above whole pages
  CacheState state;
};
thread_local constinit BlockCache tls_blocks{};

// The class of a block of request bytes, or kBlockClasses when such blocks are not cached.
size_t block_class(uint64_t request) {
  if (request > kLargestCachedBlock) return kBlockClasses;
  if (request <= kLargestPageClass) return static_cast<size_t>((request - 1) / kStorageAlignment);
  size_t d = 0;
  while (request > (kLargestPageClass << (d + 1))) ++d;
  const uint64_t base = kLargestPageClass << d;
  return kPageClasses + d * kEighthsPerDoubling + static_cast<size_t>((request - base - 1) / (base / kEighthsPerDoubling));
}
static_assert(class_bytes(kBlockClasses - 1) == kLargestCachedBlock);

// Under AddressSanitizer a cached block is poisoned, so a use after release is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define NPU_BLOCK_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NPU_BLOCK_CACHE_ASAN 1
#endif
#endif
#ifdef NPU_BLOCK_CACHE_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
void poison(void* p, uint64_t n) { __asan_poison_memory_region(p, n); }
void unpoison(void* p, uint64_t n) { __asan_unpoison_memory_region(p, n); }
#else
void poison(void*, uint64_t) {}
void unpoison(void*, uint64_t) {}
#endif

void drain_blocks() noexcept {
  BlockCache& c = tls_blocks;
  for (size_t k = 0; k < kBlockClasses; ++k) {
    for (; c.count[k] > 0; --c.count[k]) {
      void* b = c.slot[kClassStart[k] + c.count[k] - 1];
      unpoison(b, class_bytes(k));
      std::free(b);
    }
  }
  c.bytes = 0;
  c.large_bytes = 0;
}

// The bytes of the cache's large classes, for class k's block.
uint64_t large_share(size_t k) { return k >= kPageClasses ? class_bytes(k) : 0; }

// Frees the thread's cached blocks when the thread ends; storages released afterwards (by
// thread_local objects destroyed later, or statics at process exit) are freed directly.
struct CacheReaper {
  ~CacheReaper() {
    drain_blocks();
    tls_blocks.state = CacheState::Gone;
  }
};

// A 4096-aligned block of at least request bytes, its first request bytes zero-filled when
// `zeroed`, or null when the system refuses.
void* take_block(uint64_t request, bool zeroed) {
  const size_t k = block_class(request);
  void* p = nullptr;
  if (k < kBlockClasses) {
    BlockCache& c = tls_blocks;
    if (c.count[k] > 0) {
      p = c.slot[kClassStart[k] + --c.count[k]];
      unpoison(p, class_bytes(k));
      c.bytes -= class_bytes(k);
      c.large_bytes -= large_share(k);
    } else if (posix_memalign(&p, kStorageAlignment, static_cast<size_t>(class_bytes(k))) != 0) {
      return nullptr;
    }
  } else if (posix_memalign(&p, kStorageAlignment, static_cast<size_t>(request)) != 0) {
    return nullptr;
  }
  if (p != nullptr && zeroed) std::memset(p, 0, static_cast<size_t>(request));
  return p;
}

void give_block(void* p, uint64_t request) noexcept {
  const size_t k = block_class(request);
  BlockCache& c = tls_blocks;
  if (k >= kBlockClasses || c.state == CacheState::Gone || c.count[k] >= class_capacity(k) ||
      c.bytes + class_bytes(k) > kAlignedBlockCacheBytes || c.large_bytes + large_share(k) > kLargeBlockBytes) {
    std::free(p);
    return;
  }
  if (c.state == CacheState::Unused) {
    static thread_local CacheReaper reaper;
    (void)reaper;
    c.state = CacheState::Live;
  }
  c.slot[kClassStart[k] + c.count[k]++] = p;
  c.bytes += class_bytes(k);
  c.large_bytes += large_share(k);
  poison(p, class_bytes(k));
}

// Small blocks of one size (buffers' shared records, views' keep-alive counts), kept by the
// thread that releases them for its next: a run makes and lets go of dozens of each. Every
// block comes from operator new, so one released on another thread serves that thread as well.
// Constant-initialised and trivially destructible, as BlockCache is.
constexpr uint32_t kSmallBlockSlots = 64;
struct SmallBlocks {
  void* slot[kSmallBlockSlots];
  uint32_t count;
  size_t bytes;  // of every block kept; 0 until the first
  CacheState state;
};
thread_local constinit SmallBlocks tls_records{};
thread_local constinit SmallBlocks tls_counts{};

void drain_small(SmallBlocks& c) noexcept {
  for (; c.count > 0; --c.count) {
    unpoison(c.slot[c.count - 1], c.bytes);
    ::operator delete(c.slot[c.count - 1]);
  }
  c.state = CacheState::Gone;
}

struct SmallReaper {
  ~SmallReaper() {
    drain_small(tls_records);
    drain_small(tls_counts);
  }
};

void* take_small(SmallBlocks& c, size_t bytes) {
  if (c.count > 0 && c.bytes == bytes) {
    void* p = c.slot[--c.count];
    unpoison(p, bytes);
    return p;
  }
  return ::operator new(bytes);
}

void give_small(SmallBlocks& c, void* p, size_t bytes) noexcept {
  if (c.state == CacheState::Gone || c.count >= kSmallBlockSlots || (c.bytes != 0 && c.bytes != bytes)) {
    ::operator delete(p);
    return;
  }
  if (c.state == CacheState::Unused) {
    static thread_local SmallReaper reaper;
    (void)reaper;
    c.state = CacheState::Live;
  }
  c.bytes = bytes;
  c.slot[c.count++] = p;
  poison(p, bytes);
}

// A record built in a kept block, and its release.
template <class R, class... A>
R* new_record(A&&... args) {
  void* p = take_small(tls_records, sizeof(R));
  try {
    return ::new (p) R(std::forward<A>(args)...);
  } catch (...) {
    give_small(tls_records, p, sizeof(R));
    throw;
  }
}
template <class R>
void delete_record(R* r) noexcept {
  r->~R();
  give_small(tls_records, r, sizeof(R));
}

// The allocator of keep-alive counts: their control blocks come from the kept blocks.
template <class T>
struct KeptCountAllocator {
  using value_type = T;
  KeptCountAllocator() = default;
  template <class U>
  KeptCountAllocator(const KeptCountAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(take_small(tls_counts, sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    give_small(tls_counts, p, sizeof(T));
  }
  template <class U>
  bool operator==(const KeptCountAllocator<U>&) const noexcept {
    return true;
  }
};

// A zero-byte request still gets its own block so the release is uniform.
uint64_t block_request(uint64_t len) { return len == 0 ? 1 : len; }

}  // namespace

uint64_t Storage::cached_block_bytes() { return tls_blocks.bytes; }

Storage Storage::allocate_aligned(uint64_t len) { return allocate_block(len, true); }

Storage Storage::allocate_aligned_unfilled(uint64_t len) { return allocate_block(len, false); }

Storage Storage::allocate_block(uint64_t len, bool zeroed) {
  if (len > kMaxAlignedSize) throw npu::Panic("invalid size for a 4096-aligned allocation: " + std::to_string(len));
  void* p = take_block(block_request(len), zeroed);
  if (p == nullptr) throw npu_utils::OutOfMemory(npu_utils::out_of_memory_text("allocating " + std::to_string(len) + " bytes"));
  Storage s;
  s.data_ = static_cast<uint8_t*>(p);
  s.len_ = len;
  s.kind_ = ReleaseKind::Aligned;
  return s;
}

Storage::Storage(Storage&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      kind_(std::exchange(o.kind_, ReleaseKind::Nothing)),
      custom_(std::move(o.custom_)),
      vec_(std::move(o.vec_)),
      owner_(std::move(o.owner_)) {}

Storage& Storage::operator=(Storage&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    kind_ = std::exchange(o.kind_, ReleaseKind::Nothing);
    custom_ = std::move(o.custom_);
    vec_ = std::move(o.vec_);
    owner_ = std::move(o.owner_);
  }
  return *this;
}

Storage::~Storage() { release(); }

void Storage::release() noexcept {
  switch (kind_) {
    case ReleaseKind::Aligned:
      if (data_ != nullptr) give_block(data_, block_request(len_));
      break;
    case ReleaseKind::Custom:
      if (data_ != nullptr && custom_) custom_(data_, len_);
      break;
    case ReleaseKind::VecU8:
    case ReleaseKind::VecU16:
    case ReleaseKind::VecU32:
    case ReleaseKind::VecU64:
      vec_.reset();
      break;
    case ReleaseKind::Owner:
      owner_.reset();
      break;
    case ReleaseKind::Nothing:
      break;
  }
  data_ = nullptr;
  len_ = 0;
  kind_ = ReleaseKind::Nothing;
  custom_ = nullptr;
}

Storage Storage::duplicate() const {
  Storage s = allocate_aligned(len_);
  if (len_ > 0) std::memcpy(s.data_, data_, len_);
  return s;
}

Buffer Storage::from_vec_u8(std::vector<uint8_t> v) { return from_vec(std::move(v)); }
Buffer Storage::from_vec_u16(std::vector<uint16_t> v) { return from_vec(std::move(v)); }
Buffer Storage::from_vec_u32(std::vector<uint32_t> v) { return from_vec(std::move(v)); }
Buffer Storage::from_vec_u64(std::vector<uint64_t> v) { return from_vec(std::move(v)); }

Buffer Storage::filled_i32(uint64_t count, int32_t value) { return from_vec(std::vector<int32_t>(count, value)); }
Buffer Storage::filled_f32(uint64_t count, float value) { return from_vec(std::vector<float>(count, value)); }

namespace {
template <class T, class F>
Buffer narrowed(std::span<const int32_t> values, F&& f) {
  std::vector<T> out;
  out.reserve(values.size());
  for (int32_t v : values) out.push_back(f(v));
  return Storage::from_vec(std::move(out));
}
}  // namespace

Buffer Storage::from_i32_as_i16(std::span<const int32_t> values) {
  return narrowed<uint16_t>(values, [](int32_t v) { return static_cast<uint16_t>(v); });
}
Buffer Storage::from_i32_as_u8(std::span<const int32_t> values) {
  return narrowed<uint8_t>(values, [](int32_t v) { return static_cast<uint8_t>(v); });
}
Buffer Storage::from_i32_as_bool(std::span<const int32_t> values) {
  return narrowed<uint8_t>(values, [](int32_t v) { return static_cast<uint8_t>(v != 0); });
}

void Storage::replace_with_empty(Buffer& b) { b = Buffer(); }

// ---- Buffer ----

// The empty storage shared by every buffer without data; it lives forever and its counts are
// never touched (see retain), so they never reach zero.
Buffer::Record* Buffer::empty_record() noexcept {
  static Record* r = [] {
    auto* rec = new Record(Storage::empty());
    rec->strong.store(uint64_t{1} << 62, std::memory_order_relaxed);
    rec->total.store(uint64_t{1} << 62, std::memory_order_relaxed);
    return rec;
  }();
  return r;
}

Buffer::Buffer() : len_(0), rec_(empty_record()) {}

Buffer::Buffer(uint64_t len, Storage s) : len_(len), rec_(new_record<Record>(std::move(s))) {}

// The shared empty record lives forever: its counts are never touched, which spares every moved-
// from or empty buffer two atomic operations on one cache line that all threads share.
void Buffer::retain(Record* r) noexcept {
  if (r == empty_record()) return;
  r->strong.fetch_add(1, std::memory_order_relaxed);
  r->total.fetch_add(1, std::memory_order_relaxed);
}

// The release pairs with the acquire in make_unique(): reads by former holders happen before
// the remaining holder writes in place.
void Buffer::drop(Record* r) noexcept {
  if (r == nullptr || r == empty_record()) return;
  r->strong.fetch_sub(1, std::memory_order_acq_rel);
  release_ref(r);
}

void Buffer::release_ref(Record* r) noexcept {
  if (r->total.fetch_sub(1, std::memory_order_acq_rel) == 1) delete_record(r);
}

Buffer::Buffer(const Buffer& o) noexcept : len_(o.len_), rec_(o.rec_) { retain(rec_); }

// A moved-from buffer is left empty, so it stays usable.
Buffer::Buffer(Buffer&& o) noexcept : len_(std::exchange(o.len_, 0)), rec_(std::exchange(o.rec_, empty_record())) {}

Buffer& Buffer::operator=(const Buffer& o) noexcept {
  if (this != &o) {
    retain(o.rec_);
    drop(rec_);
    rec_ = o.rec_;
    len_ = o.len_;
  }
  return *this;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    std::swap(len_, o.len_);
    std::swap(rec_, o.rec_);
  }
  return *this;
}

Buffer::~Buffer() { drop(rec_); }

Buffer Buffer::allocate(uint64_t size) { return Buffer(size, Storage::allocate_aligned(size)); }

Buffer Buffer::allocate_unfilled(uint64_t size) { return Buffer(size, Storage::allocate_aligned_unfilled(size)); }

std::optional<Buffer> Buffer::try_allocate_unfilled(uint64_t size) {
  try {
    return allocate_unfilled(size);
  } catch (const npu::Error&) {
    return std::nullopt;
  }
}

Buffer Buffer::from_raw_parts(uint8_t* data, uint64_t len, ReleaseFn free_fn) {
  return Buffer(len, Storage::from_raw_parts(data, len, std::move(free_fn)));
}

Buffer Buffer::from_owner(const uint8_t* data, uint64_t len, std::shared_ptr<const void> owner) {
  return Buffer(len, Storage::from_owner(data, len, std::move(owner)));
}

Buffer Buffer::pack_int4(std::span<const int8_t> values) {
  std::vector<uint8_t> bytes;
  bytes.reserve((values.size() + 1) / 2);
  for (size_t i = 0; i < values.size(); i += 2)
    bytes.push_back(pack_int4_pair(values[i], i + 1 < values.size() ? values[i + 1] : int8_t{0}));
  return Storage::from_vec_u8(std::move(bytes));
}

Buffer Buffer::pack_int4(std::span<const npu_alu::i4> values) {
  static_assert(sizeof(npu_alu::i4) == 1);
  return pack_int4(std::span<const int8_t>(reinterpret_cast<const int8_t*>(values.data()), values.size()));
}

Buffer Buffer::pack_int4_filled(uint64_t count, int8_t value) {
  std::vector<uint8_t> bytes(count / 2, pack_int4_pair(value, value));
  if (count % 2) bytes.push_back(pack_int4_pair(value, 0));
  return Storage::from_vec_u8(std::move(bytes));
}

std::span<const uint8_t> Buffer::as_bytes() const {
  npu::check_invariant(len_ <= rec_->storage.len(), "self.len <= self.storage.len");
  return {rec_->storage.data(), static_cast<size_t>(len_)};
}

std::span<uint8_t> Buffer::as_bytes_mut() {
  Storage& s = make_unique();
  npu::check_invariant(len_ <= s.len(), "self.len <= self.storage.len");
  return {s.data(), static_cast<size_t>(len_)};
}

Storage& Buffer::make_unique() {
  // The acquire pairs with the release in drop(): reads by former holders happen before our writes.
  if (rec_->strong.load(std::memory_order_acquire) == 1 && rec_->storage.kind_ != ReleaseKind::Owner)
    return rec_->storage;
  Record* fresh = new_record<Record>(rec_->storage.duplicate());
  drop(rec_);
  rec_ = fresh;
  return rec_->storage;
}

std::vector<uint8_t> Buffer::into_vec() && {
  npu::check_invariant(len_ <= rec_->storage.len(), "self.len <= self.storage.len");
  std::vector<uint8_t> out;
  uint64_t expected = 1;
  // Only the last buffer, with no view left, may hand its vector over.
  if (rec_->strong.compare_exchange_strong(expected, 0, std::memory_order_acquire) &&
      rec_->total.load(std::memory_order_acquire) == 1) {
    Record* r = std::exchange(rec_, nullptr);
    Storage& s = r->storage;
    if (s.kind_ == ReleaseKind::VecU8 && s.vec_ && s.vec_->element_type() == typeid(uint8_t)) {
      out = std::move(static_cast<Storage::VecHolderT<uint8_t>*>(s.vec_.get())->v);
      out.resize(len_);
    } else {
      out.assign(s.data(), s.data() + len_);
    }
    delete_record(r);
  } else if (expected == 1) {
    // Views still read the storage: copy, and let the last view release it.
    out.assign(rec_->storage.data(), rec_->storage.data() + len_);
    release_ref(std::exchange(rec_, nullptr));
  } else {
    out.assign(rec_->storage.data(), rec_->storage.data() + len_);
    drop(std::exchange(rec_, nullptr));
  }
  len_ = 0;
  rec_ = empty_record();
  return out;
}

std::vector<npu_alu::i4> Buffer::collect_elements() const {
  auto bytes = as_bytes();
  std::vector<npu_alu::i4> out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    auto [lo, hi] = unpack_int4_byte(b);
    out.push_back(lo);
    out.push_back(hi);
  }
  return out;
}

std::shared_ptr<const void> Buffer::keep_alive() const {
  rec_->total.fetch_add(1, std::memory_order_relaxed);
  Record* r = rec_;
  return std::shared_ptr<const void>(static_cast<const void*>(r->storage.data()), [r](const void*) { release_ref(r); },
                                     KeptCountAllocator<char>());
}

npu_utils::NdArray<int32_t> Buffer::to_array_i32(const StrideLayout& layout, uint64_t offset) const {
  return view<int32_t>(layout, offset).to_owned();
}

void Buffer::check_range(uint64_t offset, uint64_t required, uint64_t width) const {
  const uint64_t needed = npu_utils::panic_checked::mul(npu_utils::panic_checked::add(offset, required), width);
  npu::check_invariant(len_ <= rec_->storage.len(), "self.len <= self.storage.len");
  if (needed > len_) throw npu::Error("shape range exceeds the buffer");
}

void Buffer::check_bools(const npu_utils::NdShape& dims, const npu_utils::NdStrides& strides, uint64_t offset) const {
  npu_utils::NdView<const uint8_t> bytes(rec_->storage.data() + offset, dims, strides);
  bytes.for_each([](const uint8_t& b) {
    if (b > 1) throw npu::Error("invalid bool value " + std::to_string(b));
  });
}

bool operator==(const Buffer& a, const Buffer& b) {
  if (a.len_ != b.len_) return false;
  // One record or one run of bytes under both: the same bytes, without reading them (a planned run
  // checks its sub-models' and constants' bytes against its plan's copies at every step).
  if (a.rec_ == b.rec_) return true;
  auto x = a.as_bytes();
  auto y = b.as_bytes();
  return x.empty() || x.data() == y.data() || std::memcmp(x.data(), y.data(), x.size()) == 0;
}

std::string Buffer::debug_text() const {
  std::string out;
  auto bytes = as_bytes();
  for (size_t i = 0; i < bytes.size(); i += 20) {
    out += '[';
    for (size_t j = i; j < std::min(bytes.size(), i + 20); ++j) {
      if (j > i) out += ", ";
      out += std::to_string(bytes[j]);
    }
    out += "]\n";
  }
  return out;
}

void Buffer::serialize(npu_utils::compact::Writer& w) const {
  auto bytes = as_bytes();
  w.put_u64(bytes.size());
  w.put_bytes(bytes.data(), bytes.size());
}

void Buffer::serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(npu_utils::panic_checked::add(uint64_t{8}, len_)); }

Buffer Buffer::deserialize(npu_utils::compact::Reader& r) {
  const size_t n = r.read_count(1);
  const uint8_t* p = r.take(n);
  return from_slice<uint8_t>(std::span<const uint8_t>(p, n));
}

#define NPU_BUFFER_INSTANTIATE_FROM_VEC(T) template Buffer Storage::from_vec<T>(std::vector<T>);
NPU_BUFFER_VEC_TYPES(NPU_BUFFER_INSTANTIATE_FROM_VEC)
#undef NPU_BUFFER_INSTANTIATE_FROM_VEC

}  // namespace npu_ir_common
