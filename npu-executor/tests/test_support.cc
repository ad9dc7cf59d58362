// The bodies of the executor tests' shared builders and fixtures, and the GoogleTest instances
// their files compare with: compiled once here instead of in every test file.
#include <random>
#include <utility>
#include <vector>

#include "conv_fixtures.h"
#include "executor_fixture.h"
#include "kernel_testing.h"
#include "layout_test_support.h"
#include "lowered_testing.h"
#include "normalize_testing.h"
#include "test_instances.h"

// Turns each entry of the shared list into an explicit instantiation definition. The header has
// already expanded the same list as extern template declarations, so an entry added there is both
// declared for every test file that includes it and defined here. The macro is variadic because
// the signatures contain commas.
#define NPU_EXECUTOR_GTEST_DEFINE(...) template __VA_ARGS__;
NPU_EXECUTOR_GTEST_INSTANCES(NPU_EXECUTOR_GTEST_DEFINE)
#undef NPU_EXECUTOR_GTEST_DEFINE

namespace npu_executor_common::testing {

// Writing and reading back are instantiated as a pair, so an element type in the list gets both
// tensor_of and values_of.
#define NPU_EXECUTOR_TEST_ELEMENT_DEFINE(T)                                                                  \
  template npu_ir_common::Tensor tensor_of<T>(npu_ir_common::TensorShape, npu_ir_common::ElementType,         \
                                              const std::vector<T>&);                                        \
  template std::vector<T> values_of<T>(const npu_ir_common::Buffer&);
NPU_EXECUTOR_TEST_ELEMENTS(NPU_EXECUTOR_TEST_ELEMENT_DEFINE)
#undef NPU_EXECUTOR_TEST_ELEMENT_DEFINE

template void expect_close<float>(const std::vector<float>&, const std::vector<float>&, double, double,
                                  const std::string&);
template void expect_close<double>(const std::vector<double>&, const std::vector<double>&, double, double,
                                   const std::string&);

// ---- shapes, types and tensors ----

TensorShape sizes(std::vector<uint64_t> s) { return TensorShape::unlabeled_from_sizes(s); }
// All four arguments have the same type here and in nchw below, so sizes given in the wrong order
// still compile; only the name tells which order is expected.
TensorShape nhwc(uint64_t n, uint64_t h, uint64_t w, uint64_t c) { return TensorShape::from_four_sizes(n, h, w, c); }
TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return LabeledShape::from_four_sizes_nchw(n, c, h, w);
}
TensorShape vec_shape(uint64_t n) { return LabeledShape::from_single_dim(n); }

npu_ir_common::TensorShape labeled(const AxisSizes& axes) {
  return npu_ir_common::LabeledShape(npu_ir_common::AxisSizeMap(std::span<const AxisSizes::value_type>(axes)));
}

// Gives a kind the plainest element type it can have. The 8-bit and 4-bit kinds get zero point 0
// and scale 1.0, so a code and its real value are the same number.
npu_ir_common::ElementType type_of(npu_ir_common::ElementKind kind) {
  using npu_ir_common::ElementKind;
  using npu_ir_common::ElementType;
  switch (kind) {
    case ElementKind::Uint8:
      return ElementType::new_uint8(0, 1.0);
    case ElementKind::Int8:
      return ElementType::new_int8(0, 1.0);
    case ElementKind::Int32:
      return ElementType::int32_unit_scale();
    case ElementKind::Int4:
      return ElementType::new_int4(0, 1.0);
    case ElementKind::Int4Decoded:
      return ElementType::new_int4_decoded(0, 1.0);
    case ElementKind::DoubleInt4:
      return ElementType::new_double_int4(0, 1.0);
    // Int16 carries its quantization in a QuantizationInfo, here with a single parameter built
    // from the real range -32768 to 32767, the full range of the codes.
    case ElementKind::Int16: {
      npu_ir_common::QuantizationInfo info;
      info.quantization_parameters.push_back(npu_ir_common::QuantizationParameter::create(-32768.0, 32767.0));
      return ElementType(kind, std::move(info));
    }
    // These kinds need no quantization and take the bare type below. They are listed rather than
    // covered by a default, so a compiler that checks switches over enums can point out a kind
    // added later.
    case ElementKind::Float32:
    case ElementKind::Int64:
    case ElementKind::Bfloat16:
    case ElementKind::Bool:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Float16:
      break;
  }
  return ElementType(kind);
}

