"""Builds the five data files of a segmenter model from segmented corpora.

What each file holds and how it is derived:

- Main dictionary, "word count tag" per line: every distinct word of the
  corpora with its number of occurrences and its most frequent UPOS,
  lower-cased (on a tie, the UPOS that sorts first; "x" for a word that the
  corpora never tag). Words that are empty or contain a space or tab are
  left out, since the file's fields are separated by single spaces. So are
  the words that the segmenter's ASCII rule makes by itself (a letter
  followed by letters and digits, or a digit followed by digits and full
  stops, such as "GDP", "iPhone5", "2002" or "3.14"): as dictionary words
  they could only cut a longer token of that rule short ("200" would cut
  "2002" into "200" and "2"). Lines are ordered by count, most frequent
  first, then by word (code point order).
- HMM model: start, transition and emission log-probabilities of the labels
  B, E, M, S of the words' runes; the header comment of the file explains
  how they are estimated. The default emission smoothing, add-0.5, scored
  best among 0.01, 0.1, 0.5, 1 and 2 when a model built from 400 sentences
  of the GSDSimp development corpus was evaluated on 50 others (sentences
  kept apart from the 50 held out for the published evaluation).
- IDF table, "word idf" per line, for the same words in the same order,
  the ASCII rule's words included: idf = ln(N / df), N being the number of
  sentences and df the number of sentences that contain the word (each
  sentence counts as a document).
- Stop words, one per line: the most frequent words (at most `stop_words`
  of them, default 100) whose tag is a function class, one of ADP, AUX,
  CCONJ, DET, PART, PRON, PUNCT, SCONJ; ordered like the dictionary. A
  corpus without UPOS gives an empty list.
- User dictionary: empty.

The output depends only on the corpora's contents and names and on the
options: equal counts are ordered by word, and numbers are written with a
fixed format.
"""

import math
import os
import re
from typing import Iterable, Union

from . import _corpus
from ._paths import ModelPaths, model_paths
from ._progress import Progress

FUNCTION_CLASSES = ("ADP", "AUX", "CCONJ", "DET", "PART", "PRON", "PUNCT", "SCONJ")
DEFAULT_STOP_WORDS = 100
DEFAULT_SMOOTHING = 0.5
UNTAGGED = "x"

# The decoder's floor, written for every probability that is zero.
IMPOSSIBLE = -3.14e100

STATES = "BEMS"
B, E, M, S = 0, 1, 2, 3

# Runes that never reach the HMM decoder: ASCII text is cut by fixed rules
# and these separators always stand alone.
_SEPARATORS = frozenset(" \t\n\uff0c\u3002")

# A whole token of the segmenter's ASCII rule.
_RULE_TOKEN = re.compile(r"[A-Za-z][A-Za-z0-9]*|[0-9][0-9.]*")


def _number(x):
    return "%.6g" % x


def _log(count, total):
    if count <= 0 or total <= 0:
        return IMPOSSIBLE
    return math.log(float(count) / total)


class _Statistics(object):
    """Counts gathered in one pass over the sentences."""

    def __init__(self):
        self.sentences = 0
        self.tokens = 0
        self.word_count = {}
        self.word_tags = {}  # word -> {upos: count}
        self.doc_freq = {}
        self.start = [0] * 4
        self.trans = [[0] * 4 for _ in range(4)]
        self.emit = [{} for _ in range(4)]  # state -> {rune: count}
        self.hmm_runes = 0

    def add_sentence(self, sentence):
        self.sentences += 1
        seen = set()
        word_count = self.word_count
        word_tags = self.word_tags
        for word, upos in sentence:
            self.tokens += 1
            if not word or " " in word or "\t" in word:
                continue
            word_count[word] = word_count.get(word, 0) + 1
            if upos is not None:
                tags = word_tags.get(word)
                if tags is None:
                    tags = word_tags[word] = {}
                tags[upos] = tags.get(upos, 0) + 1
            seen.add(word)
        for word in seen:
            self.doc_freq[word] = self.doc_freq.get(word, 0) + 1
        self._add_labels(sentence)

    def _add_labels(self, sentence):
        # The decoder sees maximal runs of runes that are neither ASCII nor
        # separators. Each word is cut at such runes into pieces, every piece
        # is labelled as a word of its own (S, or B M... E), and a dropped
        # rune ends the run: the next piece starts a new one.
        prev = -1
        for word, _ in sentence:
            piece = []
            for ch in word:
                if ch < "\x80" or ch in _SEPARATORS:
                    if piece:
                        prev = self._add_piece(piece, prev)
                        piece = []
                    prev = -1
                else:
                    piece.append(ch)
            if piece:
                prev = self._add_piece(piece, prev)

    def _add_piece(self, piece, prev):
        n = len(piece)
        self.hmm_runes += n
        for i, ch in enumerate(piece):
            if n == 1:
                state = S
            elif i == 0:
                state = B
            elif i == n - 1:
                state = E
            else:
                state = M
            if prev < 0:
                self.start[state] += 1
            else:
                self.trans[prev][state] += 1
            table = self.emit[state]
            table[ch] = table.get(ch, 0) + 1
            prev = state
        return prev


def _tag(tags):
    if not tags:
        return UNTAGGED
    best = min(tags.items(), key=lambda item: (-item[1], item[0]))
    return best[0]


