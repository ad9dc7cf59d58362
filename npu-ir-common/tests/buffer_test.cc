// Buffer and storage: sharing, copy on write, adoption, release, 4-bit packing and typed views.
#include "npu_ir_common/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "npu_ir_common/strided_layout.h"
#include "npu_utils/compact.h"
#include "npu_utils/testing.h"

#if defined(__SANITIZE_ADDRESS__)
#define NPU_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NPU_TEST_LSAN 1
#endif
#endif
#ifdef NPU_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace npu_ir_common;
using npu_alu::i4;

// The sanitizers' allocators stop the process on a request beyond their limit; told to return
// null instead, as the system's allocator does, they let this program check that such a request
// is an error. Exported: g++ links the runtime as a shared library, which looks the hook up.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

struct Layout {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> strides;
};

bool aligned(const Buffer& b) { return reinterpret_cast<uintptr_t>(b.storage().data()) % 4096 == 0; }

using npu_utils::testing::error_of;

}  // namespace

TEST(Buffer, EmptyAndAllocate) {
  Buffer e;
  EXPECT_EQ(e.len(), 0u);
  EXPECT_TRUE(e.as_bytes().empty());
  EXPECT_EQ(e.debug_text(), "");
  EXPECT_EQ(e, Buffer());
  EXPECT_TRUE(std::move(e).into_vec().empty());

  Buffer z = Buffer::allocate(0);
  EXPECT_EQ(z.len(), 0u);
  EXPECT_EQ(z.storage().release_kind(), ReleaseKind::Aligned);

  // New storage is page-aligned and zero-filled, never stale heap bytes.
  Buffer a = Buffer::allocate(10000);
  EXPECT_TRUE(aligned(a));
  for (uint8_t b : a.as_bytes()) ASSERT_EQ(b, 0);
  EXPECT_THROW(Buffer::allocate(kMaxAlignedSize + 1), npu::Panic);
  // A request the system cannot satisfy is an error, not a crash.
  EXPECT_THROW(Buffer::allocate(kMaxAlignedSize), npu::Error);
}

TEST(Buffer, CopyOnWriteGivesWriterAnAlignedCopy) {
  std::vector<uint8_t> v{1, 2, 3};
  v.reserve(16);
  Buffer a = Storage::from_vec_u8(std::move(v));
  Buffer b = a;
  EXPECT_TRUE(a.shares_storage_with(b));
  EXPECT_EQ(a.share_count(), 2u);
  b.as_bytes_mut()[0] = 9;
  EXPECT_FALSE(a.shares_storage_with(b));
  EXPECT_EQ(a.as_bytes()[0], 1);
  EXPECT_EQ(b.as_bytes()[0], 9);
  EXPECT_TRUE(aligned(b));
  EXPECT_EQ(b.storage().release_kind(), ReleaseKind::Aligned);
  EXPECT_EQ(b.storage().len(), 16u);  // the whole storage is copied
  // The unique holder writes in place.
  const uint8_t* before = a.storage().data();
  a.as_bytes_mut()[1] = 7;
  EXPECT_EQ(a.storage().data(), before);
}

TEST(Buffer, CopyOnWriteUnderTwoThreads) {
  Buffer base = Buffer::allocate(4096);
  for (int round = 0; round < 200; ++round) {
    Buffer x = base, y = base;
    std::thread t1([&] { x.as_bytes_mut()[0] = 1; });
    std::thread t2([&] { y.as_bytes_mut()[0] = 2; });
    t1.join();
    t2.join();
    ASSERT_EQ(base.as_bytes()[0], 0);
    ASSERT_EQ(x.as_bytes()[0], 1);
    ASSERT_EQ(y.as_bytes()[0], 2);
    ASSERT_TRUE(aligned(x) && aligned(y));
  }
  EXPECT_EQ(base.share_count(), 1u);
}

