// The BM25 model file: exact layout, each failure of load with the state it
// leaves, tokens that survive byte for byte, failed dumps that lose nothing,
// refused non-finite numbers and counts outside 32 bits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bm25/BM25.hpp"

using vela::typing::text::BM25;

namespace {

// A fresh directory under /tmp for one test, removed with its contents when the object goes out of
// scope. The / operator joins a name onto its path.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/bm25-model-file-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // The path is single-quoted for the shell, and rm -rf removes whatever the test left.
  ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Names in the folder, for checking that no temporary file is left.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // ls -A lists names that begin with a dot as well, so a leftover hidden file would show up.
    FILE* ls = ::popen(("ls -A '" + path_ + "'").c_str(), "r");
    char line[4096];
    while (ls != nullptr && std::fgets(line, sizeof line, ls) != nullptr) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    if (ls != nullptr) ::pclose(ls);
    return names;
  }

 private:
  std::string path_;
};

// The whole file as raw bytes, so embedded NUL and control bytes are compared exactly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs `action` and returns the message of the runtime error it throws.
template <typename F>
std::string RuntimeErrorOf(F action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// The state of a model, as a second dump writes it.
std::string Dumped(const BM25& model, const ScratchDir& dir) {
  const std::string path = dir / "state.json";
  model.dump(path);
  return ReadFile(path);
}

// The exact bytes dump writes for BM25(0.75, 1.2) trained on {"a", "b", "a"}. Members come in name
// order with " : " between name and value, floats have six decimals, and there is no final
// newline.
const char kExample[] =
    "{\n"
    "  \"_b\" : 0.750000,\n"
    "  \"_doc_count\" : 1,\n"
    "  \"_doc_length_average\" : 3.000000,\n"
    "  \"_doc_token_frequency\" : {\n"
    "    \"a\" : 2,\n"
    "    \"b\" : 1\n"
    "  },\n"
    "  \"_k1\" : 1.200000\n"
    "}";

// A model file built from its parts.
std::string ModelText(const std::string& b, const std::string& count, const std::string& average,
                      const std::string& tokens, const std::string& k1) {
  // An empty argument leaves its member out, which is how missing members are tested. The ", " and
  // ": " spacing differs from dump's, so load must accept either layout.
  std::string text = "{";
  auto member = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (text.size() > 1) text += ",";
    text += std::string("\"") + name + "\": " + value;
  };
  member("_b", b);
  member("_doc_count", count);
  member("_doc_length_average", average);
  member("_doc_token_frequency", tokens);
  member("_k1", k1);
  return text + "}";
}

// The model every failure row starts from.
BM25 Prepared() {
  // b 0.5, k1 1.5, two documents of lengths 2 and 1, giving a count of 2, an average of 1.5, and
  // counts x: 2 and y: 1. The failure tests check which of these values survive a failed load.
  BM25 model(0.5, 1.5);
  model.train(BM25::StringTokens{"x", "y"});
  model.train(BM25::StringTokens{"x"});
  return model;
}

}  // namespace

TEST(BM25ModelFile, DumpWritesTheDocumentedLayout) {
  ScratchDir dir;
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "b", "a"});
  model.dump(dir / "m.json");
  EXPECT_EQ(ReadFile(dir / "m.json"), kExample);
  // Only the target remains in the directory, so no temporary file is left next to it.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"m.json"});
}

TEST(BM25ModelFile, UntrainedModelLayout) {
  ScratchDir dir;
  BM25 model(0.75, 1.2);
  model.dump(dir / "m.json");
  // An untrained model writes a count of 0, an average of 0.000000 and an empty token object laid
  // out as an empty line between its braces.
  EXPECT_EQ(ReadFile(dir / "m.json"),
            "{\n  \"_b\" : 0.750000,\n  \"_doc_count\" : 0,\n  \"_doc_length_average\" : 0.000000,\n"
            "  \"_doc_token_frequency\" : {\n\n  },\n  \"_k1\" : 1.200000\n}");
}

