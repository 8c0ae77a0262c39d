// Splitting data-file lines into fields.
#pragma once

#include <string>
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

}  // namespace limonp
}  // namespace text
}  // namespace typing
}  // namespace vela
