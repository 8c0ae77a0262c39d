/*
 * Turns a segmenter's cut into index tokens. A rune counts as blank or punctuation if it is in the
 * space list, among the segmenter's separators or in a sorted punctuation range table. For the BMP
 * these answers are cached once in a bit table; runes above it take the slow tests each time.
 * CutRanges decodes a text into the scratch runes and cuts it into word ranges, and WordBytes maps
 * each range back to a view of the original bytes. Analyze drops words made only of blank or
 * punctuation runes and, if asked, stop words.
 */
#include "pipeline/TextAnalyzer.hpp"

#include <algorithm>
#include <stdexcept>

#include "tokenizer/jieba/PreFilter.hpp"
#include "tokenizer/jieba/SegmentBase.hpp"

namespace vela {
namespace typing {
namespace text {

namespace {

// An inclusive range of code points; IsPunctuation's binary search needs kPunctuation sorted by
// first with no overlaps.
struct RuneRange {
  uint32_t first;
  uint32_t last;
};

constexpr RuneRange kPunctuation[] = {
#include "pipeline/Punctuation.inc"
};

bool IsSpace(uint32_t r) {
  return (r >= 0x09 && r <= 0x0D) || (r >= 0x1C && r <= 0x20) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The segmenter's separators, decoded once from the list they are made from.
bool IsSeparator(uint32_t r) {
  // Decoded on first use only; the static initialisation is thread-safe, so concurrent analyzers
  // may race to it.
  static const std::vector<uint32_t> separators = [] {
    jieba::RuneStrArray runes;
    const std::string_view list(jieba::SPECIAL_SEPARATORS);
    jieba::DecodeRunesInString(list.data(), list.size(), runes);
    std::vector<uint32_t> out;
    for (const auto& rune : runes) out.push_back(rune.rune);
    return out;
  }();
  return std::find(separators.begin(), separators.end(), r) != separators.end();
}

bool IsPunctuation(uint32_t r) {
  const auto* end = std::end(kPunctuation);
  // upper_bound finds the first range starting above r, so only the range before it can hold r:
  // with [10,12] and [20,25], r = 11 stops at [20,25] and passes 11 <= 12, while r = 15 stops
  // there too but fails 15 <= 12.
  const auto* at = std::upper_bound(std::begin(kPunctuation), end, r,
                                    [](uint32_t v, const RuneRange& range) { return v < range.first; });
  return at != std::begin(kPunctuation) && r <= (at - 1)->last;
}

bool IsBlankOrPunctuationSlow(uint32_t r) { return IsSpace(r) || IsSeparator(r) || IsPunctuation(r); }

// The Basic Multilingual Plane, where almost every rune is, one bit per rune.
const uint64_t* BmpBlankOrPunctuation() {
  // 1024 words of 64 bits, rune r at bit r & 63 of word r >> 6: 0x3000 lands in word 192, bit 0.
  static const std::vector<uint64_t> bits = [] {
    std::vector<uint64_t> table(0x10000 / 64, 0);
    for (uint32_t r = 0; r < 0x10000; ++r) {
      if (IsBlankOrPunctuationSlow(r)) table[r >> 6] |= uint64_t{1} << (r & 63);
    }
    return table;
  }();
  return bits.data();
}

inline bool IsBlankOrPunctuationIn(const uint64_t* bmp, uint32_t rune) {
  if (rune < 0x10000) return (bmp[rune >> 6] >> (rune & 63)) & 1;
  return IsBlankOrPunctuationSlow(rune);
}

}  // namespace

bool IsBlankOrPunctuation(uint32_t rune) { return IsBlankOrPunctuationIn(BmpBlankOrPunctuation(), rune); }

const char* PunctuationUnicodeVersion() { return DURUROVEZO_PUNCTUATION_UNICODE_VERSION; }

// Taking the table pointer here spares Analyze the static guard on every rune.
TextAnalyzer::TextAnalyzer(std::shared_ptr<const jieba::Jieba> facade, Options options)
    : facade_(std::move(facade)), options_(options), bmp_blank_(BmpBlankOrPunctuation()) {
  if (!facade_) throw std::invalid_argument("TextAnalyzer: no segmenter");
  if (options_.drop_stop_words) {
    const auto& words = facade_->GetKeywordExtractor().StopWords();
    stop_words_.reserve(words.size());
    // The set holds views into the facade's stop words, valid because facade_ keeps the facade
    // alive.
    for (const auto& word : words) stop_words_.insert(word);
  }
}

namespace {

// The word ranges of the cut of `text` into scratch.ranges.
void CutRanges(const jieba::Jieba& facade, std::string_view text, bool search, AnalyzeScratch& scratch) {
  // scratch.runes is reused from text to text; a failed decode throws before scratch.ranges is
  // touched.
  if (!jieba::DecodeRunesInString(text.data(), text.size(), scratch.runes)) {
    throw std::invalid_argument("text is not UTF-8 or too long");
  }
  scratch.ranges.clear();
  const jieba::RuneStr* begin = scratch.runes.begin();
  const jieba::RuneStr* end = scratch.runes.end();
  if (search) {
    facade.CutRunesForSearch(begin, end, scratch.ranges, true);
  } else {
    facade.CutRunes(begin, end, scratch.ranges, true);
  }
}

std::string_view WordBytes(std::string_view text, const jieba::WordRange& word) {
  // The span runs from the first rune's offset to the end of the last rune: offsets 3 and 6 with a
  // 3-byte last rune give substr(3, 6).
  const uint32_t offset = word.first_rune->byte_offset;
  return text.substr(offset, word.last_rune->byte_offset + word.last_rune->byte_length - offset);
}

}  // namespace

void CutText(const jieba::Jieba& facade, std::string_view text, bool search, AnalyzeScratch& scratch,
             std::vector<std::string_view>& words) {
  CutRanges(facade, text, search, scratch);
  for (const auto& word : scratch.ranges) words.push_back(WordBytes(text, word));
}

void TextAnalyzer::Analyze(std::string_view text, AnalyzeScratch& scratch,
                           std::vector<std::string_view>& tokens) const {
  CutRanges(*facade_, text, options_.search, scratch);
  const bool drop_punctuation = options_.drop_punctuation;
  const bool drop_stop_words = options_.drop_stop_words;
  // With no filter every word is kept, so the per-rune scan is skipped.
  if (!drop_punctuation && !drop_stop_words) {
    for (const auto& word : scratch.ranges) tokens.push_back(WordBytes(text, word));
    return;
  }
  for (const auto& word : scratch.ranges) {
    if (drop_punctuation) {
      const jieba::RuneStr* r = word.first_rune;
      while (r <= word.last_rune && IsBlankOrPunctuationIn(bmp_blank_, r->rune)) ++r;
      if (r > word.last_rune) continue;
    }
    const std::string_view bytes = WordBytes(text, word);
    // Stop words match on the exact bytes, checked only after the punctuation test.
    if (drop_stop_words && stop_words_.count(bytes) != 0) continue;
    tokens.push_back(bytes);
  }
}

}  // namespace text
}  // namespace typing
}  // namespace vela
