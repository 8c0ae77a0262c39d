"""Texts in, sparse matrices out: batch cuts, a retrieval analyzer, a BM25
sparse encoder over texts, and top-k search over its rows.

    import dururovezo, dururovezo_tools as dt
    jieba = dururovezo.Jieba(*dt.demo_model_paths())
    encoder = dt.SparseEncoder(dt.Analyzer(jieba))
    documents = encoder.fit_transform(texts, workers=-1)   # scipy CSR, one row per text
    queries = encoder.encode_queries(["北京的天气"])
    best = dt.top_k(queries, documents, k=10)              # [[(row, score), ...]]
    encoder.save("model.json")                             # and model.vocab.json

The batch calls take any iterable of texts and work through it in batches:
each batch is copied into native memory, the interpreter lock is released
once for it, and `workers` native threads (1 by default, -1 for every core)
cut and count contiguous ranges of it, merged in order, so that no result
depends on `workers`. Training goes on with one batch on native threads
while the next one is read and copied. Memory is bounded by one batch (two
while training) and the result.

Every row equals what the per-call path gives for the analyzer's tokens,
bit for bit: `Vocabulary.to_sparse(BM25.encode_document(tokens))` (or
`encode_query`), where the per-call path trains `BM25` and `Vocabulary` on
each text's non-empty token list in order.
"""

import itertools
import os
import sys
import tempfile
from typing import Iterable, Iterator, List, Tuple

import numpy as np
import scipy.sparse

import dururovezo

from . import _native
from .vocabulary import HASHED_BASE, HASHED_SPAN, PathLike, Vocabulary, _replace, vocabulary_path

__all__ = ["Analyzer", "SparseEncoder", "cut_many", "top_k", "DIMENSIONS"]

#: Columns of every matrix: the dimensions 0 .. 2**32 - 2 that a vocabulary
#: gives (ids below 2**31, hashed dimensions above).
DIMENSIONS = HASHED_BASE + HASHED_SPAN

#: Texts per batch unless asked otherwise.
BATCH_SIZE = 4096
#: A batch also ends once its texts hold this many code points.
BATCH_CHARACTERS = 1 << 22

Texts = Iterable[str]


def _check_jieba(jieba: object) -> None:
    if not isinstance(jieba, dururovezo.Jieba):
        raise TypeError("expected a dururovezo.Jieba, got %s" % type(jieba).__name__)


def _check_workers(workers: int) -> int:
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int, not %s" % type(workers).__name__)
    if workers == 0 or workers < -1:
        raise ValueError("workers must be a positive number or -1 (every core), not %d" % workers)
    return workers


def _check_batch_size(batch_size: int) -> int:
    if isinstance(batch_size, bool) or not isinstance(batch_size, int):
        raise TypeError("batch_size must be an int, not %s" % type(batch_size).__name__)
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1, not %d" % batch_size)
    return batch_size


def _batches(texts: Texts, batch_size: int, progress: bool) -> Iterator[Tuple[int, List[str]]]:
    """(index of the first text, list of texts) per batch of `texts`,
    with a tqdm bar over the texts when `progress` and tqdm is installed."""
    if isinstance(texts, (str, bytes)):
        raise TypeError("texts must be an iterable of str, not a single %s" % type(texts).__name__)
    bar = None
    if progress:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            total = len(texts) if hasattr(texts, "__len__") else None  # type: ignore[arg-type]
            bar = tqdm(total=total, unit="text", file=sys.stderr)
    iterator = iter(texts)
    offset = 0
    try:
        while True:
            # A batch ends at batch_size texts or BATCH_CHARACTERS code
            # points, whichever comes first, so that long texts do not make
            # a large batch.
            batch, characters = [], 0
            for text in itertools.islice(iterator, batch_size):
                batch.append(text)
                characters += len(text) if isinstance(text, str) else 0
                if characters >= BATCH_CHARACTERS:
                    break
            if not batch:
                return
            yield offset, batch
            offset += len(batch)
            if bar is not None:
                bar.update(len(batch))
    finally:
        if bar is not None:
            bar.close()


