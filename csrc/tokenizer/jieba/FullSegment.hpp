// Full mode: every dictionary word of two or more runes anywhere in a span,
// overlapping ones included, and the single runes no candidate reaches over.
// Read-only after construction; safe for concurrent cuts.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/MPSegment.hpp"
#include "tokenizer/jieba/SegmentBase.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class FullSegment : public SegmentBase {
 public:
  explicit FullSegment(const DictTrie* dict_trie) : dict_trie_(dict_trie) {}
  ~FullSegment() override = default;

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    CutSentence(sentence, words, [this](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges);
    });
  }
  void Cut(const std::string& sentence, std::vector<Word>& words) const {
    CutSentence(sentence, words, [this](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges);
    });
  }

  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words) const {
    thread_local std::vector<Dag> dags;
    dags.clear();
    dict_trie_->Find(begin, end, dags, MAX_WORD_RUNES);
    size_t covered_end = 0;
    for (size_t i = 0; i < dags.size(); ++i) {
      const auto& candidates = dags[i].candidates;
      for (const DagCandidate& c : candidates) {
        const size_t length = c.second != nullptr ? c.second->word.size() : 1;
        if ((c.second != nullptr && length >= 2) || (candidates.size() == 1 && covered_end <= i)) {
          words.emplace_back(begin + i, begin + c.first);
        }
        covered_end = std::max(covered_end, i + length);
      }
    }
  }

 private:
  const DictTrie* dict_trie_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
