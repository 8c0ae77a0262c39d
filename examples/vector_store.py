"""Search with a vector store: segment Chinese documents, weight them with
BM25, store the sparse vectors in Milvus Lite and search them with queries.

    pip install ".[milvus]" && python examples/vector_store.py

Milvus keys sparse vectors by 32-bit integer dimensions, so a `Vocabulary`
trained beside the BM25 model turns each {token: weight} into
{dimension: weight}. The last documents are indexed without being trained
on: their new words get hashed dimensions, which queries reach the same way.
"""
import os
import shutil
import tempfile
import unicodedata

import dururovezo
from dururovezo_tools import demo_model_paths
from dururovezo_tools.vocabulary import Vocabulary, vocabulary_path
from pymilvus import DataType, MilvusClient

DOCUMENTS = [
    "今天上午北京下了一场大雨，很多人没有带伞。",
    "明天上海的天气会转晴，气温比今天高。",
    "这个周末我们打算去山里看看秋天的树叶。",
    "妈妈在厨房里做了一锅鸡汤，味道非常好。",
    "学校的图书馆晚上开到十点，学生可以在那里复习。",
    "他每天早上坐地铁去公司，路上大约要四十分钟。",
    "这场足球比赛很精彩，两个队最后踢成了平局。",
    "医生建议老人每天散步半个小时，少吃油腻的食物。",
    "新开的超市里水果很新鲜，价格也不贵。",
    "我的电脑昨天坏了，只好拿到店里去修理。",
    "去年夏天我们一家人坐火车去了西安旅游。",
    "老师让学生们写一篇关于家乡的作文。",
    "北京的冬天很冷，但是室内有暖气。",
    "这本小说讲的是一个农村孩子到城市读书的故事。",
    "公司决定明年在上海开一家新的分公司。",
    "周末的早上公园里有很多人跑步和打太极拳。",
    "这家饭店的饺子很有名，每天中午都要排队。",
    "火车站附近新建了一座图书馆，市民可以免费借书。",
    "他从小喜欢踢足球，现在是学校足球队的队长。",
    "天气预报说下午有雷雨，出门的时候记得带伞。",
    "手机用久了电池就不耐用，需要经常充电。",
    "奶奶在院子里种了西红柿和黄瓜。",
    "这所大学的学生来自全国各地，也有不少留学生。",
    "我们坐飞机从上海到北京，只用了两个小时。",
    "医院的门口每天早上都有很多人排队挂号。",
    "市场上的蔬菜比超市便宜，但是要早点去买。",
    "这位作家写了很多关于城市生活的小说。",
    "篮球比赛在体育馆举行，门票很快就卖完了。",
    "冬天多喝热汤，对身体有好处。",
    "他用电脑写程序，每天工作到很晚。",
    "春天来了，公园里的花都开了。",
    "孩子们在操场上踢足球，老师在旁边看着。",
    "坐长途汽车去旅游比坐火车便宜，但是比较累。",
    "这座城市的地铁有十几条线路，出行很方便。",
    "她在网上买了一本历史书，第二天就送到了。",
    "爷爷每天早上在公园里下象棋。",
]
ADDED_LATER = [  # indexed, never trained on
    "博物馆的青铜器展览吸引了很多游客。",
    "他在咖啡馆里一边喝咖啡一边看书。",
    "这只小猫喜欢在沙发上睡觉。",
    "青铜器上面刻着古代的文字。",
]
QUERIES = [
    "北京的天气",
    "足球比赛",
    "去图书馆借书",
    "坐火车去旅游",
    "上海的公司",
    "每天早上在公园里",
    "医院排队",
    "超市的水果价格",
    "电脑坏了",
    "关于城市生活的小说",
    "对身体有好处",
    "青铜器展览",
    "古代的文字",
    "喝咖啡",
    "很多人的周末",
]
COLLECTION = "documents"


def words(jieba, text):
    """The search-mode words of `text`, without punctuation and spaces."""
    return [
        word
        for word in jieba.cut_for_search(text)
        if any(unicodedata.category(c)[0] in "LN" for c in word)
    ]


def train(documents, model_path):
    """Train a BM25 model and its vocabulary on `documents` (lists of words)
    and save both, the vocabulary beside the model."""
    model, vocabulary = dururovezo.BM25(), Vocabulary()
    for tokens in documents:
        model.train(tokens)
        vocabulary.add(tokens)
    model.dump(model_path)
    vocabulary.dump(vocabulary_path(model_path))


def load(model_path):
    model = dururovezo.BM25()
    with open(model_path, "rb") as f:
        model.load(f.read())
    return model, Vocabulary.load(vocabulary_path(model_path))


def create_collection(client):
    schema = client.create_schema(auto_id=False)
    schema.add_field("id", DataType.INT64, is_primary=True)
    schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
    index = client.prepare_index_params()
    index.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
    client.create_collection(COLLECTION, schema=schema, index_params=index, consistency_level="Strong")


def index(client, model, vocabulary, documents):
    """Insert the vectors of `documents` (lists of words) under their
    positions as ids; returns the vectors by id."""
    vectors = {
        i: vocabulary.to_sparse(model.encode_document(tokens))
        for i, tokens in enumerate(documents)
        if tokens  # Milvus refuses an empty vector
    }
    client.insert(COLLECTION, [{"id": i, "vector": vector} for i, vector in vectors.items()])
    return vectors


def search(client, query_vectors, k):
    """The top `k` (id, score) pairs for each query vector, best first."""
    asked = [vector for vector in query_vectors if vector]
    results = iter(
        client.search(
            COLLECTION,
            data=asked,
            anns_field="vector",
            limit=k,
            search_params={"metric_type": "IP"},
        )
        if asked
        else ()
    )
    return [
        [(hit["id"], hit["distance"]) for hit in next(results)] if vector else []
        for vector in query_vectors
    ]


def main():
    texts = DOCUMENTS + ADDED_LATER
    jieba = dururovezo.Jieba(*demo_model_paths())
    tokenized = [words(jieba, text) for text in texts]
    workdir = tempfile.mkdtemp(prefix="dururovezo-")
    try:
        model_path = os.path.join(workdir, "model.json")
        train(tokenized[: len(DOCUMENTS)], model_path)
        model, vocabulary = load(model_path)

        client = MilvusClient(os.path.join(workdir, "milvus.db"))
        try:
            create_collection(client)
            index(client, model, vocabulary, tokenized)
            queries = [vocabulary.to_sparse(model.encode_query(words(jieba, q))) for q in QUERIES]
            results = search(client, queries, 3)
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
