import gzip
import os
import pathlib
import subprocess
import sys

import pytest

import dururovezo
import dururovezo_tools
from dururovezo_tools import build, evaluate
from dururovezo_tools._builder import format_word_lengths, parse_word_lengths

# Two corpora read together: CoNLL-U (with a comment, a multiword range, an
# empty node, an ASCII rune inside a word and a word holding a space) and
# plain text (untagged). 2002, a token of the ASCII rule, gets an IDF but no
# dictionary entry.
CONLLU = """\
# sent_id = 1
# text = 我爱北京。
1\t我\t我\tPRON\t_\t_\t_\t_\t_\t_
2\t爱\t爱\tVERB\t_\t_\t_\t_\t_\t_
3\t北京\t北京\tPROPN\t_\t_\t_\t_\t_\t_
4\t。\t。\tPUNCT\t_\t_\t_\t_\t_\t_

# sent_id = 2
1-2\t北京大学\t_\t_\t_\t_\t_\t_\t_\t_
1\t北京\t北京\tNOUN\t_\t_\t_\t_\t_\t_
2\t大学\t大学\tNOUN\t_\t_\t_\t_\t_\t_
2.1\t了\t了\tPART\t_\t_\t_\t_\t_\t_
3\tA股\tA股\tNOUN\t_\t_\t_\t_\t_\t_
4\tNew York\tNew York\tPROPN\t_\t_\t_\t_\t_\t_
"""
TEXT = "我 爱  大学生\t2002\r\n\n"

# Counts: 北京 2 (PROPN once, NOUN once: the tie goes to the first name).
EXPECTED_DICT = """\
北京 2 noun
我 2 pron
爱 2 verb
A股 1 noun
。 1 punct
大学 1 noun
大学生 1 x
"""
# ln(3/2) and ln(3): three sentences.
EXPECTED_IDF = """\
北京 0.405465
我 0.405465
爱 0.405465
2002 1.09861
A股 1.09861
。 1.09861
大学 1.09861
大学生 1.09861
"""
EXPECTED_STOP_WORDS = "我\n。\n"
# Labels: S S B E | B E B E | S (股, after the dropped A) | S S B M E.
# Emissions with add-0.5 over the 8 runes 京 北 大 学 我 爱 生 股:
# B: 北 2, 大 2 of 4 -> 2.5/8, others 0.5/8; E: 京 2, 学 1, 生 1 -> 2.5/8, 1.5/8;
# M: 学 1 of 1 -> 1.5/5, others 0.5/5; S: 我 2, 爱 2, 股 1 of 5 -> 2.5/9, 1.5/9, 0.5/9.
EXPECTED_HMM_DATA = [
    "-1.38629 -3.14e+100 -3.14e+100 -0.287682",
    "-3.14e+100 -0.287682 -1.38629 -3.14e+100",
    "0 -3.14e+100 -3.14e+100 -3.14e+100",
    "-3.14e+100 0 -3.14e+100 -3.14e+100",
    "-0.693147 -3.14e+100 -3.14e+100 -0.693147",
    "京:-2.77259,北:-1.16315,大:-1.16315,学:-2.77259,我:-2.77259,爱:-2.77259,生:-2.77259,股:-2.77259",
    "京:-1.16315,北:-2.77259,大:-2.77259,学:-1.67398,我:-2.77259,爱:-2.77259,生:-1.67398,股:-2.77259",
    "京:-2.30259,北:-2.30259,大:-2.30259,学:-1.20397,我:-2.30259,爱:-2.30259,生:-2.30259,股:-2.30259",
    "京:-2.89037,北:-2.89037,大:-2.89037,学:-2.89037,我:-1.28093,爱:-1.28093,生:-2.89037,股:-1.79176",
]


def write(path, text):
    path.write_bytes(text.encode("utf-8"))
    return str(path)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


@pytest.fixture
def corpora(tmp_path):
    return [write(tmp_path / "a.conllu", CONLLU), write(tmp_path / "b.txt", TEXT)]


@pytest.fixture
def tiny_model(tmp_path, corpora):
    return build(corpora, str(tmp_path / "model"), smoothing=0.5)


