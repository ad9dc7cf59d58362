// What the evaluation's runs may hold at once: samples in flight, the budgets, and whether a
// sample's float run goes beside its host run.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/graph_quantization.h"
#include "npu_utils/host_memory.h"
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/models.h"

namespace npu_eval {

// How many evaluation samples run at once: as many as the workers and the samples allow, but no
// more than fit `budget` bytes together at `per_sample` bytes each, and one at least (a sample
// larger than half the budget runs alone, so that its peak is the same at any number of samples).
std::size_t samples_in_flight(std::uint64_t per_sample, std::size_t workers, std::size_t samples, std::uint64_t budget);
// The bytes the evaluation's samples in flight may hold together: a quarter of the memory this
// process may allocate (as the sample reader reads it), at most 256 MiB, so that a large model's
// evaluation holds one sample's tensors however many samples it is given.
std::uint64_t evaluation_memory_budget();
// The same with what the process may allocate as `memory` gives it. Each bound below reads the
// host's memory once (a read of /proc/meminfo and the cgroup's files costs more than a tiny model's
// run) and has a form that takes the reading, for a decision that asks several of them.
std::uint64_t evaluation_memory_budget(const npu_utils::HostMemory& memory);
// What one sample's runs may hold side by side: the bound of the samples in flight
// (evaluation_memory_budget), or the tools' memory budget when that is smaller
// (npu_quantizer::calibration_memory_budget, NPU_CALIBRATION_MEMORY's).
std::uint64_t sample_memory_bound();
std::uint64_t sample_memory_bound(const npu_utils::HostMemory& memory);
// Whether a sample's float run goes beside its host run (else before it): when the two runs' bytes
// fit sample_memory_bound() together, so that a model of large tensors holds one run at a time (at
// the price of time) and its peak does not depend on how the two runs' peaks happen to meet.
bool float_beside_host(std::uint64_t host_bytes, std::uint64_t float_bytes);
bool float_beside_host(std::uint64_t host_bytes, std::uint64_t float_bytes, const npu_utils::HostMemory& memory);
// An estimate of one float run's bytes on ONNX Runtime (of FloatModel::reference()): its inputs and
// declared outputs, and the two largest tensors of the model beside them.
std::uint64_t float_run_bytes(const FloatModel& model);
// The threads of a streamed float run of `float_bytes`: one, or, when it takes more than half of
// sample_memory_bound() (so that its host run goes before it rather than beside it, and the
// workers would wait for it), every one of `workers`. ONNX Runtime's values do not depend on its
// thread count (as the calibration's runs rely on).
std::size_t float_run_threads(std::uint64_t float_bytes, std::size_t workers);
std::size_t float_run_threads(std::uint64_t float_bytes, std::size_t workers, const npu_utils::HostMemory& memory);
// Whether a float run of `float_bytes` takes ONNX Runtime's plain allocator rather than the pool
// the calibration's sessions share: when twice its bytes pass sample_memory_bound(), and it is
// within twice the larger of the tools' budget and the bound of the samples in flight (a larger
// run keeps the pool, whose failures name the bytes asked for).
bool float_run_in_plain_memory(std::uint64_t float_bytes);
bool float_run_in_plain_memory(std::uint64_t float_bytes, const npu_utils::HostMemory& memory);

}  // namespace npu_eval
