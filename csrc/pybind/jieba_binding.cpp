#include <memory>
#include <string>

#include "pybind/bindings.hpp"
#include "pybind/jieba_cut.hpp"
#include "pybind/lock_handoff.hpp"
#include "tokenizer/jieba/Jieba.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

void BindTokenizder(py::module_& m) { BindJieba(m); }

// The cuts run without the interpreter lock (CutToList releases it once the
// argument is read and takes it back to build the list), and so does the
// loading of the data files.
void BindJieba(py::module_& m) {
  using Facade = jieba::Jieba;
  py::class_<Facade, std::shared_ptr<Facade>> cls(m, "Jieba");
  // The data files are read without the interpreter lock.
  cls.def(py::init([](const std::string& dict_path, const std::string& hmm_path, const std::string& user_dict_path,
                      const std::string& idf_path, const std::string& stop_word_path) {
            std::shared_ptr<Facade> facade;
            WithoutLock([&] {
              facade = std::make_shared<Facade>(dict_path, hmm_path, user_dict_path, idf_path, stop_word_path);
            });
            return facade;
          }),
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
