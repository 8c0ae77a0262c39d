// The four-state hidden Markov model (B, E, M, S) for words the dictionary
// does not know: start, transition and emission log-probabilities, loaded
// once from a text file. Complete when the constructor returns and read-only
// afterwards (the decoder reads a dense copy of the emission tables made at
// load), so any number of threads may decode with one model at once. A
// malformed file throws limonp::FatalError after its fatal line is written.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/jieba/Constants.hpp"
#include "tokenizer/jieba/Unicode.hpp"
#include "tokenizer/limonp/File.hpp"
#include "tokenizer/limonp/Logging.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

class HMMModel {
 public:
  // State indices; the states that end a word (E, S) are the odd ones.
  enum State : size_t { B = 0, E = 1, M = 2, S = 3 };
  static constexpr size_t STATUS_SUM = 4;
  using EmitProbMap = std::unordered_map<uint32_t, double>;

  explicit HMMModel(const std::string& hmm_path) { LoadModel(hmm_path); }
  HMMModel(const HMMModel&) = delete;  // emitProbs points at its own maps
  HMMModel& operator=(const HMMModel&) = delete;

  void LoadModel(const std::string& path) {
    std::istringstream ifile(ReadModelFile(path));
    std::string line;
    std::vector<std::string> tmp;

    // start log-probabilities of B, E, M, S
    FATAL_CHECK(GetLine(ifile, line));
    limonp::Split(line, tmp, " ");
    FATAL_CHECK(tmp.size() == STATUS_SUM);
    for (size_t j = 0; j < STATUS_SUM; ++j) startProb[j] = limonp::Atof(tmp[j].c_str());

    // transition rows, from-state B, E, M, S; columns are the to-states
    for (size_t i = 0; i < STATUS_SUM; ++i) {
      // Split reads two adjacent spaces as an empty field, so a row with a
      // doubled space has the wrong field count.
      FATAL_CHECK(GetLine(ifile, line));
      limonp::Split(line, tmp, " ");
      FATAL_CHECK(tmp.size() == STATUS_SUM);
      for (size_t j = 0; j < STATUS_SUM; ++j) transProb[i][j] = limonp::Atof(tmp[j].c_str());
    }

    // emission tables, one line each, in the state order B, E, M, S

    // B
    FATAL_CHECK(GetLine(ifile, line));
    FATAL_CHECK(LoadEmitProb(line, emitProbB));

    // E
    FATAL_CHECK(GetLine(ifile, line));
    FATAL_CHECK(LoadEmitProb(line, emitProbE));

    // M
    FATAL_CHECK(GetLine(ifile, line));
    FATAL_CHECK(LoadEmitProb(line, emitProbM));

    // S
    FATAL_CHECK(GetLine(ifile, line));
    FATAL_CHECK(LoadEmitProb(line, emitProbS));

    // Anything after the ninth data line is never read.
    BuildEmitIndex();
  }

  // The next data line, trimmed; blank lines and "#" comment lines are
  // skipped wherever they stand. False at the end of the file.
  bool GetLine(std::istream& ifile, std::string& line) {
    while (std::getline(ifile, line)) {
      Trim(line);
      if (line.empty() || line[0] == '#') continue;
      return true;
    }
    return false;
  }

  static std::string ReadModelFile(const std::string& path) {
    limonp::InputFile ifile(path);
    FATAL_CHECK(ifile.is_open()) << "open " << path << " failed" << limonp::Reason(ifile.error());
    return ifile.ReadAll();
  }

  // Parses "rune:number,rune:number,..." into `mp` (a repeated rune keeps
  // its last value). Items stored before a bad item stay in the map.
  bool LoadEmitProb(const std::string& line, EmitProbMap& mp) {
    if (line.empty()) return false;
    mp.reserve(mp.size() + limonp::CountByte(line, ',') + 1);
    limonp::FieldViews<2> parts;  // views of the item's fields, as Split would give them
    Unicode unicode;
    std::string_view rest(line), item;  // the items, as Split(line, ",") would give them
    while (limonp::NextField(rest, ',', item)) {
      parts.Split(item, ':');
      // Exactly one ":" between the key and the number. Lines are split at
      // "," and ":", so neither can be a key; a space before an item becomes
      // part of its key (two runes, rejected), while atof skips one before
      // the number and ignores whatever follows the number.
      if (parts.size() != 2) {
        LOG_AT(Error) << "emitProb illegal.";
        return false;
      }
      if (!DecodeRunesInString(parts[0].data(), parts[0].size(), unicode) || unicode.size() != 1) {
        LOG_AT(Error) << "TransCode failed.";
        return false;
      }
      mp[unicode[0]] = limonp::AtofField(parts[1].data(), parts[1].data() + parts[1].size());
    }
    return true;
  }

