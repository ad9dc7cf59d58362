// The window-row route's vector tiles (AVX2 16-bit pairs, AVX-512 VNNI byte quads) by level. Built
// twice, as conv_plane_vnni.h's members are: natively, and over simde's portable intrinsics for the
// tests and fuzz replays (NPU_CPU_LEVEL=simde-avx2 and simde-avx512).
#pragma once

#include <cstdint>
#include <optional>

#include "npu_utils/cpu_level.h"

namespace npu_executor_common::kernels::detail::engine {

// A tile of the route: acc[r · 32 + j] (the engine's tile rows) = Σ_i Σ_k rows[i][r · step + k] · f(i · len + k, j) for r
// below the member's positions and the 16 channels j, over kh window rows of `len` codes (a
// multiple of the member's group). A: the codes as the member reads them (less T's lowest).
template <class A, class B>
using WindowTile = void (*)(const A* const* rows, std::uint64_t kh, std::uint64_t len, std::uint64_t step, const B* f,
                            std::int32_t* acc);

// A level's member for rows of some outputs: its tile, the positions it computes, and whether it
// reads the codes as bytes against the byte filter (else as int16 against the words).
struct WindowMember {
  WindowTile<std::int16_t, std::int16_t> words = nullptr;
  WindowTile<std::uint8_t, std::int8_t> bytes = nullptr;
  std::uint64_t rows = 0;
};

// The vector levels' members for rows of `ow` outputs: the AVX2 tiles (up to six positions) and
// the VNNI ones (up to six positions in one tile of just theirs, else sixteen).
struct WindowLevelMembers {
  WindowMember (*avx2)(std::uint64_t ow);
  WindowMember (*vnni)(std::uint64_t ow);
};

// The members the route runs at `level` (capped by the process's level and VNNI), or under
// NPU_CPU_LEVEL=simde-<level> the portable second build's of that level where a program links it;
// none where the portable loop serves.
std::optional<WindowMember> window_vector_member(npu_utils::CpuLevel level, std::uint64_t ow);
// The portable second build's members, which register themselves as the program starts.
void set_portable_window_members(const WindowLevelMembers* members);

}  // namespace npu_executor_common::kernels::detail::engine
