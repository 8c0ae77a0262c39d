"""Word-segmentation accuracy on held-out text: this package's accurate cut,
built by cross-validation from a segmented corpus (and a word list), against
segmenters that need no training, all scored on the same held-out folds.

    python bench/peers/accuracy.py CORPUS.conllu [--words CEDICT] [-k 10]
        [--smoothing A] [--hmm-transitions uniform] [--hmm-words]

The corpus's sentences are dealt into K folds as `python -m dururovezo_tools
tune` deals them (sentence i to fold i mod K). Our models are built from the
other K-1 folds with the build options given (the HMM options apply to the
build with the word list; the corpus-only build keeps the defaults) and
score the held-out fold; the peers score every fold as it is. Counts are
summed over the folds. Peers: ICU's word break iterator (PyICU, zh locale,
ICU's own dictionary) and Lindera with its embedded CC-CEDICT dictionary
(lindera-python-cc-cedict); a peer that is not installed is listed as such.
Run it in the venv that bench/peers/setup.sh makes.
"""
import argparse
import sys

import dururovezo_tools
from dururovezo_tools._evaluator import combine, load_sentences, score
from dururovezo_tools._tune import fold_of


class IcuWords(object):
    """ICU's word boundaries, in code points."""

    def __init__(self):
        import icu

        self.icu = icu
        self.breaker = icu.BreakIterator.createWordInstance(icu.Locale("zh"))

    def cut(self, text):
        # ICU counts UTF-16 code units: map them back to code points.
        units = []
        for i, ch in enumerate(text):
            units.extend([i] * (2 if ord(ch) > 0xFFFF else 1))
        units.append(len(text))
        self.breaker.setText(self.icu.UnicodeString(text))
        bounds = [0] + [units[b] for b in self.breaker]
        return [text[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]


class LinderaWords(object):
    def __init__(self):
        import lindera

        self.tokenizer = lindera.Tokenizer(lindera.load_dictionary("embedded://cc-cedict"), mode="normal")

    def cut(self, text):
        return [t.surface for t in self.tokenizer.tokenize(text)]


PEERS = [
    ("ICU word break (PyICU)", IcuWords),
    ("Lindera + CC-CEDICT", LinderaWords),
]


def row(name, s):
    return "%-34s %9.4f %9.4f %9.4f" % (name, s.precision, s.recall, s.f1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("--words", action="append", default=[], help="word list for our builds")
    parser.add_argument("-k", "--folds", type=int, default=10)
    parser.add_argument("--smoothing", type=float, default=0.5)
    parser.add_argument("--hmm-transitions", default="corpus")
    parser.add_argument("--hmm-words", action="store_true")
    args = parser.parse_args()

    sentences = load_sentences([args.corpus])
    folds = [[s for i, s in enumerate(sentences) if fold_of(i, args.folds) == f] for f in range(args.folds)]
    lines = [
        "%d-fold held-out scores over %d sentences of %s"
        % (args.folds, len(sentences), args.corpus.rsplit("/", 1)[-1]),
        "%-34s %9s %9s %9s" % ("", "precision", "recall", "F1"),
    ]
    ours = [("ours, corpus only", [], None)]
    if args.words:
        grid = {
            "smoothing": [args.smoothing],
            "hmm_transitions": [args.hmm_transitions],
            "hmm_words": [args.hmm_words],
        }
        ours.append(("ours, corpus + word list", args.words, grid))
    for name, words, grid in ours:
        result = dururovezo_tools.tune([args.corpus], words, grid, folds=args.folds)
        lines.append(row(name, result.best.cut.model))
    for name, make in PEERS:
        try:
            peer = make()
        except Exception as e:  # a peer that is missing is reported, not fatal
            lines.append("%-34s not available: %s" % (name, e))
            continue
        lines.append(row(name, combine(score(fold, peer) for fold in folds).model))
    lines.append(row("one word per character", result.best.cut.floor))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
