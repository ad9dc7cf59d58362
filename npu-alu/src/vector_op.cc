// The per-element quantized vector operations and their evaluation over broadcast tensors. The
// element operations are defined here, beside the one loop that applies them, so that the loop
// inlines them.
#include "npu_alu/vector_op.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_utils/broadcast_walk.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/shape.h"

namespace npu_alu {

namespace {

using npu_utils::fail_checked;
using i32 = std::int32_t;

// v + zero_point as T: clamped to T's range for the 8-bit types, unchanged for i32.
template <class T>
i32 output(i32 v, i32 zero_point) {
  return npu_utils::saturating_cast<T>(fail_checked::add<i32>(v, zero_point));
}

// x · 2^k (k in 0..31) in i32; an overflow is an error.
i32 mul_pot(i32 x, unsigned k) {
  const std::int64_t v = static_cast<std::int64_t>(x) * (std::int64_t{1} << k);
  if (v < std::numeric_limits<i32>::min() || v > std::numeric_limits<i32>::max())
    throw npu::Error(npu_utils::kMulOverflow);
  return static_cast<i32>(v);
}

// z / 2^e rounded half away from zero for e above 31: -1 for -2^31 / 2^32 (exactly -0.5), else 0.
i32 wide_rounding_divide(i32 z, int e) { return e == 32 && z == std::numeric_limits<i32>::min() ? -1 : 0; }

}  // namespace

template <class T>
T MulParams::apply(T lhs, T rhs) const {
  const i32 p = fail_checked::mul<i32>(fail_checked::sub<i32>(lhs, lhs_zero_point), fail_checked::sub<i32>(rhs, rhs_zero_point));
  return static_cast<T>(output<T>(multiply_by_quantized_multiplier(p, multiplier, shift), output_zero_point));
}

template <class T>
T MulParams::apply_f32(T lhs, T rhs) const {
  const i32 p = fail_checked::mul<i32>(fail_checked::sub<i32>(lhs, lhs_zero_point), fail_checked::sub<i32>(rhs, rhs_zero_point));
  const float f = static_cast<float>(multiplier) * static_cast<float>(p);
  const float g = std::ldexp(1.0f, shift - 31);
  return static_cast<T>(output<T>(npu_utils::saturating_cast<i32>(std::round(g * f)), output_zero_point));
}

template <class T>
T MulF64Params::apply(T lhs, T rhs) const {
  const i32 p = fail_checked::mul<i32>(fail_checked::sub<i32>(lhs, lhs_zero_point), fail_checked::sub<i32>(rhs, rhs_zero_point));
  return static_cast<T>(output<T>(npu_utils::saturating_cast<i32>(static_cast<double>(p) * factor), output_zero_point));
}

namespace {

// The last divisor's fixed-point reciprocal: a broadcast divisor repeats one value over a whole
// tensor, and the reciprocal's Newton steps were most of a quotient's cost.
class ReciprocalMemo {
 public:
  std::pair<i32, i32> of(i32 divisor) {
    if (!known_ || divisor != divisor_) {
      reciprocal_ = quantized_reciprocal(divisor, 31);
      divisor_ = divisor;
      known_ = true;
    }
    return reciprocal_;
  }

