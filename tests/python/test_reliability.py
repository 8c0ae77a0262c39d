"""Limits and resources: over-long sentences, exhausted memory, and memory
that must not grow over many objects and calls."""
import ctypes
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import dururovezo

DICT = "北京 80 ns\n大学 60 n\n北京大学 40 nt\n清华 30 nz\n研究 50 v\n生命 40 n\n"
HMM = "-0.5 -3.14e+100 -3.14e+100 -1.0\n" + "-0.7 -0.7 -0.7 -0.7\n" * 4 + "研:-1.0\n究:-1.0\n生:-1.0\n命:-1.0\n"
FILES = {
    "dict_path": ("dict.txt", DICT),
    "hmm_path": ("hmm.txt", HMM),
    "user_dict_path": ("user.txt", "云计算\n杭 n\n"),
    "idf_path": ("idf.txt", "北京 5.0\n"),
    "stop_word_path": ("stop.txt", "的\n"),
}
ROOT = Path(__file__).resolve().parents[2]
CORPUS = ["我来到北京清华大学，研究生命。", "杭州云计算 abc 3.14", "北京大学" * 50, "\xff".encode("latin-1"), ""]

# Set when the extension runs with a sanitizer runtime preloaded, whose
# address-space reservations and allocator rule out an address-space limit.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "") or "tsan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def paths(tmp_path):
    out = {}
    for key, (name, text) in FILES.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
        out[key] = str(tmp_path / name)
    return out


