import ctypes
import functools
import math
import operator
import random
import pathlib
import sys

import pytest

import dururovezo


def worked_model():
    model = dururovezo.BM25()
    for doc in (["a", "b"], ["a", "x"], ["d"]):
        model.train(doc)
    return model


def test_module_surface():
    public = {name for name in dir(dururovezo) if not name.startswith("__")}
    assert public <= {"BM25", "Jieba"} and "BM25" in public
    assert dururovezo.__doc__ is None


@pytest.mark.parametrize(
    "args, kwargs, b, k1",
    [
        ((), {}, 0.75, 1.2),
        ((), {"k1": 2.0}, 0.75, 2.0),
        ((1, 2), {}, 1.0, 2.0),
        ((0.5,), {"k1": 1.5}, 0.5, 1.5),
    ],
)
def test_constructor_parameters_drive_document_weights(args, kwargs, b, k1):
    model = dururovezo.BM25(*args, **kwargs)
    model.train(["a", "b"])  # average length 2
    weights = model.encode_document(["a", "b", "c", "d"])  # n = 4
    K = ((4 / 2) * b + (1 - b)) * k1
    assert weights["a"] == pytest.approx(1 / (K + 1), abs=1e-15)


def test_signature_shows_defaults():
    assert "b: float = 0.75, k1: float = 1.2" in dururovezo.BM25.__init__.__doc__


def test_worked_examples():
    model = worked_model()
    query = model.encode_query(["b", "a", "b", "z"])
    assert list(query) == ["a", "b", "z"]
    a, b = math.log(4 / 2.5), math.log(4 / 1.5)
    total = a + b + b
    assert query["a"] == pytest.approx(a / total, abs=1e-12)
    assert query["b"] == pytest.approx(b / total, abs=1e-12)
    assert query["z"] == pytest.approx(b / total, abs=1e-12)
    doc = model.encode_document(["a", "a", "e"])
    K = ((3 / (5 / 3)) * 0.75 + 0.25) * 1.2
    assert doc == pytest.approx({"a": 2 / (K + 2), "e": 1 / (K + 1)}, abs=1e-12)


def test_random_documents_match_the_formulas_exactly():
    """Weights computed in Python by the same formulas, on documents where
    many tokens share a count (and so a weight) and others do not."""
    rng = random.Random(5)
    vocab = ["t%d" % i for i in range(300)] + ["\u8bcd%d" % i for i in range(50)]
    docs = [[rng.choice(vocab[: rng.randint(5, 350)]) for _ in range(rng.randint(1, 120))] for _ in range(200)]
    model = dururovezo.BM25()
    frequency = {}
    for doc in docs:
        model.train(doc)
        for token in set(doc):
            frequency[token] = frequency.get(token, 0) + doc.count(token)
    average = sum(map(len, docs)) / len(docs)
    for doc in docs[:60]:
        K = ((len(doc) / average) * 0.75 + (1 - 0.75)) * 1.2
        expected = {t: doc.count(t) / (K + doc.count(t)) for t in sorted(set(doc))}
        got = model.encode_document(doc)
        assert list(got) == list(expected) and got == expected
        idf = {t: math.log((len(docs) + 1) / (frequency[t] + 0.5)) for t in sorted(set(doc))}
        # Added in order, as the encoder does (sum() compensates from 3.12 on).
        total = functools.reduce(operator.add, idf.values(), 0.0)
        got = model.encode_query(doc)
        assert list(got) == list(idf) and got == {t: w / total for t, w in idf.items()}


def test_empty_inputs():
    model = dururovezo.BM25()
    with pytest.raises(RuntimeError, match="^trainning tokens_vec should not be empty$"):
        model.train([])
    with pytest.raises(RuntimeError, match="^trainning tokens_vec should not be empty$"):
        model.train(())
    assert model.encode_document([]) == {}
    assert model.encode_query(()) == {}
    with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
        model.encode_query(["a"])
    with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
        model.encode_document([1])


def test_integer_tokens():
    model = dururovezo.BM25()
    model.train(["42", "x"])
    model.train([42, True])  # bool is an int: True is token 1
    doc = model.encode_document([3, 1, 2])
    assert list(doc) == [1, 2, 3] and all(type(k) is int for k in doc)
    query = model.encode_query([42])
    assert query == {42: 1.0}
    # "42" was trained twice (once as text, once as an integer); "1" once.
    two = model.encode_query([42, 1])
    i42, i1 = math.log(3 / 2.5), math.log(3 / 1.5)
    assert two[42] == pytest.approx(i42 / (i42 + i1), abs=1e-12)


