// The strided array facility: slicing, broadcasting, lock-step walks, pad, stepped slice, hand-over.
#include "npu_utils/ndarray.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "npu_utils/broadcast_walk.h"
#include "npu_utils/testing.h"

using namespace npu_utils;

namespace {

// Each element holds its own row-major position, so expected values in the tests below can be read
// as flat indices: in shape {2, 3, 4, 5} the element at {i, j, k, l} is 60i + 20j + 5k + l.
NdArray<int> iota_array(NdShape shape) {
  std::vector<int> v(nd_volume(shape));
  std::iota(v.begin(), v.end(), 0);
  // The shape may be moved only here, after nd_volume has read it to size the vector.
  return NdArray<int>::from_vec(std::move(shape), std::move(v));
}

// Since the array's values are its indices, the returned list is the sequence of positions the
// range selects, in walking order. A refused range panics out of this call, which the precondition
// test relies on.
std::vector<int> visited(const SliceRange& r, uint64_t extent) {
  auto a = iota_array({extent});
  return std::as_const(a).view().slice_axis(0, r).to_vec();
}

// Names npu::Panic as the type to catch, where the padding errors further down use error_of with
// its default type.
std::string panic_text(const std::function<void()>& f) { return npu_utils::testing::error_of<npu::Panic>(f); }

}  // namespace

