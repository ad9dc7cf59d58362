// Names of the compact codec's classes, for headers that only declare codec functions (the
// codec itself, compact.h, is heavy and belongs in the units that define them).
#pragma once

namespace npu_utils::compact {
class Reader;
class Writer;
class SizeCounter;

// The codec's entry points, so a header can name their instances in `extern template`.
template <class T> T read(Reader& r);
template <class T> void write(Writer& w, const T& v);
template <class T> void add_size(SizeCounter& s, const T& v);
}  // namespace npu_utils::compact
