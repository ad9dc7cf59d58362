// Graph-level rules of operators: the no-op test and the memory footprint.
#include <algorithm>

#include "npu_config/config.h"
#include "npu_ir/operator.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/checked.h"

namespace npu_ir {

using npu_ir_common::Tensor;

namespace {

template <class K>
bool same_shapes(const K& k, const TensorMap& tensors) {
  const Tensor& in = tensors.try_get(k.input);
  const Tensor& out = tensors.try_get(k.output);
  return in.shape() == out.shape();
}

template <class K>
bool same_types(const K& k, const TensorMap& tensors) {
  const Tensor& in = tensors.try_get(k.input);
  const Tensor& out = tensors.try_get(k.output);
  return in.element_type() == out.element_type();
}

// Footprints add sizes of stored tensors: an overflow is an npu::Error.
using npu_utils::fail_checked;

// Size of a tensor under the tensor alignment; shapes that take no tensor alignment count their
// plain bytes.
uint64_t tensor_size(const Tensor& t) {
  return Tensor::needs_tensor_alignment(t.shape()) ? t.tensor_aligned_byte_size() : t.byte_size();
}

// The transpose unit of the configuration for an innermost size e.
uint64_t transpose_unit(const npu_config::Config& c, uint64_t e) {
  uint64_t w = c.architecture_kind() == npu_config::ArchitectureKind::Vantorin ? c.int_acc_width : c.mac_width;
  uint64_t half = w / 2;
  if (half == 0) throw npu::Error("transpose unit of width " + std::to_string(w) + " is undefined");
  if (e % half == 0) return half;
  if (w > 3 && e % (w / 4) == 0) return w / 4;
  return half;
}

// Product of the aligned in-slice sizes divided by the first in-slice size.
uint64_t slice_row_volume(const npu_ir_common::LoweredActivationShape& s) {
  const auto& entries = s.axis_size_map.entries();
  if (s.partition_ndim >= entries.size()) throw npu::Error("lowered shape without in-slice axes");
  uint64_t volume = 1;
  for (std::size_t i = s.partition_ndim + 1; i < entries.size(); ++i) {
    uint64_t size = i + 1 == entries.size() ? s.aligned_last_dim() : entries[i].second;
    volume = fail_checked::mul<uint64_t>(volume, size);
  }
  return volume;
}

}  // namespace

bool OperatorOption::is_noop(const TensorMap& tensors) const {
  return visit([&](const auto& k) -> bool {
    using K = std::decay_t<decltype(k)>;
    using namespace op;
    if constexpr (std::is_same_v<K, Bridge> || std::is_same_v<K, Noop>) {
      return true;
    } else if constexpr (std::is_same_v<K, Slice>) {
      // A negative step reverses the data even when the shapes agree.
      if (std::any_of(k.steps.begin(), k.steps.end(), [](int64_t s) { return s < 0; })) {
        same_shapes(k, tensors);  // lookups still report missing tensors
        return false;
      }
      return same_shapes(k, tensors);
    } else if constexpr (std::is_same_v<K, Reshape> || std::is_same_v<K, Transpose> ||
                         std::is_same_v<K, Pad> || std::is_same_v<K, LowLevelPad> ||
                         std::is_same_v<K, Repartition> || std::is_same_v<K, TensorDmaRepartition> ||
                         std::is_same_v<K, Broadcast> || std::is_same_v<K, AlignedRepartition> ||
                         std::is_same_v<K, LowLevelSlice> || std::is_same_v<K, LowLevelExpand> ||
                         std::is_same_v<K, LowLevelReshape>) {
      return same_shapes(k, tensors);
    } else if constexpr (std::is_same_v<K, Quantize> || std::is_same_v<K, Dequantize> ||
                         std::is_same_v<K, Retype>) {
      return same_types(k, tensors);
    } else if constexpr (std::is_same_v<K, Requantize>) {
      if (!same_types(k, tensors)) return false;
      const auto& et = tensors.try_get(k.input).element_type();
      std::pair<double, double> range;
      try {
        range = et.value_range_per_tensor();
      } catch (const npu::Error&) {
        return false;  // per-axis quantization: not tested, so kept
      }
      return k.clipping.min <= range.first && range.second <= k.clipping.max;
    } else if constexpr (std::is_same_v<K, LowLevelTranspose>) {
      if (!k.input_slice.empty() || !k.output_slice.empty()) return false;
      return same_shapes(k, tensors);
    } else if constexpr (std::is_same_v<K, LowLevelBroadcast>) {
      if (!(k.original_input_shape == k.original_output_shape)) return false;
      return same_shapes(k, tensors);
    } else if constexpr (std::is_same_v<K, LowLevelIntraPad>) {
      return k.output_pad.empty();
    } else if constexpr (std::is_same_v<K, LowLevelMask>) {
      return k.size == 0;
    } else if constexpr (std::is_same_v<K, Permute>) {
      for (std::size_t i = 0; i < k.perm.size(); ++i) {
        if (k.perm[i] != i) return false;
      }
      return true;
    } else if constexpr (std::is_same_v<K, Concatenation> || std::is_same_v<K, LowLevelConcatenation> ||
                         std::is_same_v<K, Coalesce>) {
      return k.inputs.size() == 1;
    } else {
      return false;
    }
  });
}

uint64_t OperatorOption::memory_footprint(const TensorMap& tensors) const {
  auto general = [&]() -> uint64_t {
    auto counted = [&](const std::vector<TensorIndex>& list) {
      std::vector<const Tensor*> out;
      for (TensorIndex i : list) {
        const Tensor& t = tensors.try_get(i);
        auto bt = t.buffer_type();
        if (!bt || *bt == npu_ir_common::BufferType::Dram || *bt == npu_ir_common::BufferType::Sram) {
          out.push_back(&t);
        }
      }
      return out;
    };
    auto ins = counted(inputs());
    auto outs = counted(outputs());
    bool low = is_low_level();
    uint64_t total = 0;
    for (const auto* list : {&ins, &outs}) {
      for (const Tensor* t : *list) {
        if (t->shape().is_dynamic()) {
          throw npu::Error("has dynamic shape:\n" + npu_utils::debug_string(*this));
        }
        total = fail_checked::add<uint64_t>(total, low ? tensor_size(*t) : t->byte_size());
      }
    }
    return total;
  };
  return visit([&](const auto& k) -> uint64_t {
    using K = std::decay_t<decltype(k)>;
    using namespace op;
    if constexpr (std::is_same_v<K, LowerFilter> || std::is_same_v<K, LowerBias> ||
                  std::is_same_v<K, AnnotateBias> || std::is_same_v<K, LowLevelLower> ||
                  std::is_same_v<K, LowLevelUnlower>) {
      return 0;
    } else if constexpr (std::is_same_v<K, LowLevelPad> || std::is_same_v<K, LowLevelMask> ||
                         std::is_same_v<K, LowLevelExpand> || std::is_same_v<K, LowLevelReshape> ||
                         std::is_same_v<K, LowLevelRetype> || std::is_same_v<K, Move> ||
                         std::is_same_v<K, ParallelogramCopy> || std::is_same_v<K, LowLevelConcatenation>) {
      return tensor_size(tensors.try_get(k.output));
    } else if constexpr (std::is_same_v<K, LowLevelSlice> || std::is_same_v<K, ParallelogramSlice>) {
      return tensor_size(tensors.try_get(k.input));
    } else if constexpr (std::is_same_v<K, LowLevelAdd> || std::is_same_v<K, LowLevelMul> ||
                         std::is_same_v<K, LowLevelSub>) {
      const Tensor& out = tensors.try_get(k.output);
      const Tensor& lhs = tensors.try_get(k.lhs);
      const Tensor& rhs = tensors.try_get(k.rhs);
      if (out.shape() == lhs.shape() || out.shape() == rhs.shape()) {
        uint64_t s = tensor_size(out);
        return fail_checked::add<uint64_t>(s, s);
      }
      return general();
    } else if constexpr (std::is_same_v<K, LowLevelTableLookup>) {
      const Tensor& in = tensors.try_get(k.input);
      const Tensor& table = tensors.try_get(k.table);
      const Tensor& out = tensors.try_get(k.output);
      if (in.element_type().bit_width() == out.element_type().bit_width()) {
        return fail_checked::add<uint64_t>(table.aligned_byte_size(), out.aligned_byte_size());
      }
      return general();
    } else if constexpr (std::is_same_v<K, LowLevelTranspose>) {
      const Tensor& in = tensors.try_get(k.input);
      const Tensor& out = tensors.try_get(k.output);
      const auto& ls_in = in.shape().as_lowered_activation();
      const auto& ls_out = out.shape().as_lowered_activation();
      uint64_t e = ls_in.last_dim();
      uint64_t u = transpose_unit(npu_config::global_config(), e);
      if (ls_in.outermost_slice_axis() != ls_out.outermost_slice_axis()) return general();
      if (e > u && e % u != 0) return general();
      bool output_larger = slice_row_volume(ls_in) < slice_row_volume(ls_out);
      const Tensor& larger = output_larger ? out : in;
      Tensor smaller = output_larger ? in : out;
      smaller.shape_mut().index_mut(AxisIndex(1)) = 1;
      return fail_checked::add<uint64_t>(tensor_size(larger), tensor_size(smaller));
    } else {
      return general();
    }
  });
}

}  // namespace npu_ir
