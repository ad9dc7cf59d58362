// ONNX Runtime's failure texts as ort_error says them: the node, what happened and what to do
// outermost, ONNX Runtime's own sentence beneath without its source marks and status prefixes.
#include "npu_onnx/ort.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "npu_onnx/onnx.h"
#include "onnx_builders.h"

namespace npu_onnx::ort {
namespace {

using npu_onnx::testing::make_node;
using npu_onnx::testing::tensor_info;

// What the cases look nodes up in: x -> Cast 'to_int8' -> Add 'add' (with the int8 constant 'c') ->
// Resize 'resize' (an unknown mode) -> a Reshape without a name -> If 'branch', whose branch holds
// Identity 'inner_id'; Concat 'cat' and com.microsoft's Gelu 'gelu' of float x.
ModelProto lookup_model() {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back({"", 13});
  GraphProto& g = m.graph.emplace();
  NodeProto cast = make_node("Cast", {"x"}, {"xi"}), add = make_node("Add", {"xi", "c"}, {"s"});
  cast.name = "to_int8";
  add.name = "add";
  NodeProto resize = make_node("Resize", {"s", "", "scales"}, {"big"});
  resize.name = "resize";
  AttributeProto mode;
  mode.name = "mode";
  mode.type = AttributeType::String;
  const std::string cubicle = "cubicle";
  mode.s.assign(cubicle.begin(), cubicle.end());
  resize.attribute.push_back(mode);
  GraphProto branch;
  NodeProto identity = make_node("Identity", {"y"}, {"e"});
  identity.name = "inner_id";
  branch.node.push_back(identity);
  NodeProto holder = make_node("If", {"cond"}, {"z"});
  holder.name = "branch";
  AttributeProto then;
  then.name = "then_branch";
  then.type = AttributeType::Graph;
  then.g = branch;
  holder.attribute.push_back(then);
  NodeProto concat = make_node("Concat", {"x", "x"}, {"joined"});
  concat.name = "cat";
  NodeProto gelu = make_node("Gelu", {"x"}, {"g"});
  gelu.name = "gelu";
  gelu.domain = "com.microsoft";
  m.opset_import.push_back({"com.microsoft", 1});
  g.node = {cast, add, resize, make_node("Reshape", {"big", "shape"}, {"y"}), holder, concat, gelu};
  g.input.push_back(tensor_info("x", DataType::Float, {1, 4}));
  g.value_info.push_back(tensor_info("xi", DataType::Int8, {1, 4}));
  TensorProto c;
  c.name = "c";
  c.data_type = static_cast<std::int32_t>(DataType::Int8);
  c.dims = {1, 3};
  g.initializer.push_back(c);
  return m;
}

constexpr std::string_view kRun = "running the model";

TEST(OrtFailure, EachFormNamesTheNodeWhatHappenedAndWhatToDo) {
  const ModelProto model = lookup_model();
  const std::string runtime = "the bundled ONNX Runtime 1.13.1";
  const std::string reshape_check =
      "/onnxruntime_src/onnxruntime/core/providers/cpu/tensor/reshape_helper.h:40 "
      "onnxruntime::ReshapeHelper::ReshapeHelper(const onnxruntime::TensorShape&, onnxruntime::TensorShapeVector&, "
      "bool) gsl::narrow_cast<int64_t>(input_shape.Size()) == size was false. The input tensor cannot be reshaped to "
      "the requested shape. Input shape:{1,6}, requested shape:{4,4}\n";
  const std::string reshaped =
      "The input tensor cannot be reshaped to the requested shape. Input shape:{1,6}, requested shape:{4,4}";
  const std::string run_advice =
      " failed when ONNX Runtime ran it: it cannot take the values or shapes it was given (ONNX Runtime's words "
      "follow): check the data given for the model's inputs, and the node's constant inputs, attributes and the "
      "shapes the model declares for its values";
  const std::string inference_advice =
      ": make the node's inputs, constant inputs and attributes fit each other and the shapes the model declares for "
      "its values (and any input shapes given); onnx.shape_inference.infer_shapes(model, strict_mode=True) shows the "
      "same fault";
  struct Case {
    std::string message;  // as ONNX Runtime 1.13.1 gives it
    std::string_view step;
    bool with_model;
    std::vector<std::string> chain;  // outermost first
  };
  const Case cases[] = {
      {"Could not find an implementation for Add(14) node with name 'add'", kCreatingSession, true,
       {runtime + " has no kernel for node 'add' (Add) at opset 14 on its inputs 'xi' (int8) and 'c' (int8): give the "
                  "node inputs of a type ONNX Runtime's CPU kernels take for Add (its OperatorKernels.md lists them) "
                  "through a Cast before the node (and one back after it), or export the model with an opset for "
                  "which it has one",
        "Could not find an implementation for Add(14) node with name 'add'"}},
      // Without the model the node's inputs are not known.
      {"Could not find an implementation for Add(14) node with name 'add'", kCreatingSession, false,
       {runtime + " has no kernel for node 'add' (Add) at opset 14 for the element types of its inputs: give the node "
                  "inputs of a type ONNX Runtime's CPU kernels take for Add (its OperatorKernels.md lists them) "
                  "through a Cast before the node (and one back after it), or export the model with an opset for "
                  "which it has one",
        "Could not find an implementation for Add(14) node with name 'add'"}},
      // Float inputs: only another version of the operator helps, not a Cast.
      {"Could not find an implementation for Concat(1) node with name 'cat'", kCreatingSession, true,
       {runtime + " has no kernel for node 'cat' (Concat) at opset 1 on its inputs 'x' (float) and 'x' (float): its "
                  "kernels are of other versions of Concat than the one the model's opset 13 gives, and float inputs "
                  "need no Cast: convert the model to an opset whose Concat it has a kernel for "
                  "(onnx.version_converter.convert_version in Python), or export it with such an opset",
        "Could not find an implementation for Concat(1) node with name 'cat'"}},
      // Of another domain, which the version converter leaves as it is.
      {"Could not find an implementation for Gelu(1) node with name 'gelu'", kCreatingSession, true,
       {runtime + " has no kernel for node 'gelu' (Gelu) at opset 1 on its inputs 'x' (float): its kernels are of "
                  "other versions of Gelu than the one the model's 'com.microsoft' opset 1 gives, and float inputs "
                  "need no Cast: export the model with a 'com.microsoft' opset whose Gelu it has a kernel for, or "
                  "with standard ONNX operators in place of the node",
        "Could not find an implementation for Gelu(1) node with name 'gelu'"}},
      {"This is an invalid model. Type Error: Type 'tensor(int8)' of input parameter (xi) of operator (Add) in node "
       "(add) is invalid.",
       kCreatingSession, true,
       {"node 'add' (Add) does not take int8 for its input 'xi' at opset 13: make 'xi' a type Add takes at that opset "
        "(a Cast before the node, say), or export the model with an opset whose Add takes int8",
        "Type 'tensor(int8)' of input parameter (xi) of operator (Add) in node (add) is invalid."}},
      {"Type Error: Type parameter (T) of Optype (Add) bound to different types (tensor(float) and tensor(int64) in "
       "node (add).",
       kCreatingSession, true,
       {"node 'add' (Add) needs one element type for its inputs of type parameter T but has float and int64: make them "
        "one type (a Cast of one of them before the node)",
        "Type parameter (T) of Optype (Add) bound to different types (tensor(float) and tensor(int64) in node (add)."}},
      {"Node (add) Op (Add) [ShapeInferenceError] Incompatible dimensions", kCreatingSession, true,
       {"ONNX Runtime's shape inference refuses node 'add' (Add) with its inputs 'xi' [1, 4] and 'c' [1, 3]" +
            inference_advice,
        "Incompatible dimensions"}},
      // A fault inside a held graph: the node that holds it and the node it is at.
      {"Node (branch) Op (If) [TypeInferenceError] Graph attribute inferencing failed: Type Error: Type "
       "(tensor(float)) of output arg (e) of node (inner_id) does not match expected type (tensor(int64)).",
       kCreatingSession, true,
       {"ONNX Runtime's type inference refuses node 'branch' (If) at node 'inner_id' (Identity) of its subgraph: make "
        "the node's inputs, constant inputs and attributes fit each other and the types the model declares for its "
        "values (and any input shapes given); onnx.shape_inference.infer_shapes(model, strict_mode=True) shows the "
        "same fault",
        "Type (tensor(float)) of output arg (e) of node (inner_id) does not match expected type (tensor(int64))."}},
      {"Fatal error: com.microsoft:Frobnicate(-1) is not a registered function/op", kCreatingSession, false,
       {"a Frobnicate node is an operator Frobnicate of domain 'com.microsoft', which " + runtime +
            " does not know: replace the node by standard ONNX operators (a custom operator's library is not loaded "
            "here), or keep it out of the model",
        "com.microsoft:Frobnicate(-1) is not a registered function/op"}},
      {"This is an invalid model. In Node, (\"frob\", Frobnicate, \"\", -1) : (\"x\": tensor(float),) -> (\"y\",) , "
       "Error No Op registered for Frobnicate with domain_version of 13",
       kCreatingSession, false,
       {"node 'frob' (Frobnicate) is an operator Frobnicate of domain 'ai.onnx', which " + runtime +
            " does not know: replace the node by standard ONNX operators (a custom operator's library is not loaded "
            "here), or keep it out of the model",
        "No Op registered for Frobnicate with domain_version of 13"}},
      // A kernel's refusal names no node: the node whose attribute value it quotes.
      {"Exception during initialization: /onnxruntime_src/onnxruntime/core/providers/cpu/tensor/upsamplebase.h:171 "
       "onnxruntime::UpsampleMode onnxruntime::UpsampleBase::StringToUpsampleMode(const string&) mode attribute is "
       "cubicle. It can only be nearest(default) or linear or cubic.\n",
       kCreatingSession, true,
       {"ONNX Runtime could not set up node 'resize' (Resize): an attribute or constant input holds a value its kernel "
        "does not take (ONNX Runtime's words follow): change it to one it takes",
        "mode attribute is cubicle. It can only be nearest(default) or linear or cubic."}},
      // ... or the node whose kind begins the name of the kernel's class.
      {"Exception during initialization: /onnxruntime_src/onnxruntime/core/providers/cpu/tensor/reshape.h:20 "
       "onnxruntime::Reshape::Reshape(const onnxruntime::OpKernelInfo&) allowzero_ == 0 || allowzero_ == 1 was false. "
       "allowzero must be 0 or 1",
       kCreatingSession, true,
       {"ONNX Runtime could not set up a Reshape without a name, writing 'y': an attribute or constant input holds a "
        "value its kernel does not take (ONNX Runtime's words follow): change it to one it takes",
        "allowzero must be 0 or 1"}},
      {"Exception during initialization: something else", kCreatingSession, true,
       {"ONNX Runtime could not set up one of the model's nodes (ONNX Runtime's words do not say which): an attribute "
        "or constant input holds a value its kernel does not take (ONNX Runtime's words follow): change it to one it "
        "takes",
        "something else"}},
      // A locale the machine lacks: the StringNormalizer, what to install, and ONNX Runtime's words without
      // the lambda its function holds.
      {"Exception during initialization: /onnxruntime_src/onnxruntime/core/providers/cpu/nn/string_normalizer.cc:89 "
       "onnxruntime::string_normalizer::Locale::Locale(const string&)::<lambda()> Failed to construct locale with "
       "name:en_US.UTF-8:locale::facet::_S_create_c_locale name not valid:Please, install necessary language-pack-XX "
       "and configure locales\n",
       kCreatingSession, true,
       {"ONNX Runtime could not set up a StringNormalizer node: the locale 'en_US.UTF-8' it compares text in (its "
        "attribute 'locale', or ONNX Runtime's default) is not installed on this machine (ONNX Runtime's words "
        "follow): install it (on Debian, add it to /etc/locale.gen and run locale-gen), or give the node a 'locale' "
        "that `locale -a` lists",
        "Failed to construct locale with name:en_US.UTF-8:locale::facet::_S_create_c_locale name not valid:Please, "
        "install necessary language-pack-XX and configure locales"}},
      {"Non-zero status code returned while running Reshape node. Name:'reshape' Status Message: " + reshape_check,
       kRun, false, {"node 'reshape' (Reshape)" + run_advice, reshaped}},
      // ONNX Runtime's NCHWc form of a node, named after its output: the node writing it, which the
      // user's model holds ('y_nchwc' named no node of it).
      {"Non-zero status code returned while running Conv node. Name:'y_nchwc' Status Message: Input channels C is "
       "not equal to kernel channels * group. C: 8 kernel channels: 16 group: 1",
       kRun, false, {"the Conv node writing 'y'" + run_advice, "Input channels C is not equal to kernel channels * "
                                                               "group. C: 8 kernel channels: 16 group: 1"}},
      {"Non-zero status code returned while running Add node. Name:'s_nchwc' Status Message: Shapes differ",
       kRun, true, {"node 'add' (Add)" + run_advice, "Shapes differ"}},
      // A node of ONNX Runtime's own graph that the model lacks (its fusion of a MatMul and an Add): named as
      // ONNX Runtime's, where it read as a node of the model.
      {"Non-zero status code returned while running Gemm node. Name:'gemm' Status Message: K is 0", kRun, true,
       {"ONNX Runtime's own node 'gemm' (a Gemm its graph optimizations made of nodes of the model)" + run_advice,
        "K is 0"}},
      // A node without a name: the one of its kind in the model.
      {"Non-zero status code returned while running Reshape node. Name:'' Status Message: " + reshape_check, kRun,
       true, {"a Reshape without a name, writing 'y'" + run_advice, reshaped}},
      // A node of a held graph, its status nested in its holder's with the prefix of a status's text form.
      {"Non-zero status code returned while running If node. Name:'branch' Status Message: [ONNXRuntimeError] : 1 : "
       "FAIL : Non-zero status code returned while running Reshape node. Name:'inner' Status Message: " +
           reshape_check,
       kRun, false, {"node 'inner' (Reshape) inside node 'branch' (If)" + run_advice, reshaped}},
      // The If a run-time guard writes around a node (named from it): the user's model has no such If ...
      {"Non-zero status code returned while running If node. Name:'inner (guard)' Status Message: [ONNXRuntimeError] : "
       "1 : FAIL : Non-zero status code returned while running Reshape node. Name:'inner' Status Message: " +
           reshape_check,
       kRun, false, {"node 'inner' (Reshape)" + run_advice, reshaped}},
      {"Non-zero status code returned while running If node. Name:' (guard)_2' Status Message: Non-zero status code "
       "returned while running Reshape node. Name:'' Status Message: " + reshape_check,
       kRun, true, {"a Reshape without a name, writing 'y'" + run_advice, reshaped}},
      // ... and a user's If of its inner node's own name is where that node sits.
      {"Non-zero status code returned while running If node. Name:'inner' Status Message: [ONNXRuntimeError] : 1 : "
       "FAIL : Non-zero status code returned while running Reshape node. Name:'inner' Status Message: " +
           reshape_check,
       kRun, false, {"node 'inner' (Reshape) inside node 'inner' (If)" + run_advice, reshaped}},
      {"Non-zero status code returned while running If node. Name:'inner (guard)x' Status Message: Non-zero status "
       "code returned while running Reshape node. Name:'inner' Status Message: " + reshape_check,
       kRun, false, {"node 'inner' (Reshape) inside node 'inner (guard)x' (If)" + run_advice, reshaped}},
      // Another refusal of the model: the node it names.
      {"This is an invalid model. Error: two nodes with same node name (add).", kCreatingSession, true,
       {runtime + " refuses the model at node 'add' (Add): mend the fault its words name (they follow); "
                  "onnx.checker.check_model(model, full_check=True) finds most such faults",
        "Error: two nodes with same node name (add)."}},
      // A run that failed of no known form (stopped, say) stays ONNX Runtime's sentence alone.
      {"Exiting due to terminate flag being set to true.", kRun, false,
       {"Exiting due to terminate flag being set to true."}},
  };
  for (const Case& c : cases) {
    const OrtError e = ort_error(ORT_FAIL, c.message, c.step, c.with_model ? &model : nullptr);
    EXPECT_EQ(e.code(), ORT_FAIL);
    EXPECT_EQ(e.chain(), c.chain) << c.message;
    // Every text cut short is read without a fault: the forms are matched, never assumed.
    for (std::size_t n = 0; n < c.message.size(); ++n) {
      EXPECT_NO_THROW(ort_error(ORT_FAIL, c.message.substr(0, n), c.step, &model)) << c.message.substr(0, n);
    }
  }
}

// A run's failure read without its model names a node by the output it writes; where the model is
// found later its node is named, the type's form or the bare one, and what no node of that type
// writes stays as it is.
TEST(OrtFailure, ANodeNamedByItsOutputIsNamedFromTheModel) {
  const ModelProto model = lookup_model();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"the Add node writing 's' failed: x", "node 'add' (Add) failed: x"},
      {"a: the node writing 's' failed, the Add node writing 's' too", "a: node 'add' (Add) failed, node 'add' (Add) too"},
      {"the Reshape node writing 'y' failed", "a Reshape without a name, writing 'y' failed"},
      {"the Conv node writing 's' failed", "the Conv node writing 's' failed"},
      {"the Add node writing 'nothing' failed", "the Add node writing 'nothing' failed"},
      {"a node writing 's", "a node writing 's"}};
  for (const auto& [given, named] : rows) EXPECT_EQ(named_writers(given, model), named) << given;
  // ONNX Runtime fuses a Conv with the BatchNormalization, Add and Relu after it into one Conv writing
  // the Relu's output: the model's Conv is named. Two Convs an Add joins could each be it: neither is.
  ModelProto fused;
  fused.opset_import.push_back({"", 13});
  GraphProto& g = fused.graph.emplace();
  g.node = {make_node("Conv", {"x", "w"}, {"c"}), make_node("BatchNormalization", {"c", "s", "b", "m", "v"}, {"n"}),
            make_node("Add", {"n", "x"}, {"a"}), make_node("Relu", {"a"}, {"y"}), make_node("Conv", {"x", "w"}, {"c2"}),
            make_node("Add", {"c", "c2"}, {"z"})};
  g.node[0].name = "conv";
  g.node[4].name = "conv2";
  const std::vector<std::pair<std::string, std::string>> fusions = {
      {"the Conv node writing 'y' failed", "node 'conv' (Conv) failed"},
      {"the Conv node writing 'c' failed", "node 'conv' (Conv) failed"},
      {"the node writing 'y' failed", "a Relu without a name, writing 'y' failed"},
      {"the Conv node writing 'z' failed", "the Conv node writing 'z' failed"},
      {"the MaxPool node writing 'y' failed", "the MaxPool node writing 'y' failed"}};
  for (const auto& [given, named] : fusions) EXPECT_EQ(named_writers(given, fused), named) << given;
}

