// The ONNX importer's context: the shape-inferred model with name-keyed indexes, its accessors,
// and the readers of initializer values and quantization parameters.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_ir/onnx_errors.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_onnx/onnx.h"
#include "npu_utils/fx_hash.h"

namespace npu_ir {

using npu_onnx::ModelProto;
using npu_onnx::NodeProto;
using npu_onnx::TensorProto;
using npu_onnx::TensorShapeProto;
using npu_onnx::ValueInfoProto;

// One quantization parameter as the model states it.
struct ScaleZeroPoint {
  double scale = 0.0;
  std::int32_t zero_point = 0;
  friend bool operator==(const ScaleZeroPoint&, const ScaleZeroPoint&) = default;
};

// Hash and equality that let string-keyed maps be searched with a string_view.
// The hash reads eight bytes at a time: names are looked up many times per node.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = npu_utils::fx_add(0, s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = npu_utils::fx_add(h, w);
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      h = npu_utils::fx_add(h, w);
    }
    // Buckets are taken modulo a prime, but the high bits carry the most mixing: fold them down.
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// A map keyed by names that live in the context's own model (no copies of the names): open
// addressing over one array, so building it allocates little and a lookup compares a key's bytes
// only when its whole hash matches. No removal; `find` gives the entry or end() (null).
template <class V>
class NameIndex {
 public:
  using value_type = std::pair<std::string_view, V>;
  using const_iterator = const value_type*;
  using iterator = value_type*;

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }
  std::size_t size() const { return size_; }
  const_iterator end() const { return nullptr; }
  iterator end() { return nullptr; }
  const_iterator find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t h = NameHash{}(key);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == h && s.kv.first == key) return &s.kv;
    }
  }
  iterator find(std::string_view key) { return const_cast<iterator>(std::as_const(*this).find(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under the key, inserted default-made when absent.
  V& operator[](std::string_view key) { return slot_for(key).kv.second; }
  void insert_or_assign(std::string_view key, V value) { slot_for(key).kv.second = std::move(value); }
  // Inserts when absent; a present key keeps its value.
  void emplace(std::string_view key, V value) {
    if (!contains(key)) slot_for(key).kv.second = std::move(value);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    bool used = false;
    value_type kv;
  };
  Slot& slot_for(std::string_view key) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const std::size_t h = NameHash{}(key);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.hash = h;
        s.kv.first = key;
        ++size_;
        return s;
      }
      if (s.hash == h && s.kv.first == key) return s;
    }
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (Slot& s : old) {
      if (!s.used) continue;
      for (std::size_t i = s.hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
        if (!slots_[i].used) {
          slots_[i] = std::move(s);
          break;
        }
      }
    }
  }
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t size_ = 0;
};

// Tensor descriptions by name in insertion order; a name's position is its TensorIndex. Entries
// refer to descriptions in the context's model where they exist (the model outlives the map and
// never changes), and own only the ones made for initializers.
class ValueInfoMap {
 public:
  ValueInfoMap() = default;
  ValueInfoMap(ValueInfoMap&&) = default;
  ValueInfoMap& operator=(ValueInfoMap&&) = default;
  // Entries point into a model and into the map itself: a copy would dangle.
  ValueInfoMap(const ValueInfoMap&) = delete;
  ValueInfoMap& operator=(const ValueInfoMap&) = delete;

  void reserve(std::size_t n);
  // The position of the name, or none.
  std::optional<std::size_t> position(std::string_view name) const;
  const ValueInfoProto* find(std::string_view name) const;
  // Appends a description that stays alive and unchanged as long as the map; the name must not be
  // present yet.
  void push_ref(const ValueInfoProto& info);
  // Appends a description the map keeps; the name must not be present yet.
  void push(ValueInfoProto info);
  std::size_t size() const { return entries_.size(); }
  const ValueInfoProto& at(std::size_t i) const { return *entries_[i]; }

 private:
  std::vector<const ValueInfoProto*> entries_;
  std::deque<ValueInfoProto> owned_;  // a deque keeps its elements in place as it grows
  NameIndex<std::size_t> positions_;
};

// A Constant node's host model encoded before shape inference finished, with the description of
// its output that it assumed (the one the library infers from the value's type and dimensions).
struct PresumedHostModel {
  std::size_t node = 0;  // position in the graph's node list
  ValueInfoProto description;
  npu_onnx::Bytes model;
};

// The prepared model. Built once by prepare_onnx_model, read-only afterwards. The indexes are keyed
// by names inside `model`, so the context moves but is never copied.
struct OnnxImportContext {
  OnnxImportContext() = default;
  OnnxImportContext(OnnxImportContext&&) = default;
  OnnxImportContext& operator=(OnnxImportContext&&) = default;
  OnnxImportContext(const OnnxImportContext&) = delete;
  OnnxImportContext& operator=(const OnnxImportContext&) = delete;

