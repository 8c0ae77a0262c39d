"""BM25.dump and BM25.load as Python sees them: tokens survive byte for
byte, a failed dump loses nothing, non-finite numbers are refused, counts
outside 32 bits fail like values of the wrong kind, and the parser neither
overflows its stack nor reads past the text."""

import collections
import json
import math
import os
import pathlib
import random
import subprocess
import sys
import time

import pytest

import dururovezo

EXAMPLE = (
    "{\n"
    '  "_b" : 0.750000,\n'
    '  "_doc_count" : 1,\n'
    '  "_doc_length_average" : 3.000000,\n'
    '  "_doc_token_frequency" : {\n'
    '    "a" : 2,\n'
    '    "b" : 1\n'
    "  },\n"
    '  "_k1" : 1.200000\n'
    "}"
)


def dumped(model, folder, name="state.json"):
    """The model file text that `model.dump` writes."""
    path = pathlib.Path(folder) / name
    model.dump(str(path))
    return path.read_bytes()


def state_of(model, folder):
    """The model's statistics as a second dump shows them, read by Python's
    json (which refuses raw control characters)."""
    return json.loads(dumped(model, folder).decode("utf-8"))


def model_text(b="0.9", count="7", average="2.0", tokens='{"a": 4, "x": 9}', k1="2.0"):
    """A model file from its parts; a part given as None is left out."""
    parts = [("_b", b), ("_doc_count", count), ("_doc_length_average", average),
             ("_doc_token_frequency", tokens), ("_k1", k1)]
    return "{" + ", ".join('"%s": %s' % (k, v) for k, v in parts if v is not None) + "}"


def byte_order(tokens):
    return sorted(tokens, key=lambda t: t.encode("utf-8"))


def expected_query(state, tokens):
    n = state["_doc_count"]
    freq = state["_doc_token_frequency"]
    raw = {t: math.log((n + 1) / (freq[t] + 0.5)) if t in freq else math.log((n + 1) / 1.5) for t in set(tokens)}
    total = 0.0
    for t in byte_order(raw):
        total += raw[t]
    return {t: raw[t] / total for t in byte_order(raw)}


def expected_document(state, tokens):
    b, k1, average = state["_b"], state["_k1"], state["_doc_length_average"]
    K = ((len(tokens) / average) * b + (1 - b)) * k1
    counts = collections.Counter(tokens)
    return {t: counts[t] / (K + counts[t]) for t in byte_order(counts)}


def check_encoders(model, state, probe):
    """encode_* agree with a reference computed from `state` (or refuse, as
    an untrained model does)."""
    if state["_doc_count"] == 0 or abs(state["_doc_length_average"]) < 1e-9:
        for method in (model.encode_query, model.encode_document):
            with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
                method(probe)
        return
    query = model.encode_query(probe)
    assert list(query) == list(expected_query(state, probe))
    assert query == pytest.approx(expected_query(state, probe), rel=1e-12, abs=1e-15)
    document = model.encode_document(probe)
    assert list(document) == list(expected_document(state, probe))
    assert document == pytest.approx(expected_document(state, probe), rel=1e-12, abs=1e-15)


# --------------------------------------------------------------------------
# Layout and registration


def test_dump_writes_the_documented_layout(tmp_path):
    model = dururovezo.BM25()
    model.train(["a", "b", "a"])
    assert dumped(model, tmp_path).decode() == EXAMPLE
    assert sorted(os.listdir(tmp_path)) == ["state.json"]  # no temporary file left


def test_untrained_model_layout(tmp_path):
    text = dumped(dururovezo.BM25(), tmp_path).decode()
    assert text == (
        '{\n  "_b" : 0.750000,\n  "_doc_count" : 0,\n  "_doc_length_average" : 0.000000,\n'
        '  "_doc_token_frequency" : {\n\n  },\n  "_k1" : 1.200000\n}'
    )