TEST(BM25ModelFile, IntegerTokensInByteOrderAndFoundAfterLoad) {
  ScratchDir dir;
  BM25 model(0.75, 1.2);
  model.train(BM25::IntTokens{5});
  model.train(BM25::IntTokens{10});
  const std::string text = Dumped(model, dir);
  // Integer tokens are stored under their decimal text, so "10" precedes "5" because '1' sorts
  // before '5'.
  EXPECT_LT(text.find("\"10\" : 1"), text.find("\"5\" : 1"));
  BM25 loaded(0.1, 0.1);
  loaded.load(text);
  EXPECT_EQ(loaded.doc_token_frequency().at("5"), 1);
  // After loading, integer 5 finds the entry "5", and 7 is unseen in both models.
  EXPECT_EQ(loaded.encode_query(BM25::IntTokens{5, 7}), model.encode_query(BM25::IntTokens{5, 7}));
}

TEST(BM25ModelFile, LoadRestoresCountsExactlyAndFloatsToSixDecimals) {
  BM25 model(0.123456789, 1.987654321);
  model.train(BM25::StringTokens{"a", "b", "c"});
  model.train(BM25::StringTokens{"a", "b", "c"});
  model.train(BM25::StringTokens{"a", "b", "c", "d"});  // average 10/3
  ScratchDir dir;
  BM25 loaded(0.75, 1.2);
  loaded.load(Dumped(model, dir));
  EXPECT_EQ(loaded.doc_count(), 3);
  EXPECT_EQ(loaded.doc_token_frequency(), model.doc_token_frequency());
  // Floats pass through six-decimal text: 10/3 becomes 3.333333, 0.123456789 becomes 0.123457 and
  // 1.987654321 becomes 1.987654.
  EXPECT_EQ(loaded.doc_length_average(), 3.333333);
  EXPECT_EQ(loaded.b(), 0.123457);
  EXPECT_EQ(loaded.k1(), 1.987654);
  // The length sum is not in the file; it is rebuilt from the counts a: 3, b: 3, c: 3 and d: 1.
  EXPECT_EQ(loaded.doc_length_sum(), 10);  // the sum of the counts
  EXPECT_EQ(Dumped(loaded, dir), Dumped(model, dir));
}

TEST(BM25ModelFile, TrainingAfterALoadContinuesTheCorpus) {
  ScratchDir dir;
  BM25 whole(0.75, 1.2);
  whole.train(BM25::StringTokens{"a", "b", "a"});
  whole.train(BM25::StringTokens{"c", "a", "d", "e", "f"});
  BM25 loaded(0.75, 1.2);
  loaded.load(Dumped(whole, dir));
  for (BM25* model : {&whole, &loaded}) model->train(BM25::StringTokens{"b", "g"});
  // The loaded model rebuilds its sum as 8 from the counts, and training {b, g} makes it 10 over 3
  // documents. This equals the original's average exactly, because the average is recomputed from
  // the sum rather than carried from the rounded file value.
  EXPECT_EQ(loaded.doc_length_average(), 10.0 / 3.0);
  EXPECT_EQ(Dumped(loaded, dir), Dumped(whole, dir));
  // Into a trained object, the total follows the merged counts.
  BM25 trained = Prepared();  // x: 2, y: 1
  trained.load(ModelText("0.75", "1", "2.0", "{\"x\": 1, \"z\": 1}", "1.2"));
  // The merged counts are x: 1 (from the file), y: 1 and z: 1, so the sum is 3.
  EXPECT_EQ(trained.doc_length_sum(), 3);
}

TEST(BM25ModelFile, TinyParameterIsWrittenAsZero) {
  ScratchDir dir;
  BM25 model(0.0000001, 1.2);
  const std::string text = Dumped(model, dir);
  // 1e-7 prints as zero at six decimals and therefore loads as exactly 0.
  EXPECT_NE(text.find("\"_b\" : 0.000000,"), std::string::npos);
  BM25 loaded(0.75, 1.2);
  loaded.load(text);
  EXPECT_EQ(loaded.b(), 0.0);
}

