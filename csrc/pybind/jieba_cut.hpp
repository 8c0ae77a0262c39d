// The sentence that Jieba.cut and Jieba.cut_for_search take, and the list of
// words they return, converted without a byte string in between.
//
// A str is read in place: its code points are the runes (a str that encodes
// to UTF-8 at all, i.e. one without lone surrogates, decodes back to exactly
// these code points), so it is never encoded, and every word of the result
// is a slice of it taken by rune index. bytes are read in place too, and
// bytearray copied (another thread may change it while the interpreter lock
// is released); their words are decoded strictly from the word's bytes, so
// a word that is not UTF-8 raises UnicodeDecodeError as before.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tokenizer/jieba/Jieba.hpp"

namespace vela {
namespace typing {
namespace text {
namespace pybind {

struct SentenceText {
  // A str: the object (borrowed from the call's arguments) and its code units.
  PyObject* str = nullptr;
  int kind = 0;  // 1, 2 or 4 bytes per code point
  const void* data = nullptr;
  size_t length = 0;  // code points
  // bytes or bytearray: the bytes (a bytearray's are copied into `copy`).
  const char* bytes = nullptr;
  size_t size = 0;
  std::string copy;
  bool copied = false;

  const char* Bytes() const { return copied ? copy.data() : bytes; }
};

// The accurate cut (for_search false) or the search cut of the sentence, as
// a list of str. Releases the interpreter lock while it cuts.
pybind11::typing::List<pybind11::str> CutToList(const jieba::Jieba& facade, const SentenceText& sentence,
                                                bool for_search);

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela

namespace pybind11 {
namespace detail {

// Accepts what the std::string caster accepts: str (when it encodes to
// UTF-8), bytes and bytearray; anything else fails to load, which raises
// TypeError. Rune offsets are 32-bit, so a sentence of 4 GiB or more (in
// UTF-8) is refused with ValueError at once, before anything is copied.
template <>
struct type_caster<vela::typing::text::pybind::SentenceText> {
  PYBIND11_TYPE_CASTER(vela::typing::text::pybind::SentenceText, const_name("str"));

  bool load(handle src, bool);
};

}  // namespace detail
}  // namespace pybind11
