// One log line per statement, and the fatal check of the data-file loaders.
//
//   LOG_AT(Error) << "Decode " << word << " failed.";
//   FATAL_CHECK(ifs.is_open()) << "open " << path << " failed." << limonp::Reason(ifs.error());
//
// Text streamed into a line (a data-file line, a word, a path) is quoted
// as Bounded (StringUtil.hpp) gives it: a long one is cut, the cut marked. A Reason
// (the system's text for an error) goes into the exception only, after
// ": ", so the log line keeps its text.
//
// A line is "<local time> <source path>:<line> <LEVEL> <message>\n" on
// standard error, flushed. The source path is relative to the repository
// root whatever directory the build ran in. A failed FATAL_CHECK writes its
// line and then throws FatalError carrying the message, so the operation is
// abandoned and the exception reaches Python as RuntimeError.
#pragma once

#include <cstddef>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tokenizer/limonp/StringUtil.hpp"

namespace vela {
namespace typing {
namespace text {
namespace limonp {

enum LogLevel : size_t { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

static const char* const LOG_LEVEL_NAMES[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Reason {
  explicit Reason(std::string text) : text(std::move(text)) {}
  std::string text;
};

// The path from the last "csrc/" component on.
constexpr const char* SourcePath(const char* path) {
  const char* result = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if ((p == path || p[-1] == '/') && p[0] == 'c' && p[1] == 's' && p[2] == 'r' && p[3] == 'c' &&
        p[4] == '/') {
      result = p;
    }
  }
  return result;
}

class Logger {
 public:
  Logger(size_t level, const char* file, int line) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    stream_.write(stamp, static_cast<std::streamsize>(n));
    stream_ << ' ' << file << ':' << line << ' ' << LOG_LEVEL_NAMES[level] << ' ';
    message_start_ = static_cast<size_t>(stream_.tellp());
  }
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() {
    if (!written_) Write();
  }

  std::ostream& Message() { return stream_; }
  Logger& Statement() { return *this; }

  void SetReason(std::string reason) { reason_ = std::move(reason); }

  // Writes the fatal line, then abandons the operation.
  [[noreturn]] void Raise() {
    Write();
    std::string message = stream_.str().substr(message_start_);
    if (!reason_.empty()) message += ": " + reason_;
    throw FatalError(message);
  }

 private:
  void Write() {
    written_ = true;
    std::cerr << stream_.str();
    std::cerr << '\n';
    std::cerr.flush();
  }

  std::ostringstream stream_;
  size_t message_start_ = 0;
  std::string reason_;
  bool written_ = false;
};

template <typename T>
Logger& operator<<(Logger& logger, const T& value) {
  logger.Message() << value;
  return logger;
}
inline Logger& operator<<(Logger& logger, std::string_view text) {
  if (text.size() <= kMaxQuoted) {
    logger.Message() << text;
  } else {
    logger.Message() << Bounded(text);
  }
  return logger;
}
inline Logger& operator<<(Logger& logger, const std::string& text) { return logger << std::string_view(text); }
inline Logger& operator<<(Logger& logger, const char* text) { return logger << std::string_view(text); }
inline Logger& operator<<(Logger& logger, const Reason& reason) {
  logger.SetReason(reason.text);
  return logger;
}

struct FatalRaiser {
  [[noreturn]] void operator&(Logger& logger) const { logger.Raise(); }
};

}  // namespace limonp
}  // namespace text
}  // namespace typing
}  // namespace vela

#define LOG_AT(level)                                                                         \
  ::vela::typing::text::limonp::Logger(::vela::typing::text::limonp::level,                   \
                                       ::vela::typing::text::limonp::SourcePath(__FILE__), __LINE__) \
      .Statement()

#define FATAL_CHECK(exp) \
  if (exp) {             \
  } else                 \
    ::vela::typing::text::limonp::FatalRaiser() & LOG_AT(Fatal) << "exp: [" #exp << "] false. "
