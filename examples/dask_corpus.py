"""BM25 at corpus scale on Dask: segment and train per partition in worker
processes, merge the partitions' models, encode every document in parallel.

    pip install ".[dask]"
    python examples/dask_corpus.py                          # 20,000 generated documents, 2 local workers
    python examples/dask_corpus.py --corpus docs.txt --compare -o model.json
    python examples/dask_corpus.py --scheduler tcp://host:8786 --corpus 's3://bucket/docs-*.txt'

A corpus file holds one document per line; on a real cluster every worker
must be able to read it (a shared file system, or any URL that fsspec
reads). Each worker process loads its own segmenter (the demo model, from
its own installation of dururovezo_tools, or --model-dir). The local
cluster runs with the settings of CLUSTER_CONFIG below. With --compare,
this one process then does the same work alone, once the cluster is gone
(reads the documents, trains on them, encodes them), and the run checks that
the model file and every vector are the same. The times leave out starting
and stopping the cluster.
"""

import argparse
import hashlib
import random
import sys
import time
from array import array

import dask
import dask.bag as db
import fsspec
from dask.distributed import Client, LocalCluster
from dask.utils import parse_bytes
from fsspec.utils import read_block

import dururovezo_tools
from dururovezo_tools.parallel import encode_bag, encode_texts, train_bag, train_texts


# The local cluster's settings, for a job that keeps its workers segmenting.
# A cut hands the interpreter lock to any other thread that waits for it, and
# every wake-up of a worker's event loop is such a wait: with Dask's default
# intervals (a tick every 20 ms, a memory check every 100 ms, system figures
# every 500 ms, a profile sample every 10 ms) the segmenting thread took a
# fifth to two fifths longer. There is no dashboard to show profiles or
# system figures. And a worker gets its next partition when it is done
# with one, rather than holding one in reserve that may be the last of the
# run while the other workers idle. Put the same settings in the Dask
# configuration of a real cluster.
CLUSTER_CONFIG = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.worker.memory.monitor-interval": "1s",
    "distributed.admin.system-monitor.interval": "2s",
    "distributed.scheduler.worker-saturation": 1.0,
}


def corpus_bag(urls, blocksize, repeat=1):
    """A bag of the documents (lines) of the text files `urls`, `repeat`
    times over: one partition per block of at most `blocksize` bytes, which
    the worker reads itself in the task that uses it. Every pass over a file
    gets tasks of its own, as another file would."""
    fs, _, paths = fsspec.core.get_fs_token_paths(urls, mode="rb")
    blocks = []
    for run in range(repeat):
        for path in paths:
            size = fs.size(path)
            step = max(1, -(-size // max(1, -(-size // blocksize))))
            blocks += [(path, offset, step, run) for offset in range(0, max(size, 1), step)]
    return db.from_sequence(blocks, npartitions=len(blocks)).map_partitions(read_lines, fs)


def read_lines(blocks, fs):
    """The lines, without their line ends, that start in the blocks (path,
    offset, length, pass) of the file system `fs`."""
    lines = []
    for path, offset, length, _ in blocks:
        with fs.open(path, "rb") as f:
            text = read_block(f, offset, length, delimiter=b"\n").decode("utf-8")
        lines += text.split("\n")
        if text.endswith("\n") or not text:
            lines.pop()
    return lines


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
    """The fingerprints of the sparse vectors, 16 bytes each, in one bytes
    object: a digest of each vector's size, weights (their bits) and tokens,
    in the fixed order the encoder gives them, so vectors that differ in any
    bit differ in fingerprint. One object per partition travels back from a
    worker, not one per document."""
    out = bytearray()
    for vector in vectors:
        digest = hashlib.blake2b(len(vector).to_bytes(8, "little"), digest_size=16)
        digest.update(array("d", vector.values()).tobytes())
        digest.update("\0".join(vector).encode("utf-8", "surrogatepass"))
        out += digest.digest()
    return bytes(out)


def partition_digests(vectors):
    """`digests` of a partition, as a partition of one item."""
    return [digests(vectors)]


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
    if args.corpus:
        texts = corpus_bag(args.corpus, parse_bytes(args.blocksize), args.repeat)
    else:
        texts = db.from_sequence(generated_corpus(args.documents), npartitions=8 * args.workers)

    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        with dask.config.set(CLUSTER_CONFIG):
            cluster = LocalCluster(
                n_workers=args.workers, threads_per_worker=args.threads, processes=True, dashboard_address=None
            )
        client = Client(cluster)
    try:
        # Timed from here: the cluster is up, and the workers read the
        # corpus (once per pass), segment, train, encode and fingerprint.
        start = time.perf_counter()
        model = train_bag(texts, paths, threads=args.threads)
        vectors = encode_bag(texts, model, paths, threads=args.threads)
        fingerprints = b"".join(vectors.map_partitions(partition_digests).compute())
        seconds = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(
        "dask: %d documents, %d partitions, %d workers: %.1f s"
        % (len(fingerprints) // 16, texts.npartitions, workers, seconds)
    )
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(model)

    if args.compare:
        # The same work in this process, with the cluster gone (its event
        # loop would take the interpreter lock here too): read the corpus,
        # train on it, then encode and fingerprint it a partition's worth at
        # a time.
        start = time.perf_counter()
        documents = texts.compute(scheduler="sync")
        single = train_texts(documents, paths, threads=args.threads)
        step = max(1, -(-len(documents) // texts.npartitions))
        single_fingerprints = b"".join(
            digests(encode_texts(documents[i : i + step], single, paths, threads=args.threads))
            for i in range(0, len(documents), step)
        )
        seconds = time.perf_counter() - start
        print("one process: %d documents: %.1f s" % (len(documents), seconds))
        if single != model or single_fingerprints != fingerprints:
            print("the results differ")
            return 1
        print("same model file and vectors")
    return 0

if __name__ == "__main__":
    sys.exit(main())
