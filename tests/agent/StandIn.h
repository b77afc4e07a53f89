#ifndef ORSA_TESTS_AGENT_STANDIN_H
#define ORSA_TESTS_AGENT_STANDIN_H

#include <string>
#include <vector>

// The stand-in agent: a server of IAgentService for the guardian to watch,
// and a caller of the guardian's IGuardianService for people and tests.
namespace orsa_standin {

// How the server answers aliveQuery.
enum class AliveMode {
  kToken,          // the alive token
  kAnswer,         // the text given with --answer
  kIpcException,   // IPCException what 3, message "agent busy" or --message
  kSilent,         // reads the request and never answers
  kClose,          // reads the request and closes the connection
  kAppException,   // an application exception (type unknown), its message
                   // "agent cannot answer now" or --message
};

struct ServeOptions {
  int port = 7911;
  AliveMode mode = AliveMode::kToken;
  std::string answer;
  std::string message;   // the exceptions' message; empty: their own
  std::string pid_file;  // written once the agent listens; empty: none
};

// Serves until the process is killed; returns an exit status on failure.
int Serve(const ServeOptions& options);

// One call of the guardian's service, printed on standard output; the exit
// status is 0 when an answer came, 1 for an IPCException, 2 when the call
// failed, 64 for a bad command line.
int CallGuardian(const std::string& method, const std::vector<std::string>& args, int port);

}  // namespace orsa_standin

#endif  // ORSA_TESTS_AGENT_STANDIN_H
