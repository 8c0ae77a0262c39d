// Constants shared by more than one segmenter.
#pragma once

namespace vela {
namespace typing {
namespace text {
namespace jieba {

// The floor log-probability: the weight of an emission the HMM does not list,
// and the starting value of every best-score search (Viterbi and the
// maximum-probability route).
constexpr double LOWEST_WEIGHT = -3.14e100;

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
