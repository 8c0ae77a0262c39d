"""Integer dimensions for string tokens, so that BM25 vectors can go into a
sparse-vector store.

Sparse-vector stores such as Milvus and Qdrant key vectors by unsigned 32-bit
dimensions, while `dururovezo.BM25` keys them by token. A `Vocabulary`
gives every token seen in training a dimension of its own, in the order of
first appearance (0, 1, 2, ...), and gives a token it has never seen a hashed
dimension in a range that no vocabulary id reaches:

    hashed_id(token) = 2**31 + crc32(token.encode("utf-8")) % (2**31 - 1)

(`crc32` as in zlib), so unseen tokens land in [2**31, 2**32 - 2]. The same
token always gets the same dimension, in every process and every version, so
vectors stored today match queries encoded later. Two different unseen tokens
share a hashed dimension with a chance of about 1 in 2.1 billion (their
weights are then added, and each matches the other); they never collide with
a vocabulary token.

Train the model and the vocabulary on the same documents, save both, and
convert each encoded vector with `to_sparse`:

    model, vocab = dururovezo.BM25(), Vocabulary()
    for tokens in documents:
        model.train(tokens)
        vocab.add(tokens)
    model.dump("model.json")
    vocab.dump(vocabulary_path("model.json"))      # model.vocab.json
    vector = vocab.to_sparse(model.encode_document(tokens))   # {int: float}

The BM25 model stays keyed by token (its file is the same as without a
vocabulary); the vocabulary only renames the keys of its output. Adding tokens
later never changes an existing id, but a token that was hashed before it was
added gets a new dimension: re-encode the stored vectors that contain it.
`to_sparse` leaves out weights that are not positive (see there).

Tokens that already are integer ids in [0, 2**32 - 2] need no vocabulary:
`BM25` trains and encodes them as they are, and its output {int: float} can
be stored directly.

Vocabulary file (UTF-8 JSON): one object with "format" set to
"dururovezo-vocabulary 1" and "tokens", the list of tokens by id (token i has
dimension i), one token per line:

    {"format": "dururovezo-vocabulary 1", "tokens": [
    "我",
    "来到"
    ]}
"""

import json
import os
import tempfile
from typing import Iterable, Mapping, Union

from . import _native

__all__ = ["HASHED_BASE", "HASHED_SPAN", "Vocabulary", "hashed_id", "vocabulary_path"]

FORMAT = "dururovezo-vocabulary 1"
#: The first hashed dimension, 2**31: vocabulary ids stay below it.
HASHED_BASE: int = _native.HASHED_BASE
#: The number of hashed dimensions, 2**31 - 1: HASHED_BASE .. HASHED_BASE + HASHED_SPAN - 1.
HASHED_SPAN: int = _native.HASHED_SPAN

PathLike = Union[str, "os.PathLike[str]"]


def hashed_id(token: str) -> int:
    """The dimension of a token that is not in a vocabulary."""
    if type(token) is not str:
        raise TypeError("vocabulary tokens are str, not %s" % type(token).__name__)
    return _native.hashed_id(token)


def vocabulary_path(model_path: PathLike) -> str:
    """Where the vocabulary of the model file `model_path` is kept:
    beside it, with the extension replaced by ".vocab.json"."""
    return os.path.splitext(os.fspath(model_path))[0] + ".vocab.json"


class Vocabulary:
    """A mapping from string tokens to integer dimensions (see the module's
    documentation). Safe to use from several threads at once: readers
    (`id`, `to_sparse`, encoders) and `add` exclude each other."""

    __slots__ = ("_native",)

    def __init__(self, tokens: Iterable[str] = ()) -> None:
        self._native = _native.Vocabulary()
        self.add(tokens)

    def add(self, tokens: Iterable[str]) -> None:
        """Give every token of `tokens` not yet known the next free id."""
        self._native.add(tokens)

    def __len__(self) -> int:
        return len(self._native)

    def __contains__(self, token: object) -> bool:
        return self._native.find(token) >= 0

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Vocabulary):
            return NotImplemented
        return len(self) == len(other) and self._native.tokens() == other._native.tokens()

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self):
        return (Vocabulary, (self._native.tokens(),))

    def __repr__(self) -> str:
        return "<Vocabulary of %d tokens>" % len(self)

    def id(self, token: str) -> int:
        """The token's dimension: its vocabulary id, or else `hashed_id(token)`."""
        found = self._native.find(token)
        return found if found >= 0 else hashed_id(token)

    def token(self, dimension: int) -> str:
        """The token whose vocabulary id is `dimension` (IndexError if none:
        hashed dimensions cannot be turned back into tokens)."""
        return self._native.token(dimension)

    def tokens(self) -> "list[str]":
        """The tokens by id."""
        return self._native.tokens()

    def to_sparse(self, weights: Mapping[str, float], positive_only: bool = True) -> "dict[int, float]":
        """Turn a `{token: weight}` dict from `BM25.encode_document` or
        `encode_query` into a `{dimension: weight}` dict for a store.

        Tokens that share a hashed dimension have their weights added.
        With `positive_only` (the default) weights that are not above zero
        are left out: stores such as Milvus take only positive weights, and a
        query token that occurs in training more often than there are
        documents has a negative weight (document weights are always
        positive). A weight that is not finite raises ValueError."""
        if not isinstance(weights, dict):
            weights = dict(weights)
        return self._native.to_sparse(weights, bool(positive_only))

    def dump(self, path: PathLike) -> None:
        """Write the vocabulary file. It is written beside `path` and renamed
        over it, so a failed dump leaves an earlier file whole."""
        _replace(self._write_beside(path), path)

    def _write_beside(self, path: PathLike) -> str:
        """Write the vocabulary file to a new temporary file beside `path`
        and return its name."""
        path = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(path))
        handle, temporary = tempfile.mkstemp(prefix=".vocab-", suffix=".tmp", dir=directory)
        try:
            with open(handle, "w", encoding="utf-8", newline="\n") as out:
                out.write('{"format": %s, "tokens": [' % json.dumps(FORMAT))
                out.write(",".join("\n" + json.dumps(token, ensure_ascii=False) for token in self._native.tokens()))
                out.write("\n]}\n")
        except BaseException:
            os.unlink(temporary)
            raise
        return temporary

    @classmethod
    def load(cls, path: PathLike) -> "Vocabulary":
        """Read a vocabulary file written by `dump`. A file that is not one
        raises ValueError naming the path."""
        path = os.fspath(path)
        with open(path, "rb") as f:
            text = f.read()
        try:
            data = json.loads(text.decode("utf-8"))
        except ValueError as error:
            raise ValueError("%s: not a vocabulary file: %s" % (path, error)) from None
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise ValueError('%s: not a vocabulary file (no "format": "%s")' % (path, FORMAT))
        tokens = data.get("tokens")
        if not isinstance(tokens, list) or not all(type(token) is str for token in tokens):
            raise ValueError('%s: "tokens" must be a list of strings' % path)
        vocabulary = cls(tokens)
        if len(vocabulary) != len(tokens):
            raise ValueError("%s: a token appears twice" % path)
        return vocabulary


def _replace(temporary: str, path: PathLike) -> None:
    """Rename `temporary` over `path`, or remove it if that fails."""
    try:
        os.replace(temporary, os.fspath(path))
    except BaseException:
        os.unlink(temporary)
        raise
