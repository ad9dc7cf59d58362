// The calibration executor: one ONNX Runtime session over the model with every check made up front.
#include "npu_quantizer/onnx_runtime_executor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "npu_onnx/divisor_guard.h"
#include "npu_ir/onnx_context.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/ort_session.h"
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/file_bytes.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/proto.h"
#include "npu_utils/text.h"

namespace npu_quantizer {
namespace {

namespace ort = npu_onnx::ort;
using UniqueTypeInfo = std::unique_ptr<OrtTypeInfo, ort::detail::Releaser<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;

std::string name_or_empty(const std::function<std::string()>& get) {
  try {
    return get();
  } catch (const ort::OrtError&) {
    return {};
  }
}

// "<what> of the {i}-th <side> tensor '{name}'" or without the name when it cannot be read.
std::string about(const std::string& what, std::size_t i, const char* side, const std::string& name) {
  std::string s = what + " of the " + std::to_string(i) + "-th " + side + " tensor";
  return name.empty() ? s : s + " '" + name + "'";
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

struct TypeInfo {
  UniqueTypeInfo owner;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // null when not a tensor
};

TypeInfo type_info(OrtStatus* (*get)(const OrtSession*, std::size_t, OrtTypeInfo**), const OrtSession* s,
                   std::size_t i) {
  const OrtApi& a = ort::api();
  OrtTypeInfo* raw = nullptr;
  ort::check(get(s, i, &raw));
  TypeInfo t{UniqueTypeInfo(raw), nullptr};
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  ort::check(a.GetOnnxTypeFromTypeInfo(raw, &kind));
  if (kind == ONNX_TYPE_TENSOR) ort::check(a.CastTypeInfoToTensorInfo(raw, &t.tensor));
  return t;
}

std::vector<std::int64_t> dimensions(const OrtTensorTypeAndShapeInfo* info) {
  const OrtApi& a = ort::api();
  std::size_t rank = 0;
  ort::check(a.GetDimensionsCount(info, &rank));
  std::vector<std::int64_t> dims(rank);
  ort::check(a.GetDimensions(info, dims.data(), rank));
  return dims;
}

// Whether the model describes tensor `name` with a shape, of any rank: ONNX Runtime declares a
// tensor of unknown rank (a Loop's carried value, say) as it declares a scalar.
bool described_with_shape(const npu_onnx::ModelProto& model, const std::string& name) {
  if (!model.graph) return false;
  for (const auto* list : {&model.graph->output, &model.graph->value_info, &model.graph->input}) {
    for (const npu_onnx::ValueInfoProto& info : *list) {
      if (info.name != name || !info.type || !info.type->value) continue;
      const auto* tensor = std::get_if<npu_onnx::Tensor>(&*info.type->value);
      if (tensor != nullptr && tensor->shape) return true;
    }
  }
  return false;
}

// The fixed shapes an If's branches give its output `k`, when both are fixed and differ: which
// of them holds is the condition's, known only at run time.
std::optional<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> differing_branch_dims(
    const npu_onnx::NodeProto& node, std::size_t k) {
  if (node.op_type != "If" || !npu_onnx::is_default_domain(node.domain)) return std::nullopt;
  const npu_onnx::GraphProto* branch[2] = {nullptr, nullptr};
  for (const npu_onnx::AttributeProto& a : node.attribute) {
    if (a.g && a.name == "then_branch") branch[0] = &*a.g;
    if (a.g && a.name == "else_branch") branch[1] = &*a.g;
  }
  if (!branch[0] || !branch[1] || k >= branch[0]->output.size() || k >= branch[1]->output.size()) return std::nullopt;
  auto taken = npu_onnx::fixed_dims(branch[0]->output[k]);
  auto other = npu_onnx::fixed_dims(branch[1]->output[k]);
  if (!taken || !other || *taken == *other) return std::nullopt;
  return std::pair{std::move(*taken), std::move(*other)};
}

// Where the first node of the graph that leaves an output's shape open is an If whose branches
// describe that output with different fixed shapes, what says so: no static shape holds for both,
// so neither fixing a shape in the model nor folding its inputs closes it.
std::optional<std::string> branch_shapes_cause(const npu_onnx::ModelProto& model) {
  if (!model.graph) return std::nullopt;
  const npu_onnx::GraphProto& g = *model.graph;
  auto open = [&](const std::string& name) {
    for (const auto* list : {&g.output, &g.value_info}) {
      for (const npu_onnx::ValueInfoProto& info : *list) {
        if (info.name == name) return !npu_onnx::fixed_dims(info).has_value();
      }
    }
    return false;
  };
  for (const npu_onnx::NodeProto& node : g.node) {
    const auto lost = std::find_if(node.output.begin(), node.output.end(), open);
    if (lost == node.output.end()) continue;
    const auto dims = differing_branch_dims(node, static_cast<std::size_t>(lost - node.output.begin()));
    if (!dims) return std::nullopt;
    const auto& [taken, other] = *dims;
    return "its open dimensions come from " + npu_onnx::node_text(node) + ", whose branches give '" + *lost +
           "' the shapes " + npu_onnx::shape_text(npu_onnx::fixed_shape(taken)) + " and " +
           npu_onnx::shape_text(npu_onnx::fixed_shape(other)) +
           ", and calibration needs one static shape: make both branches give the same shape, or leave the model to "
           "ONNX Runtime unquantized";
  }
  return std::nullopt;
}

// Whether the open dimensions of tensor `name` come from the run alone: it is a Loop's scan
// output (one row per trip, and a condition the body computes may end the trips early, or their
// count is computed), an If's output whose branches give it different fixed shapes, or computed
// from such outputs, every open value it reads leading back to one. With every input static,
// nothing given in the model can fix such dimensions: each run gives them, as it gives those of
// a tensor that the model describes with no shape at all. So too the output of an operator whose
// dims are set by values computed from an input of the model, at the places
// npu_onnx::dims_setting_inputs lists (a Reshape's shape, a Resize's scales or sizes, a Slice's
// starts, a Split's sizes, a TopK's k, the lengths that count values such as a NonZero's input):
// the sample gives them. Only those places count: another operator reading a fed value (an
// Einsum, say) keeps its refusal, its dims being the model's to state. A carried value keeps its
// refusal: its shape is the body's, which the model can state.
// Values made of constants alone keep theirs as well: folding them fixes the dims.
// The graph's writers and open values are indexed once for a session's outputs, and each tensor's
// answer kept: behind a Loop or a Tile by an input every later output is open, and each asks.
class OpenByRuns {
 public:
  explicit OpenByRuns(const npu_onnx::ModelProto& model) : opset_(npu_onnx::default_domain_opset(model)) {
    if (!model.graph) return;
    const npu_onnx::GraphProto& g = *model.graph;
    for (const npu_onnx::NodeProto& node : g.node) {
      for (const std::string& o : node.output) {
        if (!o.empty()) writer_.emplace(o, &node);
      }
    }
    for (const auto* list : {&g.output, &g.value_info}) {
      for (const npu_onnx::ValueInfoProto& info : *list) open_.emplace(info.name, !npu_onnx::fixed_dims(info).has_value());
    }
    // The values that come from an input the sample feeds, in one pass over the nodes in their
    // order: a shape read from a tensor of fixed dims is none of them, one of open dims is each run's.
    std::unordered_set<std::string> constant;
    for (const npu_onnx::TensorProto& t : g.initializer) constant.insert(t.name);
    for (const npu_onnx::ValueInfoProto& info : g.input) {
      if (!constant.count(info.name)) fed_.insert(info.name);
    }
    for (const npu_onnx::NodeProto& node : g.node) {
      const bool of_dims = node.op_type == "Shape" || node.op_type == "Size";
      const bool fed = of_dims ? !node.input.empty() && is_open(node.input[0])
                               : std::any_of(node.input.begin(), node.input.end(),
                                             [&](const std::string& in) { return !in.empty() && fed_.count(in); });
      if (!fed) continue;
      for (const std::string& o : node.output) {
        if (!o.empty()) fed_.insert(o);
      }
    }
  }
  bool operator()(const std::string& name) const;

 private:
  enum class Found { no, yes, by_reads };
  // What the writer of `t` says alone, or that its open reads (put in `reads`) decide.
  Found own_answer(const std::string& t, std::vector<std::string>* reads) const;
  // Whether `node`'s output dims are set by values that the sample gives, at the input places that
  // size it (npu_onnx::dims_setting_inputs).
  bool sized_by_fed_values(const npu_onnx::NodeProto& node) const {
    for (const npu_onnx::DimsInput& place : npu_onnx::dims_setting_inputs(node, opset_)) {
      const std::size_t k = place.input;
      if (k < node.input.size() && !node.input[k].empty() && fed_.count(node.input[k])) return true;
    }
    return false;
  }
  bool is_open(const std::string& t) const {
    const auto it = open_.find(t);
    return it != open_.end() && it->second;
  }
  std::unordered_map<std::string, const npu_onnx::NodeProto*> writer_;
  std::unordered_map<std::string, bool> open_;
  std::unordered_set<std::string> fed_;  // values computed from an input the sample feeds
  std::int64_t opset_ = 0;               // the model's default-domain opset
  mutable std::unordered_map<std::string, bool> answer_;
};

OpenByRuns::Found OpenByRuns::own_answer(const std::string& t, std::vector<std::string>* reads) const {
  const auto w = writer_.find(t);
  if (w == writer_.end()) return Found::no;
  const npu_onnx::NodeProto& node = *w->second;
  if (node.op_type == "Loop" && npu_onnx::is_default_domain(node.domain)) {
    // Outputs past the carried values (the inputs past the trip count and the condition) stack the trips.
    const std::size_t carried = node.input.size() > 2 ? node.input.size() - 2 : 0;
    const auto at = std::find(node.output.begin(), node.output.end(), t);
    return static_cast<std::size_t>(at - node.output.begin()) < carried ? Found::no : Found::yes;
  }
  if (node.op_type == "If") {
    const auto at = std::find(node.output.begin(), node.output.end(), t);
    return differing_branch_dims(node, static_cast<std::size_t>(at - node.output.begin())) ? Found::yes : Found::no;
  }
  if (sized_by_fed_values(node)) return Found::yes;
  for (const std::string& in : node.input) {
    if (!in.empty() && is_open(in)) reads->push_back(in);
  }
  // Opened here (a symbol, or values of its own) when it reads no open value.
  return reads->empty() ? Found::no : Found::by_reads;
}

bool OpenByRuns::operator()(const std::string& name) const {
  // Each tensor's answer is kept: behind a Tile by an input every later output is open and asks,
  // and each walk back alone made the whole quadratic in the graph. Depth first, without recursion
  // (the chains are as long as the graph), a tensor answered once its open reads are.
  if (const auto it = answer_.find(name); it != answer_.end()) return it->second;
  std::unordered_set<std::string> pending;  // on the walk: a value in a cycle counts as its reader's
  std::vector<std::pair<std::string, bool>> todo{{name, false}};
  std::vector<std::string> reads;
  while (!todo.empty()) {
    auto [t, reads_asked] = std::move(todo.back());
    todo.pop_back();
    if (answer_.count(t) || (!reads_asked && pending.count(t))) continue;
    reads.clear();
    const Found own = own_answer(t, &reads);
    if (own != Found::by_reads) {
      answer_.emplace(t, own == Found::yes);
      pending.erase(t);
      continue;
    }
    if (!reads_asked) {
      pending.insert(t);
      todo.emplace_back(t, true);
      for (const std::string& in : reads) {
        if (!answer_.count(in) && !pending.count(in)) todo.emplace_back(in, false);
      }
      continue;
    }
    const bool all = std::all_of(reads.begin(), reads.end(), [&](const std::string& in) {
      const auto it = answer_.find(in);
      return it == answer_.end() || it->second;
    });
    answer_.emplace(t, all);
    pending.erase(t);
  }
  return answer_.at(name);
}

std::vector<std::uint64_t> static_dims(const std::vector<std::int64_t>& dims, const std::string& message) {
  std::vector<std::uint64_t> out;
  for (std::int64_t d : dims) {
    if (d < 0) throw npu::Error(message + ": " + dims_text(dims));
    out.push_back(std::uint64_t(d));
  }
  return out;
}

// The refusal `fixed` of a session value that is no tensor, with the layer beneath it that says,
// where the model describes the value so (a sequence it gives out, say), the node that writes it
// and what to do.
npu_utils::ErrorReport no_tensor_failure(const npu_onnx::ModelProto& model, const std::string& name,
                                         const std::string& fixed) {
  if (model.graph && !name.empty()) {
    for (const auto* list : {&model.graph->output, &model.graph->value_info, &model.graph->input}) {
      for (const npu_onnx::ValueInfoProto& info : *list) {
        if (info.name == name &&
            !(info.type && info.type->value && std::holds_alternative<npu_onnx::Tensor>(*info.type->value))) {
          return npu_utils::ErrorReport(npu_onnx::non_tensor_text(model, info)).context(fixed);
        }
      }
    }
  }
  return npu_utils::ErrorReport(fixed);
}

// The element type the model's value information gives a name; none when it has no entry.
std::optional<ElementType> element_type_of_onnx_tensor(const npu_ir::OnnxImportContext& ctx, std::string_view name) {
  const npu_onnx::ValueInfoProto* info = ctx.value_infos.find(name);
  if (info == nullptr) return std::nullopt;
  const npu_onnx::Tensor& tensor = npu_ir::tensor_type_of(ctx, *info);
  std::vector<std::pair<double, std::int32_t>> pairs;
  if (const auto* params = ctx.quantization_parameters_of(name)) {
    for (const auto& p : *params) pairs.emplace_back(p.scale, p.zero_point);
  }
  return ElementType::from_onnx_data_type(tensor.elem_type, pairs, ctx.quantization_axis_of(name));
}


// Quiet options log no failed run (the caller reports it).
ort::UniqueRunOptions new_run_options(bool quiet) {
  const OrtApi& a = ort::api();
  OrtRunOptions* raw = nullptr;
  ort::check(a.CreateRunOptions(&raw));
  ort::UniqueRunOptions options(raw);
  if (quiet) ort::check(a.RunOptionsSetRunLogSeverityLevel(raw, ORT_LOGGING_LEVEL_FATAL));
  return options;
}

}  // namespace

void check_no_external_data(const npu_onnx::ModelProto& model) {
  if (!model.graph) return;
  npu_onnx::for_each_stored_value(*model.graph, [](const npu_onnx::TensorProto& t, const std::string& holder,
                                                   bool initializer, bool) {
    if (initializer && npu_onnx::stored_apart(t)) throw npu::Error(npu_onnx::external_initializer_text(holder, t));
  });
}

void check_ir_version_readable(const npu_onnx::ModelProto& model) {
  constexpr std::int64_t kLimit = 8;
  if (model.ir_version <= kLimit) return;
  throw npu::Error("the model has IR version " + std::to_string(model.ir_version) +
                   ", but the bundled ONNX Runtime 1.13.1 reads up to IR version 8: save it with onnx 1.13 or older, "
                   "or set `model.ir_version = 8` before saving when it uses no element types newer than that "
                   "(float8, 4-bit integers)");
}

void check_opsets_readable(const npu_onnx::ModelProto& model) {
  struct Limit {
    std::string_view domain;
    std::int64_t version;
  };
  // Every domain whose imports ONNX Runtime 1.13.1 checks against the newest opset it knows (its
  // loader refuses a newer one); it takes any version of the domains it does not know.
  static constexpr Limit kLimits[] = {{"", 17},
                                      {"ai.onnx", 17},
                                      {"ai.onnx.ml", 3},
                                      {"ai.onnx.training", 1},
                                      {"ai.onnx.preview.training", 1},
                                      {"com.microsoft", 1},
                                      {"com.microsoft.experimental", 1},
                                      {"com.microsoft.nchwc", 1},
                                      {"com.ms.internal.nhwc", 17},
                                      {"org.pytorch.aten", 1}};
  // Imports of domains no node uses do not count: they are dropped before ONNX Runtime sees the model.
  const std::set<std::string> used = npu_onnx::used_domains(model);
  for (const npu_onnx::OperatorSetIdProto& o : model.opset_import) {
    const bool default_domain = npu_onnx::is_default_domain(o.domain);
    if (!default_domain && !used.count(o.domain)) continue;
    for (const Limit& l : kLimits) {
      if (o.domain != l.domain || o.version <= l.version) continue;
      const std::string version = std::to_string(o.version), limit = std::to_string(l.version);
      if (default_domain) {
        throw npu::Error("the model imports opset " + version + " of domain 'ai.onnx', but the bundled ONNX Runtime "
                         "1.13.1 reads up to opset " + limit + ": export the model with opset " + limit +
                         " or lower (for PyTorch: torch.onnx.export(..., opset_version=" + limit +
                         ")), or convert it with onnx.version_converter.convert_version");
      }
      throw npu::Error("the model imports opset " + version + " of domain '" + o.domain +
                       "', which its nodes use, but the bundled ONNX Runtime 1.13.1 reads up to opset " + limit +
                       " of that domain: export or convert the model so that it imports opset " + limit +
                       " or lower of '" + o.domain + "'");
    }
  }
  // A domain its nodes use that the model imports no opset of: ONNX's shape inference and ONNX
  // Runtime refuse it in words that say neither what is missing nor what to give.
  for (const std::string& domain : used) {
    // `used` holds each domain by its key.
    const auto imported = [&](const npu_onnx::OperatorSetIdProto& o) { return npu_onnx::domain_key(o.domain) == domain; };
    if (std::any_of(model.opset_import.begin(), model.opset_import.end(), imported)) continue;
    std::string node = "a node of a graph its nodes hold";
    if (model.graph) {
      const auto n = std::find_if(model.graph->node.begin(), model.graph->node.end(),
                                  [&](const npu_onnx::NodeProto& m) { return npu_onnx::domain_key(m.domain) == domain; });
      if (n != model.graph->node.end()) node = npu_onnx::node_text(*n);
    }
    const std::string shown = npu_utils::single_quoted(domain.empty() ? "ai.onnx" : domain);
    throw npu::Error("the model imports no opset of domain " + shown + ", which " + node + " is of: import the opset "
                     "the model was made for (onnx.helper.make_opsetid(" + npu_utils::single_quoted(domain) +
                     ", <version>) among make_model's opset_imports)");
  }
}

bool is_integer_operator(std::string_view t) {
  return t == "ConvInteger" || t == "MatMulInteger" || t.starts_with("DynamicQuantize") || t.starts_with("QLinear");
}

IntegerOperators::IntegerOperators(const npu_onnx::ModelProto& model) {
  if (!model.graph) return;
  for (const npu_onnx::NodeProto& n : model.graph->node) {
    const std::string& t = n.op_type;
    if (!is_integer_operator(t)) continue;
    if (std::find(kinds_.begin(), kinds_.end(), t) == kinds_.end()) kinds_.push_back(t);
    if (!n.name.empty()) quoted_.push_back("'" + n.name + "'");
    for (const std::string& name : n.input) {
      if (!name.empty()) quoted_.push_back("'" + name + "'");
    }
    for (const std::string& name : n.output) {
      if (!name.empty()) quoted_.push_back("'" + name + "'");
    }
  }
}

npu_utils::ErrorReport IntegerOperators::explain(npu_utils::ErrorReport failure) const {
  if (kinds_.empty()) return failure;
  // A kind counts as a whole word: ONNX Runtime writes "QLinearConv(10)" and "running QLinearConv node".
  auto names_kind = [](std::string_view text, std::string_view kind) {
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(kind); at != std::string_view::npos; at = text.find(kind, at + 1)) {
      const std::size_t end = at + kind.size();
      if ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end]))) return true;
    }
    return false;
  };
  bool from_them = false;
  for (const std::string& layer : failure.chain()) {
    for (const std::string& k : kinds_) from_them = from_them || names_kind(layer, k);
    for (const std::string& q : quoted_) from_them = from_them || layer.find(q) != std::string::npos;
  }
  if (!from_them) return failure;
  std::string listed;
  for (const std::string& k : kinds_) listed += (listed.empty() ? "" : ", ") + k;
  npu_utils::ErrorReport explained("the model is already quantized (it holds " + listed +
                                   " nodes), and the failure comes from them: calibrate the float model it was "
                                   "quantized from instead");
  for (auto layer = failure.chain().rbegin(); layer != failure.chain().rend(); ++layer) explained.add_context(*layer);
  return explained;
}

