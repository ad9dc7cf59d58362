// Second-generation fetch network: output shape, rules, debug text and mirror conversion.
#include "npu_ir/tu_ops/vantorin/fetch_network.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "checked.h"
#include "npu_ir/tu_ops/vantorin/record_proxy.h"
#include "proxy_support.h"
#include "register_rows.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;
using nc::AxisDesc;
using Descs = std::vector<AxisDesc>;

namespace {

using detail::Overloaded;

// Copies the half-open range [from, to), empty when both are equal. There is no bounds check:
// callers must have shown that from <= to <= v.size().
Descs range(const Descs& v, std::size_t from, std::size_t to) {
  return Descs(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}
// Builds a new list from copies, so a list may appear among its own parts, as in the appends to
// the in-slice axes below.
Descs concat(std::initializer_list<Descs> parts) {
  Descs out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Keeps each axis size but sets its stride to 0, so every index along it reads the same data. The
// axes must be copied elsewhere before this call, or the copies would lose their strides as well.
void broadcast(Descs& v, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    v[i].stride = 0;
    v[i].tag = nc::AxisTag();
  }
}
// Sums and products held at the largest value: a size beyond 64 bits exceeds every axis count.
using npu_utils::saturating_add;
using npu_utils::saturating_mul;
// An empty range gives 1.
template <class Desc>
std::uint64_t sat_product(const std::vector<Desc>& v, std::size_t from, std::size_t to) {
  std::uint64_t p = 1;
  for (std::size_t i = from; i < to; ++i) p = saturating_mul<std::uint64_t>(p, v[i].size);
  return p;
}
// Gives 1 for 0 and 1, 8 for 5 and 8 for 8. The test before the shift matters: doubling 2^63 would
// wrap to 0 and the loop would never end.
std::uint64_t npot(std::uint64_t x) {
  std::uint64_t p = 1;
  while (p < x) {
    if (p > (std::uint64_t{1} << 62)) fail("next power of two of " + std::to_string(x) + " overflows");
    p <<= 1;
  }
  return p;
}

}  // namespace

// Starts from the dense projection of the input and moves axis descriptors between the
// partitioning and in-slice lists. A moved axis carries its stride, so it still addresses the
// input data. verify is not called from here, so the cases do their own bounds checks.
nc::ProjectionShape FetchNetwork::output_shape() const {
  if (input_shape.tail_shape_alignment == 0) fail("tail_shape_alignment of the fetch network input should not be 0");
  const std::uint32_t bits = element_type.bit_width();
  // The upper bound comes first so that flit_size * 8 cannot overflow. A 32-byte flit of 16-bit
  // elements holds 16 of them.
  if (flit_size > std::numeric_limits<std::uint64_t>::max() / 8 || (flit_size * 8) % bits != 0)
    fail("flit_size " + std::to_string(flit_size) + " is no whole number of " + std::to_string(bits) + "-bit elements");
  nc::ProjectionShape base = nc::quorops::dense_projection_shape(input_shape);
  Descs part = base.partitioning_shape.axes(), in = base.in_slice_shape.axes();
  const std::size_t np = part.size(), ni = in.size();
  auto misfit = [&] { fail("broadcast kind " + npu_utils::debug_string(broadcast_kind) + " does not fit the input shape"); };
  // The b partitioning axes just outward of the a innermost ones: [lo, hi).
  auto dim1_range = [&](std::uint64_t a, std::uint64_t b) {
    // With five partitioning axes, a = 1 and b = 2 give [2, 4). The saturating sum keeps huge
    // counts from wrapping to a small number that would pass.
    if (saturating_add<std::uint64_t>(a, b) > np) misfit();
    return std::pair<std::size_t, std::size_t>(np - a - b, np - a);
  };
  std::visit(Overloaded{
                 [&](const Direct&) {},
                 [&](const InnerBroadcast& k) {
                   // Partitioning [A, B, C] with one inner axis appends C to the in-slice axes,
                   // and the partitioning C stays with stride 0.
                   if (k.num_inner_axes > np) misfit();
                   in = concat({in, range(part, np - k.num_inner_axes, np)});
                   broadcast(part, np - k.num_inner_axes, np);
                 },
                 [&](const OuterBroadcast& k) {
                   // A count above the number of axes is clamped here, whereas verify rejects it.
                   std::size_t m = std::min<std::uint64_t>(k.num_outer_axes, np);
                   in = concat({in, range(part, 0, m)});
                   broadcast(part, 0, m);
                 },
                 [&](const Transpose& k) {
                   auto [lo, hi] = dim1_range(k.num_dim0_axes, k.num_dim1_axes);
                   // Swaps the two innermost groups and leaves the in-slice axes alone: [A, B, C,
                   // D, E] with one dim0 and two dim1 axes becomes [A, B, E, C, D].
                   part = concat({range(part, 0, lo), range(part, hi, np), range(part, lo, hi)});
                 },
                 [&](const Dim0Broadcast& k) {
                   auto [lo, hi] = dim1_range(k.num_dim0_axes, k.num_dim1_axes);
                   if (k.num_dim0_chunk_axes > ni) misfit();
                   // The chunk axes are the innermost in-slice ones, and dim1 goes just outside
                   // them. In-slice [X, Y] and partitioning [A, B, C], with every count 1, give
                   // in-slice [X, B, Y, C].
                   std::size_t c = ni - k.num_dim0_chunk_axes;
                   in = concat({range(in, 0, c), range(part, lo, hi), range(in, c, ni), range(part, hi, np)});
                   // Runs from lo to the end, because both dim1 and dim0 were copied into the
                   // slice.
                   broadcast(part, lo, np);
                 },
                 [&](const Dim1Broadcast& k) {
                   auto [lo, hi] = dim1_range(k.num_dim0_axes, k.num_dim1_axes);
                   in = concat({in, range(part, lo, hi)});
                   // Only dim1 is broadcast; the dim0 axes further in keep their strides.
                   broadcast(part, lo, hi);
                 },
                 [&](const InterTranspose& k) {
                   // Exchanges the dim1 partitioning axes with in-slice axes of the same total
                   // size, so no axis is broadcast.
                   auto [lo, hi] = dim1_range(k.num_dim0_axes, k.num_dim1_axes);
                   if (k.num_dim0_chunk_axes > ni) misfit();
                   const std::size_t c = k.num_dim0_chunk_axes;
                   // The in-slice axes outward of the c skipped ones whose sizes multiply to dim1's.
                   const std::uint64_t d = sat_product(part, lo, hi);
                   std::uint64_t prod = 1;
                   std::size_t count = 0;
                   // Needs an exact product, taken outward from the chunk. In-slice sizes [3, 4,
                   // 2, 5] with c = 1 and d = 8 take 2, then 4, and stop at count = 2. If the
                   // product passes d, the walk usually runs out of axes and fails; d = 1 takes
                   // none.
                   while (prod != d) {
                     if (count + c >= ni) fail("in_slice_head axes cannot be transposed with dim0 axes of size=(" + std::to_string(d) + ")");
                     prod = saturating_mul<std::uint64_t>(prod, in[ni - c - 1 - count].size);
                     ++count;
                   }
                   const std::size_t first = ni - c - count;
                   // Kept in a separate list because the next statement still reads the old
                   // in-slice axes.
                   Descs new_in = concat({range(in, 0, first), range(in, ni - c, ni), range(part, lo, hi)});
                   part = concat({range(part, 0, lo), range(in, first, ni - c), range(part, hi, np)});
                   in = std::move(new_in);
                 },
                 [&](const TransposedDim1Broadcast& k) {
                   if (k.num_inner_axes > np) misfit();
                   const std::size_t n = k.num_inner_axes;
                   // Copied before the broadcast below, so the in-slice copies keep their strides
                   // while the partitioning ones drop theirs.
                   Descs moved = range(part, np - n, np);
                   in = concat({in, moved});
                   // The inner axes move to the front: [A, B, C] with n = 1 becomes [C, A, B],
                   // which is why the broadcast covers positions 0 to n.
                   part = concat({moved, range(part, 0, np - n)});
                   broadcast(part, 0, n);
                 },
                 [&](const CustomDim1Broadcast& k) {
                   auto [lo, hi] = dim1_range(k.num_dim0_axes, k.num_dim1_axes);
                   in = concat({in, range(part, lo, hi)});
                   // Only the partitioning size is rounded up, 6 to 8 for example. The in-slice
                   // copy was taken above and keeps the 6.
                   for (std::size_t i = lo; i < hi; ++i) part[i].size = npot(part[i].size);
                   broadcast(part, lo, hi);
                 },
             },
             broadcast_kind);
  return nc::ProjectionShape{nc::Projection(std::move(part)), nc::Projection(std::move(in)), base.tail_shape,
                             flit_size * 8 / bits};
}

nc::BufferShape FetchNetwork::output_buffer_shape() const { return output_shape().to_buffer_shape(); }

// Gathers the input through the projection of output_shape, then gives the bytes the matching
// buffer shape. Bool elements are refused.
nc::Tensor FetchNetwork::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  if (element_type.kind() == nc::ElementKind::Bool) fail("not implemented");
  const nc::ProjectionShape p = output_shape();
  nc::Buffer bytes = detail::gather_fetch_output(p, element_type, input, config);
  return nc::Tensor::create(nc::TensorShape(p.to_buffer_shape()), element_type, std::move(bytes));
}