TEST(Buffer, AdoptedVectorAndCallerMemory) {
  std::vector<uint32_t> v{1, 2, 3, 4, 5};
  v.reserve(8);
  const void* mem = v.data();
  Buffer b = Storage::from_vec_u32(std::move(v));
  EXPECT_EQ(b.len(), 20u);
  EXPECT_EQ(b.storage().len(), 32u);
  EXPECT_EQ(b.storage().data(), mem);
  EXPECT_EQ(b.as_slice<uint32_t>().size(), 5u);
  EXPECT_EQ(b.as_slice<uint32_t>()[4], 5u);

  int calls = 0;
  uint64_t seen_len = 0;
  std::vector<uint8_t> caller(6, 4);
  {
    Buffer c = Buffer::from_raw_parts(caller.data(), caller.size(), [&](uint8_t* p, uint64_t n) {
      ++calls;
      seen_len = n;
      EXPECT_EQ(p, caller.data());
    });
    Buffer d = c;
    EXPECT_EQ(d.as_bytes()[5], 4);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_len, 6u);
  {
    Buffer n = Buffer::from_raw_parts(nullptr, 0, [&](uint8_t*, uint64_t) { ++calls; });
  }
  EXPECT_EQ(calls, 1);
  // A null function pointer or an empty std::function is no release at all.
  {
    Buffer p = Buffer::from_raw_parts(caller.data(), caller.size(), static_cast<void (*)(uint8_t*, uint64_t)>(nullptr));
    Buffer f = Buffer::from_raw_parts(caller.data(), caller.size(), std::function<void(uint8_t*, uint64_t)>());
    EXPECT_EQ(f.as_bytes()[0], 4);
  }
}


// An owner's bytes: read where they lie, the owner kept alive by the last buffer (or view) and let
// go with it; a writer, even the one buffer that holds them, gets a copy and the owner's bytes stay.
TEST(Buffer, OwnersBytesAreCopiedBeforeAnyWrite) {
  auto owner = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  const std::weak_ptr<std::vector<uint8_t>> watched = owner;
  Buffer b = Buffer::from_owner(owner->data(), owner->size(), owner);
  const uint8_t* const lies = owner->data();
  owner.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(b.storage().data(), lies);
  EXPECT_EQ(b.storage().release_kind(), ReleaseKind::Owner);
  EXPECT_FALSE(b.storage().owns_memory());
  EXPECT_EQ(b.storage().owner().get(), static_cast<const void*>(watched.lock().get()));
  ASSERT_TRUE(b.held_alone());
  b.as_bytes_mut()[0] = 9;
  EXPECT_NE(b.storage().data(), lies);
  EXPECT_EQ(b.storage().release_kind(), ReleaseKind::Aligned);
  EXPECT_EQ(b.storage().owner(), nullptr);
  EXPECT_EQ((std::vector<uint8_t>(b.as_bytes().begin(), b.as_bytes().end())), (std::vector<uint8_t>{9, 2, 3, 4, 5}));
  EXPECT_TRUE(watched.expired());  // the copy let go of the owner
  // A view keeps the owner past its buffer.
  auto again = std::make_shared<std::vector<uint8_t>>(3, 7);
  const std::weak_ptr<std::vector<uint8_t>> second = again;
  std::optional<Buffer> held = Buffer::from_owner(again->data(), again->size(), again);
  again.reset();
  std::shared_ptr<const void> alive = held->keep_alive();
  held.reset();
  EXPECT_FALSE(second.expired());
  alive.reset();
  EXPECT_TRUE(second.expired());
}
TEST(Buffer, IntoVecReusesOnlyAnUnsharedByteVector) {
  std::vector<uint8_t> v(16, 5);
  v.reserve(64);
  const uint8_t* mem = v.data();
  Buffer b = Storage::from_vec_u8(std::move(v));
  auto out = std::move(b).into_vec();
  EXPECT_EQ(out.data(), mem);
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(out.capacity(), 64u);

  Buffer s = Storage::from_vec_u8(std::vector<uint8_t>(16, 3));
  Buffer other = s;
  auto copy = std::move(s).into_vec();
  EXPECT_NE(copy.data(), other.storage().data());
  EXPECT_EQ(other.as_bytes().size(), 16u);
  EXPECT_EQ(other.share_count(), 1u);

  Buffer al = Buffer::allocate(4096);
  EXPECT_EQ(std::move(al).into_vec().size(), 4096u);
}

