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

  PreFilter(const RuneSet& separators, const std::string& sentence) : separators_(separators) {
    if (!DecodeRunesInString(sentence, runes_)) {
      LOG_AT(Error) << "decode failed. ";
    }
    cursor_ = runes_.begin();
  }

  bool HasNext() const { return cursor_ != runes_.end(); }

  Span Next() {
    const RuneStr* start = cursor_;
    const RuneStr* const stop = runes_.end();
    for (const RuneStr* p = start; p != stop; ++p) {
      if (separators_.count(p->rune)) {
        if (p != start) {
          cursor_ = p;
          return Span{start, p};
        }
        cursor_ = start + 1;
        return Span{start, start + 1};
      }
    }
    cursor_ = stop;
    return Span{start, stop};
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