def test_build_writes_the_expected_files(tiny_model):
    folder = os.path.dirname(tiny_model.dict_path)
    assert tiny_model == dururovezo_tools.model_paths(folder) == dururovezo_tools.model_paths(pathlib.Path(folder))
    assert read(tiny_model.dict_path) == EXPECTED_DICT
    assert read(tiny_model.idf_path) == EXPECTED_IDF
    assert read(tiny_model.stop_word_path) == EXPECTED_STOP_WORDS
    assert read(tiny_model.user_dict_path) == ""
    hmm = read(tiny_model.hmm_path).split("\n")
    assert hmm[-1] == ""
    data = [line for line in hmm[:-1] if not line.startswith("#")]
    assert data == EXPECTED_HMM_DATA
    header = "\n".join(line for line in hmm if line.startswith("#"))
    assert "a.conllu, b.txt" in header and "a = 0.5 and V = 8" in header


def test_build_is_deterministic_and_takes_its_options(tmp_path, corpora, tiny_model):
    again = build(corpora, str(tmp_path / "again"), smoothing=0.5)
    for a, b in zip(tiny_model, again):
        assert read(a) == read(b)
    small = build(corpora, str(tmp_path / "small"), stop_words=1, smoothing=1)
    assert read(small.stop_word_path) == "我\n"
    assert "股:-1.8718\n" in read(small.hmm_path)  # S: ln((1 + 1) / (5 + 8))
    # --format text reads the CoNLL-U file as plain text: its fields are words
    as_text = build(corpora[:1], str(tmp_path / "text"), fmt="text")
    assert "\n北京 4 x\n" in read(as_text.dict_path)  # FORM and LEMMA, twice


