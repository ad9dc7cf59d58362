// Texts of the toolchain error records and the layout of the error report.
#include "npu_utils/toolchain_error.h"
#include "npu_utils/overloaded.h"

#include <string>

namespace npu_utils {

namespace {

using npu_utils::Overloaded;

// Gives the typed toolchain errors their texts and collects a thrown error with its causes into
// one printable report. CompileError and AlignError hold a variant, and visiting it picks the user
// text or the debug form. ErrorReport keeps its texts in layers_, outermost first, and its own
// message repeats the first of them. from_exception fills the layers from a caught exception,
// add_context puts a new one in front, and chain_text and debug_text join them on one line or as a
// list of causes.
std::string memory_text(std::string_view what, std::uint64_t required, std::uint64_t available) {
  return "insufficient " + std::string(what) + " (required: " + std::to_string(required) +
         " bytes, available: " + std::to_string(available) + " bytes)";
}

// Causes followed through ErrorWithSource are bounded so that a cyclic chain cannot hang.
constexpr int kMaxChain = 256;

}  // namespace

// The generic last lambda serves the alternatives that have no lambda of their own, since an exact
// non-template overload wins over it. A new alternative with a message member therefore compiles
// without a change here, and one without such a member does not.
std::string CompileError::display_text(const Variant& v) {
  return std::visit(
      Overloaded{
          [](const CompileFailure& e) { return e.message + "\n" + e.debug; },
          [](const InvalidNpuId& e) {
            return "unknown NPU ID: '" + e.npuid + "'. Use either ostrel or ostrel-2pe";
          },
          [](const OutOfDram& e) { return memory_text("DRAM", e.required, e.available); },
          [](const OutOfSram& e) { return memory_text("SRAM", e.required, e.available); },
          [](const OutOfInstructionMemory& e) {
            return memory_text("instruction memory", e.required, e.available);
          },
          [](const UserCommand& e) { return e.hint ? e.message + "\nhint: " + *e.hint : e.message; },
          [](const auto& e) { return e.message; },
      },
      v);
}

// There is no generic branch here, so a new alternative fails to compile until it gets its own
// debug form.
void CompileError::fmt_debug(Formatter& f) const {
  std::visit(Overloaded{
                 [&](const CompileFailure& e) {
                   f.debug_struct("CompileFailure").field("message", e.message).field("debug", e.debug).finish();
                 },
                 [&](const FileIo& e) { f.debug_struct("FileIo").field("message", e.message).finish(); },
                 [&](const ConfigurationMismatch& e) {
                   f.debug_struct("ConfigurationMismatch").field("message", e.message).finish();
                 },
                 [&](const InvalidFormat& e) { f.debug_struct("InvalidFormat").field("message", e.message).finish(); },
                 [&](const InvalidModel& e) { f.debug_struct("InvalidModel").field("message", e.message).finish(); },
                 [&](const InvalidNpuId& e) { f.debug_struct("InvalidNpuId").field("npuid", e.npuid).finish(); },
                 [&](const OutOfDram& e) {
                   f.debug_struct("OutOfDram").field("required", e.required).field("available", e.available).finish();
                 },
                 [&](const OutOfSram& e) {
                   f.debug_struct("OutOfSram").field("required", e.required).field("available", e.available).finish();
                 },
                 [&](const OutOfInstructionMemory& e) {
                   f.debug_struct("OutOfInstructionMemory")
                       .field("required", e.required)
                       .field("available", e.available)
                       .finish();
                 },
                 [&](const Other& e) { f.debug_struct("Other").field("message", e.message).finish(); },
                 [&](const TfliteToDfg& e) { f.debug_struct("TfliteToDfg").field("message", e.message).finish(); },
                 [&](const UserCommand& e) {
                   f.debug_struct("UserCommand").field("message", e.message).field("hint", e.hint).finish();
                 },
             },
             variant());
}

// The value of OutOfRange is itself text and starts the sentence: "alignment unit 0" becomes
// "alignment unit 0 is out of range."
std::string AlignError::display_text(const Variant& v) {
  return std::visit(Overloaded{
                        [](const OutOfRange& e) { return e.value + " is out of range."; },
                        // The system's own text, spelling included.
                        [](const ApplyError&) { return std::string("interal application failed."); },
                        [](const AlignmentError& e) { return std::to_string(e.required) + " alignment is required."; },
                        [](const TryFromError&) { return std::string("TryFromError"); },
                    },
                    v);
}

// Alternatives without data print as their bare name instead of as a struct with fields.
void AlignError::fmt_debug(Formatter& f) const {
  std::visit(Overloaded{
                 [&](const OutOfRange& e) { f.debug_struct("OutOfRange").field("value", e.value).finish(); },
                 [&](const ApplyError&) { f.write("ApplyError"); },
                 [&](const AlignmentError& e) { f.debug_struct("AlignmentError").field("required", e.required).finish(); },
                 [&](const TryFromError&) { f.write("TryFromError"); },
             },
             variant());
}

ErrorReport::ErrorReport(std::string message, std::source_location where)
    : npu::Error(message), file_(where.file_name()), line_(where.line()) {
  layers_.push_back(std::move(message));
}

// Leaves layers_ empty, while debug_text reads layers_.front(); from_exception therefore adds a
// layer on each path that starts from this constructor.
ErrorReport::ErrorReport() : npu::Error("") {}
ErrorReport::ErrorReport(const ErrorReport&) = default;
ErrorReport::ErrorReport(ErrorReport&&) noexcept = default;
ErrorReport& ErrorReport::operator=(const ErrorReport&) = default;
ErrorReport& ErrorReport::operator=(ErrorReport&&) noexcept = default;
ErrorReport::~ErrorReport() = default;

// Prefers the message() of an npu::Error and falls back to what() for other exceptions.
std::string message_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const npu::Error*>(&e)) return error->message();
  return e.what();
}

