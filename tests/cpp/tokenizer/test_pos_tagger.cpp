#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/MPSegment.hpp"
#include "tokenizer/jieba/PosTagger.hpp"
#include "test_files.hpp"

using namespace vela::typing::text::jieba;

namespace {

const std::string kMiddle = "\xE4\xB8\xAD";   // 中
const std::string kCountry = "\xE5\x9B\xBD";  // 国
const std::string kPerson = "\xE4\xBA\xBA";   // 人

class PosTaggerTest : public testing::Test {
 protected:
  PosTaggerTest()
      : trie_(WriteTestFile("dict.txt", kMiddle + kCountry + " 5 ns\n" + "12 3 nz\n" + kPerson + " 4 n\n"),
              WriteTestFile("user.txt", "ab1\n"), UserWeightMedian),
        seg_(&trie_) {}

  DictTrie trie_;
  MPSegment seg_;
  PosTagger tagger_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(PosTaggerTest, DictionaryTagOrAsciiRule) {
  struct Case {
    std::string word, tag;
  };
  const std::vector<Case> cases = {
      {kMiddle + kCountry, "ns"},    // a tagged dictionary word
      {"12", "nz"},                  // its tag wins over the rule
      {"ab1", "eng"},                // a dictionary word without a tag falls through
      {"a", "x"},                    // one rune: half of 1 is 0, nothing is counted
      {"5", "x"},
      {"5a", "m"},                   // only the first rune is counted
      {"a5", "eng"},
      {kMiddle + kPerson, "x"},      // no ASCII rune
      {"1.25", "eng"},               // the digit and the full stop are counted
      {"1234" + kMiddle, "m"},
      {"2024", "m"},
      {"", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(tagger_.LookupTag(c.word, seg_), c.tag) << c.word;
}

TEST_F(PosTaggerTest, UndecodableWordIsLoggedAndTaggedX) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tagger_.LookupTag("a\xE4\xB8", seg_), "x");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" csrc/tokenizer/jieba/PosTagger.hpp:42 ERROR Decode failed.\n"), std::string::npos) << log;
}

TEST_F(PosTaggerTest, TagAppendsThePairsOfTheSegmentersCut) {
  Pairs res;
  EXPECT_FALSE(seg_.Tag("", res));
  EXPECT_TRUE(seg_.Tag(kMiddle + kCountry + kPerson + " 12", res));
  const Pairs first = {{kMiddle + kCountry, "ns"}, {kPerson, "n"}, {" ", "x"}, {"12", "nz"}};
  EXPECT_EQ(res, first);
  EXPECT_TRUE(seg_.Tag("", res));  // nothing added, but res is not empty
  EXPECT_TRUE(tagger_.Tag("5a", res, seg_));
  Pairs both = first;
  both.insert(both.end(), {{"5", "x"}, {"a", "x"}});
  EXPECT_EQ(res, both);
}