TEST(Buffer, EqualityAndDebugText) {
  std::vector<uint8_t> v{1, 2};
  v.reserve(10);
  Buffer a = Storage::from_vec_u8(std::move(v));
  Buffer b = Buffer::from_slice<uint8_t>(std::vector<uint8_t>{1, 2});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Buffer::from_slice<uint8_t>(std::vector<uint8_t>{1, 3}));

  std::vector<uint8_t> bytes(45);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  std::string text = Buffer::from_slice<uint8_t>(bytes).debug_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.substr(text.rfind('[', text.size() - 2)), "[40, 41, 42, 43, 44]\n");
  EXPECT_EQ(text.substr(0, 8), "[0, 1, 2");
}

TEST(Buffer, Int4Packing) {
  Buffer p = Buffer::pack_int4(std::vector<int8_t>{1, -2, 3});
  EXPECT_EQ(std::vector<uint8_t>(p.as_bytes().begin(), p.as_bytes().end()), (std::vector<uint8_t>{0xE1, 0x03}));
  EXPECT_EQ(p.collect_elements(), (std::vector<i4>{i4(1), i4(-2), i4(3), i4(0)}));
  Buffer f = Buffer::pack_int4_filled(3, -8);
  EXPECT_EQ(std::vector<uint8_t>(f.as_bytes().begin(), f.as_bytes().end()), (std::vector<uint8_t>{0x88, 0x08}));
}

TEST(Buffer, TypedViewRangeChecks) {
  struct Case {
    Layout layout;
    uint64_t offset;
    uint64_t width;
    uint64_t len;
    bool ok;
  } cases[] = {
      {{{2, 3}, {}}, 0, 4, 24, true},
      {{{2, 3}, {}}, 0, 4, 23, false},
      {{{2, 3}, {}}, 1, 4, 28, true},
      {{{2, 3}, {}}, 1, 4, 24, false},
      {{{2, 3}, {4, 1}}, 1, 2, 16, true},
      {{{2, 3}, {4, 1}}, 1, 2, 15, false},
      {{{0, 3}, {}}, 0, 4, 0, true},
      {{{0, 3}, {}}, 3, 4, 8, false},
  };
  for (const auto& c : cases) {
    Buffer b = Buffer::allocate(c.len);
    std::string err = c.width == 4 ? error_of([&] { b.view<float>(c.layout, c.offset); })
                                   : error_of([&] { b.view<int16_t>(c.layout, c.offset); });
    EXPECT_EQ(err, c.ok ? npu_utils::testing::kNoError : "shape range exceeds the buffer") << c.len << " " << c.offset;
  }
}

TEST(Buffer, ToArrayI32CopiesTheViewInRowMajorOrder) {
  const Buffer b = Buffer::from_slice<int32_t>(std::vector<int32_t>{0, 1, 2, 3, 4, -5, 6});
  struct Case {
    StrideLayout layout;
    uint64_t offset;
    std::vector<uint64_t> dims;
    std::vector<int32_t> values;
  } cases[] = {
      {StrideLayout::contiguous({2, 3}), 1, {2, 3}, {1, 2, 3, 4, -5, 6}},
      {{{2, 2}, {1, 3}}, 0, {2, 2}, {0, 3, 1, 4}},
      {{{3}, {2}}, 2, {3}, {2, 4, 6}},
      {StrideLayout::contiguous({0, 4}), 7, {0, 4}, {}},
  };
  for (const Case& c : cases) {
    const npu_utils::NdArray<int32_t> a = b.to_array_i32(c.layout, c.offset);
    EXPECT_EQ(a.shape(), c.dims);
    EXPECT_EQ(a.view().to_vec(), c.values);
  }
  // The copy is owned: a later write to the buffer does not reach it.
  Buffer w = b;
  const npu_utils::NdArray<int32_t> before = w.to_array_i32(StrideLayout::contiguous({1}), 0);
  w.as_slice_mut<int32_t>()[0] = 9;
  EXPECT_EQ(before.view().to_vec(), std::vector<int32_t>{0});
  EXPECT_EQ(error_of([&] { b.to_array_i32(StrideLayout::contiguous({2, 3}), 2); }), "shape range exceeds the buffer");
}

