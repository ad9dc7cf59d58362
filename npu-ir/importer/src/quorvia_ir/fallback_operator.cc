// The OnnxRuntime operator of a refused node and the op-name tables of its layout class.
#include <algorithm>
#include <array>

#include "importer_common.h"
#include "npu_ir/onnx_import.h"

namespace npu_ir {

namespace {

// Turns one node into a single operator that runs on the host from its own encoded model. The
// node's bytes are appended to the shared tensor list as a tensor, its named inputs and outputs
// are resolved to positions in that same list, and a layout class is picked. That class starts
// from the op-name tables and is then narrowed by the actual shapes. The list must already hold
// the tensors of the graph's descriptions at their description positions, because shapes are read
// back from it by index.
struct OpClass {
  std::string_view op_type;
  LayoutConversionType cls;
};

// The one class that depends on rank: fallback_operators keeps it only when input 0 and the named
// outputs are four-dimensional with static shapes.
constexpr auto IM = LayoutConversionType::Implicit;
// Kept whatever the rank, as long as no named output has a dynamic shape.
constexpr auto TR = LayoutConversionType::Transparent;
// Also the result for an op type in neither table and for a node with a dynamic output.
constexpr auto TE = LayoutConversionType::Terminate;

// The default operator domain.
constexpr OpClass kDefaultDomain[] = {
    {"AveragePool", IM}, {"BatchNormalization", IM}, {"Conv", IM}, {"ConvInteger", IM}, {"ConvTranspose", IM},
    {"DepthToSpace", IM}, {"GlobalAveragePool", IM}, {"GlobalLpPool", IM}, {"GlobalMaxPool", IM},
    {"InstanceNormalization", IM}, {"LRN", IM}, {"LpPool", IM}, {"MaxPool", IM}, {"MaxRoiPool", IM},
    {"MaxUnpool", IM}, {"QLinearConv", IM}, {"RoiAlign", IM}, {"SpaceToDepth", IM},

    {"ArgMax", TE}, {"ArgMin", TE}, {"Compress", TE}, {"Constant", TE}, {"ConstantOfShape", TE}, {"Det", TE},
    {"Einsum", TE}, {"Expand", TE}, {"Flatten", TE}, {"GRU", TE}, {"Gather", TE}, {"GatherElements", TE},
    {"GatherNd", TE}, {"If", TE}, {"LSTM", TE}, {"Loop", TE}, {"Mean", TE}, {"NonMaxSuppression", TE},
    {"NonZero", TE}, {"OneHot", TE}, {"RNN", TE}, {"ReduceL1", TE}, {"ReduceL2", TE}, {"ReduceLogSum", TE},
    {"ReduceLogSumExp", TE}, {"ReduceMax", TE}, {"ReduceMean", TE}, {"ReduceMin", TE}, {"ReduceProd", TE},
    {"ReduceSum", TE}, {"ReduceSumSquare", TE}, {"Reshape", TE}, {"Scan", TE}, {"SequenceEmpty", TE},
    {"SequenceLength", TE}, {"Shape", TE}, {"Size", TE}, {"Slice", TE}, {"Split", TE}, {"SplitToSequence", TE},
    {"Sqrt", TE}, {"Squeeze", TE}, {"StringNormalizer", TE}, {"Transpose", TE}, {"Unsqueeze", TE}, {"Range", TE},
    {"SoftmaxCrossEntropyLoss", TE},

    {"Abs", TR}, {"Acos", TR}, {"Acosh", TR}, {"Add", TR}, {"And", TR}, {"Asin", TR}, {"Asinh", TR}, {"Atan", TR},
    {"Atanh", TR}, {"BitShift", TR}, {"Cast", TR}, {"Ceil", TR}, {"Clip", TR}, {"Concat", TR},
    {"ConcatFromSequence", TR}, {"Cos", TR}, {"Cosh", TR}, {"CumSum", TR}, {"DequantizeLinear", TR}, {"Div", TR},
    {"Dropout", TR}, {"Elu", TR}, {"Equal", TR}, {"Erf", TR}, {"Exp", TR}, {"EyeLike", TR}, {"Floor", TR},
    {"Gemm", TR}, {"Greater", TR}, {"HardSigmoid", TR}, {"Hardmax", TR}, {"Identity", TR}, {"IsInf", TR},
    {"IsNaN", TR}, {"LeakyRelu", TR}, {"Less", TR}, {"Log", TR}, {"LpNormalization", TR}, {"MatMul", TR},
    {"MatMulInteger", TR}, {"Max", TR}, {"Min", TR}, {"Mod", TR}, {"Mul", TR}, {"Multinomial", TR}, {"Neg", TR},
    {"Not", TR}, {"Or", TR}, {"PRelu", TR}, {"Pad", TR}, {"Pow", TR}, {"QLinearMatMul", TR},
    {"QuantizeLinear", TR}, {"RandomNormal", TR}, {"RandomNormalLike", TR}, {"RandomUniform", TR},
    {"RandomUniformLike", TR}, {"Reciprocal", TR}, {"Relu", TR}, {"Resize", TR}, {"ReverseSequence", TR},
    {"Round", TR}, {"ScatterElements", TR}, {"ScatterND", TR}, {"Selu", TR}, {"SequenceAt", TR},
    {"SequenceConstruct", TR}, {"SequenceErase", TR}, {"SequenceInsert", TR}, {"Shrink", TR}, {"Sigmoid", TR},
    {"Sign", TR}, {"Sin", TR}, {"Sinh", TR}, {"Softplus", TR}, {"Softsign", TR}, {"Sub", TR}, {"Sum", TR},
    {"Tan", TR}, {"Tanh", TR}, {"TfIdfVectorizer", TR}, {"ThresholdedRelu", TR}, {"Tile", TR}, {"TopK", TR},
    {"Unique", TR}, {"Where", TR}, {"Xor", TR}, {"Celu", TR}, {"DynamicQuantizeLinear", TR},
    {"GreaterOrEqual", TR}, {"LessOrEqual", TR}, {"LogSoftmax", TR}, {"MeanVarianceNormalization", TR},
    {"NegativeLogLikelihoodLoss", TR}, {"Softmax", TR},
};
// Adding or removing a row means changing this count too, so a row lost in an edit stops the
// build. A duplicated or misspelt name that leaves the count alone is not caught.
static_assert(std::size(kDefaultDomain) == 160);

// The ONNX Runtime extension domain.
constexpr OpClass kExtensionDomain[] = {
    {"Attention", TE}, {"AttnLSTM", TE}, {"BiasDropout", TE}, {"BiasGelu", TE}, {"BiasSoftmax", TE},
    {"CDist", TE}, {"ComplexMul", TE}, {"ComplexMulConj", TE}, {"ConvTransposeWithDynamicPads", TE},
    {"CropAndResize", TE}, {"DequantizeLinear", TE}, {"DynamicQuantizeLSTM", TE}, {"DynamicQuantizeMatMul", TE},
    {"EmbedLayerNormalization", TE}, {"ExpandDims", TE}, {"FastGelu", TE}, {"FusedConv", TE}, {"FusedGemm", TE},
    {"FusedMatMul", TE}, {"GatherND", TE}, {"Gelu", TR}, {"Inverse", TE}, {"Irfft", TE},
    {"LongformerAttention", TE}, {"MatMulInteger16", TE}, {"MatMulIntegerToFloat", TE}, {"MaxpoolWithMask", TE},
    {"MulInteger", TE}, {"MurmurHash3", TE}, {"NhwcMaxPool", TE}, {"Pad", TE}, {"QAttention", TE},
    {"QLinearAdd", TE}, {"QLinearAveragePool", TE}, {"QLinearConcat", TE}, {"QLinearConv", TE},
    {"QLinearGlobalAveragePool", TE}, {"QLinearLeakyRelu", TE}, {"QLinearMul", TE}, {"QLinearReduceMean", TE},
    {"QLinearSigmoid", TE}, {"QuantizeLinear", TE}, {"Range", TE}, {"ReduceSumInteger", TE}, {"Rfft", TE},
    {"SampleOp", TE}, {"SkipLayerNormalization", TE}, {"Tokenizer", TE}, {"TorchEmbedding", TE},
    {"TransposeMatMul", TE}, {"Trilu", TE}, {"Unique", TE}, {"WordConvEmbedding", TE}, {"LayerNormalization", TR},
};
static_assert(std::size(kExtensionDomain) == 54);

// Linear scan for an exact, case-sensitive match; the first matching row wins. An empty result
// lets the caller go on to another table, which a Terminate result would not.
std::optional<LayoutConversionType> lookup(std::span<const OpClass> table, std::string_view op_type) {
  for (const auto& row : table) {
    if (row.op_type == op_type) return row.cls;
  }
  return std::nullopt;
}

}  // namespace

// Takes the op type without its domain, so the order of the two lookups decides names that are in
// both tables. "Pad" is Transparent in the default table and Terminate in the extension one, and
// comes out Transparent.
LayoutConversionType onnx_op_layout_class(std::string_view op_type) {
  if (auto c = lookup(kDefaultDomain, op_type)) return *c;
  if (auto c = lookup(kExtensionDomain, op_type)) return *c;
  // An unlisted op type gets the same class as a row marked TE, so such a row documents the choice
  // without changing the result.
  return LayoutConversionType::Terminate;
}

std::vector<Operator> make_onnx_runtime_operator(const OnnxImportContext& ctx, const NodeProto& node,
                                                 const UncompilableOnnxNode& refusal, std::vector<Tensor>& tensors) {
  (void)refusal;  // the hint is recorded by the dispatcher; the operator does not carry it
  return fallback_operators(ctx, node, tensors);
}

// Returns exactly one operator and grows `tensors` by one, the encoded model. When `encoded` is
// given it is taken as this node's model without a check, so the caller must pair the two
// correctly.
std::vector<Operator> fallback_operators(const OnnxImportContext& ctx, const NodeProto& node,
                                         std::vector<Tensor>& tensors, std::optional<npu_onnx::Bytes> encoded) {
  // Comes before anything is appended, so this failure leaves `tensors` as it was. The naming at
  // the end also relies on it when it reads output[0].
  if (node.output.empty()) {
    throw OnnxFormatError(node.op_type + ".outputs: [] (a node without outputs cannot run on the host)");
  }
  // Steps 1 to 3: the model and its tensor.
  npu_onnx::Bytes bytes = encoded ? std::move(*encoded) : encode_fallback_model(ctx, node);
  // Read before the bytes are moved into the storage below, and kept in a variable because the
  // span needs an address. A model of 1200 bytes gives the shape [1200].
  std::uint64_t n = bytes.size();
  Tensor model_tensor = Tensor::create(TensorShape::unlabeled_from_sizes(std::span<const std::uint64_t>(&n, 1)),
                                       ElementType::new_int8(0, 1.0), npu_ir_common::Storage::from_vec_u8(std::move(bytes)));
  // Appending leaves earlier indexes valid but may reallocate the list, so references to its
  // tensors are taken only after this point. With 40 tensors present, the model gets index 40.
  TensorIndex model_index = push_tensor(std::move(model_tensor), tensors);
  // Step 4: non-constant inputs.
  std::vector<TensorIndex> inputs;
  const std::vector<std::string> names = host_model_inputs(node);
  inputs.reserve(names.size());
  for (const std::string& name : names) {
    // Constant nodes that preparation turned into initializers are skipped here as well. The order
    // of the rest is kept: for names X, W, B with W an initializer, the operator's inputs are X
    // and B.
    if (name.empty() || ctx.initializer_indices.contains(name)) continue;
    inputs.push_back(ctx.find_tensor_value_info(name));
  }
  // Steps 5 and 6.
  LayoutConversionType cls = onnx_op_layout_class(node.op_type);
  bool input0_4d = false;
  // An omitted optional input 0 (an empty name, as Scan's sequence_lens before its initial
  // states) is no tensor, and so no four-dimensional one.
  if (!node.input.empty() && !node.input[0].empty()) {
    // Every description was converted into the tensor list before any node, in position order.
    const TensorShape& s0 = tensors.at(ctx.find_tensor_value_info(node.input[0]).index()).shape();
    // Input 0 is looked up by the node's own list, not by `inputs`, so an initializer in that
    // place counts too.
    input0_4d = !s0.is_dynamic() && s0.ndim() == 4;
  }
  // Step 7. The tensors of the list already hold each output's conversion.
  std::vector<TensorIndex> outputs;
  outputs.reserve(node.output.size());
  // An omitted optional output (an empty name, as a GRU's Y beside its Y_h) is computed by no one:
  // the host model lists only the named ones.
  for (const std::string& name : node.output) {
    if (!name.empty()) outputs.push_back(ctx.find_tensor_value_info(name));
  }
  LayoutConversionType type = cls;
  bool any_dynamic = false;
  // Stays true when no output is named, so an Implicit op is then decided by input 0 alone.
  bool all_4d = true;
  for (TensorIndex o : outputs) {
    const TensorShape& s = tensors.at(o.index()).shape();
    any_dynamic = any_dynamic || s.is_dynamic();
    all_4d = all_4d && !s.is_dynamic() && s.ndim() == 4;
  }
  // Tested first because a dynamic output overrides every class: a Relu with one ends as
  // Terminate, not Transparent.
  if (any_dynamic) {
    type = LayoutConversionType::Terminate;
  } else if (cls == LayoutConversionType::Implicit) {
    // A Conv from [1, 3, 224, 224] to [1, 64, 112, 112] stays Implicit, while one over [1, 3, 224]
    // becomes Terminate. One named output of another rank is enough to lose the class.
    type = input0_4d && all_4d ? LayoutConversionType::Implicit : LayoutConversionType::Terminate;
  }
  // Step 8.
  op::OnnxRuntime option{std::move(inputs), std::move(outputs), model_index, node.op_type, type};
  // Named after its first output that is computed.
  const auto named = std::find_if(node.output.begin(), node.output.end(), [](const std::string& o) { return !o.empty(); });
  std::vector<Operator> result;
  // A GRU with outputs "" and "Y_h" is named "Y_h". If no output has a name, the operator's name
  // is the empty output[0].
  result.emplace_back(named == node.output.end() ? node.output[0] : *named, std::move(option));
  return result;
}

}  // namespace npu_ir
