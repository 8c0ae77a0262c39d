"""BM25 at corpus scale on Dask: segment and train per partition in worker
processes, merge the partitions' models, encode every document in parallel.

    pip install ".[dask]"
    python examples/dask_corpus.py                          # 20,000 generated documents, 2 local workers
    python examples/dask_corpus.py --corpus docs.txt --compare -o model.json
    python examples/dask_corpus.py --scheduler tcp://host:8786 --corpus 's3://bucket/docs-*.txt'

A corpus file holds one document per line; on a real cluster every worker
must be able to read it (a shared file system, or any URL that fsspec
reads). Each worker process loads its own segmenter (the demo model, from
its own installation of dururovezo_tools, or --model-dir). With --compare,
the same documents are also trained and encoded in this one process, and
the run checks that the model file and every vector are the same.
"""

import argparse
import hashlib
import operator
import random
import sys
import time

import dask.bag as db
from dask.distributed import Client, LocalCluster

import dururovezo_tools
from dururovezo_tools.parallel import encode_bag, encode_texts, train_bag, train_texts


def generated_corpus(n, seed=20240607):
    """`n` documents of 5 to 60 words drawn from the demo dictionary by
    frequency, with a comma or a full stop now and then."""
    words, weights = [], []
    with open(dururovezo_tools.demo_model_paths().dict_path, encoding="utf-8") as f:
        for line in f:
            word, frequency, _ = line.split(" ")
            words.append(word)
            weights.append(float(frequency))
    rng = random.Random(seed)
    return ["".join(rng.choices(words, weights, k=rng.randint(5, 60))) for _ in range(n)]


def digests(vectors):
    """A short fingerprint of each sparse vector, exact to the last bit."""
    return [hashlib.sha1(repr(sorted(v.items())).encode("utf-8")).digest() for v in vectors]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default: 2)")
    parser.add_argument("--threads", type=int, default=1, help="threads per worker (default: 1)")
    parser.add_argument("--corpus", nargs="+", help="text files or URLs, one document per line")
    parser.add_argument("--repeat", type=int, default=1, help="read the corpus files this many times")
    parser.add_argument("--blocksize", default="4MiB", help="bytes of corpus per partition (default: 4MiB)")
    parser.add_argument("--documents", type=int, default=20000, help="generated documents without --corpus")
    parser.add_argument("--model-dir", help="the segmenter's five data files (default: the demo model)")
    parser.add_argument("--compare", action="store_true", help="also run in this one process and compare")
    parser.add_argument("-o", "--output", help="write the merged model file here")
    args = parser.parse_args(argv)

    paths = tuple(dururovezo_tools.model_paths(args.model_dir)) if args.model_dir else None
    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        cluster = LocalCluster(
            n_workers=args.workers, threads_per_worker=args.threads, processes=True, dashboard_address=None
        )
        client = Client(cluster)
    try:
        if args.corpus:
            texts = db.read_text(args.corpus * args.repeat, blocksize=args.blocksize)
            texts = texts.map(operator.methodcaller("rstrip", "\n"))
        else:
            texts = db.from_sequence(generated_corpus(args.documents), npartitions=8 * args.workers)

        start = time.perf_counter()
        model = train_bag(texts, paths, threads=args.threads)
        fingerprints = encode_bag(texts, model, paths, threads=args.threads).map_partitions(digests).compute()
        seconds = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])
        print(
            "dask: %d documents, %d partitions, %d workers: %.1f s"
            % (len(fingerprints), texts.npartitions, workers, seconds)
        )
        if args.output:
            with open(args.output, "w", encoding="utf-8") as f:
                f.write(model)

        if args.compare:
            documents = texts.compute()
            start = time.perf_counter()
            single = train_texts(documents, paths)
            single_fingerprints = digests(encode_texts(documents, single, paths))
            seconds = time.perf_counter() - start
            print("one process: %d documents: %.1f s" % (len(documents), seconds))
            if single != model or single_fingerprints != fingerprints:
                print("the results differ")
                return 1
            print("same model file and vectors")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
