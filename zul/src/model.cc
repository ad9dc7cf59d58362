/*
 * Describes the tensors of a loaded executable: their shapes, element types, axis codes and names.
 * The constructor walks the executable's low-level IR once and fills the description, name and
 * position maps, and the lookups afterwards only read those maps. Names are optional, and without
 * them each lookup by name fails while lookup by position or index still works. A bad index is
 * reported as a Panic, an unknown name as a SessionError.
 */
#include "zul/model.h"

#include "npu_ir/executable.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/error.h"
#include "zul/session_error.h"

namespace zul {

using npu_ir_common::Axis;
using npu_ir_common::ShapeKind;

namespace {

// Sits in the gap between BatchOuter (7) and Group (9), so it cannot be mistaken for a real axis.
constexpr uint32_t kNoAxis = 8;

// The runtime numbers Group after the no-axis code.
uint32_t code_of(Axis a) {
  // There is no default case: an axis missing from this list leaves the switch and gets the
  // no-axis code.
  switch (a.value()) {
    case Axis::Width: return 0;
    case Axis::Height: return 1;
    case Axis::Channel: return 2;
    case Axis::Batch: return 3;
    case Axis::WidthOuter: return 4;
    case Axis::HeightOuter: return 5;
    case Axis::ChannelOuter: return 6;
    case Axis::BatchOuter: return 7;
    case Axis::Group: return 9;
    case Axis::GroupOuter: return 10;
  }
  return kNoAxis;
}

// Label and label-stride tags are parsed from their text into an axis. Other tags, and labels that
// parse to no known axis, yield kNoAxis, so a caller asking about an unusual tag gets a code and
// not an exception.
uint32_t code_of_tag(const npu_ir_common::AxisTag& tag) {
  if (!tag.is_label() && !tag.is_label_stride()) return kNoAxis;
  try {
    return code_of(Axis::parse(tag.as_str()));
  } catch (const std::exception&) {
    return kNoAxis;
  }
}

// Being noreturn, it lets the callers use an index or pointer right after the check, and lets the
// buffer-shape case end without a return.
[[noreturn]] void out_of_bound() { throw ::npu::Error("axis index out of bound"); }

}  // namespace

// The bound check depends on the kind: unlabeled and dynamic shapes answer kNoAxis for whatever
// index is passed, while the other kinds throw once i is past their last axis.
uint32_t TensorDesc::axis(uint64_t i) const {
  switch (shape.kind()) {
    case ShapeKind::LabeledShape:
    case ShapeKind::LoweredActivationShape:
    case ShapeKind::LoweredFilterShape:
    case ShapeKind::LoweredBiasShape:
    case ShapeKind::LoweredTableShape: {
      const auto& entries = shape.axis_sizes();
      if (i >= entries.size()) out_of_bound();
      return code_of(entries[i].first);
    }
    case ShapeKind::UnlabeledShape:
    case ShapeKind::DynamicShape: return kNoAxis;
    case ShapeKind::TaggedShape: {
      const auto tags = shape.as_tagged().tags();
      if (i >= tags.size()) out_of_bound();
      return code_of_tag(tags[i]);
    }
    case ShapeKind::BufferShape: {
      const auto& b = shape.as_buffer_shape();
      // The three parts are read as one list, in this order. With 2, 3 and 1 dimensions, i = 4
      // skips the first part, becomes 2, and picks the third entry of in_slice_shape; i = 6 runs
      // past the last part and throws.
      for (const auto* part : {&b.partitioning_shape, &b.in_slice_shape, &b.tail_shape}) {
        if (i < part->ndim()) return code_of_tag(part->inner[i].tag);
        i -= part->ndim();
      }
      out_of_bound();
    }
    case ShapeKind::ProjectionShape: {
      const auto* d = shape.as_projection().get_axis(i);
      if (d == nullptr) out_of_bound();
      return code_of_tag(d->tag);
    }
    case ShapeKind::StridedShape: {
      const auto* d = std::get<npu_ir_common::StridedShape>(shape.inner()).get_axis(i);
      if (d == nullptr) out_of_bound();
      return code_of_tag(d->tag);
    }
  }
  return kNoAxis;
}

uint64_t TensorDesc::length() const { return shape.volume(); }

uint64_t TensorDesc::size() const { return npu_ir_common::buffer_byte_size(shape, element_type); }

// Allocation and the length check stay outside the try block, so their failures reach the caller
// unchanged.
npu_ir_common::Tensor TensorDesc::new_tensor() const {
  const uint64_t bytes = size();
  npu_ir_common::Buffer buffer = npu_ir_common::Buffer::allocate(bytes);
  if (buffer.len() != bytes) throw ::npu::Panic("buffer size doesn't match the tensor size");
  try {
    auto t = npu_ir_common::Tensor::create(shape, element_type, std::move(buffer));
    // The name is attached only if the description has one; an unnamed description gives an
    // unnamed tensor.
    return name ? std::move(t).with_name(*name) : t;
  } catch (const ::npu::Panic&) {
    // Must come before the general handler, so that a Panic passes through as it is and is not
    // turned into a SessionError.
    throw;
  } catch (const std::exception& e) {
    throw SessionError::internal_error(e.what());
  }
}

Model::Model(std::shared_ptr<const npu_ir::Executable> exe, std::optional<std::vector<std::string>> input_names,
             std::optional<std::vector<std::string>> output_names)
    : exe_(std::move(exe)) {
  const auto& lir = exe_->low_level_ir;
  std::map<TensorIndex, uint64_t> in_pos, out_pos;
  // emplace keeps the first entry, so a tensor listed twice keeps its lowest position.
  for (uint64_t i = 0; i < lir.inputs.size(); ++i) in_pos.emplace(lir.inputs[i], i);
  for (uint64_t i = 0; i < lir.outputs.size(); ++i) out_pos.emplace(lir.outputs[i], i);
  // One list is enough to switch naming on, and the absent one then counts as empty. Passing input
  // names alone therefore panics as soon as a tensor that is only an output is reached.
  const bool named = input_names.has_value() || output_names.has_value();
  static const std::vector<std::string> kNone;
  const auto& ins = input_names ? *input_names : kNone;
  const auto& outs = output_names ? *output_names : kNone;
  for (const auto& [index, tensor] : lir.tensors) {
    std::optional<std::string> name;
    if (named) {
      if (auto it = in_pos.find(index); it != in_pos.end()) {
        // Names match by position: the tensor at inputs[1] takes the second input name. Too few
        // names panics; surplus names are ignored.
        if (it->second >= ins.size()) throw ::npu::Panic("invalid tensor name");
        name = ins[it->second];
        names_.emplace(*name, index);
        input_positions_.emplace(*name, it->second);
      } else if (auto ot = out_pos.find(index); ot != out_pos.end()) {
        if (ot->second >= outs.size()) throw ::npu::Panic("invalid tensor name");
        name = outs[ot->second];
        names_.emplace(*name, index);
        output_positions_.emplace(*name, ot->second);
      }
    }
    // Runs for each tensor of the IR, not just inputs and outputs, so desc_of also serves
    // intermediate tensors. The name is moved here, after the maps above have taken their copies.
    descriptions_.emplace(index, TensorDesc{tensor.shape(), std::move(name), tensor.shape().strides(), tensor.element_type()});
  }
}

const std::vector<TensorIndex>& Model::inputs() const { return exe_->low_level_ir.inputs; }
const std::vector<TensorIndex>& Model::outputs() const { return exe_->low_level_ir.outputs; }
uint64_t Model::input_num() const { return inputs().size(); }
uint64_t Model::output_num() const { return outputs().size(); }

const TensorDesc& Model::desc_of(TensorIndex t) const {
  auto it = descriptions_.find(t);
  if (it == descriptions_.end()) throw ::npu::Panic("no description of tensor#" + std::to_string(t.value));
  return it->second;
}

// An out-of-range position gives null, not an exception. The pointer refers into descriptions_, so
// it must not outlive the model.
const TensorDesc* Model::input_desc(uint64_t i) const { return i < input_num() ? &desc_of(inputs()[i]) : nullptr; }
const TensorDesc* Model::output_desc(uint64_t i) const { return i < output_num() ? &desc_of(outputs()[i]) : nullptr; }

TensorIndex Model::tensor_index(const std::string& name) const {
  auto it = names_.find(name);
  if (it == names_.end()) throw SessionError::tensor_name_not_found(name);
  return it->second;
}

const TensorDesc& Model::tensor_desc_by_name(const std::string& name) const { return desc_of(tensor_index(name)); }

// Looks only among input names, so an output's name is refused here even though tensor_index
// accepts it.
uint64_t Model::input_position(const std::string& name) const {
  auto it = input_positions_.find(name);
  if (it == input_positions_.end()) throw SessionError::tensor_name_not_found(name);
  return it->second;
}

uint64_t Model::output_position(const std::string& name) const {
  auto it = output_positions_.find(name);
  if (it == output_positions_.end()) throw SessionError::tensor_name_not_found(name);
  return it->second;
}

// Results follow the order of the given names, repeats included. The first unknown name throws and
// nothing is returned.
std::vector<TensorIndex> Model::tensor_indices(const std::vector<std::string>& names) const {
  std::vector<TensorIndex> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(tensor_index(n));
  return out;
}

// Returns copies in output order, which stay usable after the model is gone.
std::vector<TensorDesc> Model::output_descs() const {
  std::vector<TensorDesc> out;
  for (TensorIndex t : outputs()) out.push_back(desc_of(t));
  return out;
}

}  // namespace zul
