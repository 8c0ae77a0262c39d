// Base of every segmenter: the separator runes, and the sentence-level cut
// shared by all of them. Read-only after construction; every cut keeps its
// working state on the caller's side, so one object serves many threads.
#pragma once
#include <string>
#include <vector>

#include "tokenizer/jieba/PreFilter.hpp"
#include "tokenizer/jieba/RuneSet.hpp"
#include "tokenizer/jieba/Unicode.hpp"
#include "tokenizer/limonp/Logging.hpp"
namespace vela {
namespace typing {
namespace text {
namespace jieba {

const char* const SPECIAL_SEPARATORS = " \t\n\xEF\xBC\x8C\xE3\x80\x82";  // space, tab, LF, ，。

class SegmentBase {
 public:
  SegmentBase() { FATAL_CHECK(ResetSeparators(SPECIAL_SEPARATORS)); }
  virtual ~SegmentBase() = default;

  // Replaces the words in `words` with the cut of `sentence`.
  virtual void Cut(const std::string& sentence, std::vector<std::string>& words) const = 0;

  // Makes the runes of `s` the separator set; false on bad UTF-8 or a repeat.
  bool ResetSeparators(const std::string& s) {
    separators_.clear();
    RuneStrArray runes;
    if (!DecodeRunesInString(s, runes)) {
      LOG_AT(Error) << "decode " << s << " failed";
      return false;
    }
    for (const RuneStr& r : runes) {
      if (!separators_.insert(r.rune)) {
        LOG_AT(Error) << s.substr(r.byte_offset, r.byte_length) << " already exists";
        return false;
      }
    }
    return true;
  }

 protected:
  // Hands every span of the runes [begin, end) to `cut_span(span_begin,
  // span_end, ranges)`, in order: the runes may come from PreFilter::Decode
  // or from any other source of the same records.
  template <class SpanCutter>
  void CutRuneSpans(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges,
                    SpanCutter&& cut_span) const {
    for (const RuneStr* p = begin; p != end;) {
      const RuneStr* q = PreFilter::SpanEnd(separators_, p, end);
      cut_span(p, q, ranges);
      p = q;
    }
  }

  // Decodes once, splits at separators and hands every span to
  // `cut_span(begin, end, ranges)`; the word bytes are copied out once.
  template <class SpanCutter>
  void CutSentence(const std::string& sentence, std::vector<Word>& words, SpanCutter&& cut_span) const {
    PreFilter filter(separators_, sentence);
    std::vector<WordRange>& ranges = SentenceRanges(sentence.size());
    while (filter.HasNext()) {
      const PreFilter::Span span = filter.Next();
      cut_span(span.begin, span.end, ranges);
    }
    words.clear();
    words.reserve(ranges.size());
    GetWordsFromWordRanges(sentence, ranges, words);
  }

  // The same cut, the words as plain strings built straight from the ranges.
  template <class SpanCutter>
  void CutSentence(const std::string& sentence, std::vector<std::string>& words, SpanCutter&& cut_span) const {
    PreFilter filter(separators_, sentence);
    std::vector<WordRange>& ranges = SentenceRanges(sentence.size());
    while (filter.HasNext()) {
      const PreFilter::Span span = filter.Next();
      cut_span(span.begin, span.end, ranges);
    }
    GetStringsFromWordRanges(sentence, ranges, words);
  }

  static void WordsToStrings(std::vector<Word>& words, std::vector<std::string>& out) {
    out.resize(words.size());
    for (size_t i = 0; i < words.size(); ++i) out[i] = std::move(words[i].text);
  }

  // The thread's range vector for one sentence-level cut, emptied, with
  // room for bytes / 2 ranges. Sentence-level cuts never nest (span cutters
  // work on runes), so one per thread serves them all; a huge sentence
  // gives its memory back at the next cut.
  static std::vector<WordRange>& SentenceRanges(size_t bytes) {
    static constexpr size_t kRetained = size_t{1} << 16;
    thread_local std::vector<WordRange> ranges;
    if (ranges.capacity() > kRetained && bytes / 2 <= kRetained) std::vector<WordRange>().swap(ranges);
    ranges.clear();
    ranges.reserve(bytes / 2);
    return ranges;
  }

  RuneSet separators_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
