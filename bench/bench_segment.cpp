// Segmentation throughput on a generated workload (bench/gen_data.py):
// loads the dictionary (dict.txt, user.dict.txt), reports the load time and
// the peak resident memory it added, loads the HMM model (hmm_model.txt),
// then cuts the corpus (corpus.txt) one line per call in each mode asked for.
//
//   bench_segment DATA_DIR [MODE ...] [--reps N] [--megabytes M] [--threads N]
//
// MODE is one of the names in the mode table below (all of them when none
// is given); --megabytes keeps only the corpus lines within the first M MB,
// for runs under a simulator. A mode is a name and a function that cuts one
// line into a word vector with the segmenters built over the loaded data,
// so a new segmenter is one more row. Throughput is reported in wall time
// and in this thread's CPU time, which other processes on a shared machine
// disturb less. With --threads N (N > 1), each mode also runs in N threads
// at once over the same segmenters (thread t cutting lines t, t + N, ...), in
// rounds alternated with one-thread rounds, and the best of each is
// compared: the machine's own scaling, with no interpreter involved.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/jieba/DictTrie.hpp"
#include "tokenizer/jieba/HMMModel.hpp"
#include "tokenizer/jieba/MPSegment.hpp"
#include "tokenizer/jieba/MixSegment.hpp"
#include "tokenizer/jieba/QuerySegment.hpp"

using namespace vela::typing::text::jieba;

#include "bench_util.hpp"

namespace {

using bench::Clock;
using bench::Seconds;
using bench::StatusKiB;
using bench::ThreadSeconds;

// The maximum-probability cut through the literal candidate graph (Find,
// the backward solve, CutByDag): the straightforward way, kept as a
// yardstick for the one-pass cut. Same sentence layers as MPSegment.
class DagMPSegment : public MPSegment {
 public:
  explicit DagMPSegment(const DictTrie* dict) : MPSegment(dict), dict_(dict) {}

  void CutThroughDag(const std::string& sentence, std::vector<std::string>& words) const {
    std::vector<Word> cut;
    std::vector<Dag> dags;
    CutSentence(sentence, cut, [&](const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& ranges) {
      dags.clear();
      dict_->Find(begin, end, dags, MAX_WORD_RUNES);
      const size_t n = dags.size();
      for (size_t i = n; i-- > 0;) {
        dags[i].best_unit = nullptr;
        dags[i].best_weight = LOWEST_WEIGHT;
        for (const DagCandidate& c : dags[i].candidates) {
          const double value = (c.first + 1 < n ? dags[c.first + 1].best_weight : 0.0) +
                               (c.second != nullptr ? c.second->weight : dict_->GetMinWeight());
          if (value > dags[i].best_weight) {
            dags[i].best_unit = c.second;
            dags[i].best_weight = value;
          }
        }
      }
      CutByDag(begin, end, dags, ranges);
    });
    WordsToStrings(cut, words);
  }

