"""Word-segmentation scores against gold-segmented sentences.

For each gold sentence, the text given to the segmenter is the concatenation
of its gold words, and words are compared as spans of character offsets in
that text: a predicted word is correct when a gold word has exactly its
start and end. Counts are summed over all sentences before the ratios are
taken (micro average).

The accurate mode (`cut`) is scored by precision, recall and F1. The search
mode (`cut_for_search`) emits overlapping words, so it is scored by recall
only: a gold word counts as found when any word of the search-mode output
has its span, wherever that word stands in the output.

Every score comes with the floor of one word per character, the result of a
segmenter that knows nothing.
"""

from typing import Iterable, List, NamedTuple, Optional, Protocol, Union

from . import _corpus
from ._paths import PathLike, as_path_list
from ._progress import Progress


class Segmenter(Protocol):
    """What `evaluate` needs of a segmenter, e.g. a `dururovezo.Jieba`; to
    score the search mode it needs `cut_for_search` as well."""

    def cut(self, sentence: str) -> List[str]: ...


class Scores(NamedTuple):
    """Counts and ratios of one segmentation against the gold words.
    `predicted` counts distinct spans; `precision` and `f1` are None for the
    search mode, whose output overlaps by design."""

    gold: int
    predicted: int
    correct: int
    precision: Optional[float]
    recall: float
    f1: Optional[float]


class Evaluation(NamedTuple):
    """`mode` is "cut" or "cut_for_search"; `model` and `floor` are the
    `Scores` of the segmenter and of one word per character."""

    mode: str
    sentences: int
    model: Scores
    floor: Scores


def _ratio(a, b):
    return float(a) / b if b else 0.0


def _scores(gold, predicted, correct, with_precision):
    recall = _ratio(correct, gold)
    if not with_precision:
        return Scores(gold, predicted, correct, None, recall, None)
    precision = _ratio(correct, predicted)
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return Scores(gold, predicted, correct, precision, recall, f1)


def _spans(words):
    spans = []
    start = 0
    for w in words:
        end = start + len(w)
        spans.append((start, end))
        start = end
    return spans


def _check_cover(words, text, mode):
    if "".join(words) != text:
        raise ValueError(
            "%s does not give back the sentence it was given: %r became %r"
            % (mode, text, list(words))
        )


def _search_spans(segmenter, text):
    """The distinct spans of `cut_for_search(text)`. The search mode emits,
    for each word of the accurate cut, its dictionary sub-words of two and of
    three characters and then the word itself; every sub-word is placed at
    each of its occurrences inside the word that it precedes."""
    words = segmenter.cut(text)
    _check_cover(words, text, "cut")
    emitted = segmenter.cut_for_search(text)
    spans = set()
    i = 0
    for word, (start, end) in zip(words, _spans(words)):
        pending = []
        while i < len(emitted) and emitted[i] != word:
            pending.append(emitted[i])
            i += 1
        if i == len(emitted):
            raise ValueError(
                "cut_for_search(%r) does not emit the word %r of cut" % (text, word)
            )
        i += 1
        spans.add((start, end))
        for sub in pending:
            at = word.find(sub)
            if not sub or at < 0:
                raise ValueError(
                    "cut_for_search(%r) emits %r, which is not inside the next word %r of cut"
                    % (text, sub, word)
                )
            while at >= 0:
                spans.add((start + at, start + at + len(sub)))
                at = word.find(sub, at + 1)
    if i != len(emitted):
        raise ValueError(
            "cut_for_search(%r) emits words after the last word of cut: %r" % (text, emitted[i:])
        )
    return spans


def gold_words(sentence):
    """The words of a sentence read by `_corpus.read_sentences`, empty words
    left out."""
    return [w for w, _ in sentence if w]


def load_sentences(gold, fmt="auto"):
    """The sentences of the corpus files `gold`, each as the list of its
    words (empty words left out), sentences without a word skipped."""
    sentences = []
    for path in gold:
        for sentence in _corpus.read_sentences(path, fmt):
            words = gold_words(sentence)
            if words:
                sentences.append(words)
    return sentences


