"""Companion tools for dururovezo: the retrieval pipeline (texts in, sparse
matrices out, on every core), building segmenter data files from a
segmented corpus, evaluating a segmenter, and the bundled demo model.

    import dururovezo, dururovezo_tools
    jieba = dururovezo.Jieba(*dururovezo_tools.demo_model_paths())
    encoder = dururovezo_tools.SparseEncoder(dururovezo_tools.Analyzer(jieba))
    matrix = encoder.fit_transform(texts, workers=-1)

Command line: python -m dururovezo_tools {build,tune,eval,split,merge} --help
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from ._builder import build
from ._evaluator import Evaluation, Scores, evaluate, format_evaluation
from ._merge import merge
from ._paths import ModelPaths, demo_model_paths, model_paths
from ._tune import Trial, Tuning, format_tuning, tune
from .pipeline import Analyzer, SparseEncoder, cut_many, top_k
from .vocabulary import Vocabulary, hashed_id, vocabulary_path

try:
    #: The installed distribution's version (the `dururovezo` project).
    __version__: str = _version("dururovezo")
except _PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "__version__",
    "Analyzer",
    "Evaluation",
    "ModelPaths",
    "Scores",
    "SparseEncoder",
    "Trial",
    "Tuning",
    "Vocabulary",
    "build",
    "cut_many",
    "demo_model_paths",
    "evaluate",
    "format_evaluation",
    "format_tuning",
    "hashed_id",
    "merge",
    "model_paths",
    "top_k",
    "tune",
    "vocabulary_path",
]
