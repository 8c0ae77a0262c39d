#include "pybind/jieba_cut.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pybind/lock_handoff.hpp"
#include "pybind/thread_scratch.hpp"
#include "tokenizer/jieba/PreFilter.hpp"
#include "tokenizer/jieba/Unicode.hpp"

namespace py = pybind11;

namespace vela {
namespace typing {
namespace text {
namespace pybind {

namespace {

using jieba::RuneStr;
using jieba::WordRange;

[[noreturn]] void ThrowTooLong(uint64_t bytes) {
  throw py::value_error("sentence too long: " + std::to_string(bytes) +
                        " bytes; at most 4294967295 bytes can be cut");
}

// True when a UCS-2 or UCS-4 text holds a surrogate code point, which no
// UTF-8 text can carry. Written as one OR over the text, so that it
// vectorises.
template <class Char>
bool HasSurrogate(const Char* text, size_t n) {
  unsigned found = 0;
  for (size_t i = 0; i < n; ++i) found |= (static_cast<uint32_t>(text[i]) & ~uint32_t{0x7FF}) == 0xD800;
  return found != 0;
}

template <class Char>
uint64_t Utf8Size(const Char* text, size_t n) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += jieba::Utf8Length(text[i]);
  return bytes;
}

// The runes of a str: what the decoder gives for its UTF-8 encoding, whose
// size the caller has checked to fit the 32-bit offsets.
template <class Char>
void FillRunes(const Char* text, size_t n, RuneStr* out) {
  uint32_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t rune = text[i];
    const uint32_t bytes = jieba::Utf8Length(rune);
    out[i] = RuneStr{rune, offset, bytes, static_cast<uint32_t>(i), 1};
    offset += bytes;
  }
}

// What one cut works in (a ThreadScratch: the thread's own, reused).
struct CutScratch {
  // A str's runes (left uninitialised: every cut writes those it reads);
  // only grows, up to kRetainedRunes.
  std::unique_ptr<RuneStr[]> runes;
  size_t rune_capacity = 0;
  jieba::RuneStrArray decoded;  // the runes of bytes
  std::vector<WordRange> ranges;
  // In a long cut, for its first ranges (as many as it holds): the index of
  // the first range with the same word, or its own.
  std::vector<uint32_t> first_equal;

  static constexpr size_t kRetainedRunes = size_t{1} << 16;