// ONNX Runtime's words end at the NUL in a node's name: they are said to where they end in the
// name's kept start just after the mark that opens a name, and only there. A name that starts with
// its NUL keeps no start: the text must end in a mark that opens.
TEST(OrtFailure, WordsCutShortAtANulAreSaidToBeOnlyWhereTheyEndInTheName) {
  using namespace std::string_literals;
  const struct {
    std::string node, message;
    bool cut;
  } cases[] = {
      {"bad\0tail"s, "In Node, (\"bad", true},
      {"bad\0tail"s, "In Node, (\"nobad", false},
      {"\0lead"s, "In Node, (\"", true},
      {"\0lead"s, "Node (", true},
      {"\0lead"s, "the Reshape node writing 'y'", false},
      {"\0lead"s, "shape \"x\" of \"y\"", false},
  };
  for (const auto& c : cases) {
    ModelProto m;
    m.opset_import.push_back({"", 13});
    NodeProto n = make_node("NoSuchOp", {"x"}, {"y"});
    n.name = c.node;
    m.graph.emplace().node = {n};
    const std::optional<std::string> said = explain_ort_failure(read_ort_failure(c.message), kCreatingSession, &m);
    const bool cut = said && said->starts_with("ONNX Runtime's words (they follow) stop at the NUL byte");
    EXPECT_EQ(cut, c.cut) << c.message << " | " << said.value_or("(none)");
  }
}

