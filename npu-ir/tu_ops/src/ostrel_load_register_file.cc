// First-generation register-file loads: load rules, fetch-size bound and reference evaluation.
#include "npu_ir/tu_ops/ostrel/load_register_file.h"

#include <string>

#include "load_rules.h"

namespace npu_ir::tu_ops::ostrel {

namespace nc = npu_ir_common;

void LoadRegisterFile::verify(const npu_config::Config& config) const {
  const FetchNetwork& fn = fetch_network;
  detail::check_tail_without_padding(fn.input_shape);
  detail::check_ostrel_filter<Direct, OuterBroadcast>(fn.element_type, fn.broadcast_kind,
                                                      fn.input_shape.tail_shape.volume(),
                                                      detail::rf_words_width(fn.element_type, config));
  std::uint64_t slice;
  try {
    slice = fn.element_type.bytes_for_elements(fn.output_shape().slice_volume());
  } catch (const npu::Error&) {
    fn.verify();  // a network that breaks its rules reports the rule, not the shape it cannot build
    throw;
  }
  detail::check_fetched_window(write_to_rf.data_offset, write_to_rf.rf_size, slice);
  fn.verify();
  write_to_rf.verify(config);
}

void LoadRegisterFile::verify() const { verify(npu_config::global_config()); }

nc::Tensor LoadRegisterFile::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  const std::uint32_t bits = fetch_network.element_type.bit_width();
  // Offsets and sizes come from the stored record: an overflow is an error.
  auto elements = [&](std::uint64_t bytes) { return fail_checked::mul<std::uint64_t>(bytes, 8) / bits; };
  const nc::Tensor fetched = fetch_network.calculate_register_file(input, elements(write_to_rf.data_offset),
                                                                   elements(write_to_rf.rf_size), config);
  WriteToRegisterFile w = write_to_rf;
  w.data_offset = 0;  // the fetched rows already start at data_offset
  return w.calculate(fetched.buffer(), config);
}

nc::Tensor LoadRegisterFile::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

std::uint64_t fetch_size(const FetchNetwork& fetch_network) { return fetch_network.input_shape.slice_volume(); }

void LoadTensorRegisterFile::verify_fetch_size(const npu_config::Config& config) const {
  detail::check_fetch_size(fetch_size(load_register_file.fetch_network));
  load_register_file.verify(config);
}

void LoadTensorRegisterFile::verify_fetch_size() const { verify_fetch_size(npu_config::global_config()); }

}  // namespace npu_ir::tu_ops::ostrel

NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::ostrel, LoadRegisterFile)