def test_load_and_dump_are_registered_between_train_and_encode_document():
    names = [n for n in vars(dururovezo.BM25) if not n.startswith("_")]
    assert names == ["train", "load", "dump", "encode_document", "encode_query"]
    assert dururovezo.BM25.load.__doc__.startswith("load(self: dururovezo.BM25, arg0: str) -> None")
    assert dururovezo.BM25.dump.__doc__.startswith("dump(self: dururovezo.BM25, arg0: str) -> None")


def test_arguments_are_str_bytes_or_bytearray(tmp_path):
    model = dururovezo.BM25()
    model.train(["a", "b", "a"])
    for path in (str(tmp_path / "s.json"), os.fsencode(tmp_path / "b.json"), bytearray(os.fsencode(tmp_path / "a.json"))):
        assert model.dump(path) is None
    for name in ("s.json", "b.json", "a.json"):
        assert (tmp_path / name).read_text() == EXAMPLE
    for text in (EXAMPLE, EXAMPLE.encode(), bytearray(EXAMPLE.encode())):
        loaded = dururovezo.BM25(b=0.1, k1=0.1)
        assert loaded.load(text) is None
        assert dumped(loaded, tmp_path).decode() == EXAMPLE


def test_path_objects_and_keywords_are_refused(tmp_path):
    model = dururovezo.BM25()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.dump(tmp_path / "m.json")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.load(pathlib.Path("m.json"))
    for name in ("path", "text", "arg0"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            model.dump(**{name: str(tmp_path / "m.json")})
        with pytest.raises(TypeError, match="incompatible function arguments"):
            model.load(**{name: EXAMPLE})
    assert os.listdir(tmp_path) == []


def test_integer_tokens_in_byte_order_and_found_after_load(tmp_path):
    model = dururovezo.BM25()
    model.train([5])
    model.train([10])
    text = dumped(model, tmp_path).decode()
    assert text.index('"10" : 1') < text.index('"5" : 1')
    loaded = dururovezo.BM25()
    loaded.load(text)
    assert loaded.encode_query([5, 7]) == model.encode_query([5, 7])


def test_floats_round_to_six_decimals(tmp_path):
    model = dururovezo.BM25(b=0.0000001, k1=1.23456789)
    model.train(["a", "b", "c"])
    model.train(["a", "b", "c"])
    model.train(["a", "b", "c", "d"])  # average 10/3
    state = state_of(model, tmp_path)
    assert (state["_b"], state["_k1"], state["_doc_length_average"]) == (0.0, 1.234568, 3.333333)


# --------------------------------------------------------------------------
# Round trip over random models

ALPHABET = ['a', 'b', '"', '\\', '/', 'u', '0', 'e', '9', ' ', '{', '}', ':', ',', '\x00', '\x01', '\x08', '\t',
            '\n', '\x0b', '\x0c', '\r', '\x1f', '\x7f', '\u00e9', '\u4e2d', '\U0001f600']


def random_model(rng):
    b = rng.choice([rng.uniform(0, 1), rng.uniform(-2, 5), 0.75])
    k1 = rng.choice([rng.uniform(0, 3), 1.2])
    model = dururovezo.BM25(b, k1)
    counts = collections.Counter()
    documents = []
    for _ in range(rng.randint(1, 6)):
        if rng.random() < 0.3:
            doc = [rng.choice([rng.randint(-50, 50), rng.randint(-2**63, 2**63 - 1)]) for _ in range(rng.randint(1, 6))]
        else:
            doc = ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6))) for _ in range(rng.randint(1, 8))]
        model.train(doc)
        documents.append(doc)
        counts.update(str(t) for t in doc)
    length = sum(counts.values())
    return model, documents, dict(counts), (b, k1, length / len(documents))


