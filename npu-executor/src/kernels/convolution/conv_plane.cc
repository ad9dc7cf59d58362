// The 8-bit convolution of a channels-first [N, C, H, W] input into a channels-first output as one
// matrix product per image, out[co][p] = Σ_k w[co][k] · x[k][p] over the taps k of position p,
// without the moves into and out of channels-last order; and the small cache of what it prepares
// from the constant filter, bias and types.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_common.h"
#include "conv_engines.h"
#include "conv_plane_vnni.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_utils/error.h"
#include "npu_utils/level_members.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels::detail {

namespace {

using i32 = std::int32_t;

// Positions per product task row and the tap count past which the channels-last engine serves
// better than gathering the taps into rows (a pointwise filter always takes this route, and so
// does one of at most kFewChannels output channels, which would fill a quarter of that engine's
// 32-channel tiles at most, or of at most kFewInputChannels input channels, an image's stem: the
// engine would first move the whole input into channels-last order and then gather every
// position's patch, its window rows of 3 or 4 codes too short to read where they lie). A window of
// one row or one column (a separable 1 x k or k x 1 convolution) gathers up to kMaxLineTaps: the
// engine would move its input into channels-last order and its result back, and fill its
// 32-channel tiles only in part at 24 or 48 channels.
constexpr u64 kChunk = 256;
constexpr u64 kMaxGatheredTaps = 64;
constexpr u64 kMaxLineTaps = 320;
constexpr u64 kFewChannels = 8;
constexpr u64 kFewInputChannels = 4;
// The most int16 an image's pair rows take (16 MB): a larger image goes to the channels-last
// engine, which gathers a row at a time.
constexpr u64 kMaxPairRows = u64{1} << 23;
// The fewest positions a call computes for which a pointwise plan proves its channels' float
// forms: a proof costs about 6 µs a channel (once per filter, on the first call), and the float
// lanes save about an eighth of a nanosecond a channel and position, which repays it within about
// 12 calls here (a large model run twenty times measured the same on the whole).
constexpr u64 kFloatFormPositions = 4096;

// The taps of a window's column pairs, two by two: (ky, kx, ci) and (ky, kx + 1, ci) for every
// even kx + 1 < kw, which at a column stride of two are the two codes side by side in a padded
// row; then an odd width's last column taps, gathered two by two (`taps` past the last: none).
// The first kh · c · (kw / 2) pairs are side by side.
std::vector<u64> column_pair_taps(u64 kh, u64 kw, u64 c) {
  std::vector<u64> order;
  const auto tap = [&](u64 ky, u64 kx, u64 ci) { return (ky * kw + kx) * c + ci; };
  for (u64 ky = 0; ky < kh; ++ky)
    for (u64 ci = 0; ci < c; ++ci)
      for (u64 kx = 0; kx + 1 < kw; kx += 2) order.insert(order.end(), {tap(ky, kx, ci), tap(ky, kx + 1, ci)});
  if (kw % 2 != 0)
    for (u64 ky = 0; ky < kh; ++ky)
      for (u64 ci = 0; ci < c; ++ci) order.push_back(tap(ky, kw - 1, ci));
  if (order.size() % 2 != 0) order.push_back(kh * kw * c);
  return order;
}

// The filter rows [co][taps] as PlanePlan's words, pair q of the taps order[2q], order[2q + 1]
// (none: taps 2q and 2q + 1).
template <class T>
std::vector<i32> pair_words(const std::vector<T>& rows, const PlanePlan& plan, const std::vector<u64>* order) {
  const u64 co = plan.co, taps = plan.taps, pairs = plan.pairs, cpg = co / plan.groups, blocks = (cpg + 3) / 4;
  std::vector<i32> words(plan.groups * blocks * pairs * 4, 0);
  for (u64 j = 0; j < co; ++j) {
    const i32 zw = plan.tables.weight_zero_points[j];
    i32* const dst = words.data() + ((j / cpg) * blocks + (j % cpg) / 4) * pairs * 4 + (j % cpg) % 4;
    const auto value = [&](u64 k) { return k < taps ? i32{rows[j * taps + k]} - zw : 0; };
    for (u64 q = 0; q < pairs; ++q) {
      const i32 lo = value(order ? (*order)[2 * q] : 2 * q), hi = value(order ? (*order)[2 * q + 1] : 2 * q + 1);
      dst[4 * q] = static_cast<i32>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo)) |
                                    (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16));
    }
  }
  return words;
}

// The shifted rows' byte form (PlanePlan::quad_weights), for a group of channels in fours (a
// pointwise filter's channels padded to a four with zero weights): none where a weight less its
// zero point leaves int8 or where the unsigned codes' sums could leave i32 before their start
// (255 · 128 per tap, on each side).
template <class T>
void prepare_quads(PlanePlan& plan, const std::vector<T>& rows) {
  const u64 co = plan.co, taps = plan.taps, quads = (taps + 3) / 4, cpg = co / plan.groups, blocks = (cpg + 3) / 4;
  constexpr i32 flip = std::is_signed_v<T> ? 128 : 0;
  const std::uint32_t zxu = static_cast<std::uint32_t>(plan.params.input_zero_point + flip);
  if ((taps % 4 != 0 && plan.kh * plan.kw != 1) || zxu > 255) return;
  std::vector<i32> words(plan.groups * blocks * quads * 4, 0), starts(plan.groups * blocks * 4, 0);
  for (u64 j = 0; j < co; ++j) {
    const i32 zw = plan.tables.weight_zero_points[j];
    if (2 * taps * 255 * 128 + static_cast<u64>(std::abs(std::int64_t{plan.bias[j]})) >= u64{1} << 31) return;
    const u64 at = (j / cpg) * blocks + (j % cpg) / 4;
    i32* const dst = words.data() + at * quads * 4 + (j % cpg) % 4;
    std::uint32_t sum = 0;
    for (u64 q = 0; q < quads; ++q) {
      std::uint32_t word = 0;
      for (u64 b = 0; b < 4 && 4 * q + b < taps; ++b) {
        const i32 v = i32{rows[j * taps + 4 * q + b]} - zw;
        if (v < -128 || v > 127) return;
        sum += static_cast<std::uint32_t>(v);
        word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(v)) << (8 * b);
      }
      dst[4 * q] = static_cast<i32>(word);
    }
    starts[at * 4 + (j % cpg) % 4] = static_cast<i32>(0u - zxu * sum);
  }
  plan.quad_weights = std::move(words);
  plan.quad_starts = std::move(starts);
}

// The pointwise route's requantization constants, once per filter (see PlanePlan::pointwise): a
// channel's float form where it is proven over every sum its weights reach (`rows` the filter's
// [co][c] codes), else its fixed-point constants; a pair of channels takes one form where both
// are proven or neither, else each its own. Nothing where a channel has neither.
template <class T>
void prepare_pointwise(PlanePlan& plan, const std::vector<T>& rows, bool float_forms) {
  // T's codes less its minimum where T is unsigned (PointwiseBlock).
  constexpr i32 kShift = std::is_signed_v<T> ? 0 : -i32{std::numeric_limits<T>::min()} - 128;
  constexpr i32 lowest = i32{std::numeric_limits<T>::min()} + kShift, highest = i32{std::numeric_limits<T>::max()} + kShift;
  const std::int64_t offset = std::int64_t{plan.params.output_offset} + kShift;
  if (offset < std::numeric_limits<i32>::min()) return;
  const i32 zx = plan.params.input_zero_point;
  const i32 d_lo = std::min(i32{std::numeric_limits<T>::min()} - zx, 0), d_hi = std::max(i32{std::numeric_limits<T>::max()} - zx, 0);
  std::vector<PointwiseBlock> blocks((plan.co + 3) / 4);
  // Each channel's filter row: its taps (the channels of a pointwise filter).
  const u64 taps = plan.taps;
  std::vector<i32> diffs(taps);
  for (u64 j = 0; j < plan.co; ++j) {
    PointwiseBlock& b = blocks[j / 4];
    const u64 c = j % 4;
    const i32 zw = plan.tables.weight_zero_points[j];
    for (u64 k = 0; k < taps && float_forms; ++k) diffs[k] = i32{rows[j * taps + k]} - zw;
    const auto [lo, hi] = float_forms ? npu_alu::dot_range(diffs.data(), taps, d_lo, d_hi) : std::pair<std::int64_t, std::int64_t>{};
    const i32 multiplier = plan.tables.multipliers[j], bias = plan.bias[j];
    const std::int8_t shift = plan.tables.left_shifts[j];
    const i32 off = static_cast<i32>(offset);
    b.proven[c] =
        float_forms && npu_alu::float_requant_channel(multiplier, shift, off, bias, lowest, highest, lo, hi, b.floating[c]);
    if (!npu_alu::lanes::right_shift_channel(multiplier, shift, off, bias, lowest, b.fixed[c]) && !b.proven[c]) return;
  }
  const bool held = offset <= lowest;
  for (u64 i = 0; i < blocks.size(); ++i) {
    PointwiseBlock& b = blocks[i];
    b.held = held;
    for (u64 pair = 0; pair < 2; ++pair) {
      // Channels past the last take their partner's form (their codes are not stored).
      const u64 c0 = 2 * pair, c1 = i * 4 + c0 + 1 < plan.co ? c0 + 1 : c0;
      if (i * 4 + c0 >= plan.co) {
        b.forms[pair] = b.forms[0];
        continue;
      }
      if (b.proven[c0] && b.proven[c1])
        b.forms[pair] = b.floating[c0].one_offset && b.floating[c1].one_offset ? PairForm::FloatOne : PairForm::FloatTwo;
      else if (!b.proven[c0] && !b.proven[c1])
        b.forms[pair] = PairForm::Fixed;
      else
        b.forms[pair] = PairForm::Mixed;
      if (c1 == c0) b.floating[c0 + 1] = b.floating[c0], b.fixed[c0 + 1] = b.fixed[c0], b.proven[c0 + 1] = b.proven[c0];
    }
  }
  plan.pointwise = std::move(blocks);
}

// The column-pair route's requantization constants, once per filter: each group's channels in
// blocks of 4 as its weights lie (see PlanePlan::column_channels); none where a channel does not
// take the right-shift form. A channel's float form is proven over the reach of its sums: every
// tap's code less the zero point between those of T's bounds and 0 (the padding's), times the
// tap's weight less its zero point (`rows`: the filter [co][taps]).
template <class T>
void prepare_column_channels(PlanePlan& plan, const std::vector<T>& rows) {
  const u64 cpg = plan.co / plan.groups, blocks = (cpg + 3) / 4;
  std::vector<npu_alu::lanes::RightShiftChannel> channels(plan.groups * blocks * 4);
  std::vector<npu_alu::FloatRequantChannel> floats(channels.size());
  std::vector<std::uint8_t> forms(channels.size(), 0);
  constexpr i32 lowest = std::numeric_limits<T>::min(), highest = std::numeric_limits<T>::max();
  const i32 zx = plan.params.input_zero_point;
  std::vector<i32> w(plan.taps);
  for (u64 j = 0; j < plan.co; ++j) {
    const u64 at = (j / cpg) * blocks * 4 + j % cpg;
    const i32 multiplier = plan.tables.multipliers[j], bias = plan.bias[j];
    const std::int8_t shift = plan.tables.left_shifts[j];
    if (!npu_alu::lanes::right_shift_channel(multiplier, shift, plan.params.output_offset, bias, lowest, channels[at]))
      return;
    for (u64 k = 0; k < plan.taps; ++k) w[k] = i32{rows[j * plan.taps + k]} - plan.tables.weight_zero_points[j];
    const auto [lo, hi] = npu_alu::dot_range(w.data(), plan.taps, std::min(lowest - zx, 0), std::max(highest - zx, 0));
    // A stem's sums reach far along its line, where the nearest float scale drifts past a step
    // more often than one a float away (5 against 10 of 24 channels in a 5 x 5 stem); farther
    // scales proved none more.
    if (npu_alu::float_requant_channel(multiplier, shift, plan.params.output_offset, bias, lowest, highest, lo, hi,
                                       floats[at], 1))
      forms[at] = floats[at].one_offset ? 1 : 2;
  }
  plan.column_channels = std::move(channels);
  plan.column_floats = std::move(floats);
  plan.column_float_forms = std::move(forms);
}

}  // namespace

bool plane_refuses_window(u64 co, u64 kh, u64 kw, u64 c, u64 groups) {
  if (groups == 0) return false;
  const u64 window = npu_utils::saturating_mul(kh, kw), taps = npu_utils::saturating_mul(window, c);
  const bool line = (kh == 1 || kw == 1) && taps <= kMaxLineTaps;
  return window != 1 && taps > kMaxGatheredTaps && co / groups > kFewChannels && c > kFewInputChannels && !line;
}

