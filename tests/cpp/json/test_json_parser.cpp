// The JSON parser: every rule, its substitute values, its lines on
// standard error (captured at the file-descriptor level), the end of the
// text inside a string, the nesting limit and the round trip with the
// serialiser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/JSON.hpp"

using vela::typing::text::json::JSON;
using vela::typing::text::json::json_unescape;
using vela::typing::text::json::Object;
using Kind = JSON::Kind;

namespace {

// Writes the value through the stream operator, so every case compares against the serialiser's
// exact text rather than against an in-memory structure.
std::string Streamed(const JSON& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The loaded value together with everything the parser wrote to standard error during that single
// load.
struct Parsed {
  JSON value;
  std::string err;
};

Parsed Parse(const std::string& text) {
  testing::internal::CaptureStderr();
  JSON value;
  try {
    value = JSON::Load(text);
  } catch (...) {
    // If Load throws, the capture is ended before rethrowing, so standard error is restored before
    // the exception reaches EXPECT_NO_THROW or ASSERT_NO_THROW; the captured text is dropped.
    testing::internal::GetCapturedStderr();
    throw;
  }
  // The capture is read only after Load returns, so err holds every message for this one text, in
  // the order the parser wrote them.
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(value), std::move(err)};
}

// A string literal that may hold NUL bytes.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the terminator the compiler adds, so N - 1 keeps embedded NULs and drops only that
  // last byte; Bytes("[\"a\0b\"]") has N = 8 and yields 7 bytes.
  return std::string(literal, N - 1);
}

// One row of the parameterised suite; name also becomes the generated test's name, so it must be
// unique and made only of letters, digits and underscores.
struct Case {
  std::string name;
  std::string text;
  std::string value;  // the result as the stream operator writes it
  std::string err;    // everything written to standard error
};

// Lets gtest print a failing row by its name rather than by the raw bytes of its text.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class ParserCase : public testing::TestWithParam<Case> {};

// Both the rendered value and the whole standard-error text must match, so a missing or extra
// message fails even when the value is right.
TEST_P(ParserCase, ValueAndMessages) {
  const Case& c = GetParam();
  Parsed parsed = Parse(c.text);
  EXPECT_EQ(Streamed(parsed.value), c.value);
  EXPECT_EQ(parsed.err, c.err);
}

// Prefixes are compared byte for byte with what the parser writes, including the case of the first
// word, which for kColon is spelled differently from the others.
const char kUnknown[] = "ERROR: Parse: Unknown starting character '";
const char kColon[] = "Error: Object: Expected colon, found '";
const char kComma[] = "ERROR: Object: Expected comma, found '";
const char kArray[] = "ERROR: Array: Expected ',' or ']', found '";
const char kHex[] = "ERROR: String: Expected hex character in unicode escape, found '";
const char kBool[] = "ERROR: Bool: Expected 'true' or 'false', found '";
const char kNull[] = "ERROR: Null: Expected 'null', found '";
const char kNumber[] = "ERROR: Number: unexpected character '";
const char kExponent[] = "ERROR: Number: Expected a number for exponent, found '";
const char kDigit[] = "ERROR: Number: Expected a digit, found '";
const char kRange[] = "ERROR: Number: Out of range, found '";
const char kSurrogate[] = "ERROR: String: Lone surrogate in unicode escape, found '";
const char kUnterminated[] = "ERROR: String: Expected closing '\"', found '";
const char kTooDeep[] = "ERROR: Parse: Nesting deeper than 512 levels, found '";

// Appends the offending text, a closing quote and a newline; Line(kNumber, kNul) ends in a quote,
// one NUL byte, a quote and a newline, the NUL being how end of text is reported.
std::string Line(const char* message, const std::string& found) { return message + found + "'\n"; }
// Built with the count constructor because a "\0" literal would give an empty std::string and lose
// the single NUL byte.
const std::string kNul(1, '\0');

