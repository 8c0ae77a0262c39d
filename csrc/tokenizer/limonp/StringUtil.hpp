// Splitting data-file lines into fields, and reading numbers from them.
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vela {
namespace typing {
namespace text {
namespace limonp {

// Every byte of `seps` separates. Adjacent separators give empty fields, a
// leading one an empty first field; a trailing one adds no field; after
// `max_splits` splits the rest is the last field.
inline void Split(const std::string& src, std::vector<std::string>& res, const std::string& seps,
                  size_t max_splits = std::string::npos) {
  res.clear();
  size_t start = 0;
  for (;;) {
    if (start >= src.size()) return;
    if (seps.empty()) break;
    const size_t end = src.find_first_of(seps, start);
    if (end == std::string::npos) break;
    if (res.size() >= max_splits) break;
    res.push_back(src.substr(start, end - start));
    start = end + 1;
  }
  res.push_back(src.substr(start));
}

// The fields that Split gives for the one separator byte `sep` (no limit),
// as views into `src`, without copying: the first `capacity` of them go to
// `fields`. Returns how many fields Split would give, counting no further
// than capacity + 1, so a caller that wants exactly k fields passes k.
inline size_t SplitFields(std::string_view src, char sep, std::string_view* fields, size_t capacity) {
  size_t count = 0;
  size_t start = 0;
  while (start < src.size()) {
    const size_t end = src.find(sep, start);
    if (count == capacity) return count + 1;
    if (end == std::string_view::npos) {
      fields[count++] = src.substr(start);
      return count;
    }
    fields[count++] = src.substr(start, end - start);
    start = end + 1;
  }
  return count;
}

// The most bytes of one piece of input that a message quotes.
constexpr size_t kMaxQuoted = 256;

// `text` for a message: whole up to kMaxQuoted bytes; longer, its first
// kMaxQuoted bytes (fewer, to end on a UTF-8 character boundary) and a mark
// of the cut with the full size.
inline std::string Bounded(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  size_t end = kMaxQuoted;
  // Back over continuation bytes (10xxxxxx), at most three.
  for (size_t k = 0; k < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  return std::string(text.substr(0, end)) + "[... cut: " + std::to_string(text.size()) + " bytes in all]";
}

// How many times the byte `c` occurs in `s`.
// Eight bytes at a time: a byte of x ^ pattern is zero exactly where the
// byte equals c, and the zero bytes of a word are counted by their high bits.
inline size_t CountByte(std::string_view s, char c) {
  const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const uint64_t pattern = ones * static_cast<unsigned char>(c);
  size_t count = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    x ^= pattern;
    // A byte's high bit ends up set when the byte is zero, and only then.
    const uint64_t zero = ~(((x & ~highs) + ~highs) | x) & highs;
    // One per zero byte in the low bits of each byte, summed into the top byte.
    count += static_cast<size_t>(((zero >> 7) * ones) >> 56);
  }
  for (; i < s.size(); ++i) count += s[i] == c;
  return count;
}

// Takes the next field up to the byte `sep` off the front of `rest`, as
// Split gives them: false once `rest` is empty, so a final separator
// starts no field, while adjacent separators give an empty one.
inline bool NextField(std::string_view& rest, char sep, std::string_view& field) {
  if (rest.empty()) return false;
  const size_t stop = rest.find(sep);
  if (stop == std::string_view::npos) {
    field = rest;
    rest = std::string_view();
  } else {
    field = rest.substr(0, stop);
    rest.remove_prefix(stop + 1);
  }
  return true;
}

// The next line of a file's content, without its line feed (as std::getline
// reads them: a final line feed starts no line).
inline bool NextLine(std::string_view& rest, std::string_view& line) { return NextField(rest, '\n', line); }

// Up to N fields of a line as views (see SplitFields), indexed like the
// vector Split fills; size() is the number of fields Split would give,
// counted no further than N + 1.
template <size_t N>
struct FieldViews {
  std::string_view fields[N];
  size_t count = 0;

  void Split(std::string_view line, char sep) { count = SplitFields(line, sep, fields, N); }
  size_t size() const { return count; }
  const std::string_view& operator[](size_t i) const { return fields[i]; }
};

// The "C" locale. Numbers in data and model files are read and written in
// it, whatever locale the process has set (a decimal comma would otherwise
// change what they mean).
inline locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// std::atof in the "C" locale.
inline double Atof(const char* text) { return strtod_l(text, nullptr, CLocale()); }

// std::to_string(value) in the "C" locale ("%f": six decimals).
inline std::string FixedSix(double value) {
  const locale_t previous = uselocale(CLocale());
  std::string text = std::to_string(value);
  uselocale(previous);
  return text;
}

// Atof of the bytes [begin, end) taken as a string of their own: the
// longest numeric prefix, 0.0 when there is none. A plain decimal number
// ("-12", "3.25", "1e-5") is converted here, correctly rounded like atof;
// anything else (leading white space or plus sign, hexadecimal, inf, nan,
// a value out of range) goes to Atof itself.
inline double AtofField(const char* begin, const char* end) {
  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  uint64_t whole = 0;
  while (p != end && static_cast<unsigned>(*p - '0') < 10) whole = whole * 10 + static_cast<unsigned>(*p++ - '0');
  const size_t n_digits = static_cast<size_t>(p - digits);
  const bool hex = n_digits == 1 && *digits == '0' && p != end && (*p == 'x' || *p == 'X');
  if (!hex) {
    if (n_digits > 0 && n_digits <= 15 && (p == end || (*p != '.' && *p != 'e' && *p != 'E'))) {
      // Fewer than 2^53: exact as a double, as atof makes it.
      const double value = static_cast<double>(whole);
      return negative ? -value : value;
    }
    const char* q = p;
    size_t n_fraction = 0;
    uint64_t mantissa = whole;
    if (q != end && *q == '.') {
      ++q;
      while (q != end && static_cast<unsigned>(*q - '0') < 10) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        ++n_fraction;
      }
    }
    if (n_digits + n_fraction > 0) {
      bool has_exponent = false;
      if (q != end && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e != end && (*e == '+' || *e == '-')) ++e;
        if (e != end && static_cast<unsigned>(*e - '0') < 10) {
          while (e != end && static_cast<unsigned>(*e - '0') < 10) ++e;
          q = e;
          has_exponent = true;
        }
      }
      if (!has_exponent && n_digits + n_fraction <= 15 && n_fraction <= 22) {
        // Both the digits (below 2^53) and the power of ten (at most 10^22)
        // are exact doubles, so one correctly rounded division gives the
        // correctly rounded value, as atof does.
        static constexpr double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const double value = static_cast<double>(mantissa) / kPowers[n_fraction];
        return negative ? -value : value;
      }
      double value = 0.0;
      const std::from_chars_result r = std::from_chars(begin, q, value, std::chars_format::general);
      if (r.ec == std::errc() && r.ptr == q) return value;
    }
  }
  return Atof(std::string(begin, end).c_str());
}

}  // namespace limonp
}  // namespace text
}  // namespace typing
}  // namespace vela
