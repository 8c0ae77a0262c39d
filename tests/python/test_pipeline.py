"""The batch paths (cut_many, Analyzer, SparseEncoder, top_k) against the
per-call path they must equal bit for bit."""

import os
import pickle
import random
import unicodedata

import numpy as np
import pytest
import scipy.sparse

import dururovezo
import dururovezo_tools as dt
from dururovezo_tools import _native
from dururovezo_tools.vocabulary import HASHED_BASE, Vocabulary, vocabulary_path


@pytest.fixture(scope="module")
def jieba():
    return dururovezo.Jieba(*dt.demo_model_paths())


@pytest.fixture(scope="module")
def dictionary_words():
    with open(dt.demo_model_paths()[0], encoding="utf-8") as f:
        return [line.split(" ")[0] for line in f if line.strip()]


# Pieces of every kind the cut treats apart: the separators, white space,
# ASCII letters, digits and punctuation, two-, three- and four-byte runes,
# full-width forms and CJK punctuation.
PIECES = [" ", "\t", "\n", "，", "。", "\r", "\u3000", "\xa0", "abc", "Z9", "2024", "3.14", "!", "?", "-",
          "é", "Ωμέγα", "ß", "\U0001F600", "\U00020BB7", "\U0001F1E8\U0001F1F3", "ＡＢＣ", "１２", "！",
          "、", "；", "「", "」", "《", "》", "…", "——", "\x00", "\x7f", "\u200b"]


def random_texts(rng, words, n, longest=30):
    texts = []
    for _ in range(n):
        parts = [rng.choice(words) if rng.random() < 0.6 else rng.choice(PIECES)
                 for _ in range(rng.randrange(longest))]
        texts.append("".join(parts))
    return texts


def per_call_model(analyzer, texts, b=0.75, k1=1.2):
    """The per-call path's training: BM25.train and Vocabulary.add on each
    text's non-empty token list, in order."""
    model, vocabulary = dururovezo.BM25(b, k1), Vocabulary()
    for text in texts:
        tokens = analyzer(text)
        if tokens:
            model.train(tokens)
            vocabulary.add(tokens)
    return model, vocabulary


def per_call_rows(model, vocabulary, analyzer, texts, queries=False):
    encode = model.encode_query if queries else model.encode_document
    return [vocabulary.to_sparse(encode(analyzer(text))) for text in texts]


def matrix_rows(matrix):
    assert scipy.sparse.isspmatrix_csr(matrix) and matrix.shape[1] == dt.pipeline.DIMENSIONS
    rows = []
    for i in range(matrix.shape[0]):
        lo, hi = matrix.indptr[i], matrix.indptr[i + 1]
        assert list(matrix.indices[lo:hi]) == sorted(set(matrix.indices[lo:hi]))
        rows.append(dict(zip(matrix.indices[lo:hi].tolist(), matrix.data[lo:hi].tolist())))
    return rows


@pytest.mark.parametrize("search", [False, True])
@pytest.mark.parametrize("workers,batch_size", [(1, 4096), (2, 7), (-1, 1), (3, 50)])
def test_cut_many_equals_per_call_cuts(jieba, dictionary_words, search, workers, batch_size):
    rng = random.Random(hash((search, workers, batch_size)) & 0xFFFF)
    texts = random_texts(rng, dictionary_words, 300) + ["", " ", "\U0001F600" * 3]
    cut = jieba.cut_for_search if search else jieba.cut
    got = dt.cut_many(jieba, iter(texts), search=search, workers=workers, batch_size=batch_size)
    assert got == [cut(text) for text in texts]


