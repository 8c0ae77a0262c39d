// A small immutable-after-build set of runes, tested once per rune of every
// sentence: ASCII members sit in a bitmap, the rest in a short sorted list.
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
    }
    ++size_;
    return true;
  }
  bool count(uint32_t rune) const {
    if (rune < 128) return (ascii_[rune >> 6] >> (rune & 63)) & 1;
    return std::binary_search(others_.begin(), others_.end(), rune);
  }
  void clear() {
    ascii_[0] = ascii_[1] = 0;
    others_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  uint64_t ascii_[2] = {0, 0};
  std::vector<uint32_t> others_;
  size_t size_ = 0;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
