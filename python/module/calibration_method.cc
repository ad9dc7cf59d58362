// CalibrationMethod: a closed enumeration of the ten calibration methods, with integer equality
// and no ordering or hash.
#include <pybind11/pybind11.h>

#include <array>
#include <string_view>

#include "bindings.h"
#include "calibration_method.h"

namespace quorvia_quantizer::py_module {

namespace {
// No signature line: the class is not called (forbid_construction gives inspect its signature).
constexpr const char* kDoc =
    "Calibration method.\n"
    "\n"
    "Attributes:\n"
    "    MIN_MAX_ASYM (CalibrationMethod):\n"
    "        Min-max calibration (Asymmetric).\n"
    "    MIN_MAX_SYM (CalibrationMethod):\n"
    "        Min-max calibration (Symmetric).\n"
    "    ENTROPY_ASYM (CalibrationMethod):\n"
    "        Entropy calibration (Aymmetric).\n"
    "    ENTROPY_SYM (CalibrationMethod):\n"
    "        Entropy calibration (Symmetric).\n"
    "    PERCENTILE_ASYM (CalibrationMethod):\n"
    "        Percentile calibration (Asymmetric).\n"
    "    PERCENTILE_SYM (CalibrationMethod):\n"
    "        Percentile calibration (Symmetric).\n"
    "    MSE_ASYM (CalibrationMethod):\n"
    "        Mean squared error (MSE) calibration (Asymmetric).\n"
    "    MSE_SYM (CalibrationMethod):\n"
    "        Mean squared error (MSE) calibration (Symmetric).\n"
    "    SQNR_ASYM (CalibrationMethod):\n"
    "        Signal-to-quantization-noise ratio (SQNR) calibration\n"
    "        (Asymmetric).\n"
    "    SQNR_SYM (CalibrationMethod):\n"
    "        Signal-to-quantization-noise ratio (SQNR) calibration\n"
    "        (Symmetric).";

// Indexed by CalibrationMethodValue::value, so the order is part of the contract: value 4 prints
// as PERCENTILE_ASYM. The Calibrator casts the same number straight to
// npu_quantizer::CalibrationMethod, so a reordering here would make a name select another method.
constexpr std::array<std::string_view, 10> kMemberNames = {
    "MIN_MAX_ASYM",    "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM",
    "PERCENTILE_SYM", "MSE_ASYM",    "MSE_SYM",      "SQNR_ASYM",   "SQNR_SYM"};

// Returned rather than raised: the interpreter then tries the other operand's comparison and falls
// back to identity, so a member == "x" is False, not an error.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// `other` as a signed machine word, as the interpreter's index protocol gives it (bool included).
std::optional<long long> as_integer(py::handle other) {
  const std::optional<WholeNumber> n = whole_number(other);
  if (!n) {
    // whole_number leaves its error pending; returning a value to the interpreter with it still
    // set would surface as a SystemError.
    PyErr_Clear();
    return std::nullopt;
  }
  // An int beyond a machine word, such as 10**30, cannot equal a value from 0 to 9.
  if (n->overflow != 0) return std::nullopt;
  return n->value;
}

// The comparison's outcome, or nullopt when `other` is neither an integer nor a member.
std::optional<bool> equal_values(const CalibrationMethodValue& self, py::handle other) {
  // Compared as long long, so 256 or -1 never wraps into a member's value; True equals MIN_MAX_SYM
  // (1). Members define __int__ but not __index__, so they fall through to the next check.
  if (auto v = as_integer(other)) return *v == self.value;
  if (py::isinstance<CalibrationMethodValue>(other)) return other.cast<const CalibrationMethodValue&>().value == self.value;
  return std::nullopt;
}
}  // namespace

void register_calibration_method(py::module_& m) {
  append_to_all(m, "CalibrationMethod");
  py::class_<CalibrationMethodValue> cls(m, "CalibrationMethod", kDoc);
  cls.def("__repr__", [](const CalibrationMethodValue& self) {
    return "CalibrationMethod." + std::string(kMemberNames.at(self.value));
  });
  cls.def("__int__", [](const CalibrationMethodValue& self) { return static_cast<int>(self.value); });
  cls.def("__eq__", [](const CalibrationMethodValue& self, py::object other) -> py::object {
    auto eq = equal_values(self, other);
    return eq ? py::bool_(*eq) : not_implemented();
  });
  cls.def("__ne__", [](const CalibrationMethodValue& self, py::object other) -> py::object {
    auto eq = equal_values(self, other);
    // An undecided comparison is passed on as it is, not negated.
    return eq ? py::bool_(!*eq) : not_implemented();
  });
  // Makes hash() raise TypeError: members cannot be dict keys or set elements.
  cls.attr("__hash__") = py::none();
  // Runs after the class is registered, as py::cast needs its type; the cast builds each member
  // without calling the class, so forbid_construction does not affect it.
  for (uint8_t v = 0; v < kMemberNames.size(); ++v) {
    cls.attr(std::string(kMemberNames[v]).c_str()) = py::cast(CalibrationMethodValue{v});
  }
  forbid_construction(cls);
  set_class_doc(cls, kDoc);
}

}  // namespace quorvia_quantizer::py_module
