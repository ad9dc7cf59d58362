// The planned run's native sub-models against ONNX Runtime's own run of each one-node model: the
// first byte picks the family (native_cases.h), the rest draws a legal model and its inputs, and
// the loop's bytes, the planned calculator's output and (for the models the code tables probe)
// each element's independence of the others are compared with the library's, at the process's
// vector level (run it under NPU_CPU_LEVEL for the others). A difference is a finding: it is
// printed and thrown as a panic. NPU_FUZZ_STATS=1 prints at exit how many cases of each family
// ran, took a loop and were refused by the library.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "native_cases.h"

namespace {

struct Counts {
  std::uint64_t cases = 0, loops = 0, refused = 0;
};
std::array<Counts, npu_native_cases::kFamilies> counts;

void print_stats() {
  for (unsigned f = 0; f < npu_native_cases::kFamilies; ++f)
    std::fprintf(stderr, "native_models: %s: %llu cases, %llu took a loop, %llu refused by the library\n",
                 npu_native_cases::family_name(f), static_cast<unsigned long long>(counts[f].cases),
                 static_cast<unsigned long long>(counts[f].loops), static_cast<unsigned long long>(counts[f].refused));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool stats = [] {
    const bool on = npu_fuzz::stats_setting() == "1";
    if (on) std::atexit(print_stats);
    return on;
  }();
  const npu_fuzz::Selected s = npu_fuzz::select(data, size, npu_native_cases::kFamilies);
  npu_native_cases::Draw draw(s.rest);
  const npu_native_cases::Case c = npu_native_cases::draw_case(s.choice, draw);
  const npu_native_cases::Outcome o = npu_native_cases::check(c);
  if (stats) {
    ++counts[s.choice].cases;
    counts[s.choice].loops += o.loop;
    counts[s.choice].refused += o.refused;
  }
  if (!o.finding.empty()) {
    std::fprintf(stderr, "native_models: %s: %s\n", npu_native_cases::family_name(s.choice), o.finding.c_str());
    throw npu::Panic("native_models: " + std::string(npu_native_cases::family_name(s.choice)) + ": " + o.finding);
  }
  return 0;
}
