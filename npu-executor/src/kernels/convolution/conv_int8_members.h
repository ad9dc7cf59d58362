// The vector members of the 8-bit convolution engine: its tile products and its epilogue steps,
// one member per processor level, each giving the bytes of its portable loop.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/float_requant.h"
#include "npu_utils/cpu_level.h"

namespace npu_executor_common::kernels::detail {

// The register tile of the products: acc[r][j] for kDotTileRows patch rows and kDotTileChannels
// packed filter channels.
inline constexpr std::uint64_t kDotTileRows = 8, kDotTileChannels = 32;

// Words: acc[r][j] = Σ_k a[r][k] · b[k][j] over rows of kp int16 (kp even) and a filter block
// [kp / 2][32][2]; every pair sum a0·b0 + a1·b1 and every partial sum must fit i32 (the engine
// proves it). Bytes: rows of kq unsigned bytes (kq a multiple of 4) against [kq / 4][32][4]
// signed bytes.
using WordTile = void (*)(const std::int16_t* a, std::uint64_t kp, const std::int16_t* b, std::int32_t* acc);
using ByteTile = void (*)(const std::uint8_t* a, std::uint64_t kq, const std::int8_t* b, std::int32_t* acc);
// The same byte sums from patch codes (0 to 255) held as int16 and given in segments: row r's kq
// taps are, segment after segment, the `len` codes at seg[s] + r · step (len a multiple of 4,
// segments · len = kq). One segment of a gathered row (step kq), or a window row's taps read
// where they lie in a widened copy of the input rows.
struct WideRows {
  const std::int16_t* const* seg;
  std::uint64_t segments, len, step;
};
using WideByteTile = void (*)(const WideRows& a, const std::int8_t* b, std::int32_t* acc);
// The byte sums from codes held as bytes in segments, as WideRows' (a window row's taps where they
// lie in the offset input rows, for a level whose byte tile reads bytes).
struct ByteRows {
  const std::uint8_t* const* seg;
  std::uint64_t segments, len, step;
};
using SegmentByteTile = void (*)(const ByteRows& a, const std::int8_t* b, std::int32_t* acc);
// Octets: acc[r][j] = Σ_k a[r][k] · b(k, j) over rows of kq int16 (kq a multiple of 8) against a
// filter of int16 laid out in parts of four channels, b(k, j) at octet_index(kq, k, j): eight codes
// of a row, in both halves of a vector, meet two channels' eight taps in one 16-bit pair
// multiply-add. The same bounds as the word tile's.
using OctetTile = void (*)(const std::int16_t* a, std::uint64_t kq, const std::int16_t* b, std::int32_t* acc);
constexpr std::uint64_t octet_index(std::uint64_t kq, std::uint64_t k, std::uint64_t j) {
  return ((j / 4 * (kq / 8) + k / 8) * 4 + j % 4) * 8 + k % 8;
}
// sums[l] = bias[l] + (acc[l] - correction[l]) for l < lanes, in range by the engine's proof.
using RowSums = void (*)(const std::int32_t* bias, const std::int32_t* acc, const std::int32_t* correction,
                         std::int32_t* sums, std::uint64_t lanes);
// dst[l] = scaled[l] + offset held to T's range for l < lanes; false (dst partly written) when an
// addition leaves i32.
template <class T>
using OffsetStore = bool (*)(const std::int32_t* scaled, std::int32_t offset, T* dst, std::uint64_t lanes);

// The whole epilogue of a tile in one pass, for requantization shifts in [-31, 30]: for r < rows
// and l < lanes, dst[r · dst_stride + l] = held(offset + requantized(bias[l] + (acc[r · 32 + l] -
// correction[l]))) with multipliers[l] and shifts[l], the bytes of row_sums, npu-alu's
// multiply_by_quantized_multipliers and OffsetStore; false (dst partly written) where OffsetStore
// fails. Null where a level has none (the three steps then run apart).
template <class T>
using Epilogue = bool (*)(const std::int32_t* acc, std::uint64_t rows, std::uint64_t lanes, const std::int32_t* bias,
                          const std::int32_t* correction, const std::int32_t* multipliers, const std::int32_t* shifts,
                          std::int32_t offset, T* dst, std::uint64_t dst_stride);

// A tile's sums whose codes are still to be made: rows x lanes (at most 8 x 32) sums at acc, 32
// a row, the Epilogue's arguments for them otherwise (SegmentRowCodes: a row of tiles' arguments).
// Room for the lane constants a SegmentRowCodes member sets up from a row's bias, correction,
// multipliers, shifts and offset: set up once where `ready` is false, then read by the next rows of
// the same constants (their set-up cost as much as a small row's epilogue). The caller clears
// `ready` whenever it passes other constants.
struct RowLanesRoom {
  alignas(64) std::uint8_t bytes[2048];
  bool ready = false;
};
template <class T>
struct PendingTile {
  const std::int32_t* acc = nullptr;
  std::uint64_t rows = 0, lanes = 0;
  const std::int32_t *bias = nullptr, *correction = nullptr, *multipliers = nullptr, *shifts = nullptr;
  std::int32_t offset = 0;
  T* dst = nullptr;
  std::uint64_t dst_stride = 0;
  // Where set, the lane constants of these arguments are kept there (SegmentRowCodes only).
  RowLanesRoom* lanes_room = nullptr;
};
// One output row's tiles of a channel block, each tile's sums made into codes in registers as its
// products end (the sums never go to memory): tile t reads `a` with every segment moved t · tile_step codes on and writes its
// rows at row.dst + 8t · row.dst_stride, row.rows positions in all (the last tile's spare rows are
// computed, not stored); row.acc is not read. The bytes of SegmentByteTile then Epilogue, for the
// channels whose every shift lies in [-31, -1] and no multiplier is i32's least, and an offset of
// size below 2^30 - 1: no addition can then overflow (the caller checks).
template <class T>
using SegmentRowCodes = void (*)(const ByteRows& a, std::uint64_t tile_step, const std::int8_t* b,
                                 const PendingTile<T>& row);

// dst[k] = src[k] ^ 0x80 for k < n: signed codes as the byte tiles' unsigned operand (src may be
// null where n is 0).
using FlipBytes = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n);

