#include "pipeline/Pipeline.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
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

// The distinct tokens of a range of texts in order of first appearance,
// as views into the batch with their hashes and counts: an open-addressing
// table local to the thread working on the range, so that counting a token
// touches nothing shared and copies no bytes.
class RangeTokens {
 public:
  struct Token {
    std::string_view bytes;
    uint64_t hash;
    uint64_t head[2];  // the first 16 bytes, zero after the token's end
    // Its counts, beside the bytes the lookup has just read.
    int64_t total = 0;
    uint32_t last_text = UINT32_MAX;  // the last text of the range the token is in
    uint32_t entry = 0;               // its entry there
  };

  size_t size() const { return tokens_.size(); }
  const std::vector<Token>& tokens() const { return tokens_; }
  Token& operator[](uint32_t place) { return tokens_[place]; }

  // The place of `token` (hash: HashToken(token)); a new token takes the
  // next place.
  uint32_t Place(std::string_view token, uint64_t hash) {
    if (__builtin_expect((tokens_.size() + 1) * 2 > slots_.size(), 0)) Rehash(std::max<size_t>(4096, slots_.size() * 2));
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & ~uint64_t{0xFFFFFFFF};
    uint64_t head[2];
    Head(token, head);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        tokens_.push_back(Token{token, hash, {head[0], head[1]}});
        slots_[i] = tag | tokens_.size();
        return static_cast<uint32_t>(tokens_.size() - 1);
      }
      if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
        // Compared by the copy of its head: the bytes themselves are far
        // away in the batch, and only a token longer than 16 bytes reads them.
        const uint32_t place = static_cast<uint32_t>(slot) - 1;
        const Token& known = tokens_[place];
        if (known.bytes.size() == token.size() && known.head[0] == head[0] && known.head[1] == head[1] &&
            (token.size() <= 16 || std::memcmp(known.bytes.data() + 16, token.data() + 16, token.size() - 16) == 0)) {
          return place;
        }
      }
    }
  }

 private:
  static void Head(std::string_view token, uint64_t head[2]) {
    const size_t n = token.size();
    if (n <= 8) {
      head[0] = LoadShortLE(token.data(), n);
      head[1] = 0;
    } else {
      std::memcpy(&head[0], token.data(), 8);
      head[1] = LoadShortLE(token.data() + 8, std::min<size_t>(8, n - 8));
    }
  }

  void Rehash(size_t n_slots) {
    slots_.assign(n_slots, 0);
    const size_t mask = n_slots - 1;
    for (size_t k = 0; k < tokens_.size(); ++k) {
      size_t i = tokens_[k].hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = (tokens_[k].hash & ~uint64_t{0xFFFFFFFF}) | (k + 1);
    }
  }

  std::vector<Token> tokens_;
  std::vector<uint64_t> slots_;  // (hash's upper half) | (place + 1); 0 is empty
};

// What one range of texts gives: its distinct tokens with their totals, and
// per text its length and entries (place of the token in the range, count).
struct FitAccumulator::RangeResult {
  RangeTokens tokens;
  int64_t documents = 0;
  int64_t length = 0;
  std::vector<int32_t> doc_lengths;
  std::vector<uint32_t> entry_sizes;
  std::vector<uint32_t> entry_tokens;
  std::vector<int32_t> entry_counts;
};

FitAccumulator::FitAccumulator(const Vocabulary& vocabulary, bool keep_counts)
    : base_(vocabulary), base_size_(vocabulary.size()), keep_counts_(keep_counts) {}