class _Text(str):
    pass


def test_tokens_of_every_width_and_kind():
    """Latin-1, BMP and astral text, a str subclass, bytes and ASCII in one
    list: keys in UTF-8 byte order, counts merged by bytes, and no UTF-8 copy
    left attached to the caller's str tokens."""
    asked = "".join(["\u00e9", "!"])  # a str that already keeps its UTF-8 form
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.argtypes, as_utf8.restype = [ctypes.py_object], ctypes.c_char_p
    assert as_utf8(asked) == "\u00e9!".encode()
    tokens = ["\u00e9t\u00e9", "\u4e2d\u6587", "\U0001f600", _Text("\u4e2d\u6587"), b"ab", "ab", "z" * 3, asked]
    sizes = [sys.getsizeof(t) for t in tokens]
    model = dururovezo.BM25()
    model.train(tokens)
    doc = model.encode_document(tokens)
    assert list(doc) == ["ab", "zzz", "\u00e9!", "\u00e9t\u00e9", "\u4e2d\u6587", "\U0001f600"]
    assert all(type(k) is str for k in doc)
    K = 1.2  # one document of the average length
    assert doc["ab"] == 2 / (K + 2) and doc["\u00e9t\u00e9"] == 1 / (K + 1)
    query = model.encode_query(["\u4e2d\u6587", "\U0001f600"])
    a, b = math.log(2 / 2.5), math.log(2 / 1.5)
    assert query == {"\u4e2d\u6587": a / (a + b), "\U0001f600": b / (a + b)}
    assert [sys.getsizeof(t) for t in tokens] == sizes


@pytest.mark.parametrize("method", ["train", "encode_document", "encode_query"])
def test_a_lone_surrogate_token_is_refused(method):
    model = worked_model()
    for tokens in (["\ud800"], ["\u4e2d", "a", "x\udfff"]):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(model, method)(tokens)
    assert model.encode_document(["\u4e2d"]) == {"\u4e2d": 1 / (1.2 * ((1 / (5 / 3)) * 0.75 + 0.25) + 1)}


def test_tuples_and_bytes_are_token_lists():
    model = dururovezo.BM25()
    model.train(("a", b"b", bytearray(b"c")))
    assert list(model.encode_document((b"a", "b"))) == ["a", "b"]


@pytest.mark.parametrize(
    "bad",
    [
        ["a", 1],
        [1.0, 2.0],
        "ab",
        {"a", "b"},
        (t for t in ["a"]),
        {"a": 1},
        [2**63],
        None,
    ],
    ids=["mixed", "floats", "str", "set", "generator", "dict", "int-out-of-range", "None"],
)
@pytest.mark.parametrize("method", ["train", "encode_document", "encode_query"])
def test_unsupported_arguments_raise_type_error(bad, method):
    model = worked_model()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(model, method)(bad)


@pytest.mark.parametrize("method", ["train", "encode_document", "encode_query"])
def test_arguments_are_positional_only(method):
    model = worked_model()
    for name in ("tokens", "tokens_vec", "arg0"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(model, method)(**{name: ["a"]})


def test_non_utf8_bytes_token_raises_on_result_conversion():
    model = worked_model()
    with pytest.raises(UnicodeDecodeError):
        model.encode_document([b"\xff"])
    assert model.encode_document(["a"])  # the model is unaffected


def test_cross_interpreter_import_is_refused(tmp_path):
    """The built library, imported by an interpreter of another version, raises
    ImportError naming the version it was compiled for."""
    import os
    import shutil
    import subprocess
    import sys

    other = os.environ.get("DURUROVEZO_OTHER_PYTHON")
    if not other:
        pytest.skip("DURUROVEZO_OTHER_PYTHON not set (scripts/test.sh sets it)")
    shutil.copy(dururovezo.__file__, tmp_path / "dururovezo.so")
    # Lazy binding lets the init function run even where the other
    # interpreter lacks a symbol the library refers to.
    code = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "try:\n"
        "    import dururovezo\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    out = subprocess.run([other, "-c", code, str(tmp_path)], capture_output=True, text=True, check=True).stdout
    compiled = "%d.%d" % sys.version_info[:2]
    other_version = subprocess.run(
        [other, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert out.strip() == (
        "Python version mismatch: module was compiled for Python %s, but the interpreter version "
        "is incompatible: %s." % (compiled, other_version)
    )
