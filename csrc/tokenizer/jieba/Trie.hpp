// The rune trie over the dictionary's words, frozen into flat arrays.
//
// Every node's record sits in its parent's run of child slots, so one step
// of a walk reads one slot: the child's rune (the key), its entry's weight
// and where its own children are. A node with few children keeps them
// sorted and is scanned; one with many keeps an open-addressing table
// (linear probing, load at most one half). The root's children are records
// of a table indexed directly by code point, up to a bound.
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

// One trie node, stored in its parent's child slots.
struct TrieNode {
  double weight = 0.0;       // the entry's weight, when HAS_UNIT is set
  uint32_t rune = 0;         // the rune that leads here from the parent
  uint32_t id = 0;           // the node's number; 0 marks an empty slot (the root is nobody's child)
  uint32_t child_begin = 0;  // first slot of this node's children
  uint32_t child_shape = 0;  // HAS_UNIT | HASHED | (child count, or log2 of the table size)

  static constexpr uint32_t HAS_UNIT = 1u << 31;
  static constexpr uint32_t HASHED = 1u << 30;
  static constexpr uint32_t SIZE_MASK = HASHED - 1;

  bool HasUnit() const { return (child_shape & HAS_UNIT) != 0; }
};

class Trie {
 public:
  // The i-th word gets the i-th entry; a word given several times keeps the
  // last one. Empty words are not inserted.
  Trie(const std::vector<Unicode>& words, const std::vector<const DictUnit*>& units) {
    Build(words.size() < units.size() ? words.size() : units.size(),
          [&words](size_t i) -> const Unicode& { return words[i]; }, units);
  }
  // The same over the entries' own words, without copying them.
  explicit Trie(const std::vector<const DictUnit*>& units) {
    Build(units.size(), [&units](size_t i) -> const Unicode& { return units[i]->word; }, units);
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
      const TrieNode* node = RootChild(first[i].rune);
      dag.candidates.push_back(DagCandidate{i, Unit(node)});
      const size_t limit = std::min(n - i, max_word_len);
      for (size_t k = 1; node != nullptr && k < limit; ++k) {
        node = Child(node, first[i + k].rune);
        if (node != nullptr && node->HasUnit()) dag.candidates.push_back(DagCandidate{i + k, Unit(node)});
      }
    }
  }

  // The entry of exactly the word [first, last), or null.
  const DictUnit* FindWord(const RuneStr* first, const RuneStr* last) const {
    if (first >= last) return nullptr;
    const TrieNode* node = RootChild(first->rune);
    for (const RuneStr* p = first + 1; node != nullptr && p < last; ++p) node = Child(node, p->rune);
    return Unit(node);
  }

  // The child of the root reached by `rune`, or null.
  const TrieNode* RootChild(uint32_t rune) const {
    if (rune < root_table_.size()) {
      const TrieNode* node = &root_table_[rune];
      return node->id != 0 ? node : nullptr;
    }
    return Child(&root_, rune);
  }

  // The child of `node` reached by `rune`, or null.
  const TrieNode* Child(const TrieNode* node, uint32_t rune) const {
    const TrieNode* slots = slots_.data() + node->child_begin;
    const uint32_t shape = node->child_shape;
    if (shape & TrieNode::HASHED) {
      const uint32_t bits = shape & TrieNode::SIZE_MASK;
      const uint32_t mask = (1u << bits) - 1;
      for (uint32_t k = HashSlot(rune, bits);; k = (k + 1) & mask) {
        const TrieNode* slot = slots + k;
        if (slot->id == 0) return nullptr;
        if (slot->rune == rune) return slot;
      }
    }
    const uint32_t count = shape & TrieNode::SIZE_MASK;
    for (uint32_t k = 0; k < count; ++k) {
      if (slots[k].rune >= rune) return slots[k].rune == rune ? slots + k : nullptr;
    }
    return nullptr;
  }

  // Starts loading the slot where Child(node, rune) will look first.
  void PrefetchChild(const TrieNode* node, uint32_t rune) const {
    const TrieNode* slots = slots_.data() + node->child_begin;
    const uint32_t shape = node->child_shape;
    if (shape & TrieNode::HASHED) slots += HashSlot(rune, shape & TrieNode::SIZE_MASK);
    __builtin_prefetch(slots);
  }

  // The node's entry; null for no node and for nodes that only prefix longer words.
  const DictUnit* Unit(const TrieNode* node) const { return node != nullptr ? units_[node->id] : nullptr; }

  size_t NodeCount() const { return units_.size(); }
  size_t MemoryBytes() const {
    return slots_.capacity() * sizeof(TrieNode) + root_table_.capacity() * sizeof(TrieNode) +
           units_.capacity() * sizeof(const DictUnit*);
  }

 private:
  // Nodes with more children than this get a hash table instead of a sorted run.
  static constexpr uint32_t LINEAR_CHILDREN_MAX = 4;
  // The root's direct table covers code points below this at most.
  static constexpr uint32_t ROOT_TABLE_LIMIT = 0x20000;

  static uint32_t HashSlot(uint32_t rune, uint32_t bits) { return (rune * 0x9E3779B1u) >> (32 - bits); }

  template <class WordAt>
  void Build(size_t count, WordAt word_at, const std::vector<const DictUnit*>& units) {
    // Sorting the words (stably, so equal words keep their input order) puts
    // every node's words in one run, the word that ends at the node first and
    // the last of equal words last; nodes are then numbered level by level,
    // so the children of every node have consecutive numbers.
    std::vector<uint32_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (!word_at(i).empty()) order.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(order.begin(), order.end(), [&word_at](uint32_t a, uint32_t b) {
      const Unicode& x = word_at(a);
      const Unicode& y = word_at(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });

    struct Pending {
      uint32_t lo, hi, depth;  // the node's words are order[lo, hi), all at least depth runes long
    };
    std::vector<Pending> pending{{0, static_cast<uint32_t>(order.size()), 0}};
    std::vector<uint32_t> rune_of{0}, first_child;
    units_.assign(1, nullptr);
    for (size_t node = 0; node < pending.size(); ++node) {
      uint32_t lo = pending[node].lo;
      const uint32_t hi = pending[node].hi, depth = pending[node].depth;
      while (lo < hi && word_at(order[lo]).size() == depth) units_[node] = units[order[lo++]];
      first_child.push_back(static_cast<uint32_t>(pending.size()));
      while (lo < hi) {
        const uint32_t rune = word_at(order[lo])[depth];
        uint32_t group_end = lo + 1;
        while (group_end < hi && word_at(order[group_end])[depth] == rune) ++group_end;
        pending.push_back(Pending{lo, group_end, depth + 1});
        rune_of.push_back(rune);
        units_.push_back(nullptr);
        lo = group_end;
      }
    }
    const uint32_t node_count = static_cast<uint32_t>(pending.size());
    first_child.push_back(node_count);
    pending = std::vector<Pending>();
    order = std::vector<uint32_t>();

    // The root's children below the bound go to the direct table, the rest
    // (in ascending rune order, so after them) to the root's own slots.
    uint32_t root_end = first_child[0];
    uint32_t table_size = 0;
    for (uint32_t c = first_child[0]; c < first_child[1] && rune_of[c] < ROOT_TABLE_LIMIT; ++c) {
      table_size = rune_of[c] + 1;
      root_end = c + 1;
    }
    root_table_.assign(table_size, TrieNode());
    size_t slot_count = 0;
    std::vector<uint32_t> child_begin(node_count), child_shape(node_count);
    for (uint32_t node = 0; node < node_count; ++node) {
      const uint32_t begin = node == 0 ? root_end : first_child[node];
      const uint32_t children = first_child[node + 1] - begin;
      child_begin[node] = static_cast<uint32_t>(slot_count);
      if (children <= LINEAR_CHILDREN_MAX) {
        child_shape[node] = children;
        slot_count += children;
      } else {
        uint32_t bits = 1;
        while ((1u << bits) < 2 * children) ++bits;
        child_shape[node] = TrieNode::HASHED | bits;
        slot_count += size_t{1} << bits;
      }
      if (units_[node] != nullptr) child_shape[node] |= TrieNode::HAS_UNIT;
    }
    slots_.assign(slot_count, TrieNode());
    const auto record = [&](uint32_t node) {
      TrieNode r;
      r.weight = units_[node] != nullptr ? units_[node]->weight : 0.0;
      r.rune = rune_of[node];
      r.id = node;
      r.child_begin = child_begin[node];
      r.child_shape = child_shape[node];
      return r;
    };
    root_.child_begin = child_begin[0];
    root_.child_shape = child_shape[0];
    for (uint32_t c = first_child[0]; c < root_end; ++c) root_table_[rune_of[c]] = record(c);
    for (uint32_t node = 0; node < node_count; ++node) {
      const uint32_t begin = node == 0 ? root_end : first_child[node];
      TrieNode* slots = slots_.data() + child_begin[node];
      const uint32_t shape = child_shape[node];
      for (uint32_t c = begin; c < first_child[node + 1]; ++c) {
        if (!(shape & TrieNode::HASHED)) {
          slots[c - begin] = record(c);
          continue;
        }
        const uint32_t bits = shape & TrieNode::SIZE_MASK;
        uint32_t k = HashSlot(rune_of[c], bits);
        while (slots[k].id != 0) k = (k + 1) & ((1u << bits) - 1);
        slots[k] = record(c);
      }
    }
  }

  TrieNode root_;                     // the root's children at or above the table's bound
  std::vector<TrieNode> root_table_;  // the root's children by code point; id 0 where there is none
  std::vector<TrieNode> slots_;       // every other node, in its parent's slots
  std::vector<const DictUnit*> units_;  // by node number, null where no word ends
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
