// The text of a progress bar.
#include "quorvia_quantizer/progress_text.h"

#include <fmt/format.h>

namespace quorvia_quantizer {

namespace {

// Counts decimal digits by dividing by ten, starting at one so that 0 still has width 1; 1234
// gives 4.
int digits(std::uint64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// "42s", "3m 5s", "1h 2m": whole seconds, largest units first.
std::string duration_text(double seconds) {
  // Negative time becomes 0 first, since converting a negative double to an unsigned integer is
  // undefined.
  auto s = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

std::string progress_text(std::uint64_t pos, std::optional<std::uint64_t> len, double elapsed, std::string_view unit) {
  const double per_sec = elapsed > 0 ? static_cast<double>(pos) / elapsed : 0.0;
  if (!len) return fmt::format("{} {} [{}, {:.4f}/s]", pos, unit, duration_text(elapsed), per_sec);
  const std::uint64_t n = *len;
  const int width = digits(n);
  // An empty job counts as complete, which also avoids dividing by zero.
  double fraction = n == 0 ? 1.0 : static_cast<double>(pos) / static_cast<double>(n);
  constexpr std::uint64_t kBarWidth = 40;
  auto filled = static_cast<std::uint64_t>(fraction * kBarWidth);
  // A position past the length would otherwise make the unsigned subtraction for the dashes wrap.
  if (filled > kBarWidth) filled = kBarWidth;
  // One extra cell shows that work has begun: 1 of 1000 fills 0 cells but still draws one mark.
  std::uint64_t head = (filled < kBarWidth && pos > 0) ? 1 : 0;
  std::string bar = std::string(filled, '#') + std::string(head, '#') + std::string(kBarWidth - filled - head, '-');
  // Average time per item so far times the items left: 10 of 40 in 5 s gives 0.5 * 30 = 15 s. The
  // test n > pos keeps the unsigned difference from wrapping.
  double eta = (pos > 0 && n > pos) ? elapsed / static_cast<double>(pos) * static_cast<double>(n - pos) : 0.0;
  return fmt::format("{}%|{}| {:>{}}/{:<{}} {} [{}<{}, {:.4f}/s]", static_cast<std::uint64_t>(fraction * 100), bar, pos,
                     width, n, width, unit, duration_text(elapsed), duration_text(eta), per_sec);
}

}  // namespace quorvia_quantizer
