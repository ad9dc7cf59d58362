// The shared pool's loops cut into pieces as for several workers, all run on the calling thread:
// for the differential targets, whose instrumentation makes threads side by side slow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "harness.h"
#include "npu_utils/parallel.h"

namespace npu_fuzz {

// How many workers' pieces an input's loops are cut into, 1 to 4, from its bytes (so that one
// input always gives the same).
inline std::size_t pieces_for(std::span<const std::uint8_t> bytes) { return 1 + Derived(bytes).next() % 4; }

// Runs f with the pool's loops cut as for `pieces` workers, every piece on this thread. libFuzzer's
// comparison tracing writes tables that every thread shares at each compare of the instrumented
// code, so the kernels' loops on two threads at once ran some 20-30 times slower than on one (a
// convolution case took 1.8 s on one worker, 32 s on two and 41 s on four, clang 16, Zen 5): on
// one thread the time is one thread's whatever the machine's cores, and the splits are still met.
template <class F>
void on_one_thread(std::size_t pieces, F&& f) {
  npu_utils::parallel::with_pieces_on_caller(pieces, std::forward<F>(f));
}

}  // namespace npu_fuzz
