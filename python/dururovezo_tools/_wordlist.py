"""Readers of word lists, which add words to a model's dictionary.

Two formats are read (UTF-8; a byte-order mark, carriage returns and a .gz
compression are handled as for corpora):

- Plain: one word per line. Spaces and tabs around the word are dropped;
  blank lines and lines starting with "#" are skipped. A line holding two
  words (a space or tab inside) is an error.
- CC-CEDICT: lines starting with "#" are comments; every other non-blank line
  is an entry "TRADITIONAL SIMPLIFIED [pin1 yin1] /gloss/.../", and the
  simplified headword (the second field) is taken. A line of another shape
  is an error.

"auto" takes CC-CEDICT when the first line that is neither blank nor a
comment has the shape of an entry, and plain otherwise.
"""

import os
import re
from typing import List

from . import _corpus
from ._paths import PathLike

WORD_LIST_FORMATS = ("auto", "plain", "cedict")

_CEDICT_ENTRY = re.compile(r"(\S+) (\S+) \[[^\]]*\] /.*/")
_SPACE = re.compile(r"[ \t]")


def _content(path):
    """Yields (line number, line) of the lines that are neither blank nor
    comments."""
    for number, line in _corpus.lines(path):
        text = line.strip(" \t")
        if text and not text.startswith("#"):
            yield number, text


def _sniff(path):
    for _, text in _content(path):
        return "cedict" if _CEDICT_ENTRY.fullmatch(text) else "plain"
    return "plain"


def read_words(path: PathLike, fmt: str = "auto") -> List[str]:
    """The words of the word list at `path`, in file order, duplicates kept.

    `fmt`: "auto", "plain" or "cedict" (see the module's description).
    Raises ValueError naming the file (and the line, where there is one)
    when the file is not UTF-8, a line has the wrong shape, or the list
    holds no word; OSError when it cannot be read.
    """
    path = os.fspath(path)
    if fmt not in WORD_LIST_FORMATS:
        raise ValueError(
            "unknown word-list format %r (expected one of %s)" % (fmt, ", ".join(WORD_LIST_FORMATS))
        )
    if fmt == "auto":
        fmt = _sniff(path)
    words = []
    for number, text in _content(path):
        if fmt == "cedict":
            entry = _CEDICT_ENTRY.fullmatch(text)
            if entry is None:
                raise ValueError(
                    "%s:%d: not a CC-CEDICT entry (expected "
                    "'TRADITIONAL SIMPLIFIED [pin1 yin1] /gloss/')" % (path, number)
                )
            words.append(entry.group(2))
        else:
            if _SPACE.search(text):
                raise ValueError(
                    "%s:%d: a word list holds one word per line, this line holds a space or tab"
                    % (path, number)
                )
            words.append(text)
    if not words:
        raise ValueError("%s: the word list holds no word" % path)
    return words
