#include "zanko/orsa/utils/LinuxUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace utils {

using zanko::utils::Logger;

namespace {

const char kExitCodeMarker[] = "command exit code is:";
const char kProcFolder[] = "/proc/";

// One read of the pipe takes at most this many characters of a line.
const int kMaxLineChunk = 2046;

// The link text of `link_path` (relative to the folder `dir`, or absolute
// with AT_FDCWD) into `text`; false (and "") when it cannot be read. The
// buffer is zero-filled and one byte longer than what readlink may write, so
// the text always ends.
bool ReadLinkText(int dir, const char* link_path, std::string& text) {
  char buffer[8192];
  std::memset(buffer, 0, sizeof(buffer));
  const bool read = readlinkat(dir, link_path, buffer, sizeof(buffer) - 1) >= 0;
  text = read ? buffer : "";
  return read;
}

bool IsAllDigits(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') {
      return false;
    }
  }
  return true;
}

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Calls visit(pid, process_dir) for each process directory of /proc, in
// the order the directory lists them, with that directory open meanwhile.
// False when /proc cannot be read. A process that ends before its directory
// is opened is skipped.
bool ForEachProcess(const std::function<void(int, int)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(kProcFolder));
  if (!dir) {
    return false;
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_type != DT_DIR || !IsAllDigits(entry->d_name)) {
      continue;
    }
    const Descriptor process_dir(
        openat(dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process_dir.get() < 0) {
      continue;
    }
    visit(static_cast<int>(std::strtol(entry->d_name, nullptr, 10)), process_dir.get());
  }
  return true;
}

}  // namespace

int LinuxUtils::cmd_system(const std::string& command, std::deque<std::string>& output_lines) {
  output_lines.clear();

  // The daemon ignores SIGCHLD, so the kernel reaps the shell at once and
  // pclose cannot report its status; the shell prints the status itself.
  const std::string full_command =
      command + ";printf \"\\n " + kExitCodeMarker + "$?\"";

  // "e": the read end stays out of the commands that other threads start
  // meanwhile.
  std::unique_ptr<FILE, PipeCloser> pipe(popen(full_command.c_str(), "re"));
  if (!pipe) {
    ZLOG(Logger::INFO, kUtilsModule, "NULL == fpRead");
    return -1;
  }

  char chunk[kMaxLineChunk + 2];
  for (;;) {
    std::memset(chunk, 0, sizeof(chunk));
    if (std::fgets(chunk, kMaxLineChunk + 1, pipe.get()) != nullptr) {
      output_lines.emplace_back(chunk);
      continue;
    }
    if (std::ferror(pipe.get()) && errno == EINTR) {
      std::clearerr(pipe.get());
      continue;
    }
    break;
  }
  pipe.reset();

  if (output_lines.empty()) {
    ZLOG(Logger::ERROR, kUtilsModule, "even no line exit code!");
    return -2;
  }

  const std::string last = output_lines.back();
  ZLOG(Logger::INFO, kUtilsModule, "the command returncode string >>" << last);
  output_lines.pop_back();

  const std::string::size_type marker_at = last.find(kExitCodeMarker);
  if (marker_at == std::string::npos) {
    ZLOG(Logger::ERROR, kUtilsModule, "find no string:" << kExitCodeMarker);
    return -3;
  }
  const int code = static_cast<int>(
      std::strtol(last.c_str() + marker_at + std::strlen(kExitCodeMarker), nullptr, 10));
  ZLOG(Logger::INFO, kUtilsModule,
       "the return code for " << zanko::utils::EscapeForLog(command) << " is:" << code);
  return code;
}

