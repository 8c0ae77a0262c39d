#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "test_files.hpp"

using namespace vela::typing::text::jieba;
using vela::typing::text::limonp::FatalError;

namespace {

// Chinese characters as UTF-8, named by their meaning.
const std::string kMiddle = "\xE4\xB8\xAD";   // 中
const std::string kCountry = "\xE5\x9B\xBD";  // 国
const std::string kPerson = "\xE4\xBA\xBA";   // 人
const std::string kPeople = "\xE6\xB0\x91";   // 民
const std::string kText = "\xE6\x96\x87";     // 文

RuneStrArray Decode(const std::string& s) {
  RuneStrArray runes;
  EXPECT_TRUE(DecodeRunesInString(s, runes)) << s;
  return runes;
}

const DictUnit* FindWord(const DictTrie& dict, const std::string& word) {
  const RuneStrArray runes = Decode(word);
  return dict.FindWord(runes.begin(), runes.end());
}

// The candidates of every position as (end index, tag or "-" for null).
std::vector<std::vector<std::pair<size_t, std::string>>> Candidates(const DictTrie& dict, const std::string& span,
                                                                    size_t max_word_len = 512) {
  const RuneStrArray runes = Decode(span);
  std::vector<Dag> dags;
  dict.Find(runes.begin(), runes.end(), dags, max_word_len);
  std::vector<std::vector<std::pair<size_t, std::string>>> out;
  for (size_t i = 0; i < dags.size(); ++i) {
    EXPECT_EQ(dags[i].rune_str.rune, runes[i].rune);
    EXPECT_EQ(dags[i].rune_str.byte_offset, runes[i].byte_offset);
    out.emplace_back();
    for (const DagCandidate& c : dags[i].candidates) {
      out.back().emplace_back(c.first, c.second == nullptr ? "-" : c.second->tag);
    }
  }
  return out;
}

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(DictTrie, WeightsAreLogRelativeFrequencies) {
  const std::string dict = WriteTestFile("dict.txt", "a 1 n\nb 3 n\n");
  const std::string user = WriteTestFile("user.txt", "c\n");
  struct Case {
    int option;
    double default_weight;
  };
  for (const Case& c : {Case{0, std::log(0.25)}, Case{1, std::log(0.75)}, Case{2, std::log(0.75)},
                        Case{7, std::log(0.75)}}) {
    DictTrie trie(dict, user, static_cast<UserWordWeightOption>(c.option));
    EXPECT_EQ(trie.GetTotalFreq(), 4.0);
    EXPECT_EQ(trie.GetMinWeight(), std::log(0.25));
    EXPECT_EQ(trie.GetMaxWeight(), std::log(0.75));
    EXPECT_EQ(trie.GetMedianWeight(), std::log(0.75));  // index 2 / 2 of the sorted weights
    EXPECT_EQ(trie.GetDefaultUserWeight(), c.default_weight) << c.option;
    ASSERT_NE(FindWord(trie, "c"), nullptr);
    EXPECT_EQ(FindWord(trie, "c")->weight, c.default_weight);
    EXPECT_EQ(FindWord(trie, "a")->weight, std::log(0.25));
  }
}

TEST(DictTrie, MainDictionaryLinesAreTakenAsWritten) {
  // A carriage return stays in the tag; letters in the frequency give 0;
  // an empty word is an entry that no span matches; the same word twice
  // counts twice and resolves to its second line; atof reads exponents.
  const std::string dict = WriteTestFile("dict.txt", "a 2 n\r\n"
                                                 "b x v\n"
                                                 " 5 e\n"
                                                 "c 1 first\n"
                                                 "c 2 second\n"
                                                 "d 1.5e1 f");  // no final line feed
  DictTrie trie(dict, "", UserWeightMedian);
  EXPECT_EQ(trie.GetTotalFreq(), 2 + 0 + 5 + 1 + 2 + 15.0);
  ASSERT_EQ(trie.GetUnits().size(), 6u);
  EXPECT_EQ(FindWord(trie, "a")->tag, "n\r");
  EXPECT_EQ(FindWord(trie, "b")->weight, -kInf);
  EXPECT_EQ(trie.GetMinWeight(), -kInf);
  EXPECT_TRUE(trie.GetUnits()[2].word.empty());
  EXPECT_EQ(trie.GetUnits()[2].weight, std::log(5 / 25.0));
  EXPECT_EQ(FindWord(trie, "c")->tag, "second");
  EXPECT_EQ(trie.GetUnits()[3].tag, "first");
  EXPECT_EQ(FindWord(trie, "d")->weight, std::log(15 / 25.0));
  EXPECT_EQ(trie.GetMaxWeight(), std::log(15 / 25.0));
  // Sorted weights: -inf, ln(1/25), ln(2/25), ln(2/25), ln(5/25), ln(15/25); index 3.
  EXPECT_EQ(trie.GetMedianWeight(), std::log(2 / 25.0));
}

TEST(DictTrie, UserLinesByFieldCount) {
  const std::string dict = WriteTestFile("dict.txt", "a 1 n\nb 3 n\n" + kMiddle + " 4 n\n");
  const std::string user = WriteTestFile("user.txt", "w1\n"
                                                 "w2 nz\n"
                                                 "w3 5 vn\n"
                                                 "w4 5\n"
                                                 "w5 2.7 x\n"
                                                 "w6 0 x\n"
                                                 "\n"
                                                 "w7 1 2 3\n" +
                                                     kCountry + "\n" + kMiddle + " 80 ns\n");
  DictTrie trie(dict, user, UserWeightMedian);
  const double median = std::log(3 / 8.0);
  struct Case {
    std::string word;
    double weight;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"w1", median, ""},           {"w2", median, "nz"},         {"w3", std::log(5 / 8.0), "vn"},
      {"w4", median, "5"},          {"w5", std::log(2 / 8.0), "x"}, {"w6", -kInf, "x"},
      {kMiddle, std::log(10.0), "ns"},  // the user line overrides the main one
  };
  for (const Case& c : cases) {
    const DictUnit* unit = FindWord(trie, c.word);
    ASSERT_NE(unit, nullptr) << c.word;
    EXPECT_EQ(unit->weight, c.weight) << c.word;
    EXPECT_EQ(unit->tag, c.tag) << c.word;
  }
  EXPECT_EQ(FindWord(trie, "w7"), nullptr);
  EXPECT_EQ(trie.GetUnits().size(), 3u + 8u);  // the empty and the four-field lines add nothing
  // User entries take no part in the total or in min, median and max.
  EXPECT_EQ(trie.GetTotalFreq(), 8.0);
  EXPECT_EQ(trie.GetMaxWeight(), std::log(4 / 8.0));

