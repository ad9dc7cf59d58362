// Texts of the toolchain error records and the layout of context chains.
#include "npu_utils/toolchain_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

namespace {

using npu_utils::AlignError;
using npu_utils::CompileError;
using npu_utils::debug_string;
using npu_utils::ErrorReport;

// Pins the wording of the toolchain errors and the way context stacks on them. A CompileError or
// AlignError is built from one alternative and read back through what(), display_string and
// debug_string; an ErrorReport then takes such an error, or plain text, as its root and gains
// layers through context(). Reports are checked by text (what(), debug_text(), chain_text(),
// chain()) and by type (root_as, find). Messages are compared whole, so a changed space or newline
// fails here. The tests share no state.
TEST(CompileError, DisplayTexts) {
  struct Row {
    CompileError::Variant v;
    std::string text;
  };
  // The edge rows matter most: 18446744073709551615 is the largest 64-bit unsigned value and must
  // not print as -1. A hint of nullopt adds nothing, while an empty hint still adds "\nhint: ".
  // CompileFailure puts its newline even when the debug text is empty.
  const Row rows[] = {
      {CompileError::OutOfSram{1024, 512}, "insufficient SRAM (required: 1024 bytes, available: 512 bytes)"},
      {CompileError::OutOfDram{1, 0}, "insufficient DRAM (required: 1 bytes, available: 0 bytes)"},
      {CompileError::OutOfInstructionMemory{18446744073709551615u, 2},
       "insufficient instruction memory (required: 18446744073709551615 bytes, available: 2 bytes)"},
      {CompileError::InvalidNpuId{"npu9"}, "unknown NPU ID: 'npu9'. Use either ostrel or ostrel-2pe"},
      {CompileError::InvalidNpuId{""}, "unknown NPU ID: ''. Use either ostrel or ostrel-2pe"},
      {CompileError::UserCommand{"bad flag", std::nullopt}, "bad flag"},
      {CompileError::UserCommand{"bad flag", "use -x"}, "bad flag\nhint: use -x"},
      {CompileError::UserCommand{"bad flag", ""}, "bad flag\nhint: "},
      {CompileError::CompileFailure{"op failed", ""}, "op failed\n"},
      {CompileError::CompileFailure{"op failed", "why"}, "op failed\nwhy"},
      {CompileError::FileIo{"no file"}, "no file"},
      {CompileError::TfliteToDfg{"tfl"}, "tfl"},
  };
  for (const Row& r : rows) {
    CompileError e(r.v);
    EXPECT_STREQ(e.what(), r.text.c_str());
    EXPECT_EQ(npu_utils::display_string(e), r.text);
  }
}

TEST(CompileError, KeepsVariantAndDebugForm) {
  CompileError e(CompileError::OutOfSram{1024, 512});
  // The index is the alternative's position in the variant, so reordering the alternatives breaks
  // this check and those for 0 and 4 further down.
  EXPECT_EQ(e.index(), 7u);
  ASSERT_NE(e.get_if<CompileError::OutOfSram>(), nullptr);
  EXPECT_EQ(e.get_if<CompileError::OutOfSram>()->available, 512u);
  // OutOfDram is built from the same two numbers as OutOfSram, yet asking for it gives null: the
  // match is by type.
  EXPECT_EQ(e.get_if<CompileError::OutOfDram>(), nullptr);
  EXPECT_EQ(debug_string(e), "OutOfSram { required: 1024, available: 512 }");
  EXPECT_EQ(debug_string(CompileError(CompileError::UserCommand{"m", std::nullopt})),
            "UserCommand { message: \"m\", hint: None }");
  // The three characters h"i come out quoted and with the inner quote escaped, inside Some(...);
  // an absent hint prints as None.
  EXPECT_EQ(debug_string(CompileError(CompileError::UserCommand{"m", "h\"i"})),
            "UserCommand { message: \"m\", hint: Some(\"h\\\"i\") }");
  // The newline becomes a backslash and an n, so the debug form stays on one line, unlike the
  // display text.
  EXPECT_EQ(debug_string(CompileError(CompileError::CompileFailure{"a\nb", ""})),
            "CompileFailure { message: \"a\\nb\", debug: \"\" }");
  // Caught as the common base, the text is the same.
  try {
    throw CompileError(CompileError::Other{"x"});
  } catch (const npu::Error& base) {
    EXPECT_STREQ(base.what(), "x");
  }
}

TEST(AlignError, TextsAndDebugForms) {
  EXPECT_STREQ(AlignError::alignment_required(64).what(), "64 alignment is required.");
  EXPECT_STREQ(AlignError(AlignError::TryFromError{}).what(), "TryFromError");
  EXPECT_STREQ(AlignError(AlignError::ApplyError{}).what(), "interal application failed.");
  EXPECT_STREQ(AlignError(AlignError::OutOfRange{"7"}).what(), "7 is out of range.");
  EXPECT_EQ(debug_string(AlignError::alignment_required(64)), "AlignmentError { required: 64 }");
  // An alternative without fields prints its bare name, with no braces.
  EXPECT_EQ(debug_string(AlignError(AlignError::TryFromError{})), "TryFromError");
  EXPECT_EQ(debug_string(AlignError(AlignError::OutOfRange{"7"})), "OutOfRange { value: \"7\" }");
  EXPECT_EQ(AlignError::alignment_required(64).get_if<AlignError::AlignmentError>()->required, 64u);
  EXPECT_EQ(AlignError::alignment_required(64), AlignError(AlignError::AlignmentError{64}));
}

// A conversion error around the error of one of its fields.
class Wrapping : public npu::Error, public npu_utils::ErrorWithSource {
 public:
  Wrapping(std::string text, std::shared_ptr<const std::exception> src)
      : npu::Error(std::move(text)), src_(std::move(src)) {}
  // The pointer is borrowed: it stays valid only while this error or a copy of it holds src_.
  const std::exception* source() const override { return src_.get(); }

