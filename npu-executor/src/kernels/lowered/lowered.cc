// The partition-parallel window engine and the calculations of the lowered window operators,
// instantiated for float, bf16, int8 and uint8.
#include "npu_executor_common/kernels/lowered.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "npu_alu/alu.h"
#include "npu_alu/shape.h"
#include "npu_alu/tensor.h"
#include "../convolution/conv_common.h"
#include "../convolution/conv_engines.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir_common/shape_error.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"

namespace npu_executor_common::kernels {

namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisSet;
using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::HeightWidth;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::ShapeError;
using npu_ir_common::Tensor;
using npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;

// The log target of the quantized convolutions' traces.
constexpr std::string_view kConvolutionTarget = "npu_alu::quantization::convolution";


std::string shape_text(const NdShape& s) { return npu_utils::nd_list_text(s); }

// Also raised by reshape_contiguous for a view that is not contiguous, so the two shapes in the
// message can have equal element counts.
[[noreturn]] void shape_mismatch(const NdShape& from, const NdShape& to) {
  throw ShapeError("ShapeError/IncompatibleShape: cannot reshape " + shape_text(from) + " into " + shape_text(to));
}

// The row-major volume of a shape, checked.
u64 volume(const NdShape& s) {
  // Starting at 1 gives an empty shape the volume of a single element; a zero extent anywhere
  // makes the result 0.
  u64 v = 1;
  for (u64 d : s) v = fail_checked::mul<u64>(v, d);
  return v;
}

// A contiguous view reinterpreted with another shape of the same element count.
template <class T>
NdView<const T> reshape_contiguous(const NdView<const T>& v, const NdShape& shape) {
  // The new view is built from the data pointer and the shape alone, so gaps or reordered strides
  // in the source would be lost. Hence the layout test beside the count. Nothing is copied: the
  // result looks at the same memory and must not outlive it.
  if (v.size() != volume(shape) || !v.is_standard_layout()) shape_mismatch(v.shape(), shape);
  return NdView<const T>(v.data(), shape);
}

// Byte codes stored width-innermost ([Height][Width][ChannelOuter][Channel] viewed with unit
// Width stride, the lowered activations' own order) into rows of [columns][channels] at column
// `left`: blocks of 8 columns by 8 channels transposed in registers (SSE2, every x86-64 has it),
// where one strided read per code had made the partitions' preparation a tenth of the lowered
// convolution.
template <class T>
void transpose_byte_columns(const HeightPartitionContext<T>& c, const NdView<const T>& ordered, std::uint8_t* out,
                            u64 columns, u64 channels) {
  const NdShape& o = ordered.shape();
  // The stride of axis 1 (Width) is not read: the caller comes here only when it is 1, and x is
  // then added straight to a row pointer. T is one byte wide, so element strides serve as byte
  // offsets.
  const std::int64_t s0 = ordered.strides()[0], s2 = ordered.strides()[2], s3 = ordered.strides()[3];
  const auto* src = reinterpret_cast<const std::uint8_t*>(ordered.data());
  const u64 left = c.horizontal_padding.first;
  for (u64 y = 0; y < o[0]; ++y)
    for (u64 k = 0; k < o[2]; ++k) {
      // First code of row y in outer channel block k. From here channel j of column x lies at j *
      // s3 + x.
      const std::uint8_t* plane = src + static_cast<std::int64_t>(y) * s0 + static_cast<std::int64_t>(k) * s2;
      // Where channel 0 of block k goes in the first real column of row y. With 10 columns, 16
      // channels, left = 1 and o[3] = 8, y = 1 and k = 1 give 160 + 16 + 8 = 184.
      std::uint8_t* base = out + y * columns * channels + left * channels + k * o[3];
      u64 j0 = 0;
#if defined(__x86_64__)
      // With 20 channels and 13 columns the register blocks cover channels 0 to 15 of columns 0 to
      // 7, the loop after them does columns 8 to 12 of those channels, and the last loop does
      // channels 16 to 19 of all 13 columns.
      for (; j0 + 8 <= o[3]; j0 += 8) {
        u64 x0 = 0;
        for (; x0 + 8 <= o[1]; x0 += 8) {
          __m128i r[8];
          // Register j receives eight consecutive columns of channel j0 + j. The load reads
          // exactly 8 bytes, and x0 + 8 <= o[1] keeps it inside the row.
          for (u64 j = 0; j < 8; ++j)
            r[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + static_cast<std::int64_t>(j0 + j) * s3 + x0));
          // Interleaving bytes puts two channels of the same column side by side: t0 holds
          // channels 0 and 1 of columns 0 to 7, t1 channels 2 and 3, and so on.
          const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
          const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
          // Interleaving 16-bit pairs joins four channels per column: u0 has channels 0 to 3 of
          // columns 0 to 3, u1 the same channels of columns 4 to 7; u2 and u3 hold channels 4 to 7
          // likewise.
          const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
          const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
          // Two columns of eight channels each.
          const __m128i pairs[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                                    _mm_unpackhi_epi32(u1, u3)};
          // pairs[p] holds column x0 + 2p in its low half and column x0 + 2p + 1 in its high half.
          // Output columns are `channels` bytes apart, so each half is stored on its own, and an
          // 8-byte store touches only channels j0 to j0 + 7 of its column.
          for (u64 p = 0; p < 4; ++p) {
            std::uint8_t* d = base + (x0 + 2 * p) * channels + j0;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), pairs[p]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + channels), _mm_unpackhi_epi64(pairs[p], pairs[p]));
          }
        }
        for (; x0 < o[1]; ++x0)
          for (u64 j = j0; j < j0 + 8; ++j) base[x0 * channels + j] = plane[static_cast<std::int64_t>(j) * s3 + x0];
      }
#endif
      // Takes the channels left over after the blocks of eight. Without SSE2 j0 is still 0 here,
      // and this loop does the whole transpose.
      for (; j0 < o[3]; ++j0)
        for (u64 x = 0; x < o[1]; ++x) base[x * channels + j0] = plane[static_cast<std::int64_t>(j0) * s3 + x];
    }
}

