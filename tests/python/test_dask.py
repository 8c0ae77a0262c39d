"""BM25 on Dask: a local cluster of two worker processes segments and trains
per partition, the partitions' models merge, the workers encode; the model
file and every vector equal those of one process."""

import pathlib
import random
import subprocess
import sys

import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("dask.distributed")
db = pytest.importorskip("dask.bag")

import dururovezo_tools  # noqa: E402
from dururovezo_tools.parallel import encode_bag, encode_texts, train_bag, train_texts  # noqa: E402


def corpus(n, seed=7):
    with open(dururovezo_tools.demo_model_paths().dict_path, encoding="utf-8") as f:
        words = [line.split(" ")[0] for line in f]
    rng = random.Random(seed)
    # Some documents are empty: they are skipped on both sides.
    return ["".join(rng.choice(words) for _ in range(rng.randint(0, 30))) for _ in range(n)]


def test_partitions_on_worker_processes_equal_one_process():
    texts = corpus(1500)
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        bag = db.from_sequence(texts, npartitions=5)
        model = train_bag(bag, threads=2)
        vectors = encode_bag(bag, model).compute()
        queries = encode_bag(bag, model, query=True, search=True).take(3, npartitions=-1)
        # A large model goes to each worker once, as a task of its own.
        fetched = encode_bag(bag, dask.delayed(model, pure=True)).compute()
        assert len(client.scheduler_info()["workers"]) == 2
    single = train_texts(texts)
    assert model == single
    assert vectors == encode_texts(texts, single)
    assert fetched == vectors
    assert list(queries) == encode_texts(texts[:3], single, query=True, search=True)


def test_the_readme_example_runs_from_a_fresh_clone():
    # The README's command, on fewer generated documents: nothing it needs
    # lies outside the installed package and the example itself.
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_corpus.py"
    done = subprocess.run(
        [sys.executable, str(example), "--documents", "400", "--compare"], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "dask: 400 documents" in done.stdout and "same model file and vectors" in done.stdout
