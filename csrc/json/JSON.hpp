// A small dynamically typed JSON value, its serialiser and a lenient parser.
//
// A value holds one of seven kinds; containers own their elements and copies
// are deep. Objects keep their members in byte order of the names. Strings
// hold raw bytes and are escaped only on output.
//
// Member names come in two forms. Names set through indexing or `Set` are
// raw bytes and are escaped on output like strings. Objects made by
// `JSON::Load` store their names already escaped (`json_escape` of the
// decoded name) and write them back verbatim, so a parsed document is never
// escaped twice; `json_unescape` turns such a name back into its bytes.
//
// The parser reads standard JSON (RFC 8259): strings with every escape,
// \uXXXX decoded to UTF-8 (surrogate pairs included), numbers in JSON's
// grammar. It is lenient in a few ways: raw control bytes inside strings
// are taken as they are, an unknown escape keeps its backslash, and text
// after the first value is ignored. It never throws (but for allocation
// failures): on a defect it writes one line to standard error, substitutes
// a value and goes on.
//
// Values carry no locks: a tree may be read from several threads only while
// nobody modifies it, and indexing is a modification (it inserts members).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vela {
namespace typing {
namespace text {
namespace json {

class JSON {
 public:
  enum class Kind : int32_t { Null = 0, Object = 1, Array = 2, String = 3, Float = 4, Integer = 5, Bool = 6 };

  using MemberMap = std::map<std::string, JSON>;
  using ElementList = std::deque<JSON>;

  // Nesting deeper than this many containers is refused by `Load`.
  static constexpr int kMaxDepth = 512;

  JSON() noexcept : kind_(Kind::Null) { payload_.integer = 0; }
  JSON(bool value) noexcept : kind_(Kind::Bool) { payload_.boolean = value; }
  template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                    (std::is_signed<T>::value || sizeof(T) < sizeof(int64_t)),
                                                int>::type = 0>
  JSON(T value) noexcept : kind_(Kind::Integer) {
    payload_.integer = static_cast<int64_t>(value);
  }
  JSON(double value) noexcept : kind_(Kind::Float) { payload_.number = value; }
  JSON(const std::string& value);
  JSON(std::string&& value);
  // Without this a string literal would convert to bool.
  JSON(const char* value);

  JSON(const JSON& other);
  JSON(JSON&& other) noexcept;
  // Safe when `other` is this value or lies inside it.
  JSON& operator=(const JSON& other);
  JSON& operator=(JSON&& other) noexcept;
  ~JSON();

  JSON& operator=(bool value);
  template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                    (std::is_signed<T>::value || sizeof(T) < sizeof(int64_t)),
                                                int>::type = 0>
  JSON& operator=(T value) {
    SetInteger(static_cast<int64_t>(value));
    return *this;
  }
  JSON& operator=(double value);
  JSON& operator=(const std::string& value);
  JSON& operator=(std::string&& value);
  JSON& operator=(const char* value);

  // Member by name; a value that is not an Object first becomes an empty
  // Object (its content is lost), and a missing member is inserted as Null.
  JSON& operator[](const std::string& name);
  // Element by position; a value that is not an Array first becomes an empty
  // Array, and the array grows to index + 1 elements (new ones Null).
  JSON& operator[](uint32_t index);

  // Sets the member `name` (inserting or overwriting) by moving `value` in,
  // converting a non-Object to an empty Object first. Takes amortised
  // constant time when names arrive in ascending byte order.
  JSON& Set(std::string name, JSON value);
  // Appends an element, converting a non-Array to an empty Array first.
  JSON& Append(JSON value);

  Kind GetKind() const noexcept { return kind_; }

  // Strict typed reads: a kind mismatch gives 0 (or 0.0, or an empty
  // string) and sets `ok` to false; nothing is converted between kinds.
  int64_t AsInteger(bool& ok) const noexcept;
  double AsFloat(bool& ok) const noexcept;
  bool AsBool(bool& ok) const noexcept;
  std::string AsString(bool& ok) const;
  // `json_escape` of a String's bytes; empty for every other kind.
  std::string AsEscapedString() const;

  // (name, value) pairs of an Object in name order; empty for other kinds.
  const MemberMap& Members() const noexcept;
  // Elements of an Array in order; empty for other kinds.
  const ElementList& Elements() const noexcept;
  // True for an Object made by `Load`: its names are stored escaped.
  bool NamesEscaped() const noexcept;
  // False for an Object whose parse stopped at a defect (a missing colon or
  // comma, or a member name that failed to parse): members after the defect
  // are missing. True for every other value.
  bool Complete() const noexcept;

  // The text of the value; `tab` repeated `depth` times indents members.
  std::string dump(int depth, std::string tab) const;

  // Parses the first value of `text`; whatever follows it is ignored.
  static JSON Load(const std::string& text);

 private:
  struct ObjectData;
  struct Parser;
  friend struct Parser;
  friend JSON Array();
  friend JSON Object();

  void ClearInternal() noexcept;
  void Become(Kind kind) noexcept;
  void SetInteger(int64_t value) noexcept;
  void SetString(std::string&& value);
  void MakeObject();
  void MakeArray();
  void DumpTo(std::string& out, int depth, const std::string& tab) const;

  Kind kind_;
  union Payload {
    ObjectData* object;
    ElementList* array;
    std::string* string;
    double number;
    int64_t integer;
    bool boolean;
  } payload_;
};

// A new empty Array / Object.
JSON Array();
JSON Object();

// Writes `value.dump(1, "  ")`, with nothing before or after it.
std::ostream& operator<<(std::ostream& os, const JSON& value);

// The escaped copy of a string: backspace, tab, line feed, form feed,
// carriage return, double quote and backslash become two-character
// sequences, the other bytes below 0x20 \u00XX (lower-case hex); every
// other byte is copied unchanged.
std::string json_escape(std::string_view text);
// The inverse of `json_escape` on its results: turns the seven two-character
// sequences and \u00XX of a byte below 0x20 back into their bytes; any
// other backslash is kept as it is.
std::string json_unescape(std::string_view text);

}  // namespace json
}  // namespace text
}  // namespace typing
}  // namespace vela
