#include "zanko/utils/Logger.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <streambuf>
#include <string_view>

#include "zanko/utils/FileLoggerImpl.h"
#include "zanko/utils/LoggerImpl.h"

namespace zanko {
namespace utils {

namespace {

const char kLoggerModule[] = "zanko::utils::Logger";

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Buffers that grew past this for one long line are given back afterwards.
const std::size_t kKeptCapacity = 16384;

// Room in front of a built line for its date, which is put in only under the
// target's lock: the time stamps must follow the order of the lines.
const std::size_t kDateRoom = Date::kTextRoom;

// The decimal digits of value into digits; returns their number.
template <class Number>
std::size_t PrintNumber(char (&digits)[24], Number value) {
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                  digits);
}

}  // namespace

// ---- what each thread keeps for its lines

// An output stream appending to a string that keeps its capacity.
class LogStatementStream::Buffer : private std::streambuf, public std::ostream {
 public:
  Buffer() : std::ostream(static_cast<std::streambuf*>(this)) {}

  // Back to the state of a new stream, the text empty.
  void Reset() {
    if (text_.capacity() > kKeptCapacity) std::string().swap(text_);
    text_.clear();
    std::ostream::clear();
    flags(std::ios_base::skipws | std::ios_base::dec);
    width(0);
    precision(6);
    fill(' ');
  }
  const char* c_str() const { return text_.c_str(); }

 private:
  using Traits = std::streambuf::traits_type;
  std::streambuf::int_type overflow(std::streambuf::int_type c) override {
    if (!Traits::eq_int_type(c, Traits::eof())) text_.push_back(Traits::to_char_type(c));
    return Traits::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    text_.append(data, static_cast<std::size_t>(size));
    return size;
  }

  std::string text_;
};

namespace {

// Plain values, readable for the whole life of the thread (a thread_local
// with a destructor is not, once destroyed). The holder's destructor, at
// thread exit, frees the buffers and marks them gone, so that lines logged by
// later destructors of the thread use buffers of their own.
struct ThreadLogState {
  long thread_id;  // 0: not asked yet
  LogStatementStream::Buffer* stream;
  bool stream_busy;
  std::string* line;  // Impl::LogEx's line, built before its date
  bool line_busy;
  bool gone;
};
thread_local ThreadLogState t_state;

struct ThreadLogStateHolder {
  ~ThreadLogStateHolder() {
    delete t_state.stream;
    delete t_state.line;
    t_state.stream = nullptr;
    t_state.line = nullptr;
    t_state.gone = true;
  }
};
thread_local ThreadLogStateHolder t_state_holder;

// The kernel's id of the calling thread, asked once per thread: the system
// call would otherwise be a good part of a line's cost. A forked child asks
// again (ForgetThreadIdInChild), as its one thread has a new id.
long CurrentThreadId() {
  if (t_state.thread_id == 0) t_state.thread_id = ::syscall(SYS_gettid);
  return t_state.thread_id;
}

void ForgetThreadIdInChild() { t_state.thread_id = 0; }

// The thread's buffer in `slot` while nobody else on the thread uses it (a
// value whose output operator logs builds its own line meanwhile), or a
// buffer of the caller's own (`*own` set) to be deleted by ReleaseBuffer.
template <class T>
T* AcquireBuffer(T*& slot, bool& busy, bool* own) {
  *own = busy || t_state.gone;
  if (*own) return new T();
  if (slot == nullptr) {
    (void)&t_state_holder;  // registers its destructor for this thread
    slot = new T();
  }
  busy = true;
  return slot;
}

template <class T>
void ReleaseBuffer(T* buffer, bool& busy, bool own) {
  if (own) {
    delete buffer;
  } else {
    busy = false;
  }
}

// The thread's buffer for a line, for one scope.
class ThreadLine {
 public:
  ThreadLine() : text_(AcquireBuffer(t_state.line, t_state.line_busy, &own_)) {}
  ~ThreadLine() { ReleaseBuffer(text_, t_state.line_busy, own_); }
  ThreadLine(const ThreadLine&) = delete;
  ThreadLine& operator=(const ThreadLine&) = delete;

  std::string& text() { return *text_; }

