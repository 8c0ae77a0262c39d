// The segmenter facade: loads the five data files once, owns the dictionary
// and the HMM model, and builds every segmenter over them.
//
// Logically immutable after construction and safe for concurrent use by
// multiple threads: every cutting method is const, only reads what was
// loaded, and keeps its working state in the calling thread. A data file
// that cannot be loaded throws (limonp::FatalError) out of the constructor
// after its log line, and the members already built are destroyed.
#pragma once

#include <string>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/FullSegment.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/HMMSegment.hpp"
#include "tokenizer/jieba/KeywordExtractor.hpp"
#include "tokenizer/jieba/MPSegment.hpp"
#include "tokenizer/jieba/MixSegment.hpp"
#include "tokenizer/jieba/QuerySegment.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class Jieba {
 public:
  // The files are read in member order: the main and user dictionaries, the
  // HMM model, then the IDF and stop-word files.
  Jieba(const std::string& dict_path, const std::string& hmm_path, const std::string& user_dict_path,
        const std::string& idf_path, const std::string& stop_word_path)
      : dict_trie_(dict_path, user_dict_path, UserWeightMedian),
        hmm_model_(hmm_path),
        mp_segment_(&dict_trie_),
        hmm_segment_(&hmm_model_),
        mix_segment_(&dict_trie_, &hmm_model_),
        full_segment_(&dict_trie_),
        query_segment_(&dict_trie_, &hmm_model_),
        keyword_extractor_(&dict_trie_, &hmm_model_, idf_path, stop_word_path) {}
  Jieba(const Jieba&) = delete;
  Jieba& operator=(const Jieba&) = delete;

  // Accurate mode: words in sentence order.
  void Cut(const std::string& sentence, std::vector<std::string>& words, bool hmm = true) const {
    mix_segment_.Cut(sentence, words, hmm);
  }
  // Search mode: the accurate cut with the shorter dictionary words inside
  // long words emitted before them.
  void CutForSearch(const std::string& sentence, std::vector<std::string>& words, bool hmm = true) const {
    query_segment_.Cut(sentence, words, hmm);
  }

  // The same two modes over runes decoded elsewhere (PreFilter::Decode, or
  // any source of the same records): the word ranges of every span of
  // [begin, end) are appended to `ranges`, pointing into those runes.
  void CutRunes(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges, bool hmm = true) const {
    mix_segment_.CutRunes(begin, end, ranges, hmm);
  }
  void CutRunesForSearch(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges,
                         bool hmm = true) const {
    query_segment_.CutRunes(begin, end, ranges, hmm);
  }

  const DictTrie& GetDictTrie() const { return dict_trie_; }
  const HMMModel& GetHMMModel() const { return hmm_model_; }
  const MPSegment& GetMPSegment() const { return mp_segment_; }
  const HMMSegment& GetHMMSegment() const { return hmm_segment_; }
  const FullSegment& GetFullSegment() const { return full_segment_; }
  const KeywordExtractor& GetKeywordExtractor() const { return keyword_extractor_; }

 private:
  DictTrie dict_trie_;
  HMMModel hmm_model_;
  MPSegment mp_segment_;
  HMMSegment hmm_segment_;
  MixSegment mix_segment_;
  FullSegment full_segment_;
  QuerySegment query_segment_;
  KeywordExtractor keyword_extractor_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
