// The ranges file's format: a tag, a version, the model's digest and the statistics in the compact
// form, and a checksum of everything before it.
#include "quorvia_quantizer/ranges_file.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "npu_onnx/onnx.h"
#include "npu_utils/compact.h"
#include "npu_utils/proto.h"
#include "npu_utils/proto_pieces.h"
#include "npu_utils/text.h"
#include "npu_utils/whole_file.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer {
namespace {

using npu_utils::single_quoted;

// A histogram's counts, each a LEB128 varint: most bins hold few values, and a tensor's histograms
// hold up to 4096 bins each, so fixed 64-bit counts would make most of the file.
struct Counts {
  std::vector<std::uint64_t> values;
};

}  // namespace
}  // namespace quorvia_quantizer

template <>
struct npu_utils::compact::Codec<quorvia_quantizer::Counts> {
  static quorvia_quantizer::Counts read(Reader& r) {
    const std::size_t n = r.read_count(1);  // a varint takes at least a byte
    quorvia_quantizer::Counts out;
    out.values.reserve(std::min<std::size_t>(n, 4096));
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = r.read_u8();
        if (shift == 63 && b > 1) throw npu::Error("a count past 64 bits");
        v |= std::uint64_t(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
      out.values.push_back(v);
    }
    return out;
  }
  static void write(Writer& w, const quorvia_quantizer::Counts& c) {
    w.put_u64(c.values.size());
    for (std::uint64_t v : c.values) {
      for (; v >= 0x80; v >>= 7) w.put_u8(static_cast<std::uint8_t>(v | 0x80));
      w.put_u8(static_cast<std::uint8_t>(v));
    }
  }
  static void add_size(SizeCounter& s, const quorvia_quantizer::Counts& c) {
    s.add(8);
    for (std::uint64_t v : c.values) s.add(v == 0 ? 1 : (std::bit_width(v) + 6) / 7);
  }
};