namespace {

std::atomic<std::uint64_t>& session_model_copies_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// The model's bytes as ONNX Runtime is given them, after the checks that keep its internals out of
// the messages: without the opset imports no node uses.
// With `shape`, the bytes of the model described as it (npu_onnx::encode_described_as): none of
// these checks reads the graph's outputs or value information.
// With `checked`, the model passed check_model_for_runtime as it is (npu_eval's load_model).
// With `dropping`, the given model itself, whose caller lets its unread values go
// (npu_onnx::drop_unread_values, with `constants`): they go as soon as no encoding needs them, so
// that the weights are not held by the model beside their encoding (and beside the caller's bytes
// they came from).
npu_onnx::Bytes session_bytes(const npu_onnx::ModelProto& given, const SessionMaking& making,
                              const npu_onnx::ModelProto* shape = nullptr, bool checked = false,
                              npu_onnx::ModelProto* dropping = nullptr,
                              npu_onnx::ConstantValues constants = npu_onnx::ConstantValues::Kept) {
  // ONNX Runtime 1.13 refuses some valid nodes (an implicit Einsum equation whose upper-case letter
  // appears once, a ReduceSum of no axes that reduces nothing, a nested graph that gives out an
  // enclosing graph's value as it is): it is given the form of each that it runs, which means the
  // same. Every rewrite goes to one copy of the model (its weights may be hundreds of MB).
  std::optional<npu_onnx::ModelProto> rewritten;
  const auto copy = [&] {
    session_model_copies_count().fetch_add(1);
    rewritten = given;
    if (dropping != nullptr) npu_onnx::drop_unread_values(*dropping, constants);
  };
  if (given.graph) {
    npu_onnx::write_runtime_forms_into(*given.graph, npu_onnx::default_domain_opset(given), [&]() -> npu_onnx::GraphProto& {
      copy();
      return *rewritten->graph;
    });
  }
  {
    const npu_onnx::ModelProto& checking = rewritten ? *rewritten : given;
    check_no_external_data(checking);
    check_ir_version_readable(checking);
    check_opsets_readable(checking);
    // A graph ONNX Runtime saved holds its own operators, which libonnx's checker does not know: it
    // was checked as the model it came from.
    if (!making.optimized && !checked) npu_onnx::check_model_for_runtime(checking);
  }
  // An integer division by a divisor that only a run computes traps in ONNX Runtime's kernel and
  // ends the process: the session gets it guarded, with a flag output that each run checks.
  std::optional<npu_onnx::ModelProto> guarded_shape;
  if (npu_onnx::divisor_guard::needed(rewritten ? *rewritten : given, shape)) {
    if (!rewritten) copy();
    std::vector<npu_onnx::ValueInfoProto>* flags = &rewritten->graph->output;
    if (shape != nullptr) {
      guarded_shape = *shape;  // its descriptions alone: no weights
      flags = &guarded_shape->graph->output;
    }
    npu_onnx::divisor_guard::guard(*rewritten->graph, *flags, npu_onnx::default_domain_opset(*rewritten),
                         shape != nullptr ? &*shape->graph : nullptr);
    if (shape != nullptr) shape = &*guarded_shape;
  }
  const npu_onnx::ModelProto& model = rewritten ? *rewritten : given;
  if (shape != nullptr) {
    if (!npu_onnx::has_unused_opset_imports(model)) return npu_onnx::encode_described_as(model, *shape);
    npu_onnx::ModelProto used = *shape;  // without the weights
    npu_onnx::drop_unused_opset_imports(used);
    return npu_onnx::encode_described_as(model, used);
  }
  if (!npu_onnx::has_unused_opset_imports(model)) {
    if (rewritten) return npu_onnx::encode_dropping_unread_values(*rewritten, npu_onnx::ConstantValues::LeftOut);
    return dropping != nullptr ? npu_onnx::encode_dropping_unread_values(*dropping, constants) : model.encode_to_vec();
  }
  if (!rewritten) copy();
  npu_onnx::drop_unused_opset_imports(*rewritten);
  // The copy is this call's own: its values (its Constant nodes' too) go as they are written.
  return npu_onnx::encode_dropping_unread_values(*rewritten, npu_onnx::ConstantValues::LeftOut);
}

// The one pool of the shared-memory sessions (SessionMaking::shared_memory), registered with the
// process's ONNX Runtime environment while such a session lives: grown only to what the largest
// run needs, by what it asks for. Each session and each value it returned holds the pool itself,
// so the last of them frees it; letting the environment go of it with the last session gives
// its regions back once the calibration is done rather than leaving them under what comes next
// (the evaluation). A session made after that registers a fresh pool.
struct SharedPool {
  std::mutex lock;
  std::weak_ptr<void> current;
  std::uint64_t generation = 0;
  bool registered = false;
  // The environment the pool is registered with: the process's one, held until the end.
  const ort::Env* env = new ort::Env("", ORT_LOGGING_LEVEL_ERROR);