def evaluate(
    gold: Union[PathLike, Iterable[PathLike]],
    segmenter: Optional[Segmenter] = None,
    fmt: str = "auto",
    search: bool = False,
    progress: bool = False,
) -> Evaluation:
    """Scores `segmenter` against the gold segmentation in the corpus file(s)
    `gold` (one path or a list of paths, `str` or `os.PathLike`; formats as
    for `build`).

    `segmenter`: an object with `cut` (and, for `search`, `cut_for_search`)
    methods, such as a `dururovezo.Jieba`; by default a `Jieba` over the demo
    model. `search`: score the recall of `cut_for_search` instead of `cut`.
    `progress`: draw a progress bar on standard error.

    Returns an `Evaluation`. Raises ValueError when the gold data cannot be
    read or holds no word, or when the segmenter's output does not match the
    text it was given.
    """
    sentences = load_sentences(as_path_list(gold), fmt)
    if not sentences:
        raise ValueError("the gold data hold no word")
    if segmenter is None:
        import dururovezo

        from ._paths import demo_model_paths

        segmenter = dururovezo.Jieba(*demo_model_paths())
    return score(sentences, segmenter, search, progress)


def score(sentences, segmenter, search=False, progress=False):
    """Scores `segmenter` against `sentences`, each a list of its gold
    words (as `evaluate` does for the sentences of a file)."""
    gold_total = predicted_total = correct_total = 0
    floor_predicted = floor_correct = 0
    with Progress(len(sentences), "evaluating", progress) as bar:
        for words in sentences:
            text = "".join(words)
            gold_spans = set(_spans(words))
            if search:
                predicted = _search_spans(segmenter, text)
            else:
                cut = segmenter.cut(text)
                _check_cover(cut, text, "cut")
                predicted = set(_spans(cut))
            gold_total += len(gold_spans)
            predicted_total += len(predicted)
            correct_total += len(gold_spans & predicted)
            floor_predicted += len(text)
            floor_correct += sum(1 for s, e in gold_spans if e - s == 1)
            bar.update(1)

    with_precision = not search
    return Evaluation(
        "cut_for_search" if search else "cut",
        len(sentences),
        _scores(gold_total, predicted_total, correct_total, with_precision),
        _scores(gold_total, floor_predicted, floor_correct, with_precision),
    )


def combine(evaluations):
    """One `Evaluation` of the same mode from several over disjoint sets of
    sentences: counts summed, ratios taken over the sums."""
    evaluations = list(evaluations)
    with_precision = evaluations[0].model.precision is not None

    def total(field):
        return _scores(
            sum(getattr(e, field).gold for e in evaluations),
            sum(getattr(e, field).predicted for e in evaluations),
            sum(getattr(e, field).correct for e in evaluations),
            with_precision,
        )

    return Evaluation(
        evaluations[0].mode, sum(e.sentences for e in evaluations), total("model"), total("floor")
    )


def format_evaluation(result: Evaluation) -> str:
    """The evaluation as a small text table."""
    lines = [
        "mode: %s; %d sentences, %d gold words"
        % (result.mode, result.sentences, result.model.gold)
    ]
    if result.model.precision is None:
        lines.append("%-22s %9s %9s" % ("", "recall", "spans"))
        rows = [("model", result.model), ("one word per char", result.floor)]
        for name, s in rows:
            lines.append("%-22s %9.4f %9d" % (name, s.recall, s.predicted))
    else:
        lines.append("%-22s %9s %9s %9s" % ("", "precision", "recall", "F1"))
        rows = [("model", result.model), ("one word per char", result.floor)]
        for name, s in rows:
            lines.append("%-22s %9.4f %9.4f %9.4f" % (name, s.precision or 0.0, s.recall, s.f1 or 0.0))
    return "\n".join(lines) + "\n"
