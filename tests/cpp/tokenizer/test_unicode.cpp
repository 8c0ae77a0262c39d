/*
 * Tests the jieba UTF-8 decoder and the word cutter built on its output. A table runs each byte
 * string through both overloads of DecodeRunesInString, the rune records and the plain code
 * points, and checks success, values and each rune's position. Other tests cover null input, the
 * capacity reserved for the output, and GetWordsFromWordRanges appending words cut from the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/jieba/Unicode.hpp"

using namespace vela::typing::text::jieba;

namespace {

// One table row: the input bytes, whether decoding succeeds, the expected code points, and the
// byte length of each rune; failing rows expect no runes at all.
struct DecodeCase {
  std::string name;
  std::string bytes;
  bool ok;
  std::vector<uint32_t> runes;
  std::vector<uint32_t> lengths;
};

// Keeps only the code points, so a whole result compares with one EXPECT_EQ.
std::vector<uint32_t> Runes(const RuneStrArray& a) {
  std::vector<uint32_t> out;
  for (const RuneStr& r : a) out.push_back(r.rune);
  return out;
}

}  // namespace

TEST(DecodeRunesInString, FollowsTheLeadByteTable) {
  const std::vector<DecodeCase> cases = {
      {"empty", "", true, {}, {}},
      {"ascii and three bytes", "a\xE4\xB8\xAD", true, {0x61, 0x4E2D}, {1, 3}},
      {"four bytes", "\xF0\x9F\x98\x80", true, {0x1F600}, {4}},
      {"two bytes", "\xC3\xA9", true, {0xE9}, {2}},
      {"continuation byte leads a two-byte rune", "\x80\x62", true, {0x22}, {2}},
      {"overlong NUL", "\xC0\x80", true, {0}, {2}},
      {"surrogate", "\xED\xA0\x80", true, {0xD800}, {3}},
      {"above U+10FFFF", "\xF7\xBF\xBF\xBF", true, {0x1FFFFF}, {4}},
      {"follow bytes are masked, not checked", "\xE4\x41\x41", true, {0x4041}, {3}},
      {"three-byte lead cut short", "a\xE4\xB8", false, {}, {}},
      {"two-byte lead at the end", "ab\xC3", false, {}, {}},
      {"four-byte lead cut short", "\xF0\x9F\x98", false, {}, {}},
      {"lead F8", "\xF8\x80\x80\x80\x80", false, {}, {}},
      {"lead FF", "a\xFF", false, {}, {}},
  };
  for (const DecodeCase& c : cases) {
    RuneStrArray runes;
    runes.push_back(RuneStr{7, 7, 7, 7, 7});  // stale content must go
    EXPECT_EQ(DecodeRunesInString(c.bytes, runes), c.ok) << c.name;
    EXPECT_EQ(Runes(runes), c.runes) << c.name;
    // Offsets accumulate the lengths, so each rune must start where the previous ones end; for "a"
    // then U+4E2D the offsets are 0 and 1.
    uint32_t offset = 0;
    // Bounded by both sizes, so a failed decode, which leaves no runes, checks nothing here.
    for (size_t i = 0; i < runes.size() && i < c.lengths.size(); ++i) {
      EXPECT_EQ(runes[i].byte_length, c.lengths[i]) << c.name;
      EXPECT_EQ(runes[i].byte_offset, offset) << c.name;
      EXPECT_EQ(runes[i].rune_index, i) << c.name;
      EXPECT_EQ(runes[i].rune_count, 1u) << c.name;
      offset += c.lengths[i];
    }

    // The code-point overload also gets a stale value, which must be replaced.
    Unicode code_points;
    code_points.push_back(9);
    EXPECT_EQ(DecodeRunesInString(c.bytes, code_points), c.ok) << c.name;
    EXPECT_EQ(std::vector<uint32_t>(code_points.begin(), code_points.end()), c.runes) << c.name;
  }
}

TEST(DecodeRunesInString, NullTextFailsUnlessEmpty) {
  RuneStrArray runes;
  EXPECT_FALSE(DecodeRunesInString(nullptr, 3, runes));
  EXPECT_TRUE(DecodeRunesInString(nullptr, 0, runes));
  EXPECT_TRUE(runes.empty());
}

TEST(DecodeRunesInString, ReservesHalfTheBytesAboveThirtyThree) {
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(std::string(33, 'x'), runes));
  EXPECT_EQ(runes.capacity(), 64u);  // grew by doubling from 16
  // The same array goes in each time, yet its capacity falls from 64 to 34, so the earlier storage
  // is not kept.
  ASSERT_TRUE(DecodeRunesInString(std::string(34, 'x'), runes));
  EXPECT_EQ(runes.capacity(), 34u);  // 17 reserved, then doubled once
  // 60 bytes reserve 30, and one doubling gives exactly 60.
  ASSERT_TRUE(DecodeRunesInString(std::string(60, 'x'), runes));
  EXPECT_EQ(runes.capacity(), 60u);
  EXPECT_EQ(runes.size(), 60u);
}

TEST(GetWordsFromWordRanges, CutsBytesAndPositionsAndAppends) {
  const std::string text = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(text, runes));
  // A range includes its last rune, so {&runes[1], &runes[1]} is one rune; the pointers lie in
  // runes, which must stay unchanged while they are used.
  const std::vector<WordRange> ranges = {
      {&runes[1], &runes[1]},  // the three-byte rune alone
      {&runes[0], &runes[1]},  // "a" and U+4E2D
      {&runes[1], &runes[2]},
  };
  std::vector<Word> words;
  GetWordsFromWordRanges(text, ranges, words);
  GetWordsFromWordRanges(text, ranges, words);  // not cleared: every word twice
  ASSERT_EQ(words.size(), 6u);
  struct Expected {
    std::string text;
    uint32_t byte_offset, rune_index, rune_count;
  };
  const std::vector<Expected> expected = {
      {"\xE4\xB8\xAD", 1, 1, 1},
      {"a\xE4\xB8\xAD", 0, 0, 2},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", 1, 1, 2},
  };
  for (size_t i = 0; i < words.size(); ++i) {
    // The second call appended the same three words, so word i matches expected[i % 3].
    const Expected& e = expected[i % 3];
    EXPECT_EQ(words[i].text, e.text) << i;
    EXPECT_EQ(words[i].byte_offset, e.byte_offset) << i;
    EXPECT_EQ(words[i].rune_index, e.rune_index) << i;
    EXPECT_EQ(words[i].rune_count, e.rune_count) << i;
  }
}
