// The one copy of the view and array members of the plain element types (see ndarray.h).
#include "npu_utils/ndarray.h"

namespace npu_utils {

#define NPU_ND_INSTANTIATE(T)   \
  template class NdView<T>;       \
  template class NdView<const T>; \
  template class NdArray<T>;      \
  template std::vector<T> array_into_vec<T>(NdArray<T>&&);
NPU_ND_ELEMENT_TYPES(NPU_ND_INSTANTIATE)
#undef NPU_ND_INSTANTIATE
template std::string nd_list_text<uint64_t>(const std::vector<uint64_t>&);

}  // namespace npu_utils
