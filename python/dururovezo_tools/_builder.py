"""Builds the five data files of a segmenter model from segmented corpora
and, optionally, word lists.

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
  "2002" into "200" and "2"). Then the words of the word lists that the
  corpora lack, of the chosen lengths (in characters), each with the
  pseudo-count as its count and the tag "x"; list words holding a
  separator (space, tab, line feed, "\uff0c", "\u3002") or made by the ASCII
  rule are left out too. Lines are ordered by count, most frequent first,
  then by word (code point order).
- HMM model: start, transition and emission log-probabilities of the labels
  B, E, M, S of the words' runes; the header comment of the file explains
  how they are estimated. The defaults are the settings that `python -m
  dururovezo_tools tune` chose for a corpus alone; the word-list options
  default to the setting it chose with CC-CEDICT (bench/README.md has the
  tables).
- IDF table, "word idf" per line, for the corpus words in dictionary order,
  the ASCII rule's words included: idf = ln(N / df), N being the number of
  sentences and df the number of sentences that contain the word (each
  sentence counts as a document). Words from the word lists have no
  document frequency and are not listed.
- Stop words, one per line: the most frequent words (at most `stop_words`
  of them, default 100) whose tag is a function class, one of ADP, AUX,
  CCONJ, DET, PART, PRON, PUNCT, SCONJ; ordered like the dictionary. A
  corpus without UPOS gives an empty list.
- User dictionary: empty.

The output depends only on the contents and names of the corpora and word
lists and on the options: equal counts are ordered by word, and numbers are
written with a fixed format. The files are written into a new directory
beside the target, which is then renamed to the target (into an existing
target directory, each file is renamed over the old one): a failed build
leaves no partly written file.
"""

import collections
import math
import os
import re
import shutil
import uuid
from typing import Iterable, Optional, Sequence, Tuple, Union

from . import _corpus, _wordlist
from ._paths import FILE_NAMES, ModelPaths, PathLike, as_path_list, model_paths
from ._progress import Progress

FUNCTION_CLASSES = ("ADP", "AUX", "CCONJ", "DET", "PART", "PRON", "PUNCT", "SCONJ")
DEFAULT_STOP_WORDS = 100
DEFAULT_SMOOTHING = 0.5
DEFAULT_WORD_LENGTHS = (2, 2)
DEFAULT_PSEUDO_COUNT = 0.02
HMM_STARTS = ("runs", "words", "uniform")
HMM_TRANSITIONS = ("corpus", "uniform")
DEFAULT_HMM_START = "runs"
DEFAULT_HMM_TRANSITIONS = "corpus"
UNTAGGED = "x"

# The decoder's floor, written for every probability that is zero.
IMPOSSIBLE = -3.14e100

STATES = "BEMS"
B, E, M, S = 0, 1, 2, 3
# The transitions that a word structure allows: B->E, B->M, E->B, E->S,
# M->E, M->M, S->B, S->S.
_POSSIBLE = ((E, M), (B, S), (E, M), (B, S))

# Runes that never reach the HMM decoder: ASCII text is cut by fixed rules
# and these separators always stand alone.
_SEPARATORS = frozenset(" \t\n\uff0c\u3002")

# A whole token of the segmenter's ASCII rule.
_RULE_TOKEN = re.compile(r"[A-Za-z][A-Za-z0-9]*|[0-9][0-9.]*")

Settings = collections.namedtuple(
    "Settings",
    [
        "stop_words",
        "smoothing",
        "word_lengths",
        "pseudo_count",
        "hmm_words",
        "hmm_start",
        "hmm_transitions",
    ],
)
Settings.__doc__ = """The options of `build` that shape the model's files."""


def _number(x):
    return "%.6g" % x


def _count(x):
    return "%d" % x if float(x).is_integer() else _number(x)


def _log(count, total):
    if count <= 0 or total <= 0:
        return IMPOSSIBLE
    return math.log(float(count) / total)


