// The ranges file: its contents back bit for bit, and every file that is not one of this model's
// refused by name with what to do.
#include "quorvia_quantizer/ranges_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "npu_onnx/onnx.h"
#include "npu_utils/compact.h"

namespace quorvia_quantizer {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

SavedCalibration example() {
  SavedCalibration s;
  s.model_name = "net.onnx";
  s.samples = 12;
  s.generated = true;
  npu_quantizer::TensorStatistics a;
  a.name = "x";
  a.min = -0.0;
  a.max = 0.1 + 0.2;  // bits no decimal text keeps
  a.asymmetric = false;
  // Counts at the ends of each varint length.
  a.values = {{0, 3}, {5, 127, 128, 16383, 16384, std::numeric_limits<std::uint64_t>::max()}, 7,
              std::nextafter(0.25, 1.0), 0, true};
  a.magnitudes = {{0, 0}, {9, 1, 2, 3}, 7, 0.375, 0, false};
  npu_quantizer::TensorStatistics b;  // nothing collected yet: the open min-max, empty histograms
  b.name = "y";
  b.min = kInf;
  b.max = -kInf;
  s.tensors = {a, b};
  return s;
}

std::string refusal(std::span<const std::uint8_t> bytes, std::uint64_t digest = 42) {
  try {
    ranges_from_bytes(bytes, digest, "r.bin");
  } catch (const RangesFileError& e) {
    return e.what();
  }
  return "<read>";
}

const std::string kDamaged =
    "'r.bin' is a damaged ranges file (cut short or changed since it was written): calibrate again with --save-ranges";

TEST(RangesFile, ContentsComeBackBitForBit) {
  const SavedCalibration s = example();
  const SavedCalibration back = ranges_from_bytes(ranges_bytes(42, s), 42, "r.bin");
  EXPECT_EQ(back.model_name, "net.onnx");
  EXPECT_EQ(back.samples, 12u);
  EXPECT_TRUE(back.generated);
  ASSERT_EQ(back.tensors, s.tensors);
  EXPECT_TRUE(std::signbit(back.tensors[0].min));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.tensors[0].max), std::bit_cast<std::uint64_t>(0.1 + 0.2));
}

// The tensors no sample gave a finite value come back; a file without them keeps the bytes files
// had before they were kept (ending in the tensors, then the checksum), which this build reads as
// ever; a name that also has statistics is no calibration's.
TEST(RangesFile, NeverFiniteTensorsComeBackAndAreLeftOutWhenNone) {
  SavedCalibration s = example();
  const std::vector<std::uint8_t> without = ranges_bytes(42, s);
  s.never_finite = {{"mask", "a graph input"}, {"e", "the output of node 'exp_1' (Exp)"}};
  const std::vector<std::uint8_t> with = ranges_bytes(42, s);
  ASSERT_GT(with.size(), without.size());
  EXPECT_TRUE(std::equal(without.begin(), without.end() - 8, with.begin()));
  EXPECT_EQ(ranges_from_bytes(with, 42, "r.bin").never_finite, s.never_finite);
  EXPECT_TRUE(ranges_from_bytes(without, 42, "r.bin").never_finite.empty());
  for (std::size_t n = without.size() - 8; n < with.size(); ++n) {
    EXPECT_EQ(refusal(std::span(with).first(n)), kDamaged) << n;
  }
  s.never_finite[1].first = "y";
  EXPECT_EQ(refusal(ranges_bytes(42, s)), kDamaged);
  s.never_finite[1].first = "mask";  // listed twice
  EXPECT_EQ(refusal(ranges_bytes(42, s)), kDamaged);
}

// The tensors some samples gave only NaN come back, with or without never-finite ones before them;
// lists no calibration holds are refused.
TEST(RangesFile, NanSamplesComeBackAndAreCheckedAgainstTheCalibration) {
  SavedCalibration s = example();
  const std::vector<std::uint8_t> without = ranges_bytes(42, s);
  s.nan_samples = {{"x", "the output of node 'sm' (Softmax)", {1, 4}, 2}};
  for (const bool never : {false, true}) {
    s.never_finite.clear();
    if (never) s.never_finite = {{"mask", "a graph input"}};
    const std::vector<std::uint8_t> with = ranges_bytes(42, s);
    EXPECT_TRUE(std::equal(without.begin(), without.end() - 8, with.begin()));
    const SavedCalibration back = ranges_from_bytes(with, 42, "r.bin");
    EXPECT_EQ(back.nan_samples, s.nan_samples);
    EXPECT_EQ(back.never_finite, s.never_finite);
    for (std::size_t n = without.size() - 8; n < with.size(); ++n) {
      EXPECT_EQ(refusal(std::span(with).first(n)), kDamaged) << never << " " << n;
    }
  }
  const std::vector<npu_quantizer::NanSamples> faults[] = {
      {{"mask", "", {1}, 1}},                    // no statistics
      {{"x", "", {1}, 1}, {"x", "", {2}, 1}},    // listed twice
      {{"x", "", {4, 1}, 2}},                    // out of order
      {{"x", "", {1}, 2}},                       // fewer numbers than counted, under the cap
      {{"x", "", {}, 0}},                        // none
      {{"x", "", {12}, 1}},                      // past the samples collected
      {{"x", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 13}},  // more counted than collected
  };
  for (const auto& fault : faults) {
    s.nan_samples = fault;
    EXPECT_EQ(refusal(ranges_bytes(42, s)), kDamaged) << &fault - faults;
  }
}