  NameMap<std::vector<ScaleZeroPoint>> quantization_parameters;
  // The "axis" of every tensor that a QuantizeLinear or DequantizeLinear node quantizes per channel,
  // so that its element type puts the parameters there (a ConvTranspose weight [C_in, C_out/g, kh,
  // kw] is quantized on axis 1).
  NameMap<npu_ir_common::AxisIndex> quantization_axes;
  NameIndex<std::size_t> initializer_indices;
  // Node positions of every reader of a name, ascending, each once.
  NameIndex<std::vector<std::size_t>> consumers;
  NameIndex<std::size_t> producers;
  // How often each name is described in the graph's input, value_info and output lists (all
  // such descriptions of one name are identical).
  NameIndex<std::array<std::uint32_t, 3>> description_counts;
  ModelProto model;  // always holds a graph
  std::int64_t opset_version = 0;
  ValueInfoMap value_infos;
  // Host models of Constant nodes encoded on a second worker while shape inference ran (none with
  // one worker); the import takes each only where inference gave the description it assumed.
  std::vector<PresumedHostModel> presumed_host_models;

  // A context of a model its caller keeps (prepare_kept_onnx_model): that model's main-graph
  // initializers, whose large values `model` leaves out, and what the import's tensors over their
  // bytes hold. Null otherwise. The graph's initializers past these are the Constant nodes' values
  // the context took (constants_as_initializers), held by `model` alone.
  const std::vector<TensorProto>* kept_initializers = nullptr;
  std::shared_ptr<const void> kept_owner;

  const npu_onnx::GraphProto& graph() const { return *model.graph; }
  // The main graph's initializers with their values, by position: the kept model's where it has
  // them, else the graph's own.
  std::size_t initializer_count() const { return model.graph->initializer.size(); }
  const TensorProto& initializer_at(std::size_t i) const {
    return kept_initializers && i < kept_initializers->size() ? (*kept_initializers)[i] : model.graph->initializer[i];
  }
  // Whether the initializer's bytes are the kept model's (lent by kept_owner), not the context's.
  bool lent(const TensorProto& init) const {
    return kept_initializers && &init >= kept_initializers->data() && &init < kept_initializers->data() + kept_initializers->size();
  }

  // The description of a name; missing_tensor_info (OnnxImportError with suggestion) when absent.
  const ValueInfoProto& value_info(std::string_view name) const;
  // The TensorIndex (position in value_infos) of a name; the same error as value_info.
  npu_ir_common::TensorIndex find_tensor_value_info(std::string_view name) const;
  // The shape of the name's tensor type, or null (unknown name, no shape).
  const TensorShapeProto* static_shape_of(std::string_view name) const;
  // The stored quantization parameters of a name, or null.
  const std::vector<ScaleZeroPoint>* quantization_parameters_of(std::string_view name) const;
  // The per-channel axis of a name's stored parameters: its recorded "axis", else 0.
  npu_ir_common::AxisIndex quantization_axis_of(std::string_view name) const;
  // The element type of a name from its data type and stored parameters (per channel on its
  // quantization axis); none when the name is unknown, not a tensor, or its type cannot be built.
  std::optional<npu_ir_common::ElementType> element_type_of(std::string_view name) const;
  // The graph initializer of that name, or null.
  const TensorProto* initializer(std::string_view name) const;
  // The initializer, or the initializer input of the DequantizeLinear node that produces the name.
  const TensorProto* initializer_through_dequantize(std::string_view name) const;
  // The node that outputs the name, or null.
  const NodeProto* producer(std::string_view name) const;
  // The nodes that read the name (each once).
  std::vector<const NodeProto*> consumers_of(std::string_view name) const;
  // The static element count of input 0 outside the node's "axis" (opset 13+: both sides).
  std::uint64_t elements_outside_axis(const NodeProto& node) const;
  // The Tensor of the entry at position `index` of value_infos, with its initializer data.
  npu_ir_common::Tensor convert_onnx_tensor(npu_ir_common::TensorIndex index) const;
};

// The tensor type of a description of `ctx`'s model; OnnxImportError when it has no type or is no
// tensor type, naming the node that writes it (or the input) and what to do
// (npu_onnx::non_tensor_text).
const npu_onnx::Tensor& tensor_type_of(const OnnxImportContext& ctx, const ValueInfoProto& info);

// Turns the main graph's Constant nodes that hold one tensor `value` into initializers of that value
// (moved, never copied), as if the model had been written so: exporters give weights either way,
// and the importer reads an initializer's value where a node's weight, pads or scales must be known.
// A Constant left as it is: one whose output is a graph output (the graph computes its outputs),
// or whose value is of strings, kept in an external file, or no tensor value (value_float, ...).
// Returns how many it turned.
std::size_t constants_as_initializers(ModelProto& model);
// By node position, the Constant nodes of the graph that constants_as_initializers turns. Reads the
// nodes and the names of inputs, outputs and initializers only.
std::vector<bool> constants_taken_as_initializers(const npu_onnx::GraphProto& g);

