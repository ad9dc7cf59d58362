// Tests of the compiler settings: defaults, YAML form, loading and the process-wide instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "npu_compiler/compile/config.h"
#include "npu_config/config.h"
#include "npu_config/yaml.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"

namespace npu_compiler::compile::config {
namespace {

using npu_config::YamlError;

// The expected defaults depend on the hardware: the Scenario test wants stack_height 1 under b0
// and 0 under vantorin. Tests that compare whole default records therefore skip when either
// variable is set, even to an empty string.
bool default_hardware() { return !std::getenv("NPU_GLOBAL_CONFIG_PATH") && !std::getenv("KRT_CONFIG_PATH"); }

// Only YamlError is caught, so another exception type leaves the helper and fails the calling
// test.
YamlError::Kind error_kind(const char* text) {
  try {
    Config::from_yaml_str(text);
  } catch (const YamlError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error for " << text;
  // Reached only when nothing was thrown. The failure above does not stop the test, so a value is
  // still needed; no row expects Parse, so the caller's comparison fails as well.
  return YamlError::Kind::Parse;
}

TEST(CompilerConfig, DefaultsOnOstrel) {
  if (!default_hardware()) GTEST_SKIP() << "needs the default hardware (NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH is set)";
  Config c = Config::default_config();
  EXPECT_EQ(c.graph_lowering_scheme, GraphLoweringScheme::RestrictedLowerAfterSplit);
  EXPECT_EQ(c.stack_height, 0u);
  EXPECT_EQ(c.initial_program_load_height, 0u);
  EXPECT_EQ(c.num_program_sections_in_instruction_memory, 0u);
  EXPECT_EQ(c.io_scheduling_mode, IoSchedulingMode(Greedy{10}));
  EXPECT_EQ(c.target_pes, std::vector<std::uint64_t>{0});
  EXPECT_FALSE(c.optimize_by_genetic_algorithm);
  std::string text = c.fmt_debug();
  // Checking the start of the text also fixes the order of the first three fields.
  EXPECT_TRUE(text.starts_with("Config { progress_mode: ProgressBar, use_loop_estimator: false, estimator_mode: Flow, "))
      << text;
  EXPECT_NE(text.find("max_operation_memory_ratio: 1.0, "), std::string::npos);
  EXPECT_NE(text.find("io_scheduling_mode: Greedy { max_prefetch_size: 10 }, "), std::string::npos);
  EXPECT_NE(text.find("optimize_by_genetic_algorithm: None, target_pes: [0], "), std::string::npos);
  EXPECT_NE(text.find("permute_input: PermuteInput([]), "), std::string::npos);
  EXPECT_TRUE(c.fmt_debug(true).starts_with("Config {\n    progress_mode: ProgressBar,\n"));
  // Without the variable the defaults come back.
  if (!std::getenv("NPU_COMPILER_CONFIG_PATH")) {
    // The argument is the name of an environment variable, not a path.
    EXPECT_EQ(Config::load("NPU_TEST_UNSET_COMPILER_VARIABLE"), c);
  }
}

TEST(CompilerConfig, YamlForm) {
  if (!default_hardware()) GTEST_SKIP() << "needs the default hardware (NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH is set)";
  Config defaults = Config::default_config();
  // This equality needs the hardware guard: under b0 an empty mapping gives stack_height 0 while
  // default_config gives 1.
  EXPECT_EQ(Config::from_yaml_str("{}\n"), defaults);
  EXPECT_EQ(Config::from_yaml_str("progress_mode: Json\n").progress_mode, ProgressMode::Json);
  EXPECT_EQ(Config::from_yaml_str("io_scheduling_mode: Off\n").io_scheduling_mode, IoSchedulingMode(Off{}));
  // A variant's fields can be given by name, as here, or by position, as in the sequence [7]
  // below.
  EXPECT_EQ(Config::from_yaml_str("io_scheduling_mode: {Greedy: {max_prefetch_size: 4}}\n").io_scheduling_mode,
            IoSchedulingMode(Greedy{4}));
  EXPECT_EQ(Config::from_yaml_str("io_scheduling_mode:\n  Greedy: [7]\n").io_scheduling_mode, IoSchedulingMode(Greedy{7}));
  // A sequence at the top level fills the fields by position: Json goes to progress_mode, true to
  // use_loop_estimator, and the fields past its end keep their defaults.
  Config seq = Config::from_yaml_str("- Json\n- true\n");
  EXPECT_EQ(seq.progress_mode, ProgressMode::Json);
  EXPECT_TRUE(seq.use_loop_estimator);
  EXPECT_EQ(seq.split_policy, defaults.split_policy);
  // An integer is accepted for a floating-point field, and an empty inner list stays an entry of
  // permute_input. 2 and 0.25 are exact in binary, so plain equality is enough for them.
  Config mixed = Config::from_yaml_str(
      "max_operation_memory_ratio: 2\nbuffer_cache_regularization_param: 0.25\ntarget_pes: [1, 2]\n"
      "permute_input: [[0, 2, 1], []]\noptimize_by_genetic_algorithm: ~\n");
  EXPECT_EQ(mixed.max_operation_memory_ratio, 2.0f);
  EXPECT_EQ(mixed.buffer_cache_regularization_param, 0.25f);
  EXPECT_EQ(mixed.target_pes, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(mixed.permute_input.inner, (std::vector<std::vector<std::uint64_t>>{{0, 2, 1}, {}}));

  // Twelve of the record's thirteen keys. max_prefetch_size is left out so that the same text
  // serves twice: completed for the accepted case, and as it stands for the missing-key case.
  const std::string ga13 =
      "optimize_by_genetic_algorithm:\n  population_size: 10\n  generation_limit: 5\n  min_generation: 1\n"
      "  max_fitness_difference: 0.5\n  mutation_rate: 0.1\n  mutation_flip_rate: 0.2\n"
      "  num_individuals_per_parents: 2\n  selection_ratio: 0.3\n  reinsertion_ratio: 0.4\n"
      "  nondeterministic: false\n  genome_builder_tactic: RandomGenomeBuilder\n  pin_tensors: true\n";
  // The unknown key foo is ignored inside this record, whereas an unknown key at the top level is
  // an UnknownKey error.
  auto ga = Config::from_yaml_str(ga13 + "  max_prefetch_size: 3\n  foo: 1\n").optimize_by_genetic_algorithm;
  // Ends the test here when the record is absent, because the lines below dereference it.
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->population_size, 10u);
  EXPECT_TRUE(ga->pin_tensors);
  EXPECT_EQ(ga->max_prefetch_size, 3u);
  try {
    // Unlike the top-level fields, max_prefetch_size has no default here, so leaving it out is an
    // error.
    Config::from_yaml_str(ga13);
    ADD_FAILURE();
  } catch (const YamlError& e) {
    EXPECT_EQ(e.kind(), YamlError::Kind::MissingKey);
    EXPECT_NE(std::string(e.what()).find("`max_prefetch_size`"), std::string::npos) << e.what();
  }

  // Near misses get different kinds: a number for a boolean is Type, but a negative number for an
  // unsigned field is Value. Empty text is EndOfInput, although an empty mapping is a valid
  // configuration.
  struct Row {
    const char* text;
    YamlError::Kind kind;
  } rows[] = {
      {"progress_mode: json\n", YamlError::Kind::UnknownVariant},
      {"stack_heigth: 1\n", YamlError::Kind::UnknownKey},
      {"progress_mode: Json\nprogress_mode: Json\n", YamlError::Kind::RepeatedKey},
      {"io_scheduling_mode: {Greedy: {}}\n", YamlError::Kind::MissingKey},
      {"io_scheduling_mode: {Greedy: [1, 2]}\n", YamlError::Kind::Length},
      {"io_scheduling_mode: [Off]\n", YamlError::Kind::Type},
      {"io_scheduling_mode: {Off: ~, Greedy: [1]}\n", YamlError::Kind::Length},
      {"use_subroutine: 1\n", YamlError::Kind::Type},
      {"split_unit: -1\n", YamlError::Kind::Value},
      {"optimize_by_genetic_algorithm: [1, 2]\n", YamlError::Kind::Length},
      {"42\n", YamlError::Kind::Type},
      {"", YamlError::Kind::EndOfInput},
  };
  for (const auto& r : rows) EXPECT_EQ(error_kind(r.text), r.kind) << r.text;
  // One element more than the 50 fields. NestedMessages shows that the length is what gets
  // reported, not the first element, although false names no progress mode.
  std::string seq51;
  for (int i = 0; i < 51; ++i) seq51 += "- false\n";
  EXPECT_THROW(Config::from_yaml_str(seq51), YamlError);
  // This checks the wording only; that the same input throws is covered by the rows above. The
  // message starts with the error itself because a top-level key has no key path in front.
  try {
    Config::from_yaml_str("stack_heigth: 1\n");
  } catch (const YamlError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "unknown field `stack_heigth`, expected one of `progress_mode`, `use_loop_estimator`, `estimator_mode`, "))
        << e.what();
  }
}

// The reader's texts where the wording depends on the case: name lists of two, Greedy written
// without its fields, repeated keys inside the nested records.
TEST(CompilerConfig, NestedMessages) {
  // Lengths count at the level where the mistake is. Greedy with an empty list is length 0 of the
  // variant's one field, while Off and Greedy together are length 2 of a mapping that may hold one
  // variant.
  struct Row {
    const char* text;
    const char* message;
  } rows[] = {
      {"estimator_mode: Loop\n", "unknown variant `Loop`, expected `GATLoop` or `Flow`"},
      {"progress_mode: json\n", "unknown variant `json`, expected one of `ProgressBar`, `Json`, `Silence`"},
      {"io_scheduling_mode: Greedy\n", "invalid type: unit variant, expected struct variant IoSchedulingMode::Greedy"},
      {"io_scheduling_mode: {Greedy: {max_prefetch_size: 1, max_prefetch_size: 2}}\n",
       "duplicate field `max_prefetch_size`"},
      {"optimize_by_genetic_algorithm: {population_size: 1, population_size: 2}\n", "duplicate field `population_size`"},
      {"io_scheduling_mode: {Greedy: []}\n", "invalid length 0, expected struct variant IoSchedulingMode::Greedy with 1 element"},
      {"io_scheduling_mode: {Off: ~, Greedy: [1]}\n", "invalid length 2, expected singleton map"},
      {"progress_mode: {Json: ~, Silence: ~}\n", "invalid length 2, expected singleton map"},
      {"progress_mode: {}\n", "invalid length 0, expected singleton map"},
      {"progress_mode: [Json]\n", "invalid type: sequence, expected string or singleton map"},
      {"optimize_by_genetic_algorithm: [1, 2]\n", "invalid length 2, expected struct GaParameter with 13 elements"},
      {"[false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, "
       "false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, "
       "false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, "
       "false, false, false]\n",
       "invalid length 51, expected struct Config with 50 elements"},
  };
  // No hardware guard is needed: the loop compares error texts, and the check after it reads one
  // field that the input sets.
  for (const Row& r : rows) {
    try {
      Config::from_yaml_str(r.text);
      ADD_FAILURE() << "no error for " << r.text;
    } catch (const YamlError& e) {
      // The reader puts the key path in front and the position after the message.
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
  // An extra key beside max_prefetch_size is ignored.
  EXPECT_EQ(Config::from_yaml_str("io_scheduling_mode: {Greedy: {max_prefetch_size: 3, other: 1}}\n").io_scheduling_mode,
            IoSchedulingMode(Greedy{3}));
}

// An undecodable variable is treated like an unset one apart from the warning, while a path that
// names no file is an error, as the relative case below shows.
TEST(CompilerConfig, NonUnicodeVariableGivesTheDefaultsWithAWarning) {
  if (!default_hardware()) GTEST_SKIP() << "needs the default hardware (NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH is set)";
  auto capture = std::make_shared<npu_utils::log::CaptureSink>();
  // The filter stops at Warn so that less severe messages cannot enter the capture, which is later
  // compared as a complete list.
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Warn), capture));
  // The byte 0xff never occurs in UTF-8. The call must succeed before going on, since an unset
  // variable would also give the defaults and the next check would prove nothing.
  ASSERT_EQ(::setenv("NPU_TEST_NON_UNICODE_CONFIG", "conf\xff.yaml", 1), 0);
  EXPECT_EQ(Config::load("NPU_TEST_NON_UNICODE_CONFIG"), Config::default_config());
  ::unsetenv("NPU_TEST_NON_UNICODE_CONFIG");
  EXPECT_EQ(capture->messages(), std::vector<std::string>{
                                     "NPU_TEST_NON_UNICODE_CONFIG is not valid Unicode (\"conf\\xff.yaml\"), so the "
                                     "built-in compiler defaults are used: name the configuration file by a UTF-8 path"});
}

