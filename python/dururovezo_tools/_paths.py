"""Where the five data files of a model live."""

import collections
import os

FILE_NAMES = ("dict.txt", "hmm.txt", "user_dict.txt", "idf.txt", "stop_words.txt")

ModelPaths = collections.namedtuple(
    "ModelPaths", ["dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path"]
)
ModelPaths.__doc__ = """The five data files of a model, in the order of the
`dururovezo.Jieba` constructor's arguments: `Jieba(*paths)` or
`Jieba(**paths._asdict())`."""


def model_paths(directory):
    """The paths of the five files that `build` writes into `directory`."""
    return ModelPaths(*[os.path.join(directory, name) for name in FILE_NAMES])


def demo_model_paths():
    """The paths of the demo model installed with this package (built from
    the UD Chinese GSDSimp development corpus and the two-character words of
    CC-CEDICT; see demo/ATTRIBUTION.md)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return model_paths(os.path.join(here, "demo"))