  // A huge sentence gives its memory back once the cut is done.
  void Trim() {
    if (rune_capacity > kRetainedRunes) {
      runes.reset();
      rune_capacity = 0;
    }
    if (ranges.capacity() > kRetainedRunes) std::vector<WordRange>().swap(ranges);
    if (first_equal.capacity() > kRetainedRunes) std::vector<uint32_t>().swap(first_equal);
    first_equal.clear();
    decoded.clear();
  }
};

class ScratchLease {
 public:
  ScratchLease() { scratch_->ranges.clear(); }
  ~ScratchLease() { scratch_->Trim(); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  CutScratch& operator*() const { return *scratch_; }

 private:
  ThreadScratch<CutScratch> scratch_;
};

// The largest of the code points [first, last].
uint32_t MaxChar(const RuneStr* first, const RuneStr* last) {
  uint32_t max_char = 0;
  for (const RuneStr* r = first; r <= last; ++r) max_char = r->rune > max_char ? r->rune : max_char;
  return max_char;
}

// Writes the code points [first, first + n) into a word made for them; they
// are valid (no surrogate, none above 0x10FFFF): they come from a str.
void FillWord(PyObject* word, const RuneStr* first, Py_ssize_t n) {
  void* data = PyUnicode_DATA(word);
  switch (PyUnicode_KIND(word)) {
    case PyUnicode_1BYTE_KIND:
      for (Py_ssize_t i = 0; i < n; ++i) static_cast<Py_UCS1*>(data)[i] = static_cast<Py_UCS1>(first[i].rune);
      break;
    case PyUnicode_2BYTE_KIND:
      for (Py_ssize_t i = 0; i < n; ++i) static_cast<Py_UCS2*>(data)[i] = static_cast<Py_UCS2>(first[i].rune);
      break;
    default:
      for (Py_ssize_t i = 0; i < n; ++i) static_cast<Py_UCS4*>(data)[i] = first[i].rune;
      break;
  }
}

// Cuts with at least this many words are searched for words that repeat (a
// few per cent of a line's words repeat within it, three in four of a long
// text's), up to kMostRepeats of them.
constexpr size_t kRepeatsFrom = 4096;
constexpr size_t kMostRepeats = size_t{1} << 22;
// At most this many distinct words are told apart (a table of 1 MiB).
constexpr size_t kMostDistinct = 65535;

// The key of a word of one to three runes from U+0001 to U+FFFF (most words
// of Chinese text), their code points side by side, or 0 for any other word.
inline uint64_t RepeatKey(const WordRange& word) {
  const size_t n = static_cast<size_t>(word.last_rune - word.first_rune) + 1;
  if (n > 3) return 0;
  uint64_t key = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t rune = word.first_rune[k].rune;
    if (rune == 0 || rune > 0xFFFF) return 0;
    key |= uint64_t{rune} << (16 * k);
  }
  return key;
}

// Marks, for each range, the first range with the same word (a str's runes
// are its code points: the same runes, the same word), so that a long cut
// makes one str per distinct word. A slot of the table
// holds a word's key above the word's number among the distinct ones, whose
// first range `distinct_first` keeps. Without the memory for it, nothing is
// marked and every word is made.
void MarkRepeats(const std::vector<WordRange>& ranges, CutScratch& scratch) {
  const size_t m = std::min(ranges.size(), kMostRepeats);
  size_t capacity = 1;
  while (capacity < 2 * std::min(m, kMostDistinct)) capacity <<= 1;  // at most half full
  const int shift = 64 - __builtin_ctzll(capacity);
  // Zeroed pages from the system, touched only where a word lands.
  std::unique_ptr<uint64_t, decltype(&std::free)> table(static_cast<uint64_t*>(std::calloc(capacity, sizeof(uint64_t))),
                                                       &std::free);
  if (!table) return;
  std::vector<uint32_t> distinct_first;
  try {
    scratch.first_equal.resize(m);
    distinct_first.reserve(std::min(m, kMostDistinct));
  } catch (const std::bad_alloc&) {
    scratch.first_equal.clear();
    return;
  }
  uint64_t* const slots = table.get();
  const size_t mask = capacity - 1;
  for (size_t j = 0; j < m; ++j) {
    uint32_t first = static_cast<uint32_t>(j);
    const uint64_t key = RepeatKey(ranges[j]);
    if (key != 0) {
      for (size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);; at = (at + 1) & mask) {
        const uint64_t slot = slots[at];
        if (slot == 0) {
          if (distinct_first.size() < kMostDistinct) {
            slots[at] = key << 16 | distinct_first.size();
            distinct_first.push_back(first);
          }
          break;
        }
        if (slot >> 16 == key) {
          first = distinct_first[slot & 0xFFFF];
          break;
        }
      }
    }
    scratch.first_equal[j] = first;
  }
}

// One str per range: the word of an earlier equal range (see MarkRepeats),
// or a new one built from the range's code points (a str's runes are its
// code points), or decoded strictly from the range's bytes.
py::typing::List<py::str> ToList(const SentenceText& sentence, const CutScratch& scratch) {
  const std::vector<WordRange>& ranges = scratch.ranges;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ranges.size()));
  if (list == nullptr) throw py::error_already_set();
  auto result = py::reinterpret_steal<py::typing::List<py::str>>(list);
  if (sentence.str != nullptr) {
    const std::vector<uint32_t>& first_equal = scratch.first_equal;
    for (size_t i = 0; i < ranges.size(); ++i) {
      PyObject* word = nullptr;
      if (i < first_equal.size() && first_equal[i] != i) {
        word = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(first_equal[i]));
        Py_INCREF(word);
      } else {
        const RuneStr* first = ranges[i].first_rune;
        const RuneStr* last = ranges[i].last_rune;
        word = PyUnicode_New(last - first + 1, MaxChar(first, last));
        if (word == nullptr) throw py::error_already_set();
        FillWord(word, first, last - first + 1);
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), word);
    }
    return result;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    const RuneStr* first = ranges[i].first_rune;
    const RuneStr* last = ranges[i].last_rune;
    const uint32_t length = last->byte_offset - first->byte_offset + last->byte_length;
    PyObject* word = PyUnicode_DecodeUTF8(sentence.Bytes() + first->byte_offset, length, nullptr);
    if (word == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), word);
  }
  return result;
}

