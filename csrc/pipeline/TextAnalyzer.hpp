// The tokens to index of a text: the words of a cut (accurate or search
// mode) less those that carry nothing to search for. Read-only after
// construction and safe for concurrent use by multiple threads; each thread
// brings its own AnalyzeScratch.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tokenizer/jieba/Jieba.hpp"

namespace vela {
namespace typing {
namespace text {

// True for a code point that is white space (as Python's str.isspace), one
// of the segmenter's separators, or punctuation (Unicode category P*).
bool IsBlankOrPunctuation(uint32_t rune);
// The Unicode version of the punctuation table.
const char* PunctuationUnicodeVersion();

// What one thread reuses from text to text.
struct AnalyzeScratch {
  jieba::RuneStrArray runes;
  std::vector<jieba::WordRange> ranges;
};

// Appends to `words` the words of the accurate (search false) or search cut
// of `text` (UTF-8 of less than 4 GiB), as views into `text`, in order.
// Throws std::invalid_argument for a text that does not decode.
void CutText(const jieba::Jieba& facade, std::string_view text, bool search, AnalyzeScratch& scratch,
             std::vector<std::string_view>& words);

class TextAnalyzer {
 public:
  struct Options {
    bool search = true;               // search-mode cut, else accurate
    bool drop_punctuation = true;     // drop words made only of IsBlankOrPunctuation runes
    bool drop_stop_words = false;     // drop the facade's stop words
  };

  // Keeps `facade` alive as long as the analyzer.
  TextAnalyzer(std::shared_ptr<const jieba::Jieba> facade, Options options);

  // Appends to `tokens` the tokens of `text`: the cut in the analyzer's
  // mode, less the dropped words.
  void Analyze(std::string_view text, AnalyzeScratch& scratch, std::vector<std::string_view>& tokens) const;

 private:
  std::shared_ptr<const jieba::Jieba> facade_;
  Options options_;
  const uint64_t* bmp_blank_;  // IsBlankOrPunctuation over the BMP, one bit per rune
  std::unordered_set<std::string_view> stop_words_;  // views of the facade's own
};

}  // namespace text
}  // namespace typing
}  // namespace vela
