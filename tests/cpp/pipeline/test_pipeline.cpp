/*
 * Checks the batch text pipeline against simple one-at-a-time references: vocabulary ids and
 * hashed dimensions, row merging, range splitting with its first-failure rule, counted BM25
 * training, analysis filtering, and fitting, encoding and cutting whole batches over several
 * thread counts. Tests build inputs from a small shared dictionary facade, a concatenated batch
 * with end offsets, and seeded random texts, so every run sees the same data and results can be
 * compared element by element.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bm25/BM25.hpp"
#include "pipeline/Pipeline.hpp"
#include "test_files.hpp"

using namespace vela::typing::text;

namespace {

// Builds the facade from tiny dictionary, HMM, user, IDF and stop-word files on the first call
// only; the function-local static makes every later call share that one object, and C++ makes its
// initialization thread-safe.
std::shared_ptr<const jieba::Jieba> SmallFacade() {
  static const auto facade = std::make_shared<const jieba::Jieba>(
      WriteTestFile("dict.txt", "我 100 r\n来到 50 v\n北京 80 ns\n清华 30 nz\n大学 60 n\n清华大学 40 nt\n的 200 u\n"),
      WriteTestFile("hmm.txt",
                "-0.5 -3.14e+100 -3.14e+100 -1.0\n"
                "-3.14e+100 -0.3 -1.5 -3.14e+100\n-0.7 -3.14e+100 -3.14e+100 -0.7\n"
                "-3.14e+100 -0.4 -1.2 -3.14e+100\n-0.6 -3.14e+100 -3.14e+100 -0.8\n"
                "杭:-1.0,研:-2.0,生:-3.0\n州:-1.0,究:-2.0,命:-1.5\n研:-5.0\n杭:-8.0,州:-8.0,生:-2.0\n"),
      WriteTestFile("user.txt", ""), WriteTestFile("idf.txt", "北京 5.0\n"), WriteTestFile("stop.txt", "的\n"));
  return facade;
}

// Text i spans [ends[i-1], ends[i]) of bytes, with 0 before the first; e.g. {"ab", "", "c"} gives
// bytes "abc" and ends {2, 2, 3}, so an empty text keeps an empty span.
TextBatch Batch(const std::vector<std::string>& texts) {
  TextBatch batch;
  for (const auto& text : texts) {
    batch.bytes += text;
    batch.ends.push_back(batch.bytes.size());
  }
  return batch;
}

// Each text joins 0 to 11 pieces drawn from one seeded generator, so a seed always yields the same
// texts; a text is empty whenever the count draw is a multiple of 12.
std::vector<std::string> RandomTexts(unsigned seed, size_t n) {
  const std::vector<std::string> pieces = {"我", "来到", "北京", "清华大学", "的", "杭研", "生命", "，", "。",
                                           " ",  "\t",   "ok",   "42",       "！", "é",    "\xF0\x9F\x98\x80"};
  std::mt19937 rng(seed);
  std::vector<std::string> texts(n);
  for (auto& text : texts) {
    for (size_t k = rng() % 12; k > 0; --k) text += pieces[rng() % pieces.size()];
  }
  return texts;
}

}  // namespace

// "123456789" is the usual CRC-32 check input; the empty token's hashed id is exactly kHashedBase.
TEST(Vocabulary, Crc32IsZlibs) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Vocabulary::HashedId("咖啡"), 3328712433u);
  EXPECT_EQ(Vocabulary::HashedId(""), Vocabulary::kHashedBase);
}

TEST(Vocabulary, IdsByFirstAdditionAndHashedDimensionsBeyond) {
  Vocabulary vocabulary;
  // Ids follow first addition, and adding "b" again returns its old id 0 without growing the
  // vocabulary.
  EXPECT_EQ(vocabulary.Add("b"), 0u);
  EXPECT_EQ(vocabulary.Add("a"), 1u);
  EXPECT_EQ(vocabulary.Add("b"), 0u);
  EXPECT_EQ(vocabulary.size(), 2u);
  EXPECT_EQ(vocabulary.token(1), "a");
  EXPECT_EQ(vocabulary.Find("c"), -1);
  // An absent token has no dense id, so Dimension falls back to its hashed id, at or above
  // kHashedBase.
  EXPECT_EQ(vocabulary.Dimension("c"), Vocabulary::HashedId("c"));
  EXPECT_GE(vocabulary.Dimension("c"), Vocabulary::kHashedBase);
}

TEST(RowBuilder, MergesHashedCollisionsInTokenOrderAndChecksWeights) {
  Vocabulary vocabulary;
  vocabulary.Add("a");
  // Two tokens with one hashed dimension.
  const std::string x = "火日云天月月", y = "火木木雪雨";
  // Guards the premise: without a real collision the merge below would not be exercised.
  ASSERT_EQ(Vocabulary::HashedId(x), Vocabulary::HashedId(y));
  RowBuilder row;
  row.Add(vocabulary, "a", 0.125, true);
  row.Add(vocabulary, x, 0.25, true);
  row.Add(vocabulary, "neg", -1.0, true);
  row.Add(vocabulary, y, 0.5, true);
  // Finish keeps "a" at 0.125, merges x and y into one entry of 0.25 + 0.5 = 0.75, and leaves out
  // the negative weight of "neg", so two entries remain with the dense id first.
  const auto& entries = row.Finish(true);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], std::make_pair(0u, 0.125));
  EXPECT_EQ(entries[1], std::make_pair(Vocabulary::HashedId(x), 0.75));
  row.Clear();
  // A NaN weight and an infinite one are both refused with domain_error, whichever the last
  // argument.
  EXPECT_THROW(row.Add(vocabulary, "a", std::nan(""), true), std::domain_error);
  EXPECT_THROW(row.Add(vocabulary, "a", -INFINITY, false), std::domain_error);
}

TEST(Batch, RangesCoverEveryItemAndTheFirstFailureWins) {
  for (unsigned threads : {1u, 2u, 8u}) {
    std::vector<size_t> bounds;
    // The cost lambda makes item i cost i*i, so later items weigh more; whatever the split, bounds
    // must start at 0, end at 1000 and hold one entry more than the ranges.
    const size_t ranges = SplitRanges(1000, threads, [](size_t i) { return i * i; }, bounds);
    ASSERT_EQ(bounds.size(), ranges + 1);
    EXPECT_EQ(bounds.front(), 0u);
    EXPECT_EQ(bounds.back(), 1000u);
    // Atomic counters, since ranges run on several threads at once.
    std::vector<std::atomic<int>> seen(1000);
    try {
      RunRanges(bounds, threads, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          ++seen[i];
          // Two items fail; the one with the lower index, 300, must be reported even if the range
          // holding 700 fails first.
          if (i == 700 || i == 300) throw ItemFailure{i, std::make_exception_ptr(std::runtime_error("x"))};
        }
      });
      FAIL() << "no failure";
    } catch (const ItemFailure& failure) {
      EXPECT_EQ(failure.index, 300u);
    }
    // No item runs twice; items past a failure may be skipped, so a count of 0 is allowed.
    for (size_t i = 0; i < 1000; ++i) EXPECT_LE(seen[i].load(), 1);
  }
  // Zero and negative counts other than -1 are refused, while -1 resolves to at least one worker.
  EXPECT_THROW(ResolveWorkers(0), std::invalid_argument);
  EXPECT_THROW(ResolveWorkers(-2), std::invalid_argument);
  EXPECT_GE(ResolveWorkers(-1), 1u);
}

TEST(BM25, TrainCountedEqualsTrainingDocumentByDocument) {
  BM25 one(0.75, 1.2), batch(0.75, 1.2);
  const std::vector<std::vector<std::string>> docs = {{"a", "b", "a"}, {"c"}, {"b", "b", "d", "a"}};
  for (const auto& doc : docs) one.train(doc);
  const std::vector<std::string_view> tokens = {"a", "b", "c", "d"};
  std::vector<uint64_t> hashes;
  for (auto t : tokens) hashes.push_back(HashToken(t));
  const std::vector<int64_t> counts = {3, 3, 1, 1};
  // Counts are each token's occurrences over all three documents (a: 2 + 1 = 3, b: 1 + 2 = 3), 3
  // is the document count and 8 the total length 3 + 1 + 4.
  batch.train_counted(tokens.data(), hashes.data(), counts.data(), tokens.size(), 3, 8);
  EXPECT_EQ(batch.doc_count(), one.doc_count());
  EXPECT_EQ(batch.doc_length_sum(), one.doc_length_sum());
  EXPECT_EQ(batch.doc_length_average(), one.doc_length_average());
  EXPECT_EQ(batch.doc_token_frequency(), one.doc_token_frequency());
  // overflow is refused before any change
  const std::vector<int64_t> huge = {int64_t{1} << 31, 1, 1, 1};
  EXPECT_THROW(batch.train_counted(tokens.data(), hashes.data(), huge.data(), 4, 1, huge[0] + 3), std::runtime_error);
  EXPECT_EQ(batch.doc_token_frequency(), one.doc_token_frequency());
  // from a table: copied into a model without tokens, inserted into one with them
  TokenCounts table;
  for (auto t : tokens) table.get_or_insert(t) = -7;  // its counts are not read
  BM25 fresh(0.75, 1.2);
  // A model with no tokens yet also refuses the huge count, and stays with no documents and no
  // frequencies.
  EXPECT_THROW(fresh.train_counted(table, huge.data(), 1, huge[0] + 3), std::runtime_error);
  EXPECT_EQ(fresh.doc_count(), 0);
  EXPECT_TRUE(fresh.doc_token_frequency().empty());
  // Each model is compared with a copy trained from the arrays, once without prior tokens and once
  // with them.
  for (BM25* model : {&fresh, &batch}) {
    BM25 expected = *model;
    expected.train_counted(tokens.data(), hashes.data(), counts.data(), tokens.size(), 3, 8);
    model->train_counted(table, counts.data(), 3, 8);
    EXPECT_EQ(model->doc_count(), expected.doc_count());
    EXPECT_EQ(model->doc_length_average(), expected.doc_length_average());
    EXPECT_EQ(model->doc_token_frequency(), expected.doc_token_frequency());
  }
  // document weights are encode_document's
  const std::vector<int32_t> doc_counts = {2, 1};
  double weights[2];
  // document_weights gets only the in-document counts (a twice, x once) and the length 3, no
  // tokens, yet must match encode_document for both the trained "a" and the unseen "x".
  one.document_weights(doc_counts.data(), 2, 3, weights);
  const auto encoded = one.encode_document(BM25::StringTokens{"a", "x", "a"});
  EXPECT_EQ(weights[0], encoded.at("a"));
  EXPECT_EQ(weights[1], encoded.at("x"));
}

TEST(Analyzer, DropsBlanksPunctuationAndStopWords) {
  EXPECT_TRUE(IsBlankOrPunctuation(' '));
  EXPECT_TRUE(IsBlankOrPunctuation(0x3002));  // 。
  EXPECT_TRUE(IsBlankOrPunctuation(0xFF01));  // ！
  EXPECT_FALSE(IsBlankOrPunctuation('a'));
  EXPECT_FALSE(IsBlankOrPunctuation(0x5317));  // 北
  TextAnalyzer::Options options;
  options.drop_stop_words = true;
  const TextAnalyzer analyzer(SmallFacade(), options);
  AnalyzeScratch scratch;
  std::vector<std::string_view> tokens;
  // 的 is dropped as a stop word and "！", " " and "，" as blanks or punctuation; 清华大学 yields both
  // its parts and the whole.
  analyzer.Analyze("我来到北京的清华大学！ ok，", scratch, tokens);
  const std::vector<std::string_view> expected = {"我", "来到", "北京", "清华", "大学", "清华大学", "ok"};
  EXPECT_EQ(tokens, expected);
}

// The batch path over several thread counts equals training and encoding
// one text at a time: with the usual parameters, and with parameters under
// which every weight of a token seen once is negative and left out.
class PipelineThreads : public testing::TestWithParam<std::tuple<unsigned, std::pair<double, double>>> {};

TEST_P(PipelineThreads, FitAndEncodeEqualThePerTextPath) {
  const unsigned threads = std::get<0>(GetParam());
  const auto [b, k1] = std::get<1>(GetParam());
  const TextAnalyzer analyzer(SmallFacade(), TextAnalyzer::Options());
  // The reference path: analyze each text alone, skip texts with no tokens, train on the rest and
  // add their tokens to the vocabulary in order.
  const auto texts = RandomTexts(3, 400);
  BM25 expected_model(b, k1);
  Vocabulary expected_vocabulary;
  AnalyzeScratch scratch;
  std::vector<std::vector<std::string_view>> tokens(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    analyzer.Analyze(texts[i], scratch, tokens[i]);
    if (tokens[i].empty()) continue;
    expected_model.train(tokens[i].data(), tokens[i].size());
    for (auto t : tokens[i]) expected_vocabulary.Add(t);
  }

  BM25 model(b, k1);
  Vocabulary vocabulary;
  FitAccumulator fit(vocabulary, true);
  // Batches of 97 texts, so 400 texts give four full batches and a last one of 12, and batch edges
  // fall mid-list.
  for (size_t from = 0; from < texts.size(); from += 97) {
    fit.AddBatch(analyzer, Batch({texts.begin() + from, texts.begin() + std::min(texts.size(), from + 97)}),
                 threads);
  }
  fit.Commit(model, vocabulary);
  EXPECT_EQ(model.doc_token_frequency(), expected_model.doc_token_frequency());
  EXPECT_EQ(model.doc_length_average(), expected_model.doc_length_average());
  ASSERT_EQ(vocabulary.size(), expected_vocabulary.size());
  // Commit must assign ids in the same first-seen order as the per-text path.
  for (size_t id = 0; id < vocabulary.size(); ++id) EXPECT_EQ(vocabulary.token(id), expected_vocabulary.token(id));

  std::vector<SparseRows> kept, encoded;
  fit.EncodeKept(model, vocabulary, threads, kept);
  // EncodeKept re-encodes the texts the accumulator kept, and EncodeBatch analyzes all texts anew;
  // both must give the same rows.
  EncodeBatch(analyzer, model, vocabulary, Batch(texts), false, threads, encoded);
  // Each part stores its rows back to back: row_sizes gives how many column/value entries each row
  // takes, read in order from a running offset.
  const auto flatten = [](const std::vector<SparseRows>& parts) {
    std::vector<std::vector<std::pair<int64_t, double>>> rows;
    for (const auto& part : parts) {
      size_t at = 0;
      for (uint32_t size : part.row_sizes) {
        rows.emplace_back();
        for (size_t e = at; e < at + size; ++e) rows.back().emplace_back(part.columns[e], part.values[e]);
        at += size;
      }
    }
    return rows;
  };
  const auto rows = flatten(kept);
  // Every text gives a row, including texts with no tokens.
  ASSERT_EQ(rows.size(), texts.size());
  EXPECT_EQ(rows, flatten(encoded));
  std::vector<BM25::IndexedWeight> weights;
  RowBuilder row;
  for (size_t i = 0; i < texts.size(); ++i) {
    expected_model.encode_document(tokens[i].data(), tokens[i].size(), weights);
    row.Clear();
    // w.index points into the text's tokens, and RowBuilder merges them as the batch path does.
    for (const auto& w : weights) row.Add(expected_vocabulary, tokens[i][w.index], w.weight, true);
    const auto& entries = row.Finish(true);
    std::vector<std::pair<int64_t, double>> want(entries.begin(), entries.end());
    EXPECT_EQ(rows[i], want) << i;
  }
}

// Three thread counts times two parameter pairs give six instances.
INSTANTIATE_TEST_SUITE_P(Threads, PipelineThreads,
                         testing::Combine(testing::Values(1u, 2u, 5u),
                                          testing::Values(std::make_pair(0.5, 1.5), std::make_pair(0.0, -1.5))));

TEST(Pipeline, CutBatchEqualsCutsOneByOne) {
  const auto facade = SmallFacade();
  const auto texts = RandomTexts(9, 200);
  const TextBatch batch = Batch(texts);  // the words are views into it
  for (bool search : {false, true}) {
    BatchWords words;
    // Three workers cut the texts of the batch; words.ends holds each text's cumulative end in
    // words.words.
    CutBatch(*facade, batch, search, 3, words);
    ASSERT_EQ(words.ends.size(), texts.size());
    size_t from = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      std::vector<std::string> expected;
      if (search) {
        facade->CutForSearch(texts[i], expected, true);
      } else {
        facade->Cut(texts[i], expected, true);
      }
      // Text i's words are the slice from the previous end to ends[i].
      EXPECT_EQ(std::vector<std::string>(words.words.begin() + from, words.words.begin() + words.ends[i]), expected);
      from = words.ends[i];
    }
  }
}

TEST(Pipeline, FailuresNameTheFirstFailingText) {
  const TextAnalyzer analyzer(SmallFacade(), TextAnalyzer::Options());
  const BM25 untrained(0.75, 1.2);
  Vocabulary vocabulary;
  std::vector<SparseRows> rows;
  try {
    // Texts 0 and 1 give no tokens, so the first text to fail on the untrained model is "北京" at
    // index 2, though "我" at index 3 fails too.
    EncodeBatch(analyzer, untrained, vocabulary, Batch({"", "，", "北京", "我"}), true, 4, rows);
    FAIL() << "no failure";
  } catch (const ItemFailure& failure) {
    EXPECT_EQ(failure.index, 2u);
  }
  // The invalid byte makes the second text fail, reported as an ItemFailure.
  EXPECT_THROW(FitAccumulator(vocabulary, false).AddBatch(analyzer, Batch({"ok", "\xFF"}), 2), ItemFailure);
}
