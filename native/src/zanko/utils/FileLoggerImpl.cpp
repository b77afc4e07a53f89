#include "zanko/utils/FileLoggerImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "zanko/utils/itoa.h"

namespace zanko {
namespace utils {

namespace {

// Reads a decimal number from the start of text the way strtol does
// (leading blanks, a sign, digits up to the first other character, no digit
// giving 0), saturating far beyond any accepted value instead of overflowing.
int64_t ReadNumber(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const int64_t kCap = int64_t{1} << 40;
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value < kCap) value = value * 10 + (text[at] - '0');
  }
  return negative ? -value : value;
}

// The text behind key up to the next ',' or ';' (or the end); false when the
// key does not occur from position from on.
bool FindValue(const std::string& spec, size_t from, const char* key, std::string* value) {
  size_t found = spec.find(key, from);
  if (found == std::string::npos) return false;
  size_t begin = found + std::char_traits<char>::length(key);
  size_t end = spec.find_first_of(",;", begin);
  *value = spec.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return true;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsFifo(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

struct ReadOnlyFile {
  explicit ReadOnlyFile(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {}
  ~ReadOnlyFile() {
    if (fd >= 0) ::close(fd);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  const int fd;
};

}  // namespace

FileLoggerImpl::FileLoggerImpl(const char* file_spec) {
  FileSpec spec = ParseFileName(file_spec);
  file_name_ = spec.file_name;
  max_size_ = spec.max_size;
  backups_ = spec.backups;
  const int error = Open();
  // A FIFO without a reader yet is what the operator set up: lines reach it
  // once a reader is there.
  if (fd_ < 0 && !(error == ENXIO && IsFifo(file_name_))) {
    throw RuntimeError("`" + std::string(file_spec) + "' cannot be opened");
  }
}

FileLoggerImpl::~FileLoggerImpl() {
  WriteClosingLine("File logger closed");
  Close();
}

FileLoggerImpl::FileSpec FileLoggerImpl::ParseFileName(const char* file_spec) {
  const std::string text = file_spec != nullptr ? file_spec : "";
  FileSpec spec;
  size_t options = text.find(';');
  spec.file_name = text.substr(0, options);
  if (options == std::string::npos) return spec;

  std::string value;
  if (FindValue(text, options, "size=", &value)) {
    int64_t number = ReadNumber(value);
    if (number < 0) throw RuntimeError("Size should be non-negative number");
    if (value.empty()) throw RuntimeError("Invalid size");
    int64_t unit;
    switch (value.back()) {
      case 'K': case 'k': unit = int64_t{1} << 10; break;
      case 'M': case 'm': unit = int64_t{1} << 20; break;
      case 'G': case 'g': unit = int64_t{1} << 30; break;
      default:
        if (value.back() < '0' || value.back() > '9') throw RuntimeError("Invalid size");
        unit = 1;
    }
    // Sizes of 2 GiB and more are refused rather than wrapped around.
    if (number > kMaxSpecValue || number * unit > kMaxSpecValue) {
      throw RuntimeError("Invalid size");
    }
    spec.max_size = static_cast<uint64_t>(number * unit);
  }
  if (FindValue(text, options, "backups=", &value)) {
    int64_t number = ReadNumber(value);
    if (number < 0) throw RuntimeError("Backups should be non-negative");
    if (number > kMaxSpecValue) throw RuntimeError("Invalid backups");
    spec.backups = number;
  }
  return spec;
}

int FileLoggerImpl::Open() {
  // An explicit mode: the daemon's umask is 0, and a log must not be
  // writable by everybody. Close-on-exec: packages, init scripts and the
  // agent that the daemon starts must not hold (or write into) its log.
  // Non-blocking: a FIFO without a reader would hold the thread in open()
  // for good (in the daemon, start-up itself); it fails with ENXIO instead.
  fd_ = ::open(file_name_.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  int error = fd_ < 0 ? errno : 0;
  // Writes block again: a FIFO whose reader is slow must not lose lines.
  if (fd_ >= 0) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = errno;
      Close();
    }
  }
  failed_ = fd_ < 0;
  struct stat info;
  regular_ = fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
  size_ = regular_ ? static_cast<uint64_t>(info.st_size) : 0;
  return error;
}

bool FileLoggerImpl::Reopen() {
  Close();
  Open();
  if (fd_ < 0) return false;
  // The failed write may have cut a line (a full disk, the file size limit):
  // the next line must not be glued onto the piece.
  if (regular_ && size_ > 0 && EndsInsideALine()) {
    if (!WriteAll(fd_, "\n")) {
      failed_ = true;
      return false;
    }
    ++size_;
  }
  return true;
}

bool FileLoggerImpl::EndsInsideALine() const {
  // The log is open for writing only; its last byte is read through a
  // descriptor of its own, when it still names the same file.
  const ReadOnlyFile reader(file_name_);
  struct stat ours, theirs;
  if (reader.fd < 0 || ::fstat(fd_, &ours) != 0 || ::fstat(reader.fd, &theirs) != 0) return false;
  if (!SameFile(ours, theirs) || theirs.st_size <= 0) return false;
  char last;
  return ::pread(reader.fd, &last, 1, theirs.st_size - 1) == 1 && last != '\n';
}

void FileLoggerImpl::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void FileLoggerImpl::DoLog(const Date& when, Logger::Level level, const char* module,
                           const char* text) {
  WriteLine(when, FormatLine(when, level, module, text));
}

void FileLoggerImpl::WriteLine(const Date& when, std::string_view line) {
  // Opened anew until it works again (descriptors exhausted, a full disk, a
  // removed folder, a FIFO without a reader); a rotation for each such line
  // would shift every backup away within a few lines.
  if (failed_ && !Reopen()) return;
  // The file is looked at with the first line of each second, before that
  // line is written: someone may have removed it or rotated it away (its
  // lines would be lost, and a rotation would shift the backups without a
  // file to become the newest), or appended to it (a backup must not grow
  // far past the limit for that). So at most a second of lines goes
  // astray, at two system calls a second rather than one a line.
  if (regular_ && when.seconds() != size_second_) {
    size_second_ = when.seconds();
    if (!FollowPath()) return;
  }
  failed_ = !WriteAll(fd_, line);

  if (max_size_ == 0 || backups_ == 0 || !regular_) return;
  // Our own bytes count at once, so that a backup exceeds the limit by at
  // most one line and what others wrote within a second. After a failed
  // write the count means nothing, and the file is looked at again.
  size_ += line.size();
  if (!failed_ && size_ < max_size_) return;
  if (FollowPath() && size_ >= max_size_) Rotate();
}

bool FileLoggerImpl::FollowPath() {
  struct stat ours, named;
  if (::fstat(fd_, &ours) == 0 && ::stat(file_name_.c_str(), &named) == 0 &&
      SameFile(ours, named)) {
    size_ = static_cast<uint64_t>(ours.st_size);
    return true;
  }
  return Reopen();
}

std::string FileLoggerImpl::BackupName(int64_t number) const {
  char digits[12];
  return file_name_ + "." + itoa(static_cast<int>(number), digits, 10);
}

void FileLoggerImpl::Rotate() {
  const std::string oldest = BackupName(backups_);
  if (Exists(oldest) && ::remove(oldest.c_str()) != 0) throw RuntimeError("Remove file error");
  for (int64_t i = backups_ - 1; i >= 1; --i) {
    const std::string from = BackupName(i);
    if (Exists(from) && ::rename(from.c_str(), BackupName(i + 1).c_str()) != 0) {
      throw RuntimeError("Rename file error");
    }
  }
  Close();
  // The path named the open file a moment ago; when it was removed since,
  // the reopening below still gives a file to write to.
  (void)::rename(file_name_.c_str(), BackupName(1).c_str());
  Open();
}

}  // namespace utils
}  // namespace zanko