nc::Tensor FetchNetwork::calculate(const nc::Buffer& input) const { return calculate(input, npu_config::global_config()); }

// Divides the packet into flits, rounding up. With a network width of 32, an SRAM width of 8 and a
// flit of 64 bytes, a flit holds 4 * 2 = 8 words, so 20 words take 3 flits.
std::uint64_t FetchNetwork::flits_per_packet(const npu_config::Config& config) const {
  const std::uint64_t w = config.fetch_network_width, a = config.sram_access_width;
  if (w == 0 || flit_size % w != 0)
    fail("flit_size " + std::to_string(flit_size) + " % fetch_network_width " + std::to_string(w) + " == 0");
  // A zero SRAM width is mapped to 0 instead of being divided by, and then fails below together
  // with an SRAM width above the network width and an empty flit.
  const std::uint64_t words_per_flit = a == 0 ? 0 : saturating_mul<std::uint64_t>(w / a, flit_size / w);
  if (words_per_flit == 0) fail("a flit of " + std::to_string(flit_size) + " bytes holds no SRAM word");
  // Rounds up through the remainder, since adding words_per_flit - 1 first could overflow.
  return words_per_packet / words_per_flit + (words_per_packet % words_per_flit != 0 ? 1 : 0);
}

// Checks the broadcast kind against the architecture and the axis counts against the input shape.
// Inner and outer broadcasts need an ostrel-like architecture; the dim0, dim1, inter-transpose and
// custom dim1 kinds need Vantorin.
void FetchNetwork::verify(const npu_config::Config& config) const {
  const npu_config::ArchitectureKind arch = config.architecture_kind();
  const bool ostrel = npu_config::is_ostrel_like(arch), vantorin = npu_config::is_vantorin(arch);
  const std::uint64_t np = input_shape.partitioning_shape.inner.size();
  const std::uint64_t ni = input_shape.in_slice_shape.inner.size();
  auto only_vantorin = [&] {
    if (!vantorin) fail("invalid broadcast kind for Vantorin");
  };
  auto axes_within = [&](std::uint64_t a, std::uint64_t b) {
    if (saturating_add<std::uint64_t>(a, b) > np) fail("invalid num_axes");
  };
  std::visit(Overloaded{
                 [&](const Direct&) {},
                 [&](const InnerBroadcast& k) {
                   if (!ostrel) fail("invalid broadcast kind for Vantorin");
                   axes_within(k.num_inner_axes, 0);
                 },
                 [&](const OuterBroadcast& k) {
                   if (!ostrel) fail("invalid broadcast kind for Vantorin");
                   axes_within(k.num_outer_axes, 0);
                 },
                 [&](const Transpose& k) {
                   axes_within(k.num_dim0_axes, k.num_dim1_axes);
                   // The sum cannot wrap, as axes_within has already bounded it by np. On
                   // ostrel-like architectures dim0 and dim1 together must cover every
                   // partitioning axis.
                   if (ostrel && k.num_dim0_axes + k.num_dim1_axes != np) fail("invalid num_axes");
                 },
                 [&](const Dim0Broadcast& k) {
                   only_vantorin();
                   axes_within(k.num_dim0_axes, k.num_dim1_axes);
                   if (k.num_dim0_chunk_axes > ni)
                     fail("invalid num_dim0_chunk_axes(" + std::to_string(k.num_dim0_chunk_axes) +
                          ") for in-slice-head ndim(" + std::to_string(ni) + ")");
                 },
                 [&](const Dim1Broadcast& k) {
                   only_vantorin();
                   axes_within(k.num_dim0_axes, k.num_dim1_axes);
                 },
                 [&](const InterTranspose& k) {
                   only_vantorin();
                   axes_within(k.num_dim0_axes, k.num_dim1_axes);
                   const std::uint64_t c = k.num_dim0_chunk_axes;
                   if (c > ni)
                     fail("num_dim0_chunk_axes(" + std::to_string(c) + ") for in-slice-head ndim(" +
                          std::to_string(ni) + ")");
                   const auto& part = input_shape.partitioning_shape.inner;
                   const auto& in = input_shape.in_slice_shape.inner;
                   // The subtractions rely on the axes_within call above; without it they could
                   // wrap below zero.
                   const std::uint64_t dim1 = sat_product(part, np - k.num_dim0_axes - k.num_dim1_axes, np - k.num_dim0_axes);
                   const std::uint64_t chunk = sat_product(in, ni - c, ni);
                   const std::uint64_t volume = sat_product(in, 0, ni);
                   // With in-slice sizes [3, 4, 2, 5], one chunk axis and dim1 = 8, the product 8
                   // * 5 = 40 fits the volume of 120.
                   if (saturating_mul<std::uint64_t>(dim1, chunk) > volume)
                     fail("dim1_size(" + std::to_string(dim1) + ") * dim0_chunk_size(" + std::to_string(chunk) +
                          ") <= in_slice_head volume (" + std::to_string(volume) + ")");
                   std::uint64_t m = 1;
                   // Multiplies outward from just outside the chunk and stops once dim1 is reached
                   // or passed. Sizes [4, 4] against 8 stop at 16 and fail, so a dim1 that splits
                   // an axis is refused.
                   for (std::size_t j = ni - c; j-- > 0 && m < dim1;) m = saturating_mul<std::uint64_t>(m, in[j].size);
                   if (m != dim1)
                     fail("in_slice_head axes cannot be transposed with dim0 axes of size=(" + std::to_string(dim1) + ")");
                 },
                 [&](const TransposedDim1Broadcast& k) { axes_within(k.num_inner_axes, 0); },
                 [&](const CustomDim1Broadcast& k) {
                   only_vantorin();
                   axes_within(k.num_dim0_axes, k.num_dim1_axes);
                 },
             },
             broadcast_kind);
}

