// Runes (decoded code points with their positions), word ranges over a
// sentence's rune array, and the words cut back out of the sentence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/limonp/LocalVector.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

using limonp::LocalVector;

struct RuneStr {
  uint32_t rune;
  uint32_t byte_offset;
  uint32_t byte_length;
  uint32_t rune_index;
  uint32_t rune_count;
};

using RuneStrArray = LocalVector<RuneStr>;
using Unicode = LocalVector<uint32_t>;

// An inclusive range [first_rune, last_rune] of a sentence's runes; valid
// only while that rune array is alive and unchanged.
struct WordRange {
  const RuneStr* first_rune;
  const RuneStr* last_rune;
  WordRange(const RuneStr* first, const RuneStr* last) : first_rune(first), last_rune(last) {}
};

struct Word {
  std::string text;
  uint32_t byte_offset;
  uint32_t rune_index;
  uint32_t rune_count;
  Word(std::string t, uint32_t offset, uint32_t index, uint32_t count)
      : text(std::move(t)), byte_offset(offset), rune_index(index), rune_count(count) {}
};

// Decodes by lead byte and bytes remaining only: continuation bytes are
// masked, not checked, so overlong forms and surrogates pass; leads 0xF8 and
// up, and sequences cut short by the end, fail. On failure `runes` is empty.
// Texts of 4 GiB or more do not fit the 32-bit offsets and fail too.
inline bool DecodeRunesInString(const char* s, size_t len, RuneStrArray& runes) {
  runes.clear();
  if (len == 0) return true;
  if (s == nullptr || len > UINT32_MAX) return false;
  if (len > 33) runes.reserve(len / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  uint32_t offset = 0, index = 0;
  const uint32_t n = static_cast<uint32_t>(len);
  while (offset < n) {
    const uint32_t b0 = p[offset];
    const uint32_t left = n - offset;
    uint32_t rune, bytes;
    if (b0 < 0x80) {
      rune = b0;
      bytes = 1;
    } else if (b0 <= 0xDF && left >= 2) {
      rune = ((b0 & 0x1F) << 6) | (p[offset + 1] & 0x3F);
      bytes = 2;
    } else if (b0 <= 0xEF && left >= 3) {
      rune = ((b0 & 0x0F) << 12) | ((p[offset + 1] & 0x3F) << 6) | (p[offset + 2] & 0x3F);
      bytes = 3;
    } else if (b0 <= 0xF7 && left >= 4) {
      rune = ((b0 & 0x07) << 18) | ((p[offset + 1] & 0x3F) << 12) | ((p[offset + 2] & 0x3F) << 6) |
             (p[offset + 3] & 0x3F);
      bytes = 4;
    } else {
      runes.clear();
      return false;
    }
    runes.push_back(RuneStr{rune, offset, bytes, index, 1});
    offset += bytes;
    ++index;
  }
  return true;
}

inline bool DecodeRunesInString(const std::string& s, RuneStrArray& runes) {
  return DecodeRunesInString(s.data(), s.size(), runes);
}

inline bool DecodeRunesInString(const char* s, size_t len, Unicode& unicode) {
  unicode.clear();
  RuneStrArray runes;
  if (!DecodeRunesInString(s, len, runes)) return false;
  unicode.reserve(runes.size());
  for (const RuneStr& r : runes) unicode.push_back(r.rune);
  return true;
}

inline bool DecodeRunesInString(const std::string& s, Unicode& unicode) {
  return DecodeRunesInString(s.data(), s.size(), unicode);
}

// Appends one Word per range; `s` must be the text the ranges point into.
// This is the one copy of word bytes a cut makes.
inline void GetWordsFromWordRanges(const std::string& s, const std::vector<WordRange>& ranges,
                                   std::vector<Word>& words) {
  for (const WordRange& range : ranges) {
    const RuneStr* first = range.first_rune;
    const RuneStr* last = range.last_rune;
    const uint32_t length = last->byte_offset - first->byte_offset + last->byte_length;
    words.emplace_back(s.substr(first->byte_offset, length), first->byte_offset, first->rune_index,
                       last->rune_index - first->rune_index + last->rune_count);
  }
}

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