// The rows trace the recovery rules: a failed scalar becomes null and parsing resumes at the
// offset it left; a failure in an array's own loop yields an empty array, while one in an object's
// loop keeps the members read so far; a number needs a byte after it, so "42" alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParserCase,
    testing::Values(
        // Whitespace, trailing text, the empty text.
        Case{"LeadingSpaces", "  {}", "{\n\n}", ""},
        Case{"TrailingWordsIgnored", "{} and more words", "{\n\n}", ""},
        Case{"SixWhitespaceBytes", " \t\n\v\f\r[ \t\n\v\f\r1 \t\n\v\f\r] ", "[1]", ""},
        Case{"HighByteIsNotWhitespace", "\xA0[]", "null", Line(kUnknown, "\xA0")},
        Case{"EmptyText", "", "null", Line(kUnknown, kNul)},
        Case{"UnknownPlus", "+1", "null", Line(kUnknown, "+")},
        Case{"UnknownPoint", ".5", "null", Line(kUnknown, ".")},
        Case{"UnknownBracket", "]", "null", Line(kUnknown, "]")},
        // Numbers: JSON's grammar, terminators, kinds.
        Case{"BareNumberAtEnd", "42", "null", Line(kNumber, kNul)},
        Case{"NumberThenSpace", "42 ", "42", ""},
        Case{"Float", "1.0 ", "1.000000", ""},
        Case{"NegativeZero", "-0 ", "0", ""},
        Case{"LeadingZeros", "007 ", "null", Line(kNumber, "0")},
        Case{"MinusInside", "1-2 ", "null", Line(kNumber, "-")},
        Case{"TwoPoints", "1.2.3 ", "null", Line(kNumber, ".")},
        Case{"LoneMinus", "- ", "null", Line(kDigit, " ")},
        Case{"MinusPoint", "-. ", "null", Line(kDigit, ".")},
        Case{"PointWithoutFraction", "1. ", "null", Line(kDigit, " ")},
        Case{"PointBeforeExponent", "1.e5 ", "null", Line(kDigit, "e")},
        Case{"MinusThenLetter", "[-x, 2]", "[null, 2]", Line(kDigit, "x")},
        Case{"IntegerOutOfRange", "9223372036854775808 ", "null", Line(kRange, "9223372036854775808")},
        Case{"SmallestInteger", "-9223372036854775808 ", "-9223372036854775808", ""},
        Case{"ExponentOutOfRange", "1e99999999999999999999 ", "inf", ""},
        Case{"ZeroWithHugeExponent", "0e999 ", "0.000000", ""},
        Case{"TinyIsZero", "1e-999 ", "0.000000", ""},
        Case{"FractionWithExponent", "1.5e3 ", "1500.000000", ""},
        Case{"IntegerWithExponentIsFloat", "2e3 ", "2000.000000", ""},
        Case{"NegativeExponent", "1e-2 ", "0.010000", ""},
        Case{"CapitalE", "1E2 ", "100.000000", ""},
        Case{"PlusExponent", "1e+2 ", "100.000000", ""},
        Case{"EmptyExponent", "1e ", "null", Line(kExponent, " ")},
        Case{"SignOnlyExponent", "1e- ", "null", Line(kExponent, " ")},
        Case{"BadByteAfterExponent", "1e5x ", "null", Line(kExponent, "x")},
        Case{"BadByteAfterMantissa", "12x ", "null", Line(kNumber, "x")},
        Case{"NumberThenComma", "[3,4]", "[3, 4]", ""},
        // The failed number leaves the offset just past the offending byte.
        Case{"OffsetPastBadMantissaByte", "[1x, 2]", "[null, 2]", Line(kNumber, "x")},
        Case{"OffsetPastBadExponentByte", "[1e5x, 2]", "[null, 2]", Line(kExponent, "x")},
        Case{"NumberAtEndInsideArray", "[1", "[]", Line(kNumber, kNul) + Line(kArray, kNul)},
        // Booleans and null.
        Case{"True", "true", "true", ""},
        Case{"False", "false", "false", ""},
        Case{"Trueish", "trueish", "true", ""},
        Case{"TrueishInArray", "[trueish]", "[]", Line(kArray, "i")},
        Case{"ShortTrue", "tru", "null", Line(kBool, "tru")},
        Case{"FiveBytesShown", "fabulous", "null", Line(kBool, "fabul")},
        Case{"Null", "null", "null", ""},
        Case{"NullFollowedByLetters", "nullx", "null", ""},
        Case{"ShortNull", "nul", "null", Line(kNull, "nul")},
        Case{"FourBytesShown", "nothing", "null", Line(kNull, "noth")},
        Case{"BoolFailureLeavesOffset", "[tx]", "[]", Line(kBool, "tx]") + Line(kArray, "t")},
        // Arrays.
        Case{"EmptyArray", "[ ]", "[]", ""},
        Case{"NestedArrays", "[[1,2],[]]", "[[1, 2], []]", ""},
        Case{"TrailingComma", "[1,]", "[1, null]", Line(kUnknown, "]")},
        Case{"MissingComma", "[1 2]", "[]", Line(kArray, "2")},
        // Objects.
        Case{"DuplicateNameLastWins", "{\"a\":1,\"a\":2}", "{\n  \"a\" : 2\n}", ""},
        Case{"NullName", "{null: 1}", "{\n  \"\" : 1\n}", ""},
        Case{"ContainerName", "{[1]: 2}", "{\n  \"\" : 2\n}", ""},
        Case{"BareWordName", "{x: 1}", "{\n\n}", Line(kUnknown, "x") + Line(kColon, "x")},
        Case{"MissingColon", "{\"a\" 1}", "{\n\n}", Line(kColon, "1")},
        Case{"MissingCommaKeepsMember", "{\"a\":1 \"b\":2}", "{\n  \"a\" : 1\n}", Line(kComma, "\"")},
        Case{"TrailingCommaInObject", "{\"a\":1,}", "{\n  \"a\" : 1\n}", Line(kUnknown, "}") + Line(kColon, "}")},
        Case{"ObjectInObject", "{\"s\":{\"e\":null},\"n\":[true,false]}",
             "{\n  \"n\" : [true, false],\n  \"s\" : {\n    \"e\" : null\n  }\n}", ""},
        Case{"ObjectAtEnd", "{\"a\":1", "{\n  \"a\" : null\n}", Line(kNumber, kNul) + Line(kComma, kNul)},
        Case{"ObjectCutAfterValue", "{\"a\":1 ", "{\n  \"a\" : 1\n}", Line(kComma, kNul)},
        // Strings.
        Case{"Escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]", ""},
        Case{"UnknownEscapeKeepsBackslash", "[\"\\x\"]", "[\"\\\\\"]", ""},
        Case{"UnicodeEscapeDecoded", "[\"\\u00e9\\u4E2D\"]", "[\"\xC3\xA9\xE4\xB8\xAD\"]", ""},
        Case{"SurrogatePair", "[\"\\ud83d\\uDE00\"]", "[\"\xF0\x9F\x98\x80\"]", ""},
        Case{"ControlEscapeWrittenBack", "[\"\\u0001\\u0000\"]", "[\"\\u0001\\u0000\"]", ""},
        // A lone surrogate is refused, as a bad digit is, on the first u.
        Case{"LoneHighSurrogate", "[\"\\uD800x\"]", "[]", Line(kSurrogate, "\\uD800") + Line(kArray, "u")},
        Case{"HighThenNotLow", "[\"\\uD800\\u0041\"]", "[]", Line(kSurrogate, "\\uD800") + Line(kArray, "u")},
        Case{"LoneLowSurrogate", "[\"\\uDC00\"]", "[]", Line(kSurrogate, "\\uDC00") + Line(kArray, "u")},
        Case{"BadHexInLowHalf", "[\"\\uD800\\u12G4\"]", "[]", Line(kHex, "G") + Line(kArray, "u")},
        Case{"BadHexDigit", "\"\\u12G4\"", "\"\"", Line(kHex, "G")},
        // The failed escape leaves the offset on the u.
        Case{"BadHexDigitInArray", "[\"\\u12G4\"]", "[]", Line(kHex, "G") + Line(kArray, "u")},
        // Raw control bytes are taken, and written back escaped.
        Case{"RawControlBytesAndHighBytes", "[\"a\nb\x01\xE4\xB8\xAD\"]", "[\"a\\nb\\u0001\xE4\xB8\xAD\"]", ""},
        Case{"EmbeddedNul", Bytes("[\"a\0b\"]"), "[\"a\\u0000b\"]", ""},
        // The text ends inside a string or an escape.
        Case{"UnterminatedString", "\"abc", "\"\"", Line(kUnterminated, kNul)},
        Case{"BackslashAtEnd", "\"abc\\", "\"\"", Line(kUnterminated, kNul)},
        Case{"OpeningQuoteAtEnd", "\"", "\"\"", Line(kUnterminated, kNul)},
        Case{"UnterminatedInArray", "[\"abc", "[]", Line(kUnterminated, kNul) + Line(kArray, kNul)},
        Case{"UnterminatedMemberValue", "{\"a\":\"x", "{\n  \"a\" : \"\"\n}",
             Line(kUnterminated, kNul) + Line(kComma, kNul)},
        Case{"UnicodeEscapeAtEnd", "\"\\u12", "\"\"", Line(kHex, kNul)}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(JSONParser, KindsOfParsedNumbers) {
  bool ok = false;
  // Any exponent gives a Float, even when the mantissa is an integer, so AsFloat succeeds here and
  // AsInteger would not.
  EXPECT_EQ(Parse("2e3 ").value.AsFloat(ok), 2000.0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Parse("1e-2 ").value.AsFloat(ok), 0.01);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Parse("3e+0 ").value.AsFloat(ok), 3.0);
  EXPECT_TRUE(ok);
  // The most negative int64 parses as an Integer, though its magnitude alone is one past the
  // largest positive value.
  EXPECT_EQ(Parse("-9223372036854775808 ").value.AsInteger(ok), INT64_MIN);
  EXPECT_TRUE(ok);
  // Correctly rounded, as strtod reads the whole text.
  EXPECT_EQ(Parse("0.1e1 ").value.AsFloat(ok), 1.0);
  // This equality holds only if the full digit string is converted in one rounding, not built as
  // an integer and then scaled by powers of ten.
  EXPECT_EQ(Parse("123456789012345678e-17 ").value.AsFloat(ok), 1.23456789012345678);
  // Overflow keeps the sign and, as the ExponentOutOfRange row shows, writes no message.
  EXPECT_EQ(Parse("-1e999 ").value.AsFloat(ok), -std::numeric_limits<double>::infinity());
}

