// The word dictionary: the main dictionary and the user dictionaries loaded
// into weighted entries, indexed by a rune trie.
//
// Main dictionary lines are "word frequency tag", split at single spaces;
// the frequency is read with atof and becomes ln(frequency / total). User
// dictionary lines are "word", "word tag" or "word frequency tag" (frequency
// read with atoi); user words take no part in the total, nor in the
// minimum, median and maximum weight. A word given again later overrides
// the earlier entry in the trie; every line stays in the entry list.
//
// A failed FATAL_CHECK while loading writes its line and throws
// limonp::FatalError out of the constructor; nothing half-built remains.
// After construction a DictTrie is read-only: any number of threads may
// call its const operations at once, without locks.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/jieba/DictUnit.hpp"
#include "tokenizer/jieba/Trie.hpp"
#include "tokenizer/jieba/Unicode.hpp"
#include "tokenizer/limonp/File.hpp"
#include "tokenizer/limonp/Logging.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

const size_t DICT_COLUMN_NUM = 3;

// The weight of user words that state no frequency.
enum UserWordWeightOption : int {
  UserWeightMin = 0,
  UserWeightMedian = 1,
  UserWeightMax = 2,  // also any value other than 0 and 1
};

class DictTrie {
 public:
  DictTrie(const std::string& dict_path, const std::string& user_dict_path = "",
           UserWordWeightOption option = UserWeightMedian) {
    Init(dict_path, user_dict_path, option);
  }
  // The trie and every Dag point into the entry list: never copied or moved.
  DictTrie(const DictTrie&) = delete;
  DictTrie& operator=(const DictTrie&) = delete;
  ~DictTrie() = default;

  // The candidate graph of [first, last); see Trie::Find.
  void Find(const RuneStr* first, const RuneStr* last, std::vector<Dag>& dags, size_t max_word_len) const {
    trie_->Find(first, last, dags, max_word_len);
  }

  // The entry of exactly the word [first, last), or null.
  const DictUnit* FindWord(const RuneStr* first, const RuneStr* last) const {
    return trie_->FindWord(first, last);
  }

  // The smallest weight of the main dictionary.
  double GetMinWeight() const { return min_weight_; }

  // Whether a user dictionary defines `rune` alone as a word.
  bool IsUserSingleRuneWord(uint32_t rune) const {
    const size_t block = rune >> 6;
    return block < user_single_rune_words_.size() && ((user_single_rune_words_[block] >> (rune & 63)) & 1) != 0;
  }

  // True when the first weight is less than the second (false when either is NaN).
  static bool WeightCompare(const DictUnit& lhs, const DictUnit& rhs) { return lhs.weight < rhs.weight; }

  // The trie itself, for cutters that walk it step by step.
  const Trie& GetTrie() const { return *trie_; }

  const std::vector<DictUnit>& GetUnits() const { return static_node_infos_; }
  double GetTotalFreq() const { return total_freq_; }
  double GetMaxWeight() const { return max_weight_; }
  double GetMedianWeight() const { return median_weight_; }
  double GetDefaultUserWeight() const { return default_user_weight_; }

 private:
  void Init(const std::string& dict_path, const std::string& user_dict_path, UserWordWeightOption option) {
    LoadDict(dict_path, user_dict_path.empty() ? 0 : CountUserLines(user_dict_path));
    for (const DictUnit& unit : static_node_infos_) total_freq_ += unit.weight;
    for (DictUnit& unit : static_node_infos_) unit.weight = std::log(unit.weight / total_freq_);
    SetStaticWordWeights(option);
    if (!user_dict_path.empty()) LoadUserDict(user_dict_path);
    Shrink(static_node_infos_);
    CreateTrie(static_node_infos_);
  }

  // Capacity down to size, before the trie takes pointers into the list.
  void Shrink(std::vector<DictUnit>& units) const {
    if (units.capacity() == units.size()) return;
    std::vector<DictUnit> exact(units.begin(), units.end());
    units.swap(exact);
  }

