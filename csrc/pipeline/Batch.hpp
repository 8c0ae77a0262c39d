// Many texts on many cores: a batch of texts as UTF-8 side by side, and a
// runner that hands contiguous ranges of the batch to native threads.
// Results are merged by range in order, so nothing depends on the number of
// threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vela {
namespace typing {
namespace text {

struct TextBatch {
  std::string bytes;
  std::vector<size_t> ends;  // text i is bytes[start(i), ends[i])

  size_t size() const { return ends.size(); }
  size_t start(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  std::string_view text(size_t i) const { return std::string_view(bytes).substr(start(i), ends[i] - start(i)); }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// A failure while working on one item of a batch: the item's index in the
// batch and what was thrown.
struct ItemFailure {
  size_t index;
  std::exception_ptr cause;
};

// The number of threads for `workers`: itself when positive, every core for
// -1. Throws std::invalid_argument for 0 and any other negative number.
unsigned ResolveWorkers(long long workers);

// Splits the items [0, n) into contiguous ranges, a few per thread, whose
// costs shrink toward the end (as wanted, wanted - 1, ..., 1), so that the
// last ranges handed out are short and the threads finish close together
// (cost_end(i) is the cost of the items [0, i], not decreasing): range k is
// [bounds[k], bounds[k + 1]). Returns the number of ranges.
template <class CostEnd>
size_t SplitRanges(size_t n, unsigned threads, CostEnd&& cost_end, std::vector<size_t>& bounds) {
  bounds.assign(1, 0);
  if (n == 0) return 0;
  // Several ranges per thread, so that a slow range does not hold the others up.
  const size_t wanted = threads <= 1 ? 1 : std::min<size_t>(n, size_t{threads} * 4);
  const double total = static_cast<double>(cost_end(n - 1)) + 1.0;
  const double shares = static_cast<double>(wanted) * static_cast<double>(wanted + 1) / 2.0;
  double share = 0.0;
  size_t i = 0;
  for (size_t k = 1; k < wanted; ++k) {
    share += static_cast<double>(wanted - (k - 1));
    const double target = total * share / shares;
    while (i < n && static_cast<double>(cost_end(i)) < target) ++i;
    if (i > bounds.back() && i < n) bounds.push_back(i);
  }
  bounds.push_back(n);
  return bounds.size() - 1;
}

// Runs fn(k, bounds[k], bounds[k + 1]) for every range k on up to
// `threads` threads, the calling one among them. Every range runs; then
// the failure of the first failing item is rethrown as ItemFailure (fn
// throws ItemFailure to name the item, anything else names the range's
// first item).
template <class Fn>
void RunRanges(const std::vector<size_t>& bounds, unsigned threads, Fn&& fn) {
  const size_t ranges = bounds.size() - 1;
  if (ranges == 0) return;
  std::vector<ItemFailure> failures(ranges, ItemFailure{0, nullptr});
  std::atomic<size_t> next{0};
  const auto work = [&]() {
    for (size_t k; (k = next.fetch_add(1)) < ranges;) {
      try {
        fn(k, bounds[k], bounds[k + 1]);
      } catch (const ItemFailure& failure) {
        failures[k] = failure;
      } catch (...) {
        failures[k] = ItemFailure{bounds[k], std::current_exception()};
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min<size_t>(threads, ranges) - 1;
  try {
    for (size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
  } catch (...) {
    // No more threads: those started and this one do the work.
  }
  work();
  for (auto& thread : pool) thread.join();
  for (const auto& failure : failures) {
    if (failure.cause) throw failure;
  }
}

}  // namespace text
}  // namespace typing
}  // namespace vela
