import os
import pathlib
import subprocess
import sys

import pytest

import dururovezo
import dururovezo_tools
from dururovezo_tools import build, evaluate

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
    for command in ([], ["build"], ["eval"], ["split"]):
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
