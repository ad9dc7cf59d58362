// The samples the command-line tools (the main job and npu_eval) feed a model: read from .npy
// files, or generated within the memory the process has. One reader serves both tools, so that
// they take the same files and refuse the others with the same texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_quantizer/calibrator.h"

namespace quorvia_quantizer {

// A model input as samples hold it.
struct SampleInput {
  std::string name;
  std::vector<std::uint64_t> dims;
  npu_quantizer::ArrayType type;
};

// The array type of an ONNX element type a sample may hold (float, int32, int8, uint8, int64,
// bool); nullopt for the others.
std::optional<npu_quantizer::ArrayType> sample_array_type(std::int32_t onnx_type);
// The same with the types only the float run feeds (float64, float16, int16, uint16, uint32,
// uint64): what a model's own input takes there.
std::optional<npu_quantizer::ArrayType> float_run_array_type(std::int32_t onnx_type);
// Those types by their numpy names, as messages list them: "float32, int32, int8, uint8, int64
// and bool" (`last` "or": "..., int64 or bool").
std::string fed_array_types(std::string_view last = "and");
// Those with the float run's: "float32, int32, int8, uint8, int64, bool, float64, ... and uint64".
std::string float_run_array_types();
// Bytes per element, and the .npy descriptor numpy.save writes ("<f4", "|u1", ...).
std::size_t array_width(npu_quantizer::ArrayType type);
const char* array_descr(npu_quantizer::ArrayType type);

// A bool sample's bytes held as a model takes them: any byte but 0 is true (as numpy reads it),
// written 1, since ONNX Runtime's kernels take the byte as it is. Leaves another type's bytes alone.
void canonical_bools(std::span<std::uint8_t> bytes, npu_quantizer::ArrayType type);

// "[1, 3, 224, 224]".
std::string dims_text(std::span<const std::uint64_t> dims);

// Refuses `count` samples of an input that would not fit the memory available to this process
// (MemAvailable, or the memory cgroup's limit less its usage), before anything is allocated for
// them: npu::Error naming the input, the bytes and the bound. `shapes_given`: --input-shape fixed
// open dims of the model, so smaller ones may help; else the advice is fewer samples or more memory.
void check_sample_bytes(const std::string& name, std::span<const std::uint64_t> dims, std::size_t width,
                        std::size_t count, bool shapes_given = true);
// The text of an allocation for `count` samples of an input that failed all the same (a limit the
// bound does not see, such as ulimit -v): the input, the bytes and what to do.
std::string sample_allocation_failure(const std::string& name, std::span<const std::uint64_t> dims, std::size_t width,
                                      std::size_t count, bool shapes_given = true);

// Where a float sample of `in` holds NaN or an infinity, what and where: "holds NaN at element
// [0, 2] of input 'x' [1, 4]" (the first such element); nothing for finite values or another type.
// Its figures would be NaN (an evaluation) or it would be left out of the ranges (a calibration).
// Which values non_finite_value finds: NaN and the infinities, or NaN alone (an infinity is a value
// past any range, whose code is the range's bound).
enum class NonFinite { Any, NaN };
std::optional<std::string> non_finite_value(std::span<const std::uint8_t> bytes, const SampleInput& in,
                                            NonFinite which = NonFinite::Any);
// What helps such a sample: "give finite values, or leave the sample out".
// What a file holding fewer samples than the count asked for is refused with, after its count: the
// main job tells that refusal (a count the arguments ask for) from any other by it.
inline constexpr std::string_view kSamplesAskedFor = " are asked for: ask for ";
inline constexpr std::string_view kNonFiniteRemedy = "give finite values, or leave the sample out";

// Reads a whole file; npu::Error naming it when it is missing, a folder or cannot be read (a loop
// of symbolic links says so).
std::vector<std::uint8_t> read_file(const std::string& path);

// Samples read from one .npy file or folder per input, each sample a buffer per input in input
// order: a file (C or Fortran order) holds a batch [N, <input dims>] (or a single sample of
// exactly the input's dims, N = 1; where the first dim is 1, also [N, <the other dims>] or one
// sample of those) of the input's element type, a folder such files (*.npy, in name order), their
// samples one after another; the first `count` samples (all when count is absent, and then every
// input must hold as many). Throws npu::Error naming the file for unreadable or malformed files
// (a header as numpy's loader takes it: exactly the keys descr, fortran_order and shape, a tuple of
// whole numbers), a negative dimension, data longer or shorter than the header's shape (checked
// before anything is allocated), a wrong element type (naming both in words and the conversion
// that fixes it) or shape, no samples, too few samples, an empty folder, inputs holding different
// counts or an entry count that does not match (naming the inputs in order). NaN and infinities are
// taken as the Calibrator takes them: a calibration counts a tensor's finite values only and refuses
// a graph input with none; an evaluation refuses a NaN only where the graph makes codes of it (an
// attention mask's -inf, which only ONNX Runtime may read, is a valid sample).
std::vector<std::vector<npu_ir_common::Buffer>> read_npy_samples(const std::vector<SampleInput>& inputs,
                                                                 const std::vector<std::string>& paths,
                                                                 std::optional<std::size_t> count);
// The shape in the header of each .npy file `path` holds (the file itself, or a folder's *.npy in
// name order, as read_npy_samples reads them), with the file's path: the headers alone are read.
// npu::Error for a file read_npy_samples would refuse so (missing, not a .npy array, a negative
// dimension, a folder without such files).
std::vector<std::pair<std::string, std::vector<std::uint64_t>>> npy_shapes(const std::string& path);
// Where the samples of one input from one file start among those read: `first`, the position of
// its sample 0.
struct SampleOrigin {
  std::string path;
  std::size_t first = 0;
};
// read_npy_samples, `origins` getting per input its files in reading order.
std::vector<std::vector<npu_ir_common::Buffer>> read_npy_samples(const std::vector<SampleInput>& inputs,
                                                                 const std::vector<std::string>& paths,
                                                                 std::optional<std::size_t> count,
                                                                 std::vector<std::vector<SampleOrigin>>& origins);
// The files read_npy_samples reads, checked alike, each sample handed to `inspect` where
// its file's bytes lie (its input, its file, its place there and among the input's samples) and
// none kept: a file at a time in memory, not the whole set.
using SampleInspector = std::function<void(std::size_t input, const std::string& path, std::uint64_t in_file,
                                           std::size_t sample, std::span<const std::uint8_t> bytes)>;
void inspect_npy_samples(const std::vector<SampleInput>& inputs, const std::vector<std::string>& paths,
                         std::optional<std::size_t> count, const SampleInspector& inspect);

}  // namespace quorvia_quantizer
