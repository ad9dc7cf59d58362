// QuorviaIr: the closed set of model forms, and the IR container's reader and writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir/ir_container.h"

namespace npu_ir {

// Held by pointer only: readers of the container that never touch a graph skip its header.
class Graph;

// The eight kinds, in their fixed order.
enum class QuorviaIrKind : uint8_t { TfliteModel, OnnxModel, Dfg, Ldfg, Cdfg, Gir, Lir, Enf };

// The kind's name ("dfg", "ldfg", ...); empty for the two model kinds, which have no header.
std::string_view kind_name(QuorviaIrKind kind);

// A model form whose record lives in another component (TensorFlow Lite and ONNX models, the
// lowered, clustered, graph and low-level IRs, the executable). The owner derives from it.
class IrValue {
 public:
  virtual ~IrValue() = default;
  // The payload bytes (the plain model bytes for the two model kinds); throws the encoder's error.
  virtual std::vector<uint8_t> to_payload() const = 0;
};

// Reads one kind's payload. For the two model kinds it returns nullptr when the bytes are not
// such a model (the reader then tries the next fallback); for ONNX it throws the error of
// preparing a model that did decode. For the IR kinds it throws the decoder's error.
using IrPayloadDecoder = std::function<std::shared_ptr<const IrValue>(std::span<const uint8_t>)>;

// Installs the payload reader of a kind that another component owns (every kind but Dfg).
// The components that own those records call it once at start-up. Without one, the two model
// kinds are read by the container itself (ir_models.h), so are the lowered and clustered graphs
// (stored_levels.h); the other IR kinds are refused.
void set_ir_payload_decoder(QuorviaIrKind kind, IrPayloadDecoder decoder);

// One model form: a Graph for Dfg, a shared foreign value for every other kind.
class QuorviaIr {
 public:
  // The Dfg kind holding `graph`.
  static QuorviaIr from_graph(Graph graph);
  // A value of a kind other than Dfg; `value` must not be null.
  static QuorviaIr from_value(QuorviaIrKind kind, std::shared_ptr<const IrValue> value);

  QuorviaIrKind kind() const { return kind_; }

  // The graph of a Dfg value; nullptr for other kinds.
  const Graph* graph() const;
  // The held value of a non-Dfg kind; nullptr for Dfg.
  const std::shared_ptr<const IrValue>& value() const { return value_; }

  // The header (IR kinds only; none for the model kinds) and the payload. Throws encoder errors.
  std::pair<std::optional<BinaryHeader>, std::vector<uint8_t>> to_parts() const;

  // The container bytes: header + payload for IR kinds, the plain payload for the model kinds.
  std::vector<uint8_t> to_bytes() const;
  // from_graph(graph).to_bytes() without the copy of the graph that from_graph would hold.
  static std::vector<uint8_t> graph_bytes(const Graph& graph);

  // Reads a container (or a plain TensorFlow Lite or ONNX model) and returns its split header
  // with the value (the version bytes as stored, not compared). Errors: "Bytecode should have a
  // binary header" (fewer than 10 bytes), "Error: cyclic redundancy check failed", "Error:
  // unsupported type of binary", and the payload decoders' errors.
  static std::pair<BinaryHeader, QuorviaIr> from_bytes(std::span<const uint8_t> bytes);

  // from_bytes without the header.
  static QuorviaIr decode(std::span<const uint8_t> bytes);

  // The executable of an Enf value. Errors: "QuorviaIr is not an executable type!".
  std::shared_ptr<const IrValue> into_executable() const;

 private:
  QuorviaIr(QuorviaIrKind kind, std::shared_ptr<const Graph> graph, std::shared_ptr<const IrValue> value)
      : kind_(kind), graph_(std::move(graph)), value_(std::move(value)) {}

  QuorviaIrKind kind_;
  std::shared_ptr<const Graph> graph_;
  std::shared_ptr<const IrValue> value_;
};

}  // namespace npu_ir
