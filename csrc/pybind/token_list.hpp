// A list of string tokens as views into the Python objects' own UTF-8
// buffers, so a call converts no token into a std::string. The views are
// valid for the duration of one bound call: the interpreter lock is held
// throughout and no Python code runs while the native operation reads them.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

namespace vela {
namespace typing {
namespace text {
namespace pybind {

struct StringTokenList {
  std::vector<std::string_view> views;
  std::vector<PyObject*> items;  // the element objects, by position
  bool held = false;             // whether `items` are references of ours, released with the list

  StringTokenList() = default;
  StringTokenList(const StringTokenList&) = delete;
  StringTokenList& operator=(const StringTokenList&) = delete;
  StringTokenList(StringTokenList&& other) noexcept
      : views(std::move(other.views)), items(std::move(other.items)), held(other.held) {
    other.items.clear();
    other.held = false;
  }
  StringTokenList& operator=(StringTokenList&& other) noexcept {
    if (this != &other) {
      Release();
      views = std::move(other.views);
      items = std::move(other.items);
      held = other.held;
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
    for (PyObject* item : value.items) {
      // An ASCII str holds its UTF-8 bytes itself: read them in place.
      if (PyUnicode_CheckExact(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
        value.views.emplace_back(static_cast<const char*>(PyUnicode_DATA(item)),
                                 static_cast<size_t>(PyUnicode_GET_LENGTH(item)));
      } else if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {
          PyErr_Clear();
          return false;
        }
        value.views.emplace_back(data, static_cast<size_t>(size));
      } else if (PyBytes_Check(item)) {
        value.views.emplace_back(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
      } else if (PyByteArray_Check(item)) {
        value.views.emplace_back(PyByteArray_AS_STRING(item),
                                 static_cast<size_t>(PyByteArray_GET_SIZE(item)));
      } else {
        return false;
      }
    }
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11
