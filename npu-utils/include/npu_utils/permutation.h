// Permutations: the one convention (t[i] = s[p[i]]), the permutation check and find_permutation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npu_utils/error.h"

namespace npu_utils {

// True when `perm` holds each of 0 .. n-1 exactly once (n = its length); the empty list is one.
bool is_permutation(const std::vector<std::size_t>& perm);

// Same test, refusing repeated or out-of-range entries with "invalid permutation".
void check_permutation(const std::vector<std::size_t>& perm);

// Applies `perm` to `seq`: result[i] = seq[perm[i]]. Refuses a non-permutation or a length
// mismatch with an npu::Error instead of reading out of range.
template <class T>
std::vector<T> apply_permutation(const std::vector<T>& seq, const std::vector<std::size_t>& perm) {
  check_permutation(perm);
  if (perm.size() != seq.size()) {
    throw npu::Error("permutation length " + std::to_string(perm.size()) +
                     " does not match sequence length " + std::to_string(seq.size()));
  }
  std::vector<T> out;
  out.reserve(seq.size());
  for (std::size_t p : perm) out.push_back(seq[p]);
  return out;
}

// The permutation p with to[i] == from[p[i]], elements compared by ==. Errors (npu::Error):
// "incompatible sequences", "invalid permutation", and the "different length of sequences" text.
template <class From, class To>
std::vector<std::size_t> find_permutation(const From& from, const To& to) {
  std::vector<std::size_t> positions;
  for (const auto& want : to) {
    std::size_t pos = 0;
    bool found = false;
    for (const auto& have : from) {
      if (have == want) {
        found = true;
        break;
      }
      ++pos;
    }
    if (!found) throw npu::Error("incompatible sequences");
    positions.push_back(pos);
  }
  if (!is_permutation(positions)) throw npu::Error("invalid permutation");
  std::size_t count = 0;
  for (const auto& unused : from) {
    (void)unused;
    ++count;
  }
  if (count != positions.size()) {
    throw npu::Error("different length of sequences: from.into_iter().count() (" +
                     std::to_string(count) + ") != permutation.len() (" +
                     std::to_string(positions.size()) + ")");
  }
  return positions;
}

}  // namespace npu_utils
