// Ranges file bytes through the tools' reader: the tag, version and checksum, then (with the
// checksum and digest made to match, so that mutations reach them) the counts, the statistics'
// checks and the ranges computed from what passes them.
#include <cstring>

#include "harness.h"
#include "npu_quantizer/calibrator.h"
#include "quorvia_quantizer/ranges_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const npu_fuzz::Selected s = npu_fuzz::select(data, size, 2);
  std::vector<std::uint8_t> bytes(s.rest.begin(), s.rest.end());
  std::uint64_t digest = 42;
  constexpr std::size_t kDigestAt = 11 + 4;  // after the tag and the version
  if (s.choice == 1 && bytes.size() >= kDigestAt + 8 + 8) {
    std::memcpy(&digest, bytes.data() + kDigestAt, 8);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    std::memcpy(bytes.data() + bytes.size() - 8, &h, 8);
  }
  npu_fuzz::refuse_or_read([&] {
    const quorvia_quantizer::SavedCalibration saved = quorvia_quantizer::ranges_from_bytes(bytes, digest, "fuzz");
    using npu_quantizer::CalibrationMethod;
    for (CalibrationMethod m : {CalibrationMethod::MinMaxSym, CalibrationMethod::PercentileAsym, CalibrationMethod::MseSym}) {
      npu_quantizer::ranges_of(saved.tensors, npu_quantizer::calibrator_kind_of(m, 99.9));
    }
  });
  return 0;
}