def test_built_model_loads_and_cuts(tiny_model):
    jieba = dururovezo.Jieba(*tiny_model)
    assert jieba.cut("我爱北京大学生") == ["我", "爱", "北京", "大学生"]
    # runes never seen come out one word each
    assert jieba.cut("你好") == ["你", "好"]


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("empty.txt", "\n \n", "no word"),
        ("ascii.txt", "hello, world\n", "no rune for the HMM"),
        ("short.conllu", "1\t我\t我\n", "short.conllu:1: a CoNLL-U word line"),
        ("latin1.txt", None, "latin1.txt:2: not valid UTF-8"),
    ],
)
def test_build_rejects_unusable_corpora(tmp_path, name, text, message):
    path = tmp_path / name
    if text is None:
        path.write_bytes(b"ok\n\xe9t\xe9\n")
    else:
        write(path, text)
    with pytest.raises(ValueError, match=message):
        build(str(path), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


# Word lists: 北京 is a corpus word (it keeps its count and tag); 大学生们 is
# too long and 天 too short for the default lengths; GDP is the ASCII rule's
# and "。x" holds a separator, so neither joins.
PLAIN_WORDS = "# comment\n北京\n 长城 \n\n大学生们\n中国\n。x\nGDP\n天\n"
CEDICT = """\
# CC-CEDICT
#! version=1
長城 长城 [Chang2 cheng2] /the Great Wall/
北京 北京 [Bei3 jing1] /Beijing/
電腦 电脑 [dian4 nao3] /computer/
"""


@pytest.fixture
def word_lists(tmp_path):
    plain = write(tmp_path / "words.txt", PLAIN_WORDS)
    cedict = tmp_path / "cedict.u8.gz"
    cedict.write_bytes(gzip.compress(CEDICT.encode("utf-8"), mtime=0))
    return [plain, str(cedict)]


def test_build_adds_the_words_the_corpora_lack(tmp_path, corpora, word_lists, tiny_model):
    model = build(corpora, tmp_path / "words", smoothing=0.5, words=word_lists)
    assert read(model.dict_path) == EXPECTED_DICT + "中国 0.02 x\n电脑 0.02 x\n长城 0.02 x\n"
    for name in ("idf_path", "stop_word_path"):
        assert read(getattr(model, name)) == read(getattr(tiny_model, name))
    assert read(model.hmm_path) != read(tiny_model.hmm_path)  # names the word lists
    assert [l for l in read(model.hmm_path).split("\n") if l[:1] != "#"] == EXPECTED_HMM_DATA + [""]

    longer = build(corpora, tmp_path / "longer", words=word_lists[0], word_lengths=(2, None), pseudo_count=3)
    lines = read(longer.dict_path).split("\n")
    assert lines[:4] == ["中国 3 x", "大学生们 3 x", "长城 3 x", "北京 2 noun"]
    again = build(corpora, tmp_path / "again", words=word_lists[0], word_lengths=(2, None), pseudo_count=3)
    assert all(read(a) == read(b) for a, b in zip(longer, again))


@pytest.mark.parametrize(
    "hmm_words, text, expected",
    [
        (False, "我爱长城", ["我", "爱", "长城"]),  # a dictionary word
        (False, "长脑", ["长", "脑"]),  # runes the HMM never saw
        (True, "长脑", ["长脑"]),  # B of 长城 and E of 电脑, learnt from the lists
    ],
)
def test_list_words_reach_the_cut(tmp_path, corpora, word_lists, hmm_words, text, expected):
    model = build(corpora, tmp_path / "m", words=word_lists, hmm_words=hmm_words)
    assert dururovezo.Jieba(*model).cut(text) == expected


@pytest.mark.parametrize(
    "text, lengths",
    [("2", (2, 2)), ("2-4", (2, 4)), ("3-", (3, None)), ("all", (1, None)),
     ("0", None), ("3-2", None), ("-2", None), ("two", None)],
)
def test_word_lengths(text, lengths):
    if lengths is None:
        with pytest.raises(ValueError, match="word.lengths"):
            parse_word_lengths(text)
    else:
        assert parse_word_lengths(text) == lengths
        assert parse_word_lengths(format_word_lengths(lengths)) == lengths


def hmm_data(paths):
    return [l for l in read(paths.hmm_path).split("\n") if l and not l.startswith("#")]


def test_hmm_options(tmp_path, corpora, word_lists, tiny_model):
    uniform = build(corpora, tmp_path / "u", smoothing=0.5, hmm_start="uniform", hmm_transitions="uniform")
    half, floor = "-0.693147", "-3.14e+100"
    assert hmm_data(uniform)[:5] == [
        " ".join([half, floor, floor, half]),
        " ".join([floor, half, half, floor]),
        " ".join([half, floor, floor, half]),
        " ".join([floor, half, half, floor]),
        " ".join([half, floor, floor, half]),
    ]
    assert hmm_data(uniform)[5:] == EXPECTED_HMM_DATA[5:]
    # every word's first label: 我 爱 北京 。-less | 北京 大学 股 | 我 爱 大学生 -> B 4, S 5
    words = build(corpora, tmp_path / "w", smoothing=0.5, hmm_start="words")
    assert hmm_data(words)[0] == "-0.81093 -3.14e+100 -3.14e+100 -0.587787"
    # the list words 中国 电脑 长城 add three B->E and their six runes
    labelled = build(corpora, tmp_path / "l", smoothing=0.5, words=word_lists, hmm_words=True)
    data = hmm_data(labelled)
    assert data[0] == EXPECTED_HMM_DATA[0] and data[1] != EXPECTED_HMM_DATA[1]
    assert "V = 14" in read(labelled.hmm_path) and "长:" in data[5]


@pytest.mark.parametrize(
    "name, content, fmt, message",
    [
        ("latin1.txt", b"ok\n\xe9t\xe9\n", "auto", "latin1.txt:2: not valid UTF-8"),
        ("empty.txt", b"# nothing\n\n", "auto", "empty.txt: the word list holds no word"),
        ("two.txt", "北京\n北京 大学\n".encode("utf-8"), "plain", "two.txt:2: a word list holds one word"),
        ("cedict.u8", (CEDICT + "電腦 电脑 /computer/\n").encode("utf-8"), "auto", "cedict.u8:6: not a CC-CEDICT entry"),
        ("plain.u8", "长城\n".encode("utf-8"), "cedict", "plain.u8:1: not a CC-CEDICT entry"),
        ("bad.gz", b"not gzip", "auto", "bad.gz: not readable as gzip"),
    ],
)
def test_build_rejects_bad_word_lists_and_writes_nothing(tmp_path, corpora, tiny_model, name, content, fmt, message):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        build(corpora, tmp_path / "new", words=[str(path)], words_format=fmt)
    # neither a new directory nor a change to an existing model
    before = [read(p) for p in tiny_model]
    with pytest.raises(ValueError, match=message):
        build(corpora, os.path.dirname(tiny_model.dict_path), words=path, words_format=fmt)
    assert [read(p) for p in tiny_model] == before
    assert sorted(os.listdir(tmp_path)) == sorted(["a.conllu", "b.txt", "model", name])


def test_build_replaces_the_files_of_an_existing_directory(tmp_path, corpora):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.md").write_text("kept")
    (out / "dict.txt").write_text("old")
    paths = build(corpora, out, smoothing=0.5)
    assert read(paths.dict_path) == EXPECTED_DICT and (out / "notes.md").read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == ["a.conllu", "b.txt", "out"]  # no staging left
    with pytest.raises(ValueError, match="pseudo_count"):
        build(corpora, out, pseudo_count=0)


def test_tune_scores_held_out_folds(tmp_path, word_lists):
    # Six sentences in two folds; the held-out fold's words are partly unseen.
    sentences = ["我 爱 北京", "北京 大学 很 大", "长城 很 长", "我 爱 长城", "大学 在 北京", "中国 很 大"]
    corpus = write(tmp_path / "c.txt", "\n".join(sentences) + "\n")
    grid = {"pseudo_count": [1, 0.02], "hmm_words": [False, True]}
    result = dururovezo_tools.tune(corpus, word_lists, grid, folds=2)
    assert (result.folds, result.sentences, len(result.trials)) == (2, 6, 4)
    assert result.best.cut.model.f1 == max(t.cut.model.f1 for t in result.trials)

    # The first trial is what build and evaluate give fold by fold.
    counts = [0, 0, 0]
    for f in range(2):
        train = write(tmp_path / ("train%d.txt" % f), "".join(s + "\n" for i, s in enumerate(sentences) if i % 2 != f))
        held = write(tmp_path / ("held%d.txt" % f), "".join(s + "\n" for i, s in enumerate(sentences) if i % 2 == f))
        model = build(train, tmp_path / ("m%d" % f), words=word_lists, pseudo_count=1)
        scores = evaluate(held, dururovezo.Jieba(*model)).model
        counts = [c + n for c, n in zip(counts, scores[:3])]
    first = result.trials[0]
    assert first.settings.pseudo_count == 1 and not first.settings.hmm_words
    assert list(first.cut.model[:3]) == counts
    assert first.search.model.recall >= first.cut.model.recall

    table = dururovezo_tools.format_tuning(result)
    assert table.count("\n") == 8 and "one word per character" in table and "best: --word-lengths 2" in table
    with pytest.raises(ValueError, match="cannot vary stop_words"):
        dururovezo_tools.tune(corpus, grid={"stop_words": [1]})
    with pytest.raises(ValueError, match="6 sentences cannot fill 7 folds"):
        dururovezo_tools.tune(corpus, folds=7)


class FakeSegmenter(object):
    def __init__(self, cuts, searches=None):
        self.cuts, self.searches = cuts, searches or {}

    def cut(self, text):
        return self.cuts[text]

    def cut_for_search(self, text):
        return self.searches[text]


def test_evaluate_scores_spans_against_gold(tmp_path):
    gold = write(tmp_path / "gold.txt", "我 爱 北京 大学\n好\n")
    fake = FakeSegmenter(
        {"我爱北京大学": ["我", "爱北京大学"], "好": ["好"]},
        {"我爱北京大学": ["我", "北京", "大学", "爱北京大学"], "好": ["好"]},
    )
    result = evaluate(gold, fake)
    assert result.mode == "cut" and result.sentences == 2
    # 2 of 3 predicted spans are among the 5 gold ones
    assert result.model == (5, 3, 2, pytest.approx(2 / 3), pytest.approx(0.4), pytest.approx(0.5))
    # one word per char: 7 spans, 3 gold words of one char
    assert result.floor == (5, 7, 3, pytest.approx(3 / 7), pytest.approx(0.6), pytest.approx(0.5))
    table = dururovezo_tools.format_evaluation(result)
    assert "0.6667" in table and "0.4286" in table
    # Paths as os.PathLike, alone or in a list.
    assert evaluate(pathlib.Path(gold), fake) == evaluate([pathlib.Path(gold)], fake) == result

    search = evaluate(gold, fake, search=True)
    # sub-words are placed inside the word they precede: 北京 (2, 4), 大学 (4, 6)
    assert search.model == (5, 5, 4, None, pytest.approx(0.8), None)
    assert search.floor.recall == pytest.approx(0.6)
    assert "0.8000" in dururovezo_tools.format_evaluation(search)


@pytest.mark.parametrize(
    "cut, search, message",
    [
        (["我", "我"], None, "does not give back the sentence"),
        (["我爱"], ["我", "爱"], "does not emit the word"),
        (["我爱"], ["好", "我爱"], "not inside the next word"),
        (["我爱"], ["我爱", "爱"], "after the last word"),
    ],
)
def test_evaluate_rejects_output_that_does_not_fit(tmp_path, cut, search, message):
    gold = write(tmp_path / "gold.txt", "我爱\n")
    fake = FakeSegmenter({"我爱": cut}, {"我爱": search})
    with pytest.raises(ValueError, match=message):
        evaluate(gold, fake, search=search is not None)


def run_cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "dururovezo_tools"] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        encoding="utf-8",
    )