 private:
  bool known_ = false;
  i32 divisor_ = 0;
  std::pair<i32, i32> reciprocal_{};
};

template <class T>
T divide(const DivParams& p, T lhs, T rhs, ReciprocalMemo& reciprocals) {
  const i32 dl = fail_checked::sub<i32>(lhs, p.lhs_zero_point), dr = fail_checked::sub<i32>(rhs, p.rhs_zero_point);
  if (dr == 0) return dl > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  const auto [rm, rs] = reciprocals.of(dr);
  const auto h = static_cast<std::int8_t>(count_leading_sign_bits(dl));
  const i32 t = multiply_by_quantized_multiplier(dl, rm, h);
  const auto s = fail_checked::sub<std::int8_t>(fail_checked::sub<std::int8_t>(p.shift, rs), h);
  // A small dividend (a zero one has 31 sign bits) can ask for a right shift beyond the word;
  // the quotient is then below one half in magnitude and rounds as a wide shift would.
  if (s < -31) return static_cast<T>(output<T>(wide_rounding_divide(saturating_rounding_doubling_high_mul(t, p.multiplier), -s), p.output_zero_point));
  return static_cast<T>(output<T>(multiply_by_quantized_multiplier(t, p.multiplier, s), p.output_zero_point));
}

}  // namespace

template <class T>
T DivParams::apply(T lhs, T rhs) const {
  ReciprocalMemo reciprocal;
  return divide(*this, lhs, rhs, reciprocal);
}

template <class T>
T AddParams::apply(T lhs, T rhs) const {
  if (left_shift < 1 || left_shift > 31)
    throw npu::Error("left_shift(" + std::to_string(left_shift) + ") should be in 1..=31");
  const i32 dl = fail_checked::sub<i32>(lhs, lhs_zero_point), dr = fail_checked::sub<i32>(rhs, rhs_zero_point);
  const i32 a = mul_pot(dl, left_shift - 1u);
  const i32 b = mul_pot(dr, left_shift);
  const i32 s = fail_checked::add<i32>(a, multiply_by_quantized_multiplier(b, rhs_multiplier, rhs_shift));
  return static_cast<T>(output<T>(multiply_by_quantized_multiplier(s, output_multiplier, output_shift), output_zero_point));
}

std::int32_t quantized_mul(const MulParams& params, std::int32_t a, std::int32_t b) { return params.apply(a, b); }
std::int32_t quantized_mul(const MulF64Params& params, std::int32_t a, std::int32_t b) { return params.apply(a, b); }
std::int32_t quantized_div(const DivParams& params, std::int32_t a, std::int32_t b) { return params.apply(a, b); }

namespace {

// From this many elements on, 8-bit operations look their results up by operand pair.
constexpr std::uint64_t kMemoFrom = 4096;
// Up to this many values, a broadcast operand's pairs are looked up rather than computed in blocks.
constexpr std::uint64_t kFewValues = 16;

// Calls row(pl, pr, step_l, step_r, inner) for every run of the row-major walk over the common
// shape (npu_utils' broadcast walk: a row of the last axis, or the whole volume when both
// operands are row-major), with the run's first elements and steps; stops when it returns false.
template <class T, class Row>
bool walk_rows(const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r,
               const std::vector<std::uint64_t>& common, Row row) {
  return npu_utils::for_each_broadcast_run(common, l.strides(), r.strides(), [&](const npu_utils::BroadcastRun& run) {
    return row(l.data() + run.a, r.data() + run.b, run.sa, run.sb, run.n);
  });
}

// Elements per block of the row forms.
constexpr std::size_t kRowBlock = 64;

// A pair's first computation behind a pointer: the pair table's walk is compiled once per
// element type, not once per operation (a call per first meeting of a pair costs next to nothing).
template <class T>
using PairFn = std::int16_t (*)(const void* op, T x, T y);

// Computes every result in blocks of up to kRowBlock from gathered operands through `block`,
// into o (the volume of `common`); false as soon as a block fails. Short runs of the walk (a row of a plane
// beside a per-channel operand) are gathered into whole blocks across runs: a block's results
// are its elements', wherever it begins.
// `walk(row)` calls row(pl, pr, step_l, step_r, inner) for every run in row-major order, as
// walk_rows does, and stops when it returns false.
template <class T, class Walk, class Block>
bool block_runs(const Walk& walk, T* o, const Block& block) {
  T xs[kRowBlock], ys[kRowBlock];
  std::size_t held = 0;  // the gathered elements of the block that begins at o
  const bool walked = walk([&](const T* pl, const T* pr, std::int64_t sl, std::int64_t sr, std::uint64_t inner) {
    for (std::uint64_t i0 = 0; i0 < inner;) {
      const T* const first_l = pl + static_cast<std::int64_t>(i0) * sl;
      const T* const first_r = pr + static_cast<std::int64_t>(i0) * sr;
      if (held == 0 && inner - i0 >= kRowBlock) {
        // A whole block of the run: a contiguous operand is read in place, a broadcast one
        // repeated, any other gathered.
        auto gather = [&](const T* first, std::int64_t step, T* into) -> const T* {
          if (step == 1) return first;
          if (step == 0) std::fill_n(into, kRowBlock, *first);
          else
            for (std::size_t i = 0; i < kRowBlock; ++i) into[i] = first[static_cast<std::int64_t>(i) * step];
          return into;
        };
        if (!block(gather(first_l, sl, xs), gather(first_r, sr, ys), o, kRowBlock)) return false;
        o += kRowBlock;
        i0 += kRowBlock;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kRowBlock - held, inner - i0));
      // The usual steps (contiguous, broadcast) as copies and fills: short runs meet this loop
      // for most of their elements.
      auto gather_part = [&](const T* first, std::int64_t step, T* into) {
        if (step == 1) std::copy_n(first, take, into);
        else if (step == 0) std::fill_n(into, take, *first);
        else
          for (std::size_t i = 0; i < take; ++i) into[i] = first[static_cast<std::int64_t>(i) * step];
      };
      gather_part(first_l, sl, xs + held);
      gather_part(first_r, sr, ys + held);
      held += take;
      i0 += take;
      if (held == kRowBlock) {
        if (!block(xs, ys, o, held)) return false;
        o += held;
        held = 0;
      }
    }
    return true;
  });
  return walked && (held == 0 || block(xs, ys, o, held));
}

template <class T, class Block>
bool block_walk(const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r,
                const std::vector<std::uint64_t>& common, T* o, const Block& block) {
  return block_runs<T>([&](auto row) { return walk_rows(l, r, common, row); }, o, block);
}

// An 8-bit result depends on the operand pair alone, and a large tensor meets the same pairs
// again and again (a broadcast operand repeats a few values): each pair is computed once, by
// `first`, when first met in the walk, so a failing pair still fails where the plain walk would.
// Writes o[0, volume).
template <class T>
__attribute__((noinline)) void pair_table_walk(const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r,
                     const std::vector<std::uint64_t>& common, std::uint64_t volume, bool larger_left, T* o,
                     PairFn<T> first_fn, const void* op) {
  // The table lives with the thread: a fresh one each call would be mapped and faulted in
  // anew. It is emptied for every call: the rows of 256 entries that the last call wrote
  // (a broadcast operand keeps to a few). Its rows run along the larger operand, so that a
  // broadcast operand, which stays put along a run of the walk, keeps to one row.
  struct Memo {
    std::vector<std::int16_t> table = std::vector<std::int16_t>(1u << 16, -1);
    bool written[256] = {};
  };
  thread_local Memo held;
  std::int16_t* const memo = held.table.data();  // the thread's address is looked up once
  bool* const written = held.written;
  for (std::size_t row = 0; row < 256; ++row)
    if (written[row]) {
      std::fill_n(memo + (row << 8), 256, std::int16_t{-1});
      written[row] = false;
    }
  const unsigned shift_l = larger_left ? 0 : 8, shift_r = 8 - shift_l;
  // A pair's first computation is out of line, so that the walk's loops stay tight.
  auto first = [first_fn, op](T x, T y) { return first_fn(op, x, y); };
  walk_rows(l, r, common, [&](const T* pl, const T* pr, std::int64_t step_l, std::int64_t step_r,
                                      std::uint64_t inner) {
    // Held in locals: the results' byte stores may alias anything the lambda reaches by
    // reference, which made the loops reload the pointers and shifts for every element.
    T* out = o;
    std::int16_t* const table = memo;
    // The smaller operand fixed along the row (a broadcast one): the row's pairs share one
    // row of the table, indexed by the larger operand's code alone.
    if (larger_left ? step_r == 0 : step_l == 0) {
      const T fixed = larger_left ? *pr : *pl;
      const T* pv = larger_left ? pl : pr;
      const std::int64_t step = larger_left ? step_l : step_r;
      std::int16_t* row = table + (std::size_t{static_cast<std::uint8_t>(fixed)} << 8);
      written[static_cast<std::uint8_t>(fixed)] = true;
      for (std::uint64_t i = 0; i < inner; ++i, pv += step) {
        const T v = *pv;
        std::int16_t& m = row[static_cast<std::uint8_t>(v)];
        if (m < 0) [[unlikely]] m = larger_left ? first(v, fixed) : first(fixed, v);
        out[i] = static_cast<T>(static_cast<std::uint8_t>(m));
      }
    } else {
      const unsigned sl = shift_l, sr = shift_r;
      for (std::uint64_t i = 0; i < inner; ++i, pl += step_l, pr += step_r) {
        const T x = *pl, y = *pr;
        const std::size_t at = (std::size_t{static_cast<std::uint8_t>(x)} << sl) |
                               (std::size_t{static_cast<std::uint8_t>(y)} << sr);
        std::int16_t& m = table[at];
        if (m < 0) [[unlikely]] {
          written[at >> 8] = true;
          m = first(x, y);
        }
        out[i] = static_cast<T>(static_cast<std::uint8_t>(m));
      }
    }
    o = out + inner;
    return true;
  });
}

// Elements the walk looks at to tell whether one operand follows from the other.
constexpr std::uint64_t kProbe = 1024;

// True when, over the first kProbe elements of the walk, one operand's code follows from the
// other's (as x and clip(x + 3) in a hardswish): then the walk meets at most 256 pairs, and the
// pair table computes each once. Only a choice of route: every route gives the same results.
template <class T>
__attribute__((noinline)) bool one_operand_follows(const npu_utils::NdView<const T>& l,
                                                   const npu_utils::NdView<const T>& r,
                                                   const std::vector<std::uint64_t>& common) {
  std::int16_t by_l[256], by_r[256];
  std::fill_n(by_l, 256, std::int16_t{-1});
  std::fill_n(by_r, 256, std::int16_t{-1});
  bool r_follows = true, l_follows = true;
  std::uint64_t seen = 0;
  walk_rows(l, r, common, [&](const T* pl, const T* pr, std::int64_t sl, std::int64_t sr, std::uint64_t inner) {
    for (std::uint64_t i = 0; i < inner && seen < kProbe; ++i, ++seen, pl += sl, pr += sr) {
      const auto x = static_cast<std::uint8_t>(*pl), y = static_cast<std::uint8_t>(*pr);
      if (by_l[x] < 0) by_l[x] = y;
      if (by_r[y] < 0) by_r[y] = x;
      r_follows = r_follows && by_l[x] == y;
      l_follows = l_follows && by_r[y] == x;
      if (!r_follows && !l_follows) return false;
    }
    return seen < kProbe;
  });
  return r_follows || l_follows;
}

// Both views broadcast to their common shape, checked once per element type.
template <class T>
struct Broadcast {
  std::vector<std::uint64_t> common;
  npu_utils::NdView<const T> l, r;
};
template <class T>
__attribute__((noinline)) Broadcast<T> broadcast_both(const npu_utils::NdView<const T>& lhs,
                                                      const npu_utils::NdView<const T>& rhs) {
  const npu_utils::NdShape& a = lhs.shape();
  const npu_utils::NdShape& b = rhs.shape();
  const std::vector<std::uint64_t> list[] = {a, b};
  std::optional<std::vector<std::uint64_t>> common = broadcast_shapes(list);
  if (!common)
    throw npu::Error("incompatible shapes: " + npu_utils::nd_list_text(a) + ", " + npu_utils::nd_list_text(b));
  // The view facility indexes with signed offsets: an element count beyond that range cannot
  // be walked.
  std::uint64_t count = 1;
  bool fits = true;
  for (std::uint64_t d : *common)
    if (d != 0 && fits) {
      const auto product = npu_utils::try_mul<std::uint64_t>(count, d);
      fits = product && *product <= std::numeric_limits<std::int64_t>::max();
      count = product.value_or(0);
    }
  auto broadcast = [&](const npu_utils::NdView<const T>& v) {
    std::optional<npu_utils::NdView<const T>> out;
    if (fits) out = v.broadcast_to(*common);
    if (!out)
      throw npu::Error(npu_utils::nd_list_text(v.shape()) + " failed to be broadcast into " +
                       npu_utils::nd_list_text(*common));
    return *out;
  };
  npu_utils::NdView<const T> l = broadcast(lhs);
  npu_utils::NdView<const T> r = broadcast(rhs);
  return Broadcast<T>{std::move(*common), std::move(l), std::move(r)};
}

// Broadcasts both views, walks the common shape in row-major order and collects op(lhs, rhs).
// `block` (8-bit operations whose parameters allow it) computes up to kRowBlock results at once
// from gathered operands, a failure only noted: when any block fails, the walk below computes
// every result again and meets the failure where it does.
template <class T, class Op, class Block = std::nullptr_t>
npu_utils::NdArray<T> broadcast_elementwise(const npu_utils::NdView<const T>& lhs,
                                            const npu_utils::NdView<const T>& rhs, Op op, Block block = nullptr) {
  const Broadcast<T> both = broadcast_both(lhs, rhs);
  const std::vector<std::uint64_t>* const common = &both.common;
  const npu_utils::NdView<const T>& l = both.l;
  const npu_utils::NdView<const T>& r = both.r;
  std::vector<T> out;
  const std::uint64_t volume = npu_utils::nd_volume(*common);
  // An operand of a few values broadcast over a large tensor makes few pairs: the pair table
  // below computes each of them once, which costs less than computing every element.
  // So does an operand that follows from the other.
  if constexpr (!std::is_same_v<Block, std::nullptr_t>) {
    const bool few_pairs = sizeof(T) == 1 && volume >= kMemoFrom &&
                           (std::min(lhs.size(), rhs.size()) <= kFewValues || one_operand_follows(l, r, *common));
    if (!few_pairs) {
      out.resize(volume);
      if (block_walk(l, r, *common, out.data(), block))
        return npu_utils::NdArray<T>::from_vec(*common, std::move(out));
      out.clear();
    }
  }
  if constexpr (sizeof(T) == 1) {
    if (volume >= kMemoFrom) {
      // Written through a pointer: the walk's per-element size checks of push_back kept the
      // loop from being tight.
      out.resize(volume);
      const PairFn<T> first = [](const void* f, T x, T y) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>((*static_cast<const Op*>(f))(x, y)));
      };
      pair_table_walk(l, r, *common, volume, lhs.size() >= rhs.size(), out.data(), first, &op);
      return npu_utils::NdArray<T>::from_vec(*common, std::move(out));
    }
  }
  out.reserve(volume);
  npu_utils::nd_zip_all([&](const T& x, const T& y) { out.push_back(op(x, y)); }, l, r);
  return npu_utils::NdArray<T>::from_vec(*common, std::move(out));
}

