#include <memory>
#include <string>

#include "pybind/bindings.hpp"
#include "pybind/jieba_cut.hpp"
#include "tokenizer/jieba/Jieba.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

void BindTokenizder(py::module_& m) { BindJieba(m); }

// The cuts run without the interpreter lock (CutToList releases it once the
// argument is read and takes it back to build the list).
void BindJieba(py::module_& m) {
  using Facade = jieba::Jieba;
  py::class_<Facade, std::shared_ptr<Facade>> cls(m, "Jieba");
  cls.def(py::init<const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&>(),
          py::arg("dict_path"), py::arg("hmm_path"), py::arg("user_dict_path"), py::arg("idf_path"),
          py::arg("stop_word_path"));
  cls.def(
      "cut", [](const Facade& self, const SentenceText& sentence) { return CutToList(self, sentence, false); },
      py::arg("sentence"));
  cls.def(
      "cut_for_search",
      [](const Facade& self, const SentenceText& sentence) { return CutToList(self, sentence, true); },
      py::arg("sentence"));
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