def test_analyzer_drops_blanks_punctuation_and_stop_words_on_request(jieba):
    text = "  北京，。的\t天气！  ok?! ……「」 3.14 \u3000"
    words = jieba.cut_for_search(text)
    tokens = dt.Analyzer(jieba)(text)
    blank = lambda w: all(_native.is_blank_or_punctuation(ord(c)) for c in w)  # noqa: E731
    assert tokens == [w for w in words if not blank(w)]
    assert "北京" in tokens and "3.14" in tokens and not any(blank(t) for t in tokens)
    assert dt.Analyzer(jieba, keep_punctuation=True)(text) == words
    assert dt.Analyzer(jieba, mode="accurate", keep_punctuation=True)(text) == jieba.cut(text)
    with open(dt.demo_model_paths()[4], encoding="utf-8") as f:
        stop = {line.rstrip("\n") for line in f}
    assert dt.Analyzer(jieba, stop_words=True)(text) == [t for t in tokens if t not in stop]
    assert dt.Analyzer(jieba)("") == []


@pytest.mark.parametrize("bad", [
    lambda jieba: dt.Analyzer("not a jieba"),
    lambda jieba: dt.Analyzer(jieba, mode="full"),
    lambda jieba: dt.Analyzer(jieba)(b"bytes"),
    lambda jieba: dt.Analyzer(jieba)("lone \ud800 surrogate"),
])
def test_analyzer_bad_input(jieba, bad):
    with pytest.raises((TypeError, ValueError)):
        bad(jieba)


def test_blank_or_punctuation_follows_unicode():
    # white space as str.isspace, the cut's separators, category P*
    assert all(_native.is_blank_or_punctuation(ord(c)) for c in " \t\n\r\x0b\x0c\x1c\x85\xa0\u2028\u3000，。")
    assert not any(_native.is_blank_or_punctuation(ord(c)) for c in "a9中+$\x00\u200b\U0001F600")
    if unicodedata.unidata_version != _native.PUNCTUATION_UNICODE_VERSION:
        pytest.skip("this interpreter's Unicode is not the table's")
    for cp in range(0x110000):
        c = chr(cp)
        expected = c.isspace() or unicodedata.category(c).startswith("P") or c in "，。"
        assert _native.is_blank_or_punctuation(cp) == expected, hex(cp)


@pytest.mark.parametrize("mode,stop_words", [("search", False), ("accurate", True)])
@pytest.mark.parametrize("workers,batch_size", [(1, 4096), (2, 16), (-1, 1)])
def test_encoder_equals_per_call_path(jieba, dictionary_words, tmp_path, mode, stop_words, workers, batch_size):
    rng = random.Random(hash((mode, workers, batch_size)) & 0xFFFF)
    b, k1 = rng.choice([(0.75, 1.2), (rng.uniform(0, 1), rng.uniform(0.1, 3)), (0.0, 2.0), (1.0, 0.5)])
    analyzer = dt.Analyzer(jieba, mode=mode, stop_words=stop_words)
    train = random_texts(rng, dictionary_words, 200) + ["", "，。 ！"]
    unseen = random_texts(rng, dictionary_words + ["未登录词甲", "zzqx"], 60) + [""]

    model, vocabulary = per_call_model(analyzer, train, b, k1)
    encoder = dt.SparseEncoder(analyzer, b=b, k1=k1)
    assert encoder.fit(iter(train), workers=workers, batch_size=batch_size) is encoder
    assert encoder.vocabulary == vocabulary and encoder.doc_count == sum(1 for t in train if analyzer(t))

    # save writes the files that per-call training writes
    model.dump(str(tmp_path / "per_call.json"))
    vocabulary.dump(vocabulary_path(tmp_path / "per_call.json"))
    encoder.save(tmp_path / "batch.json")
    for name in ("per_call.json", "per_call.vocab.json"):
        assert (tmp_path / name).read_bytes() == (tmp_path / name.replace("per_call", "batch")).read_bytes()

    kw = dict(workers=workers, batch_size=batch_size)
    documents = encoder.encode_documents(train + unseen, **kw)
    assert matrix_rows(documents) == per_call_rows(model, vocabulary, analyzer, train + unseen)
    queries = encoder.encode_queries(unseen + train[:40], **kw)
    assert matrix_rows(queries) == per_call_rows(model, vocabulary, analyzer, unseen + train[:40], queries=True)
    assert any(k >= HASHED_BASE for row in matrix_rows(queries) for k in row)

    fresh = dt.SparseEncoder(analyzer, b=b, k1=k1)
    both = fresh.fit_transform(train, **kw)
    assert fresh.vocabulary == vocabulary
    assert (both != encoder.encode_documents(train)).nnz == 0
    assert matrix_rows(both) == per_call_rows(model, vocabulary, analyzer, train)
    as_float32 = fresh.encode_documents(train, dtype=np.float32, **kw)
    assert as_float32.dtype == np.float32 and np.array_equal(as_float32.data, both.data.astype(np.float32))

    assert pickle.loads(pickle.dumps(encoder.vocabulary)) == vocabulary
    loaded = dt.SparseEncoder.load(tmp_path / "batch.json", analyzer)
    assert loaded.vocabulary == vocabulary and (loaded.b, loaded.k1) == (round(b, 6), round(k1, 6))
    check = dururovezo.BM25()
    check.load((tmp_path / "batch.json").read_text(encoding="utf-8"))
    assert matrix_rows(loaded.encode_queries(unseen)) == per_call_rows(check, vocabulary, analyzer, unseen, True)


