// The named axis orders, each built once on first use and shared read-only.
#pragma once

#include <cstdint>

#include "npu_ir_common/axis.h"

namespace npu_ir_common {

const AxisSet& AXES_NHWC();
const AxisSet& AXES_NCHW();
const AxisSet& AXES_NHCW();
const AxisSet& AXES_CHWN();
const AxisSet& AXES_CNHW();
const AxisSet& AXES_NHWGC();
const AxisSet& AXES_NHGCW();
const AxisSet& AXES_NGCHW();
const AxisSet& AXES_LOWERED_ACTIVATION();
const AxisSet& AXES_N_HO_CO_H_W_C();
const AxisSet& AXES_N_HO_CO_C_W_H();
const AxisSet& AXES_N_HO_CO_W_H_C();
const AxisSet& AXES_N_HO_CO_C_H_W();
const AxisSet& AXES_N_HO_CO_W_C_H();
const AxisSet& AXES_N_CO_HO_C_H_W();
const AxisSet& AXES_N_HO_GO_CO_H_W_C();
const AxisSet& AXES_N_HO_GO_CO_H_C_W();
const AxisSet& AXES_HO_GO_WO_W_H_C();
const AxisSet& AXES_HO_GO_CO_NO_WO_W();
// Number of axes of AXES_NHWC (4).
uint64_t AXES_NHWC_NDIM();

}  // namespace npu_ir_common
