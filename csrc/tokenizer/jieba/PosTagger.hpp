// Part-of-speech tags for the words of a cut: the dictionary's tag when the
// word is a tagged dictionary word, else "eng", "m" or "x" from its ASCII
// runes. Holds no data; safe from any number of threads.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/SegmentTagged.hpp"
#include "tokenizer/jieba/Unicode.hpp"
#include "tokenizer/limonp/Logging.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class PosTagger {
 public:
  // Appends (word, tag) for every word of `segment`'s cut of `src`; true
  // when `res` is not empty afterwards, counting the pairs it held before.
  bool Tag(const std::string& src, std::vector<std::pair<std::string, std::string>>& res,
           const SegmentTagged& segment) const {
    std::vector<std::string> words;
    segment.Cut(src, words);
    res.reserve(res.size() + words.size());
    for (std::string& word : words) {
      std::string tag = LookupTag(word, segment);
      res.emplace_back(std::move(word), std::move(tag));
    }
    return !res.empty();
  }

  // The tag of one word, looked up in the dictionary `segment` cuts with.
  std::string LookupTag(const std::string& str, const SegmentTagged& segment) const {
    const DictTrie* dict = segment.GetDictTrie();
    RuneStrArray runes;
    if (!DecodeRunesInString(str, runes)) {
      // Nothing to look up: an undecodable word is tagged as a symbol, and
      // tagging goes on with the next word.
      LOG_AT(Error) << "Decode failed.";
      return POS_X;
    }
    const DictUnit* unit = dict->FindWord(runes.begin(), runes.end());
    if (unit != nullptr && !unit->tag.empty()) return unit->tag;

    // Counting stops once half the runes are ASCII, so only a prefix of the
    // ASCII runes decides between a number and a foreign word.
    const size_t half = runes.size() / 2;
    size_t ascii_count = 0, digit_count = 0;
    for (const RuneStr& r : runes) {
      if (ascii_count >= half) break;
      if (r.rune < 0x80) {
        ++ascii_count;
        if (r.rune >= '0' && r.rune <= '9') ++digit_count;
      }
    }
    if (ascii_count == 0) return POS_X;
    return digit_count == ascii_count ? POS_M : POS_ENG;
  }

 private:
  static constexpr const char* POS_M = "m";
  static constexpr const char* POS_ENG = "eng";
  static constexpr const char* POS_X = "x";
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