// Turns the stored data of one height partition into a dense [height, padded width, channels]
// array and hands it to the operation. The reordering is done on views first, so the data is
// copied once on the usual path, together with the padding. The result goes to `slot`, which
// belongs to this partition alone; that is what lets partitions run in parallel.
template <class T>
void process_height_partition(const HeightPartitionContext<T>& c, u64 b, u64 p, const NdView<const T>& data,
                              NdArray<T>& slot, const PartitionOperation<T>& operation) {
  const LoweredActivationShape& shape = c.shape;
  // Group partitions and inner partitions are folded into one leading axis, which is treated as
  // ChannelOuter from here on.
  const u64 gi = fail_checked::mul<u64>(shape.group_partitions(), shape.inner_partitions());
  const NdView<const T> d =
      reshape_contiguous(data, NdShape{gi, c.aligned_slice_sizes[0], c.aligned_slice_sizes[1], c.aligned_slice_sizes[2]});
  // The alignment padding of the innermost in-slice axis never reaches the operation.
  const NdView<const T> real = d.slice_axis(3, npu_utils::SliceRange{0, static_cast<std::int64_t>(c.last_dim), 1});
  // Names the axes of `real` in stored order: the folded partition axis first, then the slice's
  // own axes. The insertion order has to follow the data, because the permutation is derived from
  // it. A slice stored as Height, Channel, Width gives [ChannelOuter, Height, Channel, Width], and
  // its Width ends up as axis 1 with stride 1.
  AxisSet labelled{Axis::ChannelOuter};
  for (Axis a : shape.slice_shape().axes()) labelled.insert(a);
  const std::vector<u64> order =
      AxisSet::permutation_between(labelled, AxisSet{Axis::Height, Axis::Width, Axis::ChannelOuter, Axis::Channel});
  const std::vector<std::size_t> perm(order.begin(), order.end());
  const NdView<const T> ordered = real.permuted(perm);  // [Height, Width, ChannelOuter, Channel]
  const u64 channels = fail_checked::mul<u64>(shape.group_partitions(), shape.channel());
  const NdShape hwc{shape.inner_height(), shape.width(), channels};
  // Compares element counts only, after the alignment padding has been cut off. Equal counts with
  // different extents pass this test and are sorted out by the branch below.
  if (volume(hwc) != ordered.size()) shape_mismatch(NdShape{ordered.size()}, hwc);
  // Numbers the partitions across the whole batch: with 4 outer partitions, partition 3 of image 2
  // is slice 2 * 4 + 3 = 11. The stacked convolution uses the same number as the position in its
  // buffer, so the formula must stay as it is.
  const u64 slice_index = fail_checked::add<u64>(fail_checked::mul<u64>(b, c.outer_partitions), p);
  const NdShape& o = ordered.shape();
  NdArray<T> padded;
  // The direct copy needs the extents to match axis by axis, with ChannelOuter and Channel merging
  // into one channel axis: [4, 10, 2, 8] fits [4, 10, 16].
  if (o[0] == hwc[0] && o[1] == hwc[1] && o[2] * o[3] == hwc[2]) {
    // The row-major copy and the column padding in one pass: pad columns hold the pad value,
    // the rest is the reordered data, strided loops instead of index vectors.
    const u64 left = c.horizontal_padding.first;
    const u64 columns = fail_checked::add<u64>(fail_checked::add<u64>(hwc[1], left), c.horizontal_padding.second);
    const NdShape out_shape{hwc[0], columns, hwc[2]};
    // Filling the whole buffer with the pad value first means the copy loops need to write just
    // the real columns, starting at column `left`.
    std::vector<T> v(volume(out_shape), c.pad_value);
    const std::int64_t s0 = ordered.strides()[0], s1 = ordered.strides()[1], s2 = ordered.strides()[2],
                       s3 = ordered.strides()[3];
    const T* src = ordered.data();
    if constexpr (sizeof(T) == 1) {
      // Width is innermost and channels are not contiguous: the one case where the general loop
      // would read code by code. When s3 is 1 the general loop already copies whole channel runs.
      if (s1 == 1 && s3 != 1) {
        transpose_byte_columns(c, ordered, reinterpret_cast<std::uint8_t*>(v.data()), columns, hwc[2]);
        padded = NdArray<T>::from_vec(out_shape, std::move(v));
        // This branch returns early, so it has to run the operation itself; the call at the end of
        // the function is not reached.
        slot = operation(slice_index, std::move(padded));
        return;
      }
    }
    for (u64 y = 0; y < o[0]; ++y)
      for (u64 x = 0; x < o[1]; ++x) {
        // Channel 0 of real column x in row y. dst then runs on through the blocks of ChannelOuter
        // without being reset, which lays them end to end in the channel axis, while `at` jumps by
        // s2 from block to block.
        T* dst = v.data() + (y * columns + left + x) * hwc[2];
        const T* at = src + static_cast<std::int64_t>(y) * s0 + static_cast<std::int64_t>(x) * s1;
        for (u64 k = 0; k < o[2]; ++k, at += s2) {
          if (s3 == 1) {
            std::copy(at, at + o[3], dst);
            dst += o[3];
          } else {
            for (u64 j = 0; j < o[3]; ++j) *dst++ = at[static_cast<std::int64_t>(j) * s3];
          }
        }
      }
    padded = NdArray<T>::from_vec(out_shape, std::move(v));
  } else {
    // Slower road for extents that differ from [height, width, channels]: the elements are
    // collected in the view's logical order, taken as that shape, and then padded along axis 1,
    // the width.
    const NdArray<T> partition = NdArray<T>::from_vec(hwc, ordered.to_vec());
    padded = npu_alu::pad_axis<T>(partition.view(), 1, c.horizontal_padding.first, c.horizontal_padding.second,
                                  c.pad_value);
  }
  slot = operation(slice_index, std::move(padded));
}

