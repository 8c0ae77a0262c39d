// A list of string tokens as views of their UTF-8 bytes, so a call converts
// no token into a std::string. An ASCII str and bytes are read in place (they
// cannot change, and the call holds them); any other str is encoded, and a
// bytearray copied, into one buffer for the call (asking the str for its
// UTF-8 would attach a copy to every token object, one allocation each, kept
// as long as the token lives; a bytearray may be resized by Python code that
// runs while the result is built). The views are valid for the duration of
// one bound call, whatever Python code runs meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "pybind/thread_scratch.hpp"

namespace vela {
namespace typing {
namespace text {
namespace pybind {

// The bytes of the tokens encoded for one call: the thread's buffer (a
// ThreadScratch), taken only by calls that have text to encode.
class Utf8Buffer {
 public:
  Utf8Buffer() = default;
  Utf8Buffer(Utf8Buffer&& other) noexcept : lease_(std::move(other.lease_)) { other.lease_.reset(); }
  Utf8Buffer& operator=(Utf8Buffer&& other) noexcept {
    if (this != &other) {
      Release();
      if (other.lease_) lease_.emplace(std::move(*other.lease_));
      other.lease_.reset();
    }
    return *this;
  }
  ~Utf8Buffer() { Release(); }

  // Room for `size` bytes, which stay where they are until Release.
  char* Reserve(size_t size) {
    Release();
    lease_.emplace();
    std::vector<char>& bytes = **lease_;
    if (bytes.size() < size) bytes.resize(size);
    return bytes.data();
  }

  void Release() {
    // A huge call gives the thread's memory back.
    if (lease_ && lease_->shared() && (*lease_)->size() > kRetainedBytes) std::vector<char>().swap(**lease_);
    lease_.reset();
  }

