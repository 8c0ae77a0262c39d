import json
import os
import random
import re
import subprocess
import sys
import threading

import pytest

import dururovezo
from segmenter_oracle import Oracle

DICT = """\
我 100 r
来到 50 v
北京 80 ns
清华 30 nz
大学 60 n
清华大学 40 nt
华大 5 n
中国 90 ns
科学院 20 n
中国科学院 10 nt
科学 70 n
学院 30 n
"""
# B, E, M, S: start row, four transition rows, four emission rows.
HMM = """\
# a tiny model
-0.5 -3.14e+100 -3.14e+100 -1.0

-3.14e+100 -0.3 -1.5 -3.14e+100
-0.7 -3.14e+100 -3.14e+100 -0.7
-3.14e+100 -0.4 -1.2 -3.14e+100
  # comments and blank lines may stand between data lines
-0.6 -3.14e+100 -3.14e+100 -0.8
杭:-1.0,研:-2.0,生:-3.0
州:-1.0,究:-2.0,命:-1.5
研:-5.0
杭:-8.0,州:-8.0,研:-4.0,究:-4.0,生:-2.0,命:-2.0
"""
USER = "云计算\n杭 n\n"


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("model")
    files = {
        "dict_path": ("dict.txt", DICT),
        "hmm_path": ("hmm.txt", HMM),
        "user_dict_path": ("user.txt", USER),
        "idf_path": ("idf.txt", "北京 5.0\n大学 3.0\n"),
        "stop_word_path": ("stop.txt", "的\n了\n"),
    }
    paths = {}
    for key, (name, text) in files.items():
        (d / name).write_text(text, encoding="utf-8")
        paths[key] = str(d / name)
    return paths


@pytest.fixture(scope="module")
def jieba(data):
    return dururovezo.Jieba(**data)


