// A cut that runs out of memory part-way leaves the thread able to cut: the
// n-th allocation of a cut is made to fail, for every n up to the number a
// cut makes, and the thread then cuts again and must get the right words.
//
// The allocation hook is this binary's operator new: off unless a test arms
// it, and armed for the calling thread only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/jieba/Jieba.hpp"
#include "test_files.hpp"

namespace {

// The request, counted from 1 since the hook was armed, that fails; 0: none.
thread_local unsigned long fail_at = 0;
thread_local unsigned long requests = 0;

void* Allocate(std::size_t size) {
  if (fail_at != 0 && ++requests == fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace vela::typing::text;
using Words = std::vector<std::string>;
using Cutter = std::function<void(const jieba::Jieba&, const std::string&, Words&)>;

namespace {

const jieba::Jieba& Facade() {
  static const jieba::Jieba facade(
      WriteTestFile("dict.txt", "北京 80 ns\n大学 60 n\n北京大学 40 nt\n清华 30 nz\n研究 50 v\n"),
      WriteTestFile("hmm.txt", "-0.5 -3.14e+100 -3.14e+100 -1.0\n" + std::string(4, '\n') +
                               "-0.7 -0.7 -0.7 -0.7\n-0.7 -0.7 -0.7 -0.7\n-0.7 -0.7 -0.7 -0.7\n"
                               "-0.7 -0.7 -0.7 -0.7\n杭:-1.0\n州:-1.0\n生:-1.0\n命:-1.0\n"),
      WriteTestFile("user.txt", "云计算\n"), WriteTestFile("idf.txt", "北京 5.0\n"), WriteTestFile("stop.txt", "的\n"));
  return facade;
}

// Dictionary words, and runs of characters it lacks longer than the HMM's
// stack buffer (64 runes), so that every work array of a cut is grown.
std::string Sentence() {
  std::string text = "我来到北京清华大学，";
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 40; ++k) text += "杭州生命";
    text += "北京大学研究 abc3.14 云计算。";
  }
  return text;
}

struct Mode {
  const char* name;
  Cutter cut;
};

class FailedAllocation : public testing::TestWithParam<Mode> {};

TEST_P(FailedAllocation, TheNextCutOnTheThreadIsRight) {
  const jieba::Jieba& facade = Facade();
  const Cutter& cut = GetParam().cut;
  const std::string sentence = Sentence();
  Words expected;
  cut(facade, sentence, expected);
  ASSERT_GT(expected.size(), 100u);
  bool failed = true;
  unsigned long n = 1;
  for (; failed && n < 10000; ++n) {
    // A new thread: its work arrays start empty, as on a thread's first cut.
    Words first, again;
    std::thread([&] {
      requests = 0;
      fail_at = n;
      failed = false;
      try {
        cut(facade, sentence, first);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      fail_at = 0;
      cut(facade, sentence, again);
    }).join();
    if (!failed) {
      EXPECT_EQ(first, expected);
    }
    ASSERT_EQ(again, expected) << "after failing allocation " << n;
  }
  EXPECT_GT(n, 3u);  // the cut allocates: there were failures to recover from
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, FailedAllocation,
    testing::Values(
        Mode{"accurate", [](const jieba::Jieba& f, const std::string& s, Words& w) { f.Cut(s, w, true); }},
        Mode{"accurate_without_hmm", [](const jieba::Jieba& f, const std::string& s, Words& w) { f.Cut(s, w, false); }},
        Mode{"search", [](const jieba::Jieba& f, const std::string& s, Words& w) { f.CutForSearch(s, w, true); }}),
    [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