  static SharedPool& instance() {
    static SharedPool* pool = new SharedPool;  // never destroyed: holders may outlive statics
    return *pool;
  }
  static ort::UniqueMemoryInfo cpu_arena() {
    OrtMemoryInfo* raw = nullptr;
    ort::check(ort::api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw));
    return ort::UniqueMemoryInfo(raw);
  }
  void unregister() {
    ort::check(ort::api().UnregisterAllocator(env->get(), cpu_arena().get()));
    registered = false;
  }
};

std::shared_ptr<void> join_shared_pool() {
  SharedPool& p = SharedPool::instance();
  std::lock_guard<std::mutex> guard(p.lock);
  if (std::shared_ptr<void> pool = p.current.lock()) return pool;
  // The last holder of the previous pool may not have let the environment go of it yet.
  if (p.registered) p.unregister();
  const OrtApi& a = ort::api();
  const char* keys[] = {"arena_extend_strategy"};
  const std::size_t values[] = {1};  // kSameAsRequested
  OrtArenaCfg* raw_config = nullptr;
  ort::check(a.CreateArenaCfgV2(keys, values, 1, &raw_config));
  const std::unique_ptr<OrtArenaCfg, void (*)(OrtArenaCfg*)> config(raw_config, a.ReleaseArenaCfg);
  ort::check(a.CreateAndRegisterAllocator(p.env->get(), SharedPool::cpu_arena().get(), config.get()));
  p.registered = true;
  const std::uint64_t mine = ++p.generation;
  // A handle of its own for each pool: one holding no pointer tests false, and every session
  // would have registered a pool of its own over the one still in use.
  std::shared_ptr<void> pool(new std::uint64_t(mine), [mine](void* handle) {
    delete static_cast<std::uint64_t*>(handle);
    SharedPool& q = SharedPool::instance();
    std::lock_guard<std::mutex> g(q.lock);
    if (!q.registered || q.generation != mine) return;
    // A destructor throws nothing: a pool the environment keeps is only memory held longer.
    try {
      q.unregister();
    } catch (const std::exception&) {
    }
  });
  p.current = pool;
  return pool;
}