// A shift the row form of the quantized multiplication takes, and a zero point whose difference
// from any 8-bit code stays far inside i32.
bool row_shift(std::int8_t s) { return s >= -31 && s <= 30; }
bool small_zero_point(i32 z) { return z > -(1 << 30) && z < (1 << 30); }
// The largest |code - z| over T's codes.
template <class T>
std::int64_t max_distance(i32 z) {
  return std::max(std::abs(std::int64_t{std::numeric_limits<T>::min()} - z), std::abs(std::int64_t{std::numeric_limits<T>::max()} - z));
}

// AddParams::apply over a block of 8-bit operands through the row forms; false when an element
// fails. For parameters that `usable` accepts: a left shift in 1..31, row-form shifts, and zero
// points that keep the differences exact.
template <class T>
class AddRows {
 public:
  static bool usable(const AddParams& p) {
    return p.left_shift >= 1 && p.left_shift <= 31 && row_shift(p.rhs_shift) && row_shift(p.output_shift) &&
           small_zero_point(p.lhs_zero_point) && small_zero_point(p.rhs_zero_point);
  }
  explicit AddRows(const AddParams& p)
      : p_(p),
        ka_(p.left_shift - 1u),
        kb_(p.left_shift),
        // mul_pot's range: x · 2^k fits i32 exactly for x in [min >> k, max >> k].
        hi_a_(std::numeric_limits<i32>::max() >> ka_),
        lo_a_(std::numeric_limits<i32>::min() >> ka_),
        hi_b_(std::numeric_limits<i32>::max() >> kb_),
        lo_b_(std::numeric_limits<i32>::min() >> kb_) {
    // The rhs term depends on the rhs code alone: each of the 256 codes' once, looked up per element
    // (a mask or a varying rhs would otherwise take a multiplication per element).
    i32 b[256];
    std::int8_t s[256];
    i32 m[256];
    for (unsigned c = 0; c < 256; ++c) {
      const i32 dr = i32{static_cast<T>(c)} - p.rhs_zero_point;
      b[c] = static_cast<i32>(static_cast<std::uint32_t>(dr) << kb_);
      m[c] = p.rhs_multiplier;
      s[c] = p.rhs_shift;
    }
    multiply_by_quantized_multipliers(b, m, s, rhs_terms_, 256);
  }
  bool operator()(const T* x, const T* y, T* o, std::size_t n) const {
    i32 a[kRowBlock], t[kRowBlock];
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const i32 dl = i32{x[i]} - p_.lhs_zero_point, dr = i32{y[i]} - p_.rhs_zero_point;
      bad |= static_cast<std::uint32_t>(dl > hi_a_) | static_cast<std::uint32_t>(dl < lo_a_) |
             static_cast<std::uint32_t>(dr > hi_b_) | static_cast<std::uint32_t>(dr < lo_b_);
      a[i] = static_cast<i32>(static_cast<std::uint32_t>(dl) << ka_);
      t[i] = rhs_terms_[static_cast<std::uint8_t>(y[i])];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t u = static_cast<std::uint32_t>(a[i]), v = static_cast<std::uint32_t>(t[i]), sum = u + v;
      bad |= ((u ^ sum) & (v ^ sum)) >> 31;
      a[i] = static_cast<i32>(sum);
    }
    if (bad) return false;
    // One multiplier for the block: the row requantization's lanes, the same bytes and failures
    // as the multiplication per element followed by the saturated offset.
    return requantize_row(a, p_.output_multiplier, p_.output_shift, p_.output_zero_point, o, n);
  }

 private:
  const AddParams& p_;
  unsigned ka_, kb_;
  i32 hi_a_, lo_a_, hi_b_, lo_b_;
  i32 rhs_terms_[256];
};

