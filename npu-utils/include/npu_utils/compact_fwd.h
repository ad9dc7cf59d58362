// Names of the compact codec's classes, for headers that only declare codec functions (the
// codec itself, compact.h, is heavy and belongs in the units that define them).
#pragma once

namespace npu_utils::compact {
class Reader;
class Writer;
class SizeCounter;
}  // namespace npu_utils::compact
