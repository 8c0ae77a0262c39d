// UTF-8 decoding and every cutting mode of one facade on arbitrary bytes,
// over a small dictionary and HMM model written at start-up.
//
// Checked besides the absence of crashes: the decoded runes tile the text;
// a text that does not decode cuts into nothing; otherwise the accurate,
// maximum-probability and HMM cuts are partitions of the text (their words,
// joined, give it back), the search cut is the accurate cut with shorter
// pieces of each long word placed before it (with and without HMM), and
// the cut over runes decoded beforehand gives the accurate words.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "tokenizer/jieba/Jieba.hpp"

using namespace vela::typing::text::jieba;
using Words = std::vector<std::string>;

namespace {

// Two- and three-rune words inside longer ones, a node with many children
// (中 followed by ten runes), a long word, four-byte runes above and below
// the root's direct table, and ASCII words.
const char* const kDict =
    "我 100 r\n来到 50 v\n北京 80 ns\n清华 30 nz\n大学 60 n\n清华大学 40 nt\n华大 5 n\n"
    "中国 90 ns\n科学院 20 n\n中国科学院 10 nt\n科学 70 n\n学院 30 n\n"
    "中文 9 n\n中间 8 f\n中心 7 n\n中午 6 t\n中学 5 n\n中期 4 t\n中部 3 f\n中华 2 nz\n中央 2 n\n中立 1 a\n"
    "一二三四五六七八九十百千万亿兆京垓秭穰沟 1 m\n"
    "\xF0\x9F\x98\x80\xF0\x9F\x98\x81 3 x\n"          // U+1F600 U+1F601
    "\xF0\xA0\x80\x80\xF0\xAA\x9B\x96 2 x\n"          // U+20000 U+2A6D6
    "abc 3 eng\n3.14 2 m\n";
const char* const kHmm =
    "-0.26 -3.14e+100 -3.14e+100 -1.46\n"
    "-3.14e+100 -0.51 -0.92 -3.14e+100\n"
    "-0.59 -3.14e+100 -3.14e+100 -0.81\n"
    "-3.14e+100 -0.33 -1.26 -3.14e+100\n"
    "-0.72 -3.14e+100 -3.14e+100 -0.67\n"
    "杭:-1.0,研:-2.0,生:-3.0,云:-2.5,中:-4.0\n"
    "州:-1.0,究:-2.0,命:-1.5,算:-2.0\n"
    "研:-5.0,计:-3.0\n"
    "杭:-8.0,州:-8.0,研:-4.0,究:-4.0,生:-2.0,命:-2.0,的:-1.0\n";
const char* const kUser = "云计算\n杭 n\n北京大学 3 nt\n";

const Jieba& Facade() {
  static const std::unique_ptr<Jieba> facade = [] {
    fuzz::SilenceLogs();
    return std::make_unique<Jieba>(fuzz::WriteFile("dict.txt", kDict), fuzz::WriteFile("hmm.txt", kHmm),
                                   fuzz::WriteFile("user.txt", kUser), fuzz::WriteFile("idf.txt", "北京 5.0\n"),
                                   fuzz::WriteFile("stop.txt", "的\n"));
  }();
  return *facade;
}

std::string Join(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += w;
  return out;
}

void CheckPartition(const Words& words, const std::string& text, bool decodes, const char* what) {
  if (!decodes) {
    fuzz::Require(words.empty(), what);
    return;
  }
  for (const std::string& w : words) fuzz::Require(!w.empty(), what);
  fuzz::Require(Join(words) == text, what);
}

// Every accurate word in order, each preceded only by shorter pieces of it.
void CheckSearch(const Words& search, const Words& accurate) {
  size_t next = 0;
  for (const std::string& w : search) {
    fuzz::Require(next < accurate.size(), "the search cut ends with the last accurate word");
    if (w == accurate[next]) {
      ++next;
    } else {
      fuzz::Require(w.size() < accurate[next].size() && accurate[next].find(w) != std::string::npos,
                    "a search piece lies inside the accurate word after it");
    }
  }
  fuzz::Require(next == accurate.size(), "the search cut holds every accurate word");
}

void CheckRunes(const std::string& text, bool decodes, const RuneStrArray& runes) {
  if (!decodes) {
    fuzz::Require(runes.empty(), "a failed decode leaves no runes");
    return;
  }
  uint32_t offset = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    const RuneStr& r = runes[i];
    fuzz::Require(r.byte_offset == offset && r.rune_index == i && r.rune_count == 1 && r.byte_length >= 1 &&
                      r.byte_length <= 4 && r.rune <= 0x1FFFFF,
                  "the runes tile the text");
    offset += r.byte_length;
  }
  fuzz::Require(offset == text.size(), "the runes cover the whole text");
  Unicode code_points;
  fuzz::Require(DecodeRunesInString(text, code_points) && code_points.size() == runes.size(),
                "both decoders agree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Facade();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Jieba& jieba = Facade();

  // Kept across executions, so that their storage is reused.
  static RuneStrArray runes;
  static Words accurate, search, words;
  static std::vector<WordRange> ranges;
  static std::vector<std::pair<std::string, std::string>> tags;

  const bool decodes = DecodeRunesInString(text, runes);
  CheckRunes(text, decodes, runes);

  jieba.Cut(text, accurate, true);
  CheckPartition(accurate, text, decodes, "the accurate cut is a partition of the text");
  jieba.CutForSearch(text, search, true);
  CheckSearch(search, accurate);
  // The cut over runes decoded beforehand (as the Python binding cuts)
  // gives the same words.
  ranges.clear();
  jieba.CutRunes(runes.begin(), runes.end(), ranges, true);
  fuzz::Require(ranges.size() == accurate.size(), "the cut over runes gives the accurate words");
  for (size_t i = 0; i < ranges.size(); ++i) {
    const WordRange& r = ranges[i];
    fuzz::Require(runes.begin() <= r.first_rune && r.first_rune <= r.last_rune && r.last_rune < runes.end(),
                  "a word range lies within the runes");
    const size_t offset = r.first_rune->byte_offset;
    const size_t length = r.last_rune->byte_offset + r.last_rune->byte_length - offset;
    fuzz::Require(text.compare(offset, length, accurate[i]) == 0, "the cut over runes gives the accurate words");
  }

  jieba.Cut(text, accurate, false);
  CheckPartition(accurate, text, decodes, "the cut without HMM is a partition of the text");
  jieba.CutForSearch(text, search, false);
  CheckSearch(search, accurate);

  jieba.GetMPSegment().Cut(text, words, size % 4);  // short word limits too, 0 included
  CheckPartition(words, text, decodes, "the maximum-probability cut is a partition of the text");
  jieba.GetHMMSegment().Cut(text, words);
  CheckPartition(words, text, decodes, "the HMM cut is a partition of the text");
  jieba.GetFullSegment().Cut(text, words);

  tags.clear();
  jieba.GetMPSegment().Tag(text, tags);
  return 0;
}
