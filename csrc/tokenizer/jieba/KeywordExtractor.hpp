// The data for weighting words by inverse document frequency: an IDF value
// per word, their average, and the stop words. Loaded with the facade, so
// both files are read, and their faults reported, when a Jieba object is
// built; nothing reads them afterwards.
//
// IDF file: one "word value" line per word (one space); the value is read
// with atof. Empty lines and lines without exactly two fields are reported
// and skipped but still counted: the average divides the sum of the accepted
// values by every line read. A word listed twice keeps its last value.
//
// Stop-word file: one word per line, taken byte for byte (no trimming; an
// empty line makes the empty string a stop word).
//
// Construction reads the IDF file first, then the stop-word file; a file
// that cannot be opened stops the construction with a fatal check, while a
// malformed IDF line is reported and skipped. Numbers never fail to convert.
//
// The extractor owns its own accurate-mode segmenter (a MixSegment over the
// facade's dictionary and model); the dictionary and the model themselves
// belong to the facade, which outlives the extractor.
// Read-only after construction.
#pragma once

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/MixSegment.hpp"
#include "tokenizer/jieba/WordWeightMap.hpp"
#include "tokenizer/limonp/File.hpp"
#include "tokenizer/limonp/Logging.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class KeywordExtractor {
 public:
  KeywordExtractor(const DictTrie* dict_trie, const HMMModel* model, const std::string& idf_path,
                   const std::string& stop_word_path)
      : segment_(dict_trie, model) {
    // The IDF table is a flat map built in one pass; the stop-word set stays at one word per bucket.
    stop_words_.max_load_factor(1.0);
    LoadIdfDict(idf_path);
    LoadStopWordDict(stop_word_path);
  }
  ~KeywordExtractor() = default;
  KeywordExtractor(const KeywordExtractor&) = delete;
  KeywordExtractor& operator=(const KeywordExtractor&) = delete;

  // Read-only views of what was loaded. Nothing in the module's Python
  // surface reads them; they exist for native callers and tests.

  // IDF value per word (size(), count(word), at(word), find(word) and
  // for_each, like a read-only hash map).
  const WordWeightMap& IdfMap() const { return idf_map_; }

  // Average IDF over every line read (not a number for an empty file).
  double IdfAverage() const { return idf_average_; }

  // The stop words, byte for byte.
  const std::unordered_set<std::string>& StopWords() const { return stop_words_; }

  // The segmenter the extractor cuts with.
  const MixSegment& Segment() const { return segment_; }

 private:
  // The accurate-mode segmenter over the facade's dictionary and model,
  // which both stay owned by the facade.
  MixSegment segment_;
  // IDF value per word, keyed by the word's UTF-8 bytes.
  WordWeightMap idf_map_;
  // The sum of the accepted IDF values divided by the number of lines read.
  double idf_average_ = 0.0;
  // The stop words, byte for byte as in the file.
  std::unordered_set<std::string> stop_words_;

  // The statements that report problems sit at fixed lines of this file
  // (open check 100, empty line 109, field count 114, stop words 129): log
  // readers and tests refer to them by line. Keep the layout when editing.
  //
  // IDF file, line by line (lines end at "\n", nothing is trimmed, so a
  // carriage return stays part of the last field):
  //   - an empty line is reported with its 0-based number and skipped;
  //   - a line that does not split at single spaces into exactly two fields
  //     (two adjacent spaces make an empty field) is reported and skipped;
  //   - otherwise the second field is read with atof (0.0 when it holds no
  //     number) and stored for the first, a later line overriding an
  //     earlier one for the same word; the value is added to the sum.
  // Every line read counts toward the average, skipped or not, and a word
  // listed twice adds both values to the sum. An empty file gives 0 / 0, a
  // value that is not a number, and no error.
  void LoadIdfDict(const std::string& idf_path) {
    limonp::InputFile ifs(idf_path);  // a missing file stops the construction of the whole facade
    FATAL_CHECK(ifs.is_open()) << "open " << idf_path << " failed" << limonp::Reason(ifs.error());
    const std::string content = ifs.ReadAll();
    idf_map_.reserve(limonp::CountByte(content, '\n') + 1, content.size());
    limonp::FieldViews<2> buf;  // views of the line's fields: only the word is copied, into the map
    // lineno counts every line read from 0, skipped ones included: the number the messages show, the divisor.
    unsigned lineno = 0;
    double sum = 0.0;
    for (std::string_view rest(content), line; limonp::NextLine(rest, line); ++lineno) {
      if (line.empty()) {
        LOG_AT(Error) << "lineno: " << lineno << " empty. skipped.";
        continue;
      }
      buf.Split(line, ' ');
      if (buf.size() != 2) {
        LOG_AT(Error) << "line: " << line << ", lineno: " << lineno << " empty. skipped.";
        continue;
      }
      const double idf = limonp::AtofField(buf[1].data(), buf[1].data() + buf[1].size());
      idf_map_.insert_or_assign(buf[0], idf);
      sum += idf;
    }
    idf_average_ = sum / lineno;
  }

  void LoadStopWordDict(const std::string& stop_word_path) {
    limonp::InputFile ifs(stop_word_path);
    FATAL_CHECK(ifs.is_open()) << "open " << stop_word_path << " failed" << limonp::Reason(ifs.error());
    const std::string content = ifs.ReadAll();
    for (std::string_view rest(content), line; limonp::NextLine(rest, line);) stop_words_.emplace(line);
  }

};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