namespace quorvia_quantizer {
namespace {

constexpr std::string_view kTag = "npu-ranges\n";

// A tensor's statistics as the file holds them.
struct StoredHistogram {
  Counts neg_hist, pos_hist;
  std::uint64_t zero_bin = 0;
  double width = 0.0;
  std::uint64_t pending_zeros = 0;
  bool asymmetric = true;
  NPU_FIELDS(StoredHistogram, NPU_FIELD(neg_hist, 1), NPU_FIELD(pos_hist, 2), NPU_FIELD(zero_bin, 3),
             NPU_FIELD(width, 4), NPU_FIELD(pending_zeros, 5), NPU_FIELD(asymmetric, 6))
};
struct StoredTensor {
  std::string name;
  double min = 0.0, max = 0.0;
  bool asymmetric = true;
  StoredHistogram values, magnitudes;
  NPU_FIELDS(StoredTensor, NPU_FIELD(name, 1), NPU_FIELD(min, 2), NPU_FIELD(max, 3), NPU_FIELD(asymmetric, 4),
             NPU_FIELD(values, 5), NPU_FIELD(magnitudes, 6))
};

StoredHistogram stored(const npu_quantizer::HistogramState& h) {
  return {{h.neg_hist}, {h.pos_hist}, h.zero_bin, h.width, h.pending_zeros, h.asymmetric};
}
npu_quantizer::HistogramState state(StoredHistogram&& h) {
  return {std::move(h.neg_hist.values), std::move(h.pos_hist.values), h.zero_bin, h.width, h.pending_zeros,
          h.asymmetric};
}

// A tensor that no sample gave a finite value.
struct StoredNeverFinite {
  std::string name, what;
  NPU_FIELDS(StoredNeverFinite, NPU_FIELD(name, 1), NPU_FIELD(what, 2))
};
// What follows the body when some tensor was never finite.
struct NeverFinite {
  std::vector<StoredNeverFinite> tensors;
  NPU_FIELDS(NeverFinite, NPU_FIELD(tensors, 1))
};

// A tensor whose range some samples gave nothing with a NaN.
struct StoredNanSamples {
  std::string name, what;
  std::vector<std::uint64_t> samples;
  std::uint64_t count = 0;
  NPU_FIELDS(StoredNanSamples, NPU_FIELD(name, 1), NPU_FIELD(what, 2), NPU_FIELD(samples, 3), NPU_FIELD(count, 4))
};
// What follows NeverFinite (empty then if no tensor was never finite) when some samples gave NaN.
struct NanTensors {
  std::vector<StoredNanSamples> tensors;
  NPU_FIELDS(NanTensors, NPU_FIELD(tensors, 1))
};

// What follows NanTensors (empty then, as NeverFinite before it) when the samples' digests are known.
struct SampleDigests {
  std::vector<std::uint64_t> digests;
  NPU_FIELDS(SampleDigests, NPU_FIELD(digests, 1))
};

// What follows SampleDigests when the samples' rows' digests are known (the current version).
struct RowDigests {
  std::vector<std::uint64_t> digests;
  NPU_FIELDS(RowDigests, NPU_FIELD(digests, 1))
};

// The file after its tag and version, but for the checksum.
struct Body {
  std::uint64_t model_digest = 0;
  std::string model_name;
  std::uint64_t samples = 0;
  bool generated = false;
  std::vector<StoredTensor> tensors;
  NPU_FIELDS(Body, NPU_FIELD(model_digest, 1), NPU_FIELD(model_name, 2), NPU_FIELD(samples, 3),
             NPU_FIELD(generated, 4), NPU_FIELD(tensors, 5))
};

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace

std::uint64_t model_digest(std::span<const std::uint8_t> model) { return model_digest(npu_onnx::ModelProto::decode(model)); }

std::uint64_t model_digest(const npu_onnx::ModelProto& model) {
  if (!model.graph) throw npu::Error("the model has no graph");
  const npu_onnx::ZerosLeftOut as_files_hold_it;
  // Digested as it is written: the graph's encoding made whole was one more copy of its weights.
  std::uint64_t h = fnv1a({});  // the basis
  npu_utils::proto::encode_in_pieces(*model.graph, [&](std::span<const std::uint8_t> piece) { h = fnv1a(piece, h); });
  return h;
}

std::vector<std::uint8_t> ranges_bytes(std::uint64_t digest, const SavedCalibration& saved) {
  std::vector<std::uint8_t> out(kTag.begin(), kTag.end());
  npu_utils::compact::Writer w(out);
  const bool digests = !saved.sample_digests.empty();
  // Rows apart from their samples' only where there are samples of several rows to know them by.
  const bool rows = digests && !saved.row_digests.empty();
  if (rows && (saved.row_digests.size() % saved.sample_digests.size() != 0 ||
               saved.row_digests.size() / saved.sample_digests.size() < 2)) {
    throw npu::Panic("a ranges file's row digests are " + std::to_string(saved.row_digests.size()) + " for " +
                     std::to_string(saved.sample_digests.size()) + " samples");
  }
  // Each file as the earliest version that holds what it holds: a build before the rows' digests (or
  // before any digest) reads it as it was.
  w.put_u32(rows ? kRangesFileVersion : digests ? kRangesFileSampleDigestsVersion : kRangesFileFirstVersion);
  Body body{digest, saved.model_name, saved.samples, saved.generated, {}};
  for (const npu_quantizer::TensorStatistics& t : saved.tensors) {
    body.tensors.push_back({t.name, t.min, t.max, t.asymmetric, stored(t.values), stored(t.magnitudes)});
  }
  npu_utils::compact::write(w, body);
  if (!saved.never_finite.empty() || !saved.nan_samples.empty() || digests) {
    NeverFinite never;
    for (const auto& [name, what] : saved.never_finite) never.tensors.push_back({name, what});
    npu_utils::compact::write(w, never);
  }
  if (!saved.nan_samples.empty() || digests) {
    NanTensors nan;
    for (const npu_quantizer::NanSamples& t : saved.nan_samples) {
      nan.tensors.push_back({t.name, t.what, std::vector<std::uint64_t>(t.samples.begin(), t.samples.end()), t.count});
    }
    npu_utils::compact::write(w, nan);
  }
  if (digests) npu_utils::compact::write(w, SampleDigests{saved.sample_digests});
  if (rows) npu_utils::compact::write(w, RowDigests{saved.row_digests});
  w.put_u64(fnv1a(out));
  return out;
}

namespace {

// The file's contents, checked but for the digest, which `matches` decides.
SavedCalibration checked_ranges(std::span<const std::uint8_t> bytes, const std::function<bool(std::uint64_t)>& matches,
                                const std::string& file, const RangesWording& wording) {
  const std::string again = std::string(wording.save);
  if (bytes.size() < kTag.size() || std::memcmp(bytes.data(), kTag.data(), kTag.size()) != 0) {
    throw RangesFileError(false, single_quoted(file) + " is not a ranges file: give one that " + again + " wrote");
  }
  const auto damaged = [&] {
    return RangesFileError(false, single_quoted(file) + " is a damaged ranges file (cut short or changed since it was "
                                                 "written): calibrate again with " + again);
  };
  npu_utils::compact::Reader header(bytes.subspan(kTag.size()));
  if (header.remaining() < 4) throw damaged();
  const std::uint32_t version = header.read_u32();
  if (version < kRangesFileFirstVersion || version > kRangesFileVersion) {
    throw RangesFileError(false, single_quoted(file) + " is a ranges file of version " + std::to_string(version) +
                                     ", which this build does not read (it reads versions " +
                                     std::to_string(kRangesFileFirstVersion) + " to " +
                                     std::to_string(kRangesFileVersion) + "): calibrate again with " + again);
  }
  const std::size_t body_start = kTag.size() + 4;
  if (bytes.size() < body_start + 8) throw damaged();
  const std::span<const std::uint8_t> checked = bytes.first(bytes.size() - 8);
  npu_utils::compact::Reader sum(bytes.last(8));
  if (sum.read_u64() != fnv1a(checked)) throw damaged();
  Body body;
  NeverFinite never;
  NanTensors nan;
  SampleDigests digests;
  RowDigests rows;
  try {
    npu_utils::compact::Reader r(checked.subspan(body_start));
    body = npu_utils::compact::read<Body>(r);
    if (r.remaining() != 0) {
      never = npu_utils::compact::read<NeverFinite>(r);
      // The writer leaves empty lists out, but for those before a list that follows.
      if (r.remaining() != 0) {
        nan = npu_utils::compact::read<NanTensors>(r);
        if (r.remaining() != 0 && version >= kRangesFileSampleDigestsVersion) {
          digests = npu_utils::compact::read<SampleDigests>(r);
          // One digest per sample collected.
          if (digests.digests.empty() || digests.digests.size() != body.samples) throw damaged();
          if (version == kRangesFileVersion) {
            rows = npu_utils::compact::read<RowDigests>(r);
            // The same whole number of rows, 2 or more, for every sample.
            const std::size_t n = rows.digests.size();
            if (n % body.samples != 0 || n / body.samples < 2) throw damaged();
          }
        } else if (nan.tensors.empty()) {
          throw damaged();
        }
      } else if (never.tensors.empty()) {
        throw damaged();
      }
    }
    // The second and current versions keep the samples' digests; the first, none.
    if (r.remaining() != 0 || (version >= kRangesFileSampleDigestsVersion) != !digests.digests.empty()) throw damaged();
  } catch (const npu::Error&) {
    throw damaged();
  }
  std::vector<npu_quantizer::TensorStatistics> tensors;
  tensors.reserve(body.tensors.size());
  for (StoredTensor& t : body.tensors) {
    tensors.push_back({std::move(t.name), t.min, t.max, t.asymmetric, state(std::move(t.values)),
                       state(std::move(t.magnitudes))});
  }
  // A checksum that matches over contents no calibration holds: written by something else.
  std::set<std::string_view> names;
  for (const npu_quantizer::TensorStatistics& t : tensors) {
    if (!npu_quantizer::statistics_fault(t).empty() || !names.insert(t.name).second) throw damaged();
  }
  const std::set<std::string_view> ranged = names;
  std::vector<std::pair<std::string, std::string>> never_finite;
  for (StoredNeverFinite& t : never.tensors) {
    // A tensor with statistics had a finite value.
    if (!names.insert(t.name).second) throw damaged();
    never_finite.emplace_back(t.name, std::move(t.what));  // the name stays for the set's view
  }
  std::vector<npu_quantizer::NanSamples> nan_samples;
  std::set<std::string_view> nan_names;
  for (StoredNanSamples& t : nan.tensors) {
    // A tensor some samples gave NaN has statistics from the others; the numbers are of samples
    // collected, in order, as many as are kept, and as many as counted at most.
    const bool ordered = std::adjacent_find(t.samples.begin(), t.samples.end(), std::greater_equal<>()) == t.samples.end();
    if (!ranged.count(t.name) || !nan_names.insert(t.name).second || !ordered || t.count == 0 ||
        t.samples.size() != std::min<std::uint64_t>(t.count, npu_quantizer::kNanSamplesKept) ||
        t.count > body.samples || t.samples.back() >= body.samples) {
      throw damaged();
    }
    nan_samples.push_back({t.name, std::move(t.what),
                           std::vector<std::size_t>(t.samples.begin(), t.samples.end()), std::size_t(t.count)});
  }
  if (!matches(body.model_digest)) {
    const std::string which = body.model_name.empty() ? "" : single_quoted(body.model_name) + ", ";
    throw RangesFileError(false, single_quoted(file) + " holds the ranges of another model (" + which +
                                     "or of this one shaped otherwise by " + std::string(wording.shaping) +
                                     "): calibrate this model again with " + again + ", or give its own file");
  }
  return {std::move(body.model_name), body.samples,         body.generated,           std::move(tensors),
          std::move(never_finite),    std::move(nan_samples), std::move(digests.digests),
          std::move(rows.digests)};
}

std::vector<std::uint8_t> file_bytes(const std::string& path, const RangesWording& wording) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  const std::string give = ": give a ranges file that " + std::string(wording.save) + " wrote";
  if (!ec && std::filesystem::is_directory(status)) {
    throw RangesFileError(true, "the ranges file " + single_quoted(path) + " is a folder" + give);
  }
  if (!std::filesystem::exists(status)) {
    throw RangesFileError(true, "the ranges file " + single_quoted(path) + " does not exist" + give);
  }
  try {
    return read_file(path);
  } catch (const npu::Error& e) {
    throw RangesFileError(true, "the ranges file " + std::string(e.what()));
  }
}

}  // namespace

SavedCalibration ranges_from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t digest, const std::string& file,
                                   const RangesWording& wording) {
  return checked_ranges(bytes, [&](std::uint64_t held) { return held == digest; }, file, wording);
}

