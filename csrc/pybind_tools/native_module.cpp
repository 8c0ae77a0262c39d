// dururovezo_tools._native: the batch paths of the companion package over
// the native core. Texts are copied into a batch with the interpreter lock
// held, the lock is released once per batch for the native work (threads
// included), and the results are built once it is back. Training adds a
// batch on a native thread of its own while the next batch is copied.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bm25/BM25.hpp"
#include "pipeline/Pipeline.hpp"
#include "pybind/token_list.hpp"
#include "tokenizer/jieba/Jieba.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind_tools {

namespace {

using Facade = jieba::Jieba;

// Appends the UTF-8 of the code points s[0..n) to `out`. Returns false,
// with nothing appended, when one of them is a lone surrogate.
template <class Char>
bool AppendUtf8(const Char* s, size_t n, std::string& out) {
  // Room for the longest form: a code point of one byte takes at most 2
  // bytes of UTF-8, one of two at most 3, any other at most 4.
  constexpr size_t kMaxBytes = sizeof(Char) == 1 ? 2 : sizeof(Char) == 2 ? 3 : 4;
  const size_t start = out.size();
  out.resize(start + n * kMaxBytes);
  const char* end = pybind::EncodeUtf8(s, n, &out[start]);
  out.resize(end == nullptr ? start : static_cast<size_t>(end - out.data()));
  return end != nullptr;
}

std::string Where(Py_ssize_t index) { return index < 0 ? std::string() : "texts[" + std::to_string(index) + "]: "; }

// Appends text `obj` to `batch`; `index` names it in errors (-1: not at all).
void AppendText(PyObject* obj, Py_ssize_t index, TextBatch& batch) {
  if (!PyUnicode_Check(obj)) {
    throw py::type_error(Where(index) + "expected str, got " + Py_TYPE(obj)->tp_name);
  }
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(obj) != 0) throw py::error_already_set();
#endif
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  const void* data = PyUnicode_DATA(obj);
  bool ok = true;
  if (PyUnicode_IS_ASCII(obj)) {
    batch.bytes.append(static_cast<const char*>(data), n);  // ASCII is its own UTF-8
  } else if (PyUnicode_KIND(obj) == PyUnicode_1BYTE_KIND) {
    ok = AppendUtf8(static_cast<const Py_UCS1*>(data), n, batch.bytes);
  } else if (PyUnicode_KIND(obj) == PyUnicode_2BYTE_KIND) {
    ok = AppendUtf8(static_cast<const Py_UCS2*>(data), n, batch.bytes);
  } else {
    ok = AppendUtf8(static_cast<const Py_UCS4*>(data), n, batch.bytes);
  }
  if (!ok) throw py::type_error(Where(index) + "a str with a lone surrogate cannot be cut");
  const size_t size = batch.bytes.size() - batch.start(batch.size());
  if (size > UINT32_MAX) {
    batch.bytes.resize(batch.start(batch.size()));
    throw py::value_error(Where(index) + "text too long: " + std::to_string(size) +
                          " bytes; at most 4294967295 bytes can be cut");
  }
  batch.ends.push_back(batch.bytes.size());
}

// The texts of a sequence (a list or tuple) as a batch; item i is named
// texts[offset + i] in errors.
TextBatch ToBatch(const py::sequence& texts, Py_ssize_t offset) {
  TextBatch batch;
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(texts));
  batch.ends.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = texts[i];
    AppendText(item.ptr(), offset + i, batch);
  }
  return batch;
}

py::str ToStr(std::string_view word) {
  PyObject* s = PyUnicode_DecodeUTF8(word.data(), static_cast<Py_ssize_t>(word.size()), "strict");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::list ToList(const std::string_view* words, size_t n) {
  py::list list(n);
  for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), ToStr(words[i]).release().ptr());
  return list;
}

