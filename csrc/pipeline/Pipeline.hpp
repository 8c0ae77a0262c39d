// The batch paths from texts to sparse rows: cutting, training a BM25 model
// and its vocabulary, and encoding, each over a TextBatch on native
// threads. Every result equals what the per-text operations give, in text
// order, whatever the number of threads: ranges of texts are worked on
// apart and merged in order, training adds the same integer counts, and
// the weights come from the BM25 encoder itself.
//
// A failure on one text throws ItemFailure with the text's index in the
// batch (the first failing text, whatever the number of threads).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bm25/BM25.hpp"
#include "pipeline/Batch.hpp"
#include "pipeline/TextAnalyzer.hpp"
#include "pipeline/Vocabulary.hpp"
#include "tokenizer/jieba/Jieba.hpp"

namespace vela {
namespace typing {
namespace text {

// Words of a batch of texts: text i has words[ends[i - 1] .. ends[i]), views
// into the batch's bytes.
struct BatchWords {
  std::vector<std::string_view> words;
  std::vector<size_t> ends;
};

// The accurate (search false) or search cut of every text of `batch`.
void CutBatch(const jieba::Jieba& facade, const TextBatch& batch, bool search, unsigned threads, BatchWords& out);

// Rows of a CSR matrix: per row its number of entries, and the entries
// (column, value) row after row, columns ascending within a row.
struct SparseRows {
  std::vector<uint32_t> row_sizes;
  std::vector<int64_t> columns;
  std::vector<double> values;
  size_t entries() const { return columns.size(); }
};

// One row per text of `batch`: Vocabulary's to_sparse (positive weights
// only) of BM25's encode_document (queries false) or encode_query of the
// analyzer's tokens. An empty token list gives an empty row.
// The rows are appended to `out` in a few parts.
void EncodeBatch(const TextAnalyzer& analyzer, const BM25& model, const Vocabulary& vocabulary,
                 const TextBatch& batch, bool queries, unsigned threads, std::vector<SparseRows>& out);

// Training of a model and its vocabulary over batches of texts, all or
// nothing: AddBatch only reads the model and vocabulary it starts from,
// Commit applies everything at once. The vocabulary must not change
// between the first AddBatch and Commit.
class FitAccumulator {
 public:
  // keep_counts: also keep every document's counts for EncodeKept.
  FitAccumulator(const Vocabulary& vocabulary, bool keep_counts);

  // Ranges of the batch are cut and counted on `threads` threads and
  // merged into the accumulator in order, each as soon as it and those
  // before it are done, while later ranges are still being cut. A range
  // that cannot be merged (the vocabulary would be full) fails as its
  // first text.
  void AddBatch(const TextAnalyzer& analyzer, const TextBatch& batch, unsigned threads);
  // Trains `model` and extends `vocabulary` (the one given to the
  // constructor) with everything added; throws before any change when the
  // model's counts would overflow or the vocabulary is full.
  void Commit(BM25& model, Vocabulary& vocabulary);
  // After Commit (keep_counts): the document rows of every text added, in
  // order, as EncodeBatch would give them on the trained model.
  void EncodeKept(const BM25& model, const Vocabulary& vocabulary, unsigned threads,
                  std::vector<SparseRows>& out) const;
  // The same rows written in place, each thread into its own stretch of
  // the arrays: row i ends at row_ends[i] (first_offset plus the entries up
  // to it); `columns` and `values` have room for KeptEntries() entries.
  // Returns the number of entries written. On a failure the arrays hold
  // garbage.
  size_t EncodeKept(const BM25& model, const Vocabulary& vocabulary, unsigned threads, int64_t first_offset,
                    int64_t* row_ends, int64_t* columns, double* values) const;
  // The texts kept, and an upper bound of the entries of their rows.
  size_t KeptTexts() const;
  size_t KeptEntries() const;

 private:
  struct RangeResult;
  void Merge(RangeResult& range);

  const Vocabulary& base_;
  size_t base_size_;
  bool keep_counts_;
  TokenCounts new_ids_;  // tokens new to the vocabulary -> their place after base_size_
  std::vector<int64_t> base_totals_;  // by vocabulary id
  std::vector<int64_t> new_totals_;   // by place in new_ids_
  int64_t documents_ = 0;
  int64_t length_ = 0;
  // Kept counts, a part per range of texts in order: per text its length
  // and number of entries, then the entries (token of the range, count) of
  // every text, text after text; `ids` maps a token of the range to its
  // vocabulary id.
  struct KeptPart {
    std::vector<int32_t> doc_lengths;
    std::vector<uint32_t> entry_sizes;
    std::vector<uint32_t> entry_tokens;
    std::vector<int32_t> entry_counts;
    std::vector<uint32_t> ids;
  };
  std::vector<KeptPart> kept_;
};

}  // namespace text
}  // namespace typing
}  // namespace vela
