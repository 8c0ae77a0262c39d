// Integer dimensions for string tokens, for sparse-vector stores keyed by
// unsigned 32-bit dimensions.
//
// A token added to the vocabulary gets the next id (0, 1, 2, ... in order of
// first addition); any other token gets its hashed dimension
//
//   HashedId(token) = 2**31 + crc32(token bytes) % (2**31 - 1)
//
// (the CRC-32 of zlib), in [2**31, 2**32 - 2], which no id reaches. The
// hashed dimension of a token never changes: stored vectors stay valid.
//
// Not synchronised: callers that read from several threads while another
// adds must lock (the Python binding does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bm25/TokenCounts.hpp"

namespace vela {
namespace typing {
namespace text {

// zlib's CRC-32 (reflected polynomial 0xEDB88320, initial and final xor ~0).
uint32_t Crc32(std::string_view bytes);

class Vocabulary {
 public:
  static constexpr uint32_t kHashedBase = uint32_t{1} << 31;  // first hashed dimension
  static constexpr uint32_t kHashedSpan = (uint32_t{1} << 31) - 1;
  static constexpr size_t kMaxTokens = size_t{1} << 31;

  static uint32_t HashedId(std::string_view token) { return kHashedBase + Crc32(token) % kHashedSpan; }

  size_t size() const { return ids_.size(); }
  // The token of id `id` (< size()).
  const std::string& token(size_t id) const { return ids_.entries()[id].token; }

  // The id of `token`, or -1; `hash` is HashToken(token).
  int64_t Find(std::string_view token, uint64_t hash) const {
    const int32_t* id = ids_.find(token, hash);
    return id != nullptr ? *id : -1;
  }
  int64_t Find(std::string_view token) const { return Find(token, HashToken(token)); }

  // The token's id, or its hashed dimension.
  uint32_t Dimension(std::string_view token, uint64_t hash) const {
    const int64_t id = Find(token, hash);
    return id >= 0 ? static_cast<uint32_t>(id) : HashedId(token);
  }
  uint32_t Dimension(std::string_view token) const { return Dimension(token, HashToken(token)); }

  // The id of `token`, which gets the next one if it is new. Throws
  // std::length_error when the vocabulary is full (kMaxTokens); then nothing
  // changes.
  uint32_t Add(std::string_view token, uint64_t hash);
  uint32_t Add(std::string_view token) { return Add(token, HashToken(token)); }

  // Adds the tokens of `fresh` in its entry order, none of which may be in
  // the vocabulary yet, and each of which must map to its entry's index.
  // An empty vocabulary takes the table over without copying a token.
  // Throws std::length_error when they do not fit; then nothing changes.
  void Extend(TokenCounts&& fresh);

  // Asks for the memory that a lookup of `hash` reads first.
  void prefetch(uint64_t hash) const { ids_.prefetch(hash); }

 private:
  TokenCounts ids_;  // token -> id; entries in id order
};

// Whether a weight goes into a row, the rule of Vocabulary.to_sparse: a
// weight that is not finite throws std::domain_error naming `token`; a
// weight not above zero is left out when positive_only.
bool KeepWeight(double weight, bool positive_only, std::string_view token);

// One sparse vector turned from token keys to dimensions, the rule of
// Vocabulary.to_sparse: give Add the weights in ascending token order; a
// weight that is not finite throws std::domain_error naming its token;
// weights not above zero are left out when positive_only; tokens that share
// a hashed dimension have their weights added in token order.
class RowBuilder {
 public:
  void Clear() { entries_.clear(); }
  void Add(const Vocabulary& vocabulary, std::string_view token, uint64_t hash, double weight, bool positive_only);
  void Add(const Vocabulary& vocabulary, std::string_view token, double weight, bool positive_only) {
    Add(vocabulary, token, HashToken(token), weight, positive_only);
  }
  // The entries (dimension, weight), repeated dimensions merged; in the
  // order of their first token, or by dimension when `sorted`.
  const std::vector<std::pair<uint32_t, double>>& Finish(bool sorted);

 private:
  std::vector<std::pair<uint32_t, double>> entries_;
  std::vector<uint32_t> order_;
  bool hashed_ = false;  // an entry has a hashed dimension
};

}  // namespace text
}  // namespace typing
}  // namespace vela
