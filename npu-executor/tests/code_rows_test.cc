// The row and table kernels of 8-bit codes against their scalar references (code_rows_cases.h):
// the edges of each family, then a seeded sweep, at the process's vector level (the level tests
// run it again below it). The fuzz target code_rows draws from the same generator.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../src/planned/code_tables.h"
#include "code_rows_cases.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/testing.h"

namespace {

using npu_code_rows::Draw;

struct Sweep {
  unsigned family;
  std::uint64_t edges, random;  // cases of edges only, then of any draws
};

TEST(CodeRows, EveryRouteGivesItsReferencesBytesAndErrors) {
  // The planned calculator's cases probe every code of each table: fewer of them.
  for (const Sweep& s : {Sweep{npu_code_rows::kRequantizeRows, 400, 3000}, Sweep{npu_code_rows::kQuantizeRow, 400, 3000},
                         Sweep{npu_code_rows::kDequantizeRow, 400, 3000}, Sweep{npu_code_rows::kLinearCodes, 200, 2000},
                         Sweep{npu_code_rows::kLinearPairs, 100, 400}, Sweep{npu_code_rows::kRequantize, 400, 3000},
                         Sweep{npu_code_rows::kTableLookup, 100, 1000}, Sweep{npu_code_rows::kCodeTables, 15, 40},
                         Sweep{npu_code_rows::kRequantizeLanes, 400, 3000}, Sweep{npu_code_rows::kFloatPairs, 100, 400},
                         Sweep{npu_code_rows::kQuantizedSplit, 100, 400}, Sweep{npu_code_rows::kCodeLookups, 100, 1000},
                         Sweep{npu_code_rows::kDepthwiseRows, 100, 1000},
                         Sweep{npu_code_rows::kDepthwiseParts, 175, 1750}, Sweep{npu_code_rows::kFormSearches, 400, 3000},
                         Sweep{npu_code_rows::kGroupSlices, 30, 120}, Sweep{npu_code_rows::kConvSteps, 20, 60},
                         Sweep{npu_code_rows::kLayerNormRows, 300, 2000},
                         Sweep{npu_code_rows::kPermutes, 200, 1000},
                         Sweep{npu_code_rows::kBatchNormCodes, 200, 1500}}) {
    SCOPED_TRACE(npu_code_rows::family_name(s.family));
    int findings = 0;
    for (std::uint64_t seed = 0; seed < s.edges + s.random && findings < 5; ++seed) {
      Draw d(seed, seed < s.edges);
      const std::string finding = npu_code_rows::check(s.family, d);
      if (!finding.empty()) ++findings;
      EXPECT_EQ(finding, "") << "seed " << seed;
    }
  }
}

// The group slices family reaches both ways of a planned run's Slice: looked up from its member's
// table, and left to the entry (a backward step, an empty window, a Slice of the graph's input).
// A generator that drew none of the former would pass and test nothing.
TEST(CodeRows, TheGroupSlicesFamilyReachesTheSliceLookUps) {
  const npu_code_rows::GroupSliceReach before = npu_code_rows::group_slice_reach();
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Draw d(1000 + seed);
    EXPECT_EQ(npu_code_rows::check(npu_code_rows::kGroupSlices, d), "") << "seed " << seed;
  }
  const npu_code_rows::GroupSliceReach after = npu_code_rows::group_slice_reach();
  EXPECT_GT(after.looked_up, before.looked_up);
  EXPECT_LT(after.looked_up - before.looked_up, after.slices - before.slices);
}

// The conv steps family reaches each planned path of a convolution step: products from a held
// plan over a few positions, results laid out channels last, Reshapes left out, and variants of a
// held plan's step. A generator that drew none of them would pass and test nothing.
TEST(CodeRows, TheConvStepsFamilyReachesThePlannedPaths) {
  const npu_code_rows::ConvStepReach before = npu_code_rows::conv_step_reach();
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Draw d(2000 + seed);
    EXPECT_EQ(npu_code_rows::check(npu_code_rows::kConvSteps, d), "") << "seed " << seed;
  }
  const npu_code_rows::ConvStepReach after = npu_code_rows::conv_step_reach();
  EXPECT_GT(after.products, before.products);
  EXPECT_GT(after.channels_last, before.channels_last);
  EXPECT_GT(after.unread_forwards, before.unread_forwards);
  EXPECT_GT(after.product_variants, before.product_variants);
  EXPECT_GT(after.runs, before.runs);
}

