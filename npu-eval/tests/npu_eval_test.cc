// The evaluation steps: error figures, .npy samples, a Gemm/MatMul network with initializer
// weights measured end to end, and the demo model's quantized graph on 1, 2 and 8 workers and
// operator by operator against Float32.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>
#include <tuple>

#include "block_models.h"
#include "npu_eval/evaluation.h"
#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/interrupt.h"
#include "npu_eval/keep_float_search.h"
#include "npu_eval/loss_ranking.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/run_memory.h"
#include "npu_eval/samples.h"
#include "npu_eval/warnings.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/run_stop.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/log.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"
#include "quorvia_quantizer/quantize_graph.h"
#include "quorvia_quantizer/sample_data.h"
#include "text_patterns.h"
#include "onnx_fixture.h"
#include "../src/run_steps.h"
#include "../src/trials.h"
#include "../src/values.h"

namespace npu_eval {
namespace {

using namespace npu_ir::testing;
using npu_utils::testing::error_of;

TEST(Accuracy, SqnrMaxErrorAndTopOneAgreement) {
  Accuracy a;
  EXPECT_TRUE(std::isnan(a.sqnr_db()));
  // Signal 1+4+9+16 = 30, noise 0.01+0.01 = 0.02: 10 log10(1500).
  a.add(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1.1, 2, 3, 3.9}, 2);
  EXPECT_NEAR(a.sqnr_db(), 10 * std::log10(1500.0), 1e-9);
  EXPECT_NEAR(a.max_abs_error(), 0.1, 1e-12);
  EXPECT_EQ(a.rows(), 2u);
  EXPECT_EQ(a.agreeing_rows(), 2u);
  // A row whose winner changes.
  a.add(std::vector<double>{0.6, 0.4}, std::vector<double>{0.4, 0.6}, 2);
  EXPECT_EQ(a.rows(), 3u);
  EXPECT_EQ(a.agreeing_rows(), 2u);
  EXPECT_NEAR(a.max_abs_error(), 0.2, 1e-12);

  Accuracy exact;
  exact.add(std::vector<double>{0, 1}, std::vector<double>{0, 1});
  EXPECT_EQ(exact.sqnr_db(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(db_text(exact.sqnr_db()), "inf");
  Accuracy lost;
  lost.add(std::vector<double>{0, 0}, std::vector<double>{0, 1});
  EXPECT_EQ(lost.sqnr_db(), -std::numeric_limits<double>::infinity());
  Accuracy nan;
  nan.add(std::vector<double>{1}, std::vector<double>{std::nan("")});
  EXPECT_TRUE(std::isnan(nan.max_abs_error()));

  for (const auto& [dims, classes] : std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>>{
           {{10}, 10}, {{4, 3}, 3}, {{1, 2}, 2}, {{1, 1}, 0}, {{}, 0}, {{1, 3, 48, 192}, 0}}) {
    EXPECT_EQ(classes_of(dims), classes) << dims.size();
  }
}

// A NaN error gives way to the next value in the largest error (its rule for errors that are all
// numbers), so a sample's NaN merged before a finite one printed "max abs error 0": the NaN errors
// are counted through every way of adding, and the line says what holds.
TEST(Accuracy, NaNErrorsAreCountedAndTheLineSaysSo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Accuracy first, second, merged;
  first.add(std::vector<double>{1, 1}, std::vector<double>{nan, 1});
  second.add(std::vector<double>{1, 1}, std::vector<double>{1, 1});
  merged.merge(first);
  merged.merge(second);
  EXPECT_EQ(merged.max_abs_error(), 0);  // the rule as it stands
  EXPECT_EQ(merged.nan_errors(), 1u);
  EXPECT_EQ(max_error_text(merged), "max abs error NaN: the error is not a number on 1 of 4 values");
  EXPECT_EQ(merged.without(first).nan_errors(), 0u);
  EXPECT_EQ(max_error_text(second), "max abs error 0");
  // Side by side, each set counts its own.
  Accuracy a, b;
  const std::vector<double> ref = {1, 2, 3}, got_a = {nan, 2, nan}, got_b = {1, 2, 3.5};
  Accuracy::add_side_by_side<2>({&a, &b}, 3, [&](std::size_t, std::size_t i) { return ref[i]; },
                                [&](std::size_t k, std::size_t i) { return k == 0 ? got_a[i] : got_b[i]; });
  EXPECT_EQ(a.nan_errors(), 2u);
  EXPECT_EQ(b.nan_errors(), 0u);
  EXPECT_EQ(max_error_text(b), "max abs error 0.5");
  OutputFigure y{"y", {1, 4}, merged, {}};
  y.reference.add(std::vector<double>{1, 1, 1, 1});
  EXPECT_NE(output_line(y).find(", max abs error NaN: the error is not a number on 1 of 4 values;"), std::string::npos)
      << output_line(y);
  EXPECT_EQ(no_sqnr_words(y), "no SQNR (the error is not a number on 1 of 4 values)");
  OutputFigure empty{"e", {0}, {}, {}};
  EXPECT_EQ(no_sqnr_words(empty), "no values");
  EXPECT_EQ(no_sqnr_words(OutputFigure{"z", {2}, second, {}}), "");
}

// A float output holding an infinity or NaN (a masked score's -inf, a fully masked row's Softmax)
// that the quantized graph's output holds at the same place is an equal value: it once made the
// sums infinite or NaN, and the output had no SQNR. It is left out of the figures and counted;
// an infinity or NaN on one side only still leaves no figure, as before.
TEST(Accuracy, EqualNonFiniteValuesAreLeftOutOfTheFiguresAndCounted) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<double> want, got;
    double sqnr;  // NaN: none
    std::string error;
    std::size_t equal;
  };
  for (const Row& r : std::vector<Row>{
           {{-inf, 1, 2}, {-inf, 1, 2.5}, 10 * std::log10(5 / 0.25), "max abs error 0.5", 1},
           {{nan, 1, inf}, {nan, 1, inf}, inf, "max abs error 0", 2},
           {{-inf, -inf}, {-inf, -inf}, inf, "max abs error 0", 2},
           {{inf, 1}, {-inf, 1}, nan, "max abs error inf", 0},
           {{inf, 1}, {100, 1}, nan, "max abs error inf", 0},
           {{nan, 1}, {0.5, 1}, nan, "max abs error NaN: the error is not a number on 1 of 2 values", 0},
           {{1, 2}, {nan, 2}, nan, "max abs error NaN: the error is not a number on 1 of 2 values", 0},
       }) {
    Accuracy a, side, other;
    a.add(r.want, r.got);
    Accuracy::add_side_by_side<2>({&side, &other}, r.want.size(), [&](std::size_t, std::size_t i) { return r.want[i]; },
                                  [&](std::size_t, std::size_t i) { return r.got[i]; });
    const std::string where = ::testing::PrintToString(r.want) + " " + ::testing::PrintToString(r.got);
    if (std::isnan(r.sqnr)) {
      EXPECT_TRUE(std::isnan(a.sqnr_db())) << where;
    } else {
      EXPECT_EQ(a.sqnr_db(), r.sqnr) << where;
    }
    EXPECT_EQ(max_error_text(a), r.error) << where;
    EXPECT_EQ(a.non_finite_equal(), r.equal) << where;
    // Side by side, merged and taken out again, the count goes with the sums.
    EXPECT_EQ(side.non_finite_equal(), r.equal) << where;
    EXPECT_EQ(side.nan_errors(), a.nan_errors()) << where;
    EXPECT_EQ(std::memcmp(&side, &a, sizeof a), 0) << where;
    Accuracy merged = a;
    merged.merge(a);
    EXPECT_EQ(merged.non_finite_equal(), 2 * r.equal) << where;
    EXPECT_EQ(merged.without(a).non_finite_equal(), r.equal) << where;
  }
  // The line says what the figures leave out; a line of finite values reads as it did.
  OutputFigure y{"y", {1, 4}, {}, {}};
  y.accuracy.add(std::vector<double>{-inf, 1, -inf, 2}, std::vector<double>{-inf, 1, -inf, 2.5});
  y.reference.add(std::vector<double>{-inf, 1, -inf, 2});
  EXPECT_EQ(output_line(y), "output 'y' [1, 4]: SQNR 13.01 dB, max abs error 0.5; float output in [-inf, 2], RMS 1.58; 2 "
                            "of 4 values are the same infinity or NaN on both sides, left out of the figures");
  OutputFigure finite{"y", {1, 2}, {}, {}};
  finite.accuracy.add(std::vector<double>{1, 2}, std::vector<double>{1, 2.5});
  finite.reference.add(std::vector<double>{1, 2});
  EXPECT_EQ(output_line(finite), "output 'y' [1, 2]: SQNR 13.01 dB, max abs error 0.5; float output in [1, 2], RMS 1.58");
  // An infinity the float output holds alone is still why there is no figure, beside an equal one.
  OutputFigure lone{"y", {3}, {}, {}};
  lone.accuracy.add(std::vector<double>{-inf, inf, 1}, std::vector<double>{-inf, 9, 1});
  lone.reference.add(std::vector<double>{-inf, inf, 1});
  EXPECT_EQ(no_sqnr_reason(lone),
            "the float output holds an infinity on the evaluation samples (leave out the samples that give it)");
  OutputFigure ours{"y", {3}, {}, {}};
  ours.accuracy.add(std::vector<double>{-inf, 2, 1}, std::vector<double>{-inf, nan, 1});
  ours.reference.add(std::vector<double>{-inf, 2, 1});
  EXPECT_TRUE(no_sqnr_reason(ours).starts_with("the quantized graph's output holds NaN")) << no_sqnr_reason(ours);
  // Flatness is of the finite values: a masked -inf neither makes a moving output flat (the range's
  // width was inf, "flat" at any size) nor, counted in the RMS, one about 0; a flat rest still warns.
  const auto masked = [&](std::vector<double> want, std::vector<double> got) {
    OutputFigure f{"y", {want.size()}, {}, {}};
    f.accuracy.add(want, got);
    f.reference.add(want);
    return f;
  };
  std::vector<double> mostly_masked(200, -inf);
  mostly_masked[0] = 1;
  mostly_masked[1] = 2;
  for (const OutputFigure& moving : {masked({-inf, 1, -2, -inf}, {-inf, 1.1, -2, -inf}),
                                     masked(mostly_masked, mostly_masked)}) {
    EXPECT_FALSE(constant_output_warning(moving).has_value()) << *constant_output_warning(moving);
    EXPECT_EQ(steering_of({moving}).steered, std::vector<bool>{true});
  }
  const OutputFigure flat = masked({-inf, 4, 4, -inf}, {-inf, 4, 4, -inf});
  EXPECT_EQ(constant_output_warning(flat),
            "warning: the float model's output 'y' spans only [4, 4] in its finite values over the evaluation samples, "
            "so its SQNR and errors say little: evaluate on inputs that move it (--evaluation-data)");
  EXPECT_TRUE(steering_of({flat}).all_flat);
  EXPECT_FALSE(constant_output_warning(masked({-inf, -inf}, {-inf, -inf})).has_value());
}

// Which outputs the search steers by: real ones that move; integer and bool ones (never by an SQNR
// of indexes) only where no real output moves, by their share of equal values; and its jackknife,
// which takes each sample's equal count out with its sums, gives real outputs' gains as the sums
// alone gave them.
TEST(NpuEval, SearchSteersByRealOutputsAndElseByTheShareOfEqualValues) {
  const auto figure = [](std::string discrete, std::vector<double> want, std::vector<double> got) {
    OutputFigure f{"o", {want.size()}, {}, {}};
    f.accuracy.add(want, got);
    f.reference.add(want);
    f.discrete = std::move(discrete);
    if (!f.discrete.empty()) f.equal = count_equal(want, got);
    return f;
  };
  const OutputFigure moving = figure("", {1, -2, 3, -4}, {1.1, -2, 3, -4}), flat = figure("", {0, 0, 0, 0}, {0, 0, 0, 0});
  const OutputFigure index = figure("int64", {1, 2, 3, 0}, {1, 2, 0, 0}), none = figure("", {}, {});
  struct Case {
    std::vector<OutputFigure> outputs;
    std::vector<bool> steered;
    std::vector<std::size_t> discrete;
    bool by_equal, all_flat;
  };
  for (const Case& c : std::vector<Case>{
           {{moving, flat, none}, {true, false, false}, {}, false, false},
           {{flat, none}, {true, false}, {}, false, true},
           {{index, moving, index}, {false, true, false}, {0, 2}, false, false},
           {{index, flat, none}, {true, false, false}, {}, true, false},
       }) {
    const Steering s = steering_of(c.outputs);
    EXPECT_EQ(s.steered, c.steered);
    EXPECT_EQ(s.discrete, c.discrete);
    EXPECT_EQ(s.by_equal, c.by_equal);
    EXPECT_EQ(s.all_flat, c.all_flat);
  }
  EXPECT_EQ(output_figures({index, moving})[0], 75.0);
  EXPECT_EQ(output_figures({index, moving})[1], moving.accuracy.sqnr_db());
  // Three samples on each side: a real output's left-out gains are those of its sums alone, bit for bit;
  // an index output's, those of its equal shares.
  TrialFigures before, after;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int k = 0; k < 3; ++k) {
    std::vector<double> want(8), a(8), b(8);
    for (std::size_t i = 0; i < want.size(); ++i) {
      want[i] = u(rng);
      a[i] = want[i] + 0.1 * u(rng);
      b[i] = want[i] + 0.01 * u(rng);
    }
    before.samples.push_back({figure("", want, a), figure("bool", {1, 0, 1, 1}, {1, 0, 0, k == 0 ? 1.0 : 0.0})});
    after.samples.push_back({figure("", want, b), figure("bool", {1, 0, 1, 1}, {1, 0, 1, k == 2 ? 0.0 : 1.0})});
  }
  const std::vector<std::size_t> part = {0, 1, 2};
  const auto real_gain = [&](const std::vector<Accuracy>& x, const std::vector<Accuracy>& y) {
    return figure_gain_db(y[0].sqnr_db(), x[0].sqnr_db());
  };
  const std::vector<double> sums = left_out_values(part, 1, [&](int side, std::size_t k, std::size_t) -> const Accuracy& {
    return (side == 0 ? before : after).samples.at(k).at(0).accuracy;
  }, real_gain);
  const GainError real = gain_error(after, before, part, {true, false});
  EXPECT_EQ(real.standard_error, jackknife_error(sums).standard_error);
  EXPECT_EQ(real.count, 3u);
  // Left out in turn: before 4/8, 5/8, 5/8 equal; after 7/8, 7/8, 8/8, so gains of 37.5, 25 and 37.5 points.
  EXPECT_EQ(gain_error(after, before, part, {false, true}).standard_error,
            jackknife_error({37.5, 25, 37.5}).standard_error);
}

// compare_codes (its vector route where the machine has one) against Accuracy::add on the
// dequantized values, bit for bit: groups of every size up to past two of the walk's groups,
// lengths around its four-value steps, signed and unsigned codes, a table that is no affine
// function (looked up), and references with infinities, signed zeros and NaN (whose largest error
// is add_each's: a NaN error stands until the next value replaces it).
// A figure that prints as zero carries no sign ("-0.00" read as a loss where there is none), and a
// gain's sign is that of its printed digits.
TEST(Accuracy, AFigureThatPrintsAsZeroHasNoSign) {
  const std::vector<std::tuple<double, std::string, std::string>> rows = {
      {-0.0, "0.00", "0.00 dB"},   {0.0, "0.00", "0.00 dB"},       {-0.004, "0.00", "0.00 dB"},
      {0.004, "0.00", "0.00 dB"},  {0.5, "0.50", "+0.50 dB"},      {-1.2, "-1.20", "-1.20 dB"},
      {-0.006, "-0.01", "-0.01 dB"}, {INFINITY, "inf", "+inf dB"}, {-INFINITY, "-inf", "-inf dB"}};
  for (const auto& [db, plain, with_sign] : rows) {
    EXPECT_EQ(db_text(db), plain) << db;
    EXPECT_EQ(signed_db_text(db), with_sign) << db;
  }
  // An output whose float values hold -0.0 gives its range from 0.
  OutputFigure f{"y", {2}, {}, {}};
  f.accuracy.add(std::vector<double>{-0.0, 1}, std::vector<double>{-0.0, 1});
  f.reference.add(std::vector<double>{-0.0, 1});
  EXPECT_TRUE(output_line(f).ends_with("; float output in [0, 1], RMS 0.707")) << output_line(f);
}

// A share prints one decimal, and more where a part short of the whole would read "100.0%" (2999
// of 3000 rows agreeing did) or a part above none "0.0%": the printed lines' agreement and equal values.
TEST(Accuracy, AShareShortOfTheWholeDoesNotReadAsAll) {
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> rows = {
      {47, 48, "97.9%"},   {48, 48, "100.0%"},  {2999, 3000, "99.97%"}, {999999, 1000000, "99.9999%"},
      {0, 5, "0.0%"},      {1, 3000, "0.03%"},  {1, 2, "50.0%"}};
  for (const auto& [part, whole, text] : rows) EXPECT_EQ(share_text(part, whole), text) << part << " of " << whole;
  // In an output's line: rows of two classes, 2999 of 3000 agreeing.
  std::vector<double> want, got;
  for (std::size_t r = 0; r < 3000; ++r) {
    want.insert(want.end(), {0.0, 1.0});
    got.insert(got.end(), r == 0 ? std::initializer_list<double>{1.0, 0.0} : std::initializer_list<double>{0.0, 1.0});
  }
  OutputFigure f{"p", {3000, 2}, {}, {}};
  f.accuracy.add(want, got, 2);
  EXPECT_TRUE(output_line(f).ends_with(", top-1 agreement 2999/3000 (99.97%)")) << output_line(f);
}

// A name in a figure line with a newline, a quote or a control byte is escaped, so that it
// neither breaks the line nor closes its quotes; a plain name (UTF-8 among them) stays as it is.
// A long operator name is no longer cut at a buffer's end.
TEST(Accuracy, NamesInFigureLinesAreEscapedAndPlainOnesKeptAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"y", "y"}, {"caf\xc3\xa9 out", "caf\xc3\xa9 out"}, {"a\nb", "a\\nb"}, {"it's", "it\\'s"}, {"c\x01", "c\\u{1}"}};
  for (const auto& [name, shown] : rows) {
    OutputFigure out{name, {2}, {}, {}};
    out.accuracy.add(std::vector<double>{1, 2}, std::vector<double>{1, 2.5});
    out.reference.add(std::vector<double>{1, 2});
    EXPECT_TRUE(output_line(out).starts_with("output '" + shown + "' [2]: SQNR ")) << output_line(out);
    EXPECT_EQ(guard_failure(out, 100).value_or(""),
              "SQNR of output '" + shown + "' is " + db_text(out.accuracy.sqnr_db()) + " dB, below the guard of 100.00 dB");
    TensorFigure tensor;
    tensor.source = name;
    tensor.producer = "Relu";
    tensor.element_type = "u8";
    tensor.accuracy = out.accuracy;
    EXPECT_TRUE(tensor_line(tensor).starts_with("tensor '" + shown + "' (Relu, u8): SQNR ")) << tensor_line(tensor);
    OperatorFigure op{"Relu", name, out.accuracy, 0.5, {}, {}, 1};
    EXPECT_EQ(operator_line(op), "operator '" + shown + "' (Relu): SQNR " + db_text(out.accuracy.sqnr_db()) +
                                     " dB against Float32, max error 0.5 LSB");
    op.name.clear();
    op.output = name;
    EXPECT_TRUE(operator_line(op).starts_with("the operator writing '" + shown + "' (Relu): ")) << operator_line(op);
  }
  const OperatorFigure long_named{"Relu", std::string(600, 'n'), {}, 0.5, {}, {}, 1};
  EXPECT_TRUE(operator_line(long_named).ends_with(" max error 0.5 LSB")) << operator_line(long_named);
}

TEST(CodeComparisons, EveryRouteGivesTheFiguresOfComparingAlone) {
  const auto bits = [](double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  std::mt19937_64 random(7);
  std::vector<CodeValues> tables;
  for (const auto& [is_signed, zero_point, scale] :
       std::vector<std::tuple<bool, std::int32_t, double>>{{true, -3, 0.0371}, {false, 131, 0.5}, {true, 127, 1e-3}}) {
    CodeValues v;
    v.affine = true, v.is_signed = is_signed, v.zero_point = zero_point, v.scale = scale;
    for (int c = 0; c < 256; ++c) {
      const int code = is_signed ? static_cast<std::int8_t>(c) : c;
      v.values[c] = static_cast<double>(code - zero_point) * scale;
    }
    tables.push_back(v);
  }
  CodeValues looked_up;
  for (double& x : looked_up.values) x = std::uniform_real_distribution<double>(-4, 4)(random);
  const std::vector<std::uint64_t> lengths = {0, 1, 3, 4, 5, 7, 8, 9, 17, 64, 1001, 1003};
  for (std::size_t sets : {1, 3, 4, 5, 8, 9, 17}) {
    for (int special : {0, 1}) {
      std::vector<std::vector<std::uint8_t>> codes(sets);
      std::vector<std::vector<float>> floats(sets);
      std::vector<Accuracy> got(sets), want(sets);
      std::vector<CodeComparison> pending(sets);
      for (std::size_t k = 0; k < sets; ++k) {
        const std::uint64_t n = lengths[(k * 5 + sets) % lengths.size()];
        for (std::uint64_t i = 0; i < n; ++i) {
          codes[k].push_back(static_cast<std::uint8_t>(random()));
          floats[k].push_back(std::uniform_real_distribution<float>(-5, 5)(random));
        }
        if (special && n > 6) {
          floats[k][1] = std::numeric_limits<float>::infinity();
          floats[k][2] = -0.0f;
          floats[k][k % 2 ? n - 1 : 3] = std::nanf("");
        }
        // One looked-up table among nine sets: its group goes the looked-up way.
        const CodeValues& table = sets == 9 && k == 4 ? looked_up : tables[(k + sets) % tables.size()];
        pending[k] = {codes[k].data(), {}, reinterpret_cast<const std::uint8_t*>(floats[k].data()), n, &table, &got[k]};
        std::vector<double> reference(floats[k].begin(), floats[k].end()), measured;
        for (std::uint8_t c : codes[k]) measured.push_back(table.values[c]);
        Accuracy one;
        one.add(reference, measured);
        want[k].merge(one);
      }
      compare_codes(pending);
      EXPECT_TRUE(pending.empty());
      for (std::size_t k = 0; k < sets; ++k) {
        SCOPED_TRACE("set " + std::to_string(k) + " of " + std::to_string(sets) + ", special " + std::to_string(special));
        EXPECT_EQ(bits(got[k].signal()), bits(want[k].signal()));
        EXPECT_EQ(bits(got[k].noise()), bits(want[k].noise()));
        EXPECT_EQ(bits(got[k].max_abs_error()), bits(want[k].max_abs_error()));
        EXPECT_EQ(got[k].nan_errors(), want[k].nan_errors());
        EXPECT_EQ(got[k].values(), want[k].values());
      }
    }
  }
}

std::vector<std::uint8_t> gemm_network() {
  const ModelProto m = model(
      {.nodes = {node("Gemm", {"x", "w1", "b1"}, {"h1"}), node("Relu", {"h1"}, {"a1"}),
                 node("Gemm", {"a1", "w2", "b2"}, {"h2"}, {attr_i("transB", 1)}), node("Relu", {"h2"}, {"a2"}),
                 node("MatMul", {"a2", "w3"}, {"y"})},
       .inputs = {vi("x", kFloat, {4, 32})},
       .outputs = {vi("y", kFloat, {4, 10})},
       .initializers = {init_normal("w1", {32, 48}, 3, 0.2f), init_normal("b1", {48}, 4, 0.2f), init_normal("w2", {24, 48}, 5, 0.2f),
                        init_normal("b2", {24}, 6, 0.2f), init_normal("w3", {24, 10}, 7, 0.2f)}});
  return m.encode_to_vec();
}

TEST(FloatRun, AnOutputListedTwiceIsReadTwiceAndNoMore) {
  ModelProto m = ModelProto::decode(gemm_network());
  m.graph->output.push_back(m.graph->output[0]);
  const FloatModel model = load_model(m.encode_to_vec());
  for (bool all_tensors : {false, true}) {
    const FloatRunner runner(model, all_tensors, 1, false);
    ASSERT_GE(runner.names().size(), 2u);
    EXPECT_EQ(runner.names()[0], "y");
    EXPECT_EQ(runner.names()[1], "y");
    // Without the node outputs, the two declared entries alone; with them, 'y' is not a third time.
    if (!all_tensors) {
      EXPECT_EQ(runner.names().size(), 2u);
    }
    EXPECT_EQ(std::count(runner.names().begin(), runner.names().end(), "y"), 2);
  }
}

// A Reshape to a Shape's values: only data propagation knows its dims. The float run and the
// Python roads (shaped_model) read the shapes the import infers, not a second, poorer inference.
TEST(FloatRun, ItsShapesAreTheImportsShapes) {
  const ModelProto m = model({.nodes = {node("Shape", {"x"}, {"s"}), node("Reshape", {"y", "s"}, {"z"}),
                                        node("Relu", {"z"}, {"out"})},
                              .inputs = {vi("x", kFloat, {2, 3}), vi("y", kFloat, {6})},
                              .outputs = {vi("out", kFloat, {2, 3})},
                              .opset = 17});
  const ModelProto imported = npu_onnx::infer_onnx_shapes(m, false, 0, true);
  const FloatModel loaded = load_model(m.encode_to_vec());
  const ModelProto shaped = shaped_model(m);
  for (const ModelProto* read : {&loaded.proto, &shaped}) {
    EXPECT_EQ(read->graph->value_info, imported.graph->value_info);
    const auto z = std::find_if(read->graph->value_info.begin(), read->graph->value_info.end(),
                                [](const npu_onnx::ValueInfoProto& v) { return v.name == "z"; });
    ASSERT_NE(z, read->graph->value_info.end());
    EXPECT_EQ(npu_onnx::fixed_dims(*z), (std::optional<std::vector<std::int64_t>>{{2, 3}}));
  }
  // So does quantize, which imports load_model's inferred model as it is: the graph of an import
  // that infers the model as given afresh, byte for byte.
  npu_quantizer::GivenRanges ranges;
  for (const char* name : {"x", "y", "z", "out"}) ranges[npu_ir_common::TensorUid::onnx(name)] = {0.0, 1.0};
  const auto owner = std::make_shared<int>(0);
  npu_ir::OnnxImport fresh = npu_ir::import_onnx_graph(npu_ir::prepare_kept_onnx_model(m, owner));
  quorvia_quantizer::quantize_graph(fresh.graph, ranges, std::nullopt, std::nullopt);
  EXPECT_EQ(npu_ir::QuorviaIr::graph_bytes(quantize(loaded, ranges)), npu_ir::QuorviaIr::graph_bytes(fresh.graph));
}

// A 1 GiB ConstantOfShape of the shape a TopK picks from constants: refused alike folded, as
// given and by a Calibrator given the model, before any session makes it (unfolded, a Calibrator
// took 11-16 s and 4.3 GB to make it, and the import made it a constant of the graph).
TEST(FloatRun, AShapePickedFromConstantsIsBoundedOnEveryRoad) {
  const ModelProto m = model({.nodes = {node("TopK", {"sizes", "one"}, {"picked", "at"}),
                                        node("ConstantOfShape", {"picked"}, {"c"}), node("ReduceMax", {"c"}, {"m"}),
                                        node("Add", {"x", "m"}, {"y"})},
                              .inputs = {vi("x", kFloat, {1, 4})},
                              .outputs = {vi("y", kFloat, {1, 4})},
                              .initializers = {init_i64("sizes", {3}, {3, 1 << 28, 7}), init_i64("one", {1}, {1})},
                              .opset = 17});
  const std::vector<std::uint8_t> bytes = m.encode_to_vec();
  const std::string folded = error_of([&] { load_model(bytes, {}, true); });
  EXPECT_TRUE(folded.starts_with("the model's 1 ConstantOfShape node makes 1073741824 bytes")) << folded;
  EXPECT_EQ(error_of([&] { load_model(bytes); }), folded);
  // The Calibrator takes described values: inferred here without the guard of data propagation.
  const ModelProto described = npu_onnx::infer_onnx_shapes(m, false, 0, false);
  EXPECT_EQ(error_of([&] { npu_quantizer::Calibrator(described, npu_quantizer::CalibrationMethod::MinMaxAsym); }), folded);
}

// Files saved before shapes were inferred with data propagation hold the digest of the model
// inferred without it: still taken, and the model made again for them only; any other digest is
// refused as before, also when the model can no longer be made.
TEST(RangesFiles, AFileOfTheModelInferredWithoutDataPropagationIsTaken) {
  const ModelProto m = model({.nodes = {node("Shape", {"x"}, {"s"}), node("Reshape", {"y", "s"}, {"z"}),
                                        node("Relu", {"z"}, {"out"})},
                              .inputs = {vi("x", kFloat, {2, 3}), vi("y", kFloat, {6})},
                              .outputs = {vi("out", kFloat, {2, 3})},
                              .opset = 17});
  const std::uint64_t digest = quorvia_quantizer::model_digest(shaped_model(m));
  const std::uint64_t before = quorvia_quantizer::model_digest(npu_onnx::infer_onnx_shapes(m, false, 0, false));
  ASSERT_NE(digest, before);  // else the model shows nothing
  ModelProto other = m;
  other.graph->node[2].op_type = "Sigmoid";
  quorvia_quantizer::SavedCalibration saved;
  saved.model_name = "m.onnx";
  saved.samples = 3;
  saved.tensors = {{"y", -1.5, 2.0, false, {}, {}}};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("npu_eval_ranges_" + std::to_string(::getpid()));
  const std::string refused = "'" + path.string() + "' holds the ranges of another model ('m.onnx', or of this one "
                              "shaped otherwise by --input-shape and --no-fold): calibrate this model again with "
                              "--save-ranges, or give its own file";
  struct Case {
    const char* what;
    std::uint64_t held;
    bool given_fails;
    int made;  // times the model was made again
    bool taken;
  } cases[] = {
      {"this build's", digest, false, 0, true},
      {"an older build's", before, false, 1, true},
      {"another model's", quorvia_quantizer::model_digest(shaped_model(other)), false, 1, false},
      {"an older build's, the model no longer there", before, true, 1, false},
  };
  for (const Case& c : cases) {
    quorvia_quantizer::write_ranges_file(path.string(), c.held, saved);
    int made = 0;
    const auto given = [&] {
      ++made;
      if (c.given_fails) throw npu::Error("cannot read 'm.onnx'");
      return m;
    };
    try {
      const quorvia_quantizer::SavedCalibration read =
          read_ranges_file(path.string(), digest, given, {}, false, std::nullopt);
      EXPECT_TRUE(c.taken) << c.what;
      EXPECT_EQ(read.samples, 3u) << c.what;
      ASSERT_EQ(read.tensors.size(), 1u) << c.what;
      EXPECT_EQ(std::make_pair(read.tensors[0].min, read.tensors[0].max), std::make_pair(-1.5, 2.0)) << c.what;
    } catch (const quorvia_quantizer::RangesFileError& e) {
      EXPECT_FALSE(c.taken) << c.what;
      EXPECT_EQ(e.what(), refused) << c.what;
    }
    EXPECT_EQ(made, c.made) << c.what;
  }
  std::filesystem::remove(path);
}

TEST(Evaluation, AGemmMatMulNetworkQuantizesCloseToItsFloatModel) {
  const FloatModel model = load_model(gemm_network());
  ASSERT_EQ(model.inputs.size(), 1u);
  EXPECT_EQ(model.inputs[0].dims, (std::vector<std::uint64_t>{4, 32}));
  const auto calibration = generate_samples(model, 8, 0);
  const auto evaluation = generate_samples(model, 16, 1);
  const References refs = float_references(model, evaluation, true);
  ASSERT_EQ(refs.declared, 1u);
  EXPECT_EQ(refs.names[0], "y");
  for (int m = 0; m < 10; ++m) {
    const auto method = static_cast<npu_quantizer::CalibrationMethod>(m);
    const MethodResult r = evaluate_method(model, method, calibration, evaluation, refs, true, true);
    SCOPED_TRACE(r.method);
    ASSERT_EQ(r.failure, "");
    ASSERT_EQ(r.outputs.size(), 1u);
    const Accuracy& y = r.outputs[0].accuracy;
    std::printf("%s: %s\n", r.method.c_str(), output_line(r.outputs[0]).c_str());
    // Three 8-bit layers: each adds its rounding noise, none loses the signal.
    EXPECT_GT(y.sqnr_db(), 20.0);
    EXPECT_EQ(y.rows(), 64u);
    EXPECT_GE(y.agreeing_rows(), 56u);
    // The hidden tensors are measured in graph order, the first layer's before the second's.
    std::vector<std::string> sources;
    for (const auto& t : r.tensors) {
      if (t.accuracy.values() != 0) sources.push_back(t.source);
    }
    auto at = [&](const std::string& s) { return std::find(sources.begin(), sources.end(), s) - sources.begin(); };
    ASSERT_LT(at("a1"), static_cast<std::ptrdiff_t>(sources.size()));
    ASSERT_LT(at("a2"), static_cast<std::ptrdiff_t>(sources.size()));
    EXPECT_LT(at("a1"), at("a2"));
    // Each quantized operator stays within rounding of its Float32 computation on the same inputs.
    EXPECT_FALSE(r.operators.empty());
    for (const auto& o : r.operators) EXPECT_TRUE(o.skipped.empty() && o.max_lsb <= 0.75) << operator_line(o);
    // Every line names its operator, though no node here has a name: the input's Quantize by the
    // tensor it writes, a product whose output has no name either by its place in the graph.
    std::set<std::string> forms;
    for (const auto& o : r.operators) {
      const std::string line = operator_line(o);
      EXPECT_EQ(line.find("operator ''"), std::string::npos) << line;
      if (o.name.empty() && !o.output.empty()) {
        EXPECT_EQ(line.rfind("the operator writing '" + o.output + "' (" + o.kind + "): SQNR", 0), 0u) << line;
        forms.insert("output");
      } else if (o.name.empty()) {
        EXPECT_EQ(line.rfind("operator #" + std::to_string(o.position) + " (" + o.kind + "): SQNR", 0), 0u) << line;
        forms.insert("position");
      }
    }
    EXPECT_EQ(forms, (std::set<std::string>{"output", "position"}));
  }
}

// An evaluation of a graph quantized beforehand lets the float model's weights go once its session's
// bytes are made: the model keeps its descriptions alone, and the references and the figures are those
// of the model that kept its weights, byte for byte.
TEST(Evaluation, TheFloatReferenceOfAQuantizedGraphLetsTheModelsWeightsGo) {
  const FloatModel kept = load_model(gemm_network());
  FloatModel dropped = load_model(gemm_network());
  const auto evaluation = generate_samples(kept, 4, 1);
  const npu_quantizer::GivenRanges ranges =
      calibrate(kept, npu_quantizer::CalibrationMethod::MinMaxAsym, generate_samples(kept, 4, 0));
  const npu_ir::Graph graph = quantize(kept, ranges);
  const References whole = float_references(kept, evaluation, false);
  const References released = float_references_dropping_weights(dropped, evaluation);
  // The two large weight matrices (32x48 and 24x48 floats) are gone; the small ones stay.
  EXPECT_LE(dropped.proto.encoded_len() + (32 * 48 + 24 * 48) * 4, kept.proto.encoded_len());
  for (const auto& t : dropped.proto.graph->initializer) {
    EXPECT_EQ(t.raw_data.empty() && t.float_data.empty(), t.name == "w1" || t.name == "w2") << t.name;
  }
  EXPECT_EQ(dropped.inputs.size(), kept.inputs.size());
  ASSERT_EQ(whole.values.size(), 4u);
  EXPECT_EQ(released.values, whole.values);
  const MethodResult a = evaluate_graph(kept, graph, ranges, evaluation, whole, "the graph");
  const MethodResult b = evaluate_graph(dropped, graph, ranges, evaluation, released, "the graph");
  ASSERT_EQ(a.failure, "");
  ASSERT_EQ(b.failure, "");
  ASSERT_EQ(a.outputs.size(), 1u);
  ASSERT_EQ(b.outputs.size(), 1u);
  EXPECT_EQ(output_line(b.outputs[0]), output_line(a.outputs[0]));
  EXPECT_EQ(b.warnings, a.warnings);
}

// An operator the host model cannot compute is named with its ONNX node as every node is named: an
// unnamed one by its kind and output, where it read "(ONNX node without a name, ConvTranspose)".
TEST(HostRefusals, TheOperatorIsNamedWithItsNodeAsEveryNodeIs) {
  struct Row {
    const char *name, *node, *op_type, *output;
    const char* text;
  } rows[] = {
      {"y", "up", "ConvTranspose", "y", "operator Conv2dTranspose 'y' from node 'up' (ConvTranspose)"},
      {"y", "", "ConvTranspose", "y", "operator Conv2dTranspose 'y' from a ConvTranspose without a name, writing 'y'"},
      {"y", "", "", "", "operator Conv2dTranspose 'y'"},
      {"", "", "ConvTranspose", "z", "operator Conv2dTranspose (unnamed) from a ConvTranspose without a name, writing 'z'"},
  };
  for (const Row& r : rows) {
    HostRefusal refusal;
    refusal.kind = "Conv2dTranspose";
    refusal.name = r.name;
    refusal.node = r.node;
    refusal.op_type = r.op_type;
    refusal.output = r.output;
    EXPECT_EQ(refusal.operator_text(), r.text);
  }
}

// The quantization that npu_eval and the search share names what it refuses by the ONNX node, on one
// line, as the module's quantize does: an Add whose constant does not broadcast (our verification,
// which printed its operator listing over lines), and a Flatten without a range (which named the
// Reshape it became). Neither runs ONNX Runtime here, which would refuse the Add first.
TEST(Quantization, ARefusalNamesTheOnnxNodeOnOneLine) {
  const ModelProto unfit = model({.nodes = {node("Relu", {"x"}, {"r"}, {}, "relu"), node("Add", {"r", "c"}, {"y"}, {}, "add")},
                                  .inputs = {vi("x", kFloat, {1, 4})},
                                  .outputs = {vi("y", kFloat, {1, 4})},
                                  .initializers = {init_f("c", {1, 3}, {1, 2, 3})},
                                  .value_infos = {vi("r", kFloat, {1, 4})}});
  ModelProto unnamed = unfit;
  unnamed.graph->node[1].name.clear();
  const ModelProto flatten = model({.nodes = {node("Flatten", {"x"}, {"y"}, {attr_i("axis", 1)}, "n1")},
                                    .inputs = {vi("x", kFloat, {1, 4})},
                                    .outputs = {vi("y", kFloat, {1, 4})}});
  npu_quantizer::GivenRanges every;
  for (const char* name : {"x", "r", "c", "y"}) every[npu_ir_common::TensorUid::onnx(name)] = {0.0, 1.0};
  const std::vector<std::tuple<const ModelProto*, const npu_quantizer::GivenRanges*, std::string, std::string>> rows = {
      {&unfit, &every, "operator 'y' at index 1 failed to pass the validity check: ",
       "verification of operator failed: node 'add' (Add) does not fit its inputs 'r' [1, 4] and 'c' [1, 3] and its "
       "output 'y' [1, 4]: make the node's inputs, constant inputs and attributes fit each other"},
      {&unnamed, &every, "operator 'y' at index 1 failed to pass the validity check: ",
       "verification of operator failed: an Add without a name, writing 'y' does not fit its inputs 'r' [1, 4] and 'c' "
       "[1, 3]"},
      {&flatten, nullptr, "not-quantized operator exists: ", "node 'n1' (Flatten) needs a range for tensor '"}};
  for (const auto& [m, ranges, outer, named] : rows) {
    SCOPED_TRACE(outer);
    const FloatModel loaded = load_model(m->encode_to_vec());
    std::string text = npu_utils::testing::kNoError;
    try {
      quantize(loaded, ranges ? *ranges : npu_quantizer::GivenRanges{});
    } catch (const std::exception& e) {
      text = failure_text(e);
    }
    EXPECT_EQ(text.rfind(outer + named, 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("UnlabeledShape"), std::string::npos) << text;
  }
}

// A tensor whose 8-bit range loses: exp(8x) for x in [0, 1) spans [1, 2981], so its codes step by
// about 12 while most values lie below 100; the logarithm and root that read it then lose nearly
// everything their float model computes from the small values. The Sqrt node is named "e", as the
// tensor it reads.
ModelProto exp_log_model() {
  return model({.nodes = {node("Mul", {"x", "k"}, {"s"}, {}, "scale"), node("Exp", {"s"}, {"e"}, {}, "exp"),
                          node("Log", {"e"}, {"y"}, {}, "log"), node("Sqrt", {"e"}, {"z"}, {}, "e")},
                .inputs = {vi("x", kFloat, {1, 64})},
                .outputs = {vi("y", kFloat, {1, 64}), vi("z", kFloat, {1, 64})},
                .initializers = {init_f("k", {1}, {8.0f})}});
}

// The ranking's lines and the search's quote the model's names escaped, as the figure lines do: a
// newline, a quote or a control byte in a tensor or node name neither breaks a line nor ends its
// quotes; a kept set's entries (unquoted) escape the same bytes. Plain names print as they are.
// The model is exp_log_model's Exp and Log, their tensor and nodes named after `name`.
TEST(WhereTheLossArises, NamesInTheRankingAndTheSearchLinesAreEscaped) {
  // A name, as quoted, and as a kept entry.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"e", "e", "e"}, {"a\nb", "a\\nb", "a\\nb"}, {"it's", "it\\'s", "it's"}, {"c\x01", "c\\u{1}", "c\\u{1}"}};
  for (const auto& [name, shown, entry] : rows) {
    SCOPED_TRACE(shown);
    const FloatModel named = load_model(
        model({.nodes = {node("Mul", {"x", "k"}, {"s"}, {}, "scale"), node("Exp", {"s"}, {name}, {}, name + "exp"),
                         node("Log", {name}, {name + "y"}, {}, name + "log")},
               .inputs = {vi("x", kFloat, {1, 64})},
               .outputs = {vi(name + "y", kFloat, {1, 64})},
               .initializers = {init_f("k", {1}, {8.0f})}})
            .encode_to_vec());
    const auto calibration = generate_samples(named, 8, 0);
    const EvaluationSamples evaluation(generate_samples(named, 16, 1));
    const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
    const MethodResult on_npu = evaluate_method(named, method, calibration, evaluation, float_references(named, evaluation, true), true);
    ASSERT_EQ(on_npu.failure, "");
    std::vector<TensorLoss> losses = tensor_losses(on_npu, named);
    ASSERT_TRUE(on_npu.calibrated);
    measure_remedies(losses, named, method, *on_npu.calibrated, evaluation);
    SearchOptions open;
    open.budget = 1e9;  // no bound on time here: a test asserts none
    const KeepFloatSearch found = search_keep_float(named, method, calibration, evaluation, {}, open);
    ASSERT_EQ(found.failure, "");
    const std::vector<std::string> ranking = loss_lines(losses), search = search_lines(found);
    std::string all;
    for (const auto* lines : {&ranking, &search}) {
      for (const std::string& line : *lines) {
        all += line + "\n";
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << line;
      }
    }
    ASSERT_GE(ranking.size(), 2u);
    const std::string y = "'" + shown + "y'";
    EXPECT_TRUE(ranking[1].starts_with("    " + y + " (Log '" + shown + "log'): ")) << ranking[1];
    EXPECT_NE(ranking[1].find(" dB in '" + shown + "' -> "), std::string::npos) << ranking[1];
    EXPECT_NE(ranking[1].find(" on " + y), std::string::npos) << ranking[1];
    // The search's first line names each output's figures; its step keeps the tensor, and says why.
    EXPECT_NE(search[0].find(", from " + y + " "), std::string::npos) << search[0];
    ASSERT_FALSE(found.steps.empty()) << all;
    EXPECT_NE(all.find("  step 1: keep tensor " + entry + " in float (" + y + " adds noise at "), std::string::npos) << all;
    // The kept set's data stays the names themselves, as quantize_keeping_float takes them.
    EXPECT_EQ(found.steps[0].kept, name);
  }
}

// The float session of every tensor, once the last method is evaluated, goes before the remedies
// are measured: they make a session of their own, and each holds the model's weights. Measured
// either way, the remedies are the same.
TEST(WhereTheLossArises, TheLastMethodsFloatSessionGoesBeforeItsRemediesAreMeasured) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const auto evaluation = generate_samples(model, 16, 1);
  const std::size_t before = FloatRunner::alive();
  FloatRunner::reset_most_alive();
  References every = float_references(model, evaluation, true);
  // The session of the declared outputs, which describes them, went before this one was made.
  EXPECT_EQ(FloatRunner::alive(), before + 1);
  EXPECT_EQ(FloatRunner::most_alive(), before + 1);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const MethodResult r = evaluate_method(model, method, calibration, evaluation, every, true);
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.calibrated);
  std::vector<TensorLoss> beside = tensor_losses(r, model);
  std::vector<TensorLoss> alone = beside;
  FloatRunner::reset_most_alive();
  measure_remedies(beside, model, method, *r.calibrated, evaluation);
  EXPECT_EQ(FloatRunner::most_alive(), before + 2);
  const std::vector<std::string> names = every.names;
  release_runner(every, model);
  EXPECT_EQ(FloatRunner::alive(), before);
  EXPECT_EQ(every.names, names);
  FloatRunner::reset_most_alive();
  measure_remedies(alone, model, method, *r.calibrated, evaluation);
  EXPECT_EQ(FloatRunner::most_alive(), before + 1);
  EXPECT_EQ(FloatRunner::alive(), before);
  EXPECT_EQ(loss_lines(alone), loss_lines(beside));
  release_runner(every, model);  // nothing left to release
  EXPECT_EQ(FloatRunner::alive(), before);
}

