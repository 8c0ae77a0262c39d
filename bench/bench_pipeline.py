"""The retrieval pipeline end to end, on the standard workload: texts in,
BM25 sparse rows out.

    python bench/gen_data.py --out bench/data/std        # once: 20 MB corpus
    python bench/bench_pipeline.py bench/data/std [--megabytes 20] [--rounds 3]

Prints, in one process and with alternated rounds (best of each):
  * the per-call loop a new user writes: one call per line of
    cut_for_search, BM25.train and Vocabulary.add, then encode_document
    and Vocabulary.to_sparse per line;
  * SparseEncoder.fit_transform on the same lines and the same tokens
    (an Analyzer that keeps punctuation, so both paths index the same
    words), with workers=1 and workers=2, and with the default Analyzer;
  * peak memory of encode_documents and fit_transform over the corpus read
    line by line (each in a child process: its peak resident memory above
    the resident memory before the call), against the CSR result;
  * bm25s indexing and rank-bm25 construction on the same tokens
    (documents/s), when they are installed.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time

import dururovezo
import dururovezo_tools as dt


def paths(folder):
    names = ["dict.txt", "hmm_model.txt", "user.dict.txt", "idf.txt", "stop_words.txt"]
    return [os.path.join(folder, n) for n in names]


def read_lines(folder, megabytes):
    with open(os.path.join(folder, "corpus.txt"), encoding="utf-8") as f:
        text = f.read()
    lines, size = [], 0
    for line in text.split("\n"):
        if size >= megabytes * 1e6:
            break
        lines.append(line)
        size += len(line.encode("utf-8")) + 1
    return lines, size


def per_call(jieba, lines):
    model, vocabulary = dururovezo.BM25(), dt.Vocabulary()
    cut = jieba.cut_for_search
    token_lists = []
    for line in lines:
        tokens = cut(line)
        if tokens:
            model.train(tokens)
            vocabulary.add(tokens)
        token_lists.append(tokens)
    return [vocabulary.to_sparse(model.encode_document(tokens)) for tokens in token_lists]


def _hash_threads(threads, total=2 ** 27):
    import hashlib
    import threading

    block = b"x" * (total // threads)
    workers = [threading.Thread(target=hashlib.sha256, args=(block,)) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(folder, megabytes, what):
    """Runs in a child: the peak memory of one call over the corpus read
    line by line."""
    jieba = dururovezo.Jieba(*paths(folder))
    analyzer = dt.Analyzer(jieba)

    def lines():
        size = 0
        with open(os.path.join(folder, "corpus.txt"), encoding="utf-8") as f:
            for line in f:
                if size >= megabytes * 1e6:
                    return
                size += len(line.encode("utf-8"))
                yield line.rstrip("\n")

    encoder = dt.SparseEncoder(analyzer)
    if what == "encode_documents":
        encoder.fit(lines())
    gc.collect()
    before = rss_bytes()
    # The peak resident memory is counted from here (Linux: writing 5 to
    # clear_refs resets the high-water mark).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    matrix = getattr(encoder, what)(lines(), workers=2)
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    result = matrix.data.nbytes + matrix.indices.nbytes + matrix.indptr.nbytes
    print(json.dumps({"before": before, "peak": peak, "result": result,
                      "rows": matrix.shape[0], "nnz": int(matrix.nnz)}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", help="folder written by gen_data.py")
    parser.add_argument("--megabytes", type=float, default=20.0, help="corpus prefix (default 20: all of it)")
    parser.add_argument("--rounds", type=int, default=3, help="alternated rounds (default 3)")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.data, args.megabytes, args.memory_child)
        return

    jieba = dururovezo.Jieba(*paths(args.data))
    lines, nbytes = read_lines(args.data, args.megabytes)
    mb = nbytes / 1e6
    print("corpus: %d lines, %.1f MB; CPython %s; %d cores" % (len(lines), mb, sys.version.split()[0],
                                                              os.cpu_count() or 1))
    same_tokens = dt.Analyzer(jieba, keep_punctuation=True)
    default = dt.Analyzer(jieba)
    runs = {
        "per-call loop": lambda: per_call(jieba, lines),
        "fit_transform workers=1": lambda: dt.SparseEncoder(same_tokens).fit_transform(lines, workers=1),
        "fit_transform workers=2": lambda: dt.SparseEncoder(same_tokens).fit_transform(lines, workers=2),
        "fit_transform workers=2, default Analyzer": lambda: dt.SparseEncoder(default).fit_transform(lines, workers=2),
        "cut_many search workers=2 (words kept)": lambda: dt.cut_many(jieba, lines, search=True, workers=2),
    }
    # A control: two threads hashing, which scale with free cores only. On
    # a shared machine it shows how much of a second core there was.
    runs["control: sha256 on 1 thread"] = lambda: _hash_threads(1)
    runs["control: sha256 on 2 threads (same work)"] = lambda: _hash_threads(2)
    best = {name: float("inf") for name in runs}
    for _ in range(args.rounds):
        for name, fn in runs.items():
            seconds, result = timed(fn)
            del result
            best[name] = min(best[name], seconds)
    base = best["per-call loop"]
    for name, seconds in best.items():
        print("%-44s %7.2f s  %6.1f MB/s  %8.0f docs/s  %5.1fx per-call" % (
            name, seconds, mb / seconds, len(lines) / seconds, base / seconds))
    print("workers=2 over workers=1: %.2fx (control: %.2fx)" % (
        best["fit_transform workers=1"] / best["fit_transform workers=2"],
        best["control: sha256 on 1 thread"] / best["control: sha256 on 2 threads (same work)"]))

    for what in ("encode_documents", "fit_transform"):
        out = subprocess.run([sys.executable, __file__, args.data, "--megabytes", str(args.megabytes),
                              "--memory-child", what], capture_output=True, text=True, check=True).stdout
        m = json.loads(out)
        print("%-17s peak %+7.1f MiB over the %.1f MiB before it; CSR result %.1f MiB (%d rows, %d entries)" % (
            what, (m["peak"] - m["before"]) / 2**20, m["before"] / 2**20, m["result"] / 2**20, m["rows"], m["nnz"]))

    token_lists = [same_tokens(line) for line in lines]
    try:
        import bm25s
    except ImportError:
        print("bm25s: not installed")
    else:
        seconds, _ = timed(lambda: bm25s.BM25().index(token_lists, show_progress=False))
        print("bm25s index (same tokens)                   %7.2f s  %8.0f docs/s" % (seconds, len(lines) / seconds))
    try:
        import rank_bm25
    except ImportError:
        print("rank-bm25: not installed")
    else:
        seconds, _ = timed(lambda: rank_bm25.BM25Okapi(token_lists))
        print("rank-bm25 BM25Okapi (same tokens)           %7.2f s  %8.0f docs/s" % (seconds, len(lines) / seconds))


if __name__ == "__main__":
    main()
