"""One table: this package's segmenter and BM25 encoder against what a user
could pick instead, on the same input, and against the physical floor of
this machine measured in the same run.

Run through bench/peers/run.sh, which makes the environment (the peers are
never dependencies of the package) and builds the floor program:

    bench/peers/run.sh [--megabytes 0.5] [--docs 10000] [--repeats 3]

Segmenters cut the first MEGABYTES of the standard corpus one line per call,
dropping each result as it comes (keeping them all costs every segmenter
the allocation of fresh memory; ours then runs at about half the rate), and are given in MB/s of wall time (best of REPEATS; the
slow peers once). Our two modes are also given as fractions of the floor's
decode-plus-lookup rate, both in CPU time of the measuring thread, which
other processes on a shared machine disturb less than wall time. BM25
encoders index the same DOCS documents, each the accurate cut of one corpus
line, and are given in documents per second.
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import dururovezo  # noqa: E402
from bench_bm25 import PyBM25, cut_docs, trainer  # noqa: E402
from bench_jieba import paths  # noqa: E402


def load_lines(data, megabytes):
    lines, size = [], 0
    with open(os.path.join(data, "corpus.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            n = len(line.encode())
            if size + n > megabytes * 1e6:
                break
            lines.append(line)
            size += n
    return lines, size


def each(fn, items):
    """Calls fn on every item, dropping the results as they come (as
    bench/bench_jieba.py does)."""
    def run():
        for item in items:
            fn(item)
    return run


def timed(fn, repeats):
    """Best wall and thread-CPU seconds of `repeats` runs of fn()."""
    wall = cpu = float("inf")
    for _ in range(repeats):
        w, c = time.perf_counter(), time.thread_time()
        fn()
        cpu = min(cpu, time.thread_time() - c)
        wall = min(wall, time.perf_counter() - w)
    return wall, cpu


def run_floor(binary, data, megabytes):
    out = subprocess.run([binary, data, "--megabytes", str(megabytes), "--reps", "5"], capture_output=True,
                         text=True, check=True).stdout
    rates = {}
    for name, key in (("decode", "decode"), ("decode+lookup", "lookup")):
        m = re.search(r"^%s\s+([0-9.]+) MB/s \(([0-9.]+) MB/s of CPU time\)" % re.escape(name), out, re.M)
        rates[key] = (float(m.group(1)), float(m.group(2)))
    return rates


def peer_status(venv):
    status = {}
    try:
        with open(os.path.join(venv, "peer-status.txt")) as f:
            for line in f:
                name, _, rest = line.strip().partition(" ")
                status[name] = rest
    except OSError:
        pass
    return status


def train_pkuseg_model(jieba, data, folder):
    """spacy-pkuseg's own models are downloaded at first use, which this
    machine cannot do: train a small one here, once, on our accurate cut of
    corpus lines that the benchmark does not cut."""
    import spacy_pkuseg

    if os.path.exists(os.path.join(folder, "weights.npz")):
        return folder
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(data, "corpus.txt"), encoding="utf-8") as f:
        lines = f.read().split("\n")[-1200:-1]
    for name, part in (("train.txt", lines[:1000]), ("test.txt", lines[1000:])):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
            for line in part:
                out.write(" ".join(w for w in jieba.cut(line) if w.strip()) + "\n")
    spacy_pkuseg.train(os.path.join(folder, "train.txt"), os.path.join(folder, "test.txt"), folder, train_iter=1)
    return folder


def segmenters(args, jieba, status):
    """(name, what, cut function, repeats, note) of every peer that loads."""
    rows, missing = [], []

    def unavailable(name, what, why):
        missing.append((name, what, why))

    if status.get("pyicu", "ok") == "ok":
        try:
            import icu

            breaker = icu.BreakIterator.createWordInstance(icu.Locale("zh"))

            def icu_cut(line):
                breaker.setText(line)
                words, start = [], breaker.first()
                for end in breaker:
                    words.append(line[start:end])
                    start = end
                return words

            rows.append(("PyICU", "ICU word break iterator, zh locale (dictionary-based)", icu_cut, args.repeats, ""))
        except Exception as e:  # a peer that fails is reported, not fatal
            unavailable("PyICU", "ICU word break", "%s: %s" % (type(e).__name__, e))
    else:
        unavailable("PyICU", "ICU word break", status["pyicu"])

    if status.get("spacy-pkuseg", "ok") == "ok":
        try:
            import spacy_pkuseg

            folder = train_pkuseg_model(jieba, args.data, os.path.join(args.venv, "pkuseg-model"))
            seg = spacy_pkuseg.pkuseg(model_name=folder)
            rows.append(("spacy-pkuseg", "CRF segmenter (Cython)", seg.cut, 1,
                         "model trained here (1,000 lines, 1 iteration): its own models are downloaded at first use, "
                         "which this machine cannot do"))
        except Exception as e:
            unavailable("spacy-pkuseg", "CRF segmenter", "%s: %s" % (type(e).__name__, e))
    else:
        unavailable("spacy-pkuseg", "CRF segmenter", status["spacy-pkuseg"])

    if status.get("thulac", "ok") == "ok":
        try:
            import thulac

            th = thulac.thulac(seg_only=True)
            rows.append(("thulac", "structured perceptron, segmentation only (pure Python)",
                         lambda line: th.cut(line), 1, "its bundled model"))
        except Exception as e:
            unavailable("thulac", "structured perceptron", "%s: %s" % (type(e).__name__, e))
    else:
        unavailable("thulac", "structured perceptron", status["thulac"])
    return rows, missing


def bm25_peers(status):
    rows, missing = [], []
    if status.get("rank-bm25", "ok") == "ok":
        try:
            from rank_bm25 import BM25Okapi

            rows.append(("rank-bm25", "BM25Okapi(documents): statistics and idf table", BM25Okapi))
        except Exception as e:
            missing.append(("rank-bm25", "BM25Okapi", "%s: %s" % (type(e).__name__, e)))
    else:
        missing.append(("rank-bm25", "BM25Okapi", status["rank-bm25"]))
    if status.get("bm25s", "ok") == "ok":
        try:
            import bm25s

            def bm25s_index(docs):
                retriever = bm25s.BM25()
                retriever.index(docs, show_progress=False)
                return retriever

            rows.append(("bm25s", "BM25().index(documents): sparse score matrix (numpy)", bm25s_index))
        except Exception as e:
            missing.append(("bm25s", "BM25().index", "%s: %s" % (type(e).__name__, e)))
    else:
        missing.append(("bm25s", "BM25().index", status["bm25s"]))
    return rows, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=os.path.join(ROOT, "bench", "data", "std"))
    parser.add_argument("--megabytes", type=float, default=0.5, help="segmenter input (default 0.5)")
    parser.add_argument("--docs", type=int, default=10000, help="BM25 documents (default 10000)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--floor", required=True, help="the floor program (bench/floor.cpp)")
    parser.add_argument("--venv", default=os.path.join(HERE, ".venv"))
    args = parser.parse_args()

    status = peer_status(args.venv)
    load_before = os.getloadavg()
    start = time.perf_counter()
    jieba = dururovezo.Jieba(*paths(args.data))
    load_s = time.perf_counter() - start
    lines, nbytes = load_lines(args.data, args.megabytes)
    mb = nbytes / 1e6

    table = []  # (group, name, what, rate, unit, ratio text, note)
    floor = run_floor(args.floor, args.data, args.megabytes)
    ours = {}
    for mode in ("cut", "cut_for_search"):
        fn = getattr(jieba, mode)
        wall, cpu = timed(each(fn, lines), max(args.repeats, 5))
        ours[mode] = (mb / wall, mb / cpu)
    rows, missing = segmenters(args, jieba, status)
    for name, what, fn, repeats, note in rows:
        wall, _ = timed(each(fn, lines), repeats)
        rate = mb / wall
        table.append(("segment", name, what, rate, "MB/s", "%.0fx / %.0fx" % (ours["cut"][0] / rate,
                                                                             ours["cut_for_search"][0] / rate), note))

    print("machine: %s, %d cores; load average %.2f at the start" % (
        platform_cpu(), os.cpu_count(), load_before[0]))
    print("Jieba(...) on the standard files: %.3f s" % load_s)
    print()
    print("Segmentation: %d corpus lines, %.2f MB, one call per line" % (len(lines), mb))
    print("%-16s %10s %10s  %-22s %s" % ("", "MB/s wall", "MB/s CPU", "cut / search vs it", "what"))
    print("%-16s %10.1f %10.1f  %-22s %s" % ("floor decode", floor["decode"][0], floor["decode"][1], "",
                                            "UTF-8 to code points (bench/floor.cpp)"))
    print("%-16s %10.1f %10.1f  %-22s %s" % ("floor lookup", floor["lookup"][0], floor["lookup"][1], "",
                                            "decode plus one hash-set lookup per rune"))
    for mode, label in (("cut", "ours: cut"), ("cut_for_search", "ours: search")):
        wall, cpu = ours[mode]
        print("%-16s %10.1f %10.1f  %-22s %s" % (label, wall, cpu, "1/%.1f of the floor" % (floor["lookup"][1] / cpu),
                                                "CPU time against the floor's CPU time"))
    for _, name, what, rate, unit, ratio, note in table:
        print("%-16s %10.3f %10s  %-22s %s%s" % (name, rate, "", ratio, what, ("; " + note) if note else ""))
    for name, what, why in missing:
        print("%-16s %10s %10s  %-22s %s: not available here: %s" % (name, "-", "", "-", what, why))

    # BM25 on the same tokenised documents: the accurate cut of corpus lines.
    docs = cut_docs(jieba, os.path.join(args.data, "corpus.txt"), args.docs)
    mean = sum(len(d) for d in docs) / len(docs)
    print()
    print("BM25: %d documents, %.0f tokens each on average (the accurate cut of corpus lines)" % (len(docs), mean))
    print("%-16s %12s  %-12s %s" % ("", "docs/s", "ours vs it", "what"))

    wall, _ = timed(trainer(dururovezo.BM25, docs), args.repeats)
    ours_train = len(docs) / wall
    native = dururovezo.BM25()
    python = PyBM25()
    for d in docs:
        native.train(d)
        python.train(d)
    sample = docs[: min(len(docs), 2000)]
    print("%-16s %12.0f  %-12s %s" % ("ours: train", ours_train, "", "BM25.train, one call per document"))
    for op in ("encode_document", "encode_query"):
        wall, _ = timed(each(getattr(native, op), sample), args.repeats)
        print("%-16s %12.0f  %-12s %s" % ("ours: " + op.split("_")[1], len(sample) / wall, "", "BM25." + op))
    wall, _ = timed(trainer(PyBM25, docs), args.repeats)
    print("%-16s %12.0f  %-12s %s" % ("pure Python", len(docs) / wall, "%.1fx" % (ours_train / (len(docs) / wall)),
                                      "the same formulas in Python (bench/bench_bm25.py), train"))
    for op in ("encode_document", "encode_query"):
        wall_py, _ = timed(each(getattr(python, op), sample), args.repeats)
        wall_n, _ = timed(each(getattr(native, op), sample), args.repeats)
        print("%-16s %12.0f  %-12s %s" % ("pure Python", len(sample) / wall_py, "%.1fx" % (wall_py / wall_n),
                                          "the same formulas in Python, " + op))
    rows, missing = bm25_peers(status)
    for name, what, build in rows:
        wall, _ = timed(lambda: build(docs), args.repeats)
        rate = len(docs) / wall
        print("%-16s %12.0f  %-12s %s" % (name, rate, "%.1fx" % (ours_train / rate), what))
    for name, what, why in missing:
        print("%-16s %12s  %-12s %s: not available here: %s" % (name, "-", "-", what, why))
    print()
    print("load average at the end: %.2f" % os.getloadavg()[0])


def platform_cpu():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform

    return platform.processor() or platform.machine()


if __name__ == "__main__":
    main()
