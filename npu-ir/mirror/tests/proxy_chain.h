// The failure chain of a conversion, for the mirror tests.
#pragma once

#include "npu_utils/testing.h"

namespace npu_ir::mirror_testing {

using npu_utils::testing::chain_of;

}  // namespace npu_ir::mirror_testing