// A folder of this process's own for a file ONNX Runtime reads or writes (made private by mkdtemp,
// so that no other user's file or link stands in its place), removed with what it holds when this
// goes. `purpose` ends the texts of its failures ("... for ONNX Runtime's optimized graph").
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& purpose) {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) throw npu::Error("no folder for temporary files to write " + purpose + " to: " + ec.message());
    std::string pattern = (temp / "npu-onnxruntime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw npu::Error("cannot make a folder in " + temp.string() + " for " + purpose + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The two files a session is made from (the model, its weights apart), or the one ONNX Runtime
// writes its optimized graph to: files of no name in the
// folder for temporary files (O_TMPFILE), which ONNX Runtime opens through /proc/self/fd, so that
// nothing of them outlives the process however it ends (a folder of named files stayed behind a
// process killed while its session was made); where the file system has no such files, a
// PrivateFolder, removed once the session is made.
class SessionFiles {
 public:
  // `purpose` ends the folder's failure texts, as PrivateFolder's.
  explicit SessionFiles(const std::string& purpose) {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec) {
      model_fd_ = ::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (model_fd_ >= 0) weights_fd_ = ::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    const std::filesystem::path fds = "/proc/self/fd";
    if (weights_fd_ >= 0 && std::filesystem::exists(fds / std::to_string(weights_fd_), ec)) {
      model_ = fds / std::to_string(model_fd_);
      location_ = std::to_string(weights_fd_);
    } else {
      close_files();
      folder_.emplace(purpose);
      model_ = folder_->path() / "model.onnx";
      location_ = "weights";
    }
  }
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;
  ~SessionFiles() { close_files(); }
  // The model's path for ONNX Runtime; its weights' location, relative to the model's folder as
  // external data's is, and their path.
  const std::filesystem::path& model() const { return model_; }
  const std::string& weights_location() const { return location_; }
  std::filesystem::path weights() const { return model_.parent_path() / location_; }

 private:
  void close_files() {
    for (int* fd : {&model_fd_, &weights_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  int model_fd_ = -1;
  int weights_fd_ = -1;
  std::optional<PrivateFolder> folder_;
  std::filesystem::path model_;
  std::string location_;
};

// Session bytes from this size on are read by ONNX Runtime from a file of them rather than from
// memory: from memory it holds, while the session is made, about 65% of the bytes more beside its
// own parse of them (a 108 MB model: 373 against 209 MB at the peak, 270 against 209 MB after; with
// its weights apart, written_apart, 189 and 125 MB), and the caller's bytes can go before it reads them. Smaller ones stay in memory: a small model's
// session is made as before, with no file written.
constexpr std::size_t kSessionFileBytes = std::size_t{16} << 20;

namespace proto = npu_utils::proto;

// The model bytes `bytes` with each weight of the main graph (an initializer, or the tensor of a
// Constant node of the default domain, which ONNX Runtime makes an initializer of) given as a
// TensorProto passed to `tensor` (its encoding, with `out` to append the encoding that replaces
// it), every other field as it is. Throws the codec's errors for bytes that are not such a model.
template <class Tensor>
proto::Bytes weights_rewritten(std::span<const std::uint8_t> bytes, const Tensor& tensor) {
  // The fields of `message`, each copied unless `field` (number, wire type, its value's bytes for
  // a length-delimited one) appends its own encoding and says so.
  const auto fields = [](std::span<const std::uint8_t> message, proto::Bytes& out, const auto& field) {
    proto::Cursor c(message);
    while (c.remaining() != 0) {
      const std::uint8_t* start = c.pos;
      const auto [number, wire] = proto::decode_key(c);
      if (wire == proto::WireType::LengthDelimited) {
        const std::size_t n = proto::decode_length(c);
        const std::span<const std::uint8_t> value(proto::take(c, n), n);
        if (field(number, value, out)) continue;
      } else {
        proto::skip_field(wire, number, c, proto::kRecursionLimit);
      }
      out.insert(out.end(), start, c.pos);
    }
  };
  const auto nested = [](std::uint32_t number, const proto::Bytes& body, proto::Bytes& out) {
    proto::encode_key(number, proto::WireType::LengthDelimited, out);
    proto::encode_varint(body.size(), out);
    out.insert(out.end(), body.begin(), body.end());
  };
  proto::Bytes model;
  fields(bytes, model, [&](std::uint32_t number, std::span<const std::uint8_t> graph, proto::Bytes& out) {
    if (number != 7) return false;  // ModelProto.graph
    // The message of field `number` within `outer`, given to `tensor` and put back.
    const auto rewrite_tensor = [&](std::uint32_t number, std::span<const std::uint8_t> value, proto::Bytes& outer) {
      proto::Bytes t;
      tensor(value, t);
      nested(number, t, outer);
      return true;
    };
    proto::Bytes rewritten;
    fields(graph, rewritten, [&](std::uint32_t n, std::span<const std::uint8_t> field, proto::Bytes& g) {
      if (n == 5) return rewrite_tensor(5, field, g);  // GraphProto.initializer
      if (n != 1) return false;                         // GraphProto.node
      // Its op_type and domain, whatever their place among its fields.
      std::string_view op_type, domain;
      proto::Bytes unused;
      fields(field, unused, [&](std::uint32_t m, std::span<const std::uint8_t> text, proto::Bytes&) {
        const std::string_view read(reinterpret_cast<const char*>(text.data()), text.size());
        if (m == 4) op_type = read;
        if (m == 7) domain = read;
        return true;
      });
      if (op_type != "Constant" || !npu_onnx::is_default_domain(domain)) return false;
      proto::Bytes node;
      fields(field, node, [&](std::uint32_t m, std::span<const std::uint8_t> attribute, proto::Bytes& out) {
        if (m != 5) return false;  // NodeProto.attribute
        proto::Bytes a;
        fields(attribute, a, [&](std::uint32_t k, std::span<const std::uint8_t> t, proto::Bytes& o) {
          return k == 5 && rewrite_tensor(5, t, o);  // AttributeProto.t
        });
        nested(5, a, out);
        return true;
      });
      nested(1, node, g);
      return true;
    });
    nested(7, rewritten, out);
    return true;
  });
  return model;
}

// The name and value of TensorProto.external_data's entry, encoded.
void external_entry(const std::string& key, const std::string& value, proto::Bytes& out) {
  proto::Bytes entry;
  for (const auto& [number, text] : {std::pair<std::uint32_t, const std::string*>{1, &key}, {2, &value}}) {
    proto::encode_key(number, proto::WireType::LengthDelimited, entry);
    proto::encode_varint(text->size(), entry);
    entry.insert(entry.end(), text->begin(), text->end());
  }
  proto::encode_key(13, proto::WireType::LengthDelimited, out);
  proto::encode_varint(entry.size(), out);
  out.insert(out.end(), entry.begin(), entry.end());
}

// Raw data from this size on goes to the weights file beside the model's.
constexpr std::size_t kApartBytes = std::size_t{1} << 12;

// `bytes` written to the model's file of `files`, the main graph's weights (weights_rewritten) of
// kApartBytes of raw data or more as external data in its weights' file, each at a multiple of 4 KiB: ONNX Runtime maps such
// data rather than copying it, and lets the pages go once it has packed the weights (a 108 MB model:
// its session held 125 rather than 209 MB). False where they cannot be written so (the session is
// then made from memory).
std::atomic<std::uint64_t>& bytes_written_apart_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool written_apart(const SessionFiles& files, std::span<const std::uint8_t> bytes) {
  std::ofstream weights(files.weights(), std::ios::binary | std::ios::trunc);
  std::uint64_t offset = 0, apart = 0;
  proto::Bytes model;
  try {
    model = weights_rewritten(bytes, [&](std::span<const std::uint8_t> tensor, proto::Bytes& out) {
      // Its raw data, unless it is external already or small.
      std::optional<std::span<const std::uint8_t>> raw;
      bool external = false;
      {
        proto::Cursor c(tensor);
        while (c.remaining() != 0) {
          const auto [number, wire] = proto::decode_key(c);
          if (wire == proto::WireType::LengthDelimited) {
            const std::size_t n = proto::decode_length(c);
            const std::uint8_t* at = proto::take(c, n);
            if (number == 9) raw = std::span<const std::uint8_t>(at, n);
            external = external || number == 13;
          } else {
            external = external || number == 14;
            proto::skip_field(wire, number, c, proto::kRecursionLimit);
          }
        }
      }
      if (external || !raw || raw->size() < kApartBytes) {
        out.insert(out.end(), tensor.begin(), tensor.end());
        return;
      }
      const std::uint64_t at = (offset + 4095) / 4096 * 4096;
      static const char zeros[4096] = {};
      weights.write(zeros, static_cast<std::streamsize>(at - offset));
      weights.write(reinterpret_cast<const char*>(raw->data()), static_cast<std::streamsize>(raw->size()));
      offset = at + raw->size();
      apart += raw->size();
      proto::Cursor c(tensor);
      while (c.remaining() != 0) {
        const std::uint8_t* start = c.pos;
        const auto [number, wire] = proto::decode_key(c);
        if (wire == proto::WireType::LengthDelimited) proto::take(c, proto::decode_length(c));
        else proto::skip_field(wire, number, c, proto::kRecursionLimit);
        if (number != 9) out.insert(out.end(), start, c.pos);
      }
      external_entry("location", files.weights_location(), out);
      external_entry("offset", std::to_string(at), out);
      external_entry("length", std::to_string(raw->size()), out);
      proto::encode_key(14, proto::WireType::Varint, out);  // data_location: EXTERNAL
      proto::encode_varint(1, out);
    });
  } catch (const std::exception&) {
    return false;
  }
  weights.close();
  if (!weights.good()) return false;
  std::ofstream out(files.model(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
  out.close();
  if (!out.good()) return false;
  bytes_written_apart_count().fetch_add(apart);
  return true;
}

// The bytes written_apart wrote, whole again: each weight it moved given its raw data back.
std::vector<std::uint8_t> read_back_whole(const SessionFiles& files) {
  std::ifstream in(files.model(), std::ios::binary);
  const std::vector<std::uint8_t> apart{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::ifstream weights(files.weights(), std::ios::binary);
  return weights_rewritten(apart, [&](std::span<const std::uint8_t> tensor, proto::Bytes& out) {
    std::uint64_t at = 0, length = 0;
    bool moved = false;
    proto::Bytes kept;
    proto::Cursor c(tensor);
    while (c.remaining() != 0) {
      const std::uint8_t* start = c.pos;
      const auto [number, wire] = proto::decode_key(c);
      if (wire == proto::WireType::LengthDelimited) {
        const std::size_t n = proto::decode_length(c);
        const std::span<const std::uint8_t> value(proto::take(c, n), n);
        if (number == 13) {
          // location, offset or length: the entry's value after its key.
          proto::Cursor e(value);
          std::string key, text;
          while (e.remaining() != 0) {
            const auto [f, w] = proto::decode_key(e);
            proto::check_wire_type(proto::WireType::LengthDelimited, w);
            const std::size_t m = proto::decode_length(e);
            const char* p = reinterpret_cast<const char*>(proto::take(e, m));
            (f == 1 ? key : text).assign(p, m);
          }
          if (key == "offset") at = std::stoull(text);
          if (key == "length") length = std::stoull(text);
          moved = true;
          continue;
        }
      } else {
        proto::skip_field(wire, number, c, proto::kRecursionLimit);
        if (number == 14) continue;
      }
      kept.insert(kept.end(), start, c.pos);
    }
    out.insert(out.end(), kept.begin(), kept.end());
    if (!moved) return;
    std::vector<std::uint8_t> raw(length);
    weights.seekg(static_cast<std::streamoff>(at));
    weights.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(length));
    proto::encode_key(9, proto::WireType::LengthDelimited, out);
    proto::encode_varint(raw.size(), out);
    out.insert(out.end(), raw.begin(), raw.end());
  });
}

std::atomic<std::uint64_t>& weights_shared_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

std::atomic<std::uint64_t>& weights_handed_again_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

std::atomic<std::uint64_t>& weights_shared_held_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

struct PrepackedContainer {
  OrtPrepackedWeightsContainer* p = nullptr;
  PrepackedContainer() = default;
  PrepackedContainer(const PrepackedContainer&) = delete;
  PrepackedContainer& operator=(const PrepackedContainer&) = delete;
  ~PrepackedContainer() {
    if (p != nullptr) ort::api().ReleasePrepackedWeightsContainer(p);
  }
};

// ONNX Runtime packs a MatMul's or Gemm's constant B once per node: a weight that several of them
// read costs a packed copy per reader. Handed to the session as a shared initializer beside a
// prepacked-weights container, it is packed by each reader as before (the same packing, so the
// same bits) and kept once. Declared in this order so that the session's values go first, then
// their memory, then the container, all after the session.
struct SharedWeights {
  PrepackedContainer container;
  ort::UniqueMemoryInfo memory;
  std::vector<std::vector<float>> values;
  std::vector<ort::UniqueValue> tensors;
  ~SharedWeights() { weights_shared_held_count().fetch_sub(tensors.size()); }
};

bool reads_as_packed_b(const npu_onnx::NodeProto& n, std::size_t k) {
  return k == 1 && (n.domain.empty() || n.domain == "ai.onnx") && (n.op_type == "MatMul" || n.op_type == "Gemm");
}

// The names that two or more nodes of `g` read, every one as its packed B; none when a node holds
// a graph (whose nodes may read the name from inside).
std::unordered_set<std::string> shared_packed_names(const npu_onnx::GraphProto& g) {
  std::unordered_map<std::string, std::size_t> packed;
  std::unordered_set<std::string> other;
  for (const npu_onnx::NodeProto& n : g.node) {
    for (const npu_onnx::AttributeProto& at : n.attribute) {
      if (at.g || !at.graphs.empty()) return {};
    }
    for (std::size_t k = 0; k < n.input.size(); ++k) {
      if (n.input[k].empty()) continue;
      if (reads_as_packed_b(n, k)) {
        ++packed[n.input[k]];
      } else {
        other.insert(n.input[k]);
      }
    }
  }
  for (const npu_onnx::ValueInfoProto& o : g.output) other.insert(o.name);
  std::unordered_set<std::string> names;
  for (const auto& [name, readers] : packed) {
    if (readers >= 2 && !other.contains(name)) names.insert(name);
  }
  return names;
}

// Hands the float weights of `bytes` that several nodes read as packed B to `options` as shared
// initializers, and gives what must outlive the session; none when there are none (asked of the
// nodes of `model` first, so that other models decode nothing).
std::shared_ptr<SharedWeights> share_packed_weights(OrtSessionOptions* options, const npu_onnx::ModelProto& model,
                                                    std::span<const std::uint8_t> bytes) {
  if (!model.graph || bytes.empty() || shared_packed_names(*model.graph).empty()) return nullptr;
  std::optional<npu_onnx::DeferredModel> decoded;
  try {
    decoded.emplace(npu_onnx::DeferredModel::decode(bytes));
  } catch (const npu::Error&) {
    return nullptr;  // the session says what the bytes are
  }
  if (!decoded->model.graph) return nullptr;
  const npu_onnx::GraphProto& g = *decoded->model.graph;
  const std::unordered_set<std::string> names = shared_packed_names(g);
  std::unordered_map<std::string, std::size_t> named;
  for (const npu_onnx::TensorProto& t : g.initializer) ++named[t.name];
  const OrtApi& a = ort::api();
  auto held = std::make_shared<SharedWeights>();
  for (const npu_onnx::DeferredModel::PendingValue& v : decoded->pending) {
    const npu_onnx::TensorProto& t = g.initializer.at(v.initializer);
    if (t.data_type != 1 || !names.contains(t.name) || named[t.name] != 1 ||
        t.data_location != npu_onnx::DataLocation::Default) {
      continue;  // FLOAT only
    }
    std::uint64_t count = 1;
    bool whole = true;
    for (std::int64_t d : t.dims) {
      whole = whole && d >= 0 && !__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count);
    }
    if (!whole || v.raw_data.size() != count * sizeof(float)) continue;
    if (!held->memory) {
      OrtMemoryInfo* info = nullptr;
      ort::check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info));
      held->memory.reset(info);
    }
    std::vector<float>& values = held->values.emplace_back(count);
    if (count != 0) std::memcpy(values.data(), v.raw_data.data(), v.raw_data.size());
    OrtValue* tensor = nullptr;
    ort::check(a.CreateTensorWithDataAsOrtValue(held->memory.get(), values.data(), v.raw_data.size(), t.dims.data(),
                                                t.dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor));
    held->tensors.emplace_back(tensor);
    weights_shared_held_count().fetch_add(1);
    ort::check(a.AddInitializer(options, t.name.c_str(), tensor));
  }
  if (held->tensors.empty()) return nullptr;
  ort::check(a.CreatePrepackedWeightsContainer(&held->container.p));
  weights_shared_count().fetch_add(held->tensors.size());
  return held;
}

}  // namespace

// By name, the weights that the sessions of one graph's parts pack: each made once, from the bytes
// of the first session that reads it, the same name being the same weight in every part; one
// container for all of them.
class PackedWeightsShare {
 public:
  struct Common {
    PrepackedContainer container;
    ort::UniqueMemoryInfo memory;
  };
  // The float values of one weight and the tensor over them that sessions take as an initializer.
  struct Weight {
    std::string name;
    std::vector<std::int64_t> dims;
    std::vector<float> values;
    ort::UniqueValue tensor;
    Weight() { weights_shared_held_count().fetch_add(1); }
    ~Weight() { weights_shared_held_count().fetch_sub(1); }
  };
  // What one session holds: its weights go before the container they were packed into.
  struct Held {
    std::shared_ptr<Common> common;
    std::vector<std::shared_ptr<Weight>> weights;
  };

  explicit PackedWeightsShare(std::unordered_set<std::string> names) : names_(std::move(names)) {}

  // Hands the weights of `bytes` (the encoding of `model`) that this share names, or that several
  // nodes of `model` read as packed B, to `options`; what the session must hold, and the container
  // its maker is to pack into. Null when `model` holds none of them.
  std::shared_ptr<Held> hand_over(OrtSessionOptions* options, const npu_onnx::ModelProto& model,
                                  std::span<const std::uint8_t> bytes);

 private:
  std::unordered_set<std::string> names_;
  std::mutex lock_;
  std::shared_ptr<Common> common_;
  // Weak: a weight goes with the last session holding it.
  std::unordered_map<std::string, std::weak_ptr<Weight>> weights_;
};

std::shared_ptr<PackedWeightsShare::Held> PackedWeightsShare::hand_over(OrtSessionOptions* options,
                                                                        const npu_onnx::ModelProto& model,
                                                                        std::span<const std::uint8_t> bytes) {
  if (!model.graph || bytes.empty()) return nullptr;
  std::unordered_set<std::string> wanted = shared_packed_names(*model.graph);
  std::unordered_map<std::string, std::size_t> named;
  for (const npu_onnx::TensorProto& t : model.graph->initializer) {
    ++named[t.name];
    if (names_.contains(t.name)) wanted.insert(t.name);
  }
  std::erase_if(wanted, [&](const std::string& name) { return named[name] != 1; });
  if (wanted.empty()) return nullptr;
  const OrtApi& a = ort::api();
  std::lock_guard<std::mutex> guard(lock_);
  auto held = std::make_shared<Held>();
  std::vector<const npu_onnx::TensorProto*> missing;
  for (const npu_onnx::TensorProto& t : model.graph->initializer) {
    if (!wanted.contains(t.name)) continue;
    const auto w = weights_.find(t.name);
    std::shared_ptr<Weight> weight = w == weights_.end() ? nullptr : w->second.lock();
    if (weight && weight->dims == t.dims && t.data_type == 1) {
      held->weights.push_back(std::move(weight));
      weights_handed_again_count().fetch_add(1);
    } else if (!weight) {
      missing.push_back(&t);
    }
  }
  if (!missing.empty()) {
    std::optional<npu_onnx::DeferredModel> decoded;
    try {
      decoded.emplace(npu_onnx::DeferredModel::decode(bytes));
    } catch (const npu::Error&) {
      decoded.reset();  // the session says what the bytes are
    }
    const bool readable = decoded && decoded->model.graph;
    for (std::size_t k = 0; readable && k < decoded->pending.size(); ++k) {
      const npu_onnx::DeferredModel::PendingValue& v = decoded->pending[k];
      const npu_onnx::TensorProto& t = decoded->model.graph->initializer.at(v.initializer);
      if (t.data_type != 1 || !wanted.contains(t.name) || t.data_location != npu_onnx::DataLocation::Default ||
          std::none_of(missing.begin(), missing.end(), [&](const npu_onnx::TensorProto* m) {
            return m->name == t.name && m->dims == t.dims;
          })) {
        continue;  // FLOAT only, and as the model describes it
      }
      std::uint64_t count = 1;
      bool whole = true;
      for (std::int64_t d : t.dims) {
        whole = whole && d >= 0 && !__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count);
      }
      if (!whole || v.raw_data.size() != count * sizeof(float)) continue;
      if (!common_) {
        auto common = std::make_shared<Common>();
        OrtMemoryInfo* info = nullptr;
        ort::check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info));
        common->memory.reset(info);
        ort::check(a.CreatePrepackedWeightsContainer(&common->container.p));
        common_ = std::move(common);
      }
      auto weight = std::make_shared<Weight>();
      weight->name = t.name;
      weight->dims = t.dims;
      weight->values.resize(count);
      if (count != 0) std::memcpy(weight->values.data(), v.raw_data.data(), v.raw_data.size());
      OrtValue* tensor = nullptr;
      ort::check(a.CreateTensorWithDataAsOrtValue(common_->memory.get(), weight->values.data(), v.raw_data.size(),
                                                  t.dims.data(), t.dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                  &tensor));
      weight->tensor.reset(tensor);
      weights_[t.name] = weight;
      held->weights.push_back(std::move(weight));
      weights_shared_count().fetch_add(1);
    }
  }
  if (held->weights.empty()) return nullptr;
  held->common = common_;
  for (const std::shared_ptr<Weight>& weight : held->weights) {
    ort::check(a.AddInitializer(options, weight->name.c_str(), weight->tensor.get()));
  }
  return held;
}

