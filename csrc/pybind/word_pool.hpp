// The str objects a thread's cuts handed out, reused for later cuts once
// their callers have let them go.
//
// A caller mostly drops a list of words soon after the cut that made it. The
// pool keeps a reference to each short word it hands out; a word whose only
// reference is then the pool's is reachable from nowhere else, so the next
// word of the same length and width is written into it instead of freeing one
// str and allocating another. Such a word is taken and filled while the cut
// still runs without the interpreter lock, and the lock is held only to check
// which words came back and to build the list: with several cutting threads,
// the time each holds the lock (which they take in turn) is what limits them,
// and each thread's words stay in memory its own core touched last.
//
// A word may be reused only when nothing can tell: it has no other reference,
// is not interned, and has no UTF-8 or wchar_t form cached in it (those would
// have to be freed; such words are simply let go). Its hash is reset. A word
// still in use at the next call is held for one call more (a caller that keeps
// a list until the next one is returned still gets its words back), and then
// let go. A thread thus keeps at most 2 x 2,048 words it handed out and 128
// free ones per length and width (a few hundred in all for lines of text).
// The pool lives in the thread state's dict, which the interpreter clears,
// with the lock held, when the thread ends: that releases every word.
//
// This reads fields of the interpreter's str layout that the non-limited
// headers declare (3.8 to 3.13); elsewhere, and in builds without the
// interpreter lock, there is no pool and every word is a new str.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && !defined(Py_LIMITED_API)
#define DURUROVEZO_WORD_POOL 1
#else
#define DURUROVEZO_WORD_POOL 0
#endif

namespace vela {
namespace typing {
namespace text {
namespace pybind {

class WordPool {
 public:
  static constexpr Py_ssize_t kMaxLength = 16;  // longer words are not pooled
  static constexpr size_t kMaxHeld = 2048;      // words held from one call
  static constexpr size_t kMaxFree = 128;       // free words kept per length and width

  // The lists of words held are made full size at once, so that adding to
  // them never allocates (nor fails) while words move between them.
  WordPool() {
    newer_.reserve(kMaxHeld);
    older_.reserve(kMaxHeld);
  }
  WordPool(const WordPool&) = delete;
  WordPool& operator=(const WordPool&) = delete;
  // Runs with the interpreter lock held (the thread state's dict is cleared so).
  ~WordPool() {
    for (PyObject* word : older_) Py_DECREF(word);
    for (PyObject* word : newer_) Py_DECREF(word);
    for (std::vector<PyObject*>& bucket : free_)
      for (PyObject* word : bucket) Py_DECREF(word);
  }

  // With the lock held: the calling thread's pool, its words that came back
  // made free, or nullptr when the pool is in use (a call nested in another,
  // from a finaliser) or cannot be had. Release it when done.
  static WordPool* Acquire() {
#if DURUROVEZO_WORD_POOL
    static PyObject* const key = PyUnicode_InternFromString("dururovezo.WordPool");
    PyObject* dict = PyThreadState_GetDict();
    if (key == nullptr || dict == nullptr) return Fail();
    WordPool* pool;
    PyObject* capsule = PyDict_GetItemWithError(dict, key);
    if (capsule != nullptr) {
      pool = static_cast<WordPool*>(PyCapsule_GetPointer(capsule, kCapsuleName));
      if (pool == nullptr) return Fail();
    } else {
      if (PyErr_Occurred()) return Fail();
      try {
        pool = new WordPool();
      } catch (const std::bad_alloc&) {
        return Fail();
      }
      capsule = PyCapsule_New(pool, kCapsuleName, [](PyObject* c) {
        Destroy(static_cast<WordPool*>(PyCapsule_GetPointer(c, kCapsuleName)));
      });
      if (capsule == nullptr) {
        delete pool;
        return Fail();
      }
      const int stored = PyDict_SetItem(dict, key, capsule);
      Py_DECREF(capsule);  // the dict's reference keeps it, or it deleted the pool
      if (stored < 0) return Fail();
    }
    if (pool->busy_) return nullptr;
    pool->busy_ = true;
    pool->Recycle();
    return pool;
#else
    return nullptr;
#endif
  }
  // Needs no lock: a thread ended by the interpreter's end while it cuts
  // gives its pool back while its stack unwinds, without the lock.
  void Release() { busy_ = false; }