// MulParams::apply over a block of 8-bit operands, for parameters where no product of
// differences can leave i32 (then the products need no check) and the shift is a row-form one.
template <class T>
class MulRows {
 public:
  static bool usable(const MulParams& p) {
    return row_shift(p.shift) && small_zero_point(p.lhs_zero_point) && small_zero_point(p.rhs_zero_point) &&
           max_distance<T>(p.lhs_zero_point) * max_distance<T>(p.rhs_zero_point) <= std::numeric_limits<i32>::max();
  }
  explicit MulRows(const MulParams& p) : p_(p) {}
  bool operator()(const T* x, const T* y, T* o, std::size_t n) const {
    i32 prod[kRowBlock];
    for (std::size_t i = 0; i < n; ++i) prod[i] = (i32{x[i]} - p_.lhs_zero_point) * (i32{y[i]} - p_.rhs_zero_point);
    // One multiplier for the block: the row requantization (see AddRows).
    return requantize_row(prod, p_.multiplier, p_.shift, p_.output_zero_point, o, n);
  }

 private:
  const MulParams& p_;
};

// How an operand of the direct route lies over the common shape: all of it; one element per
// run of `run` outputs (trailing axes of size 1 in the operand); or all of its `run` elements
// again and again (leading axes of size 1).
enum class Spread { Full, PerRun, Repeated };
struct Placement {
  Spread spread = Spread::Full;
  std::uint64_t run = 0;
};

