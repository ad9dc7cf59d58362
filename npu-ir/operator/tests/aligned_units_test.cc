// Hardware-unit conversions against the built-in configuration (sram_access_width 8).
#include "npu_ir/aligned_units.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_utils::testing::error_of;

TEST(AlignedUnits, GlobalSramUnit) {
  if (std::getenv("NPU_GLOBAL_CONFIG_PATH") || std::getenv("KRT_CONFIG_PATH")) {
    GTEST_SKIP() << "checks the default configuration, which NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH replaces";
  }
  ASSERT_EQ(npu_config::global_config().sram_access_width, 8u);
  EXPECT_EQ(to_aligned_units(64).value, 8u);
  EXPECT_EQ(error_of([] { to_aligned_units(60); }), "8 alignment is required.");
  EXPECT_EQ(to_aligned_units(8 * 1073741823ull).value, 1073741823u);
  EXPECT_EQ(error_of([] { to_aligned_units(8 * 1073741824ull); }), "TryFromError");
  EXPECT_EQ(aligned_units_to_bytes(3), 24u);
}

TEST(AlignedUnits, ConfiguredUnits) {
  npu_config::Config c = npu_config::global_config();
  c.sram_access_width = 8;
  c.fetch_network_width = 36;  // floor to 32
  EXPECT_EQ(fetch_unit(c), 32u);
  EXPECT_EQ(to_fetch_units_with(c, 64).value, 2u);
  EXPECT_EQ(error_of([&] { to_fetch_units_with(c, 48); }), "TryFromError");
  c.sram_access_width = 0;  // broken configuration: an error, not a division by zero
  EXPECT_EQ(error_of([&] { to_aligned_units_with(c, 64); }), "alignment unit 0 is out of range.");
  EXPECT_EQ(error_of([&] { to_fetch_units_with(c, 64); }), "alignment unit 0 is out of range.");
  c.architecture_id = 0;
  EXPECT_EQ(error_of<npu::Panic>([&] { fp_acc_unit(c); }), "assertion failed: self.architecture_kind().is_vantorin()");
}

}  // namespace
}  // namespace npu_ir
