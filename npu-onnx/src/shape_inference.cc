// The system half of the shape-inference bridge: encode, hand over, decode, release.
#include "npu_onnx/shape_inference.h"

#include <climits>
#include <string>
#include <type_traits>

#include "shape_inference_library.h"

namespace npu_onnx {
namespace {

namespace proto = npu_utils::proto;

// Owns the buffer the library half hands back, whatever happens to its decoding.
struct LibraryBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  ~LibraryBuffer() { detail::free_shape_inference_buffer(data); }
};

// Above this many bytes of values an initializer crosses without them.
constexpr std::uint64_t kSlimAbove = 1024;

// The fields of TensorProto that hold its values (float_data, int32_data, string_data,
// int64_data, raw_data, double_data, uint64_data).
template <class T>
constexpr bool is_value_list(const T& fd) {
  constexpr std::uint32_t kValueFields[] = {4, 5, 6, 7, 9, 10, 11};
  for (std::uint32_t n : kValueFields) {
    if (fd.number == n) return true;
  }
  return false;
}

// Bytes of values the tensor holds in the model.
std::uint64_t value_bytes(const TensorProto& t) {
  std::uint64_t n = t.raw_data.size() + 4 * (t.float_data.size() + t.int32_data.size()) +
                    8 * (t.int64_data.size() + t.double_data.size() + t.uint64_data.size());
  for (const Bytes& s : t.string_data) n += s.size();
  return n;
}

// Whether shape inference can do without the initializer's values. The library reads the values
// of an initializer only where an operator takes shapes, axes, counts, scales or sizes from it,
// which are scalars or one-dimensional lists (data propagation, too, converts only those), so a
// tensor of two or more dimensions is needed for its type and dimensions alone. Integer tensors
// keep their values whatever their shape, as the cheap side of caution.
bool values_unneeded(const TensorProto& t, std::uint64_t slim_above) {
  if (t.data_type == static_cast<std::int32_t>(DataType::Int64) ||
      t.data_type == static_cast<std::int32_t>(DataType::Int32)) {
    return false;
  }
  return t.dims.size() >= 2 && value_bytes(t) > slim_above;
}

// Write-only messages that encode a model like the codec does, with the values of the initializers
// marked in `slim` left out.
struct SlimTensor {
  static constexpr std::string_view record_name = "TensorProto";
  const TensorProto* t;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a slimmed tensor is never read");
  }
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*t, [&](const auto& fd, const auto& v) {
      if (!is_value_list(fd)) f(fd, v);
    });
  }
  void encode_raw(Bytes& out) const {
    each_field([&](const auto& fd, const auto& v) { proto::encode_value_field(fd.number, v, out, fd.opts); });
  }
  std::uint64_t encoded_len() const {
    std::uint64_t n = 0;
    each_field([&](const auto& fd, const auto& v) {
      n = proto::add_len(n, proto::value_field_len(fd.number, v, fd.opts));
    });
    return n;
  }
};

struct SlimGraph {
  static constexpr std::string_view record_name = "GraphProto";
  const GraphProto* g;
  const std::vector<bool>* slim;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a slimmed graph is never read");
  }
  // Calls f(number, value, opts) for every field, the initializers one by one.
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*g, [&](const auto& fd, const auto& v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::vector<TensorProto>>) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          if ((*slim)[i]) f(fd.number, SlimTensor{&v[i]}, fd.opts);
          else f(fd.number, v[i], fd.opts);
        }
      } else {
        f(fd.number, v, fd.opts);
      }
    });
  }
  void encode_raw(Bytes& out) const {
    each_field([&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
      proto::encode_value_field(number, v, out, o);
    });
  }
  std::uint64_t encoded_len() const {
    std::uint64_t n = 0;
    each_field([&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
      n = proto::add_len(n, proto::value_field_len(number, v, o));
    });
    return n;
  }
};