void FetchNetwork::verify() const { verify(npu_config::global_config()); }

// The output shape is computed on the spot through debug_or_error, as it can fail for a record
// that was never verified.
void FetchNetwork::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("FetchNetwork")
      .field("input_shape", input_shape)
      .field_with("output_shape", detail::debug_or_error([&] { return output_buffer_shape(); }))
      .field("element_type", element_type)
      .field("words_per_packet", words_per_packet)
      .field("broadcast_kind", broadcast_kind)
      .field("flit_size", flit_size)
      .field("feed_to_dpe", feed_to_dpe)
      .finish();
}

// An absent message means Direct, but a message present without an inner kind is an error, so the
// two cases must stay apart.
BroadcastKind broadcast_kind_from_proxy(const std::optional<proxy::BroadcastKind>& msg) {
  if (!msg) return Direct{};
  if (!msg->inner) throw npu_utils::ProxyError::empty_object(std::string(kBroadcastKindPath));
  return detail::copy_variant<BroadcastKind>(*msg->inner);
}

// Always sets the inner kind, Direct included, so the result never reads back as an empty message.
proxy::BroadcastKind broadcast_kind_to_proxy(const BroadcastKind& kind) {
  proxy::BroadcastKind m;
  m.inner = detail::copy_variant<std::remove_reference_t<decltype(*m.inner)>>(kind);
  return m;
}

