// Routines over lists of axis entries (tag and size, or tag, size and stride): selection by
// position, the divisibility split, and the table cell of an entry's tag.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir_common/axis_tag.h"
#include "npu_utils/text_table.h"

namespace npu_ir_common {

// The heading cell of an entry when a tagged shape is drawn as a table: the tag's display text
// ("None", the label, or "label_stride"), one column wide; the text is a copy.
npu_utils::TableCell axis_tag_cell(const AxisTagSize& entry);

namespace quorops {

// A copy of the entry at each position, in the order of the positions; entries are AxisTagSize
// or AxisTagSizeStride. npu::Panic "index out of bounds: ..." for a position past the list
// (callers pass positions of the shape they read).
template <class Entry>
std::vector<Entry> select_axes(std::span<const uint64_t> positions, std::span<const Entry> entries);

// The entries whose `key` field (AxisTagSize::size, AxisTagSizeStride::stride) is a multiple of
// d, and the others, each in list order. npu::Error for d = 0 (a divisor from a stored record).
template <class Entry, class Key>
std::pair<std::vector<Entry>, std::vector<Entry>> split_divisible(std::span<const Entry> entries, Key Entry::*key,
                                                                  Key d);

}  // namespace quorops

}  // namespace npu_ir_common
