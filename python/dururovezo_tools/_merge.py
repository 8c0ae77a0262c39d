"""Combining BM25 model files trained on parts of one corpus.

The statistics of a model are sums and counts, so models trained on
disjoint parts of a corpus merge exactly:

    whole = dururovezo_tools.merge([Path("part-0.json"), Path("part-1.json")])
    model = dururovezo.BM25()
    model.load(whole)

Command line: python -m dururovezo_tools merge A.json B.json -o out.json

Token counts and document counts are summed and the average document length
is recomputed as the document-weighted mean. The model file does not hold a
model's total token count (the sum of its document lengths), only the
average rounded to six decimals; but after training alone that total equals
the sum of the model's token counts, so each part's total is taken from its
counts, which is exact. A part whose counts do not agree with its average
(a model whose rare tokens were pruned, say) contributes its document count
times its average, rounded to a whole number of tokens when that whole
number gives the same average to six decimals: exact below a million
documents in that part, the best estimate above.

Each part is read by `BM25.load` (so a text that it refuses is refused here
too) and written back by `BM25.dump`, whose text is standard JSON; the
merged statistics go to `BM25.load` as standard JSON and come out of
`BM25.dump`. So the merged text is exactly the file that one model trained
on all the parts' documents writes.
"""

import argparse
import itertools
import json
import operator
import os
import tempfile
from fractions import Fraction
from typing import Dict, Iterable, List, Optional, Sequence, Union

import dururovezo

__all__ = ["merge", "merge_files"]

MAX_COUNT = 2147483647

#: What `merge` takes for one model: the text of a model file (`str`,
#: `bytes` or `bytearray`) or the path of one (`os.PathLike`).
ModelSource = Union[str, bytes, bytearray, "os.PathLike[str]"]


class _Part(object):
    __slots__ = ("name", "b", "k1", "doc_count", "length", "tokens")
    name: str
    b: float
    k1: float
    doc_count: int
    length: Union[int, Fraction]
    tokens: Dict[str, int]


def _dumped(model: dururovezo.BM25, folder: str) -> bytes:
    path = os.path.join(folder, "model.json")
    model.dump(path)
    with open(path, "rb") as f:
        return f.read()


def _read(text: Union[str, bytes], name: str, folder: str) -> _Part:
    """The statistics of one model file, as `BM25.load` reads them."""
    model = dururovezo.BM25()
    try:
        model.load(text)
    except RuntimeError as e:
        raise ValueError("%s: not a model file: %s" % (name, e)) from None
    # Floats as their six-decimal text; tokens that are not UTF-8 as
    # surrogate escapes, which json leaves as they are.
    root = json.loads(_dumped(model, folder).decode("utf-8", "surrogateescape"), parse_float=str)
    part = _Part()
    part.name = name
    part.b = float(root["_b"])
    part.k1 = float(root["_k1"])
    part.doc_count = root["_doc_count"]
    part.tokens = root["_doc_token_frequency"]
    part.length = _total_length(part.doc_count, root["_doc_length_average"], sum(part.tokens.values()))
    return part


def _total_length(count: int, average: str, token_total: int) -> Union[int, Fraction]:
    """The total token count of a part's documents: the sum of its token
    counts when that agrees with its average (as after training alone),
    else the whole number nearest to count x average if that agrees with
    the average, else count x average itself."""
    if count == 0:
        return 0
    if "%f" % (float(token_total) / float(count)) == average:
        return token_total
    product = Fraction(average) * count
    nearest = int(round(product))
    if "%f" % (float(nearest) / float(count)) == average:
        return nearest
    return product


def _check_parameters(parts: Sequence[_Part]) -> None:
    first = parts[0]
    for other in parts[1:]:
        differ = [
            "%s (%r in %s, %r in %s)" % (key, getattr(first, attr), first.name, getattr(other, attr), other.name)
            for key, attr in (("_b", "b"), ("_k1", "k1"))
            if getattr(other, attr) != getattr(first, attr)
        ]
        if differ:
            raise ValueError("cannot merge models that differ in " + " and ".join(differ))


