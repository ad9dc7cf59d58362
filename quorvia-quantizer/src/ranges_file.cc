// The ranges file's format: a tag, a version, the model's digest and the statistics in the compact
// form, and a checksum of everything before it.
#include "quorvia_quantizer/ranges_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "npu_onnx/onnx.h"
#include "npu_utils/compact.h"
#include "npu_utils/proto.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer {
namespace {

constexpr std::string_view kTag = "npu-ranges\n";

// The file after its tag and version, but for the checksum.
struct Body {
  std::uint64_t model_digest = 0;
  std::string model_name;
  std::uint64_t samples = 0;
  bool generated = false;
  std::vector<npu_quantizer::TensorStatistics> tensors;
  NPU_FIELDS(Body, NPU_FIELD(model_digest, 1), NPU_FIELD(model_name, 2), NPU_FIELD(samples, 3),
             NPU_FIELD(generated, 4), NPU_FIELD(tensors, 5))
};

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string in_quotes(const std::string& file) { return "'" + npu_utils::escaped(file, '\'') + "'"; }

}  // namespace

std::uint64_t model_digest(std::span<const std::uint8_t> model) {
  const npu_onnx::ModelProto proto = npu_onnx::ModelProto::decode(model);
  if (!proto.graph) throw npu::Error("the model has no graph");
  return fnv1a(npu_utils::proto::encode_to_vec(*proto.graph));
}

std::vector<std::uint8_t> ranges_bytes(std::uint64_t digest, const SavedCalibration& saved) {
  std::vector<std::uint8_t> out(kTag.begin(), kTag.end());
  npu_utils::compact::Writer w(out);
  w.put_u32(kRangesFileVersion);
  npu_utils::compact::write(w, Body{digest, saved.model_name, saved.samples, saved.generated, saved.tensors});
  w.put_u64(fnv1a(out));
  return out;
}

SavedCalibration ranges_from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t digest, const std::string& file,
                                   const RangesWording& wording) {
  const std::string again = std::string(wording.save);
  if (bytes.size() < kTag.size() || std::memcmp(bytes.data(), kTag.data(), kTag.size()) != 0) {
    throw RangesFileError(false, in_quotes(file) + " is not a ranges file: give one that " + again + " wrote");
  }
  const auto damaged = [&] {
    return RangesFileError(false, in_quotes(file) + " is a damaged ranges file (cut short or changed since it was "
                                                 "written): calibrate again with " + again);
  };
  npu_utils::compact::Reader header(bytes.subspan(kTag.size()));
  if (header.remaining() < 4) throw damaged();
  if (const std::uint32_t version = header.read_u32(); version != kRangesFileVersion) {
    throw RangesFileError(false, in_quotes(file) + " is a ranges file of version " + std::to_string(version) +
                                     ", which this build does not read (it reads version " +
                                     std::to_string(kRangesFileVersion) + "): calibrate again with " + again);
  }
  const std::size_t body_start = kTag.size() + 4;
  if (bytes.size() < body_start + 8) throw damaged();
  const std::span<const std::uint8_t> checked = bytes.first(bytes.size() - 8);
  npu_utils::compact::Reader sum(bytes.last(8));
  if (sum.read_u64() != fnv1a(checked)) throw damaged();
  Body body;
  try {
    npu_utils::compact::Reader r(checked.subspan(body_start));
    body = npu_utils::compact::read<Body>(r);
    if (r.remaining() != 0) throw damaged();
  } catch (const npu_utils::compact::DecodeError&) {
    throw damaged();
  }
  // A checksum that matches over contents no calibration holds: written by something else.
  std::set<std::string_view> names;
  for (const npu_quantizer::TensorStatistics& t : body.tensors) {
    if (!npu_quantizer::statistics_fault(t).empty() || !names.insert(t.name).second) throw damaged();
  }
  if (body.model_digest != digest) {
    const std::string which = body.model_name.empty() ? "" : in_quotes(body.model_name) + ", ";
    throw RangesFileError(false, in_quotes(file) + " holds the ranges of another model (" + which +
                                     "or of this one shaped otherwise by " + std::string(wording.shaping) +
                                     "): calibrate this model again with " + again + ", or give its own file");
  }
  return {std::move(body.model_name), body.samples, body.generated, std::move(body.tensors)};
}

void write_ranges_file(const std::string& path, std::span<const std::uint8_t> model, const SavedCalibration& saved) {
  const std::vector<std::uint8_t> bytes = ranges_bytes(model_digest(model), saved);
  // Written under a temporary name and renamed once whole: a failure midway leaves no cut-short file.
  const std::string part = path + ".part";
  std::ofstream out(part, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code renamed;
  if (out) std::filesystem::rename(part, path, renamed);
  if (!out || renamed) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw RangesFileError(true, "cannot write the ranges file " + in_quotes(path) + ": check that its folder exists and "
                                "can be written");
  }
}

SavedCalibration read_ranges_file(const std::string& path, std::span<const std::uint8_t> model,
                                  const RangesWording& wording) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  const std::string give = ": give a ranges file that " + std::string(wording.save) + " wrote";
  if (!ec && std::filesystem::is_directory(status)) {
    throw RangesFileError(true, "the ranges file " + in_quotes(path) + " is a folder" + give);
  }
  if (!std::filesystem::exists(status)) throw RangesFileError(true, "the ranges file " + in_quotes(path) + " does not exist" + give);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_file(path);
  } catch (const npu::Error& e) {
    throw RangesFileError(true, "the ranges file " + std::string(e.what()));
  }
  return ranges_from_bytes(bytes, model_digest(model), path, wording);
}

}  // namespace quorvia_quantizer
