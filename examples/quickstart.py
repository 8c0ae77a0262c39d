"""Quick start: turn Chinese documents into BM25 sparse vectors with the
bundled demo model, rank the documents for a query, then save and reload the
model, and read the saved files with the module's own classes."""
import os
import tempfile

import dururovezo
from dururovezo_tools import Analyzer, SparseEncoder, Vocabulary, demo_model_paths, top_k, vocabulary_path

documents = [
    "北京是中国的首都，也是一座历史悠久的城市。",
    "上海和广州都是中国南方的大城市。",
    "清华大学和北京大学都在北京市海淀区。",
    "这家公司发布了新的搜索技术，可以更快地找到文件。",
    "学生们在图书馆里学习历史和文化。",
    "我们可以用新的技术搜索北京的历史文件。",
]
query = "搜索北京的历史文件"

jieba = dururovezo.Jieba(*demo_model_paths())
analyzer = Analyzer(jieba)  # search-mode words, without spaces and punctuation
encoder = SparseEncoder(analyzer)  # b = 0.75, k1 = 1.2

matrix = encoder.fit_transform(documents)  # scipy CSR: one row per document
queries = encoder.encode_queries([query])

print("query:", " / ".join(analyzer(query)))
print("accurate-mode words:", " / ".join(jieba.cut(query)))
for row, score in top_k(queries, matrix, k=3)[0]:
    print("%.4f  %s" % (score, documents[row]))

# The model file and its vocabulary, side by side; the per-call classes
# read them too and give the same vector.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "bm25.json")
    encoder.save(path)
    restored = SparseEncoder.load(path, analyzer)
    model = dururovezo.BM25()
    with open(path, "rb") as f:
        model.load(f.read())
    vocabulary = Vocabulary.load(vocabulary_path(path))
assert (restored.encode_queries([query]) != queries).nnz == 0
row = queries.getrow(0)
assert vocabulary.to_sparse(model.encode_query(analyzer(query))) == dict(zip(row.indices.tolist(), row.data.tolist()))
print("model saved and reloaded: the query vector is unchanged")
