// The "lir" payload: protobuf reading and writing of the low-level IR, its address-map units,
// error chains, and the IR container's "lir" and "enf" kinds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "npu_ir/executable.h"
#include "npu_ir/lir_proxy.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace msg = proxy::lir;
using lir_proxy::UnitMapKind;
using npu_utils::ProxyError;
using npu_utils::testing::error_of;
using Bytes = std::vector<uint8_t>;

TensorIndex t(uint64_t i) { return TensorIndex(i); }

using npu_utils::testing::chain_of;

LowLevelIr sample() {
  LowLevelIr ir;
  for (uint64_t i = 0; i < 4; ++i) ir.tensors.insert(t(i), Tensor().with_name("t" + std::to_string(i)));
  ir.inputs = {t(0), t(1)};
  ir.outputs = {t(3)};
  ir.static_tensors = {t(2)};
  const uint64_t bulk = npu_config::global_config().size_dram_bulk;
  ir.address_map = {{t(1), 0}, {t(0), 3 * bulk}, {t(3), bulk}};
  ir.pe_executions.resize(2);
  Execution& e = ir.pe_executions[1].executions.emplace_back();
  e.instructions = {Instruction{Load{t(0), t(1)}}, Instruction{Operator("add", op::Add{t(1), t(1), t(2)})},
                    Instruction{Store{t(2), t(3)}}, Instruction{Barrier{}}};
  e.address_map = {{t(1), 5}, {t(2), 0}};
  e.trf_address_map = {{t(2), 3}};
  e.vrf_address_map = {{t(1), 1}};
  e.vacc_address_map = {{t(3), 2}};
  ir.pe_executions[1].static_tensors = {{t(2), 9}};
  ir.external_operators = {Operator("ext", op::Noop{t(0), t(3)})};
  return ir;
}

TEST(LirPayload, EmptyPayloadAndRoundTrip) {
  const LowLevelIr empty = LowLevelIr::from_bytes({});
  EXPECT_EQ(empty.tensors.len(), 0u);
  EXPECT_TRUE(empty.inputs.empty() && empty.outputs.empty() && empty.static_tensors.empty());
  EXPECT_TRUE(empty.address_map.empty() && empty.pe_executions.empty() && empty.external_operators.empty());
  // An empty record still writes its operator group (two bytes).
  EXPECT_EQ(empty.to_bytes(), (Bytes{0x3A, 0x00}));

  const LowLevelIr ir = sample();
  const Bytes bytes = ir.to_bytes();
  const LowLevelIr back = LowLevelIr::from_bytes(bytes);
  EXPECT_EQ(back.tensors, ir.tensors);
  EXPECT_EQ(back.inputs, ir.inputs);
  EXPECT_EQ(back.outputs, ir.outputs);
  EXPECT_EQ(back.static_tensors, ir.static_tensors);
  EXPECT_EQ(back.address_map, ir.address_map);
  ASSERT_EQ(back.pe_executions.size(), 2u);
  const Execution& e = back.pe_executions[1].executions.at(0);
  EXPECT_EQ(e.address_map, ir.pe_executions[1].executions[0].address_map);
  EXPECT_EQ(e.trf_address_map, ir.pe_executions[1].executions[0].trf_address_map);
  EXPECT_EQ(e.vacc_address_map, ir.pe_executions[1].executions[0].vacc_address_map);
  EXPECT_EQ(back.pe_executions[1].static_tensors, ir.pe_executions[1].static_tensors);
  ASSERT_EQ(e.instructions.size(), 4u);
  EXPECT_EQ(e.instructions[1].label(), "Add");
  EXPECT_EQ(back.external_operators.at(0).name, "ext");
  EXPECT_EQ(back.to_bytes(), bytes);

  // The same entries held in other hash orders give the same bytes.
  LowLevelIr shuffled = ir;
  shuffled.address_map.rehash(512);
  shuffled.pe_executions[1].executions[0].address_map.rehash(512);
  EXPECT_EQ(shuffled.to_bytes(), bytes);
}

