// The machine's vector level and its cap, read once.
#include "npu_utils/cpu_level.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "npu_utils/ascii.h"

namespace npu_utils {

std::string_view cpu_level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::Portable: return "portable";
    case CpuLevel::Avx2: return "avx2";
    case CpuLevel::Avx512: return "avx512";
  }
  return "portable";
}

std::optional<CpuLevel> parse_cpu_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Candidates are compared by the names cpu_level_name gives, so parsing and printing share one
  // spelling; letter case does not matter.
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    if (lower == cpu_level_name(l)) return l;
  return std::nullopt;
}

CpuLevel machine_cpu_level() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // All four extensions are required together; a processor lacking one falls through to the AVX2
  // test, which in turn wants FMA as well.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl"))
    return CpuLevel::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuLevel::Avx2;
#endif
  return CpuLevel::Portable;
}

std::optional<CpuLevel> parse_portable_intrinsics_level(std::string_view text) {
  constexpr std::string_view kPrefix = "simde-";
  if (text.size() <= kPrefix.size()) return std::nullopt;
  if (ascii_lower(text.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  const std::optional<CpuLevel> level = parse_cpu_level(text.substr(kPrefix.size()));
  // "simde-portable" is refused here, while an unknown name is already empty, compares unequal and
  // is returned as none.
  if (level == CpuLevel::Portable) return std::nullopt;
  return level;
}

CpuLevel capped_cpu_level(CpuLevel machine, const char* cap) {
  if (cap == nullptr || *cap == '\0') return machine;
  // The portable second build's members stand in for the vector ones; everything else is portable.
  if (parse_portable_intrinsics_level(cap)) return CpuLevel::Portable;
  const std::optional<CpuLevel> level = parse_cpu_level(cap);
  // The cap can only lower the level, which relies on the enumerators rising from Portable to
  // Avx512: avx2 on an Avx512 machine gives Avx2, avx512 on an Avx2 machine stays Avx2. An
  // unreadable cap changes nothing.
  return level ? std::min(*level, machine) : machine;
}

// Returns an empty text where there is nothing to report, which is how capped_level decides
// whether to print.
std::string cpu_level_note(CpuLevel machine, const char* cap) {
  if (cap == nullptr || *cap == '\0' || parse_portable_intrinsics_level(cap)) return {};
  const std::optional<CpuLevel> level = parse_cpu_level(cap);
  if (!level)
    return std::string(kCpuLevelVariable) + "=" + cap +
           " is not one of portable, avx2, avx512, simde-avx2, simde-avx512: ignored";
  // A cap above the processor runs the processor's members: said, as the value asked for others.
  if (*level <= machine) return {};
  return std::string(kCpuLevelVariable) + "=" + cap + " asks for more than this processor has, so its level " +
         std::string(cpu_level_name(machine)) + " is used (give " + std::string(cpu_level_name(machine)) +
         " or lower, or unset it)";
}

namespace {

CpuLevel capped_level() {
  const char* text = std::getenv(kCpuLevelVariable);
  const CpuLevel machine = machine_cpu_level();
  if (const std::string note = cpu_level_note(machine, text); !note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  return capped_cpu_level(machine, text);
}

}  // namespace

CpuLevel cpu_level() {
  // Computed on the first call and kept, so the note is printed at most once and later changes to
  // the environment have no effect.
  static const CpuLevel level = capped_level();
  return level;
}

// Kept apart from cpu_level because the two differ under such a cap: with "simde-avx2", cpu_level
// gives Portable and this gives Avx2.
std::optional<CpuLevel> portable_intrinsics_level() {
  static const std::optional<CpuLevel> level = [] {
    const char* text = std::getenv(kCpuLevelVariable);
    return text == nullptr ? std::nullopt : parse_portable_intrinsics_level(text);
  }();
  return level;
}

bool cpu_has_vnni() {
#if defined(__x86_64__)
  static const bool vnni = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vnni") != 0;
  }();
  // The processor's own support is not enough: the level in force must allow Avx512 too, so a cap
  // also governs these instructions.
  return vnni && cpu_allows(CpuLevel::Avx512);
#else
  return false;
#endif
}

}  // namespace npu_utils
