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

  // Appends the words of [begin, end) to `words`. The maximum-probability
  // route is read straight from its solved lengths: a position whose best
  // word is one rune long and not a one-rune user word joins the current
  // run of singles, which the HMM cuts as a whole when the run ends.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words, bool hmm) const {
    if (!hmm) {
      mp_segment_.Cut(begin, end, words, MAX_WORD_RUNES);
      return;
    }
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0) return;
    const uint32_t* length = mp_segment_.Solve(begin, n, MAX_WORD_RUNES);
    const DictTrie* dict = mp_segment_.GetDictTrie();
    auto unprotected_single = [dict, begin, length](size_t i) {
      return length[i] == 1 && !dict->IsUserSingleRuneWord(begin[i].rune);
    };
    for (size_t i = 0; i < n;) {
      if (!unprotected_single(i)) {
        words.emplace_back(begin + i, begin + i + length[i] - 1);
        i += length[i];
        continue;
      }
      size_t j = i + 1;
      while (j < n && unprotected_single(j)) ++j;
      // The run's words replace it in place; the HMM appends straight to `words`.
      hmm_segment_.Cut(begin + i, begin + j, words);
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
