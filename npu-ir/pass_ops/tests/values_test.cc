// Element operations of the vector engine: integer and float tables, reductions, pairing checks.
#include <gtest/gtest.h>

#include "npu_ir/pass_ops/values.h"

namespace npu_ir::pass_ops {
namespace {
TEST(PassValues, Placeholder) { EXPECT_EQ(PoValue::from_i32(1), PoValue::from_i32(1)); }
}  // namespace
}  // namespace npu_ir::pass_ops
