"""Where the five data files of a model live."""

import os
from typing import Iterable, List, NamedTuple, Union

FILE_NAMES = ("dict.txt", "hmm.txt", "user_dict.txt", "idf.txt", "stop_words.txt")

#: A path as the functions of this package take it.
PathLike = Union[str, "os.PathLike[str]"]


def as_path_list(paths: Union[PathLike, Iterable[PathLike]]) -> List[str]:
    """`paths`, one path or an iterable of them, as a list of paths."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [os.fspath(paths)]
    return [os.fspath(p) for p in paths]


class ModelPaths(NamedTuple):
    """The five data files of a model, in the order of the
    `dururovezo.Jieba` constructor's arguments: `Jieba(*paths)` or
    `Jieba(**paths._asdict())`."""

    dict_path: str
    hmm_path: str
    user_dict_path: str
    idf_path: str
    stop_word_path: str


def model_paths(directory: PathLike) -> ModelPaths:
    """The paths of the five files that `build` writes into `directory`."""
    directory = os.fspath(directory)
    return ModelPaths(*[os.path.join(directory, name) for name in FILE_NAMES])


def demo_model_paths() -> ModelPaths:
    """The paths of the demo model installed with this package (built from
    the UD Chinese GSDSimp development corpus and the two-character words of
    CC-CEDICT; see demo/ATTRIBUTION.md)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return model_paths(os.path.join(here, "demo"))
