"""BM25 throughput: the native class against a pure-Python implementation of
the same formulas, on 100-token documents over a Zipf-distributed vocabulary,
or (--corpus) on the accurate cut of the lines of a corpus.

    python bench/bench_bm25.py [--docs 20000] [--vocab 50000] [--tokens 100]
    python bench/bench_bm25.py --corpus bench/data/std [--docs 20000]
"""
import argparse
import itertools
import math
import os
import random
import time
from collections import Counter

import dururovezo
from bench_jieba import paths


class PyBM25:
    """The same statistics and weights, in plain Python."""

    def __init__(self, b=0.75, k1=1.2):
        self.b, self.k1 = b, k1
        self.doc_count = 0
        self.length_sum = 0
        self.average = 0.0
        self.frequency = {}

    def train(self, tokens):
        if not tokens:
            raise RuntimeError("trainning tokens_vec should not be empty")
        freq = self.frequency
        for token, count in Counter(tokens).items():
            freq[token] = freq.get(token, 0) + count
        self.doc_count += 1
        self.length_sum += len(tokens)
        self.average = self.length_sum / self.doc_count

    def encode_document(self, tokens):
        if not tokens:
            return {}
        K = ((len(tokens) / self.average) * self.b + (1 - self.b)) * self.k1
        return {t: f / (K + f) for t, f in sorted(Counter(tokens).items())}

    def encode_query(self, tokens):
        if not tokens:
            return {}
        n1 = self.doc_count + 1
        freq = self.frequency
        weights = {}
        for t in sorted(set(tokens)):
            f = freq.get(t)
            weights[t] = math.log(n1 / (f + 0.5)) if f is not None else math.log(n1 / 1.5)
        total = sum(weights.values())
        return {t: w / total for t, w in weights.items()}


def trainer(cls, docs):
    """A function that trains a new cls() on every document of docs."""
    def run():
        model = cls()
        for d in docs:
            model.train(d)
    return run


def make_docs(n_docs, vocab, n_tokens, seed=7):
    rng = random.Random(seed)
    words = ["w%05d" % i for i in range(vocab)]
    # Cumulative weights computed once: the same draws as passing the weights.
    cum_weights = list(itertools.accumulate(1.0 / (rank + 10) for rank in range(vocab)))
    return [rng.choices(words, cum_weights=cum_weights, k=n_tokens) for _ in range(n_docs)]


def cut_docs(jieba, corpus, n_docs):
    """The accurate cut of the first lines of a corpus file that give a word,
    blank words left out: each token a new str, as a user's would be."""
    docs = []
    with open(corpus, encoding="utf-8") as f:
        for line in f:
            tokens = [w for w in jieba.cut(line.rstrip("\n")) if w.strip()]
            if tokens:
                docs.append(tokens)
            if len(docs) == n_docs:
                break
    return docs


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--vocab", type=int, default=50000)
    parser.add_argument("--tokens", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--corpus", help="a gen_data.py folder: cut its corpus lines instead")
    args = parser.parse_args()

    if args.corpus:
        jieba = dururovezo.Jieba(*paths(args.corpus))
        docs = cut_docs(jieba, os.path.join(args.corpus, "corpus.txt"), args.docs)
    else:
        docs = make_docs(args.docs, args.vocab, args.tokens)
    sample = docs[: min(len(docs), 5000)]

    native, python = dururovezo.BM25(), PyBM25()
    for d in docs:
        native.train(d)
        python.train(d)
    # Both implementations must agree before their speed means anything.
    for d in sample[:50]:
        a, b = native.encode_query(d), python.encode_query(d)
        assert list(a) == list(b) and all(abs(a[k] - b[k]) < 1e-12 for k in a)
        a, b = native.encode_document(d), python.encode_document(d)
        assert list(a) == list(b) and all(abs(a[k] - b[k]) < 1e-12 for k in a)

    rows = []
    t_native = best_of(args.repeats, trainer(dururovezo.BM25, docs))
    t_python = best_of(args.repeats, trainer(PyBM25, docs))
    rows.append(("train", len(docs) / t_native, len(docs) / t_python, "docs/s"))
    for name in ("encode_document", "encode_query"):
        t_native = best_of(args.repeats, lambda: [getattr(native, name)(d) for d in sample])
        t_python = best_of(args.repeats, lambda: [getattr(python, name)(d) for d in sample])
        rows.append((name, 1e6 * t_native / len(sample), 1e6 * t_python / len(sample), "us/call"))

    if args.corpus:
        mean = sum(map(len, docs)) / len(docs)
        print("%d documents cut from %s, %.0f tokens each on average" % (len(docs), args.corpus, mean))
    else:
        print("%d documents of %d tokens, vocabulary %d" % (len(docs), args.tokens, args.vocab))
    print("%-16s %14s %14s %8s" % ("operation", "dururovezo", "pure Python", "ratio"))
    for name, ours, theirs, unit in rows:
        ratio = ours / theirs if unit == "docs/s" else theirs / ours
        print("%-16s %14.1f %14.1f %7.1fx  (%s)" % (name, ours, theirs, ratio, unit))


if __name__ == "__main__":
    main()
