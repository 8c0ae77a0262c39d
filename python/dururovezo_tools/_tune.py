"""Chooses a model's build options by k-fold cross-validation.

The corpora's sentences are dealt into k folds (sentence i, counted from 0
over all corpora in order, goes to fold i mod k). For every setting of the
grid and every fold, a model is built from the other k - 1 folds plus the
word lists and scored on the held-out fold: precision, recall and F1 of
`cut`, and recall of `cut_for_search`. Counts are summed over the folds
before the ratios are taken, so each figure covers every sentence once,
scored by a model that never saw it. The best setting is the one with the
highest F1 of `cut` (the first in grid order on a tie).
"""

import collections
import itertools
import os
import tempfile
from typing import Dict, Iterable, List, Optional, Sequence, Union

from . import _builder, _corpus
from ._evaluator import combine, gold_words, score
from ._paths import PathLike, as_path_list
from ._progress import Progress

# The options a grid may vary, in the order of the table's columns.
GRID_OPTIONS = (
    "word_lengths",
    "pseudo_count",
    "smoothing",
    "hmm_start",
    "hmm_transitions",
    "hmm_words",
)

Trial = collections.namedtuple("Trial", ["settings", "cut", "search"])
Trial.__doc__ = """One setting's cross-validated scores: `settings` are the
`Settings` of the models, `cut` and `search` the combined `Evaluation`s of
`cut` and `cut_for_search` over all held-out folds."""

Tuning = collections.namedtuple("Tuning", ["folds", "sentences", "trials", "best"])
Tuning.__doc__ = """`trials` in grid order; `best` the trial with the
highest F1 of `cut`."""


def fold_of(index: int, folds: int) -> int:
    """The fold that sentence `index` (from 0) is held out in."""
    return index % folds


def _settings_grid(grid):
    grid = dict(grid or {})
    unknown = sorted(set(grid) - set(GRID_OPTIONS))
    if unknown:
        raise ValueError(
            "cannot vary %s (the grid takes %s)" % (", ".join(unknown), ", ".join(GRID_OPTIONS))
        )
    defaults = _builder.make_settings()._asdict()
    axes = []
    for name in GRID_OPTIONS:
        values = list(grid.get(name, [defaults[name]]))
        if not values:
            raise ValueError("no value given for %s" % name)
        axes.append(values)
    settings = []
    for values in itertools.product(*axes):
        options = dict(defaults)
        options.update(zip(GRID_OPTIONS, values))
        settings.append(_builder.make_settings(**options))
    return settings


def tune(
    corpora: Union[PathLike, Iterable[PathLike]],
    words: Union[PathLike, Iterable[PathLike]] = (),
    grid: Optional[Dict[str, Sequence]] = None,
    folds: int = 5,
    fmt: str = "auto",
    words_format: str = "auto",
    progress: bool = False,
) -> Tuning:
    """Scores build settings by `folds`-fold cross-validation over the
    sentences of `corpora`, each model built with the word lists `words`.

    `grid` maps option names of `build` (word_lengths, pseudo_count,
    smoothing, hmm_start, hmm_transitions, hmm_words) to the values to try;
    every combination is tried, options left out keep their defaults.
    Returns a `Tuning`. Raises ValueError for unreadable input, an unknown
    option or value, or fewer sentences than folds.
    """
    import dururovezo

    corpora = as_path_list(corpora)
    words = as_path_list(words)
    if int(folds) != folds or folds < 2:
        raise ValueError("folds must be a whole number >= 2, not %r" % (folds,))
    folds = int(folds)
    trials_settings = _settings_grid(grid)

    sentences = []
    for path in corpora:
        sentences.extend(_corpus.read_sentences(path, fmt))
    if len(sentences) < folds:
        raise ValueError("%d sentences cannot fill %d folds" % (len(sentences), folds))
    listed = _builder.read_word_lists(words, words_format)
    parts = []  # (training statistics, held-out gold sentences) per fold
    for f in range(folds):
        stats = _builder._Statistics()
        gold = []
        for i, sentence in enumerate(sentences):
            if fold_of(i, folds) == f:
                kept = gold_words(sentence)
                if kept:
                    gold.append(kept)
            else:
                stats.add_sentence(sentence)
        parts.append((stats, gold))

    trials = []
    added_cache = {}
    with tempfile.TemporaryDirectory() as scratch, Progress(
        len(trials_settings) * folds, "tuning", progress
    ) as bar:
        for settings in trials_settings:
            cuts, searches = [], []
            names = _builder.source_names(corpora, words, settings)
            for f, (stats, gold) in enumerate(parts):
                key = (f, settings.word_lengths)
                if key not in added_cache:
                    added_cache[key] = _builder.list_words(listed, stats, settings.word_lengths)
                added = added_cache[key]
                texts = _builder.model_texts(stats, added, settings, names)
                paths = _builder.write_model(os.path.join(scratch, "fold%d" % f), texts)
                segmenter = dururovezo.Jieba(*paths)
                cuts.append(score(gold, segmenter))
                searches.append(score(gold, segmenter, search=True))
                bar.update(1)
            trials.append(Trial(settings, combine(cuts), combine(searches)))
    best = max(trials, key=lambda t: t.cut.model.f1)  # max keeps the first on a tie
    return Tuning(folds, len(sentences), trials, best)


def _describe(settings: "_builder.Settings") -> List[str]:
    return [
        _builder.format_word_lengths(settings.word_lengths),
        _builder._count(settings.pseudo_count),
        _builder._number(settings.smoothing),
        settings.hmm_start,
        settings.hmm_transitions,
        "yes" if settings.hmm_words else "no",
    ]


def format_tuning(result: Tuning, words: bool = True) -> str:
    """The trials as a text table, best F1 first, the one-word-per-character
    floor below them and the best setting named."""
    header = ["lengths", "count", "smooth", "start", "trans", "hmm-words"]
    if not words:
        header[:2] = ["-", "-"]
    rows = sorted(result.trials, key=lambda t: -t.cut.model.f1)
    lines = [
        "%d-fold cross-validation over %d sentences (%d gold words)"
        % (result.folds, result.sentences, result.best.cut.model.gold),
        "%-8s %-6s %-7s %-8s %-8s %-9s %9s %9s %9s %9s"
        % tuple(header + ["precision", "recall", "F1", "search-R"]),
    ]
    for t in rows:
        cells = _describe(t.settings)
        if not words:
            cells[:2] = ["-", "-"]
        lines.append(
            "%-8s %-6s %-7s %-8s %-8s %-9s %9.4f %9.4f %9.4f %9.4f"
            % tuple(cells + [t.cut.model.precision, t.cut.model.recall, t.cut.model.f1, t.search.model.recall])
        )
    floor_cut, floor_search = result.best.cut.floor, result.best.search.floor
    lines.append(
        "%-51s %9.4f %9.4f %9.4f %9.4f"
        % ("one word per character", floor_cut.precision, floor_cut.recall, floor_cut.f1, floor_search.recall)
    )
    best = result.best.settings
    cells = _describe(best)
    options = []
    if words:
        options += ["--word-lengths " + cells[0], "--pseudo-count " + cells[1]]
    options += ["--smoothing " + cells[2], "--hmm-start " + cells[3], "--hmm-transitions " + cells[4]]
    if words and best.hmm_words:
        options.append("--hmm-words")
    option_text = " ".join(options)
    lines.append("best: %s (F1 %.4f)" % (option_text, result.best.cut.model.f1))
    return "\n".join(lines) + "\n"
