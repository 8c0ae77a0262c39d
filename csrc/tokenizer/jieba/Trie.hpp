// The rune trie over the dictionary's words, frozen into flat arrays.
//
// Every node is a 16-byte record in its parent's run of child slots, so one
// step of a walk reads one slot: the child's rune (the key), its entry's
// weight, the shape of its own child slots and where they start. A node
// with few children keeps them sorted and is scanned; one with many keeps
// an open-addressing table (linear probing, load at most one half). The
// root's children with small code points sit at the slot of that number.
//
// Built once in the constructor and read-only afterwards: any number of
// threads may call the const operations at once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "tokenizer/jieba/DictUnit.hpp"
#include "tokenizer/jieba/Unicode.hpp"

namespace vela {
namespace typing {
namespace text {
namespace jieba {

// One trie node, stored in its parent's child slots: 16 bytes.
struct TrieNode {
  double weight;         // the entry's weight, when HAS_UNIT is set
  uint32_t key;          // the rune leading here (low 22 bits), the size of the child slots, and flags
  uint32_t child_begin;  // first slot of this node's children

  static constexpr uint32_t RUNE_MASK = (1u << 22) - 1;
  static constexpr uint32_t SIZE_SHIFT = 22;  // child count, or log2 of the table size: 5 bits
  static constexpr uint32_t SIZE_MASK = 31u << SIZE_SHIFT;
  static constexpr uint32_t HASHED = 1u << 27;
  static constexpr uint32_t HAS_UNIT = 1u << 28;
  static constexpr uint32_t EMPTY = ~0u;  // an empty slot; its rune field is past every stored rune

  uint32_t Rune() const { return key & RUNE_MASK; }
  bool HasUnit() const { return (key & HAS_UNIT) != 0; }
  bool HasChildren() const { return (key & SIZE_MASK) != 0; }
  uint32_t Size() const { return (key & SIZE_MASK) >> SIZE_SHIFT; }
};

static_assert(sizeof(TrieNode) == 16, "four trie nodes to a cache line");

class Trie {
 public:
  // The largest rune a word may hold; UTF-8 text decodes to 0x1FFFFF at most.
  static constexpr uint32_t MAX_RUNE = TrieNode::RUNE_MASK - 1;

  // The i-th word gets the i-th entry; a word given several times keeps the
  // last one. Empty words, and words with a rune above MAX_RUNE (which no
  // text can match), are not inserted.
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
    if (rune < root_table_size_) {
      const TrieNode* node = slots_.get() + rune;
      return node->key != TrieNode::EMPTY ? node : nullptr;
    }
    return Child(&root_, rune);
  }

  // The child of `node` reached by `rune`, or null.
  const TrieNode* Child(const TrieNode* node, uint32_t rune) const {
    const TrieNode* slots = slots_.get() + node->child_begin;
    const uint32_t size = node->Size();
    if (node->key & TrieNode::HASHED) {
      const uint32_t mask = (1u << size) - 1;
      for (uint32_t k = HashSlot(rune, size);; k = (k + 1) & mask) {
        const uint32_t key = slots[k].key;
        if (key == TrieNode::EMPTY) return nullptr;
        if ((key & TrieNode::RUNE_MASK) == rune) return slots + k;
      }
    }
    for (uint32_t k = 0; k < size; ++k) {
      const uint32_t stored = slots[k].Rune();
      if (stored >= rune) return stored == rune ? slots + k : nullptr;
    }
    return nullptr;
  }

  // Asks for the cache line that Child(node, rune) reads first, ahead of
  // the walk that needs it: a walk lands on slots scattered over the array.
  void PrefetchChild(const TrieNode* node, uint32_t rune) const {
    const TrieNode* slots = slots_.get() + node->child_begin;
    if (node->key & TrieNode::HASHED) slots += HashSlot(rune, node->Size());
    __builtin_prefetch(slots);
  }

  // The node's entry; null for no node and for nodes that only prefix longer words.
  const DictUnit* Unit(const TrieNode* node) const {
    return node != nullptr ? units_[static_cast<size_t>(node - slots_.get())] : nullptr;
  }

  size_t NodeCount() const { return node_count_; }
  size_t MemoryBytes() const {
    return slot_count_ * sizeof(TrieNode) + units_.capacity() * sizeof(const DictUnit*);
  }

