// The context accessors and the conversion of a tensor description into a Tensor.
#include <cstring>

#include "importer_common.h"
#include "npu_config/config.h"
#include "npu_ir_common/shape.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_ir_common::AxisIndex;
using npu_ir_common::Buffer;
using npu_onnx::DataType;

// Gives a reference into `info`, so `info` has to outlive the result. A missing type and a type
// that is not a tensor both end in the same exception, which spares callers a null check.
const npu_onnx::Tensor& tensor_type_of(const OnnxImportContext& ctx, const ValueInfoProto& info) {
  if (info.type && info.type->value) {
    if (const auto* t = std::get_if<npu_onnx::Tensor>(&*info.type->value)) return *t;
  }
  throw OnnxImportError(npu_onnx::non_tensor_text(ctx.model, info));
}

std::string data_type_debug(std::int32_t data_type) {
  auto dt = npu_onnx::data_type_from_i32(data_type);
  return dt ? "Some(" + npu_onnx::enum_text(*dt) + ")" : "None";
}

const ValueInfoProto& OnnxImportContext::value_info(std::string_view name) const {
  if (const ValueInfoProto* v = value_infos.find(name)) return *v;
  throw missing_tensor_info(name);
}

TensorIndex OnnxImportContext::find_tensor_value_info(std::string_view name) const {
  if (auto p = value_infos.position(name)) return TensorIndex(*p);
  throw missing_tensor_info(name);
}

// Every miss gives null: an unknown name, no type, a non-tensor type or no shape. A returned shape
// can still hold symbolic or absent dimensions, so a caller has to test each one before reading
// its size.
const TensorShapeProto* OnnxImportContext::static_shape_of(std::string_view name) const {
  const ValueInfoProto* v = value_infos.find(name);
  if (!v || !v->type || !v->type->value) return nullptr;
  const auto* t = std::get_if<npu_onnx::Tensor>(&*v->type->value);
  return t && t->shape ? &*t->shape : nullptr;
}

// Null means that nothing was recorded for the name, which differs from a recorded empty list:
// convert_description supplies its default pair only for null.
const std::vector<ScaleZeroPoint>* OnnxImportContext::quantization_parameters_of(std::string_view name) const {
  auto it = quantization_parameters.find(name);
  return it == quantization_parameters.end() ? nullptr : &it->second;
}

AxisIndex OnnxImportContext::quantization_axis_of(std::string_view name) const {
  auto it = quantization_axes.find(name);
  return it == quantization_axes.end() ? AxisIndex(0) : it->second;
}