// 16 channels x 64 positions moved between channel planes (`plane` bytes apart) and channels-last
// rows (`c` bytes a position): PlanesBlock dst[x · c + ch] = src[ch · plane + x], BlockPlanes
// dst[ch · plane + x] = row[x · c + ch], for ch < 16 and x < 64.
using PlanesBlock = void (*)(const std::uint8_t* src, std::uint64_t plane, std::uint8_t* dst, std::uint64_t c);
using BlockPlanes = void (*)(const std::uint8_t* row, std::uint64_t c, std::uint8_t* dst, std::uint64_t plane);

// The plane products of a convolution laid out channels first: for p < positions (a multiple of
// 8), acc[c · acc_stride + p] = Σ_q x[q · x_stride + 2p] · w[4q + c]_lo + x[q · x_stride + 2p + 1] ·
// w[4q + c]_hi over `pairs` steps q, for the four channels c of a block whose int16 weight pairs
// are packed as one 32-bit word each, [pairs][4]. Every pair sum and partial sum must fit i32 (the
// route proves it).
using PlaneBlock = void (*)(const std::int16_t* x, std::uint64_t pairs, std::uint64_t x_stride, std::uint64_t positions,
                            const std::int32_t* w, std::int32_t* acc, std::uint64_t acc_stride);