def cut_many(jieba: "dururovezo.Jieba", texts: Texts, *, search: bool = False, workers: int = 1,
             batch_size: int = BATCH_SIZE) -> List[List[str]]:
    """The cuts of many texts: `[jieba.cut(t) for t in texts]`, or
    `cut_for_search` with `search`, computed on `workers` native threads
    (1 by default, -1 for every core) with the interpreter lock released
    once per batch of `batch_size` texts.

    A text that is not a str raises TypeError naming its index; a str that
    cannot be encoded to UTF-8 (a lone surrogate) raises TypeError as
    `Jieba.cut` does; `workers` 0 or below -1 raises ValueError."""
    _check_jieba(jieba)
    _check_workers(workers)
    _check_batch_size(batch_size)
    words: List[List[str]] = []
    for offset, batch in _batches(texts, batch_size, False):
        words.extend(_native.cut_batch(jieba, batch, bool(search), workers, offset))
    return words


class Analyzer:
    """The tokens to index of a text: `analyzer(text) -> list[str]`.

    The words of `jieba`'s cut (`mode` "search": `cut_for_search`, the
    default; "accurate": `cut`), less the words made only of white space,
    the segmenter's separators and punctuation (Unicode category P), unless
    `keep_punctuation`, and less the stop words of the `Jieba`'s stop-word
    file when `stop_words` is true. Any library that takes a tokenizer
    callable can take it as it is; it is safe to call from several threads.
    """

    __slots__ = ("_jieba", "_mode", "_stop_words", "_keep_punctuation", "_native")

    def __init__(self, jieba: "dururovezo.Jieba", *, mode: str = "search", stop_words: bool = False,
                 keep_punctuation: bool = False) -> None:
        _check_jieba(jieba)
        if mode not in ("search", "accurate"):
            raise ValueError('mode must be "search" or "accurate", not %r' % (mode,))
        self._jieba = jieba
        self._mode = mode
        self._stop_words = bool(stop_words)
        self._keep_punctuation = bool(keep_punctuation)
        self._native = _native.Analyzer(jieba, mode == "search", not self._keep_punctuation, self._stop_words)

    def __call__(self, text: str) -> List[str]:
        """The tokens of `text`, in the cut's order (TypeError if it is not
        a str, or holds a lone surrogate)."""
        return self._native(text)

    @property
    def jieba(self) -> "dururovezo.Jieba":
        return self._jieba

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def stop_words(self) -> bool:
        return self._stop_words

    @property
    def keep_punctuation(self) -> bool:
        return self._keep_punctuation

    def __repr__(self) -> str:
        return "Analyzer(<Jieba>, mode=%r, stop_words=%r, keep_punctuation=%r)" % (
            self._mode, self._stop_words, self._keep_punctuation)


