// Written programs whose tensors carry names as users have them (quotes, line breaks, a NUL, scripts
// beyond ASCII, 10,000 characters, none): the container keeps them byte for byte, and the program
// loads and runs as the same program without names does. (A model's names are UTF-8: the ONNX
// reader refuses others.)
#include <gtest/gtest.h>

#include "fixture.h"
#include "npu_ir/executable.h"
#include "zul/program.h"
#include "zul/session.h"

namespace zul {
namespace {

using namespace zul::testing;

class ProgramNames : public RuntimeTest {};

TEST_F(ProgramNames, UntidyNamesRoundTripAndTheProgramRunsAsWithout) {
  const std::string names[] = {"a\"b\\c'", "line\nbreak\r", std::string("nul\0inside", 10),
                               "\xe5\xbc\xa0\xe9\x87\x8f \xf0\x9f\x98\x80 e\xcc\x81", "../../x/y", std::string(10000, 'L'),
                               ""};
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::Message() << "name of " << name.size() << " bytes");
    Program program;
    program.script_device();
    for (uint64_t i : {0, 5, 8}) program.exe.low_level_ir.tensors[t(i)].set_name(name + std::to_string(i));
    const Bytes bytes = program.container();
    const auto exe = read_executable(bytes);
    for (uint64_t i : {0, 5, 8}) EXPECT_EQ(exe->low_level_ir.tensors[t(i)].name(), name + std::to_string(i));

    auto session = BlockingSession::create(bytes, SessionOptions());
    const Model& m = *session->model();
    Tensor in = m.input_desc(0)->new_tensor();
    in.set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    std::vector<Tensor> inputs{in}, outputs{m.output_desc(0)->new_tensor(), m.output_desc(1)->new_tensor()};
    session->run(inputs, outputs);
    const auto same = [](const Tensor& t, const Bytes& b) {
      const auto s = t.buffer().as_bytes();
      return Bytes(s.begin(), s.end()) == b;
    };
    EXPECT_TRUE(same(outputs[0], program.conv_output()));
    EXPECT_TRUE(same(outputs[1], bytes_of(program.second_values)));
  }
}

// The container's texts are UTF-8 and its reader refuses others: such a name is refused as the
// program is written, named, rather than written into a program that cannot be loaded.
TEST_F(ProgramNames, NameThatIsNotUtf8IsRefusedAsTheProgramIsWritten) {
  Program program;
  program.script_device();
  program.exe.low_level_ir.tensors[t(5)].set_name("conv\xff\nout");
  try {
    (void)program.container();
    ADD_FAILURE() << "a program with a name that is not UTF-8 was written";
  } catch (const npu_utils::compact::EncodeError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write the text \"conv\\xff\\nout\": its bytes are not UTF-8"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zul
