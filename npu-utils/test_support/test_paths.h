// The folders that some test files read (the source folder, a program's test data, the build's
// model folder), defined in one small generated unit per test program: a path compiled into the
// test files themselves would keep a clone at another path from reusing them from ccache. The
// macros NPU_SOURCE_DIR, NPU_TEST_DATA_DIR, ... stand for these calls in the files that use them.
// Part of the test programs' precompiled header (through gtest_instances.h).
#pragma once

namespace npu_test_paths {

const char* source_dir();
const char* test_data_dir();
const char* verify_model_dir();
const char* demo_model();

}  // namespace npu_test_paths