// npu_eval calibrates each method while no session of the references is alive and makes it again
// for the method's evaluation: the session made again is the first one's (the same names, shapes and
// figures, byte for byte), only the calibrator's session is alive while it calibrates, and a
// calibration's failure is the one evaluate_method keeps.
TEST(WhereTheLossArises, AMethodCalibratedApartIsEvaluatedByTheReferencesSessionMadeAgain) {
  using npu_quantizer::OnnxRuntimeExecutor;
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const auto evaluation = generate_samples(model, 16, 1);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const std::size_t runners = FloatRunner::alive(), sessions = OnnxRuntimeExecutor::sessions_alive();
  References every = float_references(model, evaluation, true);
  const MethodResult beside = evaluate_method(model, method, calibration, evaluation, every, true);
  ASSERT_EQ(beside.failure, "");
  const std::vector<std::string> names = every.names;
  const auto shapes = every.shapes;
  release_runner(every, model);
  EXPECT_EQ(OnnxRuntimeExecutor::sessions_alive(), sessions);
  OnnxRuntimeExecutor::reset_sessions_most_alive();
  const MethodCalibration calibrated = calibrate_method(model, method, calibration);
  ASSERT_EQ(calibrated.failure, "");
  EXPECT_EQ(OnnxRuntimeExecutor::sessions_most_alive(), sessions + 1);  // the calibrator's alone
  restore_runner(every, model);
  EXPECT_EQ(FloatRunner::alive(), runners + 1);
  EXPECT_EQ(OnnxRuntimeExecutor::sessions_alive(), sessions + 1);
  EXPECT_EQ(every.names, names);
  EXPECT_EQ(every.shapes, shapes);
  restore_runner(every, model);  // nothing let go: nothing made
  EXPECT_EQ(FloatRunner::alive(), runners + 1);
  const MethodResult apart = evaluate_calibrated(model, calibrated, evaluation, every, true);
  ASSERT_EQ(apart.failure, "");
  EXPECT_EQ(apart.ranges, beside.ranges);
  ASSERT_EQ(apart.outputs.size(), beside.outputs.size());
  for (std::size_t k = 0; k < apart.outputs.size(); ++k) {
    EXPECT_EQ(output_line(apart.outputs[k]), output_line(beside.outputs[k]));
  }
  ASSERT_EQ(apart.tensors.size(), beside.tensors.size());
  for (std::size_t k = 0; k < apart.tensors.size(); ++k) {
    EXPECT_EQ(tensor_line(apart.tensors[k]), tensor_line(beside.tensors[k]));
  }
  release_runner(every, model);
  EXPECT_EQ(FloatRunner::alive(), runners);
  const std::string failed = evaluate_method(model, method, {}, evaluation, every, false).failure;
  ASSERT_NE(failed, "");
  EXPECT_EQ(evaluate_calibrated(model, calibrate_method(model, method, {}), evaluation, every, false).failure, failed);
  // References whose model let its weights go cannot make their session again.
  FloatModel dropping = load_model(exp_log_model().encode_to_vec());
  References outputs = float_references_dropping_weights(dropping, evaluation);
  outputs.released = true;
  EXPECT_THROW(restore_runner(outputs, dropping), npu::Panic);
}

std::size_t kept_in_float(const MethodResult& r) {
  std::size_t n = 0;
  for (const std::string& line : r.placement) n += line.find(": kept in float as asked") != std::string::npos;
  return n;
}

// The ranking names the tensor whose range loses, with keeping the tensor as its remedy, measured
// (what it gains, applied), and that remedy keeps its writer and both readers on ONNX Runtime and
// lifts both outputs.
// A name that is both a node and a tensor keeps the node, as before tensors could be named.
TEST(WhereTheLossArises, ATensorWhoseRangeLosesIsRankedFirstAndKeepingItInFloatHelps) {
  FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const auto evaluation = generate_samples(model, 16, 1);
  const References every = float_references(model, evaluation, true);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const MethodResult on_npu = evaluate_method(model, method, calibration, evaluation, every, true);
  ASSERT_EQ(on_npu.failure, "");
  const std::vector<TensorLoss> losses = tensor_losses(on_npu, model);
  ASSERT_FALSE(losses.empty());
  for (const std::string& line : loss_lines(losses)) std::printf("%s\n", line.c_str());
  // The logarithm's output loses most, to the grid of what it reads: the remedy keeps that tensor
  // float, and its own range is not what loses.
  const TensorLoss& first = losses.front();
  EXPECT_EQ(first.tensor, "y");
  EXPECT_EQ(first.input, "e");
  EXPECT_EQ(first.remedy, TensorLoss::Remedy::KeepInput);
  EXPECT_EQ(first.keep, "exp,log,e");  // "e" alone would name the Sqrt node
  ASSERT_TRUE(first.range_db.has_value());
  EXPECT_GT(*first.range_db, first.db + 10);
  for (std::size_t k = 1; k < losses.size(); ++k) EXPECT_GE(losses[k].added_db, losses[k - 1].added_db);
  // Unmeasured, a loss names no remedy; measured, the one that gains most, with its gain.
  const std::vector<std::string> unmeasured = loss_lines(losses, 1);
  ASSERT_EQ(unmeasured.size(), 2u);
  EXPECT_NE(unmeasured[1].find("'y' (Log 'log'): "), std::string::npos) << unmeasured[1];
  EXPECT_EQ(unmeasured[1].find("--keep-float"), std::string::npos) << unmeasured[1];
  ASSERT_TRUE(on_npu.calibrated);
  std::vector<TensorLoss> measured = losses;
  measure_remedies(measured, model, method, *on_npu.calibrated, evaluation);
  for (const std::string& line : loss_lines(measured)) std::printf("%s\n", line.c_str());
  ASSERT_EQ(measured.front().failure, "");
  ASSERT_EQ(measured.front().trials.size(), 3u);
  EXPECT_EQ(measured.front().trials[2].form, "input");
  EXPECT_EQ(measured.front().trials[2].keep, "exp,log,e");
  EXPECT_GT(measured.front().trials[2].choosing_gain_db, 10);
  EXPECT_GT(measured.front().trials[2].gain_db, 10);
  // Each form is compared at its place among those measured, its bound widened for it.
  for (std::size_t t = 0; t < 3; ++t) {
    const TensorLoss::Trial& trial = measured.front().trials[t];
    EXPECT_EQ(trial.compared, t + 1);
    if (!std::isnan(trial.choosing_spread_db)) {
      EXPECT_GT(trial.choosing_threshold_db, trial.choosing_spread_db);
    }
  }
  // Chosen on the first of every three samples; the gain to reuse is the other ten's, with its
  // interval and what chose it beside it.
  EXPECT_EQ(measured.front().choosing, 6u);
  EXPECT_EQ(measured.front().held_out, 10u);
  const double spread = measured.front().trials[2].spread_db;
  EXPECT_GT(spread, 0);
  EXPECT_LT(spread, measured.front().trials[2].gain_db);
  const std::vector<std::string> lines = loss_lines(measured, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(": --keep-float exp,log,e gains +" + db_text(measured.front().trials[2].gain_db) +
                          " dB on the 10 evaluation samples that did not choose it (" + interval_text(spread, 10) +
                          "; chosen on the other 6, the first of every three, where it gained +" +
                          db_text(measured.front().trials[2].choosing_gain_db) + " dB) on the lowest output ('" +
                          measured.front().output + "' as given) (keeps what it reads, "
                          "'e', in float; the grid of what it reads loses)"),
            std::string::npos)
      << lines[1];
  const std::optional<std::string> best = low_tensors_line(on_npu, measured, 1000);
  ASSERT_TRUE(best.has_value());
  EXPECT_NE(best->find("--keep-float exp,log,e gains +" + db_text(measured.front().trials[2].gain_db) +
                       " dB on the 10 evaluation samples that did not choose it ("),
            std::string::npos)
      << *best;
  EXPECT_TRUE(best->ends_with("(measured; " + rare_cases_text(10) + ")")) << *best;
  // Below five samples none is chosen: too few to choose on some and measure on others. Of the
  // trials only the graph as given's figures are read then, and it alone is planned and run.
  std::vector<TensorLoss> four = losses;
  const std::size_t planned = HostRunner::made();
  measure_remedies(four, model, method, *on_npu.calibrated,
                   EvaluationSamples(std::vector<Sample>(evaluation.begin(), evaluation.begin() + 4)), 1);
  EXPECT_EQ(HostRunner::made(), planned + 1);
  EXPECT_EQ(four.front().trials.size(), 3u);
  EXPECT_TRUE(four.front().too_few);
  // Nothing advised, which is said: the line no longer ends the figures silently.
  EXPECT_EQ(low_tensors_line(on_npu, four, 1000),
            "4 tensors are below 1000.00 dB; no remedy measured is borne out (see each tensor's line below)");
  EXPECT_NE(loss_lines(four, 1)[1].find(": no remedy named: 4 evaluation samples are too few to choose a remedy on "
                                        "some and measure its gain on others (it needs 5): give more evaluation samples"),
            std::string::npos)
      << loss_lines(four, 1)[1];
  // The Mul that reads the graph input adds next to nothing: no form of it gains, and its line
  // says so, with what each form measured and what can help instead.
  const TensorLoss& scale = measured.back();
  ASSERT_EQ(scale.tensor, "s");
  ASSERT_FALSE(scale.trials.empty());
  for (const TensorLoss::Trial& t : scale.trials) EXPECT_LT(t.choosing_gain_db, kLeastRemedyGainDb) << t.keep;
  const std::string none = loss_lines(measured).back();
  EXPECT_NE(none.find(": keeping it in float gains less than 0.10 dB, or no more than its 95% interval widened for "
                      "the forms compared, "
                      "on the 6 that choose (the first of every three), on the lowest output ('y' as given) (measured "
                      "there: its operator "),
            std::string::npos)
      << none;
  EXPECT_NE(none.find("--methods ALL compares them"), std::string::npos) << none;
  // A trial that fails is said on each measured loss's line, not thrown.
  std::vector<TensorLoss> failed = losses;
  measure_remedies(failed, model, method, *on_npu.calibrated, EvaluationSamples(std::vector<Sample>{Sample{}}), 2);
  EXPECT_NE(failed[0].failure, "");
  EXPECT_TRUE(failed[0].trials.empty());
  EXPECT_FALSE(failed[2].measured);
  EXPECT_NE(loss_lines(failed)[1].find(": its remedies could not be measured: "), std::string::npos) << loss_lines(failed)[1];

  // As a tensor: every node that writes or reads it. "e" names the Sqrt node first, so it is kept
  // alone; a tensor of no node's name, "s", keeps its writer and its reader.
  EXPECT_EQ(npu_ir::checked_keep_float(*model.proto.graph, {"e"}, "--keep-float"), npu_ir::KeepFloat{"e"});
  EXPECT_EQ(npu_ir::keep_float_lines(*model.proto.graph, {"e", "s", "Exp"}),
            (std::vector<std::string>{"node 'e' (Sqrt)",
                                      "tensor 's' (written by node 'scale' (Mul), read by node 'exp' (Exp)): kept float "
                                      "between them, it never crosses as 8 bits",
                                      "op type Exp (1 node)"}));
  // The figures again on the samples that did not choose (the second and third of every three).
  std::vector<Sample> others;
  for (std::size_t k = 0; k < evaluation.size(); ++k) {
    if (k % 3 != 0) others.push_back(evaluation[k]);
  }
  const References outputs = float_references(model, others, false);
  const auto evaluated = [&](const std::vector<std::string>& keep) {
    model.keep_float = npu_ir::checked_keep_float(*model.proto.graph, keep, "--keep-float");
    return evaluate_method(model, method, calibration, others, outputs, false);
  };
  const MethodResult base = evaluated({});
  // The measured remedy, applied, gains what its line says.
  const auto lowest = [](const MethodResult& r) {
    return std::min(r.outputs.at(0).accuracy.sqnr_db(), r.outputs.at(1).accuracy.sqnr_db());
  };
  EXPECT_NEAR(lowest(evaluated({"exp", "log", "e"})) - lowest(base), measured.front().trials[2].gain_db, 1e-9);
  const MethodResult node_e = evaluated({"e"});
  EXPECT_EQ(kept_in_float(node_e), 1u);
  EXPECT_EQ(node_e.host_operators, 1u);
  EXPECT_EQ(error_of([&] { npu_ir::checked_keep_float(*model.proto.graph, {"t"}, "keep_float"); }),
            "keep_float names 't', which is neither a node name, an op type nor a tensor of the model: give node "
            "names or op types it has (Exp, Log, Mul, Sqrt), or names of its tensors");
  // The tensor "e" through its writer and readers (by their own names, which the import keeps).
  const MethodResult tensor_e = evaluated({"exp", "log"});
  model.keep_float = npu_ir::checked_keep_float(*model.proto.graph, {"s"}, "--keep-float");
  EXPECT_EQ(model.keep_float.size(), 2u);
  const MethodResult tensor_s = evaluate_method(model, method, calibration, others, outputs, false);
  EXPECT_EQ(tensor_s.host_operators, 2u);
  // A tensor that names no node: its writer and both readers go to ONNX Runtime together.
  FloatModel renamed = load_model(model.proto.encode_to_vec());
  for (npu_onnx::NodeProto& n : renamed.proto.graph->node) n.name.clear();
  renamed.keep_float = npu_ir::checked_keep_float(*renamed.proto.graph, {"e"}, "--keep-float");
  EXPECT_EQ(renamed.keep_float.size(), 3u);
  const MethodResult unnamed = evaluate_method(renamed, method, calibration, others, outputs, false);
  ASSERT_EQ(unnamed.failure, "");
  EXPECT_EQ(unnamed.host_operators, 3u);
  EXPECT_EQ(kept_in_float(unnamed), 3u);  // Exp, Log and Sqrt, one placement line each
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(base.outputs[k].name);
    EXPECT_GT(unnamed.outputs[k].accuracy.sqnr_db(), base.outputs[k].accuracy.sqnr_db() + 10);
  }
  (void)tensor_e;
}

// A remedy whose kept set hands the NPU side a NaN (a Div kept in float reading the code of a
// small value as 0, and the NPU's Sigmoid reading the 0 / 0) is left out with its reason: it
// failed every listed tensor's remedies, the forms that measure well among them.
// Two losses whose figures hide where they arise, each with the remedy that mends it named and
// measured: the scores of an attention mask's Add lose on a grid that the mask's -10000 sets (its
// figure, dominated by the mask, reads high, so the lowest figure the loss reads is another
// tensor's), and a Concat quantizes a narrow input on the grid of a wide one it joins.
TEST(WhereTheLossArises, ARemedyIsNamedWhereAFigureHidesTheLoss) {
  std::vector<float> mask(16, 0.0f);
  for (std::size_t k = 12; k < 16; ++k) mask[k] = -10000.0f;
  struct Case {
    std::string name;
    ModelProto proto;
    std::string tensor, form, keep;
    std::string text;  // in the line of the chosen remedy
  };
  const std::vector<Case> cases = {
      {"mask Add before Softmax",
       model({.nodes = {node("Mul", {"x", "k"}, {"s"}, {}, "scale"), node("Add", {"s", "mask"}, {"a"}, {}, "mask_add"),
                        node("Softmax", {"a"}, {"p"}, {attr_i("axis", -1)}, "softmax"),
                        node("Mul", {"w", "k"}, {"v"}, {}, "value"), node("MatMul", {"p", "v"}, {"y"}, {}, "attend"),
                        node("Mul", {"y", "k"}, {"o"}, {}, "out")},
              .inputs = {vi("x", kFloat, {1, 2, 16, 16}), vi("w", kFloat, {1, 2, 16, 8})},
              .outputs = {vi("o", kFloat, {1, 2, 16, 8})},
              .initializers = {init_f("k", {1}, {4.0f}), init_f("mask", {1, 1, 1, 16}, mask)}}),
       "y", "input", "a", "(keeps what it reads, 'a', in float)"},
      {"Concat of a wide and a narrow range",
       model({.nodes = {node("Mul", {"x", "wide_k"}, {"wide"}, {}, "wide"),
                        node("Mul", {"x", "narrow_k"}, {"narrow"}, {}, "narrow"),
                        node("Concat", {"wide", "narrow"}, {"c"}, {attr_i("axis", 1)}, "join"),
                        node("Reshape", {"c", "shape"}, {"o"}, {}, "shape")},
              .inputs = {vi("x", kFloat, {1, 16})},
              .outputs = {vi("o", kFloat, {1, 2, 16})},
              .initializers = {init_f("wide_k", {1}, {60.0f}), init_f("narrow_k", {1}, {0.6f}),
                               init_i64("shape", {3}, {1, 2, 16})}}),
       "narrow", "shared", "join,shape",
       "(keeps 'join', which quantizes what it joins on one grid, in float, with what carries that grid on; its "
       "8-bit range is the one 'join' shares across what it joins)"},
  };
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatModel m = load_model(c.proto.encode_to_vec());
    const auto calibration = generate_samples(m, 8, 0);
    const auto samples = generate_samples(m, 16, 1);
    const EvaluationSamples evaluation(samples);
    const References every = float_references(m, evaluation, true);
    const MethodResult on_npu = evaluate_method(m, method, calibration, evaluation, every, true);
    ASSERT_EQ(on_npu.failure, "");
    ASSERT_TRUE(on_npu.calibrated);
    std::vector<TensorLoss> losses = tensor_losses(on_npu, m);
    measure_remedies(losses, m, method, *on_npu.calibrated, evaluation, losses.size());
    const std::vector<std::string> lines = loss_lines(losses, losses.size());
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    const auto loss = std::find_if(losses.begin(), losses.end(), [&](const TensorLoss& l) { return l.tensor == c.tensor; });
    ASSERT_NE(loss, losses.end());
    ASSERT_EQ(loss->failure, "");
    // The chosen remedy: the form that gains most on the choosing samples among those borne out.
    const TensorLoss::Trial* best = nullptr;
    for (const TensorLoss::Trial& t : loss->trials) {
      if (t.choosing_gain_db >= kLeastRemedyGainDb && (best == nullptr || t.choosing_gain_db > best->choosing_gain_db)) {
        best = &t;
      }
    }
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->form, c.form);
    EXPECT_EQ(best->keep, c.keep);
    EXPECT_GT(best->gain_db, 1.0);
    const std::string line = lines.at(1 + static_cast<std::size_t>(loss - losses.begin()));
    EXPECT_NE(line.find(": --keep-float " + c.keep + " gains +" + db_text(best->gain_db) + " dB on the 10 evaluation"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    // The gain it prints is what keeping it gives on the samples that did not choose it.
    std::vector<Sample> others;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      if (k % 3 != 0) others.push_back(samples[k]);
    }
    const References outputs = float_references(m, others, false);
    const double before = evaluate_method(m, method, calibration, others, outputs, false).outputs.at(0).accuracy.sqnr_db();
    m.keep_float = npu_ir::checked_keep_float(*m.proto.graph, split_entries(c.keep), "--keep-float");
    const double after = evaluate_method(m, method, calibration, others, outputs, false).outputs.at(0).accuracy.sqnr_db();
    EXPECT_NEAR(after - before, best->gain_db, 1e-9);
  }
}

