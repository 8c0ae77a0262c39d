#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "bm25/BM25.hpp"
#include "pybind/bindings.hpp"
#include "pybind/lock_handoff.hpp"
#include "pybind/thread_scratch.hpp"
#include "pybind/token_list.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

namespace {

using Ints = BM25::IntTokens;
using Weights = std::vector<BM25::IndexedWeight>;

// The sparse vector as a dict in the weights' (ascending token) order,
// keyed by the caller's own token objects where they are exact str.
//
// Equal weights share one float object: a document's weight depends only
// on the token's count, and most tokens of a document occur once, so most
// of its entries carry the same value. A small table remembers the float
// last made for each of a few weights (by their bits).
py::dict ToDict(const StringTokenList& tokens, const Weights& weights) {
  auto result = py::reinterpret_steal<py::dict>(PyDict_New());
  if (!result) throw py::error_already_set();
  // The table holds its own reference to each float: Python code that a
  // collection runs meanwhile may reach the dict and empty it.
  py::object made_values[16];
  uint64_t made_bits[16] = {};
  for (const auto& w : weights) {
    py::object key = tokens.Key(w.index);
    uint64_t bits;
    std::memcpy(&bits, &w.weight, sizeof bits);
    const size_t slot = static_cast<size_t>((bits * 0x9E3779B97F4A7C15u) >> 60);
    if (!made_values[slot] || made_bits[slot] != bits) {
      PyObject* value = PyFloat_FromDouble(w.weight);
      if (value == nullptr) throw py::error_already_set();
      made_values[slot] = py::reinterpret_steal<py::object>(value);
      made_bits[slot] = bits;
    }
    if (PyDict_SetItem(result.ptr(), key.ptr(), made_values[slot].ptr()) != 0) throw py::error_already_set();
  }
  return result;
}

void TrainStrings(BM25& self, const StringTokenList& tokens) { self.train(tokens.views.data(), tokens.views.size()); }

py::dict EncodeDocument(const BM25& self, const StringTokenList& tokens) {
  ThreadScratch<Weights> weights;
  self.encode_document(tokens.views.data(), tokens.views.size(), *weights);
  return ToDict(tokens, *weights);
}

py::dict EncodeQuery(const BM25& self, const StringTokenList& tokens) {
  ThreadScratch<Weights> weights;
  self.encode_query(tokens.views.data(), tokens.views.size(), *weights);
  return ToDict(tokens, *weights);
}

}  // namespace

py::object BindBM25(py::module_& m) { return BindBM25Impl(m); }

// Overloads are tried in registration order: string tokens before integer
// tokens, so an empty list reaches the string form.
py::object BindBM25Impl(py::module_& m) {
  py::class_<BM25, std::shared_ptr<BM25>> cls(m, "BM25");
  cls.def(py::init<double, double>(), py::arg("b") = 0.75, py::arg("k1") = 1.2);
  cls.def("train", &TrainStrings);
  cls.def("train", py::overload_cast<const Ints&>(&BM25::train));
  // One overload each, positional only; str arrives as UTF-8, bytes and
  // bytearray byte for byte. A path object is not a string and is refused.
  cls.def("load", &BM25::load);
  // The file is written without the interpreter lock; the text is made
  // with it (another thread may train the model meanwhile).
  cls.def("dump", [](const BM25& self, const std::string& path) {
    const std::string text = self.dump_text();
    WithoutLock([&] { BM25::write_model_file(path, text); });
  });
  cls.def("encode_document", &EncodeDocument);
  cls.def("encode_document", py::overload_cast<const Ints&>(&BM25::encode_document, py::const_));
  cls.def("encode_query", &EncodeQuery);
  cls.def("encode_query", py::overload_cast<const Ints&>(&BM25::encode_query, py::const_));
  return std::move(cls);
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
