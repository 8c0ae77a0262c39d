#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tokenizer/jieba/Jieba.hpp"
#include "test_files.hpp"

using namespace vela::typing::text::jieba;
using Words = std::vector<std::string>;

namespace {

// A model in which no run of unknown runes is ever joined: every state but
// S is impossible, so the HMM cuts one word per rune.
const char* const kSingleRuneModel =
    "-3.14e+100 -3.14e+100 -3.14e+100 0\n"
    "-3.14e+100 -3.14e+100 -3.14e+100 -3.14e+100\n"
    "-3.14e+100 -3.14e+100 -3.14e+100 -3.14e+100\n"
    "-3.14e+100 -3.14e+100 -3.14e+100 -3.14e+100\n"
    "-3.14e+100 -3.14e+100 -3.14e+100 0\n"
    "a:0\nb:0\nc:0\nd:0\n";

// A model that joins every run of unknown runes into one word, B M... E:
// only B may start, B and M lead on to M or E, and every CJK rune of the
// tests is listed in the B, E and M tables.
const char* const kJoiningModel =
    "0 -3.14e+100 -3.14e+100 -3.14e+100\n"
    "-3.14e+100 -1 -2 -3.14e+100\n"
    "-1 -3.14e+100 -3.14e+100 -3.14e+100\n"
    "-3.14e+100 -1 -2 -3.14e+100\n"
    "-1 -3.14e+100 -3.14e+100 -3.14e+100\n"
    "\xE4\xB8\x80:0,\xE4\xB8\x81:0,\xE4\xB8\x82:0,\xE4\xB8\x83:0\n"
    "\xE4\xB8\x80:0,\xE4\xB8\x81:0,\xE4\xB8\x82:0,\xE4\xB8\x83:0\n"
    "\xE4\xB8\x80:0,\xE4\xB8\x81:0,\xE4\xB8\x82:0,\xE4\xB8\x83:0\n"
    "a:0\n";

struct Files {
  std::string dict, hmm, user, idf, stop;
};

Files WriteModel(const std::string& dict, const std::string& hmm, const std::string& user) {
  return Files{WriteTestFile("dict.txt", dict), WriteTestFile("hmm.txt", hmm), WriteTestFile("user.txt", user),
               WriteTestFile("idf.txt", "AB 2.0\n\nCD 4.0\n"), WriteTestFile("stop.txt", "\nthe\r\n")};
}

// Letters stand for CJK runes so cases read easily: A..H are U+4E00 + k.
std::string Cjk(const std::string& letters) {
  std::string out;
  for (char c : letters) {
    if (c >= 'A' && c <= 'H') {
      const uint32_t rune = 0x4E00 + static_cast<uint32_t>(c - 'A');
      out += static_cast<char>(0xE0 | (rune >> 12));
      out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
      out += c;
    }
  }
  return out;
}

Words CjkWords(std::initializer_list<const char*> words) {
  Words out;
  for (const char* w : words) out.push_back(Cjk(w));
  return out;
}

}  // namespace

TEST(QuerySegment, SubWordsOfTwoThenThreeRunesBeforeTheWord) {
  const Files f = WriteModel(Cjk("AB 5 n\nCD 5 n\nABC 5 n\nABCD 50 n\nE 1 n\n"), kSingleRuneModel, "");
  const Jieba jieba(f.dict, f.hmm, f.user, f.idf, f.stop);
  Words words{"stale"};
  jieba.CutForSearch(Cjk("ABCDE"), words);
  EXPECT_EQ(words, CjkWords({"AB", "CD", "ABC", "ABCD", "E"}));
  jieba.Cut(Cjk("ABCDE"), words);
  EXPECT_EQ(words, CjkWords({"ABCD", "E"}));
  // A sub-word that occurs twice inside one word is emitted twice.
  const Files g = WriteModel(Cjk("AB 5 n\nABAB 50 n\n"), kSingleRuneModel, "");
  const Jieba twice(g.dict, g.hmm, g.user, g.idf, g.stop);
  twice.CutForSearch(Cjk("ABAB"), words);
  EXPECT_EQ(words, CjkWords({"AB", "AB", "ABAB"}));
}

TEST(MixSegment, RunsOfSingleRunesGoToTheHmmAndProtectedRunesSplitThem) {
  // C is a one-rune user word; A, B and D are only main-dictionary single runes.
  const Files f = WriteModel(Cjk("A 1 n\nB 1 n\nD 1 n\nEF 100 n\n"), kJoiningModel, Cjk("C\n"));
  const Jieba jieba(f.dict, f.hmm, f.user, f.idf, f.stop);
  Words words;
  jieba.Cut(Cjk("ABEFAB"), words);
  EXPECT_EQ(words, CjkWords({"AB", "EF", "AB"}));  // runs at both ends, joined by the HMM
  jieba.Cut(Cjk("ABCDA"), words);
  EXPECT_EQ(words, CjkWords({"AB", "C", "DA"}));  // the protected rune stays alone
  jieba.Cut(Cjk("C"), words);
  EXPECT_EQ(words, CjkWords({"C"}));
  // Without the HMM the cut is the maximum-probability one.
  jieba.Cut(Cjk("ABEFAB"), words, false);
  EXPECT_EQ(words, CjkWords({"A", "B", "EF", "A", "B"}));
  // A separator ends a run: the HMM never joins across it.
  jieba.Cut(Cjk("A B"), words);
  EXPECT_EQ(words, CjkWords({"A", " ", "B"}));
}

