"""The command line: python -m dururovezo_tools {build,tune,eval,split,merge} ..."""

import argparse
import os
import sys

from . import _corpus
from ._builder import (
    DEFAULT_HMM_START,
    DEFAULT_HMM_TRANSITIONS,
    DEFAULT_PSEUDO_COUNT,
    DEFAULT_SMOOTHING,
    DEFAULT_STOP_WORDS,
    DEFAULT_WORD_LENGTHS,
    FUNCTION_CLASSES,
    HMM_STARTS,
    HMM_TRANSITIONS,
    build,
    format_word_lengths,
    parse_word_lengths,
)
from ._evaluator import evaluate, format_evaluation
from ._merge import add_command as _add_merge, run_command as _run_merge
from ._paths import FILE_NAMES, demo_model_paths, model_paths
from ._progress import default_enabled
from ._tune import GRID_OPTIONS, format_tuning, tune
from ._wordlist import WORD_LIST_FORMATS

PROG = "python -m dururovezo_tools"


def _add_format(parser):
    parser.add_argument(
        "--format",
        choices=_corpus.FORMATS,
        default="auto",
        help="corpus format: conllu (FORM and UPOS of each word line), text "
        "(one sentence per line, words separated by spaces) or auto, which "
        "takes CoNLL-U for .conllu/.conll files and text otherwise (default: auto)",
    )


def _add_progress(parser):
    parser.add_argument(
        "--no-progress",
        action="store_true",
        help="draw no progress bar (one is drawn on standard error when it is a terminal)",
    )


