#ifndef ZANKO_UTILS_LOGGER_H
#define ZANKO_UTILS_LOGGER_H

#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "zanko/utils/Date.h"
#include "zanko/utils/RuntimeError.h"

namespace zanko {
namespace utils {

// The process-wide logger. It exists from the first Logger::Counter's
// construction (static initialisation of whichever source file comes first) to
// the last one's destruction, so statics may log while they are built and
// destroyed. Target, level and flags are set during start-up only, before any
// other thread runs; after that every thread may log at any time.
class Logger {
 public:
  enum Level {
    FATAL = 0,
    ERROR = 1,
    WARNING = 2,
    AUDIT = 3,
    INFO = 4,
    DETAIL = 5,
    FINE = 6,
    FINEST = 7,
    ALL = 7,
  };

  // Prefixes added in front of a LogEx line, always in bit order.
  enum Flags : unsigned int {
    FLAG_THREAD_ID = 1,
    FLAG_FILE = 2,
    FLAG_LINE = 4,
    FLAG_FUNCTION = 8,
  };

  class Impl;

  // One per source file that includes this header (see logger_counter below).
  class Counter {
   public:
    Counter();
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

   private:
    static int count_;
  };

  static Logger* Instance() { return instance_ptr_; }

  // "null:", "console:" or "file:" + file spec. Throws RuntimeError and then
  // leaves the old target, level and flags in place.
  void SetLogTargetUtf8(const char* target);
  void SetLogLevel(Level level);
  Level GetLogLevel() const;
  void SetLogFlags(unsigned int flags);

  // Costs one comparison: call sites test it before they build any text.
  bool IsLogNeeded(Level level, const char* module) const;

  // A line without prefixes, whatever the flags.
  void Log(Level level, const char* module, const char* text);
  // A line with the prefixes the flags select.
  void LogEx(Level level, const char* module, const char* file, int line,
             const char* function, const char* text);

  static const char* LevelName(Level level);

 private:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::unique_ptr<Impl> impl_;
  static Logger* instance_ptr_;
};

// The output string stream of one logging statement. Each thread reuses one
// stream for all its statements, so a statement costs neither the set-up of a
// stream nor, once the thread's buffer has grown to its longest line, an
// allocation. A statement that runs while its thread's stream is in use (a
// value whose output operator logs) or after the thread's storage is gone
// gets a stream of its own. Every statement starts from a stream in its
// default state: manipulators of one statement never reach the next.
class LogStatementStream {
 public:
  LogStatementStream();
  ~LogStatementStream();
  LogStatementStream(const LogStatementStream&) = delete;
  LogStatementStream& operator=(const LogStatementStream&) = delete;

  std::ostream& stream();
  // The text streamed so far.
  const char* c_str() const;

  class Buffer;

 private:
  bool own_ = false;  // not the thread's stream: deleted at the end
  Buffer* buffer_;
};

// printf-style message (cut to 511 characters) written through Log. Errors of
// the target while writing (a failed rotation) are dropped here.
void log(Logger::Level level, const char* module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace utils
}  // namespace zanko

namespace {
// Makes the logger exist before this file's other statics are built and keeps
// it alive until they are destroyed.
const zanko::utils::Logger::Counter logger_counter;
}  // namespace

// The logging statement of every call site:
//   ZLOG(zanko::utils::Logger::INFO, "UTILS", "install_package:" << path);
// Nothing is built when the level is disabled; an error of the target while
// writing never leaves the statement.
#define ZLOG(level, module, stream_expr)                                          \
  do {                                                                            \
    ::zanko::utils::Logger* zlog_logger_ = ::zanko::utils::Logger::Instance();    \
    if (zlog_logger_ != nullptr && zlog_logger_->IsLogNeeded((level), (module))) { \
      try {                                                                       \
        ::zanko::utils::LogStatementStream zlog_stream_;                          \
        zlog_stream_.stream() << stream_expr;                                     \
        zlog_logger_->LogEx((level), (module), __FILE__, __LINE__, __func__,      \
                            zlog_stream_.c_str());                                \
      } catch (const std::bad_alloc& zlog_error_) {                               \
        ::zanko::utils::log(::zanko::utils::Logger::ERROR, (module),              \
                            "Exception `%s' occurred when logging",               \
                            zlog_error_.what());                                  \
      } catch (const std::runtime_error&) {                                       \
      }                                                                           \
    }                                                                             \
  } while (0)

#endif  // ZANKO_UTILS_LOGGER_H