class SparseEncoder:
    """BM25 sparse vectors of texts, as `scipy.sparse` CSR matrices with one
    row per text and `DIMENSIONS` columns (the dimensions of `vocabulary`).

    `fit` trains the BM25 statistics and the vocabulary on texts (and adds
    to what earlier `fit` calls trained); `encode_documents` and
    `encode_queries` turn texts into rows; `fit_transform` does both for
    one corpus, cutting each text once; `save` writes the model file and its
    vocabulary beside it, which `SparseEncoder.load` (and the per-call
    `BM25.load` and `Vocabulary.load`) read back.

    Every call takes `workers` (1 by default, -1 for every core), the
    `batch_size` of the batches the texts are taken in, and `progress` (a
    tqdm bar, when tqdm is installed). A text that is not a str raises
    TypeError naming its index; a failed `fit` trains nothing. Weights are
    float64, or float32 with `dtype=numpy.float32`; only positive weights
    are stored (see `Vocabulary.to_sparse`).
    """

    def __init__(self, analyzer: Analyzer, b: float = 0.75, k1: float = 1.2) -> None:
        if not isinstance(analyzer, Analyzer):
            raise TypeError("expected an Analyzer, got %s" % type(analyzer).__name__)
        self._analyzer = analyzer
        self._vocabulary = Vocabulary()
        self._native = _native.Encoder(analyzer._native, self._vocabulary._native, float(b), float(k1))

    @property
    def analyzer(self) -> Analyzer:
        return self._analyzer

    @property
    def vocabulary(self) -> Vocabulary:
        """The vocabulary that gives the rows their columns."""
        return self._vocabulary

    @property
    def b(self) -> float:
        return self._native.b

    @property
    def k1(self) -> float:
        return self._native.k1

    @property
    def doc_count(self) -> int:
        """The number of documents trained (texts with at least one token)."""
        return self._native.doc_count

    def __repr__(self) -> str:
        return "<SparseEncoder b=%r k1=%r: %d documents, %d tokens>" % (
            self.b, self.k1, self.doc_count, len(self._vocabulary))

    def _fit(self, texts: Texts, workers: int, batch_size: int, progress: bool,
             keep_counts: bool) -> "_native.Fit":
        _check_workers(workers)
        _check_batch_size(batch_size)
        fit = _native.Fit(self._native, keep_counts)
        for offset, batch in _batches(texts, batch_size, progress):
            fit.add_batch(batch, workers, offset)
        fit.commit()
        return fit

    def fit(self, texts: Texts, *, workers: int = 1, batch_size: int = BATCH_SIZE,
            progress: bool = False) -> "SparseEncoder":
        """Train on `texts`: each text's tokens, when there are any, are one
        document of the BM25 statistics and go into the vocabulary in order.
        All or nothing: on any error (or Ctrl-C) nothing is trained."""
        self._fit(texts, workers, batch_size, progress, False)
        return self

    def fit_transform(self, texts: Texts, *, workers: int = 1, batch_size: int = BATCH_SIZE,
                      progress: bool = False, dtype: "np.dtype | type" = np.float64) -> scipy.sparse.csr_matrix:
        """`fit(texts)` then `encode_documents(texts)`, cutting each text
        once: each document's token counts are kept (compactly) until the
        statistics are final."""
        float32 = _float32(dtype)
        fit = self._fit(texts, workers, batch_size, progress, True)
        rows = _native.Rows()
        fit.encode_kept(workers, rows)
        del fit
        return _matrix(rows, float32)

    def encode_documents(self, texts: Texts, *, workers: int = 1, batch_size: int = BATCH_SIZE,
                         progress: bool = False, dtype: "np.dtype | type" = np.float64) -> scipy.sparse.csr_matrix:
        """One row per text: its document weights (an empty text, or one
        without tokens, gives an empty row)."""
        return self._encode(texts, False, workers, batch_size, progress, dtype)

    def encode_queries(self, texts: Texts, *, workers: int = 1, batch_size: int = BATCH_SIZE,
                       progress: bool = False, dtype: "np.dtype | type" = np.float64) -> scipy.sparse.csr_matrix:
        """One row per text: its query weights."""
        return self._encode(texts, True, workers, batch_size, progress, dtype)

    def _encode(self, texts: Texts, queries: bool, workers: int, batch_size: int, progress: bool,
                dtype: "np.dtype | type") -> scipy.sparse.csr_matrix:
        float32 = _float32(dtype)
        _check_workers(workers)
        _check_batch_size(batch_size)
        rows = _native.Rows()
        for offset, batch in _batches(texts, batch_size, progress):
            self._native.encode_batch(batch, queries, workers, offset, rows)
        return _matrix(rows, float32)

    def save(self, path: PathLike) -> None:
        """Write the model file at `path` and the vocabulary beside it
        (`vocabulary_path(path)`). Both are written to temporary files
        first, so a failed save leaves the earlier files whole."""
        path = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(path))
        handle, model_temporary = tempfile.mkstemp(prefix=".model-", suffix=".tmp", dir=directory)
        os.close(handle)
        try:
            self._native.dump_model(model_temporary)
            vocabulary_temporary = self._vocabulary._write_beside(vocabulary_path(path))
        except BaseException:
            os.unlink(model_temporary)
            raise
        try:
            _replace(vocabulary_temporary, vocabulary_path(path))
        except BaseException:
            os.unlink(model_temporary)
            raise
        _replace(model_temporary, path)

    @classmethod
    def load(cls, path: PathLike, analyzer: Analyzer) -> "SparseEncoder":
        """The encoder saved at `path` (the model file and the vocabulary
        beside it), tokenizing with `analyzer`."""
        path = os.fspath(path)
        with open(path, "rb") as f:
            text = f.read()
        vocabulary = Vocabulary.load(vocabulary_path(path))
        encoder = cls(analyzer)
        encoder._native.load_model(text)
        encoder._vocabulary._native.add(vocabulary.tokens())
        return encoder


