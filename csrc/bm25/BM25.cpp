#include "bm25/BM25.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "json/JSON.hpp"
#include "tokenizer/limonp/File.hpp"
#include "tokenizer/limonp/StringUtil.hpp"

namespace vela {
namespace typing {
namespace text {

void CheckDocumentLength(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("document too long: more than 2147483647 tokens");
  }
}

namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr const char* kEmptyDocument = "trainning tokens_vec should not be empty";
constexpr const char* kNotInitialized = "BM25 has not been initialized";

[[noreturn]] void ThrowDocumentCountOverflow() {
  throw std::runtime_error("document count overflow: the model already holds 2147483647 documents");
}

[[noreturn]] void ThrowTokenCountOverflow(std::string_view token) {
  throw std::runtime_error("token count overflow: the count of '" + limonp::Bounded(token) + "' would pass 2147483647");
}

// Scratch reused by every call on this thread: calls never nest. One
// thread-local object, reached once per call (in a shared library every
// reach of a thread-local is a function call).
//
// Not inlined: inlined, the compiler may look the thread-local up again at
// every use inside the loops that follow (a call each, in a shared library),
// where through the returned reference it is a plain pointer.
__attribute__((noinline)) DocumentCounts& LocalScratch() {
  thread_local DocumentCounts scratch;
  return scratch;
}

std::vector<std::string_view> Views(const BM25::StringTokens& tokens) {
  return std::vector<std::string_view>(tokens.begin(), tokens.end());
}

// Distinct integer tokens with their counts, in ascending numeric order.
std::vector<std::pair<int64_t, int32_t>> CountIntegers(const BM25::IntTokens& tokens) {
  CheckDocumentLength(tokens.size());
  std::vector<int64_t> sorted(tokens);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<int64_t, int32_t>> counts;
  counts.reserve(sorted.size());
  for (int64_t v : sorted) {
    if (!counts.empty() && counts.back().first == v) {
      ++counts.back().second;
    } else {
      counts.emplace_back(v, 1);
    }
  }
  return counts;
}

// The statistics key of an integer token: its shortest decimal text.
struct DecimalKey {
  char digits[24];
  std::string_view view;
  explicit DecimalKey(int64_t v) {
    const auto result = std::to_chars(digits, digits + sizeof(digits), v);
    view = std::string_view(digits, static_cast<size_t>(result.ptr - digits));
  }
};

// K of the document weights; the order of operations is part of the model.
double SaturationK(size_t n, double average, double b, double k1) {
  return ((static_cast<double>(n) / average) * b + (1 - b)) * k1;
}

// A document weight: the saturated term frequency of a token counted f times.
inline double SaturatedWeight(double f, double K) { return f / (K + f); }

// Query weights are divided by their sum taken in ascending key order.
template <typename Weights, typename Get>
void Normalise(Weights& weights, Get&& get) {
  double sum = 0.0;
  for (auto& w : weights) sum += get(w);
  for (auto& w : weights) get(w) /= sum;
}

}  // namespace

BM25::BM25(double b, double k1)
    : _b(b), _k1(k1), _doc_count(0), _doc_length_sum(0), _doc_length_average(0.0), _largest_count(0) {
  // Non-finite parameters would make every weight NaN; their range is not
  // checked.
  if (!std::isfinite(b)) throw std::invalid_argument("b must be a finite number");
  if (!std::isfinite(k1)) throw std::invalid_argument("k1 must be a finite number");
}

BM25::~BM25() = default;

void BM25::train(const StringTokens& tokens_vec) {
  if (tokens_vec.empty()) throw std::runtime_error(kEmptyDocument);
  _train(tokens_vec);
}

void BM25::train(const IntTokens& tokens_vec) {
  if (tokens_vec.empty()) throw std::runtime_error(kEmptyDocument);
  _train(tokens_vec);
}

void BM25::train(const std::vector<IntTokens>& tokens_vecs) {
  if (tokens_vecs.empty()) throw std::runtime_error(kEmptyDocument);
  for (const auto& tokens : tokens_vecs) _train(tokens);
}

void BM25::train(const std::string_view* tokens, size_t n) {
  if (n == 0) throw std::runtime_error(kEmptyDocument);
  CheckDocumentLength(n);
  DocumentCounts& doc = LocalScratch();
  const int64_t length = static_cast<int64_t>(n);
  if (_doc_count >= kMaxCount || _largest_count > kMaxCount - length) {
    // Near a limit: the document is counted first, so that every check
    // comes before the first change.
    doc.Count(tokens, n);
    _add_document(tokens, doc, length);
    return;
  }
  // No count can overflow: each token goes straight to the model's map,
  // its slot asked for ahead of the lookups.
  if (doc.hashes.size() < n) doc.hashes.resize(n);
  uint64_t* const hashes = doc.hashes.data();
  for (size_t k = 0; k < n; ++k) {
    hashes[k] = HashToken(tokens[k]);
    _doc_token_frequency.prefetch(hashes[k]);
  }
  int64_t largest = _largest_count;
  for (size_t k = 0; k < n; ++k) {
    int32_t& total = _doc_token_frequency.get_or_insert(tokens[k], hashes[k]);
    ++total;
    largest = std::max<int64_t>(largest, total);
  }
  _largest_count = largest;
  _count_documents(1, length);
}

std::unordered_map<std::string_view, int32_t> BM25::_token_frequency(const StringTokens& tokens) const {
  std::unordered_map<std::string_view, int32_t> frequency;
  for (const auto& token : tokens) ++frequency[token];
  return frequency;
}

std::unordered_map<int64_t, int32_t> BM25::_token_frequency(const IntTokens& tokens) const {
  std::unordered_map<int64_t, int32_t> frequency;
  for (int64_t token : tokens) ++frequency[token];
  return frequency;
}

void BM25::_train(const StringTokens& tokens) {
  if (tokens.empty()) return;
  const auto views = Views(tokens);
  train(views.data(), views.size());
}

void BM25::_train(const IntTokens& tokens) {
  if (tokens.empty()) return;
  const auto counts = CountIntegers(tokens);
  // The distinct tokens as a counted document of their decimal keys.
  std::vector<DecimalKey> keys;
  keys.reserve(counts.size());
  std::vector<std::string_view> views;
  views.reserve(counts.size());
  DocumentCounts doc;
  for (const auto& [token, count] : counts) {
    keys.emplace_back(token);
    views.push_back(keys.back().view);
    doc.hashes.push_back(HashToken(views.back()));
    doc.distinct.push_back({static_cast<uint32_t>(doc.distinct.size()), count});
  }
  _add_document(views.data(), doc, static_cast<int64_t>(tokens.size()));
}

void BM25::_add_document(const std::string_view* tokens, const DocumentCounts& doc, int64_t length) {
  if (_doc_count >= kMaxCount) {
    ThrowDocumentCountOverflow();
  }
  // While the largest count leaves room for the whole document, no single
  // token can overflow and the per-token check is skipped.
  if (_largest_count > kMaxCount - length) {
    for (const auto& d : doc.distinct) {
      const int32_t* total = _doc_token_frequency.find(tokens[d.first], doc.hashes[d.first]);
      if (total != nullptr && *total > kMaxCount - d.count) {
        ThrowTokenCountOverflow(tokens[d.first]);
      }
    }
  }
  int64_t largest = _largest_count;
  for (const auto& d : doc.distinct) _doc_token_frequency.prefetch(doc.hashes[d.first]);
  for (const auto& d : doc.distinct) {
    int32_t& total = _doc_token_frequency.get_or_insert(tokens[d.first], doc.hashes[d.first]);
    total += d.count;
    largest = std::max<int64_t>(largest, total);
  }
  _largest_count = largest;
  _count_documents(1, length);
}

void BM25::_count_documents(int64_t documents, int64_t length) {
  _doc_count += static_cast<int32_t>(documents);
  _doc_length_sum += length;
  _doc_length_average = static_cast<double>(_doc_length_sum) / static_cast<double>(_doc_count);
}

bool BM25::_check_counted(int64_t documents, int64_t length) const {
  if (documents == 0) return false;
  if (documents < 0 || length < documents) throw std::invalid_argument("train_counted: inconsistent totals");
  if (_doc_count > kMaxCount - documents) {
    ThrowDocumentCountOverflow();
  }
  return true;
}

void BM25::_check_ready() const {
  if (_doc_count == 0 || std::fabs(_doc_length_average) < 1e-9) throw std::runtime_error(kNotInitialized);
}

double BM25::idf(std::string_view token, uint64_t hash) const {
  // N + 1 in 64 bits: the same value as the 32-bit sum wherever that is defined.
  const double n_plus_1 = static_cast<double>(static_cast<int64_t>(_doc_count) + 1);
  const int32_t* frequency = _doc_token_frequency.find(token, hash);
  if (frequency != nullptr) return std::log(n_plus_1 / (*frequency + 0.5));
  return std::log(n_plus_1 / 1.5);
}

double BM25::idf(const std::string& token) const { return idf(token, HashToken(token)); }

const DocumentCounts& BM25::_sorted_counts(const std::string_view* tokens, size_t n) const {
  _check_ready();
  CheckDocumentLength(n);
  DocumentCounts& doc = LocalScratch();
  doc.Count(tokens, n);
  doc.SortDistinct(tokens);
  return doc;
}

void BM25::encode_document(const std::string_view* tokens, size_t n, std::vector<IndexedWeight>& out) const {
  out.clear();
  if (n == 0) return;
  const DocumentCounts& doc = _sorted_counts(tokens, n);
  const double K = SaturationK(n, _doc_length_average, _b, _k1);
  out.resize(doc.distinct.size());
  IndexedWeight* w = out.data();
  for (const auto& d : doc.distinct) {
    *w++ = IndexedWeight{d.first, SaturatedWeight(d.count, K)};
  }
}

void BM25::encode_query(const std::string_view* tokens, size_t n, std::vector<IndexedWeight>& out) const {
  out.clear();
  if (n == 0) return;
  const DocumentCounts& doc = _sorted_counts(tokens, n);
  // Every lookup's slot is asked for before the first lookup.
  for (const auto& d : doc.distinct) _doc_token_frequency.prefetch(doc.hashes[d.first]);
  // A repeated token keeps the weight of its first occurrence: its idf.
  out.resize(doc.distinct.size());
  IndexedWeight* w = out.data();
  for (const auto& d : doc.distinct) *w++ = IndexedWeight{d.first, idf(tokens[d.first], doc.hashes[d.first])};
  Normalise(out, [](IndexedWeight& w) -> double& { return w.weight; });
}

void BM25::document_weights(const int32_t* counts, size_t m, size_t n, double* weights) const {
  if (m == 0) return;
  _check_ready();
  CheckDocumentLength(n);
  const double K = SaturationK(n, _doc_length_average, _b, _k1);
  for (size_t i = 0; i < m; ++i) weights[i] = SaturatedWeight(counts[i], K);
}

void BM25::train_counted(const std::string_view* tokens, const uint64_t* hashes, const int64_t* counts, size_t n,
                         int64_t documents, int64_t length) {
  if (!_check_counted(documents, length)) return;
  for (size_t i = 0; i < n; ++i) {
    const int32_t* total = _doc_token_frequency.find(tokens[i], hashes[i]);
    const int64_t before = total != nullptr ? *total : 0;
    if (counts[i] > kMaxCount - before) {
      ThrowTokenCountOverflow(tokens[i]);
    }
  }
  _doc_token_frequency.reserve(_doc_token_frequency.size() + n);
  int64_t largest = _largest_count;
  for (size_t i = 0; i < n; ++i) _doc_token_frequency.prefetch(hashes[i]);
  for (size_t i = 0; i < n; ++i) {
    int32_t& total = _doc_token_frequency.get_or_insert(tokens[i], hashes[i]);
    total += static_cast<int32_t>(counts[i]);
    largest = std::max<int64_t>(largest, total);
  }
  _largest_count = largest;
  _count_documents(documents, length);
}

void BM25::train_counted(const TokenCounts& table, const int64_t* counts, int64_t documents, int64_t length) {
  if (!_check_counted(documents, length)) return;
  const size_t n = table.size();
  if (!_doc_token_frequency.empty()) {
    std::vector<std::string_view> tokens;
    std::vector<uint64_t> hashes;
    tokens.reserve(n);
    hashes.reserve(n);
    for (const auto& entry : table.entries()) {
      tokens.push_back(entry.token);
      hashes.push_back(HashToken(entry.token));
    }
    train_counted(tokens.data(), hashes.data(), counts, n, documents, length);
    return;
  }
  int64_t largest = _largest_count;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] > kMaxCount) {
      ThrowTokenCountOverflow(table.entries()[i].token);
    }
    largest = std::max(largest, counts[i]);
  }
  TokenCounts trained = table;
  for (size_t i = 0; i < n; ++i) trained.set_count(i, static_cast<int32_t>(counts[i]));
  _doc_token_frequency = std::move(trained);
  _largest_count = largest;
  _count_documents(documents, length);
}

