// The progress bar of Calibrator.compute_range. It talks to the interpreter through its C
// interface: the few calls it makes do not need pybind11, whose headers cost a unit seconds.
#include "progress_bar.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <stdexcept>

namespace quorvia_quantizer::py_module {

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

// An owned reference, released at scope end.
struct Ref {
  PyObject* p;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  explicit operator bool() const { return p != nullptr; }
};

// sys.stderr, or null with the interpreter's error set.
PyObject* new_stderr() {
  Ref sys(PyImport_ImportModule("sys"));
  return sys ? PyObject_GetAttrString(sys.p, "stderr") : nullptr;
}

// sys.stderr.isatty() as a bool: True, False, None, or what the result's __bool__ gives; a failed
// lookup or call means no terminal. Any other result fails with the text of the module's failed
// conversions to bool (pybind11's), a RuntimeError to the caller.
bool stderr_is_terminal() {
  Ref err(new_stderr());
  Ref result(err ? PyObject_CallMethod(err.p, "isatty", nullptr) : nullptr);
  if (!result) {
    PyErr_Clear();
    return false;
  }
  if (result.p == Py_True) return true;
  if (result.p == Py_False || result.p == Py_None) return false;
  Py_ssize_t res = -1;
  if (auto* number = Py_TYPE(result.p)->tp_as_number; number && number->nb_bool) res = number->nb_bool(result.p);
  if (res == 0 || res == 1) return res != 0;
  PyErr_Clear();
  throw std::runtime_error(
      "Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
      "for details)");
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
  // A closed or replaced stderr must not fail the range computation: its errors are dropped.
  Ref err(new_stderr());
  Ref line(err ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr) : nullptr);
  Ref written(line ? PyObject_CallMethod(err.p, "write", "O", line.p) : nullptr);
  Ref flushed(written ? PyObject_CallMethod(err.p, "flush", nullptr) : nullptr);
  if (!flushed) PyErr_Clear();
}

}  // namespace quorvia_quantizer::py_module