// The bytes with their checksum made again over what they hold now.
std::vector<std::uint8_t> with_checksum(std::vector<std::uint8_t> bytes) {
  bytes.erase(bytes.end() - 8, bytes.end());  // the old checksum (every file has one)
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  npu_utils::compact::Writer(bytes).put_u64(h);
  return bytes;
}

// The samples' digests come back after whichever lists come before them, a file without them reads
// as ever (no digests known), and a list that is not one digest per sample collected is refused.
TEST(RangesFile, SampleDigestsComeBackOnePerSample) {
  SavedCalibration s = example();
  const std::vector<std::uint8_t> without = ranges_bytes(42, s);
  EXPECT_TRUE(ranges_from_bytes(without, 42, "r.bin").sample_digests.empty());
  std::vector<std::uint64_t> digests(12);
  for (std::size_t k = 0; k < digests.size(); ++k) digests[k] = 0x9e3779b97f4a7c15ull * (k + 1);
  const struct {
    bool never, nan;
  } before[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& b : before) {
    s.never_finite.clear();
    s.nan_samples.clear();
    if (b.never) s.never_finite = {{"mask", "a graph input"}};
    if (b.nan) s.nan_samples = {{"x", "the output of node 'sm' (Softmax)", {1, 4}, 2}};
    s.sample_digests = digests;
    const std::vector<std::uint8_t> with = ranges_bytes(42, s);
    // Of the second version (a build before the digests refuses it by its version), the first's body
    // and the digests after it.
    EXPECT_EQ(without[11], kRangesFileFirstVersion);
    EXPECT_EQ(with[11], kRangesFileSampleDigestsVersion);
    EXPECT_TRUE(std::equal(without.begin() + 15, without.end() - 8, with.begin() + 15));
    const SavedCalibration back = ranges_from_bytes(with, 42, "r.bin");
    EXPECT_EQ(back.sample_digests, digests) << b.never << b.nan;
    EXPECT_EQ(back.never_finite, s.never_finite);
    EXPECT_EQ(back.nan_samples, s.nan_samples);
    for (std::size_t n = without.size() - 8; n < with.size(); ++n) {
      EXPECT_EQ(refusal(std::span(with).first(n)), kDamaged) << b.never << b.nan << " " << n;
    }
    for (const std::size_t count : {std::size_t(11), std::size_t(13)}) {
      s.sample_digests.assign(count, 7);
      EXPECT_EQ(refusal(ranges_bytes(42, s)), kDamaged) << count;
    }
  }
}

// The rows' digests of samples of several rows come back, in a file of the current version that is
// the second version's file with them after its samples' digests (a build before them refuses it by
// its version, and reads the file of samples of one row as ever); a list that is no whole number of
// rows (2 or more) per sample, or a version that says otherwise than the sections, is refused.
TEST(RangesFile, RowDigestsComeBackAfterTheSamplesDigests) {
  SavedCalibration s = example();
  s.samples = 2;
  s.sample_digests = {11, 12};
  const std::vector<std::uint8_t> samples_only = ranges_bytes(42, s);
  EXPECT_EQ(samples_only[11], kRangesFileSampleDigestsVersion);
  EXPECT_TRUE(ranges_from_bytes(samples_only, 42, "r.bin").row_digests.empty());
  for (const std::vector<std::uint64_t>& rows : {std::vector<std::uint64_t>{1, 2, 3, 4}, {1, 2, 3, 4, 5, 6}}) {
    s.row_digests = rows;
    const std::vector<std::uint8_t> with = ranges_bytes(42, s);
    EXPECT_EQ(with[11], kRangesFileVersion);
    EXPECT_TRUE(std::equal(samples_only.begin() + 15, samples_only.end() - 8, with.begin() + 15));
    const SavedCalibration back = ranges_from_bytes(with, 42, "r.bin");
    EXPECT_EQ(back.row_digests, rows);
    EXPECT_EQ(back.sample_digests, s.sample_digests);
    // Cut anywhere in the rows' list, or its count changed to another, the file is damaged.
    for (std::size_t n = samples_only.size() - 8; n < with.size(); ++n) {
      EXPECT_EQ(refusal(std::span(with).first(n)), kDamaged) << n;
    }
    // The version and the sections disagree: the rows where the second version ends, none in the current.
    std::vector<std::uint8_t> second = with;
    second[11] = kRangesFileSampleDigestsVersion;
    EXPECT_EQ(refusal(with_checksum(second)), kDamaged);
  }
  std::vector<std::uint8_t> current = samples_only;
  current[11] = kRangesFileVersion;
  EXPECT_EQ(refusal(with_checksum(current)), kDamaged);
  // Lists of 1 row per sample, 3 rows for 2 samples, none: written by no calibration.
  for (const std::size_t count : {std::size_t(2), std::size_t(3), std::size_t(0)}) {
    std::vector<std::uint8_t> bytes(samples_only.begin(), samples_only.end() - 8);
    bytes[11] = kRangesFileVersion;
    npu_utils::compact::Writer w(bytes);
    w.put_u64(count);
    for (std::size_t k = 0; k < count; ++k) w.put_u64(k);
    w.put_u64(0);  // the checksum's place
    EXPECT_EQ(refusal(with_checksum(bytes)), kDamaged) << count;
  }
}