 private:
  static constexpr size_t kRetainedBytes = size_t{1} << 20;
  std::optional<ThreadScratch<std::vector<char>>> lease_;
};

// Writes the UTF-8 form of n code points of one kind to out; returns the end
// of what was written, or nullptr at a surrogate (which UTF-8 cannot carry).
template <class Char>
char* EncodeUtf8(const Char* text, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = text[i];
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if ((c & 0xF800) == 0xD800) return nullptr;
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct StringTokenList {
  std::vector<std::string_view> views;
  std::vector<PyObject*> items;  // the element objects, by position
  bool held = false;             // whether `items` are references of ours, released with the list
  Utf8Buffer utf8;               // the bytes of the str tokens that are not ASCII

  StringTokenList() = default;
  StringTokenList(const StringTokenList&) = delete;
  StringTokenList& operator=(const StringTokenList&) = delete;
  StringTokenList(StringTokenList&& other) noexcept
      : views(std::move(other.views)), items(std::move(other.items)), held(other.held), utf8(std::move(other.utf8)) {
    other.items.clear();
    other.held = false;
  }
  StringTokenList& operator=(StringTokenList&& other) noexcept {
    if (this != &other) {
      Release();
      views = std::move(other.views);
      items = std::move(other.items);
      held = other.held;
      utf8 = std::move(other.utf8);
      other.items.clear();
      other.held = false;
    }
    return *this;
  }
  ~StringTokenList() { Release(); }

  void Release() {
    if (held) {
      for (PyObject* item : items) Py_DECREF(item);
    }
    items.clear();
    held = false;
    utf8.Release();
  }

  // The dict key for the token at `index`: the element itself when it is an
  // exact str, else a str decoded strictly from its bytes.
  pybind11::object Key(size_t index) const {
    PyObject* item = items[index];
    if (PyUnicode_CheckExact(item)) return pybind11::reinterpret_borrow<pybind11::object>(item);
    const std::string_view v = views[index];
    PyObject* key = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr);
    if (key == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(key);
  }
};

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela

namespace pybind11 {
namespace detail {

// Accepts what a list of std::string accepts: any sequence that is not
// itself str or bytes, each element a str (as UTF-8), bytes or bytearray.
template <>
struct type_caster<vela::typing::text::pybind::StringTokenList> {
  PYBIND11_TYPE_CASTER(vela::typing::text::pybind::StringTokenList, const_name("list[str]"));

  bool load(handle src, bool) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
    value.views.clear();
    value.Release();
    if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr())) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(src.ptr());
      PyObject** items = PySequence_Fast_ITEMS(src.ptr());
      value.views.reserve(static_cast<size_t>(n));
      value.items.assign(items, items + n);
      // A list can change while the call runs: building the result may
      // start a garbage collection whose finalisers run Python code. Its
      // elements are held, so that every view and key stays valid.
      if (PyList_CheckExact(src.ptr())) {
        value.held = true;
        for (PyObject* item : value.items) Py_INCREF(item);
      }
    } else {
      // Other sequences may make their items as they go: each is held.
      value.held = true;
      const auto seq = reinterpret_borrow<sequence>(src);
      for (const auto& item : seq) {
        value.items.push_back(item.ptr());
        Py_INCREF(item.ptr());
      }
    }
    // ASCII text and bytes are read in place. Other str tokens are encoded,
    // and bytearray tokens copied, after this pass, into one buffer of their
    // worst-case size.
    size_t bound = 0;
    for (PyObject* item : value.items) {
      if (PyUnicode_CheckExact(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
        value.views.emplace_back(static_cast<const char*>(PyUnicode_DATA(item)),
                                 static_cast<size_t>(PyUnicode_GET_LENGTH(item)));
      } else if (PyUnicode_Check(item)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(item) != 0) {
          PyErr_Clear();
          return false;
        }
#endif
        const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(item));
        if (PyUnicode_IS_ASCII(item)) {
          value.views.emplace_back(static_cast<const char*>(PyUnicode_DATA(item)), length);
        } else {
          // Encoded below (the view stays empty until then), in at most 2,
          // 3 or 4 bytes per code point of 1, 2 or 4 bytes.
          const int kind = PyUnicode_KIND(item);
          const size_t most = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
          bound += length * most;
          value.views.emplace_back();
        }
      } else if (PyBytes_Check(item)) {
        value.views.emplace_back(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
      } else if (PyByteArray_Check(item)) {
        // Copied below (the view stays empty until then): a finaliser run
        // while the result is built may resize it, which moves (and frees)
        // its bytes. An empty one has nothing to copy.
        const size_t size = static_cast<size_t>(PyByteArray_GET_SIZE(item));
        bound += size;
        value.views.emplace_back(size == 0 ? "" : nullptr, 0);
      } else {
        return false;
      }
    }
    if (bound == 0) return true;
    char* out = value.utf8.Reserve(bound);
    for (size_t i = 0; i < value.items.size(); ++i) {
      if (value.views[i].data() != nullptr) continue;  // read in place
      PyObject* item = value.items[i];
      if (!PyUnicode_Check(item)) {  // a bytearray
        const size_t size = static_cast<size_t>(PyByteArray_GET_SIZE(item));
        std::memcpy(out, PyByteArray_AS_STRING(item), size);
        value.views[i] = std::string_view(out, size);
        out += size;
        continue;
      }
      const void* data = PyUnicode_DATA(item);
      const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(item));
      char* end;
      switch (PyUnicode_KIND(item)) {
        case PyUnicode_1BYTE_KIND:
          end = vela::typing::text::pybind::EncodeUtf8(static_cast<const Py_UCS1*>(data), length, out);
          break;
        case PyUnicode_2BYTE_KIND:
          end = vela::typing::text::pybind::EncodeUtf8(static_cast<const Py_UCS2*>(data), length, out);
          break;
        default:
          end = vela::typing::text::pybind::EncodeUtf8(static_cast<const Py_UCS4*>(data), length, out);
          break;
      }
      // Like a str that will not encode to UTF-8 for a std::string argument.
      if (end == nullptr) return false;
      value.views[i] = std::string_view(out, static_cast<size_t>(end - out));
      out = end;
    }
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11
