// The extension's entry point. PYBIND11_MODULE refuses an interpreter of
// another version than the one this file was compiled for, and turns an
// error raised while registering into ImportError.
#include <cstring>
#include <exception>
#include <stdexcept>

#include "pybind/bindings.hpp"

namespace {

// Sets `type` with the message, its bytes that are not UTF-8 escaped
// (\xNN): a message may quote a data-file line or a path.
void SetError(PyObject* type, const char* message) {
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
  if (text == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

PYBIND11_MODULE(dururovezo, m) {
  // The native errors whose messages quote input, as the exceptions they
  // would be anyway; the rest are left to the standard translation.
  pybind11::register_local_exception_translator([](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const pybind11::builtin_exception&) {
      throw;
    } catch (const std::range_error&) {
      throw;
    } catch (const std::overflow_error&) {
      throw;
    } catch (const std::runtime_error& e) {
      SetError(PyExc_RuntimeError, e.what());
    } catch (const std::invalid_argument& e) {
      SetError(PyExc_ValueError, e.what());
    }
  });
  vela::typing::text::pybind::BindBM25(m);
  vela::typing::text::pybind::BindTokenizder(m);
  vela::typing::text::pybind::BoundTypeErrors(m.attr("BM25"));
  vela::typing::text::pybind::BoundTypeErrors(m.attr("Jieba"));
}