@pytest.mark.parametrize("seed", range(40))
def test_random_models_round_trip(tmp_path, seed):
    rng = random.Random(seed)
    model, documents, counts, (b, k1, average) = random_model(rng)
    first = dumped(model, tmp_path, "first.json")

    # The file holds every token exactly, with its exact count, and the
    # floats rounded to six decimals.
    state = json.loads(first.decode("utf-8"), strict=False)
    assert state["_doc_token_frequency"] == counts
    assert state["_doc_count"] == len(documents)
    assert state["_b"] == float("%.6f" % b)
    assert state["_k1"] == float("%.6f" % k1)
    assert state["_doc_length_average"] == float("%.6f" % average)

    # Loading it restores the same model: a second dump is byte-identical.
    loaded = dururovezo.BM25(b=0.1, k1=0.1)
    loaded.load([first.decode("utf-8"), first, bytearray(first)][seed % 3])
    assert dumped(loaded, tmp_path, "second.json") == first

    # And the encoders see the same statistics.
    for doc in documents:
        assert loaded.encode_query(doc) == model.encode_query(doc)
        if isinstance(doc[0], str):
            check_encoders(loaded, state, doc)


# --------------------------------------------------------------------------
# The failures of load, each with the state it leaves

BEFORE = {"_b": 0.5, "_doc_count": 2, "_doc_length_average": 1.5, "_doc_token_frequency": {"x": 2, "y": 1},
          "_k1": 1.5}


def prepared():
    model = dururovezo.BM25(0.5, 1.5)
    model.train(["x", "y"])
    model.train(["x"])
    return model


def after(**changes):
    state = json.loads(json.dumps(BEFORE))
    tokens = changes.pop("tokens", {})
    state["_doc_token_frequency"].update(tokens)
    state.update({"_" + k: v for k, v in changes.items()})
    return state


LOADED = dict(tokens={"a": 4, "x": 9})
TABLE = [
    ("empty", "", "json data should not be empty", after()),
    ("token-float", model_text(tokens='{"a": 4, "b": 1.5, "c": 5}'), "load doc_token_frequency failed",
     after(tokens={"a": 4, "b": 0})),
    ("token-string", model_text(tokens='{"a": 4, "b": "3", "c": 5}'), "load doc_token_frequency failed",
     after(tokens={"a": 4, "b": 0})),
    ("token-over-32-bits", model_text(tokens='{"a": 4, "b": 2147483648, "c": 5}'), "load doc_token_frequency failed",
     after(tokens={"a": 4, "b": 0})),
    ("token-under-32-bits", model_text(tokens='{"a": -2147483649}'), "load doc_token_frequency failed",
     after(tokens={"a": 0})),
    ("token-negative", model_text(tokens='{"a": 4, "b": -1, "c": 5}'), "load doc_token_frequency failed",
     after(tokens={"a": 4, "b": 0})),
    ("token-lone-minus", model_text(tokens='{"a": 4, "b": - , "c": 5}'), "load doc_token_frequency failed",
     after(tokens={"a": 4, "b": 0})),
    # A name the parser cannot read cuts the object short: nothing merges.
    ("token-lone-surrogate", model_text(tokens='{"a": 4, "\\ud800": 1}'), "load doc_token_frequency failed",
     after()),
    ("count-missing", model_text(count=None), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-float", model_text(count="2.0"), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-true", model_text(count="true"), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-over-32-bits", model_text(count="2147483648"), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-under-32-bits", model_text(count="-2147483649"), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-negative", model_text(count="-1"), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-lone-minus", model_text(count="- "), "load doc_count failed", after(doc_count=0, **LOADED)),
    ("count-out-of-range", model_text(count="9223372036854775808"), "load doc_count failed",
     after(doc_count=0, **LOADED)),
    # The defect ends the object: the members after it are missing.
    ("count-minus-inside", model_text(count="2-7"), "load doc_count failed", after(doc_count=0)),
    ("average-missing", model_text(average=None), "load doc_length_average failed",
     after(doc_count=7, doc_length_average=0.0, **LOADED)),
    ("average-integer", model_text(average="3"), "load doc_length_average failed",
     after(doc_count=7, doc_length_average=0.0, **LOADED)),
    ("average-infinite", model_text(average="1e999"), "load doc_length_average failed",
     after(doc_count=7, doc_length_average=0.0, **LOADED)),
    ("average-nan", model_text(average="NaN"), "load doc_length_average failed",
     after(doc_count=7, doc_length_average=0.0)),
    ("b-integer", model_text(b="1"), "load b failed", after(doc_count=7, doc_length_average=2.0, b=0.0, **LOADED)),
    ("b-null", model_text(b="null"), "load b failed", after(doc_count=7, doc_length_average=2.0, b=0.0, **LOADED)),
    ("b-infinite", model_text(b="-1.0e400"), "load b failed",
     after(doc_count=7, doc_length_average=2.0, b=0.0, **LOADED)),
    ("k1-missing", model_text(k1=None), "load k1 failed",
     after(doc_count=7, doc_length_average=2.0, b=0.9, k1=0.0, **LOADED)),
    ("k1-string", model_text(k1='"2.0"'), "load k1 failed",
     after(doc_count=7, doc_length_average=2.0, b=0.9, k1=0.0, **LOADED)),
    ("root-array", "[]", "load doc_count failed", after(doc_count=0)),
    ("root-number", "42 ", "load doc_count failed", after(doc_count=0)),
    ("root-garbage", "garbage", "load doc_count failed", after(doc_count=0)),
]