TEST(JSONParser, StringValuesHoldTheCollectedBytes) {
  bool ok = false;
  EXPECT_EQ(Parse("\"\\u00e9\"").value.AsString(ok), "\xC3\xA9");
  EXPECT_TRUE(ok);
  // The unknown escape \x keeps only the backslash; the x is gone from the value.
  EXPECT_EQ(Parse("\"\\x\"").value.AsString(ok), "\\");
  // A bad hex digit discards the whole string, giving an empty one rather than the bytes read so
  // far.
  EXPECT_EQ(Parse("\"\\u12G4\"").value.AsString(ok), "");
  EXPECT_EQ(Parse("\"\\/\"").value.AsString(ok), "/");
}

TEST(JSONParser, MemberNamesAreStoredEscaped) {
  // The text a\"b is stored as those four bytes and written back so.
  Parsed parsed = Parse("{\"a\\\"b\":1, \"t\\tx\":2, \"\\u0041\":3, \"\\\\u0042\":4}");
  EXPECT_EQ(parsed.err, "");
  std::vector<std::string> names;
  for (const auto& [name, value] : parsed.value.Members()) names.push_back(name);
  // Order follows the stored bytes: A (0x41) before the backslash (0x5C) before a (0x61) before t
  // (0x74).
  EXPECT_EQ(names, (std::vector<std::string>{"A", "\\\\u0042", "a\\\"b", "t\\tx"}));
  EXPECT_EQ(Streamed(parsed.value), "{\n  \"A\" : 3,\n  \"\\\\u0042\" : 4,\n  \"a\\\"b\" : 1,\n  \"t\\tx\" : 2\n}");
  bool ok = false;
  // Lookups must use the stored, escaped name; the raw a"b would insert a new member instead.
  EXPECT_EQ(parsed.value["a\\\"b"].AsInteger(ok), 1);
  EXPECT_TRUE(ok);
}

