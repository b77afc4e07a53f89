#include "zanko/utils/Logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zanko/utils/FileLoggerImpl.h"
#include "zanko/utils/LoggerImpl.h"

namespace zanko {
namespace utils {

namespace {

const char kLoggerModule[] = "zanko::utils::Logger";

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// ---- Logger::Impl

const char* const Logger::Impl::level_to_string_[8] = {
    "FATAL", "ERROR", "WARNING", "AUDIT", "INFO", "DETAIL", "FINE", "FINEST"};

bool Logger::Impl::IsLogNeeded(Logger::Level level, const char*) const {
  return static_cast<int>(level) <= level_;
}

void Logger::Impl::LogEx(Logger::Level level, const char* module, const char* file, int line,
                         const char* function, const char* text) {
  std::ostringstream built;
  if (flags_ & Logger::FLAG_THREAD_ID) built << '[' << ::syscall(SYS_gettid) << "] ";
  if (flags_ & Logger::FLAG_FILE) built << '[' << OrEmpty(file) << "] ";
  if (flags_ & Logger::FLAG_LINE) built << '[' << line << "] ";
  if (flags_ & Logger::FLAG_FUNCTION) built << '[' << OrEmpty(function) << "] ";
  built << OrEmpty(text);
  LogLocked(level, module, built.str().c_str());
}

void Logger::Impl::LogLocked(Logger::Level level, const char* module, const char* text) {
  std::lock_guard<object_level_lock<Logger::Impl>> hold(*this);
  DoLog(Date(), level, module, text);
}

std::string Logger::Impl::FormatLine(const Date& when, Logger::Level level, const char* module,
                                     const char* text) {
  std::ostringstream line;
  when.Put(line);
  line << ' ' << Logger::LevelName(level) << " [" << OrEmpty(module) << "] " << OrEmpty(text)
       << '\n';
  return line.str();
}

bool Logger::Impl::WriteAll(int fd, const std::string& line) {
  const char* data = line.data();
  size_t size = line.size();
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void Logger::Impl::WriteClosingLine(const char* text) noexcept {
  if (!IsLogNeeded(Logger::AUDIT, kLoggerModule)) return;
  try {
    LogLocked(Logger::AUDIT, kLoggerModule, text);
  } catch (...) {
    // The target is going away; there is nowhere left to report to.
  }
}

ConsoleLoggerImpl::~ConsoleLoggerImpl() { WriteClosingLine("Console logger closed"); }

void ConsoleLoggerImpl::DoLog(const Date& when, Logger::Level level, const char* module,
                              const char* text) {
  // One write per line: lines reach the terminal whole and unbuffered.
  std::string line = FormatLine(when, level, module, text);
  WriteAll(STDERR_FILENO, line);
}

// ---- Logger

Logger* Logger::instance_ptr_ = nullptr;
int Logger::Counter::count_ = 0;

Logger::Counter::Counter() {
  if (count_++ == 0) instance_ptr_ = new Logger();
}

Logger::Counter::~Counter() {
  if (--count_ == 0) {
    Logger* logger = instance_ptr_;
    instance_ptr_ = nullptr;
    delete logger;
  }
}

Logger::Logger() : impl_(new NullLoggerImpl()) {}

Logger::~Logger() = default;

void Logger::SetLogTargetUtf8(const char* target) {
  const std::string name = OrEmpty(target);
  const int level = impl_->level_;
  const uint32_t flags = impl_->flags_;

  std::unique_ptr<Impl> next;
  if (name == "null:") {
    next.reset(new NullLoggerImpl());
  } else if (name.compare(0, 5, "file:") == 0) {
    next.reset(new FileLoggerImpl(name.c_str() + 5));
  } else if (name == "console:") {
    next.reset(new ConsoleLoggerImpl());
  } else {
    throw RuntimeError("Unsupported log target: " + name);
  }

  // The old target writes its closing line with its own settings as it goes.
  std::unique_ptr<Impl> old = std::move(impl_);
  impl_ = std::move(next);
  old.reset();

  impl_->level_ = level;
  impl_->flags_ = flags;
  Log(AUDIT, kLoggerModule, ("Log successfully opened for \"" + name + "\"").c_str());
  Log(AUDIT, kLoggerModule,
      (std::string("Current log level is ") + LevelName(GetLogLevel())).c_str());
}

void Logger::SetLogLevel(Level level) {
  impl_->level_ = level;
  Log(AUDIT, kLoggerModule, (std::string("Log level set to ") + LevelName(level)).c_str());
}

Logger::Level Logger::GetLogLevel() const { return static_cast<Level>(impl_->level_); }

void Logger::SetLogFlags(unsigned int flags) { impl_->flags_ = flags; }

bool Logger::IsLogNeeded(Level level, const char* module) const {
  return impl_ != nullptr && impl_->IsLogNeeded(level, module);
}

void Logger::Log(Level level, const char* module, const char* text) {
  if (!IsLogNeeded(level, module)) return;
  impl_->LogLocked(level, module, text);
}

void Logger::LogEx(Level level, const char* module, const char* file, int line,
                   const char* function, const char* text) {
  if (!IsLogNeeded(level, module)) return;
  impl_->LogEx(level, module, file, line, function, text);
}

const char* Logger::LevelName(Level level) {
  // A level outside the table is a programming error; never read past it.
  if (level < FATAL || level > ALL) return "UNKNOWN";
  return Impl::level_to_string_[level];
}

// ---- free function

void log(Logger::Level level, const char* module, const char* format, ...) {
  Logger* logger = Logger::Instance();
  if (logger == nullptr) return;
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  message[sizeof message - 1] = '\0';
  try {
    logger->Log(level, module, message);
  } catch (const std::runtime_error&) {
    // A failed rotation must not reach the caller; the line is written.
  }
}

}  // namespace utils
}  // namespace zanko
