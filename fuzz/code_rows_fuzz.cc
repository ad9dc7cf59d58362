// The row and table kernels of 8-bit codes, differentially: the first byte picks a family
// (code_rows_cases.h), the rest draws a legal case, and every route's bytes and error text are
// compared with the family's scalar reference at the process's vector level (run it under
// NPU_CPU_LEVEL for the others). A difference is a finding: it is printed and thrown as a panic.
#include <cstdio>
#include <string>

#include "code_rows_cases.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const npu_fuzz::Selected s = npu_fuzz::select(data, size, npu_code_rows::kFamilies);
  npu_code_rows::Draw draw(s.rest);
  const std::string finding = npu_code_rows::check(s.choice, draw);
  if (!finding.empty()) {
    std::fprintf(stderr, "code_rows: %s: %s\n", npu_code_rows::family_name(s.choice), finding.c_str());
    throw npu::Panic("code_rows: " + std::string(npu_code_rows::family_name(s.choice)) + ": " + finding);
  }
  return 0;
}