// Cuts one image into its outer partitions. `row` must already have outer_partitions entries,
// since the tasks write into it by index and none of them resizes it.
template <class T>
void process_batch(const HeightPartitionContext<T>& c, u64 b, const NdView<const T>& image,
                   std::vector<NdArray<T>>& row, const PartitionOperation<T>& operation) {
  const u64 gi = fail_checked::mul<u64>(c.shape.group_partitions(), c.shape.inner_partitions());
  const NdShape five{c.outer_partitions, gi, c.aligned_slice_sizes[0], c.aligned_slice_sizes[1], c.aligned_slice_sizes[2]};
  const NdView<const T> parts = reshape_contiguous(image, five);
  // Distance between two partitions in the dense image. For five = {4, 2, 3, 8, 10} it is 2 * 3 *
  // 8 * 10 = 480, so partition 3 starts at element 1440.
  const u64 part_volume = volume(NdShape(five.begin() + 1, five.end()));
  const NdShape four(five.begin() + 1, five.end());
  npu_utils::parallel::run_each(c.outer_partitions, [&](std::size_t p) {
    process_height_partition(c, b, p, NdView<const T>(parts.data() + p * part_volume, four), row[p], operation);
  });
}

// The tensor's elements as an owned row-major array of its logical sizes (bf16 through the
// buffer: typed access does not take it yet).
template <class T>
NdArray<T> tensor_array(const Tensor& t) {
  if constexpr (std::is_same_v<T, npu_alu::bf16>) {
    const auto [layout, offset] = t.shape().stride_shape();
    return t.buffer().view<T>(layout, offset).to_owned();
  } else {
    return t.to_array<T>();
  }
}

// The stored data of a lowered activation: dense over its aligned sizes. npu::Error "Invalid type
// reference of .." for a tensor whose element type T does not view.
template <class T>
NdView<const T> lowered_data(const Tensor& t, const LoweredActivationShape& shape) {
  using Traits = npu_ir_common::ElementTraits<T>;
  // Tested before the buffer is viewed as T, so a wrong element type ends in this message and not
  // in a view of the wrong type.
  if (!Traits::accepts(t.element_type().kind()))
    throw npu::Error(npu_ir_common::invalid_type_reference(Traits::name, t.element_type()));
  // Local type with just the dims and strides the buffer's view takes; the strides stay empty for
  // a dense layout. The aligned sizes keep the alignment padding in the view, and
  // process_height_partition trims it later.
  struct Dense {
    std::vector<u64> dims;
    std::vector<u64> strides;
  } layout{shape.aligned_sizes(), {}};
  return t.buffer().view<T>(layout, 0);
}

// For the integer types this is code 0, which means real zero only when the zero point is 0. The
// integer max pool therefore overwrites it with the input's zero point, and the quantized
// convolutions take their pad value from the zero point directly.
template <class T>
T real_zero() {
  if constexpr (std::is_same_v<T, npu_alu::bf16>) {
    return npu_alu::bf16{0};
  } else {
    return T{};
  }
}

// The first image of a one-image result, without its image axis.
template <class T>
NdArray<T> drop_image_axis(NdArray<T>&& a) {
  // The first extent must be 1: the elements are passed on whole, so an array with two images
  // would hold twice what the remaining shape describes.
  NdShape shape(a.shape().begin() + 1, a.shape().end());
  return NdArray<T>::from_vec(std::move(shape), npu_utils::array_into_vec(std::move(a)));
}

}  // namespace

// Gathers what the partition steps need from the shape, so that it is worked out and checked once,
// before any task starts.
template <class T>
HeightPartitionContext<T> HeightPartitionContext<T>::of(const LoweredActivationShape& shape,
                                                        std::pair<u64, u64> horizontal_padding, T pad_value) {
  HeightPartitionContext c;
  c.aligned_slice_sizes = shape.aligned_slice_sizes();
  // process_height_partition and process_batch index the slice sizes at 0, 1 and 2 without a test
  // of their own; this check is what makes that valid.
  if (c.aligned_slice_sizes.size() != 3)
    throw npu::Error("lowered activation(" + shape.to_string() + ") should have three in-slice axes, but has " +
                     std::to_string(c.aligned_slice_sizes.size()));
  c.shape = shape;
  // The innermost in-slice size without alignment padding, while aligned_slice_sizes[2] includes
  // it. With 30 real entries stored in 32, the last two of each run are dropped before the
  // operation sees them.
  c.last_dim = shape.last_dim();
  c.outer_partitions = shape.outer_partitions();
  c.horizontal_padding = horizontal_padding;
  c.pad_value = pad_value;
  return c;
}

// Runs the operation once for each image and outer partition, with images and partitions both
// spread over the pool. Results land in grid[b][p], so their order does not depend on which task
// ends first. The operation is shared between the tasks and must cope with being called from
// several at once.
template <class T>
void for_each_height_partition(const HeightPartitionContext<T>& context, const NdView<const T>& input,
                               PartitionResults<T>& grid, const PartitionOperation<T>& operation) {
  // Images are located by pointer arithmetic, b * image_volume, which is only right for dense
  // row-major data. A view without axes has no batch size to read either.
  if (input.ndim() == 0 || !input.is_standard_layout())
    throw ShapeError("ShapeError/IncompatibleLayout: the lowered data should be row-major and contiguous");
  const u64 batch = input.shape()[0];
  grid.resize(batch);
  // The grid gets its full size before the parallel part starts: the tasks hold references to its
  // rows and slots, and a later resize could move them.
  for (auto& row : grid) row.resize(context.outer_partitions);
  const NdShape image_shape(input.shape().begin() + 1, input.shape().end());
  const u64 image_volume = volume(image_shape);
  npu_utils::parallel::run_each(batch, [&](std::size_t b) {
    process_batch(context, b, NdView<const T>(input.data() + b * image_volume, image_shape), grid[b], operation);
  });
}

