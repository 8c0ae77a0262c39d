"""The command line: python -m dururovezo_tools {build,eval,split,merge} ..."""

import argparse
import os
import sys

from . import _corpus
from ._builder import DEFAULT_SMOOTHING, DEFAULT_STOP_WORDS, FUNCTION_CLASSES, build
from ._evaluator import evaluate, format_evaluation
from ._merge import add_command as _add_merge, run_command as _run_merge
from ._paths import FILE_NAMES, demo_model_paths, model_paths
from ._progress import default_enabled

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


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Build, evaluate and split data for the dururovezo word segmenter.",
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
    p.add_argument(
        "--smoothing",
        type=float,
        default=DEFAULT_SMOOTHING,
        metavar="A",
        help="add-A smoothing of the HMM's emission probabilities (default: %s)"
        % DEFAULT_SMOOTHING,
    )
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
            )
            for path in paths:
                sys.stdout.write("%s (%d bytes)\n" % (path, os.path.getsize(path)))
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
