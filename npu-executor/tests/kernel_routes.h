// Legal geometry of the float convolution, matrix product, pooling, pad and resize kernels drawn
// from bytes, and the differential check of every route of each against its plain scalar
// reference, at every vector level this process allows: shared by fuzz/kernel_routes_fuzz.cc and
// tests/kernel_routes_test.cc. A check returns "" when every route agrees, else the case and the
// first difference; npu::Error is a refusal whose text must be the same on every route.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../src/kernels/convolution/conv_f32.h"
#include "npu_alu/bf16.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::testing::routes {

using u64 = std::uint64_t;
using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using npu_utils::CpuLevel;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;

// The geometry's choices read from the front of the bytes, one byte per small choice; past
// their end (and for the data) a generator seeded by all of them. A seed alone gives a random case.
class Draw {
 public:
  explicit Draw(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    for (std::uint8_t b : bytes) state_ = (state_ ^ b) * 0x100000001b3u;
    if (state_ == 0) state_ = 1;
  }
  explicit Draw(u64 seed) : state_(seed * 0x9e3779b97f4a7c15u | 1) {}
  u64 next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  u64 byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : next() & 0xff; }
  // Uniform enough in [0, n), n >= 1.
  u64 below(u64 n) {
    u64 v = byte();
    if (n > 256) v |= byte() << 8 | byte() << 16;
    return v % n;
  }
  u64 in(u64 lo, u64 hi) { return lo + below(hi - lo + 1); }
  bool one_in(u64 n) { return below(n) == 0; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  u64 state_ = 0xcbf29ce484222325u;
};

// An extent from 1: mostly small, sometimes around a vector width or tile (8, 16, 32 lanes; 4, 6,
// 8 pixels), up to `most`.
inline u64 extent(Draw& d, u64 most) {
  static constexpr u64 kAround[] = {5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 31, 32, 33};
  u64 e = d.one_in(4) ? kAround[d.below(std::size(kAround))] : d.in(1, 7);
  return std::min(e, most);
}

// Float data. Plain: magnitudes 2^-6 .. 2^6 and zeros of both signs, so that another order of the
// sums would change the last bits. Wide: also near the largest and the subnormal magnitudes, whose
// sums overflow and underflow. Special: also infinities and NaNs.
enum class Values { Plain, Wide, Special };
inline float awkward_float(Draw& d, Values style) {
  const u64 r = d.next();
  const float sign = (r >> 8 & 1) ? -1.0f : 1.0f;
  switch (r % 16) {
    case 0: return -0.0f;
    case 1: return 0.0f;
    case 2:
      if (style != Values::Plain) return sign * std::ldexp(1.0f + float(r >> 40 & 0xff) / 256, 120 + int(r >> 20 & 7));
      break;
    case 3:
      if (style != Values::Plain) return sign * std::ldexp(1.0f + float(r >> 40 & 0xff) / 256, -140 + int(r >> 20 & 15));
      break;
    case 4:
      if (style == Values::Special)
        return (r >> 9 & 1) ? sign * std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
      break;
    default: break;
  }
  return sign * std::ldexp(1.0f + float(r >> 32 & 0xffffff) / 16777216.0f, int(r >> 16 & 15) - 8);
}
inline std::vector<float> floats(Draw& d, u64 count, Values style) {
  std::vector<float> v(count);
  for (float& x : v) x = awkward_float(d, style);
  return v;
}
inline Values draw_values(Draw& d) {
  const u64 v = d.below(8);
  return v < 5 ? Values::Plain : v < 7 ? Values::Wide : Values::Special;
}
// An 8-bit zero point: often a bound of its type.
inline std::int32_t zero_point(Draw& d, bool is_u8) {
  const std::int32_t lo = is_u8 ? 0 : -128, hi = is_u8 ? 255 : 127;
  switch (d.below(5)) {
    case 0: return lo;
    case 1: return hi;
    case 2: return is_u8 ? 128 : 0;
    default: return lo + static_cast<std::int32_t>(d.below(256));
  }
}
// A scale from 2^-10 to 2^2.
inline double scale(Draw& d) { return std::ldexp(1.0 + static_cast<double>(d.below(256)) / 256, static_cast<int>(d.below(13)) - 10); }

