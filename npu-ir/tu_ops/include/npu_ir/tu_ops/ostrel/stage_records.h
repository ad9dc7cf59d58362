// First-generation feed buffer and commit unit records.
#pragma once

#include "npu_ir/tu_ops/ostrel/commit_unit.h"
#include "npu_ir/tu_ops/ostrel/feed_buffer.h"
