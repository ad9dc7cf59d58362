// Size arithmetic that verification cannot evaluate ends it with one report carrying the
// system's overflow text, never a wrap or a panic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_utils/toolchain_error.h"
#include "verify_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

// The report's layers, or nothing when verification accepts.
std::vector<std::string> report_of(const OperatorOption& option, const TensorMap& map) {
  try {
    verify_operator(Operator("op", option), map);
  } catch (const npu_utils::ErrorReport& r) {
    return r.chain();
  }
  return {};
}

TEST(VerifyOverflow, ConcatenatedSizeBeyond64BitsIsAReport) {
  Tensors t;
  const uint64_t half = uint64_t{1} << 63;
  op::Concatenation k;
  k.inputs = {t.un({1, half, 1}), t.un({1, half, 1})};
  k.output = t.un({1, 5, 1});
  k.axis = AxisIndex(1);
  EXPECT_EQ(report_of(k, t.map), std::vector<std::string>{"attempt to add with overflow"});
}

}  // namespace
}  // namespace npu_ir
