#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_AGENTSERVICECLIENT_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_AGENTSERVICECLIENT_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

#include "IAgentService.h"
#include "zanko/orsa/guardian/Intervals.h"
#include "zanko/orsa/utils/PeerOwner.h"

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {

// The guardian's connection to the agent's IAgentService: framed transport,
// binary protocol (bounded: a reply's strings and containers must fit in its
// frame), opened when needed and kept between queries, closed after a failed
// call so that the next query connects anew. Only a listener owned
// by the expected uid (root) is trusted: any local user could otherwise take
// the port while the agent is down and keep a stopped agent from restarting.
class AgentServiceClient {
 public:
  static const char kDefaultHost[];  // "127.0.0.1"
  static const int kDefaultPort = 7911;

  // The process's client with the product's address and timeout, built by
  // the first call (which already tries to connect).
  static AgentServiceClient& GetInstance();

  // Tests pass a stand-in's port and a short receive timeout; to see a
  // refusal without another user, an owner uid other than their own; and to
  // see an owner that cannot be looked up now, a look-up of their own
  // (`listener_owner` null: a utils::PeerOwnerLookup kept by the client).
  explicit AgentServiceClient(const std::string& host = kDefaultHost, int port = kDefaultPort,
                              std::chrono::milliseconds receive_timeout =
                                  zanko::orsa::guardian::kAgentReceiveTimeout,
                              long expected_owner_uid = 0,
                              zanko::orsa::utils::PeerOwnerFunction listener_owner = nullptr);
  ~AgentServiceClient();
  AgentServiceClient(const AgentServiceClient&) = delete;
  AgentServiceClient& operator=(const AgentServiceClient&) = delete;

  // Connects, checks the listener's owner, applies the receive timeout and
  // linger; 0, or -1 when any step failed (the connection is then unusable).
  int SetupIPCClientEnv();
  bool IsGoodIPCClientEnv();
  // Closes the connection if it was set up; 0, or -1 when closing failed.
  int LeaveIPCClientEnv();
  // 0 with the agent's answer, or -1 when the call failed. An IPCException
  // answer keeps the connection; every other failure closes it.
  int AliveQuery(std::string& answer);

 private:
  bool env_ready_;
  std::shared_ptr<apache::thrift::transport::TSocket> agentservice_client_socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> agentservice_client_transport_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> agentservice_client_protocol_;
  std::shared_ptr<IAgentServiceClient> agentservice_client_;
  std::mutex mutex_;
  const int receive_timeout_ms_;
  const long expected_owner_uid_;
  const zanko::orsa::utils::PeerOwnerFunction listener_owner_;  // used under mutex_
};

}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_AGENTSERVICECLIENT_H
