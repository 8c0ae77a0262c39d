"""Combining BM25 model files trained on parts of one corpus.

The statistics of a model are sums and counts, so models trained on
disjoint parts of a corpus merge exactly:

    texts = [open(p, "rb").read() for p in ("part-0.json", "part-1.json")]
    whole = dururovezo_tools.merge(texts)      # bytes in, bytes out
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

The merged text is written exactly as `BM25.dump` writes it: `load`
followed by `dump` reproduces it byte for byte, and it equals the dump of
one model trained on all the parts' documents.
"""

import itertools
import json
import math
import operator
import os
import re
import tempfile
from fractions import Fraction

__all__ = ["merge", "merge_files"]

MAX_COUNT = 2147483647

# The seven bytes that the model file writes as two-character escapes;
# every other byte of a token, control bytes included, is written raw.
_ESCAPES = str.maketrans(
    {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}
)
_ESCAPE_ORDER = [("\\", "\\\\")] + [(chr(c), e) for c, e in _ESCAPES.items() if c != ord("\\")]
# What follows a backslash in a string that Python's json reads as the model
# loader does. The loader keeps \uXXXX undecoded and, for an escape of any
# other letter, keeps the backslash and drops the byte after it.
_PLAIN_ESCAPE = re.compile(r'\\[^"/bfnrt]')
_ANY_ESCAPE = re.compile(r"\\(.)", re.S)
_HEX4 = re.compile(r"[0-9a-fA-F]{4}")
_LEADING_SPACE = " \t\n\v\f\r"


class _Float(object):
    """A JSON number with a point or an exponent, as the model loader reads
    it: the mantissa converted exactly, then scaled by a power of ten."""

    __slots__ = ("text", "value")

    def __init__(self, text):
        self.text = text
        mantissa, e, exponent = text.lower().partition("e")
        if not e:
            self.value = float(text)
            return
        if exponent.startswith("+"):
            raise ValueError("an exponent with a plus sign: %s" % text)
        try:
            scale = math.pow(10.0, int(exponent))
        except OverflowError:
            scale = math.inf
        try:
            self.value = (float(mantissa) if "." in mantissa else float(int(mantissa))) * scale
        except OverflowError:
            raise ValueError("a number out of range: %s" % text)


def _reject_constant(name):
    raise ValueError("%s is not a number" % name)


_DECODER = json.JSONDecoder(parse_float=_Float, parse_constant=_reject_constant, strict=False)


def _loader_escapes(text):
    """`text` with its string escapes rewritten so that Python's json reads
    every string as the model loader does."""
    if "\\" not in text or not _PLAIN_ESCAPE.search(text.replace("\\\\", "")):
        return text

    def rewrite(match):
        letter = match.group(1)
        if letter in '"\\/bfnrt':
            return match.group(0)
        if letter == "u":
            if not _HEX4.match(text, match.end()):
                raise ValueError("a \\u escape without four hex digits")
            return "\\\\u"
        # The backslash stays; the first byte of the letter goes.
        rest = letter.encode("utf-8", "surrogateescape")[1:].decode("utf-8", "surrogateescape")
        return "\\\\" + rest

    return _ANY_ESCAPE.sub(rewrite, text)


class _Part(object):
    __slots__ = ("name", "b", "k1", "doc_count", "length", "tokens")


def _float_member(root, key, name):
    value = root.get(key)
    if not isinstance(value, _Float):
        raise ValueError("%s: %s is missing or not a number with a decimal point" % (name, key))
    if not math.isfinite(value.value):
        raise ValueError("%s: %s is not finite" % (name, key))
    return value


def _count(value):
    return type(value) is int and 0 <= value <= MAX_COUNT


def _parse(text, name):
    if not text:
        raise ValueError("%s: empty text" % name)
    try:
        root, _ = _DECODER.raw_decode(_loader_escapes(text.lstrip(_LEADING_SPACE)))
    except ValueError as e:
        raise ValueError("%s: not a model file: %s" % (name, e))
    if not isinstance(root, dict):
        raise ValueError("%s: not a model file: the text is not a JSON object" % name)

    part = _Part()
    part.name = name
    count = root.get("_doc_count")
    if not _count(count):
        raise ValueError("%s: _doc_count is missing or not a count from 0 to %d" % (name, MAX_COUNT))
    part.doc_count = count
    average = _float_member(root, "_doc_length_average", name)
    part.b = _float_member(root, "_b", name).value
    part.k1 = _float_member(root, "_k1", name).value

    tokens = root.get("_doc_token_frequency", {})
    if not isinstance(tokens, dict):
        raise ValueError("%s: _doc_token_frequency is not an object" % name)
    if tokens and not (
        set(map(type, tokens.values())) == {int} and 0 <= min(tokens.values()) and max(tokens.values()) <= MAX_COUNT
    ):
        token = next(t for t, value in tokens.items() if not _count(value))
        raise ValueError("%s: the count of %r is not a count from 0 to %d" % (name, token, MAX_COUNT))
    part.tokens = tokens

    part.length = _total_length(count, average, sum(tokens.values()))
    if part.length < 0:
        raise ValueError("%s: _doc_length_average is negative" % name)
    return part


