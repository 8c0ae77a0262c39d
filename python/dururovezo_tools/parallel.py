"""Segmenting and training in parallel: threads over one segmenter inside a
process, and plain functions that an engine runs once per partition of a
corpus in as many processes or machines as it has.

A `Jieba` cannot be pickled, so a task never carries one: it carries the
five data file paths (or None for the demo model, found where each process
has this package installed), and `segmenter` builds the object once per
process and hands the same one to every later task there.

    # one process, several native threads (the batch path: cut_many, SparseEncoder)
    words = tokenize(texts, segmenter(), threads=4)

    # on an engine: train per partition, merge, encode per partition
    parts = [train_texts(partition) for partition in partitions]   # anywhere
    model = merge(parts)
    vectors = [encode_texts(partition, model) for partition in partitions]

On Dask, with a `dask.bag.Bag` of texts (one document each) and a
`dask.distributed.Client` (or any other scheduler):

    model = train_bag(texts)               # the merged model file text
    vectors = encode_bag(texts, model)     # a lazy bag of sparse vectors

examples/dask_corpus.py runs a whole corpus this way.
"""

import os
import threading

from . import _native
from ._merge import merge
from ._paths import demo_model_paths
from .pipeline import BATCH_SIZE, Analyzer, SparseEncoder, _batches, cut_many

__all__ = ["segmenter", "tokenize", "train_texts", "encode_texts", "train_bag", "encode_bag"]

_lock = threading.Lock()
_segmenters = {}
_model_cache = [None, None]  # the model text last loaded in this process, and its BM25


def _default_threads():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def segmenter(paths=None):
    """This process's `dururovezo.Jieba` for the five data files `paths`
    (in the constructor's order), built on the first call with these paths
    and shared by every later one; `paths` None means the demo model."""
    import dururovezo

    key = tuple(map(os.fspath, demo_model_paths() if paths is None else paths))
    if len(key) != 5:
        raise ValueError("a segmenter needs five data files, got %d paths" % len(key))
    jieba = _segmenters.get(key)
    if jieba is None:
        with _lock:
            jieba = _segmenters.get(key)
            if jieba is None:
                jieba = dururovezo.Jieba(*key)
                _segmenters[key] = jieba
    return jieba


def tokenize(texts, jieba, threads=None, search=False):
    """The words of each text, in order: `jieba.cut` (or, with `search`,
    `jieba.cut_for_search`) of every text, on `threads` native threads
    (default: the CPUs this process may run on), by `cut_many`."""
    threads = _threads(threads)
    return cut_many(jieba, texts, search=search, workers=threads)


def _threads(threads):
    threads = _default_threads() if threads is None else int(threads)
    if threads < 1:
        raise ValueError("threads must be at least 1")
    return threads


def _words(texts, jieba, threads, search):
    """The words of each text, in order, as `tokenize` gives them, but
    yielded one text after another, cut a batch at a time: the word lists
    of a whole partition never sit in memory together."""
    threads = _threads(threads)
    for offset, batch in _batches(texts, BATCH_SIZE, False):
        yield from _native.cut_batch(jieba, batch, bool(search), threads, offset)


def train_texts(texts, paths=None, b=0.75, k1=1.2, threads=1, search=False):
    """Segments `texts` with this process's segmenter for `paths` and trains
    a new `BM25(b, k1)` on them, one document per text; a text with no words
    (an empty one) is skipped. Returns the model file text (what `dump`
    writes), ready for `merge`. Runs the batch path (`SparseEncoder.fit`
    over the cut's words) on `threads` native threads."""
    analyzer = Analyzer(segmenter(paths), mode="search" if search else "accurate", keep_punctuation=True)
    encoder = SparseEncoder(analyzer, b=b, k1=k1).fit(texts, workers=_threads(threads))
    return encoder._native.model_text()


def _loaded(text):
    """A `BM25` loaded from `text`, kept for the next call with the same text."""
    import dururovezo

    with _lock:
        cached_text, model = _model_cache
        if cached_text is text or cached_text == text:
            return model
    model = dururovezo.BM25()
    model.load(text)
    with _lock:
        _model_cache[:] = [text, model]
    return model


def encode_texts(texts, model, paths=None, threads=1, query=False, search=False):
    """Segments `texts` like `train_texts` and encodes each with `model`
    (a model file text, loaded once per process and kept for the next call,
    or a `BM25`): `encode_document` of every text, or `encode_query` with
    `query`. Returns the sparse vectors (`dict`s) in order."""
    if isinstance(model, (str, bytes, bytearray)):
        model = _loaded(model)
    encode = model.encode_query if query else model.encode_document
    return [encode(words) for words in _words(texts, segmenter(paths), threads, search)]


def _train_partition(texts, paths, b, k1, threads, search):
    return [train_texts(texts, paths, b, k1, threads, search)]


def train_bag(bag, paths=None, b=0.75, k1=1.2, threads=1, search=False):
    """Trains one `BM25(b, k1)` per partition of the `dask.bag.Bag` of texts
    `bag` (as `train_texts` does, in the scheduler's workers), merges the
    partitions' model file texts and returns the merged text: the statistics
    of one model trained on every text of the bag. `threads` is the number
    of segmenting threads per task."""
    parts = bag.map_partitions(_train_partition, paths, b, k1, threads, search).compute()
    return merge(parts)


def encode_bag(bag, model, paths=None, threads=1, query=False, search=False):
    """A lazy `dask.bag.Bag` of the sparse vectors of the texts of `bag`, in
    their order: `encode_texts` of each partition with `model`.

    `model` is a model file text, which goes with every task, so that each
    partition is read, segmented and encoded in one task, on the worker
    that reads it. (Were the model a task of its own, a partition's texts
    would be a result of their own too, kept in memory and sent between
    workers whenever the scheduler moved the encoding elsewhere.) A model
    far larger than a partition's texts can be passed as a `dask.delayed`
    of its text, or a future of it: then each worker fetches it once."""
    return bag.map_partitions(encode_texts, model, paths, threads, query, search)