// Complete() is false when the object's own syntax stopped the member loop: a missing comma, a
// name that is not a string, a lone surrogate in a name, or end of text.
TEST(JSONParser, ObjectsCutShortByADefectAreIncomplete) {
  for (const char* text : {"{\"a\":1 \"b\":2}", "{x: 1}", "{\"a\":1, \"\\uD800\":2, \"c\":3}", "{\"a\":1"}) {
    EXPECT_FALSE(Parse(text).value.Complete()) << text;
  }
  // A defect inside a member's value leaves the object whole.
  for (const char* text : {"{\"a\":1}", "{\"a\":- ,\"b\":1e }", "{}"}) {
    // Here the faults lie in member values, which become null, so each object still counts as
    // complete.
    EXPECT_TRUE(Parse(text).value.Complete()) << text;
  }
}

TEST(JSONParser, EveryPrefixAndRandomTextEndsWithinTheText) {
  // Every cut of a document, and random texts over the bytes that matter
  // to the parser, give a value without throwing or reading past the end.
  const std::string document =
      "{\"a\\\"b\" : [1, -2.5e-3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\\\\\"], \"c\" : {\"d\" : 7E+2 }}";
  // Every cut from the empty text up to and including the full document is parsed, so each rule
  // meets end of text at every point.
  for (size_t n = 0; n <= document.size(); ++n) EXPECT_NO_THROW(Parse(document.substr(0, n)));
  // A fixed seed makes the random texts the same on every run, so a failure can be replayed.
  std::mt19937 rng(3);
  // The alphabet holds structural bytes, escape and hex letters, the letters of true, false and
  // null, a minus, a plus, a point and whitespace, so random texts often reach deep into each
  // rule.
  static const char kBytes[] = "{}[]\",:\\u0123456789abcdefABCDEFdD-+.eEtruefalsn \t\n";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = rng() % 24;
    // sizeof - 1 leaves out the literal's terminator, so no NUL is drawn; lengths run from 0 to
    // 23.
    for (size_t i = 0; i < length; ++i) text.push_back(kBytes[rng() % (sizeof(kBytes) - 1)]);
    ASSERT_NO_THROW(Parse(text)) << text;
  }
}

