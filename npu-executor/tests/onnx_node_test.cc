// ONNX's own node tests computed on the host: every node-test model that imports is calculated
// through the graph calculator with the test's inputs and compared with the expected outputs
// (floats within the ONNX backend tolerances, integers exactly). Refusals ("not yet implemented:
// X", unsupported types) are counted, not failed, so every arm that lands raises the tally.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/onnx.h"
#include "npu_utils/error_report.h"
#include "npu_utils/proto.h"

namespace npu_executor_common::testing {
namespace {

namespace fs = std::filesystem;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;

// One test is one directory directly below this path. When the path does not exist the whole test
// is skipped, so a machine without the data reports neither success nor failure.
const fs::path kRoot = "/usr/share/libonnx-testdata/data/node";

// Differences that a rule of this system defines: the model, and the rule that makes its result
// differ from ONNX's expectation. A mismatch of a model listed here is counted, not failed.
constexpr const char* kRandom = "random draws: ONNX leaves the generator to the runtime, the expected values are NumPy's";
constexpr const char* kQuantizationFromInitializers = "the importer reads quantization only from initializer scale and zero-point inputs; the test feeds them as graph inputs";
constexpr const char* kComputedQuantization = "the importer reads quantization only from initializer scale and zero-point inputs; the graph computes them";
// For example 11 / 4 is 2.75, which rounds to 3 and truncates to 2; an integer result has no
// tolerance in compare, so the difference shows as a mismatch.
constexpr const char* kQuantizedDivision = "8-bit Div is the NPU's quantized division, which rounds the quotient to nearest where ONNX's integer division truncates";
// With an expected value of 1e-6 and a computed 0, compare allows only about 1.01e-7, so the
// rounding left in the expected data is enough to mismatch.
constexpr const char* kRuntimeFft = "computed by ONNX Runtime: its FFT leaves float32 rounding above the absolute tolerance where the exact value is zero";
constexpr const char* kRuntimeAlignCorners = "computed by ONNX Runtime 1.13, whose align_corners downsampling samples apart from ONNX's reference";
constexpr const char* kRuntimeUnpool = "computed by ONNX Runtime, which places values by the indices of the unpadded output, unlike the test's expectation";
// Keys are directory names and must match them exactly. The table is consulted only after a
// mismatch: a listed model that matches counts as matched, and one that panics still fails the
// test.
const std::map<std::string, std::string> kExplainedMismatches = {
    {"test_bernoulli_seed", kRandom},
    {"test_bernoulli_seed_expanded", kRandom},
    {"test_training_dropout", kRandom},
    {"test_training_dropout_default", kRandom},
    {"test_training_dropout_default_mask", kRandom},
    {"test_training_dropout_mask", kRandom},
    {"test_dequantizelinear", kQuantizationFromInitializers},
    {"test_dequantizelinear_axis", kQuantizationFromInitializers},
    {"test_quantizelinear", kQuantizationFromInitializers},
    {"test_quantizelinear_axis", kQuantizationFromInitializers},
    {"test_dynamicquantizelinear_expanded", kComputedQuantization},
    {"test_dynamicquantizelinear_max_adjusted_expanded", kComputedQuantization},
    {"test_dynamicquantizelinear_min_adjusted_expanded", kComputedQuantization},
    {"test_div_uint8", kQuantizedDivision},
    {"test_dft", kRuntimeFft},
    {"test_dft_axis", kRuntimeFft},
    {"test_dft_inverse", kRuntimeFft},
    {"test_stft", kRuntimeFft},
    {"test_stft_with_window", kRuntimeFft},
    {"test_resize_downsample_scales_cubic_align_corners", kRuntimeAlignCorners},
    {"test_resize_downsample_scales_linear_align_corners", kRuntimeAlignCorners},
    {"test_maxunpool_export_with_output_shape", kRuntimeUnpool},
};

// Binary mode keeps the bytes unaltered. A file that cannot be opened gives an empty vector rather
// than an exception, which is why run_model checks that the data files exist before reading them.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A refusal: the model cannot be compared (an unsupported operator or element type).
struct Refusal {
  // This text is also the key under which the test tallies refusals, so equal causes need equal
  // wording to land in one row.
  std::string text;
};

// The numbers are the data type codes of ONNX's TensorProto. A code without a case, such as 11 for
// double, gives nullopt, which tensor_of_proto turns into a refusal. A code added here also needs
// a case in bytes_of, for tensors that carry no raw_data.
std::optional<ElementKind> kind_of_onnx(int32_t data_type) {
  switch (data_type) {
    case 1: return ElementKind::Float32;
    case 2: return ElementKind::Uint8;
    case 3: return ElementKind::Int8;
    case 5: return ElementKind::Int16;
    case 6: return ElementKind::Int32;
    case 7: return ElementKind::Int64;
    case 9: return ElementKind::Bool;
    case 10: return ElementKind::Float16;
    case 16: return ElementKind::Bfloat16;
    default: return std::nullopt;
  }
}

// The quantization chosen here does not affect the verdict: compare and run_model look only at the
// kind, and values_of reads integers as stored.
ElementType plain_type(ElementKind k) {
  return npu_ir_common::kind_is_quantized(k) ? ElementType(k, npu_ir_common::QuantizationInfo::boundless())
                                             : ElementType(k);
}

// The tensor's bytes, from raw_data or the typed value lists.
std::vector<uint8_t> bytes_of(const npu_onnx::TensorProto& t) {
  // raw_data is taken without looking at the type, so the caller must have checked the type
  // already. A tensor with no elements falls through to the lists and packs to an empty vector.
  if (!t.raw_data.empty()) return t.raw_data;
  // The argument `as` only names the target type; its value is never read. ONNX widens small types
  // to int32 in the typed lists, so the cast narrows them back: an int8 of -1 is listed as -1 and
  // becomes the single byte 0xFF.
  auto pack = [](const auto& values, auto as) {
    using T = decltype(as);
    std::vector<uint8_t> out(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); ++i) {
      const T v = static_cast<T>(values[i]);
      std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
    }
    return out;
  };
  switch (t.data_type) {
    case 1: return pack(t.float_data, float{});
    case 2: case 9: return pack(t.int32_data, uint8_t{});
    case 3: return pack(t.int32_data, int8_t{});
    case 5: return pack(t.int32_data, int16_t{});
    case 6: return pack(t.int32_data, int32_t{});
    case 7: return pack(t.int64_data, int64_t{});
    // For the 16-bit floats the list holds bit patterns, not numbers. A float16 1.0 is listed as
    // 15360 (0x3C00), and the cast to uint16_t keeps those bits; casting to a float type would
    // convert the number instead.
    case 10: case 16: return pack(t.int32_data, uint16_t{});
    default: throw Refusal{"ONNX element type " + std::to_string(t.data_type) + " is not compared"};
  }
}

// A tensor of our element type holding the ONNX tensor's data.
Tensor tensor_of_proto(const npu_onnx::TensorProto& t) {
  std::optional<ElementKind> kind = kind_of_onnx(t.data_type);
  // This must come before bytes_of, which would hand back the raw_data of an unsupported type
  // without complaint.
  if (!kind) throw Refusal{"ONNX element type " + std::to_string(t.data_type) + " is not compared"};
  std::vector<uint64_t> dims(t.dims.begin(), t.dims.end());
  std::vector<uint8_t> bytes = bytes_of(t);
  return Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(dims), plain_type(*kind),
                        Buffer::from_slice<uint8_t>(std::span<const uint8_t>(bytes)));
}

