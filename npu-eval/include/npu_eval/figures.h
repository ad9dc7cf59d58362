// The error figures of outputs, tensors and operators: running sums, code comparisons, the
// values of buffers and their printed lines.
#pragma once

#include <algorithm>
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
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/models.h"

namespace npu_eval {

// How a declared output's top-1 agreement is counted: over rows of `classes` values (none below 2),
// and whether it holds probabilities (a Softmax's output: values in [0, 1] summing to 1 along its
// axis), judged by that agreement rather than by how much of it is about 0. A Softmax's output
// has rows along its axis when that is the last (or, before opset 13, the flattened axes from it
// on), whatever its rank; any other output as classes_of gives them.
struct OutputRows {
  std::size_t classes = 0;
  bool probability = false;
  std::string discrete{};  // discrete_type_name of the output: such an output has no rows
  // Of 8-bit codes a QuantizeLinear (or a QLinear node) writes with a constant scale and zero point
  // for the whole tensor: those two, by which the quantized graph's output is given in its codes.
  std::optional<std::pair<double, std::int64_t>> codes{};
};
OutputRows output_rows(const npu_onnx::ModelProto& model, const std::string& output, std::span<const std::uint64_t> dims);
// The ONNX name of an integer or bool element type ("int64"), whose values are compared for
// equality (an SQNR or top-1 agreement of indexes, counts or flags says nothing); empty for a real one.
std::string discrete_type_name(const npu_onnx::ValueInfoProto& info);

// Running error figures of one tensor over the evaluation samples.
class Accuracy {
 public:
  // Adds one sample's reference and measured values (equal lengths; npu::Panic otherwise).
  // `classes` > 1 counts top-1 agreement over rows of that many values.
  void add(std::span<const double> reference, std::span<const double> measured, std::size_t classes = 0);
  // The same without top-1 rows for n values given by position: reference(i) and measured(i).
  template <class Reference, class Measured>
  void add_each(std::size_t n, const Reference& reference, const Measured& measured) {
    for (std::size_t i = 0; i < n; ++i) {
      const double r = reference(i), m = measured(i);
      const double e = m - r;
      // The same infinity, or NaN, on both sides: equal values, of no finite size to set against the rest.
      if (std::isnan(e) && same_non_finite(r, m)) {
        ++non_finite_equal_;
        continue;
      }
      signal_ += r * r;
      noise_ += e * e;
      // A NaN error stands until the next value replaces it; nan_errors_ counts it.
      if (!(std::fabs(e) <= max_abs_)) max_abs_ = std::fabs(e);
      nan_errors_ += std::isnan(e);
    }
    values_ += n;
  }
  // The same for n values of each of N sets at once, value i of every set in turn: each set's sums
  // in its own order, as add_each gives them, with the sets' chains of additions side by side.
  // reference(k, i) and measured(k, i) give set k's values.
  template <std::size_t N, class Reference, class Measured>
  static void add_side_by_side(const std::array<Accuracy*, N>& sets, std::size_t n, const Reference& reference,
                               const Measured& measured) {
    std::array<double, N> signal, noise, max_abs;
    std::array<std::size_t, N> nan_errors, non_finite_equal;
    for (std::size_t k = 0; k < N; ++k) {
      signal[k] = sets[k]->signal_;
      noise[k] = sets[k]->noise_;
      max_abs[k] = sets[k]->max_abs_;
      nan_errors[k] = sets[k]->nan_errors_;
      non_finite_equal[k] = sets[k]->non_finite_equal_;
    }
    for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < N; ++k) {
        const double r = reference(k, i), m = measured(k, i);
        const double e = m - r;
        if (std::isnan(e) && same_non_finite(r, m)) {  // as add_each
          ++non_finite_equal[k];
          continue;
        }
        signal[k] += r * r;
        noise[k] += e * e;
        if (!(std::fabs(e) <= max_abs[k])) max_abs[k] = std::fabs(e);  // as add_each
        nan_errors[k] += std::isnan(e);
      }
    }
    for (std::size_t k = 0; k < N; ++k) {
      sets[k]->signal_ = signal[k];
      sets[k]->noise_ = noise[k];
      sets[k]->max_abs_ = max_abs[k];
      sets[k]->nan_errors_ = nan_errors[k];
      sets[k]->non_finite_equal_ = non_finite_equal[k];
      sets[k]->values_ += n;
    }
  }
  // The figures add_each leaves from a fresh start after `values` values: the sums, the largest
  // error and the count of NaN errors as its chains of additions give them (a vector walk that adds them so).
  static Accuracy of_sums(double signal, double noise, double max_abs, std::size_t values, std::size_t nan_errors = 0);
  double signal() const { return signal_; }
  double noise() const { return noise_; }
  // Adds the figures of other values (another sample's).
  void merge(const Accuracy& other);
  // The figures of these values less those of `part`, values among them (a sample left out): the
  // sums, values and rows; the largest error stays this one's, which `part` may hold.
  Accuracy without(const Accuracy& part) const;
  // 10 log10(signal / noise) in dB; infinity for an exact result, -infinity for a zero signal with
  // noise, NaN before any value.
  double sqnr_db() const;
  // The largest error as add_each keeps it: a NaN error gives way to the next value, so with
  // nan_errors() above 0 it is no largest error of all (max_error_text says what holds).
  double max_abs_error() const { return max_abs_; }
  // How many of the values' errors are NaN (a NaN or an infinity on either side, the two not equal).
  std::size_t nan_errors() const { return nan_errors_; }
  // How many values are the same infinity, or NaN, on both sides (a masked score's -inf, a fully
  // masked row's NaN): equal, and left out of the sums, the largest error and nan_errors(), so that
  // the SQNR and the error are those of the other values (an output of nothing else is exact).
  std::size_t non_finite_equal() const { return non_finite_equal_; }
  // Whether `reference` and `measured` are the same infinity or both NaN.
  static bool same_non_finite(double reference, double measured) {
    return std::isnan(reference) ? std::isnan(measured) : std::isinf(reference) && reference == measured;
  }
  // The values the sums hold: all but the equal non-finite ones.
  std::size_t summed_values() const { return values_ - non_finite_equal_; }
  // The root mean square of the reference's values the sums hold; 0 where they hold none.
  double rms() const { return summed_values() ? std::sqrt(signal_ / double(summed_values())) : 0.0; }
  std::size_t rows() const { return rows_; }
  std::size_t agreeing_rows() const { return agree_; }
  std::size_t values() const { return values_; }

 private:
  double signal_ = 0, noise_ = 0, max_abs_ = 0;
  std::size_t values_ = 0, rows_ = 0, agree_ = 0, nan_errors_ = 0, non_finite_equal_ = 0;
};

