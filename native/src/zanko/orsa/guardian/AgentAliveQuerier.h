#ifndef ZANKO_ORSA_GUARDIAN_AGENTALIVEQUERIER_H
#define ZANKO_ORSA_GUARDIAN_AGENTALIVEQUERIER_H

#include <memory>

#include "zanko/orsa/guardian/IAppAliveQuery.h"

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

// The agent's liveness for its protection: it answered the alive token.
class AgentAliveQuerier : public IAppAliveQuery {
 public:
  // `client` null: the process's AgentServiceClient::GetInstance(). Tests
  // pass a client of a stand-in agent.
  explicit AgentAliveQuerier(
      std::shared_ptr<zanko::orsa::agent::ipc::thrift::AgentServiceClient> client = nullptr);
  bool AliveQuery() override;
  ~AgentAliveQuerier() override {}

 private:
  std::shared_ptr<zanko::orsa::agent::ipc::thrift::AgentServiceClient> client_;
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_AGENTALIVEQUERIER_H