// The tensor has its shape and type but an empty buffer: a place for an output, or for data set
// afterwards as in tensor_from_reals.
npu_ir_common::Tensor shape_only(npu_ir_common::TensorShape shape, npu_ir_common::ElementType et) {
  return npu_ir_common::Tensor::create(std::move(shape), std::move(et), npu_ir_common::Buffer());
}

npu_ir_common::TensorShape lowered(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w,
                                   uint64_t align) {
  using npu_ir_common::Axis;
  // The last argument is the product of the three outer sizes and has to follow them: two height
  // partitions with n and co of 1 give 2.
  return npu_ir_common::LoweredActivationShape::create_with(
      npu_ir_common::AxisSizeMap{{Axis::Batch, n},
                                 {Axis::HeightOuter, ho},
                                 {Axis::ChannelOuter, co},
                                 {Axis::Height, h},
                                 {Axis::Channel, c},
                                 {Axis::Width, w}},
      3, align, n * ho * co);
}

npu_ir_common::TensorMap map_of(std::vector<npu_ir_common::Tensor> tensors) {
  return npu_ir_common::TensorMap::from_tensors(std::move(tensors));
}

// The data has one element per image row, parts * rows in all, and its zero point is 9, the value
// the expected results use for padding.
npu_ir_common::TensorMap LowLevelPadCase::input() const {
  return map_of({tensor_of(lowered(1, parts, 1, rows, 1, 1, 1), ElementType::new_uint8(9, 1.0),
                           iota_of<uint8_t>(parts * rows))});
}

std::vector<LowLevelPadCase> low_level_pad_cases() {
  // Must equal the zero point in input(). The largest case has 8 image rows, numbered 0 to 7, so 9
  // can't be mistaken for data.
  const uint8_t z = 9;
  // Partition p's output starts at image row p * rows minus the leading pad and has rows plus both
  // pads entries. In this first case partition 1 starts at 1 * 3 - 2 = 1 and has 6 entries: rows 1
  // to 5, then one past the image, which is z.
  return {
      {2, 3, 2, 1, {z, z, 0, 1, 2, 3, /**/ 1, 2, 3, 4, 5, z}},
      // A pad taller than a partition: partition 2 holds image rows 1, 2, 3 above its own.
      {4, 2, 3, 0, {z, z, z, 0, 1, /**/ z, 0, 1, 2, 3, /**/ 1, 2, 3, 4, 5, /**/ 3, 4, 5, 6, 7}},
      {1, 2, 1, 2, {z, 0, 1, z, z}},
      {2, 2, 0, 0, {0, 1, 2, 3}},
  };
}

// ---- the entry's fixture ----

ElementType int8(double min, double max) { return ElementType::int8_from_range(min, max); }
ElementType uint8(double min, double max) { return ElementType::uint8_from_range(min, max); }

Tensor tensor_from_reals(TensorShape shape, ElementType type, const std::vector<double>& values) {
  Tensor t = shape_only(std::move(shape), std::move(type));
  // The sizes are read back from the tensor because the shape parameter has been moved from.
  t.set_f64_array(npu_utils::NdArray<double>::from_vec(t.shape().sizes(), values));
  return t;
}

TensorIndex ExecutorFixture::add(Tensor t) { return map.push(std::move(t)); }
TensorIndex ExecutorFixture::add_empty(TensorShape shape, ElementType type) {
  return add(shape_only(std::move(shape), std::move(type)));
}
void ExecutorFixture::run(const npu_ir::OperatorOption& option) { calculate::calculate(option, map); }
std::string ExecutorFixture::run_error(const npu_ir::OperatorOption& option) {
  return error_of([&] { run(option); });
}
std::vector<double> ExecutorFixture::reals(TensorIndex t) const {
  return map.index(t).to_f64_array().view().to_vec();
}

// ---- the normalize family ----

npu_ir_common::Tensor empty(std::vector<uint64_t> s, npu_ir_common::ElementType et) {
  return shape_only(sizes(std::move(s)), std::move(et));
}

