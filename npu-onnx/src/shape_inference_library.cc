// The library half of the shape-inference bridge: parse, infer and serialise with libonnx.
#include "shape_inference_library.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/defs/shape_inference.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace npu_onnx::detail {

namespace {

// Refuses a node that lacks an attribute its schema requires, in every graph of the model. The
// library's inference functions read some required attributes without checking they are there
// (Scan's "num_scan_inputs", for one), so such a model would crash them; ONNX's own checker
// refuses it with the same words.
void check_required_attributes(const onnx::ModelProto& model) {
  auto plain = [](const std::string& domain) { return domain == "ai.onnx" ? std::string() : domain; };
  std::unordered_map<std::string, int> opsets;
  for (const auto& o : model.opset_import()) opsets[plain(o.domain())] = static_cast<int>(o.version());
  // Sub-graphs are walked with an explicit stack, so nesting costs no call depth.
  std::vector<const onnx::GraphProto*> pending = {&model.graph()};
  while (!pending.empty()) {
    const onnx::GraphProto* g = pending.back();
    pending.pop_back();
    for (const onnx::NodeProto& node : g->node()) {
      for (const onnx::AttributeProto& a : node.attribute()) {
        if (a.has_g()) pending.push_back(&a.g());
        for (const onnx::GraphProto& sub : a.graphs()) pending.push_back(&sub);
      }
      auto opset = opsets.find(plain(node.domain()));
      if (opset == opsets.end()) continue;  // the library reports the missing opset itself
      const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(node.op_type(), opset->second, plain(node.domain()));
      if (schema == nullptr) continue;
      for (const auto& [name, attr] : schema->attributes()) {
        if (!attr.required) continue;
        bool present = std::any_of(node.attribute().begin(), node.attribute().end(),
                                   [&](const onnx::AttributeProto& a) { return a.name() == name; });
        if (present) continue;
        std::string label = "(op_type:" + node.op_type();
        if (!node.name().empty()) label += ", node name: " + node.name();
        throw std::runtime_error("[ShapeInferenceError] " + label + "): Required attribute '" + name + "' is missing.");
      }
    }
  }
}

// Guards in front of the library's inference of the convolutions: without "kernel_shape" it
// takes the kernel from the weights' dimensions and then indexes that list by the input's rank,
// reading past its end when the weights have fewer dimensions. Installed once per process, on
// every version of each schema.
void install_inference_guards() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Guarded {
      const char* op_type;
      std::size_t data, weights;
    };
    constexpr Guarded kGuarded[] = {{"Conv", 0, 1}, {"ConvInteger", 0, 1}, {"QLinearConv", 0, 3}, {"ConvTranspose", 0, 1}};
    for (const Guarded& g : kGuarded) {
      std::set<const onnx::OpSchema*> versions;
      for (int v = 1; v <= 64; ++v) {
        if (const onnx::OpSchema* s = onnx::OpSchemaRegistry::Schema(g.op_type, v)) versions.insert(s);
      }
      for (const onnx::OpSchema* s : versions) {
        // The registry owns its schemas as plain objects; only its accessors are const.
        auto& schema = const_cast<onnx::OpSchema&>(*s);
        onnx::InferenceFunction original = schema.GetTypeAndShapeInferenceFunction();
        if (!original) continue;
        schema.TypeAndShapeInferenceFunction([g, original](onnx::InferenceContext& ctx) {
          if (ctx.getAttribute("kernel_shape") == nullptr && g.weights < ctx.getNumInputs() &&
              onnx::hasInputShape(ctx, g.data) && onnx::hasInputShape(ctx, g.weights)) {
            int data_rank = ctx.getInputType(g.data)->tensor_type().shape().dim_size();
            int weights_rank = ctx.getInputType(g.weights)->tensor_type().shape().dim_size();
            if (data_rank != weights_rank) {
              fail_shape_inference("without kernel_shape the weights need the input's rank ", data_rank,
                                   ", not ", weights_rank);
            }
          }
          original(ctx);
        });
      }
    }
  });
}

}  // namespace

void infer_shapes_from_bytes(const uint8_t* const* input, const int32_t* input_len, const bool* check_type,
                             const uint8_t* error_mode, const bool* enable_data_propagation, uint8_t** output,
                             uint64_t* output_len, std::string* error) noexcept {
  try {
    // The model lives in an arena: its many small parts are carved from a few blocks and released
    // together, which parsing, inference and destruction all gain from.
    google::protobuf::Arena arena;
    onnx::ModelProto& model = *google::protobuf::Arena::CreateMessage<onnx::ModelProto>(&arena);
    google::protobuf::io::ArrayInputStream array(*input, *input_len);
    google::protobuf::io::CodedInputStream coded(&array);
    coded.SetTotalBytesLimit(INT_MAX);
    if (!model.ParseFromCodedStream(&coded)) {
      throw onnx::checker::ValidationError(
          "Unable to parse model from buffer. Please check if it is a valid protobuf buffer.");
    }
    check_required_attributes(model);
    install_inference_guards();
    onnx::ShapeInferenceOptions options{*check_type, static_cast<int>(*error_mode), *enable_data_propagation};
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options, nullptr);
    std::size_t size = model.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("the inferred model exceeds 2 GiB");
    // Serialisation writes every byte of the buffer, so it need not be cleared first; it reuses
    // the sizes ByteSizeLong just cached instead of measuring the model again.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (size != 0 && model.SerializeWithCachedSizesToArray(buffer.get()) != buffer.get() + size) {
      throw std::runtime_error("failed to serialise the inferred model");
    }
    *output_len = size;
    *output = buffer.release();
  } catch (const std::exception& e) {
    *error = e.what();
    if (error->empty()) *error = "ONNX shape inference failed";
  } catch (...) {
    *error = "ONNX shape inference failed";
  }
}

void free_shape_inference_buffer(uint8_t* buffer) noexcept { delete[] buffer; }

}  // namespace npu_onnx::detail
