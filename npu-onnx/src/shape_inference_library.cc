// The library half of the shape-inference bridge: parse, infer and serialise with libonnx.
#include "shape_inference_library.h"
#include "propagating_schemas.h"

#include "inference_hazards.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/text.h"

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
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace npu_onnx::detail {

namespace {

// A failure's text for the caller: kOutOfMemory (short enough to need no allocation) when memory
// ran out, or when even the text found no room.
void set_error(std::string* error, const std::exception* e, const char* otherwise) noexcept {
  try {
    if (e != nullptr && dynamic_cast<const std::bad_alloc*>(e) != nullptr) {
      *error = kOutOfMemory;
      return;
    }
    *error = e != nullptr ? e->what() : "";
    if (error->empty()) *error = otherwise;
  } catch (...) {
    *error = kOutOfMemory;
  }
}

// Calls `f` with each version of the default-domain op type's schema, from its latest down.
template <class F>
void for_each_version(const char* op_type, F&& f) {
  for (const onnx::OpSchema* s = onnx::OpSchemaRegistry::Schema(op_type, INT_MAX); s != nullptr;
       s = s->SinceVersion() > 1 ? onnx::OpSchemaRegistry::Schema(op_type, s->SinceVersion() - 1) : nullptr) {
    f(*s);
  }
}

}  // namespace

std::set<const onnx::OpSchema*> data_propagating_schemas() {
  // The registry names its schemas only through copies of them (get_all_schemas: about 2 ms of every
  // process that infers shapes, for some 200 schemas); the op types that propagate data are few and
  // named here, each walked down from its latest version. A test holds this list to the registry's
  // whole history, so a library that propagates through another op type fails it.
  constexpr const char* kPropagating[] = {"Add",  "Cast",  "Concat",  "Gather", "Mul",      "Shape",
                                          "Size", "Slice", "Squeeze", "Sub",    "Unsqueeze"};
  std::set<const onnx::OpSchema*> propagating;
  for (const char* name : kPropagating) {
    for_each_version(name, [&propagating](const onnx::OpSchema& s) {
      if (s.has_data_propagation_function()) propagating.insert(&s);
    });
  }
  return propagating;
}

namespace {

// The library's inference of every version of `op_type` that has one, with `guard(ctx, original)`
// run in its place.
template <class Guard>
void guard_inference(const char* op_type, Guard guard) {
  for_each_version(op_type, [&guard](const onnx::OpSchema& s) {
    // The registry owns its schemas as plain objects; only its accessors are const.
    auto& schema = const_cast<onnx::OpSchema&>(s);
    onnx::InferenceFunction original = schema.GetTypeAndShapeInferenceFunction();
    if (!original) return;
    schema.TypeAndShapeInferenceFunction([guard, original](onnx::InferenceContext& ctx) { guard(ctx, original); });
  });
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
      guard_inference(g.op_type, [g](onnx::InferenceContext& ctx, const onnx::InferenceFunction& original) {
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
    // Einsum's rank inference counts the letters of an implicit equation (one without "->") in a
    // table of the 26 lower-case ones, indexed by the character: an upper-case letter, which ONNX
    // allows, or any other character writes outside the table (a model of "iJ" crashed the
    // process). Such an equation is inferred here instead, its dims where the inputs fix them.
    guard_inference("Einsum", [](onnx::InferenceContext& ctx, const onnx::InferenceFunction& original) {
      const onnx::AttributeProto* a = ctx.getAttribute("equation");
      const std::string equation = a != nullptr && a->has_s() ? a->s() : std::string();
      if (!implicit_einsum_beyond_lower_case(equation)) return original(ctx);
      onnx::propagateElemTypeFromInputToOutput(ctx, 0, 0);
      const std::size_t n = ctx.getNumInputs();
      if (n == 0 || !onnx::hasNInputShapes(ctx, n)) return;
      // The ranks as dims of 1 (which never conflict) say whether the equation fits at all.
      std::vector<std::vector<std::int64_t>> given(n), ones(n);
      bool fixed = true;
      for (std::size_t i = 0; i < n; ++i) {
        for (const onnx::TensorShapeProto_Dimension& d : ctx.getInputType(i)->tensor_type().shape().dim()) {
          fixed = fixed && d.has_dim_value() && d.dim_value() >= 0;
          given[i].push_back(d.has_dim_value() ? d.dim_value() : 1);
          ones[i].push_back(1);
        }
      }
      const std::optional<std::vector<std::int64_t>> rank = einsum_output_dims(equation, ones);
      if (!rank) fail_shape_inference("the equation '", equation, "' does not fit the ranks of the inputs");
      const std::optional<std::vector<std::int64_t>> dims = fixed ? einsum_output_dims(equation, given) : std::nullopt;
      onnx::TensorShapeProto* shape = onnx::getOutputShape(ctx, 0);
      shape->clear_dim();
      for (std::size_t k = 0; k < rank->size(); ++k) {
        onnx::TensorShapeProto_Dimension* d = shape->add_dim();
        if (dims) d->set_dim_value((*dims)[k]);
      }
    });
    // Data propagation reads its inputs' types without checking they are there (Shape from opset
    // 15 on): an input of a value no inference typed, such as the output of an operator the
    // library does not know, would crash it. Without a type there is no data to propagate.
    // Concat's and Gather's propagation check "axis" against the count of input 0's values, not
    // its rank: an empty value (a constant of no elements, as folding leaves a Slice of nothing)
    // failed a valid model with "axis must be in [-rank, rank-1]". Values are 1-D, so a Concat
    // after an empty one is the others' values in order; a Gather from nothing propagates nothing.
    for (const onnx::OpSchema* s : data_propagating_schemas()) {
      auto& schema = const_cast<onnx::OpSchema&>(*s);
      onnx::DataPropagationFunction original = schema.GetDataPropagationFunction();
      const bool concat = s->Name() == "Concat";
      const bool axis_by_count = concat || s->Name() == "Gather";
      schema.PartialDataPropagationFunction([original, concat, axis_by_count](onnx::DataPropagationContext& ctx) {
        for (std::size_t i = 0; i < ctx.getNumInputs(); ++i) {
          if (ctx.getInputType(i) == nullptr) return;
        }
        const onnx::TensorShapeProto* first = ctx.getNumInputs() > 0 ? ctx.getInputData(0) : nullptr;
        if (!axis_by_count || first == nullptr || first->dim_size() > 0) return original(ctx);
        if (!concat) return;
        onnx::TensorShapeProto joined;
        for (std::size_t i = 1; i < ctx.getNumInputs(); ++i) {
          const onnx::TensorShapeProto* values = ctx.getInputData(i);
          if (values == nullptr) return;
          for (const onnx::TensorShapeProto_Dimension& d : values->dim()) *joined.add_dim() = d;
        }
        if (joined.dim_size() > 0) ctx.addOutputData(0, std::move(joined));
      });
    }
  });
}

// The library's records as the hazard checks read them.
struct LibraryRecords {
  static const std::string& domain(const onnx::NodeProto& n) { return n.domain(); }
  static const std::string& op_type(const onnx::NodeProto& n) { return n.op_type(); }
  static const std::string& name(const onnx::NodeProto& n) { return n.name(); }
  static std::size_t output_count(const onnx::NodeProto& n) { return static_cast<std::size_t>(n.output_size()); }
  static const auto& attributes(const onnx::NodeProto& n) { return n.attribute(); }
  static const std::string& attr_name(const onnx::AttributeProto& a) { return a.name(); }
  static const onnx::GraphProto* graph(const onnx::AttributeProto& a) { return a.has_g() ? &a.g() : nullptr; }
  static const auto& graphs(const onnx::AttributeProto& a) { return a.graphs(); }
  static const auto& ints(const onnx::AttributeProto& a) { return a.ints(); }
  static const auto& nodes(const onnx::GraphProto& g) { return g.node(); }
  static const onnx::GraphProto* root(const onnx::ModelProto& m) { return m.has_graph() ? &m.graph() : nullptr; }
};

}  // namespace

void infer_shapes_from_bytes(const uint8_t* const* input, const int32_t* input_len, const bool* check_type,
                             const uint8_t* error_mode, const bool* enable_data_propagation, const bool* descriptions_only,
                             const bool* unchecked, uint8_t** output, uint64_t* output_len, std::string* error) noexcept {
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
    bool only_descriptions = *descriptions_only;
    if (*unchecked) {
      std::string hazard = first_inference_hazard<LibraryRecords>(model);
      if (!hazard.empty()) throw std::runtime_error(hazard);
      only_descriptions = !has_subgraphs<LibraryRecords>(model);
    }
    install_inference_guards();
    onnx::ShapeInferenceOptions options{*check_type, static_cast<int>(*error_mode), *enable_data_propagation};
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options, nullptr);
    // The descriptions move over, within the arena, into a model that leaves out the nodes' and
    // initializers' bytes: the caller reads nothing else back.
    onnx::ModelProto* written = &model;
    if (only_descriptions) {
      written = google::protobuf::Arena::CreateMessage<onnx::ModelProto>(&arena);
      onnx::GraphProto& to = *written->mutable_graph();
      onnx::GraphProto& from = *model.mutable_graph();
      to.mutable_input()->Swap(from.mutable_input());
      to.mutable_output()->Swap(from.mutable_output());
      to.mutable_value_info()->Swap(from.mutable_value_info());
      to.mutable_node()->Reserve(from.node_size());
      for (int i = 0; i < from.node_size(); ++i) to.add_node();
    }
    std::size_t size = written->ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("the inferred model exceeds 2 GiB");
    // Serialisation writes every byte of the buffer, so it need not be cleared first; it reuses
    // the sizes ByteSizeLong just cached instead of measuring the model again.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (size != 0 && written->SerializeWithCachedSizesToArray(buffer.get()) != buffer.get() + size) {
      throw std::runtime_error("failed to serialise the inferred model");
    }
    *output_len = size;
    *output = buffer.release();
  } catch (const std::exception& e) {
    set_error(error, &e, "ONNX shape inference failed");
  } catch (...) {
    set_error(error, nullptr, "ONNX shape inference failed");
  }
}

