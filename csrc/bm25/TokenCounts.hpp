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

// Four bytes at `p` as a little-endian number.
inline uint32_t Load32LE(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The n <= 8 bytes at `p` as a little-endian number, zero above them: two
// overlapping four-byte loads or three single bytes, no call to memcpy.
inline uint64_t LoadShortLE(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (n >= 4) return uint64_t{Load32LE(b)} | (uint64_t{Load32LE(b + n - 4)} << (8 * (n - 4)));
  if (n == 0) return 0;
  return uint64_t{b[0]} | (uint64_t{b[n / 2]} << (8 * (n / 2))) | (uint64_t{b[n - 1]} << (8 * (n - 1)));
}

// A token's hash: eight bytes at a time, each step one multiply and one
// shift of the mixed state, so a short token (the usual case) costs a few
// instructions. Used only inside this process's maps, never stored.
inline uint64_t HashToken(std::string_view token) {
  const char* p = token.data();
  size_t n = token.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n > 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h = (h ^ LoadShortLE(p, n)) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

// The first eight bytes of a token as a big-endian number, a shorter token
// padded with NUL bytes: ordering by it agrees with the byte-string order
// wherever two prefixes differ, and equal prefixes fall back to a full
// comparison.
inline uint64_t BytePrefix(std::string_view s) {
  const uint64_t v = LoadShortLE(s.data(), std::min<size_t>(8, s.size()));
  return __builtin_bswap64(v);
}

// Byte equality, without a call for tokens of up to eight bytes.
inline bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 8) return LoadShortLE(a.data(), a.size()) == LoadShortLE(b.data(), b.size());
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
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
  // The count of entry `index` (< size()).
  void set_count(size_t index, int32_t count) { entries_[index].count = count; }

  const int32_t* find(std::string_view token, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if (static_cast<uint32_t>(slot >> 32) == tag) {
        const Entry& e = entries_[static_cast<uint32_t>(slot) - 1];
        if (SameToken(e.token, token)) return &e.count;
      }
    }
  }
  const int32_t* find(std::string_view token) const { return find(token, HashToken(token)); }

  // Asks for the slot that a lookup of `hash` reads first: a model's map is
  // large, and its slots are read in no order.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // The count of `token`, inserted as 0 when absent. Inlined into the
  // training loop, where the token is mostly known already; adding one is
  // the out-of-line part.
  __attribute__((always_inline)) int32_t& get_or_insert(std::string_view token, uint64_t hash) {
    if (__builtin_expect((entries_.size() + 1) * 2 > slots_.size(), 0)) {
      Rehash(std::max<size_t>(16, slots_.size() * 2));
    }
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return Insert(token, hash, i);
      if (static_cast<uint32_t>(slot >> 32) == tag) {
        Entry& e = entries_[static_cast<uint32_t>(slot) - 1];
        if (SameToken(e.token, token)) return e.count;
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

  // Adds `token` with the count 0 at the empty slot `i`.
  __attribute__((noinline)) int32_t& Insert(std::string_view token, uint64_t hash, size_t i) {
    entries_.push_back(Entry{std::string(token), 0});
    hashes_.push_back(hash);
    slots_[i] = (uint64_t{Tag(hash)} << 32) | static_cast<uint32_t>(entries_.size());
    return entries_.back().count;
  }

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

// Merges the sorted runs [a, a_end) and [a_end, b_end) of distinct keys,
// the first at least as long as the second, into out from both ends at
// once: the front takes the smaller head, the back the larger tail. Each
// output is a select between two loaded keys, so a merge is a chain of
// dependent loads; two independent chains run about twice as fast as one.
// Each end makes at most half of the output, which the first run alone can
// always fill: only the second can run out, and its end is guarded. The
// slot after it, b_end[0], is read (never used) and must be readable.
inline void MergeRuns(const uint64_t* a, const uint64_t* a_end, const uint64_t* b_end, uint64_t* out) {
  const uint64_t* const b_first = a_end;
  const uint64_t* b = b_first;
  const uint64_t* a_back = a_end - 1;
  const uint64_t* b_back = b_end - 1;
  const size_t n = static_cast<size_t>(b_end - a);
  uint64_t* out_back = out + n - 1;
  for (size_t k = n / 2; k > 0; --k) {
    const uint64_t x = *a, y = *b;
    const bool take_b = (b != b_end) & (y < x);
    *out++ = take_b ? y : x;
    a += !take_b;
    b += take_b;
    const uint64_t xb = *a_back, yb = *b_back;
    const bool take_a = (b_back < b_first) | (yb < xb);
    *out_back-- = take_a ? xb : yb;
    a_back -= take_a;
    b_back -= !take_a;
  }
  if (n % 2 != 0) *out = ((b != b_end) & (*b < *a)) ? *b : *a;
}

// Sorts n distinct 64-bit keys ascending, merging without data-dependent
// branches: the keys of a document are in no order, and a comparison
// branch would be mispredicted about every other time. `tmp` holds n keys;
// tmp[n] must be readable (it is read, never used).
inline void SortKeys(uint64_t* keys, uint64_t* tmp, size_t n) {
  // Runs of four by a network of compare-exchanges (conditional moves)...
  const auto exchange = [](uint64_t& x, uint64_t& y) {
    const uint64_t lo = std::min(x, y), hi = std::max(x, y);
    x = lo;
    y = hi;
  };
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    exchange(keys[i], keys[i + 1]);
    exchange(keys[i + 2], keys[i + 3]);
    exchange(keys[i], keys[i + 2]);
    exchange(keys[i + 1], keys[i + 3]);
    exchange(keys[i + 1], keys[i + 2]);
  }
  for (size_t j = i + 1; j < n; ++j) {
    for (size_t k = j; k > i && keys[k] < keys[k - 1]; --k) std::swap(keys[k], keys[k - 1]);
  }
  // ... then merged pairwise.
  uint64_t* from = keys;
  uint64_t* to = tmp;
  for (size_t width = 4; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      if (mid == hi) {
        std::copy(from + lo, from + hi, to + lo);
      } else {
        MergeRuns(from + lo, from + mid, from + hi, to + lo);
      }
    }
    std::swap(from, to);
  }
  if (from != keys) std::copy(from, from + n, keys);
}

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
    if (hashes.size() < n) hashes.resize(n);
    distinct.resize(n);
    // At most a quarter full, so that a probe mostly lands on the token's
    // own slot or an empty one (the branch between the two is then
    // predictable). The table is all zero between calls: only the slots a
    // call filled are cleared after it.
    size_t n_slots = 16;
    while (n_slots < n * 4) n_slots *= 2;
    const size_t mask = n_slots - 1;
    // A huge document's table is its own, given back with the call.
    std::vector<uint64_t> own_slots;
    std::vector<uint32_t> own_filled;
    uint64_t* slots;
    uint32_t* filled;
    if (n_slots <= kRetainedSlots) {
      if (slots_.size() < n_slots) slots_.resize(n_slots, 0);
      if (filled_.size() < n) filled_.resize(n);
      slots = slots_.data();
      filled = filled_.data();
    } else {
      own_slots.assign(n_slots, 0);
      own_filled.resize(n);
      slots = own_slots.data();
      filled = own_filled.data();
    }
    // Fields are written in place through plain pointers: a record built
    // aside and copied in would be stored in halves and reloaded whole,
    // which stalls the load.
    uint64_t* const h_of = hashes.data();
    Distinct* const out = distinct.data();
    uint32_t m = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t h = HashToken(tokens[k]);
      h_of[k] = h;
      // A slot holds the hash's upper half over the index + 1 (never zero).
      const uint64_t tag = h & ~uint64_t{0xFFFFFFFF};
      for (size_t i = h & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots[i];
        if (slot == 0) {
          out[m].first = static_cast<uint32_t>(k);
          out[m].count = 1;
          slots[i] = tag | ++m;
          filled[m - 1] = static_cast<uint32_t>(i);
          break;
        }
        if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
          Distinct& d = out[static_cast<uint32_t>(slot) - 1];
          if (SameToken(tokens[d.first], tokens[k])) {
            ++d.count;
            break;
          }
        }
      }
    }
    if (own_slots.empty()) {
      for (uint32_t j = 0; j < m; ++j) slots[filled[j]] = 0;
    }
    distinct.resize(m);
  }

  // Puts `distinct` (as Count leaves it) in ascending token order: unsigned
  // bytes, a prefix before its extensions. Only the distinct tokens are
  // sorted, each under one 64-bit key: the token's first eight bytes with
  // its index in the low bits. Keys whose prefix parts are equal leave the
  // order to a full comparison of their tokens.
  void SortDistinct(const std::string_view* tokens) {
    const size_t m = distinct.size();
    if (m < 2) return;
    const int bits = 64 - __builtin_clzll(m - 1);
    const uint64_t index_mask = (uint64_t{1} << bits) - 1;
    keys_.resize(2 * m + 1);  // the keys, room to merge into and the slot after it
    uint64_t* const keys = keys_.data();
    for (size_t i = 0; i < m; ++i) keys[i] = (BytePrefix(tokens[distinct[i].first]) & ~index_mask) | i;
    SortKeys(keys, keys + m, m);
    const auto token_of = [&](uint64_t key) { return tokens[distinct[key & index_mask].first]; };
    for (size_t i = 0; i + 1 < m;) {
      size_t j = i + 1;
      while (j < m && ((keys[j] ^ keys[i]) & ~index_mask) == 0) ++j;
      if (j - i > 1) {
        std::sort(keys + i, keys + j, [&](uint64_t x, uint64_t y) { return token_of(x) < token_of(y); });
      }
      i = j;
    }
    sorted_.resize(m);
    Distinct* const sorted = sorted_.data();
    for (size_t i = 0; i < m; ++i) sorted[i] = distinct[keys[i] & index_mask];
    distinct.swap(sorted_);
  }

 private:
  static constexpr size_t kRetainedSlots = size_t{1} << 20;  // 8 MiB
  std::vector<uint64_t> slots_;    // zero between calls
  std::vector<uint32_t> filled_;   // the slots filled by the current call
  std::vector<uint64_t> keys_;
  std::vector<Distinct> sorted_;
};

}  // namespace text
}  // namespace typing
}  // namespace vela