struct SlimModel {
  static constexpr std::string_view record_name = "ModelProto";
  const ModelProto* m;
  const std::vector<bool>* slim;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a slimmed model is never read");
  }
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*m, [&](const auto& fd, const auto& v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::optional<GraphProto>>) {
        if (v) f(fd.number, SlimGraph{&*v, slim}, fd.opts);
      } else {
        f(fd.number, v, fd.opts);
      }
    });
  }
  void encode_raw(Bytes& out) const {
    each_field([&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
      proto::encode_value_field(number, v, out, o);
    });
  }
  std::uint64_t encoded_len() const {
    std::uint64_t n = 0;
    each_field([&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
      n = proto::add_len(n, proto::value_field_len(number, v, o));
    });
    return n;
  }
};

// Puts the values of the slimmed initializers back from the input: copied, or moved out of an
// input given up.
template <class Model>
void restore_values(ModelProto& out, Model&& in, const std::vector<bool>& slim) {
  constexpr bool given_up = !std::is_lvalue_reference_v<Model>;
  for (std::size_t i = 0; i < slim.size(); ++i) {
    if (!slim[i]) continue;
    auto& from = in.graph->initializer[i];
    npu_utils::for_each_field(out.graph->initializer[i], [&](const auto& fd, auto& v) {
      if (!is_value_list(fd)) return;
      if constexpr (given_up) v = std::move(from.*(fd.member));
      else v = from.*(fd.member);
    });
  }
}

// The bridge itself: encode (slimmed), infer, decode.
ModelProto cross(const ModelProto& model, bool check_type, std::uint8_t error_mode, bool enable_data_propagation,
                 const std::vector<bool>& slim) {
  Bytes encoded = slim.empty() ? model.encode_to_vec() : proto::encode_to_vec(SlimModel{&model, &slim});
  const uint8_t* input = encoded.data();
  const auto input_len = static_cast<int32_t>(encoded.size());
  LibraryBuffer output;
  std::string error;
  detail::infer_shapes_from_bytes(&input, &input_len, &check_type, &error_mode, &enable_data_propagation,
                                  &output.data, &output.size, &error);
  if (!error.empty()) throw ShapeInferenceError(error);
  return ModelProto::decode({output.data, static_cast<std::size_t>(output.size)});
}

// Whether the inferred model kept the initializers in place, as the library does.
bool initializers_line_up(const ModelProto& out, const ModelProto& in) {
  if (!out.graph || out.graph->initializer.size() != in.graph->initializer.size()) return false;
  for (std::size_t i = 0; i < in.graph->initializer.size(); ++i) {
    if (out.graph->initializer[i].name != in.graph->initializer[i].name) return false;
  }
  return true;
}

template <class Model>
ModelProto infer(Model&& model, bool check_type, std::uint8_t error_mode, bool enable_data_propagation,
                 std::uint64_t slim_above) {
  // The library takes the length as a 32-bit signed number: refuse before encoding anything.
  std::uint64_t length = model.encoded_len();
  if (length > static_cast<std::uint64_t>(INT_MAX)) {
    throw ShapeInferenceError("the model's encoding of " + std::to_string(length) +
                              " bytes is too large for ONNX shape inference (at most " + std::to_string(INT_MAX) +
                              " bytes)");
  }
  std::vector<bool> slim;
  if (model.graph) {
    const auto& init = model.graph->initializer;
    bool any = false;
    std::vector<bool> marks(init.size());
    for (std::size_t i = 0; i < init.size(); ++i) {
      marks[i] = values_unneeded(init[i], slim_above);
      any = any || marks[i];
    }
    if (any) slim = std::move(marks);
  }
  ModelProto out = cross(model, check_type, error_mode, enable_data_propagation, slim);
  if (slim.empty()) return out;
  if (!initializers_line_up(out, model)) return cross(model, check_type, error_mode, enable_data_propagation, {});
  restore_values(out, std::forward<Model>(model), slim);
  return out;
}

}  // namespace

ModelProto infer_onnx_shapes(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation) {
  return infer(model, check_type, error_mode, enable_data_propagation, kSlimAbove);
}

ModelProto infer_onnx_shapes(ModelProto&& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation) {
  return infer(std::move(model), check_type, error_mode, enable_data_propagation, kSlimAbove);
}

namespace detail {

ModelProto infer_onnx_shapes_slimmed(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                                     bool enable_data_propagation, std::uint64_t slim_above) {
  return infer(model, check_type, error_mode, enable_data_propagation, slim_above);
}

}  // namespace detail
}  // namespace npu_onnx
