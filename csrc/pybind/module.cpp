// The extension's entry point. PYBIND11_MODULE refuses an interpreter of
// another version than the one this file was compiled for, and turns an
// error raised while registering into ImportError.
#include "pybind/bindings.hpp"

PYBIND11_MODULE(dururovezo, m) {
  vela::typing::text::pybind::BindBM25(m);
  vela::typing::text::pybind::BindTokenizder(m);
}
