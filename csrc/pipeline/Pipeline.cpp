#include "pipeline/Pipeline.hpp"

#include <limits>
#include <stdexcept>
#include <thread>

namespace vela {
namespace typing {
namespace text {

unsigned ResolveWorkers(long long workers) {
  if (workers == -1) return std::max(1u, std::thread::hardware_concurrency());
  if (workers <= 0) throw std::invalid_argument("workers must be a positive number or -1 (every core)");
  return static_cast<unsigned>(std::min<long long>(workers, 1024));
}

namespace {

constexpr uint32_t kPending = uint32_t{1} << 31;  // an entry's id: a token new to the range, by its place there

template <class Fn>
void ForEachText(unsigned threads, const std::vector<size_t>& bounds, Fn&& fn) {
  RunRanges(bounds, threads, [&](size_t k, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      try {
        fn(k, i);
      } catch (const std::exception&) {
        throw ItemFailure{i, std::current_exception()};
      }
    }
  });
}

size_t SplitTexts(const TextBatch& batch, unsigned threads, std::vector<size_t>& bounds) {
  return SplitRanges(batch.size(), threads, [&](size_t i) { return batch.ends[i] + i; }, bounds);
}

void CheckLength(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("document too long: more than 2147483647 tokens");
  }
}

void AppendRow(SparseRows& rows, const std::vector<std::pair<uint32_t, double>>& row) {
  rows.row_sizes.push_back(static_cast<uint32_t>(row.size()));
  for (const auto& [column, value] : row) {
    rows.columns.push_back(column);
    rows.values.push_back(value);
  }
}

}  // namespace

void CutBatch(const jieba::Jieba& facade, const TextBatch& batch, bool search, unsigned threads, BatchWords& out) {
  std::vector<size_t> bounds;
  const size_t ranges = SplitTexts(batch, threads, bounds);
  std::vector<BatchWords> parts(ranges);
  RunRanges(bounds, threads, [&](size_t k, size_t begin, size_t end) {
    AnalyzeScratch scratch;
    BatchWords& part = parts[k];
    for (size_t i = begin; i < end; ++i) {
      CutText(facade, batch.text(i), search, scratch, part.words);
      part.ends.push_back(part.words.size());
    }
  });
  out.words.clear();
  out.ends.clear();
  for (const auto& part : parts) {
    const size_t base = out.words.size();
    out.words.insert(out.words.end(), part.words.begin(), part.words.end());
    for (size_t end : part.ends) out.ends.push_back(base + end);
  }
}

void EncodeBatch(const TextAnalyzer& analyzer, const BM25& model, const Vocabulary& vocabulary,
                 const TextBatch& batch, bool queries, unsigned threads, std::vector<SparseRows>& out) {
  std::vector<size_t> bounds;
  const size_t ranges = SplitTexts(batch, threads, bounds);
  std::vector<SparseRows> parts(ranges);
  struct Scratch {
    AnalyzeScratch analyze;
    std::vector<std::string_view> tokens;
    std::vector<BM25::IndexedWeight> weights;
    RowBuilder row;
  };
  std::vector<Scratch> scratch(ranges);
  ForEachText(threads, bounds, [&](size_t k, size_t i) {
    Scratch& s = scratch[k];
    s.tokens.clear();
    s.row.Clear();
    analyzer.Analyze(batch.text(i), s.analyze, s.tokens);
    if (queries) {
      model.encode_query(s.tokens.data(), s.tokens.size(), s.weights);
    } else {
      model.encode_document(s.tokens.data(), s.tokens.size(), s.weights);
    }
    for (const auto& w : s.weights) s.row.Add(vocabulary, s.tokens[w.index], w.weight, true);
    AppendRow(parts[k], s.row.Finish(true));
  });
  for (auto& part : parts) out.push_back(std::move(part));
}

// What one range of texts gives: the tokens new to the vocabulary (in
// order of first appearance), and per text its length and entries.
struct FitAccumulator::RangeResult {
  TokenCounts new_tokens;  // token -> its place
  int64_t documents = 0;
  int64_t length = 0;
  std::vector<int32_t> doc_lengths;
  std::vector<uint32_t> entry_sizes;
  std::vector<uint32_t> entry_ids;  // a vocabulary id, a place after base_size_, or kPending | place in new_tokens
  std::vector<int32_t> entry_counts;
};

FitAccumulator::FitAccumulator(const Vocabulary& vocabulary, bool keep_counts)
    : base_(vocabulary), base_size_(vocabulary.size()), keep_counts_(keep_counts) {}

void FitAccumulator::AddBatch(const TextAnalyzer& analyzer, const TextBatch& batch, unsigned threads) {
  if (base_.size() != base_size_) throw std::logic_error("the vocabulary changed during training");
  std::vector<size_t> bounds;
  const size_t ranges = SplitTexts(batch, threads, bounds);
  std::vector<RangeResult> results(ranges);
  struct Scratch {
    AnalyzeScratch analyze;
    std::vector<std::string_view> tokens;
    DocumentCounts counts;
  };
  std::vector<Scratch> scratch(ranges);
  ForEachText(threads, bounds, [&](size_t k, size_t i) {
    Scratch& s = scratch[k];
    RangeResult& r = results[k];
    s.tokens.clear();
    analyzer.Analyze(batch.text(i), s.analyze, s.tokens);
    const size_t n = s.tokens.size();
    CheckLength(n);
    r.doc_lengths.push_back(static_cast<int32_t>(n));
    if (n == 0) {
      r.entry_sizes.push_back(0);
      return;
    }
    s.counts.Count(s.tokens.data(), n);
    // The vocabularies are large and read in no order: every lookup's slot
    // is asked for before the first lookup.
    for (const auto& d : s.counts.distinct) {
      base_.prefetch(s.counts.hashes[d.first]);
      new_ids_.prefetch(s.counts.hashes[d.first]);
    }
    for (const auto& d : s.counts.distinct) {
      const std::string_view token = s.tokens[d.first];
      const uint64_t hash = s.counts.hashes[d.first];
      uint32_t id;
      const int64_t known = base_.Find(token, hash);
      if (known >= 0) {
        id = static_cast<uint32_t>(known);
      } else if (const int32_t* known_new = new_ids_.find(token, hash)) {
        id = static_cast<uint32_t>(base_size_ + static_cast<size_t>(*known_new));
      } else {
        const size_t before = r.new_tokens.size();
        int32_t& place = r.new_tokens.get_or_insert(token, hash);
        if (r.new_tokens.size() != before) place = static_cast<int32_t>(before);
        id = kPending | static_cast<uint32_t>(place);
      }
      r.entry_ids.push_back(id);
      r.entry_counts.push_back(d.count);
    }
    r.entry_sizes.push_back(static_cast<uint32_t>(s.counts.distinct.size()));
    r.documents += 1;
    r.length += static_cast<int64_t>(n);
  });
  for (auto& r : results) {
    Merge(r);
    r = RangeResult();
  }
}

void FitAccumulator::Merge(RangeResult& r) {
  // Ids for the range's new tokens, in their order of first appearance.
  std::vector<uint32_t> ids(r.new_tokens.size());
  for (size_t place = 0; place < ids.size(); ++place) {
    const std::string& token = r.new_tokens.entries()[place].token;
    const uint64_t hash = HashToken(token);
    const size_t before = new_ids_.size();
    if (const int32_t* known = new_ids_.find(token, hash)) {
      ids[place] = static_cast<uint32_t>(base_size_ + static_cast<size_t>(*known));
      continue;
    }
    if (base_size_ + before >= Vocabulary::kMaxTokens) {
      throw std::length_error("a vocabulary holds at most 2147483648 tokens");
    }
    new_ids_.get_or_insert(token, hash) = static_cast<int32_t>(before);
    new_totals_.push_back(0);
    ids[place] = static_cast<uint32_t>(base_size_ + before);
  }
  for (auto& id : r.entry_ids) {
    if (id & kPending) id = ids[id & ~kPending];
  }
  for (size_t e = 0; e < r.entry_ids.size(); ++e) {
    const uint32_t id = r.entry_ids[e];
    if (id < base_size_) {
      if (base_totals_.empty()) base_totals_.assign(base_size_, 0);
      base_totals_[id] += r.entry_counts[e];
    } else {
      new_totals_[id - base_size_] += r.entry_counts[e];
    }
  }
  documents_ += r.documents;
  length_ += r.length;
  if (keep_counts_) {
    kept_.push_back(KeptPart{std::move(r.doc_lengths), std::move(r.entry_sizes), std::move(r.entry_ids),
                             std::move(r.entry_counts)});
  }
}

void FitAccumulator::Commit(BM25& model, Vocabulary& vocabulary) {
  if (&vocabulary != &base_ || vocabulary.size() != base_size_) {
    throw std::logic_error("the vocabulary changed during training");
  }
  std::vector<std::string_view> tokens;
  std::vector<uint64_t> hashes;
  std::vector<int64_t> counts;
  for (size_t id = 0; id < base_totals_.size(); ++id) {
    if (base_totals_[id] == 0) continue;
    tokens.push_back(vocabulary.token(id));
    counts.push_back(base_totals_[id]);
  }
  for (size_t place = 0; place < new_totals_.size(); ++place) {
    tokens.push_back(new_ids_.entries()[place].token);
    counts.push_back(new_totals_[place]);
  }
  hashes.reserve(tokens.size());
  for (const auto& token : tokens) hashes.push_back(HashToken(token));
  model.train_counted(tokens.data(), hashes.data(), counts.data(), tokens.size(), documents_, length_);
  vocabulary.reserve(base_size_ + new_totals_.size());
  for (const auto& entry : new_ids_.entries()) vocabulary.Add(entry.token);
}

void FitAccumulator::EncodeKept(const BM25& model, const Vocabulary& vocabulary, unsigned threads,
                                std::vector<SparseRows>& out) const {
  // The first text of each part, and each part's cost: its texts and entries.
  std::vector<size_t> first_text(kept_.size() + 1, 0), cost_end(kept_.size());
  size_t cost = 0;
  for (size_t p = 0; p < kept_.size(); ++p) {
    first_text[p + 1] = first_text[p] + kept_[p].doc_lengths.size();
    cost += kept_[p].doc_lengths.size() + kept_[p].entry_ids.size();
    cost_end[p] = cost;
  }
  std::vector<size_t> bounds;
  const size_t ranges = SplitRanges(kept_.size(), threads, [&](size_t p) { return cost_end[p]; }, bounds);
  std::vector<SparseRows> parts(ranges);
  RunRanges(bounds, threads, [&](size_t k, size_t begin, size_t end) {
    std::vector<uint64_t> keys;
    std::vector<int32_t> counts;
    std::vector<double> weights;
    SparseRows& rows = parts[k];
    for (size_t p = begin; p < end; ++p) {
      const KeptPart& part = kept_[p];
      size_t at = 0;
      for (size_t d = 0; d < part.doc_lengths.size(); ++d) {
        const size_t m = part.entry_sizes[d];
        // The entries by id, each as one key (id above count): ids are
        // distinct, so the keys sort as the ids do.
        keys.resize(m);
        for (size_t e = 0; e < m; ++e) {
          keys[e] = (uint64_t{part.entry_ids[at + e]} << 32) | static_cast<uint32_t>(part.entry_counts[at + e]);
        }
        at += m;
        std::sort(keys.begin(), keys.end());
        counts.resize(m);
        weights.resize(m);
        for (size_t e = 0; e < m; ++e) counts[e] = static_cast<int32_t>(static_cast<uint32_t>(keys[e]));
        size_t kept = 0;
        try {
          model.document_weights(counts.data(), m, static_cast<size_t>(part.doc_lengths[d]), weights.data());
          for (size_t e = 0; e < m; ++e) {
            const uint32_t id = static_cast<uint32_t>(keys[e] >> 32);
            if (!KeepWeight(weights[e], true, vocabulary.token(id))) continue;
            rows.columns.push_back(id);
            rows.values.push_back(weights[e]);
            ++kept;
          }
        } catch (const std::exception&) {
          throw ItemFailure{first_text[p] + d, std::current_exception()};
        }
        rows.row_sizes.push_back(static_cast<uint32_t>(kept));
      }
    }
  });
  for (auto& part : parts) out.push_back(std::move(part));
}

}  // namespace text
}  // namespace typing
}  // namespace vela