def test_fit_transform_leaves_out_weights_not_above_zero(jieba, dictionary_words):
    # b=0, k1=-1.5: a token seen once in a text weighs -2 and is left out,
    # so the rows written in place have gaps to close.
    rng = random.Random(7)
    analyzer = dt.Analyzer(jieba)
    texts = random_texts(rng, dictionary_words, 120)
    model, vocabulary = per_call_model(analyzer, texts, 0.0, -1.5)
    rows = dt.SparseEncoder(analyzer, b=0.0, k1=-1.5).fit_transform(texts, workers=2, batch_size=16)
    expected = per_call_rows(model, vocabulary, analyzer, texts)
    assert matrix_rows(rows) == expected and 0 < rows.nnz < sum(len(analyzer(t)) for t in texts)


def test_long_texts_end_a_batch_early(jieba, monkeypatch):
    monkeypatch.setattr(dt.pipeline, "BATCH_CHARACTERS", 8)
    texts = ["北京的天气很好", "上海", "天气", "咖啡馆很好北京", "好"]
    batches = list(dt.pipeline._batches(iter(texts), 3, False))
    assert batches == [(0, texts[:2]), (2, texts[2:4]), (4, texts[4:])]
    assert dt.cut_many(jieba, texts, batch_size=3) == [jieba.cut(t) for t in texts]


def test_fit_adds_to_earlier_training_like_the_per_call_path(jieba, dictionary_words):
    rng = random.Random(5)
    analyzer = dt.Analyzer(jieba)
    first, second = random_texts(rng, dictionary_words, 50), random_texts(rng, dictionary_words, 50)
    model, vocabulary = per_call_model(analyzer, first + second)
    encoder = dt.SparseEncoder(analyzer).fit(first).fit(second, workers=2, batch_size=8)
    assert encoder.vocabulary == vocabulary
    probe = random_texts(rng, dictionary_words, 30)
    assert matrix_rows(encoder.encode_queries(probe)) == per_call_rows(model, vocabulary, analyzer, probe, True)
    # fit_transform over earlier training: rows of known and new tokens alike
    again = dt.SparseEncoder(analyzer).fit(first)
    rows = again.fit_transform(second, workers=2, batch_size=8)
    assert again.vocabulary == vocabulary
    assert matrix_rows(rows) == per_call_rows(model, vocabulary, analyzer, second)


