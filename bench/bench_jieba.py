"""Segmenter throughput through Python, on the standard workload.

    python bench/gen_data.py --out bench/data/std        # once: 350,000 entries, 20 MB corpus
    python bench/bench_jieba.py bench/data/std [--megabytes 5]

Prints: construction time and resident-memory growth; cut and
cut_for_search in MB/s with one call per corpus line; the speed-up of two
threads over one on one object (alternated rounds, best against best); the
cost of cut(""); and one call on a 1 MB sentence with no separator at all
(best of three), against the per-line rate.
"""
import argparse
import os
import threading
import time

import dururovezo

SEPARATORS = " \t\n\uff0c\u3002"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def paths(folder):
    names = ["dict.txt", "hmm_model.txt", "user.dict.txt", "idf.txt", "stop_words.txt"]
    return [os.path.join(folder, n) for n in names]


def throughput(fn, lines, nbytes, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for line in lines:
            fn(line)
        best = min(best, time.perf_counter() - start)
    return nbytes / best / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", help="folder written by gen_data.py")
    parser.add_argument("--megabytes", type=float, default=5.0, help="corpus prefix to cut (default 5)")
    # The host's speed moves from one second to the next: thirty short rounds
    # find both figures at their best more surely than ten (about 6 s).
    parser.add_argument("--rounds", type=int, default=30, help="alternated one- and two-thread rounds (default 30)")
    args = parser.parse_args()

    before = rss_bytes()
    start = time.perf_counter()
    jieba = dururovezo.Jieba(*paths(args.data))
    load_s = time.perf_counter() - start
    grown = (rss_bytes() - before) / 2**20
    print("construction            %8.3f s   resident memory +%.0f MiB" % (load_s, grown))

    with open(os.path.join(args.data, "corpus.txt"), encoding="utf-8") as f:
        text = f.read(int(args.megabytes * 1e6 / 3))
    lines = text.split("\n")
    nbytes = sum(len(l.encode()) for l in lines)

    cut = throughput(jieba.cut, lines, nbytes)
    search = throughput(jieba.cut_for_search, lines, nbytes)
    print("cut                     %8.1f MB/s  (%d lines, %.1f MB)" % (cut, len(lines), nbytes / 1e6))
    print("cut_for_search          %8.1f MB/s" % search)

    # Each thread runs the single-thread loop over half of the lines, each
    # result dropped as it comes, as above.
    def cut_all(part):
        fn = jieba.cut
        for line in part:
            fn(line)

    # One thread and two threads alternate, so that both see the same
    # machine; best against best.
    # The two threads are started before the clock and wait at a barrier:
    # starting a thread takes the lock from the one already cutting, which
    # is not part of cutting. The clock starts before they are let go.
    halves = [lines[0::2], lines[1::2]]
    best_one = best_two = float("inf")
    for _ in range(args.rounds):
        start = time.perf_counter()
        cut_all(lines)
        best_one = min(best_one, time.perf_counter() - start)
        ready = threading.Barrier(len(halves) + 1)

        def work(part):
            ready.wait()
            cut_all(part)

        threads = [threading.Thread(target=work, args=(h,)) for h in halves]
        for t in threads:
            t.start()
        start = time.perf_counter()
        ready.wait()
        for t in threads:
            t.join()
        best_two = min(best_two, time.perf_counter() - start)
    two = nbytes / best_two / 1e6
    print("cut, two threads        %8.1f MB/s  (%.2fx one thread, %.1f MB/s in the same rounds)"
          % (two, best_one / best_two, nbytes / best_one / 1e6))

    n = 200000
    start = time.perf_counter()
    for _ in range(n):
        jieba.cut("")
    print('cut("")                 %8.3f us/call' % ((time.perf_counter() - start) / n * 1e6))

    table = str.maketrans("", "", SEPARATORS)
    big = text.translate(table)
    big = big[: len(big.encode()) // 3]
    while len(big.encode()) < 1_000_000:
        big += big
    big = big.encode()[:1_000_000].decode("utf-8", "ignore")
    size = len(big.encode())
    # Best of three calls, as the per-line rate is a best of three; the first
    # call also pays for memory the process has not touched yet.
    rates = []
    for _ in range(3):
        start = time.perf_counter()
        words = jieba.cut(big)
        rates.append(size / (time.perf_counter() - start) / 1e6)
        assert "".join(words) == big
        del words
    rate = max(rates)
    print("1 MB without separators %8.1f MB/s  (%.0f%% of the per-line rate; best of 3 calls, the first %.1f MB/s)"
          % (rate, 100 * rate / cut, rates[0]))


if __name__ == "__main__":
    main()
