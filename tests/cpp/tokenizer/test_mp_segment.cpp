/*
 * Tests MPSegment's maximum-probability cut on small dictionaries written to test files. Some
 * tests hand-check routes from known weights, ties, word-length bounds and -inf weights. Others
 * check the sentence-level split at separators and undecodable input. A randomized test compares
 * the span cutter with ReferenceCut, which rebuilds the cut from DictTrie::Find, a backward
 * best-weight pass and CutByDag. A last test shares one const segmenter across four threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/MPSegment.hpp"
#include "test_files.hpp"

using namespace vela::typing::text::jieba;

namespace {

// Three runes standing for P, Q and R, and two more.
const std::string P = "\xE4\xB8\xAD";  // 中
const std::string Q = "\xE5\x9B\xBD";  // 国
const std::string R = "\xE4\xBA\xBA";  // 人
const std::string S = "\xE6\xB0\x91";  // 民
const std::string X = "\xE4\xB9\x99";  // 乙, in no dictionary below unless said

// Decodes the span, runs the span-level Cut and turns the appended ranges back into word strings.
std::vector<std::string> CutSpan(const MPSegment& seg, const std::string& span, size_t max_word_len = MAX_WORD_RUNES) {
  RuneStrArray runes;
  EXPECT_TRUE(DecodeRunesInString(span, runes));
  // The dummy first element is skipped when the words are built, so a Cut that cleared the vector
  // would drop a real word.
  std::vector<WordRange> ranges{WordRange(nullptr, nullptr)};  // the cutter appends
  seg.Cut(runes.begin(), runes.end(), ranges, max_word_len);
  std::vector<Word> words;
  GetWordsFromWordRanges(span, std::vector<WordRange>(ranges.begin() + 1, ranges.end()), words);
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(w.text);
  return out;
}

using Words = std::vector<std::string>;

// The cut as the DAG defines it: Find, the backward solve, CutByDag.
void ReferenceCut(const MPSegment& seg, const DictTrie& dict, const RuneStr* begin, const RuneStr* end,
                  std::vector<WordRange>& words, size_t max_word_len, size_t* ties) {
  std::vector<Dag> dags;
  dict.Find(begin, end, dags, max_word_len);
  const size_t n = dags.size();
  // The loop runs from the last rune backward, so the best weight after each candidate's last rune
  // (index c.first) is already known. Past the end it counts as 0.
  for (size_t i = n; i-- > 0;) {
    dags[i].best_unit = nullptr;
    dags[i].best_weight = LOWEST_WEIGHT;
    for (const DagCandidate& c : dags[i].candidates) {
      const double next = c.first + 1 < n ? dags[c.first + 1].best_weight : 0.0;
      // A candidate with no dictionary unit, such as a lone unknown rune, scores the trie's
      // minimum weight.
      const double value = next + (c.second != nullptr ? c.second->weight : dict.GetMinWeight());
      // Strict > keeps the earliest candidate that reaches the best value, so candidate order
      // settles ties. A NaN value fails both comparisons, so it neither wins nor counts as a tie.
      if (value > dags[i].best_weight) {
        dags[i].best_unit = c.second;
        dags[i].best_weight = value;
      } else if (value == dags[i].best_weight && value != LOWEST_WEIGHT) {
        ++*ties;
      }
    }
  }
  seg.CutByDag(begin, end, dags, words);
}

}  // namespace

TEST(MPSegment, TakesTheMostProbableRoute) {
  // With the total 108: P, Q and R weigh ln(1/108), PQ ln(3/108), QR ln(2/108).
  // From Q, QR beats Q + R; from P, PQ + R beats P + QR.
  const std::string dict = WriteTestFile("dict.txt", P + " 1 n\n" + Q + " 1 n\n" + R + " 1 n\n" + P + Q + " 3 n\n" + Q +
                                                     R + " 2 n\n" + S + " 100 n\n");
  DictTrie trie(dict, "", UserWeightMedian);
  MPSegment seg(&trie);
  // From P, PQ + R scores ln 3 − 2 ln 108 and P + QR scores ln 2 − 2 ln 108, so PQ, R wins.
  EXPECT_EQ(CutSpan(seg, P + Q + R), (Words{P + Q, R}));
  EXPECT_EQ(CutSpan(seg, Q + R), (Words{Q + R}));
  // Bounds 1 and 0 both leave only single runes.
  EXPECT_EQ(CutSpan(seg, P + Q + R, 1), (Words{P, Q, R}));
  EXPECT_EQ(CutSpan(seg, P + Q + R, 0), (Words{P, Q, R}));
  EXPECT_EQ(CutSpan(seg, ""), Words{});
  EXPECT_EQ(CutSpan(seg, X), (Words{X}));
  // ASCII letters outside the dictionary come out one word per byte.
  EXPECT_EQ(CutSpan(seg, X + "ab"), (Words{X, "a", "b"}));
  EXPECT_EQ(seg.GetDictTrie(), &trie);
}

TEST(MPSegment, Constants) {
  uint64_t bits;
  // The raw bits are compared, not the double, so the exact stored value is pinned.
  std::memcpy(&bits, &LOWEST_WEIGHT, sizeof(bits));
  EXPECT_EQ(bits, 0xD4CCB63B5C484765u);
  EXPECT_EQ(MAX_WORD_RUNES, 512u);
}

TEST(MPSegment, TiesGoToTheShorterFirstWord) {
  // A total of 1 makes the weights ln(2) and ln(4) = 2 ln(2), exactly.
  ASSERT_EQ(std::log(4.0), std::log(2.0) + std::log(2.0));
  const std::string dict = WriteTestFile("dict.txt", S + " 1 n\n");
  const std::string tie = WriteTestFile("tie.txt", P + " 2 n\n" + Q + " 2 n\n" + P + Q + " 4 n\n" + R + " 2 n\n" + X +
                                                   R + " 2 n\n");
  DictTrie trie(dict, tie, UserWeightMedian);
  MPSegment seg(&trie);
  // P + Q sums to ln 4, the same as PQ, and the tie gives the shorter first word.
  EXPECT_EQ(CutSpan(seg, P + Q), (Words{P, Q}));
  // X is no word (it weighs the minimum, 0): X then R ties with XR.
  EXPECT_EQ(CutSpan(seg, X + R), (Words{X, R}));

  // Raising PQ to 5 gives ln 5, which beats the ln 4 of P + Q.
  const std::string wins = WriteTestFile("wins.txt", P + " 2 n\n" + Q + " 2 n\n" + P + Q + " 5 n\n");
  DictTrie trie2(dict, wins, UserWeightMedian);
  MPSegment seg2(&trie2);
  EXPECT_EQ(CutSpan(seg2, P + Q), (Words{P + Q}));
}

TEST(MPSegment, WordsLongerThanTheBoundAreNeverProduced) {
  const std::string dict = WriteTestFile("dict.txt", P + Q + R + S + " 100 n\n" + P + " 1 n\n" + Q + R + " 1 n\n");
  DictTrie trie(dict, "", UserWeightMedian);
  MPSegment seg(&trie);
  EXPECT_EQ(CutSpan(seg, P + Q + R + S), (Words{P + Q + R + S}));
  EXPECT_EQ(CutSpan(seg, P + Q + R + S, 4), (Words{P + Q + R + S}));
  // With bound 3 the four-rune word is out of reach, so QR is taken and S stands alone at the
  // minimum weight.
  EXPECT_EQ(CutSpan(seg, P + Q + R + S, 3), (Words{P, Q + R, S}));
}

TEST(MPSegment, NegativeInfinityNeverWins) {
  // AB has frequency 0 (weight -inf), so the smallest weight is -inf too:
  // a rune outside the dictionary is worth -inf and keeps the floor.
  const std::string dict = WriteTestFile("dict.txt", P + " 1 n\n" + Q + " 1 n\n" + P + Q + " 0 n\n" + R + " 2 n\n");
  DictTrie trie(dict, "", UserWeightMedian);
  ASSERT_EQ(trie.GetMinWeight(), -std::numeric_limits<double>::infinity());
  MPSegment seg(&trie);
  // The total is 4, so P + Q scores 2 ln(1/4), which is finite and beats PQ's -inf.
  EXPECT_EQ(CutSpan(seg, P + Q), (Words{P, Q}));
  EXPECT_EQ(CutSpan(seg, P + Q + X + R), (Words{P, Q, X, R}));
  // QX lifts Q out of the floor; P, whose only longer word weighs -inf, stays alone.
  const std::string user = WriteTestFile("user.txt", Q + X + " 3 n\n");
  DictTrie trie2(dict, user, UserWeightMedian);
  MPSegment seg2(&trie2);
  EXPECT_EQ(CutSpan(seg2, P + Q + X), (Words{P, Q + X}));
  EXPECT_EQ(CutSpan(seg2, X + P + Q + X), (Words{X, P, Q + X}));
}

TEST(MPSegment, SentenceLayersSplitAtSeparators) {
  const std::string dict = WriteTestFile("dict.txt", P + Q + " 5 n\n" + R + S + " 5 n\n" + "ab 1 n\n");
  // Only the pairs PQ and RS and the ASCII word ab are in the dictionary.
  DictTrie trie(dict, "", UserWeightMedian);
  MPSegment seg(&trie);

  std::vector<std::string> words{"stale"};
  seg.Cut(P + Q + " " + Q + R + S + "\xEF\xBC\x8C" + "ab.a\tb", words);
  // Each separator is its own word between spans; "." is not a separator here but an unknown
  // single rune.
  EXPECT_EQ(words, (Words{P + Q, " ", Q, R + S, "\xEF\xBC\x8C", "ab", ".", "a", "\t", "b"}));

  seg.Cut(P + Q + R + S, words, 1);
  EXPECT_EQ(words, (Words{P, Q, R, S}));

  std::vector<Word> cut;
  // The Word overload reports positions: "x" and the space are one byte and one rune each, so PQ
  // starts at byte 2 and rune 2.
  seg.Cut("x " + P + Q, cut, MAX_WORD_RUNES);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[2].text, P + Q);
  EXPECT_EQ(cut[2].byte_offset, 2u);
  EXPECT_EQ(cut[2].rune_index, 2u);
  EXPECT_EQ(cut[2].rune_count, 2u);

  testing::internal::CaptureStderr();
  // A truncated UTF-8 sequence at the end makes the whole sentence fail, so no words are returned,
  // not even PQ.
  seg.Cut(P + Q + "\xE4\xB8", words);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(words.empty());
  EXPECT_NE(log.find(" csrc/tokenizer/jieba/PreFilter.hpp:24 ERROR decode failed. \n"), std::string::npos) << log;
}

// The one-pass cut against Find + backward solve + CutByDag, over random
// small dictionaries whose frequencies make ties, negative infinities
// (frequency 0) and NaNs (negative frequencies) common.
TEST(MPSegment, MatchesTheDagReferenceOnRandomDictionaries) {
  // A fixed seed keeps any failing dictionary and sentence reproducible.
  std::mt19937 rng(20240607);
  const std::vector<std::string> alphabet = {P, Q, R, S, "a", "\xF0\xA0\x80\x80" /* U+20000 */};
  const std::vector<std::string> outside = {X, "z", "\xEF\xBC\x8C", " "};
  // Frequency "0" makes -inf weights and "-1" makes NaNs; "x" is not a number.
  const std::vector<std::string> main_freqs = {"1", "1", "2", "2", "4", "0.5", "0", "3", "-1", "x"};
  const std::vector<std::string> user_freqs = {"1", "2", "4", "0", "7", "-2"};
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const auto word = [&](size_t max_runes) {
    std::string w;
    for (size_t k = 0, n = 1 + below(max_runes); k < n; ++k) w += pick(alphabet);
    return w;
  };

  size_t ties = 0, spans = 0;
  for (int round = 0; round < 300; ++round) {
    std::string main_text, user_text;
    for (size_t k = 0, n = 1 + below(10); k < n; ++k) main_text += word(4) + " " + pick(main_freqs) + " t\n";
    for (size_t k = 0, n = below(5); k < n; ++k) {
      // User lines come in three shapes: a bare word, a word with a tag, and a word with a
      // frequency and a tag.
      switch (below(3)) {
        case 0: user_text += word(3) + "\n"; break;
        case 1: user_text += word(3) + " u\n"; break;
        default: user_text += word(3) + " " + pick(user_freqs) + " u\n"; break;
      }
    }
    const std::string dict_path = WriteTestFile("dict.txt", main_text);
    const std::string user_path = WriteTestFile("user.txt", user_text);
    // The user file is passed only when it has lines; the weight option is one of the first three
    // enum values.
    DictTrie trie(dict_path, user_text.empty() ? "" : user_path, static_cast<UserWordWeightOption>(below(3)));
    MPSegment seg(&trie);
    for (int s = 0; s < 20; ++s) {
      std::string sentence;
      // About one rune in five comes from outside the alphabet, so unknown runes and separators
      // mix into the spans.
      for (size_t k = 0, n = below(16); k < n; ++k) sentence += below(5) == 0 ? pick(outside) : pick(alphabet);
      RuneStrArray runes;
      ASSERT_TRUE(DecodeRunesInString(sentence, runes));
      // Bounds 0 to 3 cut through multi-rune words; MAX_WORD_RUNES leaves every word possible.
      for (size_t max_word_len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, MAX_WORD_RUNES}) {
        std::vector<WordRange> fast, reference;
        seg.Cut(runes.begin(), runes.end(), fast, max_word_len);
        ReferenceCut(seg, trie, runes.begin(), runes.end(), reference, max_word_len, &ties);
        ++spans;
        ASSERT_EQ(fast.size(), reference.size()) << main_text << "--\n" << user_text << "--\n" << sentence;
        for (size_t k = 0; k < fast.size(); ++k) {
          ASSERT_EQ(fast[k].first_rune, reference[k].first_rune) << main_text << "--\n" << user_text << "--\n"
                                                                 << sentence << " max " << max_word_len;
          ASSERT_EQ(fast[k].last_rune, reference[k].last_rune) << main_text << "--\n" << user_text << "--\n"
                                                               << sentence << " max " << max_word_len;
        }
      }
    }
  }
  // This shows the random dictionaries really reached the equal-weight branch, so the tie rule was
  // compared.
  EXPECT_GT(ties, 100u);  // the comparison did meet ties
  // 300 rounds × 20 sentences × 5 bounds.
  EXPECT_EQ(spans, 300u * 20u * 5u);
}

