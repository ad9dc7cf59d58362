// Protobuf mirror of the first generation's (ostrel) tensor-unit commands (package
// npu_ir.tu_ops.ostrel and its stage packages) and the conversions between the messages and the
// IR command. Each message declares its fields once; the codec derives reading, writing and sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"
// The IR command is only named by the conversions below: a unit that encodes the messages does
// not parse the IR records (build cost).
#include "npu_ir/tu_units/command_fwd.h"


namespace npu_ir::proxy::ostrel {

namespace pb = npu_utils::proto;
using Unit = pb::UnitMessage;
using Bytes = pb::Bytes;
using tu_ops::proxy::OptionBuffer;
using tu_ops::proxy::Sequencer;
// The register-file write has the same fields in both generations.
using tu_ops::vantorin::proxy::WriteToRegisterFile;

// The text must be a string literal, because it is joined to the prefix by literal concatenation:
// "Command" gives "crate :: proxy :: tu_ops :: ostrel :: Command". A "\n" inside some of the texts
// is a real character of the path, so tidying it away would change the name. The macro ends in its
// own semicolon, which is why its uses have none.
#define NPU_OSTREL_PATH(text) static constexpr std::string_view path = "crate :: proxy :: tu_ops :: ostrel :: " text;

// ---- fetch unit ----

// The broadcast counts are the second generation's messages; the first generation's Transpose
// counts inner axes only.
using tu_ops::vantorin::proxy::InnerBroadcastInner;
using tu_ops::vantorin::proxy::OuterBroadcastInner;
struct TransposeInner {
  std::uint64_t num_inner_axes = 0;
  NPU_FIELDS(TransposeInner, NPU_FIELD(num_inner_axes, 1))
};
// oneof inner: 1 Direct, 2 InnerBroadcast, 3 OuterBroadcast, 4 Transpose.
using BroadcastKind =
    tu_ops::vantorin::proxy::BroadcastKindMessage<"crate :: proxy :: tu_ops :: ostrel :: fetch_unit :: fetch_network ::\nBroadcastKind",
                                                  InnerBroadcastInner, OuterBroadcastInner, TransposeInner>;

// Shape and element type are held as raw bytes, so decoding this message does not look inside
// them; malformed contents can only surface when something converts them. On the wire a bytes
// field and an embedded message are both length-delimited, so the two look the same there.
struct FetchNetwork {
  Bytes input_shape;
  Bytes element_type;
  std::uint64_t words_per_packet = 0;
  // Two levels of presence: the field may be absent, or present as a BroadcastKind that holds no
  // member. These are different states, and code reading the message has to handle both.
  std::optional<BroadcastKind> broadcast_kind;
  std::uint64_t flit_size = 0;
  bool feed_to_dpe = false;
  // The numbers are the wire contract. Reordering the members in the struct leaves the tags alone,
  // but changing a number makes bytes written before unreadable as the same message.
  NPU_FIELDS(FetchNetwork, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(words_per_packet, 3),
             NPU_FIELD(broadcast_kind, 4), NPU_FIELD(flit_size, 5), NPU_FIELD(feed_to_dpe, 6))
};

// oneof inner: 1 no padding, 2 a padding count (kept also when 0).
struct LeftPadding {
  // A pad_count of 0 still selects this alternative, so it compares unequal to the no-padding one.
  // With a count of 3 the body is 08 03 and the enclosing LeftPadding encodes as 12 02 08 03.
  struct PaddingInner {
    std::uint64_t pad_count = 0;
    NPU_FIELDS(PaddingInner, NPU_FIELD(pad_count, 1))
  };
  NPU_OSTREL_PATH("fetch_unit :: fetch_sequencer ::\nLeftPadding")
  std::optional<std::variant<Unit, PaddingInner>> inner;
  // The 1 is the tag of the first alternative, and the later ones count up in variant order. A new
  // alternative therefore goes at the end: placed in the middle it would shift the tags of those
  // behind it.
  NPU_FIELDS(LeftPadding, NPU_FIELD(inner, 1))
};
// The payload here is a valid count, whereas LeftPadding carries a pad count, so the same number
// in the two messages does not describe the same thing.
struct RightPadding {
  struct FixedValidCountInner {
    std::uint64_t valid_count = 0;
    NPU_FIELDS(FixedValidCountInner, NPU_FIELD(valid_count, 1))
  };
  NPU_OSTREL_PATH("fetch_unit :: fetch_sequencer ::\nRightPadding")
  std::optional<std::variant<Unit, FixedValidCountInner>> inner;
  NPU_FIELDS(RightPadding, NPU_FIELD(inner, 1))
};
// oneof inner: 1 no padding, 2 LastAxisPad.
struct FetchPadding {
  // Each side is optional on its own and is itself a oneof, so a side can be absent, present
  // without a member, explicitly unpadded, or carry a count.
  struct LastAxisPadInner {
    Bytes last_axis;
    std::optional<LeftPadding> left_padding;
    std::optional<RightPadding> right_padding;
    NPU_FIELDS(LastAxisPadInner, NPU_FIELD(last_axis, 1), NPU_FIELD(left_padding, 2), NPU_FIELD(right_padding, 3))
  };
  NPU_OSTREL_PATH("fetch_unit :: fetch_sequencer ::\nFetchPadding")
  std::optional<std::variant<Unit, LastAxisPadInner>> inner;
  NPU_FIELDS(FetchPadding, NPU_FIELD(inner, 1))
};

struct FetchSequencer {
  std::optional<Sequencer> sequencer;
  std::optional<OptionBuffer> buffer;
  std::optional<FetchPadding> padding;
  // Copy and move are kept out of line for the large nested messages, so including units do not
  // generate them again. Giving another struct this line also means providing the matching
  // definitions once in a source file.
  NPU_OUT_OF_LINE_COPY_MOVE(FetchSequencer)
  NPU_FIELDS(FetchSequencer, NPU_FIELD(sequencer, 1), NPU_FIELD(buffer, 2), NPU_FIELD(padding, 3))
};

// Groups the two halves of the fetch stage. Either can be missing independently, and a missing
// half is not the same message as one whose fields are all zero.
struct FetchUnit {
  std::optional<FetchSequencer> fetch_sequencer;
  std::optional<FetchNetwork> fetch_network;
  NPU_OUT_OF_LINE_COPY_MOVE(FetchUnit)
  NPU_FIELDS(FetchUnit, NPU_FIELD(fetch_sequencer, 1), NPU_FIELD(fetch_network, 2))
};

// ---- operation unit ----

// oneof inner: 1 ZeroPadLeft, 2 Slice.
struct InitialOperation {
  struct ZeroPadLeftInner {
    std::uint64_t amount = 0;
    NPU_FIELDS(ZeroPadLeftInner, NPU_FIELD(amount, 1))
  };
  // Same layout as ZeroPadLeftInner, one 64-bit number under tag 1, so only the outer tag tells
  // them apart. The value 5 encodes as 0A 02 08 05 for a left pad and as 12 02 08 05 for a slice.
  struct SliceInner {
    std::uint64_t offset = 0;
    NPU_FIELDS(SliceInner, NPU_FIELD(offset, 1))
  };
  NPU_OSTREL_PATH("operation_unit :: feed_buffer ::\nInitialOperation")
  std::optional<std::variant<ZeroPadLeftInner, SliceInner>> inner;
  NPU_FIELDS(InitialOperation, NPU_FIELD(inner, 1))
};

// FeedBuffer holds this as an optional, so a missing window and a window of all zeros remain
// distinguishable in the message.
struct Sliding {
  std::uint64_t window_size = 0;
  std::vector<std::uint64_t> frame_sizes;
  std::uint64_t step = 0;
  NPU_FIELDS(Sliding, NPU_FIELD(window_size, 1), NPU_FIELD(frame_sizes, 2), NPU_FIELD(step, 3))
};

struct FeedBuffer {
  Bytes input_shape;
  Bytes element_type;
  // A repeated field keeps its order on the wire, so the operations come back in the sequence in
  // which they were added.
  std::vector<InitialOperation> operations;
  std::optional<Sliding> sliding;
  // Elements are 32 bits wide, unlike the 64-bit counts around them, which is why to_mirror can
  // fail here: 4294967296 is refused under the name "tilings" where a plain cast would turn it
  // into 0.
  std::vector<std::uint32_t> tilings;
  NPU_FIELDS(FeedBuffer, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(operations, 3),
             NPU_FIELD(sliding, 4), NPU_FIELD(tilings, 5))
};

struct TensorRegisterFileSequencer {
  std::optional<Sequencer> sequencer;
  // DotProductEngine has a mac_rows of its own. Nothing in the message types ties the two
  // together, so code that changes one has to consider the other.
  std::uint64_t mac_rows = 0;
  NPU_FIELDS(TensorRegisterFileSequencer, NPU_FIELD(sequencer, 1), NPU_FIELD(mac_rows, 2))
};

// oneof inner: 1 None, 2 Add, 3 Max.
struct HeadContractionMode {
  // Lists the axes themselves, while the tail mode only counts them. An empty list is still Add,
  // since the choice lies in the alternative held and not in its contents.
  struct AddInner {
    std::vector<std::uint64_t> axes;
    NPU_FIELDS(AddInner, NPU_FIELD(axes, 1))
  };
  NPU_OSTREL_PATH("operation_unit :: dot_product_engine ::\nHeadContractionMode")
  std::optional<std::variant<Unit, AddInner, Unit>> inner;
  // The first and third alternatives are the same type, so std::get or std::holds_alternative by
  // type does not compile. Select by index: 0 is None, 1 is Add and 2 is Max, which puts Max under
  // tag 3.
  NPU_FIELDS(HeadContractionMode, NPU_FIELD(inner, 1))
};
// oneof inner: 1 None, 2 Add, 3 Max.
struct TailContractionMode {
  struct AddInner {
    std::uint64_t num_axes = 0;
    NPU_FIELDS(AddInner, NPU_FIELD(num_axes, 1))
  };
  // Identical in layout to AddInner but a separate type, so this variant, unlike the head's, can
  // be accessed by type. Merging the two structs would take that away.
  struct MaxInner {
    std::uint64_t num_axes = 0;
    NPU_FIELDS(MaxInner, NPU_FIELD(num_axes, 1))
  };
  NPU_OSTREL_PATH("operation_unit :: dot_product_engine ::\nTailContractionMode")
  std::optional<std::variant<Unit, AddInner, MaxInner>> inner;
  NPU_FIELDS(TailContractionMode, NPU_FIELD(inner, 1))
};

struct DotProductEngine {
  Bytes input_shape;
  Bytes input_element_type;
  Bytes filter_element_type;
  std::optional<HeadContractionMode> head_contraction_mode;
  std::optional<TailContractionMode> tail_contraction_mode;
  std::uint64_t mac_rows = 0;
  NPU_FIELDS(DotProductEngine, NPU_FIELD(input_shape, 1), NPU_FIELD(input_element_type, 2),
             NPU_FIELD(filter_element_type, 3), NPU_FIELD(head_contraction_mode, 4),
             NPU_FIELD(tail_contraction_mode, 5), NPU_FIELD(mac_rows, 6))
};

// The three parts are independently optional at this level; whether the whole unit takes part in a
// command is recorded outside it, in OptionOperationUnit.
struct OperationUnit {
  std::optional<FeedBuffer> feed_buffer;
  std::optional<TensorRegisterFileSequencer> tensor_register_file_sequencer;
  std::optional<DotProductEngine> dot_product_engine;
  NPU_OUT_OF_LINE_COPY_MOVE(OperationUnit)
  NPU_FIELDS(OperationUnit, NPU_FIELD(feed_buffer, 1), NPU_FIELD(tensor_register_file_sequencer, 2),
             NPU_FIELD(dot_product_engine, 3))
};

// ---- global adder tree, transpose engine, commit unit ----

// contraction_mode: 0 Add, 1 Max.
struct GlobalAdderTree {
  Bytes input_shape;
  Bytes element_type;
  // A plain integer, so decoding can leave a value other than 0 or 1 here. Zero is also what an
  // absent field reads as, so a missing mode and Add cannot be told apart.
  std::int32_t contraction_mode = 0;
  std::uint64_t num_contraction_axes = 0;
  // Limited to 32 bits like the feed buffer's tilings, with the same refusal in to_mirror for
  // larger values.
  std::vector<std::uint32_t> promoted_axes;
  NPU_FIELDS(GlobalAdderTree, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(contraction_mode, 3),
             NPU_FIELD(num_contraction_axes, 4), NPU_FIELD(promoted_axes, 5))
};

struct TransposeEngine {
  // Separate from the stage's presence: a command can carry a TransposeEngine with enabled false,
  // which still holds its shapes and differs from the none alternative of OptionTransposeEngine.
  bool enabled = false;
  Bytes input_shape;
  Bytes output_shape;
  Bytes element_type;
  NPU_FIELDS(TransposeEngine, NPU_FIELD(enabled, 1), NPU_FIELD(input_shape, 2), NPU_FIELD(output_shape, 3),
             NPU_FIELD(element_type, 4))
};

struct PaddingInfo {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  NPU_FIELDS(PaddingInfo, NPU_FIELD(left, 1), NPU_FIELD(right, 2))
};
// oneof inner: 1 Leaf, 2 Merged.
struct AxisInfo {
  struct MergedInner {
    std::uint64_t outer = 0;
    // A number, not to be confused with the oneof of the same name in AxisInfo: for a merged axis
    // a, the value is reached as std::get<1>(*a.inner).inner.
    std::uint64_t inner = 0;
    NPU_FIELDS(MergedInner, NPU_FIELD(outer, 1), NPU_FIELD(inner, 2))
  };
  NPU_OSTREL_PATH("commit_unit :: AxisInfo")
  std::optional<std::variant<Unit, MergedInner>> inner;
  NPU_FIELDS(AxisInfo, NPU_FIELD(inner, 1))
};

struct CommitUnit {
  Bytes input_shape;
  Bytes element_type;
  std::uint64_t output_tail_shape_alignment = 0;
  std::vector<std::uint64_t> axis_order;
  // A list despite its name: entries carry no key, so position alone identifies them. An entry
  // with both sides 0 must still be written, as 2A 00, or the later entries would move up by one.
  std::vector<PaddingInfo> padding_info_map;
  std::vector<AxisInfo> axis_info_map;
  NPU_OUT_OF_LINE_COPY_MOVE(CommitUnit)
  NPU_FIELDS(CommitUnit, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2),
             NPU_FIELD(output_tail_shape_alignment, 3), NPU_FIELD(axis_order, 4), NPU_FIELD(padding_info_map, 5),
             NPU_FIELD(axis_info_map, 6))
};

