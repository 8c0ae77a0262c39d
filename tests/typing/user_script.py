# pyright: strict
"""A user's script, fully annotated: scripts/typecheck.sh checks it with
mypy --strict and pyright's strict mode against the installed package (so
both must see the types of `dururovezo` and `dururovezo_tools`), then runs
it."""

import tempfile
from pathlib import Path
from typing import Dict, List

import dururovezo
import dururovezo_tools
from dururovezo_tools import Evaluation, ModelPaths


def rank(model: dururovezo.BM25, documents: List[List[str]], query: List[str]) -> List[int]:
    weights: Dict[str, float] = model.encode_query(query)
    vectors = [model.encode_document(words) for words in documents]
    scores = [sum(w * vector.get(t, 0.0) for t, w in weights.items()) for vector in vectors]
    return sorted(range(len(documents)), key=lambda i: -scores[i])


def main() -> None:
    paths: ModelPaths = dururovezo_tools.demo_model_paths()
    jieba = dururovezo.Jieba(*paths)
    texts = ["北京是中国的首都。", "我来到北京清华大学", "今天天气很好"]
    documents: List[List[str]] = [jieba.cut_for_search(text) for text in texts]

    model = dururovezo.BM25(b=0.75, k1=1.2)
    for words in documents:
        model.train(words)
    model.train([17, 42])
    ids: Dict[int, float] = model.encode_document([42, 17, 42])
    print("ranking:", rank(model, documents, jieba.cut("北京")), sorted(ids))

    with tempfile.TemporaryDirectory() as folder:
        model_file = Path(folder) / "model.json"
        model.dump(str(model_file))
        merged = dururovezo_tools.merge([model_file, model_file.read_bytes()])
        restored = dururovezo.BM25()
        restored.load(merged)

        gold = Path(folder) / "gold.txt"
        gold.write_text("北京 是 中国 的 首都 。\n我 来到 北京 清华 大学\n", encoding="utf-8")
        result: Evaluation = dururovezo_tools.evaluate(gold, jieba)
        print(dururovezo_tools.format_evaluation(result), end="")
        built: ModelPaths = dururovezo_tools.build([gold], Path(folder) / "model")
        recall: float = dururovezo_tools.evaluate(gold, dururovezo.Jieba(*built)).model.recall
        print("version %s, recall of a model built from the gold data: %.2f" % (dururovezo_tools.__version__, recall))


if __name__ == "__main__":
    main()
