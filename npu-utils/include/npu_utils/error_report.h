// The generic error report with its chain of context layers, and the helpers that raise and
// extend it.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_utils {

// The generic error report: a message with a chain of context layers.

// Implemented by error records that wrap an underlying cause (a conversion failure around the
// failure of one field, ...); the report follows source() to list every cause.
class ErrorWithSource {
 public:
  virtual ~ErrorWithSource() = default;
  // The wrapped cause, or null; it lives as long as this error.
  virtual const std::exception* source() const = 0;
};

// The whole text of `e`: an npu::Error's own string, else what(). A name in a message may hold a
// NUL, at which what(), a C string, ends.
std::string message_of(const std::exception& e);

// A text report whose layers run from the outermost context to the root cause. what() is the
// outermost layer; debug_text() is the full report:
//
//   outer context
//
//   Caused by:
//       root cause
//
// (with several causes each cause line is numbered "    0: ", "    1: ", ...).
class ErrorReport : public npu::Error {
 public:
  // A report of one layer, the root message; `where` records the place that raised it.
  explicit ErrorReport(std::string message, std::source_location where = std::source_location::current());
  // Out of line: every unit that throws a report would otherwise instantiate the copies, moves
  // and destructors of its lists.
  ErrorReport(const ErrorReport&);
  ErrorReport(ErrorReport&&) noexcept;
  ErrorReport& operator=(const ErrorReport&);
  ErrorReport& operator=(ErrorReport&&) noexcept;
  ~ErrorReport() override;

  // A report whose layers are the error's own text and its causes (through ErrorWithSource); a
  // report is taken over as it is. The typed error stays reachable through root_as() and find().
  static ErrorReport from_exception(std::exception_ptr e);
  // from_exception of the exception being handled (call inside a catch block).
  static ErrorReport from_current() { return from_exception(std::current_exception()); }
  // The report of a typed error value, e.g. a CompileError becoming the payload of a report.
  template <class E>
  static ErrorReport from_error(const E& e) {
    return from_exception(std::make_exception_ptr(e));
  }

  // Adds an outer layer; what() becomes text.
  ErrorReport& add_context(std::string text);
  // Adds an outer layer that is a typed error (its text is the layer); find() reaches it.
  template <class E>
    requires std::derived_from<E, std::exception>
  ErrorReport& add_context(const E& e) {
    add_context(std::string(e.what()));
    typed_.insert(typed_.begin(), std::make_exception_ptr(e));
    return *this;
  }
  template <class C>
  ErrorReport context(C&& c) && {
    add_context(std::forward<C>(c));
    return std::move(*this);
  }

  // Each layer's text as `rewrite` gives it (a name said another way); the typed layers and the
  // root stay reachable through root_as() and find(), as a report rebuilt from the texts would not.
  template <class F>
  ErrorReport& rewrite_layers(F&& rewrite) {
    for (std::string& layer : layers_) layer = rewrite(static_cast<const std::string&>(layer));
    set_message(layers_.front());
    return *this;
  }

  // Every layer, outermost first; the last is the root cause.
  const std::vector<std::string>& chain() const { return layers_; }
  const std::string& root_message() const { return layers_.back(); }
  // The typed error the report was made from (null when it began as a message).
  std::exception_ptr root() const { return root_; }
  // The root error as E (a CompileError, a ProxyError, ...), or null when it is not one.
  template <class E>
  const E* root_as() const {
    return as<E>(root_);
  }
  // The outermost typed layer (a typed context or the root) that is an E, or null.
  template <class E>
  const E* find() const {
    for (const auto& p : typed_) {
      if (const E* e = as<E>(p)) return e;
    }
    return nullptr;
  }
  // Where the root message was raised (file empty when the report came from a typed error).
  const std::string& file() const { return file_; }
  std::uint32_t line() const { return line_; }

  // "outer: cause: root", every layer on one line.
  std::string chain_text() const;
  // The multi-line report with its "Caused by:" section.
  std::string debug_text() const;

  // Plain: what(); alternate: chain_text().
  void fmt_display(Formatter& f) const;
  // debug_text().
  void fmt_debug(Formatter& f) const;

 private:
  ErrorReport();
  template <class E>
  static const E* as(const std::exception_ptr& p) {
    if (!p) return nullptr;
    try {
      std::rethrow_exception(p);
    } catch (const E& e) {
      return &e;  // the exception object lives as long as p
    } catch (...) {
    }
    return nullptr;
  }

  std::vector<std::string> layers_;
  std::exception_ptr root_;
  std::vector<std::exception_ptr> typed_;  // typed layers, outermost first
  std::string file_;
  std::uint32_t line_ = 0;
};

// The same report under the name the verification layers use.
using Report = ErrorReport;

// Ends the operation with a one-layer report whose text is `message`, where a report is the
// contract (verification rules, stage checks); `where` is the caller's place.
[[noreturn]] inline void fail_report(std::string message,
                                     std::source_location where = std::source_location::current()) {
  throw ErrorReport(std::move(message), where);
}
// Checked arithmetic whose failures are such reports.
using report_checked = CheckedArithmetic<ErrorReport>;

// Runs body(); an npu::Error escaping it is rethrown as an ErrorReport with `context` as a new
// outer layer. `context` is a text or a callable returning one (called only on failure).
// Panics and other exceptions pass unchanged.
template <class C, class F>
decltype(auto) with_report_context(C&& context, F&& body) {
  try {
    return body();
  } catch (const npu::Error&) {
    ErrorReport r = ErrorReport::from_current();
    if constexpr (std::is_invocable_v<C>) {
      r.add_context(std::string(context()));
    } else {
      r.add_context(std::string(context));
    }
    throw r;
  }
}

}  // namespace npu_utils