// The operand's placement over `shape`, its sizes aligned to the trailing axes; nullopt where it
// is none of the three or does not broadcast to `shape`.
std::optional<Placement> place(std::span<const std::uint64_t> sizes, std::span<const std::uint64_t> shape) {
  const std::size_t n = shape.size(), lead = n - sizes.size();
  const auto at = [&](std::size_t i) { return i < lead ? std::uint64_t{1} : sizes[i - lead]; };
  std::size_t first = n, last = 0;  // the first and last axes where the sizes differ
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t s = at(i);
    if (s == shape[i]) continue;
    if (s != 1) return std::nullopt;
    if (first == n) first = i;
    last = i;
  }
  if (first == n) return Placement{Spread::Full, 0};
  bool ones_after = true, ones_before = true;
  for (std::size_t i = first; i < n; ++i) ones_after = ones_after && at(i) == 1;
  for (std::size_t i = 0; i <= last; ++i) ones_before = ones_before && at(i) == 1;
  std::uint64_t run = 1;
  if (ones_after) {
    for (std::size_t i = first; i < n; ++i) run *= shape[i];
    return Placement{Spread::PerRun, run};
  }
  if (ones_before) {
    for (std::size_t i = last + 1; i < n; ++i) run *= shape[i];
    return Placement{Spread::Repeated, run};
  }
  return std::nullopt;
}

