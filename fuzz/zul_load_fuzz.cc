// Program bytes given to the runtime's C interface: a blocking session created on the stand-in
// device, one run with zero inputs, the session dropped. The device commits what each execution
// of a readable program stores, so that runs reach the host operators. A status code is the
// right answer; an exception crossing the C boundary, a crash or a hang is a finding.
// A mutated container almost never keeps a valid checksum, so the mutator stamps the payload's
// CRC-32 into the header after each mutation (all but one in sixteen, which keep testing the
// refusal): the mutations then reach the program decoder and the runtime behind it, and every
// unit in the corpus is a container the runtime reads as it is. NPU_FUZZ_STATS=1 prints at exit
// how many inputs reached the decoder and how many became sessions.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libnpu/standin.h"
#include "npu_config/config.h"
#include "npu_ir/executable.h"
#include "npu_ir/ir_container.h"
#include "npu_ir/quorvia_ir.h"
#include "zul.h"

namespace {

// DRAM of the stand-in: a program asking for more is refused as on a device that has less, and
// the stand-in keeps no more in host memory.
constexpr std::uint64_t kDram = std::uint64_t{64} << 20;

// Scripts a commit of every tensor each execution stores, on the task that runs it. A program
// the harness cannot follow gets no script; the runtime then meets it alone.
void script_device(std::span<const std::uint8_t> bytes, const npu_config::Config& config) {
  try {
    npu_ir::install_lir_payload_decoders();
    auto exe = std::dynamic_pointer_cast<const npu_ir::Executable>(
        npu_ir::QuorviaIr::from_bytes(bytes).second.into_executable());
    if (!exe) return;
    const npu_ir::LowLevelIr& lir = exe->low_level_ir;
    for (const auto& [id, assignment] : exe->program_description.pair_map) {
      const auto [pe, handler, entry] = assignment;
      (void)entry;
      const auto& execution = lir.execution(npu_ir::PeIndex{id.first}, npu_ir::ExecutionIndex{id.second});
      for (const npu_ir::Instruction& ins : execution.instructions) {
        const auto* store = std::get_if<npu_ir::Store>(&ins.inner);
        if (store == nullptr) continue;
        auto a = lir.address_map.find(store->output);
        if (a == lir.address_map.end() || !lir.tensors.contains(store->output)) continue;
        const std::uint64_t n = lir.tensors[store->output].aligned_byte_size_with(config);
        if (n > kDram) continue;
        npu_standin_script_commit(pe, handler, a->second, static_cast<std::uint32_t>(n));
      }
    }
  } catch (...) {
    // Unreadable for the harness: the runtime's own reading is what is under test.
  }
}

constexpr std::uint8_t kProgramTag[3] = {'e', 'n', 'f'};

// The stored CRC-32 of the container, least significant byte first, and that of its payload.
std::uint32_t stored_crc(const std::uint8_t* data) {
  return std::uint32_t{data[3]} | std::uint32_t{data[4]} << 8 | std::uint32_t{data[5]} << 16 |
         std::uint32_t{data[6]} << 24;
}
std::uint32_t payload_crc(const std::uint8_t* data, std::size_t size) {
  return npu_ir::crc32({data + npu_ir::BinaryHeader::kSize, size - npu_ir::BinaryHeader::kSize});
}

// Inputs seen, programs whose checksum held (so the program decoder read them), sessions made.
std::atomic<std::uint64_t> inputs_seen{0}, decoder_reached{0}, sessions_made{0};

void print_stats() {
  std::fprintf(stderr, "zul_load: %llu inputs, %llu reached the program decoder, %llu became sessions\n",
               static_cast<unsigned long long>(inputs_seen.load()),
               static_cast<unsigned long long>(decoder_reached.load()),
               static_cast<unsigned long long>(sessions_made.load()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A run whose commits never come ends after this long instead of hanging.
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "1", 1);
  // libFuzzer calls this, and so does the first input (for the replay main): print once.
  static bool stats_registered = false;
  if (const char* stats = std::getenv("NPU_FUZZ_STATS");
      !stats_registered && stats != nullptr && std::strcmp(stats, "1") == 0) {
    stats_registered = true;
    std::atexit(print_stats);
  }
  return 0;
}

// libFuzzer's own mutator; absent (null) when the harness is linked with the corpus replay.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size)
    __attribute__((weak));

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (size >= npu_ir::BinaryHeader::kSize && seed % 16 != 0) {
    const std::uint32_t crc = payload_crc(data, size);
    for (int i = 0; i < 4; ++i) data[3 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialized = [] { return LLVMFuzzerInitialize(nullptr, nullptr) == 0; }();
  (void)initialized;
  inputs_seen.fetch_add(1, std::memory_order_relaxed);
  if (size >= npu_ir::BinaryHeader::kSize && std::memcmp(data, kProgramTag, 3) == 0 &&
      stored_crc(data) == payload_crc(data, size)) {
    decoder_reached.fetch_add(1, std::memory_order_relaxed);
  }
  npu_standin_reset();
  npu_config::Config config = npu_config::Config::default_config();
  config.size_dram = kDram;
  npu_standin_set_config(reinterpret_cast<const npu_config_record_t*>(&config));
  script_device({data, size}, config);

  zul_session_option_t* options = zul_session_option_create();
  zul_session_option_set_worker_num(options, 1);
  zul_session_t* session = nullptr;
  const zul_error_code_t created = zul_session_create(data, size, options, &session);
  zul_session_option_destroy(options);
  if (created != 0) {
    if (session != nullptr) std::abort();
    return 0;
  }
  sessions_made.fetch_add(1, std::memory_order_relaxed);
  const zul_model_t* model = zul_session_get_model(session);
  zul_tensor_array_t* inputs = zul_tensor_array_allocate_inputs(model);
  zul_tensor_array_t* outputs = zul_tensor_array_allocate_outputs(model);
  if (inputs != nullptr && outputs != nullptr) {
    for (std::uint64_t i = 0; i < zul_tensor_array_len(inputs); ++i) {
      zul_tensor_t* t = zul_tensor_array_get(inputs, i);
      if (std::uint8_t* b = zul_tensor_buffer(t)) std::memset(b, 0, zul_tensor_buffer_size(t));
    }
    zul_session_run(session, inputs, outputs);
  }
  if (inputs != nullptr) zul_tensor_array_destroy(inputs);
  if (outputs != nullptr) zul_tensor_array_destroy(outputs);
  zul_session_destroy(session);
  return 0;
}
