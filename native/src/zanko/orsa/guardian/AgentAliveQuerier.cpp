/*
 * Answers the agent's liveness through the dispatcher's alive query: with the client given at
 * construction when there is one, otherwise through the dispatcher's overload that takes no
 * client.
 */
#include "zanko/orsa/guardian/AgentAliveQuerier.h"

#include <utility>

#include "zanko/orsa/guardian/ipc/CmdDispatcher.h"
#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"

namespace zanko {
namespace orsa {
namespace guardian {

AgentAliveQuerier::AgentAliveQuerier(
    std::shared_ptr<zanko::orsa::agent::ipc::thrift::AgentServiceClient> client)
    : client_(std::move(client)) {}

bool AgentAliveQuerier::AliveQuery() {
  if (client_ == nullptr) return ipc::CmdDispatcher::AliveQuery();
  return ipc::CmdDispatcher::AliveQuery(*client_);
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
