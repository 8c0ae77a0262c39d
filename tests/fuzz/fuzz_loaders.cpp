// The data-file loaders on arbitrary file bytes. The first byte chooses the
// file (modulo 5): the main dictionary, a user dictionary, the HMM model,
// the IDF file or the stop-word file; the rest is its content. The other
// files are small valid fixtures.
//
// A loader either builds its object or throws limonp::FatalError after its
// log line; anything else is a finding. A dictionary or model that loads is
// then used to cut the fuzzed bytes and a few fixed sentences, so that
// whatever a file can put into the trie or the model is read back by the
// segmenters too.
//
// The line and field helpers the loaders read with are checked against the
// plain forms they stand for: the views against Split, the number reader
// against std::atof (bit for bit), the byte count against std::count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/FullSegment.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/HMMSegment.hpp"
#include "tokenizer/jieba/KeywordExtractor.hpp"
#include "tokenizer/jieba/MixSegment.hpp"
#include "tokenizer/jieba/QuerySegment.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

using namespace vela::typing::text::jieba;
using vela::typing::text::limonp::FatalError;
namespace limonp = vela::typing::text::limonp;
using Words = std::vector<std::string>;

namespace {

const char* const kDict = "我 100 r\n北京 80 ns\n大学 60 n\n北京大学 40 nt\nabc 3 eng\n";
const char* const kHmm =
    "-0.26 -3.14e+100 -3.14e+100 -1.46\n"
    "-3.14e+100 -0.51 -0.92 -3.14e+100\n"
    "-0.59 -3.14e+100 -3.14e+100 -0.81\n"
    "-3.14e+100 -0.33 -1.26 -3.14e+100\n"
    "-0.72 -3.14e+100 -3.14e+100 -0.67\n"
    "杭:-1.0,研:-2.0\n州:-1.0,究:-2.0\n研:-5.0\n杭:-8.0,州:-8.0\n";

struct Fixtures {
  std::string dict_path, hmm_path, idf_path, stop_path;
  std::unique_ptr<DictTrie> dict;
  std::unique_ptr<HMMModel> hmm;
};

const Fixtures& GetFixtures() {
  static const Fixtures* fixtures = [] {
    fuzz::SilenceLogs();
    auto* f = new Fixtures;
    f->dict_path = fuzz::WriteFile("dict.txt", kDict);
    f->hmm_path = fuzz::WriteFile("hmm.txt", kHmm);
    f->idf_path = fuzz::WriteFile("idf.txt", "北京 5.0\n大学 3.0\n");
    f->stop_path = fuzz::WriteFile("stop.txt", "的\n了\n");
    f->dict = std::make_unique<DictTrie>(f->dict_path);
    f->hmm = std::make_unique<HMMModel>(f->hmm_path);
    return f;
  }();
  return *fixtures;
}

const char* const kSentences[] = {"我来到北京大学，杭州研究abc 3.14", "\xF0\x9F\x98\x80\xE4\xB8\xAD x"};

// Tagging cuts with the mixed segmenter first, and the search cut runs it
// on every span, so a separate mixed cut would add nothing.
void CutWith(const DictTrie& dict, const HMMModel& hmm, const std::string& content) {
  const MixSegment mix(&dict, &hmm);
  const QuerySegment query(&dict, &hmm);
  const FullSegment full(&dict);
  static Words words;
  static std::vector<std::pair<std::string, std::string>> tags;
  for (const std::string& s : {content, std::string(kSentences[0]), std::string(kSentences[1])}) {
    query.Cut(s, words, true);
    full.Cut(s, words);
    tags.clear();
    mix.Tag(s, tags);
  }
}

void CheckFieldHelpers(const std::string& content) {
  const double fast = limonp::AtofField(content.data(), content.data() + content.size());
  const double reference = std::atof(content.c_str());
  fuzz::Require(std::memcmp(&fast, &reference, sizeof fast) == 0, "AtofField reads what atof reads");

  std::vector<std::string> split;
  for (const char sep : {' ', '\n', ':', ','}) {
    limonp::Split(content, split, std::string(1, sep));
    std::string_view views[4];
    const size_t n = limonp::SplitFields(content, sep, views, 4);
    fuzz::Require(n == std::min<size_t>(split.size(), 5), "SplitFields counts the fields Split gives");
    for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) fuzz::Require(views[i] == split[i], "SplitFields = Split");
    std::string_view rest = content, field;
    size_t i = 0;
    while (limonp::NextField(rest, sep, field)) {
      fuzz::Require(i < split.size() && field == split[i], "NextField = Split");
      ++i;
    }
    fuzz::Require(i == split.size(), "NextField gives every field");
    fuzz::Require(limonp::CountByte(content, sep) == static_cast<size_t>(std::count(content.begin(), content.end(), sep)),
                  "CountByte = std::count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GetFixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixtures& f = GetFixtures();
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckFieldHelpers(content);
  const std::string path = fuzz::WriteFile("fuzzed.txt", content);
  try {
    switch (data[0] % 5) {
      case 0: {
        const DictTrie dict(path);
        CutWith(dict, *f.hmm, content);
        break;
      }
      case 1: {
        const DictTrie dict(f.dict_path, path);
        CutWith(dict, *f.hmm, content);
        break;
      }
      case 2: {
        const HMMModel hmm(path);
        CutWith(*f.dict, hmm, content);
        const HMMSegment segment(&hmm);
        Words words;
        segment.Cut(content, words);
        break;
      }
      case 3: {
        const KeywordExtractor extractor(f.dict.get(), f.hmm.get(), path, f.stop_path);
        break;
      }
      default: {
        const KeywordExtractor extractor(f.dict.get(), f.hmm.get(), f.idf_path, path);
        break;
      }
    }
  } catch (const FatalError&) {
    // A malformed file: the expected refusal.
  }
  return 0;
}