TEST(BM25ModelFile, EveryTokenSurvivesByteForByte) {
  // These tokens include quotes, backslashes, NUL bytes, control bytes, high bytes, escape-like
  // text, an empty string and a space.
  const std::vector<std::string> tokens = {
      "\"", "\\", "a\"b", "\\\"", "\\u00e9", std::string("\0", 1), std::string("x\0\"y", 4), "\b\t\n\f\r",
      "\x01\x1F\x7F", "\xE4\xB8\xAD\xE6\x96\x87", "\xC3\xA9", "\xFF\xFE", "/", "\\\\n", "{\"k\": 1}", "", " "};
  BM25 model(0.75, 1.2);
  model.train(tokens);
  model.train(BM25::IntTokens{-7, 0, 42});
  ScratchDir dir;
  const std::string text = Dumped(model, dir);
  // The names are escaped as strings are.
  EXPECT_NE(text.find("    \"a\\\"b\" : 1"), std::string::npos);
  // A literal backslash-u sequence in a token has its backslash doubled, so load keeps it as text
  // instead of decoding it.
  EXPECT_NE(text.find("    \"\\\\u00e9\" : 1"), std::string::npos);
  EXPECT_NE(text.find("    \"\\b\\t\\n\\f\\r\" : 1"), std::string::npos);
  EXPECT_NE(text.find("    \"\\u0001\\u001f\x7F\" : 1"), std::string::npos);
  BM25 loaded(0.75, 1.2);
  loaded.load(text);
  EXPECT_EQ(loaded.doc_token_frequency(), model.doc_token_frequency());
  EXPECT_EQ(Dumped(loaded, dir), text);
  // Files written before control bytes were escaped hold them raw: they
  // load the same tokens.
  std::string raw = text;
  for (size_t at = raw.find("\\u00"); at != std::string::npos; at = raw.find("\\u00", at)) {
    size_t backslashes = 0;  // before this one: an odd count escapes it
    while (backslashes < at && raw[at - 1 - backslashes] == '\\') ++backslashes;
    // An odd number of preceding backslashes means this backslash is itself escaped text, as in
    // the doubled case checked above, so the search skips one byte.
    if (backslashes % 2 == 1) {
      at += 1;
      continue;
    }
    raw.replace(at, 6, 1, static_cast<char>(std::stoi(raw.substr(at + 4, 2), nullptr, 16)));
  }
  // Confirms that every escape was replaced.
  ASSERT_EQ(raw.find("\\u0001"), std::string::npos);
  BM25 old_file(0.75, 1.2);
  old_file.load(raw);
  EXPECT_EQ(old_file.doc_token_frequency(), model.doc_token_frequency());
}

