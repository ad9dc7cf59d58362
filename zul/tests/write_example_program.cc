// Writes the runtime tests' small "enf" program and the stand-in script of its device tasks, for
// the C example: write_example_program PROGRAM SCRIPT.
#include <cstdio>
#include <fstream>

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
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_example_program PROGRAM SCRIPT\n");
    return 2;
  }
  const zul::testing::Program p;
  const auto bytes = p.container();
  std::ofstream(argv[1], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto a = zul::testing::bytes_of(p.device_values), b = zul::testing::bytes_of(p.second_values);
  std::ofstream script(argv[2]);
  script << "task 0 1\nwrite " << p.kDevice << " " << hex(a) << "\ncommit " << p.kDevice << " " << a.size() << "\n";
  script << "task 0 2\nwrite " << p.kSecond << " " << hex(b) << "\ncommit " << p.kSecond << " " << b.size() << "\n";
  return 0;
}
