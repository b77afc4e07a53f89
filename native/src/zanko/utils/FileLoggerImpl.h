#ifndef ZANKO_UTILS_FILELOGGERIMPL_H
#define ZANKO_UTILS_FILELOGGERIMPL_H

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "zanko/utils/LoggerImpl.h"

namespace zanko {
namespace utils {

// Appends every line to one file and, once the file has reached max_size
// bytes, rotates it into backups path.1 (newest) to path.<backups> (oldest).
// File spec: path[;size=<n>[K|M|G]][,|;backups=<n>]; size or backups 0 turns
// rotation off. The file and its backups are created with mode 0644 whatever
// the umask (the daemon runs with umask 0). Lines that another process
// appends to the file count towards the limit from the next second on; a
// file removed or renamed away from outside is followed by a new file at the
// path from the next second on. A FIFO is never rotated; while it has no
// reader, lines are lost and each line tries to open it again.
class FileLoggerImpl : public Logger::Impl {
 public:
  static constexpr uint64_t kDefaultMaxSize = 52428800;
  static constexpr int64_t kDefaultBackups = 2;
  // Sizes (after the unit) and backup counts above this are refused.
  static constexpr int64_t kMaxSpecValue = 2147483647;

  struct FileSpec {
    std::string file_name;
    uint64_t max_size = kDefaultMaxSize;
    int64_t backups = kDefaultBackups;
  };

  // Throws RuntimeError for a bad option or a file that cannot be opened.
  explicit FileLoggerImpl(const char* file_spec);
  ~FileLoggerImpl() override;

  // Throws RuntimeError "Size should be non-negative number", "Invalid size",
  // "Backups should be non-negative" or "Invalid backups".
  static FileSpec ParseFileName(const char* file_spec);

  const std::string& file_name() const { return file_name_; }
  uint64_t max_size() const { return max_size_; }
  int64_t backups() const { return backups_; }

 protected:
  // Writes the line, then rotates when the file has reached max_size; throws
  // RuntimeError "Remove file error" or "Rename file error" after the line
  // has been written. While the file cannot be opened or written, lines are
  // lost and nothing is rotated for that: the backups keep the history.
  void DoLog(const Date& when, Logger::Level level, const char* module,
             const char* text) override;
  void WriteLine(const Date& when, std::string_view line) override;

 private:
  // Returns the errno of a failed open (0 on success).
  int Open();
  // After a failed open or write: opens the file anew and, when it ends
  // inside a line, ends that line. False while the file cannot be written.
  bool Reopen();
  bool EndsInsideALine() const;
  // Takes the open file's size when the path still names it; otherwise (the
  // file removed, or renamed away by another program's rotation) opens the
  // path anew. False while the file at the path cannot be written.
  bool FollowPath();
  void Close();
  void Rotate();
  std::string BackupName(int64_t number) const;

  std::string file_name_;
  uint64_t max_size_ = kDefaultMaxSize;
  int64_t backups_ = kDefaultBackups;
  int fd_ = -1;
  // Only a regular file has a size to reach; a pipe or a device is never
  // rotated.
  bool regular_ = false;
  // The file could not be opened, or the last line could not be written:
  // the next line opens the file anew first.
  bool failed_ = true;
  // A regular file's size as last asked for, plus what was written since.
  uint64_t size_ = 0;
  // The second (of the lines' dates) in which the file was last looked at.
  time_t size_second_ = std::numeric_limits<time_t>::min();
};

}  // namespace utils
}  // namespace zanko

#endif  // ZANKO_UTILS_FILELOGGERIMPL_H