// Every cut and every changed byte is told apart from a whole file; the tag and the version have
// texts of their own, as has the file of another model.
TEST(RangesFile, RefusesWhatIsNotThisModelsWholeFile) {
  const std::vector<std::uint8_t> bytes = ranges_bytes(42, example());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::string text = refusal(std::span(bytes).first(n));
    if (n < 11) {
      EXPECT_EQ(text, "'r.bin' is not a ranges file: give one that --save-ranges wrote") << n;
    } else {
      EXPECT_EQ(text, kDamaged) << n;
    }
  }
  for (std::size_t at = 15; at < bytes.size(); ++at) {
    std::vector<std::uint8_t> changed = bytes;
    changed[at] ^= 0x10;
    EXPECT_EQ(refusal(changed), kDamaged) << at;
  }
  std::vector<std::uint8_t> later = bytes;
  later[11] = kRangesFileVersion + 1;
  EXPECT_EQ(refusal(later), "'r.bin' is a ranges file of version 4, which this build does not read (it reads versions "
                            "1 to 3): calibrate again with --save-ranges");
  EXPECT_EQ(refusal(bytes, 43),
            "'r.bin' holds the ranges of another model ('net.onnx', or of this one shaped otherwise by --input-shape "
            "and --no-fold): calibrate this model again with --save-ranges, or give its own file");
  const RangesWording module{"save_ranges", "input_shapes or folding"};
  EXPECT_THROW(
      {
        try {
          ranges_from_bytes(bytes, 43, "r.bin", module);
        } catch (const RangesFileError& e) {
          EXPECT_NE(std::string(e.what()).find("shaped otherwise by input_shapes or folding): calibrate this model "
                                               "again with save_ranges"),
                    std::string::npos);
          throw;
        }
      },
      RangesFileError);
}