namespace {

BM25::StringVector ToMap(const std::vector<std::string_view>& views, const std::vector<BM25::IndexedWeight>& weights) {
  BM25::StringVector result;
  for (const auto& w : weights) result.emplace_hint(result.end(), std::string(views[w.index]), w.weight);
  return result;
}

}  // namespace

BM25::StringVector BM25::encode_document(const StringTokens& tokens) const {
  const auto views = Views(tokens);
  std::vector<IndexedWeight> weights;
  encode_document(views.data(), views.size(), weights);
  return ToMap(views, weights);
}

BM25::StringVector BM25::encode_query(const StringTokens& tokens) const {
  const auto views = Views(tokens);
  std::vector<IndexedWeight> weights;
  encode_query(views.data(), views.size(), weights);
  return ToMap(views, weights);
}

BM25::IntVector BM25::encode_document(const IntTokens& tokens) const {
  if (tokens.empty()) return {};
  _check_ready();
  const auto counts = CountIntegers(tokens);
  const double K = SaturationK(tokens.size(), _doc_length_average, _b, _k1);
  IntVector result;
  for (const auto& [token, count] : counts) {
    result.emplace_hint(result.end(), token, SaturatedWeight(count, K));
  }
  return result;
}

BM25::IntVector BM25::encode_query(const IntTokens& tokens) const {
  if (tokens.empty()) return {};
  _check_ready();
  IntVector result;
  for (const auto& [token, count] : CountIntegers(tokens)) {
    (void)count;
    const DecimalKey key(token);
    result.emplace_hint(result.end(), token, idf(key.view, HashToken(key.view)));
  }
  Normalise(result, [](auto& entry) -> double& { return entry.second; });
  return result;
}

