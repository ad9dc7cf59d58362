// The optional-value wrapper messages and the small choice messages: wire bytes and the one
// conversion of a wrapper.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "npu_ir/tu_ops/vantorin/choice_proxy.h"
#include "npu_utils/testing.h"

namespace {

namespace p = npu_ir::tu_ops::vantorin::proxy;
namespace pb = npu_utils::proto;
using npu_utils::ProxyError;
using npu_utils::testing::chain_of;
using Bytes = pb::Bytes;

template <class M>
Bytes bytes_of(const M& m) {
  return pb::encode_to_vec(m);
}

// On the wire a member's field number is its variant index plus one. Index 0 gives the tag byte
// 0x0a and index 1 gives 0x12, both length-delimited.
TEST(VantorinChoiceMessages, WireBytes) {
  p::ExecutionContext main_false, main_true, sub;
  // A false flag is a default value and is left out, so the body is empty, but the holder itself
  // is still written as 0a 00.
  main_false.inner.emplace(std::in_place_index<0>, p::ExecutionContext::MainInner{});
  main_true.inner.emplace(std::in_place_index<0>, p::ExecutionContext::MainInner{true});
  sub.inner.emplace(std::in_place_index<1>);
  p::ExecutionContextId random, id0;
  random.inner.emplace(std::in_place_index<0>);
  id0.inner.emplace(std::in_place_index<1>);
  // A negative number is sign-extended to 64 bits and takes ten varint bytes. With its tag that
  // makes the length 0x0b, and the zero maximum is omitted.
  const p::OptionClip clip = p::OptionClip::some({-1, 0});
  // An empty list inside Some still writes its holder.
  const p::OptionFilterElementType no_types = p::OptionFilterElementType::some({});

  struct Row {
    const char* what;
    Bytes got, want;
  };
  // None writes two bytes and an unset wrapper writes nothing, so a reader can tell the two apart.
  const Row rows[] = {
      {"Main false", bytes_of(main_false), {0x0a, 0x00}},
      {"Main true", bytes_of(main_true), {0x0a, 0x02, 0x08, 0x01}},
      {"Sub", bytes_of(sub), {0x12, 0x00}},
      {"Random", bytes_of(random), {0x0a, 0x00}},
      {"Id 0", bytes_of(id0), {0x12, 0x00}},
      {"clip -1, 0", bytes_of(clip),
       {0x12, 0x0b, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"empty filter list", bytes_of(no_types), {0x12, 0x00}},
      {"none", bytes_of(p::OptionClip::none()), {0x0a, 0x00}},
      {"unset", bytes_of(p::OptionClip{}), {}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;

  EXPECT_EQ(p::OptionClip::record_name, "OptionClip");
  // The last member seen wins; unknown holder tags are skipped.
  const auto shift = pb::decode<p::OptionInitialShiftDim>(Bytes{0x12, 0x02, 0x08, 0x05, 0x12, 0x02, 0x08, 0x07});
  ASSERT_TRUE(shift.inner && shift.inner->index() == 1);
  // Both 5 and 7 arrive under field 2, and the later one replaces the earlier.
  EXPECT_EQ(std::get<1>(*shift.inner).initial_shift_dim, 7u);
  // Main is followed by Sub and then by field 3, which the holder does not know. Sub remains
  // chosen.
  EXPECT_EQ(pb::decode<p::ExecutionContext>(Bytes{0x0a, 0x00, 0x12, 0x00, 0x18, 0x01}).inner->index(), 1u);
  EXPECT_FALSE(pb::decode<p::OptionClip>(Bytes{}).inner);
}

TEST(VantorinChoiceMessages, OptionConversion) {
  // The callback sees only the payload of Some. Its limit of 127 provides a field failure for the
  // chain below.
  const auto convert = [](std::optional<p::OptionClip> m) {
    return p::option_from_proxy(std::move(m), [](p::option_clip::SomeInner&& s) {
      if (s.clip_min > 127) throw ProxyError::try_from_int_error("clip_min");
      return s.clip_min;
    });
  };
  // Absent and explicit none both give an empty optional, while a wrapper without a member is an
  // error.
  EXPECT_EQ(convert(std::nullopt), std::nullopt);
  EXPECT_EQ(convert(p::OptionClip::none()), std::nullopt);
  EXPECT_EQ(convert(p::OptionClip::some({5, 0})), std::optional<int>(5));
  EXPECT_EQ(chain_of([&] { convert(p::OptionClip{}); }),
            (std::vector<std::string>{"empty object `crate :: proxy :: tu_ops :: vantorin :: OptionClip`"}));
  // 200 exceeds the limit, so the wrapper's own link is put in front of the field's link and its
  // cause.
  const auto chain = chain_of([&] { convert(p::OptionClip::some({200, 0})); });
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed to convert `crate :: proxy :: tu_ops :: vantorin :: OptionClip`");
  EXPECT_EQ(chain[1], "failed to convert `clip_min`");

  // In the other direction an empty optional becomes the explicit none message, not an unset
  // wrapper, so it converts back without error.
  const auto back = p::option_to_proxy<p::OptionClip>(std::optional<int>(3), [](int v) {
    return p::option_clip::SomeInner{v, 0};
  });
  EXPECT_EQ(back, p::OptionClip::some({3, 0}));
  EXPECT_EQ(p::option_to_proxy<p::OptionClip>(std::optional<int>(), [](int) { return p::option_clip::SomeInner{}; }),
            p::OptionClip::none());
}

}  // namespace