// ---- register-file loads ----

struct LoadRegisterFile {
  // Holds the fetch network directly, without the FetchSequencer that FetchUnit pairs with it; the
  // buffer option sits beside it instead.
  std::optional<FetchNetwork> fetch_network;
  std::optional<WriteToRegisterFile> write_to_rf;
  std::optional<OptionBuffer> buffer;
  NPU_FIELDS(LoadRegisterFile, NPU_FIELD(fetch_network, 1), NPU_FIELD(write_to_rf, 2), NPU_FIELD(buffer, 3))
};
struct LoadTensorRegisterFile {
  std::optional<LoadRegisterFile> load_register_file;
  NPU_FIELDS(LoadTensorRegisterFile, NPU_FIELD(load_register_file, 1))
};
// Encodes exactly like LoadTensorRegisterFile, so the bytes alone do not show which register file
// is meant. The member chosen in Command does.
struct LoadVectorRegisterFile {
  std::optional<LoadRegisterFile> load_register_file;
  NPU_FIELDS(LoadVectorRegisterFile, NPU_FIELD(load_register_file, 1))
};

// ---- commands ----

// The optional stages: 1 none, 2 SomeInner holding the stage.
struct OptionGlobalAdderTree {
  // The stage inside is optional too, so "some" with no stage in it is a representable state,
  // distinct from the none alternative and from an absent OptionGlobalAdderTree.
  struct SomeInner {
    std::optional<GlobalAdderTree> global_adder_tree;
    NPU_FIELDS(SomeInner, NPU_FIELD(global_adder_tree, 1))
  };
  NPU_OSTREL_PATH("OptionGlobalAdderTree")
  std::optional<std::variant<Unit, SomeInner>> inner;
  NPU_FIELDS(OptionGlobalAdderTree, NPU_FIELD(inner, 1))
};
struct OptionOperationUnit {
  struct SomeInner {
    std::optional<OperationUnit> operation_unit;
    NPU_FIELDS(SomeInner, NPU_FIELD(operation_unit, 1))
  };
  NPU_OSTREL_PATH("OptionOperationUnit")
  std::optional<std::variant<Unit, SomeInner>> inner;
  NPU_FIELDS(OptionOperationUnit, NPU_FIELD(inner, 1))
};
struct OptionTransposeEngine {
  struct SomeInner {
    std::optional<TransposeEngine> transpose_engine;
    NPU_FIELDS(SomeInner, NPU_FIELD(transpose_engine, 1))
  };
  NPU_OSTREL_PATH("OptionTransposeEngine")
  std::optional<std::variant<Unit, SomeInner>> inner;
  NPU_FIELDS(OptionTransposeEngine, NPU_FIELD(inner, 1))
};

