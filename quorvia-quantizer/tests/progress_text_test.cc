// The progress bar's text: no estimate before the first unit is done, rates in three significant
// digits.
#include <gtest/gtest.h>

#include "quorvia_quantizer/progress_text.h"

namespace quorvia_quantizer {
namespace {

TEST(ProgressText, EstimatesOnlyOnceAUnitIsDoneAndRatesInThreeDigits) {
  const std::string bar40 = std::string(40, '-');
  struct Case {
    std::uint64_t pos;
    std::optional<std::uint64_t> len;
    double elapsed;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {0, 4, 1.2, "0%|" + bar40 + "| 0/4 samples [1s<?, ?/s]"},
           {2, 4, 1.0, "50%|" + std::string(21, '#') + std::string(19, '-') + "| 2/4 samples [1s<1s, 2/s]"},
           {4, 4, 0.0041905, "100%|" + std::string(40, '#') + "| 4/4 samples [0s<0s, 955/s]"},
           {3, 4, 70, "75%|" + std::string(31, '#') + std::string(9, '-') + "| 3/4 samples [1m 10s<23s, 0.0429/s]"},
           {12345, 20000, 1.0, "61%|" + std::string(25, '#') + std::string(15, '-') + "| 12345/20000 samples [1s<0s, 12300/s]"},
           {0, 0, 0.5, "100%|" + std::string(40, '#') + "| 0/0 samples [0s<0s, ?/s]"},
           {0, std::nullopt, 2.0, "0 samples [2s, ?/s]"},
           {37, std::nullopt, 2.0, "37 samples [2s, 18.5/s]"},
       }) {
    EXPECT_EQ(progress_text(c.pos, c.len, c.elapsed, "samples"), c.text) << c.pos;
  }
  // A label names the phase the bar counts, before it, with or without a length.
  EXPECT_EQ(progress_text(2, 4, 1.0, "samples", "float run"),
            "float run: 50%|" + std::string(21, '#') + std::string(19, '-') + "| 2/4 samples [1s<1s, 2/s]");
  EXPECT_EQ(progress_text(37, std::nullopt, 2.0, "samples", "calibration"), "calibration: 37 samples [2s, 18.5/s]");
}

}  // namespace
}  // namespace quorvia_quantizer