// Raises the failure of item `failure.index` (texts[offset + index]) as
// the Python exception of its kind, the message prefixed with its name.
[[noreturn]] void RaiseItemFailure(const ItemFailure& failure, Py_ssize_t offset) {
  const std::string where = Where(offset + static_cast<Py_ssize_t>(failure.index));
  try {
    std::rethrow_exception(failure.cause);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::domain_error& e) {
    throw py::value_error(where + e.what());
  } catch (const std::invalid_argument& e) {
    throw py::value_error(where + e.what());
  } catch (const std::length_error& e) {
    throw py::value_error(where + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(where + e.what());
  }
}

// Rethrows `failure` of the native work on texts[offset...], an
// ItemFailure as its Python exception.
[[noreturn]] void Rethrow(const std::exception_ptr& failure, Py_ssize_t offset) {
  try {
    std::rethrow_exception(failure);
  } catch (const ItemFailure& item) {
    RaiseItemFailure(item, offset);
  }
}

// Runs `work` without the interpreter lock; what it throws is rethrown
// once the lock is back, an ItemFailure as its Python exception.
template <class Work>
void Released(Py_ssize_t offset, Work&& work) {
  std::exception_ptr failure;
  {
    py::gil_scoped_release released;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) Rethrow(failure, offset);
}

// A vocabulary shared by its Python face and the encoders that use it.
struct SharedVocabulary {
  mutable std::shared_mutex lock;
  Vocabulary vocabulary;
};

struct NativeAnalyzer {
  std::shared_ptr<const TextAnalyzer> analyzer;
};

// A growing array in memory of malloc: large blocks are the system's own
// mappings, which realloc grows and shrinks in place or remaps, so that
// growing never holds two copies and never-used room is never resident.
template <class T>
class GrowingArray {
 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { std::free(data_); }

  size_t size() const { return size_; }
  T* data() { return data_; }
  void Append(const T* values, size_t n) {
    Reserve(size_ + n);
    std::copy(values, values + n, data_ + size_);
    size_ += n;
  }
  void PushBack(T value) { Append(&value, 1); }
  // Appends n elements left for the caller to write; returns the first.
  T* Grow(size_t n) {
    Reserve(size_ + n);
    size_ += n;
    return data_ + size_ - n;
  }
  // Keeps the first n (at most size()) elements.
  void Truncate(size_t n) { size_ = std::min(size_, n); }
  // Hands the elements over as a NumPy array of `size` elements of type U
  // (whose size is at most T's), which frees them; the array is then empty.
  template <class U>
  py::array_t<U> Release(size_t size) {
    static_assert(sizeof(U) <= sizeof(T), "elements only shrink in place");
    Reserve(1);  // a null pointer is no array
    void* block = std::realloc(data_, std::max<size_t>(1, size) * sizeof(U));
    if (block == nullptr) block = data_;  // keeping the larger block is fine
    data_ = nullptr;
    size_ = capacity_ = 0;
    py::capsule owner(block, [](void* p) { std::free(p); });
    return py::array_t<U>({static_cast<py::ssize_t>(size)}, {static_cast<py::ssize_t>(sizeof(U))},
                          static_cast<U*>(block), owner);
  }

 private:
  void Reserve(size_t n) {
    if (n <= capacity_) return;
    const size_t capacity = std::max<size_t>({n, capacity_ + capacity_ / 2, 4096});
    void* block = std::realloc(data_, capacity * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(block);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Encoded rows gathered batch after batch, handed over as the CSR arrays:
// held once, in arrays that grow without copies, so that the result and
// one batch are all the memory a call holds.
struct Rows {
  GrowingArray<int64_t> indptr;
  GrowingArray<int64_t> indices;
  GrowingArray<double> data;

  size_t rows() const { return indptr.size() == 0 ? 0 : indptr.size() - 1; }

  void Add(std::vector<SparseRows>& parts) {
    if (indptr.size() == 0) indptr.PushBack(0);
    for (auto& part : parts) {
      int64_t end = indptr.data()[indptr.size() - 1];
      for (uint32_t size : part.row_sizes) indptr.PushBack(end += size);
      indices.Append(part.columns.data(), part.columns.size());
      data.Append(part.values.data(), part.values.size());
      part = SparseRows();
    }
    parts.clear();
  }

  // (indptr, indices, data); the rows are then empty. float32 converts the
  // weights in place (the float at i is written after the double at i is
  // read, and never over a double not yet read).
  py::tuple Finish(bool float32) {
    if (indptr.size() == 0) indptr.PushBack(0);
    const size_t n = data.size();
    py::array values;
    if (float32) {
      double* from = data.data();
      float* to = reinterpret_cast<float*>(from);
      for (size_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(from[i]);
        std::memcpy(to + i, &f, sizeof f);
      }
      values = data.Release<float>(n);
    } else {
      values = data.Release<double>(n);
    }
    py::array ptr = indptr.Release<int64_t>(indptr.size());
    py::array idx = indices.Release<int64_t>(indices.size());
    return py::make_tuple(ptr, idx, values);
  }
};

// A BM25 model and its vocabulary: what the encoder reads and fit trains.
struct Encoder {
  mutable std::shared_mutex lock;  // over model; taken before the vocabulary's
  std::shared_ptr<const TextAnalyzer> analyzer;
  std::shared_ptr<SharedVocabulary> vocabulary;
  BM25 model;

  Encoder(const NativeAnalyzer& a, std::shared_ptr<SharedVocabulary> v, double b, double k1)
      : analyzer(a.analyzer), vocabulary(std::move(v)), model(b, k1) {}
};

// One fit: batches added, then committed to the encoder all at once.
struct Fit {
  std::shared_ptr<Encoder> encoder;
  std::unique_ptr<FitAccumulator> accumulator;
  bool committed = false;

  // The batch being added on a native thread while the next one is read
  // and converted: its texts, the index of its first text, its failure.
  struct Pending {
    TextBatch batch;
    Py_ssize_t offset = 0;
    std::exception_ptr failure;
    std::thread thread;
  };
  std::unique_ptr<Pending> pending;
  bool waiting = false;  // a call waits for `pending`; read and written with the interpreter lock

  Fit(std::shared_ptr<Encoder> e, bool keep_counts)
      : encoder(std::move(e)), accumulator(new FitAccumulator(encoder->vocabulary->vocabulary, keep_counts)) {}
  Fit(const Fit&) = delete;
  Fit& operator=(const Fit&) = delete;
  // A fit dropped halfway (an error, Ctrl-C) waits for its batch: the
  // thread reads the accumulator and the batch. It never needs the
  // interpreter lock.
  ~Fit() {
    if (pending && pending->thread.joinable()) pending->thread.join();
  }

  // Adds `batch` on a native thread, after the batch before it.
  void Start(TextBatch&& batch, Py_ssize_t offset, unsigned threads) {
    Wait();
    auto job = std::make_unique<Pending>();
    job->batch = std::move(batch);
    job->offset = offset;
    Pending* p = job.get();
    Encoder* e = encoder.get();
    FitAccumulator* a = accumulator.get();
    p->thread = std::thread([p, e, a, threads] {
      try {
        std::shared_lock<std::shared_mutex> guard(e->vocabulary->lock);
        a->AddBatch(*e->analyzer, p->batch, threads);
      } catch (...) {
        p->failure = std::current_exception();
      }
    });
    pending = std::move(job);
  }

  // Waits for the batch being added (without the interpreter lock) and
  // raises its failure.
  void Wait() {
    if (!pending) return;
    // The lock is given up while waiting: another Python thread on this
    // fit then finds it busy.
    if (waiting) throw std::runtime_error("this fit is in use by another thread");
    waiting = true;
    {
      py::gil_scoped_release released;
      pending->thread.join();
    }
    waiting = false;
    const std::unique_ptr<Pending> done = std::move(pending);
    if (done->failure) Rethrow(done->failure, done->offset);
  }
};

unsigned Threads(long long workers) {
  try {
    return ResolveWorkers(workers);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

py::dict ToSparse(const SharedVocabulary& shared, const py::dict& weights, bool positive_only) {
  RowBuilder row;
  std::shared_lock<std::shared_mutex> guard(shared.lock);
  for (const auto& item : weights) {
    const double weight = py::cast<double>(item.second);
    PyObject* key = item.first.ptr();
    // The rule's checks come first, so that a bad weight is reported
    // before a bad token, as the rule orders them.
    if (!std::isfinite(weight)) {
      throw py::value_error("the weight of " + py::repr(item.first).cast<std::string>() +
                            " is not finite: " + py::repr(item.second).cast<std::string>());
    }
    if (positive_only && weight <= 0.0) continue;
    if (!PyUnicode_Check(key)) {
      throw py::type_error(std::string("vocabulary tokens are str, not ") + Py_TYPE(key)->tp_name);
    }
    Py_ssize_t size;
    const char* bytes = PyUnicode_AsUTF8AndSize(key, &size);
    if (bytes == nullptr) throw py::error_already_set();
    row.Add(shared.vocabulary, std::string_view(bytes, static_cast<size_t>(size)), weight, positive_only);
  }
  py::dict out;
  for (const auto& [dimension, weight] : row.Finish(false)) out[py::int_(dimension)] = py::float_(weight);
  return out;
}

// A token's UTF-8: TypeError for a token that is not a str,
// UnicodeEncodeError for one with a lone surrogate.
std::string Utf8(const py::handle& token) {
  if (!PyUnicode_Check(token.ptr())) {
    throw py::type_error(std::string("vocabulary tokens are str, not ") + Py_TYPE(token.ptr())->tp_name);
  }
  Py_ssize_t size;
  const char* bytes = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
  if (bytes == nullptr) throw py::error_already_set();
  return std::string(bytes, static_cast<size_t>(size));
}

}  // namespace

}  // namespace pybind_tools
}  // namespace text
}  // namespace typing
}  // namespace vela

PYBIND11_MODULE(_native, m) {
  using namespace vela::typing::text;
  using namespace vela::typing::text::pybind_tools;
  // The segmenter's type is registered by dururovezo; sharing it lets a
  // dururovezo.Jieba arrive here as its facade.
  py::module_::import("dururovezo");

  m.attr("HASHED_BASE") = Vocabulary::kHashedBase;
  m.attr("HASHED_SPAN") = Vocabulary::kHashedSpan;
  m.def("hashed_id", [](const py::handle& token) { return Vocabulary::HashedId(Utf8(token)); },
        py::arg("token"));
  m.def("is_blank_or_punctuation", &IsBlankOrPunctuation, py::arg("code_point"));
  m.attr("PUNCTUATION_UNICODE_VERSION") = PunctuationUnicodeVersion();

  py::class_<SharedVocabulary, std::shared_ptr<SharedVocabulary>>(m, "Vocabulary")
      .def(py::init<>())
      .def("add",
           [](SharedVocabulary& self, const py::iterable& tokens) {
             std::vector<std::string> bytes;
             for (const auto& token : tokens) bytes.push_back(Utf8(token));
             py::gil_scoped_release released;
             std::unique_lock<std::shared_mutex> guard(self.lock);
             for (const auto& token : bytes) self.vocabulary.Add(token);
           },
           py::arg("tokens"))
      .def("__len__",
           [](const SharedVocabulary& self) {
             std::shared_lock<std::shared_mutex> guard(self.lock);
             return self.vocabulary.size();
           })
      .def("find",
           [](const SharedVocabulary& self, const py::handle& token) -> int64_t {
             if (!PyUnicode_Check(token.ptr())) return -1;
             Py_ssize_t size;
             const char* bytes = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
             if (bytes == nullptr) {
               PyErr_Clear();
               return -1;
             }
             std::shared_lock<std::shared_mutex> guard(self.lock);
             return self.vocabulary.Find(std::string_view(bytes, static_cast<size_t>(size)));
           },
           py::arg("token"))
      .def("token",
           [](const SharedVocabulary& self, long long id) {
             std::shared_lock<std::shared_mutex> guard(self.lock);
             if (id < 0 || static_cast<size_t>(id) >= self.vocabulary.size()) {
               throw py::index_error("no token has the id " + std::to_string(id));
             }
             return ToStr(self.vocabulary.token(static_cast<size_t>(id)));
           },
           py::arg("id"))
      .def("tokens",
           [](const SharedVocabulary& self) {
             std::shared_lock<std::shared_mutex> guard(self.lock);
             py::list out(self.vocabulary.size());
             for (size_t i = 0; i < self.vocabulary.size(); ++i) {
               PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), ToStr(self.vocabulary.token(i)).release().ptr());
             }
             return out;
           })
      .def("to_sparse", &ToSparse, py::arg("weights"), py::arg("positive_only"));

  m.def(
      "cut_batch",
      [](std::shared_ptr<Facade> facade, const py::sequence& texts, bool search, long long workers,
         Py_ssize_t offset) {
        const unsigned threads = Threads(workers);
        const TextBatch batch = ToBatch(texts, offset);
        BatchWords words;
        Released(offset, [&] { CutBatch(*facade, batch, search, threads, words); });
        py::list out(batch.size());
        size_t from = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
          PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                          ToList(words.words.data() + from, words.ends[i] - from).release().ptr());
          from = words.ends[i];
        }
        return out;
      },
      py::arg("jieba"), py::arg("texts"), py::arg("search"), py::arg("workers"), py::arg("offset"));

  py::class_<NativeAnalyzer>(m, "Analyzer")
      .def(py::init([](std::shared_ptr<Facade> facade, bool search, bool drop_punctuation, bool drop_stop_words) {
             TextAnalyzer::Options options;
             options.search = search;
             options.drop_punctuation = drop_punctuation;
             options.drop_stop_words = drop_stop_words;
             return NativeAnalyzer{std::make_shared<const TextAnalyzer>(std::move(facade), options)};
           }),
           py::arg("jieba"), py::arg("search"), py::arg("drop_punctuation"), py::arg("drop_stop_words"))
      .def("__call__",
           [](const NativeAnalyzer& self, const py::handle& text) {
             TextBatch batch;
             AppendText(text.ptr(), -1, batch);
             std::vector<std::string_view> tokens;
             Released(-1, [&] {
               AnalyzeScratch scratch;
               self.analyzer->Analyze(batch.text(0), scratch, tokens);
             });
             return ToList(tokens.data(), tokens.size());
           },
           py::arg("text"));

  py::class_<Rows>(m, "Rows")
      .def(py::init<>())
      .def("__len__", [](const Rows& self) { return self.rows(); })
      .def("finish", &Rows::Finish, py::arg("float32"));

  py::class_<Encoder, std::shared_ptr<Encoder>>(m, "Encoder")
      .def(py::init<const NativeAnalyzer&, std::shared_ptr<SharedVocabulary>, double, double>(), py::arg("analyzer"),
           py::arg("vocabulary"), py::arg("b"), py::arg("k1"))
      .def_property_readonly("b",
                             [](const Encoder& self) {
                               std::shared_lock<std::shared_mutex> guard(self.lock);
                               return self.model.b();
                             })
      .def_property_readonly("k1",
                             [](const Encoder& self) {
                               std::shared_lock<std::shared_mutex> guard(self.lock);
                               return self.model.k1();
                             })
      .def_property_readonly("doc_count",
                             [](const Encoder& self) {
                               std::shared_lock<std::shared_mutex> guard(self.lock);
                               return self.model.doc_count();
                             })
      .def("dump_model",
           [](const Encoder& self, const std::string& path) {
             py::gil_scoped_release released;
             std::shared_lock<std::shared_mutex> guard(self.lock);
             self.model.dump(path);
           },
           py::arg("path"))
      .def("model_text",
           [](const Encoder& self) {
             std::string text;
             {
               py::gil_scoped_release released;
               std::shared_lock<std::shared_mutex> guard(self.lock);
               text = self.model.dump_text();
             }
             return ToStr(text);
           })
      .def("load_model",
           [](Encoder& self, const std::string& text) {
             // Into a new model first: a failed load changes nothing.
             BM25 loaded(0.0, 0.0);
             loaded.load(text);
             std::unique_lock<std::shared_mutex> guard(self.lock);
             self.model = std::move(loaded);
           },
           py::arg("text"))
      .def("encode_batch",
           [](const Encoder& self, const py::sequence& texts, bool queries, long long workers, Py_ssize_t offset,
              Rows& rows) {
             const unsigned threads = Threads(workers);
             const TextBatch batch = ToBatch(texts, offset);
             std::vector<SparseRows> parts;
             Released(offset, [&] {
               std::shared_lock<std::shared_mutex> guard(self.lock);
               std::shared_lock<std::shared_mutex> vocabulary_guard(self.vocabulary->lock);
               EncodeBatch(*self.analyzer, self.model, self.vocabulary->vocabulary, batch, queries, threads, parts);
             });
             rows.Add(parts);
           },
           py::arg("texts"), py::arg("queries"), py::arg("workers"), py::arg("offset"), py::arg("rows"));

  py::class_<Fit>(m, "Fit")
      .def(py::init<std::shared_ptr<Encoder>, bool>(), py::arg("encoder"), py::arg("keep_counts"))
      .def("add_batch",
           [](Fit& self, const py::sequence& texts, long long workers, Py_ssize_t offset) {
             if (self.committed) throw std::logic_error("this fit is committed already");
             const unsigned threads = Threads(workers);
             // Converted while the batch before it is being added; a
             // failure of that batch comes first.
             TextBatch batch;
             try {
               batch = ToBatch(texts, offset);
             } catch (...) {
               self.Wait();
               throw;
             }
             self.Start(std::move(batch), offset, threads);
           },
           py::arg("texts"), py::arg("workers"), py::arg("offset"))
      .def("commit",
           [](Fit& self) {
             if (self.committed) throw std::logic_error("this fit is committed already");
             self.Wait();
             Encoder& encoder = *self.encoder;
             Released(0, [&] {
               std::unique_lock<std::shared_mutex> guard(encoder.lock);
               std::unique_lock<std::shared_mutex> vocabulary_guard(encoder.vocabulary->lock);
               self.accumulator->Commit(encoder.model, encoder.vocabulary->vocabulary);
             });
             self.committed = true;
           })
      .def("encode_kept",
           [](const Fit& self, long long workers, Rows& rows) {
             if (!self.committed) throw std::logic_error("this fit is not committed");
             const unsigned threads = Threads(workers);
             const Encoder& encoder = *self.encoder;
             // The rows are written in place by the threads, into room made
             // for every kept entry; what is left over is given back.
             if (rows.indptr.size() == 0) rows.indptr.PushBack(0);
             const size_t rows_before = rows.indptr.size(), entries_before = rows.indices.size();
             const int64_t first_offset = rows.indptr.data()[rows_before - 1];
             const size_t texts = self.accumulator->KeptTexts(), room = self.accumulator->KeptEntries();
             size_t written = 0;
             try {
               int64_t* row_ends = rows.indptr.Grow(texts);
               int64_t* columns = rows.indices.Grow(room);
               double* values = rows.data.Grow(room);
               Released(0, [&] {
                 std::shared_lock<std::shared_mutex> guard(encoder.lock);
                 std::shared_lock<std::shared_mutex> vocabulary_guard(encoder.vocabulary->lock);
                 written = self.accumulator->EncodeKept(encoder.model, encoder.vocabulary->vocabulary, threads,
                                                        first_offset, row_ends, columns, values);
               });
             } catch (...) {
               rows.indptr.Truncate(rows_before);
               rows.indices.Truncate(entries_before);
               rows.data.Truncate(entries_before);
               throw;
             }
             rows.indices.Truncate(entries_before + written);
             rows.data.Truncate(entries_before + written);
           },
           py::arg("workers"), py::arg("rows"));
}
