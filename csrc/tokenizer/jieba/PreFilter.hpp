// Decodes a sentence once and yields its spans: maximal runs of
// non-separator runes, and every separator rune as a span of its own.
#pragma once
#include <string>

#include "tokenizer/jieba/RuneSet.hpp"
#include "tokenizer/jieba/Unicode.hpp"
#include "tokenizer/limonp/Logging.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class PreFilter {
 public:
  struct Span {
    const RuneStr* begin;
    const RuneStr* end;
  };
  // Decodes a sentence; on bad UTF-8 writes the error line, leaves `runes` empty and returns false.
  static bool Decode(const char* sentence, size_t length, RuneStrArray& runes) {
    if (DecodeRunesInString(sentence, length, runes)) return true;
    LOG_AT(Error) << "decode failed. ";
    return false;
  }

  PreFilter(const RuneSet& separators, const std::string& sentence) : separators_(separators) {
    Decode(sentence.data(), sentence.size(), runes_);
    cursor_ = runes_.begin();
  }

  bool HasNext() const { return cursor_ != runes_.end(); }

  Span Next() {
    const RuneStr* start = cursor_;
    cursor_ = SpanEnd(separators_, start, runes_.end());
    return Span{start, cursor_};
  }

  // One past the span that starts at `start` (before `stop`): the rune after
  // it when it is a separator, else the first separator after it, or `stop`.
  static const RuneStr* SpanEnd(const RuneSet& separators, const RuneStr* start, const RuneStr* stop) {
    if (separators.count(start->rune)) return start + 1;
    const RuneStr* p = start + 1;
    while (p != stop && !separators.count(p->rune)) ++p;
    return p;
  }

 private:
  const RuneStr* cursor_;
  RuneStrArray runes_;
  const RuneSet& separators_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
