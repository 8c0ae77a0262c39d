#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pybind/bindings.hpp"
#include "tokenizer/jieba/Jieba.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

namespace {

using Facade = jieba::Jieba;

// Rune offsets are 32-bit: a longer sentence cannot be cut faithfully.
void CheckLength(const std::string& sentence) {
  if (sentence.size() > UINT32_MAX) {
    throw py::value_error("sentence too long: " + std::to_string(sentence.size()) +
                          " bytes; at most 4294967295 bytes can be cut");
  }
}

}  // namespace

void BindTokenizder(py::module_& m) { BindJieba(m); }

// The cuts run without the interpreter lock: the argument is converted
// before it is released and the list built after it is taken back.
void BindJieba(py::module_& m) {
  py::class_<Facade, std::shared_ptr<Facade>> cls(m, "Jieba");
  cls.def(py::init<const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&>(),
          py::arg("dict_path"), py::arg("hmm_path"), py::arg("user_dict_path"), py::arg("idf_path"),
          py::arg("stop_word_path"));
  cls.def(
      "cut",
      [](const Facade& self, const std::string& sentence) {
        CheckLength(sentence);
        std::vector<std::string> words;
        self.Cut(sentence, words, true);
        return words;
      },
      py::arg("sentence"), py::call_guard<py::gil_scoped_release>());
  cls.def(
      "cut_for_search",
      [](const Facade& self, const std::string& sentence) {
        CheckLength(sentence);
        std::vector<std::string> words;
        self.CutForSearch(sentence, words, true);
        return words;
      },
      py::arg("sentence"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
