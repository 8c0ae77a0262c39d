"""Search with a vector store: turn Chinese documents into BM25 sparse rows
with the pipeline, store the rows in Milvus Lite as they are and search them
with queries.

    pip install ".[milvus]" && python examples/vector_store.py

The encoder is trained on the first documents and saved (the model file and
its vocabulary beside it); the last documents are indexed without being
trained on: their new words get hashed dimensions, which queries reach the
same way. examples/qdrant_store.py does the same with Qdrant.
"""
import os
import shutil
import tempfile

import dururovezo
from dururovezo_tools import Analyzer, SparseEncoder, demo_model_paths
from pymilvus import DataType, MilvusClient
from store_texts import ADDED_LATER, DOCUMENTS, QUERIES

COLLECTION = "documents"


def train(analyzer, texts, model_path):
    """Train an encoder on `texts` and save it at `model_path`."""
    SparseEncoder(analyzer).fit(texts).save(model_path)


def create_collection(client):
    schema = client.create_schema(auto_id=False)
    schema.add_field("id", DataType.INT64, is_primary=True)
    schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
    index = client.prepare_index_params()
    index.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
    client.create_collection(COLLECTION, schema=schema, index_params=index, consistency_level="Strong")


def index(client, rows):
    """Insert the rows of the CSR matrix `rows` under their row numbers as
    ids; Milvus refuses an empty vector, so rows without words are left out."""
    kept = [i for i in range(rows.shape[0]) if rows.indptr[i + 1] > rows.indptr[i]]
    client.insert(COLLECTION, [{"id": i, "vector": rows[i]} for i in kept])
    return kept


def search(client, queries, k):
    """The top `k` (id, score) pairs for each row of the CSR matrix
    `queries`, best first."""
    asked = [i for i in range(queries.shape[0]) if queries.indptr[i + 1] > queries.indptr[i]]
    found = client.search(COLLECTION, data=[queries[i] for i in asked], anns_field="vector", limit=k,
                          search_params={"metric_type": "IP"}) if asked else []
    results = [[] for _ in range(queries.shape[0])]
    for i, hits in zip(asked, found):
        results[i] = [(hit["id"], hit["distance"]) for hit in hits]
    return results


def main():
    texts = DOCUMENTS + ADDED_LATER
    analyzer = Analyzer(dururovezo.Jieba(*demo_model_paths()))
    workdir = tempfile.mkdtemp(prefix="dururovezo-")
    try:
        model_path = os.path.join(workdir, "model.json")
        train(analyzer, DOCUMENTS, model_path)
        encoder = SparseEncoder.load(model_path, analyzer)

        client = MilvusClient(os.path.join(workdir, "milvus.db"))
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
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