@pytest.mark.parametrize("text, message, state", [row[1:] for row in TABLE], ids=[row[0] for row in TABLE])
def test_failure_table(tmp_path, capfd, text, message, state):
    model = prepared()
    with pytest.raises(RuntimeError, match="^%s$" % message):
        model.load(text)
    capfd.readouterr()
    assert state_of(model, tmp_path) == state
    check_encoders(model, state, ["x", "a", "b", "z", "x"])


def test_successful_loads_merge_and_ignore_what_follows(tmp_path):
    model = prepared()
    model.load(model_text(tokens=None) + " and then { anything")
    assert state_of(model, tmp_path) == after(b=0.9, doc_count=7, doc_length_average=2.0, k1=2.0)
    model.load(model_text(tokens='{"x": 1, "z": 3}', b="1e0", k1="25e-1", average="0.2E+1"))
    state = after(b=1.0, doc_count=7, doc_length_average=2.0, k1=2.5, tokens={"x": 1, "z": 3})
    assert state_of(model, tmp_path) == state
    check_encoders(model, state, ["x", "y", "z", "w", "z"])


def test_training_after_a_load_continues_the_corpus(tmp_path):
    documents = [["a", "b", "a"], ["c", "a", "d", "e"], ["b"], ["f", "g", "a"]]
    whole = dururovezo.BM25()
    for tokens in documents:
        whole.train(tokens)
    first = dururovezo.BM25()
    for tokens in documents[:2]:
        first.train(tokens)
    continued = dururovezo.BM25()
    continued.load(dumped(first, tmp_path))
    for tokens in documents[2:]:
        continued.train(tokens)
    assert dumped(continued, tmp_path) == dumped(whole, tmp_path)
    assert state_of(continued, tmp_path)["_doc_length_average"] == 2.75


# Tokens that a standard JSON writer escapes in its own way: control
# characters, quotes, backslashes, text that looks like an escape, and
# characters outside ASCII, in and beyond the Basic Multilingual Plane.
JSON_TOKENS = ["北京", "\x01\x1f\x7f", '"q"', "\\", "\\u0041", "\\ud800", "/", "😀", "é\n\t", "", "\x00"]