// The sizes without those of 1: the importer's labeled shapes may add axes of size 1.
std::vector<uint64_t> squeezed(std::vector<uint64_t> sizes) {
  // Sizes {1, 3, 1, 4} become {3, 4}, while {3, 4} and {4, 3} stay different. Sizes that are all 1
  // become empty, so a scalar equals a tensor of sizes {1, 1}.
  std::erase(sizes, uint64_t{1});
  return sizes;
}

bool is_float(ElementKind k) {
  return k == ElementKind::Float32 || k == ElementKind::Float16 || k == ElementKind::Bfloat16;
}

// The values in row-major order: floats widened, integers as they are stored (the importer's
// integer types carry boundless quantization, which dequantizing would distort).
std::vector<double> values_of(const Tensor& t) {
  switch (t.element_type().kind()) {
    case ElementKind::Float32:
    case ElementKind::Float16:
    case ElementKind::Bfloat16: return t.to_f64_array().view().to_vec();
    case ElementKind::Uint8: { std::vector<double> v; t.view<uint8_t>().for_each([&](uint8_t x) { v.push_back(x); }); return v; }
    case ElementKind::Int8: { std::vector<double> v; t.view<int8_t>().for_each([&](int8_t x) { v.push_back(x); }); return v; }
    case ElementKind::Int16: { std::vector<double> v; t.view<int16_t>().for_each([&](int16_t x) { v.push_back(x); }); return v; }
    case ElementKind::Int32: { std::vector<double> v; t.view<int32_t>().for_each([&](int32_t x) { v.push_back(x); }); return v; }
    case ElementKind::Int64: { std::vector<double> v; t.view<int64_t>().for_each([&](int64_t x) { v.push_back(double(x)); }); return v; }
    case ElementKind::Bool: { std::vector<double> v; t.view<bool>().for_each([&](bool x) { v.push_back(x); }); return v; }
    // No expected tensor has one of these kinds, since kind_of_onnx does not produce them; the
    // refusal can only concern a computed result.
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    default: throw Refusal{"output element type " + std::string(npu_ir_common::kind_name(t.element_type().kind())) + " is not compared"};
  }
}