TEST(FullSegment, EveryLongWordAndTheUncoveredSingleRunes) {
  const Files f = WriteModel(Cjk("AB 1 n\nBC 1 n\nA 1 n\nABCD 1 n\n"), kSingleRuneModel, "");
  const Jieba jieba(f.dict, f.hmm, f.user, f.idf, f.stop);
  Words words;
  jieba.GetFullSegment().Cut(Cjk("ABCDEF"), words);
  // A is a word but a longer one starts there; E and F are reached by nothing.
  EXPECT_EQ(words, CjkWords({"AB", "ABCD", "BC", "E", "F"}));
  jieba.GetFullSegment().Cut(Cjk("EF AB"), words);
  EXPECT_EQ(words, CjkWords({"E", "F", " ", "AB"}));
}

TEST(KeywordExtractor, IdfAverageCountsEveryLineAndBadLinesAreReported) {
  const Files f = WriteModel(Cjk("AB 1 n\n"), kSingleRuneModel, "");
  const std::string idf = WriteTestFile("idf3.txt", "AB 2.0\n\nCD 4.0\nx y z\nEF abc\nAB 6.0");
  testing::internal::CaptureStderr();
  const Jieba jieba(f.dict, f.hmm, f.user, idf, f.stop);
  const std::string log = testing::internal::GetCapturedStderr();
  const KeywordExtractor& k = jieba.GetKeywordExtractor();
  EXPECT_EQ(k.IdfMap().size(), 3u);
  EXPECT_EQ(k.IdfMap().at("AB"), 6.0);  // the last line wins
  EXPECT_EQ(k.IdfMap().at("EF"), 0.0);  // a non-number reads as 0
  EXPECT_DOUBLE_EQ(k.IdfAverage(), (2.0 + 4.0 + 0.0 + 6.0) / 6);
  EXPECT_NE(log.find("csrc/tokenizer/jieba/KeywordExtractor.hpp:109 ERROR lineno: 1 empty. skipped.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("csrc/tokenizer/jieba/KeywordExtractor.hpp:114 ERROR line: x y z, lineno: 3 empty. skipped.\n"),
            std::string::npos)
      << log;
  // Stop words are taken byte for byte: the empty line and the carriage return stay.
  EXPECT_EQ(k.StopWords().count(""), 1u);
  EXPECT_EQ(k.StopWords().count("the\r"), 1u);

  const std::string empty = WriteTestFile("empty_idf.txt", "");
  const Jieba nothing(f.dict, f.hmm, f.user, empty, f.stop);
  EXPECT_TRUE(std::isnan(nothing.GetKeywordExtractor().IdfAverage()));
}

TEST(Jieba, AMissingFileStopsConstructionWithItsFatalLine) {
  const Files f = WriteModel(Cjk("AB 1 n\n"), kSingleRuneModel, "");
  struct Case {
    int which;  // 0 idf, 1 stop words
    const char* where;
  };
  for (const Case& c : {Case{0, "KeywordExtractor.hpp:100"}, Case{1, "KeywordExtractor.hpp:126"}}) {
    const std::string missing = testing::TempDir() + "no_such_file";
    testing::internal::CaptureStderr();
    try {
      Jieba jieba(f.dict, f.hmm, f.user, c.which == 0 ? missing : f.idf, c.which == 1 ? missing : f.stop);
      FAIL() << "constructed";
    } catch (const vela::typing::text::limonp::FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                "exp: [ifs.is_open()] false. open " + missing + " failed: No such file or directory");
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::regex line(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d csrc/tokenizer/jieba/)" + std::string(c.where) +
                          R"( FATAL exp: \[ifs\.is_open\(\)\] false\. open .*no_such_file failed\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
  }
}

TEST(Jieba, BothModesShareTheDictionaryAndEmptyInputGivesNothing) {
  const Files f = WriteModel(Cjk("AB 1 n\nF 1 n\n"), kSingleRuneModel, Cjk("CDE\n"));
  const Jieba jieba(f.dict, f.hmm, f.user, f.idf, f.stop);
  Words words{"stale"};
  jieba.Cut("", words);
  EXPECT_TRUE(words.empty());
  jieba.CutForSearch("", words);
  EXPECT_TRUE(words.empty());
  jieba.Cut(Cjk("CDEAB"), words);
  EXPECT_EQ(words, CjkWords({"CDE", "AB"}));
  jieba.CutForSearch(Cjk("CDEAB"), words);
  EXPECT_EQ(words, CjkWords({"CDE", "AB"}));
  jieba.Cut(" \xEF\xBC\x8C\n", words);
  EXPECT_EQ(words, (Words{" ", "\xEF\xBC\x8C", "\n"}));
}
