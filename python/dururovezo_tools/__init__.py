"""Companion tools for dururovezo: the retrieval pipeline (texts in, sparse
matrices out, on every core), building segmenter data files from a
segmented corpus, evaluating a segmenter, and the bundled demo model.

    import dururovezo, dururovezo_tools
    jieba = dururovezo.Jieba(*dururovezo_tools.demo_model_paths())
    encoder = dururovezo_tools.SparseEncoder(dururovezo_tools.Analyzer(jieba))
    matrix = encoder.fit_transform(texts, workers=-1)

Command line: python -m dururovezo_tools {build,eval,split,merge} --help
"""

from ._builder import build
from ._evaluator import Evaluation, Scores, evaluate, format_evaluation
from ._merge import merge
from ._paths import ModelPaths, demo_model_paths, model_paths
from .pipeline import Analyzer, SparseEncoder, cut_many, top_k
from .vocabulary import Vocabulary, hashed_id, vocabulary_path

__all__ = [
    "Analyzer",
    "Evaluation",
    "ModelPaths",
    "Scores",
    "SparseEncoder",
    "Vocabulary",
    "build",
    "cut_many",
    "demo_model_paths",
    "evaluate",
    "format_evaluation",
    "hashed_id",
    "merge",
    "model_paths",
    "top_k",
    "vocabulary_path",
]