namespace {

template <class T>
std::shared_ptr<const PlanePlan> make_plan(const npu_alu::ConvRequantParams& params, const NdView<const T>& filter,
                                           const NdView<const i32>& bias, u64 groups, bool column_pairs,
                                           u64 positions = kAnyPositions) {
  auto plan = std::make_shared<PlanePlan>();
  plan->params = params;
  plan->groups = groups;
  if (filter.ndim() != 4 || bias.ndim() != 1) return plan;
  const u64 co = filter.shape()[0], kh = filter.shape()[1], kw = filter.shape()[2], c = filter.shape()[3];
  const u64 taps = kh * kw * c;
  plan->co = co, plan->kh = kh, plan->kw = kw, plan->c = c, plan->taps = taps, plan->pairs = (taps + 1) / 2;
  // Sizes the route does not take: nothing to prepare.
  constexpr u64 kLimit = u64{1} << 31;
  for (u64 v : {co, kh, kw, c, groups})
    if (v == 0 || v >= kLimit) return plan;
  if (co % groups != 0 || c * groups >= kLimit) return plan;
  if (plane_refuses_window(co, kh, kw, c, groups) || bias.shape()[0] < co) return plan;
  // Tables npu-alu's expansion refuses are left to the other route, to fail there in its order.
  const bool whole = params.multipliers.size() == co;
  if ((whole && (params.left_shifts.size() < co || params.weight_zero_points.size() < co)) ||
      params.multipliers.empty() || params.left_shifts.empty() || params.weight_zero_points.empty())
    return plan;
  plan->tables = npu_alu::expand_requant(params, co);
  plan->bias.resize(co);
  for (u64 j = 0; j < co; ++j) plan->bias[j] = bias.at({j});
  // The channels-last engine's proof: every |sum| below 2^31, and w - zw an int16.
  const u64 max_x = code_distance<T>(params.input_zero_point);
  if (max_x > static_cast<u64>(std::numeric_limits<std::int16_t>::max())) return plan;
  for (u64 j = 0; j < co; ++j) {
    const i32 zw = plan->tables.weight_zero_points[j];
    if (zw < std::numeric_limits<std::int16_t>::min() / 2 || zw > std::numeric_limits<std::int16_t>::max() / 2) return plan;
    if (!npu_alu::sums_fit_i32(taps, max_x, code_distance<T>(zw), std::abs(std::int64_t{plan->bias[j]}))) return plan;
  }
  const std::vector<T> rows = filter.to_vec();  // [co][kh][kw][c]
  // Each group's channels in blocks of their own (a group's last block zero past its channels).
  plan->weights = pair_words(rows, *plan, nullptr);
  if (column_pairs && kw >= 2) {
    plan->column_order = column_pair_taps(kh, kw, c);
    plan->column_weights = pair_words(rows, *plan, &plan->column_order);
  }
  // Only a vector level reads the constants (its block_codes and plane_codes members): a plan the
  // machine or NPU_CPU_LEVEL holds to the portable level spares the proofs, about 6 µs a channel.
  const bool vectors = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
  // The shifted rows' route (unit strides, channels in pairs) reads the same constants.
  if (vectors && ((column_pairs && kw >= 2) || (kh * kw != 1 && c % 2 == 0))) prepare_column_channels<T>(*plan, rows);
  // The pointwise codes' members serve in the portable second build too (their copies there are
  // tested through this route).
  // So do a one-channel filter's four taps wide (window_row_quad_codes).
  const bool window_row_quads = c == 1 && kw == 4 && groups == 1;
  if ((kh * kw == 1 || window_row_quads) && groups == 1 && (vectors || npu_utils::portable_intrinsics_level()))
    prepare_pointwise<T>(*plan, rows, positions >= kFloatFormPositions);
  // A pointwise filter of one group takes the byte form at any channel count (pointwise_chunks).
  // So does a one-channel filter four taps wide, a window row a word (window_row_quad_codes).
  if ((kh * kw != 1 ? c % 4 == 0 || window_row_quads : groups == 1) &&
      plane_vnni_members(npu_utils::cpu_level()))
    prepare_quads<T>(*plan, rows);
  plan->ok = true;
  return plan;
}

// The caches: keyed by the filter's and the bias's storage and shapes and the three types, all
// that a plan reads. An entry knows each of the two buffers again by what holds its bytes
// (KeptBytes): storage of the buffer's own it holds, so that the storage (copy on write, never
// written while shared) can neither change nor be freed and reused under the key; an owner's bytes
// that nobody writes (an imported model's, Storage::from_owner) by that owner, which it does not
// keep alive (holding the bytes would keep the whole model past its release); other memory (a
// caller's, which the caller may rewrite) by a copy of its bytes, compared on every look-up (far
// cheaper than a plan made and proved again).
// The storage a key's buffers start at and their lengths, read once per look-up: the entries'
// own are read when kept, so that a look-up past many entries compares four words each.
struct StorageKey {
  const void* filter_data;
  const void* bias_data;
  u64 filter_len, bias_len;

  StorageKey(const Buffer& filter, const Buffer& bias)
      : filter_data(filter.as_bytes().data()), bias_data(bias.as_bytes().data()), filter_len(filter.len()),
        bias_len(bias.len()) {}
  bool operator==(const StorageKey&) const = default;
};

// The same kind and, for a quantized kind, the same axes and parameters bit for bit: what a plan
// is made from. One memcmp in place of comparing a per-channel filter's parameters as floats on
// every call (a -0 where a 0 was makes the plan again, the same plan).
bool same_type_bits(const npu_ir_common::ElementType& a, const npu_ir_common::ElementType& b) {
  if (a.kind() != b.kind()) return false;
  const npu_ir_common::QuantizationInfo* const x = a.quantization_info();
  const npu_ir_common::QuantizationInfo* const y = b.quantization_info();
  if (x == nullptr || y == nullptr) return x == y;
  const auto& xp = x->quantization_parameters;
  const auto& yp = y->quantization_parameters;
  static_assert(sizeof(xp[0]) == 2 * sizeof(double), "two doubles, no padding");
  return x->axes == y->axes && xp.size() == yp.size() &&
         (xp.empty() || std::memcmp(xp.data(), yp.data(), xp.size() * sizeof(xp[0])) == 0);
}

// How an entry knows one of its buffers again (at the key's place and length).
class KeptBytes {
 public:
  explicit KeptBytes(const Buffer& b) : form_(form_of(b)) {
    if (form_ == Form::Held) held_ = b;
    else if (form_ == Form::Owned) owner_ = b.storage().owner();
    else held_ = Buffer::from_slice(std::span<const std::uint8_t>(b.as_bytes()));
  }
  // Whether `b`, at the place and of the length this was kept from, holds the same bytes: its own
  // storage held here, the same living owner, or equal bytes.
  bool same(const Buffer& b) const {
    if (form_of(b) != form_) return false;
    switch (form_) {
      case Form::Held: return true;
      case Form::Owned: {
        const std::shared_ptr<const void>& o = b.storage().owner();
        return !owner_.owner_before(o) && !o.owner_before(owner_);
      }
      case Form::Copied:
        return held_.len() == b.len() &&
               (b.len() == 0 || std::memcmp(held_.as_bytes().data(), b.as_bytes().data(), b.len()) == 0);
    }
    return false;
  }
  // An owner's entry whose owner is gone: nothing can meet it again.
  bool orphaned() const { return form_ == Form::Owned && owner_.expired(); }
  // The bytes of a copy this keeps.
  u64 copied_bytes() const { return form_ == Form::Copied ? held_.len() : 0; }
  static u64 copied_bytes(const Buffer& b) { return form_of(b) == Form::Copied ? b.len() : 0; }

 private:
  enum class Form : std::uint8_t { Held, Owned, Copied };
  static Form form_of(const Buffer& b) {
    const npu_ir_common::Storage& s = b.storage();
    return s.owns_memory() ? Form::Held : s.owner() ? Form::Owned : Form::Copied;
  }
  Form form_;
  Buffer held_;                      // Held: the caller's buffer; Copied: a copy of its bytes
  std::weak_ptr<const void> owner_;  // Owned
};

template <class Plan>
struct KeptEntry {
  KeptBytes filter, bias;
  StorageKey storage;
  npu_ir_common::TensorShape filter_shape, bias_shape;
  npu_ir_common::ElementType input_type, filter_type, output_type;
  std::shared_ptr<const Plan> plan;

  bool matches(const StorageKey& key, const Tensor& input, const Tensor& f, const Tensor& b, const Tensor& output) const {
    return storage == key && filter_shape == f.shape() && bias_shape == b.shape() &&
           same_type_bits(input_type, input.element_type()) && same_type_bits(filter_type, f.element_type()) &&
           same_type_bits(output_type, output.element_type()) && filter.same(f.buffer()) && bias.same(b.buffer());
  }
  u64 bytes() const { return plan->bytes() + filter.copied_bytes() + bias.copied_bytes(); }
};
constexpr std::size_t kCacheEntries = 256;
constexpr u64 kCacheBytes = u64{32} << 20;

template <class Plan>
class KeptPlans {
 public:
  std::shared_ptr<const Plan> find(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                   const Tensor& output) {
    const StorageKey key(filter.buffer(), bias.buffer());
    // The list as this thread last saw it under the lock: while no plan has been kept since, a
    // model run again and again finds its plans there (or finds none) without the lock (an entry
    // never changes once kept, and the copy holds the entries the list holds). A kept plan renews
    // the copy at the thread's next look-up, so that it holds no entry the list has let go past
    // that look-up.
    Memo& memo = memo_of_thread();
    if (memo.generation != generation_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mutex_);
      locked_finds_.fetch_add(1, std::memory_order_relaxed);
      memo.entries.clear();
      memo.entries.reserve(kCacheEntries);  // once: renewing it allocates nothing
      // Newest first: a model run again and again meets its own plans, the last kept, on every
      // call, where a walk from the oldest passed every other model's first.
      memo.entries.assign(entries_.rbegin(), entries_.rend());
      memo.next = ~std::size_t{0};
      memo.generation = generation_.load(std::memory_order_relaxed);
    }
    // The entry kept after the last one found first (the next newer in this newest-first list: a run
    // meets its plans in the order it kept them), then newest first.
    const std::size_t n = memo.entries.size();
    if (memo.next < n && memo.entries[memo.next]->matches(key, input, filter, bias, output))
      return memo.entries[memo.next--]->plan;  // past 0: none expected
    for (std::size_t at = 0; at < n; ++at) {
      const KeptEntry<Plan>& e = *memo.entries[at];
      if (e.matches(key, input, filter, bias, output)) {
        memo.next = at - 1;
        return e.plan;
      }
    }
    return nullptr;
  }
  // Every plan made for tensors comes here, kept or not (past the bound): `made` counts them.
  void keep(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
            std::shared_ptr<const Plan> plan) {
    made_.fetch_add(1, std::memory_order_relaxed);
    const u64 bytes =
        plan->bytes() + KeptBytes::copied_bytes(filter.buffer()) + KeptBytes::copied_bytes(bias.buffer());
    if (bytes > kCacheBytes) return;
    const StorageKey key(filter.buffer(), bias.buffer());
    auto entry = std::make_shared<const KeptEntry<Plan>>(KeptEntry<Plan>{KeptBytes(filter.buffer()),
                                                                         KeptBytes(bias.buffer()),
                                                                         key,
                                                                         filter.shape(),
                                                                         bias.shape(),
                                                                         input.element_type(),
                                                                         filter.element_type(),
                                                                         output.element_type(),
                                                                         std::move(plan)});
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (e->matches(key, input, filter, bias, output)) return;  // another call kept it meanwhile
    // Those of a released model first, then the oldest.
    for (auto e = entries_.begin(); e != entries_.end();)
      if ((*e)->filter.orphaned() || (*e)->bias.orphaned()) {
        bytes_ -= (*e)->bytes();
        e = entries_.erase(e);
      } else {
        ++e;
      }
    while (!entries_.empty() && (entries_.size() >= kCacheEntries || bytes_ + bytes > kCacheBytes)) {
      bytes_ -= entries_.front()->bytes();
      entries_.pop_front();
    }
    bytes_ += bytes;
    entries_.push_back(std::move(entry));
    generation_.fetch_add(1, std::memory_order_release);
  }
  u64 made() const { return made_.load(std::memory_order_relaxed); }
  // The look-ups that took the lock since the process began.
  u64 locked_finds() const { return locked_finds_.load(std::memory_order_relaxed); }

 private:
  struct Memo {
    u64 generation = ~u64{0};
    std::vector<std::shared_ptr<const KeptEntry<Plan>>> entries;  // newest first
    std::size_t next = ~std::size_t{0};  // the entry a look-up tries first (none past the end)
  };
  // One list per plan type: a thread's memo is of that list.
  static Memo& memo_of_thread() {
    thread_local Memo memo;
    return memo;
  }
  std::mutex mutex_;
  std::deque<std::shared_ptr<const KeptEntry<Plan>>> entries_;
  u64 bytes_ = 0;
  std::atomic<u64> made_{0};
  std::atomic<u64> generation_{0};  // changes with the list, under the lock
  std::atomic<u64> locked_finds_{0};
};

KeptPlans<PlanePlan>& plane_cache() {
  static KeptPlans<PlanePlan> cache;
  return cache;
}
KeptPlans<EnginePlan>& engine_cache() {
  static KeptPlans<EnginePlan> cache;
  return cache;
}
KeptPlans<TransposePlan>& transpose_cache() {
  static KeptPlans<TransposePlan> cache;
  return cache;
}
KeptPlans<npu_alu::DepthwisePlanePlan>& depthwise_cache() {
  static KeptPlans<npu_alu::DepthwisePlanePlan> cache;
  return cache;
}

// The moves of the input codes into int16 rows, plain loops built for each vector level (the
// compiler widens, interleaves and splits them by whole vectors). Every code less the zero point
// fits int16 (the plan proved it), so the differences are taken in int16.
// Rows a and b of n codes (b null: zeros) into n int16 pairs (a[p] - zx, b[p] - zx).
template <class T>
__attribute__((always_inline)) inline void interleave_codes_loop(const T* __restrict a, const T* __restrict b, u64 n,
                                                                 std::int16_t zx, std::int16_t* __restrict dst) {
  if (b == nullptr) {
    for (u64 p = 0; p < n; ++p) {
      dst[2 * p] = static_cast<std::int16_t>(a[p] - zx);
      dst[2 * p + 1] = 0;
    }
    return;
  }
  for (u64 p = 0; p < n; ++p) {
    dst[2 * p] = static_cast<std::int16_t>(a[p] - zx);
    dst[2 * p + 1] = static_cast<std::int16_t>(b[p] - zx);
  }
}
NPU_LEVEL_MEMBERS(void, interleave_codes_i8,
                  (const std::int8_t* a, const std::int8_t* b, u64 n, std::int16_t zx, std::int16_t* dst),
                  (a, b, n, zx, dst), interleave_codes_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, interleave_codes_u8,
                  (const std::uint8_t* a, const std::uint8_t* b, u64 n, std::int16_t zx, std::int16_t* dst),
                  (a, b, n, zx, dst), interleave_codes_loop<std::uint8_t>)
template <class T>
void interleave_codes(const T* a, const T* b, u64 n, i32 zx, std::int16_t* dst) {
  if constexpr (std::is_signed_v<T>) interleave_codes_i8(a, b, n, static_cast<std::int16_t>(zx), dst);
  else interleave_codes_u8(a, b, n, static_cast<std::int16_t>(zx), dst);
}

