// The progress bar of Calibrator.compute_range.
#include "progress_bar.h"

#include <fmt/format.h>

namespace quorvia_quantizer::py_module {

namespace py = pybind11;

namespace {
int digits(uint64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// "42s", "3m 5s", "1h 2m": whole seconds, largest units first.
std::string duration_text(double seconds) {
  auto s = static_cast<uint64_t>(seconds < 0 ? 0 : seconds);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

bool stderr_is_terminal() {
  try {
    return py::module_::import("sys").attr("stderr").attr("isatty")().cast<bool>();
  } catch (const py::error_already_set&) {
    return false;
  }
}
}  // namespace

ProgressBar::ProgressBar(uint64_t len)
    : len_(len), width_(digits(len)), terminal_(stderr_is_terminal()), start_(std::chrono::steady_clock::now()) {
  last_draw_ = start_;
  if (terminal_) draw(false);
}

void ProgressBar::inc() {
  ++pos_;
  // Redraw at most ten times a second: thousands of tensors would otherwise flood the terminal.
  auto now = std::chrono::steady_clock::now();
  if (terminal_ && now - last_draw_ >= std::chrono::milliseconds(100)) draw(false);
}

void ProgressBar::finish() { draw(true); }

std::string ProgressBar::render() const {
  double fraction = len_ == 0 ? 1.0 : static_cast<double>(pos_) / static_cast<double>(len_);
  constexpr uint64_t kBarWidth = 40;
  auto filled = static_cast<uint64_t>(fraction * kBarWidth);
  if (filled > kBarWidth) filled = kBarWidth;
  uint64_t head = (filled < kBarWidth && pos_ > 0) ? 1 : 0;
  std::string bar = std::string(filled, '#') + std::string(head, '#') + std::string(kBarWidth - filled - head, '-');
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double per_sec = elapsed > 0 ? static_cast<double>(pos_) / elapsed : 0.0;
  double eta = (pos_ > 0 && len_ > pos_) ? elapsed / static_cast<double>(pos_) * static_cast<double>(len_ - pos_) : 0.0;
  return fmt::format("{}%|{}| {:>{}}/{:<{}} tensors [{}<{}, {:.4f}/s]", static_cast<uint64_t>(fraction * 100), bar,
                     pos_, width_, len_, width_, duration_text(elapsed), duration_text(eta), per_sec);
}

void ProgressBar::draw(bool final) {
  last_draw_ = std::chrono::steady_clock::now();
  std::string text = render();
  if (terminal_) text = "\r\x1b[2K" + text;
  if (final) text += "\n";
  try {
    py::object err = py::module_::import("sys").attr("stderr");
    err.attr("write")(text);
    err.attr("flush")();
  } catch (const py::error_already_set&) {
    // A closed or replaced stderr must not fail the range computation.
  }
}

}  // namespace quorvia_quantizer::py_module