 private:
  // Nodes with more children than this get a hash table instead of a sorted run.
  static constexpr uint32_t LINEAR_CHILDREN_MAX = 4;
  // The root's direct table covers code points below this at most.
  static constexpr uint32_t ROOT_TABLE_LIMIT = 0x20000;
  // ... and is built only where it holds a child per this many slots.
  static constexpr size_t ROOT_TABLE_SLOTS_PER_CHILD = 64;

  static uint32_t HashSlot(uint32_t rune, uint32_t bits) { return (rune * 0x9E3779B1u) >> (32 - bits); }

  struct FreeSlots {
    void operator()(TrieNode* p) const { std::free(p); }
  };

  // Walks land on random slots: an array of a huge page or more is aligned
  // to 2 MiB and offered transparent huge pages, so that fewer address
  // translations miss. A smaller one takes cache lines: a huge page would
  // only add a 2 MiB clear to every small trie built.
  void AllocateSlots(size_t count) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    constexpr size_t LINE = 64;
    const size_t align = count * sizeof(TrieNode) >= HUGE_PAGE ? HUGE_PAGE : LINE;
    const size_t bytes = (count * sizeof(TrieNode) + align - 1) / align * align;
    TrieNode* p = bytes == 0 ? nullptr : static_cast<TrieNode*>(std::aligned_alloc(align, bytes));
    if (bytes != 0 && p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr && align == HUGE_PAGE) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    slots_.reset(p);
    slot_count_ = count;
    for (size_t i = 0; i < count; ++i) new (&p[i]) TrieNode{0.0, TrieNode::EMPTY, 0};
  }

