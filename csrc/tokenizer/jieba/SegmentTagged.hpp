// A segmenter that can also tag its words with parts of speech: it cuts with
// a dictionary and hands that dictionary to the tagger.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/SegmentBase.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class DictTrie;

class SegmentTagged : public SegmentBase {
 public:
  SegmentTagged() = default;
  ~SegmentTagged() override = default;

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override = 0;

  // Appends one (word, tag) pair per word of `sentence`; true when `res` ends non-empty.
  virtual bool Tag(const std::string& sentence, std::vector<std::pair<std::string, std::string>>& res) const = 0;

  // The dictionary this segmenter cuts with, which the tagger looks words up in.
  virtual const DictTrie* GetDictTrie() const = 0;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
