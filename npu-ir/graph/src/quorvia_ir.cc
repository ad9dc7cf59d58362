// The IR container reader and writer, dispatching payloads to each kind's codec.
#include "npu_ir/quorvia_ir.h"

#include <array>
#include <mutex>
#include <string>

#include "npu_ir/ir_models.h"
#include "npu_ir/stored_levels.h"
#include "npu_utils/error.h"

namespace npu_ir {

namespace {

constexpr size_t kKindCount = 8;

struct KindRow {
  QuorviaIrKind kind;
  std::string_view name;  // empty: a model kind without header
};

// The kinds in their fixed order; the reader compares tags in this order.
constexpr std::array<KindRow, kKindCount> kKinds{{
    {QuorviaIrKind::TfliteModel, ""},
    {QuorviaIrKind::OnnxModel, ""},
    {QuorviaIrKind::Dfg, "dfg"},
    {QuorviaIrKind::Ldfg, "ldfg"},
    {QuorviaIrKind::Cdfg, "cdfg"},
    {QuorviaIrKind::Gir, "gir"},
    {QuorviaIrKind::Lir, "lir"},
    {QuorviaIrKind::Enf, "enf"},
}};

struct DecoderTable {
  std::mutex mutex;
  std::array<IrPayloadDecoder, kKindCount> decoders;
};

DecoderTable& decoder_table() {
  static DecoderTable table;
  return table;
}

IrPayloadDecoder decoder_of(QuorviaIrKind kind) {
  DecoderTable& table = decoder_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.decoders[static_cast<size_t>(kind)];
}

// The IR kinds whose records live beside the graph; the others come from their owners.
IrPayloadDecoder own_decoder(QuorviaIrKind kind) {
  if (kind == QuorviaIrKind::Ldfg) {
    return [](std::span<const uint8_t> b) -> std::shared_ptr<const IrValue> {
      return std::make_shared<LoweredGraph>(LoweredGraph::from_bytes(b));
    };
  }
  if (kind == QuorviaIrKind::Cdfg) {
    return [](std::span<const uint8_t> b) -> std::shared_ptr<const IrValue> {
      return std::make_shared<ClusteredGraph>(ClusteredGraph::from_bytes(b));
    };
  }
  if (kind == QuorviaIrKind::Gir) {
    return [](std::span<const uint8_t> b) -> std::shared_ptr<const IrValue> {
      return std::make_shared<GraphIr>(GraphIr::from_bytes(b));
    };
  }
  return nullptr;
}

}  // namespace

std::string_view kind_name(QuorviaIrKind kind) { return kKinds[static_cast<size_t>(kind)].name; }

void set_ir_payload_decoder(QuorviaIrKind kind, IrPayloadDecoder decoder) {
  if (kind == QuorviaIrKind::Dfg) throw npu::Panic("the dfg payload is read by Graph::from_bytes");
  DecoderTable& table = decoder_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.decoders[static_cast<size_t>(kind)] = std::move(decoder);
}

QuorviaIr QuorviaIr::from_graph(Graph graph) {
  return QuorviaIr(QuorviaIrKind::Dfg, std::make_shared<const Graph>(std::move(graph)), nullptr);
}

QuorviaIr QuorviaIr::from_value(QuorviaIrKind kind, std::shared_ptr<const IrValue> value) {
  if (kind == QuorviaIrKind::Dfg || !value) throw npu::Panic("a foreign IR value needs a non-dfg kind and a value");
  return QuorviaIr(kind, nullptr, std::move(value));
}

const Graph* QuorviaIr::graph() const { return graph_.get(); }

namespace {

std::pair<std::optional<BinaryHeader>, std::vector<uint8_t>> parts_of(QuorviaIrKind kind, std::vector<uint8_t> payload) {
  std::string_view name = kind_name(kind);
  if (name.empty()) return {std::nullopt, std::move(payload)};
  BinaryHeader header = BinaryHeader::create(name, payload);
  return {std::move(header), std::move(payload)};
}

std::vector<uint8_t> bytes_of(std::pair<std::optional<BinaryHeader>, std::vector<uint8_t>> parts) {
  auto& [header, payload] = parts;
  if (!header) return std::move(payload);
  std::vector<uint8_t> out;
  out.reserve(BinaryHeader::kSize + payload.size());
  header->write_to(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::pair<std::optional<BinaryHeader>, std::vector<uint8_t>> QuorviaIr::to_parts() const {
  return parts_of(kind_, graph_ ? graph_->to_bytes() : value_->to_payload());
}

std::vector<uint8_t> QuorviaIr::to_bytes() const { return bytes_of(to_parts()); }

std::vector<uint8_t> QuorviaIr::graph_bytes(const Graph& graph) {
  return bytes_of(parts_of(QuorviaIrKind::Dfg, graph.to_bytes()));
}

std::pair<BinaryHeader, QuorviaIr> QuorviaIr::from_bytes(std::span<const uint8_t> bytes) {
  auto [header, payload] = BinaryHeader::split(bytes);
  for (const KindRow& row : kKinds) {
    if (row.name.empty() || header.kind_tag != kind_tag_bytes(row.name)) continue;
    // A recognised container is checked before its payload reaches a decoder, so a damaged or
    // foreign file never gets parsed as if it were ours.
    uint32_t stored = 0;
    if (!header.stored_crc(stored) || stored != crc32(payload)) {
      throw npu::Error("Error: cyclic redundancy check failed");
    }
    // The version bytes are carried, not compared: files written under another version stay
    // readable, and the header keeps the version they were written with.
    if (row.kind == QuorviaIrKind::Dfg) {
      return {std::move(header), from_graph(Graph::from_bytes(payload))};
    }
    IrPayloadDecoder decoder = decoder_of(row.kind);
    if (!decoder) decoder = own_decoder(row.kind);
    if (!decoder) {
      throw npu::Error("Error: no reader for the IR kind " + std::string(row.name) + " is available");
    }
    std::shared_ptr<const IrValue> value = decoder(payload);
    if (!value) throw npu::Error("Error: unsupported type of binary");
    return {std::move(header), QuorviaIr(row.kind, nullptr, std::move(value))};
  }
  // No known tag: the whole buffer may be a plain TensorFlow Lite or ONNX model. A reader
  // installed by another component (the importer's, which prepares ONNX models) takes
  // precedence over the container's own.
  for (QuorviaIrKind kind : {QuorviaIrKind::TfliteModel, QuorviaIrKind::OnnxModel}) {
    IrPayloadDecoder decoder = decoder_of(kind);
    std::shared_ptr<const IrValue> value;
    if (!decoder) {
      value = kind == QuorviaIrKind::TfliteModel ? read_tflite_model(bytes) : read_onnx_model(bytes);
    } else if (kind == QuorviaIrKind::TfliteModel) {
      // A buffer that is no TensorFlow Lite model goes on to the ONNX attempt.
      try {
        value = decoder(bytes);
      } catch (const npu::Error&) {
      }
    } else {
      value = decoder(bytes);
    }
    if (value) return {std::move(header), QuorviaIr(kind, nullptr, std::move(value))};
  }
  throw npu::Error("Error: unsupported type of binary");
}

QuorviaIr QuorviaIr::decode(std::span<const uint8_t> bytes) { return from_bytes(bytes).second; }

std::shared_ptr<const IrValue> QuorviaIr::into_executable() const {
  if (kind_ != QuorviaIrKind::Enf) throw npu::Error("QuorviaIr is not an executable type!");
  return value_;
}

}  // namespace npu_ir
