// Search mode: the accurate cut, with the dictionary words of two and of
// three runes inside each longer word emitted before the word itself.
// Read-only after construction; safe for concurrent cuts.
#pragma once

#include <string>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/MixSegment.hpp"
#include "tokenizer/jieba/SegmentBase.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class QuerySegment : public SegmentBase {
 public:
  QuerySegment(const DictTrie* dict_trie, const HMMModel* model) : mix_segment_(dict_trie, model), dict_trie_(dict_trie) {}
  ~QuerySegment() override = default;

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    Cut(sentence, words, true);
  }
  void Cut(const std::string& sentence, std::vector<std::string>& words, bool hmm) const {
    CutSentence(sentence, words, [this, hmm](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges, hmm);
    });
  }
  void Cut(const std::string& sentence, std::vector<Word>& words, bool hmm) const {
    CutSentence(sentence, words, [this, hmm](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges, hmm);
    });
  }

  // The sentence-level cut of runes decoded elsewhere: appends the words of
  // every span of [begin, end) to `ranges`.
  void CutRunes(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges, bool hmm) const {
    CutRuneSpans(begin, end, ranges, [this, hmm](const RuneStr* span_begin, const RuneStr* span_end,
                                                 std::vector<WordRange>& out) { Cut(span_begin, span_end, out, hmm); });
  }

  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words, bool hmm) const {
    thread_local std::vector<WordRange> mix_words;
    mix_words.clear();
    mix_segment_.Cut(begin, end, mix_words, hmm);
    for (const WordRange& w : mix_words) {
      const size_t length = static_cast<size_t>(w.last_rune - w.first_rune) + 1;
      if (length > 2) {
        for (size_t i = 0; i + 1 < length; ++i) {
          if (dict_trie_->FindWord(w.first_rune + i, w.first_rune + i + 2) != nullptr) {
            words.emplace_back(w.first_rune + i, w.first_rune + i + 1);
          }
        }
      }
      if (length > 3) {
        for (size_t i = 0; i + 2 < length; ++i) {
          if (dict_trie_->FindWord(w.first_rune + i, w.first_rune + i + 3) != nullptr) {
            words.emplace_back(w.first_rune + i, w.first_rune + i + 2);
          }
        }
      }
      words.push_back(w);
    }
  }

 private:
  MixSegment mix_segment_;
  const DictTrie* dict_trie_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
