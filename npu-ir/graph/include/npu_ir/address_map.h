// AddressMap: the device address of each tensor of a low-level IR.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "npu_ir/graph.h"

namespace npu_ir {

// Tensor -> 64-bit device address, hashed with the system's multiplicative hash.
class AddressMap {
 public:
  // Stores (or replaces) the address of a tensor.
  void insert(TensorIndex t, uint64_t address) { inner_[t] = address; }
  // The address of a tensor. Errors: "no address for tensor#{t}".
  uint64_t get(TensorIndex t) const {
    auto it = inner_.find(t);
    if (it == inner_.end()) throw npu::Error("no address for tensor#" + t.to_string());
    return it->second;
  }
  size_t len() const { return inner_.size(); }
  const std::unordered_map<TensorIndex, uint64_t, TensorIndexHash>& inner() const { return inner_; }

 private:
  std::unordered_map<TensorIndex, uint64_t, TensorIndexHash> inner_;
};

}  // namespace npu_ir