namespace {

// The output's [images, rows, width, channels] data laid into its lowered layout, once it is
// known to fill that layout exactly (lowering alone would pad a shorter result); height first.
template <class T>
Buffer lay_out(NdArray<T>&& nhwc, const NdShape& sizes, const ElementType& output_type,
               const LoweredActivationShape& output_layout) {
  // Stops with both numbers in the message. Three partitions of 5 rows against an output height of
  // 16, for example, end here with 15 and 16.
  const auto must_equal = [](const char* what, u64 found, u64 expected) {
    if (found != expected)
      throw npu::Error("the assembled partitions' " + std::string(what) + "(" + std::to_string(found) +
                       ") is not equal to the output's " + what + "(" + std::to_string(expected) + ")");
  };
  must_equal("height", sizes[1], output_layout.height());
  must_equal("channels", sizes[3], output_layout.channel());
  const LabeledShape labeled = LabeledShape::try_from_size_slice(sizes);
  // The array is moved into the tensor's buffer as plain [N, H, W, C] data; lower() then
  // rearranges it into the output layout, and the buffer must be taken after that step.
  Tensor t = Tensor::create(npu_ir_common::TensorShape(labeled), output_type, Buffer::from_array(std::move(nhwc)));
  t.lower(output_layout);
  return t.buffer();
}

}  // namespace

// Joins the pieces of each image, then the images, into one dense array and lowers it. The grid is
// consumed: its arrays are moved out row by row.
template <class T>
Buffer assemble_partition_results(PartitionResults<T>&& grid, const ElementType& output_type,
                                  const LoweredActivationShape& output_layout) {
  // Without images there is no first image to take the sizes from, and image_shape would be
  // indexed while empty.
  if (grid.empty()) return Buffer();
  const u64 images = grid.size();
  std::vector<T> all;
  NdShape image_shape;
  for (auto& pieces : grid) {
    // The joined image has four axes, with the image axis in front; the sizes below are read from
    // its axes 1 to 3. The first image sets the shape that the others must match.
    NdArray<T> image = join_batch_pieces(std::move(pieces));
    if (image_shape.empty()) image_shape = image.shape();
    if (image.shape() != image_shape)
      throw ShapeError("ShapeError/IncompatibleShape: cannot join " + shape_text(image.shape()) + " to " +
                       shape_text(image_shape) + " along images");
    // The first image's storage is reused and grown once to its final size: 3 images of 100
    // elements reserve 300, so the later inserts do not reallocate. Images without elements take
    // this branch each time, which changes nothing.
    if (all.empty()) {
      all = npu_utils::array_into_vec(std::move(image));
      all.reserve(all.size() * images);
    } else {
      const std::vector<T> v = npu_utils::array_into_vec(std::move(image));
      all.insert(all.end(), v.begin(), v.end());
    }
  }
  grid.clear();
  const NdShape sizes{images, image_shape[1], image_shape[2], image_shape[3]};
  return lay_out(NdArray<T>::from_vec(sizes, std::move(all)), sizes, output_type, output_layout);
}

// The general road from a lowered input to a lowered output: prepare the partitions, run the
// operation on each, join the results. The operation gets the slice index and an owned, padded
// [height, width, channels] array, and must return a piece that join_batch_pieces can put together
// with its neighbours.
template <class T>
Buffer calculate_per_height_partition(const Tensor& input, const LoweredActivationShape& output_layout,
                                      const ElementType& output_type, std::pair<u64, u64> horizontal_padding,
                                      T pad_value, const PartitionOperation<T>& operation) {
  if (!input.shape().is_lowered_activation())
    throw npu::Error("tensor(" + npu_utils::display_string(input) + ") should be a lowered activation.");
  const LoweredActivationShape& shape = input.shape().as_lowered_activation();
  const auto context = HeightPartitionContext<T>::of(shape, horizontal_padding, pad_value);
  // The empty arrays are placeholders; each is replaced by its partition's result before the grid
  // is assembled.
  PartitionResults<T> grid(shape.batch(), std::vector<NdArray<T>>(context.outer_partitions, NdArray<T>(NdShape{0, 0, 0}, T{})));
  for_each_height_partition(context, lowered_data<T>(input, shape), grid, operation);
  return assemble_partition_results(std::move(grid), output_type, output_layout);
}

// Builds the per-partition convolution for quantized codes. It is used for depthwise convolutions
// and whenever quantized_conv_per_height_partition does not stack the partitions.
template <class T>
PartitionOperation<T> quantized_conv_partition(npu_alu::ConvRequantParams params, NdArray<T> filter,
                                               NdArray<std::int32_t> bias, HeightWidth stride, u64 dilation_h,
                                               u64 dilation_w, u64 groups, bool depthwise) {
  // The parameters, filter and bias are moved into the closure, so it stays valid after this
  // function has returned. Concurrent calls share them and only read them.
  return [params = std::move(params), filter = std::move(filter), bias = std::move(bias), stride, dilation_h, dilation_w,
          groups, depthwise](u64 slice_index, NdArray<T>&& padded) {
    // A copy per call, because the slice index differs between partitions while the captured
    // parameters are shared.
    const npu_alu::ConvRequantParams own = params.with_slice_index(slice_index);
    // The depthwise kernel has its own filter layout, [KH, KW, C], and `groups` is not used on
    // this road.
    if (depthwise)
      return npu_alu::depthwise_conv2d_quantized_slice<T>(own, padded.view(), filter.view(), bias.view(), stride.height,
                                                          stride.width, dilation_h, dilation_w, 1);
    // The dot-product engine gives the checked convolution's result wherever it runs (it falls
    // back to it when no-overflow is not proven); it writes no traces, so a traced run takes the
    // checked convolution itself.
    if (!npu_utils::log::enabled(npu_utils::log::Level::Debug, kConvolutionTarget)) {
      // Views the partition as a batch of one image without copying. The view depends on `padded`,
      // which lives until this call returns.
      const NdShape& s = padded.shape();
      const NdView<const T> image(std::as_const(padded).view().data(), NdShape{1, s[0], s[1], s[2]});
      return drop_image_axis(detail::quantized_conv2d<T>(own, image, filter.view(), bias.view(), stride.height,
                                                         stride.width, dilation_h, dilation_w, groups));
    }
    return npu_alu::quantized_grouped_conv2d_slice<T>(own, padded.view(), filter.view(), bias.view(), stride.height,
                                                      stride.width, dilation_h, dilation_w, groups);
  };
}

