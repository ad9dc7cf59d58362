// The host kernels' routes against their plain references: the first byte picks the family (f32
// convolution, matrix product, pooling, Pad, Resize), the rest its geometry and data through the
// generator the table test shares. Every route runs at every vector level this process allows;
// a difference in bytes or refusal text is a finding, thrown as npu::Panic with the case.
#include <cstdio>

#include "../npu-executor/tests/kernel_routes.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace routes = npu_executor_common::testing::routes;
  const npu_fuzz::Selected s = npu_fuzz::select(data, size, static_cast<unsigned>(routes::Family::Count));
  routes::Draw d(s.rest);
  const std::string finding = routes::check_family(static_cast<routes::Family>(s.choice), d);
  if (!finding.empty()) {
    std::fprintf(stderr, "%s\n", finding.c_str());
    throw npu::Panic("kernel routes differ: " + finding);
  }
  return 0;
}