// "" when the result matches, else what differs.
std::string compare(const Tensor& got, const npu_onnx::TensorProto& want_proto) {
  // Converting the expectation first means that an unsupported expected type leaves as a Refusal
  // before any difference is reported.
  const Tensor want = tensor_of_proto(want_proto);
  if (squeezed(got.shape().sizes()) != squeezed(want.shape().sizes())) {
    return "shape " + got.shape().to_string() + " where " + want.shape().to_string() + " is expected";
  }
  // Only float against non-float must agree, not the exact kind: an Int32 result passes against an
  // Int64 expectation when the values are equal, and Float16 passes against Float32 within the
  // tolerance.
  const bool floats = is_float(want.element_type().kind());
  if (floats != is_float(got.element_type().kind())) {
    return "element type " + std::string(npu_ir_common::kind_name(got.element_type().kind())) + " where " +
           std::string(npu_ir_common::kind_name(want.element_type().kind())) + " is expected";
  }
  const std::vector<double> g = values_of(got), w = values_of(want);
  if (g.size() != w.size()) return "element count";
  for (size_t i = 0; i < g.size(); ++i) {
    // Two NaNs count as equal. The plain equality is needed for matching infinities, whose
    // difference is NaN and would fail the tolerance test. For an expected 100 the margin is about
    // 0.1, so 100.09 passes and 100.2 does not; for an expected 0 it is 1e-7.
    const bool ok = floats ? ((std::isnan(w[i]) && std::isnan(g[i])) || g[i] == w[i] ||
                              std::fabs(g[i] - w[i]) <= 1e-7 + 1e-3 * std::fabs(w[i]))
                           : g[i] == w[i];
    if (!ok) return "at " + std::to_string(i) + ": " + std::to_string(g[i]) + " where " + std::to_string(w[i]) + " is expected";
  }
  return "";
}

// Panicked fails the test, and so does Mismatched unless the model is listed in
// kExplainedMismatches; the other outcomes are only counted.
enum class Outcome { Matched, Mismatched, Refused, NotImported, Panicked };

struct Result {
  Outcome outcome;
  // Empty for a match, otherwise the difference or the reason.
  std::string text;
  bool hosted = false;  // computed with ONNX Runtime operators
};

