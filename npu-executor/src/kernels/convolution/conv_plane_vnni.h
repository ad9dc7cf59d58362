// The plane route's AVX-512 VNNI members: the 16-bit pair products of its shifted rows and of its
// column pairs in 512-bit lanes, each giving the bytes of its AVX2 and portable loops. Built
// twice, as conv_int8_avx512.h's members are: natively, and over simde's portable intrinsics for
// the tests and fuzz replays (NPU_CPU_LEVEL=simde-avx512).
#pragma once

#include <cstdint>

#include "npu_utils/cpu_level.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail {

// rows: plane_block's products over pair rows anywhere, pair q's row at rows[q]: for the four
// channels c of a block of [pairs][4] weight words, acc[c · acc_stride + p] = Σ_q rows[q][2p] ·
// lo(w[4q + c]) + rows[q][2p + 1] · hi(w[4q + c]) for p < positions (a multiple of 8). Reads no
// value past a row's 2 · positions; every pair sum and partial sum fits i32 (the route proved it).
// shifted: the same over taps whose pair rows are one set of rows shifted: pair q = t · per_tap + r
// reads the row at x + 2 · offsets[t] + r · x_stride. strided: plane_block's own, pair q's row at
// x + q · x_stride (rows of 2 · positions values, positions a multiple of 8).
struct PlaneVnniMembers {
  void (*rows)(const std::int16_t* const* rows, std::uint64_t pairs, std::uint64_t positions, const std::int32_t* w,
               std::int32_t* acc, std::uint64_t acc_stride);
  void (*shifted)(const std::int16_t* x, const std::uint64_t* offsets, std::uint64_t taps, std::uint64_t per_tap,
                  std::uint64_t x_stride, std::uint64_t positions, const std::int32_t* w, std::int32_t* acc,
                  std::uint64_t acc_stride);
  void (*strided)(const std::int16_t* x, std::uint64_t pairs, std::uint64_t x_stride, std::uint64_t positions,
                  const std::int32_t* w, std::int32_t* acc, std::uint64_t acc_stride);
  // shifted over unsigned byte quads: x holds a plane of 32-bit words (four channels' codes as
  // unsigned bytes) per quad r of a tap, quad q = t · per_tap + r at x + offsets[t] + r · x_stride
  // words, w its [quads][4] words of four signed weights, and acc[c · acc_stride + p] = start[c] +
  // Σ_q the byte products of x's word at p with w[4q + c]. No partial sum leaves i32.
  void (*quads)(const std::uint32_t* x, const std::uint64_t* offsets, std::uint64_t taps, std::uint64_t per_tap,
                std::uint64_t x_stride, std::uint64_t positions, const std::int32_t* w, const std::int32_t* start,
                std::int32_t* acc, std::uint64_t acc_stride);
  // The words `quads` reads from four channels' rows of len >= 64 byte codes, channel i's row at
  // x + i · hw: word p holds channel i's code at p in byte i, every byte xor the byte of `flip`.
  void (*quad_rows)(const std::uint8_t* x, std::uint64_t hw, std::uint64_t len, std::uint32_t flip,
                    std::uint32_t* dst);
  // The same words from len positions laid out channels last, position p's c codes at x + p · c (c
  // a multiple of 64): quad q's word p, at dst[q · stride + p], holds codes 4q to 4q + 3 of position
  // p, every byte xor the byte of `flip`.
  void (*position_quads)(const std::uint8_t* x, std::uint64_t c, std::uint64_t len, std::uint32_t flip,
                         std::uint32_t* dst, std::uint64_t stride);
};

// The members `level` runs (capped by the process's level): AVX-512 with VNNI, or the portable
// second build's where NPU_CPU_LEVEL=simde-avx512 names it and a program links it; null elsewhere.
const PlaneVnniMembers* plane_vnni_members(npu_utils::CpuLevel level);
// The portable second build's members, which register themselves as the program starts.
void set_portable_plane_vnni_members(const PlaneVnniMembers* members);

}  // namespace npu_executor_common::kernels::detail
