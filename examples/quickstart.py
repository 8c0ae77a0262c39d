"""Quick start: segment Chinese documents with the bundled demo model, train
BM25 on them, rank the documents for a query, then save and reload the model."""
import os
import tempfile

import dururovezo
import dururovezo_tools

documents = [
    "北京是中国的首都，也是一座历史悠久的城市。",
    "上海和广州都是中国南方的大城市。",
    "清华大学和北京大学都在北京市海淀区。",
    "这家公司发布了新的搜索技术，可以更快地找到文件。",
    "学生们在图书馆里学习历史和文化。",
    "我们可以用新的技术搜索北京的历史文件。",
]
query = "搜索北京的历史文件"

jieba = dururovezo.Jieba(*dururovezo_tools.demo_model_paths())
tokenised = [jieba.cut(text) for text in documents]

model = dururovezo.BM25()  # b = 0.75, k1 = 1.2
for tokens in tokenised:
    model.train(tokens)

vectors = [model.encode_document(tokens) for tokens in tokenised]
query_tokens = jieba.cut(query)
query_vector = model.encode_query(query_tokens)


def dot(a, b):
    return sum(weight * b[token] for token, weight in a.items() if token in b)


print("query:", " / ".join(query_tokens))
print("search-mode tokens:", " / ".join(jieba.cut_for_search(query)))
ranked = sorted(range(len(documents)), key=lambda i: dot(query_vector, vectors[i]), reverse=True)
for i in ranked[:3]:
    print("%.4f  %s" % (dot(query_vector, vectors[i]), documents[i]))

# The statistics go to a JSON model file; load takes the file's text.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "bm25.json")
    model.dump(path)
    restored = dururovezo.BM25()
    with open(path, "rb") as f:
        restored.load(f.read())
assert restored.encode_query(query_tokens) == query_vector
print("model saved and reloaded: the query vector is unchanged")