// What a route gave: its bytes, or the text of its npu::Error.
struct Outcome {
  bool refused = false;
  std::string error;
  std::vector<std::uint8_t> bytes;
};
template <class F>
Outcome outcome_of(F&& f) {
  Outcome o;
  try {
    const Buffer b = f();
    const auto s = b.as_bytes();
    o.bytes.assign(s.begin(), s.end());
  } catch (const npu::Error& e) {
    o.refused = true;
    o.error = e.what();
  }
  return o;
}
template <class T>
Buffer buffer_of(const std::vector<T>& v) {
  return Buffer::from_slice(std::span<const T>(v));
}
template <class T>
Outcome outcome_values(const std::vector<T>& v) {
  Outcome o;
  o.bytes.resize(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(o.bytes.data(), v.data(), o.bytes.size());
  return o;
}
template <class T>
Tensor tensor(TensorShape shape, ElementType type, const std::vector<T>& v) {
  return Tensor::create(std::move(shape), std::move(type), buffer_of(v));
}
inline TensorShape sizes(std::vector<u64> s) { return TensorShape::unlabeled_from_sizes(s); }

// A float's bits in hex.
inline std::string hex(std::uint32_t v) {
  char s[9];
  for (int k = 0; k < 8; ++k) s[k] = "0123456789abcdef"[v >> (28 - 4 * k) & 15];
  s[8] = 0;
  return s;
}

// "" when `got` is `want`; with `floats` (f32) or `bf16`, the elements compare bit for bit except
// that any NaN matches any NaN: which operand of a commutative sum or product a compiled loop names first is
// the compiler's choice, and with two NaNs that choice picks the payload.
inline std::string compare(const Outcome& want, const Outcome& got, bool floats, const std::string& route,
                           bool bf16 = false) {
  if (want.refused != got.refused || want.error != got.error) {
    return route + ": " + (want.refused ? "reference refused with \"" + want.error + "\"" : "reference gave a result") +
           ", route " + (got.refused ? "refused with \"" + got.error + "\"" : "gave a result");
  }
  if (want.bytes.size() != got.bytes.size())
    return route + ": " + std::to_string(got.bytes.size()) + " bytes, the reference " + std::to_string(want.bytes.size());
  const std::size_t width = floats ? 4 : bf16 ? 2 : 1;
  for (std::size_t i = 0; i + width <= want.bytes.size(); i += width) {
    if (std::memcmp(&want.bytes[i], &got.bytes[i], width) == 0) continue;
    if (floats || bf16) {
      float a = 0, b = 0;
      if (bf16) {
        // The bf16 bits are the top half of an f32's.
        std::uint8_t wa[4] = {0, 0, want.bytes[i], want.bytes[i + 1]}, wb[4] = {0, 0, got.bytes[i], got.bytes[i + 1]};
        std::memcpy(&a, wa, 4);
        std::memcpy(&b, wb, 4);
      } else {
        std::memcpy(&a, &want.bytes[i], 4);
        std::memcpy(&b, &got.bytes[i], 4);
      }
      if (std::isnan(a) && std::isnan(b)) continue;
      std::uint32_t ba, bb;
      std::memcpy(&ba, &a, 4);
      std::memcpy(&bb, &b, 4);
      return route + ": element " + std::to_string(i / width) + " of " + std::to_string(want.bytes.size() / width) +
             ": reference " + std::to_string(a) + " (0x" + hex(ba) + "), route " + std::to_string(b) + " (0x" + hex(bb) + ")";
    }
    return route + ": byte " + std::to_string(i) + " of " + std::to_string(want.bytes.size()) + ": reference " +
           std::to_string(want.bytes[i]) + ", route " + std::to_string(got.bytes[i]);
  }
  return "";
}

// The levels this process may run, lowest first.
inline std::vector<CpuLevel> allowed_levels() {
  std::vector<CpuLevel> v;
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    if (npu_utils::cpu_allows(l)) v.push_back(l);
  return v;
}

inline std::string list(std::initializer_list<u64> v) {
  std::string s;
  for (u64 x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}
// The first non-empty text of a run of comparisons.
struct Findings {
  std::string first;
  void add(std::string s) {
    if (first.empty() && !s.empty()) first = std::move(s);
  }
};

// ---- the f32 convolution ----

// An [n, h, w, c] input, zero-padded per side, by a [co, kh, kw, c / groups] filter.
struct ConvCase {
  u64 n, h, w, c, co, kh, kw, sh, sw, dh, dw, groups, top, bottom, left, right;
  Values values = Values::Plain;
  u64 oh() const { return out(h + top + bottom, kh, sh, dh); }
  u64 ow() const { return out(w + left + right, kw, sw, dw); }
  static u64 out(u64 padded, u64 k, u64 s, u64 d) {
    const u64 span = (k - 1) * d + 1;
    return padded < span ? 0 : (padded - span) / s + 1;
  }
  std::string text() const {
    return "conv n,h,w,c " + list({n, h, w, c}) + " co " + std::to_string(co) + " k " + list({kh, kw}) + " s " +
           list({sh, sw}) + " d " + list({dh, dw}) + " g " + std::to_string(groups) + " pads t,b,l,r " +
           list({top, bottom, left, right}) + " values " + std::to_string(static_cast<int>(values));
  }
};

// Pads up to past the window (ONNX sets no bound), strides and dilations 1 to 4, channels around
// the blocks of every member; the output has at least one pixel, and the work stays small.
inline ConvCase draw_conv(Draw& d) {
  ConvCase k{};
  k.groups = d.one_in(3) ? d.in(2, 4) : 1;
  const u64 cg = extent(d, k.groups > 1 ? 6 : 40), per = extent(d, k.groups > 1 ? 9 : 40);
  k.c = cg * k.groups, k.co = per * k.groups;
  k.kh = d.in(1, 5), k.kw = d.in(1, 5);
  k.sh = d.in(1, 4), k.sw = d.in(1, 4);
  k.dh = d.one_in(3) ? d.in(2, 4) : 1, k.dw = d.one_in(3) ? d.in(2, 4) : 1;
  // Now and then more filter blocks than stay in a core's cache: the engine then walks them in runs.
  const bool wide = k.groups == 1 && d.one_in(12);
  if (wide) k.c = d.in(48, 80), k.co = d.in(100, 140), k.kh = k.kw = 3, k.dh = k.dw = 1;
  k.h = extent(d, 20), k.w = extent(d, 20);
  const u64 span_h = (k.kh - 1) * k.dh + 1, span_w = (k.kw - 1) * k.dw + 1;
  const auto pad = [&](u64 span) { return d.one_in(2) ? 0 : d.in(0, span + 2); };
  k.top = pad(span_h), k.bottom = pad(span_h), k.left = pad(span_w), k.right = pad(span_w);
  if (k.h + k.top + k.bottom < span_h) k.bottom += span_h - (k.h + k.top + k.bottom);
  if (k.w + k.left + k.right < span_w) k.right += span_w - (k.w + k.left + k.right);
  k.n = d.one_in(4) ? 2 : 1;
  k.values = draw_values(d);
  // At most some 300 thousand taps in all (a million for the wide ones): the plain loop runs them too.
  const u64 most = wide ? 1000000 : 300000;
  while (k.n * k.oh() * k.ow() * k.co * k.kh * k.kw * (k.c / k.groups) > most) {
    if (k.n > 1) k.n = 1;
    else if (k.h > 1 && k.h >= k.w) k.h = std::max<u64>(1, k.h / 2), k.top /= 2, k.bottom = std::max(k.bottom / 2, span_h);
    else if (k.w > 1) k.w = std::max<u64>(1, k.w / 2), k.left /= 2, k.right = std::max(k.right / 2, span_w);
    else break;
  }
  return k;
}

// The loop as the operator defines it: acc = bias, then for each filter row, filter column and
// input channel of the group, acc = acc + filter × input, the product rounded before the sum; a
// padded tap adds filter × +0.0. [n, oh, ow, co] order.
inline std::vector<float> plain_conv(const ConvCase& k, const std::vector<float>& x, const std::vector<float>& f,
                                     const std::vector<float>& b) {
  const u64 oh = k.oh(), ow = k.ow(), cg = k.c / k.groups, per = k.co / k.groups;
  std::vector<float> out;
  out.reserve(k.n * oh * ow * k.co);
  for (u64 n = 0; n < k.n; ++n)
    for (u64 y = 0; y < oh; ++y)
      for (u64 q = 0; q < ow; ++q)
        for (u64 o = 0; o < k.co; ++o) {
          float acc = b[o];
          for (u64 i = 0; i < k.kh; ++i)
            for (u64 j = 0; j < k.kw; ++j) {
              const std::int64_t yy = std::int64_t(y * k.sh + i * k.dh) - std::int64_t(k.top);
              const std::int64_t xx = std::int64_t(q * k.sw + j * k.dw) - std::int64_t(k.left);
              const bool inside = yy >= 0 && xx >= 0 && yy < std::int64_t(k.h) && xx < std::int64_t(k.w);
              for (u64 ci = 0; ci < cg; ++ci) {
                const float v = inside ? x[((n * k.h + u64(yy)) * k.w + u64(xx)) * k.c + o / per * cg + ci] : 0.0f;
                const float product = f[((o * k.kh + i) * k.kw + j) * cg + ci] * v;
                acc = acc + product;
              }
            }
          out.push_back(acc);
        }
  return out;
}

// [n, a, b, c] row-major as [n, c, a, b].
template <class T>
std::vector<T> channels_first(const std::vector<T>& v, u64 n, u64 a, u64 b, u64 c) {
  std::vector<T> r(v.size());
  for (u64 i = 0; i < n; ++i)
    for (u64 y = 0; y < a; ++y)
      for (u64 x = 0; x < b; ++x)
        for (u64 ch = 0; ch < c; ++ch) r[((i * c + ch) * a + y) * b + x] = v[((i * a + y) * b + x) * c + ch];
  return r;
}

// The engine at every level on the padded input; the direct entry (padding implicit) at every
// level; Conv2d's tensor entry with the output channels last (the direct route) and first (the
// padded copy); Conv in the ONNX layout (its grouped route).
inline std::string check_conv(const ConvCase& k, Draw& data) {
  namespace kd = npu_executor_common::kernels::detail;
  const u64 cg = k.c / k.groups;
  const std::vector<float> x = floats(data, k.n * k.h * k.w * k.c, k.values);
  const std::vector<float> f = floats(data, k.co * k.kh * k.kw * cg, k.values);
  const std::vector<float> b = floats(data, k.co, k.values == Values::Special ? Values::Special : Values::Plain);
  const u64 hp = k.h + k.top + k.bottom, wp = k.w + k.left + k.right, oh = k.oh(), ow = k.ow();
  const Outcome want = outcome_values(plain_conv(k, x, f, b));
  NdArray<float> padded(NdShape{k.n, hp, wp, k.c}, 0.0f);
  for (u64 n = 0; n < k.n; ++n)
    for (u64 y = 0; y < k.h; ++y)
      for (u64 q = 0; q < k.w; ++q)
        std::copy_n(&x[((n * k.h + y) * k.w + q) * k.c], k.c,
                    padded.view().data() + ((n * hp + y + k.top) * wp + q + k.left) * k.c);
  const NdView<const float> xv(x.data(), NdShape{k.n, k.h, k.w, k.c});
  const NdView<const float> fv(f.data(), NdShape{k.co, k.kh, k.kw, cg}), bv(b.data(), NdShape{k.co});
  Findings r;
  for (CpuLevel level : allowed_levels()) {
    const std::string at = " at " + std::string(npu_utils::cpu_level_name(level));
    r.add(compare(want, outcome_of([&] {
                    const NdArray<float> o = kd::conv2d_f32_at(level, std::as_const(padded).view(), fv, bv, k.sh, k.sw,
                                                               k.dh, k.dw, k.groups);
                    return buffer_of(std::as_const(o).view().to_vec());
                  }),
                  true, "engine" + at));
    if (k.groups == 1)
      r.add(compare(want, outcome_of([&] {
                      auto o = kd::conv2d_f32_direct_at(level, xv, k.top, k.bottom, k.left, k.right, fv, bv, k.sh, k.sw,
                                                        k.dh, k.dw);
                      if (!o) throw npu::Panic("the direct entry stepped aside for a dense input");
                      return *std::move(o);
                    }),
                    true, "direct entry" + at));
  }
  const npu_ir_common::Padding pads{k.top, k.left, k.bottom, k.right};
  const Tensor fin = tensor(TensorShape::from_four_sizes(k.co, k.kh, k.kw, cg), ElementType::float32(), f);
  const Tensor bin = tensor(TensorShape(npu_ir_common::LabeledShape::from_single_dim(k.co)), ElementType::float32(), b);
  if (k.groups == 1) {
    const Tensor in = tensor(TensorShape::from_four_sizes(k.n, k.h, k.w, k.c), ElementType::float32(), x);
    const Tensor out_last = Tensor::create(TensorShape::from_four_sizes(k.n, oh, ow, k.co), ElementType::float32(), Buffer());
    r.add(compare(want, outcome_of([&] {
                    return kernels::calculate_conv2d_float<float>(in, fin, bin, out_last, pads, k.sh, k.sw, k.dh, k.dw, 1);
                  }),
                  true, "Conv2d, channels last"));
    const Tensor out_first = Tensor::create(TensorShape(npu_ir_common::LabeledShape::from_four_sizes_nchw(k.n, k.co, oh, ow)),
                                            ElementType::float32(), Buffer());
    const Outcome want_first = outcome_values(channels_first(plain_conv(k, x, f, b), k.n, oh, ow, k.co));
    r.add(compare(want_first, outcome_of([&] {
                    return kernels::calculate_conv2d_float<float>(in, fin, bin, out_first, pads, k.sh, k.sw, k.dh, k.dw, 1);
                  }),
                  true, "Conv2d, channels first"));
  }
  {
    // ONNX's layout: [n, c, h, w] by [co, c / groups, kh, kw].
    std::vector<float> fo(f.size());
    for (u64 o = 0; o < k.co; ++o)
      for (u64 i = 0; i < k.kh; ++i)
        for (u64 j = 0; j < k.kw; ++j)
          for (u64 ci = 0; ci < cg; ++ci) fo[((o * cg + ci) * k.kh + i) * k.kw + j] = f[((o * k.kh + i) * k.kw + j) * cg + ci];
    const Tensor in = tensor(sizes({k.n, k.c, k.h, k.w}), ElementType::float32(), channels_first(x, k.n, k.h, k.w, k.c));
    const Tensor fi = tensor(sizes({k.co, cg, k.kh, k.kw}), ElementType::float32(), fo);
    const Tensor bi = tensor(sizes({k.co}), ElementType::float32(), b);
    const Tensor out = Tensor::create(sizes({k.n, k.co, oh, ow}), ElementType::float32(), Buffer());
    const npu_ir_common::GeneralPadding gp[2] = {{k.top, k.bottom}, {k.left, k.right}};
    const u64 st[2] = {k.sh, k.sw}, dl[2] = {k.dh, k.dw};
    const Outcome want_first = outcome_values(channels_first(plain_conv(k, x, f, b), k.n, oh, ow, k.co));
    r.add(compare(want_first, outcome_of([&] {
                    return kernels::calculate_conv_float<float>(in, fi, bi, out, gp, st, dl, k.groups);
                  }),
                  true, "Conv (ONNX layout)"));
  }
  return r.first.empty() ? "" : k.text() + ": " + r.first;
}

// ---- matrix products ----

// [batch..., m, k] x [batch..., k, n], the batch axes broadcast (each side may lack them or hold
// 1); in 8 bits lhs [b?, m, k] by a shared [k, n].
struct MatMulCase {
  std::vector<u64> lhs, rhs;
  Values values = Values::Plain;
  int bits = 32;  // 32: f32; 8: u8 and i8 both
  std::int32_t za = 0, zw = 0, zo = 0;
  bool u8 = true;
  double sa = 1, sw = 1, so = 1;
  std::string text() const {
    std::string s = "matmul lhs [";
    for (u64 v : lhs) s += std::to_string(v) + " ";
    s += "] rhs [";
    for (u64 v : rhs) s += std::to_string(v) + " ";
    s += "] bits " + std::to_string(bits) + " values " + std::to_string(static_cast<int>(values));
    if (bits == 8)
      s += std::string(u8 ? " u8" : " i8") + " zero points " + std::to_string(za) + "," + std::to_string(zw) + "," +
           std::to_string(zo) + " scales " + std::to_string(sa) + "," + std::to_string(sw) + "," + std::to_string(so);
    return s;
  }
};

inline MatMulCase draw_matmul(Draw& d) {
  MatMulCase c;
  const u64 m = extent(d, 70), k = d.one_in(8) ? d.in(40, 80) : extent(d, 40), n = extent(d, 70);
  c.bits = d.one_in(3) ? 8 : 32;
  if (c.bits == 8) {
    c.u8 = d.one_in(2);
    c.za = zero_point(d, c.u8), c.zw = zero_point(d, c.u8), c.zo = zero_point(d, c.u8);
    c.sa = scale(d), c.sw = scale(d), c.so = scale(d);
    c.lhs = {m, k};
    if (d.one_in(3)) c.lhs.insert(c.lhs.begin(), d.in(1, 3));
    c.rhs = {k, n};
    return c;
  }
  c.values = draw_values(d);
  c.lhs = {m, k}, c.rhs = {k, n};
  const u64 batch_axes = d.below(3);
  bool rhs_batched = false;
  for (u64 a = 0; a < batch_axes; ++a) {
    const u64 e = d.in(1, 3);
    const u64 how = d.below(4);  // both, lhs 1, rhs 1, rhs lacks the (leading) axis
    c.lhs.insert(c.lhs.end() - 2, how == 1 ? 1 : e);
    if (how == 3 && !rhs_batched) continue;
    c.rhs.insert(c.rhs.end() - 2, how == 2 ? 1 : e);
    rhs_batched = true;
  }
  return c;
}

inline u64 volume(const std::vector<u64>& s) {
  u64 v = 1;
  for (u64 e : s) v *= e;
  return v;
}

// The product of broadcast batches from +0.0 in k order, a rounded product and a rounded sum per
// term (the convolution's order with a zero bias).
inline std::vector<float> plain_matmul(const MatMulCase& c, const std::vector<float>& a, const std::vector<float>& w) {
  const std::size_t r = std::max(c.lhs.size(), c.rhs.size());
  std::vector<u64> la(r, 1), ra(r, 1), batch(r - 2, 1);
  std::copy(c.lhs.begin(), c.lhs.end(), la.end() - c.lhs.size());
  std::copy(c.rhs.begin(), c.rhs.end(), ra.end() - c.rhs.size());
  for (std::size_t i = 0; i + 2 < r; ++i) batch[i] = std::max(la[i], ra[i]);
  const u64 m = la[r - 2], k = la[r - 1], n = ra[r - 1];
  std::vector<float> out;
  std::vector<u64> idx(r - 2, 0);
  for (u64 t = 0; t < volume(batch); ++t) {
    u64 rest = t, ao = 0, wo = 0, as = 1, ws = 1;
    for (std::size_t i = r - 2; i-- > 0;) {
      idx[i] = rest % batch[i], rest /= batch[i];
      ao += (la[i] == 1 ? 0 : idx[i]) * as, as *= la[i];
      wo += (ra[i] == 1 ? 0 : idx[i]) * ws, ws *= ra[i];
    }
    for (u64 i = 0; i < m; ++i)
      for (u64 q = 0; q < n; ++q) {
        float s = 0.0f;
        for (u64 j = 0; j < k; ++j) {
          const float product = a[(ao * m + i) * k + j] * w[(wo * k + j) * n + q];
          s = s + product;
        }
        out.push_back(s);
      }
  }
  return out;
}

template <class T>
std::string check_matmul_quantized(const MatMulCase& c, Draw& data) {
  const u64 m = c.lhs[c.lhs.size() - 2], k = c.rhs[0], n = c.rhs[1], batch = volume(c.lhs) / (m * k);
  std::vector<T> a(volume(c.lhs)), w(k * n);
  for (T& v : a) v = static_cast<T>(data.next());
  for (T& v : w) v = static_cast<T>(data.next());
  const auto type = [&](std::int32_t zp, double s) {
    return std::is_same_v<T, std::uint8_t> ? ElementType::new_uint8(zp, s) : ElementType::new_int8(zp, s);
  };
  // Σ (a - za)(w - zw) requantized from sa · sw to the output.
  const auto [mult, shift] = npu_alu::quantize_multiplier(c.sa * c.sw / c.so);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  std::vector<T> want;
  for (u64 b = 0; b < batch; ++b)
    for (u64 i = 0; i < m; ++i)
      for (u64 q = 0; q < n; ++q) {
        std::int32_t acc = 0;
        for (u64 j = 0; j < k; ++j) acc += (std::int32_t(a[(b * m + i) * k + j]) - c.za) * (std::int32_t(w[j * n + q]) - c.zw);
        want.push_back(static_cast<T>(std::clamp(npu_alu::multiply_by_quantized_multiplier(acc, mult, shift) + c.zo, lo, hi)));
      }
  std::vector<u64> os = c.lhs;
  os.back() = n;
  const Tensor out = Tensor::create(sizes(os), type(c.zo, c.so), Buffer());
  const std::string s = compare(outcome_values(want), outcome_of([&] {
                                  return kernels::calculate_matmul_as_conv<T>(tensor(sizes(c.lhs), type(c.za, c.sa), a),
                                                                              tensor(sizes(c.rhs), type(c.zw, c.sw), w), out);
                                }),
                                false, "quantized product as a convolution");
  return s.empty() ? "" : c.text() + ": " + s;
}

// f32: the engine's product on each batch, the batched contraction, the product as a convolution
// (a 2-axis or batched lhs by a shared rhs); 8 bits: the convolution way in both types.
inline std::string check_matmul(const MatMulCase& c, Draw& data) {
  if (c.bits == 8) return c.u8 ? check_matmul_quantized<std::uint8_t>(c, data) : check_matmul_quantized<std::int8_t>(c, data);
  const std::vector<float> a = floats(data, volume(c.lhs), c.values), w = floats(data, volume(c.rhs), c.values);
  const Outcome want = outcome_values(plain_matmul(c, a, w));
  const u64 m = c.lhs[c.lhs.size() - 2], k = c.lhs.back(), n = c.rhs.back();
  Findings r;
  if (c.lhs.size() == 2 && c.rhs.size() == 2) {
    std::vector<float> got(m * n, -1.0f);
    npu_executor_common::kernels::detail::matmul_f32(m, n, k, a.data(), w.data(), got.data());
    r.add(compare(want, outcome_values(got), true, "the engine's product"));
  }
  const Tensor ta = tensor(sizes(c.lhs), ElementType::float32(), a), tw = tensor(sizes(c.rhs), ElementType::float32(), w);
  r.add(compare(want, outcome_of([&] { return kernels::calculate_matmul_einsum<float>(ta, tw); }), true,
                "batched contraction"));
  if (c.rhs.size() == 2 && c.lhs.size() <= 3) {
    std::vector<u64> os = c.lhs;
    os.back() = n;
    const Tensor out = Tensor::create(sizes(os), ElementType::float32(), Buffer());
    r.add(compare(want, outcome_of([&] { return kernels::calculate_matmul_as_conv<float>(ta, tw, out); }), true,
                  "product as a convolution"));
  }
  return r.first.empty() ? "" : c.text() + ": " + r.first;
}

// ---- pooling ----

enum class PoolKind { MaxFloat, MaxCodes, AverageFloat, AverageCodes };

// An [n, h, w, c] input padded per side (ceil_mode: the last window's missing rows and columns
// as more padding at the bottom and right), windows kh x kw with steps and (max, 8-bit average)
// dilations; global: the window the whole unpadded input.
struct PoolCase {
  PoolKind kind = PoolKind::MaxFloat;
  u64 n, h, w, c, kh, kw, sh, sw, dh = 1, dw = 1, top = 0, bottom = 0, left = 0, right = 0, oh = 0, ow = 0;
  bool u8 = true;
  std::int32_t zx = 0, zo = 0;
  double sx = 1, so = 1;
  int pad_value = 0;  // max over reals: 0 -inf, 1 the lowest f64, 2 zero
  Values values = Values::Plain;
  std::string text() const {
    return "pool kind " + std::to_string(static_cast<int>(kind)) + " n,h,w,c " + list({n, h, w, c}) + " k " + list({kh, kw}) +
           " s " + list({sh, sw}) + " d " + list({dh, dw}) + " pads t,b,l,r " + list({top, bottom, left, right}) +
           " out " + list({oh, ow}) + (kind == PoolKind::MaxCodes || kind == PoolKind::AverageCodes
                                           ? std::string(u8 ? " u8" : " i8") + " zero points " + std::to_string(zx) + "," +
                                                 std::to_string(zo) + " scales " + std::to_string(sx) + "," + std::to_string(so)
                                           : " pad value " + std::to_string(pad_value) + " values " +
                                                 std::to_string(static_cast<int>(values)));
  }
};

inline PoolCase draw_pool(Draw& d) {
  PoolCase p{};
  p.kind = static_cast<PoolKind>(d.below(4));
  p.n = d.one_in(4) ? 2 : 1;
  p.h = extent(d, 20), p.w = extent(d, 20), p.c = extent(d, 40);
  const bool dilated = p.kind != PoolKind::AverageFloat;
  p.u8 = d.one_in(2);
  p.zx = zero_point(d, p.u8), p.zo = zero_point(d, p.u8), p.sx = scale(d), p.so = scale(d);
  p.pad_value = static_cast<int>(d.below(3));
  p.values = draw_values(d);
  if (d.one_in(5)) {  // global
    p.kh = p.h, p.kw = p.w, p.sh = p.sw = 1, p.oh = p.ow = 1;
    return p;
  }
  p.kh = d.in(1, std::min<u64>(5, p.h + 2)), p.kw = d.in(1, std::min<u64>(5, p.w + 2));
  p.sh = d.in(1, 4), p.sw = d.in(1, 4);
  if (dilated) p.dh = d.one_in(3) ? d.in(2, 3) : 1, p.dw = d.one_in(3) ? d.in(2, 3) : 1;
  const u64 span_h = (p.kh - 1) * p.dh + 1, span_w = (p.kw - 1) * p.dw + 1;
  const auto pad = [&](u64 span) { return d.one_in(2) ? 0 : d.in(0, span + 1); };
  p.top = pad(span_h), p.bottom = pad(span_h), p.left = pad(span_w), p.right = pad(span_w);
  if (p.h + p.top + p.bottom < span_h) p.bottom += span_h - (p.h + p.top + p.bottom);
  if (p.w + p.left + p.right < span_w) p.right += span_w - (p.w + p.left + p.right);
  const bool ceil = d.one_in(3);
  const auto out = [&](u64 padded, u64 span, u64 s, u64& extra) {
    u64 o = (padded - span) / s + 1;
    if (ceil && (padded - span) % s != 0) ++o, extra += (o - 1) * s + span - padded;
    return o;
  };
  p.oh = out(p.h + p.top + p.bottom, span_h, p.sh, p.bottom);
  p.ow = out(p.w + p.left + p.right, span_w, p.sw, p.right);
  // Now and then one output row or column too many: the window past the padded input is refused.
  if (d.one_in(16)) ++p.oh;
  return p;
}

template <class T>
T plain_max(const std::vector<T>& x, const PoolCase& p, T pad, u64 n, u64 y, u64 q, u64 ch) {
  bool first = true;
  T best = pad;
  for (u64 i = 0; i < p.kh; ++i)
    for (u64 j = 0; j < p.kw; ++j) {
      const std::int64_t yy = std::int64_t(y * p.sh + i * p.dh) - std::int64_t(p.top);
      const std::int64_t xx = std::int64_t(q * p.sw + j * p.dw) - std::int64_t(p.left);
      const bool inside = yy >= 0 && xx >= 0 && yy < std::int64_t(p.h) && xx < std::int64_t(p.w);
      const T e = inside ? x[((n * p.h + u64(yy)) * p.w + u64(xx)) * p.c + ch] : pad;
      if (first) best = e, first = false;
      else if (!(best > e)) best = e;  // the running value gives way unless it is greater
    }
  return best;
}

// Every output position of the case in [n, oh, ow, c] order; "" when the windows fit.
inline std::string pool_window_error(const PoolCase& p) {
  const u64 hp = p.h + p.top + p.bottom, wp = p.w + p.left + p.right;
  const u64 eh = (p.oh - 1) * p.sh + (p.kh - 1) * p.dh + 1, ew = (p.ow - 1) * p.sw + (p.kw - 1) * p.dw + 1;
  return eh > hp || ew > wp ? "a window past the padded input" : "";
}

template <class F>
auto each_output(const PoolCase& p, F f) {
  using R = decltype(f(u64{}, u64{}, u64{}, u64{}));
  std::vector<R> out;
  for (u64 n = 0; n < p.n; ++n)
    for (u64 y = 0; y < p.oh; ++y)
      for (u64 q = 0; q < p.ow; ++q)
        for (u64 ch = 0; ch < p.c; ++ch) out.push_back(f(n, y, q, ch));
  return out;
}

// Both outputs' layouts (channels last: the element walk; first: the planes), the routes' bytes
// against the plain maxima, refusals against each other.
template <class T>
std::string check_max_pool(const PoolCase& p, Draw& data) {
  std::vector<T> x(p.n * p.h * p.w * p.c);
  T pad{};
  if constexpr (std::is_same_v<T, double>) {
    for (T& v : x) v = awkward_float(data, p.values);
    pad = p.pad_value == 0 ? -std::numeric_limits<double>::infinity()
          : p.pad_value == 1 ? std::numeric_limits<double>::lowest()
                             : 0.0;
  } else {
    for (T& v : x) v = static_cast<T>(data.next());
    pad = std::numeric_limits<T>::min();
  }
  const NdView<const T> xv(x.data(), NdShape{p.n, p.h, p.w, p.c});
  const npu_ir_common::Padding pads{p.top, p.left, p.bottom, p.right};
  const bool refused = !pool_window_error(p).empty();
  Outcome want;
  if (!refused)
    want = outcome_values(each_output(p, [&](u64 n, u64 y, u64 q, u64 ch) { return plain_max<T>(x, p, pad, n, y, q, ch); }));
  const ElementType type = std::is_same_v<T, double> ? ElementType::float32()
                           : std::is_same_v<T, std::uint8_t> ? ElementType::new_uint8(p.zx, p.sx)
                                                             : ElementType::new_int8(p.zx, p.sx);
  // The same input lying channels first ([n, c, h, w] in memory), as the row route reads it.
  const std::vector<T> xf = channels_first(x, p.n, p.h, p.w, p.c);
  const auto sd = [](u64 v) { return static_cast<std::int64_t>(v); };
  const NdView<const T> xfv(xf.data(), NdShape{p.n, p.h, p.w, p.c},
                            {sd(p.c * p.h * p.w), sd(p.w), 1, sd(p.h * p.w)});
  const auto run = [&](const NdView<const T>& in, TensorShape os) {
    return outcome_of([&] {
      const NdArray<T> r = kernels::calculate_max_pool2d<T>(in, Tensor::create(std::move(os), type, Buffer()), pads,
                                                            {p.sh, p.sw}, {p.dh, p.dw}, pad, p.kh, p.kw);
      return buffer_of(std::as_const(r).view().to_vec());
    });
  };
  const TensorShape os_last = TensorShape::from_four_sizes(p.n, p.oh, p.ow, p.c);
  const TensorShape os_first(npu_ir_common::LabeledShape::from_four_sizes_nchw(p.n, p.c, p.oh, p.ow));
  const Outcome last = run(xv, os_last), first = run(xv, os_first);
  const Outcome rows_last = run(xfv, os_last), rows_first = run(xfv, os_first);
  Findings r;
  if (refused) {
    if (!last.refused) r.add("channels last: a window past the padded input gave " + std::to_string(last.bytes.size()) + " bytes");
    r.add(compare(last, first, false, "channels first against channels last"));
    r.add(compare(last, rows_last, false, "input channels first, against channels last"));
    r.add(compare(last, rows_first, false, "input and output channels first, against channels last"));
  } else {
    Outcome want_first = want;
    if (!want.refused) {
      std::vector<T> v(want.bytes.size() / sizeof(T));
      std::memcpy(v.data(), want.bytes.data(), want.bytes.size());
      want_first = outcome_values(channels_first(v, p.n, p.oh, p.ow, p.c));
    }
    // Doubles: bit for bit (the maximum picks an element, NaN included).
    r.add(compare(want, last, false, "channels last"));
    r.add(compare(want_first, first, false, "channels first"));
    r.add(compare(want, rows_last, false, "input channels first, output last"));
    r.add(compare(want_first, rows_first, false, "input and output channels first"));
  }
  return r.first.empty() ? "" : p.text() + ": " + r.first;
}

// The window mean over the padded input (zeros count), summed as the kernel documents: the whole
// window as one run where its elements lie together, else row by row (a row as one run where its
// elements lie together, else in order), a run as eight partial sums folded pairwise, then its
// tail; divided in double by kh · kw.
inline float plain_average(const std::vector<float>& padded, const PoolCase& p, u64 hp, u64 wp, u64 n, u64 y, u64 q, u64 ch) {
  const auto run_sum = [](const float* at, u64 count) {
    float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const u64 whole = count / 8 * 8;
    for (u64 i = 0; i < whole; i += 8)
      for (u64 k = 0; k < 8; ++k) part[k] = part[k] + at[i + k];
    float s = 0.0f;
    for (u64 k = 0; k < 4; ++k) s = s + (part[k] + part[k + 4]);
    for (u64 i = whole; i < count; ++i) s = s + at[i];
    return s;
  };
  const std::int64_t row = static_cast<std::int64_t>(wp * p.c), col = static_cast<std::int64_t>(p.c);
  const float* origin = padded.data() + ((n * hp + y * p.sh) * wp + q * p.sw) * p.c + ch;
  float sum = 0.0f;
  if (npu_utils::nd_is_standard_layout({p.kh, p.kw}, {row, col})) {
    sum = run_sum(origin, p.kh * p.kw);
  } else {
    for (u64 i = 0; i < p.kh; ++i) {
      const float* r = origin + i * wp * p.c;
      float s = 0.0f;
      if (npu_utils::nd_is_standard_layout({p.kw}, {col})) {
        s = run_sum(r, p.kw);
      } else {
        for (u64 j = 0; j < p.kw; ++j) s = s + r[j * p.c];
      }
      sum = sum + s;
    }
  }
  return static_cast<float>(static_cast<double>(sum) / static_cast<double>(p.kh * p.kw));
}

inline std::string check_average_float(const PoolCase& p, Draw& data) {
  const std::vector<float> x = floats(data, p.n * p.h * p.w * p.c, p.values);
  const u64 hp = p.h + p.top + p.bottom, wp = p.w + p.left + p.right;
  std::vector<float> padded(p.n * hp * wp * p.c, 0.0f);
  for (u64 n = 0; n < p.n; ++n)
    for (u64 y = 0; y < p.h; ++y)
      for (u64 q = 0; q < p.w; ++q)
        std::copy_n(&x[((n * p.h + y) * p.w + q) * p.c], p.c, &padded[((n * hp + y + p.top) * wp + q + p.left) * p.c]);
  const bool refused = !pool_window_error(p).empty();
  std::vector<float> want;
  if (!refused) want = each_output(p, [&](u64 n, u64 y, u64 q, u64 ch) { return plain_average(padded, p, hp, wp, n, y, q, ch); });
  const Tensor in = tensor(TensorShape::from_four_sizes(p.n, p.h, p.w, p.c), ElementType::float32(), x);
  const npu_ir_common::Padding pads{p.top, p.left, p.bottom, p.right};
  const auto run = [&](TensorShape os) {
    return outcome_of([&] {
      return kernels::calculate_average_pool2d_float<float>(in, Tensor::create(std::move(os), ElementType::float32(), Buffer()),
                                                            pads, p.sh, p.sw, p.kh, p.kw);
    });
  };
  const Outcome last = run(TensorShape::from_four_sizes(p.n, p.oh, p.ow, p.c));
  const Outcome first = run(TensorShape(npu_ir_common::LabeledShape::from_four_sizes_nchw(p.n, p.c, p.oh, p.ow)));
  Findings r;
  if (refused) {
    if (!last.refused) r.add("channels last: a window past the padded input gave " + std::to_string(last.bytes.size()) + " bytes");
    r.add(compare(last, first, false, "channels first against channels last"));
  } else {
    r.add(compare(outcome_values(want), last, true, "channels last"));
    r.add(compare(outcome_values(channels_first(want, p.n, p.oh, p.ow, p.c)), first, true, "channels first"));
  }
  return r.first.empty() ? "" : p.text() + ": " + r.first;
}

// The 8-bit average as the averaging convolution computes it: Σ (x - zx) · h over the window (a
// padded tap holds the zero point, so it adds nothing), requantized from sx / (count · h) to the
// output.
template <class T>
std::string check_average_codes(const PoolCase& p, Draw& data) {
  std::vector<T> x(p.n * p.h * p.w * p.c);
  for (T& v : x) v = static_cast<T>(data.next());
  const ElementType in_type = std::is_same_v<T, std::uint8_t> ? ElementType::new_uint8(p.zx, p.sx) : ElementType::new_int8(p.zx, p.sx);
  const ElementType out_type = std::is_same_v<T, std::uint8_t> ? ElementType::new_uint8(p.zo, p.so) : ElementType::new_int8(p.zo, p.so);
  const bool refused = !pool_window_error(p).empty();
  Outcome want;
  if (!refused) {
    const kernels::AveragingFilter f = kernels::AveragingFilter::of(p.kh * p.kw);
    const auto [mult, shift] = npu_alu::quantize_multiplier(p.sx * f.scale / p.so);
    const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    want = outcome_values(each_output(p, [&](u64 n, u64 y, u64 q, u64 ch) {
      std::int32_t acc = 0;
      for (u64 i = 0; i < p.kh; ++i)
        for (u64 j = 0; j < p.kw; ++j) {
          const std::int64_t yy = std::int64_t(y * p.sh + i * p.dh) - std::int64_t(p.top);
          const std::int64_t xx = std::int64_t(q * p.sw + j * p.dw) - std::int64_t(p.left);
          if (yy >= 0 && xx >= 0 && yy < std::int64_t(p.h) && xx < std::int64_t(p.w))
            acc += (std::int32_t(x[((n * p.h + u64(yy)) * p.w + u64(xx)) * p.c + ch]) - p.zx) * std::int32_t(f.level);
        }
      return static_cast<T>(std::clamp(npu_alu::multiply_by_quantized_multiplier(acc, mult, shift) + p.zo, lo, hi));
    }));
  }
  const npu_ir_common::Padding pads{p.top, p.left, p.bottom, p.right};
  const auto run = [&](const Tensor& in, TensorShape os) {
    return outcome_of([&] {
      return kernels::calculate_average_pool2d_quantized<T>(in, Tensor::create(std::move(os), out_type, Buffer()), pads, p.sh,
                                                            p.sw, p.dh, p.dw, p.kh, p.kw);
    });
  };
  // Channels last in and out: the uniform plane (global) or the depthwise convolution; first in
  // and out: the planes' window sums.
  const Tensor in_last = tensor(TensorShape::from_four_sizes(p.n, p.h, p.w, p.c), in_type, x);
  const Tensor in_first = tensor(TensorShape(npu_ir_common::LabeledShape::from_four_sizes_nchw(p.n, p.c, p.h, p.w)), in_type,
                                 channels_first(x, p.n, p.h, p.w, p.c));
  const Outcome last = run(in_last, TensorShape::from_four_sizes(p.n, p.oh, p.ow, p.c));
  const Outcome first = run(in_first, TensorShape(npu_ir_common::LabeledShape::from_four_sizes_nchw(p.n, p.c, p.oh, p.ow)));
  Findings r;
  if (refused) {
    if (!last.refused) r.add("channels last: a window past the padded input gave " + std::to_string(last.bytes.size()) + " bytes");
    r.add(compare(last, first, false, "channels first against channels last"));
  } else {
    std::vector<T> v(want.bytes.size());
    std::memcpy(v.data(), want.bytes.data(), v.size());
    r.add(compare(want, last, false, "channels last"));
    r.add(compare(outcome_values(channels_first(v, p.n, p.oh, p.ow, p.c)), first, false, "channels first"));
  }
  return r.first.empty() ? "" : p.text() + ": " + r.first;
}

inline std::string check_pool(const PoolCase& p, Draw& data) {
  switch (p.kind) {
    case PoolKind::MaxFloat: return check_max_pool<double>(p, data);
    case PoolKind::MaxCodes: return p.u8 ? check_max_pool<std::uint8_t>(p, data) : check_max_pool<std::int8_t>(p, data);
    case PoolKind::AverageFloat: return check_average_float(p, data);
    case PoolKind::AverageCodes:
      return p.u8 ? check_average_codes<std::uint8_t>(p, data) : check_average_codes<std::int8_t>(p, data);
  }
  return "";
}

// ---- Pad ----

// A tensor of 1 to 5 axes padded by (before, after) pairs of 0 to 6 (the operator's pads are not
// negative), with the zero point or the type's lowest code; 8-bit labeled (four axes) or not, or
// f32 (which has no direct route).
struct PadCase {
  std::vector<u64> sizes;
  std::vector<std::pair<u64, u64>> pairs;
  int type = 0;  // 0 u8, 1 i8, 2 f32
  bool labeled = false, lowest = false;
  std::int32_t zp = 0;
  std::string text() const {
    std::string s = "pad sizes [";
    for (u64 v : sizes) s += std::to_string(v) + " ";
    s += "] pairs [";
    for (auto [a, b] : pairs) s += std::to_string(a) + ":" + std::to_string(b) + " ";
    return s + "] type " + std::to_string(type) + " labeled " + std::to_string(labeled) + " lowest " +
           std::to_string(lowest) + " zero point " + std::to_string(zp);
  }
};

inline PadCase draw_pad(Draw& d) {
  PadCase c;
  c.type = static_cast<int>(d.below(3));
  c.labeled = d.one_in(3);
  const u64 rank = c.labeled ? 4 : d.in(1, 5);
  for (u64 i = 0; i < rank; ++i) c.sizes.push_back(extent(d, rank > 3 ? 6 : 33));
  for (u64 i = 0; i < rank; ++i) c.pairs.emplace_back(d.one_in(2) ? 0 : d.in(0, 6), d.one_in(2) ? 0 : d.in(0, 6));
  c.lowest = d.one_in(2);
  c.zp = zero_point(d, c.type == 0);
  return c;
}

// The direct route against the tensor's own pad; the fill against the zero point or the lowest
// code, element by element.
inline std::string check_pad(const PadCase& c, Draw& data) {
  const u64 count = volume(c.sizes);
  const ElementType type = c.type == 0 ? ElementType::new_uint8(c.zp, 0.5)
                           : c.type == 1 ? ElementType::new_int8(c.zp, 0.5)
                                         : ElementType::float32();
  const std::size_t width = c.type == 2 ? 4 : 1;
  std::vector<std::uint8_t> bytes(count * width);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(data.next());
  const TensorShape shape = c.labeled ? TensorShape::from_four_sizes(c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]) : sizes(c.sizes);
  const Tensor t = Tensor::create(shape, type, Buffer::from_slice(std::span<const std::uint8_t>(bytes)));
  const Outcome general = outcome_of([&] {
    Tensor u = t;
    u.pad_pairs(c.pairs, c.lowest);
    return u.buffer();
  });
  Findings r;
  const Outcome direct = outcome_of([&] {
    auto b = kernels::padded_row_major(t, c.pairs, c.lowest);
    if (!b) throw npu::Error("(no direct route)");
    return *std::move(b);
  });
  if (c.type == 2) {
    if (!direct.refused) r.add("the direct route took an f32 tensor");
  } else {
    r.add(compare(general, direct, false, "direct route against the tensor's pad"));
  }
  // The plain form: codes copied to their padded places, the rest the fill (8 bits).
  if (!general.refused && c.type != 2) {
    std::vector<u64> ps;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) ps.push_back(c.sizes[i] + c.pairs[i].first + c.pairs[i].second);
    const std::uint8_t fill = c.lowest ? (c.type == 0 ? 0 : 0x80) : static_cast<std::uint8_t>(c.zp);
    std::vector<std::uint8_t> want(volume(ps), fill);
    std::vector<u64> idx(c.sizes.size(), 0);
    for (u64 e = 0; e < count; ++e) {
      u64 rest = e, at = 0;
      for (std::size_t i = c.sizes.size(); i-- > 0;) idx[i] = rest % c.sizes[i], rest /= c.sizes[i];
      for (std::size_t i = 0; i < c.sizes.size(); ++i) at = at * ps[i] + idx[i] + c.pairs[i].first;
      want[at] = bytes[e];
    }
    r.add(compare(outcome_values(want), general, false, "the tensor's pad against the plain form"));
  }
  return r.first.empty() ? "" : c.text() + ": " + r.first;
}

