// Writes the generated part of the fuzz seed corpus: stored forms of small real records and the
// hostile shapes and models that once escaped the readers. Usage: npu_fuzz_seeds CORPUS_DIR ONNX...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npu_ir/executable.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir/stored_levels.h"
#include "npu_ir/tflite.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/shape_proto.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_isa/instruction.h"
#include "npu_utils/compact.h"

namespace fs = std::filesystem;
namespace cp = npu_utils::compact;
namespace pb = npu_utils::proto;
using namespace npu_ir_common;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each builder below makes records in memory, encodes them and hands the bytes to write(), which
// files them under the folder of the fuzz target that reads them. This path is the root of that
// tree and the state the builders share; main sets it from its first argument before it calls the
// first builder. The builders mix ordinary records with ones that readers have to refuse, such as
// sizes beyond 64 bits or control-flow nodes without a body.
fs::path corpus;

// A selector of 0 or more becomes one byte in front of the payload, for targets whose first byte
// picks a reader; the default of -1 leaves it out, for targets that take the whole input as the
// record. A seed of the same name is replaced, since opening the stream truncates the file.
void write(const std::string& target, const std::string& name, const Bytes& bytes, int selector = -1) {
  fs::create_directories(corpus / target);
  std::ofstream out(corpus / target / name, std::ios::binary);
  if (selector >= 0) out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Protobuf fields written by hand, for models a well-formed builder would not write.
std::string varint(std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit set while more follow. 300 gives
  // 0xAC, then 0x02; 0 skips the loop and still gives one zero byte.
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
  return out + static_cast<char>(v);
}
// The key is the field number shifted left by three, with wire type 0 in the low bits: field 3
// holding 1 becomes 0x18 0x01. From field 16 on the key itself takes two bytes, which is why it
// goes through varint as well.
std::string int_field(int field, std::uint64_t v) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(v); }
// Wire type 2 with the body's length in front, so the same helper serves strings and nested
// messages. A nested body has to be complete before the call, because its length is written first.
std::string bytes_field(int field, const std::string& body) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(body.size()) + body;
}
// The numbers are ONNX field numbers: the model gets IR version 8, a graph with this one node, and
// operator set 17 of the default domain. The attrs string is appended as it is, so it must already
// be encoded as fields of the node. An empty input still writes one input with an empty name, not
// a node without inputs.
Bytes one_node_model(const std::string& op, const std::string& input, const std::string& attrs) {
  std::string node = bytes_field(1, input) + bytes_field(2, "y") + bytes_field(4, op) + attrs;
  std::string m = int_field(1, 8) + bytes_field(7, bytes_field(1, node)) + bytes_field(8, int_field(2, 17));
  return {m.begin(), m.end()};
}

