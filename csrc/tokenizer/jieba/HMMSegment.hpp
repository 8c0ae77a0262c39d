// Cuts text that the dictionary does not know: ASCII letters, digits and
// other ASCII characters by fixed rules, every run of non-ASCII runes by
// Viterbi decoding over the HMM. Holds no state between calls (the decoder's
// scratch tables are per thread), so any number of threads may cut with one
// object at once. The model is borrowed and must outlive the segmenter.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tokenizer/jieba/Constants.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/SegmentBase.hpp"
#include "tokenizer/jieba/Unicode.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

// The forward pass of the Viterbi decoder, in two versions that give
// bit-identical results: a portable one and, on x86-64, an SSE2 one that
// keeps the four states in the lanes of two registers.
//
// Both take the scores at position 0 in `score` and leave the scores at
// position n - 1 there; back[4x + y] receives the previous state of state y
// at position x, for x = 1 to n - 1. Every candidate is
// (score[p] + trans[p][y]) + emission, added in that order. A candidate wins
// only when strictly greater than the best so far, which starts at
// LOWEST_WEIGHT with back-pointer E: among equal scores the earliest previous
// state in the order B, E, M, S wins, a candidate that does not exceed
// LOWEST_WEIGHT never wins, and NaN never wins.
namespace viterbi {

constexpr size_t N = HMMModel::STATUS_SUM;

inline void ForwardPortable(const double (&trans)[N][N], HMMModel::EmitIndex emit_index,
                            const RuneStr* runes, size_t n, uint8_t* back, double (&score)[N]) {
  for (size_t x = 1; x < n; ++x) {
    const double* emit = emit_index.Row(runes[x].rune);
    double best[N];
    uint8_t from[N];
    for (size_t y = 0; y < N; ++y) {
      best[y] = LOWEST_WEIGHT;
      from[y] = HMMModel::E;
    }
    for (size_t p = 0; p < N; ++p) {
      for (size_t y = 0; y < N; ++y) {
        const double t = (score[p] + trans[p][y]) + emit[y];
        const bool wins = t > best[y];
        best[y] = wins ? t : best[y];
        from[y] = wins ? static_cast<uint8_t>(p) : from[y];
      }
    }
    std::memcpy(score, best, sizeof(score));
    std::memcpy(back + x * N, from, N);
  }
}

#if defined(__SSE2__)
// States B, E in one register and M, S in the other. Per previous state p:
// broadcast its score, two adds per half, then cmpgt (ordered: false on NaN)
// for the back-pointer mask and maxpd, which is exactly "t > best ? t : best".
// The masks of the two halves are narrowed to four 32-bit lanes, so one
// and/andnot/or updates all four back-pointers; they leave as four bytes.
inline void ForwardSse2(const double (&trans)[N][N], HMMModel::EmitIndex emit_index, const RuneStr* runes,
                        size_t n, uint8_t* back, double (&score)[N]) {
  __m128d tr[N][2];
  for (size_t p = 0; p < N; ++p) {
    tr[p][0] = _mm_loadu_pd(trans[p]);
    tr[p][1] = _mm_loadu_pd(trans[p] + 2);
  }
  const __m128d lowest = _mm_set1_pd(LOWEST_WEIGHT);
  const __m128i state_e = _mm_set1_epi32(HMMModel::E);
  __m128d s01 = _mm_loadu_pd(score);
  __m128d s23 = _mm_loadu_pd(score + 2);
  for (size_t x = 1; x < n; ++x) {
    const double* emit = emit_index.Row(runes[x].rune);
    const __m128d e01 = _mm_loadu_pd(emit);
    const __m128d e23 = _mm_loadu_pd(emit + 2);
    __m128d b01 = lowest, b23 = lowest;
    __m128i from = state_e;
    auto step = [&](int p, __m128d sp) {
      const __m128d t01 = _mm_add_pd(_mm_add_pd(sp, tr[p][0]), e01);
      const __m128d t23 = _mm_add_pd(_mm_add_pd(sp, tr[p][1]), e23);
      const __m128d w01 = _mm_cmpgt_pd(t01, b01);
      const __m128d w23 = _mm_cmpgt_pd(t23, b23);
      b01 = _mm_max_pd(t01, b01);
      b23 = _mm_max_pd(t23, b23);
      const __m128i wins = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castpd_ps(w01), _mm_castpd_ps(w23), _MM_SHUFFLE(2, 0, 2, 0)));
      from = _mm_or_si128(_mm_and_si128(wins, _mm_set1_epi32(p)), _mm_andnot_si128(wins, from));
    };
    step(0, _mm_unpacklo_pd(s01, s01));
    step(1, _mm_unpackhi_pd(s01, s01));
    step(2, _mm_unpacklo_pd(s23, s23));
    step(3, _mm_unpackhi_pd(s23, s23));
    s01 = b01;
    s23 = b23;
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(from, from), from);
    const uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(back + x * N, &packed, N);
  }
  _mm_storeu_pd(score, s01);
  _mm_storeu_pd(score + 2, s23);
}
#endif

inline void Forward(const double (&trans)[N][N], HMMModel::EmitIndex emit_index, const RuneStr* runes,
                    size_t n, uint8_t* back, double (&score)[N]) {
#if defined(__SSE2__)
  ForwardSse2(trans, emit_index, runes, n, back, score);
#else
  ForwardPortable(trans, emit_index, runes, n, back, score);
#endif
}

}  // namespace viterbi

class HMMSegment : public SegmentBase {
 public:
  explicit HMMSegment(const HMMModel* model) : model_(model) {}
  ~HMMSegment() override = default;