// The portable loop of those products with pair q's row at row_of(q): every plane member's bytes.
template <class RowOf>
void plane_products_portable(RowOf row_of, std::uint64_t pairs, std::uint64_t positions, const std::int32_t* w,
                             std::int32_t* acc, std::uint64_t acc_stride) {
  for (std::uint64_t c = 0; c < 4; ++c) {
    std::int32_t* const row = acc + c * acc_stride;
    std::fill(row, row + positions, 0);
    for (std::uint64_t q = 0; q < pairs; ++q) {
      const std::uint32_t word = static_cast<std::uint32_t>(w[4 * q + c]);
      const std::int32_t lo = static_cast<std::int16_t>(word & 0xFFFFu), hi = static_cast<std::int16_t>(word >> 16);
      const std::int16_t* const xq = row_of(q);
      for (std::uint64_t p = 0; p < positions; ++p) row[p] += xq[2 * p] * lo + xq[2 * p + 1] * hi;
    }
  }
}
// One channel's row requantized: dst[i] = held(offset + requantized(bias + acc[i])) for i < n,
// every bias + acc[i] inside i32 (the plan proved it), with the channel's multiplier and shift,
// the bytes of row_sums, npu-alu's
// multiply_by_quantized_multipliers and OffsetStore (with their failures; false, dst partly
// written, where OffsetStore fails).
template <class T>
using RowEpilogue = bool (*)(const std::int32_t* acc, std::uint64_t n, std::int32_t bias, std::int32_t multiplier,
                             std::int8_t shift, std::int32_t offset, T* dst);

// How a pair of a pointwise block's channels (0 and 1, 2 and 3) requantizes from registers: both
// by the fixed-point lanes, both by their proven float forms (`FloatOne` where each has one offset),
// or each by its own (`Mixed`: a channel's choice is the same for every position, so that the
// branch on it is always foreseen).
enum class PairForm : std::uint8_t { Fixed, FloatOne, FloatTwo, Mixed };

// One block of four pointwise channels' requantization, prepared once per filter. The codes are
// T's less T's minimum where T is unsigned (uint8 codes less 128, as int8 codes: the float values
// stay within ±128, where they are finer), so `fixed` holds npu_alu::lanes::right_shift_channel's
// constants and `floating` npu_alu::float_requant_channel's form for the offset less 128 and
// int8's bounds there; `held` (one value for a whole filter) is the fixed constants' form. Channel
// c takes `floating[c]` where `proven[c]` and its pair's form allows, else `fixed[c]`.
struct PointwiseBlock {
  std::array<npu_alu::lanes::RightShiftChannel, 4> fixed{};
  std::array<npu_alu::FloatRequantChannel, 4> floating{};
  std::array<bool, 4> proven{};
  std::array<PairForm, 2> forms{};
  bool held = true;
};

// A pointwise block's codes straight from its sums, for positions >= 16: plane_block's products of
// four channels requantized in registers with the block's prepared constants, the first
// `channels` of them stored at out + c · out_stride: the bytes of plane_block then row_epilogue,
// without the sums' round trip through a row or the row call's set-up.
template <class T>
using PlaneCodes = void (*)(const std::int16_t* x, std::uint64_t pairs, std::uint64_t x_stride, std::uint64_t positions,
                            const std::int32_t* w, const PointwiseBlock& q, std::uint64_t channels, T* out,
                            std::uint64_t out_stride);
// The same codes from a block's sums already in rows (acc[c · acc_stride + p] for its four
// channels, p < positions, positions >= 16), requantized as plane_codes requantizes its own.
template <class T>
using SumsCodes = void (*)(const std::int32_t* acc, std::uint64_t acc_stride, std::uint64_t positions,
                           const PointwiseBlock& q, std::uint64_t channels, T* out, std::uint64_t out_stride);

// One row of the products, for a convolution of one output position: acc[j] = Σ_k a[k] · b[k][j]
// for the 32 channels j of a packed filter block, over kp int16 words (kp even) against
// [kp / 2][32][2] int16 (words), or over kq int16 codes 0 to 255 (kq a multiple of 4) against
// [kq / 4][32][4] signed bytes (bytes); the same bounds as the tiles'.
using WordRow = void (*)(const std::int16_t* a, std::uint64_t kp, const std::int16_t* b, std::int32_t* acc);
using ByteRow = void (*)(const std::int16_t* a, std::uint64_t kq, const std::int8_t* b, std::int32_t* acc);

// One pair row of two taps' rows: dst[2p] = a[p] and dst[2p + 1] = b[p] for p < n (a null row:
// its zeros), reading nothing past a[n - 1] and b[n - 1] and writing nothing past dst[2n - 1].
using PairRow = void (*)(const std::int16_t* a, const std::int16_t* b, std::uint64_t n, std::int16_t* dst);

