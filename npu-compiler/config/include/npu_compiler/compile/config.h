// The compiler's settings: record, defaults, YAML form and the process-wide instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_utils/record.h"

namespace npu_compiler::compile::config {

enum class ProgressMode : std::uint8_t { ProgressBar, Json, Silence };
NPU_ENUM_NAMES(ProgressMode, "ProgressBar", "Json", "Silence")
enum class EstimatorMode : std::uint8_t { GATLoop, Flow };
NPU_ENUM_NAMES(EstimatorMode, "GATLoop", "Flow")
enum class SplitPolicy : std::uint8_t { OneOperator, MultiOperator };
NPU_ENUM_NAMES(SplitPolicy, "OneOperator", "MultiOperator")
enum class GraphLoweringScheme : std::uint8_t { LowerAfterSplit, SplitAfterLower, RestrictedLowerAfterSplit };
NPU_ENUM_NAMES(GraphLoweringScheme, "LowerAfterSplit", "SplitAfterLower", "RestrictedLowerAfterSplit")
enum class SfrUpdatePolicy : std::uint8_t { UseDiff, Dump, NoUse };
NPU_ENUM_NAMES(SfrUpdatePolicy, "UseDiff", "Dump", "NoUse")
enum class GenomeBuilderTactic : std::uint8_t { RandomGenomeBuilder, InitByHeuristicGenomeBuilder };
NPU_ENUM_NAMES(GenomeBuilderTactic, "RandomGenomeBuilder", "InitByHeuristicGenomeBuilder")

// IoSchedulingMode: Off, or Greedy with a prefetch bound.
struct Off {
  NPU_FIELDS(Off)
};
struct Greedy {
  std::uint64_t max_prefetch_size = 0;
  NPU_FIELDS(Greedy, NPU_FIELD(max_prefetch_size))
};
using IoSchedulingMode = std::variant<Off, Greedy>;

// The parameters of the genetic-algorithm search; every key required in YAML.
struct GaParameter {
  std::uint64_t population_size = 0;
  std::uint64_t generation_limit = 0;
  std::uint64_t min_generation = 0;
  double max_fitness_difference = 0;
  double mutation_rate = 0;
  double mutation_flip_rate = 0;
  std::uint64_t num_individuals_per_parents = 0;
  double selection_ratio = 0;
  double reinsertion_ratio = 0;
  bool nondeterministic = false;
  GenomeBuilderTactic genome_builder_tactic{};
  bool pin_tensors = false;
  std::uint64_t max_prefetch_size = 0;
  NPU_FIELDS(GaParameter, NPU_FIELD(population_size), NPU_FIELD(generation_limit), NPU_FIELD(min_generation),
             NPU_FIELD(max_fitness_difference), NPU_FIELD(mutation_rate), NPU_FIELD(mutation_flip_rate),
             NPU_FIELD(num_individuals_per_parents), NPU_FIELD(selection_ratio), NPU_FIELD(reinsertion_ratio),
             NPU_FIELD(nondeterministic), NPU_FIELD(genome_builder_tactic), NPU_FIELD(pin_tensors),
             NPU_FIELD(max_prefetch_size))
};

// A list of lists of u64; adds no YAML level of its own.
struct PermuteInput {
  std::vector<std::vector<std::uint64_t>> inner;
  friend bool operator==(const PermuteInput&, const PermuteInput&) = default;
  void fmt_debug(npu_utils::Formatter& f) const;
};

// Every setting in declaration order: X(type, name).
#define NPU_COMPILER_CONFIG_FIELDS(X)                          \
  X(ProgressMode, progress_mode)                               \
  X(bool, use_loop_estimator)                                  \
  X(EstimatorMode, estimator_mode)                             \
  X(bool, keep_unsignedness)                                   \
  X(bool, lower_tabulated_dequantize)                          \
  X(bool, remove_lower)                                        \
  X(bool, remove_unlower)                                      \
  X(std::uint64_t, split_unit)                                 \
  X(float, max_operation_memory_ratio)                         \
  X(SplitPolicy, split_policy)                                 \
  X(GraphLoweringScheme, graph_lowering_scheme)                \
  X(bool, split_batch_lower_unlower)                           \
  X(std::uint64_t, max_num_partitioning_axes)                  \
  X(bool, allow_to_partition_last_axis)                        \
  X(bool, use_hybrid_cast)                                     \
  X(bool, bail_on_split_failure)                               \
  X(bool, optimize_external_operators)                         \
  X(bool, optimize_lower_unlower)                              \
  X(bool, dont_care_bridge_cost)                               \
  X(bool, allow_precision_error)                               \
  X(bool, use_heuristic_lowering)                              \
  X(bool, use_peak_memory_scheduler)                           \
  X(IoSchedulingMode, io_scheduling_mode)                      \
  X(bool, no_weight_pinning)                                   \
  X(bool, no_buffer_sharing)                                   \
  X(bool, use_atrr_lifetime)                                   \
  X(std::optional<GaParameter>, optimize_by_genetic_algorithm) \
  X(std::vector<std::uint64_t>, target_pes)                    \
  X(SfrUpdatePolicy, sfr_update_policy)                        \
  X(bool, mimic_sync_io)                                       \
  X(bool, use_legacy_task_model)                               \
  X(std::uint64_t, stack_height)                               \
  X(bool, use_subroutine)                                      \
  X(float, buffer_cache_regularization_param)                  \
  X(bool, disable_buffer_cache)                                \
  X(bool, use_program_loading)                                 \
  X(std::uint64_t, initial_program_load_height)                \
  X(std::uint64_t, num_program_sections_in_instruction_memory) \
  X(bool, first_conv_to_matmul)                                \
  X(bool, skip_split)                                          \
  X(bool, use_repartition_conv)                                \
  X(bool, external_operators_to_mlir)                          \
  X(bool, use_projection_shape)                                \
  X(bool, skip_lower)                                          \
  X(bool, panic_on_pdb_miss)                                   \
  X(bool, use_repartition)                                     \
  X(PermuteInput, permute_input)                               \
  X(bool, dump_in_krt)                                         \
  X(bool, use_tensor_dma)                                      \
  X(bool, split_width_first)

// The compiler's 50 settings. Defaults are those of default_config(); some depend on the
// architecture of global_config().
struct Config {
#define NPU_COMPILER_CONFIG_DECLARE(type, name) type name{};
  NPU_COMPILER_CONFIG_FIELDS(NPU_COMPILER_CONFIG_DECLARE)
#undef NPU_COMPILER_CONFIG_DECLARE