long ProcessReader::EffectiveUid(int /*pid*/, int process_dir) const {
  const Descriptor status(openat(process_dir, "status", O_RDONLY | O_CLOEXEC));
  if (status.get() < 0) {
    return -1;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(status.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  const std::string key = "Uid:";
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    // real, effective, saved set, file system
    std::istringstream ids(line.substr(key.size()));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (!(ids >> real >> effective)) return -1;
    return static_cast<long>(effective);
  }
  return -1;
}

bool ProcessReader::ExecutableLink(int /*pid*/, int process_dir, std::string& text) const {
  return ReadLinkText(process_dir, "exe", text);
}

std::deque<int> LinuxUtils::GetPidOfSpecifiedProcess(const std::string& executable_path) {
  std::deque<int> pids;
  const ProcessReader reader;
  ZLOG(Logger::INFO, kUtilsModule, "executable_path:" << executable_path);
  const bool listed = ForEachProcess([&](int pid, int process_dir) {
    std::string exec_name;
    const bool readable = reader.ExecutableLink(pid, process_dir, exec_name);
    ZLOG(Logger::INFO, kUtilsModule, "exec_name:" << exec_name);
    // An unreadable link (kernel thread, process gone, no permission) names
    // no executable: it must not match an empty path.
    if (readable && exec_name == executable_path) {
      ZLOG(Logger::INFO, kUtilsModule, "pid:" << pid);
      pids.push_back(pid);
    }
  });
  if (!listed) {
    ZLOG(Logger::WARNING, kUtilsModule, "Couldn't open the directory:" << kProcFolder);
  }
  return pids;
}

std::deque<int> LinuxUtils::GetPidOfRootProcess(const std::string& executable_path,
                                                const ProcessReader& reader) {
  std::deque<int> pids;
  ZLOG(Logger::INFO, kUtilsModule, "executable_path:" << executable_path);
  const bool listed = ForEachProcess([&](int pid, int process_dir) {
    // Reading the link and the uid at different moments would let a process
    // exec in between and pass for what it is at neither moment: a user's
    // copy of the program that execs a setuid-root one, say. With the uid
    // read on both sides of the link, a process counts only if it was root
    // before the link was read and still is after it.
    if (reader.EffectiveUid(pid, process_dir) != 0) {
      return;
    }
    std::string exec_name;
    if (!reader.ExecutableLink(pid, process_dir, exec_name) || exec_name != executable_path) {
      return;
    }
    if (reader.EffectiveUid(pid, process_dir) != 0) {
      return;
    }
    ZLOG(Logger::INFO, kUtilsModule, "pid:" << pid);
    pids.push_back(pid);
  });
  if (!listed) {
    ZLOG(Logger::WARNING, kUtilsModule, "Couldn't open the directory:" << kProcFolder);
  }
  return pids;
}

long LinuxUtils::GetEffectiveUidOfProcess(int pid) {
  const Descriptor process_dir(
      open((kProcFolder + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process_dir.get() < 0) {
    return -1;
  }
  return ProcessReader().EffectiveUid(pid, process_dir.get());
}

std::string LinuxUtils::GetMyExecutablePath() {
  std::string exec_path;
  ReadLinkText(AT_FDCWD, "/proc/self/exe", exec_path);
  return exec_path;
}

std::string LinuxUtils::GetMyExecutableFolder() {
  const std::string exec_path = GetMyExecutablePath();
  const std::string::size_type last_slash = exec_path.rfind('/');
  const std::string folder =
      last_slash == std::string::npos ? std::string() : exec_path.substr(0, last_slash);
  ZLOG(Logger::INFO, kUtilsModule, "My exec path:" << folder);
  return folder;
}

std::string LinuxUtils::GetVersionInfo(const std::string& file_path) {
  // A version has at most 20 characters: reading one more is enough to refuse
  // a longer word, and a huge file costs nothing.
  const std::streamsize kLongestVersion = 20;
  std::string word;
  try {
    std::ifstream file(file_path, std::ios::in | std::ios::binary);
    file.width(kLongestVersion + 1);
    file >> word;
  } catch (const std::exception& e) {
    ZLOG(Logger::INFO, kUtilsModule, "Read file_path: " << e.what());
  }
  if (word.size() < 4 || word.size() > static_cast<std::string::size_type>(kLongestVersion)) {
    return std::string();
  }
  return word;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
