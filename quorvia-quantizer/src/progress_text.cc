// The text of a progress bar.
#include "quorvia_quantizer/progress_text.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvia_quantizer {

namespace {

// Turns a position, an optional total and elapsed seconds into one line of progress text. Without
// a total, the line has only the count, time and rate. With one, it adds a percentage, a 40-cell
// bar and a remaining time extrapolated from the average pace so far, and the total's digit count
// sets the padding of the position.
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
  auto s = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Units a second with three significant digits ("955", "12.3", "0.0421"), and "?" while no unit
// is done: a rate from nothing finished says nothing.
std::string rate_text(std::uint64_t pos, double elapsed) {
  // The negated comparison also turns away a NaN elapsed time.
  if (pos == 0 || !(elapsed > 0)) return "?";
  const double rate = static_cast<double>(pos) / elapsed;
  if (rate < 1000) return fmt::format("{:.3g}", rate);
  // Rounds to three digits without the exponent {:.3g} would print: 12345 gives step 100 and
  // "12300".
  const double step = std::pow(10.0, std::floor(std::log10(rate)) - 2);
  return fmt::format("{:.0f}", std::round(rate / step) * step);
}

}  // namespace

std::string progress_text(std::uint64_t pos, std::optional<std::uint64_t> len, double elapsed, std::string_view unit,
                          std::string_view label) {
  const std::string per_sec = rate_text(pos, elapsed);
  const std::string named = label.empty() ? std::string() : fmt::format("{}: ", label);
  if (!len) return fmt::format("{}{} {} [{}, {}/s]", named, pos, unit, duration_text(elapsed), per_sec);
  const std::uint64_t n = *len;
  const int width = digits(n);
  // A total of zero counts as complete, which also avoids dividing by zero.
  double fraction = n == 0 ? 1.0 : static_cast<double>(pos) / static_cast<double>(n);
  constexpr std::uint64_t kBarWidth = 40;
  auto filled = static_cast<std::uint64_t>(fraction * kBarWidth);
  // A position past the total would otherwise make the unsigned remainder below wrap.
  if (filled > kBarWidth) filled = kBarWidth;
  // Shows one cell as soon as anything is done: 1 of 1000 fills none by itself.
  std::uint64_t head = (filled < kBarWidth && pos > 0) ? 1 : 0;
  std::string bar = std::string(filled, '#') + std::string(head, '#') + std::string(kBarWidth - filled - head, '-');
  // 20 of 50 done in 10 s leaves 30 at 0.5 s each, "15s".
  const std::string eta =
      pos == 0 && n > 0 ? "?"
                        : duration_text(n > pos ? elapsed / static_cast<double>(pos) * static_cast<double>(n - pos) : 0.0);
  return fmt::format("{}{}%|{}| {:>{}}/{:<{}} {} [{}<{}, {}/s]", named, static_cast<std::uint64_t>(fraction * 100), bar,
                     pos, width, n, width, unit, duration_text(elapsed), eta, per_sec);
}

}  // namespace quorvia_quantizer