// Runs shape inference, reads the opset, builds the indexes and checks the quantization
// annotations. Throws OnnxImportError, OnnxFormatError, npu::Error (plain reports) and the
// shape-inference errors of npu-onnx; a shape-inference failure about a node, and a missing
// default-domain opset in a graph with nodes, come as OnnxNodeFailure (what() unchanged) with the
// section naming the node (and for the opset, a section saying what to do). The caller's model is unchanged.
OnnxImportContext prepare_onnx_model(const ModelProto& model);
// The opening words of the missing default-domain opset failure, which callers that show a
// failure in one line keep first, with the node it stops and the advice after it.
inline constexpr std::string_view kNoDefaultOpsetText = "could not find an ONNX OpSet version number in ModelProto.opset_import: ";
// The same, taking the model's initializers over instead of copying them.
OnnxImportContext prepare_onnx_model(ModelProto&& model);
// The same for a model the caller keeps, unchanged, while `owner` lives: the context holds its
// descriptions without the large values (npu_onnx::described_copy) and reads each initializer from
// the caller's model, and the import's tensors take those bytes where they are (Buffer::from_owner,
// keeping `owner`; a writer copies them first), where the model and its weights were copied.
// The same context, import and failures as prepare_onnx_model(model).
OnnxImportContext prepare_kept_onnx_model(const ModelProto& model, std::shared_ptr<const void> owner);
// The same for a model whose large initializer values are still in its input bytes (which must
// stay alive for the call): they are copied in while shape inference runs.
OnnxImportContext prepare_onnx_model(npu_onnx::DeferredModel&& model);
// prepare_onnx_model's context of a model whose shapes are inferred already and whose values made
// from constants were counted (npu_eval's load_model): its steps but shape inference and that count.
OnnxImportContext prepare_inferred_onnx_model(ModelProto&& inferred);
// prepare_kept_onnx_model's context of such a model: the import reads the shapes the float run and
// the calibration read, inferred once.
OnnxImportContext prepare_kept_inferred_onnx_model(const ModelProto& inferred, std::shared_ptr<const void> owner);
// prepare_onnx_model(DeferredModel::decode(bytes)), with the same result and failures (a decoding
// failure first); with a second worker, shape inference starts before the bytes are decoded.
OnnxImportContext prepare_onnx_model_bytes(std::span<const std::uint8_t> bytes);

// ---- static-shape checks ----

// The product of the fixed dimensions other than the one at `excluded` (an index at or past the
// end excludes nothing), visited in order. A DimParam or a dimension without a value fails with
// OnnxImportError "the static shape of tensor <name> contains an unsupported dimension value:
// <Some(DimParam("..")) or None>"; a negative DimValue (or a product past 2^64 - 1) with the
// integer-conversion error. Dimensions after the first failing one are not visited.
std::uint64_t static_volume_without(std::string_view tensor_name, std::span<const npu_onnx::Dimension> dims,
                                    std::size_t excluded);
// True when a tensor named in `first` or then `second` has a dynamic shape in `tensors` (the
// import's tensors, by position in value_infos); names the context does not describe are skipped.
bool has_dynamic_shape(const OnnxImportContext& ctx, std::span<const npu_ir_common::Tensor> tensors,
                       std::span<const std::string> first, std::span<const std::string> second);

// Appends a tensor made during conversion and returns its TensorIndex.
npu_ir_common::TensorIndex push_tensor(npu_ir_common::Tensor tensor, std::vector<npu_ir_common::Tensor>& tensors);

// ---- initializer readers ----

// The values of a FLOAT initializer; npu::Error with the debug form of the data type otherwise.
std::vector<float> initializer_floats(const TensorProto& t);
// The values of a UINT8, INT8, UINT16, INT16, INT32 or BOOL initializer as i32.
std::vector<std::int32_t> initializer_integers(const TensorProto& t);
// The values of an INT64 initializer.
std::vector<std::int64_t> initializer_int64s(const TensorProto& t);

// The (scale, zero point) list of a quantized tensor from its scale and zero-point initializers;
// none when either is not an initializer. Throws the importer's data-type and value errors.
std::optional<std::vector<ScaleZeroPoint>> read_quantization_parameters(
    std::string_view tensor, std::string_view scale, std::string_view zero_point,
    std::span<const TensorProto> initializers);
// The same with the initializers looked up by name (null: none of that name).
std::optional<std::vector<ScaleZeroPoint>> read_quantization_parameters(
    std::string_view tensor, std::string_view scale, std::string_view zero_point,
    const std::function<const TensorProto*(std::string_view)>& initializer);

// A float initializer "<w>_dequantized" of a UINT8/INT8 weight (per tensor or per outer axis).
TensorProto dequantize_weight(const TensorProto& weight, const TensorProto& scale, const TensorProto& zero_point);
// A float initializer "<b>_dequantized" of an INT32 bias: b_i * input scale * weight scale_i.
TensorProto dequantize_bias(const TensorProto& bias, const TensorProto& input_scale, const TensorProto& weight_scale);

// The one value of a constant as f64, dequantized with the parameter stored under
// `parameter_name` (the initializer's own name when absent).
double read_scalar_initializer(const OnnxImportContext& ctx, const TensorProto& init,
                               std::optional<std::string_view> parameter_name = std::nullopt);

// "Some(Float)" for a known data-type number, "None" otherwise.
std::string data_type_debug(std::int32_t data_type);

}  // namespace npu_ir