// The number of classes of a classifier-shaped output (rank 1 or 2, last dimension at least 2,
// rows of scores), 0 for any other shape.
std::size_t classes_of(std::span<const std::uint64_t> dims);

// The float values of a tensor's buffer of the given ONNX element type (float, double and the
// integer types); npu::Error for other types.
std::vector<double> values_of(const Buffer& buffer, const npu_onnx::ValueInfoProto& info);
std::vector<double> values_of(std::span<const std::uint8_t> bytes, const npu_onnx::ValueInfoProto& info);

// The dequantized value of every code of an 8-bit per-tensor quantized type, indexed by the code's
// byte: what to_f64_array gives each element of such a tensor, since these are its values. With
// `affine`, every value is (code - zero_point) * scale in doubles, bit for bit.
struct CodeValues {
  std::array<double, 256> values{};
  bool affine = false;
  bool is_signed = false;  // Int8 codes (else Uint8)
  std::int32_t zero_point = 0;
  double scale = 0;
};
// Nullopt for other types and for parameters that do not dequantize (the element walk then says why).
std::optional<CodeValues> code_values(const npu_ir_common::ElementType& et);

// A comparison of `count` 8-bit codes through their values with as many Float32 reference values
// (any alignment), kept for later beside others.
struct CodeComparison {
  const std::uint8_t* codes = nullptr;
  std::vector<std::uint8_t> copied;  // the codes, when the view does not walk the buffer in order
  const std::uint8_t* reference = nullptr;
  std::uint64_t count = 0;
  const CodeValues* values = nullptr;
  Accuracy* into = nullptr;
};
// Makes the comparisons, each merged into its `into` with the figures of Accuracy::add on its
// reference and code values (one fresh Accuracy per comparison), and clears `pending`.
void compare_codes(std::vector<CodeComparison>& pending);

