#ifndef ZANKO_ORSA_GUARDIAN_STARTUPERRORLOG_H
#define ZANKO_ORSA_GUARDIAN_STARTUPERRORLOG_H

#include <ctime>
#include <functional>
#include <string>

namespace zanko {
namespace orsa {
namespace guardian {

// The short log that start-up rewrites when the single-instance lock is
// refused. It lies in a world-writable folder, so a symbolic link there is
// not followed and only a regular file with a single link is rewritten, and
// only when this process's user owns it: another user's file is removed and
// the log created anew (O_EXCL, mode 0644 under the daemon's umask 0).
// Anything else leaves the log closed, and lines written to a closed log go
// nowhere. Owns its descriptor.
class StartupErrorLog {
 public:
  static const char kDefaultPath[];  // "/var/tmp/guardian_err.log"

  // `before_create` runs right before each attempt to create the log: the
  // moment at which another user's file planted at the path must not be
  // taken for the new log. Tests plant there; the daemon passes nothing.
  explicit StartupErrorLog(const std::string& path = kDefaultPath,
                           const std::function<void()>& before_create = nullptr);
  ~StartupErrorLog();
  StartupErrorLog(const StartupErrorLog&) = delete;
  StartupErrorLog& operator=(const StartupErrorLog&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Appends line and a newline.
  void WriteLine(const std::string& line);

  // The log's first line: year-month-day-hour:minute:second, all in decimal
  // without leading zeros (2025-3-1-8:4:5).
  static std::string TimeLine(const std::tm& local_time);

 private:
  int fd_;
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_STARTUPERRORLOG_H