// Run by ctest under the environments of tests/compiler_config.cmake.
TEST(CompilerConfigEnv, Scenario) {
  // The process-wide configuration is set up from the environment, so each case needs its own
  // process with its variables in place beforehand.
  const char* which = std::getenv("NPU_TEST_COMPILER_CASE");
  if (!which) GTEST_SKIP() << "run by ctest with NPU_TEST_COMPILER_CASE";
  std::string c = which;
  auto capture = std::make_shared<npu_utils::log::CaptureSink>();
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Trace), capture));
  // Gives the message of the exception thrown by the process-wide accessor, so that cases can
  // compare repeated calls.
  auto global_error = [] { return npu_utils::testing::error_of<std::exception>([] { global_compiler_config(); }); };
  if (c == "b0") {
    Config d = Config::default_config();
    EXPECT_EQ(d.graph_lowering_scheme, GraphLoweringScheme::RestrictedLowerAfterSplit);
    EXPECT_EQ(d.stack_height, 1u);
    EXPECT_EQ(d.initial_program_load_height, 10u);
    EXPECT_EQ(d.num_program_sections_in_instruction_memory, 2u);
    // A key absent from the YAML does not always take its value from default_config: stack_height
    // is 0 here against 1 above, while initial_program_load_height is 10 both ways.
    Config empty = Config::from_yaml_str("{}\n");
    EXPECT_EQ(empty.stack_height, 0u);
    EXPECT_EQ(empty.initial_program_load_height, 10u);
    // This call must come before the messages are read, because the configuration dump checked
    // below is expected to be the last message logged by then.
    EXPECT_TRUE(global_compiler_config().use_program_loading);
    auto messages = capture->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("compiler config:\nConfig {\n")) << messages.back();
  } else if (c == "vantorin") {
    Config d = Config::default_config();
    EXPECT_EQ(d.graph_lowering_scheme, GraphLoweringScheme::LowerAfterSplit);
    EXPECT_EQ(d.stack_height, 0u);
    EXPECT_EQ(d.initial_program_load_height, 0u);
    // load accepts the setting on this hardware; the refusal comes from global_compiler_config.
    // The second round checks that a failed start-up fails again with the same text.
    EXPECT_TRUE(Config::load("NPU_COMPILER_CONFIG_PATH").use_program_loading);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(global_error(), "Program load and subroutine are only supported in ostrel b0.");
  } else if (c == "misspelt") {
    std::string e = global_error();
    EXPECT_TRUE(e.starts_with("cannot load compiler config from a file. (NPU_COMPILER_CONFIG_PATH=/")) << e;
    // The context line, a blank line, "Caused by:" and the indented cause.
    EXPECT_NE(e.find("misspelt.yaml\n\nCaused by:\n    unknown field `stack_heigth`"), std::string::npos) << e;
    // The parenthesis opened before the variable's name closes after the whole cause, so the
    // nested report sits inside it.
    EXPECT_TRUE(e.ends_with(")"));
    EXPECT_EQ(global_error(), e);
  } else if (c == "relative") {
    try {
      Config::load("NPU_COMPILER_CONFIG_PATH");
      ADD_FAILURE();
    } catch (const npu_utils::ErrorReport& e) {
      char cwd[4096];
      ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
      // The chain runs from the outermost context to the root cause. The relative path is reported
      // joined to the working directory, hence the getcwd call.
      EXPECT_EQ(e.chain().front(), "NPU_COMPILER_CONFIG_PATH=" + std::string(cwd) + "/no/such/compiler.yaml");
      EXPECT_EQ(e.chain().back(), "No such file or directory (os error 2)");
    }
  } else {
    // A misspelt case name must fail, or ctest would report success without checking anything.
    FAIL() << "unknown case " << c;
  }
}

}  // namespace
}  // namespace npu_compiler::compile::config