  // One-rune user words are protected, one-rune main words are not.
  EXPECT_TRUE(trie.IsUserSingleRuneWord(Decode(kCountry)[0].rune));
  EXPECT_TRUE(trie.IsUserSingleRuneWord(Decode(kMiddle)[0].rune));
  EXPECT_FALSE(trie.IsUserSingleRuneWord('a'));
  EXPECT_FALSE(trie.IsUserSingleRuneWord('w'));
  EXPECT_FALSE(trie.IsUserSingleRuneWord(0x10FFFF));

  // Find reports the user entry too.
  const auto cands = Candidates(trie, kMiddle);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0], (std::vector<std::pair<size_t, std::string>>{{0, "ns"}}));
}

TEST(DictTrie, UserPathListsLoadInOrder) {
  const std::string dict = WriteTestFile("dict.txt", "a 1 n\n");
  const std::string one = WriteTestFile("one.txt", "x 1 first\ny 1 only\n");
  const std::string two = WriteTestFile("two.txt", "x 1 second\n");
  const std::string three = WriteTestFile("three.txt", "x 1 third\nz\n");
  {
    DictTrie trie(dict, one + "|" + two + ";" + three, UserWeightMedian);
    EXPECT_EQ(FindWord(trie, "x")->tag, "third");
    EXPECT_EQ(FindWord(trie, "y")->tag, "only");
    EXPECT_NE(FindWord(trie, "z"), nullptr);
  }
  {
    DictTrie trie(dict, three + ";" + one + "|", UserWeightMedian);  // a trailing separator adds nothing
    EXPECT_EQ(FindWord(trie, "x")->tag, "first");
  }
  {
    DictTrie trie(dict, "", UserWeightMedian);
    EXPECT_EQ(trie.GetUnits().size(), 1u);
  }
}