ErrorReport ErrorReport::from_exception(std::exception_ptr e) {
  // std::rethrow_exception must not be given a null pointer, so this case is answered before the
  // try block.
  if (!e) {
    ErrorReport r;
    r.layers_.push_back("unknown error");
    r.set_message("unknown error");
    return r;
  }
  try {
    std::rethrow_exception(e);
  } catch (const ErrorReport& r) {
    // An existing report comes back as a copy, layers and place included. Its handler stands first
    // because the wider ones below would build a new report instead.
    return r;
  } catch (const std::exception& x) {
    ErrorReport r;
    // Holding the exception_ptr keeps the original exception object alive after this handler ends.
    r.root_ = e;
    r.typed_.push_back(e);
    r.layers_.push_back(message_of(x));
    const std::exception* cur = &x;
    // One layer is already stored and each round adds at most one, so a cyclic chain stops at 257
    // layers.
    for (int depth = 0; depth < kMaxChain; ++depth) {
      const auto* ws = dynamic_cast<const ErrorWithSource*>(cur);
      if (!ws) break;
      cur = ws->source();
      if (!cur) break;
      if (const auto* inner = dynamic_cast<const ErrorReport*>(cur)) {
        // An inner report already holds its causes as a flat list, so it is spliced in and the
        // walk ends: "a" over a report of "b" and "c" gives a, b, c.
        r.layers_.insert(r.layers_.end(), inner->layers_.begin(), inner->layers_.end());
        r.typed_.insert(r.typed_.end(), inner->typed_.begin(), inner->typed_.end());
        break;
      }
      // A plain cause adds only its text; typed_ receives the thrown exception and whatever an
      // inner report had collected.
      r.layers_.push_back(message_of(*cur));
    }
    r.set_message(r.layers_.front());
    return r;
  } catch (...) {
    ErrorReport r;
    r.layers_.push_back("unknown error");
    r.set_message("unknown error");
    // A thrown value that is no std::exception, such as an int, offers no text to read. It stays
    // reachable through root_, while typed_ remains empty.
    r.root_ = e;
    return r;
  }
}

ErrorReport& ErrorReport::add_context(std::string text) {
  // The message is set before text is moved from, and it must stay equal to the first layer.
  // Adding "a" to a report of "b" makes chain_text return "a: b".
  set_message(text);
  layers_.insert(layers_.begin(), std::move(text));
  return *this;
}

std::string ErrorReport::chain_text() const {
  std::string out;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (i) out += ": ";
    out += layers_[i];
  }
  return out;
}

std::string ErrorReport::debug_text() const {
  std::string out = layers_.front();
  if (layers_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is indented by four spaces without a number; from two causes on they are
  // numbered from 0.
  const bool numbered = layers_.size() > 2;
  for (std::size_t i = 1; i < layers_.size(); ++i) {
    out += "\n";
    // Continuation lines of a multi-line cause line up under its first line.
    std::string lead;
    if (numbered) {
      std::string n = std::to_string(i - 1);
      // The number is right-aligned in five columns and followed by ": ", as in "    0: ". That
      // makes seven characters, the width of the continuation indent for numbers of up to five
      // digits.
      lead = std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n + ": ";
    } else {
      lead = "    ";
    }
    const std::string cont = numbered ? "       " : "    ";
    out += lead;
    const std::string& text = layers_[i];
    for (char c : text) {
      out.push_back(c);
      if (c == '\n') out += cont;
    }
  }
  return out;
}

// The alternate form shows the whole chain, the normal form only the outermost message.
void ErrorReport::fmt_display(Formatter& f) const { f.write(f.alternate() ? chain_text() : message()); }

void ErrorReport::fmt_debug(Formatter& f) const { f.write(debug_text()); }

}  // namespace npu_utils