// One quantized operator of a computed graph against the same operator computed in Float32 on the
// dequantized values of its inputs (the float result clipped to the output type's range): an
// operator whose host computation is right stays within about half a unit of the output's last
// place, whatever error its inputs already carry.
struct OperatorFigure {
  std::string kind, name;
  Accuracy accuracy;
  double max_lsb = 0;   // the largest error in units of the output's scale (per-tensor types)
  std::string skipped;  // why the float computation was not possible, when it was not
  std::string output;   // its first output's name: what names an operator the model gave no name
  std::size_t position = 0;  // its place in the graph's operator list, from 1: where its output has none either
};
// Every operator of `run` (a graph after run_on_host) with data in all its tensors and a
// quantized first output, in the order of the graph's operator list; host sub-models are left
// out.
std::vector<OperatorFigure> operator_figures(const npu_ir::Graph& run);


// What one method gives.
struct TensorFigure {
  std::string source;           // the ONNX tensor name
  std::string producer;         // the operator kind that writes the quantized tensor
  std::string element_type;     // the quantized tensor's element type
  Accuracy accuracy;
  // The float model's tensor holds integer codes (a QuantizeLinear output of an already quantized
  // model): compared with the quantized tensor's codes, not with their values.
  std::string codes;            // its ONNX element type ("uint8"), empty for a real-valued tensor
  std::string not_compared;     // why its figures are missing, when it is known
  // The float model's tensor on the quantized tensor's own 8-bit grid (rounded, clipped to its
  // range) against itself: the loss of its 8-bit range alone, whatever computes it (per-tensor
  // 8-bit types only; no values otherwise). `clipped` is the part of its noise from values
  // outside the range.
  Accuracy range;
  double clipped = 0;
};
// The smallest and largest of values seen (NaN passed over); low > high before any.
struct Spread {
  double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
  // The same of the finite values only: a masked score's -inf leaves how far the rest move.
  double finite_low = std::numeric_limits<double>::infinity(), finite_high = -std::numeric_limits<double>::infinity();
  void add(double value) {
    low = std::min(low, value);
    high = std::max(high, value);
    if (std::isfinite(value)) {
      finite_low = std::min(finite_low, value);
      finite_high = std::max(finite_high, value);
    }
  }
  void add(std::span<const double> values);
  void merge(const Spread& other);
};
struct OutputFigure {
  std::string name;
  std::vector<std::uint64_t> dims;
  Accuracy accuracy;
  Spread reference;  // of the float model's values
  bool dims_known = true;  // false: the model gives no dims before a run, and `dims` is empty
  bool probability = false;  // OutputRows::probability
  // An output of integer or bool values (their ONNX type's name, "int64"; empty for a real one):
  // its SQNR and top-1 rows say nothing, the count of equal values does.
  std::string discrete{};
  std::size_t equal = 0;  // of a discrete output, the values equal to the float model's
};
// Another sample's figures of the same output taken into `into`.
void merge_output(OutputFigure& into, const OutputFigure& sample);

