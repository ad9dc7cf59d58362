// Out-of-line anchors for the error hierarchy.
#include "npu_utils/error.h"
