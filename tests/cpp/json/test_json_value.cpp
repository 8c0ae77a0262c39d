// The JSON value: kinds, value semantics, indexing, typed reads,
// escaping and the serialiser's exact layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "json/JSON.hpp"

using vela::typing::text::json::Array;
using vela::typing::text::json::JSON;
using vela::typing::text::json::json_escape;
using vela::typing::text::json::json_unescape;
using vela::typing::text::json::Object;
using Kind = JSON::Kind;

namespace {

// Same helper as in the parser tests: the stream operator's text, which for a root value equals
// dump(1, "  ").
std::string Streamed(const JSON& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace

// The numeric values of the kinds are pinned, so any code storing or comparing them as integers
// keeps its meaning.
TEST(JSONValue, KindsFromConstructionAndTheirEnumValues) {
  EXPECT_EQ(static_cast<int32_t>(Kind::Null), 0);
  EXPECT_EQ(static_cast<int32_t>(Kind::Object), 1);
  EXPECT_EQ(static_cast<int32_t>(Kind::Array), 2);
  EXPECT_EQ(static_cast<int32_t>(Kind::String), 3);
  EXPECT_EQ(static_cast<int32_t>(Kind::Float), 4);
  EXPECT_EQ(static_cast<int32_t>(Kind::Integer), 5);
  EXPECT_EQ(static_cast<int32_t>(Kind::Bool), 6);
  static_assert(sizeof(JSON) == 16, "a kind and one 8-byte payload slot");

  EXPECT_EQ(JSON().GetKind(), Kind::Null);
  EXPECT_EQ(JSON(true).GetKind(), Kind::Bool);
  EXPECT_EQ(JSON(int32_t{7}).GetKind(), Kind::Integer);
  EXPECT_EQ(JSON(int64_t{7}).GetKind(), Kind::Integer);
  EXPECT_EQ(JSON(short{7}).GetKind(), Kind::Integer);
  EXPECT_EQ(JSON(2.5).GetKind(), Kind::Float);
  EXPECT_EQ(JSON(std::string("x")).GetKind(), Kind::String);
  // Without a constructor for character pointers, the literal would take the standard
  // pointer-to-bool conversion over the user-defined one to std::string and become a Bool.
  EXPECT_EQ(JSON("x").GetKind(), Kind::String);  // not Bool
  EXPECT_EQ(Array().GetKind(), Kind::Array);
  EXPECT_EQ(Object().GetKind(), Kind::Object);
  EXPECT_TRUE(Array().Elements().empty());
  EXPECT_TRUE(Object().Members().empty());
}

// Assigning a scalar replaces whatever the value held, even an object with members.
TEST(JSONValue, ScalarAssignmentChangesKind) {
  JSON value = Object();
  value["a"] = 1;
  value = 2.5;
  EXPECT_EQ(value.GetKind(), Kind::Float);
  value = int64_t{-3};
  EXPECT_EQ(value.GetKind(), Kind::Integer);
  value = std::string("text");
  EXPECT_EQ(value.GetKind(), Kind::String);
  value = "other";
  bool ok = false;
  EXPECT_EQ(value.AsString(ok), "other");
  EXPECT_TRUE(ok);
  value = false;
  EXPECT_EQ(value.GetKind(), Kind::Bool);
  // A scalar's dump ignores both depth and tab.
  EXPECT_EQ(value.dump(1, "  "), "false");
}

// Typed reads never convert between kinds: a wrong kind gives zero and sets ok to false.
TEST(JSONValue, TypedReadsAreStrict) {
  bool ok = true;
  EXPECT_EQ(JSON(int64_t{5}).AsInteger(ok), 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(JSON(5.0).AsInteger(ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(JSON(5.0).AsFloat(ok), 5.0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(JSON(int64_t{5}).AsFloat(ok), 0.0);
  EXPECT_FALSE(ok);
  // ok is set back to true before each failing read, so each EXPECT_FALSE proves that this read
  // cleared it.
  ok = true;
  EXPECT_EQ(JSON().AsInteger(ok), 0);
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(JSON().AsFloat(ok), 0.0);
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(JSON(true).AsInteger(ok), 0);
  EXPECT_FALSE(ok);
  // AsEscapedString escapes only String values and gives an empty text for any other kind;
  // Members() of a non-object is empty.
  EXPECT_EQ(JSON("a\"b").AsEscapedString(), "a\\\"b");
  EXPECT_EQ(JSON(int64_t{1}).AsEscapedString(), "");
  EXPECT_TRUE(JSON(int64_t{1}).Members().empty());
}

// Indexing by name turns a non-object into an object, dropping the integer, and inserts a Null
// member under the name.
TEST(JSONValue, IndexingByNameConvertsAndInserts) {
  JSON value(int64_t{3});
  JSON& member = value["k"];
  EXPECT_EQ(member.GetKind(), Kind::Null);
  EXPECT_EQ(value.GetKind(), Kind::Object);
  ASSERT_EQ(value.Members().size(), 1u);
  EXPECT_EQ(value.Members().begin()->first, "k");
  EXPECT_EQ(Streamed(value), "{\n  \"k\" : null\n}");
}

// Indexing by position pads with Null up to the index, so [3] on an empty array leaves four
// elements; an index already in range adds nothing.
TEST(JSONValue, IndexingByPositionConvertsAndGrows) {
  JSON value = Array();
  value[3] = int64_t{1};
  EXPECT_EQ(value.Elements().size(), 4u);
  EXPECT_EQ(Streamed(value), "[null, null, null, 1]");
  value[1] = "x";
  EXPECT_EQ(value.Elements().size(), 4u);
  JSON scalar("s");
  // Even a bare positional access on a scalar turns it into an array holding one Null.
  scalar[0];
  EXPECT_EQ(Streamed(scalar), "[null]");
}

// A copy owns its own nested containers: changes to the copy's list and sub-object leave the
// source unchanged.
TEST(JSONValue, CopiesAreDeep) {
  JSON source = Object();
  source["list"][0] = int64_t{1};
  source["sub"]["e"] = "text";
  JSON copy(source);
  copy["list"][0] = int64_t{2};
  copy["sub"]["e"] = 1.5;
  copy["new"] = true;
  EXPECT_EQ(Streamed(source), "{\n  \"list\" : [1],\n  \"sub\" : {\n    \"e\" : \"text\"\n  }\n}");
  JSON assigned;
  assigned = source;
  // The change to source after assignment must not show in assigned.
  source["sub"]["e"] = JSON();
  EXPECT_EQ(Streamed(assigned), "{\n  \"list\" : [1],\n  \"sub\" : {\n    \"e\" : \"text\"\n  }\n}");
}

// Both move construction and move assignment leave the source as Null rather than as an empty
// container.
TEST(JSONValue, MovesLeaveTheSourceNull) {
  JSON source = Object();
  source["a"] = int64_t{1};
  JSON moved(std::move(source));
  EXPECT_EQ(source.GetKind(), Kind::Null);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.Members().size(), 1u);
  JSON target("old");
  target = std::move(moved);
  EXPECT_EQ(moved.GetKind(), Kind::Null);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Streamed(target), "{\n  \"a\" : 1\n}");
}

TEST(JSONValue, AssignmentFromItselfOrFromInsideKeepsTheValue) {
  JSON value = Object();
  value["a"]["b"] = int64_t{1};
  JSON& alias = value;
  value = alias;
  EXPECT_EQ(Streamed(value), "{\n  \"a\" : {\n    \"b\" : 1\n  }\n}");
  value = std::move(alias);
  EXPECT_EQ(Streamed(value), "{\n  \"a\" : {\n    \"b\" : 1\n  }\n}");

  JSON copied = value;
  // The member being copied lives inside the tree being replaced, so the result must be taken
  // before the old tree is released.
  copied = copied["a"];  // the source lies inside the tree being replaced
  EXPECT_EQ(Streamed(copied), "{\n  \"b\" : 1\n}");
  // Moving a grandchild into its own root leaves the root equal to that scalar.
  value = std::move(value["a"]["b"]);
  EXPECT_EQ(Streamed(value), "1");

  JSON text("abc");
  bool ok = false;
  // The name refers to the value's own string, which stops existing when indexing turns the value
  // into an object.
  text[text.AsString(ok)] = int64_t{2};  // the name was the value's own string
  EXPECT_EQ(Streamed(text), "{\n  \"abc\" : 2\n}");
}

// Floats are always written in fixed notation with six decimals, whatever their size, while
// integers carry no decimals.
TEST(JSONValue, ScalarLayout) {
  EXPECT_EQ(JSON().dump(1, "  "), "null");
  EXPECT_EQ(JSON(true).dump(1, "  "), "true");
  EXPECT_EQ(JSON(0.75).dump(1, "  "), "0.750000");
  EXPECT_EQ(JSON(3.0).dump(1, "  "), "3.000000");
  EXPECT_EQ(JSON(2.0).dump(1, "  "), "2.000000");
  EXPECT_EQ(JSON(int64_t{2}).dump(1, "  "), "2");
  EXPECT_EQ(JSON(1e-7).dump(1, "  "), "0.000000");
  EXPECT_EQ(JSON(1e20).dump(1, "  "), "100000000000000000000.000000");
  // The sign of negative zero survives into the text.
  EXPECT_EQ(JSON(-0.0).dump(1, "  "), "-0.000000");
  EXPECT_EQ(JSON(std::numeric_limits<int64_t>::min()).dump(1, "  "), "-9223372036854775808");
  // Non-finite floats come out as the standard conversion renders them.
  EXPECT_EQ(JSON(std::numeric_limits<double>::infinity()).dump(1, "  "), "inf");
  EXPECT_EQ(JSON("\t\x01" "\xE4\xB8\xAD").dump(1, "  "), "\"\\t\\u0001\xE4\xB8\xAD\"");
}

TEST(JSONValue, EscapingTable) {
  EXPECT_EQ(json_escape("\b\t\n\f\r\"\\"), "\\b\\t\\n\\f\\r\\\"\\\\");
  // The other bytes below 0x20 as \u00XX, so that the text is standard
  // JSON; the solidus, DEL and bytes from 0x80 up stay raw.
  EXPECT_EQ(json_escape(std::string("\x00\x01\x07\x0B\x0E\x1F", 6)),
            "\\u0000\\u0001\\u0007\\u000b\\u000e\\u001f");
  // The parser accepts \/, but json_escape never writes it.
  EXPECT_EQ(json_escape("/\x7F\x80\xFF"), "/\x7F\x80\xFF");
  EXPECT_EQ(json_unescape("\\b\\t\\n\\f\\r\\\"\\\\\\u001F"), "\b\t\n\f\r\"\\\x1F");
  // Sequences that json_escape never writes stay as they are.
  EXPECT_EQ(json_unescape("\\u00e9\\u0020\\x\\u001\\"), "\\u00e9\\u0020\\x\\u001\\");
}

// Random texts built from quotes, backslashes, control bytes, NUL and the letters u, b, n and x
// put escapable bytes next to letters that look like escape sequences.
TEST(JSONValue, UnescapeInvertsEscapeOnRandomBytes) {
  std::mt19937 rng(7);
  static const char kAlphabet[] = "\"\\\b\t\n\f\r\x00\x01u/bnx\xC3\xA9";
  // The length from sizeof keeps the embedded NUL that a constructor taking a C string would stop
  // at.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(json_unescape(json_escape(text)), text);
  }
}

// Arrays are written on one line with ", " between elements, nested arrays included.
TEST(JSONValue, ArraysStayOnOneLine) {
  EXPECT_EQ(Streamed(Array()), "[]");
  JSON nested = Array();
  nested[0][0] = int64_t{1};
  nested[0][1] = int64_t{2};
  nested[1] = Array();
  EXPECT_EQ(Streamed(nested), "[[1, 2], []]");
}

// Members come out in name order, not insertion order, indented two spaces per level, with " : "
// after each name and no comma after the last.
TEST(JSONValue, ObjectLayoutOfTheDocumentedExample) {
  JSON root = Object();
  root["count"] = int64_t{1};
  root["ratio"] = 0.5;
  root["list"][0] = int64_t{1};
  root["list"][1] = "x";
  root["sub"]["e"] = JSON();
  EXPECT_EQ(Streamed(root),
            "{\n"
            "  \"count\" : 1,\n"
            "  \"list\" : [1, \"x\"],\n"
            "  \"ratio\" : 0.500000,\n"
            "  \"sub\" : {\n"
            "    \"e\" : null\n"
            "  }\n"
            "}");
  // The stream operator gives the same text as dump at depth 1 with a two-space tab.
  EXPECT_EQ(Streamed(root), root.dump(1, "  "));
}

// An empty object still takes the blank line between its braces.
TEST(JSONValue, EmptyObjectsAndIndentation) {
  EXPECT_EQ(Streamed(Object()), "{\n\n}");
  JSON root = Object();
  root["x"] = Object();
  EXPECT_EQ(Streamed(root), "{\n  \"x\" : {\n\n  }\n}");
  // The closing brace is indented for depth 2, one tab less than the missing members would be.
  EXPECT_EQ(Object().dump(2, "  "), "{\n\n  }");
  // Depth 0 or below: no indent at all.
  JSON one = Object();
  one["a"] = int64_t{1};
  EXPECT_EQ(one.dump(0, "  "), "{\n\"a\" : 1\n}");
  EXPECT_EQ(one.dump(-3, "  "), "{\n\"a\" : 1\n}");
  // The closing brace drops exactly two characters, whatever the tab.
  EXPECT_EQ(one.dump(1, "    "), "{\n    \"a\" : 1\n  }");
  EXPECT_EQ(one.dump(1, "\t"), "{\n\t\"a\" : 1\n}");
  // An object inside an array is dumped one level deeper.
  JSON list = Array();
  list[0] = one;
  // The object is written at depth 2: four spaces before its member and two before its closing
  // brace.
  EXPECT_EQ(Streamed(list), "[{\n    \"a\" : 1\n  }]");
}

// Bytes are compared as unsigned values: the empty name first, then B (0x42), then the underscore
// (0x5F), then a (0x61), with the byte 0xC3 last; as a signed char it would sort first.
TEST(JSONValue, NamesComeOutInUnsignedByteOrder) {
  JSON root = Object();
  for (const char* name : {"a", "_k1", "\xC3\xA9", "B", "_doc_token_frequency", "_b", "_doc_count",
                           "_doc_length_average", "ab", ""}) {
    root[name] = int64_t{0};
  }
  std::string order;
  for (const auto& [name, value] : root.Members()) order += "[" + name + "]";
  // _b comes before _doc_count because b (0x62) is less than d (0x64).
  EXPECT_EQ(order, "[][B][_b][_doc_count][_doc_length_average][_doc_token_frequency][_k1][a][ab][\xC3\xA9]");
}

// Set inserts or replaces a member, keeping name order.
TEST(JSONValue, SetOverwritesAndKeepsOrder) {
  JSON root = Object();
  root.Set("b", JSON(int64_t{1}));
  root.Set("a", JSON(int64_t{2}));
  root.Set("b", JSON(int64_t{3}));
  EXPECT_EQ(Streamed(root), "{\n  \"a\" : 2,\n  \"b\" : 3\n}");
  JSON list;
  // Append on a Null value turns it into an array.
  list.Append(JSON(int64_t{1}));
  list.Append(JSON("y"));
  EXPECT_EQ(Streamed(list), "[1, \"y\"]");
}

// Names set in code are raw and escaped on output; parsed names are already escaped and written as
// they are.
TEST(JSONValue, RawNamesAreEscapedParsedNamesAreNot) {
  JSON root = Object();
  root["q\"b\\s\n\t\x01"] = int64_t{1};
  const std::string text = Streamed(root);
  EXPECT_EQ(text, "{\n  \"q\\\"b\\\\s\\n\\t\\u0001\" : 1\n}");
  // Objects built in code report raw names, which is why the serialiser escapes them.
  EXPECT_FALSE(root.NamesEscaped());

  // The parser stores the escaped form and the serialiser writes it back
  // verbatim: no second escaping.
  JSON parsed = JSON::Load(text);
  // A parsed object reports escaped names, so the serialiser must not escape them a second time.
  EXPECT_TRUE(parsed.NamesEscaped());
  ASSERT_EQ(parsed.Members().size(), 1u);
  EXPECT_EQ(parsed.Members().begin()->first, "q\\\"b\\\\s\\n\\t\\u0001");
  EXPECT_EQ(json_unescape(parsed.Members().begin()->first), "q\"b\\s\n\t\x01");
  EXPECT_EQ(Streamed(parsed), text);
  // The form travels with copies of the object.
  JSON outer = Object();
  outer["in"] = parsed;
  // The flag is kept by the copy stored in outer, so the inner name is still written as it is, one
  // level deeper.
  EXPECT_EQ(Streamed(outer), "{\n  \"in\" : " + parsed.dump(2, "  ") + "\n}");
}
