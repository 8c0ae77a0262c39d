"""Quick start: train BM25 on a few tokenised documents and rank them for a query."""
import dururovezo

documents = [
    ["the", "cat", "sat", "on", "the", "mat"],
    ["dogs", "chase", "the", "cat"],
    ["sparse", "vectors", "for", "retrieval"],
    ["bm25", "weights", "sparse", "vectors"],
]

model = dururovezo.BM25()  # b = 0.75, k1 = 1.2
for tokens in documents:
    model.train(tokens)

vectors = [model.encode_document(tokens) for tokens in documents]
query = model.encode_query(["sparse", "retrieval"])


def dot(a, b):
    return sum(weight * b[token] for token, weight in a.items() if token in b)


ranked = sorted(range(len(documents)), key=lambda i: dot(query, vectors[i]), reverse=True)
print("query weights:", query)
for i in ranked:
    print("%.4f  %s" % (dot(query, vectors[i]), " ".join(documents[i])))