@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_files_rewritten_by_python_json_load_the_same_model(tmp_path, ensure_ascii):
    model = dururovezo.BM25(0.5, 1.5)
    model.train(JSON_TOKENS)
    model.train(["北京", "😀"])
    original = dumped(model, tmp_path)
    data = json.loads(original.decode("utf-8"))
    assert set(data["_doc_token_frequency"]) == set(JSON_TOKENS)
    rewritten = json.dumps(data, ensure_ascii=ensure_ascii, indent=None if ensure_ascii else 1)
    loaded = dururovezo.BM25()
    loaded.load(rewritten)
    assert dumped(loaded, tmp_path) == original


# --------------------------------------------------------------------------
# Parser lines on standard error


@pytest.mark.parametrize(
    "text, err",
    [
        ('{"_doc_count" : 1x }', "ERROR: Number: unexpected character 'x'\n"),
        ("42", "ERROR: Number: unexpected character '\x00'\n"),
        ("{x: 1}", "ERROR: Parse: Unknown starting character 'x'\nError: Object: Expected colon, found 'x'\n"),
        ('{"_doc_count" : "abc', "ERROR: String: Expected closing '\"', found '\x00'\n"
                                 "ERROR: Object: Expected comma, found '\x00'\n"),
        ('{"_doc_count" : "\\', "ERROR: String: Expected closing '\"', found '\x00'\n"
                                "ERROR: Object: Expected comma, found '\x00'\n"),
        ('{"_doc_count" : "\\u12G4"}', "ERROR: String: Expected hex character in unicode escape, found 'G'\n"
                                       "ERROR: Object: Expected comma, found 'u'\n"),
    ],
)
def test_parser_lines_on_standard_error(capfd, text, err):
    model = dururovezo.BM25()
    with pytest.raises(RuntimeError, match="^load doc_count failed$"):
        model.load(text)
    assert capfd.readouterr().err == err


def test_deep_nesting_is_refused_without_crashing(capfd, tmp_path):
    model = prepared()
    with pytest.raises(RuntimeError, match="^load doc_count failed$"):
        model.load("[" * 100000)
    err = capfd.readouterr().err
    assert err.startswith("ERROR: Parse: Nesting deeper than 512 levels, found '['\n")
    # A too-deep value is skipped whole and stands as null; the rest of the
    # document is read as usual.
    deep = "[" * 600 + '"]]"' + "]" * 600
    model.load('{"_ignored": %s, %s' % (deep, model_text(tokens='{"a": 1}')[1:]))
    assert capfd.readouterr().err == "ERROR: Parse: Nesting deeper than 512 levels, found '['\n"
    assert state_of(model, tmp_path) == after(b=0.9, doc_count=7, doc_length_average=2.0, k1=2.0, tokens={"a": 1})


# --------------------------------------------------------------------------
# dump failures


