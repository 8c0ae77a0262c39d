#include "json/JSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>

#include "tokenizer/limonp/StringUtil.hpp"

namespace vela {
namespace typing {
namespace text {
namespace json {

struct JSON::ObjectData {
  MemberMap members;
  // Set for objects made by the parser, whose names are stored escaped.
  bool names_escaped = false;
  // Cleared for an object whose parse a defect cut short.
  bool complete = true;
};

// ---------------------------------------------------------------------------
// Construction, assignment, destruction

JSON::JSON(const std::string& value) : kind_(Kind::String) { payload_.string = new std::string(value); }

JSON::JSON(std::string&& value) : kind_(Kind::String) { payload_.string = new std::string(std::move(value)); }

JSON::JSON(const char* value) : kind_(Kind::String) { payload_.string = new std::string(value); }

JSON::JSON(const JSON& other) : kind_(Kind::Null) {
  payload_.integer = 0;
  switch (other.kind_) {
    case Kind::Object:
      payload_.object = new ObjectData(*other.payload_.object);
      break;
    case Kind::Array:
      payload_.array = new ElementList(*other.payload_.array);
      break;
    case Kind::String:
      payload_.string = new std::string(*other.payload_.string);
      break;
    default:
      payload_ = other.payload_;
      break;
  }
  kind_ = other.kind_;
}

JSON::JSON(JSON&& other) noexcept : kind_(other.kind_), payload_(other.payload_) {
  other.kind_ = Kind::Null;
  other.payload_.integer = 0;
}

JSON& JSON::operator=(const JSON& other) {
  // Copying first keeps the source alive when it is this value or lies
  // inside the tree that the assignment releases.
  if (this != &other) *this = JSON(other);
  return *this;
}

JSON& JSON::operator=(JSON&& other) noexcept {
  // Detach the source before releasing this value's tree, which may hold it.
  const Kind kind = other.kind_;
  const Payload payload = other.payload_;
  other.kind_ = Kind::Null;
  other.payload_.integer = 0;
  ClearInternal();
  kind_ = kind;
  payload_ = payload;
  return *this;
}

JSON::~JSON() { ClearInternal(); }

void JSON::ClearInternal() noexcept {
  switch (kind_) {
    case Kind::Object:
      delete payload_.object;
      break;
    case Kind::Array:
      delete payload_.array;
      break;
    case Kind::String:
      delete payload_.string;
      break;
    default:
      break;
  }
}

void JSON::Become(Kind kind) noexcept {
  ClearInternal();
  kind_ = kind;
  payload_.integer = 0;
}

void JSON::SetInteger(int64_t value) noexcept {
  if (kind_ != Kind::Integer) Become(Kind::Integer);
  payload_.integer = value;
}

void JSON::SetString(std::string&& value) {
  if (kind_ == Kind::String) {
    *payload_.string = std::move(value);
    return;
  }
  std::string* fresh = new std::string(std::move(value));
  ClearInternal();
  kind_ = Kind::String;
  payload_.string = fresh;
}

void JSON::MakeObject() {
  ObjectData* fresh = new ObjectData();
  ClearInternal();
  kind_ = Kind::Object;
  payload_.object = fresh;
}

void JSON::MakeArray() {
  ElementList* fresh = new ElementList();
  ClearInternal();
  kind_ = Kind::Array;
  payload_.array = fresh;
}

JSON& JSON::operator=(bool value) {
  if (kind_ != Kind::Bool) Become(Kind::Bool);
  payload_.boolean = value;
  return *this;
}

JSON& JSON::operator=(double value) {
  if (kind_ != Kind::Float) Become(Kind::Float);
  payload_.number = value;
  return *this;
}

// The argument may refer to a string inside this value, so the new string
// is made before the old payload is released.
JSON& JSON::operator=(const std::string& value) {
  SetString(std::string(value));
  return *this;
}

JSON& JSON::operator=(std::string&& value) {
  SetString(std::move(value));
  return *this;
}

JSON& JSON::operator=(const char* value) {
  SetString(std::string(value));
  return *this;
}

JSON Array() {
  JSON value;
  value.MakeArray();
  return value;
}

JSON Object() {
  JSON value;
  value.MakeObject();
  return value;
}

// ---------------------------------------------------------------------------
// Access

JSON& JSON::operator[](const std::string& name) {
  if (kind_ != Kind::Object) {
    // The name may lie inside the payload that is about to be released.
    std::string key(name);
    MakeObject();
    return payload_.object->members[std::move(key)];
  }
  return payload_.object->members[name];
}

JSON& JSON::operator[](uint32_t index) {
  if (kind_ != Kind::Array) MakeArray();
  ElementList& elements = *payload_.array;
  if (index >= elements.size()) elements.resize(static_cast<size_t>(index) + 1);
  return elements[index];
}

JSON& JSON::Set(std::string name, JSON value) {
  if (kind_ != Kind::Object) MakeObject();
  MemberMap& members = payload_.object->members;
  return members.insert_or_assign(members.end(), std::move(name), std::move(value))->second;
}

JSON& JSON::Append(JSON value) {
  if (kind_ != Kind::Array) MakeArray();
  return payload_.array->emplace_back(std::move(value));
}

int64_t JSON::AsInteger(bool& ok) const noexcept {
  ok = kind_ == Kind::Integer;
  return ok ? payload_.integer : 0;
}

double JSON::AsFloat(bool& ok) const noexcept {
  ok = kind_ == Kind::Float;
  return ok ? payload_.number : 0.0;
}

bool JSON::AsBool(bool& ok) const noexcept {
  ok = kind_ == Kind::Bool;
  return ok ? payload_.boolean : false;
}

std::string JSON::AsString(bool& ok) const {
  ok = kind_ == Kind::String;
  return ok ? *payload_.string : std::string();
}

std::string JSON::AsEscapedString() const {
  return kind_ == Kind::String ? json_escape(*payload_.string) : std::string();
}

const JSON::MemberMap& JSON::Members() const noexcept {
  static const MemberMap empty;
  return kind_ == Kind::Object ? payload_.object->members : empty;
}

const JSON::ElementList& JSON::Elements() const noexcept {
  static const ElementList empty;
  return kind_ == Kind::Array ? *payload_.array : empty;
}

bool JSON::NamesEscaped() const noexcept { return kind_ == Kind::Object && payload_.object->names_escaped; }

bool JSON::Complete() const noexcept { return kind_ != Kind::Object || payload_.object->complete; }

// ---------------------------------------------------------------------------
// Escaping and output

namespace {

// The two-character replacement of a byte, or 0 when it is copied as it is.
inline char EscapeLetter(unsigned char c) {
  switch (c) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    case 0x22: return '"';
    case 0x5C: return '\\';
    default: return 0;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    const char letter = EscapeLetter(byte);
    if (letter == 0 && byte >= 0x20) continue;
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    if (letter != 0) {
      out.push_back(letter);
    } else {
      // Standard JSON allows no raw control byte inside a string.
      out += "u00";
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string json_unescape(std::string_view text) {
  size_t i = text.find('\\');
  if (i == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.data(), i);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char byte = 0;
      switch (text[i + 1]) {
        case 'b': byte = 0x08; break;
        case 't': byte = 0x09; break;
        case 'n': byte = 0x0A; break;
        case 'f': byte = 0x0C; break;
        case 'r': byte = 0x0D; break;
        case '"': byte = 0x22; break;
        case '\\': byte = 0x5C; break;
        default: break;
      }
      if (byte != 0) {
        out.push_back(byte);
        ++i;
        continue;
      }
      // A control byte written as \u00XX.
      if (text[i + 1] == 'u' && i + 5 < text.size() && text[i + 2] == '0' && text[i + 3] == '0') {
        const int high = HexValue(text[i + 4]);
        const int low = HexValue(text[i + 5]);
        if (high >= 0 && high < 2 && low >= 0) {
          out.push_back(static_cast<char>(high * 16 + low));
          i += 5;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string JSON::dump(int depth, std::string tab) const {
  std::string out;
  DumpTo(out, depth, tab);
  return out;
}

void JSON::DumpTo(std::string& out, int depth, const std::string& tab) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += payload_.boolean ? "true" : "false";
      return;
    case Kind::Integer:
      out += std::to_string(payload_.integer);
      return;
    case Kind::Float:
      out += limonp::FixedSix(payload_.number);
      return;
    case Kind::String:
      out.push_back('"');
      AppendEscaped(out, *payload_.string);
      out.push_back('"');
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JSON& element : *payload_.array) {
        if (!first) out += ", ";
        first = false;
        element.DumpTo(out, depth + 1, tab);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      std::string indent;
      for (int i = 0; i < depth; ++i) indent += tab;
      const bool verbatim = payload_.object->names_escaped;
      out += "{\n";
      bool first = true;
      for (const auto& [name, value] : payload_.object->members) {
        if (!first) out += ",\n";
        first = false;
        out += indent;
        out.push_back('"');
        if (verbatim) {
          out += name;
        } else {
          AppendEscaped(out, name);
        }
        out += "\" : ";
        value.DumpTo(out, depth + 1, tab);
      }
      out.push_back('\n');
      // The closing brace drops exactly two characters of the indent,
      // whatever the tab's length.
      if (indent.size() > 2) out.append(indent, 2, std::string::npos);
      out.push_back('}');
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& os, const JSON& value) { return os << value.dump(1, "  "); }

// ---------------------------------------------------------------------------
// Parser

struct JSON::Parser {
  const std::string& text;

  // The byte at `pos`; a NUL at and past the end of the text.
  char At(size_t pos) const { return pos < text.size() ? text[pos] : '\0'; }

  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool EndsNumber(char c) { return IsSpace(c) || c == ',' || c == ']' || c == '}'; }

  void SkipSpace(size_t& offset) const {
    while (IsSpace(At(offset))) ++offset;
  }

  bool StartsWith(size_t offset, std::string_view word) const {
    return offset <= text.size() && text.size() - offset >= word.size() &&
           std::memcmp(text.data() + offset, word.data(), word.size()) == 0;
  }

  // One line on standard error: the fixed text (ending in an opening single
  // quote), the bytes found, a closing quote and a line feed, in one write.
  static void Report(const char* message, std::string_view found) {
    std::string line(message);
    line.append(found.data(), found.size());
    line += "'\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
  }
  static void Report(const char* message, char found) { Report(message, std::string_view(&found, 1)); }

  // Up to `count` bytes of the text from `offset`, fewer at its end.
  std::string_view Bytes(size_t offset, size_t count) const {
    if (offset >= text.size()) return {};
    return std::string_view(text).substr(offset, count);
  }

  JSON ParseNext(size_t& offset, int depth) {
    SkipSpace(offset);
    const char c = At(offset);
    switch (c) {
      case '{':
        return depth >= kMaxDepth ? TooDeep(offset) : ParseObject(offset, depth);
      case '[':
        return depth >= kMaxDepth ? TooDeep(offset) : ParseArray(offset, depth);
      case '"':
        return ParseString(offset);
      case 't':
      case 'f':
        return ParseBool(offset);
      case 'n':
        return ParseNull(offset);
      default:
        if (c == '-' || IsDigit(c)) return ParseNumber(offset);
        Report("ERROR: Parse: Unknown starting character '", c);
        return JSON();
    }
  }

  // A container that would nest deeper than kMaxDepth is reported and
  // skipped whole (to just past its matching bracket, or to the end of the
  // text), and Null stands for it; the enclosing levels go on after it.
  JSON TooDeep(size_t& offset) {
    static_assert(kMaxDepth == 512, "the message names the limit");
    Report("ERROR: Parse: Nesting deeper than 512 levels, found '", At(offset));
    size_t open = 0;
    while (offset < text.size()) {
      const char c = text[offset++];
      if (c == '"') {
        while (offset < text.size() && text[offset] != '"') offset += text[offset] == '\\' ? 2 : 1;
        if (offset < text.size()) ++offset;
        offset = std::min(offset, text.size());
      } else if (c == '[' || c == '{') {
        ++open;
      } else if ((c == ']' || c == '}') && --open == 0) {
        break;
      }
    }
    return JSON();
  }

  JSON ParseObject(size_t& offset, int depth) {
    JSON result;
    result.MakeObject();
    result.payload_.object->names_escaped = true;
    MemberMap& members = result.payload_.object->members;
    ++offset;
    SkipSpace(offset);
    if (At(offset) == '}') {
      ++offset;
      return result;
    }
    std::string decoded;
    while (true) {
      // The stored name is the escaped form of a string name and empty for
      // a name of any other kind. A string name is decoded straight into a
      // scratch buffer rather than into a String value.
      std::string name;
      SkipSpace(offset);
      if (At(offset) == '"') {
        decoded.clear();
        if (ParseStringInto(offset, decoded)) name = json_escape(decoded);
      } else {
        name = ParseNext(offset, depth + 1).AsEscapedString();
      }
      SkipSpace(offset);
      if (At(offset) != ':') {
        Report("Error: Object: Expected colon, found '", At(offset));
        result.payload_.object->complete = false;
        return result;
      }
      ++offset;
      SkipSpace(offset);
      JSON value = ParseNext(offset, depth + 1);
      // The last duplicate wins; names in ascending order insert in
      // constant time at the end.
      members.insert_or_assign(members.end(), std::move(name), std::move(value));
      SkipSpace(offset);
      const char c = At(offset);
      if (c == ',') {
        ++offset;
        continue;
      }
      if (c == '}') {
        ++offset;
        return result;
      }
      Report("ERROR: Object: Expected comma, found '", c);
      result.payload_.object->complete = false;
      return result;
    }
  }

  JSON ParseArray(size_t& offset, int depth) {
    JSON result;
    result.MakeArray();
    ElementList& elements = *result.payload_.array;
    ++offset;
    SkipSpace(offset);
    if (At(offset) == ']') {
      ++offset;
      return result;
    }
    while (true) {
      elements.push_back(ParseNext(offset, depth + 1));
      SkipSpace(offset);
      const char c = At(offset);
      if (c == ',') {
        ++offset;
        continue;
      }
      if (c == ']') {
        ++offset;
        return result;
      }
      Report("ERROR: Array: Expected ',' or ']', found '", c);
      return Array();
    }
  }

  JSON ParseString(size_t& offset) {
    std::string bytes;
    if (!ParseStringInto(offset, bytes)) bytes.clear();
    return JSON(std::move(bytes));
  }

  // Collects the bytes of the string whose opening quote is at `offset`
  // into `out`. On a defect reports it and returns false; the String that
  // stands for it then has empty text.
  bool ParseStringInto(size_t& offset, std::string& out) {
    ++offset;  // the opening double quote
    const size_t size = text.size();
    while (true) {
      // Copy the run of plain bytes up to the next quote or backslash.
      size_t end = offset;
      while (end < size && text[end] != '"' && text[end] != '\\') ++end;
      out.append(text, offset, end - offset);
      offset = end;
      // The text ends inside the string or right after a backslash: report
      // in the parser's style, with the offset at the end of the text.
      if (offset >= size || (text[offset] == '\\' && offset + 1 >= size)) {
        offset = size;
        Report("ERROR: String: Expected closing '\"', found '", '\0');
        return false;
      }
      if (text[offset] == '"') {
        ++offset;
        return true;
      }
      const char selector = text[offset + 1];
      switch (selector) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Decoded to UTF-8; a pair of escapes of a high and a low
          // surrogate is one code point.
          const size_t u = offset + 1;
          int32_t unit = ReadHex4(u);
          if (unit == kBadHex) {
            offset = u;
            return false;
          }
          offset = u + 5;
          if (unit >= 0xD800 && unit <= 0xDFFF) {
            int32_t low = -1;
            if (unit <= 0xDBFF && At(offset) == '\\' && At(offset + 1) == 'u') {
              low = ReadHex4(offset + 1);
              if (low == kBadHex) {
                offset += 1;
                return false;
              }
            }
            if (low < 0xDC00 || low > 0xDFFF) {
              Report("ERROR: String: Lone surrogate in unicode escape, found '", Bytes(u - 1, 6));
              offset = u;
              return false;
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            offset += 6;
          }
          AppendUtf8(out, static_cast<uint32_t>(unit));
          continue;
        }
        default:
          // An unknown escape keeps its backslash and drops the byte after it.
          out.push_back('\\');
          break;
      }
      offset += 2;
    }
  }

  static constexpr int32_t kBadHex = -1;

  // The code unit of the four hex digits after the u at `u`, or kBadHex
  // after reporting the first byte that is not a hex digit.
  int32_t ReadHex4(size_t u) const {
    int32_t unit = 0;
    for (size_t i = 1; i <= 4; ++i) {
      const char h = At(u + i);
      const int digit = HexValue(h);
      if (digit < 0) {
        Report("ERROR: String: Expected hex character in unicode escape, found '", h);
        return kBadHex;
      }
      unit = unit * 16 + digit;
    }
    return unit;
  }

  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  JSON ParseBool(size_t& offset) {
    if (StartsWith(offset, "true")) {
      offset += 4;
      return JSON(true);
    }
    if (StartsWith(offset, "false")) {
      offset += 5;
      return JSON(false);
    }
    Report("ERROR: Bool: Expected 'true' or 'false', found '", Bytes(offset, 5));
    return JSON();
  }

  JSON ParseNull(size_t& offset) {
    if (StartsWith(offset, "null")) {
      offset += 4;
      return JSON();
    }
    Report("ERROR: Null: Expected 'null', found '", Bytes(offset, 4));
    return JSON();
  }

  // Steps past the digits at `offset`; false when there is none.
  bool SkipDigits(size_t& offset) const {
    const size_t start = offset;
    while (IsDigit(At(offset))) ++offset;
    return offset > start;
  }

  // A number in the grammar of standard JSON: an optional minus sign, 0 or
  // digits without a leading zero, then optionally a point and digits, then
  // optionally e or E, a sign and digits. Whitespace, ",", "]" or "}" must
  // follow. A number with a point or an exponent is a Float (correctly
  // rounded; infinite beyond the range of a double), any other an Integer.
  // On a defect the result is Null and the offset is just past the
  // offending byte.
  JSON ParseNumber(size_t& offset) {
    const size_t start = offset;
    if (At(offset) == '-') ++offset;
    if (At(offset) == '0') {
      ++offset;
    } else if (!SkipDigits(offset)) {
      return NumberDefect("ERROR: Number: Expected a digit, found '", offset);
    }
    bool is_float = false;
    if (At(offset) == '.') {
      ++offset;
      if (!SkipDigits(offset)) return NumberDefect("ERROR: Number: Expected a digit, found '", offset);
      is_float = true;
    }
    const char e = At(offset);
    if (e == 'e' || e == 'E') {
      ++offset;
      if (At(offset) == '+' || At(offset) == '-') ++offset;
      if (!SkipDigits(offset) || !EndsNumber(At(offset))) {
        return NumberDefect("ERROR: Number: Expected a number for exponent, found '", offset);
      }
      is_float = true;
    }
    if (!EndsNumber(At(offset))) return NumberDefect("ERROR: Number: unexpected character '", offset);

    const char* first = text.data() + start;
    const char* last = text.data() + offset;
    if (is_float) {
      // Atof reads up to a NUL, with a point as the decimal separator
      // whatever the process's locale.
      const std::string number(first, last);
      return JSON(limonp::Atof(number.c_str()));
    }
    int64_t value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last) {
      Report("ERROR: Number: Out of range, found '", std::string_view(first, static_cast<size_t>(last - first)));
      return JSON();
    }
    return JSON(value);
  }

  JSON NumberDefect(const char* message, size_t& offset) const {
    Report(message, At(offset));
    ++offset;
    return JSON();
  }

};

JSON JSON::Load(const std::string& text) {
  Parser parser{text};
  size_t offset = 0;
  return parser.ParseNext(offset, 0);
}

}  // namespace json
}  // namespace text
}  // namespace typing
}  // namespace vela