// dst[i] = src[i] - zx for i < n.
template <class T>
__attribute__((always_inline)) inline void widen_codes_loop(const T* __restrict src, u64 n, std::int16_t zx,
                                                            std::int16_t* __restrict dst) {
  for (u64 i = 0; i < n; ++i) dst[i] = static_cast<std::int16_t>(src[i] - zx);
}
NPU_LEVEL_MEMBERS(void, widen_codes_i8, (const std::int8_t* src, u64 n, std::int16_t zx, std::int16_t* dst),
                  (src, n, zx, dst), widen_codes_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, widen_codes_u8, (const std::uint8_t* src, u64 n, std::int16_t zx, std::int16_t* dst),
                  (src, n, zx, dst), widen_codes_loop<std::uint8_t>)
template <class T>
void widen_codes(const T* src, u64 n, i32 zx, std::int16_t* dst, WidenRow<T> member = nullptr) {
  if (member) return member(src, n, static_cast<std::int16_t>(zx), dst);
  if constexpr (std::is_signed_v<T>) widen_codes_i8(src, n, static_cast<std::int16_t>(zx), dst);
  else widen_codes_u8(src, n, static_cast<std::int16_t>(zx), dst);
}

// The even and the odd values of 2n into two rows of n.
__attribute__((always_inline)) inline void split_words_loop(const std::int16_t* __restrict src, u64 n,
                                                            std::int16_t* __restrict even, std::int16_t* __restrict odd) {
  for (u64 j = 0; j < n; ++j) {
    even[j] = src[2 * j];
    odd[j] = src[2 * j + 1];
  }
}
NPU_LEVEL_MEMBERS(void, split_words, (const std::int16_t* src, u64 n, std::int16_t* even, std::int16_t* odd),
                  (src, n, even, odd), split_words_loop)

// The output rows' pair rows of two taps: row oy of `rows` output rows, `n` pairs long at dst +
// 2n · oy, holds (a's codes, b's codes) of that row, either tap's zeros where its row lies in the
// padding. A tap's codes of row oy lie at its `at` + (oy - first) · step for first <= oy < end
// (none: end = first).
struct TapRows {
  const std::int16_t* at;
  u64 first, end, step;
  const std::int16_t* row(u64 oy) const { return oy >= first && oy < end ? at + (oy - first) * step : nullptr; }
};
// By whole runs of eight pairs: each tap row has 8 readable values past its n-th, and dst 16
// writable ones past the last row's 2n-th. The pairs past a row's n-th are of no meaning; the next
// row writes over them (the caller writes the last row's again, or never reads them). Short rows,
// as a narrow output's, thus take a vector step each rather than a loop per value.
void interleave_tap_rows_portable(TapRows a, TapRows b, u64 rows, u64 n, std::int16_t* dst) {
  for (u64 oy = 0; oy < rows; ++oy, dst += 2 * n) {
    const std::int16_t* const ra = a.row(oy);
    const std::int16_t* const rb = b.row(oy);
#if defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    for (u64 p = 0; p < n; p += 8) {
      const __m128i va = ra ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + p)) : zero;
      const __m128i vb = rb ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + p)) : zero;
      auto* o = reinterpret_cast<__m128i*>(dst + 2 * p);
      _mm_storeu_si128(o, _mm_unpacklo_epi16(va, vb));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(va, vb));
    }
#else
    for (u64 p = 0; p < n; ++p) dst[2 * p] = ra ? ra[p] : 0, dst[2 * p + 1] = rb ? rb[p] : 0;
#endif
  }
}
#if defined(__x86_64__)
// Sixteen pairs a step (the in-lane unpacks' halves put back in order), then the steps of eight.
__attribute__((target("avx2"))) void interleave_tap_rows_avx2(TapRows a, TapRows b, u64 rows, u64 n, std::int16_t* dst) {
  for (u64 oy = 0; oy < rows; ++oy, dst += 2 * n) {
    const std::int16_t* const ra = a.row(oy);
    const std::int16_t* const rb = b.row(oy);
    const __m256i zero = _mm256_setzero_si256();
    u64 p = 0;
    for (; p + 16 <= n; p += 16) {
      const __m256i va = ra ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + p)) : zero;
      const __m256i vb = rb ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + p)) : zero;
      const __m256i lo = _mm256_unpacklo_epi16(va, vb), hi = _mm256_unpackhi_epi16(va, vb);
      auto* o = reinterpret_cast<__m256i*>(dst + 2 * p);
      _mm256_storeu_si256(o, _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (; p < n; p += 8) {
      const __m128i va = ra ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + p)) : _mm_setzero_si128();
      const __m128i vb = rb ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + p)) : _mm_setzero_si128();
      auto* o = reinterpret_cast<__m128i*>(dst + 2 * p);
      _mm_storeu_si128(o, _mm_unpacklo_epi16(va, vb));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(va, vb));
    }
  }
}
#endif
// By the level's pair rows where it has them (pair_row not null), row by row.
void interleave_tap_rows(TapRows a, TapRows b, u64 rows, u64 n, std::int16_t* dst, PairRow pair_row) {
  if (pair_row) {
    for (u64 oy = 0; oy < rows; ++oy) pair_row(a.row(oy), b.row(oy), n, dst + 2 * n * oy);
    return;
  }
#if defined(__x86_64__)
  static const auto member = npu_utils::level_members::pick(&interleave_tap_rows_portable, &interleave_tap_rows_avx2,
                                                            &interleave_tap_rows_avx2);
  member(a, b, rows, n, dst);
#else
  interleave_tap_rows_portable(a, b, rows, n, dst);
#endif
}

// The shifted rows of one channel pair: the pairs (a - zx, b - zx) of h rows of w codes (b null:
// zeros) at `lead` + y · pitch, zeros between the rows (pitch - w of them) and from `lead` on up to
// the end at len pairs. A row's zeros stop at len: the last row's would be a next row's left
// padding, which nothing reads, and without a bottom pad a left pad past the window's reach puts
// them past len (every row's codes end before it).
template <class T>
__attribute__((always_inline)) inline void interleave_plane_loop(const T* a, const T* b, u64 h, u64 w, u64 pitch,
                                                                 u64 lead, u64 len, std::int16_t zx,
                                                                 std::int16_t* dst) {
  std::fill(dst, dst + 2 * lead, std::int16_t{0});
  for (u64 y = 0; y < h; ++y) {
    std::int16_t* const row = dst + 2 * (lead + y * pitch);
    interleave_codes_loop(a + y * w, b ? b + y * w : nullptr, w, zx, row);
    std::fill(row + 2 * w, dst + 2 * std::min(lead + (y + 1) * pitch, len), std::int16_t{0});
  }
  std::fill(dst + 2 * std::min(lead + h * pitch, len), dst + 2 * len, std::int16_t{0});
}
NPU_LEVEL_MEMBERS(void, interleave_plane_i8,
                  (const std::int8_t* a, const std::int8_t* b, u64 h, u64 w, u64 pitch, u64 lead, u64 len,
                   std::int16_t zx, std::int16_t* dst),
                  (a, b, h, w, pitch, lead, len, zx, dst), interleave_plane_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, interleave_plane_u8,
                  (const std::uint8_t* a, const std::uint8_t* b, u64 h, u64 w, u64 pitch, u64 lead, u64 len,
                   std::int16_t zx, std::int16_t* dst),
                  (a, b, h, w, pitch, lead, len, zx, dst), interleave_plane_loop<std::uint8_t>)
template <class T>
void interleave_plane(const T* a, const T* b, u64 h, u64 w, u64 pitch, u64 lead, u64 len, i32 zx, std::int16_t* dst) {
  if constexpr (std::is_signed_v<T>) interleave_plane_i8(a, b, h, w, pitch, lead, len, static_cast<std::int16_t>(zx), dst);
  else interleave_plane_u8(a, b, h, w, pitch, lead, len, static_cast<std::int16_t>(zx), dst);
}

// interleave_plane's layout for four channels as unsigned bytes: the words of h rows of w
// positions at `lead` + y · pitch, channel i's code (its top bit flipped where T is signed) in byte
// i, and everywhere else up to len the input's zero point so (the padding's code).
template <class T>
__attribute__((always_inline)) inline void quad_plane_loop(const T* x, u64 hw, u64 h, u64 w, u64 pitch, u64 lead, u64 len,
                                                           std::uint32_t fill, std::uint32_t* __restrict dst) {
  constexpr std::uint32_t flip = std::is_signed_v<T> ? 0x80808080u : 0;
  // One row from the start covers all of len: nothing is left to fill.
  if (!(h == 1 && lead == 0 && w >= len)) std::fill(dst, dst + len, fill);
  for (u64 y = 0; y < h; ++y) {
    std::uint32_t* const row = dst + lead + y * pitch;
    const T* const a = x + y * w;
#if defined(__SSE2__)
    if (w >= 16) {
      // 16 positions a step by byte and word unpacks, the last step ending the row (overlapping,
      // the same words again).
      const __m128i f = _mm_set1_epi32(static_cast<int>(flip));
      const auto load = [](const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      const auto store = [](std::uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
      for (u64 i0 = 0; i0 < w; i0 += 16) {
        const u64 i = std::min(i0, w - 16);
        const __m128i c0 = load(a + i), c1 = load(a + hw + i), c2 = load(a + 2 * hw + i), c3 = load(a + 3 * hw + i);
        const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
        const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
        store(row + i, _mm_xor_si128(_mm_unpacklo_epi16(lo01, lo23), f));
        store(row + i + 4, _mm_xor_si128(_mm_unpackhi_epi16(lo01, lo23), f));
        store(row + i + 8, _mm_xor_si128(_mm_unpacklo_epi16(hi01, hi23), f));
        store(row + i + 12, _mm_xor_si128(_mm_unpackhi_epi16(hi01, hi23), f));
      }
      continue;
    }
#endif
    for (u64 i = 0; i < w; ++i)
      row[i] = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(a[i])) |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(a[hw + i])) << 8 |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(a[2 * hw + i])) << 16 |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(a[3 * hw + i])) << 24) ^
               flip;
  }
}
NPU_LEVEL_MEMBERS(void, quad_plane_i8,
                  (const std::int8_t* x, u64 hw, u64 h, u64 w, u64 pitch, u64 lead, u64 len, std::uint32_t fill,
                   std::uint32_t* dst),
                  (x, hw, h, w, pitch, lead, len, fill, dst), quad_plane_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, quad_plane_u8,
                  (const std::uint8_t* x, u64 hw, u64 h, u64 w, u64 pitch, u64 lead, u64 len, std::uint32_t fill,
                   std::uint32_t* dst),
                  (x, hw, h, w, pitch, lead, len, fill, dst), quad_plane_loop<std::uint8_t>)

// The products of a block of four channels over taps whose pair rows are one set of rows shifted:
// pair q = t · per_tap + r (the weights' order) reads the rows at x + 2 · offsets[t] + r · x_stride,
// so acc[c · acc_stride + p] sums plane_block's products of every tap (positions <= kChunk).
using TapsBlock = void (*)(const Int8Members& members, const std::int16_t* x, const u64* offsets, u64 taps, u64 per_tap,
                           u64 x_stride, u64 positions, const i32* w, i32* acc, u64 acc_stride);
// Each tap's products by the level's plane_block, added up.
void taps_block_portable(const Int8Members& members, const std::int16_t* x, const u64* offsets, u64 taps, u64 per_tap,
                         u64 x_stride, u64 positions, const i32* w, i32* acc, u64 acc_stride) {
  i32 part[4 * kChunk];
  for (u64 t = 0; t < taps; ++t) {
    i32* const into = t == 0 ? acc : part;
    const u64 stride = t == 0 ? acc_stride : kChunk;
    members.plane_block(x + 2 * offsets[t], per_tap, x_stride, positions, w + 4 * t * per_tap, into, stride);
    if (t == 0) continue;
    for (u64 c = 0; c < 4; ++c)
      for (u64 p = 0; p < positions; ++p)
        acc[c * acc_stride + p] = static_cast<i32>(static_cast<std::uint32_t>(acc[c * acc_stride + p]) +
                                                   static_cast<std::uint32_t>(part[c * kChunk + p]));
  }
}
#if defined(__x86_64__)
// One pair step of 16 positions (Wide) or 8 for the four channels of a block.
template <bool Wide>
__attribute__((target("avx2"), always_inline)) inline void taps_step_avx2(const std::int16_t* xp, const i32* wq,
                                                                         __m256i* c) {
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
  const __m256i x1 = Wide ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16)) : x0;
  for (int j = 0; j < 4; ++j) {
    const __m256i wv = _mm256_set1_epi32(wq[j]);
    c[2 * j] = _mm256_add_epi32(c[2 * j], _mm256_madd_epi16(x0, wv));
    if (Wide) c[2 * j + 1] = _mm256_add_epi32(c[2 * j + 1], _mm256_madd_epi16(x1, wv));
  }
}
// 16 positions x 4 channels in eight accumulators over every tap's pairs, as plane_block_avx2
// over one tap's; a last run of 8 positions in four.
__attribute__((target("avx2"))) void taps_block_avx2(const Int8Members&, const std::int16_t* x, const u64* offsets,
                                                     u64 taps, u64 per_tap, u64 x_stride, u64 positions, const i32* w,
                                                     i32* acc, u64 acc_stride) {
  for (u64 p = 0; p < positions; p += 16) {
    const bool wide = p + 16 <= positions;
    __m256i c[8];
    for (__m256i& v : c) v = _mm256_setzero_si256();
    const i32* wq = w;
    for (u64 t = 0; t < taps; ++t) {
      const std::int16_t* xp = x + 2 * (offsets[t] + p);
      if (wide)
        for (u64 r = 0; r < per_tap; ++r, xp += x_stride, wq += 4) taps_step_avx2<true>(xp, wq, c);
      else
        for (u64 r = 0; r < per_tap; ++r, xp += x_stride, wq += 4) taps_step_avx2<false>(xp, wq, c);
    }
    for (int j = 0; j < 4; ++j) {
      i32* const a = acc + static_cast<u64>(j) * acc_stride + p;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), c[2 * j]);
      if (wide) _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 8), c[2 * j + 1]);
    }
  }
}
#endif
bool avx2_at(npu_utils::CpuLevel level) {
#if defined(__x86_64__)
  return std::min(level, npu_utils::cpu_level()) >= npu_utils::CpuLevel::Avx2;
#else
  (void)level;
  return false;
#endif
}
// The shifted rows' products of `level` (below the VNNI members).
TapsBlock taps_block(npu_utils::CpuLevel level) {
#if defined(__x86_64__)
  if (avx2_at(level)) return &taps_block_avx2;
#endif
  return &taps_block_portable;
}