  // A read-only view of the dense emission index, cheap to copy into a
  // decoder's locals. Row(rune) gives the emission log-probabilities of
  // `rune` in the states B, E, M, S: the four tables' values, LOWEST_WEIGHT
  // where a table does not list the rune. Two array reads, no hashing.
  struct EmitIndex {
    const uint32_t* page_of;
    const uint32_t* row_of;
    const double* rows;
    uint32_t page_count;

    const double* Row(uint32_t rune) const {
      const uint32_t page = rune >> kPageBits;
      if (page >= page_count) return rows;
      return rows + size_t{row_of[page_of[page] + (rune & kPageMask)]} * STATUS_SUM;
    }
  };

  EmitIndex GetEmitIndex() const {
    return EmitIndex{emit_page_of_.data(), emit_row_of_.data(), emit_rows_.data(), emit_page_count_};
  }
  const double* EmitRow(uint32_t rune) const { return GetEmitIndex().Row(rune); }
  double GetEmitProb(size_t state, uint32_t rune) const { return EmitRow(rune)[state]; }

  char stateNames[STATUS_SUM] = {'B', 'E', 'M', 'S'};
  double startProb[STATUS_SUM] = {0.0, 0.0, 0.0, 0.0};
  double transProb[STATUS_SUM][STATUS_SUM] = {};
  EmitProbMap emitProbB;
  EmitProbMap emitProbE;
  EmitProbMap emitProbM;
  EmitProbMap emitProbS;
  std::vector<EmitProbMap*> emitProbs{&emitProbB, &emitProbE, &emitProbM, &emitProbS};

 private:
  static constexpr uint32_t kPageBits = 8;
  static constexpr uint32_t kPageMask = (1u << kPageBits) - 1;

  // Space, tab, line feed, vertical tab, form feed and carriage return;
  // bytes of 0x80 and above are never white space.
  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  static void Trim(std::string& s) {
    size_t end = s.size();
    while (end > 0 && IsSpace(s[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && IsSpace(s[begin])) ++begin;
    s.assign(s, begin, end - begin);
  }

  // A two-level radix index over the code points that any table lists:
  // emit_page_of_[rune >> 8] is the start of that page's block in
  // emit_row_of_, whose entries are row numbers in emit_rows_ (4 doubles per
  // row, B E M S). Row 0 is all LOWEST_WEIGHT and block 0 is all zeros, so
  // an unlisted rune on any page lands on row 0 without a test.
  void BuildEmitIndex() {
    uint32_t max_rune = 0;
    for (const EmitProbMap* mp : emitProbs) {
      for (const auto& kv : *mp) max_rune = kv.first > max_rune ? kv.first : max_rune;
    }
    emit_page_count_ = (max_rune >> kPageBits) + 1;
    emit_page_of_.assign(emit_page_count_, 0);
    emit_row_of_.assign(size_t{kPageMask} + 1, 0);
    emit_rows_.assign(STATUS_SUM, LOWEST_WEIGHT);
    for (size_t state = 0; state < STATUS_SUM; ++state) {
      for (const auto& kv : *emitProbs[state]) {
        const uint32_t rune = kv.first;
        uint32_t& block = emit_page_of_[rune >> kPageBits];
        if (block == 0) {
          block = static_cast<uint32_t>(emit_row_of_.size());
          emit_row_of_.resize(emit_row_of_.size() + kPageMask + 1, 0);
        }
        uint32_t& row = emit_row_of_[block + (rune & kPageMask)];
        if (row == 0) {
          row = static_cast<uint32_t>(emit_rows_.size() / STATUS_SUM);
          emit_rows_.resize(emit_rows_.size() + STATUS_SUM, LOWEST_WEIGHT);
        }
        emit_rows_[size_t{row} * STATUS_SUM + state] = kv.second;
      }
    }
  }

  uint32_t emit_page_count_ = 0;
  std::vector<uint32_t> emit_page_of_;
  std::vector<uint32_t> emit_row_of_;
  std::vector<double> emit_rows_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