def test_constructor_and_method_signatures(data, jieba):
    args = [data[k] for k in ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path")]
    assert dururovezo.Jieba(*args).cut("北京") == ["北京"]
    with pytest.raises(TypeError):
        dururovezo.Jieba(*args[:4])
    with pytest.raises(TypeError):
        dururovezo.Jieba(*args[:4], stopwords=args[4])
    assert jieba.cut(sentence="北京") == ["北京"]
    assert jieba.cut_for_search(sentence="北京") == ["北京"]
    with pytest.raises(TypeError):
        jieba.cut(text="北京")
    with pytest.raises(TypeError):
        jieba.cut(["北京"])


@pytest.mark.parametrize(
    "sentence, accurate, search",
    [
        ("", [], []),
        ("我来到北京清华大学", ["我", "来到", "北京", "清华大学"], ["我", "来到", "北京", "清华", "华大", "大学", "清华大学"]),
        ("中国科学院", ["中国科学院"], ["中国", "科学", "学院", "科学院", "中国科学院"]),
        # separators are words of their own; ASCII is grouped by rule
        ("北京，abc12 3.14。", ["北京", "，", "abc12", " ", "3.14", "。"], ["北京", "，", "abc12", " ", "3.14", "。"]),
        # unknown runes go to the HMM; the one-rune user word 杭 is kept alone
        ("研究生命", ["研究", "生命"], ["研究", "生命"]),
        ("杭州", ["杭", "州"], ["杭", "州"]),
        ("云计算", ["云计算"], ["云计算"]),
    ],
)
def test_accurate_and_search_modes(jieba, sentence, accurate, search):
    assert jieba.cut(sentence) == accurate
    assert jieba.cut_for_search(sentence) == search


def test_bytes_and_invalid_utf8(jieba, capfd):
    assert jieba.cut("北京".encode()) == ["北京"]
    assert jieba.cut(b"\xe5\x8c\x97\xe4") == []
    assert jieba.cut_for_search(bytearray(b"\xff")) == []
    err = capfd.readouterr().err
    assert re.search(r"csrc/tokenizer/jieba/PreFilter\.hpp:24 ERROR decode failed\. \n", err), err


NO_FILE = ": No such file or directory$"
LONG_LINE = "x" * 10_000_000 + " 1\n"  # one field too few


@pytest.mark.parametrize(
    "key, text, message",
    [
        ("dict_path", None, r"^exp: \[ifs\.is_open\(\)\] false\. open .*missing failed\." + NO_FILE),
        ("dict_path", "a 1 n\n\nb 2 n\n", r"^exp: \[buf\.size\(\) == DICT_COLUMN_NUM\] false\. split result illegal, line:$"),
        ("dict_path", "", r"^exp: \[!static_node_infos_\.empty\(\)\] false\. $"),
        # A line that is not UTF-8 is quoted with its bytes escaped.
        ("dict_path", b"\xff\xfe 1\n", r"^exp: \[buf\.size\(\) == DICT_COLUMN_NUM\] false\. split result illegal, line:\\xff\\xfe 1$"),
        # A long one is quoted in part, the cut marked.
        ("dict_path", LONG_LINE, r"^exp: .* line:x{256}\[\.\.\. cut: 10000002 bytes in all\]$"),
        ("user_dict_path", None, r"^exp: \[ifs\.is_open\(\)\] false\. open .*missing failed" + NO_FILE),
        ("hmm_path", None, r"^exp: \[ifile\.is_open\(\)\] false\. open .*missing failed" + NO_FILE),
        ("hmm_path", "0 0 0\n", r"^exp: \[tmp\.size\(\) == STATUS_SUM\] false\. $"),
        ("idf_path", None, r"^exp: \[ifs\.is_open\(\)\] false\. open .*missing failed" + NO_FILE),
        ("stop_word_path", None, r"^exp: \[ifs\.is_open\(\)\] false\. open .*missing failed" + NO_FILE),
    ],
)
def test_bad_data_files_raise_runtime_error(data, tmp_path, capfd, key, text, message):
    paths = dict(data)
    target = tmp_path / "missing"
    if isinstance(text, bytes):
        target.write_bytes(text)
    elif text is not None:
        target.write_text(text, encoding="utf-8")
    paths[key] = str(target)
    with pytest.raises(RuntimeError, match=message):
        dururovezo.Jieba(**paths)
    err = capfd.readouterr().err
    assert " FATAL exp: [" in err and len(err) < 1000
    assert "No such file" not in err  # the log line keeps its text
    assert dururovezo.Jieba(**data).cut("北京") == ["北京"]  # the interpreter goes on


@pytest.mark.parametrize("key", ["dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path"])
def test_data_paths_that_are_not_regular_files_are_refused_at_once(data, tmp_path, key):
    # A FIFO without a writer would block the open for ever, a device be
    # read without end. In a child process: a load that waits fails the
    # test instead of hanging it.
    os.mkfifo(str(tmp_path / "fifo"))
    code = (
        "import json, sys, dururovezo\n"
        "paths = json.loads(sys.argv[1])\n"
        "for bad in sys.argv[2:]:\n"
        "    try:\n"
        "        dururovezo.Jieba(**dict(paths, %s=bad))\n"
        "    except RuntimeError as e:\n"
        "        print(str(e).split('] false. ')[1])\n" % key
    )
    args = [json.dumps(data), str(tmp_path / "fifo"), str(tmp_path), "/dev/zero"]
    done = subprocess.run([sys.executable, "-c", code] + args, capture_output=True, text=True, timeout=60)
    dot = "." if key == "dict_path" else ""
    assert done.stdout.splitlines() == [
        "open %s/fifo failed%s: Not a regular file" % (tmp_path, dot),
        "open %s failed%s: Is a directory" % (tmp_path, dot),
        "open /dev/zero failed%s: Not a regular file" % dot,
    ]


@pytest.mark.parametrize("key", ["dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path"])
def test_a_nul_in_a_data_path_is_refused(data, key):
    # The system would read the path up to the NUL: another file.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        dururovezo.Jieba(**dict(data, **{key: data[key] + "\0junk"}))


def test_threads_share_one_object(jieba):
    sentences = ["我来到北京清华大学，研究生命。", "中国科学院 abc 3.14", "杭州云计算"] * 50
    expected = [(jieba.cut(s), jieba.cut_for_search(s)) for s in sentences]
    results, errors = {}, []

    def work(k):
        try:
            results[k] = [(jieba.cut(s), jieba.cut_for_search(s)) for s in sentences]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(results[k] == expected for k in range(4))


def _random_model(rng, tmp_path):
    alphabet = [chr(0x4E00 + i) for i in range(8)] + ["x", "7"]
    cjk = alphabet[:8]
    words = set(rng.sample(cjk, 5))
    while len(words) < 25:
        words.add("".join(rng.choice(cjk) for _ in range(rng.randint(2, 5))))
    # few distinct frequencies, so routes often tie
    dict_lines = ["%s %d n" % (w, rng.choice([1, 2, 4, 8])) for w in sorted(words)]
    user_lines = [rng.choice(cjk), "%s %d v" % ("".join(rng.sample(cjk, 2)), rng.choice([1, 3])), ""]
    values = [-0.5, -1.0, -2.0, -3.14e100]

    def row(k):
        return " ".join(str(rng.choice(values)) for _ in range(k))

    emit = [",".join("%s:%s" % (c, rng.choice(values)) for c in cjk if rng.random() < 0.7) for _ in range(4)]
    hmm = [row(4)] + [row(4) for _ in range(4)] + [e or "%s:-1.0" % cjk[0] for e in emit]
    files = {"dict.txt": dict_lines, "hmm.txt": hmm, "user.txt": user_lines}
    for name, lines in files.items():
        (tmp_path / name).write_text("\n".join(lines) + "\n", encoding="utf-8")
    (tmp_path / "idf.txt").write_text("", encoding="utf-8")
    (tmp_path / "stop.txt").write_text("", encoding="utf-8")
    paths = [str(tmp_path / n) for n in ("dict.txt", "hmm.txt", "user.txt", "idf.txt", "stop.txt")]
    return paths, alphabet + ["，", " ", "."]


def test_random_models_match_the_reference(tmp_path):
    rng = random.Random(1234)
    for trial in range(40):
        folder = tmp_path / str(trial)
        folder.mkdir()
        paths, alphabet = _random_model(rng, folder)
        jieba = dururovezo.Jieba(*paths)
        oracle = Oracle(paths[0], paths[1], paths[2])
        for _ in range(30):
            sentence = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))
            assert jieba.cut(sentence) == oracle.cut(sentence), (trial, sentence)
            assert jieba.cut_for_search(sentence) == oracle.cut_for_search(sentence), (trial, sentence)


# The table of invalid UTF-8 in the README and docs/reliability.md: what
# the decoder rejects gives [] and a line; anything else that is not UTF-8
# fails when the list is built, silently on standard error.
@pytest.mark.parametrize(
    "sentence, rejected",
    [(s, True) for s in (b"\xff", b"\xf8\x80\x80\x80\x80", b"a\xc3", b"\xe4\xb8", b"\x80", b"\xc3A\xc3")]
    + [(s, False) for s in (b"a\x80b", b"\xc3A", b"\xc3\xc3", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80")],
)
def test_invalid_utf8_table(jieba, capfd, sentence, rejected):
    for cut in (jieba.cut, jieba.cut_for_search):
        if rejected:
            assert cut(sentence) == []
        else:
            with pytest.raises(UnicodeDecodeError):
                cut(sentence)
        assert ("ERROR decode failed." in capfd.readouterr().err) == rejected
