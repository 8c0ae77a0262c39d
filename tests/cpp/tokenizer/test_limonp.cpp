/*
 * Checks three limonp helpers against fixed expectations. Split gets a table of field-splitting
 * cases, LocalVector is traced through its growth and its copies, and the logging macros are
 * checked by capturing what they write to stderr. For FATAL_CHECK, the test also checks the
 * FatalError it throws.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tokenizer/limonp/LocalVector.hpp"
#include "tokenizer/limonp/Logging.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

namespace limonp = vela::typing::text::limonp;

TEST(Split, FieldsAtEverySeparatorByte) {
  struct Case {
    std::string src, seps;
    size_t limit;
    std::vector<std::string> fields;
  };
  const size_t all = std::string::npos;
  // A trailing separator adds no empty last field, but a leading one gives an empty first field.
  // Limit 1 stops after one split and 0 keeps the whole source. An empty separator set leaves the
  // source as one field.
  const std::vector<Case> cases = {
      {"1,2", ",", all, {"1", "2"}},
      {"1,,2", ",", all, {"1", "", "2"}},
      {",1", ",", all, {"", "1"}},
      {"1,", ",", all, {"1"}},
      {"", ",", all, {}},
      {"a b\tc", " \t", all, {"a", "b", "c"}},
      {"1,2,3", ",", 1, {"1", "2,3"}},
      {"1,2,3", ",", 0, {"1,2,3"}},
      {"abc", "", all, {"abc"}},
  };
  for (const Case& c : cases) {
    // The output starts non-empty so each case also proves Split clears it before filling.
    std::vector<std::string> out{"stale"};
    limonp::Split(c.src, out, c.seps, c.limit);
    EXPECT_EQ(out, c.fields) << "source '" << c.src << "'";
  }
}

TEST(LocalVector, GrowsFromInlineToDoublingHeapAndBack) {
  limonp::LocalVector<uint32_t> v;
  // Sixteen pushes fill the inline capacity exactly; the seventeenth moves to a heap buffer twice
  // that size.
  for (uint32_t i = 0; i < 16; ++i) v.push_back(i);
  EXPECT_EQ(v.capacity(), 16u);
  v.push_back(16);
  EXPECT_EQ(v.capacity(), 32u);
  limonp::LocalVector<uint32_t> copy(v);
  EXPECT_EQ(copy.size(), 17u);
  EXPECT_EQ(copy[16], 16u);
  // After clear the capacity is back to the inline 16, and copy[3] below still reads 3, so the
  // copy does not share v's buffer.
  v.clear();
  EXPECT_EQ(v.capacity(), 16u);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(copy[3], 3u);
  const limonp::LocalVector<uint32_t>& same = copy;
  copy = same;  // self-assignment keeps the contents
  EXPECT_EQ(copy.size(), 17u);
}

namespace {
void FailingLoad(const std::string& path) {
  bool opened = false;
  FATAL_CHECK(opened) << "open " << path << " failed.";
}
}  // namespace

TEST(Logging, FatalCheckWritesItsLineThenThrows) {
  testing::internal::CaptureStderr();
  try {
    FailingLoad("/no/such/file");
    FAIL() << "no exception";
  } catch (const limonp::FatalError& e) {
    // what() holds only the failed expression and the streamed text; the timestamp and source
    // position go to stderr alone.
    EXPECT_STREQ(e.what(), "exp: [opened] false. open /no/such/file failed.");
  }
  const std::string line = testing::internal::GetCapturedStderr();
  // regex_match needs the whole capture to be exactly this one line: date, time, this file's path,
  // a line number, FATAL, then the message.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d tests/cpp/tokenizer/test_limonp\.cpp:\d+ FATAL exp: \[opened\] false\. open /no/such/file failed\.\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Logging, ErrorLineGoesOn) {
  testing::internal::CaptureStderr();
  // Streamed pieces are joined with no separator, so 42 follows "failed." directly.
  LOG_AT(Error) << "Decode " << "x" << " failed." << 42;
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find(" ERROR Decode x failed.42\n"), std::string::npos) << line;
  // Two "csrc/" components are present and the result starts at the last one.
  EXPECT_EQ(limonp::SourcePath("/a/csrc/b/csrc/tokenizer/x.hpp"), std::string("csrc/tokenizer/x.hpp"));
}
