// Model decoding that leaves large initializer values in the input bytes, to be copied later.
#include "npu_onnx/onnx.h"

namespace npu_onnx {
namespace {

namespace proto = npu_utils::proto;
using proto::Cursor;
using proto::WireType;

// The body of one nested message read through a reader's field(), with the generic reading's
// checks, list sizing and budget, so that results and failures match it exactly.
template <class Reader, class M>
void read_body(Reader& reader, M& m, Cursor& c, std::uint32_t budget) {
  if (budget == 0) throw DecodeError("recursion limit reached");
  std::size_t len = proto::decode_length(c);
  const std::uint8_t* end = c.pos + len;
  if (len > proto::detail::kReserveAbove) proto::detail::reserve_lists(m, c.pos, end);
  while (c.pos < end) {
    auto [number, wt] = proto::decode_key(c);
    reader.field(number, wt, c, budget - 1);
  }
  if (c.pos != end) throw DecodeError("delimited length exceeded");
}

// A TensorProto whose long raw_data is only located; the last occurrence of the field wins.
struct TensorReader {
  TensorProto& t;
  std::size_t defer_above;
  std::span<const std::uint8_t> pending;  // empty: nothing deferred

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    if (number != 9 || wt != WireType::LengthDelimited) return proto::merge_field(t, number, wt, c, budget);
    try {
      std::size_t n = proto::decode_length(c);
      if (n > defer_above) {
        pending = {c.pos, n};
        t.raw_data.clear();
      } else {
        pending = {};
        t.raw_data.assign(c.pos, c.pos + n);
      }
      c.pos += n;
    } catch (DecodeError& e) {
      e.push(TensorProto::record_name, "raw_data");
      throw;
    }
  }
};

struct GraphReader {
  GraphProto& g;
  DeferredModel& out;
  std::size_t defer_above;

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    if (number != 5) return proto::merge_field(g, number, wt, c, budget);
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      TensorReader reader{g.initializer.emplace_back(), defer_above, {}};
      try {
        read_body(reader, reader.t, c, budget);
      } catch (...) {
        g.initializer.pop_back();
        throw;
      }
      if (!reader.pending.empty()) out.pending.push_back({g.initializer.size() - 1, reader.pending});
    } catch (DecodeError& e) {
      e.push(GraphProto::record_name, "initializer");
      throw;
    }
  }
};

struct ModelReader {
  DeferredModel& out;
  std::size_t defer_above;

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    ModelProto& m = out.model;
    if (number != 7) return proto::merge_field(m, number, wt, c, budget);
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      if (!m.graph) m.graph.emplace();
      GraphReader reader{*m.graph, out, defer_above};
      read_body(reader, *m.graph, c, budget);
    } catch (DecodeError& e) {
      e.push(ModelProto::record_name, "graph");
      throw;
    }
  }
};

}  // namespace

DeferredModel DeferredModel::decode(std::span<const std::uint8_t> bytes, std::size_t defer_above) {
  DeferredModel out;
  ModelReader reader{out, defer_above};
  Cursor c(bytes);
  while (c.remaining() > 0) {
    auto [number, wt] = proto::decode_key(c);
    reader.field(number, wt, c, proto::kRecursionLimit);
  }
  return out;
}

void DeferredModel::fill() {
  for (const PendingValue& p : pending) {
    model.graph->initializer.at(p.initializer).raw_data.assign(p.raw_data.begin(), p.raw_data.end());
  }
  pending.clear();
}

}  // namespace npu_onnx
