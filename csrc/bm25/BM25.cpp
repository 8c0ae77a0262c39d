#include "bm25/BM25.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vela {
namespace typing {
namespace text {

namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr const char* kEmptyDocument = "trainning tokens_vec should not be empty";
constexpr const char* kNotInitialized = "BM25 has not been initialized";

template <typename Token>
using Counts = std::vector<std::pair<Token, int32_t>>;

void CheckDocumentLength(size_t n) {
  if (n > static_cast<size_t>(kMaxCount)) {
    throw std::runtime_error("document too long: more than 2147483647 tokens");
  }
}

// Distinct tokens of a document with their counts, in ascending key order
// (unsigned byte order for strings, numeric order for integers): the order
// of the sparse vectors, so they can be built without a search per entry.
Counts<std::string_view> CountSorted(const BM25::StringTokens& tokens) {
  CheckDocumentLength(tokens.size());
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  std::sort(views.begin(), views.end());
  Counts<std::string_view> counts;
  counts.reserve(views.size());
  for (const auto& v : views) {
    if (!counts.empty() && counts.back().first == v) {
      ++counts.back().second;
    } else {
      counts.emplace_back(v, 1);
    }
  }
  return counts;
}

Counts<int64_t> CountSorted(const BM25::IntTokens& tokens) {
  CheckDocumentLength(tokens.size());
  std::vector<int64_t> sorted(tokens);
  std::sort(sorted.begin(), sorted.end());
  Counts<int64_t> counts;
  counts.reserve(sorted.size());
  for (int64_t v : sorted) {
    if (!counts.empty() && counts.back().first == v) {
      ++counts.back().second;
    } else {
      counts.emplace_back(v, 1);
    }
  }
  return counts;
}

std::string KeyOf(std::string_view token) { return std::string(token); }
std::string KeyOf(int64_t token) { return std::to_string(token); }

template <typename Key, typename Token>
std::map<Key, double> DocumentWeights(const Counts<Token>& counts, size_t n, double average, double b,
                                      double k1) {
  // The order of operations is part of the model's definition.
  const double K = ((static_cast<double>(n) / average) * b + (1 - b)) * k1;
  std::map<Key, double> result;
  for (const auto& [token, count] : counts) {
    const double f = count;
    result.emplace_hint(result.end(), Key(token), f / (K + f));
  }
  return result;
}

}  // namespace

BM25::BM25(double b, double k1)
    : _b(b), _k1(k1), _doc_count(0), _doc_length_sum(0), _doc_length_average(0.0), _largest_count(0) {}

BM25::~BM25() = default;

void BM25::train(const StringTokens& tokens_vec) {
  if (tokens_vec.empty()) throw std::runtime_error(kEmptyDocument);
  _train(tokens_vec);
}

void BM25::train(const IntTokens& tokens_vec) {
  if (tokens_vec.empty()) throw std::runtime_error(kEmptyDocument);
  _train(tokens_vec);
}

void BM25::train(const std::vector<IntTokens>& tokens_vecs) {
  if (tokens_vecs.empty()) throw std::runtime_error(kEmptyDocument);
  for (const auto& tokens : tokens_vecs) _train(tokens);
}

std::unordered_map<std::string_view, int32_t> BM25::_token_frequency(const StringTokens& tokens) const {
  std::unordered_map<std::string_view, int32_t> frequency;
  for (const auto& [token, count] : CountSorted(tokens)) frequency.emplace(token, count);
  return frequency;
}

std::unordered_map<int64_t, int32_t> BM25::_token_frequency(const IntTokens& tokens) const {
  std::unordered_map<int64_t, int32_t> frequency;
  for (const auto& [token, count] : CountSorted(tokens)) frequency.emplace(token, count);
  return frequency;
}

void BM25::_train(const StringTokens& tokens) {
  if (tokens.empty()) return;
  _add_document(CountSorted(tokens), static_cast<int64_t>(tokens.size()));
}

void BM25::_train(const IntTokens& tokens) {
  if (tokens.empty()) return;
  _add_document(CountSorted(tokens), static_cast<int64_t>(tokens.size()));
}

template <typename Key>
void BM25::_add_document(const std::vector<std::pair<Key, int32_t>>& counts, int64_t length) {
  // Every check comes before the first change, so a refused document
  // leaves the model as it was.
  if (_doc_count >= kMaxCount) {
    throw std::runtime_error("document count overflow: the model already holds 2147483647 documents");
  }
  if (_largest_count > kMaxCount - length) {
    for (const auto& [token, count] : counts) {
      auto it = _doc_token_frequency.find(KeyOf(token));
      if (it != _doc_token_frequency.end() && it->second > kMaxCount - count) {
        throw std::runtime_error("token count overflow: the count of '" + KeyOf(token) +
                                 "' would pass 2147483647");
      }
    }
  }
  int64_t largest = _largest_count;
  for (const auto& [token, count] : counts) {
    int32_t& total = _doc_token_frequency.try_emplace(KeyOf(token), 0).first->second;
    total += count;
    largest = std::max<int64_t>(largest, total);
  }
  _largest_count = largest;
  _doc_count += 1;
  _doc_length_sum += length;
  _doc_length_average = static_cast<double>(_doc_length_sum) / static_cast<double>(_doc_count);
}

void BM25::_check_ready() const {
  if (_doc_count == 0 || std::fabs(_doc_length_average) < 1e-9) throw std::runtime_error(kNotInitialized);
}

double BM25::idf(const std::string& token) const {
  // N + 1 in 64 bits: the same value as the 32-bit sum wherever that is defined.
  const double n_plus_1 = static_cast<double>(static_cast<int64_t>(_doc_count) + 1);
  auto it = _doc_token_frequency.find(token);
  if (it != _doc_token_frequency.end()) return std::log(n_plus_1 / (it->second + 0.5));
  return std::log(n_plus_1 / 1.5);
}

BM25::StringVector BM25::encode_document(const StringTokens& tokens) const {
  if (tokens.empty()) return {};
  _check_ready();
  return DocumentWeights<std::string>(CountSorted(tokens), tokens.size(), _doc_length_average, _b, _k1);
}

BM25::IntVector BM25::encode_document(const IntTokens& tokens) const {
  if (tokens.empty()) return {};
  _check_ready();
  return DocumentWeights<int64_t>(CountSorted(tokens), tokens.size(), _doc_length_average, _b, _k1);
}

namespace {

// Query weights: each distinct token's idf (a repeated token keeps the
// weight of its first occurrence, which is the same idf), divided by their
// sum taken in ascending key order.
template <typename Map>
void NormaliseQuery(Map& weights) {
  double sum = 0.0;
  for (const auto& entry : weights) sum += entry.second;
  for (auto& entry : weights) entry.second /= sum;
}

}  // namespace

BM25::StringVector BM25::encode_query(const StringTokens& tokens) const {
  if (tokens.empty()) return {};
  _check_ready();
  StringVector weights;
  for (const auto& [token, count] : CountSorted(tokens)) {
    (void)count;
    auto it = weights.emplace_hint(weights.end(), std::string(token), 0.0);
    it->second = idf(it->first);
  }
  NormaliseQuery(weights);
  return weights;
}

BM25::IntVector BM25::encode_query(const IntTokens& tokens) const {
  if (tokens.empty()) return {};
  _check_ready();
  IntVector weights;
  for (const auto& [token, count] : CountSorted(tokens)) {
    (void)count;
    weights.emplace_hint(weights.end(), token, idf(std::to_string(token)));
  }
  NormaliseQuery(weights);
  return weights;
}

}  // namespace text
}  // namespace typing
}  // namespace vela