TEST(DictTrie, DataPathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  // A FIFO without a writer would block the open (and a device or a FIFO
  // could be read without end); a directory has no lines. Each fails the
  // open check at once, with the system's reason in the exception.
  const std::string dict = WriteTestFile("dict.txt", "a 1 n\n");
  const std::string fifo = WriteTestFile("user_pipe", "");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = testing::TempDir();
  struct Case {
    std::string dict, user, message;
  };
  const std::vector<Case> cases = {
      {dict, fifo, "open " + fifo + " failed: Not a regular file"},
      {fifo, "", "open " + fifo + " failed.: Not a regular file"},
      {dict, "/dev/zero", "open /dev/zero failed: Not a regular file"},
      {directory, "", "open " + directory + " failed.: Is a directory"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    try {
      DictTrie trie(c.dict, c.user, UserWeightMedian);
      ADD_FAILURE() << c.dict << " " << c.user << " loaded";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "exp: [ifs.is_open()] false. " + c.message);
    }
    testing::internal::GetCapturedStderr();
  }
  std::remove(fifo.c_str());
}

TEST(DictTrie, APathWithANulByteIsRefused) {
  const std::string dict = WriteTestFile("dict.txt", "a 1 n\n");
  EXPECT_THROW(DictTrie(dict + std::string("\0junk", 5), "", UserWeightMedian), std::invalid_argument);
  EXPECT_THROW(DictTrie(dict, dict + std::string("\0", 1), UserWeightMedian), std::invalid_argument);
}

TEST(DictTrie, FatalChecksWriteTheirLineAndThrow) {
  const std::string good = WriteTestFile("good.txt", "a 1 n\n");
  const std::string user = WriteTestFile("user.txt", "u\n");
  const std::string missing = testing::TempDir() + "dict_trie_no_such_file.txt";
  // The exception adds the system's reason for a failed open to the line.
  const std::string no_file = ": No such file or directory";
  struct Case {
    std::string name, dict, user;
    int line;
    std::string message, reason;
  };
  const std::vector<Case> cases = {
      {"main missing", missing, "", 208, "exp: [ifs.is_open()] false. open " + missing + " failed.", no_file},
      {"blank line", WriteTestFile("blank.txt", "a 1 n\n\nb 1 n\n"), "", 215,
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:", ""},
      {"two spaces", WriteTestFile("spaces.txt", "a  1 n\n"), "", 215,
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a  1 n", ""},
      {"two fields", WriteTestFile("two.txt", "a 1\n"), "", 215,
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a 1", ""},
      // A long line is quoted up to 256 bytes, the cut marked.
      {"long line", WriteTestFile("long.txt", std::string(5000, 'x') + "\n"), "", 215,
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:" + std::string(256, 'x') +
           "[... cut: 5000 bytes in all]", ""},
      {"empty", WriteTestFile("empty.txt", ""), "", 229, "exp: [!static_node_infos_.empty()] false. ", ""},
      {"only undecodable", WriteTestFile("bad.txt", "\xFF 1 n\n"), "", 229, "exp: [!static_node_infos_.empty()] false. ", ""},
      {"user missing", good, user + "|" + missing, 154, "exp: [ifs.is_open()] false. open " + missing + " failed",
       no_file},
      {"empty user path", good, user + "||" + user, 154, "exp: [ifs.is_open()] false. open  failed", no_file},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    bool thrown = false;
    try {
      DictTrie trie(c.dict, c.user, UserWeightMedian);
    } catch (const FatalError& e) {
      thrown = true;
      EXPECT_EQ(std::string(e.what()), c.message + c.reason) << c.name;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(thrown) << c.name;
    // The fatal line is the last one written (a decode error line may come first).
    const size_t previous_end = log.size() < 2 ? std::string::npos : log.rfind('\n', log.size() - 2);
    const std::string last = log.substr(previous_end == std::string::npos ? 0 : previous_end + 1);
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d csrc/tokenizer/jieba/DictTrie\.hpp:)" +
                           std::to_string(c.line) + " FATAL ");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(last, m, shape) && m.position(0) == 0) << c.name << ": " << log;
    EXPECT_EQ(last.substr(last.find(" FATAL ") + 7), c.message + "\n") << c.name;
  }
}

TEST(DictTrie, UndecodableWordsAreSkippedWithAnErrorLine) {
  const std::string dict = WriteTestFile("dict.txt", "a 1 n\n\xE4\xB8 7 n\nb 3 n\n");
  const std::string user = WriteTestFile("user.txt", "\xF8x 9 n\nc\n");
  testing::internal::CaptureStderr();
  DictTrie trie(dict, user, UserWeightMedian);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(trie.GetTotalFreq(), 4.0);  // the bad line's frequency does not count
  EXPECT_EQ(trie.GetUnits().size(), 3u);
  const std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d csrc/tokenizer/jieba/DictTrie\.hpp:198 ERROR Decode \xE4\xB8 failed\.
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d csrc/tokenizer/jieba/DictTrie\.hpp:198 ERROR Decode \xF8x failed\.
)");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

TEST(DictTrie, FindListsTheCandidatesOfEveryPosition) {
  // 中国 and 中国人 are words, 人民 too; 民 alone begins only 民文国 (a prefix);
  // 文 begins nothing.
  const std::string dict =
      WriteTestFile("dict.txt", kMiddle + " 5 zh\n" + kMiddle + kCountry + " 5 zg\n" + kMiddle + kCountry + kPerson +
                                " 5 zgr\n" + kPerson + kPeople + " 5 rm\n" + kPeople + kText + kCountry + " 5 mwg\n");
  DictTrie trie(dict, "", UserWeightMedian);
  using C = std::vector<std::pair<size_t, std::string>>;
  const auto all = Candidates(trie, kMiddle + kCountry + kPerson + kPeople + kText);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (C{{0, "zh"}, {1, "zg"}, {2, "zgr"}}));
  EXPECT_EQ(all[1], (C{{1, "-"}}));
  EXPECT_EQ(all[2], (C{{2, "-"}, {3, "rm"}}));
  EXPECT_EQ(all[3], (C{{3, "-"}}));  // 民文 is only a prefix, and the span ends before 国
  EXPECT_EQ(all[4], (C{{4, "-"}}));

  const auto two = Candidates(trie, kMiddle + kCountry + kPerson, 2);
  EXPECT_EQ(two[0], (C{{0, "zh"}, {1, "zg"}}));
  for (size_t len : {size_t{0}, size_t{1}}) {
    const auto one = Candidates(trie, kMiddle + kCountry + kPerson, len);
    EXPECT_EQ(one[0], (C{{0, "zh"}})) << len;
  }
  EXPECT_TRUE(Candidates(trie, "").empty());

  EXPECT_EQ(FindWord(trie, kMiddle + kCountry)->tag, "zg");
  EXPECT_EQ(FindWord(trie, kPeople + kText), nullptr);  // a prefix only
  EXPECT_EQ(FindWord(trie, kCountry), nullptr);
  EXPECT_EQ(FindWord(trie, ""), nullptr);
}