  // The trie over every entry in entry order (a word given again resolves to its last entry), built
  // from the entries' own words; it points into `units`, which must not move or change afterwards.
  void CreateTrie(const std::vector<DictUnit>& units) {
    std::vector<const DictUnit*> unit_ptrs;
    unit_ptrs.reserve(units.size());
    for (const DictUnit& unit : units) unit_ptrs.push_back(&unit);
    trie_.reset(new Trie(unit_ptrs));
  }

  // Calls `on_line` with a view of every line of `content`; a final line
  // feed starts no line.
  template <class OnLine>
  static void ForEachLine(const std::string& content, OnLine&& on_line) {
    const std::string_view text(content);
    for (size_t start = 0; start < text.size();) {
      size_t stop = text.find('\n', start);
      if (stop == std::string_view::npos) stop = text.size();
      on_line(text.substr(start, stop - start));
      start = stop + 1;
    }
  }


  static size_t CountLines(const std::string& content) {
    const size_t lines = limonp::CountByte(content, '\n');
    return lines + (!content.empty() && content.back() != '\n');
  }

  // Lines of the user files, so the entry list is allocated once (regular files only: they are read twice).
  static size_t CountUserLines(const std::string& user_dict_path) {
    std::vector<std::string> paths;
    limonp::Split(user_dict_path, paths, "|;");
    size_t lines = 0;
    for (const std::string& path : paths) {
      limonp::InputFile ifs(path);
      if (!ifs.is_open()) continue;  // LoadUserDict reports it
      lines += CountLines(ifs.ReadAll());
    }
    return lines;
  }

  // Every user dictionary file in the order given, separated by '|' or ';'.
  void LoadUserDict(const std::string& user_dict_path) {
    std::vector<std::string> paths;
    limonp::Split(user_dict_path, paths, "|;");
    for (const std::string& path : paths) {
      limonp::InputFile ifs(path);
      FATAL_CHECK(ifs.is_open()) << "open " << path << " failed" << limonp::Reason(ifs.error());
      ForEachLine(ifs.ReadAll(), [this](std::string_view line) {
        if (!line.empty()) InserUserDictNode(line);
      });
    }
  }

  // One user line: "word", "word tag" or "word frequency tag"; other field
  // counts, undecodable words and empty words add nothing. The tag is the
  // last field of two or three; a word alone gets the empty tag. A word that
  // decodes to no rune at all (an empty first field) is taken back out: no
  // span could ever match it. A one-rune word also joins the set of user
  // single-rune words, which the accurate cut keeps out of the HMM's runs.
  // The fields are views of the line; only the entry is stored.
  void InserUserDictNode(std::string_view line) {
    limonp::FieldViews<3> buf;
    buf.Split(line, ' ');
    double weight = default_user_weight_;
    // A whole number: atoi reads 2.7 as 2, and a non-number as 0, whose
    // logarithm is negative infinity.
    if (buf.size() == 3) weight = std::log(std::atoi(std::string(buf[1]).c_str()) / total_freq_);
    if (buf.size() < 1 || buf.size() > 3) return;
    const std::string_view tag = buf.size() == 1 ? std::string_view() : buf[buf.size() - 1];
    if (!AppendUnit(buf[0], weight, tag)) return;
    const Unicode& word = static_node_infos_.back().word;
    if (word.empty()) {
      static_node_infos_.pop_back();
      return;
    }
    if (word.size() == 1) InsertUserSingleRuneWord(word[0]);
  }

  bool MakeNodeInfo(DictUnit& unit, const std::string& word, double weight, const std::string& tag) {
    return MakeNodeInfo(unit, std::string_view(word), weight, std::string_view(tag));
  }

  // False, after the error line, when `word` is not UTF-8 as the decoder
  // judges it; `unit` then keeps its weight and tag.
  bool MakeNodeInfo(DictUnit& unit, std::string_view word, double weight, std::string_view tag) {
    if (DecodeRunesInString(word.data(), word.size(), unit.word)) {
      unit.weight = weight;
      unit.tag.assign(tag.data(), tag.size());
      return true;
    }
    LOG_AT(Error) << "Decode " << word << " failed.";
    return false;
  }

