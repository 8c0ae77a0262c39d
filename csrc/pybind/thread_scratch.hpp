// Storage a bound call works in: the calling thread's own T, reused across
// calls so that a call allocates nothing it allocated before. Building a
// result can run Python code (a collection that calls a finaliser) which may
// make another call on the same thread while the first still uses its
// storage: such a nested call gets a T of its own.
#pragma once

#include <memory>
#include <utility>

namespace vela {
namespace typing {
namespace text {
namespace pybind {

template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    Slot& slot = ThreadSlot();
    if (slot.busy) {
      own_.reset(new T());
      value_ = own_.get();
    } else {
      slot.busy = true;
      value_ = &slot.value;
    }
  }
  ThreadScratch(ThreadScratch&& other) noexcept : value_(other.value_), own_(std::move(other.own_)) {
    other.value_ = nullptr;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ThreadScratch& operator=(ThreadScratch&&) = delete;
  ~ThreadScratch() {
    if (value_ != nullptr && !own_) ThreadSlot().busy = false;
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  // Whether this is the thread's T (not a nested call's own).
  bool shared() const { return !own_; }

 private:
  struct Slot {
    T value;
    bool busy = false;
  };
  static Slot& ThreadSlot() {
    thread_local Slot slot;
    return slot;
  }

  T* value_;
  std::unique_ptr<T> own_;
};

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
