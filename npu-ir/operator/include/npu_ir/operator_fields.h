// The kind records' field walks (`walk_fields`), for the units that visit every field of a kind:
// equality, the texts, the compact codec and the tensor lists. Apart from operator_core.h so that
// the other units of the operator model do not parse them.
#pragma once

#include <string_view>

#include "npu_ir/operator.h"

namespace npu_ir::op {

#define NPU_OP_WALK(f) NPU_OP_WALK_I f
#define NPU_OP_WALK_I(role, type, name) \
  npu_fn(::npu_ir::FieldRole::role, ::std::string_view(#name), npu_recs.name...);
#define NPU_OP_WALK_DEFINE(Name, LLC, LC, FMT, ...)                                              \
  template <class NpuF, class... NpuRecs>                                                       \
  constexpr auto Name::walk_fields([[maybe_unused]] NpuF&& npu_fn,                              \
                                   [[maybe_unused]] NpuRecs&... npu_recs) {                     \
    NPU_PP_FOR_EACH(NPU_OP_WALK, __VA_ARGS__)                                                   \
  }
NPU_OPERATOR_KINDS(NPU_OP_WALK_DEFINE)
#undef NPU_OP_WALK_DEFINE
#undef NPU_OP_WALK_I
#undef NPU_OP_WALK

}  // namespace npu_ir::op