// Imports the model, puts the test's inputs into the graph's own tensors, calculates the graph in
// place and compares its outputs. The exceptions caught here become outcomes, so one model's
// refusal or panic does not end the run over the others.
Result run_model(const fs::path& dir) {
  std::vector<uint8_t> model = read_file(dir / "model.onnx");
  npu_ir::Graph g;
  try {
    // Import has its own try block, so that its errors count as NotImported and stay out of the
    // refusal tally.
    g = npu_ir::import_onnx_model(model).graph;
  } catch (const std::exception& e) {
    return {Outcome::NotImported, e.what()};
  }
  bool hosted = false;
  // Determined before anything is calculated, so that every later return can carry it.
  for (const auto& op : g.operators()) hosted |= op.option.is(npu_ir::OperatorKind::OnnxRuntime);
  try {
    const fs::path data = dir / "test_data_set_0";
    // Files and graph inputs are paired by position: input_0.pb feeds the first graph input.
    for (size_t i = 0; i < g.inputs().size(); ++i) {
      const fs::path pb = data / ("input_" + std::to_string(i) + ".pb");
      if (!fs::exists(pb)) throw Refusal{"input " + std::to_string(i) + " has no data"};
      const Tensor given = tensor_of_proto(npu_utils::proto::decode<npu_onnx::TensorProto>(read_file(pb)));
      Tensor& t = g.tensor_mut(g.inputs()[i]);
      if (t.element_type().kind() != given.element_type().kind()) {
        throw Refusal{"input type " + std::string(npu_ir_common::kind_name(given.element_type().kind())) +
                      " imported as " + std::string(npu_ir_common::kind_name(t.element_type().kind()))};
      }
      // The importer may give the input more axes of size 1; the row-major data stay the same.
      if (squeezed(t.shape().sizes()) != squeezed(given.shape().sizes()) || !t.shape().is_dense()) {
        throw Refusal{"input " + std::to_string(i) + " imported as " + t.shape().to_string()};
      }
      // Only the buffer is replaced; the importer's shape and element type stay, as the graph's
      // operators were built against them. The kind check above ensures that the new bytes have
      // the right element width.
      Tensor fed = t;
      fed.set_buffer(given.buffer());
      t = std::move(fed);
    }
    // Needs all inputs in place; the results are then read from the graph's output tensors.
    calculate::graph::Calculator(g).calculate(g);
    for (size_t i = 0; i < g.outputs().size(); ++i) {
      const fs::path pb = data / ("output_" + std::to_string(i) + ".pb");
      if (!fs::exists(pb)) throw Refusal{"output " + std::to_string(i) + " has no data"};
      const std::string diff =
          compare(g.tensor(g.outputs()[i]), npu_utils::proto::decode<npu_onnx::TensorProto>(read_file(pb)));
      // The first differing output decides, and later ones are not examined.
      if (!diff.empty()) return {Outcome::Mismatched, "output " + std::to_string(i) + " " + diff, hosted};
    }
  } catch (const Refusal& r) {
    return {Outcome::Refused, r.text, hosted};
  } catch (const npu_utils::ErrorReport& e) {
    // The presence of the variable is what counts, so even a value of 0 turns the output on.
    if (std::getenv("NPU_NODE_TESTS_VERBOSE") != nullptr) std::cout << e.debug_text() << "\n";
    return {Outcome::Refused, e.root_message(), hosted};
  } catch (const npu::Error& e) {
    return {Outcome::Refused, e.what(), hosted};
  } catch (const npu::Panic& e) {
    return {Outcome::Panicked, e.what(), hosted};
  }
  return {Outcome::Matched, "", hosted};
}

TEST(OnnxNodeTests, HostResultsMatchTheExpectedOutputs) {
  if (!fs::exists(kRoot)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(kRoot)) {
    if (fs::exists(e.path() / "model.onnx")) dirs.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting keeps the report stable between runs.
  std::sort(dirs.begin(), dirs.end());
  size_t matched = 0, matched_native = 0, mismatched = 0, explained = 0, refused = 0, not_imported = 0;
  std::map<std::string, size_t> refusals;
  // NPU_NODE_TESTS_VERBOSE=1 names the model of every refusal.
  const bool verbose = std::getenv("NPU_NODE_TESTS_VERBOSE") != nullptr;
  for (const fs::path& dir : dirs) {
    const std::string name = dir.filename().string();
    const Result r = run_model(dir);
    switch (r.outcome) {
      case Outcome::Matched:
        ++matched;
        matched_native += !r.hosted;
        break;
      case Outcome::Mismatched:
        ++mismatched;
        // Explained mismatches are a subset of the mismatched count, not a separate one.
        if (kExplainedMismatches.count(name) != 0) {
          ++explained;
          std::cout << "mismatch " << name << " (" << kExplainedMismatches.at(name) << "): " << r.text << "\n";
        } else {
          // ADD_FAILURE does not stop the test, so the remaining models still run and the summary
          // is printed.
          ADD_FAILURE() << name << ": " << r.text;
        }
        break;
      case Outcome::Refused:
        ++refused;
        ++refusals[r.text];
        if (verbose) std::cout << "refused " << name << ": " << r.text << "\n";
        break;
      case Outcome::NotImported: ++not_imported; break;
      case Outcome::Panicked: ADD_FAILURE() << name << ": broken invariant: " << r.text; break;
    }
  }
  // Panicked models are included in the imported count but in none of the figures after it. With
  // 10 models, 2 not imported, 5 matched, 1 mismatched and 1 refused, the one left over panicked.
  std::cout << "ONNX node tests: " << dirs.size() << " models, " << dirs.size() - not_imported << " imported; matched "
            << matched << " (" << matched_native << " without ONNX Runtime operators), mismatched " << mismatched
            << " (" << explained << " explained), refused " << refused << "\n";
  std::vector<std::pair<size_t, std::string>> by_count;
  for (const auto& [text, n] : refusals) by_count.emplace_back(n, text);
  // Pairs compare by count first, and sorting through reverse iterators gives descending order.
  // Counts 3 "a", 7 "b", 3 "c" print as 7 "b", 3 "c", 3 "a".
  std::sort(by_count.rbegin(), by_count.rend());
  for (const auto& [n, text] : by_count) std::cout << "  refused " << n << ": " << text << "\n";
}

}  // namespace
}  // namespace npu_executor_common::testing
