// OpenBLAS, opened by name the first time a product needs it (the same library the dynamic loader
// would find for a program linked against it; NPU_OPENBLAS_LIBRARY names another).
#include <cblas.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "conv_engines.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/error.h"

namespace npu_executor_common::kernels {

namespace {

struct Blas {
  decltype(&cblas_sgemm) sgemm;
};

const Blas& blas() {
  // A failed load throws out of the initialisation: this product fails, and the next one tries
  // again.
  static const Blas loaded = [] {
    const char* chosen = std::getenv("NPU_OPENBLAS_LIBRARY");
    const std::string name = chosen != nullptr && *chosen != '\0' ? chosen : NPU_OPENBLAS_SONAME;
    const auto failed = [&](const std::string& why) {
      return npu::Error("failed to load OpenBLAS from '" + name + "': " + why);
    };
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      throw failed(why != nullptr ? why : "not found");
    }
    auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(library, "openblas_set_num_threads"));
    auto sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(dlsym(library, "cblas_sgemm"));
    if (set_threads == nullptr || sgemm == nullptr) {
      dlclose(library);
      throw failed("it lacks openblas_set_num_threads or cblas_sgemm");
    }
    set_threads(1);
    return Blas{sgemm};
  }();
  return loaded;
}

}  // namespace

void blas_single_threaded() { blas(); }

namespace detail {

void sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, blasint m, blasint n, blasint k,
           float alpha, const float* a, blasint lda, const float* b, blasint ldb, float beta, float* c, blasint ldc) {
  blas().sgemm(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace detail

}  // namespace npu_executor_common::kernels