// The flat trie against a map over random words from `alphabet`, with
// nodes both scanned (few children) and hashed (many).
static void CheckTrieAgainstAMap(const std::vector<uint32_t>& alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  const auto random_runes = [&](size_t max_len, std::vector<uint32_t>& out) {
    out.clear();
    const size_t len = std::uniform_int_distribution<size_t>(1, max_len)(rng);
    // 40 runes: the root and the first-rune nodes get hashed child tables,
    // the deeper nodes short sorted runs.
    for (size_t i = 0; i < len; ++i) {
      out.push_back(alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)]);
    }
  };
  std::vector<DictUnit> units(3000);
  std::vector<Unicode> words;
  std::vector<const DictUnit*> unit_ptrs;
  std::map<std::vector<uint32_t>, const DictUnit*> reference;
  std::set<std::vector<uint32_t>> prefixes;
  std::vector<uint32_t> word;
  for (size_t i = 0; i < units.size(); ++i) {
    random_runes(5, word);
    for (uint32_t r : word) units[i].word.push_back(r);
    units[i].weight = static_cast<double>(i);
    words.push_back(units[i].word);
    unit_ptrs.push_back(&units[i]);
    reference[word] = &units[i];  // later entries override earlier ones
    for (size_t k = 1; k <= word.size(); ++k) prefixes.insert(std::vector<uint32_t>(word.begin(), word.begin() + k));
  }
  words.push_back(Unicode());  // an empty word is never inserted
  unit_ptrs.push_back(&units[0]);
  const Trie trie(words, unit_ptrs);

  const auto lookup = [&](const std::vector<uint32_t>& w) -> const DictUnit* {
    const auto it = reference.find(w);
    return it == reference.end() ? nullptr : it->second;
  };
  for (int round = 0; round < 3000; ++round) {
    random_runes(8, word);
    RuneStrArray runes;
    for (uint32_t r : word) runes.push_back(RuneStr{r, 0, 1, 0, 1});
    ASSERT_EQ(trie.FindWord(runes.begin(), runes.end()), lookup(word));
    const size_t max_word_len = std::uniform_int_distribution<size_t>(0, 6)(rng);
    std::vector<Dag> dags;
    trie.Find(runes.begin(), runes.end(), dags, max_word_len);
    ASSERT_EQ(dags.size(), word.size());
    for (size_t i = 0; i < word.size(); ++i) {
      std::vector<std::pair<size_t, const DictUnit*>> expected = {{i, lookup({word[i]})}};
      for (size_t j = i + 1; j < word.size() && j - i + 1 <= max_word_len; ++j) {
        const std::vector<uint32_t> piece(word.begin() + i, word.begin() + j + 1);
        if (!prefixes.count(piece)) break;
        if (const DictUnit* u = lookup(piece)) expected.emplace_back(j, u);
      }
      std::vector<std::pair<size_t, const DictUnit*>> got;
      for (const DagCandidate& c : dags[i].candidates) got.emplace_back(c.first, c.second);
      ASSERT_EQ(got, expected) << "round " << round << " position " << i;
    }
  }
  for (const auto& entry : reference) {
    RuneStrArray runes;
    for (uint32_t r : entry.first) runes.push_back(RuneStr{r, 0, 1, 0, 1});
    ASSERT_EQ(trie.FindWord(runes.begin(), runes.end()), entry.second);
  }
}

