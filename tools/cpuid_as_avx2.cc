// CPUID faulting: with ARCH_SET_CPUID off, each CPUID instruction raises SIGSEGV; the handler runs
// the real instruction with faulting briefly on again, clears the bits of what an AVX2 machine
// lacks, and steps over the instruction.
#include "cpuid_as_avx2.h"

#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace npu_tools {
namespace {

// Leaf 7, subleaf 0: AVX-512 F, DQ, IFMA, PF, ER, CD, BW, VL (EBX); VBMI, VBMI2, VNNI, BITALG,
// VPOPCNTDQ (ECX); 4VNNIW, 4FMAPS, VP2INTERSECT, FP16 (EDX).
constexpr std::uint32_t kLeaf7Ebx = (1u << 16) | (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) | (1u << 28) |
                                    (1u << 30) | (1u << 31);
constexpr std::uint32_t kLeaf7Ecx = (1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14);
constexpr std::uint32_t kLeaf7Edx = (1u << 2) | (1u << 3) | (1u << 8) | (1u << 23);
// Leaf 7, subleaf 1: AVX-VNNI, AVX512_BF16, AVX-IFMA (EAX); AVX-VNNI-INT8, AVX-NE-CONVERT (EDX).
constexpr std::uint32_t kLeaf7Sub1Eax = (1u << 4) | (1u << 5) | (1u << 23);
constexpr std::uint32_t kLeaf7Sub1Edx = (1u << 4) | (1u << 5);

void on_fault(int, siginfo_t* info, void* context) {
  auto* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* at = reinterpret_cast<const unsigned char*>(regs[REG_RIP]);
  // A CPUID fault comes as a general protection fault (SI_KERNEL); any other one is a real crash:
  // the default action takes it when the instruction runs again.
  if (info->si_code != SI_KERNEL || at[0] != 0x0F || at[1] != 0xA2) {
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  const auto leaf = static_cast<std::uint32_t>(regs[REG_RAX]);
  const auto sub = static_cast<std::uint32_t>(regs[REG_RCX]);
  unsigned a = 0, b = 0, c = 0, d = 0;
  syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
  __cpuid_count(leaf, sub, a, b, c, d);
  syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
  if (leaf == 7 && sub == 0) {
    b &= ~kLeaf7Ebx;
    c &= ~kLeaf7Ecx;
    d &= ~kLeaf7Edx;
  } else if (leaf == 7 && sub == 1) {
    a &= ~kLeaf7Sub1Eax;
    d &= ~kLeaf7Sub1Edx;
  }
  // CPUID writes the whole 64-bit registers, upper halves zero.
  regs[REG_RAX] = a;
  regs[REG_RBX] = b;
  regs[REG_RCX] = c;
  regs[REG_RDX] = d;
  regs[REG_RIP] += 2;
}

bool onnxruntime_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libonnxruntime") != std::string::npos) return true;
  return false;
}

}  // namespace

std::string answer_cpuid_as_avx2_machine() {
  if (onnxruntime_loaded()) return "ONNX Runtime is loaded already and has read the CPU's features";
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, nullptr) != 0) return "the fault handler could not be set";
  if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
    signal(SIGSEGV, SIG_DFL);
    return "this kernel or CPU has no CPUID faulting";
  }
  return {};
}

}  // namespace npu_tools
