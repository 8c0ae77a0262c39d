"""The example's road into Milvus Lite, checked against a brute-force ranking
of the same vectors. Skipped when the store is not installed."""
import pathlib
import runpy

import pytest

pytest.importorskip("milvus_lite")
pymilvus = pytest.importorskip("pymilvus")

import dururovezo  # noqa: E402
import dururovezo_tools  # noqa: E402
from dururovezo_tools.vocabulary import HASHED_BASE  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "vector_store.py"
K = 10
SCORE_TOLERANCE = 1e-5
# Milvus keeps weights as float32: scores closer than this may come in either
# order, and are treated as a tie.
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


def test_store_top_k_equals_brute_force(tmp_path):
    example = runpy.run_path(str(EXAMPLE), run_name="vector_store_example")
    jieba = dururovezo.Jieba(*dururovezo_tools.demo_model_paths())
    trained = len(example["DOCUMENTS"])
    documents = [example["words"](jieba, text) for text in example["DOCUMENTS"] + example["ADDED_LATER"]]
    model_path = str(tmp_path / "model.json")
    example["train"](documents[:trained], model_path)
    model, vocabulary = example["load"](model_path)

    client = pymilvus.MilvusClient(str(tmp_path / "milvus.db"))
    try:
        example["create_collection"](client)
        stored = example["index"](client, model, vocabulary, documents)
        queries = [
            vocabulary.to_sparse(model.encode_query(example["words"](jieba, text)))
            for text in example["QUERIES"]
        ]
        results = example["search"](client, queries, K)
    finally:
        client.close()

    assert sorted(stored) == list(range(len(documents)))
    for query, got in zip(queries, results):
        assert_same_top_k(got, stored, query)
        if any(dimension >= HASHED_BASE for dimension in query):
            # words first seen in the documents added later reach them
            assert {i for i, _ in got} & set(range(trained, len(documents)))
    # the corpus exercises the cut-off and the hashed dimensions
    assert max(sum(dot(query, vector) > 0 for vector in stored.values()) for query in queries) > K
    assert any(dimension >= HASHED_BASE for query in queries for dimension in query)