// ---------------------------------------------------------------------------
// Model file

namespace {

// "Failed to dump: Unable to open file <path>: <reason>".
[[noreturn]] void ThrowUnableToOpen(const std::string& path, const char* reason) {
  throw std::runtime_error("Failed to dump: Unable to open file " + limonp::Bounded(path) + ": " + reason);
}

// "Failed to dump: <path>: <the system's text for error>".
[[noreturn]] void ThrowDumpError(const std::string& path, int error) {
  throw std::runtime_error("Failed to dump: " + limonp::Bounded(path) + ": " + std::strerror(error));
}

// Writes all of `text` to `fd`; returns 0 or the errno of the failure.
int WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Opens a new file beside `target` (same directory), or returns -1.
int OpenTemporary(const std::string& target, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = directory + ".dururovezo-dump-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes `text` to a temporary file beside `path`, flushes it to the disk
// and renames it over `path`: an earlier file there is replaced whole or
// not at all. Only a regular file is written: a FIFO, a directory or a
// device at `path` is refused, as is a path with a NUL byte
// (std::invalid_argument "embedded null byte").
void WriteReplacing(const std::string& path, const std::string& text) {
  limonp::CheckPath(path);
  if (path.empty()) ThrowUnableToOpen(path, std::strerror(ENOENT));
  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists) {
    if (const char* reason = limonp::NotRegular(existing.st_mode)) ThrowUnableToOpen(path, reason);
  }

  std::string target = path;
  if (exists) {
    // Mode "w" writes through a symbolic link: replace the file it names.
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) ThrowUnableToOpen(path, std::strerror(errno));
      target = resolved;
      std::free(resolved);
    }
    // Mode "w" fails on a file that cannot be opened for writing. Without
    // waiting: the file may have become a FIFO since.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (probe < 0) ThrowUnableToOpen(path, std::strerror(errno));
    ::close(probe);
  }

  std::string temporary;
  const int fd = OpenTemporary(target, temporary);
  if (fd < 0) ThrowUnableToOpen(path, std::strerror(errno));
  if (exists) {
    // The replacement keeps the earlier file's permissions and, where
    // allowed, its owner.
    (void)::fchmod(fd, existing.st_mode & 07777);
    (void)::fchown(fd, existing.st_uid, existing.st_gid);
  }
  int error = WriteAll(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    ThrowDumpError(path, error);
  }
}