@pytest.mark.parametrize(
    "name, reason",
    [
        ("missing/m.json", "No such file or directory"),
        ("", "No such file or directory"),
        (".", "Is a directory"),
        ("m.json/", "No such file or directory"),
        ("fifo", "Not a regular file"),  # would wait for a reader for ever
        ("/dev/full", "Not a regular file"),
    ],
)
def test_unopenable_paths_name_the_path_and_the_reason(tmp_path, name, reason):
    os.mkfifo(str(tmp_path / "fifo"))
    path = name if name in ("", "/dev/full") else os.path.join(str(tmp_path), name)
    if name == "/dev/full" and not os.path.exists(name):
        pytest.skip("no /dev/full")
    # In a child process: a dump that waits on the FIFO fails the test
    # instead of hanging it.
    code = (
        "import sys, dururovezo\n"
        "model = dururovezo.BM25()\n"
        "model.train(['a'])\n"
        "try:\n"
        "    model.dump(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True, timeout=60)
    assert out.stdout == "Failed to dump: Unable to open file %s: %s\n" % (path, reason)
    assert os.listdir(str(tmp_path)) == ["fifo"]


def test_paths_that_do_not_name_one_file_as_given(tmp_path):
    # A NUL byte would cut the path short, as Python's open refuses it;
    # bytes that are not UTF-8 are shown escaped; a long path is quoted in
    # part, the cut marked.
    model = prepared()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        model.dump(str(tmp_path / "m.json") + "\0junk")
    bad = str(tmp_path).encode() + b"/missing\xff/m.json"
    with pytest.raises(RuntimeError) as raised:
        model.dump(bad)
    assert str(raised.value) == "Failed to dump: Unable to open file %s/missing\\xff/m.json: No such file or directory" % tmp_path
    with pytest.raises(RuntimeError) as raised:
        model.dump("x" * 100000)
    assert "x" * 256 + "[... cut: 100000 bytes in all]" in str(raised.value) and len(str(raised.value)) < 400
    assert os.listdir(str(tmp_path)) == []


def test_a_failed_write_keeps_the_earlier_file(tmp_path):
    """A file-size limit makes the write fail part-way; the earlier model
    file stays whole and no temporary file is left."""
    path = tmp_path / "m.json"
    path.write_text("earlier model file")
    code = (
        "import resource, signal, sys, dururovezo\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))\n"
        "model = dururovezo.BM25()\n"
        "model.train(list(range(5000)))\n"
        "try:\n"
        "    model.dump(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True,
                         env=env).stdout
    assert out == "Failed to dump: %s: File too large\n" % path
    assert path.read_text() == "earlier model file"
    assert os.listdir(tmp_path) == ["m.json"]


@pytest.mark.parametrize("arguments", [dict(b=float("nan")), dict(k1=float("-inf")), dict(b=float("inf"), k1=1.0)])
def test_non_finite_parameters_are_refused(arguments):
    with pytest.raises(ValueError, match="must be a finite number"):
        dururovezo.BM25(**arguments)


def test_dump_replaces_an_earlier_file_keeping_its_permissions(tmp_path):
    path = tmp_path / "m.json"
    path.write_text("x" * 1000)
    path.chmod(0o640)
    model = dururovezo.BM25()
    model.train(["a", "b", "a"])
    model.dump(str(path))
    assert path.read_text() == EXAMPLE
    assert path.stat().st_mode & 0o7777 == 0o640
    assert os.listdir(tmp_path) == ["m.json"]


# --------------------------------------------------------------------------
# The 32-bit bound after a load


def test_training_past_a_loaded_maximum_count_raises_and_changes_nothing(tmp_path):
    model = dururovezo.BM25()
    model.load(model_text(count="3", tokens='{"big": 2147483647, "small": 1}'))
    before = state_of(model, tmp_path)
    with pytest.raises(RuntimeError, match="token count overflow"):
        model.train(["small", "big"])
    assert state_of(model, tmp_path) == before
    model.train(["small", "other"])
    assert state_of(model, tmp_path)["_doc_token_frequency"] == {"big": 2147483647, "small": 2, "other": 1}


def test_training_past_a_loaded_maximum_document_count_raises(tmp_path):
    model = dururovezo.BM25()
    model.load(model_text(count="2147483647", tokens="{}"))
    before = state_of(model, tmp_path)
    with pytest.raises(RuntimeError, match="document count overflow"):
        model.train(["a"])
    assert state_of(model, tmp_path) == before


# --------------------------------------------------------------------------
# Size


def test_large_models_dump_and_load_in_linear_time(tmp_path):
    """A guard against quadratic work, with a bound far above the expected
    fraction of a second."""
    model = dururovezo.BM25()
    tokens = ["token-%d" % i for i in range(200000)]
    for start in range(0, len(tokens), 10000):
        model.train(tokens[start:start + 10000])
    started = time.perf_counter()
    text = dumped(model, tmp_path)
    loaded = dururovezo.BM25()
    loaded.load(text)
    elapsed = time.perf_counter() - started
    assert dumped(loaded, tmp_path, "again.json") == text
    assert elapsed < 30