namespace {

// The largest |code - zero point| of T.
// Whether the dot-product engine takes padded partitions of rows x columns x channels: plain
// sizes and no i32 sum that can overflow whatever the codes. The engine's own choice, mirrored
// only to pick the road (the engine decides again, and both roads give the same bytes).
template <class T>
bool engine_takes(const npu_alu::ConvRequantParams& params, const NdView<const T>& filter,
                  const NdView<const std::int32_t>& bias, const NdShape& padded, HeightWidth stride, u64 dh, u64 dw,
                  u64 groups) {
  // The ranks come first because the shapes are indexed right below. Zero groups would divide by
  // zero in co % groups, and zero strides would do the same later in the output size.
  if (filter.ndim() != 4 || bias.ndim() != 1 || groups == 0 || stride.height == 0 || stride.width == 0 || dh == 0 ||
      dw == 0)
    return false;
  const u64 co = filter.shape()[0], kh = filter.shape()[1], kw = filter.shape()[2], cg = filter.shape()[3];
  // kh and kw must be at least 1 before kh - 1 and kw - 1 are formed, since unsigned subtraction
  // would wrap. The bias needs an entry for each output channel, as the loop below reads
  // bias.at({c}).
  if (kh == 0 || kw == 0 || co == 0 || co % groups != 0 || bias.shape()[0] < co) return false;
  // An overflowing product gives an empty optional and so a refusal, not an error: the caller then
  // takes the other road.
  const auto product = [](u64 a, u64 b) { return npu_utils::try_mul<u64>(a, b); };
  // depth is the number of input channels the filter expects over all groups and must equal the
  // partition's. taps * kw is the number of products in one output sum, for example 3 * 3 * 16 =
  // 144.
  const auto depth = product(cg, groups), taps = product(kh, cg);
  const auto dkh = product(kh - 1, dh), dkw = product(kw - 1, dw);
  // The dilated kernel has to fit the padded partition. With kh = 3 and dh = 2 it spans 5 rows:
  // *dkh is 4, so 4 rows are refused and 5 accepted. The caller's output size formula relies on
  // this, as its subtraction would wrap otherwise.
  if (!depth || *depth != padded[2] || !taps || !product(*taps, kw) || !dkh || !dkw || *dkh >= padded[0] ||
      *dkw >= padded[1])
    return false;
  const std::vector<std::int32_t>& zw = params.weight_zero_points;
  // One multiplier per output channel means per-channel parameters; any other count means that
  // entry 0 serves all channels. The next test makes sure the zero points and shifts are long
  // enough for whichever indexing applies.
  const bool per_channel = params.multipliers.size() == co;
  if (zw.empty() || (per_channel && (zw.size() < co || params.left_shifts.size() < co)) ||
      (!per_channel && (params.multipliers.empty() || params.left_shifts.empty())))
    return false;
  const u64 max_x = detail::code_distance<T>(params.input_zero_point);
  for (u64 c = 0; c < co; ++c) {
    // Each output channel is judged with its own zero point and bias, and one unfit channel turns
    // the whole convolution away.
    const std::int32_t z = zw[per_channel ? c : 0];
    // Keeps the zero point within -16384 to 16383, half the range of a 16-bit integer.
    if (z < std::numeric_limits<std::int16_t>::min() / 2 || z > std::numeric_limits<std::int16_t>::max() / 2) return false;
    // Worst case of one sum: every product at its largest, plus the bias. With 144 taps and
    // distances of 255 on both sides the products reach 144 * 255 * 255 = 9363600. The bias is
    // widened to 64 bits before abs, because the lowest 32-bit value has no positive counterpart
    // in 32 bits.
    if (!npu_alu::sums_fit_i32(*taps * kw, max_x, detail::code_distance<T>(z), std::abs(std::int64_t{bias.at({c})})))
      return false;
  }
  return true;
}

}  // namespace