// ---- Resize ----

// A 4-axis tensor ([n, c, h, w] by position; the kernel resizes the last two in linear mode)
// scaled up or down, each output extent floor(input · scale) or the scale the extents' ratio;
// every coordinate mode (TfCropAndResize is refused), the modes (Cubic is refused), every
// rounding of the nearest mode; f32, bf16 or 8-bit in and out with their own types.
struct ResizeCase {
  std::array<u64, 4> in{}, out{};
  std::array<float, 4> scales{};
  std::uint8_t ctm = 0, mode = 0, nearest = 0;
  int type = 0;  // 0 f32, 1 bf16, 2 u8, 3 i8
  std::int32_t zi = 0, zo = 0;
  double si = 1, so = 1;
  Values values = Values::Plain;
  std::string text() const {
    return "resize in " + list({in[0], in[1], in[2], in[3]}) + " out " + list({out[0], out[1], out[2], out[3]}) + " scales " +
           std::to_string(scales[0]) + "," + std::to_string(scales[1]) + "," + std::to_string(scales[2]) + "," +
           std::to_string(scales[3]) + " ctm " + std::to_string(ctm) + " mode " + std::to_string(mode) + " nearest " +
           std::to_string(nearest) + " type " + std::to_string(type) + " zero points " + std::to_string(zi) + "," +
           std::to_string(zo) + " scales " + std::to_string(si) + "," + std::to_string(so);
  }
};