TEST(LirPayload, FieldMerging) {
  msg::LowLevelIr first;
  first.external_operators.emplace();
  first.external_operators->operators = proxy::operator_::operators_to_mirror({Operator("a", op::Noop{t(0), t(0)})});
  first.tensors = npu_ir_common::tensor_map_to_bytes(TensorMap::from_tensors({Tensor().with_name("x")}));
  msg::LowLevelIr second;
  second.external_operators.emplace();
  second.external_operators->operators = proxy::operator_::operators_to_mirror({Operator("b", op::Noop{t(0), t(0)})});
  second.tensors = npu_ir_common::tensor_map_to_bytes(TensorMap::from_tensors({Tensor().with_name("y")}));
  Bytes both = pb::encode_to_vec(first);
  const Bytes more = pb::encode_to_vec(second);
  both.insert(both.end(), more.begin(), more.end());
  // Unknown fields (tags 8 and 99) are skipped.
  both.insert(both.end(), {0x40, 0x05, 0x9A, 0x06, 0x01, 0x00});
  const LowLevelIr ir = LowLevelIr::from_bytes(both);
  ASSERT_EQ(ir.external_operators.size(), 2u);
  EXPECT_EQ(ir.external_operators[0].name, "a");
  EXPECT_EQ(ir.external_operators[1].name, "b");
  EXPECT_EQ(ir.tensors.len(), 1u);
  EXPECT_EQ(ir.tensors[t(0)].name(), "y");
}

TEST(LirPayload, ErrorChains) {
  const std::string root = "failed to convert `crate :: proxy :: lir :: LowLevelIr`";
  const uint64_t bulk = npu_config::global_config().size_dram_bulk;
  msg::LowLevelIr misaligned;
  misaligned.address_map = {{0, bulk}, {1, bulk + 1}};
  EXPECT_EQ(chain_of([&] { LowLevelIr::from_bytes(pb::encode_to_vec(misaligned)); }),
            (std::vector<std::string>{root, "failed to convert `address_map`",
                                      std::to_string(bulk) + " alignment is required."}));

  LowLevelIr wide;
  wide.inputs = {t(uint64_t{1} << 32)};
  EXPECT_EQ(chain_of([&] { wide.to_bytes(); }),
            (std::vector<std::string>{root, "failed to convert `inputs`", "out of range integral type conversion attempted"}));

  struct Row {
    std::string name;
    Instruction instruction;
    std::string field;
  };
  const std::vector<Row> rows = {
      {"store input", Instruction{Store{t(uint64_t{1} << 32), t(0)}}, "input"},
      {"store output", Instruction{Store{t(0), t(uint64_t{1} << 32)}}, "output"},
      {"load output", Instruction{Load{t(1), t(uint64_t{1} << 33)}}, "output"},
  };
  for (const Row& row : rows) {
    LowLevelIr ir;
    ir.pe_executions.resize(1);
    ir.pe_executions[0].executions.resize(1);
    ir.pe_executions[0].executions[0].instructions = {row.instruction};
    EXPECT_EQ(chain_of([&] { ir.to_bytes(); }),
              (std::vector<std::string>{root, "failed to convert `pe_executions`", "failed to convert `executions`",
                                        "failed to convert `instructions`", "failed to convert `" + row.field + "`",
                                        "out of range integral type conversion attempted"}))
        << row.name;
  }

  // Field 7 with another wire type is a decode error.
  EXPECT_EQ(error_of([] { LowLevelIr::from_bytes(Bytes{0x38, 0x01}); }).rfind("prost decode error: ", 0), 0u);
}

TEST(LirPayload, InstructionMessages) {
  // An unset instruction is an unnamed Noop over tensor 0.
  const Instruction unset = lir_proxy::instruction_from_proxy(msg::Instruction{});
  ASSERT_TRUE(std::holds_alternative<Operator>(unset.inner));
  EXPECT_TRUE(std::get<Operator>(unset.inner).option.is(OperatorKind::Noop));
  EXPECT_EQ(std::get<Operator>(unset.inner).option.inputs(), std::vector<TensorIndex>{t(0)});

  // The execution message: one field-1 entry per instruction in order, then the maps.
  Execution e;
  e.instructions = {Instruction{Load{t(1), t(2)}}, Instruction{Barrier{}}};
  e.address_map = {{t(4), 1}};
  const npu_config::Config& c = npu_config::global_config();
  const msg::Execution m = lir_proxy::execution_to_proxy(e, c);
  const uint8_t unit = static_cast<uint8_t>(c.sram_access_width);
  EXPECT_EQ(pb::encode_to_vec(m), (Bytes{0x0A, 0x06, 0x12, 0x04, 0x08, 0x01, 0x10, 0x02,  // Load
                                         0x0A, 0x02, 0x22, 0x00,                          // Barrier
                                         0x12, 0x04, 0x08, 0x04, 0x10, unit}));
}

