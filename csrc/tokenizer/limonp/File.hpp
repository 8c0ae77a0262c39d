// A data file opened for reading, the way every loader opens one:
//
//   limonp::InputFile ifs(path);
//   FATAL_CHECK(ifs.is_open()) << "open " << path << " failed" << limonp::Reason(ifs.error());
//   const std::string content = ifs.ReadAll();
//
// Only a regular file is opened: a FIFO, a directory or a device is refused
// (is_open() false) without waiting on it, since opening or reading one may
// block for ever or read without end. A path holding a NUL byte would name
// another file once passed to the system: it throws std::invalid_argument
// ("embedded null byte"). Reads interrupted by a signal are retried.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tokenizer/limonp/Logging.hpp"

namespace vela {
namespace typing {
namespace text {
namespace limonp {

// Throws std::invalid_argument "embedded null byte" when `path` holds a NUL
// byte: passed to the system, it would name another file.
inline void CheckPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

// Why a file of this mode is refused (the system's text for a directory,
// "Not a regular file" for a FIFO or a device), or nullptr for a regular file.
inline const char* NotRegular(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (!S_ISREG(mode)) return "Not a regular file";
  return nullptr;
}

class InputFile {
 public:
  explicit InputFile(const std::string& path) : path_(path) {
    CheckPath(path);
    // Non-blocking: opening a FIFO without a writer (or some devices)
    // would otherwise wait; a regular file reads the same either way.
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      error_ = std::strerror(errno);
    } else if (const char* reason = NotRegular(st.st_mode)) {
      error_ = reason;
    } else {
      size_ = static_cast<size_t>(st.st_size);
      return;
    }
    Close();
  }
  ~InputFile() { Close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Why the file is not open (the system's text for the error), or "".
  const std::string& error() const { return error_; }

  // The rest of the file. A read error is fatal (FatalError, after its line).
  std::string ReadAll() {
    std::string content;
    content.resize(size_ + 1);  // one byte more: a file that grew is read on
    size_t used = 0;
    for (;;) {
      if (used == content.size()) content.resize(content.size() * 2);
      const ssize_t got = ::read(fd_, &content[used], content.size() - used);
      if (got < 0 && errno == EINTR) continue;
      FATAL_CHECK(got >= 0) << "read " << path_ << " failed" << Reason(std::strerror(errno));
      if (got == 0) break;
      used += static_cast<size_t>(got);
    }
    content.resize(used);
    return content;
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
  std::string error_;
};

}  // namespace limonp
}  // namespace text
}  // namespace typing
}  // namespace vela
