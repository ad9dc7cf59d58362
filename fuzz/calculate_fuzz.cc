// A stored dataflow graph ("dfg" payload) given data: every tensor that no operator produces and
// that holds none gets values derived from the bytes (zeros, ones, small integers, or any bit
// pattern), and the host calculator computes every operator it can.
#include <cstring>

#include "harness.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"

namespace {

// Larger tensors stay without data: the calculator refuses what it cannot compute, and a
// hostile shape must not make the harness itself allocate without bound.
constexpr std::uint64_t kMaxFilled = std::uint64_t{1} << 20;

void fill(npu_ir_common::Tensor& t, npu_fuzz::Derived& d) {
  // A dynamic shape may have no sizes yet: such a tensor stays without data.
  if (t.shape().is_dynamic()) return;
  const std::uint64_t n = t.byte_size();
  if (n == 0 || n > kMaxFilled) return;
  npu_ir_common::Buffer b = npu_ir_common::Buffer::allocate(n);
  auto bytes = b.as_bytes_mut();
  const std::uint64_t style = d.next() % 4;
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (style) {
      case 0: bytes[i] = 0; break;
      case 1: bytes[i] = i % 4 == 0 ? 1 : 0; break;  // small little-endian integers
      case 2: bytes[i] = static_cast<std::uint8_t>(d.next() % 3); break;
      default: bytes[i] = static_cast<std::uint8_t>(d.next()); break;
    }
  }
  t.set_buffer(std::move(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::Derived d({data, size});
  npu_fuzz::refuse_or_read([&] {
    npu_ir::Graph g = npu_ir::Graph::from_bytes({data, size});
    for (auto& [index, tensor] : g.tensors_mut()) {
      if (g.producer_of(index) || tensor.has_data()) continue;
      npu_fuzz::refuse_or_read([&] { fill(tensor, d); });
    }
    npu_executor_common::calculate::graph::Calculator(g).calculate_ignoring_failures(g);
  });
  return 0;
}
