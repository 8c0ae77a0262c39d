/*
 * Implements the CRC-32 behind hashed dimensions, id assignment for the vocabulary, and the
 * builder that turns one row's token weights into sparse entries. Add looks a token up before
 * appending it, so ids stay dense and follow first addition. Extend either takes over a fresh
 * table whole or adds its entries one by one. RowBuilder::Add collects (dimension, weight) pairs
 * and notes whether any dimension is hashed. Finish then merges entries that share a dimension;
 * because it leaves entries_ filled, Clear must run before the next row.
 */
#include "pipeline/Vocabulary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vela {
namespace typing {
namespace text {

namespace {

// Each entry is the remainder of one byte after eight reflected shift-and-xor steps, computed at
// compile time.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Vocabulary::Add(std::string_view token, uint64_t hash) {
  const int64_t known = Find(token, hash);
  if (known >= 0) return static_cast<uint32_t>(known);
  // Checked only after Find, so adding a known token still succeeds when the vocabulary is full.
  if (ids_.size() >= kMaxTokens) {
    throw std::length_error("a vocabulary holds at most 2147483648 tokens");
  }
  const uint32_t id = static_cast<uint32_t>(ids_.size());
  // id is below kMaxTokens (2^31), so the int32_t stays non-negative.
  ids_.get_or_insert(token, hash) = static_cast<int32_t>(id);
  return id;
}

void Vocabulary::Extend(TokenCounts&& fresh) {
  // A subtraction rather than a sum, so the check cannot overflow.
  if (fresh.size() > kMaxTokens - ids_.size()) {
    throw std::length_error("a vocabulary holds at most 2147483648 tokens");
  }
  if (ids_.empty()) {
    ids_ = std::move(fresh);
    return;
  }
  ids_.reserve(ids_.size() + fresh.size());
  for (const auto& entry : fresh.entries()) Add(entry.token);
}

}  // namespace text
}  // namespace typing
}  // namespace vela

namespace vela {
namespace typing {
namespace text {

bool KeepWeight(double weight, bool positive_only, std::string_view token) {
  if (!std::isfinite(weight)) {
    std::ostringstream message;
    message << "the weight of '" << token << "' is not finite: " << weight;
    throw std::domain_error(message.str());
  }
  return !(positive_only && weight <= 0.0);
}

void RowBuilder::Add(const Vocabulary& vocabulary, std::string_view token, uint64_t hash, double weight,
                     bool positive_only) {
  if (!KeepWeight(weight, positive_only, token)) return;
  const uint32_t dimension = vocabulary.Dimension(token, hash);
  // Distinct tokens get distinct ids, so only hashed dimensions can repeat; without one, Finish
  // skips the merge.
  if (dimension >= Vocabulary::kHashedBase) hashed_ = true;
  entries_.emplace_back(dimension, weight);
}

const std::vector<std::pair<uint32_t, double>>& RowBuilder::Finish(bool sorted) {
  if (hashed_) {
    hashed_ = false;
    // Equal dimensions side by side, each run in token order: the sum goes
    // into the run's first entry, the others are marked and dropped.
    const size_t m = entries_.size();
    order_.resize(m);
    for (size_t i = 0; i < m; ++i) order_[i] = static_cast<uint32_t>(i);
    // Stable, so each run keeps token order: entries (5, 1.0), (H, 0.5), (H, 0.25) become (5,
    // 1.0), (H, 0.75).
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t x, uint32_t y) { return entries_[x].first < entries_[y].first; });
    bool merged = false;
    for (size_t i = 0; i < m;) {
      size_t j = i + 1;
      for (; j < m && entries_[order_[j]].first == entries_[order_[i]].first; ++j) {
        entries_[order_[i]].second += entries_[order_[j]].second;
        entries_[order_[j]].first = Vocabulary::kHashedBase - 1;  // an id no hashed entry has: marked
        // The NaN is what remove_if tests; no kept weight is NaN, since KeepWeight refused
        // non-finite ones.
        entries_[order_[j]].second = std::numeric_limits<double>::quiet_NaN();
        merged = true;
      }
      i = j;
    }
    if (merged) {
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [](const std::pair<uint32_t, double>& e) { return std::isnan(e.second); }),
                     entries_.end());
    }
  }
  // Dimensions are unique by now, so the weight never decides the order.
  if (sorted) std::sort(entries_.begin(), entries_.end());
  return entries_;
}

}  // namespace text
}  // namespace typing
}  // namespace vela
