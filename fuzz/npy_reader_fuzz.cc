// .npy bytes through the tools' sample reader, for an input of each element type it feeds: the
// header's dictionary, the shape against the bytes, Fortran order and the finite check; and the
// header alone (npy_shapes), which gives the shape of every file the reader takes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "harness.h"
#include "npu_utils/error.h"
#include "quorvia_quantizer/sample_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using npu_quantizer::ArrayType;
  constexpr ArrayType kTypes[] = {ArrayType::Float32, ArrayType::Int32, ArrayType::Int8, ArrayType::Uint8,
                                  ArrayType::Int64, ArrayType::Bool};
  constexpr unsigned kCount = std::size(kTypes);
  const npu_fuzz::Selected s = npu_fuzz::select(data, size, 2 * kCount);
  // The reader takes paths: the bytes go to a file of this process in the temporary folder, removed
  // when the process ends so that replaying the corpus in every test run leaves nothing behind.
  struct OwnFile {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("npu_fuzz_npy_" + std::to_string(::getpid()) + ".npy"))
                           .string();
    ~OwnFile() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  static const OwnFile own;
  const std::string& path = own.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.rest.data()), static_cast<std::streamsize>(s.rest.size()));
  }
  const quorvia_quantizer::SampleInput input{
      "x", s.choice < kCount ? std::vector<std::uint64_t>{1, 4} : std::vector<std::uint64_t>{2, 3},
      kTypes[s.choice % kCount]};
  npu_fuzz::refuse_or_read([&] {
    quorvia_quantizer::read_npy_samples({input}, {path}, std::size_t{1});
  });
  // The header alone, as the advice on open inputs reads it: a file the reader takes gives its shape.
  bool read = false;
  npu_fuzz::refuse_or_read([&] {
    quorvia_quantizer::read_npy_samples({input}, {path}, std::nullopt);
    read = true;
  });
  try {
    quorvia_quantizer::npy_shapes(path);
  } catch (const npu::Error& e) {
    if (read) throw npu::Panic(std::string("npy_shapes refused a file the reader takes: ") + e.what());
  }
  return 0;
}