constexpr size_t kPrefetchDistance = 16;

struct TokenCount {
  std::string token;
  int32_t count;
};

// A position in a vector of TokenCount with the key it is sorted under.
// Sorting these small records moves no strings.
struct SortKey {
  uint64_t key;
  size_t index;
};

// A count of the model file: from 0 to 2147483647.
bool FitsCount(int64_t value) { return value >= 0 && value <= kMaxCount; }

}  // namespace

void BM25::dump(const std::string& path) const { write_model_file(path, dump_text()); }

void BM25::write_model_file(const std::string& path, const std::string& text) { WriteReplacing(path, text); }

std::string BM25::dump_text() const {
  // Non-finite numbers would be written as letters, which no parser reads.
  if (!std::isfinite(_b)) throw std::runtime_error("Failed to dump: _b is not finite");
  if (!std::isfinite(_k1)) throw std::runtime_error("Failed to dump: _k1 is not finite");
  if (!std::isfinite(_doc_length_average)) {
    throw std::runtime_error("Failed to dump: _doc_length_average is not finite");
  }

  // One pass over the hash map copies the tokens into a vector, so that
  // sorting them chases none of its scattered nodes; most comparisons
  // decide on the prefix key alone. Tokens in ascending byte order then
  // append to the object in constant time.
  std::vector<TokenCount> entries;
  std::vector<SortKey> order;
  entries.reserve(_doc_token_frequency.size());
  order.reserve(_doc_token_frequency.size());
  for (const auto& entry : _doc_token_frequency.entries()) {
    order.push_back({BytePrefix(entry.token), entries.size()});
    entries.push_back({entry.token, entry.count});
  }
  std::sort(order.begin(), order.end(), [&entries](const SortKey& x, const SortKey& y) {
    if (x.key != y.key) return x.key < y.key;
    return entries[x.index].token < entries[y.index].token;
  });
  json::JSON tokens = json::Object();
  for (size_t i = 0; i < order.size(); ++i) {
    // The entries are read in an order unrelated to their place in memory:
    // ask for each a few steps ahead.
    if (i + kPrefetchDistance < order.size()) __builtin_prefetch(&entries[order[i + kPrefetchDistance].index]);
    TokenCount& entry = entries[order[i].index];
    tokens.Set(std::move(entry.token), json::JSON(entry.count));
  }

  json::JSON root = json::Object();
  root["_doc_token_frequency"] = std::move(tokens);
  root["_doc_count"] = json::JSON(_doc_count);
  root["_doc_length_average"] = json::JSON(_doc_length_average);
  root["_b"] = json::JSON(_b);
  root["_k1"] = json::JSON(_k1);
  // Exactly what the stream operator writes.
  return root.dump(1, "  ");
}