namespace {

std::vector<std::pair<double, std::int32_t>> pairs_of(const std::vector<ScaleZeroPoint>* list) {
  std::vector<std::pair<double, std::int32_t>> pairs;
  if (list) {
    pairs.reserve(list->size());
    for (const auto& p : *list) pairs.emplace_back(p.scale, p.zero_point);
  }
  return pairs;
}

// The types a quantized graph holds (an ElementType each), as the refusals of the others list them.
constexpr DataType kGraphTypes[] = {DataType::Float, DataType::Float16, DataType::Bfloat16, DataType::Int8,
                                    DataType::Uint8, DataType::Int32,   DataType::Int64,    DataType::Bool};
// The same list decides what is_supported_data_type accepts and what the refusal text offers, so
// the two cannot drift apart.
constexpr npu_onnx::TypeReader kGraphHolds{"the quantized graph", "holds", "quantize", kGraphTypes};

bool is_supported_data_type(DataType dt) { return kGraphHolds.takes(dt); }

bool is_quantized_data_type(DataType dt) {
  return dt == DataType::Uint8 || dt == DataType::Int8 || dt == DataType::Int32;
}

// The bytes of an initializer from its typed field, per its own data type.
std::vector<std::uint8_t> typed_field_bytes(const TensorProto& t) {
  // Float, Int32 and Int64 are copied as they lie in memory; the narrower types arrive one element
  // per int32_data entry and have to be packed.
  std::vector<std::uint8_t> out;
  auto dt = npu_onnx::data_type_from_i32(t.data_type);
  // An empty field gives no bytes: sizeof does not evaluate values[0], and memcpy is skipped
  // because data() may be null then.
  auto copy_raw = [&](const auto& values) {
    out.resize(values.size() * sizeof(values[0]));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  };
  // Keeps the lowest `width` bytes of each entry, low byte first. With width 1, -2 (0xFFFFFFFE)
  // becomes FE; with width 2, 15360 (0x3C00) becomes 00 3C.
  auto low_bits = [&](int width) {
    out.resize(t.int32_data.size() * width);
    for (std::size_t i = 0; i < t.int32_data.size(); ++i) {
      auto v = static_cast<std::uint32_t>(t.int32_data[i]);
      for (int b = 0; b < width; ++b) out[i * width + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  };
  if (!dt) throw OnnxImportError("unsupported type None");
  switch (*dt) {
    case DataType::Float: copy_raw(t.float_data); break;
    case DataType::Int32: copy_raw(t.int32_data); break;
    case DataType::Int64: copy_raw(t.int64_data); break;
    case DataType::Uint8:
    case DataType::Int8: low_bits(1); break;
    case DataType::Float16:
    case DataType::Bfloat16: low_bits(2); break;
    case DataType::Bool:
      // Compared with zero rather than cut to the low byte, since an entry such as 256 would
      // otherwise turn into false.
      out.resize(t.int32_data.size());
      for (std::size_t i = 0; i < t.int32_data.size(); ++i) out[i] = t.int32_data[i] != 0 ? 1 : 0;
      break;
    case DataType::Undefined:
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::String:
    case DataType::Double:
    case DataType::Uint32:
    case DataType::Uint64:
    case DataType::Complex64:
    case DataType::Complex128:
      throw OnnxImportError("unsupported type " + data_type_debug(t.data_type));
  }
  return out;
}

// Adds the section that names the tensor whose description or data failed, and the node that
// writes it (a Double value between two nodes is found by its writer).
template <class F>
decltype(auto) naming_tensor(const OnnxImportContext& ctx, const std::string& name, F&& body) {
  // The catch takes a reference and the bare throw passes on the same object, so the concrete
  // exception type survives with the section added. Exceptions of other types pass through without
  // it.
  try {
    return body();
  } catch (OnnxImporterError& e) {
    std::string section = "the failing tensor is '" + name + "'";
    if (const NodeProto* writer = ctx.producer(name)) {
      section += ", the output of " + npu_onnx::node_text(*writer);
    }
    e.add_suggestion(section);
    throw;
  }
}

}  // namespace

// The quiet counterpart of convert_description: a tensor whose type cannot be settled gives
// nullopt instead of an exception. It also passes an empty pair list when no quantization
// parameters are recorded, where convert_description fills in (1.0, 0) for the quantized types.
std::optional<ElementType> OnnxImportContext::element_type_of(std::string_view name) const {
  const ValueInfoProto* v = value_infos.find(name);
  if (!v || !v->type || !v->type->value) return std::nullopt;
  const auto* t = std::get_if<npu_onnx::Tensor>(&*v->type->value);
  if (!t) return std::nullopt;
  auto dt = npu_onnx::data_type_from_i32(t->elem_type);
  if (!dt || !is_supported_data_type(*dt)) return std::nullopt;
  try {
    auto pairs = pairs_of(quantization_parameters_of(name));
    return ElementType::from_onnx_data_type(t->elem_type, pairs, quantization_axis_of(name));
  } catch (const npu::Error&) {
    return std::nullopt;
  }
}

const TensorProto* OnnxImportContext::initializer(std::string_view name) const {
  auto it = initializer_indices.find(name);
  return it == initializer_indices.end() ? nullptr : &initializer_at(it->second);
}

// Looks through one DequantizeLinear at most, to its first input. In that case the result holds
// the stored quantized values, so the caller still has to apply scale and zero point.
const TensorProto* OnnxImportContext::initializer_through_dequantize(std::string_view name) const {
  if (const TensorProto* t = initializer(name)) return t;
  const NodeProto* p = producer(name);
  if (p && p->op_type == "DequantizeLinear" && !p->input.empty()) return initializer(p->input[0]);
  return nullptr;
}

// `producers` maps an output name to a position in the graph's node list, so the pointer is valid
// only while that list is not changed.
const NodeProto* OnnxImportContext::producer(std::string_view name) const {
  auto it = producers.find(name);
  return it == producers.end() ? nullptr : &graph().node[it->second];
}

std::vector<const NodeProto*> OnnxImportContext::consumers_of(std::string_view name) const {
  std::vector<const NodeProto*> out;
  auto it = consumers.find(name);
  if (it == consumers.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t p : it->second) out.push_back(&graph().node[p]);
  return out;
}

// Multiplies the dimensions that lie outside the node's axis, which defaults to 1 when the
// attribute is absent. For an input [2, 3, 4] and axis 1, opset 13 gives 2 * 4 = 8, while opset 12
// gives 2.
std::uint64_t OnnxImportContext::elements_outside_axis(const NodeProto& node) const {
  if (node.input.empty()) throw OnnxFormatError(node.op_type + ".inputs: []");
  const ValueInfoProto& info = value_info(node.input[0]);
  const auto& tt = tensor_type_of(*this, info);
  if (!tt.shape) throw OnnxImportError("the static shape of tensor " + info.name + " has to be provided");
  std::uint64_t rank = tt.shape->dim.size();
  const AttributeProto* a = find_attribute(node, "axis");
  std::uint64_t axis = normalize_axis(a ? a->i : 1, rank);
  // An axis equal to the rank is accepted before opset 13 only, where it means that all dimensions
  // count: [2, 3] with axis 2 gives 6. The bound also keeps the first(ax) call below within the
  // span.
  if (axis > rank || (opset_version >= 13 && axis == rank)) {
    throw OnnxFormatError(node.op_type + ".axis: " + std::to_string(a ? a->i : 1));
  }
  auto ax = static_cast<std::size_t>(axis);
  std::span<const npu_onnx::Dimension> dims = tt.shape->dim;
  // Before opset 13 only the dimensions before the axis count.
  if (opset_version < 13) dims = dims.first(ax);
  // Before opset 13 the span ends just before `ax`, so the excluded index matches no dimension and
  // nothing more is left out.
  return static_volume_without(info.name, dims, ax);
}

Tensor OnnxImportContext::convert_onnx_tensor(TensorIndex index) const {
  if (index.index() >= value_infos.size()) throw npu::Error("invalid tensor index: " + index.to_string());
  return convert_description(*this, value_infos.at(index.index()), false);
}

Tensor convert_description(const OnnxImportContext& ctx, const ValueInfoProto& info, bool unshaped_as_dynamic,
                           const std::shared_ptr<const void>& data_owner) {
  const std::string& name = info.name;
  // Everything runs inside naming_tensor, so a failure in the shape, the element type or the data
  // names the tensor in the same way.
  return naming_tensor(ctx, name, [&] {
    const npu_onnx::Tensor& tt = tensor_type_of(ctx, info);
    // Shape.
    static const TensorShapeProto kNoDims;
    bool unknown_rank = false;
    if (!tt.shape) {
      if (!unshaped_as_dynamic) throw OnnxImportError("the static shape of tensor " + name + " has to be provided");
      unknown_rank = true;
    }
    // Both branches are lvalues of one type, so this binds without a copy; kNoDims is static to
    // give the reference something lasting to bind to.
    const auto& dims = tt.shape ? tt.shape->dim : kNoDims.dim;
    bool dynamic = false;
    // The loop goes on after the first symbolic dimension, so a negative size is refused wherever
    // it stands, as in ["N", -1]. A size of zero passes.
    for (const auto& d : dims) {
      if (!d.value || d.value->index() != 0) {
        dynamic = true;
      } else if (std::get<0>(*d.value) < 0) {
        throw OnnxImportError("the static shape of tensor " + name + " contains an unsupported dimension value: " +
                              dimension_value_debug(d.value));
      }
    }
    TensorShape shape;
    // One symbolic dimension drops the known sizes too: ["N", 3, 224, 224] becomes an undetermined
    // shape of rank 4. A tensor without a shape gets rank 0 here, because `dims` is empty.
    if (dynamic || unknown_rank) {
      shape = TensorShape::undetermined(dims.size());
    } else {
      // Rank four or less stays on the stack until the shape is made.
      std::uint64_t small[4];
      std::vector<std::uint64_t> large;
      std::uint64_t* sizes = small;
      if (dims.size() > 4) {
        large.resize(dims.size());
        sizes = large.data();
      }
      // Reading the integer alternative and casting it is sound here only because the loop above
      // found each dimension present, numeric and not negative.
      for (std::size_t i = 0; i < dims.size(); ++i) sizes[i] = static_cast<std::uint64_t>(std::get<0>(*dims[i].value));
      shape = TensorShape::unlabeled_from_sizes(std::span<const std::uint64_t>(sizes, dims.size()));
    }
    // Element type.
    auto dt = npu_onnx::data_type_from_i32(tt.elem_type);
    if (!dt) throw OnnxImportError("invalid element type: " + std::to_string(tt.elem_type));
    if (!is_supported_data_type(*dt)) {
      OnnxImportError e("unsupported type " + npu_onnx::enum_text(*dt));
      // Beneath the fixed text, the type in ONNX's words and what to give in its place, by where
      // the tensor is (an undefined type has no such remedy).
      if (*dt != DataType::Undefined) {
        const auto named = [&](const auto& list) {
          return std::any_of(list.begin(), list.end(), [&](const auto& v) { return v.name == name; });
        };
        const bool constant = ctx.initializer(name) != nullptr;
        // The order of the tests matters. An initializer that is also listed as a graph input
        // counts as a constant, but one that is listed as a graph output counts as an output.
        const npu_onnx::TensorPlace place = named(ctx.graph().input) && !constant ? npu_onnx::TensorPlace::Input
                                            : named(ctx.graph().output)          ? npu_onnx::TensorPlace::Output
                                            : constant                           ? npu_onnx::TensorPlace::Constant
                                                                                 : npu_onnx::TensorPlace::Between;
        e.add_suggestion(npu_onnx::unread_type_text(kGraphHolds, *dt, place));
      }
      throw e;
    }
    std::vector<std::pair<double, std::int32_t>> pairs;
    // Other types keep an empty pair list, even if parameters are recorded under the name.
    if (is_quantized_data_type(*dt)) {
      const auto* list = ctx.quantization_parameters_of(name);
      if (list) {
        pairs = pairs_of(list);
      } else {
        // Scale 1 and zero point 0 leave the stored integers as their own real values: 7 stands
        // for 1.0 * (7 - 0) = 7.
        pairs.emplace_back(1.0, 0);
        NPU_DEBUG(kOnnxLogTarget, "Tensor " + name + " will be associated with the default quantization parameter");
      }
    }
    ElementType et = ElementType::from_onnx_data_type(tt.elem_type, pairs, ctx.quantization_axis_of(name));
    // Data.
    Buffer buffer;
    if (const TensorProto* init = ctx.initializer(name)) {
      auto loc = static_cast<std::int32_t>(init->data_location);
      if (loc != 0) {
        if (loc == 1) throw external_data_error("tensor '" + name + "'", *init);
        throw OnnxImportError("unsupported type None");
      }
      // An initializer with no elements also has empty raw_data; it takes the typed path, yields
      // no bytes and leaves `buffer` as constructed.
      if (!init->raw_data.empty()) {
        // A kept model's bytes are lent by its owner; a Constant's value the context took is its own,
        // gone with it, so copied.
        static const std::shared_ptr<const void> kNoOwner;
        const bool taken = ctx.kept_initializers && !ctx.lent(*init);
        // A taken value is copied even when the caller passes data_owner. Otherwise data_owner
        // comes before the context's kept_owner, and with neither set the bytes are copied.
        // Lending bytes under an owner that does not hold them would leave the buffer dangling.
        const std::shared_ptr<const void>& owner = taken ? kNoOwner : data_owner ? data_owner : ctx.kept_owner;
        if (owner) {
          // The bytes stay where the decoder put them; the buffer keeps their owner alive, and a
          // writer copies them first (the kept convolution plans know them again by their owner).
          buffer = Buffer::from_owner(init->raw_data.data(), init->raw_data.size(), owner);
        } else {
          buffer = Buffer::allocate(init->raw_data.size());
          std::memcpy(buffer.as_bytes_mut().data(), init->raw_data.data(), init->raw_data.size());
        }
      } else {
        auto bytes = typed_field_bytes(*init);
        if (!bytes.empty()) buffer = npu_ir_common::Storage::from_vec_u8(std::move(bytes));
      }
    }
    Tensor t = Tensor::create(std::move(shape), std::move(et), std::move(buffer));
    t.set_name(name);
    t.set_source(npu_ir_common::TensorSource::from_uid(npu_ir_common::TensorUid::onnx(name)));
    return t;
  });
}

// Returns the error instead of throwing it, so the caller writes the throw. `holder` begins the
// sentence and brings its own quotes, as in "tensor 'W'".
OnnxImportError external_data_error(const std::string& holder, const TensorProto& t) {
  auto e = OnnxImportError("unsupported type Some(External)");
  e.add_suggestion(holder + " keeps its data in an external file ('" + npu_onnx::external_location(t) +
                   "'), which the importer never opens; give the model by its path (its data is read from the "
                   "model's folder) or save it with its data inside");
  return e;
}

}  // namespace npu_ir
