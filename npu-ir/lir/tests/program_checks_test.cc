// The checks a program read from outside passes before use: tensor quantization ranges and
// operator verification over its tensor map, in both stored forms, and damaged bytes that must
// end in an error, never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "npu_ir/executable.h"
#include "npu_isa/instruction.h"
#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisIndex;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;
using Bytes = std::vector<uint8_t>;

TensorIndex t(uint64_t i) { return TensorIndex(i); }

Tensor tensor(ElementType type, uint64_t size, bool with_data) {
  return Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{size}), type,
                        with_data ? Buffer::allocate(type.bytes_for_elements(size)) : Buffer());
}

// A constant t0 added to t1 into t2, which is stored to t3; one external operator.
LowLevelIr valid_program() {
  LowLevelIr ir;
  ir.tensors.insert(t(0), tensor(ElementType(), 2, true));
  for (uint64_t i = 1; i < 4; ++i) ir.tensors.insert(t(i), tensor(ElementType(), 2, false));
  ir.inputs = {t(1)};
  ir.outputs = {t(3)};
  ir.pe_executions.resize(1);
  ir.pe_executions[0].executions.emplace_back().instructions = {
      Instruction{Load{t(1), t(1)}}, Instruction{Operator("add", op::Add{t(0), t(1), t(2)})},
      Instruction{Store{t(2), t(3)}}, Instruction{Barrier{}}};
  ir.external_operators = {Operator("ext", op::Noop{t(1), t(3)})};
  return ir;
}

ElementType int8_ranges(std::vector<npu_ir_common::QuantizationParameter> params, std::vector<AxisIndex> axes = {}) {
  return ElementType(ElementKind::Int8, QuantizationInfo{std::move(params), std::move(axes)});
}

// The report's layers, outermost first; {kNoError} when f returns.
std::vector<std::string> layers_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const npu_utils::ErrorReport& r) {
    return r.chain();
  }
  return {kNoError};
}

struct Row {
  std::string name;
  std::function<void(LowLevelIr&)> spoil;
  std::string outer;  // outermost layer
  std::string root;   // innermost layer; empty: not compared (a rule's own text)
};

const std::vector<Row>& rows() {
  const double nan = std::nan("");
  static const std::vector<Row> table = {
      {"a NaN bound", [=](LowLevelIr& ir) { ir.tensors.insert(t(2), tensor(int8_ranges({{nan, 1}}), 2, false)); },
       "tensor 2 failed to pass the validity check", "min_value(NaN) should be less than or equal to max_value(1)"},
      {"min above max on one axis",
       [](LowLevelIr& ir) {
         ir.tensors.insert(t(0), tensor(int8_ranges({{-1, 1}, {3, 2}}, {AxisIndex(0)}), 2, true));
       },
       "tensor 0 failed to pass the validity check", "min_value(3) should be less than or equal to max_value(2)"},
      {"a size past 64 bits",
       [](LowLevelIr& ir) {
         ir.tensors.insert(t(3), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{UINT64_MAX / 4}),
                                                ElementType(), Buffer()));
       },
       "tensor 3 failed to pass the validity check", ""},
      {"operands of different sizes", [](LowLevelIr& ir) { ir.tensors.insert(t(1), tensor(ElementType(), 3, false)); },
       "operator 'add' at PE 0, execution 0, instruction 1 failed to pass the validity check", ""},
      {"an operator writing a constant",
       [](LowLevelIr& ir) {
         std::get<Operator>(ir.pe_executions[0].executions[0].instructions[1].inner).option = op::Add{t(1), t(1), t(0)};
       },
       "operator 'add' at PE 0, execution 0, instruction 1 failed to pass the validity check", ""},
      {"an external operator writing a constant",
       [](LowLevelIr& ir) { ir.external_operators.emplace_back("late", op::Noop{t(1), t(0)}); },
       "external operator 'late' at index 1 failed to pass the validity check", ""},
  };
  return table;
}

TEST(ProgramChecks, BothStoredFormsRefuseWhatVerificationRefuses) {
  install_lir_payload_decoders();
  const LowLevelIr good = valid_program();
  Executable exe;
  exe.low_level_ir = good;
  EXPECT_EQ(error_of([&] { LowLevelIr::from_bytes(good.to_bytes()); }), kNoError);
  EXPECT_EQ(error_of([&] { Executable::from_bytes(exe.to_bytes()); }), kNoError);

  for (const Row& row : rows()) {
    LowLevelIr ir = valid_program();
    row.spoil(ir);
    Executable spoiled;
    spoiled.low_level_ir = ir;
    const Bytes enf = QuorviaIr::from_value(QuorviaIrKind::Enf, std::make_shared<Executable>(spoiled)).to_bytes();
    const Bytes lir = QuorviaIr::from_value(QuorviaIrKind::Lir, std::make_shared<LowLevelIr>(ir)).to_bytes();
    for (const Bytes* container : {&enf, &lir}) {
      const std::vector<std::string> layers = layers_of([&] { QuorviaIr::decode(*container); });
      ASSERT_GE(layers.size(), 2u) << row.name;
      EXPECT_EQ(layers.front(), row.outer) << row.name;
      if (!row.root.empty()) {
        EXPECT_EQ(layers.back(), row.root) << row.name;
      } else if (layers.front().rfind("tensor ", 0) == 0) {
        EXPECT_TRUE(std::string_view(layers.back()).ends_with(" overflows 64 bits")) << layers.back();
      } else {
        // The operator's own report sits under the position layer.
        EXPECT_EQ(layers[1].rfind("verification of operator failed:\n", 0), 0u) << row.name;
      }
    }
  }
}

// Every single-byte change and every cut of a valid payload ends in success or an npu::Error:
// a Panic fails here (error_of passes it through), a crash stops the test program.
TEST(ProgramChecks, DamagedPayloadsFailWithAnError) {
  Executable exe;
  exe.program_binary = {1, 2, 3};
  exe.low_level_ir = valid_program();
  exe.program_description.pair_map[{0, 0}] = {1, 2, 7u};
  exe.program_description.entries.emplace_back(1, 2, npu_isa::ProfileType{3}, ProfileTarget{ProfileTarget::Step{4}});
  const std::pair<std::string, std::function<void(std::span<const uint8_t>)>> forms[] = {
      {"enf", [](std::span<const uint8_t> b) { Executable::from_bytes(b); }},
      {"lir", [](std::span<const uint8_t> b) { LowLevelIr::from_bytes(b); }},
  };
  const Bytes payloads[] = {exe.to_bytes(), exe.low_level_ir.to_bytes()};
  for (size_t f = 0; f < 2; ++f) {
    const auto& [name, read] = forms[f];
    const Bytes& good = payloads[f];
    for (size_t i = 0; i < good.size(); ++i) {
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0xFF}, static_cast<uint8_t>(good[i] ^ 0x80)}) {
        Bytes bad = good;
        bad[i] = value;
        error_of([&] { read(bad); });
      }
      error_of([&] { read(std::span(good).first(i)); });
    }
    SUCCEED() << name << ": " << good.size() << " bytes";
  }
}

}  // namespace
}  // namespace npu_ir