namespace {

std::atomic<std::uint64_t>& bytes_let_go_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// A session of `bytes` (the encoding of `model`, which names the node of a refusal; the model
// may come without its weights) with the executor's options (logging errors only, `threading`, the
// optimization level, `making`), and with `optimized_path` the optimized graph written there.
// With `owned`, the vector `bytes` views, which goes once a file holds the bytes (kSessionFileBytes).
// With `shared`, weights that several nodes pack are packed once (share_packed_weights, or those
// of making.packed_weights for all of the sessions it is given to), and `shared` holds them for the
// session's life.
ort::UniqueSession make_session(const ort::Env& env, std::span<const std::uint8_t> bytes, const npu_onnx::ModelProto& model,
                                Threading threading, std::size_t threads_per_run, GraphOptimizationLevel optimization,
                                const SessionMaking& making, const char* optimized_path = nullptr,
                                std::vector<std::uint8_t>* owned = nullptr, std::shared_ptr<void>* shared = nullptr) {
  const OrtApi& a = ort::api();
  OrtSessionOptions* raw_options = nullptr;
  ort::check(a.CreateSessionOptions(&raw_options));
  ort::UniqueSessionOptions options(raw_options);
  // The environment is made once per process, at the level of its first maker: the session's
  // own level keeps its warnings (hundreds of "Removing initializer" lines) out in any case.
  ort::check(a.SetSessionLogSeverityLevel(options.get(), ORT_LOGGING_LEVEL_ERROR));
  // Optimizing a saved graph again could change the kernels it chose (its layout ops are already in
  // place), and with them the values.
  if (making.optimized) {
    ort::check(a.SetSessionGraphOptimizationLevel(options.get(), ORT_DISABLE_ALL));
  } else if (optimization != ORT_ENABLE_ALL) {
    ort::check(a.SetSessionGraphOptimizationLevel(options.get(), optimization));
  }
  // Default options but for the threading (and a level asked for): the model runs as ONNX Runtime
  // runs it anywhere.
  if (threading == Threading::Yielding) {
    ort::check(a.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
  } else if (threading == Threading::Single) {
    const int threads = static_cast<int>(std::clamp<std::size_t>(threads_per_run, 1, 1024));
    ort::check(a.SetIntraOpNumThreads(options.get(), threads));
    if (threads > 1) ort::check(a.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
  }
  // Under an address-space limit (ulimit -v) a run keeps to the calling thread: a worker of ONNX
  // Runtime's own that finds no room for its thread-local data, or whose allocation fails, ends
  // the process, where on the calling thread the failure is the run's error.
  if (npu_utils::address_space_room()) {
    ort::check(a.SetIntraOpNumThreads(options.get(), 1));
    ort::check(a.SetInterOpNumThreads(options.get(), 1));
  }
  if (making.plain_memory) {
    ort::check(a.DisableCpuMemArena(options.get()));
    ort::check(a.DisableMemPattern(options.get()));
  } else if (making.shared_memory) {
    ort::check(a.AddSessionConfigEntry(options.get(), "session.use_env_allocators", "1"));
    // A run's memory pattern is one block the pool does not keep (fresh pages for every run).
    ort::check(a.DisableMemPattern(options.get()));
  }
  if (making.describing_only) ort::check(a.AddSessionConfigEntry(options.get(), "session.disable_prepacking", "1"));
  if (optimized_path != nullptr) ort::check(a.SetOptimizedModelFilePath(options.get(), optimized_path));
  // Taken while the bytes are whole (they may go to a file below).
  std::shared_ptr<void> weights;
  OrtPrepackedWeightsContainer* container = nullptr;
  if (shared != nullptr && !making.describing_only && optimized_path == nullptr) {
    if (making.packed_weights) {
      std::shared_ptr<PackedWeightsShare::Held> held = making.packed_weights->hand_over(options.get(), model, bytes);
      if (held) container = held->common->container.p;
      weights = std::move(held);
    } else {
      std::shared_ptr<SharedWeights> held = share_packed_weights(options.get(), model, bytes);
      if (held) container = held->container.p;
      weights = std::move(held);
    }
  }
  // From files for large bytes (where they cannot be written, from memory): a failure is told from
  // the bytes made whole in memory again, in the words ONNX Runtime has for them, which name no file
  // of ours.
  std::optional<SessionFiles> files;
  std::vector<std::uint8_t> read_back;
  if (bytes.size() >= kSessionFileBytes && optimized_path == nullptr && !making.bytes_in_memory) {
    try {
      files.emplace("the model's bytes for ONNX Runtime");
      if (!written_apart(*files, bytes)) files.reset();
    } catch (const npu::Error&) {
      files.reset();
    }
    if (files && owned != nullptr) {
      bytes_let_go_count().fetch_add(owned->size());
      std::vector<std::uint8_t>().swap(*owned);
      bytes = {};
    }
  }
  static std::mutex env_lock;  // session creation is serialised per environment holder
  std::lock_guard<std::mutex> lock(env_lock);
  OrtSession* session = nullptr;
  if (files) {
    const std::string path = files->model().string();
    OrtStatus* status =
        container != nullptr
            ? a.CreateSessionWithPrepackedWeightsContainer(env.get(), path.c_str(), options.get(), container, &session)
            : a.CreateSession(env.get(), path.c_str(), options.get(), &session);
    if (status == nullptr) {
      if (shared != nullptr) *shared = std::move(weights);
      return ort::UniqueSession(session);
    }
    a.ReleaseStatus(status);
    if (bytes.empty()) {
      read_back = read_back_whole(*files);
      bytes = read_back;
    }
    files.reset();
  }
  ort::check(container != nullptr
                 ? a.CreateSessionFromArrayWithPrepackedWeightsContainer(env.get(), bytes.data(), bytes.size(),
                                                                         options.get(), container, &session)
                 : a.CreateSessionFromArray(env.get(), bytes.data(), bytes.size(), options.get(), &session),
             ort::kCreatingSession, model);
  if (shared != nullptr) *shared = std::move(weights);
  return ort::UniqueSession(session);
}

}  // namespace

std::vector<std::uint8_t> OnnxRuntimeExecutor::optimized_model(const npu_onnx::ModelProto& model, Threading threading,
                                                               std::size_t threads_per_run) {
  // What a session would make from constants alone is refused before it is made, whoever asks.
  return optimized_model_of_bytes(model, session_model_bytes(model), threading, threads_per_run);
}

namespace {

// `read` of the file into which a describing session of `bytes` (`model` as create_from_bytes takes
// it) wrote the graph ONNX Runtime optimized, while the file lives.
template <class Read>
auto read_optimized_graph(const npu_onnx::ModelProto& model, std::span<const std::uint8_t> bytes,
                          Threading threading, std::size_t threads_per_run, Read&& read) {
  const ort::Env env("", ORT_LOGGING_LEVEL_ERROR);
  ort::check(ort::api().DisableTelemetryEvents(env.get()));
  // ONNX Runtime writes the graph only to a file: one of no name (or in a folder of this process's
  // own, removed at once).
  const SessionFiles files("ONNX Runtime's optimized graph");
  const std::filesystem::path& path = files.model();
  // The session only writes its graph, packing no weights: the graph is saved before any packing.
  make_session(env, bytes, model, threading, threads_per_run, ORT_ENABLE_ALL, {.describing_only = true}, path.c_str());
  return read(path);
}

}  // namespace

std::vector<std::uint8_t> OnnxRuntimeExecutor::optimized_model_of_bytes(const npu_onnx::ModelProto& model,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        Threading threading,
                                                                        std::size_t threads_per_run) {
  std::vector<std::uint8_t> out =
      read_optimized_graph(model, bytes, threading, threads_per_run, [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
          throw npu::Error("ONNX Runtime's optimized graph could not be read back from " + path.string());
        }
        return read;
      });
  // The parts of it that sessions are made of get guards of their own, for the divisions each holds.
  const std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
  // A model of names like the guards' own got none (and strip would take its own nodes out).
  if (text.find(npu_onnx::divisor_guard::kPrefix) == std::string_view::npos ||
      (model.graph && npu_onnx::divisor_guard::uses_guard_names(*model.graph))) {
    return out;
  }
  npu_onnx::ModelProto saved = npu_onnx::ModelProto::decode(out);
  std::vector<std::uint8_t>().swap(out);
  if (saved.graph) npu_onnx::divisor_guard::strip(*saved.graph);
  return saved.encode_to_vec();
}

npu_onnx::ModelProto OnnxRuntimeExecutor::optimized_model_decoded(const npu_onnx::ModelProto& model,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  Threading threading, std::size_t threads_per_run) {
  npu_utils::FileBytes file =
      read_optimized_graph(model, bytes, threading, threads_per_run, [&](const std::filesystem::path& path) {
        // What ONNX Runtime freed of its copies stays resident in the heap beside the graph read next.
        npu_utils::give_back_freed_heap(bytes.size(), true);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw npu::Error("ONNX Runtime's optimized graph could not be read back from " + path.string());
        npu_utils::FileBytes read;
        try {
          read = npu_utils::FileBytes::read(fd);
        } catch (const std::exception&) {
          ::close(fd);
          throw npu::Error("ONNX Runtime's optimized graph could not be read back from " + path.string());
        }
        ::close(fd);
        return read;
      });
  // Each weight's pages go once it is decoded: the file's bytes and the model hold it about once.
  npu_onnx::ModelProto saved = npu_onnx::decode_giving_back(file);
  // The groups cut of it get guards of their own, for the divisions each holds.
  if (saved.graph && !(model.graph && npu_onnx::divisor_guard::uses_guard_names(*model.graph))) npu_onnx::divisor_guard::strip(*saved.graph);
  return saved;
}

std::vector<std::uint8_t> OnnxRuntimeExecutor::session_model_bytes(const npu_onnx::ModelProto& model,
                                                                    SessionMaking making) {
  // Refused before the library is even loaded: no session, no work of it.
  npu_onnx::check_made_constant_bytes(model);
  return session_bytes(model, making);
}

std::vector<std::uint8_t> OnnxRuntimeExecutor::session_model_bytes(const npu_onnx::ModelProto& model,
                                                                    const npu_onnx::ModelProto& shape,
                                                                    SessionMaking making) {
  if (!model.graph || !shape.graph) return session_model_bytes(model, making);
  // What the model makes from constants is counted by the descriptions the session gets.
  npu_onnx::check_made_constant_bytes(shape);
  return session_bytes(model, making, &shape);
}

std::vector<std::uint8_t> OnnxRuntimeExecutor::checked_session_model_bytes(const npu_onnx::ModelProto& model,
                                                                            SessionMaking making) {
  return session_bytes(model, making, nullptr, true);
}

std::vector<std::uint8_t> OnnxRuntimeExecutor::session_model_bytes_dropping_weights(npu_onnx::ModelProto& model,
                                                                                    bool checked, SessionMaking making,
                                                                                    npu_onnx::ConstantValues constants) {
  // Its unread values go whether the bytes are made or refused.
  struct Dropped {
    npu_onnx::ModelProto& model;
    npu_onnx::ConstantValues constants;
    ~Dropped() { npu_onnx::drop_unread_values(model, constants); }
  } dropped{model, constants};
  if (!checked) npu_onnx::check_made_constant_bytes(model);
  return session_bytes(model, making, nullptr, checked, &model, constants);
}

std::vector<std::uint8_t> OnnxRuntimeExecutor::checked_session_model_bytes(const npu_onnx::ModelProto& model,
                                                                            const npu_onnx::ModelProto& shape,
                                                                            SessionMaking making) {
  if (!model.graph || !shape.graph) return checked_session_model_bytes(model, making);
  npu_onnx::check_made_constant_bytes(shape);
  return session_bytes(model, making, &shape, true);
}

OnnxRuntimeExecutor OnnxRuntimeExecutor::create_from_checked_bytes(const npu_onnx::ModelProto& described,
                                                                   std::span<const std::uint8_t> bytes,
                                                                   Threading threading, std::size_t threads_per_run,
                                                                   GraphOptimizationLevel optimization,
                                                                   SessionMaking making) {
  return made_from_bytes(described, bytes, threading, threads_per_run, optimization, making, true);
}

OnnxRuntimeExecutor OnnxRuntimeExecutor::create(const npu_onnx::ModelProto& model, Threading threading,
                                                std::size_t threads_per_run, GraphOptimizationLevel optimization,
                                                SessionMaking making) {
  std::vector<std::uint8_t> bytes = session_model_bytes(model, making);
  return create_letting_bytes_go(model, bytes, false, threading, threads_per_run, optimization, making);
}

OnnxRuntimeExecutor OnnxRuntimeExecutor::create_from_bytes(const npu_onnx::ModelProto& model,
                                                           std::span<const std::uint8_t> bytes, Threading threading,
                                                           std::size_t threads_per_run,
                                                           GraphOptimizationLevel optimization, SessionMaking making) {
  return made_from_bytes(model, bytes, threading, threads_per_run, optimization, making, false);
}

OnnxRuntimeExecutor OnnxRuntimeExecutor::create_letting_bytes_go(const npu_onnx::ModelProto& described,
                                                                 std::vector<std::uint8_t>& bytes, bool checked,
                                                                 Threading threading, std::size_t threads_per_run,
                                                                 GraphOptimizationLevel optimization,
                                                                 SessionMaking making) {
  return made_from_bytes(described, bytes, threading, threads_per_run, optimization, making, checked, &bytes);
}

namespace {

std::atomic<std::size_t> sessions_held{0};
std::atomic<std::size_t> sessions_most_held{0};

// A token counting one session alive until its last owner lets it go.
std::shared_ptr<void> counted_session() {
  const std::size_t now = sessions_held.fetch_add(1) + 1;
  std::size_t most = sessions_most_held.load();
  while (most < now && !sessions_most_held.compare_exchange_weak(most, now)) {
  }
  static int token;
  return std::shared_ptr<void>(&token, [](void*) { sessions_held.fetch_sub(1); });
}

}  // namespace

std::uint64_t OnnxRuntimeExecutor::bytes_let_go() { return bytes_let_go_count().load(); }

std::uint64_t OnnxRuntimeExecutor::weights_shared() { return weights_shared_count().load(); }

std::uint64_t OnnxRuntimeExecutor::weights_handed_again() { return weights_handed_again_count().load(); }

std::uint64_t OnnxRuntimeExecutor::weights_shared_held() { return weights_shared_held_count().load(); }

std::shared_ptr<PackedWeightsShare> OnnxRuntimeExecutor::packed_weights_share(const npu_onnx::ModelProto& model) {
  if (!model.graph) return nullptr;
  std::unordered_set<std::string> names = shared_packed_names(*model.graph);
  if (names.empty()) return nullptr;
  return std::make_shared<PackedWeightsShare>(std::move(names));
}

std::uint64_t OnnxRuntimeExecutor::bytes_written_apart() { return bytes_written_apart_count().load(); }

std::uint64_t OnnxRuntimeExecutor::session_model_copies() { return session_model_copies_count().load(); }

std::size_t OnnxRuntimeExecutor::sessions_alive() { return sessions_held.load(); }

std::size_t OnnxRuntimeExecutor::sessions_most_alive() { return sessions_most_held.load(); }

void OnnxRuntimeExecutor::reset_sessions_most_alive() { sessions_most_held.store(sessions_held.load()); }

OnnxRuntimeExecutor OnnxRuntimeExecutor::made_from_bytes(const npu_onnx::ModelProto& model,
                                                         std::span<const std::uint8_t> bytes, Threading threading,
                                                         std::size_t threads_per_run,
                                                         GraphOptimizationLevel optimization,
                                                         const SessionMaking& making, bool inferred,
                                                         std::vector<std::uint8_t>* owned) {
  const OrtApi& a = ort::api();
  OnnxRuntimeExecutor ex;
  ex.all_value_types_ = making.all_value_types;
  const ort::AllValueTypes all_types(making.all_value_types);
  ex.env_ = std::make_shared<ort::Env>("", ORT_LOGGING_LEVEL_ERROR);
  ort::check(a.DisableTelemetryEvents(ex.env_->get()));
  if (making.shared_memory && !making.plain_memory) ex.pool_ = join_shared_pool();
  ex.session_ = make_session(*ex.env_, bytes, model, threading, threads_per_run, optimization, making, nullptr, owned,
                             &ex.shared_weights_);
  ex.counted_ = counted_session();
  const OrtSession* s = ex.session_.get();
  OrtAllocator* alloc = nullptr;
  ort::check(a.GetAllocatorWithDefaultOptions(&alloc));
  auto input_name = [&](std::size_t i) {
    char* n = nullptr;
    ort::check(a.SessionGetInputName(s, i, alloc, &n));
    std::string out(n);
    ort::check(a.AllocatorFree(alloc, n));
    return out;
  };
  auto output_name = [&](std::size_t i) {
    char* n = nullptr;
    ort::check(a.SessionGetOutputName(s, i, alloc, &n));
    std::string out(n);
    ort::check(a.AllocatorFree(alloc, n));
    return out;
  };

  ex.required_inputs_ = ort::required_input_positions(s);
  for (std::size_t i : ex.required_inputs_) {
    TypeInfo t = type_info(a.SessionGetInputTypeInfo, s, i);
    if (!t.tensor) {
      const std::string name = name_or_empty([&] { return input_name(i); });
      throw no_tensor_failure(model, name, about("failed to retrieve the shape", i, "input", name));
    }
    std::size_t count = 0;
    OrtStatus* st = a.GetTensorShapeElementCount(t.tensor, &count);
    if (st != nullptr || count > std::size_t(INT64_MAX)) {
      if (st) a.ReleaseStatus(st);
      const std::string name = name_or_empty([&] { return input_name(i); });
      const std::vector<std::int64_t> given = dimensions(t.tensor);
      // An open dimension by its symbol where the model names one ("N"), as the tools name it.
      std::vector<const char*> symbols(given.size(), nullptr);
      if (OrtStatus* sy = a.GetSymbolicDimensions(t.tensor, symbols.data(), symbols.size())) {
        a.ReleaseStatus(sy);
        std::fill(symbols.begin(), symbols.end(), nullptr);
      }
      std::string dims, flag, list;
      for (std::size_t k = 0; k < given.size(); ++k) {
        const std::int64_t d = given[k];
        const std::string symbol = symbols[k] ? symbols[k] : "";
        dims += (k ? ", " : "") + (d >= 0 ? std::to_string(d) : symbol.empty() ? "?" : symbol);
        // The example stands 1 for an open dimension: the size in the caller's data.
        flag += (k ? "x" : "") + std::to_string(d < 0 ? 1 : d);
        list += (k ? ", " : "") + std::to_string(d < 0 ? 1 : d);
      }
      // The usual cause is a dynamic dimension (a batch axis left open at export): say how to fix it.
      throw npu_utils::ErrorReport("input '" + name + "' has the shape [" + dims +
                                   "], with dimensions fixed only at run time, but calibration needs static input "
                                   "shapes: fix them before its shape inference (the module's calls take input_shapes={'" +
                                   name + "': [" + list + "]}, the main job and npu_eval --input-shape " + name + "=" +
                                   flag + ", where 1 stands for the size in your data)")
          .context(about("failed to count the elements", i, "input", name));
    }
    // ONNX Runtime declares an input of no shape at all as it declares a scalar: it is taken as one,
    // and an array of other dims given to it is refused with what fixes the shape (check_input).
    ex.shapeless_inputs_.push_back(!making.optimized && dimensions(t.tensor).empty() &&
                                   !described_with_shape(model, name_or_empty([&] { return input_name(i); })));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    ort::check(a.GetTensorElementType(t.tensor, &type));
    const std::size_t width =
        making.all_value_types ? ort::value_element_size(type) : ort::sized_element_size(type);
    if (width == 0) throw npu::Error("not implemented: " + std::string(ort::element_type_name(type)));
    ex.input_byte_sizes_.push_back(npu_utils::fail_checked::mul<std::uint64_t>(count, width));
    ex.input_widths_.push_back(width);
  }

  // A saved optimized graph (a calibration group's) is run on inputs its whole model checked.
  const std::vector<npu_onnx::InputDivisor> divisors =
      making.optimized ? std::vector<npu_onnx::InputDivisor>{} : npu_onnx::input_divisors(model);
  for (std::size_t k = 0; k < ex.required_inputs_.size() && !divisors.empty(); ++k) {
    const std::string name = input_name(ex.required_inputs_[k]);
    for (const npu_onnx::InputDivisor& d : divisors) {
      if (d.input == name) ex.divisors_.emplace_back(k, d);
    }
  }
  std::size_t outputs = 0;
  ort::check(a.SessionGetOutputCount(s, &outputs));
  // The guards' flags come last among the outputs (divisor_guard::guard): hidden from every list
  // here, asked for by every run and checked after it.
  while (outputs > 0) {
    std::optional<std::string> node = npu_onnx::divisor_guard::flagged_node(output_name(outputs - 1));
    if (!node) break;
    --outputs;
    ex.flags_.insert(ex.flags_.begin(), Flag{output_name(outputs), std::move(*node)});
  }
  // The saved graph of ONNX Runtime's own operators is not one to import: its runs are described
  // by ONNX Runtime's types alone. The context reads descriptions only: a copy of the model's
  // weights (its Constant nodes' too) beside the session's would be one more at the peak.
  constexpr auto kLeftOut = npu_onnx::ConstantValues::LeftOut;
  const std::optional<npu_ir::OnnxImportContext> ctx =
      making.optimized ? std::nullopt
      : inferred       ? std::optional(npu_ir::prepare_inferred_onnx_model(npu_onnx::described_copy(model, kLeftOut)))
                       : std::optional(npu_ir::prepare_onnx_model(npu_onnx::described_copy(model, kLeftOut)));
  for (std::size_t i : ex.required_inputs_) {
    // The float run of a model as it is reads its inputs by ONNX Runtime's types alone.
    if (!ctx || making.all_value_types) break;
    const std::string name = input_name(i);
    auto et = element_type_of_onnx_tensor(*ctx, name);
    if (!et) throw npu::Error("failed to get the element type of the input tensor '" + name + "'");
    ex.input_element_types_.push_back(*et);
  }
  for (std::size_t i = 0; i < outputs; ++i) {
    const std::string name = output_name(i);
    if (ctx && !making.any_output_type) {
      auto et = element_type_of_onnx_tensor(*ctx, name);
      if (!et) throw npu::Error("failed to get the element type of the output tensor '" + name + "'");
      ex.output_element_types_.push_back(*et);
    }
    ex.output_names_.push_back(name);
  }
  for (std::size_t i : ex.required_inputs_) {
    TypeInfo t = type_info(a.SessionGetInputTypeInfo, s, i);
    const std::string name = name_or_empty([&] { return input_name(i); });
    if (!t.tensor) throw no_tensor_failure(model, name, about("failed to retrieve the shape", i, "input", name));
    ex.input_shapes_.push_back(static_dims(dimensions(t.tensor), about("the shape", i, "input", name) + " is invalid"));
  }
  std::optional<OpenByRuns> open_by_runs;
  for (std::size_t i = 0; i < outputs; ++i) {
    TypeInfo t = type_info(a.SessionGetOutputTypeInfo, s, i);
    const std::string name = name_or_empty([&] { return output_name(i); });
    const std::size_t n = i < making.output_numbers.size() ? making.output_numbers[i].value_or(i) : i;
    if (!t.tensor) throw no_tensor_failure(model, name, about("failed to retrieve the shape", n, "output", name));
    std::vector<std::int64_t> dims = dimensions(t.tensor);
    const bool open = std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; });
    // Dimensions that only the run fixes (Loops' trips, If's branches) are each run's, as those of a
    // tensor of no shape.
    if (open && !making.optimized && !open_by_runs) open_by_runs.emplace(model);
    const bool by_runs = open && (making.open_dims_by_runs || (!making.optimized && (*open_by_runs)(ex.output_names_[i])));
    if (open && !by_runs) {
      // The inputs are static by now: a dimension left open names a symbol no input has, or comes
      // from values known only at run time. Say so and how to close it.
      std::string shape;
      for (std::int64_t d : dims) shape += (shape.empty() ? "" : ", ") + (d < 0 ? "?" : std::to_string(d));
      const bool inner = i < making.inner_output_texts.size() && !making.inner_output_texts[i].empty();
      const std::string tensor = inner         ? making.inner_output_texts[i]
                                 : name.empty() ? "the " + std::to_string(n) + "-th output tensor"
                                                : "tensor '" + name + "'";
      // A tensor between the nodes takes its shape from theirs: what fixes it is what they read.
      const std::string remedy = inner ? "make the values it is computed from constants of the model and fold them "
                                         "(fold_onnx_constants), or leave the model to ONNX Runtime unquantized"
                                       : "give them in the model (for a model output: "
                                         "onnx.tools.update_model_dims.update_inputs_outputs_dims), or export it with "
                                         "static shapes";
      const std::optional<std::string> branches = branch_shapes_cause(model);
      throw npu_utils::ErrorReport(tensor + " keeps the shape [" + shape + "] with every input's shape static: " +
                                   (branches ? *branches
                                             : "its open dimensions name a symbol that no input has, or depend on "
                                               "values known only at run time, and calibration needs static shapes: " +
                                                   remedy))
          .context(about("the shape", n, "output", name) + " is invalid: " + dims_text(dims));
    }
    if (by_runs) dims.clear();
    ex.output_shapes_.push_back(static_dims(dims, about("the shape", n, "output", name) + " is invalid"));
    ex.output_rank_known_.push_back(!by_runs && (!dims.empty() || described_with_shape(model, ex.output_names_[i])));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    ort::check(a.GetTensorElementType(t.tensor, &type));
    ex.output_ort_types_.push_back(type);
  }
  ex.quiet_run_ = new_run_options(true);
  return ex;
}

