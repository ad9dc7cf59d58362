// The runtime's per-entry steps: tensor names of a named run, tensors of the C interface's
// tensor arrays, and the pieces of a device list.
#include <gtest/gtest.h>

#include "fixture.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "zul.h"
#include "zul/device_id.h"
#include "zul/model.h"
#include "zul/pe_record.h"
#include "zul/session_error.h"

namespace zul::testing {
namespace {

using npu_utils::testing::error_of;
namespace log = npu_utils::log;

// Inputs "in" (f32 1x2x2x3, 48 bytes) and "In2" (five Int4 values, 3 bytes); output "out".
std::shared_ptr<npu_ir::Executable> named_program() {
  // The third tensor, used as output "out", holds 1x1x1x2 floats, so 2 * 4 = 8 bytes. The sizes
  // expected further down rest on these shapes and must change with them.
  const auto q = npu_ir_common::QuantizationInfo::boundless();
  return described_program({{t(0), f32_tensor(TensorShape::from_four_sizes(1, 2, 2, 3))},
                            {t(1), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{5}),
                                                  ElementType(npu_ir_common::ElementKind::Int4, q), {})},
                            {t(2), f32_tensor(TensorShape::from_four_sizes(1, 1, 1, 2))}},
                           {t(0), t(1)}, {t(2)});
}

TEST(TensorNames, ExactNamesResolveAndMissingOnesAreLogged) {
  const Model model(named_program(), std::vector<std::string>{"in", "In2"}, std::vector<std::string>{"out"});
  // A repeated name yields its index again, and the result keeps the order asked for. One call
  // finds inputs and outputs alike, while input_position looks among the inputs alone and counts
  // from 0.
  EXPECT_EQ(model.tensor_indices({"in", "in", "out"}), (std::vector<TensorIndex>{t(0), t(0), t(2)}));
  EXPECT_EQ(model.input_position("In2"), 1u);
  auto sink = std::make_shared<log::CaptureSink>();
  // The capturing logger has to be the default before the first failing lookup, since the loop
  // reads each message back from the sink.
  log::ScopedDefault scoped(std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Debug), sink));
  // Byte-wise: another letter case, a trailing blank or a name of the other list is not found.
  const std::vector<std::function<void()>> lookups = {
      [&] { model.tensor_index("IN"); }, [&] { model.tensor_index("in "); }, [&] { model.input_position("out"); },
      [&] { model.output_position("in"); }};
  // Runs parallel to lookups: entry i is the name that lookup i asks for, so both lists must
  // change together.
  const std::vector<std::string> names = {"IN", "in ", "out", "in"};
  for (size_t i = 0; i < lookups.size(); ++i) {
    // The lookup runs inside error_of, so this check must come first: only then is the sink's last
    // message the one this lookup logged.
    EXPECT_EQ(error_of(lookups[i]), "tensor name not found in the model: " + names[i]);
    EXPECT_EQ(sink->messages().back(), "No tensor name: " + names[i]);
  }
}

TEST(TensorArrays, NamedArraysAreEmptyOrExactlySized) {
  const Model model(named_program(), std::vector<std::string>{"in", "In2"}, std::vector<std::string>{"out"});
  const auto* m = reinterpret_cast<const zul_model_t*>(&model);
  // The order mixes outputs and inputs and differs from the model's own, which shows that the
  // arrays follow the names given. The sizes in bytes follow it too: 2 floats take 8, five Int4
  // values take 20 bits rounded up to 3, and 12 floats take 48.
  const char* const names[] = {"out", "In2", "in"};
  zul_tensor_array_t* empty = zul_tensor_array_create_by_names(m, names, 3);
  zul_tensor_array_t* sized = zul_tensor_array_allocate_by_names(m, names, 3);
  zul_tensor_array_t* inputs = zul_tensor_array_allocate_inputs(m);
  const std::vector<uint64_t> bytes = {8, 3, 48};
  ASSERT_EQ(zul_tensor_array_len(empty), 3u);
  ASSERT_EQ(zul_tensor_array_len(sized), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const auto& e = *reinterpret_cast<const Tensor*>(zul_tensor_array_get(empty, i));
    const auto& s = *reinterpret_cast<const Tensor*>(zul_tensor_array_get(sized, i));
    EXPECT_FALSE(e.has_data()) << i;
    EXPECT_EQ(s.buffer().len(), bytes[i]) << i;
    EXPECT_EQ(e.shape(), s.shape());
  }
  // Without names the array follows the model's input list, "in" before "In2", and leaves "out"
  // aside.
  ASSERT_EQ(zul_tensor_array_len(inputs), 2u);
  EXPECT_EQ(reinterpret_cast<const Tensor*>(zul_tensor_array_get(inputs, 0))->buffer().len(), 48u);
  EXPECT_EQ(reinterpret_cast<const Tensor*>(zul_tensor_array_get(inputs, 1))->buffer().len(), 3u);
  for (auto* a : {empty, sized, inputs}) zul_tensor_array_destroy(a);
}

