// One profile table entry of a program description as the tracer's target.
#pragma once

#include "npu_ir/executable.h"
#include "zul/profiler/tracer.h"

namespace zul::profiler {

// Its two numbers are the PE and the execution, the variant's index is the kind and its payload
// the instruction index and/or the completion id. The profile type is the device's business and
// is dropped.
ProfileTarget profile_target_of(const npu_ir::ProfileEntry& entry);

}  // namespace zul::profiler