void OnnxRuntimeExecutor::check_divisors(const std::vector<Buffer>& inputs, std::optional<std::size_t> sample) const {
  for (const auto& [k, d] : divisors_) {
    if (k < inputs.size()) {
      npu_onnx::check_input_divisor(d, inputs[k].as_bytes(), input_widths_[k], sample);
    }
  }
}

void OnnxRuntimeExecutor::check_flag(std::size_t k, std::span<const std::uint8_t> flag) const {
  if (const std::optional<std::int64_t> at = npu_onnx::divisor_guard::first_zero(flag)) {
    throw ort::DivisionByZero(ort::division_by_zero_text(flags_.at(k).node, static_cast<std::size_t>(*at)));
  }
}

std::vector<ort::UniqueValue> OnnxRuntimeExecutor::flag_values(std::vector<std::int64_t>& memory) const {
  memory.assign(2 * flags_.size(), 0);
  const ort::UniqueMemoryInfo info = ort::cpu_memory_info();
  std::vector<ort::UniqueValue> values;
  const std::int64_t dims[] = {2};
  for (std::size_t k = 0; k < flags_.size(); ++k) {
    OrtValue* value = nullptr;
    ort::check(ort::api().CreateTensorWithDataAsOrtValue(info.get(), memory.data() + 2 * k, 2 * sizeof(std::int64_t),
                                                         dims, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
    values.emplace_back(value);
  }
  return values;
}

std::vector<Buffer> OnnxRuntimeExecutor::run(const std::vector<Buffer>& inputs) const {
  check_divisors(inputs);
  std::vector<const Buffer*> refs;
  for (const Buffer& b : inputs) refs.push_back(&b);
  const ort::AllValueTypes all_types(all_value_types_);
  std::vector<Buffer> out = ort::run_onnx_session(session_.get(), required_inputs_, refs).buffers;
  if (flags_.empty()) return out;
  const std::size_t n = out.size() - std::min(out.size(), flags_.size());
  for (std::size_t k = 0; n + k < out.size(); ++k) check_flag(k, out[n + k].as_bytes());
  out.resize(n);
  return out;
}

ort::SessionValues OnnxRuntimeExecutor::run_in_place(const std::vector<Buffer>& inputs, const RunStop* stop,
                                                     bool keep_missing) const {
  check_divisors(inputs);
  std::vector<const Buffer*> refs;
  for (const Buffer& b : inputs) refs.push_back(&b);
  return run_in_place(refs, stop, keep_missing);
}

ort::SessionValues OnnxRuntimeExecutor::run_in_place(std::span<const Buffer* const> inputs, const RunStop* stop,
                                                     bool keep_missing) const {
  const ort::AllValueTypes all_types(all_value_types_);
  ort::SessionValues out = ort::run_onnx_session_in_place(session_.get(), required_inputs_, inputs, std::nullopt,
                                                          std::nullopt, stop ? stop->plain() : nullptr, keep_missing);
  if (flags_.empty()) return out;
  const std::size_t n = out.views.size() - std::min(out.views.size(), flags_.size());
  for (std::size_t k = 0; n + k < out.views.size(); ++k) check_flag(k, out.views[n + k].bytes);
  out.views.resize(n);
  if (out.values.size() > n) out.values.resize(n);
  std::erase_if(out.missing, [n](std::size_t i) { return i >= n; });
  return out;
}

std::vector<npu_onnx::ValueInfoProto> OnnxRuntimeExecutor::output_descriptions() const {
  std::vector<npu_onnx::ValueInfoProto> out;
  for (std::size_t i = 0; i < output_shapes_.size(); ++i) {
    npu_onnx::TensorShapeProto shape;
    for (std::uint64_t d : output_shapes_[i]) shape.dim.push_back({"", static_cast<std::int64_t>(d)});
    npu_onnx::TypeProto type;
    type.value = npu_onnx::Tensor{static_cast<std::int32_t>(output_ort_types_[i]),
                                  output_rank_known_[i] ? std::optional(std::move(shape)) : std::nullopt};
    out.push_back({output_names_[i], std::move(type), ""});
  }
  return out;
}

std::vector<std::optional<std::uint64_t>> OnnxRuntimeExecutor::output_bytes() const {
  std::vector<std::optional<std::uint64_t>> out;
  for (std::size_t i = 0; i < output_shapes_.size(); ++i) {
    const std::uint64_t width = ort::element_size(output_ort_types_[i]);
    std::uint64_t len = width;
    for (std::uint64_t d : output_shapes_[i]) len = npu_utils::saturating_mul(len, d);
    out.push_back(width == 0 || !output_rank_known_[i] ? std::nullopt : std::optional<std::uint64_t>(len));
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> OnnxRuntimeExecutor::output_buffer_sizes() const {
  std::vector<std::uint64_t> out;
  const std::vector<std::optional<std::uint64_t>> bytes = output_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // As allocate_outputs: only types the runs pass by value, and no empty output.
    if (ort::value_element_size(output_ort_types_[i]) == 0 || !bytes[i] || *bytes[i] == 0) return std::nullopt;
    out.push_back(*bytes[i]);
  }
  return out;
}

void OnnxRuntimeExecutor::run_into(std::span<const Buffer* const> inputs, std::vector<Buffer>& outputs,
                                   const RunStop* stop) const {
  if (outputs.size() != output_shapes_.size()) throw npu::Panic("run_into: one buffer per output");
  const ort::UniqueMemoryInfo info = ort::cpu_memory_info();
  std::vector<ort::UniqueValue> values;
  std::vector<OrtValue*> raw;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::vector<std::int64_t> dims(output_shapes_[i].begin(), output_shapes_[i].end());
    const std::span<std::uint8_t> bytes = outputs[i].as_bytes_mut();
    OrtValue* value = nullptr;
    ort::check(ort::api().CreateTensorWithDataAsOrtValue(info.get(), bytes.data(), bytes.size(), dims.data(),
                                                         dims.size(), output_ort_types_[i], &value));
    values.emplace_back(value);
    raw.push_back(value);
  }
  std::vector<const char*> names;
  for (const std::string& n : output_names_) names.push_back(n.c_str());
  std::vector<std::int64_t> flags;
  const std::vector<ort::UniqueValue> flag_outputs = flag_values(flags);
  for (std::size_t k = 0; k < flags_.size(); ++k) {
    names.push_back(flags_[k].output.c_str());
    raw.push_back(flag_outputs[k].get());
  }
  const ort::AllValueTypes all_types(all_value_types_);
  ort::run_onnx_session_into(session_.get(), stop ? stop->quiet() : quiet_run_.get(), required_inputs_, inputs, names,
                             raw);
  for (std::size_t k = 0; k < flags_.size(); ++k) {
    check_flag(k, {reinterpret_cast<const std::uint8_t*>(flags.data() + 2 * k), 2 * sizeof(std::int64_t)});
  }
}

std::optional<OutputBuffers> OnnxRuntimeExecutor::allocate_outputs() const {
  // Each output starts on a cache line of its own; all share one allocation, so the many small
  // outputs of a model lie together.
  constexpr std::uint64_t kLine = 64;
  using checked = npu_utils::fail_checked;
  std::vector<std::uint64_t> offsets, lengths;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < output_shapes_.size(); ++i) {
    if (!output_rank_known_[i]) return std::nullopt;  // its size comes with its value
    std::uint64_t len = ort::value_element_size(output_ort_types_[i]);
    for (std::uint64_t d : output_shapes_[i]) len = checked::mul<std::uint64_t>(len, d);
    if (len == 0) return std::nullopt;
    total = checked::mul<std::uint64_t>(checked::add<std::uint64_t>(total, kLine - 1) / kLine, kLine);
    offsets.push_back(total);
    lengths.push_back(len);
    total = checked::add<std::uint64_t>(total, len);
  }
  if (offsets.empty()) return std::nullopt;
  const OrtApi& a = ort::api();
  const ort::UniqueMemoryInfo info = ort::cpu_memory_info();
  OutputBuffers out;
  out.memory_ = Buffer::allocate(total);
  std::uint8_t* base = out.memory_.as_bytes_mut().data();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::vector<std::int64_t> dims(output_shapes_[i].begin(), output_shapes_[i].end());
    OrtValue* value = nullptr;
    ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), base + offsets[i], lengths[i], dims.data(), dims.size(),
                                                output_ort_types_[i], &value));
    out.values_.emplace_back(value);
    out.raw_.push_back(value);
    out.views_.push_back({std::span<const std::uint8_t>(base + offsets[i], lengths[i]),
                          npu_ir_common::TensorShape::unlabeled_from_sizes(output_shapes_[i])});
  }
  return out;
}