TEST(WhereTheLossArises, ARemedyThatHandsTheNpuSideANanIsLeftOut) {
  FloatModel m = load_model(model({.nodes = {node("Tanh", {"x"}, {"t"}, {}, "tanh"), node("Div", {"t", "t"}, {"u"}, {}, "div"),
                                             node("Sigmoid", {"u"}, {"y"}, {}, "sig")},
                                   .inputs = {vi("x", kFloat, {2, 4})},
                                   .outputs = {vi("y", kFloat, {2, 4})}})
                                 .encode_to_vec());
  const auto sample = [](std::size_t k) {
    std::vector<float> x(8);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7 + k * 3) % 11) / 4 + 0.5f;
    x[k % 8] = 1e-4f;  // its Tanh below the step of the Tanh's codes: 0's
    return Sample{Buffer::from_slice(std::span<const float>(x))};
  };
  std::vector<Sample> calibration, evaluation;
  for (std::size_t k = 0; k < 6; ++k) calibration.push_back(sample(k));
  for (std::size_t k = 0; k < 12; ++k) evaluation.push_back(sample(k));
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const References every = float_references(m, EvaluationSamples(evaluation), true);
  const MethodResult on_npu = evaluate_method(m, method, calibration, EvaluationSamples(evaluation), every, true);
  ASSERT_EQ(on_npu.failure, "");
  std::vector<TensorLoss> losses = tensor_losses(on_npu, m);
  measure_remedies(losses, m, method, *on_npu.calibrated, EvaluationSamples(evaluation), losses.size());
  for (const std::string& line : loss_lines(losses)) std::printf("%s\n", line.c_str());
  const auto u = std::find_if(losses.begin(), losses.end(), [](const TensorLoss& l) { return l.tensor == "u"; });
  ASSERT_NE(u, losses.end());
  ASSERT_EQ(u->failure, "");
  std::size_t left = 0, measured = 0;
  for (const TensorLoss::Trial& t : u->trials) {
    if (t.left_out.empty()) {
      ++measured;
      continue;
    }
    ++left;
    EXPECT_EQ(t.keep, "div");
    EXPECT_TRUE(std::isnan(t.choosing_gain_db) && std::isnan(t.gain_db));
    EXPECT_TRUE(t.left_out.starts_with("what it keeps in float hands the NPU side a NaN: node 'div' (Div), left to "
                                       "ONNX Runtime, makes NaN "))
        << t.left_out;
  }
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(measured, 2u);
  const std::string line = loss_lines(losses, losses.size()).at(1 + std::size_t(u - losses.begin()));
  // The form measured well is the remedy named.
  EXPECT_NE(line.find("'u' (Div 'div'): "), std::string::npos) << line;
  EXPECT_NE(line.find(": --keep-float t gains "), std::string::npos) << line;
}

// The search keeps what gains, stops at the target, at the least gain, and says why; the
// entries it names, given again, give its figures.
// A MaxPool that reads its input's type and is requantized to its output's range (its input has
// another reader) gives two compared tensors of one ONNX name: the ranking takes them as one loss
// (it listed such a tensor twice, the requantized one as reading "graph inputs and weights" and
// losing 18 dB to a range of 54 dB that its values never pass alone), with the figure its readers
// get and the coarsest grid of the chain.
TEST(WhereTheLossArises, AnOnnxTensorOfSeveralQuantizedOnesIsOneLoss) {
  {
    const block_models::Entry& entry = block_models::entry("unet_step");
    const FloatModel model = entry.load();
    const auto evaluation = entry.samples(model, 5, 1);
    const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                           entry.samples(model, 8, 0), evaluation,
                                           float_references(model, evaluation, true), true);
    ASSERT_EQ(r.failure, "");
    std::vector<const TensorFigure*> chain;
    for (const TensorFigure& t : r.tensors) {
      if (t.source == "p") chain.push_back(&t);
    }
    ASSERT_EQ(chain.size(), 2u);  // the MaxPool's, then its Requantize
    const std::vector<TensorLoss> losses = tensor_losses(r, model);
    const auto p = std::find_if(losses.begin(), losses.end(), [](const TensorLoss& l) { return l.tensor == "p"; });
    ASSERT_NE(p, losses.end());
    EXPECT_EQ(std::count_if(losses.begin(), losses.end(), [](const TensorLoss& l) { return l.tensor == "p"; }), 1);
    EXPECT_EQ(p->db, chain[1]->accuracy.sqnr_db());
    ASSERT_TRUE(p->range_db.has_value());
    EXPECT_EQ(*p->range_db, std::min(chain[0]->range.sqnr_db(), chain[1]->range.sqnr_db()));
  }
  // A Softmax writes its output's own type: one compared tensor, one loss.
  const block_models::Entry& entry = block_models::entry("one_softmax");
  const FloatModel model = entry.load();
  const auto evaluation = generate_samples(model, 5, 1);
  const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                         generate_samples(model, 8, 0), evaluation,
                                         float_references(model, evaluation, true), true);
  ASSERT_EQ(r.failure, "");
  std::vector<const TensorFigure*> chain;
  for (const TensorFigure& t : r.tensors) {
    if (t.source == "y") chain.push_back(&t);
  }
  ASSERT_EQ(chain.size(), 1u);
  const std::vector<TensorLoss> losses = tensor_losses(r, model);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].tensor, "y");
  EXPECT_EQ(losses[0].db, chain[0]->accuracy.sqnr_db());
  ASSERT_TRUE(losses[0].range_db.has_value());
  EXPECT_EQ(losses[0].loss_db, *losses[0].range_db - losses[0].db);
  // Keeping its one Softmax in float leaves nothing on the NPU: the float model, whose +inf dB is no
  // remedy (the search takes no such set either); it was named as one.
  std::vector<TensorLoss> measured = losses;
  ASSERT_TRUE(r.calibrated);
  measure_remedies(measured, model, npu_quantizer::CalibrationMethod::MinMaxAsym, *r.calibrated,
                   EvaluationSamples(evaluation));
  ASSERT_EQ(measured[0].failure, "");
  ASSERT_FALSE(measured[0].trials.empty());
  for (const TensorLoss::Trial& t : measured[0].trials) EXPECT_TRUE(t.leaves_nothing) << t.keep;
  const std::string line = loss_lines(measured).at(1);
  EXPECT_NE(line.find(", or leaves no operator on the NPU, on the 2 that choose"), std::string::npos) << line;
  EXPECT_NE(line.find("its operator leaves no operator on the NPU (the float model) (--keep-float y_node)"),
            std::string::npos)
      << line;
  EXPECT_EQ(low_tensors_line(r, measured, 1000),
            "1 tensor is below 1000.00 dB; no remedy measured is borne out (see each tensor's line below)");
  // The search, whose one candidate is that float model, says it has none to try (it said that no
  // candidate gains 0.10 dB, as if a remedy had gained too little).
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                                  generate_samples(model, 8, 0),
                                                  EvaluationSamples(generate_samples(model, 16, 1)), {}, open);
  ASSERT_EQ(found.failure, "");
  EXPECT_TRUE(found.steps.empty());
  EXPECT_EQ(found.stopped, "no candidate to try: the one found, operator y_node, leaves no operator on the NPU (the "
                           "float model), which is no remedy");
  // One of each is said so: it said "at least 1 trials: the 1 candidate(s)" and "after 1 trial(s)".
  EXPECT_TRUE(found.estimate.starts_with("MIN_MAX_ASYM: the search takes 1 trial: the one candidate, about "))
      << found.estimate;
  EXPECT_TRUE(found.estimate.ends_with(" from here (as the baseline's trial took), then a host timing where it gains"))
      << found.estimate;
  const std::vector<std::string> lines = search_lines(found);
  EXPECT_NE(lines.at(0).find(", from 'y' "), std::string::npos) << lines.at(0);
  EXPECT_NE(lines.at(0).find("; 0 host operators, 0 crossings, host time "), std::string::npos) << lines.at(0);
  EXPECT_TRUE(lines.at(1).starts_with("  stopped after 1 trial: no candidate to try: ")) << lines.at(1);
}

// A body's own value named like an outer tensor (a branch's node output, a Loop's carried value)
// is no read of that tensor: the ranking's input for the node that holds the body is what the body
// reads from outside, 'b' at 30 dB. It took the outer 'a' at 10 dB, which the body never reads.
TEST(WhereTheLossArises, ABodysOwnValueNamedLikeAnOuterTensorIsNoInputOfItsNode) {
  const auto holding = [](std::vector<std::pair<std::string, GraphProto>> bodies) {
    std::vector<AttributeProto> attrs;
    for (auto& [name, g] : bodies) {
      AttributeProto& a = attrs.emplace_back();
      a.name = name;
      a.type = AttributeType::Graph;
      a.g = std::move(g);
    }
    return attrs;
  };
  GraphProto then_branch, else_branch, body;
  then_branch.name = "then";
  then_branch.node = {node("Neg", {"b"}, {"a"}), node("Relu", {"a"}, {"t"})};
  then_branch.output = {vi("t", kFloat, {1, 4})};
  else_branch.name = "else";
  else_branch.node = {node("Identity", {"b"}, {"e"})};
  else_branch.output = {vi("e", kFloat, {1, 4})};
  body.name = "body";
  body.input = {vi("i", kInt64, {}), vi("go", kBool, {}), vi("a", kFloat, {1, 4})};
  body.node = {node("Identity", {"go"}, {"go_on"}), node("Add", {"a", "b"}, {"a_next"})};
  body.output = {vi("go_on", kBool, {}), vi("a_next", kFloat, {1, 4})};
  const std::vector<std::pair<const char*, NodeProto>> cases = {
      {"If", node("If", {"c"}, {"y"}, holding({{"then_branch", then_branch}, {"else_branch", else_branch}}), "holder")},
      {"Loop", node("Loop", {"n", "", "x"}, {"y"}, holding({{"body", body}}), "holder")},
  };
  const auto figure = [](const char* name, double db) {
    TensorFigure t;
    t.source = name;
    const std::vector<double> reference(4, 1.0), measured(4, 1.0 + std::sqrt(std::pow(10.0, -db / 10.0)));
    t.accuracy.add(reference, measured);
    return t;
  };
  MethodResult r;
  r.tensors = {figure("a", 10), figure("b", 30), figure("y", 5)};
  for (const auto& [kind, holder] : cases) {
    FloatModel m;
    m.proto = model({.nodes = {node("Relu", {"x"}, {"a"}, {}, "relu"), node("Sigmoid", {"x"}, {"b"}, {}, "sigmoid"),
                               holder},
                     .inputs = {vi("x", kFloat, {1, 4}), vi("c", kBool, {})},
                     .outputs = {vi("a", kFloat, {1, 4}), vi("y", kFloat, {1, 4})},
                     .initializers = {init_i64("n", {}, {2})},
                     .opset = 15});
    const std::vector<TensorLoss> losses = tensor_losses(r, m);
    const auto y = std::find_if(losses.begin(), losses.end(), [](const TensorLoss& l) { return l.tensor == "y"; });
    ASSERT_NE(y, losses.end()) << kind;
    EXPECT_EQ(y->input, "b") << kind;
    ASSERT_TRUE(y->input_db.has_value()) << kind;
    EXPECT_NEAR(*y->input_db, 30.0, 1e-9) << kind;
    EXPECT_NEAR(y->loss_db, 25.0, 1e-9) << kind;
  }
}

// A calibration that fails fails alike when run again: the search of a method whose calibration
// failed takes that failure, with the text its own calibration gave, and calibrates nothing (it ran
// every calibration sample through ONNX Runtime again to fail alike). Here the search is given
// samples that calibrate: its failure is still the one given.
TEST(WhereTheLossArises, TheSearchTakesTheFailureOfTheMethodsCalibrationWithoutCalibratingAgain) {
  const FloatModel m = load_model(
      model({.nodes = {node("Gather", {"table", "idx"}, {"row"}, {attr_i("axis", 0)}, "gather"),
                       node("Mul", {"x", "row"}, {"y"}, {}, "mul")},
             .inputs = {vi("x", kFloat, {1, 4}), vi("idx", kInt64, {1})},
             .outputs = {vi("y", kFloat, {1, 4})},
             .initializers = {init_f("table", {4, 4}, std::vector<float>(16, 0.5f))}})
          .encode_to_vec());
  const auto samples = [](std::int64_t index, std::size_t n) {
    std::vector<Sample> made;
    for (std::size_t k = 0; k < n; ++k) {
      const std::vector<float> x{0.1f * float(k), 0.2f, 0.3f, 0.4f};
      const std::vector<std::int64_t> idx{index};
      made.push_back(Sample{Buffer::from_slice(std::span<const float>(x)),
                            Buffer::from_slice(std::span<const std::int64_t>(idx))});
    }
    return made;
  };
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const std::vector<Sample> out_of_table = samples(7, 4), in_table = samples(1, 4);
  const MethodCalibration failed = calibrate_method(m, method, out_of_table);
  ASSERT_NE(failed.failure, "");
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(calibrate_method(m, method, in_table).failure.empty());
  SearchOptions open;
  open.budget = 1e9;
  const EvaluationSamples evaluation(samples(2, 8));
  const KeepFloatSearch calibrating = search_keep_float(m, method, out_of_table, evaluation, {}, open);
  const KeepFloatSearch taken = search_keep_float(m, method, in_table, evaluation, {}, open, nullptr, failed.error);
  EXPECT_NE(calibrating.failure.find("idx=7"), std::string::npos) << calibrating.failure;
  EXPECT_EQ(taken.failure, calibrating.failure);
  EXPECT_EQ(search_lines(taken), search_lines(calibrating));
}

// A kept set quantized again takes what its first quantization found it leaves on ONNX Runtime for
// want of a range ('l', all -inf, has none: its writer and reader stay float), rather than import
// and quantize it once more only to find that: the same graph and placement, one finding per set.
TEST(WhereTheLossArises, WhatAKeptSetLeavesFloatForWantOfARangeIsFoundOncePerSet) {
  const FloatModel m = load_model(
      model({.nodes = {node("Mul", {"x", "k"}, {"s"}, {}, "scale"), node("Exp", {"s"}, {"e"}, {}, "exp"),
                       node("Sub", {"x", "x"}, {"z"}, {}, "zero"), node("Log", {"z"}, {"l"}, {}, "log"),
                       node("Max", {"l", "e"}, {"n"}, {}, "max"), node("Sigmoid", {"n"}, {"y"}, {}, "sigmoid")},
             .inputs = {vi("x", kFloat, {1, 16})},
             .outputs = {vi("y", kFloat, {1, 16})},
             .initializers = {init_f("k", {1}, {3.0f})}})
          .encode_to_vec());
  const npu_quantizer::GivenRanges ranges =
      calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, generate_samples(m, 4, 0));
  UnrangedKeeps known;
  // Nothing asked; the Sigmoid asked; the two that 'l' keeps float asked already.
  const std::vector<npu_ir::KeepFloat> sets = {{}, {"sigmoid"}, {"log", "max"}};
  for (std::size_t k = 0; k < sets.size(); ++k) {
    std::vector<std::string> alone_placement;
    const npu_ir::Graph alone = quantize_counted(m, ranges, &alone_placement, nullptr, &sets[k]);
    for (int again = 0; again < 2; ++again) {
      std::vector<std::string> placement;
      const npu_ir::Graph graph = quantize_counted(m, ranges, &placement, nullptr, &sets[k], nullptr, &known);
      EXPECT_EQ(known.found(), k + 1) << k;
      EXPECT_EQ(npu_ir::QuorviaIr::graph_bytes(graph), npu_ir::QuorviaIr::graph_bytes(alone)) << k;
      EXPECT_EQ(placement, alone_placement) << k;
    }
    // The reason the Log stays float, said in each placement.
    const auto said = std::find_if(alone_placement.begin(), alone_placement.end(), [](const std::string& line) {
      return line.find("Log 1: it reads or writes a float tensor without a range") != std::string::npos;
    });
    EXPECT_EQ(said != alone_placement.end(), k < 2) << testing::PrintToString(alone_placement);
  }
}

// A remedy is chosen by the rule of the search's steps: beyond its interval widened for its place
// among the forms compared, not the plain interval, so that measuring many lets no chance through.
TEST(WhereTheLossArises, ARemedyIsChosenBeyondItsIntervalWidenedForTheFormsCompared) {
  TensorLoss l;
  l.tensor = "y", l.op_type = "Log", l.db = 20, l.added_db = 20, l.output = "y";
  l.measured = true, l.choosing = 6, l.held_out = 10;
  const auto trial = [](double threshold) {
    TensorLoss::Trial t{"operator", "log", 2.0, 0.5, 1.0, 0.8};
    t.choosing_threshold_db = threshold, t.compared = 3;
    return t;
  };
  struct Case {
    double threshold;
    bool chosen;
  };
  for (const Case& c : {Case{0.9, true}, Case{1.2, false}, Case{std::nan(""), false}}) {
    SCOPED_TRACE(c.threshold);
    l.trials = {trial(c.threshold)};
    const std::string line = loss_lines({l}, 1).at(1);
    EXPECT_EQ(line.find(": --keep-float log gains +2.00 dB on the 10") != std::string::npos, c.chosen) << line;
    if (!c.chosen) {
      EXPECT_NE(line.find("(measured there: its operator +1.00 dB (95% interval +/-0.80 dB" +
                          std::string(std::isnan(c.threshold) ? ")" : ", widened to 1.20 dB for the 3 forms compared)")),
                std::string::npos)
          << line;
    }
  }
}

TEST(WhereTheLossArises, TheSearchKeepsTheBestGainUntilATargetOrNoCandidateGains) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const EvaluationSamples evaluation(generate_samples(model, 16, 1));
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, method, calibration, evaluation, {}, open);
  for (const std::string& line : search_lines(found)) std::printf("%s\n", line.c_str());
  ASSERT_EQ(found.failure, "");
  ASSERT_FALSE(found.steps.empty());
  EXPECT_EQ(found.stopped, "no candidate gains 0.10 dB");
  // The baseline's host time is timed as each step's is, by each sample's least run over at least
  // four interleaved rounds, and its header line says so.
  EXPECT_GE(found.baseline_rounds, 4u);
  EXPECT_NE(search_lines(found)[0].find(" per sample (each sample's least run over " +
                                        std::to_string(found.baseline_rounds) + " rounds, as each step is timed); "),
            std::string::npos)
      << search_lines(found)[0];
  // One evaluation sample leaves none to check on: the header gives the choosing figures alone
  // (it gave each output's checking figure as "nan").
  const KeepFloatSearch alone =
      search_keep_float(model, method, calibration, EvaluationSamples(generate_samples(model, 1, 1)), {}, open);
  ASSERT_EQ(alone.checking, 0u);
  const std::string header = search_lines(alone).at(0);
  EXPECT_NE(header.find(" figures of the choosing samples, from '" + alone.output_names[0] + "' " +
                        db_text(alone.baseline.output_db[0]) + " dB, '"),
            std::string::npos)
      << header;
  EXPECT_EQ(header.find("nan"), std::string::npos) << header;
  double before = std::min(found.baseline.output_db[0], found.baseline.output_db[1]);
  for (const SearchStep& step : found.steps) {
    const double after = std::min(step.output_db[0], step.output_db[1]);
    EXPECT_GE(step.gain_db, 0.1);
    EXPECT_NEAR(after - before, step.gain_db, 1e-9);
    before = after;
  }
  EXPECT_GT(before, std::min(found.baseline.output_db[0], found.baseline.output_db[1]) + 10);
  // The first step keeps what 'y' reads, 'e', in float for it: its reason names both.
  EXPECT_EQ(found.steps[0].kept, "exp,log,e");
  EXPECT_TRUE(found.steps[0].why.starts_with("'y' adds noise at ")) << found.steps[0].why;
  EXPECT_TRUE(found.steps[0].why.ends_with(" dB; what it reads, 'e', kept float")) << found.steps[0].why;
  ASSERT_TRUE(keep_float_option(found.keep).has_value());
  // 5 confirming samples are few: the set to reuse says so, with the counts (the 5 that confirm
  // apart from the 11 that chose, once counted among them).
  EXPECT_EQ(search_lines(found).back(), "  to reuse: " + *keep_float_option(found.keep) +
                                            " (chosen on 11 evaluation samples and confirmed on 5, too few to be sure it "
                                            "holds on others: measure it on more)");
  // Reaching the target at once: no step.
  SearchOptions reached = open;
  reached.target_db = -100;
  const KeepFloatSearch none = search_keep_float(model, method, calibration, evaluation, {}, reached);
  EXPECT_TRUE(none.steps.empty());
  EXPECT_EQ(none.stopped, "every output reaches -100.00 dB");
  EXPECT_EQ(keep_float_option(none.keep), std::nullopt);
  // Names are written as npu_eval reads them back: their commas escaped, the whole one shell word.
  EXPECT_EQ(keep_float_option({"conv,1", "sig moid"}), "--keep-float 'conv\\,1,sig moid'");
  // A target just past the first step's figure takes more than one step, or stops short of it.
  SearchOptions target = open;
  target.target_db = std::min(found.steps[0].output_db[0], found.steps[0].output_db[1]);
  const KeepFloatSearch one = search_keep_float(model, method, calibration, evaluation, {}, target);
  ASSERT_EQ(one.steps.size(), 1u);
  EXPECT_EQ(one.steps[0].kept, found.steps[0].kept);
  // A least gain no candidate reaches; what is given stays kept.
  SearchOptions greedy = open;
  greedy.least_gain_db = 1000;
  const KeepFloatSearch given = search_keep_float(model, method, calibration, evaluation, {"Sqrt"}, greedy);
  EXPECT_TRUE(given.steps.empty());
  EXPECT_EQ(given.stopped, "no candidate gains 1000.00 dB");
  EXPECT_EQ(given.keep, std::vector<std::string>{"Sqrt"});
  EXPECT_EQ(given.baseline.host_operators, 1u);
  // A lookup node already on ONNX Runtime computes in float: trying it would measure the baseline again.
  EXPECT_NE(std::find(found.candidates.begin(), found.candidates.end(), "operator e"), found.candidates.end());
  EXPECT_EQ(std::find(given.candidates.begin(), given.candidates.end(), "operator e"), given.candidates.end());
  EXPECT_NE(std::find(given.candidates.begin(), given.candidates.end(), "operator exp"), given.candidates.end());
  // A time limit past before the candidates are measured: none is, and the search ends on time
  // with the set found so far; the expected trials and time came first, once, and are not printed
  // again with the lines.
  SearchOptions limited = open;
  limited.time_limit_seconds = 1e-9;
  std::vector<std::string> estimates;
  limited.on_estimate = [&](const std::string& e) { estimates.push_back(e); };
  const KeepFloatSearch timed = search_keep_float(model, method, calibration, evaluation, {"Sqrt"}, limited);
  ASSERT_EQ(timed.failure, "");
  EXPECT_TRUE(timed.timed_out);
  EXPECT_EQ(timed.trials, 0u);
  EXPECT_TRUE(timed.steps.empty());
  EXPECT_EQ(timed.keep, std::vector<std::string>{"Sqrt"});
  EXPECT_TRUE(timed.stopped.starts_with("on time, at the time limit of ")) << timed.stopped;
  EXPECT_TRUE(timed.stopped.ends_with(" s, with the set found so far")) << timed.stopped;
  ASSERT_EQ(estimates, std::vector<std::string>{timed.estimate});
  EXPECT_EQ(timed.candidates.size(), given.candidates.size());
  EXPECT_TRUE(timed.estimate.starts_with("MIN_MAX_ASYM: the search takes at least " +
                                         std::to_string(timed.candidates.size()) + " trials: the " +
                                         std::to_string(timed.candidates.size()) + " candidates first, about "))
      << timed.estimate;
  EXPECT_TRUE(timed.estimate.ends_with(" ends it sooner, with the set found so far")) << timed.estimate;
  const std::vector<std::string> timed_lines = search_lines(timed);
  EXPECT_EQ(std::find(timed_lines.begin(), timed_lines.end(), timed.estimate), timed_lines.end());
  EXPECT_EQ(timed_lines.back(), "  to reuse: --keep-float Sqrt");
  EXPECT_FALSE(found.timed_out);
}

// The search's host time is that of one worker, however many the pool gives the caller: a run
// spread over the free cores would make the kept set the budget lets through depend on them.
TEST(WhereTheLossArises, TheSearchTimesItsPassesOnOneWorker) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const EvaluationSamples evaluation(generate_samples(model, 2, 1));
  const TimedGraph timed(model, calibrate(model, method, generate_samples(model, 2, 0)), {});
  std::vector<std::size_t> seen;
  npu_utils::parallel::with_workers(4, [&] {
    timed.pass(evaluation, {0, 1}, [&](const npu_ir::Graph&) { seen.push_back(npu_utils::parallel::worker_count()); });
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1}));
}

// A stop asked for (Ctrl-C) ends every engine call with Interrupted, never a method's or a
// search's failure text; a host run stops at its next operator; once taken back, calls run whole.
TEST(Interruption, AStopEndsTheEngineCallsWithInterruptedAndTakenBackTheyRunWhole) {
  struct TakeBack {
    ~TakeBack() { clear_interrupt(); }
  } take_back;
  const FloatModel model = load_model(gemm_network());
  const auto calibration = generate_samples(model, 2, 0);
  const EvaluationSamples evaluation(generate_samples(model, 4, 1));
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const References refs = float_references(model, evaluation, false);
  request_interrupt();
  EXPECT_THROW(evaluate_method(model, method, calibration, evaluation, refs, false), Interrupted);
  EXPECT_THROW(search_keep_float(model, method, calibration, evaluation, {}, SearchOptions{}), Interrupted);
  EXPECT_THROW(float_references(model, evaluation, false), Interrupted);
  EXPECT_THROW(EvaluationSamples::generated(model, 4, 1), Interrupted);
  clear_interrupt();
  const npu_ir::Graph graph = quantize(model, calibrate(model, method, calibration));
  const HostRunner host(graph, model, HostRunner::Kept::outputs_and());
  // Asks for the stop once the first operator is computed.
  struct StopAtFirst final : npu_executor_common::calculate::graph::Observer {
    std::size_t computed_count = 0;
    void computed(npu_ir::OperatorIndex, const npu_ir::Graph&, double) override {
      if (computed_count++ == 0) request_interrupt();
    }
  } stop;
  evaluation.with(0, [&](const Sample& sample) {
    EXPECT_THROW(host.run(sample, &stop, [](const npu_ir::Graph&) { FAIL() << "the run went on"; }), Interrupted);
    EXPECT_EQ(stop.computed_count, 1u);
    clear_interrupt();
    stop.computed_count = 1;  // no second request
    bool used = false;
    host.run(sample, &stop, [&](const npu_ir::Graph&) { used = true; });
    EXPECT_TRUE(used);
    EXPECT_GT(stop.computed_count, 2u);
  });
  EXPECT_EQ(evaluate_method(model, method, calibration, evaluation, refs, false).failure, "");
}

// A bool mask is generated as 0 and 1, both ways taken, beside a float input's values in [0, 1):
// all true (what the integers in [1, 8) would make of it) would leave one branch of a Where
// uncalibrated.
TEST(Samples, ABoolInputIsGeneratedAsZerosAndOnes) {
  const FloatModel m = load_model(model({.nodes = {node("Where", {"mask", "x", "zero"}, {"y"})},
                                         .inputs = {vi("mask", kBool, {1, 64}), vi("x", kFloat, {1, 64})},
                                         .outputs = {vi("y", kFloat, {1, 64})},
                                         .initializers = {init_f("zero", {}, {0.0f})}})
                                      .encode_to_vec());
  ASSERT_EQ(m.inputs.at(0).type, npu_quantizer::ArrayType::Bool);
  const auto samples = generate_samples(m, 2, 0);
  std::set<std::uint8_t> seen;
  for (const Sample& s : samples) {
    ASSERT_EQ(s.at(0).as_bytes().size(), 64u);
    for (std::uint8_t b : s[0].as_bytes()) seen.insert(b);
  }
  EXPECT_EQ(seen, (std::set<std::uint8_t>{0, 1}));
}

// The generated integers' hint names an integer input where it sets a shape, sizes, axes or a count
// (ReduceSum's axes and Pad's axes were missing), and not where its values are only counted.
TEST(Samples, TheGeneratedIntegersHintNamesTheInputsThatSetDims) {
  struct Case {
    const char* what;
    NodeProto node;
    std::int64_t opset;
    const char* names;  // the hint's words, or nullptr for no hint
  };
  const Case cases[] = {
      {"Reshape's shape", node("Reshape", {"x", "a"}, {"y"}), 13, "shape, sizes or axes input 'a'"},
      {"ReduceSum's axes", node("ReduceSum", {"x", "a"}, {"y"}), 13, "shape, sizes or axes input 'a'"},
      {"Pad's axes", node("Pad", {"x", "p", "", "a"}, {"y"}), 18, "shape, sizes or axes input 'a'"},
      {"Gather's indices", node("Gather", {"x", "a"}, {"y"}), 13, "indices input 'a': where a table is shorter"},
      {"NonZero's counted values", node("NonZero", {"a"}, {"y"}), 13, nullptr},
  };
  for (const Case& c : cases) {
    const ModelProto m = model({.nodes = {c.node},
                                .inputs = {vi("x", kFloat, {1, 4}), vi("a", kInt64, {1})},
                                .outputs = {vi("y", kFloat, {})},
                                .initializers = {init_i64("p", {2}, {0, 1})},
                                .opset = c.opset});
    const std::optional<std::string> hint =
        generated_indices_hint(m, model_inputs(m), "calibration", "--calibration-data");
    if (c.names == nullptr) {
      EXPECT_FALSE(hint.has_value()) << c.what << ": " << hint.value_or("");
    } else {
      ASSERT_TRUE(hint.has_value()) << c.what;
      EXPECT_NE(hint->find(c.names), std::string::npos) << c.what << ": " << *hint;
    }
  }
}

// x [256, 256] through a Relu and a Loop of `trips` MatMuls with Tanh: one ONNX Runtime run,
// whole model or the Loop alone (which the importer leaves to ONNX Runtime), of about 0.2 ms a trip.
std::vector<std::uint8_t> matmul_loop(std::int64_t trips) {
  GraphProto body;
  body.name = "body";
  body.node = {node("Identity", {"keep_in"}, {"keep_out"}), node("MatMul", {"h_in", "w"}, {"m"}),
               node("Tanh", {"m"}, {"h_out"})};
  body.input = {vi("i", kInt64, {}), vi("keep_in", kBool, {}), vi("h_in", kFloat, {256, 256})};
  body.output = {vi("keep_out", kBool, {}), vi("h_out", kFloat, {256, 256})};
  AttributeProto a;
  a.name = "body";
  a.type = AttributeType::Graph;
  a.g = std::move(body);
  const ModelProto m = model({.nodes = {node("Relu", {"x"}, {"r"}), node("Loop", {"trips", "keep", "r"}, {"y"}, {a})},
                              .inputs = {vi("x", kFloat, {256, 256})},
                              .outputs = {vi("y", kFloat, {256, 256})},
                              .initializers = {init_normal("w", {256, 256}, 21, 0.05f), init_i64("trips", {}, {trips}),
                                               init_i("keep", kBool, {}, {1})},
                              .opset = 15});
  return m.encode_to_vec();
}

// A stop asked for from another thread while one ONNX Runtime run is under way (a float
// reference, a calibration run, the Loop left to ONNX Runtime in a host run) ends it with
// Interrupted: its Loop of 2^40 trips never ends otherwise. Taken back, the runs after run whole.
TEST(Interruption, AStopEndsTheOnnxRuntimeRunUnderWay) {
  struct TakeBack {
    ~TakeBack() { clear_interrupt(); }
  } take_back;
  const FloatModel long_loop = load_model(matmul_loop(std::int64_t{1} << 40)), short_loop = load_model(matmul_loop(3));
  const auto samples = generate_samples(short_loop, 1, 0);
  const EvaluationSamples evaluation(samples);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  // The short model's ranges serve the long one: the same tensors.
  const npu_ir::Graph graph = quantize(long_loop, calibrate(short_loop, method, samples));
  const HostRunner host(graph, long_loop, HostRunner::Kept::outputs_and());
  const auto stopped = [&](const char* what, const std::function<void()>& call) {
    // Asked once the run is under way: asked before, the run would be refused at its start and
    // the test would pass without reaching the stop of a run under way.
    std::thread asker([] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (npu_onnx::ort::runs_under_way() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      request_interrupt();
    });
    EXPECT_THROW(call(), Interrupted) << what;
    asker.join();
    clear_interrupt();
  };
  stopped("float reference", [&] { float_references(long_loop, evaluation, false); });
  stopped("calibration", [&] { calibrate(long_loop, method, samples); });
  stopped("host run", [&] {
    evaluation.with(0, [&](const Sample& sample) { host.run(sample, nullptr, [](const npu_ir::Graph&) {}); });
  });
  const References refs = float_references(short_loop, evaluation, false);
  const MethodResult after = evaluate_method(short_loop, method, samples, evaluation, refs, false);
  EXPECT_EQ(after.failure, "");
  EXPECT_EQ(after.host_operators, 1u);
}