// Wraps inner in depth brackets on each side; Nested(2, "7") is "[[7]]".
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JSONParser, NestingUpTo512LevelsIsAccepted) {
  // Exactly 512 arrays are accepted with no message, and since arrays are written on one line the
  // output equals the input.
  Parsed parsed = Parse(Nested(512, "7"));
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(Streamed(parsed.value), Nested(512, "7"));
  std::string objects;
  // 511 openings plus the inner {} make 512 objects, the limit itself.
  for (int i = 0; i < 511; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(511, '}');
  parsed = Parse(objects);
  EXPECT_EQ(parsed.err, "");
  const JSON* level = &parsed.value;
  int depth = 1;
  // Follows the first member down from the root, counted as depth 1, until the innermost empty
  // object.
  while (!level->Members().empty()) {
    level = &level->Members().begin()->second;
    ++depth;
  }
  EXPECT_EQ(depth, 512);
  EXPECT_EQ(level->GetKind(), Kind::Object);
}

TEST(JSONParser, DeeperNestingIsReportedAndSkipped) {
  // The 513th container is reported once, skipped whole (brackets inside
  // strings do not count) and replaced by Null; the enclosing levels go on.
  Parsed parsed = Parse("[" + Nested(512, "\"]]\\\"]\"") + ", 5]");
  // The extra outer bracket makes the 513th array too deep; its string holds ] and an escaped
  // quote, which the skip must not take as the end.
  EXPECT_EQ(parsed.err, Line(kTooDeep, "["));
  // Levels 1 to 512 survive, the 513th is null inside the innermost, and ", 5" is still read by
  // the outermost array.
  EXPECT_EQ(Streamed(parsed.value), "[" + Nested(511, "null") + ", 5]");

  // The object sits at level 512, so the value of "k" is level 513 and is skipped whole with its
  // inner array, while "after" is still read.
  parsed = Parse(Nested(511, "{\"k\": {\"deep\": [1]}, \"after\": true}"));
  EXPECT_EQ(parsed.err, Line(kTooDeep, "{"));
  const JSON* level = &parsed.value;
  // Descends through the 511 arrays to the object at level 512.
  for (int i = 0; i < 511; ++i) level = &level->Elements().front();
  EXPECT_EQ(Streamed(*level), "{\n  \"after\" : true,\n  \"k\" : null\n}");
}

// The text is far deeper than the limit and never closes, so the test asserts that the parse
// returns and reports the depth first.
TEST(JSONParser, DeepUnbalancedInputEndsWithoutCrashing) {
  Parsed parsed = Parse(std::string(100000, '['));
  // Only the first message line is checked, since end-of-text messages from the enclosing levels
  // follow it.
  EXPECT_EQ(parsed.err.substr(0, parsed.err.find('\n') + 1), Line(kTooDeep, "["));
  // The outermost array ends by its loop failing, which leaves it empty.
  EXPECT_EQ(Streamed(parsed.value), "[]");
  parsed = Parse(std::string(100000, '{'));
  EXPECT_EQ(parsed.value.GetKind(), Kind::Object);
}

// Random trees for the round trip: objects and arrays of scalars, with
// arbitrary bytes in strings and, unless `plain_names`, in names too.
JSON RandomTree(std::mt19937_64& rng, int depth, bool plain_names) {
  // kBytes holds quote, backslash, control bytes, DEL, structural bytes and multi-byte sequences
  // to stress escaping; kPlain leaves out the quote, the backslash and every byte below 0x20, so
  // names drawn from it need no escaping.
  static const char kBytes[] = "ab\"\\/\b\f\n\r\t\x01\x1F\x7Fu0e9 {}[],:\xC3\xA9\xE4\xB8\xAD";
  static const char kPlain[] = "ab/\x7Fu0e9 {}[],:\xC3\xA9\xE4\xB8\xAD";
  // Returns 0 to 7 bytes from the chosen alphabet; sizeof - 1 keeps the literal's terminator out
  // of the draw.
  auto random_text = [&](bool plain) {
    const char* bytes = plain ? kPlain : kBytes;
    const size_t count = plain ? sizeof(kPlain) - 1 : sizeof(kBytes) - 1;
    std::string text;
    const size_t length = rng() % 8;
    for (size_t i = 0; i < length; ++i) text.push_back(bytes[rng() % count]);
    // About one string in ten also ends in an explicit NUL, which must come back as an escape and
    // then as the byte.
    if (!plain && rng() % 10 == 0) text.push_back('\0');
    return text;
  };
  // From depth 4 on only choices 0 to 4, all scalars, are drawn, which bounds the tree; below
  // that, 5 gives an array and 6, the default, an object.
  const int choice = static_cast<int>(rng() % (depth >= 4 ? 5 : 7));
  switch (choice) {
    case 0: return JSON();
    case 1: return JSON(rng() % 2 == 0);
    // mt19937_64 yields 64-bit values, so the cast covers the whole signed range, negatives
    // included.
    case 2: return JSON(static_cast<int64_t>(rng()));
    case 3: {
      // The scale runs from 1e-20 to 1e19 and the mantissa from -1000 to 1000 in steps of 0.001;
      // draws 1500000 and 22 give 500 * 100 = 50000.
      const double magnitude = std::pow(10.0, static_cast<double>(rng() % 40) - 20);
      return JSON((static_cast<double>(rng() % 2000001) - 1000000.0) / 1000.0 * magnitude);
    }
    case 4: return JSON(random_text(false));
    case 5: {
      JSON array = vela::typing::text::json::Array();
      const size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) array.Append(RandomTree(rng, depth + 1, plain_names));
      return array;
    }
    default: {
      JSON object = Object();
      const size_t n = rng() % 5;
      // Equal random names overwrite one another, so an object may end with fewer than n members.
      for (size_t i = 0; i < n; ++i) object[random_text(plain_names)] = RandomTree(rng, depth + 1, plain_names);
      return object;
    }
  }
}