void shapes_and_tensors() {
  // Two dimensions of 2^32 multiply to 2^64, which wraps to 0 in 64-bit arithmetic, so an
  // unchecked count would make the tensor look empty.
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  std::vector<std::pair<std::string, TensorShape>> shapes = {
      {"unlabeled", UnlabeledShape{{1, 3, 8, 8}}},
      {"nchw", TensorShape::try_from_four_nchw_sizes({1, 3, 8, 8})},
      {"strided", StridedShape{{AxisTagSizeStride(AxisTag(), 3, 4)}, 1}},
      {"buffer", BufferShape{TaggedShape({AxisTagSize(AxisTag(), 4)}), TaggedShape(), TaggedShape(), 1}},
      // Element count, buffer volume and strided length beyond 64 bits.
      {"overflow_count", UnlabeledShape{{k32, k32}}},
      {"overflow_volume", BufferShape{TaggedShape({AxisTagSize(AxisTag(), (std::uint64_t{1} << 63) + 1)}), TaggedShape(),
                                      TaggedShape(), 1}},
      {"overflow_stride", StridedShape{{AxisTagSizeStride(AxisTag(), 3, INT64_MAX)}, 2}},
  };
  // Collects the tensors of all the shapes under indices 1 to 7, so that map_all holds the
  // overflowing shapes beside ordinary ones, while each map_ seed in the loop holds a single
  // shape.
  TensorMap map;
  std::uint32_t index = 0;
  for (const auto& [name, shape] : shapes) {
    // The selectors are the case numbers of the reading target: 0 for a shape, 1 for an element
    // type, 2 for a tensor and 3 for a map. A changed case order there would send these seeds to
    // the wrong reader.
    write("compact_forms", "shape_" + name, cp::to_bytes(shape), 0);
    write("proto_forms", "shape_" + name, pb::encode_to_vec(tensor_shape_to_proxy(shape)), 0);
    Tensor t;
    t.set_shape(shape);
    write("compact_forms", "tensor_" + name, cp::to_bytes(t), 2);
    write("proto_forms", "tensor_" + name, pb::encode_to_vec(tensor_to_proxy(Tensor(t))), 2);
    TensorMap one;
    one.insert(TensorIndex(1), t);
    write("compact_forms", "map_" + name, cp::to_bytes(one), 3);
    write("proto_forms", "map_" + name, tensor_map_to_bytes(one), 3);
    map.insert(TensorIndex(++index), t);
  }
  write("compact_forms", "map_all", cp::to_bytes(map), 3);
  write("proto_forms", "map_all", tensor_map_to_bytes(map), 3);

  // The loop's tensors have a shape but no data; this one has both, and they agree: 2 x 2 elements
  // of one byte each against a buffer of four bytes.
  Tensor data;
  data.set_shape(UnlabeledShape{{2, 2}});
  data.set_element_type(ElementType::uint8_from_range(-1.0, 2.0));
  data.set_buffer(Storage::from_vec_u8({1, 2, 3, 4}));
  write("compact_forms", "tensor_data", cp::to_bytes(data), 2);
  write("proto_forms", "tensor_data", pb::encode_to_vec(tensor_to_proxy(Tensor(data))), 2);
  for (const auto& [name, et] : std::vector<std::pair<std::string, ElementType>>{
           {"u8", ElementType::uint8_from_range(-1.0, 2.0)}, {"i4", ElementType::new_int4_decoded(1, 0.5)}}) {
    write("compact_forms", "element_" + name, cp::to_bytes(et), 1);
    write("proto_forms", "element_" + name, et.to_proto_bytes(), 1);
  }
}

void graphs(const std::vector<fs::path>& models) {
  for (const auto& m : models) {
    Bytes bytes = read_file(m);
    // The parent folder is part of the name, so that equal file names in different folders do not
    // overwrite each other: small/add.onnx becomes small_add.
    std::string name = m.parent_path().filename().string() + "_" + m.stem().string();
    // The raw bytes are written before the import is tried, so a model the importer refuses still
    // seeds these three targets; the catch below then skips the seeds that need a graph.
    write("onnx_model", name, bytes);
    write("onnx_import", name, bytes);
    write("quantize", name, bytes);
    npu_ir::Graph graph;
    try {
      graph = npu_ir::import_onnx_model(bytes).graph;
    } catch (const npu::Error& e) {
      std::fprintf(stderr, "%s: %s (a seed of the ONNX targets only)\n", m.c_str(), e.what());
      continue;
    }
    Bytes dfg = graph.to_bytes();
    write("dfg", name, dfg);
    write("calculate", name, dfg);
    write("ir_container", name, npu_ir::QuorviaIr::from_graph(graph).to_bytes());
    write("stored_levels", name + "_ldfg", npu_ir::LoweredGraph(graph).to_bytes(), 0);
    write("operator_mirror", name, npu_ir::proxy::operator_::operator_group_to_bytes(graph.operators()), 0);
  }
  // Control-flow nodes without the graphs their op requires.
  std::string scan_attr = bytes_field(5, bytes_field(1, "num_scan_inputs") + int_field(3, 1) + int_field(20, 2));
  // The attribute is num_scan_inputs = 1 with its type field (20) set to 2, an integer. It is well
  // formed, so what the node lacks is the body graph.
  write("onnx_import", "scan_without_body", one_node_model("Scan", "x", scan_attr));
  write("onnx_import", "loop_without_body", one_node_model("Loop", "", ""));
  write("onnx_model", "scan_without_body", one_node_model("Scan", "x", scan_attr));

  // A data-less tensor whose byte size overflows 64 bits, read by an operator that fails its
  // rule: the rule's report lists the tensor's byte size.
  TensorMap tensors;
  // The default element type takes four bytes, so 2^62 elements come to 2^64 bytes: the element
  // count still fits in 64 bits and the byte size does not.
  const std::uint64_t huge[] = {std::uint64_t{1} << 62};
  const std::uint64_t two[] = {2};
  tensors.insert(TensorIndex(0), Tensor::create(TensorShape::unlabeled_from_sizes(huge), ElementType(), Buffer()));
  tensors.insert(TensorIndex(1), Tensor::create(TensorShape::unlabeled_from_sizes(two), ElementType(), Buffer()));
  const npu_ir::Graph unplaceable(std::move(tensors), {TensorIndex(0)}, {TensorIndex(1)},
                                  {npu_ir::Operator("bad", npu_ir::op::Sigmoid{TensorIndex(0), TensorIndex(1)})});
  write("dfg", "unplaceable_tensor_beside_failing_operator", unplaceable.to_bytes());
}