namespace {

onnx::ModelProto& parse_model(google::protobuf::Arena& arena, const uint8_t* input, uint64_t input_len) {
  onnx::ModelProto& model = *google::protobuf::Arena::CreateMessage<onnx::ModelProto>(&arena);
  if (input_len > static_cast<uint64_t>(INT_MAX)) throw std::runtime_error("the model is larger than 2 GiB");
  google::protobuf::io::ArrayInputStream array(input, static_cast<int>(input_len));
  google::protobuf::io::CodedInputStream coded(&array);
  coded.SetTotalBytesLimit(INT_MAX);
  if (!model.ParseFromCodedStream(&coded)) {
    throw std::runtime_error("Unable to parse model from buffer. Please check if it is a valid protobuf buffer.");
  }
  return model;
}

onnx::checker::CheckerContext checker_context(const onnx::ModelProto& model) {
  onnx::checker::CheckerContext ctx;
  ctx.set_ir_version(static_cast<int>(model.ir_version()));
  std::unordered_map<std::string, int> opsets;
  for (const auto& o : model.opset_import()) opsets[o.domain()] = static_cast<int>(o.version());
  ctx.set_opset_imports(std::move(opsets));
  return ctx;
}

// The node a run-time guard (an If named from it, runtime_forms) stands for, found in its branches:
// the user's model has no such If, so a text of it names the node. Null for any other node.
const onnx::NodeProto* guarded_node(const onnx::NodeProto& node) {
  if (node.op_type() != "If" || !(node.domain().empty() || node.domain() == "ai.onnx") || node.doc_string() != kGuardDoc) {
    return nullptr;
  }
  for (const auto& a : node.attribute()) {
    if (!a.has_g()) continue;
    for (const auto& n : a.g().node()) {
      if (guard_of(node.name(), n.name())) return &n;
    }
  }
  return nullptr;
}

}  // namespace