// plane_block over pair rows anywhere: pair q's row at rows[q] (positions < 16 past a whole
// number of vectors read, products the caller leaves out).
using RowsBlock = void (*)(const std::int16_t* const* rows, u64 pairs, u64 positions, const i32* w, i32* acc,
                           u64 acc_stride);
void rows_block_portable(const std::int16_t* const* rows, u64 pairs, u64 positions, const i32* w, i32* acc,
                         u64 acc_stride) {
  plane_products_portable([&](u64 q) { return rows[q]; }, pairs, positions, w, acc, acc_stride);
}
// The even values of a's and b's 2n (b null: zeros) as n pairs (a[2p], b[2p]).
using EvenPairs = void (*)(const std::int16_t* a, const std::int16_t* b, u64 n, std::int16_t* dst);
void even_pairs_portable(const std::int16_t* a, const std::int16_t* b, u64 n, std::int16_t* dst) {
  for (u64 p = 0; p < n; ++p) dst[2 * p] = a[2 * p], dst[2 * p + 1] = b ? b[2 * p] : std::int16_t{0};
}
#if defined(__x86_64__)
// The sums of a block's first pair step: its products, rather than zeros to add them to (at a
// stem's 38 pairs, one add in 38 fewer).
__attribute__((target("avx2"), always_inline)) inline void first_step_avx2(const std::int16_t* xp, const i32* wq,
                                                                          bool wide, __m256i* c) {
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
  const __m256i x1 = wide ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16)) : _mm256_setzero_si256();
  for (int j = 0; j < 4; ++j) {
    const __m256i wv = _mm256_set1_epi32(wq[j]);
    c[2 * j] = _mm256_madd_epi16(x0, wv);
    c[2 * j + 1] = _mm256_madd_epi16(x1, wv);
  }
}
// pairs >= 1.
__attribute__((target("avx2"))) void rows_block_avx2(const std::int16_t* const* rows, u64 pairs, u64 positions,
                                                     const i32* w, i32* acc, u64 acc_stride) {
  for (u64 p = 0; p < positions; p += 16) {
    const bool wide = p + 16 <= positions;
    __m256i c[8];
    first_step_avx2(rows[0] + 2 * p, w, wide, c);
    if (wide)
      for (u64 q = 1; q < pairs; ++q) taps_step_avx2<true>(rows[q] + 2 * p, w + 4 * q, c);
    else
      for (u64 q = 1; q < pairs; ++q) taps_step_avx2<false>(rows[q] + 2 * p, w + 4 * q, c);
    for (int j = 0; j < 4; ++j) {
      i32* const a = acc + static_cast<u64>(j) * acc_stride + p;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), c[2 * j]);
      if (wide) _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 8), c[2 * j + 1]);
    }
  }
}
// A block's rows of n >= 8 sums (channel c's at acc + c · acc_stride) requantized by the channels'
// prepared constants into codes at out + c · out_stride, as requantize_in_range_row's right-shift
// form gives them (the same lanes), without its set-up per row, or by a channel's float form where
// `forms` says it is proven (the same codes): 32 a step, then 8, the last 8 once more where n is
// not a multiple of 8 (the same codes again). `held` is every channel's.
template <class T, class Lanes>
__attribute__((target("avx2,fma"), always_inline)) inline void block_row_codes(const i32* x, u64 n, T* dst,
                                                                              Lanes&& lanes) {
  const auto at = [&](u64 i) __attribute__((target("avx2,fma"), always_inline)) {
    return lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
  };
  u64 i = 0;
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        npu_alu::lanes::thirty_two_codes<T>(at(i), at(i + 8), at(i + 16), at(i + 24)));
  const auto eight = [&](u64 k) __attribute__((target("avx2,fma"), always_inline)) {
    const __m256i v = at(k);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i bytes = std::is_signed_v<T> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k), bytes);
  };
  for (; i + 8 <= n; i += 8) eight(i);
  if (i < n) eight(n - 8);
}
template <class T, bool kHeld>
__attribute__((target("avx2,fma"))) void block_codes_as(const i32* acc, u64 acc_stride, u64 n,
                                                        const npu_alu::lanes::RightShiftChannel* q,
                                                        const npu_alu::FloatRequantChannel* floats,
                                                        const std::uint8_t* forms, u64 channels, T* out,
                                                        u64 out_stride) {
  for (u64 c = 0; c < channels; ++c) {
    const i32* const x = acc + c * acc_stride;
    T* const dst = out + c * out_stride;
    if (forms[c] != 0) {
      const npu_alu::lanes::FloatRequantLanes f = npu_alu::lanes::float_requant_lanes(floats[c]);
      if (forms[c] == 1)
        block_row_codes<T>(x, n, dst, [&](__m256i v) __attribute__((target("avx2,fma"), always_inline)) {
          return npu_alu::lanes::float_requantized<true>(v, f);
        });
      else
        block_row_codes<T>(x, n, dst, [&](__m256i v) __attribute__((target("avx2,fma"), always_inline)) {
          return npu_alu::lanes::float_requantized<false>(v, f);
        });
      continue;
    }
    const npu_alu::lanes::RightShiftChannel& ch = q[c];
    const npu_alu::lanes::RightShiftLanes lanes = npu_alu::lanes::channel_lanes<kHeld>(ch);
    block_row_codes<T>(x, n, dst, [&](__m256i v) __attribute__((target("avx2,fma"), always_inline)) {
      return npu_alu::lanes::channel_requantized<kHeld>(v, ch, lanes);
    });
  }
}
template <class T>
using BlockCodes = void (*)(const i32* acc, u64 acc_stride, u64 n, const npu_alu::lanes::RightShiftChannel* q,
                            const npu_alu::FloatRequantChannel* floats, const std::uint8_t* forms, u64 channels,
                            T* out, u64 out_stride);
template <class T>
BlockCodes<T> block_codes_avx2(bool held) {
  return held ? &block_codes_as<T, true> : &block_codes_as<T, false>;
}
// Eight pairs a step: a's 32-bit words keep their low halves, b's are shifted into the high.
__attribute__((target("avx2"))) void even_pairs_avx2(const std::int16_t* a, const std::int16_t* b, u64 n,
                                                     std::int16_t* dst) {
  u64 p = 0;
  for (; p + 8 <= n; p += 8) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * p));
    const __m256i vb = b ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * p)) : _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * p), _mm256_blend_epi16(va, _mm256_slli_epi32(vb, 16), 0xAA));
  }
  even_pairs_portable(a + 2 * p, b ? b + 2 * p : nullptr, n - p, dst + 2 * p);
}
#endif

// c counts the input's channels, cg a group's.
struct PlaneGeometry {
  u64 c, h, w, kh, kw, sh, sw, dh, dw, top, left, oh, ow, cg;
};

// Uninitialized int16 rows for one call, taken from a few kept ones up to a size (zeroing or
// allocating them cost as much as a small product) and given back after: the thread's own first
// (a few, since a call's input rows stay taken while its product's tasks take theirs on the same
// thread), then a shared pool, since a thread waiting for the product's tasks may run another
// convolution meanwhile. Every task of a product takes rows, and with the shared pool's lock alone
// four workers met at it some ten times a run of the backbone, each time to sleep in the kernel
// and wake tens of microseconds later; with one row of the thread's own, a one-worker run still
// took the lock twice per convolution.
class ScratchRows {
 public:
  explicit ScratchRows(u64 n) {
    if (n <= kKeptSize) {
      Own& own = own_rows();
      if (own.count > 0) {
        rows_ = std::move(own.rows[--own.count]);
      } else {
        std::lock_guard<std::mutex> lock(pool().mutex);
        pool_uses().fetch_add(1, std::memory_order_relaxed);
        if (!pool().free.empty()) {
          rows_ = std::move(pool().free.back());
          pool().free.pop_back();
        }
      }
    }
    if (!rows_) rows_.reset(new std::int16_t[std::max(n, kKeptSize) + kAlign]);
    kept_ = n <= kKeptSize;
  }
  ~ScratchRows() {
    if (!kept_) return;
    Own& own = own_rows();
    if (own.count < kOwnCount) {
      own.rows[own.count++] = std::move(rows_);
      return;
    }
    std::lock_guard<std::mutex> lock(pool().mutex);
    pool_uses().fetch_add(1, std::memory_order_relaxed);
    if (pool().free.size() < kKeptCount) pool().free.push_back(std::move(rows_));
  }
  ScratchRows(const ScratchRows&) = delete;
  ScratchRows& operator=(const ScratchRows&) = delete;
  // Whether rows of n come from the kept ones (else each call allocates them).
  static constexpr bool keeps(u64 n) { return n <= kKeptSize; }
  // On a cache line's start, so that rows whole lines apart are read by vectors within lines.
  std::int16_t* data() const {
    const auto at = reinterpret_cast<std::uintptr_t>(rows_.get());
    return rows_.get() + ((64 - at % 64) % 64) / sizeof(std::int16_t);
  }
  // The takes and returns that went through the shared pool since the process began.
  static std::atomic<u64>& pool_uses() {
    static std::atomic<u64> uses{0};
    return uses;
  }

 private:
  static constexpr u64 kKeptSize = u64{1} << 18;  // int16 each
  static constexpr u64 kAlign = 32;               // int16 of room for the alignment
  static constexpr std::size_t kKeptCount = 16;
  static constexpr std::size_t kOwnCount = 2;  // a call's input rows and one task's
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<std::int16_t[]>> free;
    Pool() { free.reserve(kKeptCount); }  // no growth while a run gives its rows back
  };
  static Pool& pool() {
    static Pool p;
    return p;
  }
  struct Own {
    std::unique_ptr<std::int16_t[]> rows[kOwnCount];
    std::size_t count = 0;
  };
  static Own& own_rows() {
    thread_local Own own;
    return own;
  }
  std::unique_ptr<std::int16_t[]> rows_;
  bool kept_ = false;
};

// The input rows of one image as int16 x - zx, padded across with the fill's code 0 and split by
// the column stride into phases, so that a tap's codes along an output row lie side by side:
// row (ci, iy), phase f, element j holds padded column j · sw + f. (Eight values of slack past
// the last row, which interleave_tap_rows reads.)
struct PhaseRows {
  u64 phases, len;  // sw phases of ceil(wp / sw) elements per input row
  ScratchRows rows;  // from the kept ones: a run's convolutions make these at every call
  std::int16_t* data;

  template <class T>
  PhaseRows(const T* x, const PlaneGeometry& g, u64 right, i32 zx, WidenRow<T> widen)
      : phases(g.sw), len((g.w + g.left + right + g.sw - 1) / g.sw), rows(g.c * g.h * g.sw * len + 8), data(rows.data()) {
    std::fill(data + g.c * g.h * g.sw * len, data + g.c * g.h * g.sw * len + 8, std::int16_t{0});
    const u64 wp = len * g.sw;  // the padded width with zeros up to whole phases
    // One padded row on the stack where it fits.
    constexpr u64 kKeptRow = 2048;
    std::int16_t kept_row[kKeptRow];
    std::vector<std::int16_t> longer(g.sw != 1 && wp > kKeptRow ? wp : 0);
    std::int16_t* const row = wp > kKeptRow ? longer.data() : kept_row;
    for (u64 r = 0; r < g.c * g.h; ++r) {
      std::int16_t* const out = data + r * phases * len;
      std::int16_t* const padded = g.sw == 1 ? out : row;
      std::fill(padded, padded + g.left, std::int16_t{0});
      widen_codes(x + r * g.w, g.w, zx, padded + g.left, widen);
      std::fill(padded + g.left + g.w, padded + wp, std::int16_t{0});
      if (g.sw == 1) continue;
      if (g.sw == 2) {
        split_words(padded, len, out, out + len);
        continue;
      }
      for (u64 f = 0; f < phases; ++f)
        for (u64 j = 0; j < len; ++j) out[f * len + j] = padded[j * g.sw + f];
    }
  }
  // The rows tap k = (ky, kx, ci) of group `group`'s filter rows reads along the output rows: the
  // codes from its padded row offset ky · dh and its column in the phase rows of the input
  // channel, for the output rows whose padded row lies inside the input (none past the taps).
  TapRows tap_rows(const PlaneGeometry& g, u64 group, u64 k, u64 taps) const {
    if (k >= taps) return {data, 0, 0, 0};
    const u64 ky = k / (g.cg * g.kw), kx = (k / g.cg) % g.kw, ci = group * g.cg + k % g.cg, col = kx * g.dw;
    const u64 dy = ky * g.dh;
    // Output row oy reads padded row oy · sh + dy, inside for top <= it < top + h.
    const u64 first = dy >= g.top ? 0 : (g.top - dy + g.sh - 1) / g.sh;
    const u64 end = g.top + g.h <= dy ? 0 : std::min(g.oh, (g.top + g.h - dy + g.sh - 1) / g.sh);
    if (first >= end) return {data, 0, 0, 0};
    const u64 at = (ci * g.h * phases + col % g.sw) * len + col / g.sw;
    return {data + at + (first * g.sh + dy - g.top) * phases * len, first, end, g.sh * phases * len};
  }
};

