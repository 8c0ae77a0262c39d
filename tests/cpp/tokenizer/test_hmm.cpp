/*
 * Tests the HMM model loader and the HMM segmenter built on it. Each test writes model text to a
 * temporary file with WriteTestFile, loads it into an HMMModel, and checks the parsed fields, the
 * logged line and exception of every fatal check, or the segmenter's output. ReferenceViterbi is a
 * plain n-by-4 decoder that sets the expected tie and NaN rules. HMMSegment::Viterbi and each
 * forward kernel, run through DecodeWith, must match it bit for bit on random models. The last
 * test cuts the same sentences from four threads at once against one shared model and segmenter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/HMMSegment.hpp"
#include "test_files.hpp"

using namespace vela::typing::text::jieba;
using vela::typing::text::limonp::FatalError;

namespace {

const std::string kZhong = "\xE4\xB8\xAD";  // 中
const std::string kWen = "\xE6\x96\x87";    // 文
const std::string kGuo = "\xE5\x9B\xBD";    // 国
const std::string kRen = "\xE4\xBA\xBA";    // 人
const std::string kJia = "\xE7\x94\xB2";    // 甲 (listed by no table below)
const std::string kYi = "\xE4\xB9\x99";     // 乙 (listed by no table below)

// Every line gets its own line feed, the last one too; an empty list gives an empty file.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Nine data lines with distinct values, so a line read into the wrong field shows.
std::vector<std::string> PlainLines() {
  // The loader reads data lines in this order: the four start scores, four transition rows
  // (from-state B, E, M, S), then the emission maps of B, E, M and S. The first test checks this,
  // e.g. startProb[3] is the fourth number of the first line.
  return {
      "-0.5 -1.5 -2.5 -0.25",
      "-1 -2 -3 -4",
      "-5 -6 -7 -8",
      "-9 -10 -11 -12",
      "-13 -14 -15 -16",
      kZhong + ":-1.25," + kWen + ":-2",
      kWen + ":-3",
      kZhong + ":-4," + kGuo + ":-4.5",
      kRen + ":-5",
  };
}

// Every value equal: all scores tie.
std::string EqualModelText() {
  // Each of the four runes scores -0.125 in every state; the trailing comma is accepted by the
  // loader.
  std::string emit;
  for (const std::string& r : {kZhong, kWen, kGuo, kRen}) emit += r + ":-0.125,";
  return Join({"-1 -1 -1 -1", "-1 -1 -1 -1", "-1 -1 -1 -1", "-1 -1 -1 -1", "-1 -1 -1 -1", emit, emit, emit, emit});
}

// Decodes one UTF-8 character and fails the test unless it yields exactly one rune.
uint32_t Rune(const std::string& s) {
  Unicode u;
  EXPECT_TRUE(DecodeRunesInString(s, u));
  EXPECT_EQ(u.size(), 1u);
  return u[0];
}

// Compares bit patterns, so NaN matches NaN and -0 differs from +0, which == cannot tell apart.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Start and transition scores are compared bitwise; the emission maps are compared as maps through
// the emitProbs pointers.
void ExpectSameModel(const HMMModel& a, const HMMModel& b) {
  for (size_t i = 0; i < HMMModel::STATUS_SUM; ++i) {
    EXPECT_TRUE(SameBits(a.startProb[i], b.startProb[i])) << i;
    for (size_t j = 0; j < HMMModel::STATUS_SUM; ++j) EXPECT_TRUE(SameBits(a.transProb[i][j], b.transProb[i][j]));
    EXPECT_EQ(*a.emitProbs[i], *b.emitProbs[i]) << i;
  }
}

// "YYYY-MM-DD HH:MM:SS " (checked without std::regex, which draws false
// -Wmaybe-uninitialized warnings from GCC 12 in sanitizer builds).
bool IsStamp(const std::string& s) {
  // Each 'd' must be a digit and every other character must match literally; sizeof(shape) - 1 is
  // 20 because the terminator is not counted.
  static const char shape[] = "dddd-dd-dd dd:dd:dd ";
  if (s.size() != sizeof(shape) - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// Every line of `log` with its time stamp checked and removed.
std::string Unstamped(const std::string& log) {
  // Each line keeps its line feed; a last line without one runs to the end of the log. A line must
  // be longer than the 20-byte stamp, so a bare stamp fails the check.
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size() - 1;
    const std::string line = log.substr(start, end + 1 - start);
    EXPECT_TRUE(line.size() > 20 && IsStamp(line.substr(0, 20))) << line;
    out += line.substr(std::min<size_t>(20, line.size()));
    start = end + 1;
  }
  return out;
}

// The literal decoder: n x 4 tables, emissions looked up in the four maps.
std::vector<size_t> ReferenceViterbi(const HMMModel& model, const std::vector<uint32_t>& runes) {
  // Needs at least one rune, since runes[0] is read. A rune missing from a state's map emits
  // LOWEST_WEIGHT there.
  const size_t n = runes.size();
  auto emission = [&](size_t y, uint32_t r) {
    auto it = model.emitProbs[y]->find(r);
    return it == model.emitProbs[y]->end() ? LOWEST_WEIGHT : it->second;
  };
  std::vector<std::vector<double>> score(4, std::vector<double>(n));
  std::vector<std::vector<int>> back(4, std::vector<int>(n));
  for (size_t y = 0; y < 4; ++y) {
    score[y][0] = model.startProb[y] + emission(y, runes[0]);
    back[y][0] = -1;
  }
  for (size_t x = 1; x < n; ++x) {
    for (size_t y = 0; y < 4; ++y) {
      const double e = emission(y, runes[x]);
      double best = LOWEST_WEIGHT;
      // The back-pointer defaults to E (1) and best starts at LOWEST_WEIGHT. A candidate must
      // strictly beat both, so on ties the lowest previous state wins. When no sum exceeds
      // LOWEST_WEIGHT, or all are NaN, the pointer stays E.
      back[y][x] = 1;
      for (size_t p = 0; p < 4; ++p) {
        // The additions keep this order: score plus transition first, then emission. Floating
        // addition is not associative, so another order could change which candidate wins.
        const double t = (score[p][x - 1] + model.transProb[p][y]) + e;
        if (t > best) {
          best = t;
          back[y][x] = static_cast<int>(p);
        }
      }
      score[y][x] = best;
    }
  }
  std::vector<size_t> status(n);
  // The last rune may only end a word, E or S; a tie or a NaN comparison picks E only if E >= S
  // holds, else S.
  status[n - 1] = score[1][n - 1] >= score[3][n - 1] ? 1 : 3;
  // Back-tracking reads the pointer stored at position x for the state chosen there. Column 0
  // holds -1 and is never read, because the loop stops at x = 1.
  for (size_t x = n - 1; x > 0; --x) status[x - 1] = static_cast<size_t>(back[status[x]][x]);
  return status;
}

// Places rune i at position i with length 1, as if every rune were one byte.
std::vector<RuneStr> Runes(const std::vector<uint32_t>& code_points) {
  std::vector<RuneStr> runes;
  for (uint32_t i = 0; i < code_points.size(); ++i) runes.push_back(RuneStr{code_points[i], i, 1, i, 1});
  return runes;
}

// The status vector starts with junk, so the checks also show that Viterbi replaces its contents;
// an empty run must leave it empty.
std::vector<size_t> Decode(const HMMSegment& seg, const std::vector<uint32_t>& code_points) {
  const std::vector<RuneStr> runes = Runes(code_points);
  std::vector<size_t> status{7, 7};
  seg.Viterbi(runes.data(), runes.data() + runes.size(), status);
  return status;
}

// Each forward kernel, with the start and the back-tracking around it.
using Kernel = void (*)(const double (&)[4][4], HMMModel::EmitIndex, const RuneStr*, size_t, uint8_t*, double (&)[4]);
// The name labels failure messages, telling the portable and SSE2 kernels apart.
struct NamedKernel {
  const char* name;
  Kernel forward;
};
// The SSE2 kernel is listed only when the compiler targets SSE2.
const std::vector<NamedKernel> kKernels = {
    {"portable", viterbi::ForwardPortable},
#if defined(__SSE2__)
    {"sse2", viterbi::ForwardSse2},
#endif
};

// Rebuilds the start and the back-tracking around a single forward kernel so that each kernel can
// be compared alone. Back-pointers are laid out as 4 * position + state. Filling them with 0xEE
// makes any slot the kernel fails to write show up as an impossible state. On entry score holds
// the position-0 scores; the kernel leaves the last position's scores there. Needs at least one
// rune.
std::vector<size_t> DecodeWith(Kernel forward, const HMMModel& model, const std::vector<uint32_t>& code_points) {
  const std::vector<RuneStr> runes = Runes(code_points);
  const size_t n = runes.size();
  std::vector<uint8_t> back(4 * n, 0xEE);
  double score[4];
  for (size_t y = 0; y < 4; ++y) score[y] = model.startProb[y] + model.EmitRow(runes[0].rune)[y];
  forward(model.transProb, model.GetEmitIndex(), runes.data(), n, back.data(), score);
  std::vector<size_t> status(n);
  status[n - 1] = score[1] >= score[3] ? 1 : 3;
  for (size_t x = n - 1; x > 0; --x) status[x - 1] = back[4 * x + status[x]];
  return status;
}

// The vector starts with a stale entry, so the checks also prove that Cut clears it first; an
// empty sentence must give no words.
std::vector<std::string> CutWords(const HMMSegment& seg, const std::string& sentence) {
  std::vector<std::string> words{"stale"};
  seg.Cut(sentence, words);
  return words;
}

}  // namespace

TEST(HMMModel, CommentsBlankLinesAndTrailingLinesDoNotChangeTheModel) {
  const std::vector<std::string> plain = PlainLines();
  const HMMModel reference(WriteTestFile("plain", Join(plain)));

  // Comments (also indented), blank and white-space lines anywhere, CRLF
  // endings, white space around data lines, garbage after the ninth data
  // line, and no line feed at the very end.
  std::string noisy = "# model\n\n  \t# indented comment\r\n";
  // Every data line is padded with spaces, tabs, \v, \f and a CR before its line feed. Comment and
  // blank lines follow every even-indexed line.
  for (size_t i = 0; i < plain.size(); ++i) {
    noisy += " \t" + plain[i] + " \v\f\r\n";
    if (i % 2 == 0) noisy += "\n#\n   \n";
  }
  // After the ninth data line nothing is parsed, so even malformed lines there change nothing.
  noisy += "this line is never read\n-1 -1\n" + kZhong + "::\n# last";
  const HMMModel model(WriteTestFile("noisy", noisy));
  ExpectSameModel(model, reference);

  EXPECT_EQ(std::string(model.stateNames, 4), "BEMS");
  EXPECT_EQ(model.startProb[3], -0.25);
  EXPECT_EQ(model.transProb[0][3], -4);
  EXPECT_EQ(model.transProb[3][0], -13);
  EXPECT_EQ(model.emitProbB.at(Rune(kWen)), -2);
  EXPECT_EQ(model.emitProbM.size(), 2u);
  EXPECT_EQ(model.emitProbS.at(Rune(kRen)), -5);
  ASSERT_EQ(model.emitProbs.size(), 4u);
  EXPECT_EQ(model.emitProbs[2], &model.emitProbM);
}

TEST(HMMModel, NumbersAndEmissionItems) {
  std::vector<std::string> lines = PlainLines();
  lines[0] = "1e1x abc -0 +2.5";                                          // atof: longest prefix, else 0
  lines[5] = kZhong + ":-1," + kWen + ":-2," + kZhong + ":-3,";         // repeat keeps the last; trailing ","
  lines[6] = kWen + ": -7junk," + "\xF0\x9F\x98\x80:nan";                // a four-byte key; NaN kept
  const HMMModel model(WriteTestFile("numbers", Join(lines)));
  EXPECT_EQ(model.startProb[0], 10);
  EXPECT_EQ(model.startProb[1], 0);
  // The text "-0" parses to negative zero, which == 0 would not tell from +0; the sign bit shows
  // it.
  EXPECT_TRUE(std::signbit(model.startProb[2]));
  EXPECT_EQ(model.startProb[3], 2.5);
  EXPECT_EQ(model.emitProbB.size(), 2u);
  EXPECT_EQ(model.emitProbB.at(Rune(kZhong)), -3);
  EXPECT_EQ(model.emitProbE.at(Rune(kWen)), -7);
  // U+1F600 is the four-byte key from the E line; the loader keeps NaN as a value.
  EXPECT_TRUE(std::isnan(model.emitProbE.at(0x1F600)));
}

TEST(HMMModel, DenseEmissionLookupMatchesTheTables) {
  std::vector<std::string> lines = PlainLines();
  lines[6] = kWen + ":nan," + "\xF0\x9F\x98\x80:-0,\xC2\x80:-inf";
  lines[8] = kRen + ":-5,a:-6,\xF4\x8F\xBF\xBF:-7";  // also 'a' and U+10FFFF
  const HMMModel model(WriteTestFile("dense", Join(lines)));
  // The probes cover rune 0, ASCII edges, U+10FFFF and values past the UTF-8 range up to
  // 0xFFFFFFFF. Each loaded key and its two neighbours are added below, so both edges of any table
  // around a key are probed.
  std::vector<uint32_t> probes = {0, 'a', 'b', 0x7F, 0x80, 0xFF, 0x100, 0x4E00, 0x1F5FF, 0x1F601, 0x10FFFE,
                                  0x10FFFF, 0x110000, 0x1FFFFF, 0xFFFFFFFF};
  for (const auto* mp : model.emitProbs)
    for (const auto& kv : *mp) probes.push_back(kv.first), probes.push_back(kv.first + 1), probes.push_back(kv.first - 1);
  for (uint32_t r : probes) {
    const double* row = model.EmitRow(r);
    for (size_t y = 0; y < 4; ++y) {
      auto it = model.emitProbs[y]->find(r);
      const double want = it == model.emitProbs[y]->end() ? LOWEST_WEIGHT : it->second;
      // Compared bitwise so that the NaN, -0 and -inf entries must come back exactly.
      EXPECT_TRUE(SameBits(row[y], want)) << "rune " << r << " state " << y << ": " << row[y] << " vs " << want;
      EXPECT_TRUE(SameBits(model.GetEmitProb(y, r), want));
    }
  }
  EXPECT_EQ(LOWEST_WEIGHT, -3.14e100);
}

TEST(HMMModel, EveryFatalCheckWritesItsLineAndThrows) {
  const std::vector<std::string> ok = PlainLines();
  auto first = [&](size_t n) { return std::vector<std::string>(ok.begin(), ok.begin() + n); };
  auto with = [&](size_t i, const std::string& line) {
    std::vector<std::string> lines = ok;
    lines[i] = line;
    return lines;
  };
  // Messages of the fatal checks. The number in each case is the line in HMMModel.hpp that fired.
  // For example "no_b" keeps the start line and four rows, so reading the B line fails at 62.
  const std::string getline = "exp: [GetLine(ifile, line)] false. ";
  const std::string fields = "exp: [tmp.size() == STATUS_SUM] false. ";
  const std::string illegal = "csrc/tokenizer/jieba/HMMModel.hpp:113 ERROR emitProb illegal.\n";
  const std::string transcode = "csrc/tokenizer/jieba/HMMModel.hpp:117 ERROR TransCode failed.\n";
  auto emit = [](const char* state) { return std::string("exp: [LoadEmitProb(line, emitProb") + state + ")] false. "; };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string errors;  // error lines before the fatal one
    int line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "", 44, getline},
      {"comments_only", {"# nothing", "   "}, "", 44, getline},
      {"three_numbers", with(0, "-1 -2 -3"), "", 46, fields},
      {"double_space", with(0, "-1  -2 -3 -4"), "", 46, fields},
      {"high_bytes_are_data", with(0, "\xA0"), "", 46, fields},  // 0x80 and up is never white space
      {"nbsp_is_data", with(0, "\xC2\xA0"), "", 46, fields},
      {"start_only", first(1), "", 53, getline},
      {"four_lines", first(4), "", 53, getline},
      {"bad_row", with(3, "-1 -2 -3 -4 -5"), "", 55, fields},
      {"no_b", first(5), "", 62, getline},
      {"b_no_colon", with(5, kZhong + ":-1," + kWen), illegal, 63, emit("B")},
      {"no_e", first(6), "", 66, getline},
      {"e_two_colons", with(6, kWen + ":-1:2"), illegal, 67, emit("E")},
      {"e_empty_item", with(6, kWen + ":-1,," + kZhong + ":-2"), illegal, 67, emit("E")},
      {"no_m", first(7), "", 70, getline},
      {"m_two_runes", with(7, kZhong + kWen + ":-1"), transcode, 71, emit("M")},
      {"m_space_before_key", with(7, kZhong + ":-1, " + kWen + ":-2"), transcode, 71, emit("M")},
      {"no_s", first(8), "", 74, getline},
      {"s_bad_utf8", with(8, "\xE4\xB8:-1"), transcode, 75, emit("S")},
      {"s_empty_key", with(8, ":-1"), transcode, 75, emit("S")},
  };
  for (const Case& c : cases) {
    const std::string path = WriteTestFile(c.name, Join(c.lines));
    testing::internal::CaptureStderr();
    std::string what = "no exception";
    try {
      HMMModel model(path);
    } catch (const FatalError& e) {
      what = e.what();
    }
    const std::string log = Unstamped(testing::internal::GetCapturedStderr());
    EXPECT_EQ(what, c.message) << c.name;
    // After stamps are stripped, the log must hold the expected error lines followed by exactly
    // one FATAL line with the same message as the exception.
    EXPECT_EQ(log, c.errors + "csrc/tokenizer/jieba/HMMModel.hpp:" + std::to_string(c.line) + " FATAL " + c.message +
                       "\n")
        << c.name;
  }

  // For a missing file the exception adds the system's reason, but the logged FATAL line does not.
  const std::string missing = testing::TempDir() + "hmm_test_no_such_file";
  testing::internal::CaptureStderr();
  try {
    HMMModel model(missing);
    ADD_FAILURE() << "loaded";
  } catch (const FatalError& e) {  // the exception adds the system's reason
    EXPECT_EQ(std::string(e.what()),
              "exp: [ifile.is_open()] false. open " + missing + " failed: No such file or directory");
  }
  EXPECT_EQ(Unstamped(testing::internal::GetCapturedStderr()),
            "csrc/tokenizer/jieba/HMMModel.hpp:94 FATAL exp: [ifile.is_open()] false. open " + missing + " failed\n");
}

TEST(HMMModel, LoadEmitProbKeepsItemsBeforeABadOne) {
  HMMModel model(WriteTestFile("plain_again", Join(PlainLines())));
  HMMModel::EmitProbMap mp;
  testing::internal::CaptureStderr();
  // An empty line is refused without writing any log line.
  EXPECT_FALSE(model.LoadEmitProb("", mp));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The second item lacks a colon, so loading stops there; the first item stays in the map and the
  // third is never read.
  EXPECT_FALSE(model.LoadEmitProb(kZhong + ":-1," + kWen + "-2," + kGuo + ":-3", mp));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HMMModel.hpp:113 ERROR emitProb illegal.\n"),
            std::string::npos);
  EXPECT_EQ(mp, (HMMModel::EmitProbMap{{Rune(kZhong), -1.0}}));
}

TEST(HMMSegment, AsciiTokensAreCutByRuleAndNonAsciiRunsByTheModel) {
  const HMMModel model(WriteTestFile("equal", EqualModelText()));
  const HMMSegment seg(&model);
  const std::string zw = kZhong + kWen, gr = kGuo + kRen;
  struct Case {
    std::string sentence;
    std::vector<std::string> words;
  };
  // As these cases show, a token that starts with a letter runs over letters and digits, one that
  // starts with a digit runs over digits and dots, and any other ASCII byte is a token of its own.
  const std::vector<Case> cases = {
      {"abc123", {"abc123"}},
      {"123abc", {"123", "abc"}},
      {"3.14.15", {"3.14.15"}},
      {"ab1.2", {"ab1", ".", "2"}},
      {"!!", {"!", "!"}},
      {".5.", {".", "5."}},
      {"A-Z_z9@", {"A", "-", "Z", "_", "z9", "@"}},
      {"\x7F" "09", {"\x7F", "09"}},
      // Two non-ASCII runs, each one word under the equal model, around an ASCII token.
      {zw + "abc" + gr, {zw, "abc", gr}},
      {zw + "1.5" + gr + "x", {zw, "1.5", gr, "x"}},
      {kZhong, {kZhong}},
      {zw + " ab" + kGuo, {zw, " ", "ab", kGuo}},  // the space is a separator: a span of its own
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CutWords(seg, c.sentence), c.words) << c.sentence;

  std::vector<Word> words;
  // "ab" comes first, so the Chinese word starts at byte 2 and rune index 2 and spans two runes.
  seg.Cut("ab" + kZhong + kWen, words);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].text, zw);
  EXPECT_EQ(words[1].byte_offset, 2u);
  EXPECT_EQ(words[1].rune_index, 2u);
  EXPECT_EQ(words[1].rune_count, 2u);

  // The span cutter appends without clearing.
  RuneStrArray runes;
  // The runes form "a1" plus one Chinese rune, giving two ranges per full cut. The empty cut adds
  // none, so the total is four. The fourth range is the Chinese rune at index 2.
  ASSERT_TRUE(DecodeRunesInString("a1" + kZhong, runes));
  std::vector<WordRange> ranges;
  seg.Cut(runes.begin(), runes.end(), ranges);
  seg.Cut(runes.begin(), runes.begin(), ranges);
  seg.Cut(runes.begin(), runes.end(), ranges);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[3].first_rune, runes.begin() + 2);
  EXPECT_EQ(ranges[3].last_rune, runes.begin() + 2);
}

TEST(HMMSegment, ViterbiTieRules) {
  const size_t B = 0, E = 1, S = 3;
  const HMMModel equal(WriteTestFile("equal", EqualModelText()));
  const HMMSegment eq(&equal);
  const uint32_t zhong = Rune(kZhong), wen = Rune(kWen), guo = Rune(kGuo), jia = Rune(kJia), yi = Rune(kYi);

  // Equal scores: every back-pointer names B, the first previous state, and
  // the final tie goes to E: one word.
  EXPECT_EQ(Decode(eq, {zhong, wen, guo, zhong}), (std::vector<size_t>{B, B, B, E}));
  EXPECT_EQ(Decode(eq, {zhong}), (std::vector<size_t>{E}));
  EXPECT_EQ(Decode(eq, {}), (std::vector<size_t>{}));  // an empty run decodes to nothing, safely
  // Unlisted runes: from position 1 on no candidate exceeds LOWEST_WEIGHT, so
  // every back-pointer stays E: one word per rune.
  EXPECT_EQ(Decode(eq, {jia, yi, jia}), (std::vector<size_t>{E, E, E}));
  EXPECT_EQ(CutWords(eq, kJia + kYi + kJia), (std::vector<std::string>{kJia, kYi, kJia}));

  std::vector<std::string> lines = PlainLines();
  // With 中 emitting -1 in every state, E scores -2 - 1 = -3 and S scores -1.5 - 1 = -2.5, so S is
  // chosen.
  lines[0] = "-1 -2 -3 -1.5";  // S strictly greater than E at a one-rune run
  lines[5] = lines[6] = lines[7] = lines[8] = kZhong + ":-1";
  const HMMModel s_wins(WriteTestFile("s_wins", Join(lines)));
  EXPECT_EQ(Decode(HMMSegment(&s_wins), {zhong}), (std::vector<size_t>{S}));
  lines[0] = "-1 nan -3 -1.5";  // a NaN score fails the test: S
  const HMMModel nan_e(WriteTestFile("nan_e", Join(lines)));
  EXPECT_EQ(Decode(HMMSegment(&nan_e), {zhong}), (std::vector<size_t>{S}));
  lines[0] = "-1 -1.5 -3 nan";  // the comparison fails as well when S is NaN
  const HMMModel nan_s(WriteTestFile("nan_s", Join(lines)));
  EXPECT_EQ(Decode(HMMSegment(&nan_s), {zhong}), (std::vector<size_t>{S}));
}

TEST(HMMSegment, ViterbiMatchesALiteralDecoderOnRandomModels) {
  std::mt19937 rng(20240607);
  // Few distinct values, so ties are common; LOWEST_WEIGHT, NaN and infinities too.
  // Values such as 0.1 and 0.2 round differently when added in another order.
  const std::vector<std::string> values = {"0",    "-0.5", "-1",  "-1",  "-2.5", "-3.14e100", "-3.14e100", "nan", "-inf",
                                           "inf",  "-7",   "-0",  "-0.1", "-0.2", "-0.3",      "-1e-16",    "-1e16"};
  const std::vector<std::string> alphabet = {kZhong, kWen, kGuo, kRen, kJia, "\xC3\xA9", "\xF0\x9F\x98\x80"};
  auto value = [&] { return values[rng() % values.size()]; };
  // 300 random models, 30 runs each, all from a fixed seed so any failure can be rerun.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines;
    for (int row = 0; row < 5; ++row) lines.push_back(value() + " " + value() + " " + value() + " " + value());
    for (int state = 0; state < 4; ++state) {
      std::string emit;
      for (const std::string& r : alphabet)
        if (rng() % 3 != 0) emit += r + ":" + value() + ",";
      lines.push_back(emit.empty() ? kZhong + ":" + value() : emit);
    }
    const HMMModel model(WriteTestFile("random", Join(lines)));
    const HMMSegment seg(&model);
    for (int run = 0; run < 30; ++run) {
      // One to nine runes, never empty, as ReferenceViterbi needs.
      std::vector<uint32_t> code_points(1 + rng() % 9);
      std::string text;
      for (uint32_t& cp : code_points) {
        const std::string& r = alphabet[rng() % alphabet.size()];
        cp = Rune(r);
        text += r;
      }
      const std::vector<size_t> want = ReferenceViterbi(model, code_points);
      ASSERT_EQ(Decode(seg, code_points), want) << "round " << round << " run " << run;
      for (const NamedKernel& kernel : kKernels)
        ASSERT_EQ(DecodeWith(kernel.forward, model, code_points), want) << kernel.name << " round " << round;

      // The cut ends a word exactly after each E or S.
      std::vector<std::string> words;
      std::string word;
      RuneStrArray runes;
      ASSERT_TRUE(DecodeRunesInString(text, runes));
      for (size_t i = 0; i < want.size(); ++i) {
        word += text.substr(runes[i].byte_offset, runes[i].byte_length);
        // States 1 (E) and 3 (S) are odd and end a word. The last state is always E or S, so no
        // partial word is left when the loop ends.
        if (want[i] % 2 == 1) words.push_back(word), word.clear();
      }
      ASSERT_EQ(CutWords(seg, text), words) << "round " << round << " run " << run;
    }
  }
}

TEST(HMMSegment, LongRunsAndManyThreadsGiveTheSameResults) {
  std::vector<std::string> lines = PlainLines();
  lines[0] = "-0.6 -3.14e100 -3.14e100 -0.8";
  lines[1] = "-3.14e100 -0.3 -1.4 -3.14e100";
  lines[2] = "-0.6 -3.14e100 -3.14e100 -0.8";
  lines[3] = "-3.14e100 -0.2 -1.9 -3.14e100";
  lines[4] = "-0.6 -3.14e100 -3.14e100 -0.8";
  lines[5] = kZhong + ":-1," + kWen + ":-3," + kGuo + ":-2";
  lines[6] = kWen + ":-1," + kRen + ":-2," + kGuo + ":-2.5";
  lines[7] = kGuo + ":-1," + kZhong + ":-4";
  lines[8] = kRen + ":-1," + kZhong + ":-2," + kJia + ":-1";
  const HMMModel model(WriteTestFile("threads", Join(lines)));
  const HMMSegment seg(&model);
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {kZhong, kWen, kGuo, kRen, kJia, kYi, "a", "7", ".", " ", "\xEF\xBC\x8C"};

  // A run longer than the scratch that a thread keeps, then a short one.
  std::vector<uint32_t> long_run(300000);
  // Only the first six pieces, all non-ASCII, are used, so the whole run reaches Viterbi as one
  // span. It is longer than the per-thread scratch.
  for (uint32_t& cp : long_run) cp = Rune(pieces[rng() % 6]);
  EXPECT_EQ(Decode(seg, long_run), ReferenceViterbi(model, long_run));
  EXPECT_EQ(Decode(seg, {long_run[0], long_run[1]}), ReferenceViterbi(model, {long_run[0], long_run[1]}));

  // Sentences of up to 399 pieces mix Chinese runes, ASCII letters, digits, dots, spaces and a
  // full-width comma, so both cutting rules and span breaks are exercised.
  std::vector<std::string> sentences(200);
  for (std::string& s : sentences) {
    const size_t n = rng() % 400;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  }
  std::vector<std::vector<std::string>> expected;
  // The expected cuts are made on one thread before any worker starts.
  for (const std::string& s : sentences) expected.push_back(CutWords(seg, s));

  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread starts 50 sentences further on, so the threads cut different sentences at the
    // same moment. Each one counts its mismatches in its own slot.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < sentences.size(); ++i) {
          std::vector<std::string> words;
          seg.Cut(sentences[(i + t * 50) % sentences.size()], words);
          if (words != expected[(i + t * 50) % sentences.size()]) ++mismatches[t];
        }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