// The first of `lines` that starts with `start`, or their end.
std::vector<std::string>::const_iterator line_starting(const std::vector<std::string>& lines, std::string_view start) {
  return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

// The search chooses on the first of every three evaluation samples, checks on the second and
// confirms on the third: every step it takes gains on the first two, beyond the checking part's
// spread as widened for the candidates checked; the kept set's figure is the confirming part's;
// the same samples give the same kept set and figures; evaluation samples that are calibration
// samples are warned of; below 2 checking samples no step is tried, and on few a step and the set
// to reuse say how few.
TEST(WhereTheLossArises, TheSearchTakesOnlyGainsThatHoldOnTheSamplesItDidNotChooseOn) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const std::vector<Sample> samples = generate_samples(model, 16, 1);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, method, calibration, EvaluationSamples(samples), {}, open);
  ASSERT_EQ(found.failure, "");
  EXPECT_EQ(std::make_tuple(found.choosing, found.checking, found.confirming), std::make_tuple(6u, 5u, 5u));
  ASSERT_FALSE(found.steps.empty());
  const auto low = [](const std::vector<double>& dbs) { return std::min(dbs.at(0), dbs.at(1)); };
  double before = low(found.baseline.check_db);
  for (const SearchStep& step : found.steps) {
    const double after = low(step.check_db);
    EXPECT_NEAR(after - before, step.check_gain_db, 1e-9);
    EXPECT_GE(step.check_gain_db, open.least_gain_db);
    EXPECT_GT(step.check_gain_db, step.check_threshold);
    EXPECT_GT(step.check_spread_db, 0);
    // The printed interval and the bound the gain passed are one rule, at the step's place among
    // the candidates checked.
    EXPECT_EQ(step.check_spread_count, 5u);
    EXPECT_NEAR(step.check_threshold / step.check_spread_db,
                chance_reach(1, 5, step.checked) / chance_reach(1, 5), 1e-9);
    before = after;
  }
  EXPECT_GE(found.checked, found.steps.size());
  EXPECT_TRUE(found.warnings.empty()) << found.warnings.front();
  const std::vector<std::string> lines = search_lines(found);
  const double kept = low(found.steps.back().confirm_db), base = low(found.baseline.confirm_db);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  the kept set on the 5 samples that confirm (which no step saw): the lowest steered output at " +
                          db_text(kept) + " dB, +" + db_text(kept - base) + " dB (" +
                          interval_text(found.confirm_spread_db, 5) + ") over the baseline's " + db_text(base) +
                          " dB; on 5 confirming samples, few: it may not hold on others; " + rare_cases_text(5)),
            lines.end());
  // Again on the same samples: the same kept set and figures, whatever the timing.
  const KeepFloatSearch again = search_keep_float(model, method, calibration, EvaluationSamples(samples), {}, open);
  EXPECT_EQ(again.keep, found.keep);
  ASSERT_EQ(again.steps.size(), found.steps.size());
  for (std::size_t k = 0; k < found.steps.size(); ++k) {
    EXPECT_EQ(again.steps[k].output_db, found.steps[k].output_db);
    EXPECT_EQ(again.steps[k].check_db, found.steps[k].check_db);
    EXPECT_EQ(again.steps[k].confirm_db, found.steps[k].confirm_db);
  }
  // The calibration samples as the evaluation's are warned of.
  const KeepFloatSearch seen = search_keep_float(model, method, calibration, EvaluationSamples(calibration), {}, open);
  ASSERT_EQ(seen.failure, "");
  ASSERT_FALSE(seen.warnings.empty());
  EXPECT_EQ(seen.warnings[0],
            "warning: 8 of the 8 evaluation samples are calibration samples, whose figures favour the ranges fitted to "
            "them: give evaluation samples that the calibration did not see");
  // Below 2 checking samples (fewer than 5 evaluation samples), no candidate is tried.
  const auto first = [&](std::size_t n) {
    return search_keep_float(model, method, calibration,
                             EvaluationSamples(std::vector<Sample>(samples.begin(), samples.begin() + n)), {}, open);
  };
  const std::vector<std::tuple<std::size_t, std::string, std::string>> too_few = {
      {1, "1 evaluation sample gives 0", "choosing on 1 evaluation sample, checking each step on 0 others and "},
      {2, "2 evaluation samples give 1", "choosing on 1 evaluation sample, checking each step on 1 other and "},
      {4, "4 evaluation samples give 1", "choosing on 2 evaluation samples, checking each step on 1 other and "}};
  for (const auto& [n, gives, parts] : too_few) {
    const KeepFloatSearch few = first(n);
    SCOPED_TRACE(n);
    ASSERT_EQ(few.failure, "");
    EXPECT_TRUE(few.steps.empty());
    EXPECT_EQ(few.trials, 0u);
    EXPECT_TRUE(few.candidates.empty());
    EXPECT_EQ(few.stopped, gives + " to check a step on, and a step needs 2 (so at least 5 evaluation samples, the "
                                   "second of every three checking): no step is tried, give more evaluation samples");
    const std::vector<std::string> none = search_lines(few);
    EXPECT_NE(none.at(0).find(parts), std::string::npos) << none.at(0);
    EXPECT_EQ(line_starting(none, "  to reuse"),
              none.end());
  }
  // On 6, 2 checking samples: a step's gain must pass Student's t at 1 degree of freedom, as the
  // interval printed beside a gain on 2 samples does, where a normal factor took the first
  // candidates at about 2.3 standard errors; none passes here, and the warning says so.
  const KeepFloatSearch six = first(6);
  ASSERT_EQ(six.failure, "");
  EXPECT_TRUE(six.steps.empty());
  EXPECT_GE(six.within_spread, 1u);
  // Those gained, within their interval: the stop says none gained so that the samples tell it
  // from chance (it said none gained 0.10 dB, which the warning beneath it contradicted).
  EXPECT_EQ(six.stopped, "no candidate gains 0.10 dB that the checking samples tell from chance");
  const std::vector<std::string> six_lines = search_lines(six);
  EXPECT_NE(std::find_if(six_lines.begin(), six_lines.end(),
                         [](const std::string& l) {
                           return l.find("but within the 95% interval of their gain on the checking samples, widened "
                                         "for the ") != std::string::npos &&
                                  l.find("2 samples that check are too few to tell such gains from chance: about ") !=
                                      std::string::npos &&
                                  l.ends_with(" evaluation samples or more): give more evaluation samples");
                         }),
            six_lines.end());
}

// Samples given more than once: each counts once, so that no part's spread comes from a repeat and
// the confirming samples repeat none that chose or checked (the search once took a step on one
// sample given fifteen times, with an interval of +/-0.00 dB, and confirmed it on that sample).
TEST(WhereTheLossArises, TheSearchCountsARepeatedSampleOnce) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const std::vector<Sample> six = generate_samples(model, 6, 1);
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  struct Case {
    std::vector<std::size_t> order;  // of six's samples
    std::vector<std::size_t> choose, check, confirm;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}, {0}, {1}, {2}},
      {{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {0, 6}, {2, 8}, {4, 10}},
  };
  for (const Case& c : cases) {
    std::vector<Sample> given;
    for (std::size_t k : c.order) given.push_back(six.at(k));
    SCOPED_TRACE(given.size());
    const EvaluationSamples evaluation(given);
    const KeepFloatSearch found = search_keep_float(model, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration,
                                                    evaluation, {}, open);
    ASSERT_EQ(found.failure, "");
    EXPECT_EQ(found.choosing_samples, c.choose);
    EXPECT_EQ(found.checking_samples, c.check);
    EXPECT_EQ(found.confirming_samples, c.confirm);
    const std::size_t distinct = c.choose.size() + c.check.size() + c.confirm.size();
    EXPECT_NE(std::find(found.warnings.begin(), found.warnings.end(),
                        "note: " + std::to_string(given.size() - distinct) + " of the " + std::to_string(given.size()) +
                            " evaluation samples repeat an earlier one (the same bytes), which tells nothing new: "
                            "intervals, verdicts and the parts of the search and the ranking count each of the " +
                            std::to_string(distinct) + " distinct samples once"),
              found.warnings.end());
    // Each trial runs the distinct samples alone: what a metric is given holds outputs of them only.
    if (c.check.size() >= kLeastCheckingSamples) {
      SearchOptions scored = open;
      std::vector<std::size_t> ran;  // samples with outputs, by trial
      scored.metric = SearchMetric{"m", [&](const SampleOutputs& outputs, const SampleOutputs& floats, const auto&,
                                            const std::vector<std::vector<std::size_t>>& parts) {
                                     if (&outputs != &floats) {
                                       ran.push_back(std::count_if(outputs.begin(), outputs.end(),
                                                                   [](const auto& s) { return !s.empty(); }));
                                     }
                                     return std::vector<double>(parts.size(), 0.0);
                                   }, std::nullopt};
      const KeepFloatSearch steered = search_keep_float(model, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration,
                                                        evaluation, {}, scored);
      ASSERT_EQ(steered.failure, "");
      ASSERT_FALSE(ran.empty());
      EXPECT_EQ(ran, std::vector<std::size_t>(ran.size(), distinct));
    }
    if (c.check.size() < kLeastCheckingSamples) {
      EXPECT_TRUE(found.steps.empty());
      EXPECT_TRUE(found.stopped.starts_with(std::to_string(given.size()) + " evaluation samples (3 distinct) give 1 "))
          << found.stopped;
    }
  }
  // Samples that repeat none are all counted, with nothing said.
  EXPECT_EQ(EvaluationSamples(six).distinct(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(repeated_samples_line(EvaluationSamples(six)), std::nullopt);
}

// Which candidates the search tries is a decision too: their ranking is that of the samples that
// choose and check, so the kept set's figure on the confirming ones is of samples that no decision
// saw (the ranking once read every evaluation sample). A step's reason quotes the ranking's figure.
TEST(WhereTheLossArises, TheSearchRanksItsCandidatesOnTheSamplesThatDecide) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto calibration = generate_samples(model, 8, 0);
  const EvaluationSamples evaluation = EvaluationSamples::generated(model, 9, 1);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, method, calibration, evaluation, {}, open);
  ASSERT_EQ(found.failure, "");
  ASSERT_FALSE(found.steps.empty());
  // The noise 'y' adds, as each set of samples ranks it.
  const auto added_db = [&](const EvaluationSamples& samples) {
    const References every = float_references(model, samples, true);
    const MethodResult r = evaluate_method(model, method, calibration, samples, every, true);
    for (const TensorLoss& l : tensor_losses(r, model)) {
      if (l.tensor == "y") return db_text(l.added_db);
    }
    return std::string("none");
  };
  const std::string deciding = added_db(evaluation.part({0, 1, 3, 4, 6, 7})), every = added_db(evaluation);
  ASSERT_NE(deciding, every);
  EXPECT_NE(found.steps[0].why.find("'y' adds noise at " + deciding + " dB"), std::string::npos) << found.steps[0].why;
  // A part is its samples in its order, its repeats counted once.
  const EvaluationSamples part = evaluation.part({4, 2, 4});
  ASSERT_EQ(part.size(), 3u);
  EXPECT_EQ(part.distinct(), (std::vector<std::size_t>{0, 1}));
  const auto bytes = [](const EvaluationSamples& samples, std::size_t k) {
    std::vector<std::uint8_t> out;
    samples.with(k, [&](const Sample& s) { out.assign(s[0].as_bytes().begin(), s[0].as_bytes().end()); });
    return out;
  };
  EXPECT_EQ(bytes(part, 0), bytes(evaluation, 4));
  EXPECT_EQ(bytes(part, 1), bytes(evaluation, 2));
  const std::vector<Sample> nine = generate_samples(model, 9, 1);
  const EvaluationSamples held(nine);
  EXPECT_EQ(bytes(held.part({4, 2}).part({1}), 0), bytes(evaluation, 2));
  // A part keeps its samples' digests, generated or held, and finds them among the calibration
  // samples by them.
  const EvaluationSamples held_part = held.part({4, 2, 4});
  for (const EvaluationSamples* p : {&part, &held_part}) {
    for (std::size_t k = 0; k < p->size(); ++k) {
      p->with(k, [&](const Sample& s) { EXPECT_EQ(p->digest(k), sample_digest(s)) << k; });
    }
    EXPECT_EQ(seen_samples_line({nine[4]}, *p), calibration_samples_warning(2, 3));
    EXPECT_EQ(seen_samples_line(std::vector<std::size_t>{sample_digest(nine[2])}, *p), calibration_samples_warning(1, 3));
  }
}

// A batch's rows are matched as samples of their own: row r of every input together, along the
// batch axis that every input shares, so that the same rows grouped otherwise are found.
TEST(CalibrationSamples, ABatchSplitsInRowsOfEveryInputAlongTheSharedFirstDimension) {
  const auto in = [](std::vector<std::uint64_t> dims) { return ModelInput{"i", std::move(dims), {}}; };
  const std::pair<std::vector<ModelInput>, std::size_t> cases[] = {
      {{in({2, 4}), in({2})}, 2}, {{in({2, 4}), in({3, 4})}, 1}, {{in({3, 4}), in({})}, 1},
      {{in({1, 4})}, 1},          {{}, 1},
  };
  for (const auto& [inputs, rows] : cases) EXPECT_EQ(batch_rows(inputs), rows) << inputs.size();
  const auto f = [](std::vector<float> v) { return Buffer::from_slice(std::span<const float>(v)); };
  const auto i = [](std::vector<std::int64_t> v) { return Buffer::from_slice(std::span<const std::int64_t>(v)); };
  // x [2, 2] and c [2]: row 1 is x's second row with c's second value, not with its first.
  const Sample batch{f({1, 2, 3, 4}), i({5, 6})};
  const std::vector<std::size_t> digests = row_digests(batch, 2);
  EXPECT_EQ(digests,
            (std::vector<std::size_t>{sample_digest({f({1, 2}), i({5})}), sample_digest({f({3, 4}), i({6})})}));
  EXPECT_NE(digests[1], sample_digest({f({3, 4}), i({5})}));
  // What does not split in rows, or holds one, is the sample itself.
  EXPECT_EQ(row_digests(batch, 3), std::vector<std::size_t>{sample_digest(batch)});
  EXPECT_EQ(row_digests(batch, 1), std::vector<std::size_t>{sample_digest(batch)});
  // Found among calibration samples of single rows, held or by their digests alone; a row of them
  // in a batch with an unseen row counts the batch once.
  const EvaluationSamples evaluated(
      std::vector<Sample>{Sample{f({3, 4, 7, 8}), i({6, 9})}, Sample{f({1, 2, 7, 8}), i({5, 9})}});
  const std::vector<Sample> singles{{f({3, 4}), i({6})}};
  EXPECT_EQ(seen_samples_line(singles, evaluated, 1, 2), calibration_samples_warning(1, 2));
  EXPECT_EQ(seen_samples_line(std::vector<std::size_t>{sample_digest(singles[0])}, evaluated, 2),
            calibration_samples_warning(1, 2));
  EXPECT_EQ(seen_samples_line(singles, evaluated, 1, 1), std::nullopt);
  // Calibrated on the batch, evaluated on one of its rows.
  EXPECT_EQ(seen_samples_line({batch}, EvaluationSamples(singles), 2, 1), calibration_samples_warning(1, 1));
}

// Ranges that clip the evaluation inputs clip every trial alike: the search says so beside its
// "nothing gained" (the module's search said nothing of it), as the method's figures do.
TEST(WhereTheLossArises, TheSearchSaysWhereItsRangesClipTheEvaluationInputs) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const std::vector<float> zeros(64, 0.0f);
  const std::vector<Sample> calibration{Sample{Buffer::from_slice(std::span<const float>(zeros))}};
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration,
                                                  EvaluationSamples(generate_samples(model, 6, 1)), {}, open);
  ASSERT_EQ(found.failure, "");
  ASSERT_EQ(found.warnings.size(), 1u);
  EXPECT_TRUE(found.warnings[0].starts_with("warning: evaluation input 'x' spans [")) << found.warnings[0];
  EXPECT_TRUE(found.warnings[0].ends_with(", far outside its calibrated range [0, 0]: the quantized graph clips it; "
                                          "calibrate on inputs like the evaluation's"))
      << found.warnings[0];
}

// The kept set's line: a confirming gain within its spread says that those samples cannot tell it
// from none (the demo's 64 samples keep one so, +1.26 dB within +/-3.66, which 2048 others put at
// -0.18 dB); the stopped line's gain is the choosing samples', which chose it, and says so.
// A reused gain's interval widens its standard error by Student's t (the published table's values),
// and says what its samples cannot hold.
TEST(WhereTheLossArises, AReusedGainsIntervalTakesStudentsTAtItsSamples) {
  for (const auto& [dof, t] : {std::pair{1u, 12.706}, std::pair{2u, 4.303}, std::pair{4u, 2.776}, std::pair{20u, 2.086},
                               std::pair{41u, 2.020}, std::pair{1000u, 1.962}}) {
    EXPECT_NEAR(student_t95(dof), t, 5e-4) << dof;
  }
  EXPECT_EQ(interval_text(7.0, 21), "95% interval +/-7.00 dB over 21 samples (jackknife, t at 20 degrees of freedom)");
  EXPECT_EQ(interval_text(7.0, 2), "95% interval +/-7.00 dB over 2 samples (jackknife, t at 1 degree of freedom)");
  EXPECT_EQ(rare_cases_text(1).rfind("1 sample may hold none of what up to 95% of inputs do", 0), 0u) << rare_cases_text(1);
  EXPECT_EQ(rare_cases_text(21),
            "21 samples may hold none of what up to 13% of inputs do (a branch seldom taken), which this figure then "
            "leaves out");
  // The share is the 95% bound 1 - 0.05^(1/n): a case whose rate is that share escapes n samples 5% of
  // the time. The rule of three's 3/n is only its large-n form, and read 100% for 1 to 3 samples.
  for (const auto& [n, share] : {std::pair{1u, " 95% "}, std::pair{2u, " 78% "}, std::pair{3u, " 63% "},
                                 std::pair{5u, " 45% "}, std::pair{300u, " 0.99% "}, std::pair{1000u, " 0.3% "}}) {
    EXPECT_NE(rare_cases_text(n).find(" up to" + std::string(share) + "of inputs "), std::string::npos)
        << rare_cases_text(n);
  }
  // A gain above its interval stands; within it, the samples cannot tell it from none; below it, they
  // show a loss (which is no "cannot tell").
  EXPECT_EQ(interval_verdict(2.0, 1.0), "");
  EXPECT_EQ(interval_verdict(0.5, 1.0).rfind("within its interval", 0), 0u);
  EXPECT_EQ(interval_verdict(-0.5, 1.0).rfind("within its interval", 0), 0u);
  EXPECT_EQ(interval_verdict(-5.0, 1.0), "below its interval: these samples show it losing");
  EXPECT_EQ(interval_verdict(2.0, std::nan("")), "");
}

// Whether a step's gain is real and the interval printed beside a gain are one rule: the
// jackknife's standard error times Student's t at the count less one, at 2.5% for the interval
// and at 2.5% / (t (t + 1)) for the t-th candidate checked. A normal factor took the first
// candidate on 2 samples at 2.29 standard errors, where the interval printed on them is 12.71.
// How many samples would tell a gain from chance at the spread that fewer show: the least count
// whose reach, the standard error shrunk as one over the square root of the count, lies below the
// gain (the reach that one count fewer gives does not); none for no gain or an unknown reach.
TEST(WhereTheLossArises, SamplesToTellAGainAreTheLeastWhoseReachItPasses) {
  for (const auto& [gain, count, tested] : std::vector<std::tuple<double, std::size_t, std::size_t>>{
           {28.73, 2, 3}, {25.78, 2, 2}, {0.5, 5, 0}, {0.5, 40, 7}, {3.0, 10, 1}}) {
    SCOPED_TRACE(gain);
    const double error = 2.0;  // over `count` samples
    const double threshold = chance_reach(error, count, tested);
    ASSERT_GT(threshold, gain);
    const std::optional<std::size_t> n = samples_to_tell(gain, threshold, count, tested);
    ASSERT_TRUE(n.has_value());
    const auto reach = [&](std::size_t at) {
      return chance_reach(error * std::sqrt(double(count) / double(at)), at, tested);
    };
    EXPECT_GT(gain, reach(*n)) << *n;
    EXPECT_LE(gain, reach(*n - 1)) << *n;
  }
  EXPECT_EQ(samples_to_tell(5.0, 1.0, 4), 4u);  // told already
  for (const auto& [gain, threshold, count] : std::vector<std::tuple<double, double, std::size_t>>{
           {0.0, 3.0, 5}, {-1.0, 3.0, 5}, {1.0, std::nan(""), 5}, {1.0, 3.0, 1}, {0.01, 1e3, 2}}) {
    EXPECT_EQ(samples_to_tell(gain, threshold, count), std::nullopt) << gain << " " << threshold;
  }
}

// Five samples: keeping what 'y' reads in float gains some 28 dB on the two that choose, within the
// bound widened for the three forms measured (76 dB), and the search's candidates within theirs.
// Both say that the samples are too few and about how many would tell, where the ranking read as
// "keeping it in float gains less than 0.10 dB ..." alone.
TEST(WhereTheLossArises, FewSamplesSayTheyAreTooFewToTellAGainAndHowManyWould) {
  const FloatModel model = load_model(exp_log_model().encode_to_vec());
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const auto calibration = generate_samples(model, 8, 0);
  const auto evaluation = generate_samples(model, 5, 1);
  const MethodResult r = evaluate_method(model, method, calibration, evaluation,
                                         float_references(model, evaluation, true), true);
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.calibrated);
  std::vector<TensorLoss> losses = tensor_losses(r, model);
  measure_remedies(losses, model, method, *r.calibrated, EvaluationSamples(evaluation));
  const std::vector<std::string> lines = loss_lines(losses);
  const auto y = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("'y' (Log") != std::string::npos; });
  ASSERT_NE(y, lines.end());
  EXPECT_TRUE(npu_utils::testing::holds_pattern(*y, R"(\)\); the 2 that choose are too few to tell the \+[0-9.]+ dB of what )"
                                                 R"(it reads from chance: about ([0-9]+) would, at the spread these show )"
                                                 R"(\(([0-9]+) evaluation samples or more\): )"))
      << *y;
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, method, calibration, EvaluationSamples(evaluation), {}, open);
  ASSERT_EQ(found.failure, "");
  ASSERT_GT(found.within_spread, 0u);
  EXPECT_EQ(found.stopped, "no candidate gains 0.10 dB that the checking samples tell from chance");
  ASSERT_GT(found.checking_to_tell, found.checking);
  ASSERT_EQ(found.warnings.size(), 1u);
  EXPECT_NE(found.warnings[0].find("2 samples that check are too few to tell such gains from chance: about " +
                                   std::to_string(found.checking_to_tell) + " would tell the " +
                                   signed_db_text(found.gain_to_tell_db) + " one at the spread these show (" +
                                   std::to_string(3 * found.checking_to_tell - 1) +
                                   " evaluation samples or more): give more evaluation samples"),
            std::string::npos)
      << found.warnings[0];
}

TEST(WhereTheLossArises, AStepsTestAndThePrintedIntervalAreOneRule) {
  struct Row {
    std::size_t n;
    double interval, first, third;  // Student's t at n - 1 degrees of freedom, one-sided 2.5%, 1.25%, 2.5% / 12
  };
  for (const Row& row : {Row{2, 12.7062, 25.4517, 152.7863}, Row{3, 4.3027, 6.2053, 15.4435},
                         Row{5, 2.7764, 3.4954, 5.8853}, Row{30, 2.0452, 2.3638, 3.1105}}) {
    SCOPED_TRACE(row.n);
    EXPECT_NEAR(chance_reach(1, row.n), row.interval, 5e-4);
    EXPECT_NEAR(chance_reach(1, row.n, 1), row.first, 5e-4);
    EXPECT_NEAR(chance_reach(1, row.n, 3), row.third, 5e-4 * row.third);
    EXPECT_NEAR(chance_reach(1, row.n), student_t95(row.n - 1), 1e-12);
    EXPECT_NEAR(chance_reach(0.5, row.n, 3), 0.5 * row.third, 5e-4 * row.third);
  }
  // Below two samples, or without a standard error, no bound at all.
  EXPECT_TRUE(std::isnan(chance_reach(1, 1)));
  EXPECT_TRUE(std::isnan(chance_reach(std::nan(""), 30, 1)));
  // Many candidates checked on one sample pair: a bound far out, still finite.
  EXPECT_GT(chance_reach(1, 2, 1000), 1e7);
  EXPECT_TRUE(std::isfinite(chance_reach(1, 2, 1000)));
}

TEST(WhereTheLossArises, TheSearchsLinesSayWhichSamplesEachGainIsOn) {
  KeepFloatSearch found;
  found.method = "MIN_MAX_ASYM";
  found.output_names = {"y"};
  found.steered = {true};
  found.choosing = 22, found.checking = 21, found.confirming = 21;
  found.confirm_spread_count = 21;
  found.trials = 3;
  found.keep = {"n"};
  found.baseline.output_db = {22.76}, found.baseline.check_db = {20.58}, found.baseline.confirm_db = {23.99};
  SearchStep step;
  step.kept = "n", step.kept_entries = {"n"}, step.form = "operator", step.why = "a reason";
  step.gain_db = 1.16, step.check_gain_db = 6.06, step.check_spread_db = 3.82;
  step.output_db = {23.92}, step.check_db = {26.64}, step.confirm_db = {25.26};
  found.steps = {step};
  const std::string within = ", within its interval: these samples cannot tell it from no gain, and other samples may show none";
  const auto line_of = [](const std::vector<std::string>& lines, const std::string& start) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    return it == lines.end() ? std::string() : *it;
  };
  for (const auto& [spread, said] : {std::pair{3.66, true}, std::pair{1.3, true}, std::pair{0.5, false}}) {
    found.confirm_spread_db = spread;
    const std::vector<std::string> lines = search_lines(found);
    const std::string kept = line_of(lines, "  the kept set on the 21 samples that confirm");
    EXPECT_EQ(kept, "  the kept set on the 21 samples that confirm (which no step saw): the lowest steered output at "
                    "25.26 dB, +1.27 dB (" + interval_text(spread, 21) + ") over the baseline's 23.99 dB" +
                        (said ? within : "") + "; " + rare_cases_text(21));
    // The set to reuse carries what the confirming samples say of it.
    EXPECT_EQ(lines.back(), std::string("  to reuse: --keep-float n") +
                                (said ? " (the samples that confirm cannot tell its gain from none: measure it on more)"
                                      : ""));
    EXPECT_NE(line_of(lines, "  stopped after 3 trials: ")
                  .find("gained 1.16 dB on the lowest steered output on the choosing samples, which chose it (the "
                        "figure to reuse is the confirming samples', below)"),
              std::string::npos);
  }
  // 29 samples: 10 check and 9 confirm. The kept set's caution is the confirming samples' (it cited
  // the checking ones'), as the set to reuse's is; the step, checked on 10, carries none, and gives
  // the interval it was set against and the bound it passed as the first candidate checked.
  found.choosing = 10, found.checking = 10, found.confirming = 9;
  found.confirm_spread_count = 9, found.confirm_spread_db = 0.5;
  found.steps[0].check_spread_count = 10, found.steps[0].checked = 1, found.steps[0].check_threshold = 4.4;
  const std::vector<std::string> lines = search_lines(found);
  EXPECT_NE(line_of(lines, "  step 1: ")
                .find(" +6.06 dB checking (95% interval +/-3.82 dB over 10 samples (jackknife, t at 9 degrees of "
                      "freedom), widened to 4.40 dB for the 1 candidate checked), 'y' 23.92 / 26.64 dB; "),
            std::string::npos)
      << line_of(lines, "  step 1: ");
  EXPECT_TRUE(line_of(lines, "  the kept set on the 9 samples that confirm")
                  .ends_with(" dB; on 9 confirming samples, few: it may not hold on others; " + rare_cases_text(9)))
      << line_of(lines, "  the kept set on");
  EXPECT_EQ(lines.back(), "  to reuse: --keep-float n (chosen on 20 evaluation samples and confirmed on 9, too few to be "
                          "sure it holds on others: measure it on more)");

  // 5 samples: 1 confirms, which gives no interval; the line says so, and how many would give one
  // (it gave the gain alone, which read as a figure borne out).
  KeepFloatSearch five = found;
  five.choosing = 2, five.checking = 2, five.confirming = 1;
  five.confirm_spread_count = 1, five.confirm_spread_db = std::nan("");
  EXPECT_NE(line_of(search_lines(five), "  the kept set on the 1 sample that confirms")
                .find(" over the baseline's 23.99 dB, no verdict: 1 sample gives no interval to tell its gain from "
                      "chance (2 that confirm give one: 6 evaluation samples or more); on 1 confirming sample, few"),
            std::string::npos)
      << line_of(search_lines(five), "  the kept set on");
  // Steered by a metric, the kept set's metric gain is the figure to reuse: it gets its interval
  // and the same verdict (a float model's metric of -0.0, a negative error, prints 0).
  found.metric = "m";
  found.float_metric = found.float_check_metric = found.float_confirm_metric = -0.0;
  found.baseline.metric = found.baseline.check_metric = -0.2, found.baseline.confirm_metric = -0.25;
  found.steps[0].metric = found.steps[0].check_metric = -0.1, found.steps[0].confirm_metric = -0.15;
  found.steps[0].metric_gain = found.steps[0].check_metric_gain = 0.1;
  found.confirm_metric_groups = 9;
  for (const auto& [spread, shown, verdict] : {std::tuple{0.05, "0.05", std::string()}, std::tuple{0.2, "0.2", within},
                                               std::tuple{std::nan(""), "", std::string()}}) {
    SCOPED_TRACE(spread);
    found.confirm_metric_spread = spread;
    const std::string kept = line_of(search_lines(found), "  the kept set on the 9 samples that confirm");
    EXPECT_NE(kept.find("; the metric 'm' at -0.15 against the float model's 0, +0.1" +
                        (std::isnan(spread) ? "" : " (" + interval_words(shown, 9, "groups of them") + ")") +
                        " over the baseline's -0.25" + verdict + "; on 9 confirming samples"),
              std::string::npos)
        << kept;
  }
  EXPECT_NE(line_of(search_lines(found), "  steering by the metric 'm'").find("the float model's 0 / 0,"),
            std::string::npos);
}

