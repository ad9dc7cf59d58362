// Text progress bars on the interpreter's stderr (texts of quorvia_quantizer::progress_text).
// compute_range's bar counts tensors: on a terminal it redraws in place; elsewhere it writes the
// final line once, without escape sequences. The collection's bar counts samples: it shows only on
// a terminal, and only once the work has taken a second, so that quick work and logs stay quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvia_quantizer::py_module {

class ProgressBar {
 public:
  // compute_range's bar of `len` tensors.
  explicit ProgressBar(uint64_t len);
  // The collection's bar of `len` samples (none when the data set has no length), labelled
  // "calibration".
  static ProgressBar for_samples(std::optional<uint64_t> len);
  void inc();
  // Moves to `pos`; draws when due (at most ten times a second).
  void set(uint64_t pos);
  void finish();
  // The line for the current position (without redraw control characters).
  std::string render() const;

 private:
  ProgressBar(std::optional<uint64_t> len, const char* unit, bool quiet_elsewhere, std::chrono::milliseconds delay,
              const char* label = "");
  void draw(bool final);

  std::optional<uint64_t> len_;
  uint64_t pos_ = 0;
  const char* unit_;
  const char* label_;
  bool terminal_;
  bool quiet_elsewhere_;  // writes nothing off a terminal
  std::chrono::milliseconds delay_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace quorvia_quantizer::py_module