def parse_word_lengths(text: str) -> Tuple[int, Optional[int]]:
    """The (shortest, longest) word lengths written as "N", "N-M", "N-" (no
    upper bound) or "all"; longest is None when unbounded."""
    if text == "all":
        return (1, None)
    match = re.fullmatch(r"([0-9]+)(?:(-)([0-9]*))?", text)
    if match is None:
        raise ValueError("word lengths must be N, N-M, N- or all, not %r" % (text,))
    low = int(match.group(1))
    if match.group(2) is None:
        return _check_lengths((low, low))
    return _check_lengths((low, int(match.group(3)) if match.group(3) else None))


def format_word_lengths(lengths: Tuple[int, Optional[int]]) -> str:
    low, high = lengths
    if high is None:
        return "all" if low <= 1 else "%d-" % low
    return "%d" % low if low == high else "%d-%d" % (low, high)


def _check_lengths(lengths):
    if isinstance(lengths, int):
        lengths = (lengths, lengths)
    try:
        low, high = lengths
    except (TypeError, ValueError):
        raise ValueError("word_lengths must be (shortest, longest), not %r" % (lengths,))
    if (
        int(low) != low
        or low < 1
        or (high is not None and (int(high) != high or high < low))
    ):
        raise ValueError(
            "word_lengths must be whole numbers 1 <= shortest <= longest (or None), not %r"
            % (lengths,)
        )
    return (int(low), None if high is None else int(high))


def make_settings(
    stop_words=DEFAULT_STOP_WORDS,
    smoothing=DEFAULT_SMOOTHING,
    word_lengths=DEFAULT_WORD_LENGTHS,
    pseudo_count=DEFAULT_PSEUDO_COUNT,
    hmm_words=False,
    hmm_start=DEFAULT_HMM_START,
    hmm_transitions=DEFAULT_HMM_TRANSITIONS,
):
    """Checks the options and returns them as `Settings`; ValueError names
    the first one that is out of range."""
    if int(stop_words) != stop_words or stop_words < 0:
        raise ValueError("stop_words must be a whole number >= 0, not %r" % (stop_words,))
    smoothing = float(smoothing)
    if not smoothing > 0 or math.isinf(smoothing):
        raise ValueError("smoothing must be a finite number > 0, not %r" % (smoothing,))
    pseudo_count = float(pseudo_count)
    if not pseudo_count > 0 or math.isinf(pseudo_count):
        raise ValueError("pseudo_count must be a finite number > 0, not %r" % (pseudo_count,))
    if hmm_start not in HMM_STARTS:
        raise ValueError("hmm_start must be one of %s, not %r" % (", ".join(HMM_STARTS), hmm_start))
    if hmm_transitions not in HMM_TRANSITIONS:
        raise ValueError(
            "hmm_transitions must be one of %s, not %r"
            % (", ".join(HMM_TRANSITIONS), hmm_transitions)
        )
    return Settings(
        int(stop_words),
        smoothing,
        _check_lengths(word_lengths),
        pseudo_count,
        bool(hmm_words),
        hmm_start,
        hmm_transitions,
    )


class _Labels(object):
    """Counts of the B/E/M/S labels of words' runes."""

    def __init__(self):
        self.run_start = [0] * 4  # the first label of each run the decoder sees
        self.word_start = [0] * 4  # the first label of each word (or piece)
        self.trans = [[0] * 4 for _ in range(4)]
        self.emit = [{} for _ in range(4)]  # state -> {rune: count}
        self.runes = 0

    def add_words(self, words):
        # The decoder sees maximal runs of runes that are neither ASCII nor
        # separators. Each word is cut at such runes into pieces, every piece
        # is labelled as a word of its own (S, or B M... E), and a dropped
        # rune ends the run: the next piece starts a new one. Words given
        # together follow each other in one run.
        prev = -1
        for word in words:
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
        self.runes += n
        for i, ch in enumerate(piece):
            if n == 1:
                state = S
            elif i == 0:
                state = B
            elif i == n - 1:
                state = E
            else:
                state = M
            if i == 0:
                self.word_start[state] += 1
            if prev < 0:
                self.run_start[state] += 1
            else:
                self.trans[prev][state] += 1
            table = self.emit[state]
            table[ch] = table.get(ch, 0) + 1
            prev = state
        return prev


