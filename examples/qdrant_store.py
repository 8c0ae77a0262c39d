"""Search with Qdrant in local mode (no server): the vector-store example
with Qdrant's sparse vectors in place of Milvus.

    pip install ".[qdrant]" && python examples/qdrant_store.py

The encoder is trained on the first documents; each CSR row goes into
Qdrant as a sparse vector (its column indices and values), and each query
row is searched by dot product.
"""
import dururovezo
from dururovezo_tools import Analyzer, SparseEncoder, demo_model_paths
from qdrant_client import QdrantClient, models
from store_texts import ADDED_LATER, DOCUMENTS, QUERIES

COLLECTION = "documents"
VECTOR = "bm25"


def sparse(rows, i):
    """Row i of the CSR matrix `rows` as a Qdrant sparse vector."""
    lo, hi = rows.indptr[i], rows.indptr[i + 1]
    return models.SparseVector(indices=rows.indices[lo:hi].tolist(), values=rows.data[lo:hi].tolist())


def create_collection(client):
    client.create_collection(COLLECTION, vectors_config={},
                             sparse_vectors_config={VECTOR: models.SparseVectorParams()})


def index(client, rows):
    """Insert every row of `rows` that has words, under its row number."""
    kept = [i for i in range(rows.shape[0]) if rows.indptr[i + 1] > rows.indptr[i]]
    client.upsert(COLLECTION, points=[models.PointStruct(id=i, vector={VECTOR: sparse(rows, i)}) for i in kept])
    return kept


def search(client, queries, k):
    """The top `k` (id, score) pairs for each row of `queries`, best first."""
    results = []
    for i in range(queries.shape[0]):
        if queries.indptr[i + 1] == queries.indptr[i]:
            results.append([])
            continue
        points = client.query_points(COLLECTION, query=sparse(queries, i), using=VECTOR, limit=k).points
        results.append([(point.id, point.score) for point in points])
    return results


def main():
    texts = DOCUMENTS + ADDED_LATER
    encoder = SparseEncoder(Analyzer(dururovezo.Jieba(*demo_model_paths()))).fit(DOCUMENTS)
    client = QdrantClient(":memory:")  # or QdrantClient(path="folder") to keep it on disk
    try:
        create_collection(client)
        index(client, encoder.encode_documents(texts))
        results = search(client, encoder.encode_queries(QUERIES), 3)
    finally:
        client.close()
    for query, hits in zip(QUERIES, results):
        print(query)
        for i, score in hits:
            print("  %.4f  %s" % (score, texts[i]))


if __name__ == "__main__":
    main()
