// A hash map from a word's bytes to a double, built once and read-only
// afterwards: the IDF table of the keyword data. Flat, for a fast load of
// hundreds of thousands of words: the words' bytes are appended to one
// arena, the entries to one array, and an open-addressing table of entry
// numbers (linear probing, at most half full) indexes them by hash. Nothing
// is allocated per word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class WordWeightMap {
 public:
  // Room for `n` words (and `bytes` bytes of them) without growing.
  void reserve(size_t n, size_t bytes = 0) {
    entries_.reserve(n);
    arena_.reserve(bytes);
    if (SlotsFor(n) > slots_.size()) Rehash(SlotsFor(n));
  }

  // Sets the value of `word`, inserting the word or overwriting its value.
  void insert_or_assign(std::string_view word, double value) {
    if (SlotsFor(entries_.size() + 1) > slots_.size()) Rehash(SlotsFor(entries_.size() + 1) * 2);
    const uint64_t hash = Hash(word);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        // Offsets and entry numbers are 32-bit.
        if (arena_.size() + word.size() > UINT32_MAX || entries_.size() >= UINT32_MAX - 1) {
          throw std::length_error("WordWeightMap: more than 4 GiB of words");
        }
        entries_.push_back(Entry{hash, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(word.size()), value});
        arena_.append(word.data(), word.size());
        slots_[i] = static_cast<uint32_t>(entries_.size());
        return;
      }
      Entry& e = entries_[slot - 1];
      if (e.hash == hash && Word(e) == word) {
        e.value = value;
        return;
      }
    }
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The value of `word`, or null.
  const double* find(std::string_view word) const {
    if (slots_.empty()) return nullptr;
    const uint64_t hash = Hash(word);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) return nullptr;
      const Entry& e = entries_[slot - 1];
      if (e.hash == hash && Word(e) == word) return &e.value;
    }
  }
  size_t count(std::string_view word) const { return find(word) != nullptr ? 1 : 0; }
  double at(std::string_view word) const {
    const double* value = find(word);
    if (value == nullptr) throw std::out_of_range("WordWeightMap::at");
    return *value;
  }

  // Calls f(word, value) for every word, in the order of first insertion.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(Word(e), e.value);
  }

 private:
  struct Entry {
    uint64_t hash;
    uint32_t offset;  // of the word's bytes in arena_
    uint32_t length;
    double value;
  };

  static size_t SlotsFor(size_t n) {
    size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    return slots;
  }

  // Eight bytes at a time, each step a multiply and a shift of the mixed state.
  static uint64_t Hash(std::string_view s) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    uint64_t v = 0;
    std::memcpy(&v, s.data() + i, s.size() - i);
    h = (h ^ v) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
  }

  std::string_view Word(const Entry& e) const { return std::string_view(arena_.data() + e.offset, e.length); }

  void Rehash(size_t n_slots) {
    slots_.assign(n_slots, 0);
    const size_t mask = n_slots - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      size_t i = entries_[k].hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry number + 1; 0 is empty
  std::string arena_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