class _Statistics(object):
    """Counts gathered in one pass over the sentences."""

    def __init__(self):
        self.sentences = 0
        self.tokens = 0
        self.word_count = {}
        self.word_tags = {}  # word -> {upos: count}
        self.doc_freq = {}
        self.labels = _Labels()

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
        self.labels.add_words([word for word, _ in sentence])


def _tag(tags):
    if not tags:
        return UNTAGGED
    best = min(tags.items(), key=lambda item: (-item[1], item[0]))
    return best[0]


def _dictionary_word(word):
    return _RULE_TOKEN.fullmatch(word) is None


def list_words(listed: Iterable[str], stats: "_Statistics", lengths) -> list:
    """The words of `listed` that join the dictionary: those the corpora
    lack, of a length within `lengths`, holding no separator and not made by
    the ASCII rule; sorted, without duplicates."""
    low, high = lengths
    chosen = set()
    for word in listed:
        n = len(word)
        if n < low or (high is not None and n > high) or word in stats.word_count:
            continue
        if any(ch in _SEPARATORS for ch in word) or not _dictionary_word(word):
            continue
        chosen.add(word)
    return sorted(chosen)


def _hmm_text(stats, added, settings, sources):
    labels = stats.labels
    trans = [row[:] for row in labels.trans]
    emit = [dict(table) for table in labels.emit]
    runes_labelled = labels.runes
    if settings.hmm_words:
        extra = _Labels()
        for word in added:
            extra.add_words([word])
        runes_labelled += extra.runes
        for i in range(4):
            for j in range(4):
                trans[i][j] += extra.trans[i][j]
            for ch, c in extra.emit[i].items():
                emit[i][ch] = emit[i].get(ch, 0) + c
    vocabulary = set()
    for table in emit:
        vocabulary.update(table)
    if not vocabulary:
        raise ValueError(
            "the corpora hold no rune for the HMM (every word is ASCII or a separator)"
        )
    runes = sorted(vocabulary)
    v = len(runes)
    if settings.hmm_start == "uniform":
        start = [0, 0, 0, 0]
        start[B] = start[S] = 1
        start_how = "B and S equally likely (a start in E or M is impossible)"
    elif settings.hmm_start == "words":
        start = labels.word_start
        start_how = "relative frequencies of the first labels of all words"
    else:
        start = labels.run_start
        start_how = "relative frequencies of the first labels of runs"
    if settings.hmm_transitions == "uniform":
        trans = [[1 if j in _POSSIBLE[i] else 0 for j in range(4)] for i in range(4)]
        trans_how = "the two labels that may follow each label equally likely."
    else:
        trans_how = "relative frequencies of adjacent labels."
    lines = [
        "# HMM model for the dururovezo segmenter, made by: python -m dururovezo_tools build",
        "# Sources: %s" % ", ".join(sources),
        "# %d sentences, %d words; %d labelled runes, %d distinct."
        % (stats.sentences, stats.tokens, runes_labelled, v),
        "#",
        "# States: B begins a word of several runes, E ends it, M is inside it, S is a",
        "# word of one rune. Every value is a natural logarithm of a probability.",
        "# Labels come from the corpus words. ASCII runes and the separators (space,",
        "# tab, line feed, \uff0c, \u3002) never reach the decoder, so they are dropped: a",
        "# word is cut at them into pieces labelled as words of their own, and a",
        "# dropped rune ends the run of labels.",
    ]
    if settings.hmm_words:
        lines += [
            "# The %d words added from the word lists are labelled too, each once, as a"
            % len(added),
            "# word standing alone: their runes count in the emissions and their",
            "# adjacent labels in the transitions (not in the start).",
        ]
    lines += [
        "# Start: %s. Transition:" % start_how,
        "# %s A probability that is zero, as for the impossible" % trans_how,
        "# B->B, B->S, E->E, E->M or a start in E or M, is written as -3.14e+100,",
        "# the decoder's floor.",
        "# Emission: P(rune | state) = (count + a) / (state total + a * V), with",
        "# a = %s and V = %d, the number of distinct runes labelled;" % (_number(settings.smoothing), v),
        "# every such rune is listed in all four tables. Why: without it a rune seen",
        "# only in some states would get the floor in the others, so a rune seen",
        "# once as a one-rune word could never begin or end a new word; a small a",
        "# keeps the observed counts in charge and only lifts the zeros. Runes never",
        "# seen are not listed: the decoder gives them the floor in every state, and",
        "# such a rune comes out as a word of its own.",
        "#",
        "# start: B E M S",
    ]
    total_start = sum(start)
    lines.append(" ".join(_number(_log(c, total_start)) for c in start))
    lines.append("# transition rows from B, E, M, S; columns to B E M S")
    for row in trans:
        total = sum(row)
        lines.append(" ".join(_number(_log(c, total)) for c in row))
    for state in range(4):
        table = emit[state]
        total = sum(table.values())
        denominator = total + settings.smoothing * v
        lines.append("# emission %s: rune:log-probability" % STATES[state])
        items = []
        for ch in runes:
            numerator = table.get(ch, 0) + settings.smoothing
            items.append("%s:%s" % (ch, _number(_log(numerator, denominator))))
        lines.append(",".join(items))
    return "\n".join(lines) + "\n"


