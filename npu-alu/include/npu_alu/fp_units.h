// Models of the second generation's floating-point units: the divide and square-root units (unit
// objects with ports, evaluated on demand) and the vector engine's exponential and division.
// Every value is an IEEE binary32 bit pattern; subnormal operands read as zero and no result is
// subnormal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace npu_alu::neural_engine_v2 {

// The single-precision divide unit: write `dividend` and `divisor`, call eval(), read `quotient`.
// Its quotient is the correctly rounded one or one unit below; it never produces a NaN.
class VDwFp32DivideBlackBox {
 public:
  explicit VDwFp32DivideBlackBox(std::string name);
  virtual ~VDwFp32DivideBlackBox();
  VDwFp32DivideBlackBox(const VDwFp32DivideBlackBox&) = delete;
  VDwFp32DivideBlackBox& operator=(const VDwFp32DivideBlackBox&) = delete;

  // Recomputes the output port from the input ports.
  void eval();
  const std::string& name() const;

 private:
  struct Root;
  std::unique_ptr<Root> root_;

 public:
  std::uint32_t& dividend;
  std::uint32_t& divisor;
  std::uint32_t& quotient;
};

// The single-precision square-root unit (correctly rounded for positive normal operands).
class VDwFp32SqrtBlackBox {
 public:
  explicit VDwFp32SqrtBlackBox(std::string name);
  virtual ~VDwFp32SqrtBlackBox();
  VDwFp32SqrtBlackBox(const VDwFp32SqrtBlackBox&) = delete;
  VDwFp32SqrtBlackBox& operator=(const VDwFp32SqrtBlackBox&) = delete;

  void eval();
  const std::string& name() const;

 private:
  struct Root;
  std::unique_ptr<Root> root_;

 public:
  std::uint32_t& radicand;
  std::uint32_t& root;
};

// One evaluation of a fresh unit named "dut".
std::uint32_t dw_fp32_divide(std::uint32_t dividend, std::uint32_t divisor);
std::uint32_t dw_fp32_sqrt(std::uint32_t radicand);

// e^x as the vector engine forms it from three power-of-two tables (NaN kept quiet with its
// sign and payload, +inf and overflow 0x7f800000, -inf and underflow 0, zeros and subnormals 1.0).
void ve_fp_exp(const std::uint32_t* x, std::uint32_t* result);
// a / b rounded to nearest even; the only NaN produced is 0x7fc00000.
void ve_fp_div(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* result);

}  // namespace npu_alu::neural_engine_v2
