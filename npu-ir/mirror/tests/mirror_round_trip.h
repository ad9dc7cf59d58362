// One value through its mirror message and its compact form, for the randomised round trips.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npu_utils/compact.h"
#include "npu_utils/proto.h"

namespace npu_ir::mirror_testing {

// The message's size is its written length; it reads back to the same value (compared by the
// compact bytes, which keep every field) and writes the same bytes again; the compact form's size
// is its written length and it reads back too. `to` and `from` are the mirror's conversions.
template <class IR, class To, class From>
void expect_round_trip(const IR& value, To&& to, From&& from, int round) {
  namespace pb = npu_utils::proto;
  namespace compact = npu_utils::compact;
  using Message = decltype(to(value));
  const Message msg = to(value);
  const std::vector<std::uint8_t> bytes = pb::encode_to_vec(msg);
  EXPECT_EQ(pb::encoded_len(msg), bytes.size()) << "round " << round;
  const IR back = from(pb::decode<Message>(bytes));
  const std::vector<std::uint8_t> stored = compact::to_bytes(value);
  ASSERT_EQ(compact::to_bytes(back), stored) << "round " << round;
  EXPECT_EQ(pb::encode_to_vec(to(back)), bytes) << "round " << round;
  compact::SizeCounter size;
  compact::add_size(size, value);
  EXPECT_EQ(size.total(), stored.size()) << "round " << round;
  EXPECT_EQ(compact::to_bytes(compact::from_bytes<IR>(stored)), stored) << "round " << round;
}

}  // namespace npu_ir::mirror_testing