void OnnxRuntimeExecutor::run_into(const std::vector<Buffer>& inputs, OutputBuffers& outputs, const RunStop* stop) const {
  check_divisors(inputs);
  std::vector<const Buffer*> refs;
  for (const Buffer& b : inputs) refs.push_back(&b);
  std::vector<const char*> names;
  for (const std::string& n : output_names_) names.push_back(n.c_str());
  const ort::AllValueTypes all_types(all_value_types_);
  if (flags_.empty()) {
    ort::run_onnx_session_into(session_.get(), stop ? stop->quiet() : quiet_run_.get(), required_inputs_, refs, names,
                               outputs.raw_);
    return;
  }
  std::vector<OrtValue*> raw = outputs.raw_;
  std::vector<std::int64_t> flags;
  const std::vector<ort::UniqueValue> flag_outputs = flag_values(flags);
  for (std::size_t k = 0; k < flags_.size(); ++k) {
    names.push_back(flags_[k].output.c_str());
    raw.push_back(flag_outputs[k].get());
  }
  ort::run_onnx_session_into(session_.get(), stop ? stop->quiet() : quiet_run_.get(), required_inputs_, refs, names, raw);
  for (std::size_t k = 0; k < flags_.size(); ++k) {
    check_flag(k, {reinterpret_cast<const std::uint8_t*>(flags.data() + 2 * k), 2 * sizeof(std::int64_t)});
  }
}

RunStop::RunStop() : quiet_(new_run_options(true)), plain_(new_run_options(false)) {}

void RunStop::request() {
  requested_.store(true, std::memory_order_release);
  // ONNX Runtime reads the flag from its runs' threads; setting it is what the API is for.
  ort::check(ort::api().RunOptionsSetTerminate(quiet_.get()));
  ort::check(ort::api().RunOptionsSetTerminate(plain_.get()));
}

}  // namespace npu_quantizer