inline ResizeCase draw_resize(Draw& d) {
  static constexpr float kScales[] = {0.25f, 1.0f / 3, 0.5f, 0.6f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 7.0f / 3, 3.0f, 4.0f};
  ResizeCase r;
  r.mode = d.one_in(12) ? 2 : static_cast<std::uint8_t>(d.below(2));
  r.ctm = d.one_in(12) ? 4 : static_cast<std::uint8_t>(d.below(4));
  r.nearest = static_cast<std::uint8_t>(d.below(4));
  r.type = static_cast<int>(d.below(4));
  r.zi = zero_point(d, r.type == 2), r.zo = zero_point(d, r.type == 2), r.si = scale(d), r.so = scale(d);
  r.values = draw_values(d);
  // Now and then long rows (40 to 100 codes, scaled to up to 400: past the vector members' widest
  // rounds), the other axes then small enough that the bound below keeps the row's scale.
  const bool long_rows = d.one_in(6);
  r.in = {d.in(1, 2), long_rows ? d.in(1, 2) : extent(d, 17), long_rows ? d.in(1, 3) : extent(d, 17),
          long_rows ? d.in(40, 100) : extent(d, 17)};
  for (int a = 0; a < 4; ++a) {
    const bool fixed = a < 2 && (r.mode != 0 || !d.one_in(4));
    if (fixed) {
      r.out[a] = r.in[a], r.scales[a] = 1.0f;
    } else if (d.one_in(3)) {  // the extents given, the scale their ratio
      r.out[a] = d.in(1, std::min<u64>(40, 3 * r.in[a]));
      r.scales[a] = static_cast<float>(r.out[a]) / static_cast<float>(r.in[a]);
    } else {
      r.scales[a] = kScales[d.below(std::size(kScales))];
      r.out[a] = std::max<u64>(1, static_cast<u64>(std::floor(static_cast<double>(r.in[a]) * r.scales[a])));
    }
  }
  // Halve the largest axis (as it stands unscaled) until the case is small: halving one fixed axis
  // alone never ends once it is 1 and the others are large.
  while (r.out[0] * r.out[1] * r.out[2] * r.out[3] > 20000) {
    const auto a = static_cast<std::size_t>(std::max_element(r.out.begin(), r.out.end()) - r.out.begin());
    r.out[a] = std::max<u64>(1, r.out[a] / 2), r.in[a] = r.out[a], r.scales[a] = 1;
  }
  return r;
}

