// The records the dictionary hands out: one entry per dictionary line, and
// one candidate-graph record per rune of a span.
#pragma once
#include <cstddef>
#include <string>

#include "tokenizer/jieba/Unicode.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

// One dictionary entry: the word as code points, the natural logarithm of
// its relative frequency, and its part-of-speech tag (possibly empty).
struct DictUnit {
  Unicode word;
  double weight = 0.0;
  std::string tag;
};

// A candidate word that starts at a DAG position: `first` is the index of its
// last rune (inclusive, counted from the span's first rune), `second` its
// entry (null only for a one-rune candidate that is no word by itself). A
// plain struct rather than std::pair so that LocalVector can hold it.
struct DagCandidate {
  size_t first;
  const DictUnit* second;
};

// One record per rune of a span: the words that start there, and the best
// route from there to the end, which the maximum-probability cut fills in.
struct Dag {
  RuneStr rune_str{0, 0, 0, 0, 0};
  LocalVector<DagCandidate> candidates;
  const DictUnit* best_unit = nullptr;
  double best_weight = 0.0;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