TEST(BM25ModelFile, RandomModelsRoundTrip) {
  static const char kBytes[] = "ab\"\\/\b\f\n\r\tu0e9\x01\x1F\x7F\xC3\xA9\xE4\xB8\xAD{}:, ";
  std::mt19937_64 rng(11);
  ScratchDir dir;
  for (int round = 0; round < 100; ++round) {
    // b falls in [0, 2000/997) and k1 in [0, 3000/991), so most values need rounding when written
    // with six decimals.
    BM25 model(static_cast<double>(rng() % 2000) / 997.0, static_cast<double>(rng() % 3000) / 991.0);
    const int documents = 1 + static_cast<int>(rng() % 5);
    for (int d = 0; d < documents; ++d) {
      if (rng() % 3 == 0) {
        BM25::IntTokens ids(1 + rng() % 6);
        for (auto& id : ids) id = static_cast<int64_t>(rng() % 1000) - 500;
        // Sometimes adds the most negative int64, whose decimal text is the longest.
        if (rng() % 4 == 0) ids.push_back(std::numeric_limits<int64_t>::min());
        model.train(ids);
      } else {
        BM25::StringTokens words(1 + rng() % 8);
        for (auto& word : words) {
          const size_t length = rng() % 6;
          // sizeof(kBytes) - 1 leaves out the literal's terminating NUL; NUL is added on its own
          // below.
          for (size_t i = 0; i < length; ++i) word.push_back(kBytes[rng() % (sizeof(kBytes) - 1)]);
          if (rng() % 20 == 0) word.push_back('\0');
        }
        model.train(words);
      }
    }
    const std::string text = Dumped(model, dir);
    BM25 loaded(0.75, 1.2);
    loaded.load(text);
    ASSERT_EQ(loaded.doc_token_frequency(), model.doc_token_frequency());
    ASSERT_EQ(loaded.doc_count(), model.doc_count());
    // The floats are expected exactly as std::to_string's six decimals read back.
    ASSERT_EQ(loaded.doc_length_average(), std::stod(std::to_string(model.doc_length_average())));
    ASSERT_EQ(loaded.b(), std::stod(std::to_string(model.b())));
    ASSERT_EQ(loaded.k1(), std::stod(std::to_string(model.k1())));
    ASSERT_EQ(Dumped(loaded, dir), text);
  }
}

// ---------------------------------------------------------------------------
// load: each failure with the state it leaves.

TEST(BM25ModelFile, EmptyTextChangesNothing) {
  ScratchDir dir;
  BM25 model = Prepared();
  const std::string before = Dumped(model, dir);
  // Empty text throws before anything is touched, so the model's dump is unchanged.
  EXPECT_EQ(RuntimeErrorOf([&] { model.load(""); }), "json data should not be empty");
  EXPECT_EQ(Dumped(model, dir), before);
}

