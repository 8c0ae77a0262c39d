#include <pybind11/stl.h>

#include <memory>

#include "bm25/BM25.hpp"
#include "pybind/bindings.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

namespace {
using Strings = BM25::StringTokens;
using Ints = BM25::IntTokens;
}  // namespace

py::object BindBM25(py::module_& m) { return BindBM25Impl(m); }

// Overloads are tried in registration order: string tokens before integer
// tokens, so an empty list reaches the string form.
py::object BindBM25Impl(py::module_& m) {
  py::class_<BM25, std::shared_ptr<BM25>> cls(m, "BM25");
  cls.def(py::init<double, double>(), py::arg("b") = 0.75, py::arg("k1") = 1.2);
  cls.def("train", py::overload_cast<const Strings&>(&BM25::train));
  cls.def("train", py::overload_cast<const Ints&>(&BM25::train));
  // One overload each, positional only; str arrives as UTF-8, bytes and
  // bytearray byte for byte. A path object is not a string and is refused.
  cls.def("load", &BM25::load);
  cls.def("dump", &BM25::dump);
  cls.def("encode_document", py::overload_cast<const Strings&>(&BM25::encode_document, py::const_));
  cls.def("encode_document", py::overload_cast<const Ints&>(&BM25::encode_document, py::const_));
  cls.def("encode_query", py::overload_cast<const Strings&>(&BM25::encode_query, py::const_));
  cls.def("encode_query", py::overload_cast<const Ints&>(&BM25::encode_query, py::const_));
  return std::move(cls);
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