def _available_memory():
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.skipif(_available_memory() < 6 << 30, reason="needs 6 GiB of free memory should the sentence be copied")
def test_sentences_of_4_gib_or_more_are_refused(paths):
    jieba = dururovezo.Jieba(**paths)
    try:
        # Zero pages from calloc: no memory is used unless the binding copies.
        huge = bytes(1 << 32)
    except MemoryError:
        pytest.skip("no room for 4 GiB of address space")
    message = "^sentence too long: 4294967296 bytes; at most 4294967295 bytes can be cut$"
    for cut in (jieba.cut, jieba.cut_for_search):
        with pytest.raises(ValueError, match=message):
            cut(huge)
        with pytest.raises(ValueError, match=message):
            cut(sentence=huge)
    del huge
    assert jieba.cut("北京大学") == ["北京大学"]


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not work with a sanitizer runtime")
def test_exhausted_memory_raises_memory_error_and_the_interpreter_goes_on(paths):
    """Under an address-space limit, every allocation that fails inside the
    extension surfaces as MemoryError, and the objects stay usable."""
    code = textwrap.dedent(
        """
        import resource, sys, dururovezo
        paths = sys.argv[1:6]
        jieba = dururovezo.Jieba(*paths)
        model = dururovezo.BM25()
        sentence = b"a" * (200 << 20)   # decoding wants ten times as much
        tokens = ["x"] * (30 << 20)     # 240 MB; the binding's views need twice that
        big_dict = sys.argv[6]

        def vm_size():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        limit = vm_size() + (400 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        calls = [
            lambda: jieba.cut(sentence),
            lambda: jieba.cut_for_search(sentence),
            lambda: model.train(tokens),
            lambda: dururovezo.Jieba(big_dict, *paths[1:]),
        ]
        for call in calls:
            try:
                call()
                print("no error")
            except MemoryError:
                print("MemoryError")
        model.train(["a", "b"])
        print(jieba.cut("北京大学"), model.encode_query(["a"]))
        """
    )
    ordered = [paths[key] for key in ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path")]
    big_dict = os.path.join(os.path.dirname(ordered[0]), "big_dict.txt")
    with open(big_dict, "w", encoding="utf-8") as f:
        # Two million entries: far more than the limit leaves room for.
        for i in range(2_000_000):
            f.write("%s %d n\n" % (chr(0x4E00 + i % 20000) + chr(0x4E00 + i // 20000), i + 1))
    out = subprocess.run([sys.executable, "-c", code, *ordered, big_dict], capture_output=True, text=True,
                         check=True).stdout
    assert out.splitlines() == ["MemoryError"] * 4 + ["['北京大学'] {'a': 1.0}"]


def test_threads_cut_at_once_while_a_bytearray_changes(paths):
    """Cuts run with the interpreter lock released: threads cutting long
    sentences overlap, and a bytearray that another thread keeps replacing
    is cut as one of its contents, never a mixture (it is copied before the
    lock is released). Run under ThreadSanitizer by scripts/sanitize.sh."""
    jieba = dururovezo.Jieba(**paths)
    long_sentence = "我来到北京清华大学，研究生命。杭州云计算 abc 3.14" * 1000
    expected = (jieba.cut(long_sentence), jieba.cut_for_search(long_sentence))
    contents = ["北京大学研究生命" * 500, "清华 abc，" * 300]
    cuts = [jieba.cut(c) for c in contents]
    buffer = bytearray(contents[0].encode())
    barrier = threading.Barrier(4)
    done = threading.Event()
    failures = []

    def cutter():
        barrier.wait()
        for _ in range(3):
            if (jieba.cut(long_sentence), jieba.cut_for_search(sentence=long_sentence)) != expected:
                failures.append("long sentence")
            if jieba.cut(buffer) not in cuts:
                failures.append("bytearray")

    def replacer():
        barrier.wait()
        k = 0
        while not done.is_set():
            k += 1
            buffer[:] = contents[k % 2].encode()

    threads = [threading.Thread(target=cutter) for _ in range(3)]
    changer = threading.Thread(target=replacer)
    for t in threads + [changer]:
        t.start()
    for t in threads:
        t.join()
    done.set()
    changer.join()
    assert failures == []


def _allocated_bytes():
    """Bytes the process has allocated with malloc and not freed."""
    libc = ctypes.CDLL(None)
    try:
        sanitizer = libc.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        sanitizer.restype = ctypes.c_size_t
        return sanitizer()

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    try:
        mallinfo2 = libc.mallinfo2
    except AttributeError:
        pytest.skip("no mallinfo2 (glibc 2.33 or later) and no sanitizer runtime")
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def test_memory_does_not_grow_over_many_objects_and_calls(paths, tmp_path):
    model_path = str(tmp_path / "model.json")

    def round_trip():
        jieba = dururovezo.Jieba(**paths)
        model = dururovezo.BM25()
        for sentence in CORPUS:
            words = jieba.cut(sentence)
            jieba.cut_for_search(sentence)
            if words:
                model.train(words)
                model.encode_document(words)
                model.encode_query(words)
        model.train(list(range(100)))
        model.dump(model_path)
        with open(model_path) as f:
            dururovezo.BM25().load(f.read())
        with pytest.raises(RuntimeError):
            dururovezo.BM25().load('{"_doc_token_frequency": {"a": "x"}}')
        with pytest.raises(RuntimeError):
            dururovezo.Jieba(**dict(paths, hmm_path=paths["dict_path"]))

    for _ in range(5):
        round_trip()
    gc.collect()
    before = _allocated_bytes()
    for _ in range(50):
        round_trip()
    gc.collect()
    growth = _allocated_bytes() - before
    # One leaked facade, sentence or word list per round would pass this many
    # times over; what remains is allocator and interpreter noise.
    assert growth < 64 * 1024, growth


def _results_with_a_finaliser_inside(call, make_tokens, finaliser):
    """call(make_tokens()) under collection thresholds so low that building
    the result starts a collection, which runs finaliser(tokens) inside the
    call; the results, one per threshold."""

    class Trap:
        def __del__(self):
            finaliser(tokens)

    old = gc.get_threshold()
    results = []
    try:
        for threshold in (1, 2, 3, 5, 8):
            tokens = make_tokens()
            keep = [{} for _ in range(200)]  # no dict free list: the result dict starts a collection
            trap = Trap()
            trap.cycle = trap
            del trap
            gc.set_threshold(threshold)
            results.append(call(tokens))
            gc.set_threshold(*old)
            del keep
            gc.collect()
    finally:
        gc.set_threshold(*old)
    return results


@pytest.mark.parametrize("method", ["encode_document", "encode_query"])
def test_a_finaliser_that_empties_the_token_list_during_a_call(method):
    # A collection that starts while the result is built runs a finaliser
    # that empties the caller's list, freeing its only references to the
    # tokens: the call must still read the tokens it was given.
    model = dururovezo.BM25()
    model.train(["t0", "t1"])
    expected = getattr(model, method)(["t%d" % (i % 40) for i in range(80)])
    results = _results_with_a_finaliser_inside(
        getattr(model, method),  # bound before: no collection at the attribute lookup
        lambda: ["t%d" % (i % 40) for i in range(80)],  # fresh objects, held by the list alone
        lambda tokens: tokens.clear(),
    )
    assert all(result == expected or result == {} for result in results)


def test_a_call_from_a_finaliser_during_a_call_keeps_both_token_lists():
    # Text tokens are encoded into a buffer the thread reuses. A collection
    # started while a result is built can run a finaliser that encodes other
    # tokens: it must not write over the ones the outer call still reads
    # (the keys of str subclass tokens are decoded from them).
    class Text(str):
        pass

    model = dururovezo.BM25()
    model.train(["\u4e2d", "\u6587"])
    tokens = [Text("\u4e2d%d" % (i % 150)) for i in range(300)]
    expected = model.encode_document(tokens)
    inner = ["\u6587%d" % i for i in range(20)]  # fewer bytes: they would land on the outer ones
    inner_expected = model.encode_document(inner)
    seen = []
    results = _results_with_a_finaliser_inside(
        model.encode_document, lambda: tokens, lambda _: seen.append(model.encode_document(inner))
    )
    assert all(result == expected for result in results)
    assert seen and all(r == inner_expected for r in seen)


@pytest.mark.parametrize("method", ["encode_document", "encode_query"])
def test_a_finaliser_that_resizes_bytearray_tokens_during_a_call(method):
    # Resizing a bytearray moves its bytes and frees the old ones; the call
    # must read the tokens as they were when it read them (the keys are
    # decoded once the dict is being built). A collection may also come
    # before the call reads them: then it reads the new ones.
    model = dururovezo.BM25()
    texts = ["\u8bcd%d" % i for i in range(60)]
    model.train(texts)
    call = getattr(model, method)
    expected = call([t.encode() for t in texts])
    resized = call([b"z" * 4096] * len(texts))

    def resize(tokens):
        for token in tokens:
            token[:] = b"z" * 4096

    results = _results_with_a_finaliser_inside(call, lambda: [bytearray(t.encode()) for t in texts], resize)
    assert all(result in (expected, resized) for result in results)
    assert expected in results


@pytest.mark.parametrize(
    "call, expected_start",
    [
        (lambda j, m: j.cut("中" * 1_000_000 + "\ud800"), "cut(): incompatible function arguments."),
        (lambda j, m: j.cut_for_search(sentence="中" * 1_000_000 + "\ud800"), "cut_for_search(): incompatible"),
        (lambda j, m: m.train(["token"] * 100_000 + [1.5]), "train(): incompatible function arguments."),
        (lambda j, m: m.encode_query(["token"] * 100_000 + [None]), "encode_query(): incompatible"),
        (lambda j, m: dururovezo.BM25(b="x" * 100_000), "__init__(): incompatible constructor arguments."),
    ],
)
def test_type_errors_quote_their_arguments_in_part(paths, call, expected_start):
    # The standard message (every signature, then the arguments), with the
    # arguments cut after a few hundred bytes and the cut marked.
    jieba, model = dururovezo.Jieba(**paths), dururovezo.BM25()
    with pytest.raises(TypeError) as raised:
        call(jieba, model)
    message = str(raised.value)
    assert message.startswith(expected_start)
    assert "\nInvoked with: " in message and re.search(r"\[\.\.\. cut: \d+ bytes in all\]$", message)
    assert len(message.split("\nInvoked with: ")[1]) < 300


def test_loading_lets_other_threads_run(paths, tmp_path):
    # The data files are read and the dictionary built without the
    # interpreter lock: a Python thread keeps running meanwhile, instead of
    # stopping for the whole construction.
    big = tmp_path / "big.txt"
    big.write_text("".join("w%d %d n\n" % (i, i % 97 + 1) for i in range(600_000)), encoding="utf-8")
    done = threading.Event()
    took = []

    def load():
        start = time.perf_counter()
        dururovezo.Jieba(**dict(paths, dict_path=str(big)))
        took.append(time.perf_counter() - start)
        done.set()

    thread = threading.Thread(target=load)
    longest, last = 0.0, time.perf_counter()
    thread.start()
    while not done.is_set():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    thread.join()
    assert longest < took[0] / 2, (longest, took[0])


def test_the_bindings_use_the_public_c_api_only():
    # Private functions (_Py...) and the fields of the interpreter's own
    # object layouts change between versions without notice.
    private = re.compile(r"\b_Py\w+|\bPy(?:ASCII|CompactUnicode|Unicode|Bytes|ByteArray|List)Object\b")
    found = []
    for source in sorted((ROOT / "csrc" / "pybind").iterdir()):
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            if private.search(line):
                found.append("%s:%d: %s" % (source.name, number, line.strip()))
    assert not found, "\n".join(found)


# Words of every width, short and long: ASCII, Latin-1, two- and four-byte
# code points.
WIDTHS = [
    "我来到北京清华大学，研究生命。",
    "abc déjà vu 3.14 杭州云计算",
    "\U0001d11e\U0001d11e 北京 \U0001f600 ÿÿ",
    "x" * 16 + " " + "y" * 17 + " 北京大学" * 30,
]


@pytest.mark.parametrize("search", [False, True])
def test_lists_handed_out_keep_their_words_and_hashes(paths, search):
    # Lists still held (the last one, or all of them) must not change over
    # later cuts, and each word hashes as the same text made anew.
    jieba = dururovezo.Jieba(**paths)
    cut = jieba.cut_for_search if search else jieba.cut
    expected = [cut(s.encode()) for s in WIDTHS]  # bytes: decoded, never reused
    kept = []
    last = None
    for _ in range(4):
        for i, sentence in enumerate(WIDTHS):
            words = cut(sentence)
            assert words == expected[i]
            assert [hash(w) for w in words] == [hash(w.encode().decode()) for w in words]
            if last is not None:
                assert last[1] == expected[last[0]]
            if i % 2:
                kept.append((i, words))
            last = (i, words)
            del words
    assert all(words == expected[i] for i, words in kept)


def test_a_cut_from_a_finaliser_during_a_cut_keeps_both_lists(paths):
    # The words of a cut are taken from the thread's free ones before the
    # list is built; a collection started by the list can run a finaliser
    # that cuts again on the same thread: it must not take the outer cut's.
    jieba = dururovezo.Jieba(**paths)
    outer = "北京大学清华研究生命 abc" * 20
    inner = "清华北京研究 xyz" * 5
    expected, inner_expected = jieba.cut(outer.encode()), jieba.cut(inner.encode())
    seen = []
    results = _results_with_a_finaliser_inside(
        jieba.cut,
        lambda: (jieba.cut(outer), outer)[1],  # a cut dropped at once leaves free words
        lambda _: seen.append(jieba.cut(inner)),
    )
    assert all(result == expected for result in results)
    assert seen and all(words == inner_expected for words in seen)


def test_a_thread_that_ends_gives_its_memory_back(paths):
    # What a thread keeps for its cuts is freed when it ends.
    jieba = dururovezo.Jieba(**paths)
    sentence = " ".join("w%d" % i for i in range(3000))  # 6,000 short words a cut

    def work():
        for _ in range(3):
            jieba.cut(sentence)

    work()
    blocks = sys.getallocatedblocks()
    for _ in range(10):
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    gc.collect()
    # Ten threads keeping their words would leave over 20,000 blocks.
    assert sys.getallocatedblocks() - blocks < 3000


def test_a_long_cut_makes_one_word_per_distinct_text(paths):
    # A long cut makes one str for all equal words of one to three
    # characters up to U+FFFF: the results stay those of the decoded bytes,
    # in both modes.
    jieba = dururovezo.Jieba(**paths)
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    distinct = " ".join(digits[i // 1296] + digits[i // 36 % 36] + digits[i % 36] for i in range(6000))
    # About 26,000 words: the short ones repeated, and 6,000 distinct ones
    # (so that distinct words meet in the table that finds the repeats).
    text = "".join(WIDTHS) * 150 + distinct
    for cut in (jieba.cut, jieba.cut_for_search):
        words = cut(text)
        assert len(words) > 4096
        assert words == cut(text.encode())
        short = [w for w in words if len(w) <= 3 and max(w) <= "\uffff"]
        assert len({id(w) for w in short}) == len(set(short))


def test_the_interpreter_ends_while_daemon_cuts_run(paths):
    # Daemon threads still cutting when the interpreter ends are ended by it
    # when they take the lock back (by an unwind of their stack, which used to
    # meet a destructor and abort the process): the process exits normally.
    script = textwrap.dedent(
        """
        import threading, time, dururovezo
        jieba = dururovezo.Jieba(**%r)
        text = "我来到北京清华大学，研究生命 abc" * 20000
        def loop(cut):
            while True:
                cut(text)
        for cut in (jieba.cut, jieba.cut_for_search):
            threading.Thread(target=loop, args=(cut,), daemon=True).start()
        time.sleep(0.2)
        """
        % paths
    )
    for _ in range(6):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr


class _MadeOnDemand:
    """A sequence that is neither list nor tuple and makes a new str per item."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return "".join(["t", str(i % 7)])


@pytest.mark.parametrize("method", ["train", "encode_document", "encode_query"])
def test_token_references_are_balanced(method):
    # Every reference a call takes on the tokens is given back: list and
    # tuple elements keep their counts, and items a sequence makes on demand
    # are freed (not leaked, not freed early) after the call.
    model = dururovezo.BM25()
    model.train(["t0", "t1"])
    call = getattr(model, method)
    tokens = ["".join(["t", str(i % 7)]) for i in range(50)]
    for container in (list, tuple):
        arg = container(tokens)
        before = [sys.getrefcount(t) for t in tokens]
        for _ in range(3):
            call(arg)
        assert [sys.getrefcount(t) for t in tokens] == before
    made = _MadeOnDemand(50)
    expected = call(list(made))
    call(made)
    blocks = sys.getallocatedblocks()
    for _ in range(200):
        assert call(made) == expected  # each call makes 50 new str
    # 10,000 str leaked would show; a few blocks of the interpreter's own may not.
    assert sys.getallocatedblocks() - blocks < 1000
    # A failing conversion halfway (a non-token item) gives back what it took.
    bad = tokens[:10] + [1.5]
    before = [sys.getrefcount(t) for t in tokens[:10]]
    with pytest.raises(TypeError):
        call(bad)
    assert [sys.getrefcount(t) for t in tokens[:10]] == before


def test_numbers_in_files_do_not_follow_the_process_locale(paths, tmp_path):
    # A process whose locale writes a decimal comma (locale.setlocale) reads
    # and writes the data and model files as any other: "0.2" is 0.2, and a
    # dumped model is standard JSON, byte for byte what the C locale writes.
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is not installed")
    built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                           capture_output=True)
    if not (tmp_path / "de_DE.UTF-8").is_dir():
        pytest.skip("localedef cannot build de_DE.UTF-8: %r" % built.stderr[-200:])
    # One unknown pair: read exactly, S S (甲 / 乙) scores -1.7 against B E's
    # -2.19; with each number cut at its point, B E would win (-1 against -1.7).
    impossible = "-1e+100"
    rows = [["-1.99", impossible, impossible, "-150e-2"],
            [impossible, "-0.2", impossible, impossible],
            ["-0.7", impossible, impossible, "-0.7"],
            [impossible, "-0.7", "-0.7", impossible],
            ["-0.7", impossible, impossible, "-20e-2"]]
    hmm = tmp_path / "hmm_points.txt"
    hmm.write_text("".join(" ".join(row) + "\n" for row in rows) + "甲:-1.0,乙:-1.0\n" * 4, encoding="utf-8")
    script = textwrap.dedent(
        """
        import json, locale, sys, dururovezo
        paths = json.loads(sys.argv[1])
        if sys.argv[2] == "de":
            locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
            assert locale.localeconv()["decimal_point"] == ","
        model = dururovezo.BM25(b=0.5, k1=1.25)
        model.train(["a", "b", "a"])
        model.dump(sys.argv[3])
        loaded = dururovezo.BM25()
        loaded.load(open(sys.argv[3], encoding="utf-8").read())
        print(json.dumps([dururovezo.Jieba(**paths).cut("甲乙"), loaded.encode_query(["a"])]))
        """
    )
    paths = dict(paths, hmm_path=str(hmm))
    env = dict(os.environ, LOCPATH=str(tmp_path))
    outputs, files = [], []
    for name in ("C", "de"):
        target = tmp_path / ("model_%s.json" % name)
        done = subprocess.run([sys.executable, "-c", script, json.dumps(paths), name, str(target)],
                              capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stderr
        outputs.append(json.loads(done.stdout))
        files.append(target.read_bytes())
    assert outputs[0] == outputs[1] == [["甲", "乙"], {"a": 1.0}]
    assert files[0] == files[1] and json.loads(files[1])["_b"] == 0.5
