// Second-generation register-file loads: conversion from the mirror, compact forms, the write
// rules and their InsufficientRegisterFile error.
#include "npu_ir/tu_ops/vantorin/load_register_file.h"

#include <gtest/gtest.h>

#include "npu_ir/tu_ops/vantorin/record_proxy.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "tu_test_util.h"

namespace tp = npu_ir::tu_ops::proxy;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
using namespace npu_ir::tu_ops::vantorin;
using namespace tu_test;
namespace nc = npu_ir_common;
namespace compact = npu_utils::compact;

namespace {

// Expected in the last link of the error chain wherever an unknown register-file number is
// converted, whether directly, through a write or through a load.
const char* kRfPath = "crate :: proxy :: tu_ops :: vantorin :: RegisterFileType";

// A hardware description with round numbers: fetch width 16 bytes, so rf_alignment is 4 for Float32.
npu_config::Config hw() {
  // Starts from the built-in description and overrides the widths and sizes that the expected
  // texts and numbers below rely on, so changing a value here changes those expectations too.
  npu_config::Config c = npu_config::vantorin();
  c.mac_width = 32;
  c.register_file_size = 8192;
  c.ve_max_access_width = 2;     // ve_processing_width 8
  c.ve_register_file_size = 128;  // vector capacity 512
  c.fetch_network_width = 16;
  c.sram_access_width = 8;
  return c;
}

// Passes the tensor rules under hw(): 64 is a multiple of mac_width 32, the end 64 + 128 = 192 is
// within 8192, 128 is a multiple of the fetch width 16, 3 valid flits fit a period of 4, and the
// tail alignment 4 equals rf_alignment. Tests change one or two fields at a time, so a failure can
// be traced to that change.
WriteToRegisterFile valid_write() {
  WriteToRegisterFile w;
  w.source_shape.tail_shape_alignment = 4;
  w.rf_offset = 64;
  w.rf_size = 128;
  w.write_flits_per_period = 4;
  w.write_valid_flits_per_period = 3;
  w.flit_size = 16;
  return w;
}

}  // namespace

TEST(RegisterFileType, FromProtobufNumber) {
  EXPECT_EQ(register_file_type_from_proxy(0), RegisterFileType::TensorRegisterFile);
  EXPECT_EQ(register_file_type_from_proxy(1), RegisterFileType::VectorRegisterFile);
  // The mirror carries a signed number, so both the first value past the last variant and a
  // negative one must be refused.
  for (std::int32_t bad : {2, -1}) {
    EXPECT_EQ(proxy_chain([&] { register_file_type_from_proxy(bad); }), std::vector<std::string>{invalid_ident(kRfPath)});
  }
  EXPECT_EQ(npu_utils::debug_string(RegisterFileType::VectorRegisterFile), "VectorRegisterFile");
}