TEST(Buffer, ViewsReadWriteAndKeepStorageAlive) {
  Buffer a = Buffer::from_slice<int32_t>(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6});
  Buffer shared = a;
  auto v = a.view<int32_t>(Layout{{2, 3}, {}}, 1);
  EXPECT_EQ((v[{1, 2}]), 6);
  auto m = a.view_mut<int32_t>(Layout{{2, 2}, {3, 1}}, 0);
  m.fill(-1);
  EXPECT_EQ(shared.as_slice<int32_t>()[0], 0);  // the other holder keeps the old bytes
  EXPECT_EQ((std::vector<int32_t>(a.as_slice<int32_t>().begin(), a.as_slice<int32_t>().end())),
            (std::vector<int32_t>{-1, -1, 2, -1, -1, 5, 6}));
  // A failed mutable view does not detach the storage.
  Buffer c = shared;
  EXPECT_THROW(c.view_mut<int32_t>(Layout{{8}, {}}, 0), npu::Error);
  EXPECT_TRUE(c.shares_storage_with(shared));
  // A view outlives the buffer it came from.
  npu_utils::NdView<const int32_t> kept;
  {
    Buffer tmp = Buffer::from_slice<int32_t>(std::vector<int32_t>{7, 8});
    kept = tmp.view<int32_t>(Layout{{2}, {}}, 0);
  }
  EXPECT_EQ(kept.to_vec(), (std::vector<int32_t>{7, 8}));
}