 private:
  // Shared so that the copies made when the error is thrown or stored in an exception_ptr keep the
  // same inner error alive.
  std::shared_ptr<const std::exception> src_;
};

TEST(ErrorReport, ContextChainLayouts) {
  ErrorReport one("root");
  EXPECT_EQ(one.debug_text(), "root");

  ErrorReport two = ErrorReport("No such file or directory (os error 2)").context("NPU_COMPILER_CONFIG_PATH=/data/c.yaml");
  EXPECT_STREQ(two.what(), "NPU_COMPILER_CONFIG_PATH=/data/c.yaml");
  // A single cause is indented by four spaces and not numbered.
  EXPECT_EQ(two.debug_text(),
            "NPU_COMPILER_CONFIG_PATH=/data/c.yaml\n\nCaused by:\n    No such file or directory (os error 2)");
  EXPECT_EQ(two.chain_text(), "NPU_COMPILER_CONFIG_PATH=/data/c.yaml: No such file or directory (os error 2)");

  // The context added last is the outermost layer: "outer" over "middle" over the two-line root.
  ErrorReport three = ErrorReport("line1\nline2").context("middle").context("outer");
  // From two causes on they are numbered from 0, and a cause's further lines are indented by seven
  // spaces, the width of "    1: ", to line up with its first.
  EXPECT_EQ(three.debug_text(), "outer\n\nCaused by:\n    0: middle\n    1: line1\n       line2");
  EXPECT_EQ(npu_utils::display_string(three), "outer");
  // The alternate form joins the whole chain with ": " and leaves the root's newline as it is,
  // without indenting.
  EXPECT_EQ(npu_utils::display_string(three, npu_utils::FormatSpec{}.alt()), "outer: middle: line1\nline2");
  EXPECT_EQ(debug_string(three), three.debug_text());
}

TEST(ErrorReport, KeepsTypedRootAndFollowsSources) {
  ErrorReport r = ErrorReport::from_error(CompileError(CompileError::CompileFailure{"operator X is not compilable", "no method"}));
  EXPECT_STREQ(r.what(), "operator X is not compilable\nno method");
  ASSERT_NE(r.root_as<CompileError>(), nullptr);
  EXPECT_EQ(r.root_as<CompileError>()->index(), 0u);
  EXPECT_EQ(r.root_as<AlignError>(), nullptr);
  EXPECT_EQ(ErrorReport("text").root_as<CompileError>(), nullptr);

  auto inner = std::make_shared<npu::Error>("invalid ident `Axis`");
  auto mid = std::make_shared<Wrapping>("failed to convert `axis_size_map`", inner);
  // The exception_ptr hides the static type, so the report has to recover both the Wrapping type
  // and the nested sources from the stored exception.
  ErrorReport chain = ErrorReport::from_exception(std::make_exception_ptr(Wrapping("failed to convert `inner`", mid)));
  EXPECT_EQ(chain.chain(), (std::vector<std::string>{"failed to convert `inner`", "failed to convert `axis_size_map`",
                                                     "invalid ident `Axis`"}));
  // The root is the error handed in, not the innermost source, which is a plain npu::Error.
  EXPECT_NE(chain.root_as<Wrapping>(), nullptr);

  // A typed context layer shows its text and stays reachable; the root keeps its place.
  ErrorReport typed = ErrorReport::from_error(AlignError::alignment_required(4))
                          .context(CompileError(CompileError::InvalidModel{"bad model"}))
                          .context("outer");
  EXPECT_EQ(typed.chain(), (std::vector<std::string>{"outer", "bad model", "4 alignment is required."}));
  ASSERT_NE(typed.find<CompileError>(), nullptr);
  EXPECT_EQ(typed.find<CompileError>()->index(), 4u);
  EXPECT_NE(typed.find<AlignError>(), nullptr);
  // root_as looks at the root alone, here the AlignError, while find also reaches the context
  // layers and matches a base class.
  EXPECT_EQ(typed.root_as<CompileError>(), nullptr);
  EXPECT_NE(typed.find<npu::Error>(), nullptr);

  ErrorReport here("x");
  EXPECT_NE(here.file().find("toolchain_error_test"), std::string::npos);
  EXPECT_GT(here.line(), 0u);
}

// Rewriting the layers' texts (a node named as the model names it) keeps what a caller tells the
// failure by: the typed root (a memory failure raised as such) and typed context layers.
TEST(ErrorReport, RewrittenLayersKeepTheirTypes) {
  ErrorReport r = ErrorReport::from_error(std::bad_alloc())
                      .context(CompileError(CompileError::InvalidModel{"the Conv node writing 'y' failed"}))
                      .context("calibration of the Conv node writing 'y'");
  r.rewrite_layers([](const std::string& layer) {
    const std::string from = "the Conv node writing 'y'";
    const std::size_t at = layer.find(from);
    // For "the Conv node writing 'y' failed" the phrase is at 0, giving "node 'n1' (Conv)" + "
    // failed"; the root lacks the phrase and is returned unchanged.
    return at == std::string::npos ? layer : layer.substr(0, at) + "node 'n1' (Conv)" + layer.substr(at + from.size());
  });
  EXPECT_EQ(r.chain(), (std::vector<std::string>{"calibration of node 'n1' (Conv)", "node 'n1' (Conv) failed",
                                                 std::bad_alloc().what()}));
  EXPECT_STREQ(r.what(), "calibration of node 'n1' (Conv)");
  EXPECT_NE(r.root_as<std::bad_alloc>(), nullptr);
  EXPECT_NE(r.find<CompileError>(), nullptr);
}

// A name may hold a NUL, at which what() ends: a report made of errors keeps each layer whole, and
// the printed text shows the NUL as an escaped name does.
TEST(ErrorReport, LayersHoldingANulStayWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; built from a plain literal, the string would end
  // at "node 'n".
  const std::string root = "node 'n\0a' (Relu) failed: rename it"s;
  auto inner = std::make_shared<npu::Error>(root);
  const ErrorReport r = ErrorReport::from_exception(std::make_exception_ptr(Wrapping("at 'm\0b'"s, inner)));
  EXPECT_EQ(r.chain(), (std::vector<std::string>{"at 'm\0b'"s, root}));
  // message_of gives the text past the NUL, where what() read as a C string would stop.
  EXPECT_EQ(npu_utils::message_of(*inner), root);
  EXPECT_EQ(npu_utils::nul_shown(r.chain_text()), "at 'm\\0b': node 'n\\0a' (Relu) failed: rename it");
  EXPECT_EQ(npu_utils::nul_shown("\0\0"s), "\\0\\0");
}

TEST(ErrorReport, WithContextWrapsErrorsOnly) {
  try {
    npu_utils::with_report_context("loading", [] { throw AlignError::alignment_required(8); });
    FAIL();
  } catch (const ErrorReport& r) {
    EXPECT_EQ(r.debug_text(), "loading\n\nCaused by:\n    8 alignment is required.");
    EXPECT_NE(r.root_as<AlignError>(), nullptr);
  }
  // A report gains a layer instead of nesting.
  try {
    // The context may also be a callable giving the text. The inner call throws a report, to which
    // the outer call adds its layer.
    npu_utils::with_report_context([] { return std::string("outer"); },
                            [] { npu_utils::with_report_context("inner", [] { throw npu::Error("root"); }); });
    FAIL();
  } catch (const ErrorReport& r) {
    EXPECT_EQ(r.chain(), (std::vector<std::string>{"outer", "inner", "root"}));
  }
  // A Panic passes through with its own type, not wrapped in a report.
  EXPECT_THROW(npu_utils::with_report_context("ctx", [] { throw npu::Panic("attempt to divide by zero"); }), npu::Panic);
  EXPECT_EQ(npu_utils::with_report_context("ctx", [] { return 5; }), 5);
}

}  // namespace
