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
// Makes the TypeError of a call that matches no overload of a function of
// `cls` quote its arguments in part (a few hundred bytes), the cut marked.
void BoundTypeErrors(pybind11::handle cls);

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
