// The host kernels' routes against their plain references: the first byte picks the family (f32
// convolution, matrix product, pooling, Pad, Resize), the rest its geometry and data through the
// generator the table test shares. Every route runs at every vector level this process allows;
// a difference in bytes or refusal text is a finding, thrown as npu::Panic with the case. The
// pool's loops are cut as for one to four workers (the input picks), all on this thread.
#include <cstdio>

#include "../npu-executor/tests/kernel_routes.h"
#include "harness.h"
#include "one_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace routes = npu_executor_common::testing::routes;
  const npu_fuzz::Selected s = npu_fuzz::select(data, size, static_cast<unsigned>(routes::Family::Count));
  const std::size_t pieces = npu_fuzz::pieces_for({data, size});
  routes::Draw d(s.rest);
  std::string finding;
  npu_fuzz::on_one_thread(pieces, [&] { finding = routes::check_family(static_cast<routes::Family>(s.choice), d); });
  if (!finding.empty()) {
    std::fprintf(stderr, "%s (loops cut for %zu workers)\n", finding.c_str(), pieces);
    throw npu::Panic("kernel routes differ: " + finding);
  }
  return 0;
}
