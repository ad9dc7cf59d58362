// The ranges file: what a calibration collected for every method, with a digest of the model it
// ran, written by --save-ranges (save_ranges in Python) and read by --ranges (load_ranges).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_quantizer/calibration_statistics.h"
#include "npu_utils/error.h"

namespace npu_onnx {
struct ModelProto;
}  // namespace npu_onnx

namespace quorvia_quantizer {

// The file's contents beside the model's digest.
struct SavedCalibration {
  std::string model_name;  // the model's file name (or graph name), named when another model reads the file
  std::uint64_t samples = 0;
  bool generated = false;  // the calibration samples were generated, not the user's
  std::vector<npu_quantizer::TensorStatistics> tensors;
  // The tensors that no sample gave a finite value, with what each is (Calibrator::never_finite).
  // The file holds them after the tensors only when there are some, so that a file without them is
  // the same bytes as before they were kept.
  std::vector<std::pair<std::string, std::string>> never_finite;
  // The tensors whose ranges some samples gave nothing with a NaN (Calibrator::nan_samples), after
  // never_finite (an empty list of it then) only when there are some, for the same reason.
  std::vector<npu_quantizer::NanSamples> nan_samples;
  // The digests of the calibration samples (npu_eval::sample_digest), one per sample in order, so
  // that an evaluation on the file's ranges still finds the samples they were fitted to. Empty where
  // they are not known (a file of an older build); after nan_samples (empty lists of the two before
  // it then) only when there are some, for the same reason.
  std::vector<std::uint64_t> sample_digests;
  // Where the samples held batches of several rows, the digests of their rows (npu_eval::row_digests),
  // each sample's rows in order, sample after sample: the same rows grouped otherwise in evaluation
  // samples are found too. Empty where the samples held one row each or are not known; kept only
  // beside sample_digests, as many as a whole number (2 or more) of rows per sample.
  std::vector<std::uint64_t> row_digests;
};

// The current format version, written where the file keeps its samples' rows' digests; a file
// without them is written as the version that first held what it holds (the second with the
// samples' digests, else the first), which the builds before it read as well. A file of another
// version is refused.
inline constexpr std::uint32_t kRangesFileVersion = 3;
inline constexpr std::uint32_t kRangesFileSampleDigestsVersion = 2;
inline constexpr std::uint32_t kRangesFileFirstVersion = 1;

// How the caller's user names the options in the refusals: the tools' flags or the module's names.
struct RangesWording {
  std::string_view save = "--save-ranges";
  std::string_view shaping = "--input-shape and --no-fold";
};

// A ranges file that cannot be read (`unreadable`: missing or unreadable; else its contents are
// refused); what() names the file and what to do.
class RangesFileError : public npu::Error {
 public:
  RangesFileError(bool unreadable, std::string message) : npu::Error(std::move(message)), unreadable_(unreadable) {}
  bool unreadable() const noexcept { return unreadable_; }

 private:
  bool unreadable_;
};

// The digest of a model as calibration runs it (after folding and shape inference): of its graph's
// encoding, so that the same graph serialized by another writer digests alike. npu::Error for bytes
// that do not decode or a model without a graph.
std::uint64_t model_digest(std::span<const std::uint8_t> model);
// The same of a decoded model (without its bytes' copy of the weights beside it).
std::uint64_t model_digest(const npu_onnx::ModelProto& model);

// The file's bytes, and the contents back from them. ranges_from_bytes throws RangesFileError
// naming `file` for another format, another version, damaged bytes (every count bounded by the
// bytes left, a checksum over all of them, contents a calibration can hold) and another model's
// digest.
std::vector<std::uint8_t> ranges_bytes(std::uint64_t digest, const SavedCalibration& saved);
SavedCalibration ranges_from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t digest, const std::string& file,
                                   const RangesWording& wording = {});

// Writes the file whole or not at all (under a temporary name beside it, renamed once complete),
// with the mode the umask gives new files; RangesFileError (unreadable) naming it when it cannot.
void write_ranges_file(const std::string& path, std::span<const std::uint8_t> model, const SavedCalibration& saved);
// Reads the file of `model`; RangesFileError as ranges_from_bytes, and (unreadable) naming a file
// that is missing or cannot be read.
SavedCalibration read_ranges_file(const std::string& path, std::span<const std::uint8_t> model,
                                  const RangesWording& wording = {});
// The same two for the model of that digest (model_digest), for a caller that keeps the digest
// rather than the model.
void write_ranges_file(const std::string& path, std::uint64_t digest, const SavedCalibration& saved);
SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest, const RangesWording& wording = {});
// The same for a model whose files older builds may have written with the digest of another form
// of it (its shapes inferred without data propagation): a file of another digest than `digest` is
// taken also when it holds `earlier()`'s. `earlier` is called only then, so the common read costs
// nothing more; none, or an npu::Error from it, leaves the refusal as it is.
SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest,
                                  const std::function<std::optional<std::uint64_t>()>& earlier,
                                  const RangesWording& wording = {});
// The same where the model has several such other forms: a file holding any of `earlier()`'s digests.
SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest,
                                  const std::function<std::vector<std::uint64_t>()>& earlier,
                                  const RangesWording& wording = {});

// The file's contents and the digest of the model it holds, whatever that model: for what a caller
// tells of the model the file was written for (the dims it was calibrated at). RangesFileError as
// read_ranges_file, but for another model's digest.
std::pair<std::uint64_t, SavedCalibration> read_ranges_file_of_any_model(const std::string& path,
                                                                         const RangesWording& wording = {});

}  // namespace quorvia_quantizer