// The layer norm rows family reaches rows past the last four taken together, rows holding NaN or
// infinities, and over codes each way of the arm: the route over codes, the general route it
// leaves a case to, and refusals. A generator that drew none of one would pass and test nothing.
TEST(CodeRows, TheLayerNormRowsFamilyReachesEachRoute) {
  const npu_code_rows::LayerNormReach before = npu_code_rows::layer_norm_reach();
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    Draw d(3000 + seed);
    EXPECT_EQ(npu_code_rows::check(npu_code_rows::kLayerNormRows, d), "") << "seed " << seed;
  }
  const npu_code_rows::LayerNormReach after = npu_code_rows::layer_norm_reach();
  EXPECT_GT(after.remainders, before.remainders);
  EXPECT_GT(after.specials, before.specials);
  EXPECT_GT(after.taken, before.taken);
  EXPECT_GT(after.left, before.left);
  EXPECT_GT(after.refused, before.refused);
}

// The permutes family reaches the direct permutation's walk and the byte splits its vector steps
// take. A generator that drew none of the latter would pass and test nothing.
TEST(CodeRows, ThePermutesFamilyReachesTheByteSplitsSteps) {
  const npu_code_rows::PermuteReach before = npu_code_rows::permute_reach();
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Draw d(4000 + seed);
    EXPECT_EQ(npu_code_rows::check(npu_code_rows::kPermutes, d), "") << "seed " << seed;
  }
  const npu_code_rows::PermuteReach after = npu_code_rows::permute_reach();
  EXPECT_GT(after.vector_splits, before.vector_splits);
  EXPECT_GT(after.served - before.served, after.vector_splits - before.vector_splits);
}

// The batch norm codes family reaches the table of each code and channel, the element route and
// refusals.
TEST(CodeRows, TheBatchNormCodesFamilyReachesBothRoutes) {
  const npu_code_rows::BatchNormReach before = npu_code_rows::batch_norm_reach();
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Draw d(5000 + seed);
    EXPECT_EQ(npu_code_rows::check(npu_code_rows::kBatchNormCodes, d), "") << "seed " << seed;
  }
  const npu_code_rows::BatchNormReach after = npu_code_rows::batch_norm_reach();
  EXPECT_GT(after.tables, before.tables);
  EXPECT_GT(after.cases - after.tables - after.refused, before.cases - before.tables - before.refused);
  EXPECT_GT(after.refused, before.refused);
}

// The code tables' AVX-512 members serve at the Avx512 level, and under NPU_CPU_LEVEL=simde-avx512
// from the portable second build (the sweep above then compares those with the references): a
// level that ran the narrower members instead would pass and test nothing.
TEST(CodeRows, TheWideMembersServeTheirLevel) {
  const npu_executor_common::calculate::graph::CodeTableWideMembers* wide =
      npu_executor_common::calculate::graph::code_table_wide_members();
  if (const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    EXPECT_EQ(wide != nullptr, *emulated == npu_utils::CpuLevel::Avx512);
  else
    EXPECT_EQ(wide != nullptr, npu_utils::cpu_allows(npu_utils::CpuLevel::Avx512));
}

// Cases the sweep and the fuzz target found, each with what the kernel gives now.
TEST(CodeRows, FoundCases) {
  using npu_ir_common::ElementKind;
  using npu_ir_common::ElementType;
  using npu_ir_common::QuantizationInfo;
  using npu_ir_common::QuantizationParameter;
  using npu_ir_common::Tensor;
  const auto int8 = [](double scale, std::int32_t zp) {
    return ElementType(ElementKind::Int8,
                       QuantizationInfo{{QuantizationParameter::from_scale_and_zero_point(ElementKind::Int8, scale, zp)}, {}});
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto shape = npu_ir_common::TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{3});
  const std::vector<std::uint8_t> codes = {106, 198, 55};
  // Int8 to Int8 at scales 2^63 and more apart: the multiplication's left shift overflows, which
  // ends the operation (npu::Error), for the table's codes and the codes computed in place alike.
  for (const double ratio : {0x1p63, 0x1p100}) {
    SCOPED_TRACE(ratio);
    const Tensor input = Tensor::create(shape, int8(1.0, 3), npu_ir_common::Buffer::from_slice<std::uint8_t>(codes));
    const Tensor output = Tensor::from_shape(shape, int8(1.0 / ratio, 0));
    EXPECT_EQ(npu_utils::testing::error_of([&] {
                npu_executor_common::kernels::calculate_requantize(input, output, -kInf, kInf);
              }),
              "attempt to shift left with overflow");
  }
  // A pair table whose operands' scales are 2^100 times the output's: slopes of no 32-bit form,
  // which the fit refuses before rounding them to integers.
  std::vector<std::uint8_t> table(65536);
  for (std::size_t e = 0; e < table.size(); ++e) table[e] = static_cast<std::uint8_t>(e * 7 + (e >> 8));
  for (const double slope : {0x1p100, 1e30, 0x1p31})
    EXPECT_FALSE(npu_executor_common::calculate::graph::CodeTables::fit_linear(table, 0x80, 0, 0x80, slope, -slope))
        << slope;
}

}  // namespace