  void Cut(const std::string& sentence, std::vector<Word>& words) const {
    CutSentence(sentence, words, [this](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges);
    });
  }

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    CutSentence(sentence, words, [this](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      Cut(begin, end, ranges);
    });
  }

  // Appends the words of [begin, end) to `ranges`. ASCII never reaches the
  // model: a letter starts a run of letters and digits, a digit a run of
  // digits and full stops, and any other ASCII character is a word alone;
  // each maximal run of non-ASCII runes between them is decoded as a whole.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) const {
    const RuneStr* left = begin;
    const RuneStr* right = begin;
    while (right != end) {
      if (right->rune >= 0x80) {
        ++right;
        continue;
      }
      if (left != right) InternalCut(left, right, ranges);
      const RuneStr* stop = right + 1;
      if (IsAsciiLetter(right->rune)) {
        while (stop != end && (IsAsciiLetter(stop->rune) || IsAsciiDigit(stop->rune))) ++stop;
      } else if (IsAsciiDigit(right->rune)) {
        while (stop != end && (IsAsciiDigit(stop->rune) || stop->rune == '.')) ++stop;
      }
      ranges.emplace_back(right, stop - 1);
      left = right = stop;
    }
    if (left != end) InternalCut(left, end, ranges);
  }

  // Cuts the run [begin, end) after each rune whose state ends a word (E or
  // S); the last state is always one of them.
  // A run of one rune is one word whatever its state, so it is not decoded;
  // a short run keeps its tables on the stack.
  void InternalCut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) const {
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0) return;
    if (n == 1) {
      ranges.emplace_back(begin, begin);
      return;
    }
    if (n <= kStackRunes) {
      uint8_t back[kStackRunes * HMMModel::STATUS_SUM];
      uint8_t status[kStackRunes];
      Decode(begin, n, back, status);
      EmitWords(begin, n, status, ranges);
      return;
    }
    Scratch& scratch = LocalScratch();
    uint8_t* status = scratch.Reserve(n);
    Decode(begin, n, scratch.back.data(), status);
    EmitWords(begin, n, status, ranges);
    scratch.Release();
  }

  // Replaces `status` with the most probable state of each rune of the run
  // [begin, end); an empty run gives an empty `status`.
  void Viterbi(const RuneStr* begin, const RuneStr* end, std::vector<size_t>& status) const {
    const size_t n = static_cast<size_t>(end - begin);
    status.clear();
    if (n == 0) return;
    Scratch& scratch = LocalScratch();
    uint8_t* states = scratch.Reserve(n);
    Decode(begin, n, scratch.back.data(), states);
    status.assign(states, states + n);
    scratch.Release();
  }

 private:
  static constexpr size_t kStackRunes = 64;

  static void EmitWords(const RuneStr* begin, size_t n, const uint8_t* status, std::vector<WordRange>& ranges) {
    const RuneStr* left = begin;
    for (size_t i = 0; i < n; ++i) {
      if (status[i] & 1) {
        ranges.emplace_back(left, begin + i);
        left = begin + i + 1;
      }
    }
  }

  static bool IsAsciiLetter(uint32_t c) { return (c | 0x20) - 'a' < 26; }
  static bool IsAsciiDigit(uint32_t c) { return c - '0' < 10; }

  // Back-pointers (4 per rune) and states (1 per rune), reused by every run
  // on the thread. A run longer than kRetainedRunes gives its memory back
  // afterwards, so one huge sentence does not pin it for the thread's life.
  struct Scratch {
    static constexpr size_t kRetainedRunes = size_t{1} << 18;
    std::vector<uint8_t> back;
    std::vector<uint8_t> status;

    // Each array grows on its own test: a growth that fails (bad_alloc)
    // leaves both at sizes that are true, so the next run grows what it must.
    uint8_t* Reserve(size_t n) {
      if (back.size() < n * HMMModel::STATUS_SUM) back.resize(n * HMMModel::STATUS_SUM);
      if (status.size() < n) status.resize(n);
      return status.data();
    }
    void Release() {
      if (status.size() > kRetainedRunes) {
        std::vector<uint8_t>().swap(back);
        std::vector<uint8_t>().swap(status);
      }
    }
  };

  static Scratch& LocalScratch() {
    static thread_local Scratch scratch;
    return scratch;
  }

  // Viterbi over the n >= 1 runes at `runes`, the states into status[0, n).
  // Only the previous position's four scores are needed to go on, so the
  // score table is four locals; the back-pointers are 4 bytes per rune.
  void Decode(const RuneStr* runes, size_t n, uint8_t* back, uint8_t* status) const {
    constexpr size_t N = HMMModel::STATUS_SUM;
    const HMMModel& model = *model_;
#if defined(__SSE2__)
    // The SSE2 pass holds the table in registers from its first line on.
    const double(&trans)[N][N] = model.transProb;
#else
    // Local copies: the byte stores into `back` could otherwise alias them.
    double trans[N][N];
    std::memcpy(trans, model.transProb, sizeof(trans));
#endif
    const HMMModel::EmitIndex emit_index = model.GetEmitIndex();

    double score[N];
    const double* emit = emit_index.Row(runes[0].rune);
    for (size_t y = 0; y < N; ++y) score[y] = model.startProb[y] + emit[y];
    viterbi::Forward(trans, emit_index, runes, n, back, score);

    // E unless S is strictly greater; a NaN score makes the test fail: S.
    status[n - 1] = score[HMMModel::E] >= score[HMMModel::S] ? HMMModel::E : HMMModel::S;
    for (size_t x = n - 1; x > 0; --x) status[x - 1] = back[x * N + status[x]];
  }

  const HMMModel* model_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
