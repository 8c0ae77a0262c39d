"""dururovezo_tools.merge: model files of parts of a corpus merge into the
model file of the whole, byte for byte, whatever the split and the tokens;
texts that the loader reads come through as it reads them; models that do
not fit together are refused. And tokenize: threads over one segmenter
give the sequential result."""

import pathlib
import random
import subprocess
import sys

import pytest

import dururovezo
import dururovezo_tools
from dururovezo_tools import merge
from dururovezo_tools.parallel import encode_texts, segmenter, tokenize, train_texts
from dururovezo_tools.pipeline import BATCH_SIZE


def dumped(model, folder):
    path = pathlib.Path(str(folder)) / "model.json"
    model.dump(str(path))
    return path.read_bytes()


def trained(documents, b=0.75, k1=1.2):
    model = dururovezo.BM25(b, k1)
    for tokens in documents:
        model.train(tokens)
    return model


def reloaded(text, folder):
    model = dururovezo.BM25()
    model.load(text)
    return dumped(model, folder)


# Token pieces: the seven escaped bytes, other control bytes, a literal
# backslash-u and backslash-n, multi-byte UTF-8.
PIECES = ["a", "b", "ab", '"', "\\", "\\u0041", "\\n", "/", "\x00", "\x01", "\x1f", "\x7f",
          "\b", "\t", "\n", "\f", "\r", "é", "中", "\U0001d11e", " "]
RAW = [b"\xff", b"\xe4\xb8", b"\x80"]  # not UTF-8: tokens given as bytes


def random_token(rng, raw, nul):
    token = "".join(rng.choice(PIECES if nul else PIECES[:8] + PIECES[9:]) for _ in range(rng.randint(0, 3)))
    if raw and rng.random() < 0.2:
        return token.encode("utf-8") + rng.choice(RAW)
    return token


def test_any_split_merges_into_the_whole(tmp_path):
    rng = random.Random(20240607)
    for trial in range(60):
        raw = trial % 3 == 0
        vocabulary = [random_token(rng, raw, trial % 2) for _ in range(rng.randint(1, 40))]
        documents = [[rng.choice(vocabulary) for _ in range(rng.randint(1, 12))]
                     for _ in range(rng.randint(1, 50))]
        whole = dumped(trained(documents), tmp_path)
        cuts = sorted(rng.randint(0, len(documents)) for _ in range(rng.randint(0, 4)))
        bounds = [0] + cuts + [len(documents)]
        parts = [dumped(trained(documents[lo:hi]), tmp_path) for lo, hi in zip(bounds, bounds[1:])]
        rng.shuffle(parts)
        merged = merge(parts)
        assert merged == whole, (trial, bounds)
        if trial % 10 == 0:
            assert reloaded(merged, tmp_path) == merged
        if not raw:
            assert merge([p.decode("utf-8") for p in parts]) == whole.decode("utf-8")


def test_merged_text_format():
    a = (
        '{\n  "_b" : 0.750000,\n  "_doc_count" : 1,\n  "_doc_length_average" : 3.000000,\n'
        '  "_doc_token_frequency" : {\n    "a" : 2,\n    "b" : 1\n  },\n  "_k1" : 1.200000\n}'
    )
    b = a.replace('"a" : 2,\n    "b" : 1', '"c" : 1,\n    "a" : 1').replace("3.000000", "2.000000")
    assert merge([a, b]) == (
        '{\n  "_b" : 0.750000,\n  "_doc_count" : 2,\n  "_doc_length_average" : 2.500000,\n'
        '  "_doc_token_frequency" : {\n    "a" : 3,\n    "b" : 1,\n    "c" : 1\n  },\n  "_k1" : 1.200000\n}'
    )
    empty = '{\n  "_b" : 0.750000,\n  "_doc_count" : 0,\n  "_doc_length_average" : 0.000000,\n' \
            '  "_doc_token_frequency" : {\n\n  },\n  "_k1" : 1.200000\n}'
    assert merge([empty, empty]) == empty
    assert merge([empty.encode(), a]) == a.encode()


# Texts that the loader accepts, though dump never writes them: merging one
# alone gives what load followed by dump gives.
@pytest.mark.parametrize("text", [
    '\v {"_b": 7.5e-1, "_doc_count": 2, "_doc_length_average": 25e-1, "_k1": 1.2,'
    ' "_doc_token_frequency": {"\\u0041\\/": 2, "x\\qy": 1, "\\\\u0041": 1, "d": 1, "d": 3}} trailing',
    b'{"_b": 0.5, "_doc_count": 1, "_doc_length_average": 2.0, "_k1": 1.0,'
    b' "_doc_token_frequency": {"\\\xe4\xb8\xad": 1, "\x01\x7f": 1}}',
    # No token counts, and an average that is no whole number of tokens.
    '{"_b": 0.75, "_doc_count": 3, "_doc_length_average": 2.4, "_k1": 1.2}',
])
def test_loader_readings_pass_through(text, tmp_path):
    merged = merge([text])
    assert (merged if isinstance(text, bytes) else merged.encode("utf-8")) == reloaded(text, tmp_path)


