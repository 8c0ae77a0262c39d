// Counting tokens without copying them.
//
// `TokenCounts` is the model's statistics map: an open-addressing hash map
// from token bytes to a 32-bit count whose lookups take a string_view and a
// precomputed hash, so a token is hashed once per call and never copied
// unless it is new to the model. `DocumentCounts` reduces one document to its
// distinct tokens (first position, count) with a reusable scratch table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vela {
namespace typing {
namespace text {

inline uint64_t HashToken(std::string_view token) { return std::hash<std::string_view>()(token); }

// The first eight bytes of a token as a big-endian number, a shorter token
// padded with NUL bytes: ordering by it agrees with the byte-string order
// wherever two prefixes differ, and equal prefixes fall back to a full
// comparison.
inline uint64_t BytePrefix(std::string_view s) {
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!s.empty()) std::memcpy(bytes, s.data(), std::min<size_t>(8, s.size()));
  uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

class TokenCounts {
 public:
  struct Entry {
    std::string token;
    int32_t count;
  };

  TokenCounts() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in insertion order.
  const std::vector<Entry>& entries() const { return entries_; }

  const int32_t* find(std::string_view token, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if (static_cast<uint32_t>(slot >> 32) == tag) {
        const Entry& e = entries_[static_cast<uint32_t>(slot) - 1];
        if (e.token == token) return &e.count;
      }
    }
  }
  const int32_t* find(std::string_view token) const { return find(token, HashToken(token)); }

  // The count of `token`, inserted as 0 when absent.
  int32_t& get_or_insert(std::string_view token, uint64_t hash) {
    if ((entries_.size() + 1) * 2 > slots_.size()) Rehash(std::max<size_t>(16, slots_.size() * 2));
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        entries_.push_back(Entry{std::string(token), 0});
        hashes_.push_back(hash);
        slots_[i] = (uint64_t{tag} << 32) | static_cast<uint32_t>(entries_.size());
        return entries_.back().count;
      }
      if (static_cast<uint32_t>(slot >> 32) == tag) {
        Entry& e = entries_[static_cast<uint32_t>(slot) - 1];
        if (e.token == token) return e.count;
      }
    }
  }
  int32_t& get_or_insert(std::string_view token) { return get_or_insert(token, HashToken(token)); }

  void reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) Rehash(want);
    entries_.reserve(n);
    hashes_.reserve(n);
  }

 private:
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 1u; }

  void Rehash(size_t n_slots) {
    slots_.assign(n_slots, 0);
    const size_t mask = n_slots - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      size_t i = hashes_[k] & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = (uint64_t{Tag(hashes_[k])} << 32) | static_cast<uint32_t>(k + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> slots_;  // (tag << 32) | (entry index + 1); 0 is empty
};

// One document reduced to its distinct tokens. Reused across calls: after
// Count, `distinct` holds (first position, count) per distinct token in
// order of first occurrence and `hashes` the hash of every position.
struct DocumentCounts {
  struct Distinct {
    uint32_t first;
    int32_t count;
  };

  std::vector<uint64_t> hashes;
  std::vector<Distinct> distinct;

  void Count(const std::string_view* tokens, size_t n) {
    hashes.resize(n);
    distinct.clear();
    size_t n_slots = 16;
    while (n_slots < n * 2) n_slots *= 2;
    slots_.assign(n_slots, 0);
    const size_t mask = n_slots - 1;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t h = HashToken(tokens[k]);
      hashes[k] = h;
      for (size_t i = h & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) {
          distinct.push_back(Distinct{static_cast<uint32_t>(k), 1});
          slots_[i] = static_cast<uint32_t>(distinct.size());
          break;
        }
        Distinct& d = distinct[slot - 1];
        if (hashes[d.first] == h && tokens[d.first] == tokens[k]) {
          ++d.count;
          break;
        }
      }
    }
  }

  // Counts by sorting instead: `distinct` comes out in ascending token
  // order (unsigned bytes, a prefix first) and `hashes` is left untouched.
  // The first eight bytes, read big-endian, decide most comparisons in one
  // step.
  void CountSorted(const std::string_view* tokens, size_t n) {
    keys_.resize(n);
    uint64_t all_or = 0, all_and = ~uint64_t{0};
    for (size_t i = 0; i < n; ++i) {
      const uint64_t prefix = BytePrefix(tokens[i]);
      keys_[i] = SortKey{prefix, i};
      all_or |= prefix;
      all_and &= prefix;
    }
    SortByPrefix(all_or ^ all_and);
    // Equal prefixes (duplicates, or tokens sharing eight bytes) are ordered
    // by their full bytes; the radix passes kept them in input order.
    for (size_t i = 1; i < n; ++i) {
      if (keys_[i].prefix != keys_[i - 1].prefix) continue;
      const SortKey key = keys_[i];
      size_t j = i;
      while (j > 0 && keys_[j - 1].prefix == key.prefix && tokens[key.index] < tokens[keys_[j - 1].index]) {
        keys_[j] = keys_[j - 1];
        --j;
      }
      keys_[j] = key;
    }
    distinct.clear();
    for (size_t i = 0; i < n; ++i) {
      const SortKey& k = keys_[i];
      if (i > 0 && keys_[i - 1].prefix == k.prefix && tokens[keys_[i - 1].index] == tokens[k.index]) {
        // Stable passes keep equal tokens in input order: the first stays.
        ++distinct.back().count;
      } else {
        distinct.push_back(Distinct{static_cast<uint32_t>(k.index), 1});
      }
    }
  }

 private:
  struct SortKey {
    uint64_t prefix;
    size_t index;
  };

  // A stable least-significant-byte radix sort of keys_ by prefix that
  // skips the bytes in which no two prefixes differ (`varying` has a bit
  // set wherever some prefix differs from another): no comparisons, so no
  // mispredicted branches, for the few hundred tokens of a document.
  void SortByPrefix(uint64_t varying) {
    scratch_.resize(keys_.size());
    for (int byte = 0; byte < 8; ++byte) {
      const int shift = 8 * byte;
      if (((varying >> shift) & 0xFF) == 0) continue;
      size_t offsets[257] = {0};
      for (const SortKey& k : keys_) ++offsets[((k.prefix >> shift) & 0xFF) + 1];
      for (int b = 0; b < 256; ++b) offsets[b + 1] += offsets[b];
      for (const SortKey& k : keys_) scratch_[offsets[(k.prefix >> shift) & 0xFF]++] = k;
      keys_.swap(scratch_);
    }
  }

  std::vector<uint32_t> slots_;
  std::vector<SortKey> keys_;
  std::vector<SortKey> scratch_;
};

}  // namespace text
}  // namespace typing
}  // namespace vela
