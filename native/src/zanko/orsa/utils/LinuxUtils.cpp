#include "zanko/orsa/utils/LinuxUtils.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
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

// The link text of `link_path` into `text`; false (and "") when it cannot be
// read. The buffer is zero-filled and one byte longer than what readlink may
// write, so the text always ends.
bool ReadLinkText(const char* link_path, std::string& text) {
  char buffer[8192];
  std::memset(buffer, 0, sizeof(buffer));
  const bool read = readlink(link_path, buffer, sizeof(buffer) - 1) >= 0;
  text = buffer;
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

std::deque<int> LinuxUtils::GetPidOfSpecifiedProcess(const std::string& executable_path) {
  std::deque<int> pids;
  std::unique_ptr<DIR, DirCloser> dir(opendir(kProcFolder));
  ZLOG(Logger::INFO, kUtilsModule, "executable_path:" << executable_path);
  if (!dir) {
    ZLOG(Logger::WARNING, kUtilsModule, "Couldn't open the directory:" << kProcFolder);
    return pids;
  }

  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_type != DT_DIR || !IsAllDigits(entry->d_name)) {
      continue;
    }
    char link_path[1024];
    std::snprintf(link_path, sizeof(link_path), "%s%s/exe", kProcFolder, entry->d_name);
    std::string exec_name;
    const bool readable = ReadLinkText(link_path, exec_name);
    ZLOG(Logger::INFO, kUtilsModule, "exec_name:" << exec_name);
    // An unreadable link (kernel thread, process gone, no permission) names
    // no executable: it must not match an empty path.
    if (readable && exec_name == executable_path) {
      const int pid = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
      ZLOG(Logger::INFO, kUtilsModule, "pid:" << pid);
      pids.push_back(pid);
    }
  }
  return pids;
}

long LinuxUtils::GetEffectiveUidOfProcess(int pid) {
  std::ifstream status(kProcFolder + std::to_string(pid) + "/status");
  const std::string key = "Uid:";
  std::string line;
  while (std::getline(status, line)) {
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

std::string LinuxUtils::GetMyExecutablePath() {
  std::string exec_path;
  ReadLinkText("/proc/self/exe", exec_path);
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
