// The legal geometry of the 8-bit convolution family (Conv2d, DepthwiseConv2d, Conv2dTranspose)
// and the differential check of every route that serves a case against the checked reference,
// shared by the table test (conv_int8_routes_test.cc) and the fuzz target
// (conv_int8_routes_fuzz.cc). Without GoogleTest, so that both can include it; the drawing and the
// check are built once, optimised, in conv_int8_cases.cc (at -O0 in the test program they took
// about half of its time).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../src/kernels/convolution/conv_common.h"
#include "../src/kernels/convolution/conv_engines.h"
#include "npu_alu/convolution.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::conv_cases {

using u64 = std::uint64_t;
using i32 = std::int32_t;

// Where a case's choices come from: `choice` for the geometry and the kinds of values (the fuzz
// target reads these from its bytes, so that a mutation moves one size), `bits` for the codes.
class Source {
 public:
  virtual ~Source() = default;
  virtual u64 choice() = 0;
  virtual u64 bits() = 0;
  // Uniform-ish in [lo, hi].
  u64 in(u64 lo, u64 hi) { return hi <= lo ? lo : lo + choice() % (hi - lo + 1); }
  bool one_in(u64 k) { return choice() % k == 0; }
  template <class V>
  V of(std::initializer_list<V> options) {
    return options.begin()[choice() % options.size()];
  }
};

