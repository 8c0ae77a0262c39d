// The maximum-probability cut: each span becomes the sequence of dictionary
// words whose weights (log relative frequencies) add up to the most; a rune
// that no word covers is valued at the dictionary's smallest weight.
//
// Read-only after construction; every cut keeps its working state on the
// caller's side (thread-local scratch), so any number of threads may cut
// with one object at once. The dictionary is borrowed, never owned.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/Constants.hpp"
#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/PosTagger.hpp"
#include "tokenizer/jieba/SegmentTagged.hpp"
#include "tokenizer/jieba/Unicode.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

// The longest word, in runes, that the default cut considers.
constexpr size_t MAX_WORD_RUNES = 512;

class MPSegment : public SegmentTagged {
 public:
  explicit MPSegment(const DictTrie* dict_trie) : dict_trie_(dict_trie) {}
  ~MPSegment() override = default;

  // Appends the words of the span [begin, end) to `words`, none longer than
  // `max_word_len` runes; a single rune is always a candidate, so 0 cuts
  // like 1.
  //
  // The result is that of building the span's DAG with DictTrie::Find,
  // solving it backwards and walking it with CutByDag, but done in one pass
  // per position: the trie walk from position i, last to first, meets the
  // candidates in the DAG's order (the one-rune candidate first, then
  // ascending end), and only the best value and length of each position are
  // kept. Ties go to the earlier candidate (only a strictly greater value
  // replaces the best); a missing one-rune entry is valued at GetMinWeight().
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words, size_t max_word_len) const {
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0) return;
    const uint32_t* best_length = Solve(begin, n, max_word_len);
    for (size_t i = 0; i < n; i += best_length[i]) words.emplace_back(begin + i, begin + i + best_length[i] - 1);
  }

  // The solved route of the n >= 1 runes at `begin`: element i is the
  // length in runes of the best word that starts at rune i (1 for a single
  // rune, entry or not). Only the elements at the positions that the walk
  // from 0 lands on (i, i + length[i], ...) make up the cut. The array is
  // the calling thread's own and stays valid until its next Solve.
  const uint32_t* Solve(const RuneStr* begin, size_t n, size_t max_word_len) const {
    thread_local std::vector<double> best_weight;
    thread_local std::vector<uint32_t> best_length;
    // Each grows on its own test: a growth that fails (bad_alloc) leaves
    // both at sizes that are true, so the next call grows what it must.
    if (best_weight.size() < n + 1) best_weight.resize(n + 1);
    if (best_length.size() < n + 1) best_length.resize(n + 1);
    double* const weight = best_weight.data();
    uint32_t* const length_of = best_length.data();
    // The route from one past the last rune is worth nothing.
    weight[n] = 0.0;
    const Trie& trie = dict_trie_->GetTrie();
    const double min_weight = dict_trie_->GetMinWeight();
    for (size_t i = n; i-- > 0;) {
      // The walk from a position reads the root's child for its rune, then
      // that child's slots for the next rune: the latter is a cache miss as
      // a rule, so it is asked for kPrefetchDistance positions ahead.
      if (i >= kPrefetchDistance) {
        const size_t j = i - kPrefetchDistance;
        const TrieNode* ahead = trie.RootChild(begin[j].rune);
        if (ahead != nullptr && ahead->HasChildren()) trie.PrefetchChild(ahead, begin[j + 1].rune);
      }
      const TrieNode* node = trie.RootChild(begin[i].rune);
      double best = LOWEST_WEIGHT;
      uint32_t length = 1;
      const double single = weight[i + 1] + (node != nullptr && node->HasUnit() ? node->weight : min_weight);
      if (single > best) best = single;
      const size_t limit = std::min(n - i, max_word_len);
      for (size_t k = 1; k < limit && node != nullptr && node->HasChildren(); ++k) {
        node = trie.Child(node, begin[i + k].rune);
        if (node == nullptr || !node->HasUnit()) continue;
        const double value = weight[i + k + 1] + node->weight;
        if (value > best) {
          best = value;
          length = static_cast<uint32_t>(k + 1);
        }
      }
      weight[i] = best;
      length_of[i] = length;
    }
    return length_of;
  }

  // Emits, from position 0, the best entry's word where there is one and
  // the single rune where there is none, jumping past each word.
  void CutByDag(const RuneStr* begin, const RuneStr* end, const std::vector<Dag>& dags,
                std::vector<WordRange>& words) const {
    const size_t n = static_cast<size_t>(end - begin);
    for (size_t i = 0; i < n;) {
      const DictUnit* unit = dags[i].best_unit;
      const size_t length = unit != nullptr ? unit->word.size() : 1;
      words.emplace_back(begin + i, begin + i + length - 1);
      i += length;
    }
  }

  void Cut(const std::string& sentence, std::vector<Word>& words, size_t max_word_len) const {
    const auto cut_span = [this, max_word_len](const RuneStr* span_begin, const RuneStr* span_end,
                                               std::vector<WordRange>& ranges) {
      Cut(span_begin, span_end, ranges, max_word_len);
    };
    CutSentence(sentence, words, cut_span);
  }

  void Cut(const std::string& sentence, std::vector<std::string>& words, size_t max_word_len) const {
    CutSentence(sentence, words, [this, max_word_len](const RuneStr* span_begin, const RuneStr* span_end,
                                                      std::vector<WordRange>& ranges) {
      Cut(span_begin, span_end, ranges, max_word_len);
    });
  }

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    Cut(sentence, words, MAX_WORD_RUNES);
  }

  bool Tag(const std::string& sentence, std::vector<std::pair<std::string, std::string>>& res) const override {
    return tagger_.Tag(sentence, res, *this);
  }

  const DictTrie* GetDictTrie() const override { return dict_trie_; }

 private:
  static constexpr size_t kPrefetchDistance = 8;

  const DictTrie* dict_trie_;
  PosTagger tagger_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
