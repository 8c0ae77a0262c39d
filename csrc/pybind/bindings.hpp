// Registration of the Python classes; every py:: type stays in this folder.
#pragma once

#include <pybind11/pybind11.h>

namespace vela {
namespace typing {
namespace text {
namespace pybind {

pybind11::object BindBM25(pybind11::module_& m);
pybind11::object BindBM25Impl(pybind11::module_& m);
void BindTokenizder(pybind11::module_& m);
void BindJieba(pybind11::module_& m);

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
