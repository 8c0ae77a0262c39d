"""Instruction counts of the Python-level calls, under callgrind.

    valgrind --tool=callgrind --dump-before=getppid \
        python bench/callgrind_py.py DATA_DIR [--megabytes M] [--mode cut|cut_for_search|load]

os.getppid() marks the phases: callgrind writes one part file before each
call (--dump-before=getppid), so with the parts numbered from 1 the second
holds Jieba(...) alone and the third the cuts alone (one call per corpus
line of the first M MB). Divide the third part's total by the byte count
printed here for instructions per input byte through Python: argument
conversion, the cut, the list, and the interpreter's own call overhead.
"""
import argparse
import os

import dururovezo
from bench_jieba import paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--mode", default="cut", choices=["cut", "cut_for_search", "load"])
    args = parser.parse_args()
    with open(os.path.join(args.data, "corpus.txt"), encoding="utf-8") as f:
        lines, size = [], 0
        for line in f:
            line = line.rstrip("\n")
            n = len(line.encode())
            if size + n > args.megabytes * 1e6:
                break
            lines.append(line)
            size += n
    os.getppid()
    jieba = dururovezo.Jieba(*paths(args.data))
    os.getppid()
    if args.mode != "load":
        fn = getattr(jieba, args.mode)
        for line in lines:
            fn(line)
    os.getppid()
    print("%s: %d lines, %d bytes" % (args.mode, len(lines), size))


if __name__ == "__main__":
    main()