  // Without the lock: a free word for n code points whose largest is
  // max_char, its hash reset, to be filled in, or nullptr. The pool keeps its
  // reference (the only one); the list's is added with the lock held.
  PyObject* Reuse(Py_ssize_t n, uint32_t max_char) {
#if DURUROVEZO_WORD_POOL
    if (n > kMaxLength || newer_.size() >= kMaxHeld) return nullptr;
    std::vector<PyObject*>& bucket = free_[Bucket(Width(max_char), n)];
    if (bucket.empty()) return nullptr;
    PyObject* word = bucket.back();
    bucket.pop_back();
    reinterpret_cast<PyASCIIObject*>(word)->hash = -1;
    newer_.push_back(word);
    return word;
#else
    (void)n;
    (void)max_char;
    return nullptr;
#endif
  }

  // With the lock: a new str for n code points whose largest is max_char
  // (the caller's reference), which the pool keeps too if it may reuse it.
  PyObject* Fresh(Py_ssize_t n, uint32_t max_char) {
    PyObject* word = PyUnicode_New(n, max_char);
    if (word != nullptr && n <= kMaxLength && newer_.size() < kMaxHeld) {
      Py_INCREF(word);
      newer_.push_back(word);
    }
    return word;
  }

 private:
  static constexpr const char* kCapsuleName = "dururovezo.WordPool";

  // When the thread state's dict is cleared. A pool still in use belongs to
  // a call that runs without the lock while the interpreter clears the
  // states of its threads (the interpreter ends, or a child process forgets
  // the threads of its parent); that call may still read it, and will not
  // get the lock back to free it: it is left, words and all.
  static void Destroy(WordPool* pool) {
    if (!pool->busy_) delete pool;
  }

  static WordPool* Fail() {
    PyErr_Clear();
    return nullptr;
  }

  // What PyUnicode_New makes for a largest code point: 0 ASCII, 1 Latin-1,
  // 2 two bytes, 3 four bytes per code point.
  static unsigned Width(uint32_t max_char) {
    return max_char < 0x80 ? 0 : max_char < 0x100 ? 1 : max_char < 0x10000 ? 2 : 3;
  }
  static size_t Bucket(unsigned width, Py_ssize_t n) {
    return width * static_cast<size_t>(kMaxLength) + static_cast<size_t>(n - 1);
  }

#if DURUROVEZO_WORD_POOL
  // Whether only the pool refers to the word and nothing is cached in it.
  static bool Unused(PyObject* word) {
    if (Py_REFCNT(word) != 1 || PyUnicode_CHECK_INTERNED(word)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (reinterpret_cast<PyASCIIObject*>(word)->wstr != nullptr) return false;
#endif
    return PyUnicode_IS_ASCII(word) || reinterpret_cast<PyCompactUnicodeObject*>(word)->utf8 == nullptr;
  }

  void Free(PyObject* word) {
    const int kind = PyUnicode_KIND(word);
    const unsigned width = PyUnicode_IS_ASCII(word)          ? 0
                           : kind == PyUnicode_1BYTE_KIND    ? 1
                           : kind == PyUnicode_2BYTE_KIND    ? 2
                                                             : 3;
    std::vector<PyObject*>& bucket = free_[Bucket(width, PyUnicode_GET_LENGTH(word))];
    if (bucket.size() < kMaxFree) {
      try {
        bucket.push_back(word);
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it: let it go.
      }
    }
    Py_DECREF(word);
  }

  // The words of the call before last are let go if still in use; those of
  // the last call are kept one call more.
  void Recycle() {
    for (PyObject* word : older_) {
      if (Unused(word)) {
        Free(word);
      } else {
        Py_DECREF(word);
      }
    }
    older_.clear();
    for (PyObject* word : newer_) {
      if (Unused(word)) {
        Free(word);
      } else {
        older_.push_back(word);
      }
    }
    newer_.clear();
  }
#endif

  std::vector<PyObject*> newer_;  // handed out by the last call
  std::vector<PyObject*> older_;  // by the one before, still in use at the last call
  std::vector<PyObject*> free_[4 * kMaxLength];
  bool busy_ = false;
};

// The calling thread's pool for one call, or none (get() is nullptr).
class PoolLease {
 public:
  explicit PoolLease(bool wanted) : pool_(wanted ? WordPool::Acquire() : nullptr) {}
  ~PoolLease() {
    if (pool_ != nullptr) pool_->Release();
  }
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  WordPool* get() const { return pool_; }

 private:
  WordPool* pool_;
};

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