void FitAccumulator::AddBatch(const TextAnalyzer& analyzer, const TextBatch& batch, unsigned threads) {
  if (base_.size() != base_size_) throw std::logic_error("the vocabulary changed during training");
  std::vector<size_t> bounds;
  const size_t ranges = SplitTexts(batch, threads, bounds);
  std::vector<RangeResult> results(ranges);
  // Ranges are merged in order by whichever thread finds the next one done
  // and the merge free; what is left is merged once all threads are done.
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[ranges]);
  for (size_t k = 0; k < ranges; ++k) done[k].store(false, std::memory_order_relaxed);
  std::mutex merging;
  size_t next = 0;          // the next range to merge; under `merging`
  bool merge_failed = false;  // under `merging`
  const auto merge_ready = [&]() {
    std::unique_lock<std::mutex> lock(merging, std::try_to_lock);
    if (!lock.owns_lock() || merge_failed) return;
    while (next < ranges && done[next].load(std::memory_order_acquire)) {
      try {
        Merge(results[next]);
      } catch (const std::exception&) {
        // Named after the first text of the range that could not be merged.
        merge_failed = true;
        throw ItemFailure{bounds[next], std::current_exception()};
      }
      results[next] = RangeResult();
      ++next;
    }
  };
  RunRanges(bounds, threads, [&](size_t k, size_t begin, size_t end) {
    AnalyzeScratch scratch;
    std::vector<std::string_view> tokens;
    RangeResult& r = results[k];
    for (size_t i = begin; i < end; ++i) {
      try {
        tokens.clear();
        analyzer.Analyze(batch.text(i), scratch, tokens);
        const size_t n = tokens.size();
        CheckDocumentLength(n);
        if (keep_counts_) r.doc_lengths.push_back(static_cast<int32_t>(n));
        if (n == 0) {
          if (keep_counts_) r.entry_sizes.push_back(0);
          continue;
        }
        const uint32_t text = static_cast<uint32_t>(i - begin);
        const size_t first_entry = r.entry_tokens.size();
        for (const std::string_view token : tokens) {
          const uint32_t place = r.tokens.Place(token, HashToken(token));
          RangeTokens::Token& state = r.tokens[place];
          ++state.total;
          if (!keep_counts_) continue;
          if (state.last_text != text) {
            state.last_text = text;
            state.entry = static_cast<uint32_t>(r.entry_tokens.size());
            r.entry_tokens.push_back(place);
            r.entry_counts.push_back(1);
          } else {
            ++r.entry_counts[state.entry];
          }
        }
        if (keep_counts_) r.entry_sizes.push_back(static_cast<uint32_t>(r.entry_tokens.size() - first_entry));
        r.documents += 1;
        r.length += static_cast<int64_t>(n);
      } catch (const std::exception&) {
        throw ItemFailure{i, std::current_exception()};
      }
    }
    done[k].store(true, std::memory_order_release);
    merge_ready();
  });
  // Every range is done (RunRanges threw otherwise): merge what is left.
  for (; next < ranges; ++next) {
    try {
      Merge(results[next]);
    } catch (const std::exception&) {
      throw ItemFailure{bounds[next], std::current_exception()};
    }
    results[next] = RangeResult();
  }
}

void FitAccumulator::Merge(RangeResult& r) {
  // Vocabulary ids for the range's tokens, new ones in their order of first
  // appearance; the totals go to the ids.
  const auto& tokens = r.tokens.tokens();
  const size_t n = tokens.size();
  std::vector<uint32_t> ids(n);
  if (base_size_ != 0 && base_totals_.empty()) base_totals_.assign(base_size_, 0);
  constexpr size_t kAhead = 8;  // lookups asked for ahead: the tables are large and read in no order
  for (size_t place = 0; place < std::min(n, kAhead); ++place) {
    base_.prefetch(tokens[place].hash);
    new_ids_.prefetch(tokens[place].hash);
  }
  for (size_t place = 0; place < n; ++place) {
    if (place + kAhead < n) {
      base_.prefetch(tokens[place + kAhead].hash);
      new_ids_.prefetch(tokens[place + kAhead].hash);
    }
    const std::string_view token = tokens[place].bytes;
    const uint64_t hash = tokens[place].hash;
    const int64_t total = tokens[place].total;
    const int64_t known = base_size_ != 0 ? base_.Find(token, hash) : -1;
    if (known >= 0) {
      ids[place] = static_cast<uint32_t>(known);
      base_totals_[static_cast<size_t>(known)] += total;
      continue;
    }
    size_t new_place;
    if (const int32_t* known_new = new_ids_.find(token, hash)) {
      new_place = static_cast<size_t>(*known_new);
    } else {
      // The token is new: it takes the next id, unless the vocabulary is full.
      new_place = new_totals_.size();
      if (base_size_ + new_place >= Vocabulary::kMaxTokens) {
        throw std::length_error("a vocabulary holds at most 2147483648 tokens");
      }
      new_ids_.get_or_insert(token, hash) = static_cast<int32_t>(new_place);
      new_totals_.push_back(0);
    }
    ids[place] = static_cast<uint32_t>(base_size_ + new_place);
    new_totals_[new_place] += total;
  }
  documents_ += r.documents;
  length_ += r.length;
  if (keep_counts_) {
    kept_.push_back(KeptPart{std::move(r.doc_lengths), std::move(r.entry_sizes), std::move(r.entry_tokens),
                             std::move(r.entry_counts), std::move(ids)});
  }
}

