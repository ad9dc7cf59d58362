// Model decoding that leaves large initializer values in the input bytes, to be copied later.
#include "npu_onnx/onnx.h"

#include <optional>
#include <vector>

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
    reader.key = c.pos;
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
  DeferredModel::Span raw_field;          // the field of `pending`
  const std::uint8_t* key = nullptr;      // the key of the field being read

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    if (number != 9 || wt != WireType::LengthDelimited) return proto::merge_field(t, number, wt, c, budget);
    try {
      std::size_t n = proto::decode_length(c);
      if (n > defer_above) {
        pending = {c.pos, n};
        raw_field = {key, c.pos, c.pos + n};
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
  const std::uint8_t* key = nullptr;

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    if (number != 5) return proto::merge_field(g, number, wt, c, budget);
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      const std::uint8_t* tensor_key = key;
      Cursor lc = c;
      proto::decode_length(lc);
      TensorReader reader{g.initializer.emplace_back(), defer_above, {}, {}, nullptr};
      try {
        read_body(reader, reader.t, c, budget);
      } catch (...) {
        g.initializer.pop_back();
        throw;
      }
      if (!reader.pending.empty()) {
        out.pending.push_back({g.initializer.size() - 1, reader.pending, {tensor_key, lc.pos, c.pos}, reader.raw_field});
      }
    } catch (DecodeError& e) {
      e.push(GraphProto::record_name, "initializer");
      throw;
    }
  }
};

struct ModelReader {
  DeferredModel& out;
  std::size_t defer_above;
  const std::uint8_t* key = nullptr;
  int graph_fields = 0;

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    ModelProto& m = out.model;
    if (number != 7) return proto::merge_field(m, number, wt, c, budget);
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      if (!m.graph) m.graph.emplace();
      GraphReader reader{*m.graph, out, defer_above};
      const std::uint8_t* graph_key = key;
      Cursor lc = c;
      proto::decode_length(lc);
      read_body(reader, *m.graph, c, budget);
      out.graph_field = {graph_key, lc.pos, c.pos};
      ++graph_fields;
    } catch (DecodeError& e) {
      e.push(ModelProto::record_name, "graph");
      throw;
    }
  }
};

}  // namespace

DeferredModel DeferredModel::decode(std::span<const std::uint8_t> bytes, std::size_t defer_above) {
  DeferredModel out;
  out.bytes = bytes;
  ModelReader reader{out, defer_above};
  Cursor c(bytes);
  while (c.remaining() > 0) {
    reader.key = c.pos;
    auto [number, wt] = proto::decode_key(c);
    reader.field(number, wt, c, proto::kRecursionLimit);
  }
  // A graph given in several pieces is merged; cutting is only done on a single one.
  if (reader.graph_fields != 1) out.graph_field = {};
  return out;
}

std::optional<Bytes> DeferredModel::without_values(const std::vector<bool>& drop) const {
  if (!graph_field.key) return std::nullopt;
  auto len = [](const std::uint8_t* a, const std::uint8_t* b) { return static_cast<std::uint64_t>(b - a); };
  // The graph's new value length, and each cut tensor's.
  std::uint64_t graph_len = len(graph_field.value, graph_field.end);
  std::vector<std::uint64_t> tensor_len(pending.size());
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (!drop[k]) continue;
    const PendingValue& p = pending[k];
    tensor_len[k] = len(p.tensor.value, p.tensor.end) - len(p.raw_field.key, p.raw_field.end);
    // The field is written anew (a key, the new length, the rest of the value) in place of the old.
    graph_len = graph_len - len(p.tensor.key, p.tensor.end) + proto::key_len(5) + proto::varint_len(tensor_len[k]) +
                tensor_len[k];
  }
  Bytes out;
  out.reserve(len(bytes.data(), graph_field.key) + proto::key_len(7) + proto::varint_len(graph_len) + graph_len +
              len(graph_field.end, bytes.data() + bytes.size()));
  auto copy = [&](const std::uint8_t* a, const std::uint8_t* b) { out.insert(out.end(), a, b); };
  copy(bytes.data(), graph_field.key);
  proto::encode_key(7, WireType::LengthDelimited, out);
  proto::encode_varint(graph_len, out);
  const std::uint8_t* at = graph_field.value;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (!drop[k]) continue;
    const PendingValue& p = pending[k];
    copy(at, p.tensor.key);
    proto::encode_key(5, WireType::LengthDelimited, out);
    proto::encode_varint(tensor_len[k], out);
    copy(p.tensor.value, p.raw_field.key);
    copy(p.raw_field.end, p.tensor.end);
    at = p.tensor.end;
  }
  copy(at, graph_field.end);
  copy(graph_field.end, bytes.data() + bytes.size());
  return out;
}

void DeferredModel::fill() {
  for (const PendingValue& p : pending) {
    model.graph->initializer.at(p.initializer).raw_data.assign(p.raw_data.begin(), p.raw_data.end());
  }
  pending.clear();
}

}  // namespace npu_onnx