// The first and last stages are plain optionals, the three between them go through Option
// messages. The difference matters in from_mirror: an absent fetch or commit unit becomes a
// default one, while an absent middle stage becomes None.
struct CommandTuExec {
  std::optional<FetchUnit> fetch_unit;
  std::optional<OptionGlobalAdderTree> global_adder_tree;
  std::optional<OptionOperationUnit> operation_unit;
  std::optional<OptionTransposeEngine> transpose_engine;
  std::optional<CommitUnit> commit_unit;
  Bytes output_shape;
  Bytes output_element_type;
  NPU_OUT_OF_LINE_COPY_MOVE(CommandTuExec)
  NPU_FIELDS(CommandTuExec, NPU_FIELD(fetch_unit, 1), NPU_FIELD(global_adder_tree, 2), NPU_FIELD(operation_unit, 3),
             NPU_FIELD(transpose_engine, 4), NPU_FIELD(commit_unit, 5), NPU_FIELD(output_shape, 6),
             NPU_FIELD(output_element_type, 7))
};
// A register-file load is nested deeply: StoTrfInner, CommandStoTrf, LoadTensorRegisterFile and
// then LoadRegisterFile, with an optional at each step. Test each before dereferencing.
struct CommandStoTrf {
  std::optional<LoadTensorRegisterFile> load_tensor_register_file;
  NPU_FIELDS(CommandStoTrf, NPU_FIELD(load_tensor_register_file, 1))
};
struct CommandStoVrf {
  std::optional<LoadVectorRegisterFile> load_vector_register_file;
  NPU_FIELDS(CommandStoVrf, NPU_FIELD(load_vector_register_file, 1))
};

