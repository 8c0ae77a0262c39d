// A growable array of trivially copyable elements that keeps the first 16
// inline and moves to a malloc'd block, doubling, only beyond that.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace vela {
namespace typing {
namespace text {
namespace limonp {

constexpr size_t LOCAL_VECTOR_INLINE_CAPACITY = 16;

template <class T>
class LocalVector {
  static_assert(std::is_trivially_copyable<T>::value, "LocalVector moves elements as raw bytes");

 public:
  LocalVector() : data_(inline_buf_), size_(0), capacity_(LOCAL_VECTOR_INLINE_CAPACITY) {
    std::memset(static_cast<void*>(inline_buf_), 0, sizeof(inline_buf_));
  }
  LocalVector(const LocalVector& other) : LocalVector() { CopyFrom(other); }
  LocalVector& operator=(const LocalVector& other) {
    if (this != &other) {
      clear();
      CopyFrom(other);
    }
    return *this;
  }
  ~LocalVector() { FreeHeap(); }

  void clear() {
    FreeHeap();
    data_ = inline_buf_;
    size_ = 0;
    capacity_ = LOCAL_VECTOR_INLINE_CAPACITY;
  }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    T* block = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(block), data_, capacity_ * sizeof(T));
    FreeHeap();
    data_ = block;
    capacity_ = n;
  }

  void push_back(const T& x) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data_[size_++] = x;
  }

  // Makes the first n elements the contents, for a writer that filled them
  // through begin() itself: n must not exceed capacity().
  void resize_uninitialized(size_t n) { size_ = n; }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  void FreeHeap() {
    if (data_ != inline_buf_) std::free(data_);
  }
  void CopyFrom(const LocalVector& other) {
    if (other.data_ != other.inline_buf_) {
      T* block = static_cast<T*>(std::malloc(other.capacity_ * sizeof(T)));
      if (block == nullptr) throw std::bad_alloc();
      data_ = block;
    }
    std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
    capacity_ = other.capacity_;
  }

  T inline_buf_[LOCAL_VECTOR_INLINE_CAPACITY];
  T* data_;
  size_t size_;
  size_t capacity_;
};

}  // namespace limonp
}  // namespace text
}  // namespace typing
}  // namespace vela