  friend bool operator==(const Config&, const Config&) = default;

  // The defaults; reads global_config() and throws its failure.
  static Config default_config();
  // Reads one YAML document (mapping or sequence form; unknown keys refused, missing keys take
  // their defaults, stack_height 0). Throws npu_config::YamlError, or global_config()'s failure.
  static Config from_yaml_str(std::string_view text);
  // The defaults, or the file named by the environment variable; npu_utils::ErrorReport with
  // the context "<var>=<absolute path>" over the file's or the reader's error. A value that is
  // not valid UTF-8 gives the defaults, with a warning naming the variable.
  static Config load(const char* variable);

  // "Config { progress_mode: ProgressBar, ... }"; pretty: one field per line.
  std::string fmt_debug(bool pretty = false) const;
  void fmt_debug(npu_utils::Formatter& f) const;
};

// "<variable>=<absolute path>" of the configuration file the variable names, as Config::load's
// failures name it; empty when it names none (the built-in defaults).
std::string config_file_text(const char* variable);

// The process-wide settings from NPU_COMPILER_CONFIG_PATH, made once; a failure is kept and
// thrown to every caller ("cannot load compiler config from a file. (...)", or
// "Program load and subroutine are only supported in ostrel b0.").
const Config& global_compiler_config();
// The file global_compiler_config() was read from (config_file_text of NPU_COMPILER_CONFIG_PATH
// when it was made, whatever the variable holds now); empty for the built-in defaults. Errors:
// global_compiler_config()'s.
const std::string& global_compiler_config_file();

// global_compiler_config(), or, where it cannot be made, an npu::Error for the user: its fixed text
// first, then what chooses the configuration and what to change. For what reports to a user
// before other work would fail on it (once per calibration method, say).
const Config& explained_global_compiler_config();

}  // namespace npu_compiler::compile::config
