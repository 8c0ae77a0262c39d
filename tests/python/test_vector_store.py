"""The examples' road into Milvus Lite and Qdrant (local mode), checked
against a brute-force ranking of the same rows. Each store is skipped where
its extra is not installed."""
import importlib.util
import pathlib
import runpy

import pytest

import dururovezo  # noqa: E402
import dururovezo_tools  # noqa: E402
from dururovezo_tools.vocabulary import HASHED_BASE  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
K = 10
SCORE_TOLERANCE = 1e-5
# The stores keep weights as float32: scores closer than this may come in
# either order, and are treated as a tie.
TIE = 1e-6


def dot(query, document):
    return sum(weight * document[dimension] for dimension, weight in query.items() if dimension in document)


def assert_same_top_k(got, stored, query):
    """`got` is the store's [(id, score)], best first. Ranked by brute force,
    ids in ascending order among equal scores, its ids must be the top K
    (any of the ids tied at the cut-off may fill the last places) and every
    score must be the brute-force score of its id and of its rank."""
    scores = {i: dot(query, vector) for i, vector in stored.items()}
    ranked = sorted((i for i, score in scores.items() if score > 0), key=lambda i: (-scores[i], i))
    top = ranked[:K]
    assert len(got) == len(top)
    for (i, score), expected in zip(got, top):
        assert score == pytest.approx(scores[i], abs=SCORE_TOLERANCE)
        assert score == pytest.approx(scores[expected], abs=SCORE_TOLERANCE)
    got_ids = {i for i, _ in got}
    if len(ranked) > K and scores[ranked[K - 1]] - scores[ranked[K]] <= TIE:
        cut = scores[ranked[K - 1]]
        sure = {i for i in top if scores[i] - cut > TIE}
        tied = {i for i in ranked if abs(scores[i] - cut) <= TIE}
        assert sure <= got_ids <= sure | tied
    else:
        assert got_ids == set(top)


def rows_as_dicts(matrix):
    return [dict(zip(matrix.indices[matrix.indptr[i]:matrix.indptr[i + 1]].tolist(),
                     matrix.data[matrix.indptr[i]:matrix.indptr[i + 1]].tolist()))
            for i in range(matrix.shape[0])]


def milvus_client(tmp_path):
    import pymilvus

    return pymilvus.MilvusClient(str(tmp_path / "milvus.db"))


def qdrant_client(tmp_path):
    import qdrant_client

    return qdrant_client.QdrantClient(path=str(tmp_path / "qdrant"))


@pytest.mark.parametrize("example,modules,client", [
    ("vector_store.py", ("milvus_lite", "pymilvus"), milvus_client),
    ("qdrant_store.py", ("qdrant_client",), qdrant_client),
])
def test_store_top_k_equals_brute_force(tmp_path, monkeypatch, example, modules, client):
    for module in modules:
        if importlib.util.find_spec(module) is None:
            pytest.skip("%s is not installed" % module)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    example = runpy.run_path(str(EXAMPLES / example), run_name="store_example")
    analyzer = dururovezo_tools.Analyzer(dururovezo.Jieba(*dururovezo_tools.demo_model_paths()))
    trained = len(example["DOCUMENTS"])
    encoder = dururovezo_tools.SparseEncoder(analyzer).fit(example["DOCUMENTS"])
    documents = encoder.encode_documents(example["DOCUMENTS"] + example["ADDED_LATER"])
    query_rows = encoder.encode_queries(example["QUERIES"])

    store = client(tmp_path)
    try:
        example["create_collection"](store)
        kept = example["index"](store, documents)
        results = example["search"](store, query_rows, K)
    finally:
        store.close()

    stored = {i: row for i, row in enumerate(rows_as_dicts(documents)) if row}
    queries = rows_as_dicts(query_rows)
    assert sorted(kept) == sorted(stored) == list(range(documents.shape[0]))
    for query, got in zip(queries, results):
        assert_same_top_k(got, stored, query)
        if any(dimension >= HASHED_BASE for dimension in query):
            # words first seen in the documents added later reach them
            assert {i for i, _ in got} & set(range(trained, documents.shape[0]))
    # the corpus exercises the cut-off and the hashed dimensions
    assert max(sum(dot(query, vector) > 0 for vector in stored.values()) for query in queries) > K
    assert any(dimension >= HASHED_BASE for query in queries for dimension in query)
    # the pipeline's own top k passes the same check
    for query, best in zip(queries, dururovezo_tools.top_k(query_rows, documents, k=K)):
        assert_same_top_k(best, stored, query)
