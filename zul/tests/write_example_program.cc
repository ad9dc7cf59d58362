// Writes the runtime tests' small "enf" program and the stand-in script of its device tasks, for
// the C example and the C tests: write_example_program PROGRAM SCRIPT [DIR]. The program declares
// its tasks' commits to the stand-in device, so that it also runs without the script (its device
// results are then the zeros of fresh device memory); the script writes them. With DIR it also
// writes there the same program with other sizes of its input (valid containers, checksums and
// all): huge.enf (4278190081x4x4x2 floats, more than any device holds), overflow.enf (a size in
// bytes past 64 bits), big.enf (4 GiB, which a device holds but a small host may not) and wide.enf
// (15 GiB, which a device holds once but no host a dozen times).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <string>

#include "npu_ir/executable.h"
#include "test_program.h"

namespace {

std::string hex(const zul::testing::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: write_example_program PROGRAM SCRIPT [DIR]\n");
    return 2;
  }
  zul::testing::Program p;
  const auto a = zul::testing::bytes_of(p.device_values), b = zul::testing::bytes_of(p.second_values);
  const std::string first = "task 0 1\n", second = "task 0 2\n";
  const std::string commit_first = "commit " + std::to_string(p.kDevice) + " " + std::to_string(a.size()) + "\n";
  const std::string commit_second = "commit " + std::to_string(p.kSecond) + " " + std::to_string(b.size()) + "\n";
  const std::string declared = "# stand-in program\n" + first + commit_first + second + commit_second;
  p.exe.program_binary.assign(declared.begin(), declared.end());
  // Each file is written whole under a name of this process's own and then renamed into place: two
  // test runs in one build folder write the same files, and a test of the one must never read a
  // file the other has only begun (the C tests then failed at once, finding an empty program).
  bool ok = true;
  const auto write = [&ok](const std::string& path, const std::string& bytes) {
    const std::string part = path + ".part" + std::to_string(getpid());
    {
      std::ofstream f(part, std::ios::binary);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      f.close();
      if (!f) {
        std::fprintf(stderr, "write_example_program: cannot write %s\n", part.c_str());
        ok = false;
        return;
      }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "write_example_program: cannot rename %s to %s\n", part.c_str(), path.c_str());
      std::remove(part.c_str());
      ok = false;
    }
  };
  const auto text = [](const zul::testing::Bytes& b) { return std::string(b.begin(), b.end()); };
  write(argv[1], text(p.container()));
  if (argc == 4) {
    const std::pair<const char*, npu_ir_common::TensorShape> variants[] = {
        {"huge.enf", npu_ir_common::TensorShape::from_four_sizes(4278190081, 4, 4, 2)},
        {"overflow.enf", npu_ir_common::TensorShape::from_four_sizes(uint64_t{1} << 31, uint64_t{1} << 31, 1, 1)},
        {"big.enf", npu_ir_common::TensorShape::from_four_sizes(uint64_t{1} << 25, 4, 4, 2)},
        {"wide.enf", npu_ir_common::TensorShape::from_four_sizes(uint64_t{15} << 23, 4, 4, 2)},
    };
    for (const auto& [name, shape] : variants) {
      zul::testing::Program v;
      v.exe.low_level_ir.tensors[zul::testing::t(0)] = zul::testing::f32_tensor(shape);
      write(std::string(argv[3]) + "/" + name, text(v.container()));
    }
  }
  std::ostringstream script;
  script << first << "write " << p.kDevice << " " << hex(a) << "\n"
         << commit_first << second << "write " << p.kSecond << " " << hex(b) << "\n"
         << commit_second;
  write(argv[2], script.str());
  return ok ? 0 : 1;
}