def test_cli_help_build_split_and_eval(tmp_path, corpora):
    for command in ([], ["build"], ["tune"], ["eval"], ["split"]):
        done = run_cli(*(command + ["--help"]))
        assert done.returncode == 0 and "usage:" in done.stdout, done.stderr

    split = [str(tmp_path / "train.conllu"), str(tmp_path / "test.conllu")]
    done = run_cli("split", corpora[0], *split, "--every", "2")
    assert done.returncode == 0, done.stderr
    assert read(split[0]) == CONLLU.split("\n\n")[0] + "\n\n"
    assert read(split[1]) == CONLLU.split("\n\n")[1] + "\n"

    out = str(tmp_path / "cli-model")
    done = run_cli("build", corpora[0], corpora[1], "-o", out, "--smoothing", "0.5")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert read(os.path.join(out, "dict.txt")) == EXPECTED_DICT

    done = run_cli("build", corpora[0], "-o", out, "--words", str(tmp_path / "missing.txt"))
    assert done.returncode == 1 and "missing.txt" in done.stderr
    done = run_cli("tune", corpora[1], corpora[1], "-k", "2", "--smoothing", "0.5", "1", "--no-progress")
    assert done.returncode == 0 and done.stdout.count("\n") == 6, done.stderr
    assert "best: --smoothing" in done.stdout

    gold = write(tmp_path / "gold.txt", "我 爱 北京\n")
    done = run_cli("eval", gold, "--model-dir", out)
    assert done.returncode == 0, done.stderr
    assert "model" in done.stdout and " 1.0000    1.0000    1.0000" in done.stdout

    done = run_cli("build", str(tmp_path / "missing.txt"), "-o", out)
    assert done.returncode == 1 and "build: error:" in done.stderr


def test_demo_model_loads():
    paths = dururovezo_tools.demo_model_paths()
    assert len(paths) == 5 and all(os.path.isfile(p) for p in paths)
    jieba = dururovezo.Jieba(*paths)
    text = "中国的经济发展很快，北京是首都。"
    words = jieba.cut(text)
    assert "".join(words) == text and len(words) < len(text)
    # 搜索 comes from the word list, not from the treebank
    assert jieba.cut("搜索北京的历史文件") == ["搜索", "北京", "的", "历史", "文件"]
