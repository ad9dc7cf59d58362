// Makes this process's CPUID answer as an AVX2 machine's would (no AVX-512, no AVX-VNNI), so that a
// library that picks its kernels by CPUID (ONNX Runtime's) takes the ones it would take there. For
// benchmarks on a machine that has more: our own level is capped by NPU_CPU_LEVEL instead.
#pragma once

#include <string>

namespace npu_tools {

// Turns the answering on for the calling thread and the threads it starts after (Linux's CPUID
// faulting). Call it before the library is loaded. Returns an empty string, or why it cannot.
std::string answer_cpuid_as_avx2_machine();

}  // namespace npu_tools