  template <class WordAt>
  void Build(size_t count, WordAt word_at, const std::vector<const DictUnit*>& units) {
    // Sorting the words (stably, so equal words keep their input order) puts
    // every node's words in one run, the word that ends at the node first and
    // the last of equal words last.
    std::vector<uint32_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const Unicode& word = word_at(i);
      if (!word.empty() && *std::max_element(word.begin(), word.end()) <= MAX_RUNE) {
        order.push_back(static_cast<uint32_t>(i));
      }
    }
    const auto less = [&word_at](uint32_t a, uint32_t b) {
      const Unicode& x = word_at(a);
      const Unicode& y = word_at(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    };
    // A dictionary file usually comes sorted: only what follows its longest
    // sorted prefix is sorted, then merged in. Both steps are stable, and
    // the prefix precedes the rest in the input, so equal words still keep
    // their input order.
    const auto sorted_end = std::is_sorted_until(order.begin(), order.end(), less);
    if (sorted_end != order.end()) {
      std::stable_sort(sorted_end, order.end(), less);
      // The rest is short as a rule (the user words): each of its words goes
      // after the prefix's last word that is not greater, found by binary
      // search, rather than by a merge that compares the whole prefix.
      std::vector<uint32_t> merged;
      merged.reserve(order.size());
      auto from = order.begin();
      for (auto it = sorted_end; it != order.end(); ++it) {
        const auto to = std::upper_bound(from, sorted_end, *it, less);
        merged.insert(merged.end(), from, to);
        merged.push_back(*it);
        from = to;
      }
      merged.insert(merged.end(), from, sorted_end);
      order.swap(merged);
    }

    // One pass over the sorted words makes the nodes: a word shares the
    // nodes of its longest common prefix with the word before it and adds
    // one node per rune after that. Nodes are numbered as they are made, so
    // the children of a node come in ascending rune order; a word given
    // several times ends at the same node, whose entry is the last one.
    std::vector<uint32_t> rune_of{0}, parent_of{0};
    std::vector<const DictUnit*> unit_of{nullptr};
    rune_of.reserve(2 * order.size() + 1);
    parent_of.reserve(2 * order.size() + 1);
    unit_of.reserve(2 * order.size() + 1);
    std::vector<uint32_t> path{0};  // path[d]: the node of the previous word's first d runes
    const Unicode* previous = nullptr;
    for (const uint32_t k : order) {
      const Unicode& word = word_at(k);
      size_t common = 0;
      if (previous != nullptr) {
        const size_t limit = std::min(previous->size(), word.size());
        while (common < limit && (*previous)[common] == word[common]) ++common;
      }
      path.resize(word.size() + 1);
      for (size_t d = common; d < word.size(); ++d) {
        path[d + 1] = static_cast<uint32_t>(rune_of.size());
        rune_of.push_back(word[d]);
        parent_of.push_back(path[d]);
        unit_of.push_back(nullptr);
      }
      unit_of[path[word.size()]] = units[k];
      previous = &word;
    }
    node_count_ = rune_of.size();
    const uint32_t node_count = static_cast<uint32_t>(node_count_);
    order = std::vector<uint32_t>();
    path = std::vector<uint32_t>();

    // The children of node x, in ascending rune order, are
    // child_list[first_child[x], first_child[x + 1]).
    std::vector<uint32_t> first_child(size_t{node_count} + 1, 0);
    for (uint32_t c = 1; c < node_count; ++c) ++first_child[parent_of[c] + 1];
    for (uint32_t x = 0; x < node_count; ++x) first_child[x + 1] += first_child[x];
    std::vector<uint32_t> child_list(node_count > 0 ? node_count - 1 : 0);
    {
      std::vector<uint32_t> fill(first_child.begin(), first_child.end() - 1);
      for (uint32_t c = 1; c < node_count; ++c) child_list[fill[parent_of[c]]++] = c;
    }
    parent_of = std::vector<uint32_t>();

    // The root's children below the bound are slots indexed by their rune;
    // the rest (ascending, so after them) get slots like any node's children.
    // A sparse table (fewer children than one per ROOT_TABLE_SLOTS_PER_CHILD
    // slots, as in a small dictionary) is not worth its memory and its
    // clearing: then all of the root's children are hashed.
    uint32_t root_end = first_child[0];
    root_table_size_ = 0;
    for (uint32_t i = first_child[0]; i < first_child[1] && rune_of[child_list[i]] < ROOT_TABLE_LIMIT; ++i) {
      root_table_size_ = rune_of[child_list[i]] + 1;
      root_end = i + 1;
    }
    if (size_t{root_end - first_child[0]} * ROOT_TABLE_SLOTS_PER_CHILD < root_table_size_) {
      root_table_size_ = 0;
      root_end = first_child[0];
    }
    size_t slot_count = root_table_size_;
    std::vector<uint32_t> child_begin(node_count), shape(node_count);
    for (uint32_t node = 0; node < node_count; ++node) {
      const uint32_t begin = node == 0 ? root_end : first_child[node];
      const uint32_t children = first_child[node + 1] - begin;
      child_begin[node] = static_cast<uint32_t>(slot_count);
      if (children <= LINEAR_CHILDREN_MAX) {
        shape[node] = children << TrieNode::SIZE_SHIFT;
        slot_count += children;
      } else {
        uint32_t bits = 1;
        while ((1u << bits) < 2 * children) ++bits;
        shape[node] = TrieNode::HASHED | (bits << TrieNode::SIZE_SHIFT);
        slot_count += size_t{1} << bits;
      }
      if (unit_of[node] != nullptr) shape[node] |= TrieNode::HAS_UNIT;
    }
    AllocateSlots(slot_count);
    units_.assign(slot_count, nullptr);
    const auto place = [&](uint32_t node, size_t slot) {
      slots_[slot] = TrieNode{unit_of[node] != nullptr ? unit_of[node]->weight : 0.0, shape[node] | rune_of[node],
                              child_begin[node]};
      units_[slot] = unit_of[node];
    };
    root_ = TrieNode{0.0, shape[0], child_begin[0]};
    for (uint32_t i = first_child[0]; i < root_end; ++i) place(child_list[i], rune_of[child_list[i]]);
    for (uint32_t node = 0; node < node_count; ++node) {
      const uint32_t begin = node == 0 ? root_end : first_child[node];
      const size_t base = child_begin[node];
      const uint32_t size = (shape[node] & TrieNode::SIZE_MASK) >> TrieNode::SIZE_SHIFT;
      const bool hashed = (shape[node] & TrieNode::HASHED) != 0;
      for (uint32_t i = begin; i < first_child[node + 1]; ++i) {
        const uint32_t c = child_list[i];
        if (!hashed) {
          place(c, base + (i - begin));
          continue;
        }
        uint32_t k = HashSlot(rune_of[c], size);
        while (slots_[base + k].key != TrieNode::EMPTY) k = (k + 1) & ((1u << size) - 1);
        place(c, base + k);
      }
    }
  }

  TrieNode root_{0.0, 0, 0};         // the root's children at or above the table's bound
  uint32_t root_table_size_ = 0;      // slots [0, root_table_size_) are the root's children by rune
  size_t node_count_ = 0;
  std::unique_ptr<TrieNode[], FreeSlots> slots_;  // every node but the root, in its parent's slots
  size_t slot_count_ = 0;
  std::vector<const DictUnit*> units_;   // by slot, null where no word ends
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vela