TEST(TensorArraysDeathTest, AMissingNameEndsTheProcessWithItsText) {
  const Model model(named_program(), std::vector<std::string>{"in", "In2"}, std::vector<std::string>{"out"});
  const auto* m = reinterpret_cast<const zul_model_t*>(&model);
  const char* const names[] = {"in", "IN"};
  // The statement runs in a child process, so its exit with code 101 leaves this test running.
  EXPECT_EXIT(zul_tensor_array_allocate_by_names(m, names, 2), ::testing::ExitedWithCode(101),
              "tensor name not found in the model: IN");
  // A length of 1 stops before "IN", so creation succeeds here in the parent process, and index 1
  // is the first past the end.
  zul_tensor_array_t* a = zul_tensor_array_create_by_names(m, names, 1);
  EXPECT_EXIT(zul_tensor_array_get(a, 1), ::testing::ExitedWithCode(101), "tensor array index out of bounds");
  zul_tensor_array_destroy(a);
}

TEST(DeviceList, EveryPieceInOrderOrNone) {
  const auto& config = npu_config::global_config();
  const auto two = device_id::parse_device_list("npu0pe1,npu3", config);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].to_string(), "npu0pe1");
  EXPECT_EQ(two[1].to_string(), "npu3");
  // The status's text first, then the piece that fails and the forms a name takes.
  const std::string forms =
      " is no device name: give npuN (NPU N whole), npuNpeP (its processing element P) or npuNpeP-Q (its elements P "
      "to Q, P < Q), with decimal numbers that fit 64 bits, such as npu0pe0; several names are separated by commas "
      "and the last is opened";
  // Each pair holds a list and the piece its error must quote. A comma at either end leaves an
  // empty piece, blanks around a piece are dropped before it is quoted, 2-1 breaks P < Q, and the
  // byte 0xff appears as the four characters \xff.
  for (auto [bad, piece] : {std::pair{"npu0pe0,gpu0", "'gpu0'"}, {"gpu0,npu0pe0", "'gpu0'"}, {"npu0pe0,", "''"},
                            {",npu0pe0", "''"}, {"npu0pe0, npu0pe2-1 ", "'npu0pe2-1'"},
                            {"npu0pe0,npu0\xffpe1", "'npu0\\xffpe1'"}}) {
    EXPECT_EQ(error_of([&] { device_id::parse_device_list(bad, config); }),
              "Error: no_device: " + std::string(piece) + forms)
        << bad;
  }
}

TEST(PeRecords, IndicesCountUpAndTheFirstErrorEndsTheList) {
  const auto size = [](uint64_t n) { return [n] { return n; }; };
  const std::vector<PeEntry> entries{{0x1000, size(0x200)}, {0x4000, size(0x80)}};
  const auto records = build_pe_records(3, entries, nullptr, nullptr);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].index, 3u);
  EXPECT_EQ(records[0].end, 0x1200u);
  EXPECT_EQ(records[1].index, 4u);
  EXPECT_EQ(records[1].base, 0x4000u);
  EXPECT_EQ(records[1].end, 0x4080u);

  // The end would be (2^64 - 2) + 2 = 2^64, one more than 64 bits can hold.
  const std::vector<PeEntry> past_end{{UINT64_MAX - 1, size(2)}};
  EXPECT_EQ(error_of([&] { build_pe_records(0, past_end, nullptr, nullptr); }), "attempt to add with overflow");
  // These entries' addresses fit, as shown above. It is the second index, UINT64_MAX + 1, that
  // overflows.
  EXPECT_EQ(error_of([&] { build_pe_records(UINT64_MAX, entries, nullptr, nullptr); }), "attempt to add with overflow");
  // The size read's own error is the list's; later elements are not read.
  bool later_read = false;
  // The throwing entry stands first, so the flag stays false only if the build stops there.
  const std::vector<PeEntry> failing{{0, [] () -> uint64_t { throw ::npu::Error("no instruction data for pe 1"); }},
                                     {0, [&] { later_read = true; return uint64_t{1}; }}};
  EXPECT_EQ(error_of([&] { build_pe_records(0, failing, nullptr, nullptr); }), "no instruction data for pe 1");
  EXPECT_FALSE(later_read);
}

}  // namespace
}  // namespace zul::testing
