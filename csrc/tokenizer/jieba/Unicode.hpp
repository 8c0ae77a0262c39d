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

// The UTF-8 length of a code point as the decoder would have read it: 1 to
// 4 bytes (values above 0x10FFFF, up to 0x1FFFFF, take 4 as well).
inline uint32_t Utf8Length(uint32_t rune) {
  return 1 + (rune >= 0x80) + (rune >= 0x800) + (rune >= 0x10000);
}

// Decodes by lead byte and bytes remaining only: continuation bytes are
// masked, not checked, so overlong forms and surrogates pass; leads 0xF8 and
// up, and sequences cut short by the end, fail. On failure `runes` is empty.
// Texts of 4 GiB or more do not fit the 32-bit offsets and fail too.
//
// The runes are written straight into the vector's storage, which grows as
// push_back would make it grow (from half the byte length reserved above 33
// bytes, doubling when full); the three-byte form, which Chinese text is
// made of, is tested first.
inline bool DecodeRunesInString(const char* s, size_t len, RuneStrArray& runes) {
  runes.clear();
  if (len == 0) return true;
  if (s == nullptr || len > UINT32_MAX) return false;
  if (len > 33) runes.reserve(len / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const uint32_t n = static_cast<uint32_t>(len);
  uint32_t offset = 0, index = 0;
  RuneStr* out = runes.begin();
  RuneStr* room_end = out + runes.capacity();
  while (offset < n) {
    if (out == room_end) {
      runes.resize_uninitialized(index);
      runes.reserve(runes.capacity() * 2);
      out = runes.begin() + index;
      room_end = runes.begin() + runes.capacity();
    }
    const uint32_t b0 = p[offset];
    const uint32_t left = n - offset;
    uint32_t rune, bytes;
    if (b0 - 0xE0 < 0x10 && left >= 3) {
      rune = ((b0 & 0x0F) << 12) | ((p[offset + 1] & 0x3Fu) << 6) | (p[offset + 2] & 0x3Fu);
      bytes = 3;
    } else if (b0 < 0x80) {
      rune = b0;
      bytes = 1;
    } else if (b0 <= 0xDF && left >= 2) {
      rune = ((b0 & 0x1F) << 6) | (p[offset + 1] & 0x3Fu);
      bytes = 2;
    } else if (b0 - 0xF0 < 0x08 && left >= 4) {
      rune = ((b0 & 0x07) << 18) | ((p[offset + 1] & 0x3Fu) << 12) | ((p[offset + 2] & 0x3Fu) << 6) |
             (p[offset + 3] & 0x3Fu);
      bytes = 4;
    } else {
      // A lead of 0xF8 or more, or a sequence longer than the bytes left.
      runes.clear();
      return false;
    }
    *out++ = RuneStr{rune, offset, bytes, index, 1};
    offset += bytes;
    ++index;
  }
  runes.resize_uninitialized(index);
  return true;
}

inline bool DecodeRunesInString(const std::string& s, RuneStrArray& runes) {
  return DecodeRunesInString(s.data(), s.size(), runes);
}

// Text of up to 16 runes, the common case (every dictionary word), is
// decoded straight into the inline storage; longer text goes through the
// rune records, so that the storage is reserved once, at the rune count.
inline bool DecodeRunesInString(const char* s, size_t len, Unicode& unicode) {
  unicode.clear();
  if (len == 0) return true;
  if (s != nullptr && len <= UINT32_MAX) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    uint32_t* out = unicode.begin();
    size_t count = 0, offset = 0;
    while (offset < len && count < limonp::LOCAL_VECTOR_INLINE_CAPACITY) {
      const uint32_t b0 = p[offset];
      const size_t left = len - offset;
      if (b0 - 0xE0 < 0x10 && left >= 3) {
        out[count] = ((b0 & 0x0F) << 12) | ((p[offset + 1] & 0x3Fu) << 6) | (p[offset + 2] & 0x3Fu);
        offset += 3;
      } else if (b0 < 0x80) {
        out[count] = b0;
        offset += 1;
      } else if (b0 <= 0xDF && left >= 2) {
        out[count] = ((b0 & 0x1F) << 6) | (p[offset + 1] & 0x3Fu);
        offset += 2;
      } else if (b0 - 0xF0 < 0x08 && left >= 4) {
        out[count] = ((b0 & 0x07) << 18) | ((p[offset + 1] & 0x3Fu) << 12) | ((p[offset + 2] & 0x3Fu) << 6) |
                     (p[offset + 3] & 0x3Fu);
        offset += 4;
      } else {
        return false;
      }
      ++count;
    }
    if (offset == len) {
      unicode.resize_uninitialized(count);
      return true;
    }
  }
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

// The same bytes as GetWordsFromWordRanges would give, as plain strings:
// `words` is resized to one string per range, in the order of the ranges,
// and each string reuses the storage it already had.
inline void GetStringsFromWordRanges(const std::string& s, const std::vector<WordRange>& ranges,
                                     std::vector<std::string>& words) {
  words.resize(ranges.size());
  std::string* out = words.data();
  for (const WordRange& range : ranges) {
    const uint32_t offset = range.first_rune->byte_offset;
    const uint32_t length = range.last_rune->byte_offset - offset + range.last_rune->byte_length;
    (out++)->assign(s.data() + offset, length);
  }
}

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
