#ifndef ORSA_TESTS_AGENT_STANDINPROCESS_H
#define ORSA_TESTS_AGENT_STANDINPROCESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace orsa_test {

// The built stand-in agent.
std::string StandInAgentPath();

// A stand-in agent serving on 127.0.0.1 as a child process of the test,
// started with `serve_args` (for instance {"--silent"}) and `port` (0: a free
// one). The constructor returns once the agent listens; it throws
// std::runtime_error when it does not within 20 s. `run_as` other than -1
// runs it under that uid and gid (root only); the binary is then run from a
// copy that the user can reach. Stop() and the destructor kill the child by
// its pid and reap it.
class StandInAgent {
 public:
  explicit StandInAgent(const std::vector<std::string>& serve_args = {}, int port = 0,
                        long run_as = -1);
  ~StandInAgent();
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  void Stop();

 private:
  class Copy;
  std::unique_ptr<Copy> copy_;
  pid_t pid_ = -1;
  int port_ = 0;
  int output_fd_ = -1;
};

}  // namespace orsa_test

#endif  // ORSA_TESTS_AGENT_STANDINPROCESS_H
