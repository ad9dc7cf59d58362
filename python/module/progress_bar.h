// A text progress bar on the interpreter's stderr, drawn from the template
// "{percent}%|{bar:40}| {pos:>W}/{len:W} tensors [{elapsed}<{eta}, {per_sec}]" with the
// characters "##-". On a terminal it redraws in place; elsewhere it writes the final line once,
// without escape sequences.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvia_quantizer::py_module {

class ProgressBar {
 public:
  explicit ProgressBar(uint64_t len);
  void inc();
  void finish();
  // The line for the current position (without redraw control characters).
  std::string render() const;

 private:
  void draw(bool final);

  uint64_t len_;
  uint64_t pos_ = 0;
  int width_;  // digits of len
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace quorvia_quantizer::py_module
