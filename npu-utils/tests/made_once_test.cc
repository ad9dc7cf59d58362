// A value made once: the value, or the making's failure for every caller.
#include "npu_utils/made_once.h"

#include <gtest/gtest.h>

#include <string>

#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace {

using npu_utils::MadeOnce;
using npu_utils::testing::error_of;

TEST(MadeOnce, KeepsTheValueOrTheFailure) {
  int makings = 0;
  const MadeOnce<std::string> made([&] {
    ++makings;
    return std::string("config");
  });
  EXPECT_EQ(made.get(), "config");
  EXPECT_EQ(&made.get(), &made.get());

  const MadeOnce<std::string> failed([&]() -> std::string {
    ++makings;
    throw npu::Error("no such file");
  });
  // Every call sees the one failure; nothing is made again.
  EXPECT_EQ(error_of([&] { failed.get(); }), "no such file");
  EXPECT_EQ(error_of([&] { failed.get(); }), "no such file");
  EXPECT_EQ(makings, 2);
}

}  // namespace