// Structure, kinds, strings and integers equal; floats equal to their
// rounding to six decimals; each name is found under its escaped form.
void ExpectSameTree(const JSON& built, const JSON& parsed) {
  // Kinds must match first; a Float written as an integer text or the reverse would stop here.
  ASSERT_EQ(built.GetKind(), parsed.GetKind());
  bool ok = false;
  switch (built.GetKind()) {
    case Kind::Float:
      // Floats are written with six decimals, so the built value is compared after the same
      // rounding: std::to_string prints 0.0001234 as "0.000123", which stod reads back.
      EXPECT_EQ(parsed.AsFloat(ok), std::stod(std::to_string(built.AsFloat(ok))));
      break;
    case Kind::Integer:
      EXPECT_EQ(parsed.AsInteger(ok), built.AsInteger(ok));
      break;
    case Kind::String:
      EXPECT_EQ(parsed.AsString(ok), built.AsString(ok));
      break;
    case Kind::Array: {
      ASSERT_EQ(parsed.Elements().size(), built.Elements().size());
      for (size_t i = 0; i < built.Elements().size(); ++i) ExpectSameTree(built.Elements()[i], parsed.Elements()[i]);
      break;
    }
    case Kind::Object: {
      ASSERT_EQ(parsed.Members().size(), built.Members().size());
      for (const auto& [name, value] : built.Members()) {
        // Parsed names are stored escaped, so the raw built name is looked up through json_escape,
        // and unescaping the found key must give the raw name back.
        auto found = parsed.Members().find(vela::typing::text::json::json_escape(name));
        ASSERT_NE(found, parsed.Members().end());
        EXPECT_EQ(json_unescape(found->first), name);
        ExpectSameTree(value, found->second);
      }
      break;
    }
    default:
      // Null and Bool carry no payload to compare beyond their text.
      EXPECT_EQ(Streamed(parsed), Streamed(built));
  }
}

