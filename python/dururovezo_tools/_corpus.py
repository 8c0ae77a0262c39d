"""Readers of segmented corpora.

Two formats are read:

- CoNLL-U: one word per line, ten tab-separated fields, sentences separated
  by blank lines. FORM (field 2) and UPOS (field 4) are taken; comment lines
  ("#"), multiword-token ranges ("1-2") and empty nodes ("1.1") are skipped.
  An UPOS of "_" counts as no tag.
- Plain text: one sentence per line, words separated by spaces or tabs
  (runs of them count as one separator); blank lines are skipped. Words
  carry no tag.

Files are UTF-8 (an initial byte-order mark is ignored); lines end at "\\n"
and a carriage return before it is dropped. A file whose name ends in .gz is
read through gzip (its format is then told by the name without .gz).
"""

import gzip
import os
import re
import zlib

FORMATS = ("auto", "conllu", "text")
CONLLU_EXTENSIONS = (".conllu", ".conll")

_TEXT_SEPARATORS = re.compile(r"[ \t]+")


def resolve_format(path, fmt):
    """The format of `path`: `fmt` itself unless it is "auto", in which case
    files ending in .conllu or .conll are CoNLL-U and all others plain text."""
    if fmt not in FORMATS:
        raise ValueError("unknown corpus format %r (expected one of %s)" % (fmt, ", ".join(FORMATS)))
    if fmt != "auto":
        return fmt
    name = os.fspath(path).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    return "conllu" if name.endswith(CONLLU_EXTENSIONS) else "text"


def _open(path):
    """The file at `path` for reading bytes, decompressed when its name ends
    in .gz."""
    path = os.fspath(path)
    if path.lower().endswith(".gz"):
        return gzip.open(path, "rb")
    return open(path, "rb")


def lines(path, on_bytes=None):
    """Yields (line number from 1, decoded line without its line end) of the
    file at `path`; raises ValueError naming the file and line for text that
    is not UTF-8 (and for a .gz file that is not gzip data)."""
    try:
        for item in _lines(path, on_bytes):
            yield item
    except (EOFError, gzip.BadGzipFile, zlib.error) as e:
        raise ValueError("%s: not readable as gzip data (%s)" % (path, e))


def _lines(path, on_bytes):
    with _open(path) as f:
        for number, raw in enumerate(f, 1):
            if on_bytes is not None:
                on_bytes(len(raw))
            if raw.endswith(b"\n"):
                raw = raw[:-1]
            if raw.endswith(b"\r"):
                raw = raw[:-1]
            if number == 1 and raw.startswith(b"\xef\xbb\xbf"):
                raw = raw[3:]
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError as e:
                raise ValueError("%s:%d: not valid UTF-8 (%s)" % (path, number, e.reason))
            yield number, line


def read_sentences(path, fmt="auto", on_bytes=None):
    """Yields each sentence of the corpus at `path` as a list of
    (word, upos) pairs, upos being None when the corpus gives no tag.

    `on_bytes(n)`, when given, is called with the size of every line read.
    Raises ValueError for undecodable text or a malformed CoNLL-U word line.
    """
    if resolve_format(path, fmt) == "conllu":
        return _read_conllu(path, on_bytes)
    return _read_text(path, on_bytes)


def _read_text(path, on_bytes):
    for _, line in lines(path, on_bytes):
        words = [w for w in _TEXT_SEPARATORS.split(line) if w]
        if words:
            yield [(w, None) for w in words]


def _read_conllu(path, on_bytes):
    sentence = []
    for number, line in lines(path, on_bytes):
        if _blank(line):
            if sentence:
                yield sentence
                sentence = []
            continue
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) < 4:
            raise ValueError(
                "%s:%d: a CoNLL-U word line needs ID, FORM, LEMMA and UPOS "
                "separated by tabs" % (path, number)
            )
        ident = fields[0]
        if "-" in ident or "." in ident:
            continue
        upos = fields[3]
        if " " in upos:
            raise ValueError("%s:%d: an UPOS cannot contain a space" % (path, number))
        sentence.append((fields[1], None if upos in ("", "_") else upos))
    if sentence:
        yield sentence


def sentence_blocks(path, fmt="auto"):
    """Yields each sentence of the corpus as the list of its raw lines
    (CoNLL-U: its comment and word lines; plain text: its one line), for
    splitting a corpus without changing what it says."""
    conllu = resolve_format(path, fmt) == "conllu"
    block = []
    for _, line in lines(path, None):
        if _blank(line):
            if _has_word_line(block):
                yield block
            block = []
        elif conllu:
            block.append(line)
        else:
            yield [line]
    if _has_word_line(block):
        yield block


def _blank(line):
    return not line.strip(" \t")


def _has_word_line(block):
    return any(not line.startswith("#") for line in block)


def total_size(paths):
    return sum(os.path.getsize(p) for p in paths)