// Graphs whose inputs hold data, for the host calculation after the read: a conversion chain with
// clipping, a kind the host refuses, and a nested body.
void calculated_graphs() {
  namespace op = npu_ir::op;
  auto f32 = [](std::vector<std::uint64_t> sizes, std::vector<float> values) {
    Buffer b = values.empty() ? Buffer() : Buffer::from_slice<float>(std::span<const float>(values));
    return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), ElementType(), std::move(b));
  };
  // A tensor with shape and type but no data, for values that the operators are to compute.
  auto empty = [](std::vector<std::uint64_t> sizes, ElementType type) {
    return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), std::move(type), Buffer());
  };
  const ElementType i8 = ElementType::int8_from_range(-8.0, 8.0);
  {
    TensorMap t;
    // The values lie inside the -8 to 8 range of the quantized type, so the 0 to 6 clip is what
    // cuts them: -7 and -1 go up to 0, and 7.5 comes down to 6.
    t.insert(TensorIndex(0), f32({2, 3}, {-7, -1, 0, 2.5, 6, 7.5}));
    t.insert(TensorIndex(1), empty({3, 2}, ElementType()));
    t.insert(TensorIndex(2), empty({3, 2}, i8));
    t.insert(TensorIndex(3), empty({3, 2}, i8));
    t.insert(TensorIndex(4), empty({3, 2}, ElementType()));
    t.insert(TensorIndex(5), empty({2, 3}, ElementType()));
    // Tensors 0 to 4 form the chain, each operator reading the one before it. Sigmoid reads tensor
    // 0 directly and writes the second output, so the refused kind does not depend on the chain.
    const npu_ir::Graph g(std::move(t), {TensorIndex(0)}, {TensorIndex(4), TensorIndex(5)},
                          {npu_ir::Operator("reshaped", op::Reshape{TensorIndex(0), TensorIndex(1)}),
                           npu_ir::Operator("quantized", op::Quantize{TensorIndex(1), TensorIndex(2)}),
                           npu_ir::Operator("clipped", op::Requantize{TensorIndex(2), TensorIndex(3), {0.0, 6.0}}),
                           npu_ir::Operator("back", op::Dequantize{TensorIndex(3), TensorIndex(4)}),
                           npu_ir::Operator("refused", op::Sigmoid{TensorIndex(0), TensorIndex(5)})});
    write("dfg", "calculate_conversion_chain", g.to_bytes());
  }
  {
    // The body has its own tensor map, so indices 0 and 1 here are not the outer graph's 0 and 1,
    // although the numbers are equal. Its tensors carry no data; the values 1 and 2 sit in the
    // outer tensor 0.
    npu_ir::SubGraph body;
    body.tensors.insert(TensorIndex(0), empty({2}, ElementType()));
    body.tensors.insert(TensorIndex(1), empty({1, 2}, ElementType()));
    body.inputs = {TensorIndex(0)};
    body.outputs = {TensorIndex(1)};
    body.operators.operators = {npu_ir::Operator("inner", op::Reshape{TensorIndex(0), TensorIndex(1)})};
    op::SubGraph s;
    s.inputs = {TensorIndex(0)};
    s.outputs = {TensorIndex(1)};
    s.inner = body;
    TensorMap t;
    t.insert(TensorIndex(0), f32({2}, {1, 2}));
    t.insert(TensorIndex(1), empty({1, 2}, ElementType()));
    const npu_ir::Graph g(std::move(t), {TensorIndex(0)}, {TensorIndex(1)}, {npu_ir::Operator("nested", s)});
    write("dfg", "calculate_nested_body", g.to_bytes());
  }
}