// The pair rows of an output at most kNarrowColumns wide (a stem over a few columns, as a keyword
// model's 10 x 4 over 10): the padded planes as int16 x - zx once (zeros in the padding), then
// each pair read straight from them, tap k's code of position (oy, ox) at its base + oy · sh ·
// wp + ox · sw. The phase rows would take a vector step of mostly slack per output row and tap,
// and split every input row by the stride first. Writes each row's 2 · positions values. False
// (nothing written) where the padded planes would pass kMaxNarrowPlanes values.
constexpr u64 kNarrowColumns = 8;
// Copies n <= 2 · kNarrowColumns int16 by two overlapping moves of a fixed size, rather than a
// call per row.
// Two overlapping moves of one word W each: n >= sizeof(W) / 2 values.
template <class W>
inline void copy_two(const std::int16_t* src, u64 n, std::int16_t* dst) {
  constexpr u64 k = sizeof(W) / sizeof(std::int16_t);
  W first, last;
  std::memcpy(&first, src, sizeof(W));
  std::memcpy(&last, src + n - k, sizeof(W));
  std::memcpy(dst, &first, sizeof(W));
  std::memcpy(dst + n - k, &last, sizeof(W));
}
inline void copy_short(const std::int16_t* src, u64 n, std::int16_t* dst) {
  if (n >= 8) copy_two<std::array<std::uint64_t, 2>>(src, n, dst);
  else if (n >= 4) copy_two<std::uint64_t>(src, n, dst);
  else if (n >= 2) copy_two<std::uint32_t>(src, n, dst);
  else if (n == 1) dst[0] = src[0];
}

// The c planes of h x w codes as int16 x - zx, padded by {top, bottom, left, right} zeros, one
// after the other; of each padded plane the rows [first, end) alone where given, the planes then
// end - first rows each.
template <class T>
void pad_planes(const T* x, u64 c, u64 h, u64 w, const std::array<u64, 4>& pads, i32 zx, std::int16_t* dst,
                u64 first = 0, u64 end = ~u64{0}) {
  const auto [top, bottom, left, right] = pads;
  const u64 wp = w + left + right;
  end = std::min(end, h + top + bottom);
  const u64 plane = (end - first) * wp;
  for (u64 ci = 0; ci < c; ++ci) {
    std::int16_t* const at = dst + ci * plane;
    for (u64 r = first; r < end; ++r) {
      std::int16_t* const row = at + (r - first) * wp;
      if (r < top || r >= top + h) {
        std::fill(row, row + wp, std::int16_t{0});
        continue;
      }
      std::fill(row, row + left, std::int16_t{0});
      widen_codes(x + (ci * h + r - top) * w, w, zx, row + left);
      std::fill(row + left + w, row + wp, std::int16_t{0});
    }
  }
}

constexpr u64 kMaxNarrowPlanes = u64{1} << 18;
template <class T>
bool narrow_pair_rows(const T* x, const PlaneGeometry& g, u64 bottom, u64 right, i32 zx, u64 groups, u64 taps,
                      u64 pairs, u64 x_stride, std::int16_t* xr) {
  const u64 hp = g.h + g.top + bottom, wp = g.w + g.left + right, plane = hp * wp;
  if (npu_utils::saturating_mul(g.c, plane) > kMaxNarrowPlanes) return false;
  const ScratchRows scratch(g.c * plane);
  std::int16_t* const padded = scratch.data();
  pad_planes(x, g.c, g.h, g.w, {g.top, bottom, g.left, right}, zx, padded);
  const auto base = [&](u64 group, u64 k) {
    const u64 ky = k / (g.cg * g.kw), kx = (k / g.cg) % g.kw, ci = group * g.cg + k % g.cg;
    return ci * plane + ky * g.dh * wp + kx * g.dw;
  };
  // Locals, which the stores below cannot be taken to change.
  const u64 oh = g.oh, ow = g.ow, sw = g.sw, row_step = g.sh * wp;
  for (u64 group = 0; group < groups; ++group)
    for (u64 q = 0; q < pairs; ++q) {
      const std::int16_t* const a = padded + base(group, 2 * q);
      const std::int16_t* const b = 2 * q + 1 < taps ? padded + base(group, 2 * q + 1) : nullptr;
      std::int16_t* dst = xr + (group * pairs + q) * x_stride;
      if (b == a + 1 && sw == 2 && ow >= 4) {
        // The pair's two codes side by side in the plane (taps along a row, one channel) and the
        // columns two apart: a row's pairs lie there as they go here, 8 to 16 values, which two
        // overlapping moves of 8 take (copy_short's, without its choice per row).
        const u64 n = 2 * ow;
        for (u64 oy = 0; oy < oh; ++oy, dst += n) copy_two<std::array<std::uint64_t, 2>>(a + oy * row_step, n, dst);
        continue;
      }
      for (u64 oy = 0; oy < oh; ++oy, dst += 2 * ow) {
        const u64 o = oy * row_step;
        if (b == a + 1 && sw == 2) {
          // As above, fewer than 8 values.
          copy_short(a + o, 2 * ow, dst);
        } else if (b == a + 1) {
          for (u64 ox = 0; ox < ow; ++ox) std::memcpy(dst + 2 * ox, a + o + ox * sw, 4);
        } else if (b) {
          for (u64 ox = 0; ox < ow; ++ox) dst[2 * ox] = a[o + ox * sw], dst[2 * ox + 1] = b[o + ox * sw];
        } else {
          for (u64 ox = 0; ox < ow; ++ox) dst[2 * ox] = a[o + ox * sw], dst[2 * ox + 1] = 0;
        }
      }
    }
  return true;
}

// A single output position (a [1, C, 1, 1] input, as in squeeze-excite): one group's channels'
// sums side by side, requantized in one pass across the channels as the channels-last engine does
// (the one-pass epilogue where the level has one and every shift is in its range, else the steps
// apart), rather than one row call per channel. `x` holds the group's pair rows, `out` its first
// channel's code.
template <class T>
void one_position(const PlanePlan& plan, const Int8Members& members, u64 group, const std::int16_t* x, u64 x_stride,
                  T* out) {
  const u64 co = plan.co / plan.groups, j0 = group * co, blocks = (co + 3) / 4, lanes = (co + 7) / 8 * 8;
  // On the stack where the channels fit (a squeeze-excite's few hundred), else on the heap.
  constexpr u64 kKept = 512;
  const u64 width = std::max(lanes, blocks * 4);
  alignas(32) i32 kept[4 * kKept + 8];
  std::vector<i32> longer(width > kKept ? 4 * width : 0);
  i32* const base = width > kKept ? longer.data() : kept;
  i32* const sums = base;
  i32* const zeros = base + width;
  i32* const shifts = base + 2 * width;
  i32* const scaled = base + 3 * width;
  std::fill(sums, sums + width, 0);
  std::fill(zeros, zeros + lanes, 0);
  i32 acc[4 * 8];
  const i32* const weights = plan.weights.data() + group * blocks * plan.pairs * 4;
  for (u64 blk = 0; blk < blocks; ++blk) {
    members.plane_block(x, plan.pairs, x_stride, 8, weights + blk * plan.pairs * 4, acc, 8);
    for (u64 c = 0; c < 4; ++c) sums[blk * 4 + c] = acc[c * 8];
  }
  Epilogue<T> epilogue = members.template epilogue<T>();
  for (u64 j = 0; j < co; ++j) {
    shifts[j] = plan.tables.left_shifts[j0 + j];
    if (shifts[j] < -31 || shifts[j] > 30) epilogue = nullptr;
  }
  const i32 offset = plan.params.output_offset;
  const i32* const bias = plan.bias.data() + j0;
  const i32* const multipliers = plan.tables.multipliers.data() + j0;
  bool ok;
  if (epilogue) {
    ok = epilogue(sums, 1, co, bias, zeros, multipliers, shifts, offset, out, 0);
  } else {
    i32* const biased = shifts;  // the shifts' room, read no further on this path
    members.row_sums(bias, sums, zeros, biased, co);
    npu_alu::multiply_by_quantized_multipliers(biased, multipliers, plan.tables.left_shifts.data() + j0, scaled, co);
    ok = members.template store<T>()(scaled, offset, out, co);
  }
  if (!ok) throw npu::Error(npu_utils::kAddOverflow);
}

// The channel blocks a task of a pointwise loop takes with its chunk of positions (`block_macs`
// multiply-adds a block and chunk): all of them where the chunks alone make kPointwiseTasks tasks,
// else groups of them, no smaller than the pool's least task, up to that many tasks (a 32 x 32
// plane's four chunks left two of four workers idle half the time). Each block's codes are its own
// whatever the task, and the groups depend on the sizes alone.
constexpr u64 kPointwiseTasks = 16;
// The positions a task of a pointwise loop takes, at most `most` (a chunk's) and a multiple of
// `unit`: a chunk's where the chunks alone make kPointwiseTasks tasks, else an even share of the
// positions, no fewer than kLeastSpan. Splitting the positions gathers each code once, where
// splitting the channel blocks gathers a chunk once per group of them: a 288 -> 48 projection at
// 32 x 32 spent about as long gathering its chunk in each of four tasks as on their three blocks'
// products. A loop of less than two of the pool's least tasks keeps its chunks (it runs whole on
// the calling thread). From the sizes alone; each position's codes are its own whatever the span.
constexpr u64 kLeastSpan = 64;
u64 task_span(u64 positions, u64 most, u64 unit, u64 position_macs) {
  if (positions >= kPointwiseTasks * most || !takes_pool(npu_utils::saturating_mul(positions, position_macs)))
    return most;
  const u64 share = (positions + kPointwiseTasks - 1) / kPointwiseTasks;
  return std::min(most, std::max(std::min(kLeastSpan, most), (share + unit - 1) / unit * unit));
}
u64 task_blocks(u64 chunks, u64 blocks, u64 block_macs) {
  if (chunks >= kPointwiseTasks || blocks < 2) return std::max<u64>(blocks, 1);
  const u64 least = npu_utils::parallel::grain_for(kMinTaskMacs, block_macs);
  const u64 groups = (kPointwiseTasks + chunks - 1) / chunks;
  return std::min(blocks, std::max(least, (blocks + groups - 1) / groups));
}

// The grain of a pointwise loop whose tasks take `span` positions of `c` channels each into `cols`
// outputs: their products and the gather of their codes, which costs about kGatherMacs
// multiply-adds a code. A few outputs from many channels (a head's 64 -> 4) gather as long as
// they multiply, and counted by their products alone half its tasks ran on two of four workers.
constexpr u64 kGatherMacs = 4;
std::size_t pointwise_grain(u64 span, u64 c, u64 cols) {
  return mac_grain(npu_utils::saturating_mul(span, npu_utils::saturating_mul(c, cols + kGatherMacs)));
}

// A pointwise convolution of one group over `positions` > 1 (x its [C, positions] codes, `out` its
// [C_out, positions] codes), chunk by chunk: each chunk's pair rows are gathered right before its
// products, so that they stay in the first cache level beside the accumulators and the codes
// (an image's rows gathered whole, 786 KB at 24 channels of 128 x 128, go out to the third level
// and come back). The bytes of the gathered route.
template <class T>
void pointwise_chunks(const PlanePlan& plan, const Int8Members& members, const T* x, u64 positions, T* out) {
  const u64 pairs = plan.pairs, c = plan.c, co = plan.co, blocks = (co + 3) / 4;
  // Tasks of `span` positions (a chunk or a share of one: the stride below keeps a chunk's room).
  const u64 span = task_span(positions, kChunk, 16, plan.taps * co), chunks = (positions + span - 1) / span;
  const u64 stride = 2 * kChunk + 32;  // 64 bytes past 1 KB apart, as the gathered rows lie
  const RowEpilogue<T> row_epilogue = members.template row_epilogue<T>();
  // The sums requantized from registers where the level has it and every channel's constants are
  // prepared; a chunk under 16 positions takes the rows.
  const PlaneCodes<T> plane_codes = plan.pointwise.empty() ? nullptr : members.template plane_codes<T>();
  const i32 zx = plan.params.input_zero_point, offset = plan.params.output_offset;
  // Tasks of a chunk and a group of channel blocks, a chunk's groups side by side.
  const u64 per = task_blocks(chunks, blocks, span * plan.taps * 4), groups = (blocks + per - 1) / per;
  const std::size_t grain = pointwise_grain(span, plan.taps, std::min(co, 4 * per));
  npu_utils::parallel::parallel_for(chunks * groups, grain, [&](std::size_t t0, std::size_t t1) {
    // Every value the products read is written below before (the positions past a chunk's last
    // up to a whole vector: zeros, products the stores leave out).
    const ScratchRows rows(pairs * stride);
    std::int16_t* const xr = rows.data();
    alignas(64) i32 acc[4 * kChunk];  // each row written before it is read; vectors on lines
    u64 gathered = ~u64{0};  // the chunk whose pair rows xr holds
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 chunk = t / groups, b0 = t % groups * per, b1 = std::min(blocks, b0 + per);
      const u64 p0 = chunk * span, len = std::min(span, positions - p0), run = (len + 7) / 8 * 8;
      for (u64 q = 0; q < pairs && chunk != gathered; ++q) {
        const T* const a = x + 2 * q * positions + p0;
        interleave_codes(a, 2 * q + 1 < c ? a + positions : nullptr, len, zx, xr + q * stride);
        std::fill(xr + q * stride + 2 * len, xr + q * stride + 2 * run, std::int16_t{0});
      }
      gathered = chunk;
      for (u64 blk = b0; blk < b1; ++blk) {
        if (plane_codes && len >= 16) {
          plane_codes(xr, pairs, stride, len, plan.weights.data() + blk * pairs * 4, plan.pointwise[blk],
                      std::min<u64>(4, co - blk * 4), out + blk * 4 * positions + p0, positions);
          continue;
        }
        members.plane_block(xr, pairs, stride, run, plan.weights.data() + blk * pairs * 4, acc, kChunk);
        for (u64 j = blk * 4; j < std::min(co, blk * 4 + 4); ++j)
          if (!row_epilogue(acc + (j % 4) * kChunk, len, plan.bias[j], plan.tables.multipliers[j],
                            plan.tables.left_shifts[j], offset, out + j * positions + p0))
            throw npu::Error(npu_utils::kAddOverflow);
      }
    }
  });
}

