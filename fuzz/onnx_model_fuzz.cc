// ONNX model bytes through both decoders: the direct one and the one that defers large
// initializer values, which must accept exactly the same inputs; and through a file read whole and
// decoded giving its weights' pages back, which must give the same model.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "harness.h"
#include "npu_onnx/onnx.h"
#include "npu_utils/file_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  bool direct = false, deferred = false;
  std::optional<npu_onnx::Bytes> encoded;
  npu_fuzz::refuse_or_read([&] {
    const npu_onnx::ModelProto model = npu_onnx::ModelProto::decode(bytes);
    direct = true;
    npu_fuzz::refuse_or_read([&] { encoded = model.encode_to_vec(); });
  });
  // The file road, through a file in memory.
  const int fd = memfd_create("model", 0);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  npu_utils::FileBytes file = npu_utils::FileBytes::read(fd);
  ::close(fd);
  bool from_file = false;
  npu_fuzz::refuse_or_read([&] {
    const npu_onnx::ModelProto model = npu_onnx::decode_giving_back(file);
    from_file = true;
    if (encoded && model.encode_to_vec() != *encoded) std::abort();
  });
  if (direct != from_file) std::abort();
  npu_fuzz::refuse_or_read([&] {
    auto model = npu_onnx::DeferredModel::decode(bytes, 4);
    deferred = true;
    model.without_values(std::vector<bool>(model.pending.size(), true), std::vector<bool>(model.node_values.size(), true));
    model.fill();
  });
  if (direct != deferred) std::abort();
  return 0;
}