// oneof inner: 1 TuExec, 2 StoTrf, 3 StoVrf.
struct Command {
  struct TuExecInner {
    // Optional inside the chosen member, so tag 1 with an empty body says "TuExec" without giving
    // a command. That is different from a Command holding no member at all, which from_mirror
    // rejects.
    std::optional<CommandTuExec> inner;
    NPU_FIELDS(TuExecInner, NPU_FIELD(inner, 1))
  };
  struct StoTrfInner {
    std::optional<CommandStoTrf> inner;
    NPU_FIELDS(StoTrfInner, NPU_FIELD(inner, 1))
  };
  struct StoVrfInner {
    std::optional<CommandStoVrf> inner;
    NPU_FIELDS(StoVrfInner, NPU_FIELD(inner, 1))
  };
  NPU_OSTREL_PATH("Command")
  std::optional<std::variant<TuExecInner, StoTrfInner, StoVrfInner>> inner;
  NPU_OUT_OF_LINE_COPY_MOVE(Command)
  NPU_FIELDS(Command, NPU_FIELD(inner, 1))
};

#undef NPU_OSTREL_PATH

// ---- conversions (failures are npu_utils::ProxyError) ----

// The command's message, stage by stage; a failing field is TryFromError named after it (shapes,
// element types and axis tags without a message form; tilings and promoted axes above 4294967295).
Command to_mirror(npu_ir::tu_ops::ostrel::Command command);
// The IR command: an absent message or part gives its default (TuExec of defaults, optional stages
// None); a message without member is EmptyObject, a failing member TryFromError "inner", both
// under the Command path.
npu_ir::tu_ops::ostrel::Command from_mirror(std::optional<Command> m);

}  // namespace npu_ir::proxy::ostrel