// Quantized convolution of a whole lowered input. When the dot-product engine can take the
// partitions, they are stacked into one batch and convolved in a few large calls; otherwise the
// call falls back to one operation per partition. Which road is taken is settled before the filter
// and bias are moved anywhere.
template <class T>
Buffer quantized_conv_per_height_partition(const Tensor& input, const LoweredActivationShape& output_layout,
                                           const ElementType& output_type, std::pair<u64, u64> horizontal_padding,
                                           T pad_value, npu_alu::ConvRequantParams params, NdArray<T> filter,
                                           NdArray<std::int32_t> bias, HeightWidth stride, u64 dilation_h,
                                           u64 dilation_w, u64 groups) {
  if (!input.shape().is_lowered_activation())
    throw npu::Error("tensor(" + npu_utils::display_string(input) + ") should be a lowered activation.");
  const LoweredActivationShape& shape = input.shape().as_lowered_activation();
  const auto context = HeightPartitionContext<T>::of(shape, horizontal_padding, pad_value);
  // These sizes only help to choose the road, so an overflow empties the optional and rules out
  // stacking; it does not fail here. The general road computes its sizes again with checked
  // arithmetic.
  const std::optional<u64> channels = npu_utils::try_mul<u64>(shape.group_partitions(), shape.channel());
  std::optional<u64> columns = npu_utils::try_add<u64>(shape.width(), horizontal_padding.first);
  if (columns) columns = npu_utils::try_add<u64>(*columns, horizontal_padding.second);
  // An overflowing count becomes 0, the same as an empty batch, and both are left to the general
  // road.
  const u64 partitions = npu_utils::try_mul<u64>(shape.batch(), context.outer_partitions).value_or(0);
  // The order of the terms matters: *channels and *columns are read only after both are known to
  // hold a value. A traced run is not stacked, because the engine writes no traces.
  const bool stacked = partitions > 0 && channels && columns &&
                       !npu_utils::log::enabled(npu_utils::log::Level::Debug, kConvolutionTarget) &&
                       engine_takes<T>(params, std::as_const(filter).view(), std::as_const(bias).view(),
                                       NdShape{shape.inner_height(), *columns, *channels}, stride, dilation_h,
                                       dilation_w, groups);
  if (!stacked)
    return calculate_per_height_partition<T>(input, output_layout, output_type, horizontal_padding, pad_value,
                                             quantized_conv_partition<T>(std::move(params), std::move(filter),
                                                                         std::move(bias), stride, dilation_h,
                                                                         dilation_w, groups, false));
  // Every partition prepared on the pool and stored as image b · outer_partitions + p (its slice
  // index) of one batch, then the batch convolved by one engine call per worker, each on a run of
  // consecutive images: the filter is packed once per worker, in parallel, and each call's pool
  // loop shares out its rows. The joined result is the output's [N, rows, W, C] data.
  const NdShape block{shape.inner_height(), *columns, *channels};
  const u64 block_volume = volume(block);
  // Not zero-filled: every element is written by its partition before the engine reads it.
  const std::unique_ptr<T[]> all(new T[fail_checked::mul<u64>(partitions, block_volume)]);
  // for_each_height_partition needs a grid for its results, but here the prepared partitions go to
  // `all` and each slot just receives an empty array.
  PartitionResults<T> grid(shape.batch(), std::vector<NdArray<T>>(context.outer_partitions, NdArray<T>(NdShape{0, 0, 0}, T{})));
  for_each_height_partition<T>(context, lowered_data<T>(input, shape), grid, [&](u64 slice, NdArray<T>&& padded) {
    // The copy below takes block_volume elements whatever the array holds, so a partition of
    // another shape must stop here.
    if (padded.shape() != block) throw npu::Panic("assertion failed: every partition has the prepared shape");
    const T* from = std::as_const(padded).view().data();
    // Each slice index has its own block in the buffer, so the tasks never write to the same
    // place. With 2 images of 3 partitions, partition 2 of image 1 is block 5.
    std::copy(from, from + block_volume, all.get() + slice * block_volume);
    return NdArray<T>(NdShape{0, 0, 0}, T{});
  });
  // engine_takes has checked these sizes.
  const u64 oh = (block[0] - (filter.shape()[1] - 1) * dilation_h - 1) / stride.height + 1;
  // 12 columns, a kernel of 3 with dilation 2 and a stride of 2 give (12 - 4 - 1) / 2 + 1 = 4
  // positions, starting at columns 0, 2, 4 and 6.
  const u64 ow = (block[1] - (filter.shape()[2] - 1) * dilation_w - 1) / stride.width + 1;
  const NdShape piece{oh, ow, filter.shape()[0]};
  const u64 piece_volume = volume(piece);
  // Not more runs than partitions, so that no worker is given an empty range.
  const u64 runs = std::min<u64>(partitions, npu_utils::parallel::worker_count());
  // Convolves the images first to last - 1 as one batch. The views of filter and bias are shared
  // by the runs and only read.
  const auto convolve = [&](u64 first, u64 last) {
    const NdView<const T> images(all.get() + first * block_volume, NdShape{last - first, block[0], block[1], block[2]});
    NdArray<T> part = detail::quantized_conv2d<T>(params, images, std::as_const(filter).view(),
                                                  std::as_const(bias).view(), stride.height, stride.width, dilation_h,
                                                  dilation_w, groups);
    // The pieces are copied to offsets computed from oh and ow; a different shape would land in a
    // neighbour's part of the output.
    if (part.shape() != NdShape{last - first, oh, ow, piece[2]})
      throw npu::Panic("assertion failed: the engine's output has the proven shape");
    return part;
  };
  NdArray<T> out;
  // A single run already yields the complete output, so its array is taken over without the extra
  // buffer and copy.
  if (runs == 1) {
    out = convolve(0, partitions);
  } else {
    out = NdArray<T>(NdShape{partitions, oh, ow, piece[2]}, T{});
    T* out_data = out.view().data();
    npu_utils::parallel::run_each(runs, [&](std::size_t k) {
      // Splits the images into runs whose lengths differ by at most one: 10 partitions over 4 runs
      // get the bounds 0, 2, 5, 7 and 10. Each run ends where the next begins, so the copies into
      // `out` do not overlap.
      const u64 first = k * partitions / runs, last = (k + 1) * partitions / runs;
      const NdArray<T> part = convolve(first, last);
      const T* from = part.view().data();
      std::copy(from, from + part.size(), out_data + first * piece_volume);
    });
  }
  // The partitions of one image lie next to each other in `out`, in height order, so joining them
  // is just a change of shape: [6, 4, W, C] from 2 images of 3 partitions is read as [2, 12, W, C]
  // without moving data.
  const NdShape sizes{shape.batch(), fail_checked::mul<u64>(context.outer_partitions, oh), ow, piece[2]};
  return lay_out(std::move(out), sizes, output_type, output_layout);
}

// The counterpart of quantized_conv_partition for float and bf16. The slice index is ignored, and
// filter and bias live in the closure for as long as it does.
template <class T>
PartitionOperation<T> float_conv_partition(NdArray<T> filter, NdArray<T> bias, HeightWidth stride, u64 dilation_h,
                                           u64 dilation_w, bool depthwise) {
  return [filter = std::move(filter), bias = std::move(bias), stride, dilation_h, dilation_w, depthwise](
             u64, NdArray<T>&& padded) {
    const NdShape& s = padded.shape();
    const NdView<const T> image(padded.view().data(), NdShape{1, s[0], s[1], s[2]});
    NdArray<T> out;
    // Depthwise comes first because its filter has a different layout. The choice between the
    // other two is made at compile time, so the bf16 version never contains the call to the
    // float-only conv2d_f32_fast.
    if (depthwise)
      out = npu_alu::alu::depthwise_conv2d<T>(image, filter.view(), bias.view(), stride.height, stride.width, dilation_h,
                                              dilation_w);
    else if constexpr (std::is_same_v<T, float>)
      out = conv2d_f32_fast(image, filter.view(), bias.view(), stride.height, stride.width, dilation_h, dilation_w);
    else
      out = npu_alu::alu::conv2d<T>(image, filter.view(), bias.view(), stride.height, stride.width, dilation_h,
                                    dilation_w);
    // The kernels return a batch of one image, while the joining step expects [rows, width,
    // channels] pieces.
    return drop_image_axis(std::move(out));
  };
}

