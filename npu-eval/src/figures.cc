// The error figures: running sums, code values, output rows, operator figures and printed lines.
#include "npu_eval/figures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_utils/count_text.h"
#include "values.h"

namespace npu_eval {

void Accuracy::add(std::span<const double> reference, std::span<const double> measured, std::size_t classes) {
  if (reference.size() != measured.size()) throw npu::Panic("accuracy of tensors of different lengths");
  add_each(
      reference.size(), [&](std::size_t i) { return reference[i]; }, [&](std::size_t i) { return measured[i]; });
  if (classes < 2) return;
  for (std::size_t r = 0; r + classes <= reference.size(); r += classes) {
    std::size_t a = r, b = r;
    for (std::size_t i = r; i < r + classes; ++i) {
      if (reference[i] > reference[a]) a = i;
      if (measured[i] > measured[b]) b = i;
    }
    ++rows_;
    agree_ += a == b;
  }
}

void Accuracy::merge(const Accuracy& other) {
  signal_ += other.signal_;
  noise_ += other.noise_;
  if (!(other.max_abs_ <= max_abs_)) max_abs_ = other.max_abs_;
  values_ += other.values_;
  nan_errors_ += other.nan_errors_;
  non_finite_equal_ += other.non_finite_equal_;
  rows_ += other.rows_;
  agree_ += other.agree_;
}

Accuracy Accuracy::without(const Accuracy& part) const {
  Accuracy a = *this;
  a.signal_ -= part.signal_;
  a.noise_ -= part.noise_;
  a.values_ -= std::min(part.values_, values_);
  a.nan_errors_ -= std::min(part.nan_errors_, nan_errors_);
  a.non_finite_equal_ -= std::min(part.non_finite_equal_, non_finite_equal_);
  a.rows_ -= std::min(part.rows_, rows_);
  a.agree_ -= std::min(part.agree_, agree_);
  return a;
}

Accuracy Accuracy::of_sums(double signal, double noise, double max_abs, std::size_t values, std::size_t nan_errors) {
  Accuracy a;
  a.nan_errors_ = nan_errors;
  a.signal_ = signal;
  a.noise_ = noise;
  a.max_abs_ = max_abs;
  a.values_ = values;
  return a;
}

double Accuracy::sqnr_db() const {
  if (values_ == 0) return std::numeric_limits<double>::quiet_NaN();
  if (noise_ == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal_ / noise_);
}

// The dequantized value of every code of an 8-bit per-tensor quantized type, indexed by the code's
// byte: what to_f64_array gives each element of such a tensor, since these are its values. Nullopt
// for other types and for parameters that do not dequantize (the element walk then says why).
std::optional<CodeValues> code_values(const npu_ir_common::ElementType& et) {
  using npu_ir_common::ElementKind;
  if (!et.is_per_tensor_quantized() || (et.kind() != ElementKind::Int8 && et.kind() != ElementKind::Uint8)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 256> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t count = codes.size();
  try {
    const npu_ir_common::Tensor all = npu_ir_common::Tensor::create(
        npu_ir_common::TensorShape::unlabeled_from_sizes(std::span<const std::uint64_t>(&count, 1)), et,
        Buffer::from_slice(std::span<const std::uint8_t>(codes)));
    const std::vector<double> values = tensor_values(all);
    if (values.size() != codes.size()) return std::nullopt;
    CodeValues out;
    std::copy(values.begin(), values.end(), out.values.begin());
    // Whether a vector walk may compute the values as the dequantization does: checked on every
    // code, so that the computed values are the looked-up ones bit for bit.
    const auto [scale, zero_point] = et.scale_and_zero_point_of(0);
    out.is_signed = et.kind() == ElementKind::Int8;
    out.zero_point = zero_point;
    out.scale = scale;
    out.affine = true;
    for (std::size_t c = 0; c < codes.size(); ++c) {
      const std::int64_t code = out.is_signed ? std::int64_t(static_cast<std::int8_t>(c)) : std::int64_t(c);
      const double v = static_cast<double>(code - zero_point) * scale;
      out.affine = out.affine && std::memcmp(&v, &out.values[c], sizeof v) == 0;
    }
    return out;
  } catch (const npu::Error&) {
    return std::nullopt;
  }
}

namespace {
// discrete_type_name of the graph's declared output `output`.
std::string discrete_output(const npu_onnx::GraphProto& graph, const std::string& output) {
  for (const npu_onnx::ValueInfoProto& o : graph.output) {
    if (o.name == output) return discrete_type_name(o);
  }
  return "";
}

// The one value of a Float32 initializer of one element, if `name` is one.
std::optional<double> one_float(const npu_onnx::GraphProto& graph, const std::string& name) {
  for (const npu_onnx::TensorProto& t : graph.initializer) {
    if (t.name != name) continue;
    if (t.data_type != 1 || std::any_of(t.dims.begin(), t.dims.end(), [](std::int64_t d) { return d != 1; })) break;
    if (t.float_data.size() == 1) return t.float_data[0];
    if (t.raw_data.size() != sizeof(float) || !t.float_data.empty()) break;
    float v;
    std::memcpy(&v, t.raw_data.data(), sizeof v);
    return v;
  }
  return std::nullopt;
}

// The scale and zero point of 8-bit output codes, where their writer gives both as constants of one
// element: a QuantizeLinear's (a missing zero point is 0) or a QLinearConv's or QLinearMatMul's.
std::optional<std::pair<double, std::int64_t>> output_codes(const npu_onnx::GraphProto& graph, const std::string& output) {
  for (const npu_onnx::NodeProto& node : graph.node) {
    if (node.output.empty() || node.output.front() != output) continue;
    if (!npu_onnx::is_default_domain(node.domain)) return std::nullopt;
    std::size_t at = 0;
    if (node.op_type == "QuantizeLinear") at = 1;
    else if (node.op_type == "QLinearConv" || node.op_type == "QLinearMatMul") at = 6;
    else return std::nullopt;
    const std::optional<double> scale = node.input.size() > at ? one_float(graph, node.input[at]) : std::nullopt;
    if (!scale || !(*scale > 0) || !std::isfinite(*scale)) return std::nullopt;
    if (node.input.size() <= at + 1 || node.input[at + 1].empty()) {
      if (at == 1) return std::make_pair(*scale, std::int64_t{0});
      return std::nullopt;
    }
    for (const npu_onnx::TensorProto& t : graph.initializer) {
      if (t.name != node.input[at + 1]) continue;
      const std::optional<std::uint64_t> zero = npu_onnx::one_integer(t);
      if (!zero || (t.data_type != 2 && t.data_type != 3)) return std::nullopt;
      // int8 comes sign-extended; uint8 as it is.
      return std::make_pair(*scale, t.data_type == 3 ? std::int64_t(std::int8_t(*zero)) : std::int64_t(*zero));
    }
    return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

std::size_t classes_of(std::span<const std::uint64_t> dims) {
  if (dims.empty() || dims.size() > 2 || dims.back() < 2) return 0;
  return dims.back();
}

OutputRows output_rows(const npu_onnx::ModelProto& model, const std::string& output, std::span<const std::uint64_t> dims) {
  const OutputRows plain{classes_of(dims), false};
  // An output of integer or bool values has no classes: its rows are no scores.
  if (std::string discrete = model.graph ? discrete_output(*model.graph, output) : ""; !discrete.empty()) {
    OutputRows rows{0, false, discrete};
    if (discrete == "uint8" || discrete == "int8") rows.codes = output_codes(*model.graph, output);
    return rows;
  }
  if (!model.graph || dims.empty()) return plain;
  const npu_onnx::NodeProto* softmax = nullptr;
  for (const npu_onnx::NodeProto& node : model.graph->node) {
    if (std::find(node.output.begin(), node.output.end(), output) == node.output.end()) continue;
    if (node.op_type == "Softmax" && npu_onnx::is_default_domain(node.domain)) softmax = &node;
    break;
  }
  if (softmax == nullptr) return plain;
  std::int64_t opset = 0;
  for (const npu_onnx::OperatorSetIdProto& o : model.opset_import) {
    if (npu_onnx::is_default_domain(o.domain)) opset = o.version;
  }
  std::int64_t axis = opset >= 13 ? -1 : 1;
  for (const npu_onnx::AttributeProto& a : softmax->attribute) {
    if (a.name == "axis") axis = a.i;
  }
  const auto rank = static_cast<std::int64_t>(dims.size());
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return plain;
  std::uint64_t classes = 1;
  if (opset >= 13) {
    classes = axis == rank - 1 ? dims.back() : 0;
  } else {
    for (std::int64_t d = axis; d < rank; ++d) classes = npu_utils::saturating_mul(classes, dims[static_cast<std::size_t>(d)]);
  }
  return {classes >= 2 ? static_cast<std::size_t>(classes) : 0, true};
}

std::string discrete_type_name(const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* type = tensor_type_of(info);
  switch (type ? type->elem_type : 0) {
    case 2: return "uint8";
    case 3: return "int8";
    case 4: return "uint16";
    case 5: return "int16";
    case 6: return "int32";
    case 7: return "int64";
    case 9: return "bool";
    default: return "";
  }
}

std::vector<double> values_of(const Buffer& buffer, const npu_onnx::ValueInfoProto& info) {
  return values_of(buffer.as_bytes(), info);
}

std::vector<double> values_of(std::span<const std::uint8_t> bytes, const npu_onnx::ValueInfoProto& info) {
  const npu_onnx::Tensor* t = tensor_type_of(info);
  std::vector<double> out;
  switch (t ? t->elem_type : 0) {
    case 1: widen<float>(bytes, out); break;
    case 11: widen<double>(bytes, out); break;
    case 2: widen<std::uint8_t>(bytes, out); break;
    case 3: widen<std::int8_t>(bytes, out); break;
    case 4: widen<std::uint16_t>(bytes, out); break;
    case 5: widen<std::int16_t>(bytes, out); break;
    case 6: widen<std::int32_t>(bytes, out); break;
    case 7: widen<std::int64_t>(bytes, out); break;
    case 9: widen<std::uint8_t>(bytes, out); break;
    default: throw npu::Error("tensor '" + info.name + "' has an element type the evaluation does not compare");
  }
  return out;
}

std::vector<OperatorFigure> operator_figures(const npu_ir::Graph& run) {
  using npu_ir_common::ElementKind;
  using npu_ir_common::ElementType;
  using npu_ir_common::Tensor;
  std::vector<OperatorFigure> figures;
  std::size_t position = 0;
  for (const npu_ir::Operator& op : run.operators()) {
    ++position;
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite)) continue;
    const auto inputs = op.option.inputs();
    const auto outputs = op.option.outputs();
    if (outputs.empty() || !run.tensor(outputs[0]).element_type().is_quantized()) continue;
    bool computed = true;
    for (auto t : inputs) computed = computed && run.tensor(t).has_data();
    for (auto t : outputs) computed = computed && run.tensor(t).has_data();
    if (!computed) continue;
    OperatorFigure f{std::string(op.option.variant_name()), op.name, {}, 0, {}, run.tensor(outputs[0]).name(), position};
    try {
      npu_ir_common::TensorMap map = run.tensors();
      for (auto t : inputs) {
        const Tensor& x = run.tensor(t);
        if (!x.element_type().is_quantized()) continue;
        Tensor real = Tensor::create(x.shape(), ElementType(ElementKind::Float32), npu_ir_common::Buffer());
        real.set_f64_array(x.to_f64_array());
        map[t] = std::move(real);
      }
      const Tensor& y = run.tensor(outputs[0]);
      Tensor real_y = Tensor::create(y.shape(), ElementType(ElementKind::Float32), npu_ir_common::Buffer());
      map[outputs[0]] = real_y;
      real_y.set_buffer(npu_executor_common::calculate::calculate_output_buffer(op.option, map));
      std::vector<double> want = tensor_values(real_y);
      const auto [lo, hi] = y.element_type().value_range();
      for (double& w : want) w = std::min(hi, std::max(lo, w));
      f.accuracy.add(want, tensor_values(y));
      if (y.element_type().is_per_tensor_quantized()) {
        const auto [klo, khi] = npu_ir_common::kind_bounds(y.element_type().kind());
        f.max_lsb = f.accuracy.max_abs_error() / ((hi - lo) / static_cast<double>(khi - klo));
      }
    } catch (const npu::Error& e) {
      f.skipped = failure_text(e);
    }
    figures.push_back(std::move(f));
  }
  return figures;
}

std::string operator_line(const OperatorFigure& f) {
  // The import's own operators (an input's Quantize, say) and a model's unnamed nodes have no name:
  // their output names them, or else their place in the graph.
  const std::string who = !f.name.empty()     ? "operator " + quoted_name(f.name)
                          : !f.output.empty() ? "the operator writing " + quoted_name(f.output)
                                              : "operator #" + std::to_string(f.position);
  if (!f.skipped.empty()) return who + " (" + f.kind + "): not compared: " + f.skipped;
  // The name outside the formatted part: a long one would be cut at the buffer's end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g", f.max_lsb);
  return who + " (" + f.kind + "): SQNR " + db_text(f.accuracy.sqnr_db()) + " dB against Float32, max error " + buf +
         " LSB";
}

std::string share_text(std::size_t part, std::size_t whole) {
  return percent_text(whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
}

std::string percent_text(double percent) {
  // One decimal, with as many more as it takes for a part short of the whole not to read "100.0%"
  // (nor a part above none "0.0%").
  char buf[32];
  for (int digits = 1;; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*f%%", digits, percent);
    const double shown = std::strtod(buf, nullptr);
    if (digits >= 12 || ((percent == 100.0 || shown < 100.0) && (percent == 0.0 || shown > 0.0))) return buf;
  }
}

double equal_percent(const OutputFigure& f) {
  if (f.accuracy.values() == 0) return std::numeric_limits<double>::quiet_NaN();
  return 100.0 * static_cast<double>(f.equal) / static_cast<double>(f.accuracy.values());
}

std::string db_text(double db) {
  if (std::isinf(db)) return db > 0 ? "inf" : "-inf";
  // A figure that rounds to 0 (-0.0 among them) has no sign to show: "-0.00" reads as a loss.
  if (std::fabs(db) < 0.005) db = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", db);
  return buf;
}

std::string signed_db_text(double db) {
  const std::string text = db_text(db);
  return (db > 0 && text != "0.00" ? "+" : "") + text + " dB";
}

double figure_gain_db(double before, double after) {
  if (std::isnan(before) || std::isnan(after)) return std::numeric_limits<double>::quiet_NaN();
  // Equal infinities: both exact gain nothing; both without signal (-inf) have no ratio to compare.
  if (std::isinf(before) && before == after) return before > 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  return after - before;
}

std::string interval_text(double interval_db, std::size_t samples) {
  return interval_words(db_text(interval_db) + " dB", samples, "samples");
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return npu_utils::count_text(n, one, many);
}

std::string interval_words(const std::string& interval, std::size_t count, const std::string& what) {
  const std::size_t dof = count > 0 ? count - 1 : 0;
  return "95% interval +/-" + interval + " over " + std::to_string(count) + " " + what + " (jackknife, t at " +
         std::to_string(dof) + (dof == 1 ? " degree" : " degrees") + " of freedom)";
}

std::string rare_cases_text(std::size_t samples) {
  char share[32];
  // The rate that none of n samples taking a case leaves below at 95%: 1 - 0.05^(1/n). The rule of
  // three (3/n) is its large-n form only: at 1 to 3 samples it would read 100% where the bound is
  // 95% to 63%. Below one percent (past about 300 samples) two figures, where a whole percent would read "0%".
  const double percent = -100.0 * std::expm1(std::log(0.05) / static_cast<double>(samples));
  std::snprintf(share, sizeof share, percent >= 1 ? "%.0f%%" : "%.2g%%", percent);
  return std::to_string(samples) + (samples == 1 ? " sample" : " samples") + " may hold none of what up to " + share +
         " of inputs do (a branch seldom taken), which this figure then leaves out";
}

std::string interval_verdict(double gain_db, double interval_db) {
  if (!std::isfinite(gain_db) || std::isnan(interval_db) || gain_db > interval_db) return "";
  if (gain_db < -interval_db) return "below its interval: these samples show it losing";
  return "within its interval: these samples cannot tell it from no gain, and other samples may show none";
}

void Spread::add(std::span<const double> values) {
  for (double v : values) add(v);
}

void Spread::merge(const Spread& other) {
  low = std::min(low, other.low);
  high = std::max(high, other.high);
  finite_low = std::min(finite_low, other.finite_low);
  finite_high = std::max(finite_high, other.finite_high);
}

std::string no_sqnr_reason(const OutputFigure& f) {
  if (f.accuracy.values() == 0 || !std::isnan(f.accuracy.sqnr_db())) return "";
  // A float output holding an infinity (or NaN) makes its signal and noise powers so; with a
  // finite float output only a NaN of the quantized graph's makes the noise NaN. Infinities the
  // quantized graph's output holds too are in neither sum: the sums say what remains.
  const bool float_inf = f.accuracy.non_finite_equal() == 0 ? std::isinf(f.reference.low) || std::isinf(f.reference.high)
                                                            : std::isinf(f.accuracy.signal());
  if (float_inf) {
    return "the float output holds an infinity on the evaluation samples (leave out the samples that give it)";
  }
  if (std::isnan(f.accuracy.signal())) {
    return "the float output holds NaN on the evaluation samples (leave out the samples that give it)";
  }
  return "the quantized graph's output holds NaN on the evaluation samples where the float output holds none "
         "(an operator computes it from the quantized values it reads, such as 0 / 0: keep what it reads in float)";
}

std::optional<std::string> guard_failure(const OutputFigure& f, double guard) {
  // An output without values (a dimension of 0) has no SQNR to fall below the guard, nor has an
  // integer or bool one (guard_note says so).
  if (f.accuracy.values() == 0 || !f.discrete.empty()) return std::nullopt;
  const double db = f.accuracy.sqnr_db();
  // A NaN figure holds no guard: it fails, saying why it has no figure rather than "nan dB, below".
  if (std::isnan(db)) {
    return "output " + quoted_name(f.name) + " has no SQNR to hold the guard of " + db_text(guard) + " dB: " + no_sqnr_reason(f);
  }
  if (db >= guard) return std::nullopt;
  return "SQNR of output " + quoted_name(f.name) + " is " + db_text(db) + " dB, below the guard of " + db_text(guard) + " dB";
}

std::optional<std::string> guard_note(const OutputFigure& f) {
  if (f.discrete.empty() || f.accuracy.values() == 0) return std::nullopt;
  return "output " + quoted_name(f.name) + " (" + f.discrete + ") is not held to the SQNR guard: its values are " +
         "compared for equality, " + std::to_string(f.equal) + " of " + std::to_string(f.accuracy.values()) + " equal";
}

std::string max_error_text(const Accuracy& a) {
  // The largest error keeps its rule where every error is a number; past a NaN one it is only the
  // largest of the values after it, so what holds is that the error is none.
  if (a.nan_errors() != 0) {
    return "max abs error NaN: " + nan_errors_text(a.nan_errors(), a.values());
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "max abs error %.6g", a.max_abs_error());
  return buf;
}

std::string nan_errors_text(std::size_t nan_errors, std::size_t values) {
  return "the error is not a number on " + std::to_string(nan_errors) + " of " + count_text(values, "value");
}

std::string no_sqnr_words(const OutputFigure& f) {
  if (f.accuracy.values() == 0) return "no values";
  if (!std::isnan(f.accuracy.sqnr_db())) return "";
  // NaN errors leave an output that holds values without a figure, or else an infinity of the
  // float output's (its signal and noise powers both infinite).
  if (f.accuracy.nan_errors() == 0) return "no SQNR (the float output holds an infinity)";
  return "no SQNR (" + nan_errors_text(f.accuracy.nan_errors(), f.accuracy.values()) + ")";
}

std::string output_line(const OutputFigure& f) {
  // Dims that only the runs give (a Loop's scan output of as many rows as trips) are no scalar's.
  const std::string dims = f.dims_known ? dims_text(f.dims) : "(of the dims each run gives)";
  // An output with a dimension of 0 has no value to be wrong: no SQNR (NaN) to print.
  if (f.accuracy.values() == 0) {
    return "output " + quoted_name(f.name) + " " + dims + ": no values to compare (it holds none)";
  }
  if (!f.discrete.empty()) {
    std::string line = "output " + quoted_name(f.name) + " " + dims + ": " + f.discrete + " values, equal on " +
                       std::to_string(f.equal) + " of " + std::to_string(f.accuracy.values()) + " (" +
                       share_text(f.equal, f.accuracy.values()) + "), " +
                       max_error_text(f.accuracy) + " (no SQNR or top-1 agreement: " + f.discrete +
                       " values are compared for equality)";
    if (f.reference.low <= f.reference.high) line += "; float output in [" + g3(f.reference.low) + ", " + g3(f.reference.high) + "]";
    return line;
  }
  const double sqnr = f.accuracy.sqnr_db();
  // No figure ("-nan dB") but what holds.
  std::string line = "output " + quoted_name(f.name) + " " + dims + ": " +
                     (std::isnan(sqnr) ? "no SQNR, " + no_sqnr_reason(f) : "SQNR " + db_text(sqnr) + " dB") + ", " +
                     max_error_text(f.accuracy);
  if (f.accuracy.rows() != 0) {
    line += ", top-1 agreement " + std::to_string(f.accuracy.agreeing_rows()) + "/" + std::to_string(f.accuracy.rows()) +
            " (" + share_text(f.accuracy.agreeing_rows(), f.accuracy.rows()) + ")";
  }
  if (f.reference.low <= f.reference.high) {
    // A NaN of the float output's that the other side does not match is in the sum of squares:
    // no RMS then ("-nan" was printed), as no SQNR (no_sqnr_reason); its count is the NaN errors'.
    const double rms = f.accuracy.rms();
    line += "; float output in [" + g3(f.reference.low) + ", " + g3(f.reference.high) + "], " +
            (std::isnan(rms) ? "no RMS (it holds NaN)" : "RMS " + g3(rms));
  }
  return line + non_finite_equal_text(f.accuracy);
}

std::string non_finite_equal_text(const Accuracy& a) {
  if (a.non_finite_equal() == 0) return "";
  return "; " + std::to_string(a.non_finite_equal()) + " of " + std::to_string(a.values()) +
         (a.values() == 1 ? " value is" : " values are") +
         " the same infinity or NaN on both sides, left out of the figures";
}

std::string tensor_line(const TensorFigure& f) {
  if (f.accuracy.values() == 0) {
    return "tensor " + quoted_name(f.source) + " (" + f.producer + ", " + f.element_type + "): not compared (" +
           (f.not_compared.empty() ? "other layout" : f.not_compared) + ")";
  }
  return "tensor " + quoted_name(f.source) + " (" + f.producer + ", " + f.element_type + "): SQNR " +
         db_text(f.accuracy.sqnr_db()) + " dB, " + max_error_text(f.accuracy) +
         (f.codes.empty() ? "" : " (codes against the model's own " + f.codes + " codes)") +
         non_finite_equal_text(f.accuracy);
}

}  // namespace npu_eval