// A seeded generator (the table test's sweep).
class RandomSource final : public Source {
 public:
  explicit RandomSource(u64 seed) : rng_(seed) {}
  u64 choice() override { return rng_(); }
  u64 bits() override { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

// The fuzz input's bytes for the choices, one each, then a generator seeded by the whole input;
// the codes always from that generator.
class ByteSource final : public Source {
 public:
  explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    for (std::uint8_t b : bytes) state_ = (state_ ^ b) * 0x100000001b3u;
    if (state_ == 0) state_ = 1;
  }
  u64 choice() override { return at_ < bytes_.size() ? bytes_[at_++] : bits() & 0xFF; }
  u64 bits() override {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  u64 state_ = 0xcbf29ce484222325u;
};

enum class Family { Conv, Depthwise, Transpose };

// The shapes that make each plan pick each route (conv2d.cc, conv_plane.cc, conv_engines.cc,
// npu-alu's depthwise plane plan, conv_general.cc's phases).
enum class Aim {
  General,             // anything legal
  Pointwise,           // the plane route's 1 x 1: whole positions, chunks
  OnePosition,         // a [N, C, 1, 1] input: one position, its channels requantized together
  Shifted,             // unit strides over channel pairs: every tap's rows one set shifted
  ColumnPairs,         // a column stride of 2: the taps paired along the columns
  Narrow,              // outputs at most 8 wide: pairs read from the padded planes
  PhaseRows,           // other strides: the phase rows
  ChannelsLast,        // the channels-last engine (byte and word forms, its segments)
  FewPositions,        // a 1 x 1 over at most 64 positions by a kept plan
  Grouped,             // groups, depthwise as groups with channel multipliers
  Checked,             // sums the proof leaves to the checked convolution
  Wide,                // windows of 17 x 3, 117 x 1 and the like
  Depthwise,           // the depthwise row route
  DepthwiseLanes,      // the depthwise lane route (16 channels side by side, narrow planes)
  DepthwiseStrideTwo,  // the depthwise 3 x 3 at stride 2 from one plane
  Transpose,           // the transposed convolution's phases
  TransformedTiles,    // the engine's transformed tiles: 3 x 3 at unit strides over 8 channels and more
  WindowRows,          // the engine's window rows: at most 16 output channels, whole windows a reduction
  WindowRowQuads,      // one input channel, windows four wide: a window row's codes one byte word
  Dilated,             // dilated windows over their phases' planes, or their taps read in place
  kCount,
};
inline const char* aim_name(Aim a) {
  static constexpr const char* kNames[] = {
      "general",    "pointwise",       "one-position",         "shifted",  "column-pairs", "narrow",
      "phase-rows", "channels-last",   "few-positions",        "grouped",  "checked",      "wide",
      "depthwise",  "depthwise-lanes", "depthwise-stride-two", "transpose",    "transformed-tiles",
      "window-rows", "window-row-quads", "dilated"};
  return kNames[static_cast<int>(a)];
}

// One convolution: its sizes, quantization and codes. Conv: input [n, h, w, c], filter [co, kh,
// kw, c / groups]; Depthwise: co == c, groups == c, filter [c, kh, kw]; Transpose: the filter
// [co, kh, kw, c / groups], pads the window cut from the full result (bottom and right may be
// less than ONNX's: its output padding), `extra` rows past it.
struct Case {
  Family family = Family::Conv;
  Aim aim = Aim::General;
  bool is_signed = false;
  bool channels_first = true;  // the layout of the tensors given to the kernel's entry
  bool output_first = true;    // the output's (mostly the input's)
  bool filter_first = false;   // the filter's tensor laid out [C_out, C, KH, KW]
  u64 n = 1, c = 1, h = 1, w = 1, co = 1, kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, groups = 1;
  std::array<u64, 4> pads{};  // top, bottom, left, right
  u64 extra = 0;
  i32 zx = 0, zy = 0;
  std::vector<i32> zw;           // one, or one per output channel
  std::vector<double> w_scales;  // beside zw
  double x_scale = 0.05, y_scale = 0.1;
  std::vector<i32> x, f, bias;  // [n, h, w, c], the filter as above, [co]

  u64 cg() const { return c / groups; }
  u64 taps() const { return kh * kw * cg(); }
  // The output's sizes (a Transpose's window).
  u64 oh() const {
    if (family == Family::Transpose) return (h - 1) * sh + kh - pads[0] - pads[1] + extra;
    return (h + pads[0] + pads[1] - ((kh - 1) * dh + 1)) / sh + 1;
  }
  u64 ow() const {
    if (family == Family::Transpose) return (w - 1) * sw + kw - pads[2] - pads[3];
    return (w + pads[2] + pads[3] - ((kw - 1) * dw + 1)) / sw + 1;
  }
  std::string text() const {
    auto list = [](const auto& v) {
      std::string s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
      return s + "]";
    };
    const char* fam = family == Family::Conv ? "Conv" : family == Family::Depthwise ? "DepthwiseConv" : "ConvTranspose";
    std::string s =
        std::string(fam) + " (" + aim_name(aim) + ") " + (is_signed ? "i8" : "u8") +
        (channels_first ? " NCHW" : " NHWC") + (output_first != channels_first ? " into the other layout" : "") +
        (filter_first ? " filter-first" : "") + " x [" + std::to_string(n) + ", " + std::to_string(c) + ", " +
        std::to_string(h) + ", " + std::to_string(w) + "] -> " + std::to_string(co) + " kernel " + std::to_string(kh) +
        "x" + std::to_string(kw) + " stride " + std::to_string(sh) + "x" + std::to_string(sw) + " dilation " +
        std::to_string(dh) + "x" + std::to_string(dw) + " groups " + std::to_string(groups) + " pads (t, b, l, r) " +
        list(pads) + (extra ? " extra rows " + std::to_string(extra) : "") + " zx " + std::to_string(zx) + " zy " +
        std::to_string(zy) + " zw " + list(zw) + " scales x " + std::to_string(x_scale) + " y " +
        std::to_string(y_scale) + " w " + list(w_scales) + " bias " + list(bias);
    return s;
  }
};

namespace detail {

inline i32 lowest(bool is_signed) { return is_signed ? -128 : 0; }
inline i32 highest(bool is_signed) { return is_signed ? 127 : 255; }

}  // namespace detail

// The quantization and codes of a case whose geometry is set (below).
void fill_case(Case& k, Source& s);

// A legal case aimed at `aim` (General: any), its reference at most about `max_macs` products.
Case draw_case(Source& s, Aim aim, u64 max_macs = 400000);

// A case aimed at a route the source picks.
Case draw_any_case(Source& s, u64 max_macs = 400000);

namespace detail {

// [N, A, B, C] codes row-major into [N, B, C, A] (channels first to last), and back.
template <class T>
std::vector<T> first_to_last(const std::vector<T>& v, u64 n, u64 c, u64 h, u64 w);
template <class T>
std::vector<T> last_to_first(const std::vector<T>& v, u64 n, u64 c, u64 h, u64 w);

// The case's tensors as the kernel's entry takes them, in the case's layout.
struct Tensors {
  npu_ir_common::Tensor input, filter, bias, output;
};
template <class T>
Tensors tensors_of(const Case& k);

inline std::vector<npu_utils::CpuLevel> allowed_levels() {
  std::vector<npu_utils::CpuLevel> levels;
  for (auto l : {npu_utils::CpuLevel::Portable, npu_utils::CpuLevel::Avx2, npu_utils::CpuLevel::Avx512})
    if (npu_utils::cpu_allows(l)) levels.push_back(l);
  return levels;
}
inline std::string at_level(const std::string& route, npu_utils::CpuLevel l) {
  return route + " at " + std::string(npu_utils::cpu_level_name(l));
}

// The input [N, H, W, C] padded with `fill`.
template <class T>
npu_utils::NdArray<T> padded_nhwc(const Case& k, const std::vector<T>& x, T fill);

#define NPU_CONV_CASES_TYPED(T)                                                              \
  extern template std::vector<T> first_to_last<T>(const std::vector<T>&, u64, u64, u64, u64); \
  extern template std::vector<T> last_to_first<T>(const std::vector<T>&, u64, u64, u64, u64); \
  extern template Tensors tensors_of<T>(const Case&);                                         \
  extern template npu_utils::NdArray<T> padded_nhwc<T>(const Case&, const std::vector<T>&, T);
NPU_CONV_CASES_TYPED(std::int8_t)
NPU_CONV_CASES_TYPED(std::uint8_t)
#undef NPU_CONV_CASES_TYPED

}  // namespace detail

// The references one check of a case computed (the case's and its sibling's), kept for checking
// the same case again, at other worker counts: the checked reference is one thread's walk
// whatever the pool, so computing it again would only repeat its codes.
struct KeptReferences {
  struct One {
    bool kept = false;
    std::vector<std::uint8_t> codes;  // the reference's codes, bytes of either code type
    std::string error;
  };
  std::array<One, 2> of;
};

// Every route that serves the case, at every level this process allows where the route takes
// one (the others run at the process's level: NPU_CPU_LEVEL picks theirs), against the checked
// reference, codes and failure texts alike. Empty where all agree, else the first difference.
// With `kept`, the references come from there where it holds them, and are kept there where not.
std::string check_case(const Case& k, KeptReferences* kept = nullptr);

}  // namespace npu_executor_common::conv_cases
