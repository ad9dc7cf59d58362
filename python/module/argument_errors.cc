// Short TypeErrors for calls whose arguments no binding takes: what was wrong, by argument name,
// in place of pybind11's text, which lists the repr of every argument (a model's runs to megabytes).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.h"

namespace quorvia_quantizer::py_module {

std::string argument_type_text(std::string_view function, std::string_view argument, py::handle value,
                               std::string_view expected) {
  return std::string(function) + "(): argument '" + std::string(argument) + "': '" + Py_TYPE(value.ptr())->tp_name +
         "' object cannot be converted to '" + std::string(expected) + "'";
}

ArgumentRefusal argument_refusal(std::string_view function, std::string_view argument, py::handle value,
                                 std::string_view expected) {
  if (expected == py::detail::make_caster<double>::name.text && !PyFloat_Check(value.ptr())) {
    // The conversion pybind11 tried, again, to tell a number too large from an object of no number.
    PyFloat_AsDouble(value.ptr());
    const bool overflow = PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    // TypeError still, the type every argument refusal of the module's calls has; only its words say
    // what is wrong.
    if (overflow) {
      return {PyExc_TypeError, std::string(function) + "(): argument '" + std::string(argument) + "': '" +
                                       Py_TYPE(value.ptr())->tp_name + "' object is too large to convert to 'float'"};
    }
  }
  return {PyExc_TypeError, argument_type_text(function, argument, value, expected)};
}

namespace {

using Record = py::detail::function_record;

// pybind11's dispatcher of every bound function, which its class keeps protected.
struct Bound : py::cpp_function {
  using py::cpp_function::dispatcher;
};

// Whether pybind11's casters take `value` as an argument of the Python type `descr` (as the
// record's signature writes it); nullopt for a type without an entry here.
template <class T>
std::pair<std::string_view, bool (*)(py::handle)> loader() {
  return {py::detail::make_caster<T>::name.text, [](py::handle value) { return py::detail::make_caster<T>().load(value, true); }};
}
std::optional<bool> loads(std::string_view descr, py::handle value) {
  static const std::pair<std::string_view, bool (*)(py::handle)> kLoaders[] = {
      loader<double>(), loader<bool>(), loader<std::string>(), loader<std::vector<std::string>>()};
  if (descr == "object") return true;
  // Signed and unsigned integers share the name "int".
  if (descr == py::detail::make_caster<long long>::name.text) {
    return py::detail::make_caster<long long>().load(value, true) ||
           py::detail::make_caster<unsigned long long>().load(value, true);
  }
  for (const auto& [name, load] : kLoaders) {
    if (name == descr) return load(value);
  }
  return std::nullopt;
}

// The Python type the record's signature gives argument `name`: "(a: float, b: object = None) -> x".
std::string descr_of(const Record& rec, const std::string& name) {
  const std::string_view sig = rec.signature ? rec.signature : "";
  for (const std::string_view lead : {"(", ", "}) {
    const std::size_t at = sig.find(std::string(lead) + name + ": ");
    if (at == std::string_view::npos) continue;
    std::size_t end = at + lead.size() + name.size() + 2;
    const std::size_t start = end;
    int depth = 0;
    for (; end < sig.size(); ++end) {
      const char c = sig[end];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (depth == 0 && (c == ',' || c == ')' || sig.compare(end, 3, " = ") == 0)) break;
    }
    return std::string(sig.substr(start, end - start));
  }
  return {};
}

// What is wrong with a call that no overload of `rec` took, in Python's words; every argument is
// named, none shown. `type` is the exception's: TypeError but where argument_refusal says otherwise.
std::string failure_text(const Record& rec, PyObject* args, PyObject* kwargs, PyObject*& type) {
  type = PyExc_TypeError;
  std::string function = rec.name;
  if (rec.is_method) function = py::str(rec.scope.attr("__name__")).cast<std::string>() + "." + function;
  const std::string lead = function + "(): ";
  // The parameters' names, for the text that lists them.
  const std::size_t first = rec.is_method ? 1 : 0;
  std::string names;
  for (std::size_t i = first; i < rec.args.size(); ++i) {
    names += (names.empty() ? "" : ", ") + std::string(rec.args[i].name ? rec.args[i].name : "?");
  }
  const std::string otherwise = lead + "the arguments given do not suit it: it takes (" + names + ")";
  // A method of no parameters but self, which pybind11 lists without names, is named all the same.
  const bool self_only = rec.args.empty() && rec.nargs == first;
  // Overloads, *args or **kwargs, or arguments without names: no one parameter to blame.
  if (rec.next != nullptr || rec.has_args || rec.has_kwargs || (rec.args.size() != rec.nargs && !self_only)) {
    return otherwise;
  }
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (positional > rec.nargs_pos) {
    return lead + "takes at most " + std::to_string(rec.nargs_pos - first) + " positional argument" +
           (rec.nargs_pos - first == 1 ? "" : "s") + " (" + std::to_string(positional - first) + " given)";
  }
  std::vector<py::handle> given(rec.nargs);
  for (std::size_t i = 0; i < positional; ++i) given[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) {
      const std::string name = py::str(key).cast<std::string>();
      std::size_t i = first;
      while (i < rec.args.size() && name != rec.args[i].name) ++i;
      if (i >= rec.args.size()) return lead + "got an unexpected keyword argument '" + name + "'";
      if (i < rec.nargs_pos_only) return lead + "argument '" + name + "' is positional-only";
      if (given[i]) return lead + "got multiple values for argument '" + name + "'";
      given[i] = value;
    }
  }
  for (std::size_t i = 0; i < rec.args.size(); ++i) {  // a method's self too, given by keyword or not at all
    if (!given[i] && !rec.args[i].value) return lead + "missing argument '" + std::string(rec.args[i].name) + "'";
  }
  if (first == 1 && given[0] && !py::isinstance(given[0], rec.scope) && !rec.is_constructor) {
    return argument_type_text(function, "self", given[0], py::str(rec.scope.attr("__name__")).cast<std::string>());
  }
  for (std::size_t i = first; i < rec.args.size(); ++i) {
    if (!given[i]) continue;
    if (given[i].is_none() && !rec.args[i].none) return lead + "argument '" + rec.args[i].name + "' may not be None";
    const std::string descr = descr_of(rec, rec.args[i].name);
    if (loads(descr, given[i]) == false) {
      ArgumentRefusal refusal = argument_refusal(function, rec.args[i].name, given[i], descr);
      type = refusal.type;
      return std::move(refusal.text);
    }
  }
  return otherwise;
}

// pybind11's dispatcher, with its text for arguments that no overload takes made short.
PyObject* dispatcher(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = Bound::dispatcher(self, args, kwargs);
  if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
  // Nothing may escape into the interpreter's C code: a failure here leaves its own error set.
  try {
    const auto* rec = static_cast<const Record*>(PyCapsule_GetPointer(self, nullptr));
    py::error_already_set error;  // takes the pending error
    const std::string text = py::str(error.value()).cast<std::string>();
    // Only the dispatcher's own text: a TypeError the function raised stays as it is.
    if (rec == nullptr || text.rfind(std::string(rec->name) + "(): incompatible ", 0) != 0) {
      error.restore();
      return nullptr;
    }
    PyObject* type = nullptr;
    const std::string failure = failure_text(*rec, args, kwargs, type);
    set_error(type, failure);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    set_error_of(PyExc_TypeError, e);
  }
  return nullptr;
}

// Installs `dispatcher` on a function made by pybind11 (a method's through its instancemethod).
void shorten(py::handle callable) {
  PyObject* f = callable.ptr();
  if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
  if (!PyCFunction_Check(f)) return;
  const auto pybind = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Bound::dispatcher));
  // Functions from elsewhere (a base's, the interpreter's) are left alone.
  if (PyCFunction_GET_FUNCTION(f) != pybind || !PyCapsule_CheckExact(PyCFunction_GET_SELF(f))) return;
  auto* rec = static_cast<Record*>(PyCapsule_GetPointer(PyCFunction_GET_SELF(f), nullptr));
  if (rec == nullptr) throw py::error_already_set();
  rec->def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatcher));
}

}  // namespace

void short_argument_errors(py::module_& m) {
  const std::string module_name = py::str(m.attr("__name__"));
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    if (PyType_Check(value.ptr())) {
      // The module's own classes only (the module dict holds no other, but a base could be reached).
      if (!py::hasattr(value, "__module__") || py::str(value.attr("__module__")).cast<std::string>() != module_name) continue;
      // A class's __dict__ is a mappingproxy, not a dict.
      for (py::handle callable : value.attr("__dict__").attr("values")()) shorten(callable);
    } else {
      shorten(value);
    }
  }
}

}  // namespace quorvia_quantizer::py_module