  // Appends one entry per main dictionary line, holding the raw frequency
  // until Init turns it into a weight. The file is read whole and counted,
  // so that the entry list is allocated once, with `user_lines` more
  // entries reserved for the user dictionaries.
  void LoadDict(const std::string& path, size_t user_lines = 0) {
    limonp::InputFile ifs(path);
    FATAL_CHECK(ifs.is_open()) << "open " << path << " failed." << limonp::Reason(ifs.error());
    const std::string content = ifs.ReadAll();
    static_node_infos_.reserve(CountLines(content) + user_lines);
    // The fields are views of the line: nothing is copied but the entry.
    limonp::FieldViews<DICT_COLUMN_NUM> buf;
    ForEachLine(content, [&](std::string_view line) {
      buf.Split(line, ' ');
      FATAL_CHECK(buf.size() == DICT_COLUMN_NUM) << "split result illegal, line:" << line;
      // atof takes the longest numeric prefix: 0 when there is none.
      const double frequency = limonp::AtofField(buf[1].data(), buf[1].data() + buf[1].size());
      // A word that does not decode is no entry; its error line is written.
      AppendUnit(buf[0], frequency, buf[2]);
    });
  }

  // Minimum, median (index n / 2 of the ascending weights, the upper middle
  // one for even n) and maximum of the main dictionary, and the weight of
  // user words without a frequency. Called once the frequencies have become
  // weights, before any user word is added: user words take no part in the
  // three values.
  void SetStaticWordWeights(UserWordWeightOption option) {
    FATAL_CHECK(!static_node_infos_.empty());
    // Only the values at three positions of the ascending order are read:
    // the ends by one scan, the middle by selection, not a whole sort. NaN
    // weights order after every number, which keeps the order strict (a
    // strict weak order, as selection needs, with every NaN equivalent to
    // every other), so the three values are those a full sort would give.
    const auto before = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    std::vector<double> weights;
    weights.reserve(static_node_infos_.size());
    for (const DictUnit& unit : static_node_infos_) weights.push_back(unit.weight);
    min_weight_ = *std::min_element(weights.begin(), weights.end(), before);
    max_weight_ = *std::max_element(weights.begin(), weights.end(), before);
    std::nth_element(weights.begin(), weights.begin() + weights.size() / 2, weights.end(), before);
    median_weight_ = weights[weights.size() / 2];
    switch (option) {
      case UserWeightMin:
        default_user_weight_ = min_weight_;
        break;
      case UserWeightMedian:
        default_user_weight_ = median_weight_;
        break;
      default:
        default_user_weight_ = max_weight_;
        break;
    }
  }

  // Appends the entry of one line, decoded in place; false (and nothing
  // appended) when the word does not decode.
  bool AppendUnit(std::string_view word, double weight, std::string_view tag) {
    static_node_infos_.emplace_back();
    if (MakeNodeInfo(static_node_infos_.back(), word, weight, tag)) return true;
    static_node_infos_.pop_back();
    return false;
  }

  // The bitmap grows to reach the rune's bit.
  void InsertUserSingleRuneWord(uint32_t rune) {
    const size_t block = rune >> 6;
    if (block >= user_single_rune_words_.size()) user_single_rune_words_.resize(block + 1, 0);
    user_single_rune_words_[block] |= uint64_t{1} << (rune & 63);
  }

  std::vector<DictUnit> static_node_infos_;
  std::unique_ptr<Trie> trie_;
  double total_freq_ = 0.0;
  double min_weight_ = 0.0;
  double max_weight_ = 0.0;
  double median_weight_ = 0.0;
  double default_user_weight_ = 0.0;
  std::vector<uint64_t> user_single_rune_words_;  // bitmap over code points
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
