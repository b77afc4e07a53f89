#include "zanko/orsa/guardian/StartupErrorLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace zanko {
namespace orsa {
namespace guardian {

const char StartupErrorLog::kDefaultPath[] = "/var/tmp/guardian_err.log";

namespace {

// A planted file that is removed may be planted again before the log is
// created; after this many turns the log stays closed.
const int kOpenAttempts = 3;

}  // namespace

StartupErrorLog::StartupErrorLog(const std::string& path,
                                 const std::function<void()>& before_create)
    : fd_(-1) {
  for (int attempt = 0; attempt < kOpenAttempts && fd_ < 0; ++attempt) {
    // O_NONBLOCK: a FIFO planted there must not hang start-up in open().
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return;
      if (before_create) before_create();
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ < 0 && errno != EEXIST) return;
      continue;
    }
    struct stat info;
    // Truncating only after the check keeps a device or FIFO untouched. A
    // second link is refused like a symbolic one: anybody may plant in /var/tmp
    // a hard link to a file elsewhere on the same filesystem.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      ::close(fd);
      return;
    }
    if (info.st_uid != ::geteuid()) {
      // Another user's file: that user could read the record, time an attack
      // by it and rewrite it. Root may remove it from the sticky folder, and
      // the log is created anew; whoever holds the old file open keeps only
      // the old file. The name is removed only while it still leads to the
      // file that was checked.
      ::close(fd);
      struct stat now;
      if (::lstat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev &&
          now.st_ino == info.st_ino && ::unlink(path.c_str()) != 0) {
        return;
      }
      continue;
    }
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  }
}

StartupErrorLog::~StartupErrorLog() {
  if (fd_ >= 0) ::close(fd_);
}

void StartupErrorLog::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string StartupErrorLog::TimeLine(const std::tm& local_time) {
  std::ostringstream line;
  line << local_time.tm_year + 1900 << "-" << local_time.tm_mon + 1 << "-" << local_time.tm_mday
       << "-" << local_time.tm_hour << ":" << local_time.tm_min << ":" << local_time.tm_sec;
  return line.str();
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