// part of whole as a percentage, "97.9%": one decimal, more where a part short of the whole (or
// above none) would round to "100.0%" ("0.0%").
std::string share_text(std::size_t part, std::size_t whole);
// A count with its noun in agreement: "1 trial", "2 trials", as npu_utils::count_text writes it.
std::string count_text(std::size_t n, std::string_view one, std::string_view many = {});
// The same of a percentage already figured: one decimal, more where a share short of 100 (or
// above 0) would round to "100.0%" ("0.0%").
std::string percent_text(double percent);
// An integer or bool output's share of values equal to the float model's, in percent; NaN for an
// output that holds no values.
double equal_percent(const OutputFigure& figure);

// The printed forms: one line per output, one per tensor, one per operator.
std::string output_line(const OutputFigure& figure);
std::string tensor_line(const TensorFigure& figure);
std::string operator_line(const OperatorFigure& figure);
// Why an output that holds values has no SQNR (a NaN figure): what its float output or the
// quantized graph's output holds, with what to do; empty for an output with a figure or no values.
std::string no_sqnr_reason(const OutputFigure& figure);
// What fails an output against --min-sqnr's guard in dB: its SQNR below the guard, or no SQNR at all
// (no_sqnr_reason says why); none when the figure holds it or the output holds no values.
std::optional<std::string> guard_failure(const OutputFigure& figure, double guard);
// Of an integer or bool output that holds values, that the guard does not hold it (it has no SQNR)
// and how many of its values are equal; none for any other output.
std::optional<std::string> guard_note(const OutputFigure& figure);
// "max abs error 0.5"; where errors are NaN, that they are and on how many values
// ("max abs error NaN: the error is not a number on 3 of 64 values"), not the largest of the rest.
std::string max_error_text(const Accuracy& accuracy);
// "the error is not a number on 3 of 64 values": how many of the values compared have a NaN error.
std::string nan_errors_text(std::size_t nan_errors, std::size_t values);
// Of figures with values equal and non-finite on both sides (Accuracy::non_finite_equal), what the
// figures leave out: "; 2 of 8 values are the same infinity or NaN on both sides, left out of the
// figures"; empty for none, so that lines of finite values read as they always have.
std::string non_finite_equal_text(const Accuracy& accuracy);
// What an output without an SQNR holds, in a few words ("no values"; "no SQNR (the error is not a
// number on 3 of 64 values)"); empty for an output with a figure.
std::string no_sqnr_words(const OutputFigure& figure);

// "inf", or the figure with two decimals; one that rounds to 0 is "0.00", never "-0.00".
std::string db_text(double db);
// A gain in dB with its sign ("+0.50 dB", "-1.20 dB"); one that rounds to 0 has none ("0.00 dB").
std::string signed_db_text(double db);
// The gain of the figure `after` over `before` in dB, NaN where it has none: a side without an
// SQNR (NaN), or both at -inf (a float output of 0, no signal to set either noise against). Two
// exact figures (inf) gain 0; an exact one beside a finite one gains or loses without bound.
double figure_gain_db(double before, double after);
// The words of a gain's 95% interval over `samples` beside the figure: the jackknife's standard
// error times Student's t at samples - 1 degrees of freedom.
std::string interval_text(double interval_db, std::size_t samples);
// The same of an interval already written (`interval`: "0.5 dB", a metric's "0.0123") over `count`
// of `what` ("samples", "groups of them").
std::string interval_words(const std::string& interval, std::size_t count, const std::string& what);
// What so few samples cannot show: none of n samples taking a case leaves its rate only below
// 1 - 0.05^(1/n) at 95% (about 3/n, the rule of three, once n is large), so what up to that share
// of inputs do (a branch seldom taken) may be missing from them.
std::string rare_cases_text(std::size_t samples);
// What a reused gain's interval says of it: "" where the gain stands above it, else that these
// samples cannot tell it from none (within it) or that they show a loss (below it). Callers put
// their own separator before a non-empty one.
std::string interval_verdict(double gain_db, double interval_db);

}  // namespace npu_eval
