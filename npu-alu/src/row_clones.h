// The attribute that builds a row loop in clones for the vector widths the machine may have.
#pragma once

// The clones' resolver runs before ThreadSanitizer's runtime is up, so that build has none.
#if defined(__SANITIZE_THREAD__)
#define NPU_ROW_CLONES
#else
#define NPU_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