// Equality of these records is instantiated once, with their codec (build cost).
#define NPU_RECORDS_OSTREL_PROXY(X) \
  X(npu_ir::proxy::ostrel::TransposeInner) \
  X(npu_ir::proxy::ostrel::FetchNetwork) \
  X(npu_ir::proxy::ostrel::LeftPadding::PaddingInner) \
  X(npu_ir::proxy::ostrel::LeftPadding) \
  X(npu_ir::proxy::ostrel::RightPadding::FixedValidCountInner) \
  X(npu_ir::proxy::ostrel::RightPadding) \
  X(npu_ir::proxy::ostrel::FetchPadding::LastAxisPadInner) \
  X(npu_ir::proxy::ostrel::FetchPadding) \
  X(npu_ir::proxy::ostrel::FetchSequencer) \
  X(npu_ir::proxy::ostrel::FetchUnit) \
  X(npu_ir::proxy::ostrel::InitialOperation::ZeroPadLeftInner) \
  X(npu_ir::proxy::ostrel::InitialOperation::SliceInner) \
  X(npu_ir::proxy::ostrel::InitialOperation) \
  X(npu_ir::proxy::ostrel::Sliding) \
  X(npu_ir::proxy::ostrel::FeedBuffer) \
  X(npu_ir::proxy::ostrel::TensorRegisterFileSequencer) \
  X(npu_ir::proxy::ostrel::HeadContractionMode::AddInner) \
  X(npu_ir::proxy::ostrel::HeadContractionMode) \
  X(npu_ir::proxy::ostrel::TailContractionMode::AddInner) \
  X(npu_ir::proxy::ostrel::TailContractionMode::MaxInner) \
  X(npu_ir::proxy::ostrel::TailContractionMode) \
  X(npu_ir::proxy::ostrel::DotProductEngine) \
  X(npu_ir::proxy::ostrel::OperationUnit) \
  X(npu_ir::proxy::ostrel::GlobalAdderTree) \
  X(npu_ir::proxy::ostrel::TransposeEngine) \
  X(npu_ir::proxy::ostrel::PaddingInfo) \
  X(npu_ir::proxy::ostrel::AxisInfo::MergedInner) \
  X(npu_ir::proxy::ostrel::AxisInfo) \
  X(npu_ir::proxy::ostrel::CommitUnit) \
  X(npu_ir::proxy::ostrel::LoadRegisterFile) \
  X(npu_ir::proxy::ostrel::LoadTensorRegisterFile) \
  X(npu_ir::proxy::ostrel::LoadVectorRegisterFile) \
  X(npu_ir::proxy::ostrel::OptionGlobalAdderTree::SomeInner) \
  X(npu_ir::proxy::ostrel::OptionGlobalAdderTree) \
  X(npu_ir::proxy::ostrel::OptionOperationUnit::SomeInner) \
  X(npu_ir::proxy::ostrel::OptionOperationUnit) \
  X(npu_ir::proxy::ostrel::OptionTransposeEngine::SomeInner) \
  X(npu_ir::proxy::ostrel::OptionTransposeEngine) \
  X(npu_ir::proxy::ostrel::CommandTuExec) \
  X(npu_ir::proxy::ostrel::CommandStoTrf) \
  X(npu_ir::proxy::ostrel::CommandStoVrf) \
  X(npu_ir::proxy::ostrel::Command::TuExecInner) \
  X(npu_ir::proxy::ostrel::Command::StoTrfInner) \
  X(npu_ir::proxy::ostrel::Command::StoVrfInner) \
  X(npu_ir::proxy::ostrel::Command)
// The messages of this header, each message's codec instantiated once in ostrel_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_OSTREL_MESSAGES(X) NPU_RECORDS_OSTREL_PROXY(X) \
  X(npu_ir::proxy::ostrel::BroadcastKind)
// Has to follow the complete types and stand outside the namespaces, as the entries are fully
// qualified. BroadcastKind is added for the codec only and does not appear in the equality list.
// An entry here without its instantiation in the codec source fails at link time.
NPU_OSTREL_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_OSTREL_PROXY(NPU_EXTERN_RECORD_EQUAL)