// Every printed gain is true over each pair of figures (a figure, NaN, an infinity): a side without
// an SQNR gives no gain, saying which side and what it holds, where the lowest figure read NaN as
// -inf and printed "-inf dB" for the kept set's figure and its gain; two exact sides gain nothing,
// and only a real infinity prints as one.
TEST(WhereTheLossArises, AGainIsPrintedOnlyWhereBothSidesHaveAFigure) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::string nan_words = "no SQNR (the error is not a number on 3 of 64 values)";
  struct Row {
    double before, after;
    std::string kept;  // the kept set's line past "(which no step saw): "
  };
  const std::string tail = "; on 4 confirming samples, few: it may not hold on others; " + rare_cases_text(4);
  for (const Row& row : std::vector<Row>{
           {20, 25, "the lowest steered output at 25.00 dB, +5.00 dB over the baseline's 20.00 dB" + tail},
           {20, nan, "no gain to reuse: the kept set brings NaN into 'y' (the error is not a number on 3 of 64 values), "
                     "where the baseline has none: an operator it keeps in float computes it from the quantized values "
                     "it reads, such as 0 / 0; keep what that operator reads in float too"},
           {nan, 25, "no gain to reuse: the baseline's 'y' has " + nan_words + " there, which no gain is figured over"},
           {nan, nan, "no gain to reuse: the baseline's 'y' has " + nan_words +
                          " there, which no gain is figured over, nor has the kept set's"},
           {20, inf, "the lowest steered output at inf dB, +inf dB over the baseline's 20.00 dB" + tail},
           {inf, 20, "the lowest steered output at 20.00 dB, -inf dB over the baseline's inf dB" + tail},
           {inf, inf, "the lowest steered output at inf dB, 0.00 dB over the baseline's inf dB" + tail},
           {-inf, -inf, "no gain to reuse: the float output 'y' is 0 there, so neither side has a signal to set its "
                        "noise against"}}) {
    SCOPED_TRACE(std::to_string(row.before) + " -> " + std::to_string(row.after));
    KeepFloatSearch found;
    found.method = "MIN_MAX_ASYM";
    found.output_names = {"y"};
    found.steered = {true};
    found.choosing = found.checking = found.confirming = 4;
    found.keep = {"n"};
    found.baseline.output_db = {20}, found.baseline.check_db = {21};
    found.baseline.confirm_db = {row.before}, found.baseline.confirm_no_db = {std::isnan(row.before) ? nan_words : ""};
    SearchStep step;
    step.kept = "n", step.kept_entries = {"n"}, step.form = "operator", step.why = "a reason";
    step.gain_db = 5, step.check_gain_db = 4;
    step.output_db = {25}, step.check_db = {25};
    step.confirm_db = {row.after}, step.confirm_no_db = {std::isnan(row.after) ? nan_words : ""};
    found.steps = {step};
    const std::vector<std::string> lines = search_lines(found);
    const auto kept = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("  the kept set on the 4 samples that confirm (which no step saw): ");
    });
    ASSERT_NE(kept, lines.end());
    EXPECT_EQ(kept->substr(kept->find("saw): ") + 6), row.kept);
    const double gain = kept_set_gain_db(found);
    EXPECT_EQ(std::isnan(gain), row.kept.starts_with("no gain"));
    if (!std::isnan(gain)) {
      EXPECT_NE(row.kept.find(signed_db_text(gain)), std::string::npos);
    }
    for (const std::string& l : lines) EXPECT_EQ(l.find("nan"), std::string::npos) << l;
    // A NaN the kept set brings in is no caution that more samples mend.
    EXPECT_EQ(lines.back().ends_with("(the kept set's line))"), std::isnan(row.after) && !std::isnan(row.before))
        << lines.back();
  }
  // A part without an SQNR on a step's or the baseline's output says what holds in place of the
  // figure, where it printed "nan"; a step taken by a metric past an output without an SQNR says
  // which side has none, where it printed "-inf dB".
  KeepFloatSearch found;
  found.method = "MIN_MAX_ASYM";
  found.output_names = {"y", "z"};
  found.steered = {true, true};
  found.choosing = found.checking = found.confirming = 4;
  found.metric = "m";
  found.baseline.output_db = {20, 30}, found.baseline.check_db = {nan, 31}, found.baseline.check_no_db = {nan_words, ""};
  found.baseline.confirm_db = {20, 30};
  SearchStep step;
  step.kept = "n", step.kept_entries = {"n"}, step.form = "operator", step.why = "a reason";
  step.gain_db = nan, step.check_gain_db = nan;
  step.check_spread_db = 3, step.check_spread_count = 4;  // no interval is printed beside no gain
  step.output_db = {nan, 32}, step.output_no_db = {nan_words, ""}, step.check_db = {25, 33};
  step.confirm_db = {26, 34};
  found.steps = {step};
  const std::vector<std::string> lines = search_lines(found);
  EXPECT_NE(lines.at(0).find("from 'y' 20.00 dB / " + nan_words + ", 'z' 30.00 / 31.00 dB; "), std::string::npos)
      << lines.at(0);
  const std::string& taken = lines.at(2);
  EXPECT_NE(taken.find(": no SQNR gain ('y' has none after it) choosing, no SQNR gain ('y' had none before it) "
                       "checking, metric "),
            std::string::npos)
      << taken;
  EXPECT_NE(taken.find("'y' " + nan_words + " / 25.00 dB, 'z' 32.00 / 33.00 dB"), std::string::npos) << taken;
  EXPECT_EQ(taken.find("+/-3.00 dB"), std::string::npos) << taken;
  // The metric's gain is the one to reuse there: the SQNR's absence is said beside it.
  step.confirm_db = {nan, 34}, step.confirm_no_db = {nan_words, ""};
  found.steps = {step};
  const std::vector<std::string> metric_lines = search_lines(found);
  const auto kept = line_starting(metric_lines, "  the kept set on");
  ASSERT_NE(kept, metric_lines.end());
  EXPECT_TRUE(kept->starts_with("  the kept set on the 4 samples that confirm (which no step saw): no SQNR gain: the "
                                "kept set brings NaN into 'y' (the error is not a number on 3 of 64 values)"))
      << *kept;
  EXPECT_NE(kept->find("; the metric 'm' at "), std::string::npos) << *kept;
  // Steered by shares of equal values, an integer output without one on a part holds no values
  // there: no SQNR is named, and no NaN is said to be brought in.
  found.metric.clear();
  found.by_equal = true;
  found.discrete = {"int64", ""};
  found.steered = {true, false};
  found.baseline.check_no_db = {"no values", ""};
  step.output_no_db = {"no values", ""};
  step.confirm_db = {26, 34}, step.confirm_no_db = {};
  found.steps = {step};
  const std::vector<std::string> share_lines = search_lines(found);
  const auto share_step = line_starting(share_lines, "  step 1: ");
  ASSERT_NE(share_step, share_lines.end());
  EXPECT_NE(share_step->find(": no gain in equal values ('y' has no values after it) choosing, no gain in equal values "
                             "('y' had no values before it) checking;"),
            std::string::npos)
      << *share_step;
  const auto share_stop = line_starting(share_lines, "  stopped after ");
  ASSERT_NE(share_stop, share_lines.end());
  EXPECT_TRUE(share_stop->ends_with("; no gain in equal values on the choosing samples: the kept set's 'y' has no values "
                                    "there, which no gain is figured over"))
      << *share_stop;
  for (const std::string& l : share_lines) EXPECT_EQ(l.find("SQNR gain"), std::string::npos) << l;
  EXPECT_EQ(figure_gain_db(20, 25), 5);
  EXPECT_TRUE(std::isnan(figure_gain_db(-inf, -inf)));
}

// The ranked tensors' forms stop at three per candidate as they are added: those past it were cut
// from the trials but stayed listed (gelu_mlp's first two tensors give 2 and 3 forms: 6 listed, 5
// measured), and a text by a candidate's place then named the one after it.
TEST(WhereTheLossArises, TheSearchListsTheCandidatesItMeasures) {
  const FloatModel model = block_models::entry("gelu_mlp").load(true);
  SearchOptions one;
  one.budget = 1e9;  // no bound on time here: a test asserts none
  one.candidates = 1;
  one.target_db = 1000;
  const KeepFloatSearch found =
      search_keep_float(model, npu_quantizer::CalibrationMethod::MinMaxAsym, generate_samples(model, 4, 0),
                        EvaluationSamples(generate_samples(model, 9, 1)), {}, one);
  ASSERT_EQ(found.failure, "");
  const std::string n = std::to_string(found.candidates.size());
  EXPECT_TRUE(found.estimate.starts_with("MIN_MAX_ASYM: the search takes at least " + n + " trials: the " + n + " "))
      << found.estimate << "\n" << npu_utils::join_display(found.candidates, ", ");
  EXPECT_GE(found.trials, found.candidates.size());
}

// Where the greedy steps stop, the candidates that gained on their own are tried together: on the
// gelu MLP (npu_eval's own samples) such a set gains beyond the spread of the checking samples,
// and is the last step, under the same rules as the others; its entries given again give its
// figures on the confirming samples.
TEST(WhereTheLossArises, TheSearchTriesTheCandidatesThatGainedOnTheirOwnTogether) {
  const FloatModel model = block_models::entry("gelu_mlp").load(true);
  const auto calibration = generate_samples(model, 8, 0);
  const std::vector<Sample> samples = generate_samples(model, 96, 1);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  const KeepFloatSearch found = search_keep_float(model, method, calibration, EvaluationSamples(samples), {}, open);
  ASSERT_EQ(found.failure, "");
  ASSERT_GE(found.steps.size(), 1u);
  const SearchStep& joint = found.steps.back();
  ASSERT_EQ(joint.form, "together");
  for (std::size_t k = 0; k + 1 < found.steps.size(); ++k) EXPECT_NE(found.steps[k].form, "together");
  EXPECT_GE(joint.gain_db, open.least_gain_db);
  EXPECT_GE(joint.check_gain_db, open.least_gain_db);
  EXPECT_GT(joint.check_gain_db, joint.check_threshold);
  const SearchStep& before = found.steps.size() >= 2 ? found.steps[found.steps.size() - 2] : found.baseline;
  EXPECT_NEAR(joint.check_db.at(0) - before.check_db.at(0), joint.check_gain_db, 1e-9);
  const std::vector<std::string> lines = search_lines(found);
  const std::string line = "  step " + std::to_string(found.steps.size()) + ": keep together " + joint.kept + " in float (";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }));
  // The trials run lie within the bounds the estimate gave: the candidates, and as many again for
  // each step and for the set tried together (here re-measures and that set's trials both ran).
  const std::size_t candidates = found.candidates.size();
  EXPECT_GT(found.trials, candidates);
  EXPECT_LE(found.trials, candidates * (found.steps.size() + 2));
  EXPECT_NE(found.estimate.find(": the search takes at least " + std::to_string(candidates) + " trials: "), std::string::npos)
      << found.estimate;
  EXPECT_NE(found.estimate.find("at most " + std::to_string(candidates) + " x (the steps + 2) in all"), std::string::npos)
      << found.estimate;
  // The kept set again, on the confirming samples alone.
  std::vector<Sample> third;
  for (std::size_t k = 2; k < samples.size(); k += 3) third.push_back(samples[k]);
  FloatModel kept = model;
  kept.keep_float = npu_ir::checked_keep_float(kept.proto, found.keep, "--keep-float");
  const EvaluationSamples confirming(third);
  const MethodResult again =
      evaluate_method(kept, method, calibration, confirming, float_references(kept, confirming, false), false);
  ASSERT_EQ(again.failure, "");
  EXPECT_NEAR(again.outputs.at(0).accuracy.sqnr_db(), joint.confirm_db.at(0), 1e-6);
}

// A Transpose loses nothing and the Sigmoid that writes the output is kept on ONNX Runtime: the
// search has no candidate, and its estimate says so and why rather than "0 trials ... about 0 s".
TEST(WhereTheLossArises, ASearchWithNoCandidateSaysWhyInPlaceOfItsEstimate) {
  const FloatModel moved = load_model(
      model({.nodes = {node("Transpose", {"x"}, {"t"}, {attr_ints("perm", {0, 1})}, "move"),
                       node("Sigmoid", {"t"}, {"y"}, {}, "sig")},
             .inputs = {vi("x", kFloat, {1, 16})},
             .outputs = {vi("y", kFloat, {1, 16})}})
          .encode_to_vec());
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  std::vector<std::string> estimates;
  open.on_estimate = [&](const std::string& e) { estimates.push_back(e); };
  const std::vector<Sample> samples = generate_samples(moved, 12, 0);
  const KeepFloatSearch found = search_keep_float(moved, npu_quantizer::CalibrationMethod::MinMaxAsym, samples,
                                                  EvaluationSamples(samples), {"sig"}, open);
  ASSERT_EQ(found.failure, "");
  EXPECT_TRUE(found.candidates.empty());
  EXPECT_EQ(found.trials, 0u);
  const std::string why =
      "no tensor loses against what it reads, and every other node a candidate would keep in float already runs on "
      "ONNX Runtime (in float)";
  EXPECT_EQ(found.stopped, why);
  EXPECT_EQ(estimates, std::vector<std::string>{"MIN_MAX_ASYM: the search has no candidate to try: " + why});
}

// Conv, Relu, GlobalAveragePool, Flatten, Gemm and a Softmax over `classes`.
FloatModel softmax_head(std::int64_t classes) {
  return load_model(
      model({.nodes = {node("Conv", {"x", "cw", "cb"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}, "conv"),
                       node("Relu", {"c"}, {"r"}, {}, "relu"), node("GlobalAveragePool", {"r"}, {"p"}, {}, "pool"),
                       node("Flatten", {"p"}, {"f"}, {}, "flatten"),
                       node("Gemm", {"f", "w", "b"}, {"g"}, {attr_i("transB", 1)}, "fc"),
                       node("Softmax", {"g"}, {"y"}, {attr_i("axis", 1)}, "probs")},
             .inputs = {vi("x", kFloat, {1, 3, 8, 8})},
             .outputs = {vi("y", kFloat, {1, classes})},
             .initializers = {init_normal("cw", {8, 3, 3, 3}, 1, 0.3f), init_normal("cb", {8}, 2, 0.1f),
                              init_normal("w", {classes, 8}, 3, 1.0f), init_normal("b", {classes}, 4, 0.1f)}})
          .encode_to_vec());
}

// A classifier with a Softmax head over many classes: every lookup kernel and the output's
// writer are candidates beside the ranked tensors, and the search gains more than 10 dB on the
// samples that check. A gain on the choosing samples that the checking ones fall short of is not
// taken. An output that is about 0 almost everywhere (flagged) is not steered by, and the lines
// say so.
TEST(WhereTheLossArises, TheSearchTriesLookupKernelsAndOutputWritersAndLeavesFlaggedOutputsOut) {
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  SearchOptions open;
  open.budget = 1e9;
  const FloatModel head = softmax_head(1000);
  const KeepFloatSearch found = search_keep_float(head, method, generate_samples(head, 8, 0),
                                                  EvaluationSamples::generated(head, 64, 1), {}, open);
  for (const std::string& line : search_lines(found)) std::printf("%s\n", line.c_str());
  ASSERT_EQ(found.failure, "");
  // The Softmax alone and with the Gemm that feeds it ('g' kept float keeps both), each once: the
  // tensor 'y' keeps the Softmax alone again, and the pair by name the nodes of 'g'.
  const auto tried = [&](const char* c) {
    return std::find(found.candidates.begin(), found.candidates.end(), c) != found.candidates.end();
  };
  EXPECT_TRUE(tried("operator probs"));
  EXPECT_TRUE(tried("tensor g"));
  EXPECT_FALSE(tried("tensor y"));
  EXPECT_FALSE(tried("operator fc,probs"));
  ASSERT_FALSE(found.steps.empty());
  EXPECT_GT(found.steps.back().check_db.at(0) - found.baseline.check_db.at(0), 10.0);
  EXPECT_TRUE(found.flagged.empty());
  // Over 24 classes the first step gains less on the checking samples than on the choosing ones:
  // a least gain between the two turns it down.
  const FloatModel ten = softmax_head(24);
  const auto calibration = generate_samples(ten, 8, 0);
  const EvaluationSamples evaluation = EvaluationSamples::generated(ten, 64, 1);
  const KeepFloatSearch first = search_keep_float(ten, method, calibration, evaluation, {}, open);
  ASSERT_EQ(first.failure, "");
  ASSERT_FALSE(first.steps.empty());
  const SearchStep& step = first.steps[0];
  ASSERT_GT(step.gain_db, step.check_gain_db + 1) << "the fixture's figures moved";
  SearchOptions between = open;
  between.least_gain_db = 0.5 * (step.gain_db + step.check_gain_db);
  const KeepFloatSearch held = search_keep_float(ten, method, calibration, evaluation, {}, between);
  ASSERT_EQ(held.failure, "");
  EXPECT_EQ(held.not_held, 1u) << "the fixture's figures moved";
  for (const SearchStep& s : held.steps) EXPECT_NE(s.kept, step.kept);
  const std::string stop = search_lines(held).at(held.steps.size() + 1);
  EXPECT_NE(stop.find("; 1 candidate gained on the choosing samples only and was not taken"), std::string::npos) << stop;

  // Keeping the decoder's last two operators with its first would leave nothing on the NPU: the
  // float model, whose infinite figure is no step to take.
  const FloatModel decoder = load_model(block_models::decoder());
  const KeepFloatSearch some = search_keep_float(decoder, method, generate_samples(decoder, 8, 0),
                                                 EvaluationSamples::generated(decoder, 16, 1), {}, open);
  ASSERT_EQ(some.failure, "");
  ASSERT_FALSE(some.steps.empty());
  for (const SearchStep& s : some.steps) EXPECT_TRUE(std::isfinite(s.check_db.at(0))) << s.kept;

  // exp-log beside exp(20000 (x - 1)): about 0 but for the largest x, and far from its float form.
  const FloatModel sparse = load_model(
      model({.nodes = {node("Mul", {"x", "k"}, {"s"}, {}, "scale"), node("Exp", {"s"}, {"e"}, {}, "exp"),
                       node("Log", {"e"}, {"y"}, {}, "log"), node("Sub", {"x", "one"}, {"d"}, {}, "less"),
                       node("Mul", {"d", "steep"}, {"m"}, {}, "steepen"), node("Exp", {"m"}, {"q"}, {}, "peak")},
             .inputs = {vi("x", kFloat, {1, 1024})},
             .outputs = {vi("y", kFloat, {1, 1024}), vi("q", kFloat, {1, 1024})},
             .initializers = {init_f("k", {1}, {8.0f}), init_f("one", {1}, {1.0f}), init_f("steep", {1}, {20000.0f})}})
          .encode_to_vec());
  const KeepFloatSearch steered = search_keep_float(sparse, method, generate_samples(sparse, 8, 0),
                                                    EvaluationSamples::generated(sparse, 16, 1), {}, open);
  const std::vector<std::string> lines = search_lines(steered);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  ASSERT_EQ(steered.failure, "");
  EXPECT_EQ(steered.flagged, std::vector<std::string>{"q"});
  EXPECT_EQ(steered.steered, (std::vector<bool>{true, false}));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  steering by the lowest output but 'q', left out: its float output hardly moves over the "
                      "evaluation samples, so its SQNR says little");
  // The ranking measures its remedies on the outputs the search steers by, and says which it left out.
  const auto sparse_calibration = generate_samples(sparse, 8, 0);
  const EvaluationSamples sparse_evaluation = EvaluationSamples::generated(sparse, 16, 1);
  const MethodResult figures = evaluate_method(sparse, method, sparse_calibration, sparse_evaluation,
                                               float_references(sparse, sparse_evaluation, true), true);
  ASSERT_EQ(figures.failure, "");
  std::vector<TensorLoss> losses = tensor_losses(figures, sparse);
  measure_remedies(losses, sparse, method, *figures.calibrated, sparse_evaluation);
  ASSERT_FALSE(losses.empty());
  EXPECT_EQ(losses.front().output, "y");
  EXPECT_EQ(losses.front().left_out, std::vector<std::string>{"q"});
  const std::vector<std::string> ranked = loss_lines(losses, 1);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_NE(ranked[1].find(" on the lowest output ('y' as given; left out, as flagged: 'q')"), std::string::npos)
      << ranked[1];
  // With no output that moves, no step is tried at all.
  const FloatModel flat = load_model(
      model({.nodes = {node("Sub", {"x", "one"}, {"d"}, {}, "less"), node("Mul", {"d", "steep"}, {"m"}, {}, "steepen"),
                       node("Exp", {"m"}, {"q"}, {}, "peak")},
             .inputs = {vi("x", kFloat, {1, 1024})},
             .outputs = {vi("q", kFloat, {1, 1024})},
             .initializers = {init_f("one", {1}, {1.0f}), init_f("steep", {1}, {20000.0f})}})
          .encode_to_vec());
  const KeepFloatSearch nothing = search_keep_float(flat, method, generate_samples(flat, 8, 0),
                                                    EvaluationSamples::generated(flat, 16, 1), {}, open);
  ASSERT_EQ(nothing.failure, "");
  EXPECT_EQ(nothing.flagged, std::vector<std::string>{"q"});
  EXPECT_EQ(std::make_pair(nothing.trials, nothing.candidates.size()), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(nothing.stopped, "every output hardly moves over the evaluation samples, so no SQNR says how a step does: "
                             "no step is tried, give evaluation samples on which the outputs move (or steer by a metric)");
  double before = steered.baseline.output_db.at(0);
  for (const SearchStep& step : steered.steps) {
    // A set that computes 'y' in float whole gains without bound ('q' stays on the NPU).
    if (std::isinf(step.gain_db)) EXPECT_EQ(step.output_db.at(0), step.gain_db);
    else EXPECT_NEAR(step.gain_db, step.output_db.at(0) - before, 1e-9);
    before = step.output_db.at(0);
  }
}

// An output with a dimension of 0 holds no values: the search and the ranking leave it out as
// such, where they said that its float output hardly moves, and beside outputs that all hardly
// move it is no output to steer by either.
TEST(WhereTheLossArises, TheSearchAndTheRankingSayThatAnOutputWithoutValuesHoldsNone) {
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  SearchOptions open;
  open.budget = 1e9;
  // 'y' moves, 'q' (exp(20000 (x - 1))) is about 0 but for the largest x, 'w' is [0, 4].
  const auto with_empty = [](bool moving) {
    std::vector<npu_onnx::NodeProto> nodes = {
        node("Sub", {"x", "one"}, {"d"}, {}, "less"), node("Mul", {"d", "steep"}, {"m"}, {}, "steepen"),
        node("Exp", {"m"}, {"q"}, {}, "peak"), node("Relu", {"z"}, {"w"}, {}, "empty")};
    std::vector<npu_onnx::ValueInfoProto> outputs = {vi("q", kFloat, {1, 1024}), vi("w", kFloat, {0, 4})};
    if (moving) {
      nodes.push_back(node("Mul", {"x", "k"}, {"s"}, {}, "scale"));
      nodes.push_back(node("Exp", {"s"}, {"e"}, {}, "exp"));
      nodes.push_back(node("Log", {"e"}, {"y"}, {}, "log"));
      outputs.insert(outputs.begin(), vi("y", kFloat, {1, 1024}));
    }
    return load_model(model({.nodes = nodes,
                             .inputs = {vi("x", kFloat, {1, 1024}), vi("z", kFloat, {0, 4})},
                             .outputs = outputs,
                             .initializers = {init_f("k", {1}, {8.0f}), init_f("one", {1}, {1.0f}),
                                              init_f("steep", {1}, {20000.0f})}})
                          .encode_to_vec());
  };
  const FloatModel three = with_empty(true);
  const auto calibration = generate_samples(three, 8, 0);
  const EvaluationSamples evaluation = EvaluationSamples::generated(three, 16, 1);
  const KeepFloatSearch found = search_keep_float(three, method, calibration, evaluation, {}, open);
  ASSERT_EQ(found.failure, "");
  EXPECT_EQ(found.steered, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(found.flagged, std::vector<std::string>{"q"});
  EXPECT_EQ(found.without_values, std::vector<std::string>{"w"});
  const std::vector<std::string> lines = search_lines(found);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  steering by the lowest output but 'q', left out: its float output hardly moves over the "
                      "evaluation samples, so its SQNR says little; nor by 'w', left out: it holds no values to "
                      "compare (a dimension of 0)");
  // The ranking measures its remedies on 'y', and says why each other output is left out.
  const MethodResult figures =
      evaluate_method(three, method, calibration, evaluation, float_references(three, evaluation, true), true);
  ASSERT_EQ(figures.failure, "");
  std::vector<TensorLoss> losses = tensor_losses(figures, three);
  measure_remedies(losses, three, method, *figures.calibrated, evaluation);
  ASSERT_FALSE(losses.empty());
  EXPECT_EQ(losses.front().output, "y");
  const std::vector<std::string> ranked = loss_lines(losses, 1);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_NE(ranked[1].find(" on the lowest output ('y' as given; left out, as flagged: 'q'; left out, holding no values: "
                           "'w')"),
            std::string::npos)
      << ranked[1];
  // Without 'y', every output that holds values hardly moves: no step, and 'w' is no figure to steer by.
  const FloatModel two = with_empty(false);
  const KeepFloatSearch flat = search_keep_float(two, method, generate_samples(two, 8, 0),
                                                 EvaluationSamples::generated(two, 16, 1), {}, open);
  ASSERT_EQ(flat.failure, "");
  EXPECT_EQ(flat.trials, 0u);
  EXPECT_EQ(flat.stopped, "every output that holds values hardly moves over the evaluation samples, so no SQNR says "
                          "how a step does: no step is tried, give evaluation samples on which the outputs move (or "
                          "steer by a metric)");
  const std::vector<std::string> flat_lines = search_lines(flat);
  ASSERT_GE(flat_lines.size(), 2u);
  EXPECT_EQ(flat_lines[1], "  every output that holds values hardly moves over the evaluation samples, so their figures "
                           "say little: no output's figures to steer by; 'w', left out: it holds no values to compare "
                           "(a dimension of 0)");
}

// A step's host time: what it adds beside the baseline, with its spread; one within the spread,
// or below 0, reads so and never as a saving.
TEST(WhereTheLossArises, TheSearchsHostCostNeverReadsAsASaving) {
  KeepFloatSearch s;
  s.method = "MIN_MAX_ASYM";
  s.output_names = {"y"};
  s.steered = {true};
  s.choosing = s.checking = 4;
  s.budget = 0.1;
  s.floor_seconds = 20e-6;
  s.baseline.output_db = {20};
  s.baseline.check_db = {21};
  s.baseline.host_seconds = 1e-3;
  const struct {
    double cost, spread;
    std::string text;
  } rows[] = {
      {-2e-4, 5e-5,
       "host time 1 ms per sample against the baseline's 1 ms timed beside it (adds no time beyond the timing's spread of "
       "+/-50 us)"},
      {3e-5, 5e-5,
       "host time 1 ms per sample against the baseline's 1 ms timed beside it (adds no time beyond the timing's spread of "
       "+/-50 us)"},
      {2e-4, 5e-5, "host time 1 ms per sample against the baseline's 1 ms timed beside it (+200 us, +20.0%, spread "
                   "+/-50 us)"},
      {9e-5, 3e-5,
       "host time 1 ms per sample against the baseline's 1 ms timed beside it (+90 us, +9.0%, spread +/-30 us; within "
       "the spread of the budget: another run, under another load, may turn it down)"},
  };
  for (const auto& row : rows) {
    SearchStep step = s.baseline;
    step.kept = "fc", step.kept_entries = {"fc"};
    step.form = "operator";
    step.output_db = {22};
    step.check_db = {23};
    step.gain_db = step.check_gain_db = 2;
    step.host_seconds = step.base_seconds = 1e-3;
    step.cost_seconds = row.cost;
    step.cost_spread_seconds = row.spread;
    step.near_budget = std::fabs(row.cost - 1e-4) <= row.spread;
    s.steps = {step};
    const std::string line = search_lines(s).at(1);
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.ends_with(row.text));
    EXPECT_EQ(line.find("-20"), std::string::npos);
  }
}

// The budget decides by the least runs alone: a pass that another process slowed moves the median
// and widens its spread, and a wide spread once let a set 7 points past the budget through on one
// run and not on the next. One within the least runs' spread of the budget says so, taken or not.
TEST(WhereTheLossArises, TheSearchsBudgetDecidesByTheLeastRuns) {
  const struct {
    double median_cost, spread, least_base, least_cost;
    bool past, near;
  } rows[] = {
      // the median under the budget; the least runs +17%: turned down (and, with so wide a
      // spread, said to be near)
      {1.0e-4, 1.5e-4, 1e-3, 1.7e-4, true, true},
      {1.0e-4, 3e-5, 1e-3, 1.7e-4, true, false},
      // a loaded baseline pass puts the median past the budget; the least runs +5%: taken
      {1.6e-4, 2e-5, 1e-3, 5e-5, false, false},
      // +11% by the least runs within a spread of 2%: turned down, and said to be near
      {1.1e-4, 2e-5, 1e-3, 1.1e-4, true, true},
      {0.9e-4, 2e-5, 1e-3, 0.9e-4, false, true},
      // a small model's floor of 20 us over a 10 us baseline
      {1.5e-5, 1e-6, 1e-5, 1.5e-5, false, false},
  };
  for (const auto& row : rows) {
    HostCost cost;
    cost.cost_seconds = row.median_cost;
    cost.least_spread_seconds = row.spread;
    cost.least_base_seconds = row.least_base;
    cost.least_trial_seconds = row.least_base + row.least_cost;
    cost.least_cost_seconds = row.least_cost;
    const double allowed = cost_allowance(cost, 0.1, 20e-6);
    SCOPED_TRACE(row.least_cost);
    EXPECT_EQ(past_allowance(cost, allowed), row.past);
    EXPECT_EQ(near_allowance(cost, allowed), row.near);
  }
}

// A load that slows every run alike (ctest on the same cores) scales a kept set's cost but not the
// allowance's floor: ENTROPY_SYM's s2 (+16 us over a 101 us baseline, floor 20 us) was taken on
// quiet cores and turned down under load with a spread so narrow that no note said so. Against the
// quickest baseline the search timed, such a refusal (or taking) is near; where the budget's
// fraction sets the allowance, the slowdown falls on both sides and nothing changes.
TEST(WhereTheLossArises, TheSearchsBudgetIsNearWhereTheLoadAloneMovesItPastTheFloor) {
  const struct {
    double least_base, least_cost, spread, quickest;
    bool past, near;
  } rows[] = {
      // 30% slower than the quickest baseline: +20.5 us is past the floor, +15.8 us at that speed
      {1.31e-4, 2.05e-5, 3e-7, 1.01e-4, true, true},
      {1.31e-4, 2.05e-5, 3e-7, 0, true, false},         // no quickest baseline known: as before
      {1.01e-4, 2.05e-5, 3e-7, 1.01e-4, true, false},   // at the quickest speed: as before
      {1.31e-4, 3.5e-5, 3e-7, 1.01e-4, true, false},    // still past at the quickest speed
      {1.01e-4, 1.58e-5, 3e-7, 1.31e-4, false, false},  // quicker than ever seen: as before
      // at the quickest speed within its spread of the floor
      {1.31e-4, 2.8e-5, 6e-6, 1.01e-4, true, true},
      // the fraction of a 1 ms baseline sets the allowance: a slowdown scales both sides alike
      {1.3e-3, 1.43e-4, 1e-6, 1e-3, true, false},
      {1.3e-3, 1.17e-4, 1e-6, 1e-3, false, false},
  };
  for (const auto& row : rows) {
    HostCost cost;
    cost.least_base_seconds = row.least_base;
    cost.least_trial_seconds = row.least_base + row.least_cost;
    cost.least_cost_seconds = row.least_cost;
    cost.least_spread_seconds = row.spread;
    SCOPED_TRACE(testing::Message() << row.least_base << " " << row.least_cost << " " << row.quickest);
    EXPECT_EQ(past_allowance(cost, cost_allowance(cost, 0.1, 20e-6)), row.past);
    EXPECT_EQ(near_allowance(cost, 0.1, 20e-6, row.quickest), row.near);
  }
}

// What the figures stand on: the float output's range beside them, a warning where it hardly
// moves, evaluation inputs far outside the calibrated ones, and the best method per output.
TEST(Evaluation, FiguresShowTheFloatRangeWarnWhereTheyMeanLittleAndNameTheBestMethod) {
  OutputFigure y{"y", {1, 2}, {}, {}};
  y.accuracy.add(std::vector<double>{1e-7, 2e-7}, std::vector<double>{0, 0});
  y.reference.add(std::vector<double>{1e-7, 2e-7});
  EXPECT_EQ(output_line(y), "output 'y' [1, 2]: SQNR 0.00 dB, max abs error 2e-07; float output in [1e-07, 2e-07], "
                            "RMS 1.58e-07");
  // A float output holding an infinity or NaN has no SQNR: the line says what holds ("-nan dB" was all).
  for (const auto& [value, word, range] : std::vector<std::tuple<double, std::string, std::string>>{
           {std::numeric_limits<double>::infinity(), "an infinity", "[1, inf], RMS inf"},
           {-std::numeric_limits<double>::infinity(), "an infinity", "[-inf, 1], RMS inf"},
           {std::numeric_limits<double>::quiet_NaN(), "NaN", "[1, 1], no RMS (it holds NaN)"},
           {-std::numeric_limits<double>::quiet_NaN(), "NaN", "[1, 1], no RMS (it holds NaN)"}}) {
    OutputFigure odd{"y", {1, 2}, {}, {}};
    odd.accuracy.add(std::vector<double>{1, value}, std::vector<double>{1, 2});
    odd.reference.add(std::vector<double>{1, value});
    const std::string line = output_line(odd);
    EXPECT_TRUE(line.starts_with("output 'y' [1, 2]: no SQNR, the float output holds " + word +
                                 " on the evaluation samples (leave out the samples that give it), max abs error "))
        << line;
    EXPECT_TRUE(line.ends_with("; float output in " + range)) << line;
  }
  // A NaN of the quantized graph's beside a finite float output is no fault of the samples.
  OutputFigure own{"y", {1, 2}, {}, {}};
  own.accuracy.add(std::vector<double>{1, 2}, std::vector<double>{1, std::nan("")});
  own.reference.add(std::vector<double>{1, 2});
  EXPECT_TRUE(output_line(own).starts_with("output 'y' [1, 2]: no SQNR, the quantized graph's output holds NaN on the "
                                           "evaluation samples where the float output holds none (an operator computes it "
                                           "from the quantized values it reads, such as 0 / 0: keep what it reads in "
                                           "float), max abs error "))
      << output_line(own);
  // Small values that move are no constant: the figures do not depend on the output's scale.
  EXPECT_FALSE(constant_output_warning(y).has_value());
  // About 0 but for a few values spread over the range (an RMS within a hundredth of it), at any scale.
  for (const double scale : {1e-6, 1.0, 1e6}) {
    OutputFigure sparse{"s", {20000}, {}, {}};
    std::vector<double> values(20000, 0.0);
    values[7] = 2 * scale;
    values[8] = 0.5 * scale;
    sparse.accuracy.add(values, values);
    sparse.reference.add(values);
    EXPECT_TRUE(constant_output_warning(sparse).has_value()) << output_line(sparse);
    for (std::size_t i = 100; i < 1000; ++i) values[i] = scale * double(i) / 1000;
    OutputFigure moving_sparse{"s", {20000}, {}, {}};
    moving_sparse.accuracy.add(values, values);
    moving_sparse.reference.add(values);
    EXPECT_FALSE(constant_output_warning(moving_sparse).has_value()) << output_line(moving_sparse);
  }
  // The case met: range [0, 2e-06], RMS 2.7e-09.
  OutputFigure met{"y", {1, 1000}, {}, {}};
  std::vector<double> near(1000, 0.0);
  near[0] = 2e-6;
  near[1] = 1e-9;
  met.accuracy = Accuracy::of_sums(7.29e-18 * 1000, 0, 0, 1000);
  met.reference.add(near);
  EXPECT_EQ(constant_output_warning(met),
            "warning: the float model's output 'y' is about 0 almost everywhere (RMS 2.7e-09 in [0, 2e-06]) over the "
            "evaluation samples, so its SQNR and errors say little: evaluate on inputs that move it (--evaluation-data)");
  OutputFigure flat{"z", {2}, {}, {}};
  flat.reference.add(std::vector<double>{0.9995, 1.0});
  EXPECT_EQ(constant_output_warning(flat),
            "warning: the float model's output 'z' spans only [1, 1] over the evaluation samples, so its SQNR "
            "and errors say little: evaluate on inputs that move it (--evaluation-data)");
  OutputFigure moving{"z", {2}, {}, {}};
  moving.reference.add(std::vector<double>{0.5, 1.0});
  EXPECT_FALSE(constant_output_warning(moving).has_value());

  const FloatModel model = load_model(gemm_network());
  const auto calibration = generate_samples(model, 4, 0);
  std::vector<Sample> far = generate_samples(model, 2, 1);
  for (Sample& s : far) {
    std::vector<float> v(s[0].as_bytes().size() / 4);
    std::memcpy(v.data(), s[0].as_bytes().data(), v.size() * 4);
    for (float& x : v) x *= 10;
    s[0] = Buffer::from_slice(std::span<const float>(v));
  }
  const References refs = float_references(model, far, false);
  std::vector<MethodResult> results;
  for (auto method : {npu_quantizer::CalibrationMethod::MinMaxAsym, npu_quantizer::CalibrationMethod::PercentileSym}) {
    results.push_back(evaluate_method(model, method, calibration, far, refs, false));
    ASSERT_EQ(results.back().failure, "");
    ASSERT_EQ(results.back().warnings.size(), 1u);
    EXPECT_EQ(results.back().warnings[0].substr(0, 37), "warning: evaluation input 'x' spans [");
    EXPECT_NE(results.back().warnings[0].find(", far outside its calibrated range [0"), std::string::npos);
  }
  EXPECT_TRUE(evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration,
                              generate_samples(model, 2, 1), refs, false).warnings.empty());
  // Both clip their evaluation inputs: neither is ranked.
  EXPECT_EQ(best_methods_line(results), "best method by SQNR: none; left out, as flagged above: output 'y'");
  // Calibrated on [0.9, 1), the input's codes hold [0, 1): inputs in [0.3, 0.4) are far from the
  // calibrated values but not clipped (no warning), inputs in [1.3, 1.4) are.
  const auto mapped = [](std::vector<Sample> samples, float offset, float factor) {
    for (Sample& s : samples) {
      std::vector<float> v(s[0].as_bytes().size() / 4);
      std::memcpy(v.data(), s[0].as_bytes().data(), v.size() * 4);
      for (float& x : v) x = offset + factor * x;
      s[0] = Buffer::from_slice(std::span<const float>(v));
    }
    return samples;
  };
  const std::vector<Sample> near_one = mapped(calibration, 0.9f, 0.1f);
  for (const auto& [offset, clipped] : {std::pair{0.3f, false}, std::pair{1.3f, true}}) {
    SCOPED_TRACE(offset);
    const std::vector<Sample> evaluated = mapped(generate_samples(model, 2, 1), offset, 0.1f);
    const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym, near_one, evaluated,
                                           float_references(model, evaluated, false), false);
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(std::any_of(r.warnings.begin(), r.warnings.end(),
                          [](const std::string& w) { return w.find("the quantized graph clips it") != std::string::npos; }),
              clipped);
  }
}