def model_texts(stats, added, settings, sources):
    """The five files' texts, in the order of FILE_NAMES, of a model over the
    corpus statistics `stats` and the list words `added` (from
    `list_words`)."""
    words = sorted(stats.word_count, key=lambda w: (-stats.word_count[w], w))
    corpus_words = [w for w in words if _dictionary_word(w)]
    if not corpus_words:
        raise ValueError("the corpora hold no word to build a dictionary from")
    tags = dict((w, _tag(stats.word_tags.get(w))) for w in corpus_words)
    entries = [(w, stats.word_count[w], tags[w].lower()) for w in corpus_words]
    if added:
        entries += [(w, settings.pseudo_count, UNTAGGED) for w in added]
        entries.sort(key=lambda e: (-e[1], e[0]))
    dict_text = "".join("%s %s %s\n" % (w, _count(c), t) for w, c, t in entries)
    n = stats.sentences
    idf_text = "".join(
        "%s %s\n" % (w, _number(math.log(float(n) / stats.doc_freq[w]))) for w in words
    )
    function_words = [w for w in corpus_words if tags[w] in FUNCTION_CLASSES]
    stop_text = "".join(w + "\n" for w in function_words[: settings.stop_words])
    hmm_text = _hmm_text(stats, added, settings, sources)
    return (dict_text, hmm_text, "", idf_text, stop_text)


def _write(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("utf-8"))


def write_model(output_dir: PathLike, texts: Sequence[str]) -> ModelPaths:
    """Writes the five texts (in the order of FILE_NAMES) as a model in
    `output_dir`: into a new directory beside it, which is then renamed to
    `output_dir`, or whose files are each renamed over those of an existing
    `output_dir`. On failure nothing is left behind but the old files."""
    output_dir = os.fspath(output_dir)
    parent, base = os.path.split(os.path.abspath(output_dir))
    if not os.path.isdir(parent):
        os.makedirs(parent)
    staging = os.path.join(parent, ".%s.%s.tmp" % (base, uuid.uuid4().hex[:12]))
    os.mkdir(staging)
    try:
        for name, text in zip(FILE_NAMES, texts):
            _write(os.path.join(staging, name), text)
        if os.path.isdir(output_dir):
            for name in FILE_NAMES:
                os.replace(os.path.join(staging, name), os.path.join(output_dir, name))
        else:
            os.rename(staging, output_dir)
    finally:
        if os.path.isdir(staging):
            shutil.rmtree(staging, ignore_errors=True)
    return model_paths(output_dir)


