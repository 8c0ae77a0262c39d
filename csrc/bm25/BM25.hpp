// BM25 sparse encoder: corpus statistics, document and query encoding.
//
// Documents are weighted by saturated, length-normalised term frequency,
// queries by inverse document frequency normalised to sum to 1. String and
// integer tokens share one statistics map: an integer token is counted and
// looked up under its decimal text.
//
// Not thread-safe: training mutates the object. The Python binding calls it
// with the interpreter lock held, which serialises calls on one object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bm25/TokenCounts.hpp"

namespace vela {
namespace typing {
namespace text {

// Throws std::runtime_error "document too long" for a document of more
// than 2147483647 tokens, which no count can hold.
void CheckDocumentLength(size_t n);

class BM25 {
 public:
  using StringTokens = std::vector<std::string>;
  using IntTokens = std::vector<int64_t>;
  using StringVector = std::map<std::string, double>;
  using IntVector = std::map<int64_t, double>;
  // A weight of a sparse vector, keyed by the position of the token's first
  // occurrence in the input; entries come in ascending token order.
  struct IndexedWeight {
    uint32_t index;
    double weight;
  };

  // Throws std::invalid_argument when b or k1 is not finite.
  BM25(double b, double k1);
  ~BM25();

  // Each call adds one non-empty document to the statistics.
  void train(const StringTokens& tokens_vec);
  void train(const IntTokens& tokens_vec);
  // A batch of integer documents; empty inner documents are skipped.
  void train(const std::vector<IntTokens>& tokens_vecs);

  // The same operations on views of string tokens, which they never copy;
  // the bindings use these.
  void train(const std::string_view* tokens, size_t n);
  void encode_document(const std::string_view* tokens, size_t n, std::vector<IndexedWeight>& out) const;
  void encode_query(const std::string_view* tokens, size_t n, std::vector<IndexedWeight>& out) const;

  // Trains a batch of documents given by their counts: `documents`
  // non-empty documents of `length` tokens altogether, in which the n
  // distinct tokens tokens[i] (hashes[i] = HashToken(tokens[i])) occur
  // counts[i] times. Leaves the statistics that training the documents one
  // by one leaves; throws as that would, but before the first change.
  void train_counted(const std::string_view* tokens, const uint64_t* hashes, const int64_t* counts, size_t n,
                     int64_t documents, int64_t length);
  // The same for the distinct tokens of `table` in its entry order (its
  // counts are not read), counted counts[i] times: a model that holds no
  // token yet takes a copy of the table instead of inserting each token.
  void train_counted(const TokenCounts& table, const int64_t* counts, int64_t documents, int64_t length);
  // The weights that encode_document gives the distinct tokens of a
  // document of n tokens that occur counts[0..m) times, into weights[0..m).
  void document_weights(const int32_t* counts, size_t m, size_t n, double* weights) const;

  StringVector encode_document(const StringTokens& tokens) const;
  IntVector encode_document(const IntTokens& tokens) const;
  StringVector encode_query(const StringTokens& tokens) const;
  IntVector encode_query(const IntTokens& tokens) const;

  double idf(const std::string& token) const;
  double idf(std::string_view token, uint64_t hash) const;

  // Writes the model file at `path`: write_model_file(path, dump_text()).
  void dump(const std::string& path) const;
  // The text of the model file. Throws std::runtime_error "Failed to dump:
  // ..." when a parameter or the average is not finite.
  std::string dump_text() const;
  // Writes `text` as the model file at `path`. The text goes to a temporary
  // file beside the target, which then replaces it, so a failed dump leaves
  // an earlier file whole. Throws std::runtime_error "Failed to dump: Unable
  // to open file <path>: <reason>" when the file cannot be opened or is not
  // a regular file (a FIFO, a directory, a device), "Failed to dump: <path>:
  // <reason>" when writing, flushing, closing or replacing fails, and
  // std::invalid_argument "embedded null byte" for a path holding a NUL.
  // Touches no model: it may run while another thread uses one.
  static void write_model_file(const std::string& path, const std::string& text);
  // Replaces the statistics from the text of a model file (standard JSON),
  // merging its tokens into the map, and sets the running token total to
  // the sum of the map's counts. Counts must be integers from 0 to
  // 2147483647, the three floats finite numbers. No rollback: a failure
  // (std::runtime_error "load <member> failed") leaves what was read before
  // it, and the failing member zeroed.
  void load(const std::string& text);

  // Per-document frequency maps. The string form keys on views of the
  // caller's tokens, which must outlive the map.
  std::unordered_map<std::string_view, int32_t> _token_frequency(const StringTokens& tokens) const;
  std::unordered_map<int64_t, int32_t> _token_frequency(const IntTokens& tokens) const;

  void _train(const StringTokens& tokens);
  void _train(const IntTokens& tokens);

  // Read-only views of the statistics, for tests and the model file.
  double b() const { return _b; }
  double k1() const { return _k1; }
  int32_t doc_count() const { return _doc_count; }
  int64_t doc_length_sum() const { return _doc_length_sum; }
  double doc_length_average() const { return _doc_length_average; }
  // A copy of the token counts, for tests.
  std::unordered_map<std::string, int32_t> doc_token_frequency() const {
    std::unordered_map<std::string, int32_t> copy;
    for (const auto& entry : _doc_token_frequency.entries()) copy.emplace(entry.token, entry.count);
    return copy;
  }

 private:
  // Adds one document of `length` tokens, counted: every check comes
  // before the first change.
  void _add_document(const std::string_view* tokens, const DocumentCounts& doc, int64_t length);
  // `documents` more documents of `length` tokens altogether in the
  // document statistics.
  void _count_documents(int64_t documents, int64_t length);
  // Whether train_counted has documents to add: false for none; throws
  // when the totals are inconsistent or the document count would overflow.
  bool _check_counted(int64_t documents, int64_t length) const;
  void _check_ready() const;
  // The distinct tokens of a non-empty document to encode, in ascending
  // order, in this thread's scratch.
  const DocumentCounts& _sorted_counts(const std::string_view* tokens, size_t n) const;

  double _b;
  double _k1;
  int32_t _doc_count;
  int64_t _doc_length_sum;
  double _doc_length_average;
  TokenCounts _doc_token_frequency;
  // An upper bound of every value in _doc_token_frequency; while it leaves
  // room for a whole document, training needs no per-token overflow check.
  int64_t _largest_count;
};

}  // namespace text
}  // namespace typing
}  // namespace vela