npu_ir_common::Tensor lowered_table(npu_ir_common::ElementType et, const std::vector<uint8_t>& bytes) {
  using npu_ir_common::Axis;
  using npu_ir_common::TensorShape;
  npu_ir_common::Tensor t = npu_ir_common::Tensor::create(
      TensorShape(npu_ir_common::LabeledShape(npu_ir_common::AxisSizeMap{{Axis::Width, 256}})), std::move(et),
      npu_ir_common::Buffer::from_slice<uint8_t>(bytes));
  // The size comes from the tensor since et was moved into it. A four-byte type gives a height of
  // 4, every other size 1.
  const uint64_t h = t.element_type().size() == 4 ? 4 : 1;
  const uint64_t ports = npu_config::global_config().num_table_ports;
  // The total covers 256 entries of h for each table port, so a four-byte type needs 1024 per
  // port.
  const npu_ir_common::AxisSizeMap s = TensorShape::lowered_table_axis_size_map(ports * 256 * h, h);
  t.lower_table(npu_ir_common::LoweredTableShape::create(
      s.get(Axis::BatchOuter), s.get(Axis::WidthOuter) * s.get(Axis::ChannelOuter) * s.get(Axis::HeightOuter),
      s.get(Axis::Height) * s.get(Axis::Batch) * s.get(Axis::Channel), s.get(Axis::Width)));
  return t;
}

// ---- the lowered window operators ----

LoweredFilterShape filter_layout(u64 n, u64 kh, u64 kw, u64 c, u64 groups) {
  const npu_config::Config& config = npu_config::global_config();
  const u64 f = config.fetch_width_floor();
  LoweredFilterShape t;
  t.filter_layout = npu_ir_common::FilterLayout::BatchPartitioned;
  t.reg_slices = 1;
  t.reg_slice_out_slices = 1;
  // Integer division: n has to be a multiple of groups, or the remainder is lost.
  t.reg_slice_out_slice_batch = n / groups;
  t.dpe_slice_original_batch = n / groups;
  t.dpe_slice_channel_outer = 1;
  t.dpe_slice_channel_inner = c;
  t.dpe_slice_height = kh;
  t.dpe_slice_width = kw;
  t.width_dilation = 1;
  t.original_groups = groups;
  t.original_groups_join = 1;
  t.original_groups_fork = 1;
  // Captures t by reference and calls group_partitions() on it, so it may run only after the
  // fields above are set.
  auto map = [&](u64 wo) {
    return AxisSizeMap{{Axis::HeightOuter, 1}, {Axis::GroupOuter, t.group_partitions()}, {Axis::ChannelOuter, 1},
                       {Axis::BatchOuter, 1},  {Axis::WidthOuter, wo}, {Axis::Width, f}};
  };
  // A provisional map with one outer width, so that t has its axes when its volume is asked for;
  // the next line replaces it.
  t.axis_size_map = map(1);
  // The volume is rounded up to whole fetch widths and counted in them: with f at 32, a volume of
  // 70 becomes 96, giving an outer width of 3.
  t.axis_size_map = map(npu_utils::align_up(t.filter_volume_with(config.mac_width), f) / f);
  return t;
}

LoweredBiasShape bias_layout(u64 n, u64 groups) {
  LoweredBiasShape b;
  b.original_group = groups;
  // Each group holds its share of the n biases: 8 in 2 groups gives a width of 4, so n has to
  // divide evenly here too.
  b.original_width = n / groups;
  b.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 1}, {Axis::GroupOuter, groups}, {Axis::WidthOuter, 1},
                                {Axis::Width, n / groups}, {Axis::Height, 1},     {Axis::Channel, 1}};
  return b;
}

// Unlike shape_only, this starts from a default tensor and uses the setters, without
// Tensor::create and without passing a buffer.
Tensor described(TensorShape shape, ElementType et) {
  Tensor t;
  t.set_shape(std::move(shape));
  t.set_element_type(std::move(et));
  return t;
}

// ---- the convolution family ----

TensorShape unlabeled(std::vector<uint64_t> s) { return sizes(std::move(s)); }

// Advances the caller's generator, so the values depend on its seed and on every earlier draw;
// reordering calls in a test changes its data.
std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}
std::vector<npu_alu::bf16> to_bf16(const std::vector<float>& v) {
  std::vector<npu_alu::bf16> out;
  for (float f : v) out.push_back(npu_alu::bf16::from_f32(f));
  return out;
}

// Takes the zero point and scale as given, whereas uint8 above derives its type from a real range.
// The same holds for i8 and int8.
ElementType u8(int32_t zp, double scale) { return ElementType::new_uint8(zp, scale); }
ElementType i8(int32_t zp, double scale) { return ElementType::new_int8(zp, scale); }
ElementType i32(double scale) { return ElementType::new_int32(scale); }

}  // namespace npu_executor_common::testing