 private:
  bool own_ = false;
  std::string* text_;
};

// Builds into `built` all of a line but its date: kDateRoom bytes left for
// the date, then blank, level name, " [", module, "] ", the prefixes that
// `flags` select, text and newline. The size is counted first, so that the
// buffer is sized once and then filled by plain copies.
void BuildLine(std::string& built, Logger::Level level, const char* module, uint32_t flags,
               const char* file, int line, const char* function, const char* text) {
  const char* const level_name = Logger::LevelName(level);
  const std::size_t level_size = std::strlen(level_name);
  module = OrEmpty(module);
  const std::size_t module_size = std::strlen(module);
  text = OrEmpty(text);
  const std::size_t text_size = std::strlen(text);
  // Each prefix adds "[" + item + "] ".
  const std::size_t kBrackets = 3;
  std::size_t size = kDateRoom + 1 + level_size + 2 + module_size + 2 + text_size + 1;

  char thread_digits[24];
  std::size_t thread_size = 0;
  if (flags & Logger::FLAG_THREAD_ID) {
    thread_size = PrintNumber(thread_digits, CurrentThreadId());
    size += kBrackets + thread_size;
  }
  std::size_t file_size = 0;
  if (flags & Logger::FLAG_FILE) {
    file = OrEmpty(file);
    file_size = std::strlen(file);
    size += kBrackets + file_size;
  }
  char line_digits[24];
  std::size_t line_size = 0;
  if (flags & Logger::FLAG_LINE) {
    line_size = PrintNumber(line_digits, line);
    size += kBrackets + line_size;
  }
  std::size_t function_size = 0;
  if (flags & Logger::FLAG_FUNCTION) {
    function = OrEmpty(function);
    function_size = std::strlen(function);
    size += kBrackets + function_size;
  }

  if (built.capacity() > kKeptCapacity) std::string().swap(built);
  built.resize(size);
  char* at = &built[kDateRoom];
  auto put = [&at](const char* data, std::size_t count) {
    std::memcpy(at, data, count);
    at += count;
  };
  auto put_prefix = [&put](const char* item, std::size_t count) {
    put("[", 1);
    put(item, count);
    put("] ", 2);
  };
  put(" ", 1);
  put(level_name, level_size);
  put(" [", 2);
  put(module, module_size);
  put("] ", 2);
  if (flags & Logger::FLAG_THREAD_ID) put_prefix(thread_digits, thread_size);
  if (flags & Logger::FLAG_FILE) put_prefix(file, file_size);
  if (flags & Logger::FLAG_LINE) put_prefix(line_digits, line_size);
  if (flags & Logger::FLAG_FUNCTION) put_prefix(function, function_size);
  put(text, text_size);
  put("\n", 1);
}

}  // namespace

LogStatementStream::LogStatementStream()
    : buffer_(AcquireBuffer(t_state.stream, t_state.stream_busy, &own_)) {
  buffer_->Reset();
}

LogStatementStream::~LogStatementStream() {
  ReleaseBuffer(buffer_, t_state.stream_busy, own_);
}

std::ostream& LogStatementStream::stream() { return *buffer_; }

const char* LogStatementStream::c_str() const { return buffer_->c_str(); }

// ---- Logger::Impl

const char* const Logger::Impl::level_to_string_[8] = {
    "FATAL", "ERROR", "WARNING", "AUDIT", "INFO", "DETAIL", "FINE", "FINEST"};

bool Logger::Impl::IsLogNeeded(Logger::Level level, const char*) const {
  return static_cast<int>(level) <= level_;
}

void Logger::Impl::LogEx(Logger::Level level, const char* module, const char* file, int line,
                         const char* function, const char* text) {
  ThreadLine built;
  BuildLine(built.text(), level, module, flags_, file, line, function, text);
  std::lock_guard<object_level_lock<Logger::Impl>> hold(*this);
  const Date now;
  WriteLine(now, PutDate(now, built.text()));
}

void Logger::Impl::LogLocked(Logger::Level level, const char* module, const char* text) {
  std::lock_guard<object_level_lock<Logger::Impl>> hold(*this);
  DoLog(Date(), level, module, text);
}

std::string_view Logger::Impl::FormatLine(const Date& when, Logger::Level level,
                                          const char* module, const char* text) {
  BuildLine(line_, level, module, 0, nullptr, 0, nullptr, text);
  return PutDate(when, line_);
}

std::string_view Logger::Impl::PutDate(const Date& when, std::string& built) {
  char date[Date::kTextRoom];
  const std::size_t size = when.Print(date, date_text_);
  char* const start = &built[kDateRoom - size];
  std::memcpy(start, date, size);
  return std::string_view(start, built.size() - (kDateRoom - size));
}

bool Logger::Impl::WriteAll(int fd, std::string_view line) {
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
  WriteLine(when, FormatLine(when, level, module, text));
}

void ConsoleLoggerImpl::WriteLine(const Date&, std::string_view line) {
  // One write per line: lines reach the terminal whole and unbuffered.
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

Logger::Logger() : impl_(new NullLoggerImpl()) {
  pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
}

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