// pointwise_chunks in the byte form (PlanePlan::quad_weights), for the VNNI members: each chunk's
// codes gathered four channels a word as unsigned bytes (a signed code's top bit flipped, which
// the starts undo), and each block's sums by one unsigned-by-signed byte product per four
// channels, then requantized from their rows. The same sums, and so the same bytes.
// With `channels_last`, x holds the positions' codes side by side, c of them a position (c a
// multiple of 64), gathered into the same words.
template <class T, u64 span>
void pointwise_quad_span(const PlanePlan& plan, const Int8Members& members, const PlaneVnniMembers& vnni, const T* x,
                         u64 positions, T* out, bool channels_last) {
  const u64 c = plan.c, co = plan.co, blocks = (co + 3) / 4, quads = (c + 3) / 4;
  // Rows of words 64 bytes past a chunk's, as the gathered rows lie.
  const u64 stride = span + 16, piece = task_span(positions, span, 16, plan.taps * co), chunks = (positions + piece - 1) / piece;
  const RowEpilogue<T> row_epilogue = members.template row_epilogue<T>();
  const SumsCodes<T> sums_codes = plan.pointwise.empty() ? nullptr : members.template sums_codes<T>();
  const i32 offset = plan.params.output_offset;
  const u64 whole = c / 4;  // quads of four channels; the last of fewer gathers from a padded copy
  // Tasks of a chunk and a group of channel blocks, as pointwise_chunks's.
  const u64 per = task_blocks(chunks, blocks, piece * plan.taps * 4), groups = (blocks + per - 1) / per;
  const std::size_t grain = pointwise_grain(piece, plan.taps, std::min(co, 4 * per));
  npu_utils::parallel::parallel_for(chunks * groups, grain, [&](std::size_t t0, std::size_t t1) {
    // The products read no word past a chunk's `len` (their last vector's loads are masked).
    const ScratchRows rows(2 * quads * stride);
    std::uint32_t* const xq = reinterpret_cast<std::uint32_t*>(rows.data());
    const u64 zero_offset = 0;
    // Each row written before it is read; on a line's start, as the products store whole vectors.
    alignas(64) i32 acc[4 * kChunk];
    u64 gathered = ~u64{0};  // the chunk whose words xq holds
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 chunk = t / groups, b0 = t % groups * per, b1 = std::min(blocks, b0 + per);
      const u64 p0 = chunk * piece, len = std::min(piece, positions - p0);
      if (channels_last && chunk != gathered)
        vnni.position_quads(reinterpret_cast<const std::uint8_t*>(x + p0 * c), c, len,
                            std::is_signed_v<T> ? 0x80808080u : 0u, xq, stride);
      for (u64 q = 0; q < quads && chunk != gathered && !channels_last; ++q) {
        const T* a = x + 4 * q * positions + p0;
        u64 hw = positions;
        std::array<T, 4 * kChunk> padded;
        if (q == whole) {
          // Channels past the last: any code serves, as their weights are zero.
          padded.fill(T{0});
          for (u64 k = 4 * q; k < c; ++k) std::copy(a + (k - 4 * q) * positions, a + (k - 4 * q) * positions + len,
                                                    padded.data() + (k - 4 * q) * kChunk);
          a = padded.data(), hw = kChunk;
        }
        if (len >= 64)
          vnni.quad_rows(reinterpret_cast<const std::uint8_t*>(a), hw, len, std::is_signed_v<T> ? 0x80808080u : 0u,
                         xq + q * stride);
        else if constexpr (std::is_signed_v<T>) quad_plane_i8(a, hw, 1, len, len, 0, len, 0, xq + q * stride);
        else quad_plane_u8(a, hw, 1, len, len, 0, len, 0, xq + q * stride);
      }
      gathered = chunk;
      for (u64 blk = b0; blk < b1; ++blk) {
        vnni.quads(xq, &zero_offset, 1, quads, stride, len, plan.quad_weights.data() + blk * quads * 4,
                   plan.quad_starts.data() + blk * 4, acc, kChunk);
        if (sums_codes && len >= 16) {
          sums_codes(acc, kChunk, len, plan.pointwise[blk], std::min<u64>(4, co - blk * 4),
                     out + blk * 4 * positions + p0, positions);
          continue;
        }
        for (u64 j = blk * 4; j < std::min(co, blk * 4 + 4); ++j)
          if (!row_epilogue(acc + (j % 4) * kChunk, len, plan.bias[j], plan.tables.multipliers[j],
                            plan.tables.left_shifts[j], offset, out + j * positions + p0))
            throw npu::Error(npu_utils::kAddOverflow);
      }
    }
  });
}
// Positions a chunk, in whole runs of 64: as many as keep a chunk's words (4 bytes a position and
// quad) within two thirds of the first cache level, which every block reads again (a deep input's
// 256 positions, 144 KB at 576 channels, would come from the second level each time).
template <class T>
void pointwise_quad_chunks(const PlanePlan& plan, const Int8Members& members, const PlaneVnniMembers& vnni, const T* x,
                           u64 positions, T* out, bool channels_last = false) {
  switch (std::clamp<u64>(8192 / ((plan.c + 3) / 4) / 64, 1, kChunk / 64)) {
    case 1: return pointwise_quad_span<T, 64>(plan, members, vnni, x, positions, out, channels_last);
    case 2: return pointwise_quad_span<T, 128>(plan, members, vnni, x, positions, out, channels_last);
    case 3: return pointwise_quad_span<T, 192>(plan, members, vnni, x, positions, out, channels_last);
    default: return pointwise_quad_span<T, kChunk>(plan, members, vnni, x, positions, out, channels_last);
  }
}

}  // namespace

u64 PlanePlan::bytes() const {
  return (weights.size() + column_weights.size() + bias.size() + quad_weights.size() + quad_starts.size()) * 4 +
         column_order.size() * 8 +
         tables.multipliers.size() * 9 + pointwise.size() * sizeof(PointwiseBlock) +
         column_channels.size() * sizeof(npu_alu::lanes::RightShiftChannel) +
         column_floats.size() * sizeof(npu_alu::FloatRequantChannel) + column_float_forms.size();
}

u64 TransposePlan::bytes() const {
  u64 total = sizeof(*this) + params.multipliers.size() * 9 + tables.multipliers.size() * 9 + bias.size() * 4;
  for (const auto& job : jobs) total += job->bytes();
  return total;
}

std::shared_ptr<const TransposePlan> kept_transpose_plan(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                                         const Tensor& output) {
  return transpose_cache().find(input, filter, bias, output);
}

void keep_transpose_plan(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                         std::shared_ptr<const TransposePlan> plan) {
  transpose_cache().keep(input, filter, bias, output, std::move(plan));
}

template <class T>
std::shared_ptr<const PlanePlan> make_plane_plan(const npu_alu::ConvRequantParams& params, const NdView<const T>& filter,
                                                 const NdView<const i32>& bias, u64 groups, bool column_pairs,
                                                 u64 positions) {
  return make_plan<T>(params, filter, bias, groups, column_pairs, positions);
}

std::shared_ptr<const PlanePlan> kept_plane_plan(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                                 const Tensor& output) {
  return plane_cache().find(input, filter, bias, output);
}

void keep_plane_plan(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                     std::shared_ptr<const PlanePlan> plan) {
  plane_cache().keep(input, filter, bias, output, std::move(plan));
}

std::shared_ptr<const EnginePlan> kept_engine_plan(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                                   const Tensor& output) {
  return engine_cache().find(input, filter, bias, output);
}

void keep_engine_plan(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                      std::shared_ptr<const EnginePlan> plan) {
  engine_cache().keep(input, filter, bias, output, std::move(plan));
}

std::shared_ptr<const npu_alu::DepthwisePlanePlan> kept_depthwise_plan(const Tensor& input, const Tensor& filter,
                                                                       const Tensor& bias, const Tensor& output) {
  return depthwise_cache().find(input, filter, bias, output);
}

void keep_depthwise_plan(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                         std::shared_ptr<const npu_alu::DepthwisePlanePlan> plan) {
  depthwise_cache().keep(input, filter, bias, output, std::move(plan));
}

// plane_codes at unit strides over groups of an even channel count (the sizes checked there): per image, each channel pair's padded plane as pair rows `pitch` wide, then per
// task a group's chunk of whole output rows, each block's sums over every tap's shifted rows.
// False (nothing asked for) where the pair rows would pass kMaxPairRows.
template <class T, class OutFor>
bool shifted_codes(const PlanePlan& plan, const PlaneInput<T>& input, const std::array<u64, 4>& pads, u64 dh, u64 dw,
                   npu_utils::CpuLevel level, OutFor&& out_for) {
  const auto [top, bottom, left, right] = pads;
  const u64 n = input.shape()[0], c = input.shape()[1], h = input.shape()[2], w = input.shape()[3];
  const u64 co = plan.co, kh = plan.kh, kw = plan.kw, groups = plan.groups, cg = plan.c, cpg = co / groups;
  const u64 hp = h + top + bottom, oh = hp - (kh - 1) * dh, ow = w + left + right - (kw - 1) * dw;
  const u64 positions = oh * ow, pitch = std::max(w + std::max(left, right), ow), per_tap = cg / 2;
  // Input (y, x) at pair (y + top) · pitch + left + x; the last run of a chunk reads up to 8 past
  // the last output row's and the window's reach past that.
  const u64 len = hp * pitch + (kw - 1) * dw + 8;
  const u64 line_values = (2 * len + 31) / 32 * 32;
  const u64 x_stride = line_values + (line_values % 2048 == 0 ? 32 : 0);
  const u64 rows_total = groups * per_tap;
  if (npu_utils::saturating_mul(rows_total, x_stride) > kMaxPairRows) return false;
  // The byte form: four channels' codes a word, quad planes of len words (as the pair rows, whole
  // cache lines apart and not a multiple of 4 KB).
  const PlaneVnniMembers* const vnni = plane_vnni_members(level);
  const bool quads = vnni != nullptr && !plan.quad_weights.empty() && cg % 4 == 0;
  const u64 per_quad_tap = cg / 4, q_stride = (len + 15) / 16 * 16 + ((len + 15) / 16 * 16 % 1024 == 0 ? 16 : 0);
  T* const codes = out_for(std::array<u64, 4>{n, co, oh, ow});
  // The taps' offsets on the stack where they fit (a 3 x 3's nine).
  constexpr u64 kKeptTaps = 64;
  u64 kept_offsets[kKeptTaps];
  std::vector<u64> more_offsets(kh * kw > kKeptTaps ? kh * kw : 0);
  u64* const offsets = kh * kw > kKeptTaps ? more_offsets.data() : kept_offsets;
  for (u64 ky = 0; ky < kh; ++ky)
    for (u64 kx = 0; kx < kw; ++kx) offsets[ky * kw + kx] = ky * dh * pitch + kx * dw;
  const Int8Members& members = int8_members(level);
  const TapsBlock block_sums = taps_block(level);
  const RowEpilogue<T> row_epilogue = members.template row_epilogue<T>();
#if defined(__x86_64__)
  // The sums of a block requantized by the prepared constants where the level has it.
  const BlockCodes<T> block_codes =
      avx2_at(level) && !plan.column_channels.empty() ? block_codes_avx2<T>(plan.column_channels[0].held) : nullptr;
#endif
  const i32 zx = plan.params.input_zero_point, offset = plan.params.output_offset;
  const ScratchRows scratch(quads ? 2 * (c / 4) * q_stride + 32 : rows_total * x_stride + 16);
  const u64 chunk_rows = kChunk / pitch, chunks = (oh + chunk_rows - 1) / chunk_rows, blocks = (cpg + 3) / 4;
  const PlanePlan* const plan_p = &plan;
  std::uint32_t* const xq = reinterpret_cast<std::uint32_t*>(scratch.data());
  const std::uint32_t fill = static_cast<std::uint32_t>(zx + (std::is_signed_v<T> ? 128 : 0)) * 0x01010101u;
  for (u64 b = 0; b < n; ++b) {
    const T* const x = input.data() + b * c * h * w;
    std::int16_t* const xr = scratch.data();
    for (u64 q = 0; q < c / 4 && quads; ++q) {
      const T* const a = x + 4 * q * h * w;
      std::uint32_t* const to = xq + q * q_stride;
      if constexpr (std::is_signed_v<T>) quad_plane_i8(a, h * w, h, w, pitch, top * pitch + left, len, fill, to);
      else quad_plane_u8(a, h * w, h, w, pitch, top * pitch + left, len, fill, to);
    }
    for (u64 q = 0; q < c / 2 && !quads; ++q)
      interleave_plane(x + 2 * q * h * w, x + (2 * q + 1) * h * w, h, w, pitch, top * pitch + left, len, zx,
                       xr + q * x_stride);
    T* const o = codes + b * co * positions;
    npu_utils::parallel::parallel_for(groups * chunks, mac_grain(kChunk * plan.taps * cpg), [&](std::size_t t0, std::size_t t1) {
      i32 acc[4 * kChunk];  // each row written before it is read
      for (std::size_t t = t0; t < t1; ++t) {
        const u64 g = t / chunks, oy0 = (t % chunks) * chunk_rows, rows = std::min(chunk_rows, oh - oy0);
        const u64 run = (rows * pitch + 7) / 8 * 8;
        const std::int16_t* const xg = xr + g * per_tap * x_stride + 2 * oy0 * pitch;
        const i32* const wg = plan_p->weights.data() + g * blocks * plan_p->pairs * 4;
        for (u64 blk = 0; blk < blocks; ++blk) {
          if (quads)
            vnni->quads(xq + g * per_quad_tap * q_stride + oy0 * pitch, offsets, kh * kw, per_quad_tap, q_stride,
                        run, plan_p->quad_weights.data() + (g * blocks + blk) * (plan_p->taps / 4) * 4,
                        plan_p->quad_starts.data() + (g * blocks + blk) * 4, acc, kChunk);
          else if (vnni)
            vnni->shifted(xg, offsets, kh * kw, per_tap, x_stride, run, wg + blk * plan_p->pairs * 4, acc, kChunk);
          else
            block_sums(members, xg, offsets, kh * kw, per_tap, x_stride, run, wg + blk * plan_p->pairs * 4, acc,
                       kChunk);
          const u64 j0 = g * cpg + blk * 4, in_block = std::min<u64>(4, cpg - blk * 4);
          // The rows' sums side by side, the columns past ow left out.
          if (pitch != ow)
            for (u64 l = 0; l < in_block; ++l)
              for (u64 r = 1; r < rows; ++r)
                std::memmove(acc + l * kChunk + r * ow, acc + l * kChunk + r * pitch, ow * sizeof(i32));
#if defined(__x86_64__)
          if (block_codes && rows * ow >= 8) {
            const u64 at = (g * blocks + blk) * 4;
            block_codes(acc, kChunk, rows * ow, plan_p->column_channels.data() + at, plan_p->column_floats.data() + at,
                        plan_p->column_float_forms.data() + at, in_block, o + j0 * positions + oy0 * ow, positions);
            continue;
          }
#endif
          for (u64 j = j0; j < j0 + in_block; ++j) {
            i32* const sums = acc + (j % cpg % 4) * kChunk;
            if (!row_epilogue(sums, rows * ow, plan_p->bias[j], plan_p->tables.multipliers[j],
                              plan_p->tables.left_shifts[j], offset, o + j * positions + oy0 * ow))
              throw npu::Error(npu_utils::kAddOverflow);
          }
        }
      }
    });
  }
  return true;
}

