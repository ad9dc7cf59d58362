// The toolchain's fixed-text error records (CompileError, AlignError); the generic error report
// lives in error_report.h, so that units raising only reports do not pay for these variants.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/text.h"

namespace npu_utils {

// ---------------------------------------------------------------------------------------------
// VariantError: an error record that is one of a closed set of variants, each with a fixed text.
// Self provides `static std::string display_text(const Variant&)`; what() is that text.

template <class Self, class V>
class VariantError : public npu::Error {
 public:
  using Variant = V;

  VariantError(Variant v)  // NOLINT(google-explicit-constructor): a variant is the error
      : npu::Error(Self::display_text(v)), v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }
  // The variant's fields when the error is of that variant, else null.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  void fmt_display(Formatter& f) const { f.write(message()); }

  bool operator==(const VariantError& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

// ---------------------------------------------------------------------------------------------
// CompileError: one variant per way a compile can end; what() is the variant's display text.

namespace compile_error {
struct CompileFailure {
  std::string message;
  std::string debug;
  bool operator==(const CompileFailure&) const = default;
};
struct FileIo {
  std::string message;
  bool operator==(const FileIo&) const = default;
};
struct ConfigurationMismatch {
  std::string message;
  bool operator==(const ConfigurationMismatch&) const = default;
};
struct InvalidFormat {
  std::string message;
  bool operator==(const InvalidFormat&) const = default;
};
struct InvalidModel {
  std::string message;
  bool operator==(const InvalidModel&) const = default;
};
struct InvalidNpuId {
  std::string npuid;
  bool operator==(const InvalidNpuId&) const = default;
};
struct OutOfDram {
  std::uint64_t required = 0;
  std::uint64_t available = 0;
  bool operator==(const OutOfDram&) const = default;
};
struct OutOfSram {
  std::uint64_t required = 0;
  std::uint64_t available = 0;
  bool operator==(const OutOfSram&) const = default;
};
struct OutOfInstructionMemory {
  std::uint64_t required = 0;
  std::uint64_t available = 0;
  bool operator==(const OutOfInstructionMemory&) const = default;
};
struct Other {
  std::string message;
  bool operator==(const Other&) const = default;
};
struct TfliteToDfg {
  std::string message;
  bool operator==(const TfliteToDfg&) const = default;
};
struct UserCommand {
  std::string message;
  std::optional<std::string> hint;
  bool operator==(const UserCommand&) const = default;
};
// In variant-index order (0 to 11).
using Variant = std::variant<CompileFailure, FileIo, ConfigurationMismatch, InvalidFormat, InvalidModel,
                             InvalidNpuId, OutOfDram, OutOfSram, OutOfInstructionMemory, Other,
                             TfliteToDfg, UserCommand>;
}  // namespace compile_error

class CompileError : public VariantError<CompileError, compile_error::Variant> {
 public:
  using CompileFailure = compile_error::CompileFailure;
  using FileIo = compile_error::FileIo;
  using ConfigurationMismatch = compile_error::ConfigurationMismatch;
  using InvalidFormat = compile_error::InvalidFormat;
  using InvalidModel = compile_error::InvalidModel;
  using InvalidNpuId = compile_error::InvalidNpuId;
  using OutOfDram = compile_error::OutOfDram;
  using OutOfSram = compile_error::OutOfSram;
  using OutOfInstructionMemory = compile_error::OutOfInstructionMemory;
  using Other = compile_error::Other;
  using TfliteToDfg = compile_error::TfliteToDfg;
  using UserCommand = compile_error::UserCommand;
  using VariantError::VariantError;

  // The display text of a variant, e.g. "insufficient SRAM (required: 1024 bytes, available: 512 bytes)".
  static std::string display_text(const Variant& v);
  // The variant name with its fields: OutOfSram { required: 1024, available: 512 }.
  void fmt_debug(Formatter& f) const;
};

// ---------------------------------------------------------------------------------------------
// AlignError: the error of the alignment conversions.

namespace align_error {
struct OutOfRange {
  std::string value;
  bool operator==(const OutOfRange&) const = default;
};
struct ApplyError {
  bool operator==(const ApplyError&) const = default;
};
struct AlignmentError {
  std::uint64_t required = 0;
  bool operator==(const AlignmentError&) const = default;
};
struct TryFromError {
  bool operator==(const TryFromError&) const = default;
};
// In variant-index order (0 to 3).
using Variant = std::variant<OutOfRange, ApplyError, AlignmentError, TryFromError>;
}  // namespace align_error

class AlignError : public VariantError<AlignError, align_error::Variant> {
 public:
  using OutOfRange = align_error::OutOfRange;
  using ApplyError = align_error::ApplyError;
  using AlignmentError = align_error::AlignmentError;
  using TryFromError = align_error::TryFromError;
  using VariantError::VariantError;

  // The AlignmentError variant for an alignment width: "<required> alignment is required.".
  static AlignError alignment_required(std::uint64_t required) { return AlignError(AlignmentError{required}); }

  static std::string display_text(const Variant& v);
  // ApplyError, TryFromError, AlignmentError { required: 64 }, OutOfRange { value: "x" }.
  void fmt_debug(Formatter& f) const;
};

}  // namespace npu_utils