namespace {

// Stores the token counts of a parsed model file into `frequency`, keeping
// `largest_count` an upper bound of every count. In name order, the members
// up to the first bad value (not an Integer, or not a count) are stored;
// the bad one is stored as 0 and ends the merge with an error. Parsed names
// are stored escaped: each is turned back into its token.
void MergeTokens(const json::JSON::MemberMap& members, TokenCounts& frequency, int64_t& largest_count) {
  frequency.reserve(frequency.size() + members.size());
  for (const auto& member : members) {
    bool ok = false;
    const int64_t count = member.second.AsInteger(ok);
    const bool fits = ok && FitsCount(count);
    const std::string& name = member.first;
    int32_t& stored = name.find('\\') == std::string::npos ? frequency.get_or_insert(name)
                                                            : frequency.get_or_insert(json::json_unescape(name));
    stored = fits ? static_cast<int32_t>(count) : 0;
    largest_count = std::max<int64_t>(largest_count, stored);
    if (!fits) throw std::runtime_error("load doc_token_frequency failed");
  }
}

}  // namespace

void BM25::load(const std::string& text) {
  if (text.empty()) throw std::runtime_error("json data should not be empty");
  json::JSON root = json::JSON::Load(text);

  json::JSON tokens = std::move(root["_doc_token_frequency"]);
  if (tokens.GetKind() == json::JSON::Kind::Object) {
    // A token object cut short by a defect (a name that is not a string
    // the parser can read, say) would merge only some of its tokens.
    if (!tokens.Complete()) throw std::runtime_error("load doc_token_frequency failed");
    MergeTokens(tokens.Members(), _doc_token_frequency, _largest_count);
  }
  // The running token total, which the file does not hold: after training
  // alone it is the sum of the token counts, so that further training keeps
  // the average the mean length of every document.
  int64_t total = 0;
  for (const auto& entry : _doc_token_frequency.entries()) total += entry.count;
  _doc_length_sum = total;

  bool ok = false;
  const int64_t count = root["_doc_count"].AsInteger(ok);
  if (!ok || !FitsCount(count)) {
    _doc_count = 0;
    throw std::runtime_error("load doc_count failed");
  }
  _doc_count = static_cast<int32_t>(count);

  // Each float must be a finite number; a failing one is set to 0.0.
  const auto read_float = [&root](const char* name, double& member, const char* error) {
    bool found = false;
    const double value = root[name].AsFloat(found);
    member = found && std::isfinite(value) ? value : 0.0;
    if (!found || !std::isfinite(value)) throw std::runtime_error(error);
  };
  read_float("_doc_length_average", _doc_length_average, "load doc_length_average failed");
  read_float("_b", _b, "load b failed");
  read_float("_k1", _k1, "load k1 failed");
}

}  // namespace text
}  // namespace typing
}  // namespace vela