void programs() {
  using namespace npu_isa;
  // The first and last entries are the same instruction, once with no payload and once with an
  // empty Words payload, so the encoding meets absent and empty as separate cases.
  std::vector<Instruction> list = {
      {base::Mov{}, std::nullopt},
      {base::TensorMacro{}, ExecuteTensorOperationConfig{}},
      {base::RegisterMapMacro{}, RegisterMap{}},
      {base::TensorDMARegisterMapMacro{}, TensorDMARegisterMap{}},
      {base::Mov{}, Words{}},
  };
  write("instructions", "list", encode_instructions(list));

  // A model without operators: its single tensor, index 0, is both the input and the output of the
  // subgraph.
  tflite::ModelT model;
  model.version = 3;
  auto sg = std::make_unique<tflite::SubGraphT>();
  auto t = std::make_unique<tflite::TensorT>();
  t->shape = {1, 8, 8, 3};
  t->name = "input";
  t->type = tflite::TensorType_INT8;
  sg->tensors.push_back(std::move(t));
  sg->inputs = {0};
  sg->outputs = {0};
  model.subgraphs.push_back(std::move(sg));
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &model));
  // Copied out of the builder, which owns the finished buffer; the pointer and size may be asked
  // for only after the buffer is finished.
  Bytes bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  write("tflite", "one_tensor", bytes);
  write("ir_container", "tflite_one_tensor", bytes);

  // A small compiled program in both stored forms: a constant added to an input, stored back.
  npu_ir::LowLevelIr ir;
  const std::uint64_t two[] = {2};
  // Tensor 0 is the constant, its 8 bytes holding two four-byte elements. Tensors 1 to 3 have no
  // data: the input, the sum and the output.
  ir.tensors.insert(TensorIndex(0), Tensor::create(TensorShape::unlabeled_from_sizes(two), ElementType(), Buffer::allocate(8)));
  for (std::uint64_t i = 1; i < 4; ++i) {
    ir.tensors.insert(TensorIndex(i), Tensor::create(TensorShape::unlabeled_from_sizes(two), ElementType(), Buffer()));
  }
  ir.inputs = {TensorIndex(1)};
  ir.outputs = {TensorIndex(3)};
  ir.pe_executions.resize(1);
  ir.pe_executions[0].executions.emplace_back().instructions = {
      npu_ir::Instruction{npu_ir::Load{TensorIndex(1), TensorIndex(1)}},
      npu_ir::Instruction{npu_ir::Operator("add", npu_ir::op::Add{TensorIndex(0), TensorIndex(1), TensorIndex(2)})},
      npu_ir::Instruction{npu_ir::Store{TensorIndex(2), TensorIndex(3)}}, npu_ir::Instruction{npu_ir::Barrier{}}};
  npu_ir::Executable exe;
  exe.program_binary = {1, 2, 3};
  exe.low_level_ir = ir;
  exe.program_description.pair_map[{0, 0}] = {1, 2, 7u};
  write("ir_container", "lir_add",
        npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Lir, std::make_shared<npu_ir::LowLevelIr>(ir)).to_bytes());
  write("zul_load", "enf_add",
        npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(exe)).to_bytes());
  write("ir_container", "enf_add",
        npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(exe)).to_bytes());
}

