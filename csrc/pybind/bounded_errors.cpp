// Bounded TypeError messages for the bound functions.
//
// A call whose arguments match no overload raises the dependency's standard
// TypeError: the supported signatures, then "Invoked with: " and the repr of
// every argument, which for a sentence of 20 million characters or a list of
// 100,000 tokens is tens of megabytes. Each bound function's dispatcher is
// wrapped: such a message keeps its text up to "Invoked with: " whole and
// the arguments' part as limonp::Bounded quotes any input.
//
// The wrapper goes where the dependency keeps the function's entry point
// (its function record's PyMethodDef, which the function object reads at
// every call); the version of the dependency is pinned.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <string_view>

#include "pybind/bindings.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

namespace {

PyCFunctionWithKeywords original_dispatcher = nullptr;

// Bounds the argument part of the TypeError set now, if it is too long.
void BoundTypeError() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* replacement = nullptr;
  if (value != nullptr) {
    PyObject* text = PyObject_Str(value);
    Py_ssize_t size = 0;
    const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8 != nullptr) {
      const std::string_view message(utf8, static_cast<size_t>(size));
      static constexpr std::string_view kInvoked = "Invoked with: ";
      const size_t at = message.find(kInvoked);
      if (at != std::string_view::npos && message.size() - at - kInvoked.size() > limonp::kMaxQuoted) {
        const size_t from = at + kInvoked.size();
        const std::string bounded = std::string(message.substr(0, from)) + limonp::Bounded(message.substr(from));
        replacement = PyUnicode_DecodeUTF8(bounded.data(), static_cast<Py_ssize_t>(bounded.size()), "replace");
      }
    }
    Py_XDECREF(text);
    PyErr_Clear();
  }
  if (replacement != nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetObject(type, replacement);
    Py_DECREF(type);
    Py_DECREF(replacement);
    return;
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* BoundedDispatcher(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = original_dispatcher(self, args, kwargs);
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) BoundTypeError();
  return result;
}

}  // namespace

void BoundTypeErrors(py::handle cls) {
  // The class's own members (a mapping proxy): its functions.
  for (py::handle member : cls.attr("__dict__").attr("values")()) {
    py::handle function = py::detail::get_function(member);
    if (!function || !PyCFunction_Check(function.ptr())) continue;
    PyObject* self = PyCFunction_GetSelf(function.ptr());
    if (self == nullptr || !PyCapsule_CheckExact(self)) continue;
    auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) continue;
    auto* record = capsule.get_pointer<py::detail::function_record>();
    if (record == nullptr || record->def == nullptr) continue;
    auto dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(record->def->ml_meth));
    if (dispatcher == BoundedDispatcher) continue;
    if (original_dispatcher == nullptr) original_dispatcher = dispatcher;
    if (dispatcher != original_dispatcher) continue;  // not the dependency's
    record->def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(BoundedDispatcher));
  }
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
