// The interpreter lock released for a cut, taken back with a short spin
// instead of a sleep when another cutting thread is about to let it go.
//
// Threads cutting at once meet at the interpreter lock twice per call: they
// release it for the cut and take it back to build the list of words. A
// thread that asks for a lock held by another sleeps in the interpreter and
// is woken by the kernel when the lock is released, which (on a virtual
// machine above all) can take longer than the cut of a line. Cutting threads
// therefore leave a mark while they hold the lock between two cuts (building
// their list, running the caller's loop): a thread whose cut ends while such
// a mark stands waits, spinning, until the holder releases the lock for its
// next cut, and only then asks for it, which then succeeds at once. A thread
// that finds no mark claims the place with one before it asks, so that the
// other, whose cut may end in the same instant, waits for it instead of
// asking at once and sleeping (before the claim, about one call in thirty
// with two threads slept so). A holder that keeps the lock longer than
// kHoldNs is not waited for, no thread spins longer than kSpinNs, and one
// thread spins at a time, so a thread that does something else with the
// lock costs the others nothing but a sleep, as it would without the mark.
//
// The cost falls on other Python threads: while cutting threads hand the
// lock to each other so, a thread that runs Python code gets fewer turns.
// In a build without the interpreter lock (free-threaded) there is nothing
// to hand over: the lock is only released and taken back.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// DURUROVEZO_NO_LOCK_HANDOFF (a compile definition) leaves it out too, for
// measuring what it does (bench/bench_threads.py).
#if defined(Py_GIL_DISABLED) || defined(DURUROVEZO_NO_LOCK_HANDOFF)
#define DURUROVEZO_LOCK_HANDOFF 0
#else
#define DURUROVEZO_LOCK_HANDOFF 1
#endif

namespace vela {
namespace typing {
namespace text {
namespace pybind {

class ReleasedLock {
 public:
  // Releases the interpreter lock, which the calling thread holds.
  ReleasedLock() : state_(PyEval_SaveThread()) {
    if (!DURUROVEZO_LOCK_HANDOFF) return;
    uint64_t mark = OwnMark();
    if (mark != 0) {
      // Cleared only if still ours: another thread may hold the lock by now.
      Holder().compare_exchange_strong(mark, 0, std::memory_order_release, std::memory_order_relaxed);
      OwnMark() = 0;
    }
  }

  // Takes the lock back. Call it rather than leave it to the destructor: a
  // thread that asks for the lock once the interpreter is ending is ended
  // there by the interpreter (pthread_exit, which unwinds the stack), and
  // an unwind that meets a destructor, which may not throw, ends the
  // process.
  void Reacquire() {
    PyThreadState* state = state_;
    if (state == nullptr) return;
    state_ = nullptr;  // an unwind from here must not ask again
    if (!DURUROVEZO_LOCK_HANDOFF) {
      PyEval_RestoreThread(state);
      return;
    }
    WaitForHolder();
    PyEval_RestoreThread(state);
    const uint64_t mark = NowNs() | 1;
    OwnMark() = mark;
    Holder().store(mark, std::memory_order_release);
  }

  // Takes the lock back if Reacquire has not.
  ~ReleasedLock() { Reacquire(); }

  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  // Longer than building the list of a long line and going round the
  // caller's loop; far shorter than the interpreter's switch interval.
  static constexpr uint64_t kHoldNs = 100000;
  static constexpr uint64_t kSpinNs = 2 * kHoldNs;

  // When the cutting thread that holds the lock, or is about to ask for it,
  // took or claimed it (nanoseconds, odd), or 0.
  static std::atomic<uint64_t>& Holder() {
    static std::atomic<uint64_t> holder{0};
    return holder;
  }
  static std::atomic<int>& Spinners() {
    static std::atomic<int> spinners{0};
    return spinners;
  }
  static uint64_t& OwnMark() {
    thread_local uint64_t mark = 0;
    return mark;
  }

  static uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }

  // Tells the core that this is a spin-wait loop (it may yield to the other
  // hardware thread, and saves power); a compiler barrier where the
  // architecture has no such hint.
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__powerpc__) || defined(__powerpc64__)
    __asm__ __volatile__("or 27,27,27" ::: "memory");
#elif defined(__riscv)
    __asm__ __volatile__(".insn i 0x0F, 0, x0, x0, 0x010" ::: "memory");  // pause (Zihintpause), a fence elsewhere
#else
    __asm__ __volatile__("" ::: "memory");
#endif
  }

  // Returns when the lock may be asked for: the place is claimed, the holder
  // has kept it too long, this thread has spun long enough, or another
  // thread is spinning already.
  static void WaitForHolder() {
    std::atomic<uint64_t>& holder = Holder();
    uint64_t mark = holder.load(std::memory_order_acquire);
    if (mark == 0 && holder.compare_exchange_strong(mark, NowNs() | 1, std::memory_order_acq_rel)) return;
    std::atomic<int>& spinners = Spinners();
    if (spinners.fetch_add(1, std::memory_order_acq_rel) != 0) {
      spinners.fetch_sub(1, std::memory_order_release);
      return;
    }
    const uint64_t start = NowNs();
    for (;;) {
      if (mark == 0) {
        // A failed exchange loads the mark that won.
        if (holder.compare_exchange_strong(mark, NowNs() | 1, std::memory_order_acq_rel)) break;
        continue;
      }
      const uint64_t now = NowNs();
      // Signed: a mark taken on another core may read as just after now.
      if (static_cast<int64_t>(now - mark) > static_cast<int64_t>(kHoldNs) || now - start > kSpinNs) break;
      for (int i = 0; i < 64; ++i) {
        Pause();
        const uint64_t seen = holder.load(std::memory_order_acquire);
        if (seen != mark) {
          mark = seen;
          break;
        }
      }
    }
    spinners.fetch_sub(1, std::memory_order_release);
  }

  PyThreadState* state_;
};

// Runs work() with the interpreter lock released, plainly (no hand-over:
// for work that may wait on the system, such as file I/O), and takes the
// lock back outside any destructor (see ReleasedLock::Reacquire). What
// work() throws is rethrown once the lock is held again.
template <class Work>
void WithoutLock(Work&& work) {
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pybind
}  // namespace text
}  // namespace typing
}  // namespace vela