def _hmm_text(stats, smoothing, sources):
    vocabulary = set()
    for table in stats.emit:
        vocabulary.update(table)
    if not vocabulary:
        raise ValueError(
            "the corpora hold no rune for the HMM (every word is ASCII or a separator)"
        )
    runes = sorted(vocabulary)
    v = len(runes)
    lines = [
        "# HMM model for the dururovezo segmenter, made by: python -m dururovezo_tools build",
        "# Corpora: %s" % ", ".join(sources),
        "# %d sentences, %d words; %d labelled runes, %d distinct."
        % (stats.sentences, stats.tokens, stats.hmm_runes, v),
        "#",
        "# States: B begins a word of several runes, E ends it, M is inside it, S is a",
        "# word of one rune. Every value is a natural logarithm of a probability.",
        "# Labels come from the corpus words. ASCII runes and the separators (space,",
        "# tab, line feed, \uff0c, \u3002) never reach the decoder, so they are dropped: a",
        "# word is cut at them into pieces labelled as words of their own, and a",
        "# dropped rune ends the run of labels.",
        "# Start and transition: relative frequencies of run starts and of adjacent",
        "# labels. A probability that is zero, as for the impossible B->B, B->S,",
        "# E->E, E->M or a start in E or M, is written as -3.14e+100, the decoder's",
        "# floor.",
        "# Emission: P(rune | state) = (count + a) / (state total + a * V), with",
        "# a = %s and V = %d, the number of distinct runes labelled in the corpora;"
        % (_number(smoothing), v),
        "# every such rune is listed in all four tables. Why: without it a rune seen",
        "# only in some states would get the floor in the others, so a rune seen",
        "# once as a one-rune word could never begin or end a new word; a small a",
        "# keeps the observed counts in charge and only lifts the zeros. Runes never",
        "# seen are not listed: the decoder gives them the floor in every state, and",
        "# such a rune comes out as a word of its own.",
        "#",
        "# start: B E M S",
    ]
    total_start = sum(stats.start)
    lines.append(" ".join(_number(_log(c, total_start)) for c in stats.start))
    lines.append("# transition rows from B, E, M, S; columns to B E M S")
    for row in stats.trans:
        total = sum(row)
        lines.append(" ".join(_number(_log(c, total)) for c in row))
    for state in range(4):
        table = stats.emit[state]
        total = sum(table.values())
        denominator = total + smoothing * v
        lines.append("# emission %s: rune:log-probability" % STATES[state])
        items = []
        for ch in runes:
            numerator = table.get(ch, 0) + smoothing
            items.append("%s:%s" % (ch, _number(_log(numerator, denominator))))
        lines.append(",".join(items))
    return "\n".join(lines) + "\n"


def _write(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("utf-8"))


def build(
    corpora: "Union[str, os.PathLike[str], Iterable[Union[str, os.PathLike[str]]]]",
    output_dir: "Union[str, os.PathLike[str]]",
    fmt: str = "auto",
    stop_words: int = DEFAULT_STOP_WORDS,
    smoothing: float = DEFAULT_SMOOTHING,
    progress: bool = False,
) -> ModelPaths:
    """Builds a model from segmented corpora and writes its five files into
    `output_dir` (created when missing; existing files are replaced).

    `corpora`: one path or a list of paths, read in order. `fmt`: "auto"
    (CoNLL-U for .conllu and .conll files, plain text otherwise), "conllu" or
    "text", for all corpora. `stop_words`: the length limit of the stop-word
    list. `smoothing`: the add-a constant of the emission probabilities.
    `progress`: draw a progress bar on standard error.

    Returns the `ModelPaths` of the written files, ready for
    `dururovezo.Jieba(*paths)`. Raises ValueError when a corpus cannot be
    read or holds nothing to build from, OSError when a file cannot be
    opened or written.
    """
    if isinstance(corpora, (str, bytes)) or hasattr(corpora, "__fspath__"):
        corpora = [corpora]
    corpora = [os.fspath(c) for c in corpora]
    if not corpora:
        raise ValueError("no corpus given")
    if int(stop_words) != stop_words or stop_words < 0:
        raise ValueError("stop_words must be a whole number >= 0, not %r" % (stop_words,))
    smoothing = float(smoothing)
    if not smoothing > 0 or math.isinf(smoothing):
        raise ValueError("smoothing must be a finite number > 0, not %r" % (smoothing,))

    stats = _Statistics()
    with Progress(_corpus.total_size(corpora), "reading", progress) as bar:
        for path in corpora:
            for sentence in _corpus.read_sentences(path, fmt, bar.update):
                stats.add_sentence(sentence)
    words = sorted(stats.word_count, key=lambda w: (-stats.word_count[w], w))
    dict_words = [w for w in words if _RULE_TOKEN.fullmatch(w) is None]
    if not dict_words:
        raise ValueError("the corpora hold no word to build a dictionary from")
    tags = dict((w, _tag(stats.word_tags.get(w))) for w in dict_words)
    dict_text = "".join(
        "%s %d %s\n" % (w, stats.word_count[w], tags[w].lower()) for w in dict_words
    )
    n = stats.sentences
    idf_text = "".join(
        "%s %s\n" % (w, _number(math.log(float(n) / stats.doc_freq[w]))) for w in words
    )
    function_words = [w for w in dict_words if tags[w] in FUNCTION_CLASSES]
    stop_text = "".join(w + "\n" for w in function_words[: int(stop_words)])
    sources = [os.path.basename(c) for c in corpora]
    hmm_text = _hmm_text(stats, smoothing, sources)

    output_dir = os.fspath(output_dir)
    if not os.path.isdir(output_dir):
        os.makedirs(output_dir)
    paths = model_paths(output_dir)
    _write(paths.dict_path, dict_text)
    _write(paths.hmm_path, hmm_text)
    _write(paths.user_dict_path, "")
    _write(paths.idf_path, idf_text)
    _write(paths.stop_word_path, stop_text)
    return paths