void check_runtime_nodes_from_bytes(const uint8_t* input, uint64_t input_len, const std::string& model_dir,
                                    std::string* error) noexcept {
  try {
    google::protobuf::Arena arena;
    const onnx::ModelProto& model = parse_model(arena, input, input_len);
    onnx::checker::CheckerContext ctx = checker_context(model);
    if (!model_dir.empty()) ctx.set_model_dir(model_dir);
    // ONNX Runtime sorts the nodes before it checks them: any order is in scope.
    onnx::checker::LexicalScopeContext scope;
    for (const auto& v : model.graph().input()) scope.add(v.name());
    for (const auto& t : model.graph().initializer()) scope.add(t.name());
    for (const auto& node : model.graph().node()) {
      for (const auto& out : node.output()) scope.add(out);
    }
    for (const auto& node : model.graph().node()) {
      const std::string domain = node.domain() == "ai.onnx" ? std::string() : node.domain();
      if (!domain.empty() && domain != "ai.onnx.ml") continue;
      const auto& imports = ctx.get_opset_imports();
      const auto version = imports.find(domain);
      if (version == imports.end()) continue;  // an import under "ai.onnx": the checker looks for ""
      if (ctx.get_schema_registry()->GetSchema(node.op_type(), version->second, domain) == nullptr) continue;
      try {
        onnx::checker::check_node(node, ctx, scope);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        // The library's own text leads with its context lines: its first line says what is wrong.
        std::string why = e.what();
        why = why.substr(0, why.find('\n'));
        const std::string first = node.output_size() > 0 ? node.output(0) : std::string();
        // A guard writes the guarded node's outputs: its first is the node's own.
        const onnx::NodeProto* guarded = guarded_node(node);
        const onnx::NodeProto& named = guarded ? *guarded : node;
        // An attribute that is a type (IR version 8) comes here without its value: the models read
        // are of IR version 7, whose attributes hold none, so the node the user gave was whole.
        const bool type_attribute = why.find("is expected to have field 'type_proto") != std::string::npos;
        throw std::runtime_error(
            node_text(named.name(), named.op_type(), first) + " is not a valid node of opset " +
            std::to_string(version->second) + " (" + why + ")" +
            (type_attribute ? ": an attribute that holds a type (TYPE_PROTO, of IR version 8) is read without its "
                              "value here, so ONNX Runtime would refuse the model as written back: keep the model "
                              "on ONNX Runtime as it is, or make the node without such an attribute"
                            : ", which ONNX Runtime refuses: make it as the opset defines it, or import the "
                              "opset it was made for"));
      }
    }
  } catch (const std::exception& e) {
    set_error(error, &e, "the model's nodes fail the ONNX checker");
  } catch (...) {
    set_error(error, nullptr, "the model's nodes fail the ONNX checker");
  }
}

