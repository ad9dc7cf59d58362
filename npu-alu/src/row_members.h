// Row loops built for each vector level: npu_utils' level members under the names npu_alu's row
// kernels use.
#pragma once

#include "npu_utils/level_members.h"

namespace npu_alu::row_members {
using npu_utils::level_members::pick;
}  // namespace npu_alu::row_members

// NPU_ROW_MEMBERS(ret, name, (params...), (args...), body): see NPU_LEVEL_MEMBERS.
#define NPU_ROW_MEMBERS NPU_LEVEL_MEMBERS
