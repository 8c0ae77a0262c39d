// Shared by the fuzz targets: a scratch directory for the data files they
// write, a sink for the log lines and parser messages (a fuzzing run would
// spend its time printing them), and a loud failure for broken invariants.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <streambuf>
#include <string>
#include <vector>

namespace fuzz {

// Discards everything but keeps the stream good, so the write path of the
// log and the parser still runs.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cerr to a sink unless FUZZ_VERBOSE is set. libFuzzer and the
// sanitizers write to file descriptor 2 directly and are not affected.
inline void SilenceLogs() {
  static NullBuffer sink;
  if (std::getenv("FUZZ_VERBOSE") == nullptr) std::cerr.rdbuf(&sink);
}

// The scratch directory and the files written into it; never destroyed, so
// that the exit handler that removes them can still read them.
struct Scratch {
  std::string dir;
  std::vector<std::string> files;
};

// A private directory for this process (in memory where possible), removed
// with its files at a normal exit.
inline Scratch& GetScratch() {
  static Scratch* scratch = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmpdir != nullptr ? tmpdir : "/tmp");
    std::string pattern = std::string(base) + "/dururovezo-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    Scratch* created = new Scratch{std::string(buffer.data()), {}};
    std::atexit([] {
      const Scratch& s = GetScratch();
      for (const std::string& path : s.files) unlink(path.c_str());
      rmdir(s.dir.c_str());
    });
    return created;
  }();
  return *scratch;
}

// Writes `bytes` to the file `name` in the scratch directory; returns its path.
inline std::string WriteFile(const std::string& name, const std::string& bytes) {
  Scratch& scratch = GetScratch();
  const std::string path = scratch.dir + "/" + name;
  if (std::find(scratch.files.begin(), scratch.files.end(), path) == scratch.files.end()) {
    scratch.files.push_back(path);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Aborts (a finding) with a message when `ok` is false.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz
