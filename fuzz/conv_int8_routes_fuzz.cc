// The 8-bit convolutions' routes against their checked reference: the bytes pick a legal geometry
// aimed at one route (first byte) and its sizes, zero points, factors and biases (the next ones),
// and seed the codes; every route that serves it runs at every level this process allows (and
// the kernels' entries pick theirs), its codes and failure texts compared with the reference's,
// with the pool's loops cut as for one to four workers (the input picks), all on this thread.
// A difference is a finding: the case is printed and the harness traps.
#include <cstdio>

#include "../npu-executor/tests/conv_int8_cases.h"
#include "harness.h"
#include "one_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace npu_executor_common::conv_cases;
  const std::size_t pieces = npu_fuzz::pieces_for({data, size});
  ByteSource source({data, size});
  npu_fuzz::on_one_thread(pieces, [&] {
    npu_fuzz::refuse_or_read([&] {
      // Small cases (a large one now and then): the instrumented comparisons in the kernels' inner
      // loops cost a product about a microsecond.
      const Case k = draw_any_case(source, 15000);
      const std::string found = check_case(k);
      if (found.empty()) return;
      std::fprintf(stderr, "conv_int8_routes: %s\n  case: %s\n  loops cut for %zu workers\n", found.c_str(),
                   k.text().c_str(), pieces);
      __builtin_trap();
    });
  });
  return 0;
}
