#include "pybind/bindings.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

void BindTokenizder(py::module_& m) { BindJieba(m); }

void BindJieba(py::module_& m) { (void)m; }

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