// An absent message gives a default record. Only the fields are converted here; the architecture
// and axis rules wait for verify.
FetchNetwork FetchNetwork::try_from_proxy(const std::optional<proxy::FetchNetwork>& msg) {
  FetchNetwork n;
  if (!msg) return n;
  n.input_shape = detail::convert_field("input_shape", [&] { return nc::BufferShape::from_bytes(msg->input_shape); });
  n.element_type = detail::convert_field("element_type", [&] { return nc::ElementType::from_bytes(msg->element_type); });
  n.broadcast_kind = detail::convert_field("broadcast_kind", [&] { return broadcast_kind_from_proxy(msg->broadcast_kind); });
  n.words_per_packet = msg->words_per_packet;
  n.flit_size = msg->flit_size;
  n.feed_to_dpe = msg->feed_to_dpe;
  return n;
}

// Writes the fields that try_from_proxy reads, so a new field has to be added to both or it is
// lost on a round trip.
proxy::FetchNetwork FetchNetwork::to_proxy() const {
  proxy::FetchNetwork m;
  m.input_shape = input_shape.to_bytes();
  m.element_type = element_type.to_proto_bytes();
  m.words_per_packet = words_per_packet;
  m.broadcast_kind = broadcast_kind_to_proxy(broadcast_kind);
  m.flit_size = flit_size;
  m.feed_to_dpe = feed_to_dpe;
  return m;
}

}  // namespace npu_ir::tu_ops::vantorin
