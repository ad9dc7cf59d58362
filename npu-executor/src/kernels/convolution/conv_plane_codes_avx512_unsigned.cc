// The unsigned codes' instances of conv_plane_codes_avx512.cc in the portable build, a unit of
// their own so that the build's two halves of the loops compile side by side (see that file's
// end). The native build makes them there: here it compiles nothing.
#if defined(NPU_PORTABLE_INTRINSICS)
#define NPU_PLANE_CODES_UNSIGNED 1
#include "conv_plane_codes_avx512.cc"
#endif
