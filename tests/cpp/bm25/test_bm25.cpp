/*
 * Checks the BM25 model through its public calls. train adds each document's length and token
 * occurrence counts, and integer tokens are counted under their decimal text. The encoders turn a
 * token list into weights from those statistics. A query weight is each distinct token's idf,
 * log((N + 1) / (F + 0.5)) in the worked numbers, divided by the sum of those idfs; a document
 * weight is count / (K + count), with K = (length / average * b + 1 - b) * k1. Expected values are
 * rebuilt in the same order of operations so that many checks can compare exactly, and SortKeys is
 * checked against std::sort on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bm25/BM25.hpp"
#include "bm25/TokenCounts.hpp"

using vela::typing::text::BM25;

namespace {

// Three documents, so N = 3, of lengths 2, 2 and 1, giving a length sum of 5 and an average of
// 5/3. The occurrence counts are a: 2 and b, x, d: 1 each. The first constructor argument is b and
// the second k1, as the model-file tests show.
BM25 WorkedExampleModel() {
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "b"});
  model.train(BM25::StringTokens{"a", "x"});
  model.train(BM25::StringTokens{"d"});
  return model;
}

}  // namespace

TEST(BM25, TrainingAccumulatesAcrossTokenKinds) {
  BM25 model(0.75, 1.2);
  // Counts are occurrences, not documents: a appears twice in one document and is stored as 2.
  model.train(BM25::StringTokens{"a", "b", "a"});
  EXPECT_EQ(model.doc_count(), 1);
  EXPECT_EQ(model.doc_length_sum(), 3);
  EXPECT_EQ(model.doc_length_average(), 3.0);
  EXPECT_EQ(model.doc_token_frequency().at("a"), 2);
  EXPECT_EQ(model.doc_token_frequency().at("b"), 1);

  // After two documents the average is the running sum over the count: (3 + 2) / 2 = 2.5.
  model.train(BM25::IntTokens{1, 2});
  EXPECT_EQ(model.doc_count(), 2);
  EXPECT_EQ(model.doc_length_sum(), 5);
  EXPECT_EQ(model.doc_length_average(), 2.5);
  EXPECT_EQ(model.doc_token_frequency().at("1"), 1);

  // The string "1" and the integer 1 are one entry; negatives keep their sign.
  model.train(BM25::StringTokens{"1"});
  model.train(BM25::IntTokens{-7, 0});
  EXPECT_EQ(model.doc_token_frequency().at("1"), 2);
  EXPECT_EQ(model.doc_token_frequency().at("-7"), 1);
  EXPECT_EQ(model.doc_token_frequency().at("0"), 1);
  // Six entries: a, b, 1, 2, -7 and 0.
  EXPECT_EQ(model.doc_token_frequency().size(), 6u);
}

// An empty document throws before anything changes, whether alone or as an empty batch. Inside a
// non-empty batch it is skipped, so {1, 2}, {} and {3} count as two documents with a total length
// of 3.
TEST(BM25, EmptyDocumentsAreRefusedAndBatchSkipsThem) {
  BM25 model(0.75, 1.2);
  EXPECT_THROW(
      {
        try {
          model.train(BM25::StringTokens{});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "trainning tokens_vec should not be empty");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(model.train(BM25::IntTokens{}), std::runtime_error);
  EXPECT_THROW(model.train(std::vector<BM25::IntTokens>{}), std::runtime_error);
  EXPECT_EQ(model.doc_count(), 0);

  model.train(std::vector<BM25::IntTokens>{{1, 2}, {}, {3}});
  EXPECT_EQ(model.doc_count(), 2);
  EXPECT_EQ(model.doc_length_sum(), 3);
}

TEST(BM25, TokenFrequencyCountsPositions) {
  BM25 model(0.75, 1.2);
  BM25::StringTokens tokens{"x", "y", "x", "x"};
  // _token_frequency counts within one document and leaves the model alone; integer tokens keep
  // integer keys here, unlike the stored statistics.
  auto f = model._token_frequency(tokens);
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at("x"), 3);
  auto g = model._token_frequency(BM25::IntTokens{5, 5, -1});
  EXPECT_EQ(g.at(5), 2);
  EXPECT_EQ(g.at(-1), 1);
}

TEST(BM25, IdfOfSeenAndUnseenTokens) {
  BM25 model = WorkedExampleModel();
  // With N = 3 and a seen twice, the idf is log((3 + 1) / (2 + 0.5)) = log(1.6). An unseen token
  // gets the value of a token seen once, log(4 / 1.5).
  EXPECT_DOUBLE_EQ(model.idf("a"), std::log(4 / 2.5));
  EXPECT_DOUBLE_EQ(model.idf("b"), std::log(4 / 1.5));
  EXPECT_DOUBLE_EQ(model.idf("zzz"), std::log(4 / 1.5));
  EXPECT_EQ(model.doc_token_frequency().count("zzz"), 0u);  // lookups never insert

  BM25 one(0.75, 1.2);
  one.train(BM25::StringTokens{"t", "t"});
  // N = 1 and F = 2 give log(2 / 2.5), which is below zero.
  EXPECT_LT(one.idf("t"), 0.0);  // occurrences, not documents: F can exceed N
}

TEST(BM25, WorkedExampleQueryAndDocument) {
  BM25 model = WorkedExampleModel();
  // b appears twice and z is unseen, so the result has three entries in key order. Each distinct
  // token is weighted by its idf over the sum of those idfs. Worked: idf(a) ≈ 0.470004 and idf(b)
  // = idf(z) ≈ 0.980829, so the sum is ≈ 2.431663 and a gets ≈ 0.193285.
  auto q = model.encode_query(BM25::StringTokens{"b", "a", "b", "z"});
  ASSERT_EQ(q.size(), 3u);
  const double a = std::log(4 / 2.5), b = std::log(4 / 1.5), sum = a + b + b;
  auto it = q.begin();
  EXPECT_EQ(it->first, "a");
  EXPECT_NEAR(it->second, a / sum, 1e-12);
  EXPECT_NEAR((++it)->second, b / sum, 1e-12);
  EXPECT_EQ((++it)->first, "z");
  EXPECT_NEAR(q.at("a"), 0.193285, 1e-6);

  auto d = model.encode_document(BM25::StringTokens{"a", "a", "e"});
  // A length of 3 over an average of 5/3 is 1.8, so K = (1.8 * 0.75 + 0.25) * 1.2 = 1.92, and a,
  // counted twice, gets 2 / 3.92 ≈ 0.510204.
  const double K = ((3 / (5.0 / 3)) * 0.75 + (1 - 0.75)) * 1.2;
  EXPECT_EQ(d.at("a"), 2 / (K + 2));  // the exact order of operations
  EXPECT_EQ(d.at("e"), 1 / (K + 1));
  EXPECT_NEAR(d.at("a"), 0.510204, 1e-6);
}

TEST(BM25, QueryWeightsSumToOneEvenWithNegativeIdf) {
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"t", "t"});
  auto single = model.encode_query(BM25::StringTokens{"t"});
  // A lone token's weight is its idf over itself, which is 1 even though the idf is negative.
  EXPECT_EQ(single.at("t"), 1.0);
  auto pair = model.encode_query(BM25::StringTokens{"t", "new"});
  EXPECT_LT(pair.at("t"), 0.0);
  EXPECT_GT(pair.at("new"), 0.0);
  // Normalising by a sum of mixed signs gives t a negative share and new more than 1, yet the two
  // still add to 1.
  EXPECT_NEAR(pair.at("t") + pair.at("new"), 1.0, 1e-12);
  // Repeating t changes nothing, because each distinct token counts once.
  EXPECT_EQ(model.encode_query(BM25::StringTokens{"t", "new", "t"}), pair);
}

TEST(BM25, DocumentLengthNormalisationExtremes) {
  for (double b : {0.0, 1.0}) {
    BM25 model(b, 2.0);
    model.train(BM25::StringTokens{"a", "b"});  // average 2
    auto d = model.encode_document(BM25::StringTokens{"a", "b", "c", "d"});
    // With b = 0 the length is ignored and K = k1 = 2. With b = 1, K = 2 * 4 / 2 = 4. So a gets
    // 1/3 in the first case and 1/5 in the second.
    const double K = b == 0.0 ? 2.0 : 2.0 * 4 / 2;
    EXPECT_DOUBLE_EQ(d.at("a"), 1 / (K + 1)) << "b=" << b;
  }
}

TEST(BM25, IntegerTokensUseDecimalStatisticsAndNumericOrder) {
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"42", "42", "x"});
  model.train(BM25::IntTokens{7});
  auto q = model.encode_query(BM25::IntTokens{42, 7});
  // The integer 42 finds the statistics stored under "42". Here N = 2, F = 2 for 42 and F = 1 for
  // 7.
  const double i42 = std::log(3 / 2.5), i7 = std::log(3 / 1.5);
  EXPECT_NEAR(q.at(42), i42 / (i42 + i7), 1e-15);
  auto d = model.encode_document(BM25::IntTokens{3, 1, 2, -5});
  std::vector<int64_t> keys;
  for (const auto& kv : d) keys.push_back(kv.first);
  // Integer keys come back as integers in ascending order.
  EXPECT_EQ(keys, (std::vector<int64_t>{-5, 1, 2, 3}));
}

TEST(BM25, EncodersRefuseAnUntrainedModelButNotAnEmptyInput) {
  BM25 model(0.75, 1.2);
  // Empty input gives an empty result even when no document has been trained; any token at all
  // then throws.
  EXPECT_TRUE(model.encode_document(BM25::StringTokens{}).empty());
  EXPECT_TRUE(model.encode_query(BM25::IntTokens{}).empty());
  try {
    model.encode_query(BM25::StringTokens{"a"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BM25 has not been initialized");
  }
  EXPECT_THROW(model.encode_document(BM25::IntTokens{1}), std::runtime_error);
}

TEST(BM25, StringKeysAreInUnsignedByteOrder) {
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"x"});
  // Unsigned byte order puts a key whose first byte is 0x80 or above after every ASCII key.
  // Uppercase, underscore and lowercase fall in their byte order, and a prefix comes before its
  // extensions.
  auto d = model.encode_document(BM25::StringTokens{"\xe4\xb8\xad", "b", "B", "_", "ab", "a"});
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "ab", "b", "\xe4\xb8\xad"}));
}

// Random documents over tokens that share long prefixes, hold NUL and high
// bytes or are empty: the counting and ordering must match a std::map.
TEST(BM25, EncodingMatchesAPlainMapOnRandomTokens) {
  // A fixed seed makes failures reproducible.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"", "a", "ab", std::string("a\0b", 3), "abcdefgh", "abcdefghi",
                                           "abcdefgh\x01", "\xff", "\xe4\xb8\xad", "abcdefgi", "b"};
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "abcdefgh", "zz"});
  for (int trial = 0; trial < 300; ++trial) {
    BM25::StringTokens doc;
    const size_t n = 1 + rng() % 200;
    // Each token is two pieces joined, which gives empty tokens, embedded NUL bytes and keys that
    // differ only near their end.
    for (size_t i = 0; i < n; ++i) doc.push_back(pieces[rng() % pieces.size()] + pieces[rng() % pieces.size()]);
    std::map<std::string, int> counts;
    for (const auto& t : doc) ++counts[t];
    const auto weights = model.encode_document(doc);
    ASSERT_EQ(weights.size(), counts.size());
    // K uses this document's length n and the current average, which changes because every trial
    // trains on its document at the end.
    const double K = ((static_cast<double>(n) / model.doc_length_average()) * 0.75 + (1 - 0.75)) * 1.2;
    auto it = weights.begin();
    for (const auto& [token, count] : counts) {
      ASSERT_EQ(it->first, token);
      ASSERT_EQ(it->second, count / (K + count));
      ++it;
    }
    const auto query = model.encode_query(doc);
    ASSERT_EQ(query.size(), counts.size());
    // The view form gives the same entries in the same order, each at the
    // position of the token's first occurrence.
    const std::vector<std::string_view> views(doc.begin(), doc.end());
    std::vector<BM25::IndexedWeight> indexed;
    for (const bool is_query : {false, true}) {
      if (is_query) {
        model.encode_query(views.data(), views.size(), indexed);
      } else {
        model.encode_document(views.data(), views.size(), indexed);
      }
      ASSERT_EQ(indexed.size(), counts.size());
      auto expected = (is_query ? query : weights).begin();
      for (const auto& w : indexed) {
        ASSERT_EQ(doc[w.index], expected->first);
        // The index must be the token's first position, not that of a later repeat.
        ASSERT_EQ(std::find(doc.begin(), doc.end(), doc[w.index]) - doc.begin(), w.index);
        ASSERT_EQ(w.weight, expected->second);
        ++expected;
      }
    }
    // Training here changes N, the average and the idfs for the next trial.
    model.train(doc);
  }
}

// Every size up to 300, with keys in random order, ascending, descending and
// in patterns that empty one run of a merge long before the other.
TEST(TokenCounts, SortKeysMatchesStdSort) {
  std::mt19937_64 rng(11);
  for (size_t n = 0; n <= 300; ++n) {
    for (int pattern = 0; pattern < 5; ++pattern) {
      std::vector<uint64_t> keys(n);
      // The low nine bits hold i, and n stays below 512, so the keys are distinct whatever their
      // random high bits are.
      for (size_t i = 0; i < n; ++i) keys[i] = (rng() & ~uint64_t{0x1FF}) | i;  // distinct
      // Pattern 0 puts the smallest possible key in the middle.
      if (pattern == 0 && n > 0) keys[n / 2] = 0;
      if (pattern == 1) std::sort(keys.begin(), keys.end());
      if (pattern == 2) std::sort(keys.rbegin(), keys.rend());
      if (pattern == 3) {
        // Pattern 3 alternates the top bit between neighbours and jumps by 1000 in groups of four
        // keys, which gives short, interleaved runs.
        for (size_t i = 0; i < n; ++i) keys[i] = (i % 8 < 4 ? i : i + 1000) | (uint64_t{1} << 63) * (i % 2);
      }
      if (pattern == 4) {
        // Pattern 4 counts down from the largest key in steps of 4, 4, 1, repeating, so the keys
        // stay distinct.
        for (size_t i = 0; i < n; ++i) keys[i] = ~uint64_t{0} - (i * 3 + i % 3);
      }
      std::vector<uint64_t> expected = keys;
      std::sort(expected.begin(), expected.end());
      // Confirms the distinctness that the patterns rely on.
      ASSERT_TRUE(std::adjacent_find(expected.begin(), expected.end()) == expected.end());
      // The slots on either side hold values that must not leak in.
      std::vector<uint64_t> buffer(2 * n + 2, 42);
      std::copy(keys.begin(), keys.end(), buffer.begin() + 1);
      // The keys start after one guard slot, and n + 1 further slots of 42 follow them; only the n
      // keys are compared.
      vela::typing::text::SortKeys(buffer.data() + 1, buffer.data() + 1 + n, n);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + 1)) << "n " << n << " pattern " << pattern;
    }
  }
}

// A document too long for the reused counting table gets a table of its own;
// the calls before and after it still count from a clean table.
TEST(BM25, HugeDocumentsCountLikeSmallOnes) {
  BM25 model(0.75, 1.2);
  // The average starts at 2, and t1 and t2 are seen tokens.
  model.train(BM25::StringTokens{"t1", "t2"});
  const BM25::StringTokens small{"t1", "t2", "t1"};
  const auto expect_small = [&] {
    const double K = ((3.0 / model.doc_length_average()) * 0.75 + (1 - 0.75)) * 1.2;
    EXPECT_EQ(model.encode_document(small), (BM25::StringVector{{"t1", 2 / (K + 2)}, {"t2", 1 / (K + 1)}}));
  };
  expect_small();
  BM25::StringTokens huge;
  // 300000 tokens with 1000 distinct values, each occurring 300 times.
  for (int i = 0; i < 300000; ++i) huge.push_back("t" + std::to_string(i % 1000));
  const auto weights = model.encode_document(huge);
  ASSERT_EQ(weights.size(), 1000u);
  const double K = ((300000.0 / model.doc_length_average()) * 0.75 + (1 - 0.75)) * 1.2;
  for (const auto& [token, weight] : weights) ASSERT_EQ(weight, 300.0 / (K + 300.0)) << token;
  model.train(huge);
  EXPECT_EQ(model.doc_token_frequency().at("t999"), 300);
  // t1 is also in the first document, so its count is 1 + 300.
  EXPECT_EQ(model.doc_token_frequency().at("t1"), 301);
  // Checks again after the huge document, with K taken from the new average of 300002 / 2.
  expect_small();
}