def test_pruned_part_contributes_its_average(tmp_path):
    # 6 documents, 7 tokens: average 1.166667, whose product with 6 is not 7.
    full = trained([["a", "b"], ["a"], ["a"], ["c"], ["a"], ["d"]])
    pruned = dumped(full, tmp_path).replace(b'"b" : 1,\n    "c" : 1,\n    "d" : 1', b'"b" : 1')
    other = dumped(trained([["a", "e"]]), tmp_path)
    merged = merge([pruned, other])
    assert b'"_doc_length_average" : 1.285714' in merged          # (7 + 2) / 7
    assert b'"a" : 5,\n    "b" : 1,\n    "e" : 1\n' in merged


MODEL = '{"_b": %s, "_doc_count": %s, "_doc_length_average": %s, "_k1": %s, "_doc_token_frequency": %s}'


def model(b="0.75", count="1", average="2.0", k1="1.2", tokens='{"a": 2}'):
    return MODEL % (b, count, average, k1, tokens)


@pytest.mark.parametrize("texts, message", [
    ([], "no model to merge"),
    ([model(), model(b="0.5")], "differ in _b (0.75 in model 1, 0.5 in model 2)"),
    ([model(), model(), model(k1="2.0", b="0.7")], "differ in _b (0.75 in model 1, 0.7 in model 3) and _k1"),
    ([model(count="2147483647", average="0.0", tokens="{}"), model()], "document count overflow"),
    ([model(tokens='{"a\\n": 2147483000}'), model(tokens='{"a\\n": 648}')],
     "token count overflow: the count of 'a\\n' would be 2147483648"),
    # The rules of BM25.load, and its message.
    ([""], "model 1: not a model file: json data should not be empty"),
    (["[1]"], "model 1: not a model file: load doc_count failed"),
    ([model(count="2.0")], "load doc_count failed"),
    ([model(count="-1")], "load doc_count failed"),
    ([model(b="1")], "load b failed"),
    ([model(k1="NaN")], "load k1 failed"),
    ([model(average="1.0e999")], "load doc_length_average failed"),
    ([model(tokens='{"\\u00": 1}')], "model 1: not a model file: load doc_token_frequency failed"),
    ([model(tokens='{"a": 1.0}')], "load doc_token_frequency failed"),
    ([model(), "{"], "model 2: not a model file"),
])
def test_refused(texts, message):
    with pytest.raises(ValueError) as info:
        merge(texts)
    assert message in str(info.value)


def test_paths_and_texts_mix(tmp_path):
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    a.write_bytes(dumped(trained([["x", "y"]]), tmp_path))
    b.write_bytes(dumped(trained([["y"]]), tmp_path))
    whole = dumped(trained([["x", "y"], ["y"], ["z"]]), tmp_path)
    assert merge([a, b, dumped(trained([["z"]]), tmp_path).decode("utf-8")]) == whole
    b.write_text(model(k1="2.0"))
    with pytest.raises(ValueError, match="differ in _k1 \\(1.2 in %s, 2.0 in %s\\)" % (a, b)):
        merge([a, b])
    with pytest.raises(FileNotFoundError):
        merge([tmp_path / "missing.json"])
    with pytest.raises(TypeError, match="model 1: a model is a file's text"):
        merge([17])


def test_command_line(tmp_path):
    a, b, out = tmp_path / "a.json", tmp_path / "b.json", tmp_path / "out.json"
    a.write_bytes(dumped(trained([["x", "y"]]), tmp_path))
    b.write_bytes(dumped(trained([["y"]]), tmp_path))
    run = [sys.executable, "-m", "dururovezo_tools", "merge"]
    done = subprocess.run(run + [str(a), str(b), "-o", str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == dumped(trained([["x", "y"], ["y"]]), tmp_path)
    b.write_text(model(k1="2.0"))
    done = subprocess.run(run + [str(a), str(b), "-o", str(out)], capture_output=True, text=True)
    assert done.returncode == 1
    assert "differ in _k1 (1.2 in %s, 2.0 in %s)" % (a, b) in done.stderr


SENTENCES = ["我来到北京清华大学，今天天气很好。", "", "小明硕士毕业于中国科学院计算所", "abc 123 人工智能"] * 25


@pytest.mark.parametrize("search", [False, True])
def test_tokenize_with_threads_keeps_order(search):
    jieba = segmenter()
    assert segmenter(dururovezo_tools.demo_model_paths()) is jieba
    cut = jieba.cut_for_search if search else jieba.cut
    expected = [cut(s) for s in SENTENCES]
    for threads in (1, 3):
        assert tokenize(iter(SENTENCES), jieba, threads=threads, search=search) == expected
    with pytest.raises(ValueError):
        tokenize(SENTENCES, jieba, threads=0)


def test_train_and_encode_texts(tmp_path):
    jieba = segmenter()
    documents = [jieba.cut(s) for s in SENTENCES if s]
    text = train_texts(SENTENCES, threads=2)
    assert text == dumped(trained(documents), tmp_path).decode("utf-8")
    model = dururovezo.BM25()
    model.load(text)
    assert encode_texts(SENTENCES[:4], text) == [model.encode_document(jieba.cut(s)) for s in SENTENCES[:4]]
    assert encode_texts(SENTENCES[:1], model, query=True) == [model.encode_query(jieba.cut(SENTENCES[0]))]
    # Texts are cut a batch at a time; a bad one is named by its index in
    # the whole partition, on the training path and the encoding path alike.
    bad = ["北京"] * (BATCH_SIZE + 3) + [7]
    for call in (lambda: train_texts(bad), lambda: encode_texts(bad, text)):
        with pytest.raises(TypeError, match=r"texts\[%d\]" % (BATCH_SIZE + 3)):
            call()
