// The physical floor of segmentation throughput on this machine: over the
// corpus of a gen_data.py folder, one line at a time, how fast one core
//   decode         merely decodes UTF-8 into code points, and
//   decode+lookup  also looks every code point up, once, in a hash set of
//                  the characters of the dictionary's words.
// No segmenter that consults its dictionary at every rune can beat the second
// figure, so segmenters are reported as a fraction of it measured in the same
// run, which makes the fraction comparable across machines.
//
//   floor DATA_DIR [--reps N] [--megabytes M]
//
// Prints wall-clock MB/s and MB/s of this thread's CPU time (which other
// processes on a shared machine disturb less), best of N repetitions, and
// the machine-readable line "floor decode=X lookup=Y" (CPU-time MB/s) last.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.hpp"

namespace {

using bench::Clock;
using bench::Seconds;
using bench::StatusKiB;
using bench::ThreadSeconds;

// The decoder of the starting point: lead byte and bytes left decide,
// continuation bytes are masked, not checked.
bool Decode(const std::string& s, std::vector<uint32_t>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    const size_t left = n - i;
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if (c <= 0xDF && left >= 2) {
      out.push_back(((c & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else if (c <= 0xEF && left >= 3) {
      out.push_back(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
      i += 3;
    } else if (c <= 0xF7 && left >= 4) {
      out.push_back(((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F));
      i += 4;
    } else {
      out.clear();
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [--reps N] [--megabytes M]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int reps = 5;
  double megabytes = 0;  // the whole corpus
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--megabytes") == 0) {
      megabytes = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  std::ifstream corpus(dir + "/corpus.txt", std::ios::binary);
  std::ifstream dict(dir + "/dict.txt", std::ios::binary);
  if (!corpus || !dict) {
    std::fprintf(stderr, "cannot open %s/corpus.txt or %s/dict.txt\n", dir.c_str(), dir.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (std::string line; std::getline(corpus, line);) {
    if (megabytes > 0 && (bytes + line.size()) / 1e6 > megabytes) break;
    bytes += line.size();
    lines.push_back(std::move(line));
  }

  std::unordered_set<uint32_t> chars;
  std::vector<uint32_t> runes;
  for (std::string line; std::getline(dict, line);) {
    if (Decode(line.substr(0, line.find(' ')), runes)) chars.insert(runes.begin(), runes.end());
  }
  std::printf("corpus: %zu lines, %.1f MB; %zu distinct characters in the dictionary's words\n", lines.size(),
              bytes / 1e6, chars.size());

  double cpu_rate[2] = {0, 0};
  for (int pass = 0; pass < 2; ++pass) {
    double best = 1e300, best_cpu = 1e300;
    uint64_t sink = 0;
    for (int rep = 0; rep < reps; ++rep) {
      const Clock::time_point start = Clock::now();
      const double cpu_start = ThreadSeconds();
      for (const std::string& line : lines) {
        Decode(line, runes);
        if (pass == 0) {
          for (uint32_t c : runes) sink += c;
        } else {
          for (uint32_t c : runes) sink += chars.count(c);
        }
      }
      best_cpu = std::min(best_cpu, ThreadSeconds() - cpu_start);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    cpu_rate[pass] = bytes / best_cpu / 1e6;
    std::printf("%-14s %8.1f MB/s (%.1f MB/s of CPU time)  best of %d  (sink %llu)\n",
                pass == 0 ? "decode" : "decode+lookup", bytes / best / 1e6, cpu_rate[pass], reps,
                static_cast<unsigned long long>(sink));
  }
  std::printf("floor decode=%.1f lookup=%.1f\n", cpu_rate[0], cpu_rate[1]);
  return 0;
}