// 500 rounds alternate an object root on even rounds and an array root on odd ones, each with up
// to five children.
void RoundTrips(bool plain_names) {
  // Each mode has its own fixed seed, so the two tests draw different but repeatable trees.
  std::mt19937_64 rng(plain_names ? 20240613 : 7);
  for (int round = 0; round < 500; ++round) {
    JSON tree = round % 2 == 0 ? Object() : vela::typing::text::json::Array();
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      if (round % 2 == 0) {
        // The index prefix keeps top-level names distinct; the non-plain suffix holds a control
        // byte, a quote and a backslash, so every top-level name must be escaped.
        tree[std::to_string(i) + (plain_names ? "x" : "\x01\"\\")] = RandomTree(rng, 1, plain_names);
      } else {
        tree.Append(RandomTree(rng, 1, plain_names));
      }
    }
    const std::string text = Streamed(tree);
    Parsed parsed = Parse(text);
    // Any message means the serialiser wrote text the parser refuses.
    ASSERT_EQ(parsed.err, "") << text;
    ExpectSameTree(tree, parsed.value);
    const std::string again = Streamed(parsed.value);
    if (plain_names) {
      // With plain names the escaped and raw forms are equal, so member order survives and the
      // second text matches the first byte for byte.
      ASSERT_EQ(again, text);
    } else {
      // Parsed objects order their members by the escaped names, which can
      // differ from the order of the raw ones; from there on the text is
      // stable.
      ASSERT_EQ(Streamed(Parse(again).value), again);
    }
  }
}

TEST(JSONParser, SerialisedTreesReadBack) { RoundTrips(true); }

TEST(JSONParser, SerialisedTreesWithAnyNamesReadBack) { RoundTrips(false); }

}  // namespace
