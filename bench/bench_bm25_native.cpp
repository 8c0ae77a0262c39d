// BM25 without Python: the native part of what bench_bm25.py measures
// through Python, on the same kind of workload (documents of Zipf-drawn
// tokens "w00000", "w00001", ..., token r drawn with weight 1 / (r + 10)).
//
//   bench_bm25_native [--docs 20000] [--vocab 50000] [--tokens 100] [--repeats 5]
//
// `train` trains a new model on every document; `encode_document` and
// `encode_query` encode the first 5,000 documents with a model trained on
// all of them, into a reused vector of indexed weights (what the Python
// binding turns into a dict). Best of the repeats, microseconds per call.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bm25/BM25.hpp"
#include "bench_util.hpp"

using vela::typing::text::BM25;
using Document = std::vector<std::string_view>;

namespace {

std::vector<Document> MakeDocuments(const std::vector<std::string>& words, size_t n_docs, size_t n_tokens) {
  std::vector<double> cumulative;
  double total = 0;
  for (size_t rank = 0; rank < words.size(); ++rank) cumulative.push_back(total += 1.0 / (rank + 10));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(0, total);
  std::vector<Document> docs(n_docs);
  for (Document& doc : docs) {
    for (size_t k = 0; k < n_tokens; ++k) {
      const size_t rank = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) - cumulative.begin();
      doc.push_back(words[std::min(rank, words.size() - 1)]);
    }
  }
  return docs;
}

// Best wall time of `repeats` runs of fn, in seconds.
template <class Fn>
double BestOf(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const bench::Clock::time_point start = bench::Clock::now();
    fn();
    best = std::min(best, bench::Seconds(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n_docs = 20000, vocab = 50000, n_tokens = 100;
  int repeats = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--docs") == 0) n_docs = static_cast<size_t>(std::max(1L, value));
    else if (std::strcmp(argv[i], "--vocab") == 0) vocab = static_cast<size_t>(std::max(1L, value));
    else if (std::strcmp(argv[i], "--tokens") == 0) n_tokens = static_cast<size_t>(std::max(1L, value));
    else if (std::strcmp(argv[i], "--repeats") == 0) repeats = static_cast<int>(std::max(1L, value));
    else {
      std::fprintf(stderr, "usage: %s [--docs N] [--vocab N] [--tokens N] [--repeats N]\n", argv[0]);
      return 2;
    }
  }
  std::vector<std::string> words;
  for (size_t i = 0; i < vocab; ++i) {
    char word[24];
    std::snprintf(word, sizeof word, "w%05zu", i);
    words.emplace_back(word);
  }
  const std::vector<Document> docs = MakeDocuments(words, n_docs, n_tokens);
  const std::vector<Document> sample(docs.begin(), docs.begin() + std::min<size_t>(docs.size(), 5000));

  BM25 model(0.75, 1.2);
  for (const Document& d : docs) model.train(d.data(), d.size());
  std::vector<BM25::IndexedWeight> out;
  double sink = 0;

  const double train = BestOf(repeats, [&] {
    BM25 fresh(0.75, 1.2);
    for (const Document& d : docs) fresh.train(d.data(), d.size());
    sink += fresh.doc_length_average();
  });
  const double document = BestOf(repeats, [&] {
    for (const Document& d : sample) {
      model.encode_document(d.data(), d.size(), out);
      sink += out.front().weight;
    }
  });
  const double query = BestOf(repeats, [&] {
    for (const Document& d : sample) {
      model.encode_query(d.data(), d.size(), out);
      sink += out.front().weight;
    }
  });
  std::printf("%zu documents of %zu tokens, vocabulary %zu (checksum %.3f)\n", n_docs, n_tokens, vocab, sink);
  std::printf("train            %8.3f us/call\n", 1e6 * train / docs.size());
  std::printf("encode_document  %8.3f us/call\n", 1e6 * document / sample.size());
  std::printf("encode_query     %8.3f us/call\n", 1e6 * query / sample.size());
  return 0;
}