// Where a figure says little it is flagged, and flagged figures are not ranked: a float output that
// hardly moves, a method's figure below 3 dB, a method whose evaluation inputs it clips, and a
// method that runs nothing on the NPU.
// --min-sqnr's guard: a figure below it fails, one at it holds, and an output without a figure (NaN,
// from either side) fails saying why, where "nan dB, below the guard" named no cause; an output
// without values has nothing to hold.
TEST(Evaluation, TheGuardFailsAnOutputWithoutAFigureSayingWhy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<double> reference, measured;
    std::optional<std::string> failure;
  };
  const std::vector<Row> rows = {
      {{1, 2}, {1, 2.5}, "SQNR of output 'y' is 13.01 dB, below the guard of 20.00 dB"},
      {{1, 2}, {1, 2.001}, std::nullopt},
      {{1, 2}, {1, nan}, "output 'y' has no SQNR to hold the guard of 20.00 dB: the quantized graph's output holds NaN "
                         "on the evaluation samples where the float output holds none (an operator computes it "
                         "from the quantized values it reads, such as 0 / 0: keep what it reads in float)"},
      {{1, nan}, {1, 2}, "output 'y' has no SQNR to hold the guard of 20.00 dB: the float output holds NaN on the "
                         "evaluation samples (leave out the samples that give it)"},
      {{1, INFINITY}, {1, 2}, "output 'y' has no SQNR to hold the guard of 20.00 dB: the float output holds an "
                              "infinity on the evaluation samples (leave out the samples that give it)"},
      {{}, {}, std::nullopt}};
  for (const Row& row : rows) {
    OutputFigure y{"y", {row.reference.size()}, {}, {}};
    y.accuracy.add(row.reference, row.measured);
    y.reference.add(row.reference);
    EXPECT_EQ(guard_failure(y, 20.0), row.failure) << output_line(y);
  }
}

TEST(Evaluation, TheBestMethodLineRanksNoFlaggedFigure) {
  auto output = [](const std::string& name, double error, double spread) {
    OutputFigure f{name, {1, 2}, {}, {}};
    f.accuracy.add(std::vector<double>{1, 1 + spread}, std::vector<double>{1 + error, 1 + spread});
    f.reference.add(std::vector<double>{1, 1 + spread});
    return f;
  };
  auto method = [&](const std::string& name, double error_y, double error_z) {
    MethodResult r;
    r.method = name;
    r.graph_operators = 3;
    r.outputs = {output("y", error_y, 1), output("z", error_z, 1)};
    return r;
  };
  const MethodResult a = method("MIN_MAX_ASYM", 0.01, 0.02), b = method("MSE_SYM", 0.02, 0.01);
  // Signal 1 + 4 = 5: an error of 0.01 gives 46.99 dB, 0.001 66.99 dB, 1.5 3.47 dB and 2 0.97 dB.
  MethodResult low = method("ENTROPY_SYM", 2, 0.001), clips = method("SQNR_ASYM", 0.001, 0.001);
  clips.warnings = {"warning: evaluation input 'x' spans ..."};
  MethodResult host = method("PERCENTILE_SYM", 0.001, 0.001);
  host.host_operators = 3;
  MethodResult failed = method("MSE_ASYM", 0, 0);
  failed.failure = "failed";
  struct Case {
    std::vector<MethodResult> results;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {{a, b}, "best method by SQNR: output 'y' MIN_MAX_ASYM (46.99 dB), output 'z' MSE_SYM (46.99 dB)"},
      {{a, b, low}, "best method by SQNR: output 'y' MIN_MAX_ASYM (46.99 dB), output 'z' ENTROPY_SYM (66.99 dB)"},
      {{a, b, clips, host}, "best method by SQNR: output 'y' MIN_MAX_ASYM (46.99 dB), output 'z' MSE_SYM (46.99 dB)"},
      {{low, clips}, "best method by SQNR: output 'z' ENTROPY_SYM (66.99 dB); left out, as flagged above: output 'y'"},
      {{method("A", 2, 2), method("B", 1.5, 2)},
       "best method by SQNR: output 'y' B (3.47 dB); left out, as flagged above: output 'z'"},
      {{a, failed}, std::nullopt},
      {{a, host}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(best_methods_line(c.results), c.line);
  // A float output that hardly moves is left out for every method.
  MethodResult flat_a = a, flat_b = b;
  flat_a.outputs[1] = flat_b.outputs[1] = output("z", 1e-6, 1e-6);
  EXPECT_EQ(best_methods_line({flat_a, flat_b}),
            "best method by SQNR: output 'y' MIN_MAX_ASYM (46.99 dB); left out, as flagged above: output 'z'");

  EXPECT_EQ(low_sqnr_warning("ENTROPY_SYM", {low.outputs[0]}),
            "warning: ENTROPY_SYM's SQNR of output 'y' is 0.97 dB, below 3 dB: the error is about as large as the "
            "signal, so the quantized output says little: calibrate on inputs like the real ones (--calibration-data), "
            "or try other methods");
  // The user's calibration samples given, the advice is the other one.
  EXPECT_EQ(low_sqnr_warning("ENTROPY_SYM", {low.outputs[0]}, true),
            "warning: ENTROPY_SYM's SQNR of output 'y' is 0.97 dB, below 3 dB: the error is about as large as the "
            "signal, so the quantized output says little: try other methods");
  EXPECT_FALSE(low_sqnr_warning("A", {a.outputs[0]}));
  OutputFigure lost{"y", {2}, {}, {}};
  lost.accuracy.add(std::vector<double>{0, 0}, std::vector<double>{0, 1});  // -inf dB
  EXPECT_TRUE(low_sqnr_warning("A", {lost}));
  EXPECT_EQ(nothing_on_npu_line(host), "no operator of the model runs on the NPU (3 of 3 on ONNX Runtime, as listed "
                                       "above): the quantized graph computes the float model, so there are no figures "
                                       "to give");
  EXPECT_FALSE(nothing_on_npu_line(a));

  // The best figure still low: warned of, with where to look, and with how many methods were tried
  // unless all were; a figure at 20 dB or above is not.
  const std::string low_best = "warning: the best SQNR of output 'y' is 3.47 dB (B), below 20 dB: neither of the 2 "
                               "methods tried quantizes it well; --methods ALL compares ten; --tensors shows where the "
                               "loss arises, --search-keep-float which operators to keep in float";
  EXPECT_EQ(low_best_warning({method("A", 2, 2), method("B", 1.5, 2)}), low_best);
  for (const auto& [tried, words] : std::vector<std::pair<std::size_t, std::string>>{
           {3, "none of the 3 methods tried quantizes it well; --methods ALL compares ten"},
           {10, "no method quantizes it well"}}) {
    std::vector<MethodResult> all{method("A", 2, 2), method("B", 1.5, 2)};
    for (std::size_t m = 2; m < tried; ++m) all.push_back(method(std::string(1, char('C' + m)), 2, 2));
    EXPECT_EQ(low_best_warning(all), "warning: the best SQNR of output 'y' is 3.47 dB (B), below 20 dB: " + words +
                                         "; --tensors shows where the loss arises, --search-keep-float which operators "
                                         "to keep in float");
  }
  EXPECT_FALSE(low_best_warning({a, b}));
  EXPECT_FALSE(low_best_warning({a, failed}));
}

// The best method's lead is set against what the samples can tell: a lead that every sample bears
// out names a clean winner; one that the samples reverse, or that one sample shows, names the
// methods it cannot be told from.
TEST(Evaluation, TheBestMethodLineSaysWhereTheSamplesCannotTellTheLead) {
  // Output 'y' over samples of the values {1, 2} whose first is off by errors[s].
  auto method = [](const std::string& name, const std::vector<double>& errors) {
    MethodResult r;
    r.method = name;
    r.graph_operators = 3;
    r.outputs = {OutputFigure{"y", {1, 2}, {}, {}}};
    for (double e : errors) {
      Accuracy a;
      a.add(std::vector<double>{1, 2}, std::vector<double>{1 + e, 2});
      r.sample_figures.push_back({a});
      r.outputs[0].accuracy.merge(a);
      r.outputs[0].reference.add(std::vector<double>{1, 2});
    }
    return r;
  };
  const auto once = [](MethodResult r) {
    r.distinct_samples = {0};
    return r;
  };
  // Samples 4 on repeat sample 0.
  const auto repeated = [&](const std::string& name, std::vector<double> errors) {
    errors.insert(errors.end(), 20, errors[0]);
    MethodResult r = method(name, errors);
    r.distinct_samples = {0, 1, 2, 3};
    return r;
  };
  const MethodResult a_repeated = repeated("A", {0.001, 0.02, 0.02, 0.02});
  const MethodResult b_repeated = repeated("B", {0.02, 0.019, 0.019, 0.019});
  const auto db = [](const MethodResult& r) { return db_text(r.outputs[0].accuracy.sqnr_db()); };
  const MethodResult a = method("A", {0.01, 0.01, 0.01, 0.01});
  // Close to A, one sample better and the others worse: the samples cannot tell them apart.
  const MethodResult b = method("B", {0.009, 0.0105, 0.0105, 0.0105});
  const MethodResult c = method("C", {0.02, 0.02, 0.02, 0.02});  // 6.02 dB behind on every sample
  ASSERT_GT(a.outputs[0].accuracy.sqnr_db(), b.outputs[0].accuracy.sqnr_db());
  const std::string start = "best method by SQNR: output 'y' A (" + db(a) + " dB";
  struct Case {
    std::vector<MethodResult> results;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{a, c}, start + ")"},
      {{c, b, a}, start + "; not told apart from B on these 4 samples)"},
      {{method("A", {0.01}), method("C", {0.02})}, start + "; not told apart from C on this one sample)"},
      {{method("A", {0.01, 0.01}), method("B", {0.01, 0.01})}, start + "; not told apart from B on these 2 samples)"},
      // One sample given twice is one sample: its repeat's figures are no second opinion.
      {{once(method("A", {0.01, 0.01})), once(method("C", {0.02, 0.02}))},
       start + "; not told apart from C on this one distinct sample)"},
      // The one sample that favours A, given 21 times, leads by itself no more than once.
      {{a_repeated, b_repeated}, "best method by SQNR: output 'y' A (" + db(a_repeated) +
                                     " dB; not told apart from B on these 4 distinct samples)"},
  };
  for (const Case& k : cases) EXPECT_EQ(best_methods_line(k.results), k.line);
  // A lead of 6.02 dB on two samples alike is told apart at its place, however many compete.
  std::vector<MethodResult> many{method("A", {0.01, 0.01})};
  for (char m = 'C'; m < 'L'; ++m) many.push_back(method(std::string(1, m), {0.02, 0.02}));
  EXPECT_EQ(best_methods_line(many), start + ")");
}

// Many outputs alike give one warning per kind that lists them (a matting model's eight outputs
// once gave eight near-identical lines), and an output whose float values hardly move gets no
// advice on methods: its low figure says little, whatever the method.
TEST(Evaluation, OneWarningPerKindListsItsOutputs) {
  // Signal 1 + 4 = 5 on a moving output: an error of 2 gives 0.97 dB, 1.5 3.47 dB, 1 6.99 dB.
  auto moving = [](const std::string& name, double error) {
    OutputFigure f{name, {1, 2}, {}, {}};
    f.accuracy.add(std::vector<double>{1, 2}, std::vector<double>{1 + error, 2});
    f.reference.add(std::vector<double>{1, 2});
    return f;
  };
  auto flat = [](const std::string& name) {  // spans only [1, 1], and quantized far off
    OutputFigure f{name, {2}, {}, {}};
    f.accuracy.add(std::vector<double>{1, 1}, std::vector<double>{3, 3});
    f.reference.add(std::vector<double>{1, 1});
    return f;
  };
  auto method = [](const std::string& name, std::vector<OutputFigure> outputs) {
    MethodResult r;
    r.method = name;
    r.graph_operators = 3;
    r.outputs = std::move(outputs);
    return r;
  };
  const MethodResult a = method("A", {moving("m1", 2), moving("m2", 1.5), moving("m3", 1), flat("f1"), flat("f2")});
  const MethodResult b = method("B", {moving("m1", 2), moving("m2", 2), moving("m3", 2), flat("f1"), flat("f2")});
  EXPECT_EQ(figure_warnings(a, true),
            (std::vector<std::string>{
                "warning: the float model's outputs 'f1' [1, 1] and 'f2' [1, 1] each span only that range over the "
                "evaluation samples, so their SQNR and errors say little: evaluate on inputs that move them "
                "(--evaluation-data)",
                "warning: A's SQNR of output 'm1' is 0.97 dB, below 3 dB: the error is about as large as the signal, "
                "so the quantized output says little: try other methods"}));
  // Shown once for the methods after the first; the flat outputs' -6 dB brings no advice.
  EXPECT_EQ(figure_warnings(b, false, false),
            std::vector<std::string>{
                "warning: B's SQNR of outputs 'm1' (0.97 dB), 'm2' (0.97 dB) and 'm3' (0.97 dB) is below 3 dB: the "
                "error is about as large as the signal, so the quantized outputs say little: calibrate on inputs like "
                "the real ones (--calibration-data), or try other methods"});
  EXPECT_EQ(low_best_warning({a, b}),
            "warning: the best SQNR of 2 outputs is below 20 dB: 'm2' 3.47 dB (A), 'm3' 6.99 dB (A); neither of the 2 "
            "methods tried quantizes them well; --methods ALL compares ten; --tensors shows where the loss arises, "
            "--search-keep-float which operators to keep in float");
  MethodResult host = a;
  host.host_operators = 3;
  EXPECT_EQ(figure_warnings(host, true), std::vector<std::string>{*nothing_on_npu_line(host)});
  // A method that clips its evaluation inputs (calibrated on zeros) owes its figure to the samples,
  // and every method calibrated on them clips alike: the advice is theirs, not "try other methods".
  // A known cause (operators that compute otherwise) still comes first.
  MethodResult clips = method("C", {moving("m1", 2)});
  clips.warnings = {"warning: evaluation input 'x' spans [0.1, 1], far outside its calibrated range [0, 0]: the "
                    "quantized graph clips it; calibrate on inputs like the evaluation's"};
  const std::string clipped = "its evaluation inputs lie far outside their calibrated ranges (below): calibrate on "
                              "inputs like the evaluation's";
  struct Advice {
    bool calibration_data;
    std::string_view cause;
    std::string advice;
  };
  for (const Advice& c : std::vector<Advice>{{true, "", clipped}, {false, "", clipped}, {true, "CAUSE", "CAUSE"}}) {
    EXPECT_EQ(figure_warnings(clips, c.calibration_data, true, c.cause),
              (std::vector<std::string>{"warning: C's SQNR of output 'm1' is 0.97 dB, below 3 dB: the error is about "
                                        "as large as the signal, so the quantized output says little: " + c.advice,
                                        clips.warnings[0]}));
  }
}

// Probabilities over many classes (a Softmax's output) are about 0 almost everywhere by nature: they
// are not flagged so, and the best method is the one whose top-1 class agrees most often.
TEST(Evaluation, ProbabilityOutputsAreJudgedByTheirTopClass) {
  constexpr std::size_t kClasses = 20000;
  auto probabilities = [&](const std::string& name, bool swap_first_row, double error) {
    OutputFigure p{"p", {1, 2, kClasses}, {}, {}};
    p.probability = true;
    std::vector<double> want(2 * kClasses, 0.0);
    for (std::size_t row = 0; row < 2; ++row) {
      want[row * kClasses + row] = 1;
      want[row * kClasses + 7] = 0.9;
    }
    std::vector<double> got = want;
    for (double& g : got) g += error;
    if (swap_first_row) std::swap(got[0], got[7]);
    p.accuracy.add(want, got, kClasses);
    p.reference.add(want);
    MethodResult r;
    r.method = name;
    r.graph_operators = 3;
    r.outputs = {p};
    return r;
  };
  // X agrees on both rows at a lower SQNR than Y, which swaps the first row's top two classes.
  const MethodResult x = probabilities("X", false, 0.0015), y = probabilities("Y", true, 0);
  ASSERT_LT(x.outputs[0].accuracy.sqnr_db(), y.outputs[0].accuracy.sqnr_db());
  EXPECT_EQ(best_methods_line({y, x}), "best method by SQNR (probabilities by top-1 agreement): output 'p' X (top-1 "
                                       "agreement 100.0%, " + db_text(x.outputs[0].accuracy.sqnr_db()) + " dB)");
  EXPECT_FALSE(constant_output_warning(x.outputs[0]));
  // Ranked by its top class, it is still warned of by its SQNR, the figure that is low.
  EXPECT_EQ(low_best_warning({y, x}), "warning: the best SQNR of output 'p' is " + db_text(x.outputs[0].accuracy.sqnr_db()) +
                                          " dB (X, top-1 agreement 100.0%), below 20 dB: neither of the 2 methods "
                                          "tried quantizes it well; --methods ALL compares ten; --tensors shows where "
                                          "the loss arises, --search-keep-float which operators to keep in float");
  OutputFigure scores = x.outputs[0];
  scores.probability = false;
  EXPECT_TRUE(constant_output_warning(scores));

  // Which outputs hold probabilities, and their rows: a Softmax's along its last axis at any rank.
  struct Case {
    const char* op;
    std::int64_t opset;
    std::optional<std::int64_t> axis;
    std::vector<std::uint64_t> dims;
    OutputRows rows;
  };
  const Case cases[] = {
      {"Softmax", 13, std::nullopt, {1, 25, 6625}, {6625, true}},
      {"Softmax", 13, 2, {1, 25, 6625}, {6625, true}},
      {"Softmax", 13, 1, {1, 25, 6625}, {0, true}},  // rows across the memory order: no top-1 count
      {"Softmax", 11, std::nullopt, {1, 25, 4}, {100, true}},  // before opset 13: the axes from 1 on, flattened
      {"Softmax", 11, 2, {1, 25, 4}, {4, true}},
      {"Relu", 13, std::nullopt, {1, 25, 6625}, {0, false}},
      {"Relu", 13, std::nullopt, {1, 10}, {10, false}},
  };
  for (const Case& c : cases) {
    npu_onnx::ModelProto m;
    m.opset_import.push_back({"", c.opset});
    m.graph = npu_onnx::GraphProto{};
    npu_onnx::NodeProto node;
    node.op_type = c.op;
    node.input = {"x"};
    node.output = {"p"};
    if (c.axis) {
      npu_onnx::AttributeProto axis;
      axis.name = "axis";
      axis.type = npu_onnx::AttributeType::Int;
      axis.i = *c.axis;
      node.attribute.push_back(axis);
    }
    m.graph->node.push_back(node);
    const OutputRows rows = output_rows(m, "p", c.dims);
    EXPECT_EQ(rows.classes, c.rows.classes) << c.op << " " << c.opset;
    EXPECT_EQ(rows.probability, c.rows.probability) << c.op << " " << c.opset;
  }
}

// A model that is already quantized: its own integer tensors (QuantizeLinear outputs) are codes,
// compared with the quantized graph's codes (one step of rounding apart at most), not with their
// values.
TEST(Evaluation, AQuantizedModelsOwnCodesAreComparedWithCodes) {
  const block_models::Entry& entry = block_models::entry("qlinear_conv_s8_weights");
  const FloatModel model = load_model(entry.build());
  const auto evaluation = entry.samples(model, 4, 1);
  const References refs = float_references(model, evaluation, true);
  const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                         entry.samples(model, entry.calibration, 0), evaluation, refs, true);
  ASSERT_EQ(r.failure, "");
  std::size_t codes = 0;
  for (const TensorFigure& t : r.tensors) {
    if (t.codes.empty()) continue;
    ++codes;
    EXPECT_EQ(t.codes, "uint8") << t.source;
    EXPECT_LE(t.accuracy.max_abs_error(), 1.0) << tensor_line(t);
    EXPECT_TRUE(tensor_line(t).ends_with(" (codes against the model's own uint8 codes)")) << tensor_line(t);
  }
  EXPECT_EQ(codes, 2u);  // xq and yq
  TensorFigure other{"xq", "Requantize", "i8", {}, "uint8", "the model's tensor holds uint8 codes, the quantized one int8 codes",
                     {}, 0};
  EXPECT_EQ(tensor_line(other), "tensor 'xq' (Requantize, i8): not compared (the model's tensor holds uint8 codes, the "
                                "quantized one int8 codes)");
}

// A QDQ 1 x 1 Conv whose Uint8 activations and Int8 weights of 127 make pairs of products past 16
// bits (weights per channel, as ONNX Runtime's quantizer writes them): ONNX Runtime's fused integer
// kernel (the full level, without --tensors' exposed outputs) sums such pairs with saturation on
// AVX2, where the model's arithmetic does not.
ModelProto qdq_wide_products() {
  return model({.nodes = {node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}),
                          node("DequantizeLinear", {"xq", "sx", "zx"}, {"xd"}),
                          node("DequantizeLinear", {"wq", "sw", "zw"}, {"wd"}, {attr_i("axis", 0)}),
                          node("Conv", {"xd", "wd"}, {"c"}),
                          node("QuantizeLinear", {"c", "sc", "zc"}, {"cq"}),
                          node("DequantizeLinear", {"cq", "sc", "zc"}, {"y"})},
                .inputs = {vi("x", kFloat, {1, 16, 4, 4})},
                .outputs = {vi("y", kFloat, {1, 8, 4, 4})},
                .initializers = {init_f("sx", {}, {1.0f / 255}), init_i("zx", kUint8, {}, {0}),
                                 init_f("sw", {8}, std::vector<float>(8, 0.01f)),
                                 init_i("zw", kInt8, {8}, std::vector<std::int32_t>(8, 0)),
                                 init_i("wq", kInt8, {8, 16, 1, 1}, std::vector<std::int32_t>(128, 127)),
                                 init_f("sc", {}, {20.32f / 255}), init_i("zc", kUint8, {}, {0})}});
}

// A QDQ model of one weighted operator of 4 input and 8 output channels (a depthwise Conv keeps
// 4) on a Uint8 input in [0, 1]: its Int8 weights dequantized per tensor (one scale) or per output
// channel, with or without a bias (Int32, the input's scale times the weight's; a MatMul takes
// none), its output through a Uint8 pair in [-8, 8] (a Gemm's or MatMul's in [-1, 1]).
ModelProto qdq_weighted(const std::string& kind, bool per_channel, bool bias) {
  const bool conv = kind != "Gemm" && kind != "MatMul", transpose = kind == "ConvTranspose", depthwise = kind == "Depthwise";
  const std::int64_t in = 4, out = depthwise ? 4 : 8;
  const std::vector<std::int64_t> dims = !conv ? std::vector<std::int64_t>{in, out}
                                         : transpose ? std::vector<std::int64_t>{in, out, 3, 3}
                                                     : std::vector<std::int64_t>{out, depthwise ? 1 : in, 3, 3};
  const std::int64_t axis = transpose || !conv ? 1 : 0;
  std::int64_t count = 1;
  for (std::int64_t d : dims) count *= d;
  std::vector<std::int32_t> codes(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::int32_t>((i * 37) % 255) - 127;
  std::vector<float> scales;
  for (std::int64_t c = 0; c < (per_channel ? out : 1); ++c) scales.push_back(0.004f * static_cast<float>(1 + c % 3));
  const std::vector<std::int64_t> scale_dims = per_channel ? std::vector<std::int64_t>{out} : std::vector<std::int64_t>{};
  std::vector<TensorProto> inits = {
      init_f("sx", {}, {1.0f / 255}), init_i("zx", kUint8, {}, {0}), init_i("wq", kInt8, dims, codes),
      init_f("sw", scale_dims, scales), init_i("zw", kInt8, scale_dims, std::vector<std::int32_t>(scales.size(), 0)),
      init_f("sy", {}, {(conv ? 16.0f : 2.0f) / 255}), init_i("zy", kUint8, {}, {128})};
  std::vector<NodeProto> nodes = {
      node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}), node("DequantizeLinear", {"xq", "sx", "zx"}, {"xd"}),
      per_channel ? node("DequantizeLinear", {"wq", "sw", "zw"}, {"wd"}, {attr_i("axis", axis)})
                  : node("DequantizeLinear", {"wq", "sw", "zw"}, {"wd"})};
  std::vector<std::string> operands = {"xd", "wd"};
  if (bias) {
    std::vector<float> bias_scales;
    for (float s : scales) bias_scales.push_back(s / 255);
    std::vector<std::int32_t> values(static_cast<std::size_t>(out));
    for (std::size_t c = 0; c < values.size(); ++c) values[c] = static_cast<std::int32_t>(c * 97 % 200) - 100;
    inits.push_back(init_i("bq", kInt32, {out}, values));
    inits.push_back(init_f("sb", scale_dims, bias_scales));
    inits.push_back(init_i("zb", kInt32, scale_dims, std::vector<std::int32_t>(bias_scales.size(), 0)));
    nodes.push_back(per_channel ? node("DequantizeLinear", {"bq", "sb", "zb"}, {"bd"}, {attr_i("axis", 0)})
                                : node("DequantizeLinear", {"bq", "sb", "zb"}, {"bd"}));
    operands.push_back("bd");
  }
  std::vector<AttributeProto> attrs;
  if (conv) attrs = {attr_ints("pads", {1, 1, 1, 1})};
  if (depthwise) attrs.push_back(attr_i("group", in));
  nodes.push_back(node(transpose ? "ConvTranspose" : conv ? "Conv" : kind, operands, {"c"}, attrs));
  nodes.push_back(node("QuantizeLinear", {"c", "sy", "zy"}, {"cq"}));
  nodes.push_back(node("DequantizeLinear", {"cq", "sy", "zy"}, {"y"}));
  const std::vector<Dim> x = conv ? std::vector<Dim>{1, in, 8, 8} : std::vector<Dim>{1, in};
  const std::vector<Dim> y = conv ? std::vector<Dim>{1, out, 8, 8} : std::vector<Dim>{1, out};
  return model({.nodes = std::move(nodes), .inputs = {vi("x", kFloat, x)}, .outputs = {vi("y", kFloat, y)},
                .initializers = std::move(inits)});
}

// Every weighted kind quantizes from its QDQ form whether the weight has one scale or one per
// output channel and whether a bias is given: a convolution without one gets the zero bias, whose
// parameters follow its filter's; a MatMul's weight codes from behind their DequantizeLinear meet its
// Float32 activation. (A Gemm and a MatMul take their weight per tensor only.)
TEST(Evaluation, QdqWeightedOperatorsQuantizeWithWeightsPerTensorOrPerChannelWithOrWithoutBias) {
  for (const std::string kind : {"Conv", "Depthwise", "ConvTranspose", "Gemm", "MatMul"}) {
    for (const bool per_channel : {false, true}) {
      if ((kind == "Gemm" || kind == "MatMul") && per_channel) continue;
      for (const bool bias : {false, true}) {
        if (kind == "MatMul" && bias) continue;
        SCOPED_TRACE(kind + (per_channel ? ", per channel" : ", per tensor") + (bias ? ", bias" : ", no bias"));
        const FloatModel model = load_model(qdq_weighted(kind, per_channel, bias).encode_to_vec());
        const auto evaluation = generate_samples(model, 2, 1);
        const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxSym,
                                               generate_samples(model, 2, 0), evaluation,
                                               float_references(model, evaluation, false), false);
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(r.host_operators, 0u);
        if (r.outputs.size() != 1) continue;
        // 23.5 to 34.6 dB on these small operators, each near its twin with or without a bias; a
        // wrongly scaled filter or bias lands near 0.
        EXPECT_GT(r.outputs[0].accuracy.sqnr_db(), 20.0) << output_line(r.outputs[0]);
      }
    }
  }
}

