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
  // Wide integers are counts, sizes and indices as often as data: small values keep a loop's
  // trip count or a shape within reach (any bit pattern asks for years of work).
  using npu_ir_common::ElementKind;
  const ElementKind kind = t.element_type().kind();
  const std::uint64_t width = kind == ElementKind::Int64 ? 8 : kind == ElementKind::Int32 ? 4 : kind == ElementKind::Int16 ? 2 : 0;
  if (width != 0) {
    for (std::uint64_t i = 0; i + width <= n; i += width) {
      const std::int64_t v = style == 0 ? 0 : style == 1 ? 1 : static_cast<std::int64_t>(d.next() % 6) - 2;
      for (std::uint64_t k = 0; k < width; ++k) bytes[i + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * k));
    }
    t.set_buffer(std::move(b));
    return;
  }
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