// plane_codes at a column stride of two, without column dilation, over output rows of more than
// kNarrowColumns up to kChunk positions (an image's stem): the taps paired along the columns, so
// that most pairs are two codes side by side in a padded row, read where they lie, and an odd
// width's last column taps gathered a row at a time. The column-split phase rows and their
// interleave per pair took a third of a 3 x 3 stem's time. Per image, the padded planes as
// int16 once; per task, a group's chunk of whole output rows. False (nothing asked for) where the planes
// would pass kMaxPairRows.
template <class T, class OutFor>
bool column_pair_codes(const PlanePlan& plan, const PlaneInput<T>& input, const std::array<u64, 4>& pads, u64 sh,
                       u64 dh, u64 oh, u64 ow, npu_utils::CpuLevel level, OutFor&& out_for) {
  const auto [top, bottom, left, right] = pads;
  const u64 n = input.shape()[0], c = input.shape()[1], h = input.shape()[2], w = input.shape()[3];
  const u64 co = plan.co, kh = plan.kh, kw = plan.kw, cg = plan.c, taps = plan.taps, pairs = plan.pairs;
  const u64 groups = plan.groups, cpg = co / groups, blocks = (cpg + 3) / 4, positions = oh * ow;
  const u64 wp = w + left + right, plane = (h + top + bottom) * wp, run = (ow + 7) / 8 * 8;
  // A row's products read 2 · run values from a pair's first column on: past the row's end into
  // the next one's (products the stores leave out), past the last plane's into zeros.
  const u64 slack = 2 * run + kw;
  if (npu_utils::saturating_mul(c, plane) > kMaxPairRows) return false;
  T* const codes = out_for(std::array<u64, 4>{n, co, oh, ow});
  const std::vector<u64>& order = plan.column_order;
  const u64 side_by_side = kh * cg * (kw / 2);
  // Each pair's two taps' channel in the group and offset in its plane at output row 0 (none:
  // past the planes).
  std::vector<u64> at(4 * pairs);
  for (u64 i = 0; i < 2 * pairs; ++i) {
    const u64 k = order[i], ky = k / (cg * kw), kx = (k / cg) % kw;
    at[2 * i] = k < taps ? k % cg : ~u64{0};
    at[2 * i + 1] = ky * dh * wp + kx;
  }
  const Int8Members& members = int8_members(level);
  const RowEpilogue<T> row_epilogue = members.template row_epilogue<T>();
  RowsBlock rows_block = &rows_block_portable;
  EvenPairs even_pairs = &even_pairs_portable;
#if defined(__x86_64__)
  // The sums of a block requantized by the prepared constants where the level has it.
  BlockCodes<T> block_codes = nullptr;
  if (avx2_at(level)) {
    rows_block = &rows_block_avx2, even_pairs = &even_pairs_avx2;
    if (!plan.column_channels.empty()) block_codes = block_codes_avx2<T>(plan.column_channels[0].held);
  }
#endif
  if (const PlaneVnniMembers* vnni = plane_vnni_members(level)) rows_block = vnni->rows;
  const u64 stride = 2 * run + 32;
  // Tasks of whole output rows, as many as the sums' rows hold with the last one's run.
  const u64 chunk_rows = std::max<u64>(1, (kChunk - (run - ow)) / ow), chunks = (oh + chunk_rows - 1) / chunk_rows;
  const u64 hp = h + top + bottom;
  for (u64 b = 0; b < n; ++b) {
    T* const o = codes + b * co * positions;
    npu_utils::parallel::parallel_for(groups * chunks, mac_grain(chunk_rows * ow * taps * cpg), [&](std::size_t t0,
                                                                                                std::size_t t1) {
      // Each thread pads the rows its tasks read, into its own rows: padded on the calling thread,
      // the planes' lines went to each worker's cache and back at every call, which took a 4 -> 24
      // stem on two and four workers longer than on one. The rows of one group's chunks, and the
      // one past them that a row's last products read into; all where the tasks span groups.
      // One scratch for both where the kept rows hold both (a second would come from the shared
      // pool, under its lock), else two as long as the padded rows alone are kept.
      const bool one_group = t0 / chunks == (t1 - 1) / chunks;
      const u64 oy_first = one_group ? t0 % chunks * chunk_rows : 0;
      const u64 oy_end = one_group ? std::min(oh, ((t1 - 1) % chunks + 1) * chunk_rows) : oh;
      const u64 first = oy_first * sh, end = std::min(hp, (oy_end - 1) * sh + (kh - 1) * dh + 2);
      // One group's tasks read its planes alone.
      const u64 c_read = one_group ? cg : c, g_first = one_group ? t0 / chunks : 0;
      const u64 local = (end - first) * wp, planes_size = (c_read * local + slack + 31) / 32 * 32;
      const u64 gathered_size = chunk_rows * (pairs - side_by_side) * stride;
      const bool apart = ScratchRows::keeps(planes_size) && !ScratchRows::keeps(planes_size + gathered_size);
      const ScratchRows scratch(apart ? planes_size : planes_size + gathered_size);
      std::optional<ScratchRows> second;
      if (apart) second.emplace(gathered_size);
      std::int16_t* const planes = scratch.data();
      pad_planes(input.data() + (b * c + g_first * cg) * h * w, c_read, h, w, pads, plan.params.input_zero_point, planes,
                 first, end);
      std::fill(planes + c_read * local, planes + c_read * local + slack, std::int16_t{0});
      const auto tap = [&](u64 i) { return at[2 * i] * local + at[2 * i + 1]; };
      std::int16_t* const gathered = apart ? second->data() : planes + planes_size;
      std::vector<const std::int16_t*> rows(chunk_rows * pairs);
      i32 acc[4 * kChunk];  // each row written before it is read
      for (std::size_t t = t0; t < t1; ++t) {
        const u64 g = t / chunks, oy0 = (t % chunks) * chunk_rows, n_rows = std::min(chunk_rows, oh - oy0);
        for (u64 r = 0; r < n_rows; ++r) {
          const std::int16_t* const base = planes + (g - g_first) * cg * local + ((oy0 + r) * sh - first) * wp;
          const std::int16_t** const row_rows = rows.data() + r * pairs;
          for (u64 q = 0; q < side_by_side; ++q) row_rows[q] = base + tap(2 * q);
          for (u64 q = side_by_side; q < pairs; ++q) {
            std::int16_t* const dst = gathered + (r * (pairs - side_by_side) + q - side_by_side) * stride;
            even_pairs(base + tap(2 * q), at[2 * (2 * q + 1)] == ~u64{0} ? nullptr : base + tap(2 * q + 1), run, dst);
            row_rows[q] = dst;
          }
        }
        const i32* const wg = plan.column_weights.data() + g * blocks * pairs * 4;
        for (u64 blk = 0; blk < blocks; ++blk) {
          // Row by row into the sums side by side: each row's run past its outputs is written
          // over by the next row's.
          for (u64 r = 0; r < n_rows; ++r)
            rows_block(rows.data() + r * pairs, pairs, run, wg + blk * pairs * 4, acc + r * ow, kChunk);
#if defined(__x86_64__)
          if (block_codes && n_rows * ow >= 8) {
            const u64 j0 = g * cpg + blk * 4;
            const u64 at = (g * blocks + blk) * 4;
            block_codes(acc, kChunk, n_rows * ow, plan.column_channels.data() + at, plan.column_floats.data() + at,
                        plan.column_float_forms.data() + at, std::min<u64>(4, cpg - blk * 4),
                        o + j0 * positions + oy0 * ow, positions);
            continue;
          }
#endif
          for (u64 j = g * cpg + blk * 4; j < g * cpg + std::min(cpg, blk * 4 + 4); ++j)
            if (!row_epilogue(acc + (j % cpg % 4) * kChunk, n_rows * ow, plan.bias[j], plan.tables.multipliers[j],
                              plan.tables.left_shifts[j], plan.params.output_offset, o + j * positions + oy0 * ow))
              throw npu::Error(npu_utils::kAddOverflow);
        }
      }
    });
  }
  return true;
}

// A one-channel filter four taps wide (a spectrogram's stem) in the byte form: each window row's
// four codes one word (quad_plane's: a signed code's top bit flipped, the padding the input's zero
// point), the words of padded row sh · m + φ at output column ox in phase plane φ at m · ow + ox,
// so that window row ky of output p = oy · ow + ox reads phase plane (dh · ky) mod sh at
// p + (dh · ky) / sh · ow: one unsigned-by-signed byte product a window row, from words gathered
// once per image (the pair rows take each tap pair once per position). The same sums, and so the
// same bytes.
template <class T, class OutFor>
bool window_row_quad_codes(const PlanePlan& plan, const PlaneInput<T>& input, const std::array<u64, 4>& pads, u64 sh,
                           u64 sw, u64 dh, u64 oh, u64 ow, const PlaneVnniMembers& vnni, npu_utils::CpuLevel level,
                           OutFor&& out_for) {
  const auto [top, bottom, left, right] = pads;
  const u64 n = input.shape()[0], h = input.shape()[2], w = input.shape()[3], co = plan.co, kh = plan.kh;
  const u64 positions = oh * ow, rows = oh + (kh - 1) * dh / sh, plane = rows * ow;
  const u64 hp = h + top + bottom, wp = w + left + right;
  if (npu_utils::saturating_mul(sh, plane) > kMaxPairRows / 2 || npu_utils::saturating_mul(hp, wp) > kMaxPairRows)
    return false;
  const u64 blocks = (co + 3) / 4, chunks = (positions + kChunk - 1) / kChunk;
  std::vector<u64> offsets(kh);
  for (u64 ky = 0; ky < kh; ++ky) offsets[ky] = (dh * ky) % sh * plane + (dh * ky) / sh * ow;
  const Int8Members& members = int8_members(level);
  const RowEpilogue<T> row_epilogue = members.template row_epilogue<T>();
  const SumsCodes<T> sums_codes = plan.pointwise.empty() ? nullptr : members.template sums_codes<T>();
  constexpr std::uint8_t flip = std::is_signed_v<T> ? 0x80 : 0;
  const std::uint8_t fill = static_cast<std::uint8_t>(plan.params.input_zero_point + (std::is_signed_v<T> ? 128 : 0));
  // The words, then the padded plane's codes as unsigned bytes (4 bytes of slack past its end).
  const ScratchRows scratch(2 * sh * plane + (hp * wp + 4 + 1) / 2 + 32);
  std::uint32_t* const xq = reinterpret_cast<std::uint32_t*>(scratch.data());
  std::uint8_t* const padded = reinterpret_cast<std::uint8_t*>(xq + sh * plane);
  T* const codes = out_for(std::array<u64, 4>{n, co, oh, ow});
  const std::uint32_t fill_word = std::uint32_t{fill} * 0x01010101u;
  for (u64 b = 0; b < n; ++b) {
    const T* const x = input.data() + b * h * w;
    std::memset(padded, fill, hp * wp + 4);
    for (u64 y = 0; y < h; ++y) {
      std::uint8_t* const row = padded + (top + y) * wp + left;
      for (u64 i = 0; i < w; ++i) row[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(x[y * w + i]) ^ flip);
    }
    // A window row's four codes lie side by side in the padded row (sw · (ow - 1) + 4 <= wp).
    for (u64 phase = 0; phase < sh; ++phase)
      for (u64 m = 0; m < rows; ++m) {
        const u64 yp = sh * m + phase;
        std::uint32_t* const dst = xq + phase * plane + m * ow;
        if (yp >= hp) {
          std::fill(dst, dst + ow, fill_word);
          continue;
        }
        const std::uint8_t* const row = padded + yp * wp;
        for (u64 ox = 0; ox < ow; ++ox) std::memcpy(dst + ox, row + sw * ox, 4);
      }
    T* const o = codes + b * co * positions;
    npu_utils::parallel::parallel_for(chunks, mac_grain(kChunk * plan.taps * co), [&](std::size_t t0, std::size_t t1) {
      i32 acc[4 * kChunk];  // each row written before it is read
      for (std::size_t t = t0; t < t1; ++t) {
        const u64 p0 = t * kChunk, len = std::min(kChunk, positions - p0);
        for (u64 blk = 0; blk < blocks; ++blk) {
          vnni.quads(xq + p0, offsets.data(), kh, 1, 0, len, plan.quad_weights.data() + blk * kh * 4,
                     plan.quad_starts.data() + blk * 4, acc, kChunk);
          // The sums requantized from registers where the level has it and the plan prepared every
          // channel's constants, as pointwise_quad_chunks does.
          if (sums_codes && len >= 16) {
            sums_codes(acc, kChunk, len, plan.pointwise[blk], std::min<u64>(4, co - blk * 4), o + blk * 4 * positions + p0,
                       positions);
            continue;
          }
          for (u64 j = blk * 4; j < std::min(co, blk * 4 + 4); ++j)
            if (!row_epilogue(acc + (j % 4) * kChunk, len, plan.bias[j], plan.tables.multipliers[j],
                              plan.tables.left_shifts[j], plan.params.output_offset, o + j * positions + p0))
              throw npu::Error(npu_utils::kAddOverflow);
        }
      }
    });
  }
  return true;
}