// Low-level programs: a small one that uses every instruction and address map, the same as an
// executable with a description, one naming every operator kind, and both in containers.
void low_level_programs() {
  using npu_ir::TensorIndex;
  auto t = [](std::uint64_t i) { return TensorIndex(i); };
  // Appending, not "x" + string: g++ 12 warns falsely (-Wrestrict) on the latter.
  auto numbered = [](std::string prefix, std::uint64_t i) { return prefix += std::to_string(i); };
  npu_ir::LowLevelIr ir;
  for (std::uint64_t i = 0; i < 4; ++i) ir.tensors.insert(t(i), npu_ir::Tensor().with_name(numbered("t", i)));
  ir.inputs = {t(0), t(1)};
  ir.outputs = {t(3)};
  ir.static_tensors = {t(2)};
  // Addresses are multiples of the configured bulk size, so these seeds change when that setting
  // does.
  const std::uint64_t bulk = npu_config::global_config().size_dram_bulk;
  ir.address_map = {{t(1), 0}, {t(0), 3 * bulk}, {t(3), bulk}};
  // Only the second entry gets an execution, so a walk over the program also meets one with none.
  ir.pe_executions.resize(2);
  npu_ir::Execution& e = ir.pe_executions[1].executions.emplace_back();
  e.instructions = {npu_ir::Instruction{npu_ir::Load{t(0), t(1)}},
                    npu_ir::Instruction{npu_ir::Operator("add", npu_ir::op::Add{t(1), t(1), t(2)})},
                    npu_ir::Instruction{npu_ir::Operator("", npu_ir::op::TensorDmaGather{t(0), t(1), t(2)})},
                    npu_ir::Instruction{npu_ir::Store{t(2), t(3)}}, npu_ir::Instruction{npu_ir::Barrier{}}};
  // Tensors 1 and 2 appear in two of these maps with different addresses (5 and 1, 0 and 3), so an
  // address has meaning only together with its map.
  e.address_map = {{t(1), 5}, {t(2), 0}};
  e.trf_address_map = {{t(2), 3}};
  e.vrf_address_map = {{t(1), 1}};
  e.vacc_address_map = {{t(3), 2}};
  ir.pe_executions[1].static_tensors = {{t(2), 9}};
  ir.external_operators = {npu_ir::Operator("ext", npu_ir::op::Noop{t(0), t(3)})};
  write("lir", "lir_program", ir.to_bytes(), 0);
  // The file is the selector byte alone. Zero bytes are a valid protobuf message with every field
  // unset.
  write("lir", "lir_empty", {}, 0);

  npu_ir::Executable exe;
  exe.program_binary = {1, 2, 3, 4};
  exe.program_description.config = npu_config::global_config();
  exe.program_description.pair_map[{1, 0}] = {1, 2, 7};
  exe.program_description.triple_map[{1, 0, 3}] = 5;
  exe.program_description.entries.emplace_back(1, 2, npu_isa::ProfileType{3},
                                               npu_ir::ProfileTarget{npu_ir::ProfileTarget::CommandBegin{4, 1}});
  exe.low_level_ir = ir;
  write("lir", "enf_program", exe.to_bytes(), 1);
  // Selector 2 leads to the container branch, which recomputes the checksum before it decodes; 0
  // and 1 hand the payload straight to its own reader.
  write("lir", "container_lir",
        npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Lir, std::make_shared<npu_ir::LowLevelIr>(ir)).to_bytes(), 2);
  const Bytes container_enf =
      npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(exe)).to_bytes();
  write("lir", "container_enf", container_enf, 2);
  // The runtime reads the container as it is: no selector byte.
  write("zul_load", "enf_program", container_enf);

  npu_ir::Executable every;
  every.low_level_ir.tensors.insert(t(0), npu_ir::Tensor());
  // Kinds are cast from a running number, so they have to be contiguous from 0. A kind added
  // within the count is covered without a change here.
  for (std::size_t k = 0; k < npu_ir::kOperatorKindCount; ++k) {
    every.low_level_ir.external_operators.emplace_back(
        numbered("k", k), npu_ir::OperatorOption::default_of(static_cast<npu_ir::OperatorKind>(k)));
  }
  // The mirror has no message for some kinds; the compact form has one for each.
  write("lir", "enf_every_kind", every.to_bytes(), 1);

  // A tensor whose element count overflows, inside each payload.
  npu_ir::LowLevelIr hostile;
  npu_ir::Tensor huge;
  huge.set_shape(UnlabeledShape{{std::uint64_t{1} << 32, std::uint64_t{1} << 32}});
  hostile.tensors.insert(t(0), huge);
  write("lir", "lir_overflow_count", hostile.to_bytes(), 0);
  // The same tensor map goes into an executable too, because the compact payload has a reader of
  // its own.
  npu_ir::Executable hostile_exe;
  hostile_exe.low_level_ir = hostile;
  write("lir", "enf_overflow_count", hostile_exe.to_bytes(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MODEL.onnx...]\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  // With no models given the range is empty; graphs() then still writes its handwritten seeds.
  std::vector<fs::path> models(argv + 2, argv + argc);
  shapes_and_tensors();
  graphs(models);
  calculated_graphs();
  programs();
  low_level_programs();
  return 0;
}