TEST(MPSegment, ThreadsShareOneSegmenter) {
  const std::string dict = WriteTestFile("dict.txt", P + " 3 n\n" + Q + " 2 n\n" + P + Q + " 4 n\n" + Q + R + S +
                                                     " 2 n\n" + R + S + " 1 n\n");
  DictTrie trie(dict, "", UserWeightMedian);
  const MPSegment seg(&trie);
  std::vector<std::string> sentences;
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {P, Q, R, S, X, " "};
  for (int i = 0; i < 200; ++i) {
    std::string s;
    // Long sentences too, so the scratch buffers grow while other threads cut.
    const size_t n = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? 3000 : 30)(rng);
    for (size_t k = 0; k < n; ++k) s += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    sentences.push_back(s);
  }
  std::vector<std::vector<std::string>> expected(sentences.size());
  // The expected cuts are made on one thread before any others start.
  for (size_t i = 0; i < sentences.size(); ++i) seg.Cut(sentences[i], expected[i]);
  // Each thread has its own counter, so no int is written by two threads.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> words;
      for (int pass = 0; pass < 5; ++pass) {
        for (size_t i = 0; i < sentences.size(); ++i) {
          // The offsets give each thread and pass a different visiting order, so threads cut
          // different sentences at the same time.
          const size_t k = (i * 7 + t * 13 + pass) % sentences.size();
          seg.Cut(sentences[k], words);
          mismatches[t] += words != expected[k];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}