TEST(RegisterFileType, CompactReading) {
  EXPECT_EQ(compact::from_bytes<RegisterFileType>(u32(1)), RegisterFileType::VectorRegisterFile);
  // Three bytes cannot hold the four-byte variant index, so reading stops before any range check;
  // the next case is long enough and fails on the value instead.
  EXPECT_EQ(error_of([] { compact::from_bytes<RegisterFileType>(Bytes{1, 0, 0}); }), "io error: unexpected end of file");
  EXPECT_EQ(error_of([] { compact::from_bytes<RegisterFileType>(u32(2)); }),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(WriteToRegisterFile, ConversionFromMirror) {
  // Sets the register file, shape, element type and data offset on top of valid_write(), so a
  // field lost on the way to the mirror and back would break the equality.
  WriteToRegisterFile w = valid_write();
  w.register_file_type = RegisterFileType::VectorRegisterFile;
  w.source_shape.tail_shape.inner.emplace_back(nc::AxisTag::label("c"), 12);
  w.element_type = nc::ElementType::bfloat16();
  w.data_offset = 5;
  EXPECT_EQ(WriteToRegisterFile::try_from_proxy(w.to_proxy()), w);

  vp::WriteToRegisterFile bad = w.to_proxy();
  bad.register_file_type = 2;
  // The chain runs from the outermost field to the root cause.
  EXPECT_EQ(proxy_chain([&] { WriteToRegisterFile::try_from_proxy(bad); }),
            (std::vector<std::string>{failed("register_file_type"), invalid_ident(kRfPath)}));
  bad = w.to_proxy();
  // In the mirror the shape is a byte string that has to be decoded; this single byte does not
  // decode, and the error is reported under the field name.
  bad.source_shape = {0x0a};
  EXPECT_EQ(proxy_chain([&] { WriteToRegisterFile::try_from_proxy(bad); })[0], failed("source_shape"));
}

TEST(LoadRegisterFile, ConversionFromMirror) {
  // Absent message, and a message without fetch_sequencer and write_to_rf: the defaults.
  for (const auto& msg : {std::optional<vp::LoadRegisterFile>{}, std::optional(vp::LoadRegisterFile{})}) {
    // The conversion returns a pair because the fetch sequencer is not a member of the load.
    auto [fs, load] = LoadRegisterFile::try_from_proxy(msg);
    EXPECT_EQ(fs, FetchSequencer{});
    EXPECT_EQ(load.write_to_rf, WriteToRegisterFile{});
    EXPECT_EQ(load.fetch_network, FetchNetwork{});
    EXPECT_FALSE(load.buffer.is_some());
  }

  vp::LoadRegisterFile msg;
  msg.write_to_rf = valid_write().to_proxy();
  // fetch_sequencer is optional in the mirror and must hold a message before its fetch_mode can be
  // assigned.
  msg.fetch_sequencer = vp::FetchSequencer{};
  msg.fetch_sequencer->fetch_mode = vp::FetchMode{vp::IndirectLoopInner{nc::AxisTag::label("k").to_proto_bytes(), {7}}};
  msg.buffer = tp::OptionBuffer{tp::SomeInner{{1, 2, 3}}};
  auto [fs, load] = LoadRegisterFile::try_from_proxy(msg);
  EXPECT_EQ(std::get<IndirectLoop>(fs.fetch_mode).indirect_indices, std::vector<std::uint16_t>{7});
  EXPECT_EQ(load.write_to_rf, valid_write());
  ASSERT_TRUE(load.buffer.is_some());
  EXPECT_EQ(load.buffer.inner->len(), 3u);

  // A bad register-file number reached through the load: three links.
  vp::LoadRegisterFile bad = msg;
  bad.write_to_rf->register_file_type = -1;
  EXPECT_EQ(proxy_chain([&] { LoadRegisterFile::try_from_proxy(bad); }),
            (std::vector<std::string>{failed("write_to_rf"), failed("register_file_type"), invalid_ident(kRfPath)}));
  // The fields are converted in order: a bad fetch sequencer is reported before the write.
  bad.fetch_sequencer->fetch_mode = vp::FetchMode{};
  EXPECT_EQ(proxy_chain([&] { LoadRegisterFile::try_from_proxy(bad); })[0], failed("fetch_sequencer"));
  // Copying msg again clears both earlier faults, leaving the buffer as the sole cause.
  bad = msg;
  // A buffer message that is present but has no variant chosen is an error, whereas an absent one
  // converts to no buffer.
  bad.buffer = tp::OptionBuffer{};
  EXPECT_EQ(proxy_chain([&] { LoadRegisterFile::try_from_proxy(bad); }),
            (std::vector<std::string>{failed("buffer"), empty_object("crate :: proxy :: tu_ops :: OptionBuffer")}));

  // Through a command message that holds the load.
  struct Holder {
    // The member name matters: register_file_load_from_proxy is a template that reads
    // load_register_file from whatever message type it is given, and the error link carries the
    // same name.
    std::optional<vp::LoadRegisterFile> load_register_file;
  };
  bad = msg;
  bad.write_to_rf->register_file_type = 5;
  EXPECT_EQ(proxy_chain([&] { register_file_load_from_proxy(std::optional(Holder{bad})); })[0],
            failed("load_register_file"));
  // The message type is spelled out because an empty optional gives nothing to deduce it from. An
  // absent command yields the default write, like an absent load.
  EXPECT_EQ(register_file_load_from_proxy(std::optional<Holder>{}).second.write_to_rf, WriteToRegisterFile{});
}

TEST(LoadRegisterFile, CompactForms) {
  WriteToRegisterFile empty;  // empty shape lists, Float32
  // 4 bytes for the register-file type, three list lengths of 8 for the empty shape lists, 8 for
  // the tail alignment, the element type, then six 64-bit numbers (48).
  EXPECT_EQ(compact::serialized_size(empty), 4u + 3 * 8 + 8 + compact::serialized_size(nc::ElementType()) + 48);
  Bytes write = compact::to_bytes(valid_write());
  EXPECT_EQ(Bytes(write.begin(), write.begin() + 4), u32(0));
  // Slicing from the end keeps this independent of the size of the shape and element type. The
  // leading 0 is data_offset, which valid_write() leaves unset; the other five values differ, so a
  // swapped order would show.
  EXPECT_EQ(Bytes(write.end() - 48, write.end()), cat({u64(0), u64(64), u64(128), u64(4), u64(3), u64(16)}));

  LoadRegisterFile load;
  load.write_to_rf = valid_write();
  // The load is written as fetch network, write, then optional buffer; both expected forms below
  // share this prefix.
  Bytes prefix = cat({compact::to_bytes(load.fetch_network), write});
  EXPECT_EQ(compact::to_bytes(load), cat({prefix, u32(0)}));
  load.buffer.inner = nc::Buffer::from_slice<std::uint8_t>(std::vector<std::uint8_t>{9, 8});
  // A present buffer is index 1, a 64-bit length and the raw bytes, so two bytes of data add 4 + 8
  // + 2 = 14 bytes to the prefix.
  Bytes with_buffer = cat({prefix, u32(1), u64(2), Bytes{9, 8}});
  EXPECT_EQ(compact::to_bytes(load), with_buffer);
  EXPECT_EQ(compact::serialized_size(load), with_buffer.size());
  EXPECT_EQ(compact::from_bytes<LoadRegisterFile>(with_buffer), load);
}

TEST(InsufficientRegisterFile, Texts) {
  InsufficientRegisterFile e(4096);
  EXPECT_STREQ(e.what(), "insufficient register file: required 4096");
  EXPECT_EQ(npu_utils::debug_string(e), "InsufficientRegisterFile { required: 4096 }");
}

TEST(WriteToRegisterFile, Rules) {
  auto with = [](auto change) {
    WriteToRegisterFile w = valid_write();
    change(w);
    return w;
  };
  // Switches the alignment unit from mac_width to ve_processing_width and the capacity from 8192
  // to 512.
  auto vector = [](WriteToRegisterFile& w) { w.register_file_type = RegisterFileType::VectorRegisterFile; };
  // The numbers isolate one rule each or fix the order of two. 8064 is 252 * 32 and so aligned,
  // but 8064 + 129 = 8193 exceeds 8192; 129 is no multiple of 16 either, so capacity is checked
  // before the size rule. For vector writes, offset 8 passes although 32 does not divide it, and
  // 400 + 128 = 528 exceeds 512. Bfloat16 takes two bytes, so rf_alignment becomes 16 / 2 = 8
  // against the tail's 4.
  struct Row {
    const char* name;
    WriteToRegisterFile write;
    std::string error;
  } rows[] = {
      {"valid tensor write", valid_write(), kNoError},
      {"tensor offset alignment", with([](auto& w) { w.rf_offset = 48; }), "rf_offset 48 % mac_width 32 == 0"},
      {"tensor capacity", with([](auto& w) { w.rf_offset = 8064; w.rf_size = 129; }),
       "insufficient register file: required 8193"},
      {"tensor period", with([](auto& w) { w.write_valid_flits_per_period = 5; }),
       "write_valid_flits_per_period 5 <= write_flits_per_period 4"},
      {"vector write skips the period rule", with([&](auto& w) { vector(w); w.rf_offset = 8; w.write_valid_flits_per_period = 5; }),
       kNoError},
      {"vector offset alignment", with([&](auto& w) { vector(w); w.rf_offset = 12; }),
       "rf_offset 12 % ve_processing_width 8 == 0"},
      {"vector capacity", with([&](auto& w) { vector(w); w.rf_offset = 400; w.rf_size = 128; }),
       "insufficient register file: required 528"},
      {"size in fetch widths", with([](auto& w) { w.rf_size = 120; }), "rf_size 120 % fetch_network_width 16 == 0"},
      {"tail alignment", with([](auto& w) { w.element_type = nc::ElementType::bfloat16(); }),
       "invalid tail shape alignment: input_shape.tail_shape_alignment() (4) != rf_alignment (8)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(error_of([&] { r.write.verify(hw()); }), r.error);
  }
  try {
    with([](auto& w) { w.rf_offset = 8064; w.rf_size = 129; }).verify(hw());
  } catch (const InsufficientRegisterFile& e) {
    // Catching the concrete type gives callers the required end, 8064 + 129, as a number rather
    // than as text.
    EXPECT_EQ(e.required(), 8193u);
  }
}

TEST(WriteToRegisterFile, ValidBytesAndOutputShape) {
  WriteToRegisterFile w = valid_write();  // periods of 4 flits, 3 valid; F = 16
  // 160 bytes are 10 flits, in periods of 4, 4 and 2. The first two keep 3 each and the short last
  // one keeps both, since its flits come before the invalid position: 3 + 3 + 2 = 8.
  EXPECT_EQ(w.valid_bytes(10 * 16, hw()), 8u * 16);  // flits 3 and 7 dropped
  w.write_valid_flits_per_period = 4;
  // With 4 of 4 flits valid nothing is dropped, and the trailing 5 bytes do not make a whole flit,
  // so the count stays at 10.
  EXPECT_EQ(w.valid_bytes(10 * 16 + 5, hw()), 10u * 16);

  npu_config::Config c = hw();
  // Matches the partitioning axis of size 2 added to the source shape next.
  c.num_slices = 2;
  w.source_shape.partitioning_shape.inner.emplace_back(nc::AxisTag::label("p"), 2);
  w.rf_size = 64;
  nc::BufferShape out = w.output_shape(c);
  // The 4-of-4 period set above still applies, so the whole rf_size counts: 64 / 4 bytes = 16
  // elements. With 3 of 4 it would be 48 bytes and 12 elements.
  EXPECT_EQ(out.tail_shape.sizes(), std::vector<std::uint64_t>{16});  // 64 valid bytes of Float32
  EXPECT_EQ(out.tail_shape_alignment, 4u);
  EXPECT_EQ(out.partitioning_shape, w.source_shape.partitioning_shape);
}
