// A record family's compact codec, declared instantiated elsewhere (in the family's headers, from
// its record list) and instantiated in one unit of the family, so that a unit that stores or reads
// one of its records no longer instantiates the codec of it and of every record below it.
#pragma once

#include "npu_utils/compact.h"

#define NPU_EXTERN_COMPACT(Type)                                                                  \
  extern template Type npu_utils::compact::read<Type>(npu_utils::compact::Reader&);               \
  extern template void npu_utils::compact::write<Type>(npu_utils::compact::Writer&, const Type&); \
  extern template void npu_utils::compact::add_size<Type>(npu_utils::compact::SizeCounter&, const Type&);
#define NPU_INSTANTIATE_COMPACT(Type)                                                      \
  template Type npu_utils::compact::read<Type>(npu_utils::compact::Reader&);               \
  template void npu_utils::compact::write<Type>(npu_utils::compact::Writer&, const Type&); \
  template void npu_utils::compact::add_size<Type>(npu_utils::compact::SizeCounter&, const Type&);