// Builds the max pool for one partition. The channels are pooled independently, so the result
// keeps the channel count and only rows and columns shrink according to kernel, stride and
// dilation.
template <class T>
PartitionOperation<T> max_pool_partition(HeightWidth kernel, HeightWidth stride, HeightWidth dilation) {
  return [kernel, stride, dilation](u64, NdArray<T>&& padded) {
    const NdShape& s = padded.shape();
    const u64 oh = npu_alu::conv_output_size(s[0], kernel.height, stride.height, dilation.height).first;
    const u64 ow = npu_alu::conv_output_size(s[1], kernel.width, stride.width, dilation.width).first;
    // The view is read by the lambda for each output element, and `padded` stays alive until
    // from_fn has finished.
    const NdView<const T> window = std::as_const(padded).view();
    // The convolution family's window maximum: a later element replaces the running maximum
    // unless that is strictly greater (so a NaN replaces it and a later number replaces a NaN).
    return NdArray<T>::from_fn(NdShape{oh, ow, s[2]}, [&](const NdShape& at) {
      return max_pool_window<T>(window, stride.height, stride.width, kernel.height, kernel.width, at);
    });
  };
}

// Brings filter and bias back from their lowered form into the kernels' layouts, works out the
// output layout and the pad value, and starts the partition engine. Input and output must be
// lowered activations; the filter must have a lowered filter shape. Integer T selects the
// quantized road, float and bf16 the real one.
template <class T>
Buffer calculate_low_level_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  std::pair<u64, u64> horizontal_padding, const HeightWidth& stride,
                                  const HeightWidth& dilation, const LabeledShape& original_filter_shape,
                                  bool depthwise) {
  constexpr bool quantized = std::is_integral_v<T>;
  const LoweredActivationShape& in_shape = input.shape().as_lowered_activation();
  const LoweredActivationShape& out_shape = output.shape().as_lowered_activation();
  // A copy, because unlower_filter changes the tensor in place and the argument is const.
  // lowered_filter refers to the shape of this copy, so the partition counts and the width
  // dilation are read out before the unlowering.
  Tensor f = filter;
  const auto& lowered_filter = f.shape().as_lowered_filter();
  const u64 gp = lowered_filter.group_partitions(), gj = lowered_filter.group_join_partitions();
  const u64 gf = lowered_filter.group_fork_partitions();
  // The lowered filter can carry a width dilation of its own, which multiplies the operator's: 2
  // and 2 give 4. The height dilation is used as it is.
  const u64 dilation_w = fail_checked::mul<u64>(dilation.width, lowered_filter.width_dilation);
  const u64 kh = original_filter_shape.axis_size_map.get(Axis::Height);
  const u64 kw = original_filter_shape.axis_size_map.get(Axis::Width);
  const u64 c_out = out_shape.channel(), c_in = in_shape.channel();
  Tensor b = bias;
  NdArray<T> filter_array;
  u64 filter_batch = 0;  // output channels of the unlowered filter: its per-channel parameter count
  // A depthwise filter has one kernel per input channel with depth 1, so it is unlowered with c_in
  // as its batch and 1 as its channel count.
  if (depthwise) {
    filter_batch = c_in;
    f.unlower_filter(LabeledShape::from_four_sizes(c_in, kh, kw, 1), false);
    const NdArray<T> full = tensor_array<T>(f);
    // [C, KH, KW, 1] -> [KH, KW, C]: the kernel's depthwise filter layout.
    filter_array = NdArray<T>::from_fn(NdShape{kh, kw, c_in}, [&](const NdShape& at) { return full[{at[2], at[0], at[1], 0}]; });
    b.unlower_bias(1, c_out);
  } else {
    // One filter per output channel over all group and fork partitions: 8 output channels with gp
    // = 2 and gf = 1 make 16. Each is gj * c_in channels deep, and the bias is unlowered with the
    // matching counts.
    const u64 batch = fail_checked::mul<u64>(fail_checked::mul<u64>(c_out, gp), gf);
    filter_batch = batch;
    f.unlower_filter(LabeledShape::from_four_sizes(batch, kh, kw, fail_checked::mul<u64>(gj, c_in)), true);
    filter_array = tensor_array<T>(f);
    b.unlower_bias(fail_checked::mul<u64>(gp, gf), c_out);
  }
  // The output without group partitions: GroupOuter x ChannelOuter channel partitions.
  LoweredActivationShape layout = out_shape;
  // The assembled result holds the channels of all groups in one axis, while out_shape counts them
  // per group partition. Folding the groups into the channel partitions gives lay_out a channel
  // count it can compare. With 2 groups and 3 inner partitions, co is 6.
  if (!depthwise && out_shape.has_group_partitions()) {
    const u64 co = fail_checked::mul<u64>(out_shape.group_partitions(), out_shape.inner_partitions());
    // Folding must not change the order inside a slice: Channel stays innermost if it was,
    // otherwise Width does.
    layout = out_shape.is_last_axis(Axis::Channel)
                 ? LoweredActivationShape::from_sizes_hwc(out_shape.batch(), out_shape.outer_partitions(), co,
                                                          out_shape.inner_height(), out_shape.width(),
                                                          out_shape.inner_channel())
                 : LoweredActivationShape::from_sizes_hcw(out_shape.batch(), out_shape.outer_partitions(), co,
                                                          out_shape.inner_height(), out_shape.inner_channel(),
                                                          out_shape.width());
  }
  // Decided at compile time, so the float and bf16 versions contain no requantization code and the
  // integer versions do not use float_conv_partition.
  if constexpr (quantized) {
    const auto [s_in, zp_in] = input.element_type().scale_and_zero_point();
    std::vector<double> scales = f.element_type().scales();
    std::vector<std::int32_t> zero_points = f.element_type().zero_points();
    // A single scale covers the whole filter and needs no filling up. With 10 scales for 16
    // filters, 6 copies of the first are appended; more scales than filters fail in the checked
    // subtraction instead of wrapping round to a huge count.
    if (scales.size() >= 2) {
      // Per-channel parameters for the padded filter entries: the first one repeated.
      const u64 extra = fail_checked::sub<u64>(filter_batch, scales.size());
      scales.insert(scales.end(), extra, scales[0]);
      zero_points.insert(zero_points.end(), extra, zero_points.empty() ? 0 : zero_points[0]);
    }
    const auto [s_out, zp_out] = output.element_type().scale_and_zero_point();
    npu_alu::ConvRequantParams params(scales, zp_in, std::move(zero_points), zp_out, s_in, s_out);
    // Padding with the input's zero point makes the added columns count as real zero, since code
    // minus zero point is 0 there.
    const T pad = detail::zero_point_as<T>(zp_in);
    // Depthwise always takes the per-partition road, with `layout` still equal to the output's own
    // shape.
    if (depthwise)
      return calculate_per_height_partition<T>(
          input, layout, output.element_type(), horizontal_padding, pad,
          quantized_conv_partition<T>(std::move(params), std::move(filter_array), b.to_array<std::int32_t>(), stride,
                                      dilation.height, dilation_w, 1, true));
    return quantized_conv_per_height_partition<T>(input, layout, output.element_type(), horizontal_padding, pad,
                                                  std::move(params), std::move(filter_array),
                                                  b.to_array<std::int32_t>(), stride, dilation.height, dilation_w, gp);
  } else {
    NdArray<T> bias_array = tensor_array<T>(b);
    return calculate_per_height_partition<T>(input, layout, output.element_type(), horizontal_padding, real_zero<T>(),
                                             float_conv_partition<T>(std::move(filter_array), std::move(bias_array),
                                                                     stride, dilation.height, dilation_w, depthwise));
  }
}