// One row of codes widened: dst[i] = src[i] - zx for i < n (16-bit, wrapping), reading nothing past
// src[n - 1] and writing nothing past dst[n - 1].
template <class T>
using WidenRow = void (*)(const T* src, std::uint64_t n, std::int16_t zx, std::int16_t* dst);

// The members one level runs. A level has one of the two byte tiles (the other null).
struct Int8Members {
  WordTile words;
  ByteTile bytes;
  WideByteTile wide_bytes;
  RowSums row_sums;
  OffsetStore<std::int8_t> store_i8;
  OffsetStore<std::uint8_t> store_u8;
  Epilogue<std::int8_t> epilogue_i8 = nullptr;
  Epilogue<std::uint8_t> epilogue_u8 = nullptr;
  PlaneBlock plane_block = nullptr;
  RowEpilogue<std::int8_t> row_epilogue_i8 = nullptr;
  RowEpilogue<std::uint8_t> row_epilogue_u8 = nullptr;
  WordRow word_row = nullptr;
  ByteRow byte_row = nullptr;
  PlaneCodes<std::int8_t> plane_codes_i8 = nullptr;
  PlaneCodes<std::uint8_t> plane_codes_u8 = nullptr;
  OctetTile octets = nullptr;
  SegmentByteTile segment_bytes = nullptr;
  SumsCodes<std::int8_t> sums_codes_i8 = nullptr;
  SumsCodes<std::uint8_t> sums_codes_u8 = nullptr;
  // The plane route's pair rows (null: its own whole vector steps).
  PairRow pair_row = nullptr;
  // The plane route's rows of codes widened (null: the level's loops).
  WidenRow<std::int8_t> widen_row_i8 = nullptr;
  WidenRow<std::uint8_t> widen_row_u8 = nullptr;
  // The moves between channel planes and channels-last rows (null: 16 x 16 tiles).
  PlanesBlock planes_block = nullptr;
  BlockPlanes block_planes = nullptr;
  // A row's segment tiles with their codes made in registers (null: apart).
  SegmentRowCodes<std::int8_t> segment_row_codes_i8 = nullptr;
  SegmentRowCodes<std::uint8_t> segment_row_codes_u8 = nullptr;
  // Rows of signed codes to the byte tiles' operand (null: offset_codes's own steps).
  FlipBytes flip_bytes = nullptr;

  template <class T>
  SegmentRowCodes<T> segment_row_codes() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return segment_row_codes_i8;
    else return segment_row_codes_u8;
  }

  template <class T>
  WidenRow<T> widen_row() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return widen_row_i8;
    else return widen_row_u8;
  }

  template <class T>
  PlaneCodes<T> plane_codes() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return plane_codes_i8;
    else return plane_codes_u8;
  }
  template <class T>
  SumsCodes<T> sums_codes() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return sums_codes_i8;
    else return sums_codes_u8;
  }
  template <class T>
  RowEpilogue<T> row_epilogue() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return row_epilogue_i8;
    else return row_epilogue_u8;
  }
  template <class T>
  OffsetStore<T> store() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return store_i8;
    else return store_u8;
  }
  template <class T>
  Epilogue<T> epilogue() const {
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < T{0}) return epilogue_i8;
    else return epilogue_u8;
  }
};

// The members of `level`, held to what npu_utils::cpu_level() allows (so a level the machine or
// NPU_CPU_LEVEL does not allow gives the allowed one's). The tile products take AVX-512 VNNI at
// Avx512 where npu_utils::cpu_has_vnni(), else their AVX2 form.
const Int8Members& int8_members(npu_utils::CpuLevel level);

// The portable loops' members, at every level.
const Int8Members& portable_int8_members();
// The members of the portable second build (members over simde's intrinsics, linked only into
// test programs and fuzz replays) by level; they register themselves as the program starts, and
// serve every int8_members() call while NPU_CPU_LEVEL names npu_utils::portable_intrinsics_level().
using PortableIntrinsicsMembers = const Int8Members& (*)(npu_utils::CpuLevel level);
void set_portable_intrinsics_members(PortableIntrinsicsMembers members);

}  // namespace npu_executor_common::kernels::detail
