"""Properties of the bindings under Python code that runs inside a call.

A call allocates while it builds its result, and an allocation can start a
garbage collection, which runs gc callbacks and finalisers: Python code that
may change the call's arguments or call the same object again. Whatever it
does, a call must give the result of its arguments as they were before that
code ran or as they were after it (a collection may also come before the
call reads them), never anything else; a nested call gets its own result.
These run under the AddressSanitizer build of scripts/sanitize.sh too.
"""
import gc

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import dururovezo  # noqa: E402

SETTINGS = settings(
    max_examples=60, deadline=None, database=None, suppress_health_check=list(HealthCheck)
)

DICT = "北京 80 ns\n大学 60 n\n北京大学 40 nt\n清华 30 nz\n研究 50 v\n生命 40 n\n"
HMM = "-0.5 -3.14e+100 -3.14e+100 -1.0\n" + "-0.7 -0.7 -0.7 -0.7\n" * 4 + "研:-1.0\n究:-1.0\n生:-1.0\n命:-1.0\n"

# Text of every width: ASCII, Latin-1, CJK, astral; no lone surrogates.
TEXT = st.text(
    alphabet=st.one_of(
        st.sampled_from("ab 1.，。北京大学清华研究生命"),
        st.characters(blacklist_categories=("Cs",), max_codepoint=0x10FFFF),
    ),
    max_size=40,
)
STRING_TOKEN = st.one_of(
    TEXT,
    TEXT.map(lambda t: t.encode()),
    TEXT.map(lambda t: bytearray(t.encode())),
)
STRING_TOKENS = st.lists(STRING_TOKEN, max_size=60)
INT_TOKENS = st.lists(st.integers(min_value=-(2**63), max_value=2**63 - 1), max_size=60)
SENTENCE = st.one_of(TEXT, TEXT.map(lambda t: t.encode()), TEXT.map(lambda t: bytearray(t.encode())))


def snapshot(value):
    """A copy that no later change of `value` reaches."""
    if isinstance(value, bytearray):
        return bytes(value)
    if isinstance(value, list):
        return [snapshot(item) for item in value]
    return value


def mutate(value):
    """Changes a mutable argument in place: a list loses, gains and swaps
    items, a bytearray is resized (which moves its bytes)."""
    if isinstance(value, bytearray):
        value[:] = bytes(value) * 3 + b"z" * 64
    elif isinstance(value, list):
        for item in value:
            mutate(item)
        if value:
            value[0] = value[-1]
            del value[len(value) // 2 :]
        value.append(value[0] if value else "z")


def call_with_collections(call, args, during, at):
    """call(*args) with collections as often as allocations can start them
    (the threshold is 1 + at // 3); the (at % 3)-th collection runs during()
    (a gc callback), or, for 0, a cyclic object's finaliser in the first
    collection does."""
    threshold, at = 1 + at // 3, at % 3
    fired = []
    starts = []

    def callback(phase, info):
        if phase == "start":
            starts.append(True)
            if at and len(starts) == at and not fired:
                fired.append(True)
                during()

    class Finalised:
        def __del__(self):
            if not at and not fired:
                fired.append(True)
                during()

    trash = Finalised()
    trash.cycle = trash
    del trash
    # Empty free lists: the result's list or dict is a new allocation, which
    # counts towards a collection.
    keep = [{} for _ in range(100)], [[] for _ in range(100)]
    old = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(threshold)
    try:
        return call(*args)
    finally:
        gc.set_threshold(*old)
        del keep
        gc.callbacks.remove(callback)
        gc.collect()


@pytest.fixture(scope="module")
def jieba(tmp_path_factory):
    folder = tmp_path_factory.mktemp("jieba")
    files = {"dict_path": DICT, "hmm_path": HMM, "user_dict_path": "云计算\n", "idf_path": "北京 5.0\n",
             "stop_word_path": "的\n"}
    paths = {}
    for key, text in files.items():
        (folder / key).write_text(text, encoding="utf-8")
        paths[key] = str(folder / key)
    return dururovezo.Jieba(**paths)


@pytest.fixture(scope="module")
def model():
    model = dururovezo.BM25()
    for doc in (["北京", "大学", "a"], ["清华", "a", "b"], [b"\xe7\x94\x9f", "z"], list(range(10))):
        model.train(doc)
    return model


@SETTINGS
@given(
    tokens=st.one_of(STRING_TOKENS, INT_TOKENS),
    nested=STRING_TOKENS,
    method=st.sampled_from(["encode_document", "encode_query"]),
    at=st.integers(0, 11),
)
def test_encoding_sees_its_tokens_before_or_after_a_change(model, tokens, nested, method, at):
    call = getattr(model, method)
    before = call(snapshot(tokens))
    nested_expected = call(snapshot(nested))
    seen = {}

    def during():
        mutate(tokens)
        seen["after"] = snapshot(tokens)
        seen["nested"] = call(nested)  # the same object, re-entered

    try:
        result = call_with_collections(call, (tokens,), during, at)
    except TypeError:
        # Only a list changed, before it was read, into one that mixes str and int.
        after = seen["after"]
        assert {type(t) is int for t in after} == {True, False}
        return
    assert result == before or ("after" in seen and result == call(seen["after"]))
    if "nested" in seen:
        assert seen["nested"] == nested_expected


@SETTINGS
@given(tokens=st.lists(STRING_TOKEN, min_size=1, max_size=60), at=st.integers(0, 11))
def test_training_sees_its_tokens_before_or_after_a_change(tmp_path_factory, tokens, at):
    folder = tmp_path_factory.mktemp("train")

    def dumped(train_tokens):
        model = dururovezo.BM25()
        model.train(train_tokens)
        model.dump(str(folder / "m.json"))
        return (folder / "m.json").read_text(encoding="utf-8")

    before = dumped(snapshot(tokens))
    seen = {}

    def during():
        mutate(tokens)
        seen["after"] = snapshot(tokens)

    model = dururovezo.BM25()
    call_with_collections(model.train, (tokens,), during, at)
    model.dump(str(folder / "m.json"))
    got = (folder / "m.json").read_text(encoding="utf-8")
    assert got == before or ("after" in seen and got == dumped(seen["after"]))


@SETTINGS
@given(sentence=SENTENCE, nested=SENTENCE, search=st.booleans(), at=st.integers(0, 11))
def test_cutting_sees_its_sentence_before_or_after_a_change(jieba, sentence, nested, search, at):
    cut = jieba.cut_for_search if search else jieba.cut
    before = cut(snapshot(sentence))
    nested_expected = cut(snapshot(nested))
    seen = {}

    def during():
        mutate(sentence)
        seen["after"] = snapshot(sentence)
        seen["nested"] = cut(nested)

    try:
        result = call_with_collections(cut, (sentence,), during, at)
    except UnicodeDecodeError:
        # A bytearray grown before it was read may hold a word that is not UTF-8.
        assert "after" in seen
        return
    assert result == before or ("after" in seen and result == cut(seen["after"]))
    if "nested" in seen:
        assert seen["nested"] == nested_expected