// First runes spread thinly up to 0x9FA5: the root is hashed like any node.
// Code points beyond the root table's bound and rune 0 are among them.
TEST(Trie, MatchesAMapOverRandomWordsWithASparseRoot) {
  std::vector<uint32_t> alphabet = {0,       'a',     'b',     0x4E00,   0x4E01,   0x9FA5,
                                    0x20000, 0x2A6D6, 0x30000, 0x30001, 0x10FFFF, 0x1FFFFF};
  for (uint32_t r = 0x5000; r < 0x5000 + 30; ++r) alphabet.push_back(r);
  CheckTrieAgainstAMap(alphabet, 1234);
}

// First runes dense enough for the root's direct table, plus runes beyond
// its bound, which the root then finds in its hashed children.
TEST(Trie, MatchesAMapOverRandomWordsWithARootTable) {
  std::vector<uint32_t> alphabet = {0, 0x20000, 0x30001, 0x10FFFF};
  for (uint32_t r = 0x4E00; r < 0x4E00 + 600; ++r) alphabet.push_back(r);
  CheckTrieAgainstAMap(alphabet, 4321);
}

TEST(Trie, EmptyTrieFindsNothing) {
  const Trie trie(std::vector<Unicode>{}, std::vector<const DictUnit*>{});
  RuneStrArray runes;
  for (uint32_t r : {0u, uint32_t{'a'}, 0x4E2Du, 0x1FFFFFu}) runes.push_back(RuneStr{r, 0, 1, 0, 1});
  EXPECT_EQ(trie.FindWord(runes.begin(), runes.end()), nullptr);
  std::vector<Dag> dags;
  trie.Find(runes.begin(), runes.end(), dags, 512);
  ASSERT_EQ(dags.size(), 4u);
  for (size_t i = 0; i < dags.size(); ++i) {
    ASSERT_EQ(dags[i].candidates.size(), 1u);
    EXPECT_EQ(dags[i].candidates[0].first, i);
    EXPECT_EQ(dags[i].candidates[0].second, nullptr);
  }
}

TEST(Trie, RunesPastTheDecoderRangeNeverMatch) {
  // Words holding a rune that no UTF-8 text decodes to are left out; the
  // marker of empty slots (all key bits set) is never found either.
  std::vector<DictUnit> units(4);
  const std::vector<std::vector<uint32_t>> words = {{0x1FFFFF}, {0x3FFFFF}, {'a', 0x400000}, {'a', 0xFFFFFFFF}};
  std::vector<Unicode> unicode(words.size());
  std::vector<const DictUnit*> unit_ptrs;
  for (size_t i = 0; i < words.size(); ++i) {
    for (uint32_t r : words[i]) unicode[i].push_back(r);
    unit_ptrs.push_back(&units[i]);
  }
  const Trie trie(unicode, unit_ptrs);
  for (size_t i = 0; i < words.size(); ++i) {
    RuneStrArray runes;
    for (uint32_t r : words[i]) runes.push_back(RuneStr{r, 0, 1, 0, 1});
    EXPECT_EQ(trie.FindWord(runes.begin(), runes.end()), i == 0 ? &units[0] : nullptr) << i;
  }
  for (uint32_t r : {0x3FFFFFu, 0x400000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    RuneStrArray runes;
    runes.push_back(RuneStr{'a', 0, 1, 0, 1});
    runes.push_back(RuneStr{r, 0, 1, 0, 1});
    EXPECT_EQ(trie.FindWord(runes.begin() + 1, runes.end()), nullptr) << r;
    EXPECT_EQ(trie.FindWord(runes.begin(), runes.end()), nullptr) << r;
  }
}