// A file whose checksum holds over contents no calibration writes (another writer's, or a hostile
// one): a histogram past the calibrators' bins, a name twice, a count far beyond the bytes left.
TEST(RangesFile, RefusesContentsNoCalibrationHolds) {
  SavedCalibration big = example();
  big.tensors[0].values.pos_hist.assign(5000, 1);
  EXPECT_EQ(refusal(with_checksum(ranges_bytes(42, big))), kDamaged);
  SavedCalibration twice = example();
  twice.tensors[1].name = "x";
  EXPECT_EQ(refusal(with_checksum(ranges_bytes(42, twice))), kDamaged);
  // The tensor count (after the tag, version, digest, name and two more fields) says 2^60.
  std::vector<std::uint8_t> counted = ranges_bytes(42, example());
  const std::size_t at = 11 + 4 + 8 + 8 + std::string("net.onnx").size() + 8 + 1;
  for (int k = 0; k < 8; ++k) counted[at + k] = k == 7 ? 0x10 : 0;
  EXPECT_EQ(refusal(with_checksum(counted)), kDamaged);
  // A count's varint running past 64 bits: the last count of the first histogram made eleven bytes.
  SavedCalibration one = example();
  one.tensors.resize(1);
  one.tensors[0].values.pos_hist = {std::numeric_limits<std::uint64_t>::max()};
  std::vector<std::uint8_t> past = ranges_bytes(42, one);
  const std::uint8_t max_varint[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  const auto found = std::search(past.begin(), past.end(), std::begin(max_varint), std::end(max_varint));
  ASSERT_NE(found, past.end());
  const auto last = static_cast<std::size_t>(found - past.begin());
  past[last + 9] = 0x81;
  past.insert(past.begin() + static_cast<std::ptrdiff_t>(last + 10), 0);
  EXPECT_EQ(refusal(with_checksum(past)), kDamaged);
  past[last + 9] = 1;
  past.erase(past.begin() + static_cast<std::ptrdiff_t>(last + 10));
  EXPECT_EQ(ranges_from_bytes(with_checksum(past), 42, "r.bin").tensors[0].values.pos_hist, one.tensors[0].values.pos_hist);
}

npu_onnx::ModelProto model(const std::string& op, const std::string& producer) {
  npu_onnx::ModelProto m;
  m.producer_name = producer;
  m.graph.emplace();
  m.graph->name = "g";
  npu_onnx::NodeProto node;
  node.op_type = op;
  node.input = {"x"};
  node.output = {"y"};
  m.graph->node.push_back(node);
  return m;
}

// An attribute's zero is written for ONNX's readers, but the digest is taken over the form files
// written before held (the zero left out), so that their ranges still name the model.
TEST(RangesFile, TheDigestLeavesAnAttributesZeroOutAsFilesHoldIt) {
  npu_onnx::ModelProto m = model("Flatten", "a");
  npu_onnx::AttributeProto axis;
  axis.name = "axis";
  axis.type = npu_onnx::AttributeType::Int;
  m.graph->node[0].attribute.push_back(axis);
  const auto bytes = m.encode_to_vec();
  const std::uint8_t zero_i[] = {0x18, 0x00};  // field 3 (i), varint 0
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin(zero_i), std::end(zero_i)), bytes.end());
  EXPECT_EQ(model_digest(bytes), 0x2a2bcb87cdc94642ull);  // the value the form before gave
}

// The digest, taken as the graph is written (its large values where they lie), is FNV-1a of the
// graph's whole encoding, as files written before it hold: weights as raw bytes and as float
// values, an attribute's zero left out.
TEST(RangesFile, TheDigestOfALargeGraphIsThatOfItsWholeEncoding) {
  npu_onnx::ModelProto m = model("Gemm", "a");
  npu_onnx::AttributeProto trans;
  trans.name = "transB";
  trans.type = npu_onnx::AttributeType::Int;
  m.graph->node[0].attribute.push_back(trans);
  npu_onnx::TensorProto raw, floats;
  raw.name = "w";
  raw.dims = {256, 512};
  raw.data_type = 1;
  raw.raw_data.resize(256 * 512 * 4);
  for (std::size_t i = 0; i < raw.raw_data.size(); ++i) raw.raw_data[i] = static_cast<std::uint8_t>(i * 7);
  floats.name = "v";
  floats.dims = {1 << 15};
  floats.data_type = 1;
  floats.float_data.assign(1 << 15, 0.25f);
  m.graph->initializer = {raw, floats};
  m.graph->input.emplace_back().name = "x";
  std::vector<std::uint8_t> whole;
  {
    const npu_onnx::ZerosLeftOut as_files_hold_it;
    whole = npu_utils::proto::encode_to_vec(*m.graph);
  }
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : whole) h = (h ^ b) * 1099511628211ull;
  EXPECT_EQ(model_digest(m), h);
}

// The digest is the graph's: another producer's bytes of the same graph read the file, another
// graph does not; the file takes the umask's mode and leaves no temporary behind.
TEST(RangesFile, WritesAndReadsTheFileOfTheModel) {
  const auto relu = model("Relu", "a").encode_to_vec(), relu_b = model("Relu", "b").encode_to_vec();
  const auto sigmoid = model("Sigmoid", "a").encode_to_vec();
  EXPECT_EQ(model_digest(relu), model_digest(relu_b));
  EXPECT_NE(model_digest(relu), model_digest(sigmoid));

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ranges_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "r.ranges").string();
  const mode_t old = ::umask(027);
  write_ranges_file(path, relu, example());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(read_ranges_file(path, relu_b).tensors, example().tensors);
  EXPECT_THROW(read_ranges_file(path, sigmoid), RangesFileError);
  try {
    read_ranges_file((dir / "none").string(), relu);
    ADD_FAILURE();
  } catch (const RangesFileError& e) {
    EXPECT_TRUE(e.unreadable());
    EXPECT_EQ(std::string(e.what()), "the ranges file '" + (dir / "none").string() +
                                         "' does not exist: give a ranges file that --save-ranges wrote");
  }
  try {
    write_ranges_file((dir / "no" / "r").string(), relu, example());
    ADD_FAILURE();
  } catch (const RangesFileError& e) {
    EXPECT_TRUE(e.unreadable());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvia_quantizer
