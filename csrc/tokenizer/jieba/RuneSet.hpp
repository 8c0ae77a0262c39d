// A small immutable-after-build set of runes, tested once per rune of every
// sentence: ASCII members sit in a bitmap; the others in a short sorted list
// behind a 64-bit filter (bit rune % 64), so that a rune of Chinese text,
// which is almost never a member, is turned away by one bit test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class RuneSet {
 public:
  // False when the rune is already present.
  bool insert(uint32_t rune) {
    if (count(rune)) return false;
    if (rune < 128) {
      ascii_[rune >> 6] |= uint64_t{1} << (rune & 63);
    } else {
      others_.insert(std::lower_bound(others_.begin(), others_.end(), rune), rune);
      filter_ |= uint64_t{1} << (rune & 63);
    }
    ++size_;
    return true;
  }
  bool count(uint32_t rune) const {
    if (rune < 128) return (ascii_[rune >> 6] >> (rune & 63)) & 1;
    if (((filter_ >> (rune & 63)) & 1) == 0) return false;
    if (others_.size() <= kLinearMax) {
      for (uint32_t member : others_) {
        if (member == rune) return true;
      }
      return false;
    }
    return std::binary_search(others_.begin(), others_.end(), rune);
  }
  void clear() {
    ascii_[0] = ascii_[1] = 0;
    filter_ = 0;
    others_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr size_t kLinearMax = 8;

  uint64_t ascii_[2] = {0, 0};
  uint64_t filter_ = 0;  // bit (rune % 64) set for every non-ASCII member
  std::vector<uint32_t> others_;
  size_t size_ = 0;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
