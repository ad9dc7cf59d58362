// The progress bars of the Calibrator. They talk to the interpreter through its C
// interface: the few calls it makes do not need pybind11, whose headers cost a unit seconds.
#include "progress_bar.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "quorvia_quantizer/progress_text.h"

#include <stdexcept>

namespace quorvia_quantizer::py_module {

namespace {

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
// For a bar the caller did not ask for: a stderr whose isatty gives no truth value is no terminal.
bool terminal_if_known() {
  try {
    return stderr_is_terminal();
  } catch (const std::runtime_error&) {
    return false;
  }
}
}  // namespace

ProgressBar::ProgressBar(uint64_t len) : ProgressBar(len, "tensors", false, std::chrono::milliseconds(0)) {}

ProgressBar ProgressBar::for_samples(std::optional<uint64_t> len) {
  return ProgressBar(len, "samples", true, std::chrono::milliseconds(1000), "calibration");
}

ProgressBar::ProgressBar(std::optional<uint64_t> len, const char* unit, bool quiet_elsewhere,
                         std::chrono::milliseconds delay, const char* label)
    : len_(len),
      unit_(unit),
      label_(label),
      terminal_(quiet_elsewhere ? terminal_if_known() : stderr_is_terminal()),
      quiet_elsewhere_(quiet_elsewhere),
      delay_(delay),
      start_(std::chrono::steady_clock::now()) {
  last_draw_ = start_;
  if (terminal_ && delay_.count() == 0) draw(false);
}

void ProgressBar::inc() { set(pos_ + 1); }

void ProgressBar::set(uint64_t pos) {
  pos_ = pos;
  // Redraw at most ten times a second: thousands of tensors would otherwise flood the terminal.
  auto now = std::chrono::steady_clock::now();
  if (terminal_ && now - start_ >= delay_ && now - last_draw_ >= std::chrono::milliseconds(100)) draw(false);
}

void ProgressBar::finish() {
  // A bar that never showed stays away: the work was quick, or this is no terminal.
  if (quiet_elsewhere_ && !drawn_) return;
  draw(true);
}

std::string ProgressBar::render() const {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return progress_text(pos_, len_, elapsed, unit_, label_);
}

void ProgressBar::draw(bool final) {
  last_draw_ = std::chrono::steady_clock::now();
  drawn_ = true;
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
