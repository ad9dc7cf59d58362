// The blocks real models are made of, as small ONNX models: the block suite's test takes each
// through every calibration method and the host run, the benchmark times their host runs beside
// ONNX Runtime's float runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"

namespace npu_eval::block_models {

std::vector<std::uint8_t> one_softmax();
// Conv, Relu, GlobalAveragePool, Flatten, Gemm, Softmax: a classifier of images of one colour
// each (coloured_images).
std::vector<std::uint8_t> classifier();
// Images [1, 3, H, W] of one colour each, drawn per sample, with a little noise.
std::vector<Sample> coloured_images(const FloatModel& model, std::size_t count, std::uint64_t seed);
// A transformer block over `s` tokens.
std::vector<std::uint8_t> attention(std::int64_t s);
std::vector<std::uint8_t> unet_step();
std::vector<std::uint8_t> decoder();
// A ConvTranspose in two groups (input [1, 4, 6, 6], weight [4, 3, 3, 3], stride 2), Relu, Conv.
std::vector<std::uint8_t> grouped_decoder();
// A depthwise ConvTranspose (input [1, 16, 16, 16], group 16, 4 x 4, stride 2, pads 1), Relu, Conv.
std::vector<std::uint8_t> depthwise_decoder();
// A ConvTranspose in four groups (input [1, 16, 16, 16], weight [16, 2, 2, 2], stride 2), Relu, Conv.
std::vector<std::uint8_t> group4_decoder();
std::vector<std::uint8_t> mobilenet_v3();
std::vector<std::uint8_t> gelu_mlp();
std::vector<std::uint8_t> split_slice_concat();
std::vector<std::uint8_t> pad_conv_clip_pool();
// "nearest" or "cubic".
std::vector<std::uint8_t> resize_empty_roi(const char* mode);
// Conv, a linear Resize to [1, 8, 32, 32], Conv.
std::vector<std::uint8_t> resize_linear();
std::vector<std::uint8_t> channel_last();
std::vector<std::uint8_t> keyword_classifier();
// Conv, Clip and Pad whose min, max and pads come from Constant nodes (the pads through a Concat).
std::vector<std::uint8_t> pad_from_constants();
// Conv, Relu, GlobalAveragePool, a Reshape whose target comes from Shape, Gather, Unsqueeze and
// Concat, Gemm.
std::vector<std::uint8_t> reshape_from_shape();
// Conv, a nearest Resize whose sizes come from Shape, Slice, Cast, Mul, Cast and Concat over
// Constants, Conv.
std::vector<std::uint8_t> resize_from_constants();
// The same with the product in Int64 (Shape, Slice, Mul, Concat).
std::vector<std::uint8_t> resize_from_int64_sizes();
// A 3 x 3 Conv and separable 1 x 3 and 3 x 1 convolutions (24 to 48 channels), each followed by
// LeakyRelu and Max with the constant -0.4, a MaxPool between them and a 1 x 1 Conv.
std::vector<std::uint8_t> leaky_relu_max();
// QuantizeLinear, QLinearConv (Uint8), DequantizeLinear, Relu: integer operators between float ones.
std::vector<std::uint8_t> qlinear_conv_relu();
// The same with Int8 weights, zero point 0, one scale per output channel (ONNX Runtime's form)
// or, unless `per_channel`, one scale in all.
std::vector<std::uint8_t> qlinear_conv_s8_weights(bool per_channel = true);
// A 3 x 3 Conv 3 -> 8, QuantizeLinear, a QLinearConv 8 -> 8 of Uint8 weights (zero point 128),
// DequantizeLinear, Relu and a Conv 8 -> 4, at 16 x 16: float convolutions around an integer one.
std::vector<std::uint8_t> qlinear_conv_between_convs();
// Written as ONNX Runtime's quantizer writes QDQ models (Uint8 activations through QuantizeLinear /
// DequantizeLinear pairs, Int8 weights per output channel with the DequantizeLinear's "axis"): a
// decoder whose ConvTranspose weights are quantized on axis 1, and a MobileNetV3 block (Conv,
// HardSwish, residual Add).
std::vector<std::uint8_t> qdq_decoder();
std::vector<std::uint8_t> qdq_mobilenet_block();

// qlinear_conv_s8_weights (an already-integer model: its QLinearConv stays on ONNX Runtime) and a
// Max of the Relu, which ONNX Runtime runs too, at opset 15, importing eight more domains as exporters do, none of them used, one
// ("com.ms.internal.nhwc") at opset 19, newer than ONNX Runtime 1.13 reads.
std::vector<std::uint8_t> unused_opset_imports();
// x [N, 16], MatMul, and a Loop carrying its state through two Sigmoids to the output 'output'
// [N, 1]: shape inference gives a loop-carried output no shape, so only the output's declared
// dims, which name the input's symbol, can tell its shape once --input-shape fixes x at 1x16.
std::vector<std::uint8_t> symbol_output();

// NHWC input [1, 128, 128, 3] transposed to NCHW, a strided 3 x 3 convolution, depthwise separable
// blocks (3 x 3 depthwise, 1 x 1 pointwise) with residual Adds, and two heads (boxes, Sigmoid
// scores).
std::vector<std::uint8_t> face_detector_like();
// An MFCC input [1, 1, 49, 10], a 10 x 4 convolution of stride 2, depthwise separable blocks with
// Relu, an AveragePool over the whole map, Flatten, Gemm and Softmax.
std::vector<std::uint8_t> keyword_spotting_like();

// NHWC input [1, side, side, 3] (256 as a face detector's back end takes it) through a Transpose, a
// 5 x 5 stride-2 stem into 24 channels, and residual blocks of a 3 x 3 depthwise and a 1 x 1
// convolution, Add, Relu: 24 -> 24 at side / 2, then (a stride-2 depthwise and a 1 x 1 into 48)
// 48 -> 48 at side / 4.
std::vector<std::uint8_t> depthwise_residual(std::int64_t side = 256);
// An input [1, 1, 76, 32], a 3 x 3 stem into 24 channels, and spatially separable convolutions
// (1 x 3 then 3 x 1) of 24 to 96 channels with LeakyRelu and 2 x 2 MaxPools between them.
std::vector<std::uint8_t> separable_1xk();
// A small convolutional net as a dynamic quantization exporter writes it: each Conv and the MatMul
// a DynamicQuantizeLinear of its input, ConvInteger or MatMulInteger with constant weights, Cast,
// Mul by the scales' product (and a Reshape and Add of the bias): 3 x 3 convolutions of Uint8
// weights of one scale and 1 x 1 ones of a scale per output channel, 16 to 32 channels from
// [1, 3, 32, 32], Relu, one without bias and of stride 2, GlobalAveragePool, Flatten, a MatMul into
// 10 of Int8 weights of a scale per column, Add.
std::vector<std::uint8_t> dynamic_quantized_convs();
// The same form of a float block (dynamic_quantized_convs' writer): its Convs and MatMuls of
// constant weights so quantized, the rest as it is.
std::vector<std::uint8_t> dynamic_form(std::string_view name);
// An input [1, 4, side, side] (128 by default), a 3 x 3 stride-2 stem into 24 channels,
// inverted-residual blocks (1 x 1 expansions to 144-576 channels, 3 x 3 depthwise, 1 x 1
// projections, residual Adds) at side / 2 and side / 4, a nearest Resize back to side / 2
// concatenated with the first block's features, 3 x 3 convolutions of 128 and 64 channels there
// and a Sigmoid head [1, 4, side / 2, side / 2].
std::vector<std::uint8_t> inverted_residual_backbone(std::int64_t side = 128);
// An STFT front end: a signal x [1, 1, 1, 1152] in five frames of 512 samples at a hop of 160,
// a 1 x 512 Conv into 257 bins and Relu, a 1 x 1 Conv into 40 bands and Relu: y [1, 40, 1, 5].
std::vector<std::uint8_t> stft_front_end();
// A line detector's dilated context block: an input [1, 8, side, side] (128 as the detector takes
// it), a 3 x 3 Conv into 64 channels and Relu, a 3 x 3 Conv 64 -> 64 at dilation 2 (pads 2) and
// Relu, a 1 x 1 Conv into 8 and a Sigmoid: y [1, 8, side, side].
std::vector<std::uint8_t> dilated_block(std::int64_t side = 128);
// A BERT encoder of `layers` layers over `seq` tokens of width `d` in `heads` heads, as exporters
// write it (opset 17): Gather embeddings of a vocabulary of `vocab`, a Range of positions, the
// mask added as (1 - mask) * -10000, heads by Reshape and Transpose from Shape, Gather and Concat,
// LayerNormalization, an Erf GELU, a Gemm pooler: last_hidden_state [1, seq, d], pooler_output
// [1, d].
std::vector<std::uint8_t> bert_encoder(std::int64_t seq, std::int64_t d, std::int64_t heads, std::int64_t layers,
                                       std::int64_t vocab);
// Samples of a model of token inputs (input_ids, attention_mask, token_type_ids).
std::vector<Sample> token_samples(const FloatModel& model, std::size_t count, std::uint64_t seed);
// The QDQ form of a float block (qdq_decoder's writer) with the ranges the MIN_MAX_ASYM
// calibration gives on its calibration samples.
std::vector<std::uint8_t> qdq_form(std::string_view name);
// Models of large inputs, 1x3x1024x1024 as segmentation, matting and super-resolution take, for
// the memory benchmark (scripts/memory-bench.sh): a host run of them takes seconds and a calibration
// gigabytes, so they are in large_entries(), which no test and no digest runs.
// Twenty 3 x 3 convolutions of 16 channels (pad 1), each with Relu: output [1, 16, 1024, 1024].
std::vector<std::uint8_t> conv_chain_1024();
// A U-Net of three levels (16, 32, 64 channels) of two 3 x 3 Conv + Relu each, MaxPool down, a
// ConvTranspose and a nearest Resize up, Concat with the skips, a 1 x 1 Conv and Sigmoid: output
// [1, 1, 1024, 1024].
std::vector<std::uint8_t> unet_1024();
// (And "conv_chain_1024_dynamic", the chain in dynamic_form: a large dynamically quantized model.)
// Models of hundreds of operators and many tensors, for the same benchmark (in text_entries()):
// a text recognizer of an input [1, 3, 48, 320], a mobile backbone (a stem and 38 inverted-residual
// blocks of 24 to 128 channels, HardSwish) pooled to [1, 128, 1, 40], a sequence head of two gated
// MatMul layers and a MatMul into 6625 classes with Softmax: output [1, 40, 6625]; and a text
// detector of an input [1, 3, 640, 640], a backbone of four stages (24 to 160 channels down to
// 20 x 20), a feature pyramid of nearest upsampling, sums and a Concat at 160 x 160, and a head of
// a Conv and two ConvTransposes into a Sigmoid map [1, 1, 640, 640].
std::vector<std::uint8_t> text_recognizer();
std::vector<std::uint8_t> text_detector();

// Every block by name, with the samples it is fed, how many calibrate it and the input shapes it
// is given (--input-shape).
struct Entry {
  const char* name;
  std::vector<std::uint8_t> (*build)();
  std::vector<Sample> (*samples)(const FloatModel&, std::size_t, std::uint64_t) = generate_samples;
  std::size_t calibration = 8;
  InputShapes shapes = {};
  // ONNX Runtime's QDQ model of the block, when the suite has one (for a QDQ block, itself).
  std::vector<std::uint8_t> (*qdq)() = nullptr;
  // Its form reaches the NPU only folded (and simplified), as the tools take it by default: the
  // host-run digests take it so (the benchmarks fold every block unless told not to).
  bool fold = false;
  // The same block at a smaller input, for the tests that run every block tens of times at every
  // vector level (the host-run guard): the same operators and routes at a fraction of the work.
  std::vector<std::uint8_t> (*small)() = nullptr;
  // load_model of the block with its input shapes (its constant subgraphs folded with `fold`).
  FloatModel load(bool fold = false) const { return load_model(build(), shapes, fold); }
  // load_model of `small` where the block has one, else load().
  FloatModel load_small() const { return small ? load_model(small(), shapes, false) : load(); }
};
const std::vector<Entry>& entries();
// The large models above, as entries.
const std::vector<Entry>& large_entries();
// The text recognizer and detector, as entries: which no test and no digest runs either.
const std::vector<Entry>& text_entries();
// The entry of that name in any list; npu::Panic when there is none.
const Entry& entry(std::string_view name);

}  // namespace npu_eval::block_models