// The row route (twice: the second call reuses what the first kept) against the element walk.
inline std::string check_resize(const ResizeCase& c, Draw& data) {
  const u64 count = c.in[0] * c.in[1] * c.in[2] * c.in[3];
  std::vector<std::uint8_t> bytes;
  ElementType ti = ElementType::float32(), to = ElementType::float32();
  if (c.type == 0) {
    const std::vector<float> v = floats(data, count, c.values);
    bytes.resize(count * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
  } else if (c.type == 1) {
    const std::vector<float> v = floats(data, count, c.values);
    bytes.resize(count * 2);
    for (u64 i = 0; i < count; ++i) {
      const std::uint16_t b = npu_alu::bf16::from_f32(v[i]).bits;
      std::memcpy(&bytes[2 * i], &b, 2);
    }
    ti = to = ElementType::bfloat16();
  } else {
    bytes.resize(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(data.next());
    ti = c.type == 2 ? ElementType::new_uint8(c.zi, c.si) : ElementType::new_int8(c.zi, c.si);
    to = c.type == 2 ? ElementType::new_uint8(c.zo, c.so) : ElementType::new_int8(c.zo, c.so);
  }
  const Tensor in = Tensor::create(sizes({c.in[0], c.in[1], c.in[2], c.in[3]}), ti,
                                   Buffer::from_slice(std::span<const std::uint8_t>(bytes)));
  const Tensor out = Tensor::create(sizes({c.out[0], c.out[1], c.out[2], c.out[3]}), to, Buffer());
  const Outcome want = outcome_of([&] { return kernels::calculate_resize_reference(in, c.scales, out, c.ctm, c.mode, c.nearest); });
  Findings r;
  const bool floats_out = c.type == 0;
  r.add(compare(want, outcome_of([&] { return kernels::calculate_resize(in, c.scales, out, c.ctm, c.mode, c.nearest); }),
                floats_out, "rows", c.type == 1));
  r.add(compare(want, outcome_of([&] { return kernels::calculate_resize(in, c.scales, out, c.ctm, c.mode, c.nearest); }),
                floats_out, "rows, again", c.type == 1));
  return r.first.empty() ? "" : c.text() + ": " + r.first;
}

// ---- one selector over the families ----

enum class Family : unsigned { Conv, MatMul, Pool, Pad, Resize, Count };

// The case drawn for `family` and checked; "" when every route agrees.
inline std::string check_family(Family family, Draw& d) {
  switch (family) {
    case Family::Conv: { const ConvCase k = draw_conv(d); return check_conv(k, d); }
    case Family::MatMul: { const MatMulCase k = draw_matmul(d); return check_matmul(k, d); }
    case Family::Pool: { const PoolCase k = draw_pool(d); return check_pool(k, d); }
    case Family::Pad: { const PadCase k = draw_pad(d); return check_pad(k, d); }
    case Family::Resize: { const ResizeCase k = draw_resize(d); return check_resize(k, d); }
    case Family::Count: break;
  }
  return "";
}

}  // namespace npu_executor_common::testing::routes