// Start and end select a half-open stretch first, with negative bounds counted from the axis end;
// the step then walks inside it. A negative step starts at the stretch's last element, so {0, 5,
// -2} on extent 5 gives 4, 2, 0, and start stays the lower bound. On extent 5, a start of -2
// resolves to 3 and yields 3, 4.
TEST(NdView, RangeResolution) {
  // A step longer than the stretch still yields its first element ({2, 3, 5} gives 2). A start at
  // or past the end yields nothing rather than a panic, as {4, 2, 3} shows.
  struct Case {
    SliceRange r;
    uint64_t extent;
    std::vector<int> want;
  } cases[] = {
      {{0, 5, -2}, 5, {4, 2, 0}},
      {{0, 5, -1}, 5, {4, 3, 2, 1, 0}},
      {{1, std::nullopt, 2}, 6, {1, 3, 5}},
      {{-2, std::nullopt, 1}, 5, {3, 4}},
      {{2, 3, 5}, 10, {2}},
      {{3, 3, 2}, 10, {}},
      {{4, 2, 3}, 10, {}},
      {{0, -1, 1}, 4, {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(visited(c.r, c.extent), c.want) << c.r.start;
}

TEST(NdView, RangePreconditionsPanic) {
  EXPECT_EQ(panic_text([] { visited({8, 13, 1}, 10); }), "assertion failed: end <= axis_len");
  // Both bounds lie past the axis here and the text names the start, so the start's failure is the
  // one reported; the case above has a valid start (8) and so reaches the end's check.
  EXPECT_EQ(panic_text([] { visited({11, 13, 1}, 10); }), "assertion failed: start <= axis_len");
  EXPECT_EQ(panic_text([] { visited({0, 3, 0}, 10); }), "assertion failed: step != 0");
  // -11 on extent 10 resolves to -1, still below zero, so counting from the end does not wrap a
  // second time.
  EXPECT_THROW(visited({-11, std::nullopt, 1}, 10), npu::Panic);
}

TEST(NdView, NegativeStridesPermuteAndIndex) {
  auto a = iota_array({2, 3});
  auto v = a.view().slice({SliceRange{0, std::nullopt, -1}, SliceRange{0, std::nullopt, -1}});
  EXPECT_EQ(v.to_vec(), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  // With both axes reversed, {0, 1} reads source element {1, 1}, which is 1 * 3 + 1 = 4.
  EXPECT_EQ((v[{0, 1}]), 4);
  EXPECT_EQ(a.view().permuted({1, 0}).to_vec(), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_THROW((a.view().at({2, 0})), npu::Panic);
}

// A view permuted in its own lists (a temporary) and a copy permuted from a kept view agree, at
// ranks within and past the inline room, and reject the same lists with the same texts.
TEST(NdView, PermutedTemporaryMatchesCopyAndChecksTheList) {
  auto small = iota_array({2, 3, 4});
  const auto kept = small.view();
  const std::vector<size_t> perm{2, 0, 1};
  const auto moved = small.view().permuted(perm);
  EXPECT_EQ(moved.shape(), kept.permuted(perm).shape());
  EXPECT_EQ(moved.strides(), kept.permuted(perm).strides());
  EXPECT_EQ(moved.to_vec(), kept.permuted(perm).to_vec());
  // The parentheses matter: they give nine axes of extent 1. Braces would make the two-axis shape
  // 9 x 1, and the nine-entry list would then fail the length check.
  NdArray<int> wide(NdShape(9, 1), 7);
  std::vector<size_t> reversed(9);
  for (size_t i = 0; i < 9; ++i) reversed[i] = 8 - i;
  EXPECT_EQ(wide.view().permuted(reversed).strides(), std::as_const(wide).view().permuted(reversed).strides());
  EXPECT_EQ(panic_text([&] { small.view().permuted({0, 1}); }), "assertion failed: perm.len() == ndim");
  // Right length and every entry in range, but axis 0 is named twice; the next case instead names
  // axis 3, where rank 3 allows only 0 to 2.
  EXPECT_EQ(panic_text([&] { small.view().permuted({0, 0, 1}); }), "assertion failed: valid permutation");
  EXPECT_EQ(panic_text([&] { kept.permuted({0, 3, 1}); }), "assertion failed: valid permutation");
}

TEST(NdView, BroadcastAssignAndLockStep) {
  NdArray<int> dst({2, 3}, 0);
  auto row = NdArray<int>::from_vec({3}, {1, 2, 3});
  dst.view().assign(std::as_const(row).view());
  EXPECT_EQ(std::as_const(dst).view().to_vec(), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  auto col = NdArray<int>::from_vec({2, 1}, {10, 20});
  // The target is columns 1 and 2 only, so the one-wide column is stretched over two places in
  // each row and column 0 keeps the 1 written before.
  dst.view().slice({SliceRange{0, 2, 1}, SliceRange{1, 3, 1}}).assign(std::as_const(col).view());
  EXPECT_EQ(std::as_const(dst).view().to_vec(), (std::vector<int>{1, 10, 10, 1, 20, 20}));
  // Shapes are matched from the last axis: 2 against 3 is neither equal nor 1, so it cannot be
  // stretched, even though 2 equals the first extent.
  auto bad = NdArray<int>::from_vec({2}, {1, 2});
  EXPECT_EQ(panic_text([&] { dst.view().assign(std::as_const(bad).view()); }),
            "could not broadcast array from shape: [2] to: [2, 3]");

  // Lock step over a reversed and a transposed view.
  auto a = iota_array({2, 2});
  std::vector<std::pair<int, int>> pairs;
  // The reversed view yields 1, 0, 3, 2 and the transposed one 0, 2, 1, 3. Pairing is by logical
  // index, not by place in memory.
  nd_zip(a.view().slice_axis(1, {0, std::nullopt, -1}), a.view().permuted({1, 0}),
         [&](int x, int y) { pairs.emplace_back(x, y); });
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{1, 0}, {0, 2}, {3, 1}, {2, 3}}));
}

TEST(NdView, LockStepOverThreeViewsWithBroadcast) {
  auto a = iota_array({2, 3});
  auto row = NdArray<int>::from_vec({3}, {10, 20, 30});
  NdArray<int> out({2, 3}, 0);
  // The walk does not broadcast by itself: the row has to be stretched to {2, 3} first. The last
  // check of this test passes the same row unstretched and expects a panic.
  nd_zip_all([](int& o, const int& x, const int& y) { o = x + y; }, out.view(), std::as_const(a).view(),
             *std::as_const(row).view().broadcast_to({2, 3}));
  EXPECT_EQ(std::as_const(out).view().to_vec(), (std::vector<int>{10, 21, 32, 13, 24, 35}));
  int calls = 0;
  const NdArray<int> empty({2, 0}, 1);
  nd_zip_all([&](const int&) { ++calls; }, empty.view());
  EXPECT_EQ(calls, 0);
  auto scalar = NdArray<int>::from_vec({}, {4});
  // The counter is still 0 from the empty walk, and adding the value rather than 1 makes 4 mean
  // that the single element was visited exactly once.
  nd_zip_all([&](const int& v) { calls += v; }, std::as_const(scalar).view());
  EXPECT_EQ(calls, 4);
  EXPECT_THROW(nd_zip_all([](int&, const int&) {}, out.view(), std::as_const(row).view()), npu::Panic);
}

TEST(ArrayIntoVec, HandsOverOrCopiesInRowMajorOrder) {
  auto a = iota_array({2, 3});
  // Taken before the move, so that equal pointers afterwards prove the buffer itself was handed
  // over and not copied.
  const int* storage = a.storage().data();
  auto v = array_into_vec(std::move(a));
  EXPECT_EQ(v.data(), storage);
  EXPECT_EQ(v, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // Column-major 2 x 3 holding rows (1,2,3), (4,5,6).
  auto cm = NdArray<int>::from_parts({1, 4, 2, 5, 3, 6}, 0, {2, 3}, {1, 2});
  EXPECT_EQ(array_into_vec(std::move(cm)), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Stride -1 with the element of index 0 last in memory.
  auto rev = NdArray<int>::from_parts({3, 2, 1}, 2, {3}, {-1});
  EXPECT_EQ(array_into_vec(std::move(rev)), (std::vector<int>{1, 2, 3}));
  // Extent-1 axes with odd strides still hand over.
  auto ones = NdArray<int>::from_parts({7, 8}, 0, {1, 2, 1}, {99, 1, -5});
  const int* p = ones.storage().data();
  EXPECT_EQ(array_into_vec(std::move(ones)).data(), p);
  EXPECT_EQ(array_into_vec(NdArray<int>::from_vec({}, {42})), std::vector<int>{42});
  EXPECT_TRUE(array_into_vec(NdArray<int>({0, 3}, 1)).empty());
}

// Positive amounts add fill, negative ones crop, and the length is extent + low + high. A crop may
// go past the input into the other side's fill: two elements with (5, -3) give 4 places, the crop
// removing both elements and one of the five leading fills.
TEST(PadArray, Cases) {
  struct Case {
    std::vector<int> in;
    std::pair<int64_t, int64_t> pad;
    std::vector<int> want;
  } cases[] = {
      {{1, 2}, {1, 1}, {9, 1, 2, 9}},
      {{0, 1, 2, 3, 4}, {-1, -2}, {1, 2}},
      {{0, 1, 2}, {-1, 2}, {1, 2, 9, 9}},
      {{0, 1}, {-3, 2}, {9}},
      {{0, 1}, {5, -3}, {9, 9, 9, 9}},
      {{0, 1, 2}, {-1, -1}, {1}},
      {{}, {1, 1}, {9, 9}},
  };
  for (const auto& c : cases) {
    auto a = NdArray<int>::from_vec({c.in.size()}, c.in);
    auto out = pad_array(std::as_const(a).view(), {c.pad}, 9);
    EXPECT_EQ(array_into_vec(std::move(out)), c.want) << c.pad.first << "," << c.pad.second;
  }
}

TEST(PadArray, Errors) {
  auto a = iota_array({1, 2, 3, 4});
  auto err = [&](std::vector<std::pair<int64_t, int64_t>> p) {
    return npu_utils::testing::error_of([&] { pad_array(std::as_const(a).view(), p, 0); });
  };
  EXPECT_EQ(err({{0, 0}, {0, 0}, {0, 0}}),
            "the length of padding should be equal to the number of dimensions, 4, but was 3 ");
  // The third axis comes to 3 - 2 - 2 = -1, and the message shows the computed signed shape, not
  // the input's.
  EXPECT_EQ(err({{0, 0}, {0, 0}, {-2, -2}, {0, 0}}), "output shape ([1, 2, -1, 4]) should be positive");
  // Even with no padding at all, an output axis of extent 0 is refused.
  auto z = NdArray<int>({0, 3}, 0);
  EXPECT_THROW(pad_array(std::as_const(z).view(), {{0, 0}, {0, 0}}, 0), npu::Error);
}

TEST(PadArray, FourAxisLayoutsAgreeAndCropKeepsInnerBlock) {
  auto a = iota_array({2, 3, 4, 5});
  // The same logical data held in a permuted (column-major) memory order.
  std::vector<int> cm(120);
  // Strides 1, 2, 6, 24 are the running products of the extents 2, 3, 4, so the first axis varies
  // fastest in memory.
  auto cmv = NdView<int>(cm.data(), {2, 3, 4, 5}, {1, 2, 6, 24});
  cmv.assign(std::as_const(a).view());
  // The mix of signs gives extents 2 + 1, 3 - 1, 4 - 1 + 2 and 5 + 2 - 3, that is {3, 2, 5, 4}.
  std::vector<std::pair<int64_t, int64_t>> pads{{1, 0}, {0, -1}, {-1, 2}, {2, -3}};
  auto x = pad_array(std::as_const(a).view(), pads, -1);
  auto y = pad_array(NdView<const int>(cm.data(), {2, 3, 4, 5}, {1, 2, 6, 24}), pads, -1);
  EXPECT_EQ(x.shape(), (NdShape{3, 2, 5, 4}));
  EXPECT_EQ(array_into_vec(std::move(x)), array_into_vec(std::move(y)));
  // What stays is i = 1, j = 1, k = 1 and 2, l = 2: 60 + 20 + 5 + 2 = 87, and one step of k later
  // 92.
  auto inner = pad_array(std::as_const(a).view(), {{-1, 0}, {-1, -1}, {-1, -1}, {-2, -2}}, -1);
  EXPECT_EQ(array_into_vec(std::move(inner)), (std::vector<int>{87, 92}));
}

TEST(SteppedSlice, FastAndGeneralPathsAgree) {
  auto a = iota_array({2, 3, 4, 5});
  std::vector<SliceRange> r{{0, 2, 1}, {1, 3, 1}, {0, 4, 2}, {1, 4, 1}};
  // Asserted so that the comparison below cannot quietly become the general path against itself. A
  // step of 2 on the third axis still qualifies.
  ASSERT_TRUE(is_fast_4d_slice(r));
  auto fast = stepped_slice(std::as_const(a).view(), r);
  ASSERT_EQ(fast.shape(), (NdShape{2, 2, 2, 3}));
  for (uint64_t i = 0; i < 2; ++i)
    for (uint64_t j = 0; j < 2; ++j)
      for (uint64_t k = 0; k < 2; ++k)
        for (uint64_t l = 0; l < 3; ++l) EXPECT_EQ((fast[{i, j, k, l}]), (a[{i, 1 + j, 2 * k, 1 + l}]));
  // Same values in column-major memory take the general path.
  std::vector<int> cm(120);
  NdView<int>(cm.data(), {2, 3, 4, 5}, {1, 2, 6, 24}).assign(std::as_const(a).view());
  auto general = stepped_slice(NdView<const int>(cm.data(), {2, 3, 4, 5}, {1, 2, 6, 24}), r);
  // Both arrays are moved from here, so the element checks on the fast result have to come first.
  EXPECT_EQ(array_into_vec(std::move(general)), array_into_vec(std::move(fast)));

  // Fourth step 2 and negative steps go the general way and follow the resolution rule.
  std::vector<SliceRange> r2{{0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, -2}};
  EXPECT_FALSE(is_fast_4d_slice(r2));
  auto g = stepped_slice(std::as_const(a).view(), r2);
  EXPECT_EQ(g.shape(), (NdShape{2, 3, 4, 3}));
  // The step of -2 visits source positions 4, 2, 0 on the last axis, so output position 0 reads 4
  // and position 2 reads 0.
  EXPECT_EQ((g[{1, 2, 3, 0}]), (a[{1, 2, 3, 4}]));
  EXPECT_EQ((g[{1, 2, 3, 2}]), (a[{1, 2, 3, 0}]));
}

TEST(SteppedSlice, EdgeCases) {
  auto a = iota_array({2, 3, 4, 5});
  // Full ranges copy the input on both paths.
  std::vector<SliceRange> full{{0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}};
  EXPECT_EQ(array_into_vec(stepped_slice(std::as_const(a).view(), full)), std::as_const(a).view().to_vec());
  // An end past its axis is refused before copying, on both paths.
  std::vector<SliceRange> bad{{0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 6, 1}};
  EXPECT_EQ(panic_text([&] { stepped_slice(std::as_const(a).view(), bad); }), "assertion failed: end <= axis_len");
  auto v1 = iota_array({10});
  EXPECT_THROW(stepped_slice(std::as_const(v1).view(), {SliceRange{8, 13, 1}}), npu::Panic);
  // Empty ranges, zero-axis input, too few ranges.
  auto e = stepped_slice(std::as_const(a).view(), {{0, 2, 1}, {2, 2, 3}, {0, 4, 1}, {0, 5, 1}});
  EXPECT_EQ(e.shape(), (NdShape{2, 0, 4, 5}));
  EXPECT_EQ(e.size(), 0u);
  auto s = NdArray<int>::from_vec({}, {7});
  EXPECT_EQ(array_into_vec(stepped_slice(std::as_const(s).view(), std::span<const SliceRange>{})),
            std::vector<int>{7});
  // One range for four axes fails at the lookup of the second range; missing ranges are not taken
  // as full ones.
  EXPECT_EQ(panic_text([&] { stepped_slice(std::as_const(a).view(), {SliceRange{0, 2, 1}}); }),
            "index out of bounds: the len is 1 but the index is 1");
  auto z = NdArray<int>({0, 3}, 0);
  EXPECT_EQ(stepped_slice(std::as_const(z).view(), {{0, 0, 1}, {0, 3, 1}}).size(), 0u);
  // A view of no elements that holds no data, narrowed on its other axis past 0: no offset is
  // applied to its null data (what the sanitizers report).
  const NdView<const int> none(nullptr, {3, 0}, {0, 1});
  EXPECT_EQ(stepped_slice(none, {{1, 3, 1}, {0, 0, 1}}).shape(), (NdShape{2, 0}));
  // One element by a step past the axis, on the four-axis path (its walk stepped past INT64_MAX).
  const std::vector<SliceRange> one{{1, 2, 1}, {1, 3, std::numeric_limits<int64_t>::max()}, {0, 4, 3}, {2, 4, 1}};
  ASSERT_TRUE(is_fast_4d_slice(one));
  auto o = stepped_slice(std::as_const(a).view(), one);
  EXPECT_EQ(o.shape(), (NdShape{1, 1, 2, 2}));
  EXPECT_EQ(array_into_vec(std::move(o)), (std::vector<int>{a[{1, 1, 0, 2}], a[{1, 1, 0, 3}], a[{1, 1, 3, 2}], a[{1, 1, 3, 3}]}));
}

// The new axis gets stride 0, so every position along it reads the same memory. The source strides
// {3, 1} keep their order around it; a position equal to the rank appends the axis, and a length
// of 0 is accepted.
TEST(InsertBroadcastAxis, RepeatsWithoutCopying) {
  const auto a = iota_array({2, 3});
  struct Case {
    NdShape shape;
    uint64_t pos, len;
    NdShape want_shape;
    NdStrides want_strides;
  } cases[] = {
      {{2, 3}, 1, 4, {2, 4, 3}, {3, 0, 1}},
      {{2, 3}, 2, 5, {2, 3, 5}, {3, 1, 0}},
      {{2, 3}, 0, 0, {0, 2, 3}, {0, 3, 1}},
  };
  for (const Case& c : cases) {
    NdView<const int> v = a.view();
    insert_broadcast_axis(v, c.pos, c.len);
    EXPECT_EQ(v.shape(), c.want_shape);
    EXPECT_EQ(v.strides(), c.want_strides);
    EXPECT_EQ(v.data(), a.view().data());
  }
  NdView<const int> v = a.view();
  insert_broadcast_axis(v, 1, 4);
  for (uint64_t i = 0; i < 2; ++i)
    for (uint64_t j = 0; j < 4; ++j)
      for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(v.at({i, j, k}), (a[{i, k}]));

  // A 0-axis view holds one element; five positions of the new axis all read it.
  NdArray<int> one = NdArray<int>::from_vec({}, {42});
  NdView<const int> s = std::as_const(one).view();
  insert_broadcast_axis(s, 0, 5);
  EXPECT_EQ(s.to_vec(), (std::vector<int>(5, 42)));
}

TEST(InsertBroadcastAxis, RefusesNegativeStridesBeforeThePosition) {
  const auto a = iota_array({2, 3});
  NdView<const int> reversed = a.view().slice_axis(1, SliceRange{0, std::nullopt, -1});
  // A copy of the lists as they were, to show that a refused insertion leaves the view unchanged.
  const NdView<const int> before = reversed;
  // Position 9 is out of range too, yet the text is the conversion's: the stride of -1 is refused
  // before the position is looked at.
  EXPECT_EQ(panic_text([&] { insert_broadcast_axis(reversed, 9, 1); }), "out of range integral type conversion attempted");
  EXPECT_EQ(reversed.shape(), before.shape());
  EXPECT_EQ(reversed.strides(), before.strides());
  NdView<const int> v = a.view();
  EXPECT_EQ(panic_text([&] { insert_broadcast_axis(v, 3, 1); }), "insertion index (is 3) should be <= len (is 2)");
  EXPECT_EQ(v.ndim(), 2u);
}

// The one broadcast walk: rows of the last axis in row-major order, one run when both operands
// are row-major, and a false answer stops it.
TEST(BroadcastWalk, RowsDenseRunsAndStop) {
  using npu_utils::BroadcastRun;
  using npu_utils::for_each_broadcast_run;
  std::vector<BroadcastRun> runs;
  // Returns nothing, so the walk runs to its end; only a callback that answers false stops it.
  const auto record = [&](const BroadcastRun& r) { runs.push_back(r); };
  // [2, 3]: lhs row-major, rhs a broadcast row ([1, 3] → strides 0, 1).
  EXPECT_TRUE(for_each_broadcast_run({2, 3}, {3, 1}, {0, 1}, record));
  ASSERT_EQ(runs.size(), 2u);
  // The second row starts at offset 3 in the left operand and again at 0 in the right one, whose
  // first stride is 0. Output offsets go on counting densely, so this run writes from 3.
  EXPECT_EQ((std::vector<std::int64_t>{runs[1].a, runs[1].b, runs[1].sa, runs[1].sb}),
            (std::vector<std::int64_t>{3, 0, 1, 1}));
  EXPECT_EQ(runs[1].out, 3u);
  runs.clear();
  EXPECT_TRUE(for_each_broadcast_run({2, 3}, {3, 1}, {3, 1}, record));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].n, 6u);
  runs.clear();
  EXPECT_TRUE(for_each_broadcast_run({0, 3}, {3, 1}, {0, 1}, record));
  EXPECT_TRUE(runs.empty());
  // With no axes there is still one element, hence one run; a zero extent, just above, gives none,
  // and both count as a completed walk.
  EXPECT_TRUE(for_each_broadcast_run({}, {}, {}, record));
  EXPECT_EQ(runs.size(), 1u);
  // Column broadcast over [3, 2], stopped after the second row.
  int seen = 0;
  // The right operand's strides {1, 0} make its offset equal the row number, which is what seen
  // holds on entry. The second call raises seen to 2 and answers false, so the third row is never
  // reached.
  EXPECT_FALSE(for_each_broadcast_run({3, 2}, {2, 1}, {1, 0}, [&](const BroadcastRun& r) {
    EXPECT_EQ(r.b, seen);
    return ++seen < 2;
  }));
  EXPECT_EQ(seen, 2);
}