// Max pooling has no weights; the window size is read from the height and width of
// original_filter_shape. The output's layout is used unchanged, without the folding of groups that
// the convolution does.
template <class T>
Buffer calculate_low_level_max_pool2d(const Tensor& input, const Tensor& output, std::pair<u64, u64> horizontal_padding,
                                      const HeightWidth& stride, const HeightWidth& dilation,
                                      const LabeledShape& original_filter_shape) {
  const LoweredActivationShape& out_shape = output.shape().as_lowered_activation();
  const HeightWidth window{original_filter_shape.axis_size_map.get(Axis::Height),
                           original_filter_shape.axis_size_map.get(Axis::Width)};
  // Stays zero for float and bf16. For integers the zero point is narrowed to T: 300 becomes 44 as
  // uint8, and 200 becomes -56 as int8.
  T pad = real_zero<T>();
  // The low eight bits of the zero point, unchecked, as the device takes it (the convolutions
  // refuse a zero point outside T instead).
  if constexpr (std::is_integral_v<T>) pad = static_cast<T>(input.element_type().zero_point());
  // The pad columns take part in the maximum like any other input, so a window that reaches into
  // them cannot fall below real zero, even when its real values are all negative.
  return calculate_per_height_partition<T>(input, out_shape, output.element_type(), horizontal_padding, pad,
                                           max_pool_partition<T>(window, stride, dilation));
}

// The templates are defined in this source file, so other translation units can link only against
// the element types instantiated here. A new type needs a line of its own below, and a new shared
// member an entry in the macro.
#define NPU_LOWERED_MEMBERS(T)                                                                                     \
  template struct HeightPartitionContext<T>;                                                                       \
  template void for_each_height_partition<T>(const HeightPartitionContext<T>&, const NdView<const T>&,             \
                                             PartitionResults<T>&, const PartitionOperation<T>&);                  \
  template Buffer assemble_partition_results<T>(PartitionResults<T>&&, const ElementType&,                         \
                                                const LoweredActivationShape&);                                    \
  template Buffer calculate_per_height_partition<T>(const Tensor&, const LoweredActivationShape&, const ElementType&, \
                                                    std::pair<u64, u64>, T, const PartitionOperation<T>&);         \
  template PartitionOperation<T> max_pool_partition<T>(HeightWidth, HeightWidth, HeightWidth);                     \
  template Buffer calculate_low_level_conv2d<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,        \
                                                std::pair<u64, u64>, const HeightWidth&, const HeightWidth&,       \
                                                const LabeledShape&, bool);                                        \
  template Buffer calculate_low_level_max_pool2d<T>(const Tensor&, const Tensor&, std::pair<u64, u64>,             \
                                                    const HeightWidth&, const HeightWidth&, const LabeledShape&);
NPU_LOWERED_MEMBERS(float)
NPU_LOWERED_MEMBERS(npu_alu::bf16)
NPU_LOWERED_MEMBERS(std::int8_t)
NPU_LOWERED_MEMBERS(std::uint8_t)
#undef NPU_LOWERED_MEMBERS

#define NPU_LOWERED_QUANTIZED(T)                                                                                  \
  template Buffer quantized_conv_per_height_partition<T>(const Tensor&, const LoweredActivationShape&,             \
                                                         const ElementType&, std::pair<u64, u64>, T,              \
                                                         npu_alu::ConvRequantParams, NdArray<T>,                  \
                                                         NdArray<std::int32_t>, HeightWidth, u64, u64, u64);
NPU_LOWERED_QUANTIZED(std::int8_t)
NPU_LOWERED_QUANTIZED(std::uint8_t)
#undef NPU_LOWERED_QUANTIZED

template PartitionOperation<std::int8_t> quantized_conv_partition<std::int8_t>(npu_alu::ConvRequantParams,
                                                                               NdArray<std::int8_t>, NdArray<std::int32_t>,
                                                                               HeightWidth, u64, u64, u64, bool);
template PartitionOperation<std::uint8_t> quantized_conv_partition<std::uint8_t>(npu_alu::ConvRequantParams,
                                                                                 NdArray<std::uint8_t>,
                                                                                 NdArray<std::int32_t>, HeightWidth, u64,
                                                                                 u64, u64, bool);
// Instantiated just for the two real types, as quantized_conv_partition is for the two integer
// ones; this is the same split that calculate_low_level_conv2d makes with its constexpr branch.
template PartitionOperation<float> float_conv_partition<float>(NdArray<float>, NdArray<float>, HeightWidth, u64, u64,
                                                               bool);
template PartitionOperation<npu_alu::bf16> float_conv_partition<npu_alu::bf16>(NdArray<npu_alu::bf16>,
                                                                               NdArray<npu_alu::bf16>, HeightWidth, u64,
                                                                               u64, bool);

}  // namespace npu_executor_common::kernels