TEST(Buffer, ViewsAliasTheSoleOwnerAndBytesMustBeBools) {
  Buffer a = Buffer::from_slice<int32_t>(std::vector<int32_t>{1, 2});
  auto r = a.view<int32_t>(Layout{{2}, {}}, 0);
  auto w = a.view_mut<int32_t>(Layout{{2}, {}}, 0);  // a view is no second owner: no copy
  w.fill(5);
  EXPECT_EQ(r.to_vec(), (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(std::move(a).into_vec().size(), 8u);  // copied out, since views still read it
  EXPECT_EQ(r.to_vec(), (std::vector<int32_t>{5, 5}));

  Buffer b = Buffer::from_slice<uint8_t>(std::vector<uint8_t>{0, 1, 2});
  EXPECT_EQ(b.view<bool>(Layout{{2}, {}}, 0).to_vec(), (std::vector<bool>{false, true}));
  EXPECT_EQ(error_of([&] { b.view<bool>(Layout{{3}, {}}, 0); }), "invalid bool value 2");
  // Every route to a view checks the range and the bytes: a kept layout, one given up, the dense
  // views.
  const Layout three{{3}, {}};
  EXPECT_EQ(error_of([&] { b.view<bool>(three, 0); }), "invalid bool value 2");
  EXPECT_EQ(error_of([&] { b.view_mut<bool>(Layout{{3}, {}}, 0); }), "invalid bool value 2");
  EXPECT_EQ(error_of([&] { b.dense_view<bool>({3}); }), "invalid bool value 2");
  EXPECT_EQ(error_of([&] { b.dense_view_mut<bool>({3}); }), "invalid bool value 2");
  EXPECT_EQ(error_of([&] { b.dense_view<uint8_t>({2, 2}); }), "shape range exceeds the buffer");
  EXPECT_EQ(b.dense_view<uint8_t>({1, 3}).to_vec(), (std::vector<uint8_t>{0, 1, 2}));
}

TEST(Buffer, Int4View) {
  Buffer b = Buffer::from_slice<uint8_t>(std::vector<uint8_t>{0xE1, 0x32, 0x54});
  auto arr = b.view_int4(Layout{{5}, {}}, 1);
  EXPECT_EQ(std::as_const(arr).view().to_vec(), (std::vector<i4>{i4(-2), i4(2), i4(3), i4(4), i4(5)}));
  EXPECT_EQ(error_of([&] { b.view_int4(Layout{{6}, {}}, 1); }), "shape range exceeds the buffer");
}

TEST(Buffer, FromArrayTakesRowMajorOrder) {
  auto a = npu_utils::NdArray<uint8_t>::from_vec({2, 3}, {1, 2, 3, 4, 5, 6});
  a.permute_axes({1, 0});
  Buffer b = Storage::from_array(std::move(a));
  EXPECT_EQ(std::vector<uint8_t>(b.as_bytes().begin(), b.as_bytes().end()),
            (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
}

TEST(Buffer, CompactForm) {
  std::vector<uint8_t> v{1, 2, 3};
  v.reserve(32);
  Buffer b = Storage::from_vec_u8(std::move(v));
  auto bytes = npu_utils::compact::to_bytes(b);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));  // only len bytes
  EXPECT_EQ(npu_utils::compact::from_bytes<Buffer>(bytes), b);
  // A length beyond the input is refused before any allocation.
  std::vector<uint8_t> hostile{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1};
  EXPECT_THROW(npu_utils::compact::from_bytes<Buffer>(hostile), npu_utils::compact::DecodeError);
}

TEST(Buffer, ImporterTypedBuffers) {
  auto bytes = [](const Buffer& b) { return std::vector<uint8_t>(b.as_bytes().begin(), b.as_bytes().end()); };
  const int32_t wide[] = {65537, -1};
  EXPECT_EQ(bytes(Storage::from_i32_as_i16(wide)), (std::vector<uint8_t>{1, 0, 0xFF, 0xFF}));
  const int32_t bytes_in[] = {256, 257};
  EXPECT_EQ(bytes(Storage::from_i32_as_u8(bytes_in)), (std::vector<uint8_t>{0, 1}));
  const int32_t flags[] = {0, 5, -3};
  EXPECT_EQ(bytes(Storage::from_i32_as_bool(flags)), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(Storage::filled_f32(0, 1.5f).len(), 0u);
  EXPECT_EQ(Storage::filled_i32(2, -2).as_slice<int32_t>()[1], -2);
}

// Released aligned blocks are reused: the reused memory is zero-filled over the asked length
// (also past the length the block last had), aligned, and sized as asked.
TEST(Buffer, ReusedAlignedBlocksAreZeroedAndAligned) {
  struct Case {
    uint64_t first, second;
    uint64_t block;  // the bytes of the block the cache takes back; 0 when it takes none
  };
  // Whole pages up to 256 KiB, eighths of each doubling above, nothing past 1 MiB.
  const Case cases[] = {{0, 0, 4096},
                        {1, 300, 4096},
                        {300, 4096, 4096},
                        {5000, 8192, 8192},
                        {70000, 69633, 73728},
                        {256 << 10, (256 << 10) - 1, 256 << 10},
                        {(256 << 10) + 1, 288 << 10, 288 << 10},
                        {384 << 10, (352 << 10) + 1, 384 << 10},
                        {400000, (384 << 10) + 1, 416 << 10},
                        {(512 << 10) + 1, 576 << 10, 576 << 10},
                        {1 << 20, (1 << 20) - 5, 1 << 20},
                        {(1 << 20) + 1, (1 << 20) + 1, 0}};
  // Each on a thread of its own, so blocks other tests and cases left cached do not count.
  for (const Case& c : cases) {
    std::thread([&] {
      SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
      const uint8_t* first;
      uint64_t held;
      {
        Buffer a = Buffer::allocate(c.first);
        first = a.storage().data();
        std::memset(a.as_bytes_mut().data(), 0xA5, c.first);
        held = Storage::cached_block_bytes();
      }
      EXPECT_EQ(Storage::cached_block_bytes(), held + c.block);
      Buffer b = Buffer::allocate(c.second);
      EXPECT_EQ(Storage::cached_block_bytes(), held);
      if (c.block > 0) {
        EXPECT_EQ(b.storage().data(), first);
      }
      EXPECT_TRUE(aligned(b));
      EXPECT_EQ(b.len(), c.second);
      EXPECT_EQ(b.storage().len(), c.second);
      for (uint8_t x : b.as_bytes()) ASSERT_EQ(x, 0);
    }).join();
  }
}

// An unfilled buffer takes a released block as it is, of the length asked; the block goes back
// to the cache, and the next zero-filled buffer of its class gets it cleared.
TEST(Buffer, UnfilledBuffersShareTheBlockCache) {
  std::thread([] {
    const uint8_t* first;
    {
      Buffer a = Buffer::allocate(393216);
      first = a.storage().data();
    }
    Buffer u = Buffer::allocate_unfilled(380000);
    EXPECT_EQ(u.storage().data(), first);
    EXPECT_TRUE(aligned(u));
    EXPECT_EQ(u.len(), 380000u);
    EXPECT_EQ(u.storage().len(), 380000u);
    std::memset(u.as_bytes_mut().data(), 0x5A, u.len());
    u = Buffer();
    Buffer z = Buffer::allocate(393216);
    EXPECT_EQ(z.storage().data(), first);
    for (uint8_t x : z.as_bytes()) ASSERT_EQ(x, 0);
    EXPECT_EQ(Buffer::allocate_unfilled(0).len(), 0u);
  }).join();
}

// Large blocks take at most three quarters of the cache, whatever is released: the small blocks
// most operators ask for still find room.
TEST(Buffer, LargeBlocksLeaveRoomForSmallOnes) {
  std::thread([] {
    {
      std::vector<Buffer> large;
      for (uint64_t k = 1; k <= 16; ++k) large.push_back(Buffer::allocate((256 << 10) + k * (48 << 10)));
    }
    EXPECT_GT(Storage::cached_block_bytes(), 0u);
    EXPECT_LE(Storage::cached_block_bytes(), kAlignedBlockCacheBytes / 4 * 3);
    const uint64_t held = Storage::cached_block_bytes();
    { std::vector<Buffer> small; for (int i = 0; i < 64; ++i) small.push_back(Buffer::allocate(5000)); }
    EXPECT_EQ(Storage::cached_block_bytes(), held + 64 * 8192u);
  }).join();
}

// A block released on another thread goes to that thread's cache; the cache stays within its
// limit however much is released.
TEST(Buffer, AlignedBlockCacheAcrossThreadsAndCapped) {
  Buffer made = Buffer::allocate(3000);
  std::memset(made.as_bytes_mut().data(), 0xFF, 3000);
  const uint8_t* mem = made.storage().data();
  const uint64_t here = Storage::cached_block_bytes();
  std::thread([&] {
    const uint64_t there = Storage::cached_block_bytes();
    made = Buffer();
    EXPECT_EQ(Storage::cached_block_bytes(), there + 4096);
    Buffer again = Buffer::allocate(4000);
    EXPECT_EQ(again.storage().data(), mem);
    for (uint8_t x : again.as_bytes()) ASSERT_EQ(x, 0);

    std::vector<Buffer> many;
    for (uint64_t i = 0; i < 192; ++i) many.push_back(Buffer::allocate((i % 64 + 1) * 4096));
    many.clear();
    EXPECT_GT(Storage::cached_block_bytes(), 0u);
    EXPECT_LE(Storage::cached_block_bytes(), kAlignedBlockCacheBytes);
  }).join();
  EXPECT_EQ(Storage::cached_block_bytes(), here);
}

namespace {
// Holds a buffer until its thread ends, then reports what the thread's cache held after the
// release.
std::atomic<uint64_t> late_cached{~uint64_t{0}};
struct LateRelease {
  Buffer b;
  ~LateRelease() {
    b = Buffer();
    late_cached = Storage::cached_block_bytes();
  }
};
}  // namespace

// A storage released after its thread's cache was torn down is freed, not cached.
TEST(Buffer, AlignedBlockReleasedAfterTheThreadCacheEnds) {
  std::thread([] {
    thread_local LateRelease late;  // destroyed after the cache, which comes to life below
    late.b = Buffer::allocate(100);
    Buffer early = Buffer::allocate(100);
    early = Buffer();
    EXPECT_EQ(Storage::cached_block_bytes(), 4096u);
  }).join();
  EXPECT_EQ(late_cached.load(), 0u);
}

// The blocks a live thread keeps cached are reachable for the leak checker (the cache poisons
// them under AddressSanitizer, and LeakSanitizer does not look inside poisoned memory).
TEST(Buffer, CachedBlocksOfALiveThreadAreNotLeaks) {
#ifndef NPU_TEST_LSAN
  GTEST_SKIP() << "needs LeakSanitizer: build with -DNPU_SANITIZE=address,undefined";
#else
  std::mutex m;
  std::condition_variable cv;
  bool cached = false, checked = false;
  std::thread t([&] {
    {
      std::vector<Buffer> held;
      for (int i = 0; i < 3; ++i) held.push_back(Buffer::allocate(5000));
    }
    EXPECT_EQ(Storage::cached_block_bytes(), 3 * 8192u);
    std::unique_lock lock(m);
    cached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return checked; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return cached; });
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  {
    std::lock_guard lock(m);
    checked = true;
  }
  cv.notify_all();
  t.join();
#endif
}

namespace {
// Holds a view until its thread ends: its count and record go after the thread's kept blocks.
struct LateView {
  npu_utils::NdView<const int32_t> v;
  ~LateView() { late_cached = static_cast<uint64_t>(v.to_vec().at(1)); }
};
}  // namespace

// Buffers' records and views' counts are reused from blocks other buffers let go of, on this
// thread or another, and released ones after the thread's blocks are gone are freed: every
// reused record starts unshared, and views still read their own storage.
TEST(Buffer, RecordsAndViewCountsReusedAcrossThreads) {
  std::vector<Buffer> made;
  std::vector<npu_utils::NdView<const int32_t>> views;
  std::thread([&] {
    for (int32_t i = 0; i < 100; ++i) {
      made.push_back(Buffer::from_slice<int32_t>(std::vector<int32_t>{i, -i}));
      views.push_back(made.back().view<int32_t>(Layout{{2}, {}}, 0));
    }
    thread_local LateView late;
    late.v = Buffer::from_slice<int32_t>(std::vector<int32_t>{5, 6}).view<int32_t>(Layout{{2}, {}}, 0);
  }).join();
  EXPECT_EQ(late_cached.load(), 6u);
  made.clear();  // the views keep the storages
  for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(views[static_cast<size_t>(i)].to_vec(), (std::vector<int32_t>{i, -i}));
  views.clear();
  for (int32_t i = 0; i < 100; ++i) {
    Buffer b = Buffer::from_slice<int32_t>(std::vector<int32_t>{i});
    ASSERT_EQ(b.share_count(), 1u);
    Buffer c = b;
    const auto v = c.view<int32_t>(Layout{{1}, {}}, 0);
    ASSERT_EQ(b.share_count(), 2u);
    c.as_slice_mut<int32_t>()[0] = -1;  // copy on write: the view and b keep the old value
    ASSERT_EQ(v.to_vec(), std::vector<int32_t>{i});
    ASSERT_EQ(b.as_slice<int32_t>()[0], i);
    ASSERT_EQ(b.share_count(), 1u);
  }
}
