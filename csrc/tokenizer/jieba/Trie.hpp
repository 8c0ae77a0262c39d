// The rune trie over the dictionary's words, frozen into flat arrays.
//
// Nodes are numbered in breadth-first order, so the children of every node
// are consecutive nodes. Each node names its outgoing edges, a run of
// (rune, child) slots: a node with few children keeps them sorted and is
// scanned, one with many keeps an open-addressing table (linear probing,
// load at most one half). The root's children are also indexed by a direct
// table on the code point. A node stores its entry's weight beside its edge
// run, so the maximum-probability cut reads one record per step.
//
// Built once in the constructor and read-only afterwards: any number of
// threads may call the const operations at once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tokenizer/jieba/DictUnit.hpp"
#include "tokenizer/jieba/Unicode.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

struct TrieNode {
  uint32_t edge_begin = 0;  // first slot of this node's edge run
  uint32_t edge_shape = 0;  // HAS_UNIT | HASHED | (child count, or log2 of the table size)
  double weight = 0.0;      // the entry's weight, when HAS_UNIT is set

  static constexpr uint32_t HAS_UNIT = 1u << 31;
  static constexpr uint32_t HASHED = 1u << 30;
  static constexpr uint32_t SIZE_MASK = HASHED - 1;
};

struct TrieEdge {
  uint32_t rune;
  uint32_t child;  // 0 marks an empty slot: the root is nobody's child
};

class Trie {
 public:
  // Node 0 is the root, which stands for the empty word and has no entry.
  static constexpr uint32_t NO_NODE = 0;

  // The i-th word gets the i-th entry; a word given several times keeps the
  // last one. Empty words are not inserted.
  Trie(const std::vector<Unicode>& words, const std::vector<const DictUnit*>& units) {
    Build(words, units);
  }
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Fills `dags` (resized to the span's length) with the candidate words of
  // the span [first, last): at every position the one-rune candidate first,
  // entry or not, then each longer dictionary word, ascending by end, none
  // longer than `max_word_len` runes.
  void Find(const RuneStr* first, const RuneStr* last, std::vector<Dag>& dags, size_t max_word_len) const {
    const size_t n = static_cast<size_t>(last - first);
    dags.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Dag& dag = dags[i];
      dag.rune_str = first[i];
      uint32_t node = RootChild(first[i].rune);
      dag.candidates.push_back(DagCandidate{i, units_[node]});
      const size_t limit = std::min(n - i, max_word_len);
      for (size_t k = 1; node != NO_NODE && k < limit; ++k) {
        node = Child(node, first[i + k].rune);
        if (node != NO_NODE && HasUnit(node)) dag.candidates.push_back(DagCandidate{i + k, units_[node]});
      }
    }
  }

  // The entry of exactly the word [first, last), or null.
  const DictUnit* FindWord(const RuneStr* first, const RuneStr* last) const {
    if (first >= last) return nullptr;
    uint32_t node = RootChild(first->rune);
    for (const RuneStr* p = first + 1; node != NO_NODE && p < last; ++p) node = Child(node, p->rune);
    return units_[node];
  }

  // The node reached from the root by `rune`, or NO_NODE.
  uint32_t RootChild(uint32_t rune) const {
    return rune < root_table_.size() ? root_table_[rune] : Child(NO_NODE, rune);
  }

  // The node reached from `node` by `rune`, or NO_NODE.
  uint32_t Child(uint32_t node, uint32_t rune) const {
    const TrieNode& record = nodes_[node];
    const TrieEdge* edges = edges_.data() + record.edge_begin;
    const uint32_t shape = record.edge_shape;
    if (shape & TrieNode::HASHED) {
      const uint32_t bits = shape & TrieNode::SIZE_MASK;
      const uint32_t mask = (1u << bits) - 1;
      for (uint32_t slot = HashSlot(rune, bits);; slot = (slot + 1) & mask) {
        const TrieEdge& edge = edges[slot];
        if (edge.child == NO_NODE) return NO_NODE;
        if (edge.rune == rune) return edge.child;
      }
    }
    const uint32_t count = shape & TrieNode::SIZE_MASK;
    for (uint32_t k = 0; k < count; ++k) {
      if (edges[k].rune >= rune) return edges[k].rune == rune ? edges[k].child : NO_NODE;
    }
    return NO_NODE;
  }

  bool HasUnit(uint32_t node) const { return (nodes_[node].edge_shape & TrieNode::HAS_UNIT) != 0; }
  // The weight of the node's entry; meaningful only when HasUnit(node).
  double Weight(uint32_t node) const { return nodes_[node].weight; }
  // The node's entry, null for the root and for nodes that only prefix longer words.
  const DictUnit* Unit(uint32_t node) const { return units_[node]; }

  size_t NodeCount() const { return nodes_.size(); }
  size_t MemoryBytes() const {
    return nodes_.capacity() * sizeof(TrieNode) + edges_.capacity() * sizeof(TrieEdge) +
           units_.capacity() * sizeof(const DictUnit*) + root_table_.capacity() * sizeof(uint32_t);
  }

