// The error base keeps its text exactly.
#include "npu_utils/error.h"

#include <gtest/gtest.h>

// An Error's text comes back unchanged through std::exception, while a failed check_invariant
// throws Panic with "assertion failed: " before its text.
TEST(Error, KeepsMessageAndPanicIsSeparate) {
  try {
    throw npu::Error("abc");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "abc");
  }
  EXPECT_THROW(npu::check_invariant(false, "x"), npu::Panic);
  try {
    npu::check_invariant(1 == 2, "1 == 2");
  } catch (const npu::Panic& p) {
    EXPECT_STREQ(p.what(), "assertion failed: 1 == 2");
  }
}