def _word_lengths(text):
    try:
        return parse_word_lengths(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _yes_no(text):
    if text not in ("yes", "no"):
        raise argparse.ArgumentTypeError("expected yes or no, not %r" % text)
    return text == "yes"


def _add_words(parser):
    parser.add_argument(
        "--words",
        action="append",
        default=[],
        metavar="LIST",
        help="a word list whose words the corpora lack join the dictionary with a "
        "pseudo-count and the tag x (repeatable; .gz files are decompressed)",
    )
    parser.add_argument(
        "--words-format",
        choices=WORD_LIST_FORMATS,
        default="auto",
        help="word-list format: plain (one word per line), cedict (CC-CEDICT entries, "
        "the simplified headword taken) or auto, which takes cedict when the first "
        "entry has that shape (default: auto)",
    )


def _add_model_options(parser, many):
    """The options of build that tune can vary: one value each for build,
    one or more for tune."""
    nargs = "+" if many else None

    def default(value):
        return [value] if many else value

    parser.add_argument(
        "--word-lengths",
        type=_word_lengths,
        nargs=nargs,
        default=default(DEFAULT_WORD_LENGTHS),
        metavar="N[-M]",
        help="lengths in characters of the list words to add: N, N-M, N- or all "
        "(default: %s)" % format_word_lengths(DEFAULT_WORD_LENGTHS),
    )
    parser.add_argument(
        "--pseudo-count",
        type=float,
        nargs=nargs,
        default=default(DEFAULT_PSEUDO_COUNT),
        metavar="C",
        help="dictionary count of the added list words (default: %g)" % DEFAULT_PSEUDO_COUNT,
    )
    parser.add_argument(
        "--smoothing",
        type=float,
        nargs=nargs,
        default=default(DEFAULT_SMOOTHING),
        metavar="A",
        help="add-A smoothing of the HMM's emission probabilities (default: %s)"
        % DEFAULT_SMOOTHING,
    )
    parser.add_argument(
        "--hmm-start",
        choices=HMM_STARTS,
        nargs=nargs,
        default=default(DEFAULT_HMM_START),
        help="the HMM's start probabilities: counted at the starts of the runs the "
        "decoder sees, at the starts of all words, or B and S alike (default: %s)"
        % DEFAULT_HMM_START,
    )
    parser.add_argument(
        "--hmm-transitions",
        choices=HMM_TRANSITIONS,
        nargs=nargs,
        default=default(DEFAULT_HMM_TRANSITIONS),
        help="the HMM's transition probabilities: counted in the corpora, or the two "
        "labels that may follow each label alike (default: %s)" % DEFAULT_HMM_TRANSITIONS,
    )
    if many:
        parser.add_argument(
            "--hmm-words",
            type=_yes_no,
            nargs="+",
            default=[False],
            metavar="{yes,no}",
            help="whether the added list words are labelled for the HMM too (default: no)",
        )
    else:
        parser.add_argument(
            "--hmm-words",
            action="store_true",
            help="label the added list words for the HMM too (their runes and lengths "
            "count in its emissions and transitions)",
        )


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Build, tune, evaluate and split data for the dururovezo word segmenter.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    p = commands.add_parser(
        "build",
        help="build the five data files of a model from segmented corpora",
        description="Build a main dictionary (%s), an HMM model (%s), an empty user "
        "dictionary (%s), an IDF table (%s) and a stop-word list (%s) in OUTPUT_DIR from "
        "one or more segmented corpora. The dictionary holds every word with its count and "
        "its most frequent UPOS, lower-cased; IDF is ln(sentences / sentences containing the "
        "word); the stop words are the most frequent words whose UPOS is one of %s. "
        "Word lists (--words) add the words the corpora lack. "
        "Load the result with dururovezo.Jieba(*dururovezo_tools.model_paths(OUTPUT_DIR))."
        % (FILE_NAMES + (", ".join(FUNCTION_CLASSES),)),
    )
    p.add_argument("corpora", nargs="+", metavar="CORPUS", help="segmented corpus file")
    p.add_argument("-o", "--output-dir", required=True, help="directory to write the files into")
    _add_format(p)
    p.add_argument(
        "--stop-words",
        type=int,
        default=DEFAULT_STOP_WORDS,
        metavar="N",
        help="at most N stop words (default: %d)" % DEFAULT_STOP_WORDS,
    )
    _add_words(p)
    _add_model_options(p, many=False)
    _add_progress(p)

    p = commands.add_parser(
        "tune",
        help="choose build options by k-fold cross-validation",
        description="Deal the sentences of the corpora into K folds (sentence i to fold "
        "i mod K); for every combination of the option values given, build a model from "
        "K-1 folds plus the word lists and score it on the held-out fold. Print "
        "precision, recall and F1 of cut and the recall of cut_for_search, summed over "
        "the folds, best F1 first, with the one-word-per-character floor, and name the "
        "best setting as build options.",
    )
    p.add_argument("corpora", nargs="+", metavar="CORPUS", help="segmented corpus file")
    p.add_argument(
        "-k", "--folds", type=int, default=5, metavar="K", help="number of folds (default: 5)"
    )
    _add_format(p)
    _add_words(p)
    _add_model_options(p, many=True)
    _add_progress(p)

    p = commands.add_parser(
        "eval",
        help="score a model's segmentation against gold data",
        description="Print word-segmentation precision, recall and F1 of Jieba.cut (or, with "
        "--search, the recall of Jieba.cut_for_search) against gold-segmented sentences, "
        "with the same figures for one word per character. Words are compared as spans of "
        "character offsets in the concatenation of each sentence's gold words.",
    )
    p.add_argument("gold", nargs="+", metavar="GOLD", help="gold-segmented corpus file")
    p.add_argument(
        "-m",
        "--model-dir",
        help="directory holding the five files written by build (default: the demo model)",
    )
    p.add_argument(
        "--search", action="store_true", help="score the recall of cut_for_search instead of cut"
    )
    _add_format(p)
    _add_progress(p)

    p = commands.add_parser(
        "split",
        help="split a corpus into a training and a held-out part",
        description="Write every N-th sentence of CORPUS (the N-th, the 2N-th, ...) to "
        "HELD_OUT and all other sentences to TRAIN, unchanged, in the corpus's own format.",
    )
    p.add_argument("corpus", metavar="CORPUS", help="segmented corpus file")
    p.add_argument("train", metavar="TRAIN", help="file for the training sentences")
    p.add_argument("held_out", metavar="HELD_OUT", help="file for the held-out sentences")
    p.add_argument(
        "--every", type=int, default=10, metavar="N", help="hold out every N-th sentence (default: 10)"
    )
    _add_format(p)
    _add_merge(commands)
    return parser


def _split(args):
    if args.every < 2:
        raise ValueError("--every must be at least 2")
    conllu = _corpus.resolve_format(args.corpus, args.format) == "conllu"
    counts = [0, 0]
    with open(args.train, "wb") as train, open(args.held_out, "wb") as held_out:
        for i, block in enumerate(_corpus.sentence_blocks(args.corpus, args.format), 1):
            part = 1 if i % args.every == 0 else 0
            text = "\n".join(block) + ("\n\n" if conllu else "\n")
            (held_out if part else train).write(text.encode("utf-8"))
            counts[part] += 1
    sys.stdout.write(
        "%d sentences to %s, %d to %s\n" % (counts[0], args.train, counts[1], args.held_out)
    )


def main(argv=None):
    args = _parser().parse_args(argv)
    progress = default_enabled() and not getattr(args, "no_progress", False)
    try:
        if args.command == "build":
            paths = build(
                args.corpora,
                args.output_dir,
                fmt=args.format,
                stop_words=args.stop_words,
                smoothing=args.smoothing,
                progress=progress,
                words=args.words,
                words_format=args.words_format,
                word_lengths=args.word_lengths,
                pseudo_count=args.pseudo_count,
                hmm_words=args.hmm_words,
                hmm_start=args.hmm_start,
                hmm_transitions=args.hmm_transitions,
            )
            for path in paths:
                sys.stdout.write("%s (%d bytes)\n" % (path, os.path.getsize(path)))
        elif args.command == "tune":
            result = tune(
                args.corpora,
                args.words,
                {name: getattr(args, name) for name in GRID_OPTIONS},
                folds=args.folds,
                fmt=args.format,
                words_format=args.words_format,
                progress=progress,
            )
            sys.stdout.write(format_tuning(result, words=bool(args.words)))
        elif args.command == "eval":
            import dururovezo

            paths = model_paths(args.model_dir) if args.model_dir else demo_model_paths()
            segmenter = dururovezo.Jieba(*paths)
            result = evaluate(
                args.gold, segmenter, fmt=args.format, search=args.search, progress=progress
            )
            sys.stdout.write(format_evaluation(result))
        elif args.command == "merge":
            sys.stdout.write(_run_merge(args))
        else:
            _split(args)
    except (ValueError, OSError, RuntimeError) as e:
        sys.stderr.write("%s %s: error: %s\n" % (PROG, args.command, e))
        return 1
    return 0
