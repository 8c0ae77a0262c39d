/*
 * Tests how SegmentBase splits a sentence into spans before any dictionary lookup. SpanSegment
 * hands CutSentence a span cutter that returns each span whole, so the output lists the spans as
 * they are. Further tests cover undecodable input and ResetSeparators replacing the separator set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/jieba/SegmentBase.hpp"

using namespace vela::typing::text::jieba;

namespace {

// A segmenter whose span cutter makes each span one word: the cut shows the spans.
class SpanSegment : public SegmentBase {
 public:
  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    std::vector<Word> cut;
    CutSentence(sentence, cut, [](const RuneStr* b, const RuneStr* e, std::vector<WordRange>& r) {
      // WordRange takes its last rune inclusively, hence e - 1: one word per span.
      r.emplace_back(b, e - 1);
    });
    WordsToStrings(cut, words);
  }
  using SegmentBase::ResetSeparators;
};

}  // namespace

TEST(PreFilter, SpansAlternateBetweenRunsAndSingleSeparators) {
  SpanSegment seg;
  struct Case {
    std::string sentence;
    std::vector<std::string> spans;
  };
  // Adjacent separators stay separate one-rune spans. With the default separators, "\r", "," and
  // "." stay inside a run, and the final multibyte rune splits off.
  const std::vector<Case> cases = {
      {"", {}},
      {"abc", {"abc"}},
      {"a b", {"a", " ", "b"}},
      {"\xEF\xBC\x8C\xEF\xBC\x8C", {"\xEF\xBC\x8C", "\xEF\xBC\x8C"}},
      {" \tx\n", {" ", "\t", "x", "\n"}},
      {"a\rb,c.d\xE3\x80\x82", {"a\rb,c.d", "\xE3\x80\x82"}},
  };
  for (const Case& c : cases) {
    // The preloaded "stale" entry shows that Cut clears the output first.
    std::vector<std::string> words{"stale"};
    seg.Cut(c.sentence, words);
    EXPECT_EQ(words, c.spans) << c.sentence;
  }
}

TEST(PreFilter, InvalidUtf8GivesTheErrorLineAndNoWords) {
  SpanSegment seg;
  std::vector<std::string> words{"stale"};
  testing::internal::CaptureStderr();
  // An incomplete UTF-8 sequence at the end voids the whole sentence, even the decodable "ab".
  seg.Cut("ab\xE4\xB8", words);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(words.empty());
  EXPECT_NE(log.find(" csrc/tokenizer/jieba/PreFilter.hpp:24 ERROR decode failed. \n"), std::string::npos) << log;
}

TEST(SegmentBase, ResetSeparatorsRejectsRepeatsAndBadText) {
  SpanSegment seg;
  testing::internal::CaptureStderr();
  // The second "b" repeats the first, so the call fails on a duplicate separator.
  EXPECT_FALSE(seg.ResetSeparators("ab\xE4\xB8\xAD" "b"));
  EXPECT_FALSE(seg.ResetSeparators("\xFF"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("csrc/tokenizer/jieba/SegmentBase.hpp:37 ERROR b already exists\n"), std::string::npos) << log;
  EXPECT_NE(log.find("csrc/tokenizer/jieba/SegmentBase.hpp:32 ERROR decode \xFF failed\n"), std::string::npos) << log;
  // Once "|" is set, a space no longer splits: the new set replaces the defaults rather than
  // adding to them.
  EXPECT_TRUE(seg.ResetSeparators("|"));
  std::vector<std::string> words;
  seg.Cut("a|b c", words);
  EXPECT_EQ(words, (std::vector<std::string>{"a", "|", "b c"}));
}
