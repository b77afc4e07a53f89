#ifndef ZANKO_UTILS_LOGGERIMPL_H
#define ZANKO_UTILS_LOGGERIMPL_H

#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "zanko/utils/Date.h"
#include "zanko/utils/Logger.h"

// Internal to the logger: the log targets and their lock. Call sites use
// Logger.h only.

namespace zanko {
namespace utils {

// A mutex that stays usable while the guarded object is being destroyed and
// becomes a no-op once it is gone: the logger's own targets write their
// closing line from their destructors, before this base is torn down.
template <class Guarded>
class object_level_lock {
 public:
  object_level_lock() { valid_ = pthread_mutex_init(&mutex_, nullptr) == 0; }
  ~object_level_lock() {
    if (valid_) {
      valid_ = false;
      pthread_mutex_destroy(&mutex_);
    }
  }
  object_level_lock(const object_level_lock&) = delete;
  object_level_lock& operator=(const object_level_lock&) = delete;

  void lock() {
    if (valid_) pthread_mutex_lock(&mutex_);
  }
  void unlock() {
    if (valid_) pthread_mutex_unlock(&mutex_);
  }

 private:
  pthread_mutex_t mutex_;
  bool valid_ = false;
};

// A log target. Level and flags are changed only during start-up, so the
// level test reads level_ without the lock; the lock covers the time stamp
// and the write, so time stamps appear in the order of the lines.
class Logger::Impl : public object_level_lock<Logger::Impl> {
 public:
  Impl() = default;
  virtual ~Impl() = default;

  bool IsLogNeeded(Logger::Level level, const char* module) const;
  // Builds the whole line but its date, prefixes included, outside the lock;
  // takes the time stamp and writes under the lock.
  void LogEx(Logger::Level level, const char* module, const char* file, int line,
             const char* function, const char* text);
  // Time stamp and DoLog under the lock; exceptions of DoLog pass through.
  void LogLocked(Logger::Level level, const char* module, const char* text);

  int level_ = Logger::ERROR;
  uint32_t flags_ = 0;

  static const char* const level_to_string_[8];

 protected:
  // Writes one finished line. Called with the lock held.
  virtual void DoLog(const Date& when, Logger::Level level, const char* module,
                     const char* text) = 0;
  // Writes `line`, newline included and dated `when`, as DoLog writes its
  // lines (rotation and errors alike). Called with the lock held.
  virtual void WriteLine(const Date& when, std::string_view line) = 0;

  // date, blank, level name, " [", module, "] ", text, newline. The line is
  // built in a buffer of the target that keeps its capacity from line to
  // line; call with the lock held, and use the result before unlocking.
  std::string_view FormatLine(const Date& when, Logger::Level level, const char* module,
                              const char* text);
  // Writes the whole line, going on after a partial write or a signal.
  static bool WriteAll(int fd, std::string_view line);
  // For the destructors of the writing targets: the closing line at AUDIT,
  // any error of the target dropped.
  void WriteClosingLine(const char* text) noexcept;

 private:
  // Puts the date in front of a line built by BuildLine; call with the lock
  // held.
  std::string_view PutDate(const Date& when, std::string& built);

  // Both used under the lock only.
  std::string line_;
  Date::TextCache date_text_;
};

class NullLoggerImpl : public Logger::Impl {
 protected:
  void DoLog(const Date&, Logger::Level, const char*, const char*) override {}
  void WriteLine(const Date&, std::string_view) override {}
};

// Writes to file descriptor 2, one write per line.
class ConsoleLoggerImpl : public Logger::Impl {
 public:
  ~ConsoleLoggerImpl() override;

 protected:
  void DoLog(const Date& when, Logger::Level level, const char* module,
             const char* text) override;
  void WriteLine(const Date& when, std::string_view line) override;
};

}  // namespace utils
}  // namespace zanko

#endif  // ZANKO_UTILS_LOGGERIMPL_H
