// Resources and limits: the heap in use stays flat over many facades and
// models built, used, failed and destroyed, and texts beyond the 32-bit
// offsets are refused.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bm25/BM25.hpp"
#include "json/JSON.hpp"
#include "tokenizer/jieba/Jieba.hpp"
#include "test_files.hpp"

// Provided by the sanitizer runtimes, whose allocators glibc's statistics do not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

using namespace vela::typing::text;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Heap bytes allocated and not yet freed.
size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

TEST(Resources, HeapStaysFlatOverManyObjects) {
  const std::string dict = WriteTestFile("dict.txt", "北京 80 ns\n大学 60 n\n北京大学 40 nt\n清华 30 nz\n研究 50 v\n");
  const std::string hmm = WriteTestFile("hmm.txt", "-0.5 -3.14e+100 -3.14e+100 -1.0\n" +
                                                   std::string(4, '\n') + "-0.7 -0.7 -0.7 -0.7\n-0.7 -0.7 -0.7 -0.7\n"
                                                   "-0.7 -0.7 -0.7 -0.7\n-0.7 -0.7 -0.7 -0.7\n"
                                                   "研:-1.0\n究:-1.0\n生:-1.0\n命:-1.0\n");
  const std::string user = WriteTestFile("user.txt", "云计算\n杭 n\n");
  const std::string idf = WriteTestFile("idf.txt", "北京 5.0\n\nbad line here\n");
  const std::string stop = WriteTestFile("stop.txt", "的\n");
  const std::string model_path = WriteTestFile("model.json", "");
  std::string long_sentence;
  for (int i = 0; i < 2000; ++i) long_sentence += "北京大学研究生命 abc3.14，";
  const std::vector<std::string> corpus = {"我来到北京清华大学，研究生命。", "杭州云计算", long_sentence, "\xFF", ""};

  const auto round = [&] {
    const jieba::Jieba facade(dict, hmm, user, idf, stop);
    BM25 model(0.75, 1.2);
    std::vector<std::string> words;
    for (const std::string& sentence : corpus) {
      facade.CutForSearch(sentence, words);
      facade.Cut(sentence, words);
      if (words.empty()) continue;
      model.train(words);
      (void)model.encode_document(words);
      (void)model.encode_query(words);
    }
    model.dump(model_path);
    BM25 reloaded(0.75, 1.2);
    reloaded.load(ReadFile(model_path));
    // Failures half-way through loading release what they built.
    EXPECT_THROW(BM25(0.75, 1.2).load("{\"_doc_token_frequency\": {\"a\": 1, \"b\": []}}"), std::runtime_error);
    EXPECT_THROW(jieba::Jieba(dict, dict, user, idf, stop), limonp::FatalError);
    EXPECT_THROW(jieba::Jieba(dict, hmm, user, idf, "/nonexistent/stop.txt"), limonp::FatalError);
  };

  // Warm-up: the per-thread scratch of the cuts reaches its size.
  testing::internal::CaptureStderr();  // the error and fatal lines of the failing loads
  for (int i = 0; i < 3; ++i) round();
  const size_t before = AllocatedBytes();
  for (int i = 0; i < 20; ++i) round();
  const size_t after = AllocatedBytes();
  testing::internal::GetCapturedStderr();
  // A facade holds megabytes and a round allocates far more than this in
  // all; a leak of anything per round shows.
  EXPECT_LE(after, before + 16 * 1024) << "the heap grew by " << (after - before) << " bytes over 20 rounds";
}

TEST(Resources, TextsBeyond32BitOffsetsAreRefused) {
  // The length is refused before a byte is read, so a small buffer stands in.
  const char text[] = "abc";
  jieba::RuneStrArray runes;
  runes.push_back(jieba::RuneStr{1, 0, 1, 0, 1});
  EXPECT_FALSE(jieba::DecodeRunesInString(text, size_t{UINT32_MAX} + 1, runes));
  EXPECT_TRUE(runes.empty());
  jieba::Unicode code_points;
  EXPECT_FALSE(jieba::DecodeRunesInString(text, size_t{1} << 40, code_points));
  EXPECT_TRUE(code_points.empty());
}