TEST(LirPayload, InstructionBytesAndReading) {
  const auto decode = [](const Bytes& b) { return lir_proxy::instruction_from_proxy(pb::decode<msg::Instruction>(b)); };
  struct Row {
    std::string what;
    Instruction instruction;
    Bytes expected;
  };
  const std::vector<Row> rows = {
      {"Barrier", Instruction{Barrier{}}, {0x22, 0x00}},
      {"Load 0 -> 0", Instruction{Load{t(0), t(0)}}, {0x12, 0x00}},
      {"Store 5 -> 7", Instruction{Store{t(5), t(7)}}, {0x1a, 0x04, 0x08, 0x05, 0x10, 0x07}},
      {"Load 4294967295", Instruction{Load{t((uint64_t{1} << 32) - 1), t(1)}},
       {0x12, 0x08, 0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x10, 0x01}},
      {"operator", Instruction{Operator("add", op::Add{t(1), t(2), t(3)})}, {}},
  };
  for (const Row& r : rows) {
    const Bytes bytes = pb::encode_to_vec(lir_proxy::instruction_to_proxy(r.instruction));
    if (!r.expected.empty()) {
      EXPECT_EQ(bytes, r.expected) << r.what;
    }
    EXPECT_EQ(npu_utils::debug_string(decode(bytes).inner), npu_utils::debug_string(r.instruction.inner)) << r.what;
  }
  // A barrier's member fields are skipped; a later member replaces an earlier one.
  EXPECT_EQ(decode({0x22, 0x02, 0x08, 0x01}).inner.index(), 3u);
  EXPECT_EQ(decode({0x12, 0x02, 0x08, 0x01, 0x1a, 0x02, 0x10, 0x03}).inner.index(), 2u);
  // An operator member without operator reads as the unnamed Noop.
  EXPECT_TRUE(std::get<Operator>(decode({0x0a, 0x00}).inner).option.is(OperatorKind::Noop));
  // An operator whose option holds no member.
  const std::vector<std::string> chain = chain_of([&] { decode({0x0a, 0x04, 0x0a, 0x02, 0x12, 0x00}); });
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.back(), "empty object `crate :: proxy :: operator :: OperatorOption`");
}

npu_config::Config with_units(uint32_t sram, uint32_t fetch, uint32_t ve, uint32_t arch) {
  npu_config::Config c = npu_config::Config::default_config();
  c.sram_access_width = sram;
  c.fetch_network_width = fetch;
  c.ve_max_access_width = ve;
  c.architecture_id = arch;
  c.fp_acc_width = 2;
  return c;
}