def merge(texts: Iterable[ModelSource], names: Optional[Iterable[object]] = None) -> Union[str, bytes]:
    """Merges several model files into one model file text.

    `texts`: model files, each given as its text (`str`, `bytes` or
    `bytearray`) or as the path of the file (`os.PathLike`, e.g.
    `pathlib.Path`; a `str` is always a text), e.g. files that `BM25.dump`
    wrote for models trained on disjoint parts of a corpus with the same b
    and k1. `names`: what errors call each model (file names, say); the
    path of a file given by path, "model 1", "model 2", ... by default.

    Returns the merged text: a `str` when every model was given as a
    `str`, else `bytes` (token bytes that are not UTF-8 come through
    unchanged).

    Raises ValueError when there is no model, when a text is not a model
    file that `BM25.load` reads (the message ends with its error, e.g.
    "load doc_count failed"), when b or k1 differ (the message names both
    values and both models), or when a summed count, a token's or the
    document count, would pass 2147483647. Raises OSError when a file
    cannot be read.
    """
    sources = list(texts)
    if not sources:
        raise ValueError("no model to merge")
    if names is None:
        labels = [
            os.fspath(source) if isinstance(source, os.PathLike) else "model %d" % (i + 1)
            for i, source in enumerate(sources)
        ]
    else:
        labels = [str(n) for n in names]
        if len(labels) != len(sources):
            raise ValueError("%d names for %d models" % (len(labels), len(sources)))

    as_bytes = False
    parts = []
    with tempfile.TemporaryDirectory(prefix="dururovezo-merge-") as folder:
        for source, name in zip(sources, labels):
            text: Union[str, bytes]
            if isinstance(source, os.PathLike):
                with open(source, "rb") as f:
                    text = f.read()
            elif isinstance(source, (bytes, bytearray)):
                text = bytes(source)
            elif isinstance(source, str):
                text = source
            else:
                raise TypeError(
                    "%s: a model is a file's text (str, bytes) or its path (os.PathLike), not %s"
                    % (name, type(source).__name__)
                )
            as_bytes = as_bytes or not isinstance(text, str)
            parts.append(_read(text, name, folder))
        _check_parameters(parts)
        merged = _dumped(_merged_model(parts), folder)
    return merged if as_bytes else merged.decode("utf-8", "surrogateescape")


def _merged_model(parts: List[_Part]) -> dururovezo.BM25:
    doc_count = sum(p.doc_count for p in parts)
    if doc_count > MAX_COUNT:
        raise ValueError(
            "document count overflow: the models hold %d documents, more than %d" % (doc_count, MAX_COUNT)
        )
    length = sum(p.length for p in parts)

    # Start from the largest part's counts and add the others to them (a
    # loop in C: the new values are computed as the dict takes them).
    parts_by_size = sorted(parts, key=lambda p: len(p.tokens), reverse=True)
    counts: Dict[str, int] = dict(parts_by_size[0].tokens)
    for part in parts_by_size[1:]:
        tokens = list(part.tokens)
        before = map(counts.get, tokens, itertools.repeat(0))
        counts.update(zip(tokens, map(operator.add, before, part.tokens.values())))
    if counts and max(counts.values()) > MAX_COUNT:
        token = max(counts, key=lambda t: counts[t])
        raise ValueError(
            "token count overflow: the count of %r would be %d, more than %d" % (token, counts[token], MAX_COUNT)
        )

    # Correctly rounded, as the division of the two totals in double is
    # when the length is a whole number; repr, which json writes, keeps
    # every bit.
    average = float(Fraction(length) / doc_count) if doc_count else 0.0
    statistics = {
        "_b": parts[0].b,
        "_doc_count": doc_count,
        "_doc_length_average": average,
        "_doc_token_frequency": counts,
        "_k1": parts[0].k1,
    }
    model = dururovezo.BM25()
    model.load(json.dumps(statistics, ensure_ascii=False).encode("utf-8", "surrogateescape"))
    return model


def merge_files(paths: Iterable["Union[str, os.PathLike[str]]"], output: "Union[str, os.PathLike[str]]") -> bytes:
    """Merges the model files at `paths` into a model file at `output`,
    which is replaced whole (written beside it, then renamed over it).
    Returns the merged text as bytes."""
    texts = []
    names = []
    for path in paths:
        with open(path, "rb") as f:
            texts.append(f.read())
        names.append(os.fspath(path))
    merged = merge(texts, names=names)
    assert isinstance(merged, bytes)
    output = os.fspath(output)
    directory = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(prefix=".merge-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(merged)
        if os.path.exists(output):
            os.chmod(temporary, os.stat(output).st_mode & 0o7777)
        else:
            os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, output)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    return merged


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    """Adds the `merge` command to an argparse sub-command set."""
    p = commands.add_parser(
        "merge",
        help="merge BM25 model files trained on parts of one corpus",
        description="Merge the BM25 model files MODEL... (written by BM25.dump for models trained "
        "on disjoint parts of a corpus, with the same b and k1) into OUTPUT: token counts and "
        "document counts are summed and the average document length is the document-weighted "
        "mean, so OUTPUT holds the statistics of one model trained on every part.",
    )
    p.add_argument("models", nargs="+", metavar="MODEL", help="model file written by BM25.dump")
    p.add_argument("-o", "--output", required=True, help="the merged model file")
    return p


def run_command(args: argparse.Namespace) -> str:
    """Runs the `merge` command; returns the line that reports it."""
    merged = merge_files(args.models, args.output)
    return "%d models merged into %s (%d bytes)\n" % (len(args.models), args.output, len(merged))