// The direct route: `compute(walk)` computes every result over walk's runs of the placements
// (see block_runs) and says whether it succeeded; false where the route does not serve.
template <class T, class Compute>
bool direct_elementwise(const DirectOperands<T>& d, const Compute& compute) {
  const std::size_t n = d.shape.size();
  if (n != std::max(d.lhs_shape.size(), d.rhs_shape.size())) return false;
  std::uint64_t volume = 1;
  for (std::uint64_t s : d.shape) volume *= s;  // no overflow: the operands hold it
  if (!direct_route_volume(volume)) return false;
  const std::optional<Placement> pl = place(d.lhs_shape, d.shape), pr = place(d.rhs_shape, d.shape);
  if (!pl || !pr || (pl->spread != Spread::Full && pr->spread != Spread::Full)) return false;
  // The full operand first in the runs: the other follows its placement.
  const bool lhs_full = pl->spread == Spread::Full;
  const Placement other = lhs_full ? *pr : *pl;
  const T* const full = lhs_full ? d.lhs : d.rhs;
  const T* const part = lhs_full ? d.rhs : d.lhs;
  const auto walk = [&](auto row) {
    const auto call = [&](const T* f, const T* p, std::int64_t sp, std::uint64_t len) {
      return lhs_full ? row(f, p, 1, sp, len) : row(p, f, sp, 1, len);
    };
    switch (other.spread) {
      case Spread::Full:
        return call(full, part, 1, volume);
      case Spread::PerRun:
        for (std::uint64_t j = 0; j < volume / other.run; ++j)
          if (!call(full + j * other.run, part + j, 0, other.run)) return false;
        return true;
      case Spread::Repeated:
        for (std::uint64_t j = 0; j < volume / other.run; ++j)
          if (!call(full + j * other.run, part, 1, other.run)) return false;
        return true;
    }
    return false;
  };
  return compute(walk);
}