TEST(LirPayload, AddressMapUnits) {
  const npu_config::Config c8 = with_units(8, 40, 64, 1);
  struct Row {
    std::string name;
    npu_config::Config config;
    UnitMapKind kind;
    msg::UnitMap wire;
    std::vector<std::pair<uint64_t, uint32_t>> units;  // expected entries
    std::vector<std::string> error;                    // expected chain, or empty
  };
  const std::vector<Row> rows = {
      {"address map 64 -> 8", c8, UnitMapKind::Address, {{3, 64}, {4, 0}}, {{3, 8}, {4, 0}}, {}},
      {"address map misaligned", c8, UnitMapKind::Address, {{3, 65}}, {},
       {"failed to convert `address_map`", "8 alignment is required."}},
      {"static tensors misaligned", c8, UnitMapKind::StaticTensors, {{3, 4}}, {},
       {"failed to convert `static_tensors`", "8 alignment is required."}},
      {"trf unit is fetch width floor", c8, UnitMapKind::Trf, {{1, 80}}, {{1, 2}}, {}},
      {"trf misaligned", c8, UnitMapKind::Trf, {{1, 81}}, {}, {"failed to convert `trf_address_map`", "TryFromError"}},
      {"vacc unit", c8, UnitMapKind::Vacc, {{1, 256}}, {{1, 2}}, {}},
      {"acc on Vantorin", c8, UnitMapKind::Acc, {{1, 16}}, {{1, 2}}, {}},
      {"acc off Vantorin", with_units(8, 40, 64, 0), UnitMapKind::Acc, {{1, 16}}, {},
       {"failed to convert `acc_address_map`", "accumulator addresses need the Vantorin architecture"}},
      {"empty acc off Vantorin", with_units(8, 40, 64, 0), UnitMapKind::Acc, {}, {}, {}},
      {"unit of 0", with_units(0, 40, 64, 1), UnitMapKind::Address, {{1, 0}}, {},
       {"failed to convert `address_map`", "the hardware configuration gives a unit of 0 bytes"}},
      {"count of 2^30 units", with_units(1, 1, 64, 1), UnitMapKind::Trf, {{1, 1u << 30}}, {},
       {"failed to convert `trf_address_map`", "TryFromError"}},
  };
  for (const Row& row : rows) {
    if (!row.error.empty()) {
      EXPECT_EQ(chain_of([&] { lir_proxy::unit_map_from_proxy(row.wire, row.kind, row.config); }), row.error) << row.name;
      continue;
    }
    const UnitAddressMap got = lir_proxy::unit_map_from_proxy(row.wire, row.kind, row.config);
    UnitAddressMap want;
    for (auto [k, v] : row.units) want[t(k)] = v;
    EXPECT_EQ(got, want) << row.name;
    // Writing gives the byte addresses back, keys ascending.
    EXPECT_EQ(lir_proxy::unit_map_to_proxy(got, row.kind, row.config), row.wire) << row.name;
  }
  EXPECT_EQ(lir_proxy::unit_of(UnitMapKind::Trf, with_units(16, 40, 64, 1)), 32u);
  EXPECT_EQ(lir_proxy::unit_of(UnitMapKind::Vacc, c8), 128u);
  EXPECT_EQ(chain_of([&] { lir_proxy::unit_map_to_proxy({{t(uint64_t{1} << 32), 1}}, UnitMapKind::Trf, c8); }),
            (std::vector<std::string>{"failed to convert `trf_address_map`", "out of range integral type conversion attempted"}));
  EXPECT_EQ(chain_of([&] { lir_proxy::unit_map_to_proxy({{t(1), (1u << 30) - 1}}, UnitMapKind::Vacc, c8); }).at(0),
            "failed to convert `vacc_address_map`");
}

TEST(LirPayload, ContainerKinds) {
  install_lir_payload_decoders();
  const LowLevelIr ir = sample();
  const Bytes lir = QuorviaIr::from_value(QuorviaIrKind::Lir, std::make_shared<LowLevelIr>(ir)).to_bytes();
  const QuorviaIr lir_back = QuorviaIr::decode(lir);
  ASSERT_EQ(lir_back.kind(), QuorviaIrKind::Lir);
  EXPECT_EQ(lir_back.value()->to_payload(), ir.to_bytes());

  Executable exe;
  exe.program_binary = {1, 2, 3};
  exe.low_level_ir = ir;
  const Bytes enf = QuorviaIr::from_value(QuorviaIrKind::Enf, std::make_shared<Executable>(exe)).to_bytes();
  const QuorviaIr enf_back = QuorviaIr::decode(enf);
  ASSERT_EQ(enf_back.kind(), QuorviaIrKind::Enf);
  const auto* back = dynamic_cast<const Executable*>(enf_back.into_executable().get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->to_bytes(), exe.to_bytes());

  // A damaged payload fails its checksum before any decoding.
  Bytes damaged = enf;
  damaged.back() ^= 0xFF;
  EXPECT_EQ(error_of([&] { QuorviaIr::decode(damaged); }), "Error: cyclic redundancy check failed");
}

}  // namespace
}  // namespace npu_ir
