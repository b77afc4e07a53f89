#include "StandInProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace orsa_test {

std::string StandInAgentPath() { return ORSA_STANDIN_AGENT_PATH; }

// A copy of the agent in a folder that every user may enter.
class StandInAgent::Copy {
 public:
  // Both the folder and the copy get 0755, so a non-root uid can enter the folder and run the
  // binary.
  Copy() : dir_("orsa-standin") {
    path_ = dir_.File("Vantrel_agent");
    std::filesystem::copy_file(StandInAgentPath(), path_);
    if (chmod(dir_.path().c_str(), 0755) != 0 || chmod(path_.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot open the stand-in's copy to other users");
    }
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

StandInAgent::StandInAgent(const std::vector<std::string>& serve_args, int port, long run_as) {
  std::string program = StandInAgentPath();
  if (run_as != -1) {
    copy_ = std::make_unique<Copy>();
    program = copy_->path();
  }
  std::vector<std::string> args = {program, "serve", "--port", std::to_string(port)};
  args.insert(args.end(), serve_args.begin(), serve_args.end());
  std::vector<char*> argv;
  // The pointers refer into args, which outlives the execv below; &a[0] yields the non-const char*
  // that execv wants.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC closes both ends in the child at exec. The dup2 copy on STDOUT does not inherit that
  // flag, so the agent's stdout stays the pipe.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (run_as != -1) {
      const auto id = static_cast<uid_t>(run_as);
      // Groups and gid are dropped before the uid, because once setuid leaves root, the other two
      // can no longer be changed. Exits 126 and 127 show up here only as end of file on the pipe.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without this close, the parent would hold a writer itself, a dead child would never give end
  // of file, and poll would wait out the full 20 s.
  close(out[1]);
  output_fd_ = out[0];

  // The agent prints "listening on 127.0.0.1:PORT" once it accepts connections.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The time left is recomputed on each pass, so all reads together stay within 20 s. A timeout, a
  // poll failure, end of file or a read error all lead to Stop() and a throw.
  while (output.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{output_fd_, POLLIN, 0};
    char buffer[256];
    ssize_t n = 0;
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (n = read(output_fd_, buffer, sizeof(buffer))) <= 0) {
      Stop();
      throw std::runtime_error("the stand-in agent did not start: " + output);
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string prefix = "listening on 127.0.0.1:";
  if (output.compare(0, prefix.size(), prefix) != 0) {
    Stop();
    throw std::runtime_error("unexpected output of the stand-in agent: " + output);
  }
  port_ = std::stoi(output.substr(prefix.size()));
}

StandInAgent::~StandInAgent() { Stop(); }

// The fields are reset after use, so a second call, such as the destructor's after an explicit
// Stop(), does nothing. waitpid is retried when a signal interrupts it.
void StandInAgent::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (output_fd_ >= 0) {
    close(output_fd_);
    output_fd_ = -1;
  }
}

}  // namespace orsa_test
