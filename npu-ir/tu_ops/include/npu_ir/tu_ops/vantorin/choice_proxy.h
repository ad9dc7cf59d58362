// The small choice messages at the joints of the second generation's tensor-unit messages
// (package npu_ir.tu_ops.vantorin): execution contexts, the optional values of single settings,
// feed-buffer operations, commit axes, adder-tree settings, contraction modes and pass operands.
// Each is one oneof `inner`, members numbered from 1 in the IR's variant order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin::proxy {

using Bytes = npu_utils::proto::Bytes;
using Unit = npu_utils::proto::UnitMessage;

#define NPU_VANTORIN_PATH(Name) \
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: " #Name;

// oneof inner: 1 Main, 2 Sub.
struct ExecutionContext {
  struct MainInner {
    bool dual_channel = false;
    NPU_FIELDS(MainInner, NPU_FIELD(dual_channel, 1))
  };
  NPU_VANTORIN_PATH(ExecutionContext)
  std::optional<std::variant<MainInner, Unit>> inner;
  NPU_FIELDS(ExecutionContext, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Random, 2 Id.
struct ExecutionContextId {
  struct IdInner {
    std::uint64_t inner = 0;
    NPU_FIELDS(IdInner, NPU_FIELD(inner, 1))
  };
  NPU_VANTORIN_PATH(ExecutionContextId)
  std::optional<std::variant<Unit, IdInner>> inner;
  NPU_FIELDS(ExecutionContextId, NPU_FIELD(inner, 1))
};

// ---- optional single values ----

namespace option_initial_shift_dim {
struct SomeInner {
  std::uint64_t initial_shift_dim = 0;
  NPU_FIELDS(SomeInner, NPU_FIELD(initial_shift_dim, 1))
};
}  // namespace option_initial_shift_dim
using OptionInitialShiftDim =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionInitialShiftDim", option_initial_shift_dim::SomeInner>;

namespace option_clip {
struct SomeInner {
  std::int32_t clip_min = 0;
  std::int32_t clip_max = 0;
  NPU_FIELDS(SomeInner, NPU_FIELD(clip_min, 1), NPU_FIELD(clip_max, 2))
};
}  // namespace option_clip
using OptionClip = OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionClip", option_clip::SomeInner>;

namespace option_vantorin_alu {
struct SomeInner {
  std::int32_t vantorin_alu = 0;  // a VantorinIndexerAlu index
  NPU_FIELDS(SomeInner, NPU_FIELD(vantorin_alu, 1))
};
}  // namespace option_vantorin_alu
using OptionVantorinAlu =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionVantorinAlu", option_vantorin_alu::SomeInner>;

namespace option_filter_element_type {
struct SomeInner {
  std::vector<Bytes> element_type;  // each an encoded ElementType
  NPU_FIELDS(SomeInner, NPU_FIELD(element_type, 1))
};
}  // namespace option_filter_element_type
using OptionFilterElementType = OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionFilterElementType",
                                              option_filter_element_type::SomeInner>;

namespace option_quantization_parameters {
struct SomeInner {
  Bytes input_element_type;
  std::optional<OptionFilterElementType> filter_element_type;
  Bytes output_element_type;
  NPU_FIELDS(SomeInner, NPU_FIELD(input_element_type, 1), NPU_FIELD(filter_element_type, 2),
             NPU_FIELD(output_element_type, 3))
};
}  // namespace option_quantization_parameters
using OptionQuantizationParameters =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionQuantizationParameters",
                  option_quantization_parameters::SomeInner>;

// ---- feed buffer, commit unit, global adder tree ----

// oneof inner: 1 ZeroPadLeft, 2 Slice.
struct InitialOperation {
  struct ZeroPadLeftInner {
    std::uint64_t amount = 0;
    NPU_FIELDS(ZeroPadLeftInner, NPU_FIELD(amount, 1))
  };
  struct SliceInner {
    std::uint64_t offset = 0;
    NPU_FIELDS(SliceInner, NPU_FIELD(offset, 1))
  };
  NPU_VANTORIN_PATH(InitialOperation)
  std::optional<std::variant<ZeroPadLeftInner, SliceInner>> inner;
  NPU_FIELDS(InitialOperation, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Leaf, 2 Merged; axis_tag_size is field 1 of Leaf but field 3 of Merged.
struct AxisInfo {
  struct LeafInner {
    Bytes axis_tag_size;  // an encoded AxisTagSize
    std::uint64_t origin = 0;
    NPU_FIELDS(LeafInner, NPU_FIELD(axis_tag_size, 1), NPU_FIELD(origin, 2))
  };
  struct MergedInner {
    std::uint64_t outer = 0;
    std::uint64_t inner = 0;
    Bytes axis_tag_size;
    NPU_FIELDS(MergedInner, NPU_FIELD(outer, 1), NPU_FIELD(inner, 2), NPU_FIELD(axis_tag_size, 3))
  };
  NPU_VANTORIN_PATH(AxisInfo)
  std::optional<std::variant<LeafInner, MergedInner>> inner;
  NPU_FIELDS(AxisInfo, NPU_FIELD(inner, 1))
};

// oneof inner: 1 None, 2 PartialBroadcast.
struct GatPromotionInfo {
  struct PartialBroadcastInner {
    std::vector<std::uint64_t> destinations;
    NPU_FIELDS(PartialBroadcastInner, NPU_FIELD(destinations, 1))
  };
  NPU_VANTORIN_PATH(GatPromotionInfo)
  std::optional<std::variant<Unit, PartialBroadcastInner>> inner;
  NPU_FIELDS(GatPromotionInfo, NPU_FIELD(inner, 1))
};

// oneof inner: 1 None, 2 OriginalShape.
struct GatValidCount {
  struct OriginalShapeInner {
    Bytes shape;  // an encoded TaggedShape
    NPU_FIELDS(OriginalShapeInner, NPU_FIELD(shape, 1))
  };
  NPU_VANTORIN_PATH(GatValidCount)
  std::optional<std::variant<Unit, OriginalShapeInner>> inner;
  NPU_FIELDS(GatValidCount, NPU_FIELD(inner, 1))
};

// oneof inner: 1 the first mode, 2 ContractionByAdd (the axes), 3 the third mode.
struct HeadContractionMode {
  struct ContractionByAddInner {
    std::vector<std::uint64_t> axes;
    NPU_FIELDS(ContractionByAddInner, NPU_FIELD(axes, 1))
  };
  NPU_VANTORIN_PATH(HeadContractionMode)
  std::optional<std::variant<Unit, ContractionByAddInner, Unit>> inner;
  NPU_FIELDS(HeadContractionMode, NPU_FIELD(inner, 1))
};

// oneof inner: 1 the first mode, 2 ContractionByAdd, 3 ContractionByMax.
struct TailContractionMode {
  struct ContractionByAddInner {
    std::uint64_t num_axes = 0;
    NPU_FIELDS(ContractionByAddInner, NPU_FIELD(num_axes, 1))
  };
  struct ContractionByMaxInner {
    std::uint64_t num_axes = 0;
    NPU_FIELDS(ContractionByMaxInner, NPU_FIELD(num_axes, 1))
  };
  NPU_VANTORIN_PATH(TailContractionMode)
  std::optional<std::variant<Unit, ContractionByAddInner, ContractionByMaxInner>> inner;
  NPU_FIELDS(TailContractionMode, NPU_FIELD(inner, 1))
};

// ---- vector-engine pass operands ----

// oneof inner: 1 WithNone, 2 WithCount, 3 WithValid.
struct AugBranch {
  struct WithCountInner {
    std::uint32_t group_size = 0;
    NPU_FIELDS(WithCountInner, NPU_FIELD(group_size, 1))
  };
  struct WithValidInner {
    Bytes input_shape;     // an encoded BufferShape
    Bytes original_shape;  // an encoded TaggedShape
    NPU_FIELDS(WithValidInner, NPU_FIELD(input_shape, 1), NPU_FIELD(original_shape, 2))
  };
  NPU_VANTORIN_PATH(AugBranch)
  std::optional<std::variant<Unit, WithCountInner, WithValidInner>> inner;
  NPU_FIELDS(AugBranch, NPU_FIELD(inner, 1))
};

// oneof inner: 1 Vrf, 2 Vacc, 3 BrLog.
struct RhsId {
  struct VrfInner {
    std::uint32_t id = 0;
    NPU_FIELDS(VrfInner, NPU_FIELD(id, 1))
  };
  struct VaccInner {
    std::uint32_t id = 0;
    std::uint32_t row_id = 0;
    NPU_FIELDS(VaccInner, NPU_FIELD(id, 1), NPU_FIELD(row_id, 2))
  };
  struct BrLogInner {
    std::uint32_t id = 0;
    NPU_FIELDS(BrLogInner, NPU_FIELD(id, 1))
  };
  NPU_VANTORIN_PATH(RhsId)
  std::optional<std::variant<VrfInner, VaccInner, BrLogInner>> inner;
  NPU_FIELDS(RhsId, NPU_FIELD(inner, 1))
};

// oneof inner: 1 SramLhs, 2 VaccLhs.
struct VeLhsInput {
  struct SramLhsInner {
    Bytes shape;  // an encoded BufferShape
    NPU_FIELDS(SramLhsInner, NPU_FIELD(shape, 1))
  };
  struct VaccLhsInner {
    bool multi_row = false;
    Bytes shape;
    NPU_FIELDS(VaccLhsInner, NPU_FIELD(multi_row, 1), NPU_FIELD(shape, 2))
  };
  NPU_VANTORIN_PATH(VeLhsInput)
  std::optional<std::variant<SramLhsInner, VaccLhsInner>> inner;
  NPU_FIELDS(VeLhsInput, NPU_FIELD(inner, 1))
};

#undef NPU_VANTORIN_PATH

}  // namespace npu_ir::tu_ops::vantorin::proxy

// Equality of these records is instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_CHOICE_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::ExecutionContext::MainInner) \
  X(npu_ir::tu_ops::vantorin::proxy::ExecutionContext) \
  X(npu_ir::tu_ops::vantorin::proxy::ExecutionContextId::IdInner) \
  X(npu_ir::tu_ops::vantorin::proxy::ExecutionContextId) \
  X(npu_ir::tu_ops::vantorin::proxy::option_initial_shift_dim::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_clip::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_vantorin_alu::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_filter_element_type::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_quantization_parameters::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::InitialOperation::ZeroPadLeftInner) \
  X(npu_ir::tu_ops::vantorin::proxy::InitialOperation::SliceInner) \
  X(npu_ir::tu_ops::vantorin::proxy::InitialOperation) \
  X(npu_ir::tu_ops::vantorin::proxy::AxisInfo::LeafInner) \
  X(npu_ir::tu_ops::vantorin::proxy::AxisInfo::MergedInner) \
  X(npu_ir::tu_ops::vantorin::proxy::AxisInfo) \
  X(npu_ir::tu_ops::vantorin::proxy::GatPromotionInfo::PartialBroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::GatPromotionInfo) \
  X(npu_ir::tu_ops::vantorin::proxy::GatValidCount::OriginalShapeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::GatValidCount) \
  X(npu_ir::tu_ops::vantorin::proxy::HeadContractionMode::ContractionByAddInner) \
  X(npu_ir::tu_ops::vantorin::proxy::HeadContractionMode) \
  X(npu_ir::tu_ops::vantorin::proxy::TailContractionMode::ContractionByAddInner) \
  X(npu_ir::tu_ops::vantorin::proxy::TailContractionMode::ContractionByMaxInner) \
  X(npu_ir::tu_ops::vantorin::proxy::TailContractionMode) \
  X(npu_ir::tu_ops::vantorin::proxy::AugBranch::WithCountInner) \
  X(npu_ir::tu_ops::vantorin::proxy::AugBranch::WithValidInner) \
  X(npu_ir::tu_ops::vantorin::proxy::AugBranch) \
  X(npu_ir::tu_ops::vantorin::proxy::RhsId::VrfInner) \
  X(npu_ir::tu_ops::vantorin::proxy::RhsId::VaccInner) \
  X(npu_ir::tu_ops::vantorin::proxy::RhsId::BrLogInner) \
  X(npu_ir::tu_ops::vantorin::proxy::RhsId) \
  X(npu_ir::tu_ops::vantorin::proxy::VeLhsInput::SramLhsInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VeLhsInput::VaccLhsInner) \
  X(npu_ir::tu_ops::vantorin::proxy::VeLhsInput)
// The messages of this header, each message's codec instantiated once in vantorin_choice_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_VANTORIN_CHOICE_MESSAGES(X) NPU_RECORDS_TU_OPS_VANTORIN_CHOICE_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionInitialShiftDim) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionClip) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionVantorinAlu) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionFilterElementType) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionQuantizationParameters)
NPU_VANTORIN_CHOICE_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_TU_OPS_VANTORIN_CHOICE_PROXY(NPU_EXTERN_RECORD_EQUAL)
