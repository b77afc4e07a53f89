/*
 * Implements the shared test helpers over plain POSIX calls. TempDir, BoundPort, OutputCapture and
 * LogCapture take a resource in their constructor and give it back in their destructor. The two
 * capture classes keep their file inside their own TempDir, so the file goes away with them;
 * because path_ is built from dir_, dir_ must stay declared first. File helpers throw when a write
 * fails but read a missing file as empty text. Descriptor listings come from /proc/self/fd, and
 * RunInChild forks and brings back the child's result through a pipe.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zanko/utils/Logger.h"

namespace orsa_test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder with mode
  // 0700; name is a writable copy, so &name[0] may be changed.
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(&name[0]) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  }
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code error;
  // The error_code overload keeps the destructor from throwing; a failure only leads to the retry
  // below.
  fs::remove_all(path_, error);
  if (!error) return;
  // A test may have taken the write bit off a folder; give it back and retry.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Symlinks are skipped so the chmod never reaches a folder outside path_ through a link.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(path_.c_str(), 0700);
  // A second failure is not reported; the destructor ends either way.
  fs::remove_all(path_, error);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // At the deadline the predicate is asked once more, so a condition that became true during the
    // last 5 ms sleep still counts; with a zero timeout it is called twice.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  // An existing file keeps its old mode under O_TRUNC, and a new one gets mode narrowed by the
  // umask; the fchmod below settles both.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at done until every byte is
  // written; EINTR retries the same slice.
  while (done < content.size()) {
    ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    }
    done += static_cast<size_t>(written);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));  // the umask must not narrow it
  ::close(fd);
}

void WriteScript(const std::string& path, const std::string& content) {
  WriteFile(path, content, 0755);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened streams no characters, so the result is empty text rather than an
  // exception.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(path));
  // getline drops each newline and yields no empty last line for a trailing one: "a\n\nb\n" gives
  // "a", "", "b".
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

BoundPort::BoundPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so bind lets the kernel pick a free port, which getsockname reads back into
  // address; length serves as both input and output size.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

BoundPort::~BoundPort() { ::close(fd_); }

OutputCapture::OutputCapture(int fd) : dir_("orsa-out"), path_(dir_.File("output")), fd_(fd) {
  // Text still in stdio's buffer is flushed first, so output written before the capture does not
  // end up in the file.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  if (fd_ == STDERR_FILENO) std::fflush(stderr);
  saved_ = ::dup(fd_);
  int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // saved_ keeps the original target for Restore; after dup2, fd_ writes to the file and the
  // file's own descriptor can be closed.
  if (saved_ < 0 || file < 0 || ::dup2(file, fd_) < 0) {
    throw std::runtime_error("cannot capture descriptor " + std::to_string(fd) + ": " +
                             strerror(errno));
  }
  ::close(file);
}

OutputCapture::~OutputCapture() { Restore(); }

void OutputCapture::Restore() {
  // saved_ is -1 after the first call, so the destructor's call after an early Restore does
  // nothing.
  if (saved_ < 0) return;
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  if (fd_ == STDERR_FILENO) std::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

std::string OutputCapture::Text() const { return ReadFile(path_); }

std::vector<std::string> OutputCapture::Lines() const { return ReadLines(path_); }

LogCapture::LogCapture() : dir_("orsa-log"), path_(dir_.File("test.log")) {
  using zanko::utils::Logger;
  // size=0: never rotated, so Lines() sees every line of the test.
  Logger::Instance()->SetLogTargetUtf8(("file:" + path_ + ";size=0").c_str());
  Logger::Instance()->SetLogLevel(Logger::ALL);
  Logger::Instance()->SetLogFlags(15);
}

LogCapture::~LogCapture() {
  using zanko::utils::Logger;
  try {
    // The reset is wrapped so an exception from it cannot leave the destructor; level and flags
    // are reset either way.
    Logger::Instance()->SetLogTargetUtf8("null:");
  } catch (const std::exception&) {
  }
  Logger::Instance()->SetLogLevel(Logger::ERROR);
  Logger::Instance()->SetLogFlags(0);
}

std::vector<std::string> LogCapture::Lines() const { return ReadLines(path_); }

bool LogCapture::Contains(const std::string& text) const {
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips "." and ".." and the descriptor opendir holds for this listing, which closes right
    // after.
    if (entry->d_name[0] != '.' && fd != ::dirfd(dir)) found.push_back(fd);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<int> DescriptorsConnectedTo(int port) {
  std::vector<int> found;
  for (const int fd : OpenDescriptors()) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // getpeername fails on descriptors that are not connected sockets, so files and pipes drop
    // out; ports are compared in host order.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

int RunInChild(const std::function<int()>& body) {
  // The status travels through a pipe: with SIGCHLD ignored the kernel reaps
  // the child before waitpid could read it.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(status_pipe[0]);
    // 255 stays the result when body throws; a returned value is cut to one byte, e.g. 300 becomes
    // 44.
    unsigned char status = 255;
    try {
      status = static_cast<unsigned char>(body());
    } catch (...) {
    }
    if (::write(status_pipe[1], &status, 1) != 1) ::_exit(255);
    ::_exit(0);
  }
  ::close(status_pipe[1]);
  unsigned char status = 0;
  ssize_t got = -1;
  do {
    // EOF means no status was written, e.g. the child died or fork failed and the parent closed
    // the only write end; the result is then -1.
    got = ::read(status_pipe[0], &status, 1);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child > 0 && got == 1 ? status : -1;
}

int RunWithFileSizeLimit(std::size_t bytes, const std::function<int()>& body) {
  return RunInChild([bytes, &body] {
    // Left at its default, SIGXFSZ would kill the child at the limit; ignored, the write fails
    // with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body() : 255;
  });
}

}  // namespace orsa_test