 private:
  // Nodes with more children than this get a hash table instead of a sorted run.
  static constexpr uint32_t LINEAR_CHILDREN_MAX = 8;
  // The root's direct table covers code points below this (0.5 MiB at most).
  static constexpr uint32_t ROOT_TABLE_LIMIT = 0x20000;

  static uint32_t HashSlot(uint32_t rune, uint32_t bits) { return (rune * 0x9E3779B1u) >> (32 - bits); }

  void Build(const std::vector<Unicode>& words, const std::vector<const DictUnit*>& units) {
    const size_t count = std::min(words.size(), units.size());
    // Sorting the words (stably, so equal words keep their input order) puts
    // every node's words in one run, the word that ends at the node first and
    // the last of equal words last; the layout then follows level by level.
    std::vector<uint32_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (!words[i].empty()) order.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(order.begin(), order.end(), [&words](uint32_t a, uint32_t b) {
      return std::lexicographical_compare(words[a].begin(), words[a].end(), words[b].begin(), words[b].end());
    });

    struct Pending {
      uint32_t lo, hi, depth;  // the node's words are order[lo, hi), all at least depth runes long
    };
    std::vector<Pending> pending{{0, static_cast<uint32_t>(order.size()), 0}};
    nodes_.emplace_back();
    units_.push_back(nullptr);
    std::vector<TrieEdge> children;
    for (size_t node = 0; node < pending.size(); ++node) {
      uint32_t lo = pending[node].lo;
      const uint32_t hi = pending[node].hi, depth = pending[node].depth;
      while (lo < hi && words[order[lo]].size() == depth) {
        units_[node] = units[order[lo]];
        ++lo;
      }
      if (units_[node] != nullptr) {
        nodes_[node].edge_shape |= TrieNode::HAS_UNIT;
        nodes_[node].weight = units_[node]->weight;
      }
      children.clear();
      while (lo < hi) {
        const uint32_t rune = words[order[lo]][depth];
        uint32_t group_end = lo + 1;
        while (group_end < hi && words[order[group_end]][depth] == rune) ++group_end;
        children.push_back(TrieEdge{rune, static_cast<uint32_t>(nodes_.size())});
        pending.push_back(Pending{lo, group_end, depth + 1});
        nodes_.emplace_back();
        units_.push_back(nullptr);
        lo = group_end;
      }
      PlaceEdges(static_cast<uint32_t>(node), children);
    }
    nodes_.shrink_to_fit();
    units_.shrink_to_fit();
    edges_.shrink_to_fit();

    uint32_t table_size = 0;
    const TrieNode& root = nodes_[NO_NODE];
    for (uint32_t k = 0; k < RootSlotCount(); ++k) {
      const TrieEdge& edge = edges_[root.edge_begin + k];
      if (edge.child != NO_NODE && edge.rune < ROOT_TABLE_LIMIT) table_size = std::max(table_size, edge.rune + 1);
    }
    root_table_.assign(table_size, NO_NODE);
    for (uint32_t k = 0; k < RootSlotCount(); ++k) {
      const TrieEdge& edge = edges_[root.edge_begin + k];
      if (edge.child != NO_NODE && edge.rune < table_size) root_table_[edge.rune] = edge.child;
    }
  }

  uint32_t RootSlotCount() const {
    const uint32_t shape = nodes_[NO_NODE].edge_shape;
    const uint32_t size = shape & TrieNode::SIZE_MASK;
    return (shape & TrieNode::HASHED) ? (1u << size) : size;
  }

  // `children` is sorted by rune, without repeats.
  void PlaceEdges(uint32_t node, const std::vector<TrieEdge>& children) {
    TrieNode& record = nodes_[node];
    record.edge_begin = static_cast<uint32_t>(edges_.size());
    const uint32_t count = static_cast<uint32_t>(children.size());
    if (count <= LINEAR_CHILDREN_MAX) {
      record.edge_shape |= count;
      edges_.insert(edges_.end(), children.begin(), children.end());
      return;
    }
    uint32_t bits = 1;
    while ((1u << bits) < 2 * count) ++bits;
    record.edge_shape |= TrieNode::HASHED | bits;
    const uint32_t mask = (1u << bits) - 1;
    edges_.resize(edges_.size() + (size_t{1} << bits), TrieEdge{0, NO_NODE});
    TrieEdge* table = edges_.data() + record.edge_begin;
    for (const TrieEdge& edge : children) {
      uint32_t slot = HashSlot(edge.rune, bits);
      while (table[slot].child != NO_NODE) slot = (slot + 1) & mask;
      table[slot] = edge;
    }
  }

  std::vector<TrieNode> nodes_;
  std::vector<TrieEdge> edges_;
  std::vector<const DictUnit*> units_;  // per node, null where no word ends
  std::vector<uint32_t> root_table_;    // code point -> child of the root, for code points below its size
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