// An 8-bit output the model gives as codes is compared by codes of the model's own type and
// parameters: the graph's codes of another type or scale mapped to them through its values
// (rounded half to even and saturated, as a QuantizeLinear writes them), its own where both agree,
// and, where the model's parameters are unknown, the other type's through a zero point 128 apart.
TEST(Evaluation, AnOutputOfCodesIsComparedByCodesOfTheModelsTypeAndParameters) {
  using npu_ir_common::ElementType;
  struct Case {
    const char* what;
    ElementType graph;
    std::vector<std::int32_t> codes;
    OutputRows model;
    std::vector<double> compared;
  };
  const auto rows = [](const char* type, std::optional<std::pair<double, std::int64_t>> params) {
    OutputRows r;
    r.discrete = type;
    r.codes = params;
    return r;
  };
  const std::vector<Case> cases = {
      {"int8 graph, uint8 model", ElementType::new_int8(0, 0.25), {-128, -1, 0, 127}, rows("uint8", {{0.25, 128}}),
       {0, 127, 128, 255}},
      {"uint8 graph, int8 model", ElementType::new_uint8(128, 0.25), {0, 127, 128, 255}, rows("int8", {{0.25, 0}}),
       {-128, -1, 0, 127}},
      {"uint8 graph, int8 model of another zero point", ElementType::new_uint8(128, 0.25), {0, 130, 255},
       rows("int8", {{0.25, 5}}), {-123, 7, 127}},
      {"twice the scale, saturated", ElementType::new_int8(0, 0.5), {-100, -1, 1, 64, 100},
       rows("int8", {{0.25, 0}}), {-128, -2, 2, 127, 127}},
      {"half the scale, ties to even", ElementType::new_int8(0, 0.125), {-3, -1, 1, 3, 5}, rows("int8", {{0.25, 0}}),
       {-2, 0, 0, 2, 2}},
      {"same type and parameters", ElementType::new_uint8(128, 0.25), {0, 129, 255}, rows("uint8", {{0.25, 128}}),
       {0, 129, 255}},
      {"same type, parameters unknown", ElementType::new_int8(3, 0.5), {-7, 9}, rows("int8", std::nullopt), {-7, 9}},
      {"other type, parameters unknown", ElementType::new_int8(0, 0.25), {-128, 0, 127}, rows("uint8", std::nullopt),
       {0, 128, 255}},
      {"a real output: its values", ElementType::new_int8(2, 0.5), {-2, 4}, rows("", std::nullopt), {-2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes;
    for (std::int32_t v : c.codes) bytes.push_back(static_cast<std::uint8_t>(v));
    const auto shape = npu_ir_common::TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{c.codes.size()});
    const npu_ir_common::Tensor t = npu_ir_common::Tensor::create(shape, c.graph, Buffer::from_slice(std::span<const std::uint8_t>(bytes)));
    EXPECT_EQ(compared_values(t, c.model), c.compared);
  }
  // The parameters a model gives its output codes: a QuantizeLinear's (or a QLinear node's) constant
  // scale and zero point, none for one per axis.
  const auto qlinear = [](std::vector<std::int64_t> scale_dims) {
    std::vector<float> scales(scale_dims.empty() ? 1 : static_cast<std::size_t>(scale_dims[0]), 0.25f);
    return model({.nodes = {node("QuantizeLinear", {"x", "s", "z"}, {"u"}, scale_dims.empty() ? std::vector<AttributeProto>{}
                                                                                           : std::vector<AttributeProto>{attr_i("axis", 1)})},
                  .inputs = {vi("x", kFloat, {1, 4})},
                  .outputs = {vi("u", kInt8, {1, 4})},
                  .initializers = {init_f("s", scale_dims, scales),
                                   init_i("z", kInt8, scale_dims, std::vector<std::int32_t>(scales.size(), -3))}});
  };
  const std::vector<std::uint64_t> dims{1, 4};
  const OutputRows per_tensor = output_rows(qlinear({}), "u", dims);
  EXPECT_EQ(per_tensor.discrete, "int8");
  ASSERT_TRUE(per_tensor.codes.has_value());
  EXPECT_EQ(per_tensor.codes->first, 0.25);
  EXPECT_EQ(per_tensor.codes->second, -3);
  EXPECT_FALSE(output_rows(qlinear({4}), "u", dims).codes.has_value());
}

// The profile times one run per sample, each alone, after a first run that it leaves out and names
// on its heading: that run makes the convolution's plans, once whatever the samples (several first
// runs side by side made them each, and the table's few samples cost ten times the steady figure).
TEST(Evaluation, TheProfileLeavesTheFirstRunOutAndTimesOneRunPerSample) {
  using npu_executor_common::kernels::conv_plans_made;
  const FloatModel model = load_model(qdq_weighted("Depthwise", true, true).encode_to_vec());
  const auto method = npu_quantizer::CalibrationMethod::MinMaxSym;
  const auto calibration = generate_samples(model, 2, 0);
  for (const bool per_tensor : {false, true}) {
    for (const std::size_t samples : {1u, 2u, 6u}) {
      SCOPED_TRACE(std::to_string(samples) + " sample(s)" + (per_tensor ? ", per tensor" : ""));
      const auto evaluation = generate_samples(model, samples, 1);
      const References refs = float_references(model, evaluation, per_tensor);
      const std::uint64_t before = conv_plans_made().total();
      const MethodResult r = evaluate_method(model, method, calibration, evaluation, refs, per_tensor, false, true);
      ASSERT_EQ(r.failure, "");
      EXPECT_EQ(conv_plans_made().total() - before, 1u);
      EXPECT_EQ(r.profile_runs, samples);
      // The first run is named on the heading apart, only where the run profiles.
      const auto heading = [](const MethodResult& m) { return profile_heading(m.profile_runs, m.profile_first_seconds); };
      EXPECT_NE(heading(r).find("after a first run"), std::string::npos);
      const MethodResult plain = evaluate_method(model, method, calibration, evaluation, refs, per_tensor);
      EXPECT_EQ(plain.profile_runs, 0u);
      EXPECT_EQ(heading(plain).find("after a first run"), std::string::npos);
      EXPECT_EQ(output_line(r.outputs[0]), output_line(plain.outputs[0]));
    }
  }
  EXPECT_EQ(profile_heading(6, 0.0125),
            "host run by operator kind (6 samples, each run alone, after a first run of 12.500 ms that made the "
            "plans and first memory, not counted):");
  EXPECT_EQ(profile_heading(6, std::nullopt), "host run by operator kind (6 samples, each run alone):");
}

// A QDQ Gemm of a per-tensor weight whose float output leaves the model as it is: ONNX Runtime's
// QGemm takes in both DequantizeLinear nodes and leaves their exposed outputs without a value,
// which calibration computes apart (read as the zeros of their memory, they quantized every output
// to 0: 0.00 dB), with a bias or without.
TEST(Evaluation, AQdqGemmWithAFloatOutputCalibratesItsDequantizedOperands) {
  for (const bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "bias" : "no bias");
    ModelProto m = qdq_weighted("Gemm", false, bias);
    m.graph->node.resize(m.graph->node.size() - 2);  // no QuantizeLinear pair after the Gemm
    m.graph->node.back().output = {"y"};
    const FloatModel model = load_model(m.encode_to_vec());
    const auto evaluation = generate_samples(model, 2, 1);
    const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                           generate_samples(model, 3, 0), evaluation,
                                           float_references(model, evaluation, false), false);
    EXPECT_EQ(r.failure, "");
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_GT(r.outputs[0].accuracy.sqnr_db(), 20.0) << output_line(r.outputs[0]);
  }
}

// The same Gemm fed through a Reshape by an input's values: the fused-away DequantizeLinear's input
// has the dims each run gives, which a session of the values to compute apart cannot be declared
// with. The calibration refuses it, naming both tensors, rather than calibrating the zeros of its memory.
TEST(Evaluation, AFusedAwayValueReadingATensorOfEachRunsDimsIsRefusedNamingIt) {
  ModelProto m = qdq_weighted("Gemm", false, false);
  m.graph->node.resize(m.graph->node.size() - 2);
  m.graph->node.back().output = {"y"};
  m.graph->node[0].input[0] = "xr";
  m.graph->node.insert(m.graph->node.begin(), node("Reshape", {"x", "shape"}, {"xr"}));
  m.graph->input.push_back(vi("shape", kInt64, {2}));
  const FloatModel model = load_model(m.encode_to_vec());
  std::vector<Sample> samples = generate_samples(model, 1, 0);
  const std::vector<std::int64_t> dims = {1, 4};
  samples[0][1] = npu_ir_common::Buffer::from_slice(std::span<const std::int64_t>(dims));
  EXPECT_EQ(error_of([&] { calibrate(model, npu_quantizer::CalibrationMethod::MinMaxAsym, samples); }),
            "ONNX Runtime left tensor 'xd' (the output of node 'xd_node' (DequantizeLinear)) without a value: its "
            "graph optimizations fused away the node that computes it, and the calibration cannot compute it otherwise "
            "(it reads tensor 'xq', whose dims each run gives): please report it with the model");
}

// A model of QuantizeLinear/DequantizeLinear pairs or integer operators is measured against its own
// arithmetic with or without per-tensor figures: ONNX Runtime's reference runs at its basic level.
TEST(Evaluation, AQdqModelsFiguresAreTheSameWithOrWithoutPerTensorFigures) {
  std::vector<std::pair<std::string, block_models::Entry>> models;
  for (const char* name : {"qdq_decoder", "qdq_mobilenet_block", "qlinear_conv_relu", "qlinear_conv_s8_weights"}) {
    models.emplace_back(name, block_models::entry(name));
  }
  models.emplace_back("wide products", block_models::Entry{"", [] { return qdq_wide_products().encode_to_vec(); }});
  for (const auto& [name, entry] : models) {
    SCOPED_TRACE(name);
    const FloatModel model = entry.load();
    EXPECT_TRUE(reference_at_basic_level(model));
    const auto calibration = entry.samples(model, entry.calibration, 0);
    const auto evaluation = entry.samples(model, 16, 1);
    std::vector<std::string> lines[2];
    std::vector<std::vector<double>> sample_noise[2];  // each sample's own figures, in sample order
    for (const bool per_tensor : {false, true}) {
      const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration,
                                             evaluation, float_references(model, evaluation, per_tensor), per_tensor);
      ASSERT_EQ(r.failure, "");
      for (const OutputFigure& o : r.outputs) lines[per_tensor].push_back(output_line(o));
      ASSERT_EQ(r.sample_figures.size(), evaluation.size());
      for (const std::vector<Accuracy>& sample : r.sample_figures) {
        ASSERT_EQ(sample.size(), r.outputs.size());
        sample_noise[per_tensor].emplace_back();
        for (const Accuracy& a : sample) sample_noise[per_tensor].back().push_back(a.noise());
      }
    }
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(sample_noise[0], sample_noise[1]);
  }
  EXPECT_FALSE(reference_at_basic_level(block_models::entry("decoder").load()));
  EXPECT_EQ(reference_level_line(block_models::entry("qdq_decoder").load()),
            "the float reference runs at ONNX Runtime's basic optimisation level: the model holds "
            "QuantizeLinear/DequantizeLinear or integer operators, whose fusions at the full level would replace its "
            "own arithmetic");
  EXPECT_FALSE(reference_level_line(block_models::entry("decoder").load()));
}

// A weight's DequantizeLinear reads only constants: the import computes it once, and --keep-float
// refuses it. An operator remedy that walked back to it named it, so the search failed on its own
// candidate ("--keep-float names 'y_w_DequantizeLinear' ..., which read only constants") and the
// remedy printed to reuse was one npu_eval refuses.
TEST(Evaluation, AQdqModelsRemediesAndSearchNameNoNodeTheImportComputesOnce) {
  const FloatModel decoder = block_models::entry("qdq_decoder").load();
  std::set<std::string> once;
  for (const npu_onnx::NodeProto* n : npu_ir::nodes_computed_once(*decoder.proto.graph)) once.insert(n->name);
  EXPECT_EQ(once, (std::set<std::string>{"tb_DequantizeLinear", "tw_DequantizeLinear", "y_b_DequantizeLinear",
                                         "y_w_DequantizeLinear"}));
  SearchOptions open;
  open.budget = 1e9;  // no bound on time here: a test asserts none
  for (const char* name : {"qdq_decoder", "qdq_mobilenet_block", "qlinear_conv_between_convs"}) {
    const FloatModel model = block_models::entry(name).load();
    for (const auto method : {npu_quantizer::CalibrationMethod::MinMaxAsym, npu_quantizer::CalibrationMethod::SqnrAsym}) {
      SCOPED_TRACE(std::string(name) + " " + std::string(npu_quantizer::method_name(method)));
      const auto calibration = generate_samples(model, 1, 0);
      const EvaluationSamples evaluation = EvaluationSamples::generated(model, 5, 1);
      const MethodResult r =
          evaluate_method(model, method, calibration, evaluation, float_references(model, evaluation, true), true);
      ASSERT_EQ(r.failure, "");
      for (const TensorLoss& l : tensor_losses(r, model)) {
        SCOPED_TRACE(l.tensor);
        EXPECT_EQ(error_of([&] { npu_ir::checked_keep_float(model.proto, split_entries(l.keep), "--keep-float"); }),
                  npu_utils::testing::kNoError);
      }
      KeepFloatSearch found;
      EXPECT_EQ(error_of([&] { found = search_keep_float(model, method, calibration, evaluation, {}, open); }),
                npu_utils::testing::kNoError);
      EXPECT_EQ(found.failure, "");
    }
  }
}

TEST(Evaluation, TheProfileTimesEveryComputedOperatorByKindWithOrWithoutPerTensorFigures) {
  const FloatModel model = load_model(gemm_network());
  const auto calibration = generate_samples(model, 4, 0);
  const auto evaluation = generate_samples(model, 3, 1);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  const npu_ir::Graph graph = quantize(model, calibrate(model, method, calibration));
  std::map<std::string, std::size_t> kinds;
  for (const auto& op : graph.operators()) ++kinds[std::string(op.option.variant_name())];
  for (const bool per_tensor : {false, true}) {
    SCOPED_TRACE(per_tensor);
    const References refs = float_references(model, evaluation, per_tensor);
    const MethodResult plain = evaluate_method(model, method, calibration, evaluation, refs, per_tensor);
    EXPECT_TRUE(plain.profile.empty());
    const MethodResult r = evaluate_method(model, method, calibration, evaluation, refs, per_tensor, false, true);
    ASSERT_EQ(r.failure, "");
    std::map<std::string, std::size_t> timed;
    for (std::size_t i = 0; i < r.profile.size(); ++i) {
      timed[r.profile[i].kind] = r.profile[i].operators;
      if (i > 0) {
        EXPECT_GE(r.profile[i - 1].seconds, r.profile[i].seconds);
      }
    }
    EXPECT_EQ(timed, kinds);
    const std::vector<std::string> lines = profile_lines(r.profile, evaluation.size());
    ASSERT_EQ(lines.size(), r.profile.size() + 1);
    EXPECT_EQ(lines.back().rfind("total", 0), 0u) << lines.back();
    // The profile only watches: the figures are those of the run without it.
    EXPECT_EQ(output_line(r.outputs[0]), output_line(plain.outputs[0]));
  }
}

// Side by side as the workers allow, all of them within the memory: one sample always runs, and a
// sample of more than half the budget runs alone.
TEST(Evaluation, SamplesInFlightAreBoundedByMemoryAsWellAsByWorkersAndSamples) {
  constexpr std::uint64_t MB = 1 << 20;
  struct Case {
    std::uint64_t per_sample;
    std::size_t workers, samples;
    std::uint64_t budget;
    std::size_t in_flight;
  };
  for (const Case& c : {Case{0, 8, 64, 0, 8}, Case{1 * MB, 8, 64, 256 * MB, 8}, Case{32 * MB, 8, 64, 256 * MB, 8},
                        Case{100 * MB, 8, 64, 256 * MB, 2}, Case{128 * MB, 8, 64, 256 * MB, 2},
                        Case{129 * MB, 8, 64, 256 * MB, 1}, Case{300 * MB, 8, 64, 256 * MB, 1}, Case{1 * MB, 8, 3, 256 * MB, 3},
                        Case{1 * MB, 1, 64, 256 * MB, 1}, Case{~std::uint64_t{0}, 15, 64, 0, 1}, Case{1, 4, 0, 0, 1}}) {
    EXPECT_EQ(samples_in_flight(c.per_sample, c.workers, c.samples, c.budget), c.in_flight)
        << c.per_sample << " bytes, " << c.workers << " workers, " << c.samples << " samples, budget " << c.budget;
  }
}

// A sample's float run goes beside its host run only when both fit the bound of what a sample may
// hold, whatever the tools' budget: the runs of a 1024x1024 chain of convolutions (92 and 204 MB)
// take turns at the default budget too, the float run on every worker.
TEST(Evaluation, FloatRunGoesBesideTheHostRunOnlyWithinTheBoundOfASample) {
  constexpr std::uint64_t MB = 1 << 20;
  const std::uint64_t bound = sample_memory_bound();
  EXPECT_EQ(bound, std::min(evaluation_memory_budget(), npu_quantizer::calibration_memory_budget()));
  EXPECT_TRUE(float_beside_host(bound / 2, bound - bound / 2));
  EXPECT_FALSE(float_beside_host(bound / 2, bound - bound / 2 + 1));
  EXPECT_FALSE(float_beside_host(92 * MB, 204 * MB));
  EXPECT_FALSE(float_beside_host(~std::uint64_t{0}, 1));
  // Such a run, alone while the workers wait, runs on them.
  EXPECT_EQ(float_run_threads(bound / 2, 4), 1u);
  EXPECT_EQ(float_run_threads(bound / 2 + 1, 4), 4u);
  EXPECT_EQ(float_run_threads(~std::uint64_t{0}, 0), 1u);
}

// A float run too large to share the pool at twice its bytes takes the plain allocator up to twice
// the larger of the tools' budget and the bound of the samples in flight, so that a budget below
// that bound keeps a 1024x1024 U-Net's run (272 MB) out of the pool too; a larger run keeps it.
TEST(Evaluation, FloatRunTakesThePlainAllocatorWithinTwiceTheLargerBudget) {
  constexpr std::uint64_t MB = 1 << 20;
  // A reading of a machine of 4 GiB free, whatever this one has.
  const npu_utils::HostMemory memory{4096 * MB, "a test's reading"};
  ASSERT_EQ(evaluation_memory_budget(memory), 256 * MB);
  struct Case {
    const char* budget;
    std::uint64_t run;
    bool plain;
  };
  for (const Case& c : {Case{"128M", 64 * MB, false}, Case{"128M", 64 * MB + 1, true}, Case{"128M", 272 * MB, true},
                        Case{"128M", 512 * MB, true}, Case{"128M", 512 * MB + 1, false}, Case{"1G", 128 * MB, false},
                        Case{"1G", 272 * MB, true}, Case{"1G", 2048 * MB, true}, Case{"1G", 2048 * MB + 1, false},
                        Case{"1G", ~std::uint64_t{0}, false}}) {
    ::setenv(npu_quantizer::kCalibrationMemoryVariable, c.budget, 1);
    EXPECT_EQ(float_run_in_plain_memory(c.run, memory), c.plain) << c.run << " bytes at " << c.budget;
  }
  ::unsetenv(npu_quantizer::kCalibrationMemoryVariable);
}

// The bounds from one reading of the host's memory are those each reads for itself: a quarter of
// it, the evaluation's at most 256 MiB, the tools' default at most 1 GiB and at least one byte, and
// NPU_CALIBRATION_MEMORY in place of the tools' default whatever the reading.
TEST(Evaluation, TheBoundsOfOneReadingOfTheHostsMemory) {
  constexpr std::uint64_t MB = 1 << 20;
  struct Unset {
    ~Unset() { ::unsetenv(npu_quantizer::kCalibrationMemoryVariable); }
  } unset;
  struct Case {
    std::uint64_t free;
    const char* variable;  // NPU_CALIBRATION_MEMORY, or unset
    std::uint64_t evaluation, calibration, sample;
  };
  for (const Case& c : {Case{8192 * MB, nullptr, 256 * MB, 1024 * MB, 256 * MB},
                        Case{400 * MB, nullptr, 100 * MB, 100 * MB, 100 * MB}, Case{2, nullptr, 0, 1, 0},
                        Case{8192 * MB, "64M", 256 * MB, 64 * MB, 64 * MB},
                        Case{400 * MB, "1G", 100 * MB, 1024 * MB, 100 * MB}}) {
    if (c.variable) ::setenv(npu_quantizer::kCalibrationMemoryVariable, c.variable, 1);
    else ::unsetenv(npu_quantizer::kCalibrationMemoryVariable);
    const npu_utils::HostMemory memory{c.free, "a test's reading"};
    const std::string at = std::to_string(c.free) + " bytes free, " + (c.variable ? c.variable : "unset");
    EXPECT_EQ(evaluation_memory_budget(memory), c.evaluation) << at;
    EXPECT_EQ(npu_quantizer::calibration_memory_budget(memory), c.calibration) << at;
    EXPECT_EQ(sample_memory_bound(memory), c.sample) << at;
    EXPECT_TRUE(float_beside_host(c.sample / 2, c.sample - c.sample / 2, memory)) << at;
    EXPECT_FALSE(float_beside_host(c.sample / 2, c.sample - c.sample / 2 + 1, memory)) << at;
    EXPECT_EQ(float_run_threads(c.sample / 2 + 1, 4, memory), 4u) << at;
  }
  // The variable's refusal comes from the form that takes a reading too.
  ::setenv(npu_quantizer::kCalibrationMemoryVariable, "lots", 1);
  EXPECT_THROW(sample_memory_bound(npu_utils::HostMemory{8192 * MB, "a test's reading"}), npu_quantizer::CalibrationError);
}

// Evaluation samples generated as they are asked for are generate_samples' bytes, in any order.
TEST(Evaluation, GeneratedEvaluationSamplesAreTheGeneratedSamplesBytes) {
  const FloatModel model = load_model(gemm_network());
  const std::vector<Sample> all = generate_samples(model, 4, 1);
  const EvaluationSamples lazy = EvaluationSamples::generated(model, 4, 1);
  ASSERT_EQ(lazy.size(), all.size());
  for (const std::size_t k : {3, 0, 2, 1, 3}) {
    lazy.with(k, [&](const Sample& s) {
      ASSERT_EQ(s.size(), all[k].size());
      for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], all[k][i]) << k << " " << i;
    });
  }
}

// References too large to keep for every sample are run beside each host run instead, or before
// it (from ONNX Runtime's plain allocator) when the runs do not fit NPU_CALIBRATION_MEMORY, with
// the same figures bit for bit (an output of Float32 and one of 8-bit codes).
TEST(Evaluation, StreamedReferencesGiveTheFiguresOfKeptOnes) {
  for (const auto& [name, model] : {std::pair<std::string, FloatModel>{"gemm", load_model(gemm_network())},
                                    {"unet_step", block_models::entry("unet_step").load()},
                                    {"classifier", block_models::entry("classifier").load()}}) {
    SCOPED_TRACE(name);
    const auto calibration = generate_samples(model, 4, 0);
    const auto evaluation = generate_samples(model, 5, 1);
    const References kept = float_references(model, evaluation, false);
    ASSERT_FALSE(kept.runner);
    const References streamed = float_references(model, evaluation, false, 0);
    ASSERT_TRUE(streamed.runner && !streamed.all_tensors && streamed.values.empty());
    EXPECT_GT(streamed.output_bytes, 0u);
    for (const auto method : {npu_quantizer::CalibrationMethod::MinMaxAsym, npu_quantizer::CalibrationMethod::MinMaxSym}) {
      const MethodResult a = evaluate_method(model, method, calibration, evaluation, kept, false);
      const MethodResult b = evaluate_method(model, method, calibration, evaluation, streamed, false);
      ASSERT_EQ(a.failure, "");
      ASSERT_EQ(b.failure, "");
      const npu_quantizer::GivenRanges ranges = calibrate(model, method, calibration);
      const MethodResult c = [&] {
        // NPU_CALIBRATION_MEMORY of one float run's bytes for the evaluation alone: no host run
        // beside it, and its memory from ONNX Runtime's plain allocator, not the shared pool.
        struct OneRun {
          explicit OneRun(std::uint64_t bytes) {
            ::setenv(npu_quantizer::kCalibrationMemoryVariable, std::to_string(bytes).c_str(), 1);
          }
          ~OneRun() { ::unsetenv(npu_quantizer::kCalibrationMemoryVariable); }
        } budget(float_run_bytes(model));
        EXPECT_FALSE(float_beside_host(1, float_run_bytes(model)));
        return evaluate_ranges(model, method, ranges, evaluation, float_references(model, evaluation, false, 0), false);
      }();
      ASSERT_EQ(c.failure, "");
      for (const MethodResult* r : {&b, &c}) {
        ASSERT_EQ(a.outputs.size(), r->outputs.size());
        for (std::size_t k = 0; k < a.outputs.size(); ++k) {
          EXPECT_EQ(output_line(a.outputs[k]), output_line(r->outputs[k]));
          EXPECT_EQ(a.outputs[k].accuracy.signal(), r->outputs[k].accuracy.signal());
          EXPECT_EQ(a.outputs[k].accuracy.noise(), r->outputs[k].accuracy.noise());
          EXPECT_EQ(a.outputs[k].accuracy.rows(), r->outputs[k].accuracy.rows());
        }
      }
    }
  }
}

