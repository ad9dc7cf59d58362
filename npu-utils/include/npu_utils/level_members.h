// Loops built for each vector level, one member picked once per process through the vector-level
// switch (cpu_level.h), so that NPU_CPU_LEVEL caps them as it caps every other vector path.
#pragma once

#include "npu_utils/cpu_level.h"

namespace npu_utils::level_members {

// The member the switch allows, of members of one type.
template <class F>
F pick(F portable, [[maybe_unused]] F avx2, [[maybe_unused]] F avx512) {
  if (cpu_allows(CpuLevel::Avx512)) return avx512;
  if (cpu_allows(CpuLevel::Avx2)) return avx2;
  return portable;
}

}  // namespace npu_utils::level_members

// NPU_LEVEL_MEMBERS(ret, name, (params...), (args...), body)
// Defines `ret name(params)`, which returns body(args) from the member of its level: `body` (an
// always-inline function holding the loop) is compiled into name_portable, name_avx2 and
// name_avx512, each vectorised for its level. Members hold integer loops only: the AVX-512
// member's architecture has fused multiply-add, which would contract a float sum.
#if defined(__x86_64__)
#define NPU_LEVEL_MEMBERS(ret, name, params, args, body)                                                          \
  __attribute__((target("arch=x86-64-v4"))) ret name##_avx512 params { return body args; }                     \
  __attribute__((target("avx2"))) ret name##_avx2 params { return body args; }                                  \
  ret name##_portable params { return body args; }                                                              \
  ret name params {                                                                                             \
    static const auto member = ::npu_utils::level_members::pick(&name##_portable, &name##_avx2, &name##_avx512); \
    return member args;                                                                                         \
  }
#else
#define NPU_LEVEL_MEMBERS(ret, name, params, args, body) \
  ret name params { return body args; }
#endif