 private:
  const DictTrie* dict_;
};

// What the modes cut with; built once, after the timed load.
struct Segmenters {
  MPSegment mp;
  DagMPSegment mp_dag;
  MixSegment mix;
  QuerySegment query;
  Segmenters(const DictTrie& dict, const HMMModel& model)
      : mp(&dict), mp_dag(&dict), mix(&dict, &model), query(&dict, &model) {}
};

struct Mode {
  const char* name;
  const char* what;
  std::function<void(const Segmenters&, const std::string&, std::vector<std::string>&)> cut;
};

const std::vector<Mode>& Modes() {
  static const std::vector<Mode> modes = {
      {"mp", "maximum-probability cut (MPSegment::Cut, one pass per span)",
       [](const Segmenters& s, const std::string& line, std::vector<std::string>& words) { s.mp.Cut(line, words); }},
      {"mp-dag", "the same cut through the literal DAG (DictTrie::Find, backward solve, CutByDag)",
       [](const Segmenters& s, const std::string& line, std::vector<std::string>& words) {
         s.mp_dag.CutThroughDag(line, words);
       }},
      {"mix", "accurate mode: the maximum-probability cut, single runes re-cut by the HMM (MixSegment)",
       [](const Segmenters& s, const std::string& line, std::vector<std::string>& words) { s.mix.Cut(line, words); }},
      {"query", "search mode: the accurate cut plus the dictionary words inside long words (QuerySegment)",
       [](const Segmenters& s, const std::string& line, std::vector<std::string>& words) { s.query.Cut(line, words); }},
  };
  return modes;
}

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s DATA_DIR [MODE ...] [--reps N] [--megabytes M] [--threads N]\nmodes:", self);
  for (const Mode& m : Modes()) std::fprintf(stderr, " %s", m.name);
  std::fprintf(stderr, "\n");
  return 2;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  const std::string dir = argv[1];
  int reps = 3;
  int threads = 1;
  double megabytes = 0;  // all of the corpus
  std::vector<const Mode*> chosen;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "--megabytes") == 0 && i + 1 < argc) {
      megabytes = std::atof(argv[++i]);
      continue;
    }
    const auto it = std::find_if(Modes().begin(), Modes().end(),
                                 [&](const Mode& m) { return std::strcmp(m.name, argv[i]) == 0; });
    if (it == Modes().end()) return Usage(argv[0]);
    chosen.push_back(&*it);
  }
  if (chosen.empty()) {
    for (const Mode& m : Modes()) chosen.push_back(&m);
  }

  const long rss_before = StatusKiB("VmRSS");
  const Clock::time_point load_start = Clock::now();
  const DictTrie dict(dir + "/dict.txt", dir + "/user.dict.txt", UserWeightMedian);
  const double load_seconds = Seconds(load_start);
  const long peak_after = StatusKiB("VmHWM");
  const long rss_after = StatusKiB("VmRSS");
  std::printf("dictionary: %zu entries, %zu trie nodes, trie %.1f MiB\n", dict.GetUnits().size(),
              dict.GetTrie().NodeCount(), dict.GetTrie().MemoryBytes() / 1048576.0);
  std::printf("load: %.3f s, peak RSS growth %.1f MiB, RSS growth kept %.1f MiB\n", load_seconds,
              (peak_after - rss_before) / 1024.0, (rss_after - rss_before) / 1024.0);

  std::ifstream in(dir + "/corpus.txt", std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s/corpus.txt\n", dir.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (std::string line; std::getline(in, line);) {
    if (megabytes > 0 && (bytes + line.size()) / 1e6 > megabytes) break;
    bytes += line.size();
    lines.push_back(std::move(line));
  }
  std::printf("corpus: %zu lines, %.1f MB\n", lines.size(), bytes / 1e6);

  const HMMModel model(dir + "/hmm_model.txt");
  const Segmenters segmenters(dict, model);
  for (const Mode* mode : chosen) {
    std::vector<std::string> words;
    double best = 1e300, best_cpu = 1e300;
    size_t word_count = 0;
    for (int rep = 0; rep < reps; ++rep) {
      word_count = 0;
      const Clock::time_point start = Clock::now();
      const double cpu_start = ThreadSeconds();
      for (const std::string& line : lines) {
        mode->cut(segmenters, line, words);
        word_count += words.size();
      }
      best_cpu = std::min(best_cpu, ThreadSeconds() - cpu_start);
      best = std::min(best, Seconds(start));
    }
    std::printf("%-8s %7.1f MB/s (%.1f MB/s of CPU time)  %9zu words  best of %d  -- %s\n", mode->name,
                bytes / best / 1e6, bytes / best_cpu / 1e6, word_count, reps,
                mode->what);
    if (threads > 1) {
      const auto round = [&](int n) {
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < n; ++t) {
          pool.emplace_back([&, t] {
            std::vector<std::string> own;
            for (size_t k = static_cast<size_t>(t); k < lines.size(); k += static_cast<size_t>(n)) {
              mode->cut(segmenters, lines[k], own);
            }
          });
        }
        for (auto& t : pool) t.join();
        return Seconds(start);
      };
      double one = 1e300, many = 1e300;
      for (int rep = 0; rep < reps; ++rep) {
        one = std::min(one, round(1));
        many = std::min(many, round(threads));
      }
      std::printf("%-8s %d threads %7.1f MB/s, one thread %7.1f MB/s in the same rounds: %.2fx\n", mode->name,
                  threads, bytes / many / 1e6, bytes / one / 1e6, one / many);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_segment: %s\n", e.what());
    return 1;
  }
}