def _total_length(count, average, token_total):
    """The total token count of a part's documents: the sum of its token
    counts when that agrees with its average (as after training alone),
    else the whole number nearest to count x average if that agrees with
    the average, else count x average itself."""
    if count == 0:
        return 0
    written = "%f" % average.value
    if "%f" % (float(token_total) / float(count)) == written:
        return token_total
    product = Fraction(average.text) * count
    nearest = int(round(product))
    if "%f" % (float(nearest) / float(count)) == written:
        return nearest
    return product


def _check_parameters(parts):
    first = parts[0]
    for other in parts[1:]:
        differ = [
            "%s (%r in %s, %r in %s)" % (key, getattr(first, attr), first.name, getattr(other, attr), other.name)
            for key, attr in (("_b", "b"), ("_k1", "k1"))
            if getattr(other, attr) != getattr(first, attr)
        ]
        if differ:
            raise ValueError("cannot merge models that differ in " + " and ".join(differ))


def _escaped(tokens):
    """The tokens as the model file writes their names."""
    joined = "\0".join(tokens)
    if joined.count("\0") != len(tokens) - 1:
        # A token holds a NUL byte: escape each on its own.
        return [token.translate(_ESCAPES) for token in tokens]
    # The backslash first, so that no backslash of an escape is escaped.
    for byte, escape in _ESCAPE_ORDER:
        if byte in joined:
            joined = joined.replace(byte, escape)
    return joined.split("\0")


def _byte_key(token):
    return token.encode("utf-8", "surrogateescape")


def merge(texts, names=None):
    """Merges the texts of several model files into one model file text.

    `texts`: model file texts (`str`, `bytes` or `bytearray`), e.g. read
    from files that `BM25.dump` wrote for models trained on disjoint parts
    of a corpus with the same b and k1. `names`: what errors call each text
    (file names, say); "model 1", "model 2", ... by default.

    Returns the merged text: a `str` when every text is a `str`, else
    `bytes` (token bytes that are not UTF-8 come through unchanged).

    Raises ValueError when there is no text, when a text is not a model file
    (the members are checked as `BM25.load` checks them; counts must lie
    from 0 to 2147483647, numbers must be finite), when b or k1 differ
    (the message names both values and both texts), or when a summed count,
    a token's or the document count, would pass 2147483647.
    """
    texts = list(texts)
    if not texts:
        raise ValueError("no model to merge")
    if names is None:
        names = ["model %d" % (i + 1) for i in range(len(texts))]
    else:
        names = [str(n) for n in names]
        if len(names) != len(texts):
            raise ValueError("%d names for %d models" % (len(names), len(texts)))

    as_bytes = False
    raw = False
    parts = []
    for text, name in zip(texts, names):
        if isinstance(text, (bytes, bytearray)):
            as_bytes = True
            try:
                text = bytes(text).decode("utf-8")
            except UnicodeDecodeError:
                raw = True
                text = bytes(text).decode("utf-8", "surrogateescape")
        elif not isinstance(text, str):
            raise TypeError("%s: a model file text is str or bytes, not %s" % (name, type(text).__name__))
        parts.append(_parse(text, name))
    _check_parameters(parts)

    doc_count = sum(p.doc_count for p in parts)
    if doc_count > MAX_COUNT:
        raise ValueError(
            "document count overflow: the models hold %d documents, more than %d" % (doc_count, MAX_COUNT)
        )
    length = sum(p.length for p in parts)

    # Start from the largest part's counts and add the others to them (a
    # loop in C: the new values are computed as the dict takes them).
    parts_by_size = sorted(parts, key=lambda p: len(p.tokens), reverse=True)
    counts = dict(parts_by_size[0].tokens)
    for part in parts_by_size[1:]:
        names = list(part.tokens)
        before = map(counts.get, names, itertools.repeat(0))
        counts.update(zip(names, map(operator.add, before, part.tokens.values())))
    if counts and max(counts.values()) > MAX_COUNT:
        token = max(counts, key=counts.get)
        raise ValueError(
            "token count overflow: the count of %r would be %d, more than %d" % (token, counts[token], MAX_COUNT)
        )

    # Correctly rounded, as the division of the two totals in double is
    # when the length is a whole number.
    average = float(Fraction(length) / doc_count) if doc_count else 0.0
    tokens = sorted(counts, key=_byte_key) if raw else sorted(counts)
    members = ",\n".join(map('    "%s" : %d'.__mod__, zip(_escaped(tokens), map(counts.__getitem__, tokens))))
    out = (
        '{\n  "_b" : %f,\n  "_doc_count" : %d,\n  "_doc_length_average" : %f,\n'
        '  "_doc_token_frequency" : {\n%s\n  },\n  "_k1" : %f\n}'
        % (parts[0].b, doc_count, average, members, parts[0].k1)
    )
    return out.encode("utf-8", "surrogateescape") if as_bytes else out


def merge_files(paths, output):
    """Merges the model files at `paths` into a model file at `output`,
    which is replaced whole (written beside it, then renamed over it).
    Returns the merged text as bytes."""
    texts = []
    for path in paths:
        with open(path, "rb") as f:
            texts.append(f.read())
    merged = merge(texts, names=[str(p) for p in paths])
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


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def add_command(commands):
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


def run_command(args):
    """Runs the `merge` command; returns the line that reports it."""
    merged = merge_files(args.models, args.output)
    return "%d models merged into %s (%d bytes)\n" % (len(args.models), args.output, len(merged))
