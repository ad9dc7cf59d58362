// Legal cases of the host kernels that compute 8-bit codes by rows and tables (the planned run's
// code and pair tables and their linear and float forms, the quantize and dequantize rows, the
// requantize rows, the requantize kernel's routes, the table lookup, the quantized split, the
// depthwise rows' codes, sums, stride-two codes, split and widened rows, code sums and closed rows,
// the pair tables' form searches, LayerNormalization's rows and its route over codes, the direct
// permutation, BatchNormalization over codes), each checked against its plain scalar reference:
// every route's bytes and error text. The fuzz target code_rows draws its cases from its input,
// the table test from seeds; both run each case at the process's vector level (and, where an entry
// takes a level, at every level below it), so that a run under NPU_CPU_LEVEL covers each member.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>

namespace npu_code_rows {

// The draws of one case: the bytes given first (a fuzzer's input), then a generator seeded by
// them (or by a seed). Edge values come up often; `edges_only` takes them every time a draw has
// edges.
class Draw {
 public:
  explicit Draw(std::span<const std::uint8_t> bytes);
  explicit Draw(std::uint64_t seed, bool edges_only = false);

  std::uint64_t bits();
  // Uniform in [0, n); 0 for n 0.
  std::uint64_t below(std::uint64_t n);
  // Uniform in [lo, hi].
  std::int64_t in(std::int64_t lo, std::int64_t hi);
  bool one_in(std::uint64_t n) { return below(n) == 0; }
  // An edge (one time in two, always with edges_only) or else `other`.
  bool edge() { return edges_only_ || one_in(2); }
  template <class T>
  T pick(std::initializer_list<T> choices) {
    return choices.begin()[below(choices.size())];
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::uint64_t state_;
  bool edges_only_ = false;
};

// The families: a selector picks one per case.
enum Family : unsigned {
  kRequantizeRows,  // npu_alu's requantize, offset and multiplier rows
  kQuantizeRow,     // float rows to 8-bit codes
  kDequantizeRow,   // 8- and 16-bit code rows to floats
  kLinearCodes,     // one-root tables' linear forms
  kLinearPairs,     // pair tables' linear forms
  kRequantize,      // the requantize kernel's routes (flip, fixed point, reals' table, clamps, dense)
  kTableLookup,     // the element maps' table lookup
  kCodeTables,      // a planned calculator's code and pair tables against the entry
  kRequantizeLanes, // npu_alu's AVX2 lanes of the quantized multiplication (where the level has them)
  kFloatPairs,      // pair tables' float forms
  kQuantizedSplit,  // float tensors to codes and their split by channel in one pass
  kCodeLookups,     // the code tables' byte, four-byte and pair lookups
  kDepthwiseRows,   // npu_alu's depthwise rows' codes, each table the process runs
  kDepthwiseParts,  // their row sums, stride-two codes, split by column phase, widened rows (narrow or not),
                    // code sums and closed rows, each table
  kFormSearches,    // the pair tables' form searches: the linear form's row bounds, the float form's factor misses
                    // and row bounds
  kGroupSlices,     // a planned run's Slices of a code-table group's members against the plain run and the index walk
  kConvSteps,       // a planned run's 8-bit Conv2d steps (held plans over a few positions, results laid out channels
                    // last, Reshapes left out) against the plain run
  kLayerNormRows,   // LayerNormalization's rows four at a time against the one-row loop, and its route over codes
                    // against the general route
  kPermutes,        // the direct permutation (the plan's walk, the byte split's vector steps) against the tensor's permute
  kBatchNormCodes,  // BatchNormalization of codes (the table of each code and channel, the element route) against the
                    // element route's steps
  kFamilies
};
const char* family_name(unsigned family);

// What the group slices family's runs reached in this process so far: the Slices they ran, and
// those a planned run looked up from their member's table (the rest stepped aside to the entry).
struct GroupSliceReach {
  std::uint64_t runs = 0, slices = 0, looked_up = 0;
};
GroupSliceReach group_slice_reach();

// What the conv steps family's cases reached in this process so far: the graphs drawn, their
// convolutions, the steps planned from a held engine plan over a few positions, the results
// planned channels last (and of those read by a pointwise convolution over channels in 64s as
// they lie), the Reshapes planned left out, the runs that gave results, and the variant graphs
// run (and of those whose changed tensor belongs to a held plan's step).
struct ConvStepReach {
  std::uint64_t graphs = 0, convolutions = 0, products = 0, channels_last = 0, pointwise_channels_last = 0,
                unread_forwards = 0, runs = 0, variants = 0, product_variants = 0;
};
ConvStepReach conv_step_reach();

// What the layer norm rows family's cases reached in this process so far: the row cases, those
// with a remainder past the rows taken four at a time (and more than four rows), those with a NaN
// or infinity in a row; the cases over codes, those whose operands the route over codes takes (one
// parameter value or one per position of the group, the output of the input's kind), those left
// to the general route, and those refused alike by both.
struct LayerNormReach {
  std::uint64_t rows = 0, remainders = 0, specials = 0, codes = 0, taken = 0, left = 0, refused = 0;
};
LayerNormReach layer_norm_reach();

// What the permutes family's cases reached in this process so far: the cases, those the direct
// permutation served, and of those the byte splits its vector steps take (bytes whose last axis of
// 2 to 8 channels moves forward over 16 positions or more).
struct PermuteReach {
  std::uint64_t cases = 0, served = 0, vector_splits = 0;
};
PermuteReach permute_reach();

// What the batch norm codes family's cases reached in this process so far: the cases, those the
// table of each code and channel takes by its rule (at most 4096 channels, sixteen elements per
// channel or more), and those refused alike.
struct BatchNormReach {
  std::uint64_t cases = 0, tables = 0, refused = 0;
};
BatchNormReach batch_norm_reach();

// Checks one case of `family` drawn from `draw`: empty where every route gives the reference's
// bytes and error text, else the finding (the case, the route and what differed).
std::string check(unsigned family, Draw& draw);

// The form searches' AVX2 members (where the process runs them) against their scalar references
// on one case: empty where the bits agree, else the finding. `row` holds 256 entries.
std::string check_linear_row_bounds(std::span<const std::int32_t> row, std::uint8_t flip_full, std::int32_t lo,
                                    std::int32_t hi, int shift, std::int64_t a,
                                    std::int64_t none = std::numeric_limits<std::int64_t>::max());
std::string check_factor_misses(double ratio, std::int32_t from);
// `row` and `part_full` hold 256 entries; c_min and c_max are the bounds the call starts from.
std::string check_float_row_bounds(std::span<const std::int32_t> row, std::span<const double> part_full, double other,
                                   std::int32_t lo, std::int32_t hi, double c_min, double c_max);

}  // namespace npu_code_rows
