// The one copy of the GoogleTest and standard container instances that gtest_instances.h declares.
#include "gtest_instances.h"

#define NPU_GTEST_DEFINE(...) template __VA_ARGS__;
NPU_STD_INSTANCES(NPU_GTEST_DEFINE)
NPU_GTEST_INSTANCES(NPU_GTEST_DEFINE)
#undef NPU_GTEST_DEFINE
