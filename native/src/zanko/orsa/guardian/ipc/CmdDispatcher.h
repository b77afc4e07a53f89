#ifndef ZANKO_ORSA_GUARDIAN_IPC_CMDDISPATCHER_H
#define ZANKO_ORSA_GUARDIAN_IPC_CMDDISPATCHER_H

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {
class AgentServiceClient;
}  // namespace thrift
}  // namespace ipc
}  // namespace agent

namespace guardian {
namespace ipc {

// The guardian's questions to the agent, turned into verdicts.
class CmdDispatcher {
 public:
  // True when the agent answered aliveQuery with the alive token, byte for
  // byte. Asks through AgentServiceClient::GetInstance().
  static bool AliveQuery();
  // The same through the given client.
  static bool AliveQuery(zanko::orsa::agent::ipc::thrift::AgentServiceClient& client);
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_CMDDISPATCHER_H