def read_word_lists(words, words_format="auto"):
    """All words of the word lists `words`, in order (duplicates kept)."""
    listed = []
    for path in words:
        listed.extend(_wordlist.read_words(path, words_format))
    return listed


def source_names(corpora, words, settings):
    """The sources as the HMM file's header names them."""
    names = [os.path.basename(c) for c in corpora]
    names += [
        "%s (words of length %s that the corpora lack, count %s, tag %s)"
        % (
            os.path.basename(w),
            format_word_lengths(settings.word_lengths),
            _count(settings.pseudo_count),
            UNTAGGED,
        )
        for w in words
    ]
    return names


def build(
    corpora: Union[PathLike, Iterable[PathLike]],
    output_dir: PathLike,
    fmt: str = "auto",
    stop_words: int = DEFAULT_STOP_WORDS,
    smoothing: float = DEFAULT_SMOOTHING,
    progress: bool = False,
    *,
    words: Union[PathLike, Iterable[PathLike]] = (),
    words_format: str = "auto",
    word_lengths: Union[int, Tuple[int, Optional[int]]] = DEFAULT_WORD_LENGTHS,
    pseudo_count: float = DEFAULT_PSEUDO_COUNT,
    hmm_words: bool = False,
    hmm_start: str = DEFAULT_HMM_START,
    hmm_transitions: str = DEFAULT_HMM_TRANSITIONS,
) -> ModelPaths:
    """Builds a model from segmented corpora (and word lists) and writes its
    five files into `output_dir` (created when missing; existing files are
    replaced, each whole).

    `corpora`: one path or a list of paths, read in order. `fmt`: "auto"
    (CoNLL-U for .conllu and .conll files, plain text otherwise), "conllu" or
    "text", for all corpora. `stop_words`: the length limit of the stop-word
    list. `smoothing`: the add-a constant of the emission probabilities.
    `progress`: draw a progress bar on standard error.

    `words`: word lists (one path or a list of paths): plain, one word per
    line, or CC-CEDICT (`words_format` "plain", "cedict" or "auto", which
    tells them apart by their first entry; .gz files are decompressed).
    Their words that the corpora lack and whose length in characters lies
    within `word_lengths` (shortest, longest; longest None for no bound; an
    int for one length) join the dictionary with the count `pseudo_count`
    and the tag "x". `hmm_words`: label the added words for the HMM too.
    `hmm_start`: the HMM's start probabilities from the first labels of the
    runs the decoder sees ("runs"), of all words ("words"), or B and S
    equally likely ("uniform"). `hmm_transitions`: counted in the corpora
    ("corpus") or equal for the two labels that may follow each label
    ("uniform").

    Returns the `ModelPaths` of the written files, ready for
    `dururovezo.Jieba(*paths)`. Raises ValueError, naming the file and line
    where there is one, when a corpus or word list cannot be read or holds
    nothing to build from, or an option is out of range; OSError when a
    file cannot be opened or written. Nothing is written unless all inputs
    were read.
    """
    corpora = as_path_list(corpora)
    if not corpora:
        raise ValueError("no corpus given")
    words = as_path_list(words)
    settings = make_settings(
        stop_words, smoothing, word_lengths, pseudo_count, hmm_words, hmm_start, hmm_transitions
    )

    stats = _Statistics()
    with Progress(_corpus.total_size(corpora), "reading", progress) as bar:
        for path in corpora:
            for sentence in _corpus.read_sentences(path, fmt, bar.update):
                stats.add_sentence(sentence)
    added = list_words(read_word_lists(words, words_format), stats, settings.word_lengths)
    texts = model_texts(stats, added, settings, source_names(corpora, words, settings))
    return write_model(output_dir, texts)