void write_ranges_file(const std::string& path, std::span<const std::uint8_t> model, const SavedCalibration& saved) {
  write_ranges_file(path, model_digest(model), saved);
}

void write_ranges_file(const std::string& path, std::uint64_t digest, const SavedCalibration& saved) {
  const std::vector<std::uint8_t> bytes = ranges_bytes(digest, saved);
  const std::span<const char> text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!npu_utils::write_file_whole(path, text)) {
    // Where the path says why (a folder in its place, say), that; else what to look at.
    const std::optional<std::string> why = npu_utils::file_path_refusal(path);
    throw RangesFileError(true, "cannot write the ranges file " + single_quoted(path) + ": " +
                                    why.value_or("check that its folder exists and can be written"));
  }
}

SavedCalibration read_ranges_file(const std::string& path, std::span<const std::uint8_t> model,
                                  const RangesWording& wording) {
  return read_ranges_file(path, model_digest(model), wording);
}

SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest, const RangesWording& wording) {
  return ranges_from_bytes(file_bytes(path, wording), digest, path, wording);
}

SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest,
                                  const std::function<std::optional<std::uint64_t>()>& earlier,
                                  const RangesWording& wording) {
  const std::function<std::vector<std::uint64_t>()> forms = [&] {
    const std::optional<std::uint64_t> before = earlier();
    return before ? std::vector<std::uint64_t>{*before} : std::vector<std::uint64_t>{};
  };
  return read_ranges_file(path, digest, forms, wording);
}

SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest,
                                  const std::function<std::vector<std::uint64_t>()>& earlier,
                                  const RangesWording& wording) {
  const std::vector<std::uint8_t> bytes = file_bytes(path, wording);
  const auto matches = [&](std::uint64_t held) {
    if (held == digest) return true;
    // Asked only now: an earlier form costs the model's steps and a shape inference again.
    std::vector<std::uint64_t> others;
    try {
      others = earlier();
    } catch (const npu::Error&) {
      // The model no longer makes those forms (its file changed since, say): the refusal stands.
    }
    return std::find(others.begin(), others.end(), held) != others.end();
  };
  return checked_ranges(bytes, matches, path, wording);
}

std::pair<std::uint64_t, SavedCalibration> read_ranges_file_of_any_model(const std::string& path,
                                                                         const RangesWording& wording) {
  std::uint64_t held = 0;
  SavedCalibration saved = checked_ranges(
      file_bytes(path, wording),
      [&](std::uint64_t digest) {
        held = digest;
        return true;
      },
      path, wording);
  return {held, std::move(saved)};
}

}  // namespace quorvia_quantizer
