import json
import math
import os

import pytest

import dururovezo
from dururovezo_tools.vocabulary import HASHED_BASE, Vocabulary, hashed_id, vocabulary_path

# Two tokens whose hashed dimensions are the same.
COLLIDING = ("火日云天月月", "火木木雪雨")


def test_ids_follow_first_appearance_and_unseen_tokens_hash_stably():
    vocabulary = Vocabulary(["北京", "天气", "北京"])
    vocabulary.add(["天气", "咖啡馆", "很好"])
    assert [vocabulary.id(t) for t in ("北京", "天气", "咖啡馆", "很好")] == [0, 1, 2, 3]
    assert len(vocabulary) == 4 and "咖啡馆" in vocabulary and "咖啡" not in vocabulary
    assert vocabulary.token(2) == "咖啡馆"
    with pytest.raises(IndexError):
        vocabulary.token(hashed_id("咖啡"))
    # fixed values: stored vectors must stay reachable across versions
    assert vocabulary.id("咖啡") == hashed_id("咖啡") == 3328712433
    assert hashed_id("") == HASHED_BASE
    assert hashed_id(COLLIDING[0]) == hashed_id(COLLIDING[1]) == 4167506710
    with pytest.raises(TypeError):
        vocabulary.add([b"bytes"])
    with pytest.raises(TypeError):
        vocabulary.add([7])


def test_to_sparse_renames_bm25_output():
    model, vocabulary = dururovezo.BM25(), Vocabulary()
    for tokens in (["的", "北京", "的"], ["的", "天气"], ["的", "上海", "的"]):
        model.train(tokens)
        vocabulary.add(tokens)
    document = model.encode_document(["北京", "咖啡", "北京"])
    assert vocabulary.to_sparse(document) == {
        vocabulary.id("北京"): document["北京"],
        hashed_id("咖啡"): document["咖啡"],
    }
    # "的" occurs 5 times in 3 documents: a negative query weight, which
    # stores refuse; it is left out unless asked for
    query = model.encode_query(["的", "天气"])
    assert query["的"] < 0
    assert vocabulary.to_sparse(query) == {2: query["天气"]}
    assert vocabulary.to_sparse(query, positive_only=False) == {0: query["的"], 2: query["天气"]}
    assert vocabulary.to_sparse({}) == {}


def test_to_sparse_adds_colliding_weights_and_rejects_bad_input():
    vocabulary = Vocabulary(["a"])
    assert vocabulary.to_sparse({COLLIDING[0]: 0.25, COLLIDING[1]: 0.5, "a": 0.125}) == {
        hashed_id(COLLIDING[0]): 0.75,
        0: 0.125,
    }
    for bad in (math.inf, -math.inf, math.nan):
        with pytest.raises(ValueError):
            vocabulary.to_sparse({"a": 0.5, "b": bad})
    with pytest.raises(TypeError):
        vocabulary.to_sparse({42: 0.5})


def test_dump_and_load_round_trip(tmp_path):
    tokens = ["北京", "\n", " ", '"', "\\", "", "a b", "\u3000", "\U0001f600", "\x00"]
    path = tmp_path / "model.vocab.json"
    Vocabulary(tokens).dump(path)
    data = json.loads(path.read_text(encoding="utf-8"))
    assert data == {"format": "dururovezo-vocabulary 1", "tokens": tokens}
    assert path.read_text(encoding="utf-8").splitlines()[1] == '"北京",'  # one token a line
    loaded = Vocabulary.load(str(path))
    assert loaded == Vocabulary(tokens) and loaded.id("\n") == 1
    Vocabulary().dump(path)
    assert len(Vocabulary.load(path)) == 0
    assert vocabulary_path("out/model.json") == os.path.join("out", "model.vocab.json")
    assert vocabulary_path("model") == "model.vocab.json"


def test_failed_dump_keeps_the_earlier_file(tmp_path):
    path = tmp_path / "v.json"
    Vocabulary(["a"]).dump(path)
    before = path.read_bytes()
    with pytest.raises(UnicodeEncodeError):
        Vocabulary(["b", "\ud800"]).dump(path)  # a lone surrogate cannot be written
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["v.json"]


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "not a vocabulary file"),
        (b"\xff\xfe", "not a vocabulary file"),
        (b'["a"]', "not a vocabulary file"),
        (b'{"format": "other", "tokens": []}', "not a vocabulary file"),
        (b'{"format": "dururovezo-vocabulary 1"}', "list of strings"),
        (b'{"format": "dururovezo-vocabulary 1", "tokens": ["a", 1]}', "list of strings"),
        (b'{"format": "dururovezo-vocabulary 1", "tokens": ["a", "b", "a"]}', "appears twice"),
    ],
)
def test_load_rejects_what_is_not_a_vocabulary(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message) as raised:
        Vocabulary.load(path)
    assert str(path) in str(raised.value)