TEST(BM25ModelFile, TokenValueOfTheWrongKind) {
  // The bad values are non-integers, strings, booleans, null, arrays, values outside signed 32
  // bits, negatives, and text that is not a complete JSON integer, including the exponent form 3e0
  // and the leading zero in 01.
  for (const std::string bad : {"1.5", "\"3\"", "true", "null", "[]", "2147483648", "-1", "-2147483649",
                                "9223372036854775807", "- ", "3e0", "01"}) {
    SCOPED_TRACE(bad);
    BM25 model = Prepared();
    // stderr is captured and discarded so that anything written during the failure stays out of
    // the test output.
    testing::internal::CaptureStderr();
    const std::string error = RuntimeErrorOf([&] {
      model.load(ModelText("0.9", "7", "2.0", "{\"a\": 4, \"b\": " + bad + ", \"c\": 5}", "2.0"));
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "load doc_token_frequency failed");
    // The tokens before the bad one are merged, the bad token is left at 0, and later tokens are
    // not reached. The members that load after the tokens keep their earlier values.
    EXPECT_EQ(model.doc_token_frequency().at("a"), 4);
    EXPECT_EQ(model.doc_token_frequency().at("b"), 0);
    EXPECT_EQ(model.doc_token_frequency().count("c"), 0u);
    EXPECT_EQ(model.doc_token_frequency().at("x"), 2);
    EXPECT_EQ(model.doc_count(), 2);
    EXPECT_EQ(model.doc_length_average(), 1.5);
    EXPECT_EQ(model.b(), 0.5);
    EXPECT_EQ(model.k1(), 1.5);
  }
}

TEST(BM25ModelFile, CountsAtTheEdgesOf32BitsLoad) {
  BM25 model = Prepared();
  // 0 and 2147483647 load both as token counts and as the document count.
  model.load(ModelText("0.9", "2147483647", "2.0", "{\"lo\": 0, \"hi\": 2147483647}", "2.0"));
  EXPECT_EQ(model.doc_count(), 2147483647);
  EXPECT_EQ(model.doc_token_frequency().at("lo"), 0);
  EXPECT_EQ(model.doc_token_frequency().at("hi"), 2147483647);
}

TEST(BM25ModelFile, DocCountMissingOrOfTheWrongKind) {
  for (const std::string bad : {"", "2.0", "\"3\"", "true", "null", "2147483648", "-1", "-2147483649"}) {
    SCOPED_TRACE(bad);
    BM25 model = Prepared();
    testing::internal::CaptureStderr();
    const std::string error =
        RuntimeErrorOf([&] { model.load(ModelText("0.9", bad, "2.0", "{\"a\": 4, \"x\": 9}", "2.0")); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "load doc_count failed");
    // The tokens load first, so a and the overwritten x: 9 are already in place while y keeps its
    // 1. The failing count is reset to 0 and later members are untouched.
    EXPECT_EQ(model.doc_token_frequency().at("a"), 4);
    EXPECT_EQ(model.doc_token_frequency().at("x"), 9);
    EXPECT_EQ(model.doc_token_frequency().at("y"), 1);
    EXPECT_EQ(model.doc_count(), 0);
    EXPECT_EQ(model.doc_length_average(), 1.5);
    EXPECT_EQ(model.b(), 0.5);
    EXPECT_EQ(model.k1(), 1.5);
  }
}

TEST(BM25ModelFile, AverageMissingOrOfTheWrongKind) {
  // An integer literal such as 3 is refused for a float member, unlike the exponent forms that
  // load in NumbersAreReadStrictly.
  for (const std::string bad : {"", "3", "\"3.0\"", "null"}) {
    SCOPED_TRACE(bad);
    BM25 model = Prepared();
    EXPECT_EQ(RuntimeErrorOf([&] { model.load(ModelText("0.9", "7", bad, "{\"a\": 4}", "2.0")); }),
              "load doc_length_average failed");
    EXPECT_EQ(model.doc_token_frequency().at("a"), 4);
    EXPECT_EQ(model.doc_count(), 7);
    // The count loaded before the average, and the failed average is reset to 0.
    EXPECT_EQ(model.doc_length_average(), 0.0);
    EXPECT_EQ(model.b(), 0.5);
    EXPECT_EQ(model.k1(), 1.5);
  }
}

TEST(BM25ModelFile, BMissingOrOfTheWrongKind) {
  for (const std::string bad : {"", "1", "true"}) {
    SCOPED_TRACE(bad);
    BM25 model = Prepared();
    EXPECT_EQ(RuntimeErrorOf([&] { model.load(ModelText(bad, "7", "2.5", "{\"a\": 4}", "2.0")); }),
              "load b failed");
    EXPECT_EQ(model.doc_count(), 7);
    EXPECT_EQ(model.doc_length_average(), 2.5);
    // The members before b load, b is reset to 0, and k1 keeps 1.5.
    EXPECT_EQ(model.b(), 0.0);
    EXPECT_EQ(model.k1(), 1.5);
  }
}

TEST(BM25ModelFile, K1MissingOrOfTheWrongKind) {
  for (const std::string bad : {"", "2", "\"2.0\""}) {
    SCOPED_TRACE(bad);
    BM25 model = Prepared();
    // 1e0 is accepted as the float 1.0 for b; the failed k1 becomes 0.
    EXPECT_EQ(RuntimeErrorOf([&] { model.load(ModelText("1e0", "7", "2.5", "{\"a\": 4}", bad)); }),
              "load k1 failed");
    EXPECT_EQ(model.doc_count(), 7);
    EXPECT_EQ(model.doc_length_average(), 2.5);
    EXPECT_EQ(model.b(), 1.0);
    EXPECT_EQ(model.k1(), 0.0);
  }
}

TEST(BM25ModelFile, RootThatIsNotAnObject) {
  ScratchDir dir;
  for (const std::string text : {"[]", "42 ", "\"text\"", "nonsense"}) {
    SCOPED_TRACE(text);
    BM25 model = Prepared();
    testing::internal::CaptureStderr();
    const std::string error = RuntimeErrorOf([&] { model.load(text); });
    testing::internal::GetCapturedStderr();
    // A root that is not an object leaves the tokens untouched and is reported as a doc_count
    // failure, which then zeroes the count.
    EXPECT_EQ(error, "load doc_count failed");
    EXPECT_EQ(model.doc_count(), 0);
    EXPECT_EQ(model.doc_token_frequency().size(), 2u);
    EXPECT_EQ(model.doc_length_average(), 1.5);
    EXPECT_EQ(model.b(), 0.5);
  }
}

TEST(BM25ModelFile, MissingTokensKeepTheEarlierEntriesAndTrailingTextIsIgnored) {
  BM25 model = Prepared();
  // A missing token member is no error and keeps the existing entries. Text after the closing
  // brace is not read.
  model.load(ModelText("0.25", "4", "2.0", "", "1.0") + " trailing words {");
  EXPECT_EQ(model.doc_token_frequency().at("x"), 2);
  EXPECT_EQ(model.doc_count(), 4);
  EXPECT_EQ(model.b(), 0.25);
  model.load(ModelText("0.25", "4", "2.0", "{\"x\": 1, \"z\": 3}", "1.0"));
  EXPECT_EQ(model.doc_token_frequency().at("x"), 1);  // the file wins
  EXPECT_EQ(model.doc_token_frequency().at("y"), 1);  // merged, not replaced
  EXPECT_EQ(model.doc_token_frequency().at("z"), 3);
}

// Numbers that are not complete JSON numbers, or not finite, fail with the
// member's error (never a conversion error); JSON numbers in any form load.
TEST(BM25ModelFile, NumbersAreReadStrictly) {
  struct Row {
    std::string b, count, average, tokens, k1, error;
  };
  const std::vector<Row> rows = {
      {"0.9", "- ", "2.0", "{}", "2.0", "load doc_count failed"},
      {"0.9", "9223372036854775808", "2.0", "{}", "2.0", "load doc_count failed"},
      {"0.9", "2-7", "2.0", "{}", "2.0", "load doc_count failed"},
      {"0.9", "1", "1e999", "{}", "2.0", "load doc_length_average failed"},
      {"0.9", "1", "-1.0e999", "{}", "2.0", "load doc_length_average failed"},
      {"0.9", "1", "1.5.1", "{}", "2.0", "load doc_length_average failed"},
      {"1e400", "1", "2.0", "{}", "2.0", "load b failed"},
      {"0.9", "1", "2.0", "{}", "-.5", "load k1 failed"},
      {"0.9", "1", "2.0", "{\"a\": 1-2}", "2.0", "load doc_token_frequency failed"},
      {"0.9", "1", "2.0", "{\"\\uD800\": 1}", "2.0", "load doc_token_frequency failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error + ": " + ModelText(row.b, row.count, row.average, row.tokens, row.k1));
    BM25 model = Prepared();
    testing::internal::CaptureStderr();
    const std::string error =
        RuntimeErrorOf([&] { model.load(ModelText(row.b, row.count, row.average, row.tokens, row.k1)); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, row.error);
  }
  BM25 model(0.75, 1.2);
  // The exponent forms load: 75e-2 gives 0.75, 1.2E+0 gives 1.2, and 0e999 gives a finite 0.
  model.load(ModelText("75e-2", "2", "0e999", "{\"a\": 1}", "1.2E+0"));
  EXPECT_EQ(model.b(), 0.75);
  EXPECT_EQ(model.doc_length_average(), 0.0);
  EXPECT_EQ(model.k1(), 1.2);
}

// Escapes that standard JSON writers use: every \uXXXX is decoded, so a
// file rewritten by such a writer loads the same tokens.
TEST(BM25ModelFile, UnicodeEscapesInTokensAreDecoded) {
  BM25 model(0.75, 1.2);
  // A surrogate pair of escapes becomes one four-byte UTF-8 sequence, and \/ becomes a plain
  // slash. An escaped backslash before u0041 keeps the six characters as text.
  model.load(ModelText("0.75", "1", "4.0",
                       "{\"\\u5317\\u4eac\": 1, \"\\ud83d\\ude00\": 1, \"\\u0001\\/\": 1, \"\\\\u0041\": 1}",
                       "1.2"));
  const auto tokens = model.doc_token_frequency();
  for (const std::string token : {"\xE5\x8C\x97\xE4\xBA\xAC", "\xF0\x9F\x98\x80", "\x01/", "\\u0041"}) {
    EXPECT_EQ(tokens.count(token), 1u) << token;
  }
  EXPECT_EQ(tokens.size(), 4u);
}

// ---------------------------------------------------------------------------
// The 32-bit bound after a load.

TEST(BM25ModelFile, TrainingPastALoadedMaximumCountOverflowsCleanly) {
  ScratchDir dir;
  BM25 model(0.75, 1.2);
  model.load(ModelText("0.75", "3", "2.0", "{\"big\": 2147483647, \"small\": 1}", "1.2"));
  const std::string before = Dumped(model, dir);
  // The whole document is refused: small is not increased either, and the dump stays byte for byte
  // the same.
  EXPECT_EQ(RuntimeErrorOf([&] { model.train(BM25::StringTokens{"small", "big"}); }),
            "token count overflow: the count of 'big' would pass 2147483647");
  EXPECT_EQ(Dumped(model, dir), before);
  // A document that stays within the bound still trains afterwards.
  model.train(BM25::StringTokens{"small", "other"});
  EXPECT_EQ(model.doc_token_frequency().at("small"), 2);
  EXPECT_EQ(model.doc_token_frequency().at("big"), 2147483647);

  // A long token is quoted in part.
  const std::string long_token(1000, 'x');
  // Loading merges, so the long token joins the earlier entries at the maximum count.
  model.load(ModelText("0.75", "3", "2.0", "{\"" + long_token + "\": 2147483647}", "1.2"));
  EXPECT_EQ(RuntimeErrorOf([&] { model.train(BM25::StringTokens{long_token}); }),
            "token count overflow: the count of '" + std::string(256, 'x') +
                "[... cut: 1000 bytes in all]' would pass 2147483647");
}

TEST(BM25ModelFile, TrainingPastALoadedMaximumDocumentCountOverflowsCleanly) {
  BM25 model(0.75, 1.2);
  model.load(ModelText("0.75", "2147483647", "2.0", "{}", "1.2"));
  // One more document would pass the 32-bit maximum, so training throws and neither the count nor
  // the tokens change.
  EXPECT_THROW(model.train(BM25::StringTokens{"a"}), std::runtime_error);
  EXPECT_EQ(model.doc_count(), 2147483647);
  EXPECT_EQ(model.doc_token_frequency().count("a"), 0u);
}

// ---------------------------------------------------------------------------
// dump failures.

TEST(BM25ModelFile, UnopenablePaths) {
  // The message names the path and the system's reason; a path with a NUL
  // byte (which the system would read as a shorter one) is refused apart.
  ScratchDir dir;
  BM25 model = Prepared();
  // The message is this prefix, the path, ": " and the system's text for the error.
  const std::string prefix = "Failed to dump: Unable to open file ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "missing/m.json", ": No such file or directory"},
      {"", ": No such file or directory"},
      {dir.path(), ": Is a directory"},
      {dir / "m.json/", ": No such file or directory"},
      {std::string(5000, 'p'), ""},  // quoted up to 256 bytes
  };
  for (const auto& [path, reason] : cases) {
    const std::string error = RuntimeErrorOf([&] { model.dump(path); });
    if (path.size() > 256) {
      EXPECT_NE(error.find(std::string(256, 'p') + "[... cut: 5000 bytes in all]: "), std::string::npos) << error;
      EXPECT_LT(error.size(), 400u);
    } else {
      EXPECT_EQ(error, prefix + path + reason);
    }
  }
  // The embedded NUL throws invalid_argument, not a runtime_error, and creates nothing.
  EXPECT_THROW(model.dump(dir / std::string("m.json\0junk", 11)), std::invalid_argument);
  // No failed dump leaves a file or temporary file behind.
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(BM25ModelFile, NonFiniteParametersAreRefusedAtConstruction) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [b, k1] : {std::pair{nan, 1.2}, std::pair{0.75, -inf}, std::pair{inf, nan}}) {
    // A NaN or infinite b or k1 throws at construction.
    EXPECT_THROW(BM25(b, k1), std::invalid_argument);
  }
  EXPECT_NO_THROW(BM25(-1.0, 0.0));  // the range is not checked
}

TEST(BM25ModelFile, ReplacesAnEarlierFileKeepingItsPermissions) {
  ScratchDir dir;
  // The earlier content is longer than the new one, so any tail left over from it would show up in
  // the comparison.
  WriteFile(dir / "m.json", "an earlier, longer model file than the new one will be............");
  ASSERT_EQ(::chmod((dir / "m.json").c_str(), 0640), 0);
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "b", "a"});
  model.dump(dir / "m.json");
  EXPECT_EQ(ReadFile(dir / "m.json"), kExample);
  struct stat st;
  ASSERT_EQ(::stat((dir / "m.json").c_str(), &st), 0);
  // The permission bits of the replaced file are kept.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"m.json"});
}