TEST(Evaluation, SamplesFromNpyFilesAndTheirErrors) {
  const FloatModel model = load_model(gemm_network());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("npu_eval_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& header, std::size_t values) {
    std::string h = header;
    while ((10 + h.size() + 1) % 64 != 0) h += ' ';
    h += '\n';
    std::ofstream out(dir / name, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    const char len[2] = {static_cast<char>(h.size() & 0xff), static_cast<char>(h.size() >> 8)};
    out.write(len, 2);
    out << h;
    for (std::size_t i = 0; i < values; ++i) {
      const float v = static_cast<float>(i);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
    return (dir / name).string();
  };
  const std::string batch = write("batch.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4, 32), }", 3 * 128);
  const auto samples = read_npy_samples(model, {batch}, std::nullopt);
  ASSERT_EQ(samples.size(), 3u);
  float second_first;
  std::memcpy(&second_first, samples[1][0].as_bytes().data(), 4);
  EXPECT_EQ(second_first, 128.0f);
  EXPECT_EQ(read_npy_samples(model, {batch}, 2).size(), 2u);
  const std::string one = write("one.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 32), }", 128);
  EXPECT_EQ(read_npy_samples(model, {one}, std::nullopt).size(), 1u);
  // Descriptors numpy's loader reads as float32 too.
  for (const char* descr : {"f4", "=f4", "<f04"}) {
    const std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (4, 32), }";
    EXPECT_EQ(read_npy_samples(model, {write("plain.npy", header, 128)}, std::nullopt).size(), 1u) << descr;
  }

  const std::string ints = write("ints.npy", "{'descr': '<i4', 'fortran_order': False, 'shape': (4, 32), }", 128);
  const std::string shaped = write("shaped.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 31), }", 124);
  const std::string cut = write("cut.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 4, 32), }", 130);
  const std::string more = write("more.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 4, 32), }", 257);
  const std::string huge =
      write("huge.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (1000000000000, 4, 32), }", 128);
  const std::string wraps = write(
      "wraps.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999, 99999999999, 99999999999), }", 1);
  const std::string negative = write("neg.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (-1, 32), }", 128);
  const std::string none = write("none.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (0, 4, 32), }", 0);
  const std::string extra =
      write("extra.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 32), 'extra': 0, }", 128);
  const std::string truth = write("truth.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (True, 4, 32), }", 128);
  const std::string f8 = write("f8.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (4, 32), }", 256);
  // Two samples, the second's value (1, 5) NaN.
  const std::string nan = write("nan.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 4, 32), }", 256);
  {
    std::fstream patch(nan, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(-static_cast<std::streamoff>(4 * (128 - 37)), std::ios::end);
    const float value = std::nanf("");
    patch.write(reinterpret_cast<const char*>(&value), 4);
  }
  std::filesystem::create_symlink(dir / "back.npy", dir / "loop.npy");
  std::filesystem::create_symlink(dir / "loop.npy", dir / "back.npy");
  const std::string loop = (dir / "loop.npy").string();
  // Fortran order: value (i, j) of the [4, 32] sample is stored at j * 4 + i.
  const std::string fortran = write("f.npy", "{'descr': '<f4', 'fortran_order': True, 'shape': (4, 32), }", 128);
  const auto transposed = read_npy_samples(model, {fortran}, std::nullopt);
  ASSERT_EQ(transposed.size(), 1u);
  float second;
  std::memcpy(&second, transposed[0][0].as_bytes().data() + 4, 4);
  EXPECT_EQ(second, 4.0f);
  std::memcpy(&second, transposed[0][0].as_bytes().data() + 32 * 4, 4);
  EXPECT_EQ(second, 1.0f);
  {
    std::ofstream(dir / "junk.npy") << "not numpy";
  }
  const std::string junk = (dir / "junk.npy").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{ints}, ints + ": element type '<i4' does not match input 'x' ('<f4'): int32, the input is float32: save it "
                "with array.astype(numpy.float32)"},
      {{f8}, f8 + ": element type '<f8' does not match input 'x' ('<f4'): float64, the input is float32: save it with "
              "array.astype(numpy.float32)"},
      {{extra}, extra + ": is not a .npy array file (its header is malformed: numpy's loader takes exactly the keys "
                 "descr, fortran_order and shape, not 'extra')"},
      {{truth}, truth + ": is not a .npy array file (its header is malformed: its shape (True, 4, 32) holds True, not a "
                 "whole number)"},
      {{loop}, loop + ": cannot be read (Too many levels of symbolic links)"},
      {{shaped}, shaped + ": shape [4, 31] holds no samples of input 'x' [4, 32]: give [N, 4, 32] for N samples, or "
                  "[4, 32] for one"},
      {{cut}, cut + ": the shape in its header needs 1024 bytes for input 'x' but the file holds 520 bytes of data: "
               "write it whole with numpy.save"},
      {{more}, more + ": the shape in its header needs 1024 bytes for input 'x' but the file holds 1028 bytes of data: "
                "write it whole with numpy.save"},
      {{huge}, huge + ": the shape in its header needs 512000000000000 bytes for input 'x' but the file holds 512 "
                "bytes of data: write it whole with numpy.save"},
      {{wraps}, wraps + ": the shape in its header needs more than 18446744073709551615 bytes for input 'x' but the "
                 "file holds 4 bytes of data: write it whole with numpy.save"},
      {{negative}, negative + ": its shape [-1, 32] has a negative dimension"},
      {{none}, none + ": shape [0, 4, 32] holds no samples of input 'x' [4, 32]: give it at least one"},
      {{junk}, junk + ": is not a .npy array file (write it with numpy.save)"},
      {{one, one}, "expected one .npy file or folder per input (1: 'x', in this order) but got 2"},
      {{(dir / "missing.npy").string()}, (dir / "missing.npy").string() +
                                                    ": does not exist: give the path of a .npy file that numpy.save wrote, or a folder of them"},
      {{(dir / "empty").string()}, (dir / "empty").string() + ": holds no .npy files for input 'x': give a folder of "
                                                                "files that numpy.save wrote, or one such file"},
  };
  std::filesystem::create_directories(dir / "empty");
  for (const auto& [paths, text] : cases) EXPECT_EQ(error_of([&] { read_npy_samples(model, paths, std::nullopt); }), text);
  // The headers alone, as the advice on open inputs reads them: the reader's shape, or its refusal word
  // for word, down to a preamble cut short (a version 2 file of 10 bytes was read as an empty header).
  auto raw = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string v2 = raw("v2.npy", std::string("\x93NUMPY\x02\x00\x00\x00", 10));
  const std::string v4 = raw("v4.npy", std::string("\x93NUMPY\x04\x00\x10\x00\x00\x00", 12));
  const std::string long_header = raw("long.npy", std::string("\x93NUMPY\x01\x00\xff\x00{'descr'", 18));
  EXPECT_EQ(quorvia_quantizer::npy_shapes(batch),
            (std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{{batch, {3, 4, 32}}}));
  for (const std::string& file : {extra, truth, negative, junk, v2, v4, long_header}) {
    SCOPED_TRACE(file);
    const std::string read = error_of([&] { read_npy_samples(model, {file}, std::nullopt); });
    EXPECT_NE(read, npu_utils::testing::kNoError);
    EXPECT_EQ(error_of([&] { quorvia_quantizer::npy_shapes(file); }), read);
  }
  EXPECT_EQ(error_of([&] { read_npy_samples(model, {one}, 2); }), one + ": holds 1 sample of input 'x' but 2 are asked for: ask for 1 or fewer, or give more samples");
  // A folder's files are one input's samples, in name order.
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::copy_file(batch, dir / "folder" / "a.npy");
  std::filesystem::copy_file(one, dir / "folder" / "b.npy");
  const auto gathered = read_npy_samples(model, {(dir / "folder").string()}, std::nullopt);
  ASSERT_EQ(gathered.size(), 4u);
  EXPECT_EQ(gathered[1][0].as_bytes()[0], samples[1][0].as_bytes()[0]);
  EXPECT_EQ(read_npy_samples(model, {(dir / "folder").string()}, 3).size(), 3u);
  // An evaluation takes the NaN, and refuses it where the graph makes codes of the input, naming the
  // file of the folder and the sample's place in it (the reader's words), not its place among all.
  std::filesystem::copy_file(nan, dir / "folder" / "c.npy");
  const EvaluationSamples taken = read_npy_evaluation_samples(model, {(dir / "folder").string()}, std::nullopt);
  ASSERT_EQ(taken.size(), 6u);
  taken.refuse_nan_made_codes(model.inputs, {false});
  EXPECT_EQ(error_of([&] { taken.refuse_nan_made_codes(model.inputs, {true}); }),
            (dir / "folder" / "c.npy").string() + ": sample 1 (counted from 0) holds NaN at element [1, 5] of input 'x' "
            "[4, 32]: give finite values, or leave the sample out");
  EXPECT_EQ(error_of([&] { taken.part({5}).refuse_nan_made_codes(model.inputs, {true}); }),
            error_of([&] { taken.refuse_nan_made_codes(model.inputs, {true}); }));
  std::filesystem::remove(dir / "folder" / "c.npy");
  // Inputs holding different counts: every sample is one of each (a longer later input was written
  // past the samples).
  const FloatModel two = load_model(npu_ir::testing::model({.nodes = {node("Add", {"x", "z"}, {"y"})},
                                                            .inputs = {vi("x", kFloat, {4, 32}), vi("z", kFloat, {4, 32})},
                                                            .outputs = {vi("y", kFloat, {4, 32})}})
                                        .encode_to_vec());
  // Fewer than the first input's is no count asked for (it once said "but 3 are needed").
  EXPECT_EQ(error_of([&] { read_npy_samples(two, {one, batch}, std::nullopt); }),
            batch + ": holds 3 samples of input 'z' but " + one + " holds 1 of input 'x': give every input as many samples");
  EXPECT_EQ(error_of([&] { read_npy_samples(two, {batch, one}, std::nullopt); }),
            one + ": holds 1 sample of input 'z' but " + batch + " holds 3 of input 'x': give every input as many samples");
  EXPECT_EQ(read_npy_samples(two, {batch, batch}, std::nullopt).size(), 3u);
  EXPECT_EQ(error_of([&] { read_npy_samples(two, {batch}, std::nullopt); }),
            "expected one .npy file or folder per input (2: 'x', 'z', in this order) but got 1");
  // A calibration takes a NaN as the Calibrator does (it counts the finite values): it is read as it lies.
  const auto with_nan = read_npy_samples(model, {nan}, std::nullopt);
  ASSERT_EQ(with_nan.size(), 2u);
  float lying;
  std::memcpy(&lying, with_nan[1][0].as_bytes().data() + (32 + 5) * 4, 4);
  EXPECT_TRUE(std::isnan(lying));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(error_of([] { method_of("MINMAX"); }),
            "unknown calibration method 'MINMAX'; known: MIN_MAX_ASYM, MIN_MAX_SYM, ENTROPY_ASYM, ENTROPY_SYM, "
            "PERCENTILE_ASYM, PERCENTILE_SYM, MSE_ASYM, MSE_SYM, SQNR_ASYM, SQNR_SYM");
  const ModelProto dynamic = npu_ir::testing::model(
      {.nodes = {node("Relu", {"x"}, {"y"})}, .inputs = {vi("x", kFloat, {"n", 4})}, .outputs = {vi("y", kFloat, {"n", 4})}});
  EXPECT_EQ(error_of([&] { load_model(dynamic.encode_to_vec()); }),
            "input 'x' has an unknown dimension [n, 4]: fix it with --input-shape x=1x4, where 1 stands for the size "
            "of 'n' in your data");
  EXPECT_EQ(load_model(dynamic.encode_to_vec(), {{"x", {2, 4}}}).inputs[0].dims, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(error_of([&] { load_model(dynamic.encode_to_vec(), {{"x", {2, 5, 1}}}); }),
            "--input-shape gives input 'x' 3 dimensions but it has 2");
  // Inputs a [N, 4], b [N, 4] (one symbol), c [1, K], d without a shape.
  ModelProto open = npu_ir::testing::model(
      {.nodes = {node("Add", {"a", "b"}, {"s"}), node("Add", {"s", "c"}, {"t"}), node("Add", {"t", "d"}, {"y"})},
       .inputs = {vi("a", kFloat, {"N", 4}), vi("b", kFloat, {"N", 4}), vi("c", kFloat, {1, "K"}), vi_unshaped("d", kFloat)},
       .outputs = {vi("y", kFloat, {"N", 4})}});
  const std::vector<std::pair<InputShapes, std::string>> open_cases = {
      {{},
       "inputs 'a' [N, 4], 'b' [N, 4], 'c' [1, K] and 'd' (no shape) have unknown dimensions: fix them with "
       "--input-shape a=1x4 --input-shape c=1x1 --input-shape d=1x3x224x224, where 1 stands for the size of 'N' (the "
       "flag of 'a' fixes it in 'b' too) and 'K' in your data, and 1x3x224x224 stands for the dims of your data"},
      {{{"a", {2, 4}}, {"d", {1}}},
       "input 'c' has an unknown dimension [1, K]: fix it with --input-shape c=1x1, where 1 stands for the size of 'K' "
       "in your data"},
      {{{"a", {2, 4}}, {"c", {1, 4}}},
       "input 'd' has no shape: fix it with --input-shape d=1x3x224x224, where 1x3x224x224 stands for the dims of "
       "your data"},
      // The flags the message gives, taken as they are, fix every input ('b' through the symbol of 'a').
      {{{"a", {1, 4}}, {"c", {1, 1}}, {"d", {1, 3, 224, 224}}}, npu_utils::testing::kNoError},
      {{{"a", {2, 4}}, {"b", {3, 4}}},
       "--input-shape gives dimension 0 of input 'b' as 3 but input 'a' gives its symbol 'N' as 2: the model declares "
       "them equal"},
      {{{"c", {2, 4}}}, "--input-shape gives dimension 0 of input 'c' as 2 but the model fixes it at 1"},
      {{{"a", {std::uint64_t(1) << 63, 4}}},
       "--input-shape gives dimension 0 of input 'a' as 9223372036854775808, more than a dimension holds (2^63 - 1)"},
  };
  for (const auto& [shapes, text] : open_cases) {
    npu_onnx::ModelProto fixed = open;
    EXPECT_EQ(error_of([&] {
                npu_onnx::fix_input_shapes(fixed, shapes);
                npu_onnx::check_static_inputs(fixed);
              }),
              text);
  }
  // A failing ONNX Runtime step after --input-shape says that the shapes may be why (a Conv of 5 taps
  // over the one step given); on the model's own dims it says nothing of them.
  auto failure_of = [](const auto& step) {
    try {
      step();
    } catch (const std::exception& e) {
      return failure_text(e);
    }
    return std::string(npu_utils::testing::kNoError);
  };
  const auto conv5 = [](Dim steps) {
    return npu_ir::testing::model({.nodes = {node("Conv", {"x", "w"}, {"y"})},
                                   .inputs = {vi("x", kFloat, {1, 1, steps})},
                                   .outputs = {vi("y", kFloat, {1, 2, "U"})},
                                   .initializers = {init_f("w", {2, 1, 5}, std::vector<float>(10, 1.0f))}})
        .encode_to_vec();
  };
  const FloatModel given = load_model(conv5("T"), {{"x", {1, 1, 1}}}), own = load_model(conv5(std::int64_t(1)));
  const std::string suit = ": the shapes given with --input-shape may not suit the model";
  for (const auto& step : std::vector<std::function<void(const FloatModel&)>>{
           [](const FloatModel& m) { float_references(m, generate_samples(m, 1, 0), false); },
           [](const FloatModel& m) {
             calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, generate_samples(m, 1, 0));
           }}) {
    const std::string with = failure_of([&] { step(given); }), without = failure_of([&] { step(own); });
    EXPECT_TRUE(with.starts_with("the shape of the 0-th output tensor 'y' is invalid: [1, 2, -3]")) << with;
    EXPECT_TRUE(with.ends_with(suit)) << with;
    EXPECT_EQ(with, without + suit);
  }
  // A fixed symbol fixes the other input and the output that name it; the shapeless input takes its shape.
  const FloatModel fixed = load_model(open.encode_to_vec(), {{"a", {2, 4}}, {"c", {1, 4}}, {"d", {1}}});
  EXPECT_EQ(fixed.inputs[1].dims, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(fixed.inputs[3].dims, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(npu_utils::debug_string(fixed.proto.graph->output[0]), npu_utils::debug_string(vi("y", kFloat, {2, 4})));
  // The opset imports no node uses go before ONNX Runtime or the import sees the model.
  EXPECT_EQ(load_model(block_models::unused_opset_imports()).proto.opset_import,
            (std::vector<npu_onnx::OperatorSetIdProto>{{"", 15}}));
  EXPECT_EQ(method_of("percentile_sym"), npu_quantizer::CalibrationMethod::PercentileSym);
}

// The demo model, when the set-up has downloaded it.
std::optional<FloatModel> demo_model() {
  const std::filesystem::path path = std::filesystem::path(NPU_SOURCE_DIR) / ".deps" / "models" / "ocr_cls.onnx";
  if (!std::filesystem::exists(path)) return std::nullopt;
  return load_model(read_file(path.string()));
}

// The demo model quantized with ranges from two generated samples.
npu_ir::Graph demo_graph(const FloatModel& model, npu_quantizer::CalibrationMethod method) {
  return quantize(model, calibrate(model, method, generate_samples(model, 2, 0)));
}

TEST(Evaluation, TheDemoModelsQuantizedGraphIsTheSameOnAnyWorkersAndEachOperatorRoundsItsFloatResult) {
  const std::optional<FloatModel> demo = demo_model();
  if (!demo) GTEST_SKIP() << "no demo model: run scripts/setup.sh";
  const FloatModel& model = *demo;
  const npu_ir::Graph graph = demo_graph(model, npu_quantizer::CalibrationMethod::PercentileSym);
  const Sample sample = generate_samples(model, 1, 1)[0];
  std::optional<npu_ir::Graph> first;
  auto computed = [&](std::size_t workers) {
    std::vector<std::vector<std::uint8_t>> tensors;
    npu_utils::parallel::with_workers(workers, [&] {
      npu_ir::Graph run = run_on_host(graph, model, sample);
      for (const auto& [index, tensor] : run.tensors()) {
        auto b = tensor.buffer().as_bytes();
        tensors.emplace_back(b.begin(), b.end());
      }
      if (!first) first = std::move(run);
    });
    return tensors;
  };
  const auto one = computed(1);
  EXPECT_EQ(computed(2), one);
  EXPECT_EQ(computed(8), one);
  // Every quantized operator of the demo model, convolutions, pools, element-wise and
  // normalizations, stays within rounding of its Float32 computation on the same inputs: the
  // error the end-to-end figures show comes from the quantization, not from the host.
  const auto figures = operator_figures(*first);
  EXPECT_GT(figures.size(), 100u);
  for (const auto& o : figures) EXPECT_TRUE(o.skipped.empty() && o.max_lsb <= 0.75) << operator_line(o);
}

// The guard of every speed-up of the host run: the planned run (reused working graphs, sessions
// kept, several samples side by side) gives every tensor the bytes of the plain, unplanned path
// (a fresh copy of the graph and its order per sample), digested in the same process, on 1, 2 and
// 8 workers, with and without the profile watching; keeping the outputs alone, it gives them the
// same bytes and leaves every other result released. The entries npu_eval.host_run_guard@<level>
// run it again at each vector level below the machine's.
void expect_planned_runs_give_the_plain_bytes(const npu_ir::Graph& graph, const FloatModel& model,
                                              const std::vector<Sample>& samples) {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> plain;
  npu_utils::parallel::with_workers(1, [&] {
    for (const Sample& s : samples) plain.push_back(tensor_digests(run_on_host(graph, model, s)));
  });
  for (const std::size_t workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    const HostRunner runner(graph, model);
    // Each sample twice, side by side: the second run of a working copy meets what the first left.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> planned(2 * samples.size());
    std::vector<KindTimes> times(planned.size());
    npu_utils::parallel::with_workers(workers, [&] {
      npu_utils::parallel::parallel_for(planned.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          runner.run(samples[i % samples.size()], i % 2 ? &times[i] : nullptr,
                     [&](const npu_ir::Graph& run) { planned[i] = tensor_digests(run); });
        }
      });
    });
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const auto& want = plain[i % samples.size()];
      ASSERT_EQ(planned[i].size(), want.size()) << "run " << i;
      for (std::size_t t = 0; t < want.size(); ++t) {
        ASSERT_EQ(planned[i][t], want[t]) << "run " << i << ", tensor " << want[t].first << " ('"
                                          << graph.tensor(npu_ir_common::TensorIndex(want[t].first)).name() << "')";
      }
    }
    const HostRunner outputs_only(graph, model, HostRunner::Kept::outputs_and());
    std::vector<std::vector<std::uint8_t>> held(samples.size());  // per run: whether each tensor holds data
    npu_utils::parallel::with_workers(workers, [&] {
      npu_utils::parallel::parallel_for(samples.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          outputs_only.run(samples[i], nullptr, [&](const npu_ir::Graph& run) {
            planned[i] = tensor_digests(run);
            for (const auto& [index, tensor] : run.tensors()) held[i].push_back(tensor.has_data());
          });
        }
      });
    });
    std::set<std::uint64_t> kept;  // the outputs, the inputs and the constants
    for (npu_ir_common::TensorIndex t : graph.outputs()) kept.insert(t.value);
    for (npu_ir_common::TensorIndex t : graph.inputs()) kept.insert(t.value);
    for (const auto& [index, tensor] : graph.tensors()) {
      if (tensor.has_data()) kept.insert(index.value);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto& want = plain[i];
      ASSERT_EQ(planned[i].size(), want.size()) << "run " << i;
      for (std::size_t t = 0; t < want.size(); ++t) {
        const std::string name = graph.tensor(npu_ir_common::TensorIndex(want[t].first)).name();
        if (kept.count(want[t].first)) {
          ASSERT_EQ(planned[i][t], want[t]) << "outputs only, run " << i << ", tensor " << want[t].first << " ('" << name << "')";
        } else {
          ASSERT_FALSE(held[i][t]) << "outputs only, run " << i << ", tensor " << want[t].first << " ('" << name << "')";
        }
      }
    }
  }
}

TEST(HostRunGuard, ThePlannedRunGivesThePlainRunsBytesOnAnyWorkers) {
  const std::optional<FloatModel> demo = demo_model();
  if (!demo) GTEST_SKIP() << "no demo model: run scripts/setup.sh";
  const npu_ir::Graph graph = demo_graph(*demo, npu_quantizer::CalibrationMethod::MinMaxAsym);
  ASSERT_GT(graph.tensors().len(), 300u);
  expect_planned_runs_give_the_plain_bytes(graph, *demo, generate_samples(*demo, 3, 1));
}

// The same for every block model (Resize, ConvTranspose, attention, ...), with asymmetric and
// symmetric ranges (Uint8 and Int8 codes).
TEST(HostRunGuard, EveryBlockModelsPlannedRunGivesThePlainRunsBytes) {
  for (const block_models::Entry& entry : block_models::entries()) {
    const FloatModel model = entry.load_small();
    for (const auto method : {npu_quantizer::CalibrationMethod::MinMaxAsym, npu_quantizer::CalibrationMethod::MinMaxSym}) {
      SCOPED_TRACE(std::string(entry.name) + " " + std::to_string(static_cast<int>(method)));
      const npu_ir::Graph graph = quantize(model, calibrate(model, method, entry.samples(model, entry.calibration, 0)));
      expect_planned_runs_give_the_plain_bytes(graph, model, entry.samples(model, 3, 1));
    }
  }
}


// Hears every operator in turn; just after `before`, shortens the buffer of `spoiled` by a byte.
class Hearing final : public npu_executor_common::calculate::graph::Observer {
 public:
  std::optional<npu_ir::OperatorIndex> before;
  npu_ir_common::TensorIndex spoiled;
  std::vector<std::uint64_t> heard;
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double) override {
    heard.push_back(index.value);
    if (before && index == *before) {
      // The test's own way into the run: the graph it is shown is the one being computed.
      npu_ir_common::Tensor& t = const_cast<npu_ir::Graph&>(graph).tensor_mut(spoiled);
      const auto bytes = t.buffer().as_bytes();
      t.set_buffer_unchecked(npu_ir_common::Buffer::from_slice<std::uint8_t>(bytes.first(bytes.size() - 1)));
    }
  }
};

// A run's per-operator trace lines (NPU_LOG), each operator's milliseconds left out, its
// operators as an observer hears them, and its failure text.
struct TracedRun {
  std::vector<std::string> lines;
  std::vector<std::uint64_t> heard;
  std::string failure;
};
TracedRun traced(const std::function<void(Hearing&)>& run, const Hearing& setup) {
  namespace log = npu_utils::log;
  auto sink = std::make_shared<log::CaptureSink>();
  Hearing hearing = setup;
  TracedRun out;
  {
    const log::ScopedDefault scope(std::make_shared<log::Dispatcher>(
        std::make_shared<log::EnvFilter>(log::EnvFilter::parse("npu_executor_common::operator::calculate=trace")), sink));
    try {
      run(hearing);
    } catch (const std::exception& e) {
      out.failure = failure_text(e);
    }
  }
  for (const log::Event& e : sink->events())
    out.lines.push_back(e.target + ": " + npu_utils::testing::replace_pattern(e.message, ": [0-9]+ ms$", ": _ ms"));
  out.heard = std::move(hearing.heard);
  return out;
}

// A block model (or the demo, by "demo": nothing without it) quantized with asymmetric ranges,
// with one sample.
struct Quantized {
  std::optional<FloatModel> model;
  npu_ir::Graph graph;
  std::vector<Sample> samples;
};
std::optional<Quantized> quantized(const std::string& name) {
  Quantized q;
  if (name == "demo") {
    q.model = demo_model();
    if (!q.model) return std::nullopt;
    q.graph = demo_graph(*q.model, npu_quantizer::CalibrationMethod::MinMaxAsym);
    q.samples = generate_samples(*q.model, 1, 1);
  } else {
    const block_models::Entry& entry = block_models::entry(name);
    q.model = entry.load();
    q.graph = quantize(*q.model, calibrate(*q.model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                           entry.samples(*q.model, entry.calibration, 0)));
    q.samples = entry.samples(*q.model, 1, 1);
  }
  return q;
}

// The planned run (`runner`) against the plain one on the sample, each heard by `hearing`: the
// same failure (which the plain run must or must not give, as `fails` says), trace lines and
// operators heard.
void expect_planned_as_plain(const Quantized& q, const HostRunner& runner, Hearing& hearing, bool fails) {
  const TracedRun want = traced([&](Hearing& h) { run_on_host(q.graph, *q.model, q.samples[0], &h); }, hearing);
  ASSERT_EQ(want.failure.empty(), !fails) << want.failure;
  const TracedRun got = traced([&](Hearing& h) { runner.run(q.samples[0], &h, [](const npu_ir::Graph&) {}); }, hearing);
  EXPECT_EQ(got.failure, want.failure);
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.heard, want.heard);
}

// A planned run makes its convolutions' plans on its first run alone: the runs after it find every
// one again (none made), whichever route takes the convolution (plane, channels-last engine,
// transposed by phases, depthwise rows; the blocks reach all four) and whatever holds the weights:
// the quantizer's own codes, or an already-quantized model's bytes where the import left them
// (qlinear_conv_between_convs' raw weights and bias).
TEST(HostRunner, ARunAgainMakesNoConvolutionPlan) {
  using npu_executor_common::kernels::ConvPlansMade;
  using npu_executor_common::kernels::conv_plans_made;
  const auto made_since = [](const ConvPlansMade& before) {
    const ConvPlansMade now = conv_plans_made();
    return ConvPlansMade{now.plane - before.plane, now.engine - before.engine, now.transpose - before.transpose,
                         now.depthwise - before.depthwise};
  };
  ConvPlansMade reached;
  for (const block_models::Entry& e : block_models::entries()) {
    SCOPED_TRACE(e.name);
    std::optional<Quantized> q = quantized(e.name);
    const HostRunner runner(q->graph, *q->model, HostRunner::Kept::outputs_and());
    const ConvPlansMade before = conv_plans_made();
    runner.run(q->samples[0], nullptr, [](const npu_ir::Graph&) {});
    const ConvPlansMade first = made_since(before);
    reached = {reached.plane + first.plane, reached.engine + first.engine, reached.transpose + first.transpose,
               reached.depthwise + first.depthwise};
    const ConvPlansMade again = conv_plans_made();
    for (int run = 0; run < 2; ++run) runner.run(q->samples[0], nullptr, [](const npu_ir::Graph&) {});
    const ConvPlansMade later = made_since(again);
    EXPECT_EQ(later.total(), 0u) << "plane " << later.plane << ", engine " << later.engine << ", transpose "
                                 << later.transpose << ", depthwise " << later.depthwise;
    // On one worker, after a run that fills the thread's own, the runs find their plans and scratch
    // rows without the locks the threads share.
    using npu_executor_common::kernels::conv_shared_uses;
    npu_utils::parallel::with_workers(1, [&] {
      runner.run(q->samples[0], nullptr, [](const npu_ir::Graph&) {});
      const auto shared = conv_shared_uses();
      for (int run = 0; run < 2; ++run) runner.run(q->samples[0], nullptr, [](const npu_ir::Graph&) {});
      EXPECT_EQ(conv_shared_uses().plan_finds - shared.plan_finds, 0u);
      EXPECT_EQ(conv_shared_uses().scratch_pool - shared.scratch_pool, 0u);
    });
    if (std::string_view(e.name) == "qlinear_conv_between_convs") {
      EXPECT_EQ(first.plane, 3u);
    }
  }
  EXPECT_GT(reached.plane, 0u);
  EXPECT_GT(reached.engine, 0u);
  EXPECT_GT(reached.transpose, 0u);
  EXPECT_GT(reached.depthwise, 0u);
}

// The check for a NaN crossing to the NPU side reads only the tensors that cross, in whatever
// layout the run gives them: a planned run keeps its fast paths beside it, a code table's output
// that only the next table reads left unwritten (its lookup composed into the next). An observer
// that reads no tensor sees them so with crossings to check; the same run with NaN is refused.
TEST(HostRunner, TheCrossingsCheckKeepsThePlannedRunsFastPaths) {
  FloatModel m = load_model(
      model({.nodes = {node("Relu", {"x"}, {"r"}, {}, "relu"), node("Add", {"r", "mask"}, {"s"}, {}, "add"),
                       node("Softmax", {"s"}, {"p"}, {attr_i("axis", -1)}, "softmax"),
                       node("Sigmoid", {"p"}, {"q"}, {}, "sig"), node("Tanh", {"q"}, {"y"}, {}, "tanh")},
             .inputs = {vi("x", kFloat, {2, 4}), vi("mask", kFloat, {2, 4})},
             .outputs = {vi("y", kFloat, {2, 4})}})
          .encode_to_vec());
  std::vector<float> x(8), mask(8, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i) / 8;
  const auto sample_of = [&](const std::vector<float>& m) {
    return Sample{Buffer::from_slice(std::span<const float>(x)), Buffer::from_slice(std::span<const float>(m))};
  };
  const npu_quantizer::GivenRanges ranges = calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, {sample_of(mask)});
  m.keep_float = npu_ir::checked_keep_float(*m.proto.graph, {"add", "softmax"}, "--keep-float");
  const npu_ir::Graph graph = quantize(m, ranges);
  ASSERT_EQ(crossing_entries(graph), std::vector<std::string>{"p"});
  // Counts the table lookups and those whose output the run left unwritten.
  struct Lookups final : npu_executor_common::calculate::graph::Observer {
    std::size_t looked = 0, unwritten = 0;
    std::optional<npu_ir::OperatorIndex> last;
    void looked_up(npu_ir::OperatorIndex index) override {
      ++looked;
      last = index;
    }
    void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double) override {
      if (last != index) return;
      for (npu_ir_common::TensorIndex t : graph.operator_at(index).option.outputs()) unwritten += !graph.tensor(t).has_data();
    }
    bool reads_tensors() const override { return false; }
  };
  const HostRunner runner(graph, m, HostRunner::Kept::outputs_and());
  Lookups heard;
  runner.run(sample_of(mask), &heard, [](const npu_ir::Graph&) {});
  // Four table lookups in a row from the Quantize of 'p' on, two of them
  // left unwritten for the next; with the check's tensors read as a reader's, none was.
  EXPECT_EQ(heard.looked, 4u);
  EXPECT_EQ(heard.unwritten, 2u);
  std::vector<float> full = mask;
  std::fill(full.begin() + 4, full.end(), -std::numeric_limits<float>::infinity());
  EXPECT_THROW(runner.run(sample_of(full), &heard, [](const npu_ir::Graph&) {}), NanCrossing);
}

// Runs of one planned graph on several threads at once (its working copies taken and put back
// with and without the lock, its convolutions' plans and rows found on each thread) give the
// plain run's bytes.
TEST(HostRunner, RunsOnSeveralThreadsAtOnceGiveThePlainRunsBytes) {
  std::optional<Quantized> q = quantized("split_slice_concat");
  const auto want = tensor_digests(run_on_host(q->graph, *q->model, q->samples[0]));
  const HostRunner runner(q->graph, *q->model);
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> got(4 * 3);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t r = 0; r < 3; ++r)
        runner.run(q->samples[0], nullptr, [&](const npu_ir::Graph& g) { got[3 * t + r] = tensor_digests(g); });
    });
  for (std::thread& t : threads) t.join();
  for (const auto& digests : got) EXPECT_EQ(digests, want);
}

// Operators left to ONNX Runtime that follow one another in the order run in one call: the runs
// found are those of adjacent steps only (a real operator between two breaks a run), and the
// planned run keeps the plain path's trace lines, the operators an observer hears and, when an
// input the group reads is spoiled, the plain path's failure, naming the same operator.
TEST(HostRunGroups, AdjacentOnnxRuntimeOperatorsRunInOneCallAsThePlainPathWould) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;  // of the groups, in order
  };
  const std::vector<Case> cases = {{"attention", {}},            {"attention_two_tokens", {}},
                                   {"mobilenet_v3", {}},         {"keyword_classifier", {}},
                                   {"pad_from_constants", {2}},  {"resize_cubic_empty_roi", {}},
                                   {"qlinear_conv_s8_weights", {}}, {"demo", {4, 4}}};
  using npu_executor_common::calculate::graph::Calculator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Quantized> loaded = quantized(c.name);
    if (!loaded) continue;
    const std::optional<FloatModel>& model = loaded->model;
    const std::vector<Sample>& samples = loaded->samples;
    const npu_ir::Graph& graph = loaded->graph;
    const Calculator planned(graph, Calculator::Sessions::Kept);
    const auto groups = planned.onnxruntime_groups();
    std::vector<std::size_t> sizes;
    for (const auto& g : groups) sizes.push_back(g.size());
    EXPECT_EQ(sizes, c.sizes);
    const auto& order = planned.order();
    for (const auto& g : groups) {
      const auto first = std::ranges::find(order, g.front());
      ASSERT_NE(first, order.end());
      for (std::size_t m = 0; m < g.size(); ++m) {
        EXPECT_EQ(first[static_cast<std::ptrdiff_t>(m)], g[m]);
        EXPECT_TRUE(graph.operator_at(g[m]).option.get_if<npu_ir::op::OnnxRuntime>() != nullptr);
      }
    }
    const HostRunner runner(graph, *model);
    auto plain = [&](Hearing& h) { run_on_host(graph, *model, samples[0], &h); };
    auto kept = [&](Hearing& h) { runner.run(samples[0], &h, [](const npu_ir::Graph&) {}); };
    Hearing quiet;
    const TracedRun want = traced(plain, quiet);
    ASSERT_EQ(want.failure, "");
    for (int twice = 0; twice < 2; ++twice) {
      const TracedRun got = traced(kept, quiet);
      EXPECT_EQ(got.failure, "");
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_EQ(got.heard, want.heard);
    }
    // Each operator in a call of its own: no run is combined, and every tensor holds the same bytes.
    const HostRunner alone(graph, *model, HostRunner::Kept::everything(), HostRunner::OnnxRuntimeCalls::Alone);
    EXPECT_EQ(runner.combines_calls(), !groups.empty());
    EXPECT_FALSE(alone.combines_calls());
    const auto digests = [&](const HostRunner& r) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> d;
      r.run(samples[0], nullptr, [&](const npu_ir::Graph& run) { d = tensor_digests(run); });
      return d;
    };
    EXPECT_EQ(digests(alone), digests(runner));
    EXPECT_EQ(traced([&](Hearing& h) { alone.run(samples[0], &h, [](const npu_ir::Graph&) {}); }, quiet).heard,
              want.heard);
    if (groups.empty()) continue;
    // The step before the first group writes an input of the group: spoiled there, the call
    // fails, and the members run one by one as the plain path runs them.
    const auto first = std::ranges::find(order, groups.front().front());
    ASSERT_NE(first, order.begin());
    Hearing spoiling;
    spoiling.before = *(first - 1);
    const auto written = graph.operator_at(spoiling.before.value()).option.outputs();
    bool found = false;
    for (npu_ir::OperatorIndex member : groups.front()) {
      for (npu_ir_common::TensorIndex t : graph.operator_at(member).option.get_if<npu_ir::op::OnnxRuntime>()->inputs) {
        if (!found && std::ranges::find(written, t) != written.end()) spoiling.spoiled = t, found = true;
      }
    }
    ASSERT_TRUE(found);
    expect_planned_as_plain(*loaded, runner, spoiling, true);
  }
}

// An operator left to ONNX Runtime beside no other runs as a planned call on its own session: the
// planned run keeps the plain path's trace lines and the operators an observer hears and, when
// the call's input is one byte short, the plain path's failure, naming the same operator.
TEST(HostRunGroups, ALoneOnnxRuntimeOperatorRunsOnItsOwnSessionAsThePlainPathWould) {
  using npu_executor_common::calculate::graph::Calculator;
  for (const std::string name : {"attention", "symbol_output"}) {
    SCOPED_TRACE(name);
    std::optional<Quantized> loaded = quantized(name);
    const npu_ir::Graph& graph = loaded->graph;
    const Calculator planned(graph, Calculator::Sessions::Kept);
    EXPECT_TRUE(planned.onnxruntime_groups().empty());
    const std::vector<npu_ir::OperatorIndex> native = planned.native_sub_models();
    std::optional<npu_ir::OperatorIndex> lone;
    for (npu_ir::OperatorIndex op : planned.order()) {
      if (!lone && graph.operator_at(op).option.get_if<npu_ir::op::OnnxRuntime>() &&
          std::ranges::find(native, op) == native.end())
        lone = op;
    }
    ASSERT_TRUE(lone);
    const HostRunner runner(graph, *loaded->model);
    Hearing quiet;
    expect_planned_as_plain(*loaded, runner, quiet, false);
    Hearing spoiling;
    spoiling.spoiled = graph.operator_at(*lone).option.get_if<npu_ir::op::OnnxRuntime>()->inputs.at(0);
    for (npu_ir::OperatorIndex op : planned.order()) {
      const auto written = graph.operator_at(op).option.outputs();
      if (std::ranges::find(written, spoiling.spoiled) != written.end()) spoiling.before = op;
    }
    ASSERT_TRUE(spoiling.before);
    expect_planned_as_plain(*loaded, runner, spoiling, true);
  }
}

// The one-node HardSigmoid, HardSwish, MatMul, comparison, Cast and If sub-models are computed
// without their call (and so join no group): the planned run keeps the plain path's trace lines
// and the operators an observer hears and, when the input of the first is one byte short, the
// plain path's failure.
TEST(HostRunNative, ElementwiseSubModelsComputedWithoutTheCallAsThePlainPathWould) {
  using npu_executor_common::calculate::graph::Calculator;
  for (const auto& [name, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"mobilenet_v3", 3}, {"demo", 9}, {"attention", 2}, {"attention_two_tokens", 2}, {"keyword_classifier", 3}}) {
    SCOPED_TRACE(name);
    std::optional<Quantized> loaded = quantized(name);
    if (!loaded) continue;
    const npu_ir::Graph& graph = loaded->graph;
    const Calculator planned(graph, Calculator::Sessions::Kept);
    const std::vector<npu_ir::OperatorIndex> native = planned.native_sub_models();
    EXPECT_EQ(native.size(), count);
    for (npu_ir::OperatorIndex op : native) {
      EXPECT_TRUE(graph.operator_at(op).option.get_if<npu_ir::op::OnnxRuntime>() != nullptr);
      for (const auto& g : planned.onnxruntime_groups()) EXPECT_EQ(std::ranges::find(g, op), g.end());
    }
    const HostRunner runner(graph, *loaded->model);
    Hearing quiet;
    expect_planned_as_plain(*loaded, runner, quiet, false);
    if (native.empty()) continue;
    const npu_ir_common::TensorIndex input = graph.operator_at(native.front()).option.get_if<npu_ir::op::OnnxRuntime>()->inputs.at(0);
    Hearing spoiling;
    for (npu_ir::OperatorIndex op : planned.order()) {
      const auto written = graph.operator_at(op).option.outputs();
      if (std::ranges::find(written, input) != written.end()) spoiling.before = op;
    }
    ASSERT_TRUE(spoiling.before);
    spoiling.spoiled = input;
    expect_planned_as_plain(*loaded, runner, spoiling, true);
  }
}

// The nodes an output's dims wait on: the If or Loop it is computed from, then everything that computes
// what decides it (a Loop's every input, an If's condition alone), nearest first; the text lists
// eight of them and says how many more.
TEST(OutputDeciders, NameTheHolderAndWhatComputesItsConditionNearestFirst) {
  const auto n = [](std::string op, std::string name, std::vector<std::string> in, std::string out) {
    npu_onnx::NodeProto node;
    node.op_type = std::move(op);
    node.name = std::move(name);
    node.input = std::move(in);
    node.output = {std::move(out)};
    return node;
  };
  npu_onnx::GraphProto g;
  g.node = {n("Relu", "relu", {"x"}, "r"), n("Neg", "neg", {"x"}, "data"), n("ReduceSum", "sum", {"r"}, "s"),
            n("Greater", "", {"s", "zero"}, "c"), n("If", "pick", {"c"}, "b"), n("Add", "add", {"b", "data"}, "y"),
            n("Loop", "loop", {"trips", "", "r"}, "l"), n("Abs", "abs", {"l"}, "z"), n("Tanh", "tanh", {"x"}, "w")};
  EXPECT_EQ(output_deciders(g, "y"), (std::vector<std::string>{"pick", "sum", "relu"}));  // no name for the Greater
  EXPECT_EQ(output_deciders(g, "z"), (std::vector<std::string>{"loop", "relu"}));
  EXPECT_TRUE(output_deciders(g, "w").empty());
  EXPECT_EQ(keep_float_example({}), "keep_float, --keep-float");
  EXPECT_EQ(keep_float_example({"loop", "a,b"}), "e.g. 'loop' and 'a,b': keep_float=['loop', 'a,b'], --keep-float loop,a\\,b");
  std::vector<std::string> many;
  for (int k = 0; k < 10; ++k) many.push_back("n" + std::to_string(k));
  EXPECT_EQ(keep_float_example(many), "e.g. 'n0', 'n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7' and 2 more: keep_float=['n0', "
                                      "'n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7', ...], --keep-float "
                                      "n0,n1,n2,n3,n4,n5,n6,n7,...");
}

}  // namespace
}  // namespace npu_eval
