// Second-generation tensor-register-file load: rules, debug text and the row-by-row evaluation
// into a register-file window.
#include "npu_ir/tu_ops/vantorin/load_tensor_register_file.h"

#include <algorithm>
#include <string>

#include "checked.h"
#include "load_rules.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;

// Adds the rule of the architecture and then runs the general load rules, so a misaligned size is
// reported before them.
void LoadTensorRegisterFile::verify(const npu_config::Config& config) const {
  const WriteToRegisterFile& w = load_register_file.write_to_rf;
  if (npu_config::is_vantorin(config.architecture_kind())) {
    // One unit is a fetch width for each MAC row: 8 rows of 32 bytes give 256, so an rf_size of
    // 512 passes and 600 fails. A product that overflows or is 0 is refused too, since it cannot
    // serve as a divisor.
    const auto unit = npu_utils::try_mul<std::uint64_t>(mac_rows, config.fetch_width_floor());
    if (!unit || *unit == 0 || w.rf_size % *unit != 0)
      fail("mis-aligned rf_size");
  } else {
    detail::check_fetch_size(load_register_file.fetch_network.input_shape.slice_volume());
  }
  load_register_file.verify_load(config);
}

void LoadTensorRegisterFile::verify() const { verify(npu_config::global_config()); }

// Updates one window of each slice through a working copy. Bytes that no row writes keep their old
// content, and register_file stays unchanged if a row fails.
void LoadTensorRegisterFile::calculate(const nc::Buffer& input, nc::Buffer& register_file,
                                       const npu_config::Config& config) const {
  const WriteToRegisterFile& w = load_register_file.write_to_rf;
  const std::uint64_t size = config.register_file_size, slices = config.num_slices;
  std::uint64_t lo = 0, hi = size;
  // For 8192 bytes per slice, FirstHalf covers 0 to 4096, SecondHalf 4096 to 8192, and Full keeps
  // the whole range.
  switch (reg_write_mode) {
    case RegAccessMode::FirstHalf:
      hi = size / 2;
      break;
    case RegAccessMode::SecondHalf:
      lo = size / 2;
      break;
    case RegAccessMode::Full:
      break;
  }
  const std::uint64_t window = hi - lo;
  if (mac_rows == 0) fail("mac_rows should not be 0");
  if (w.rf_size % mac_rows != 0 || window % mac_rows != 0)
    fail("rf_size " + num(w.rf_size) + " and window " + num(window) + " do not split into " + num(mac_rows) +
              " MAC rows");
  if (register_file.len() != panic_checked::mul<std::uint64_t>(size, slices))
    fail("register file of " + num(register_file.len()) + " bytes is not " + num(slices) + " slices of " +
              num(size) + " bytes");
  // With 8 rows, an rf_size of 2048 and a window of 4096, each row takes 256 fetched bytes and
  // rows start 512 bytes apart.
  const std::uint64_t per_row = w.rf_size / mac_rows, row_stride = window / mac_rows;
  const nc::Tensor fetched = load_register_file.fetch_range(input, config);
  nc::Buffer work = nc::Buffer::allocate(panic_checked::mul<std::uint64_t>(window, slices));
  {
    const auto from = register_file.as_bytes();
    const auto to = work.as_bytes_mut();
    // The window is filled with the present content first, because the copy back at the end
    // overwrites all of it.
    for (std::uint64_t s = 0; s < slices; ++s)
      std::copy_n(from.data() + s * size + lo, window, to.data() + s * window);
  }
  // The fetched data already begins at data_offset, so row r reads from r * per_row. The flit
  // pattern starts anew in each row, and rf_offset counts from the start of the window, not of the
  // register file.
  for (std::uint64_t r = 0; r < mac_rows; ++r)
    w.write(fetched.buffer(), work, r * per_row, panic_checked::add<std::uint64_t>(w.rf_offset, r * row_stride), per_row);
  const auto from = work.as_bytes();
  const auto to = register_file.as_bytes_mut();
  for (std::uint64_t s = 0; s < slices; ++s) std::copy_n(from.data() + s * window, window, to.data() + s * size + lo);
}

void LoadTensorRegisterFile::calculate(const nc::Buffer& input, nc::Buffer& register_file) const {
  calculate(input, register_file, npu_config::global_config());
}

void LoadTensorRegisterFile::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("LoadTensorRegisterFile")
      .field("load_register_file", load_register_file)
      .field_with("output_shape", detail::debug_or_error([&] { return load_register_file.write_to_rf.output_shape(); }))
      .field("mac_rows", mac_rows)
      .field("execution_context", execution_context)
      .finish();
}

}  // namespace npu_ir::tu_ops::vantorin
