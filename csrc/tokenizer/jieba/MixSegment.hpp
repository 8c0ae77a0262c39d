// The accurate mode: the maximum-probability cut over the dictionary, with
// every run of single runes it leaves (one-rune user words excepted) cut
// again by the HMM so that words missing from the dictionary are found.
//
// Read-only after construction and safe for concurrent cuts: the dictionary
// and the model are borrowed and never changed, and every cut keeps its
// working state in the caller's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/HMMSegment.hpp"
#include "tokenizer/jieba/MPSegment.hpp"
#include "tokenizer/jieba/PosTagger.hpp"
#include "tokenizer/jieba/SegmentTagged.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class MixSegment : public SegmentTagged {
 public:
  MixSegment(const DictTrie* dict_trie, const HMMModel* model) : mp_segment_(dict_trie), hmm_segment_(model) {}
  ~MixSegment() override = default;

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    Cut(sentence, words, true);
  }
  void Cut(const std::string& sentence, std::vector<std::string>& words, bool hmm) const {
    thread_local std::vector<Word> cut;
    Cut(sentence, cut, hmm);
    WordsToStrings(cut, words);
  }
  void Cut(const std::string& sentence, std::vector<Word>& words, bool hmm) const {
    CutSentence(sentence, words, [this, hmm](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges, hmm);
    });
  }

  // Appends the words of [begin, end) to `words`.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words, bool hmm) const {
    if (!hmm) {
      mp_segment_.Cut(begin, end, words, MAX_WORD_RUNES);
      return;
    }
    thread_local std::vector<WordRange> mp_words;
    mp_words.clear();
    mp_words.reserve(static_cast<size_t>(end - begin));
    mp_segment_.Cut(begin, end, mp_words, MAX_WORD_RUNES);

    const DictTrie* dict = mp_segment_.GetDictTrie();
    auto unprotected_single = [dict](const WordRange& w) {
      return w.first_rune == w.last_rune && !dict->IsUserSingleRuneWord(w.first_rune->rune);
    };
    const size_t n = mp_words.size();
    for (size_t i = 0; i < n;) {
      if (!unprotected_single(mp_words[i])) {
        words.push_back(mp_words[i]);
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && unprotected_single(mp_words[j])) ++j;
      // The run's words replace it in place; the HMM appends straight to `words`.
      hmm_segment_.Cut(mp_words[i].first_rune, mp_words[j - 1].first_rune + 1, words);
      i = j;
    }
  }

  bool Tag(const std::string& sentence, std::vector<std::pair<std::string, std::string>>& res) const override {
    return tagger_.Tag(sentence, res, *this);
  }
  const DictTrie* GetDictTrie() const override { return mp_segment_.GetDictTrie(); }

 private:
  MPSegment mp_segment_;
  HMMSegment hmm_segment_;
  PosTagger tagger_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
