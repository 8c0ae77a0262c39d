"""Threads cutting through Python, and what they leave to other Python threads.

    python bench/gen_data.py --out bench/data/std        # once
    python bench/bench_threads.py bench/data/std [--megabytes 3] [--rounds 5]

Prints, for the installed build:
  - cut MB/s of one thread and the speed-up of two threads over one, one
    call per corpus line, the words kept (appended to a list, as real callers
    do) and dropped, best of alternated rounds;
  - the iterations a pure-Python thread makes in --seconds beside four
    threads that cut without pause, and alone.
Run it with each build to compare (for instance one built with
-C cmake.define.CMAKE_CXX_FLAGS=-DDURUROVEZO_NO_LOCK_HANDOFF, which leaves
out the lock hand-over), and take ratios within one run.
"""
import argparse
import os
import threading
import time

import dururovezo


def paths(folder):
    names = ["dict.txt", "hmm_model.txt", "user.dict.txt", "idf.txt", "stop_words.txt"]
    return [os.path.join(folder, n) for n in names]


def lines_of(folder, megabytes):
    lines, size = [], 0
    with open(os.path.join(folder, "corpus.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            lines.append(line)
            size += len(line.encode())
            if size >= megabytes * 1e6:
                break
    return lines, size


def cut_seconds(jieba, lines, threads, keep):
    parts = [lines[k::threads] for k in range(threads)]

    def work(part):
        kept = []
        for line in part:
            words = jieba.cut(line)
            if keep:
                kept.append(words)

    workers = [threading.Thread(target=work, args=(part,)) for part in parts]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def bystander(jieba, lines, cutters, seconds):
    stop = threading.Event()

    def cut_forever():
        while not stop.is_set():
            for line in lines:
                jieba.cut(line)
                if stop.is_set():
                    return

    workers = [threading.Thread(target=cut_forever) for _ in range(cutters)]
    for w in workers:
        w.start()
    count = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        count += 1
    stop.set()
    for w in workers:
        w.join()
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", help="folder written by gen_data.py")
    parser.add_argument("--megabytes", type=float, default=3.0, help="corpus prefix to cut (default 3)")
    parser.add_argument("--rounds", type=int, default=5, help="alternated rounds (default 5)")
    parser.add_argument("--seconds", type=float, default=3.0, help="bystander run length (default 3)")
    args = parser.parse_args()
    jieba = dururovezo.Jieba(*paths(args.data))
    lines, size = lines_of(args.data, args.megabytes)
    for keep in (True, False):
        best = {1: float("inf"), 2: float("inf")}
        for _ in range(args.rounds):
            for threads in (1, 2):
                best[threads] = min(best[threads], cut_seconds(jieba, lines, threads, keep))
        print("words %s: one thread %.1f MB/s, two threads %.2fx one"
              % ("kept" if keep else "dropped", size / best[1] / 1e6, best[1] / best[2]))
    alone = max(bystander(jieba, lines, 0, args.seconds) for _ in range(2))
    beside = max(bystander(jieba, lines, 4, args.seconds) for _ in range(2))
    print("pure-Python thread: %.2f M iterations in %gs beside 4 cutting threads, %.2f M alone"
          % (beside / 1e6, args.seconds, alone / 1e6))


if __name__ == "__main__":
    main()