void check_model_nodes_from_bytes(const uint8_t* input, uint64_t input_len, std::string* error) noexcept {
  try {
    google::protobuf::Arena arena;
    const onnx::ModelProto& model = parse_model(arena, input, input_len);
    const onnx::checker::CheckerContext ctx = checker_context(model);
    // The names a node may read, in the order the graph defines them.
    onnx::checker::LexicalScopeContext scope;
    for (const auto& v : model.graph().input()) scope.add(v.name());
    for (const auto& t : model.graph().initializer()) scope.add(t.name());
    for (const auto& node : model.graph().node()) {
      onnx::checker::check_node(node, ctx, scope);
      for (const auto& out : node.output()) scope.add(out);
    }
    // The checker leaves a Constant's value to inference; ONNX Runtime reads it unchecked when
    // the node sits in a loop's or a branch's graph.
    std::vector<const onnx::GraphProto*> pending{&model.graph()};
    while (!pending.empty()) {
      const onnx::GraphProto* g = pending.back();
      pending.pop_back();
      for (const auto& node : g->node()) {
        if (node.op_type() == "Constant" && is_default_domain(node.domain()) &&
            node.attribute_size() != 1) {
          throw std::runtime_error("Constant node " + npu_utils::single_quoted(node.name()) +
                                   " needs exactly one attribute, its value; it has " +
                                   std::to_string(node.attribute_size()));
        }
        for (const auto& a : node.attribute()) {
          if (a.has_g()) pending.push_back(&a.g());
          for (const auto& sub : a.graphs()) pending.push_back(&sub);
        }
      }
    }
  } catch (const std::exception& e) {
    set_error(error, &e, "the model's nodes fail the ONNX checker");
  } catch (...) {
    set_error(error, nullptr, "the model's nodes fail the ONNX checker");
  }
}

int schema_inference_at(const std::string& op_type, const std::string& domain, int version) noexcept {
  try {
    const onnx::OpSchema* s = onnx::OpSchemaRegistry::Schema(op_type, version, domain);
    if (s == nullptr) return 0;
    // An operator defined by a function body (GreaterOrEqual, MeanVarianceNormalization) is inferred
    // through that body.
    const bool infers = s->has_type_and_shape_inference_function() || s->HasFunction() || s->HasContextDependentFunction();
    return infers ? 2 : 1;
  } catch (...) {
    return 2;  // nothing known against the caller's own advice
  }
}

void free_shape_inference_buffer(uint8_t* buffer) noexcept { delete[] buffer; }

}  // namespace npu_onnx::detail
