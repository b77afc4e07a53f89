#include "sandbox/SandboxSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/TestSupport.h"

namespace orsa_test {

const char kFakeShutdownLog[] = "/run/fake-shutdown.log";

namespace {

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  ProcessInfo info;
  for (pid_t pid : AllProcesses()) {
    if (ReadProcessInfo(pid, &info) && info.ppid == ::getpid()) children.push_back(pid);
  }
  return children;
}

}  // namespace

bool InsideSandbox() {
  // The sandbox's first process is "bash <...>/run-in-sandbox --inside ...";
  // on the host, pid 1 is the machine's init.
  std::ifstream file("/proc/1/cmdline", std::ios::binary);
  std::vector<std::string> words;
  std::string word;
  while (std::getline(file, word, '\0')) words.push_back(word);
  if (words.size() < 3 || words[2] != "--inside") return false;
  const std::string& script = words[1];
  const std::string name = "/run-in-sandbox";
  return script.size() >= name.size() &&
         script.compare(script.size() - name.size(), name.size(), name) == 0;
}

void BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + strerror(errno));
  }
}

bool ReadProcessInfo(pid_t pid, ProcessInfo* info) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  // The command name may hold blanks and parentheses: the fields start
  // after the last ')'.
  const std::string::size_type close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  pid_t pgrp = 0;
  fields >> info->state >> info->ppid >> pgrp >> info->sid >> info->tty_nr;
  return static_cast<bool>(fields);
}

std::string ProcLink(pid_t pid, const std::string& entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  return std::string(target, static_cast<size_t>(n));
}

std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> descriptors;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return descriptors;
  while (const struct dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      descriptors.push_back(std::atoi(entry->d_name));
    }
  }
  ::closedir(folder);
  return descriptors;
}

std::string StatusField(pid_t pid, const std::string& name) {
  for (const std::string& line : ReadLines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    const std::string::size_type value = line.find_first_not_of(" \t", name.size() + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

std::vector<pid_t> ProcessesRunning(const std::string& executable) {
  std::vector<pid_t> found;
  ProcessInfo info;
  for (pid_t pid : AllProcesses()) {
    if (ProcLink(pid, "exe") == executable && ReadProcessInfo(pid, &info) && info.state != 'Z') {
      found.push_back(pid);
    }
  }
  return found;
}

bool WaitUntilParked(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  return WaitFor(
      [&] {
        const std::string now = ReadFile(path);
        return now.compare(0, futex.size(), futex) == 0;
      },
      timeout);
}

int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  // An orphan becomes this process's child only once its parent has gone:
  // until then waitpid reports ECHILD.
  const bool ended = WaitFor(
      [&] {
        int child_status = 0;
        if (::waitpid(pid, &child_status, WNOHANG) != pid) return false;
        status = child_status;
        return true;
      },
      timeout);
  return ended ? status : -1;
}

void KillAndReapChildren() {
  for (pid_t pid : Children()) ::kill(pid, SIGKILL);
  // Reaps the killed ones and any zombie left, until no child is left; a
  // child adopted meanwhile is killed on the next round.
  WaitFor([] {
    for (pid_t pid : Children()) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  });
}

}  // namespace orsa_test