// The cut itself, run without the interpreter lock: the runes of the
// sentence, its word ranges, and (in a long cut) its repeated words.
void CutReleased(const jieba::Jieba& facade, const SentenceText& sentence, bool for_search, CutScratch& scratch) {
  const RuneStr* begin;
  const RuneStr* end;
  if (sentence.str != nullptr) {
    const size_t n = sentence.length;
    if (scratch.rune_capacity < n) {
      scratch.runes.reset(new RuneStr[n]);
      scratch.rune_capacity = n;
    }
    RuneStr* out = scratch.runes.get();
    switch (sentence.kind) {
      case PyUnicode_1BYTE_KIND:
        FillRunes(static_cast<const Py_UCS1*>(sentence.data), n, out);
        break;
      case PyUnicode_2BYTE_KIND:
        FillRunes(static_cast<const Py_UCS2*>(sentence.data), n, out);
        break;
      default:
        FillRunes(static_cast<const Py_UCS4*>(sentence.data), n, out);
        break;
    }
    begin = out;
    end = out + n;
  } else {
    jieba::PreFilter::Decode(sentence.Bytes(), sentence.size, scratch.decoded);
    begin = scratch.decoded.begin();
    end = scratch.decoded.end();
  }
  scratch.ranges.reserve(static_cast<size_t>(end - begin));
  if (for_search) {
    facade.CutRunesForSearch(begin, end, scratch.ranges, true);
  } else {
    facade.CutRunes(begin, end, scratch.ranges, true);
  }
  if (sentence.str != nullptr && scratch.ranges.size() >= kRepeatsFrom) MarkRepeats(scratch.ranges, scratch);
}

}  // namespace

py::typing::List<py::str> CutToList(const jieba::Jieba& facade, const SentenceText& sentence, bool for_search) {
  ScratchLease lease;
  CutScratch& scratch = *lease;
  // A failure of the cut (memory) is raised once the lock is back, which is
  // taken outside any destructor (see ReleasedLock::Reacquire).
  std::exception_ptr failure;
  {
    ReleasedLock released;
    try {
      CutReleased(facade, sentence, for_search, scratch);
    } catch (...) {
      failure = std::current_exception();
    }
    released.Reacquire();
  }
  if (failure) std::rethrow_exception(failure);
  return ToList(sentence, scratch);
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela

namespace pybind11 {
namespace detail {

bool type_caster<vela::typing::text::pybind::SentenceText>::load(handle src, bool) {
  using vela::typing::text::pybind::HasSurrogate;
  using vela::typing::text::pybind::ThrowTooLong;
  using vela::typing::text::pybind::Utf8Size;
  PyObject* obj = src.ptr();
  value = vela::typing::text::pybind::SentenceText();
  if (obj == nullptr) return false;
  if (PyUnicode_Check(obj)) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(obj) != 0) {
      PyErr_Clear();
      return false;
    }
#endif
    const int kind = PyUnicode_KIND(obj);
    const void* data = PyUnicode_DATA(obj);
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
    // A str with a lone surrogate does not encode to UTF-8: like the
    // std::string caster, refuse it.
    if (kind == PyUnicode_2BYTE_KIND && HasSurrogate(static_cast<const Py_UCS2*>(data), n)) return false;
    if (kind == PyUnicode_4BYTE_KIND && HasSurrogate(static_cast<const Py_UCS4*>(data), n)) return false;
    // At most 2, 3 or 4 bytes per code point: measure only when that bound
    // could pass the 32-bit offsets.
    if (n > UINT32_MAX / 4) {
      const uint64_t bytes = kind == PyUnicode_1BYTE_KIND   ? Utf8Size(static_cast<const Py_UCS1*>(data), n)
                             : kind == PyUnicode_2BYTE_KIND ? Utf8Size(static_cast<const Py_UCS2*>(data), n)
                                                            : Utf8Size(static_cast<const Py_UCS4*>(data), n);
      if (bytes > UINT32_MAX) ThrowTooLong(bytes);
    }
    value.str = obj;
    value.kind = kind;
    value.data = data;
    value.length = n;
    return true;
  }
  if (PyBytes_Check(obj)) {
    value.bytes = PyBytes_AS_STRING(obj);
    value.size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
  } else if (PyByteArray_Check(obj)) {
    value.size = static_cast<size_t>(PyByteArray_GET_SIZE(obj));
    if (value.size > UINT32_MAX) ThrowTooLong(value.size);
    value.copy.assign(PyByteArray_AS_STRING(obj), value.size);
    value.copied = true;
  } else {
    return false;
  }
  if (value.size > UINT32_MAX) ThrowTooLong(value.size);
  return true;
}

}  // namespace detail
}  // namespace pybind11
