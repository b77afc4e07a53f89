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

#include "zanko/utils/FileLoggerImpl.h"
#include "zanko/utils/LoggerImpl.h"

namespace zanko {
namespace utils {

namespace {

const char kLoggerModule[] = "zanko::utils::Logger";

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Buffers that grew past this for one long line are given back afterwards.
const std::size_t kKeptCapacity = 16384;

template <class Number>
void AppendNumber(std::string& text, Number value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end.ptr);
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
  std::string* prefixed;  // Impl::LogEx's text with its prefixes
  bool prefixed_busy;
  bool gone;
};
thread_local ThreadLogState t_state;

struct ThreadLogStateHolder {
  ~ThreadLogStateHolder() {
    delete t_state.stream;
    delete t_state.prefixed;
    t_state.stream = nullptr;
    t_state.prefixed = nullptr;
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

// The thread's buffer for a line's prefixes and text, empty, for one scope.
class PrefixedText {
 public:
  PrefixedText() : text_(AcquireBuffer(t_state.prefixed, t_state.prefixed_busy, &own_)) {
    if (text_->capacity() > kKeptCapacity) std::string().swap(*text_);
    text_->clear();
  }
  ~PrefixedText() { ReleaseBuffer(text_, t_state.prefixed_busy, own_); }
  PrefixedText(const PrefixedText&) = delete;
  PrefixedText& operator=(const PrefixedText&) = delete;

  std::string& text() { return *text_; }

 private:
  bool own_ = false;
  std::string* text_;
};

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
  file = OrEmpty(file);
  function = OrEmpty(function);
  text = OrEmpty(text);
  PrefixedText prefixed;
  std::string& built = prefixed.text();
  if (flags_ & Logger::FLAG_THREAD_ID) {
    built += '[';
    AppendNumber(built, CurrentThreadId());
    built += "] ";
  }
  if (flags_ & Logger::FLAG_FILE) {
    built += '[';
    built += file;
    built += "] ";
  }
  if (flags_ & Logger::FLAG_LINE) {
    built += '[';
    AppendNumber(built, line);
    built += "] ";
  }
  if (flags_ & Logger::FLAG_FUNCTION) {
    built += '[';
    built += function;
    built += "] ";
  }
  built += text;
  LogLocked(level, module, built.c_str());
}

void Logger::Impl::LogLocked(Logger::Level level, const char* module, const char* text) {
  std::lock_guard<object_level_lock<Logger::Impl>> hold(*this);
  DoLog(Date(), level, module, text);
}

const std::string& Logger::Impl::FormatLine(const Date& when, Logger::Level level,
                                            const char* module, const char* text) {
  if (line_.capacity() > kKeptCapacity) std::string().swap(line_);
  line_.clear();
  when.AppendTo(line_, date_text_);
  line_ += ' ';
  line_ += Logger::LevelName(level);
  line_ += " [";
  line_ += OrEmpty(module);
  line_ += "] ";
  line_ += OrEmpty(text);
  line_ += '\n';
  return line_;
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
  WriteAll(STDERR_FILENO, FormatLine(when, level, module, text));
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
