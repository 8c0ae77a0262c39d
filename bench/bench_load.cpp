// Construction cost of the segmenter facade on a gen_data.py folder: the
// main and user dictionaries, the HMM model, the IDF table and the stop
// words, as Jieba(...) in Python loads them.
//
//   bench_load DATA_DIR [--reps N]
//
// Prints, per repetition, the wall time of the constructor and the resident
// memory the first construction added (peak and kept), then the time of the
// destructor. Under callgrind, run with --reps 1.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "tokenizer/jieba/Jieba.hpp"

#include "bench_util.hpp"

namespace {

using bench::Clock;
using bench::Seconds;
using bench::StatusKiB;
using bench::ThreadSeconds;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [--reps N]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int reps = 3;
  if (argc >= 4 && std::strcmp(argv[2], "--reps") == 0) reps = std::atoi(argv[3]);
  try {
    for (int rep = 0; rep < reps; ++rep) {
      const long rss_before = StatusKiB("VmRSS");
      const Clock::time_point start = Clock::now();
      const double cpu_start = ThreadSeconds();
      auto jieba = std::make_unique<vela::typing::text::jieba::Jieba>(
          dir + "/dict.txt", dir + "/hmm_model.txt", dir + "/user.dict.txt", dir + "/idf.txt",
          dir + "/stop_words.txt");
      const double wall = Seconds(start), cpu = ThreadSeconds() - cpu_start;
      const long peak = StatusKiB("VmHWM"), rss_after = StatusKiB("VmRSS");
      const Clock::time_point destroy_start = Clock::now();
      jieba.reset();
      std::printf("construction %.3f s (%.3f s of CPU time)", wall, cpu);
      if (rep == 0) {
        std::printf(", peak RSS growth %.1f MiB, RSS growth kept %.1f MiB", (peak - rss_before) / 1024.0,
                    (rss_after - rss_before) / 1024.0);
      }
      std::printf(", destruction %.3f s\n", Seconds(destroy_start));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