void FitAccumulator::Commit(BM25& model, Vocabulary& vocabulary) {
  if (&vocabulary != &base_ || vocabulary.size() != base_size_) {
    throw std::logic_error("the vocabulary changed during training");
  }
  if (base_size_ == 0) {
    // Only new tokens, in the order of their ids.
    model.train_counted(new_ids_, new_totals_.data(), documents_, length_);
    vocabulary.Extend(std::move(new_ids_));
    new_ids_ = TokenCounts();
    return;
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
  // new_ids_ maps each token to its place, which is its id less base_size_.
  vocabulary.Extend(std::move(new_ids_));
  new_ids_ = TokenCounts();
}

size_t FitAccumulator::KeptTexts() const {
  size_t n = 0;
  for (const auto& part : kept_) n += part.doc_lengths.size();
  return n;
}

size_t FitAccumulator::KeptEntries() const {
  size_t n = 0;
  for (const auto& part : kept_) n += part.entry_tokens.size();
  return n;
}

void FitAccumulator::EncodeKept(const BM25& model, const Vocabulary& vocabulary, unsigned threads,
                                std::vector<SparseRows>& out) const {
  SparseRows rows;
  std::vector<int64_t> ends(KeptTexts());
  rows.columns.resize(KeptEntries());
  rows.values.resize(rows.columns.size());
  const size_t n = EncodeKept(model, vocabulary, threads, 0, ends.data(), rows.columns.data(), rows.values.data());
  rows.columns.resize(n);
  rows.values.resize(n);
  int64_t start = 0;
  for (int64_t end : ends) {
    rows.row_sizes.push_back(static_cast<uint32_t>(end - start));
    start = end;
  }
  out.push_back(std::move(rows));
}

size_t FitAccumulator::EncodeKept(const BM25& model, const Vocabulary& vocabulary, unsigned threads,
                                  int64_t first_offset, int64_t* row_ends, int64_t* columns, double* values) const {
  // Each part's first text and first entry, and each part's cost: its
  // texts and entries. A part writes its rows from its first entry on.
  const size_t n_parts = kept_.size();
  std::vector<size_t> first_text(n_parts + 1, 0), first_entry(n_parts + 1, 0), cost_end(n_parts), written(n_parts);
  for (size_t p = 0; p < n_parts; ++p) {
    first_text[p + 1] = first_text[p] + kept_[p].doc_lengths.size();
    first_entry[p + 1] = first_entry[p] + kept_[p].entry_tokens.size();
    cost_end[p] = first_text[p + 1] + first_entry[p + 1];
  }
  std::vector<size_t> bounds;
  SplitRanges(n_parts, threads, [&](size_t p) { return cost_end[p]; }, bounds);
  RunRanges(bounds, threads, [&](size_t, size_t begin, size_t end) {
    std::vector<uint64_t> keys;
    std::vector<int32_t> counts;
    std::vector<double> weights;
    for (size_t p = begin; p < end; ++p) {
      const KeptPart& part = kept_[p];
      size_t at = 0;
      size_t to = first_entry[p];
      for (size_t d = 0; d < part.doc_lengths.size(); ++d) {
        const size_t m = part.entry_sizes[d];
        // The entries by id, each as one key (id above count): ids are
        // distinct, so the keys sort as the ids do.
        keys.resize(2 * m + 1);  // the keys, room to merge into and the slot after it
        for (size_t e = 0; e < m; ++e) {
          keys[e] = (uint64_t{part.ids[part.entry_tokens[at + e]]} << 32) |
                    static_cast<uint32_t>(part.entry_counts[at + e]);
        }
        at += m;
        SortKeys(keys.data(), keys.data() + m, m);
        counts.resize(m);
        weights.resize(m);
        for (size_t e = 0; e < m; ++e) counts[e] = static_cast<int32_t>(static_cast<uint32_t>(keys[e]));
        try {
          model.document_weights(counts.data(), m, static_cast<size_t>(part.doc_lengths[d]), weights.data());
          for (size_t e = 0; e < m; ++e) {
            const uint32_t id = static_cast<uint32_t>(keys[e] >> 32);
            const double w = weights[e];
            if (!(std::isfinite(w) && w > 0.0) && !KeepWeight(w, true, vocabulary.token(id))) continue;
            columns[to] = id;
            values[to] = w;
            ++to;
          }
        } catch (const std::exception&) {
          throw ItemFailure{first_text[p] + d, std::current_exception()};
        }
        row_ends[first_text[p] + d] = first_offset + static_cast<int64_t>(to);
      }
      written[p] = to - first_entry[p];
    }
  });
  // Entries left out leave a gap at the end of their part: the parts after
  // it move down.
  size_t total = 0;
  for (size_t p = 0; p < n_parts; ++p) {
    const size_t gap = first_entry[p] - total;
    if (gap != 0) {
      std::memmove(columns + total, columns + first_entry[p], written[p] * sizeof *columns);
      std::memmove(values + total, values + first_entry[p], written[p] * sizeof *values);
      for (size_t i = first_text[p]; i < first_text[p + 1]; ++i) row_ends[i] -= static_cast<int64_t>(gap);
    }
    total += written[p];
  }
  return total;
}

}  // namespace text
}  // namespace typing
}  // namespace vela
