// The one switch for the vector members our own code picks at run time.
//
// Every dispatch on processor features asks here, so that the variable NPU_CPU_LEVEL
// ("portable", "avx2" or "avx512") can cap what runs: CI on any machine can then run each member
// the machine has and compare their results. The build itself targets plain x86-64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace npu_utils {

// Ordered: a level includes every lower one.
enum class CpuLevel { Portable = 0, Avx2 = 1, Avx512 = 2 };

// The variable that caps the level.
inline constexpr const char* kCpuLevelVariable = "NPU_CPU_LEVEL";

// "portable", "avx2" or "avx512".
std::string_view cpu_level_name(CpuLevel level);
// The level a variable's text names (the names above, any case); nullopt for any other text.
std::optional<CpuLevel> parse_cpu_level(std::string_view text);

// The widest level the processor has. Avx2 needs AVX2 and FMA; Avx512 needs AVX-512 F, DQ, BW
// and VL.
CpuLevel machine_cpu_level();

// The level a cap text allows on a machine of level `machine`: the lower of the two, so a cap
// never raises the machine's level. No text, an empty one or one that names no level gives the
// machine's.
CpuLevel capped_cpu_level(CpuLevel machine, const char* cap);

// The line cpu_level() writes on stderr for a cap text on a machine of level `machine`: an unknown
// value is ignored, a level above the machine's gives the machine's (both said); empty when the
// text takes effect as written.
std::string cpu_level_note(CpuLevel machine, const char* cap);

// The level our code uses: the machine's, capped by NPU_CPU_LEVEL. Read once per process; an
// unknown value or a level above the machine's is reported once on stderr (cpu_level_note).
CpuLevel cpu_level();

// Whether members of `level` may run.
inline bool cpu_allows(CpuLevel level) { return static_cast<int>(cpu_level()) >= static_cast<int>(level); }

// The AVX-512 VNNI byte products: the processor has them and the level is Avx512.
bool cpu_has_vnni();

// The members' portable second build, on any CPU: NPU_CPU_LEVEL=simde-avx2 or simde-avx512 runs the
// members of that level built over simde's implementations of the intrinsics, in the programs
// that link that build (the tests and the fuzz replays), and every other path portable
// (cpu_level() is Portable). The level such a text names; nullopt for any other text.
std::optional<CpuLevel> parse_portable_intrinsics_level(std::string_view text);
// The level NPU_CPU_LEVEL names so; nullopt where it names none. Read once per process.
std::optional<CpuLevel> portable_intrinsics_level();

}  // namespace npu_utils