def _float32(dtype: "np.dtype | type") -> bool:
    kind = np.dtype(dtype)
    if kind not in (np.dtype(np.float64), np.dtype(np.float32)):
        raise ValueError("dtype must be float64 or float32, not %s" % kind)
    return kind == np.dtype(np.float32)


def _matrix(rows: "_native.Rows", float32: bool) -> scipy.sparse.csr_matrix:
    n = len(rows)
    indptr, indices, data = rows.finish(float32)
    matrix = scipy.sparse.csr_matrix((data, indices, indptr), shape=(n, DIMENSIONS), copy=False)
    matrix.has_sorted_indices = True
    return matrix


def top_k(queries: scipy.sparse.spmatrix, documents: scipy.sparse.spmatrix, k: int = 10,
          *, block: int = 256) -> List[List[Tuple[int, float]]]:
    """For each row of `queries`, the `k` rows of `documents` with the
    largest dot products, as `(row, score)` pairs by falling score, ties by
    row number. Rows that share no dimension with the query are left out,
    so a query may get fewer than `k`. The queries are scored `block` rows
    at a time."""
    if isinstance(k, bool) or not isinstance(k, int) or k < 1:
        raise ValueError("k must be a positive int, not %r" % (k,))
    queries = scipy.sparse.csr_matrix(queries)
    documents = scipy.sparse.csr_matrix(documents)
    if queries.shape[1] != documents.shape[1]:
        raise ValueError("queries have %d columns, documents %d" % (queries.shape[1], documents.shape[1]))
    # Only the columns the queries use can score: both matrices are
    # narrowed to them, so that no array spans all the columns.
    columns = np.unique(queries.indices)
    narrow_queries = _narrow(queries, columns)
    narrow_documents_t = _narrow(documents, columns).T.tocsr()
    results: List[List[Tuple[int, float]]] = []
    for start in range(0, queries.shape[0], block):
        scores = (narrow_queries[start:start + block] @ narrow_documents_t).tocsr()
        scores.sum_duplicates()
        for i in range(scores.shape[0]):
            lo, hi = scores.indptr[i], scores.indptr[i + 1]
            rows, values = scores.indices[lo:hi], scores.data[lo:hi]
            order = np.lexsort((rows, -values))[:k]
            results.append([(int(rows[j]), float(values[j])) for j in order])
    return results


def _narrow(matrix: scipy.sparse.csr_matrix, columns: np.ndarray) -> scipy.sparse.csr_matrix:
    """The entries of `matrix` in `columns` (sorted), column j renumbered to
    its place in `columns`."""
    place = np.searchsorted(columns, matrix.indices)
    if len(columns):
        keep = columns[np.minimum(place, len(columns) - 1)] == matrix.indices
    else:
        keep = np.zeros(len(matrix.indices), dtype=bool)
    row_of_entry = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
    return scipy.sparse.csr_matrix(
        (matrix.data[keep], (row_of_entry[keep], place[keep])), shape=(matrix.shape[0], max(len(columns), 1)))