TEST(OrtFailure, PlainTextKeepsTheSentenceOnly) {
  const struct {
    std::string message, plain;
  } cases[] = {
      // A check's mark, function (a template's too) and condition.
      {"[ONNXRuntimeError] : 2 : INVALID_ARGUMENT : /onnxruntime_src/onnxruntime/core/providers/cpu/math/gemm.h:30 "
       "onnxruntime::common::Status onnxruntime::Gemm<T>::Compute(onnxruntime::OpKernelContext*) const [with T = "
       "float] M > 0 was false. Gemm: Invalid M\nStacktrace:\n#0 frame\n",
       "Gemm: Invalid M"},
      // A throw's mark and function without a condition; a message over lines.
      {"/onnxruntime_src/onnxruntime/core/framework/utils.cc:12 void onnxruntime::utils::f(int) Got invalid "
       "dimensions for input: x\n index: 1 Got: 5 Expected: 4\n",
       "Got invalid dimensions for input: x index: 1 Got: 5 Expected: 4"},
      // A release build's mark: the file without its path, then the bare function name.
      {"Non-zero status code returned while running MatMul node. Name:'mm' Status Message: matmul_helper.h:59 "
       "Compute MatMul dimension mismatch",
       "Non-zero status code returned while running MatMul node. Name:'mm' Status Message: MatMul dimension mismatch"},
      {"concat.cc:156 PrepareForCompute Non concat axis dimensions must match: Axis 1 has mismatched dimensions of 4 "
       "and 6",
       "Non concat axis dimensions must match: Axis 1 has mismatched dimensions of 4 and 6"},
      {"pool_attributes.h:101 operator() pads should be smaller than kernel", "pads should be smaller than kernel"},
      // What only looks like them stays.
      {"model.onnx:3 holds it", "model.onnx:3 holds it"},
      {"at v1.13:1 Compute", "at v1.13:1 Compute"},
      {"ends in utils.cc:12", "ends in utils.cc:12"},
      {"ratio 3/4 of [ONNXRuntimeError] : x", "ratio 3/4 of [ONNXRuntimeError] : x"},
      {"path /tmp/model.onnx is not a file:line mark", "path /tmp/model.onnx is not a file:line mark"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_ort_text(c.message), c.plain) << c.message;
}

}  // namespace
}  // namespace npu_onnx::ort