def test_bad_input_is_refused_and_trains_nothing(jieba, tmp_path):
    analyzer = dt.Analyzer(jieba)
    encoder = dt.SparseEncoder(analyzer).fit(["北京的天气"])
    before = (encoder.doc_count, list(encoder.vocabulary.tokens()))

    def interrupted():
        yield "上海的天气"
        raise KeyboardInterrupt

    cases = [
        (["北京", "天气", 3], TypeError, r"texts\[2\]"),
        (["北京", b"bytes"], TypeError, r"texts\[1\]"),
        (["北京", "a\udc80b"], TypeError, r"texts\[1\].*surrogate"),
        ("a single str", TypeError, "single str"),
    ]
    for texts, error, message in cases:
        for call in (encoder.fit, encoder.fit_transform, encoder.encode_documents, encoder.encode_queries,
                     lambda t, **kw: dt.cut_many(jieba, t, **kw)):
            with pytest.raises(error, match=message):
                call(texts, batch_size=1)
    with pytest.raises(KeyboardInterrupt):
        encoder.fit(interrupted(), batch_size=1)
    assert (encoder.doc_count, list(encoder.vocabulary.tokens())) == before

    for workers in (0, -2, -100):
        with pytest.raises(ValueError, match="workers"):
            encoder.encode_documents(["北京"], workers=workers)
        with pytest.raises(ValueError, match="workers"):
            dt.cut_many(jieba, ["北京"], workers=workers)
    with pytest.raises(ValueError):
        encoder.encode_documents(["北京"], dtype=np.int32)
    with pytest.raises(TypeError):
        dt.SparseEncoder(jieba)

    # an empty text (or one of punctuation only) is an empty row; an
    # untrained encoder refuses only texts with tokens, naming them
    untrained = dt.SparseEncoder(analyzer)
    assert untrained.encode_documents(["", "，。"]).nnz == 0
    assert untrained.encode_queries([]).shape == (0, dt.pipeline.DIMENSIONS)
    assert untrained.fit([]).doc_count == 0 and len(untrained.vocabulary) == 0
    with pytest.raises(RuntimeError, match=r"texts\[1\]: BM25 has not been initialized"):
        untrained.encode_queries(["", "北京"])


def test_failed_save_leaves_the_earlier_files_whole(jieba, tmp_path):
    analyzer = dt.Analyzer(jieba)
    path = tmp_path / "model.json"
    dt.SparseEncoder(analyzer).fit(["北京的天气"]).save(path)
    saved = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    bigger = dt.SparseEncoder(analyzer).fit(["北京的天气", "上海的咖啡馆很好"])
    # the vocabulary cannot replace a directory: nothing changes
    os.unlink(vocabulary_path(path))
    os.mkdir(vocabulary_path(path))
    with pytest.raises(OSError):
        bigger.save(path)
    assert path.read_bytes() == saved["model.json"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(saved)
    with pytest.raises(OSError):
        bigger.save(tmp_path / "missing" / "model.json")


def test_top_k_equals_brute_force_with_ties_by_row():
    rng = np.random.default_rng(7)
    columns = np.array([0, 1, 2, 3, 5, HASHED_BASE + 11, 2 ** 32 - 2])
    def random_matrix(rows, density, levels):
        dense = (rng.random((rows, len(columns))) < density) * rng.integers(1, levels + 1, (rows, len(columns)))
        r, c = np.nonzero(dense)
        return scipy.sparse.csr_matrix((dense[r, c] / 4.0, (r, columns[c])), shape=(rows, dt.pipeline.DIMENSIONS))
    documents, queries = random_matrix(60, 0.3, 2), random_matrix(25, 0.4, 3)
    doc_rows, query_rows = matrix_rows(documents), matrix_rows(queries)
    for k in (1, 5, 100):
        got = dt.top_k(queries, documents, k=k, block=7)
        assert len(got) == len(query_rows)
        for query, best in zip(query_rows, got):
            scores = [sum(w * d.get(c, 0.0) for c, w in query.items()) for d in doc_rows]
            expected = sorted(((-s, r) for r, s in enumerate(scores) if s > 0))[:k]
            assert best == [(r, -s) for s, r in expected]
    assert dt.top_k(queries[:0], documents) == []
    with pytest.raises(ValueError):
        dt.top_k(queries, documents, k=0)


def test_progress_bar_counts_the_texts(jieba, capsys):
    pytest.importorskip("tqdm")
    dt.SparseEncoder(dt.Analyzer(jieba)).fit(["北京"] * 7, batch_size=3, progress=True)
    assert "7/7" in capsys.readouterr().err