// The direct route through a row form.
template <class T, class Block>
bool direct_blocks(const DirectOperands<T>& d, const Block& block) {
  return direct_elementwise<T>(d, [&](const auto& walk) { return block_runs<T>(walk, d.out, block); });
}

// The direct route element by element in the walk's order: a failure is thrown where the general
// walk meets it.
template <class T, class Op>
bool direct_each(const DirectOperands<T>& d, Op op) {
  return direct_elementwise<T>(d, [&](const auto& walk) {
    T* o = d.out;
    return walk([&](const T* pl, const T* pr, std::int64_t sl, std::int64_t sr, std::uint64_t len) {
      for (std::uint64_t i = 0; i < len; ++i, pl += sl, pr += sr) o[i] = op(*pl, *pr);
      o += len;
      return true;
    });
  });
}

}  // namespace

bool direct_route_volume(std::uint64_t volume) { return volume > 0 && volume < kMemoFrom; }
template <class T>
bool direct_route_takes(const AddParams& p) {
  return AddRows<T>::usable(p);
}
template <class T>
bool direct_route_takes(const MulParams& p) {
  return MulRows<T>::usable(p);
}
template <class T>
bool vector_add_direct(const AddParams& p, const DirectOperands<T>& d) {
  return AddRows<T>::usable(p) && direct_blocks<T>(d, AddRows<T>(p));
}
template <class T>
bool vector_sub_direct(const SubParams& p, const DirectOperands<T>& d) {
  return vector_add_direct<T>(p, d);
}
template <class T>
bool vector_mul_direct(const MulParams& p, const DirectOperands<T>& d) {
  return MulRows<T>::usable(p) && direct_blocks<T>(d, MulRows<T>(p));
}
template <class T>
bool vector_div_direct(const DivParams& p, const DirectOperands<T>& d) {
  ReciprocalMemo reciprocals;
  return direct_each<T>(d, [&p, &reciprocals](T x, T y) { return divide(p, x, y, reciprocals); });
}