TEST(BM25ModelFile, WritesThroughASymbolicLink) {
  ScratchDir dir;
  WriteFile(dir / "real.json", "earlier");
  ASSERT_EQ(::symlink("real.json", (dir / "link.json").c_str()), 0);
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "b", "a"});
  model.dump(dir / "link.json");
  struct stat st;
  // lstat shows that the link itself is still a link after the dump; only the file it points to
  // changed.
  ASSERT_EQ(::lstat((dir / "link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "real.json"), kExample);
}

TEST(BM25ModelFile, TargetsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  // A FIFO without a reader would block the dump for ever; a device is no
  // model file either.
  ScratchDir dir;
  BM25 model = Prepared();
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    // /dev/null may be absent in a sandbox, and then it is skipped.
    if (!Exists(path)) continue;
    EXPECT_EQ(RuntimeErrorOf([&] { model.dump(path); }),
              "Failed to dump: Unable to open file " + path + ": Not a regular file");
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The FIFO is neither replaced nor joined by any other entry.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"fifo"});
}

TEST(BM25ModelFile, AFailedWriteKeepsTheEarlierFile) {
  // A file-size limit makes the write fail part-way (EFBIG), in a child
  // process so that the limit stays there.
  ScratchDir dir;
  const std::string earlier = "earlier model file";
  WriteFile(dir / "m.json", earlier);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child process runs the dump with a 4096-byte file-size limit. With SIGXFSZ ignored, a
  // write past the limit fails with an error instead of killing the process.
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    BM25 model(0.75, 1.2);
    BM25::IntTokens ids(5000);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
    model.train(ids);
    // 5000 integer tokens make the file far longer than 4096 bytes. The error text goes back
    // through the pipe, and _exit ends the child without running destructors, so the child's copy
    // of the ScratchDir does not delete the directory.
    const std::string error = RuntimeErrorOf([&] { model.dump(dir / "m.json"); });
    (void)!::write(pipe_fds[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string error;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The message has no "Unable to open file" part: the open succeeded and the write failed.
  EXPECT_EQ(error, "Failed to dump: " + (dir / "m.json") + ": File too large");
  // The earlier file is intact and alone in the directory.
  EXPECT_EQ(ReadFile(dir / "m.json"), earlier);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"m.json"});
}
