// Several threads at once on shared read-only objects: one facade cutting in
// both modes (as the Python binding does with the interpreter lock released),
// and the const operations of BM25 and the JSON parser. Built with
// ThreadSanitizer by scripts/sanitize.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bm25/BM25.hpp"
#include "json/JSON.hpp"
#include "tokenizer/jieba/Jieba.hpp"
#include "test_files.hpp"

using namespace vela::typing::text;
using Words = std::vector<std::string>;

namespace {

// Runs `work(thread, round)` on `threads` threads for `rounds` rounds each.
template <class Work>
void InThreads(int threads, int rounds, Work work) {
  // The callable is captured by reference and shared by all threads; joining them all before
  // returning keeps it and the caller's data alive while they run.
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&work, t, rounds] {
      for (int r = 0; r < rounds; ++r) work(t, r);
    });
  }
  for (std::thread& th : pool) th.join();
}

struct Results {
  Words accurate, search;
  // Equal only when both the accurate and the search cut match.
  bool operator==(const Results& other) const { return accurate == other.accurate && search == other.search; }
};

// Both modes cut with the HMM on, into fresh vectors.
Results CutBoth(const jieba::Jieba& facade, const std::string& sentence) {
  Results r;
  facade.Cut(sentence, r.accurate, true);
  facade.CutForSearch(sentence, r.search, true);
  return r;
}

}  // namespace

TEST(Concurrency, ThreadsCutWithOneFacade) {
  // Both facades read the same HMM, IDF and stop-word files and differ only in their dictionaries
  // and user words.
  const std::string hmm = WriteTestFile("hmm.txt",
                                    "-0.5 -3.14e+100 -3.14e+100 -1.0\n"
                                    "-3.14e+100 -0.3 -1.5 -3.14e+100\n-0.7 -3.14e+100 -3.14e+100 -0.7\n"
                                    "-3.14e+100 -0.4 -1.2 -3.14e+100\n-0.6 -3.14e+100 -3.14e+100 -0.8\n"
                                    "杭:-1.0,研:-2.0,生:-3.0\n州:-1.0,究:-2.0,命:-1.5\n研:-5.0\n杭:-8.0,州:-8.0,生:-2.0\n");
  const std::string idf = WriteTestFile("idf.txt", "北京 5.0\n");
  const std::string stop = WriteTestFile("stop.txt", "的\n");
  const jieba::Jieba one(WriteTestFile("dict1.txt", "我 100 r\n来到 50 v\n北京 80 ns\n清华 30 nz\n大学 60 n\n"
                                                "清华大学 40 nt\n中国 90 ns\n科学院 20 n\n中国科学院 10 nt\n"),
                         hmm, WriteTestFile("user1.txt", "云计算\n杭 n\n"), idf, stop);
  // A second facade with other words: cutting with one never sees the other's.
  const jieba::Jieba two(WriteTestFile("dict2.txt", "杭州 10 ns\n研究 20 v\n生命 30 n\n研究生 5 n\n"), hmm,
                         WriteTestFile("user2.txt", ""), idf, stop);

  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"我", "来到", "北京", "清华大学", "中国科学院", "杭州", "研究生命",
                                           "云计算", "abc", "3.14", " ", "，", "。", "的"};
  // Empty, not UTF-8 (logged), and cut differently by the two facades.
  std::vector<std::string> sentences = {"", "\xE4\xB8", "北京\xFF大学", "杭州研究生命，北京清华大学"};
  for (int i = 0; i < 60; ++i) {
    // Long sentences too, so that each thread's scratch grows while others cut.
    const size_t n = i % 15 == 0 ? 4000 : rng() % 40;
    std::string s;
    for (size_t k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    sentences.push_back(s);
  }
  // The expected cuts are made on one thread before any worker starts.
  std::vector<Results> expected_one, expected_two;
  for (const std::string& s : sentences) {
    expected_one.push_back(CutBoth(one, s));
    expected_two.push_back(CutBoth(two, s));
  }
  // Sentence 3 cuts differently under the two facades, so a thread using the wrong facade would
  // show as a mismatch.
  ASSERT_FALSE(expected_one[3] == expected_two[3]);

  // One counter per thread: each thread writes only its own slot.
  std::vector<int> mismatches(4, 0);
  InThreads(4, 3, [&](int t, int round) {
    for (size_t i = 0; i < sentences.size(); ++i) {
      // With 4 + 60 = 64 sentences and 7 coprime to 64, each thread visits every sentence once per
      // round, starting at a different offset.
      const size_t k = (i * 7 + static_cast<size_t>(t * 13 + round)) % sentences.size();
      // In each round two threads use one facade while the other two use the second, and each
      // thread switches every round.
      const bool use_two = (t + round) % 2 == 1;
      const Results got = CutBoth(use_two ? two : one, sentences[k]);
      mismatches[t] += !(got == (use_two ? expected_two : expected_one)[k]);
    }
  });
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Concurrency, ThreadsEncodeWithOneModelAndParseAtOnce) {
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "b", "a", "c"});
  model.train(BM25::StringTokens{"b", "d"});
  model.train(BM25::IntTokens{1, 2, 2});
  // Only const operations of the model are used while the threads run.
  const BM25& shared = model;
  const BM25::StringTokens doc = {"a", "x", "b", "a"};
  const BM25::IntTokens ints = {2, 7, 2};
  const std::string text = "{\"_b\" : 0.5, \"_doc_count\" : 3, \"list\" : [1, 2.5, \"s\\n\", {\"k\" : null}]}";
  const auto expected = std::make_tuple(shared.encode_document(doc), shared.encode_query(doc),
                                        shared.encode_document(ints), shared.encode_query(ints),
                                        json::JSON::Load(text).dump(1, "  "));

  std::vector<int> mismatches(4, 0);
  // Four threads, each doing 200 rounds.
  InThreads(4, 200, [&](int t, int) {
    const auto got = std::make_tuple(shared.encode_document(doc), shared.encode_query(doc),
                                     shared.encode_document(ints), shared.encode_query(ints),
                                     json::JSON::Load(text).dump(1, "  "));
    mismatches[t] += got != expected;
  });
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