template <class T>
npu_utils::NdArray<T> vector_add(const AddParams& p, const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r) {
  auto op = [&p](T x, T y) { return p.apply(x, y); };
  if constexpr (sizeof(T) == 1) {
    if (AddRows<T>::usable(p)) return broadcast_elementwise<T>(l, r, op, AddRows<T>(p));
  }
  return broadcast_elementwise<T>(l, r, op);
}
template <class T>
npu_utils::NdArray<T> vector_sub(const SubParams& p, const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r) {
  // A subtraction is the addition of its record (the negation lies in the rhs multiplier), row
  // forms included.
  return vector_add<T>(p, l, r);
}
template <class T>
npu_utils::NdArray<T> vector_div(const DivParams& p, const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r) {
  ReciprocalMemo reciprocals;
  return broadcast_elementwise<T>(l, r, [&p, &reciprocals](T x, T y) { return divide(p, x, y, reciprocals); });
}
template <class T>
npu_utils::NdArray<T> vector_mul(const MulParams& p, const npu_utils::NdView<const T>& l, const npu_utils::NdView<const T>& r) {
  auto op = [&p](T x, T y) { return p.apply(x, y); };
  if constexpr (sizeof(T) == 1) {
    if (MulRows<T>::usable(p)) return broadcast_elementwise<T>(l, r, op, MulRows<T>(p));
  }
  return broadcast_elementwise<T>(l, r, op);
}
template <class T>
npu_utils::NdArray<T> vector_mul_f32(const MulParams& p, const npu_utils::NdView<const T>& l,
                                     const npu_utils::NdView<const T>& r) {
  return broadcast_elementwise<T>(l, r, [&p](T x, T y) { return p.apply_f32(x, y); });
}
template <class T>
npu_utils::NdArray<T> vector_mul(const MulF64Params& p, const npu_utils::NdView<const T>& l,
                                 const npu_utils::NdView<const T>& r) {
  return broadcast_elementwise<T>(l, r, [&p](T x, T y) { return p.apply(x, y); });
}

#define NPU_ALU_VECTOR_OPS(T)                                                                                          \
  template T MulParams::apply<T>(T, T) const;                                                                          \
  template T MulParams::apply_f32<T>(T, T) const;                                                                      \
  template T MulF64Params::apply<T>(T, T) const;                                                                       \
  template T DivParams::apply<T>(T, T) const;                                                                          \
  template T AddParams::apply<T>(T, T) const;                                                                          \
  template npu_utils::NdArray<T> vector_add<T>(const AddParams&, const npu_utils::NdView<const T>&,                    \
                                               const npu_utils::NdView<const T>&);                                     \
  template npu_utils::NdArray<T> vector_sub<T>(const SubParams&, const npu_utils::NdView<const T>&,                    \
                                               const npu_utils::NdView<const T>&);                                     \
  template npu_utils::NdArray<T> vector_div<T>(const DivParams&, const npu_utils::NdView<const T>&,                    \
                                               const npu_utils::NdView<const T>&);                                     \
  template npu_utils::NdArray<T> vector_mul<T>(const MulParams&, const npu_utils::NdView<const T>&,                    \
                                               const npu_utils::NdView<const T>&);                                     \
  template npu_utils::NdArray<T> vector_mul_f32<T>(const MulParams&, const npu_utils::NdView<const T>&,                \
                                                   const npu_utils::NdView<const T>&);                                 \
  template npu_utils::NdArray<T> vector_mul<T>(const MulF64Params&, const npu_utils::NdView<const T>&,                 \
                                               const npu_utils::NdView<const T>&);                                     \
  template bool vector_add_direct<T>(const AddParams&, const DirectOperands<T>&);                                      \
  template bool vector_sub_direct<T>(const SubParams&, const DirectOperands<T>&);                                      \
  template bool vector_mul_direct<T>(const MulParams&, const DirectOperands<T>&);                                      \
  template bool vector_div_direct<T>(const DivParams&, const DirectOperands<T>&);                                      \
  template bool direct_route_takes<T>(const AddParams&);                                                               \
  template bool direct_route_takes<T>(const MulParams&);
NPU_ALU_VECTOR_OPS(std::uint8_t)
NPU_ALU_VECTOR_OPS(std::int8_t)
#undef NPU_ALU_VECTOR_OPS
template std::int32_t MulParams::apply<std::int32_t>(std::int32_t, std::int32_t) const;
template std::int32_t DivParams::apply<std::int32_t>(std::int32_t, std::int32_t) const;
template std::int32_t MulF64Params::apply<std::int32_t>(std::int32_t, std::int32_t) const;

}  // namespace npu_alu