// run_plane into the [N, C_out, OH, OW] codes at out_for(shape), which it writes whole; false
// (nothing asked for) where the route does not serve.
template <class T, class OutFor>
bool plane_codes(const PlanePlan& plan, const PlaneInput<T>& input, const std::array<u64, 4>& pads, u64 sh, u64 sw,
                 u64 dh, u64 dw, npu_utils::CpuLevel level, OutFor&& out_for) {
  if (!plan.ok || input.size() == 0 || sh == 0 || sw == 0 || dh == 0 || dw == 0) return false;
  constexpr u64 kLimit = u64{1} << 31;
  const auto [top, bottom, left, right] = pads;
  const u64 n = input.shape()[0], c = input.shape()[1], h = input.shape()[2], w = input.shape()[3];
  const u64 co = plan.co, kh = plan.kh, kw = plan.kw, taps = plan.taps;
  for (u64 v : {n, c, h, w, top, bottom, left, right, sh, sw, dh, dw})
    if (v >= kLimit) return false;
  const u64 groups = plan.groups, cg = plan.c, cpg = co / groups;
  if (cg * groups != c) return false;
  const u64 hp = h + top + bottom, wp = w + left + right, dkh = (kh - 1) * dh + 1, dkw = (kw - 1) * dw + 1;
  if (dkh > hp || dkw > wp) return false;
  const npu_alu::ConvRequantParams& params = plan.params;
  const PlanePlan* const plan_p = &plan;
  const u64 oh = (hp - dkh) / sh + 1, ow = (wp - dkw) / sw + 1, positions = oh * ow;
  // Pair rows 64 bytes past a multiple of 4 KB apart: rows a multiple apart share the first cache
  // level's sets, and a block's fourteen or more rows would evict each other.
  // Whole cache lines apart, so that the products' vectors of 16 positions lie within lines.
  const u64 padded_positions = (positions + 7) / 8 * 8, pairs = plan.pairs;
  const u64 line_values = (2 * padded_positions + 31) / 32 * 32;
  const u64 x_stride = line_values + (line_values % 2048 == 0 ? 32 : 0);
  // Every group's pair rows of an image side by side, group after group.
  const u64 rows_total = npu_utils::saturating_mul(groups, pairs);
  if (npu_utils::saturating_mul(rows_total, x_stride) > kMaxPairRows) return false;
  const Int8Members& members = int8_members(level);
  const RowEpilogue<T> row_epilogue = members.template row_epilogue<T>();
  const i32 zx = params.input_zero_point, offset = params.output_offset;
  const bool direct = kh * kw == 1 && sh == 1 && sw == 1 && top == 0 && bottom == 0 && left == 0 && right == 0;
  // At unit strides and channels in pairs, every tap's pair rows are one set of rows shifted: each
  // channel pair's padded plane `pitch` wide, an output row's sums at `pitch` positions (those past
  // ow dropped), so the gather writes each code once rather than once per tap along the window.
  // Neighbouring rows share their padding columns, as a row's zeros past its codes serve the next
  // row's left padding too.
  const u64 pitch = std::max(w + std::max(left, right), ow);
  if (!direct && sh == 1 && sw == 1 && cg % 2 == 0 && positions > 1 && pitch <= kChunk &&
      shifted_codes<T>(plan, input, pads, dh, dw, level, out_for))
    return true;
  if (!plan.column_weights.empty() && sw == 2 && dw == 1 && ow > kNarrowColumns && ow <= kChunk &&
      column_pair_codes<T>(plan, input, pads, sh, dh, oh, ow, level, out_for))
    return true;
  const PlaneGeometry geo{c, h, w, kh, kw, sh, sw, dh, dw, top, left, oh, ow, cg};
  const PlaneVnniMembers* const vnni = plane_vnni_members(level);
  if (vnni && !plan.quad_weights.empty() && c == 1 && groups == 1 && kw == 4 && dw == 1 && positions > 1 &&
      window_row_quad_codes<T>(plan, input, pads, sh, sw, dh, oh, ow, *vnni, level, out_for))
    return true;
  T* const codes = out_for(std::array<u64, 4>{n, co, oh, ow});
  // The pair rows of an image, every element written below before it is read (and the slack
  // interleave_tap_rows writes).
  // A pointwise filter of one group gathers its pair rows chunk by chunk instead (see below).
  const bool chunked = direct && groups == 1 && positions > 1;
  const ScratchRows scratch(chunked ? 0 : rows_total * x_stride + 16);
  const u64 blocks = (cpg + 3) / 4, chunks = (positions + kChunk - 1) / kChunk;
  for (u64 b = 0; b < n; ++b) {
    const T* const x = input.data() + b * c * h * w;
    std::int16_t* const xr = scratch.data();
    if (chunked && vnni && !plan.quad_weights.empty()) {
      pointwise_quad_chunks<T>(plan, members, *vnni, x, positions, codes + b * co * positions);
      continue;
    }
    if (chunked) {
      pointwise_chunks<T>(plan, members, x, positions, codes + b * co * positions);
      continue;
    }
    if (direct) {
      for (u64 g = 0; g < groups; ++g) {
        const T* const xg = x + g * cg * positions;
        for (u64 q = 0; q < pairs; ++q)
          interleave_codes(xg + 2 * q * positions, 2 * q + 1 < cg ? xg + (2 * q + 1) * positions : nullptr, positions, zx,
                           xr + (g * pairs + q) * x_stride);
      }
    } else if (ow > kNarrowColumns ||
               !narrow_pair_rows(x, geo, bottom, right, zx, groups, taps, pairs, x_stride, xr)) {
      // Taps k = (ky, kx, ci), as the filter rows hold them, two by two.
      const PhaseRows phase_rows(x, geo, right, zx, members.widen_row<T>());
      for (u64 g = 0; g < groups; ++g)
        for (u64 q = 0; q < pairs; ++q) {
          interleave_tap_rows(phase_rows.tap_rows(geo, g, 2 * q, taps), phase_rows.tap_rows(geo, g, 2 * q + 1, taps), oh,
                              ow, xr + (g * pairs + q) * x_stride, members.pair_row);
        }
    }
    // The positions past the last up to a whole vector: zeros, products the stores leave out.
    if (padded_positions != positions)
      for (u64 q = 0; q < rows_total; ++q)
        std::memset(xr + q * x_stride + 2 * positions, 0, (x_stride - 2 * positions) * sizeof(std::int16_t));
    T* const o = codes + b * co * positions;
    if (positions == 1) {
      for (u64 g = 0; g < groups; ++g)
        one_position<T>(*plan_p, members, g, xr + g * pairs * x_stride, x_stride, o + g * cpg);
      continue;
    }
    // Tasks of a group's chunk of positions.
    npu_utils::parallel::parallel_for(groups * chunks, mac_grain(kChunk * taps * cpg), [&](std::size_t t0, std::size_t t1) {
      i32 acc[4 * kChunk];  // each row written before it is read
      for (std::size_t t = t0; t < t1; ++t) {
        const u64 g = t / chunks, p0 = (t % chunks) * kChunk, len = std::min(kChunk, positions - p0);
        const u64 run = (len + 7) / 8 * 8;
        const std::int16_t* const xg = xr + g * pairs * x_stride + 2 * p0;
        const i32* const wg = plan_p->weights.data() + g * blocks * pairs * 4;
        for (u64 blk = 0; blk < blocks; ++blk) {
          if (vnni) vnni->strided(xg, pairs, x_stride, run, wg + blk * pairs * 4, acc, kChunk);
          else members.plane_block(xg, pairs, x_stride, run, wg + blk * pairs * 4, acc, kChunk);
          for (u64 j = g * cpg + blk * 4; j < g * cpg + std::min(cpg, blk * 4 + 4); ++j)
            if (!row_epilogue(acc + (j % cpg % 4) * kChunk, len, plan_p->bias[j], plan_p->tables.multipliers[j],
                              plan_p->tables.left_shifts[j], offset, o + j * positions + p0))
              throw npu::Error(npu_utils::kAddOverflow);
        }
      }
    });
  }
  return true;
}

// The view as the plane route reads it; nothing where it is not a row-major array of four axes.
template <class T>
std::optional<PlaneInput<T>> plane_input(const NdView<const T>& v) {
  if (v.ndim() != 4 || !v.is_standard_layout()) return std::nullopt;
  return PlaneInput<T>{v.data(), {v.shape()[0], v.shape()[1], v.shape()[2], v.shape()[3]}};
}

template <class T>
std::optional<NdArray<T>> run_plane(const PlanePlan& plan, const NdView<const T>& view, const std::array<u64, 4>& pads,
                                    u64 sh, u64 sw, u64 dh, u64 dw, npu_utils::CpuLevel level) {
  const std::optional<PlaneInput<T>> input = plane_input(view);
  if (!input) return std::nullopt;
  NdArray<T> out;
  const bool done = plane_codes<T>(plan, *input, pads, sh, sw, dh, dw, level, [&](const std::array<u64, 4>& shape) {
    out = NdArray<T>(NdShape(shape.begin(), shape.end()), T{});
    return out.view().data();
  });
  if (!done) return std::nullopt;
  return out;
}

template <class T>
std::optional<npu_ir_common::Buffer> run_plane_buffer(const PlanePlan& plan, const NdView<const T>& input,
                                                      const std::array<u64, 4>& pads, u64 sh, u64 sw, u64 dh, u64 dw) {
  const std::optional<PlaneInput<T>> in = plane_input(input);
  if (!in) return std::nullopt;
  return run_plane_buffer<T>(plan, *in, pads, sh, sw, dh, dw);
}

template <class T>
std::optional<npu_ir_common::Buffer> run_plane_buffer(const PlanePlan& plan, const PlaneInput<T>& input,
                                                      const std::array<u64, 4>& pads, u64 sh, u64 sw, u64 dh, u64 dw) {
  npu_ir_common::Buffer result;
  const auto into_result = [&](const std::array<u64, 4>& shape) {
    u64 len = 1;
    for (u64 e : shape) len *= e;
    // Left unfilled: plane_codes writes every code of the shape it asks for (every image, channel
    // and position, by the chunks and blocks that cover them) or throws, and asks for none on the
    // paths that return false.
    result = npu_ir_common::Buffer::allocate_unfilled(len);
    return reinterpret_cast<T*>(result.as_bytes_mut().data());
  };
  const bool done = plane_codes<T>(plan, input, pads, sh, sw, dh, dw, npu_utils::cpu_level(), into_result);
  if (!done) return std::nullopt;
  return result;
}

bool pointwise_reads_positions(const PlanePlan& plan, npu_utils::CpuLevel level) {
  return plan.ok && plan.groups == 1 && plan.kh == 1 && plan.kw == 1 && plan.c % 64 == 0 &&
         !plan.quad_weights.empty() && plane_vnni_members(level) != nullptr;
}

template <class T>
std::optional<npu_ir_common::Buffer> run_pointwise_positions(const PlanePlan& plan, const T* x, u64 n, u64 positions) {
  const npu_utils::CpuLevel level = npu_utils::cpu_level();
  if (!pointwise_reads_positions(plan, level) || n == 0 || positions < 2) return std::nullopt;
  const u64 c = plan.c, co = plan.co;
  // Left unfilled: every image's every channel and position is written below.
  npu_ir_common::Buffer result = npu_ir_common::Buffer::allocate_unfilled(
      npu_utils::panic_checked::mul(npu_utils::panic_checked::mul(n, co), positions));
  T* const codes = reinterpret_cast<T*>(result.as_bytes_mut().data());
  for (u64 b = 0; b < n; ++b)
    pointwise_quad_chunks<T>(plan, int8_members(level), *plane_vnni_members(level), x + b * positions * c, positions,
                             codes + b * co * positions, true);
  return result;
}

template <class T>
std::optional<NdArray<T>> quantized_conv2d_plane(const npu_alu::ConvRequantParams& params, const NdView<const T>& input,
                                                 const std::array<u64, 4>& pads, const NdView<const T>& filter,
                                                 const NdView<const i32>& bias, u64 sh, u64 sw, u64 dh, u64 dw,
                                                 u64 groups, npu_utils::CpuLevel level) {
  return run_plane<T>(*make_plan<T>(params, filter, bias, groups, sw == 2 && dw == 1), input, pads, sh, sw, dh, dw,
                      level);
}

#define NPU_CONV_PLANE(T)                                                                                           \
  template std::shared_ptr<const PlanePlan> make_plane_plan<T>(const npu_alu::ConvRequantParams&,                   \
                                                               const NdView<const T>&, const NdView<const i32>&,    \
                                                               u64, bool, u64);                                     \
  template std::optional<NdArray<T>> run_plane<T>(const PlanePlan&, const NdView<const T>&,                         \
                                                  const std::array<u64, 4>&, u64, u64, u64, u64, npu_utils::CpuLevel); \
  template std::optional<npu_ir_common::Buffer> run_plane_buffer<T>(const PlanePlan&, const NdView<const T>&,       \
                                                                    const std::array<u64, 4>&, u64, u64, u64, u64); \
  template std::optional<npu_ir_common::Buffer> run_plane_buffer<T>(const PlanePlan&, const PlaneInput<T>&,         \
                                                                    const std::array<u64, 4>&, u64, u64, u64, u64); \
  template std::optional<npu_ir_common::Buffer> run_pointwise_positions<T>(const PlanePlan&, const T*, u64, u64);   \
  template std::optional<NdArray<T>> quantized_conv2d_plane<T>(                                                     \
      const npu_alu::ConvRequantParams&, const NdView<const T>&, const std::array<u64, 4>&, const NdView<const T>&,  \
      const NdView<const i32>&, u64, u64, u64, u64, u64, npu_utils::CpuLevel);
NPU_CONV_PLANE(std::uint8_t)
NPU_CONV_PLANE(std::int8_t)
#undef NPU_CONV_PLANE

}  // namespace npu_executor_common::kernels::detail

namespace npu_executor_common::kernels {

ConvPlansMade conv_plans_made() {
  using namespace detail;
  return {plane_cache().made(), engine_cache().made(), transpose_cache().made(), depthwise_cache().made()};
}

ConvSharedUses conv_shared_uses() {
  using namespace detail;
  return {plane_cache().locked_finds() + engine_cache().locked_finds() + transpose_cache().locked_finds() +
              depthwise_cache().locked_finds(),
          ScratchRows::pool_uses().load(std::memory_order_relaxed)};
}

}  // namespace npu_executor_common::kernels
