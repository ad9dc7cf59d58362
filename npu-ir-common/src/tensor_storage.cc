// The one copy of the storage widths' view and array routines (see tensor_storage.h).
#include "tensor_storage.h"

#define NPU_STORAGE_INSTANTIATE_WIDE(T) NPU_STORAGE_WIDE(T, )
#define NPU_STORAGE_INSTANTIATE_ALL(T) NPU_STORAGE_ALL(T, )
NPU_STORAGE_WIDE_TYPES(NPU_STORAGE_INSTANTIATE_WIDE)
NPU_STORAGE_ALL_TYPES(NPU_STORAGE_INSTANTIATE_ALL)
