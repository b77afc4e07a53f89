/*
 * Asks the agent whether it is alive, through the shared client or a given one, and turns the
 * reply into a verdict.
 */
#include "zanko/orsa/guardian/ipc/CmdDispatcher.h"

#include <string>

#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"
#include "zanko/orsa/guardian/ipc/thrift/AliveToken.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

using zanko::orsa::agent::ipc::thrift::AgentServiceClient;

bool CmdDispatcher::AliveQuery() {
  return AliveQuery(AgentServiceClient::GetInstance());
}

bool CmdDispatcher::AliveQuery(AgentServiceClient& client) {
  std::string answer;
  // A nonzero status means not alive, even if answer was filled.
  return client.AliveQuery(answer) == 0 &&
         answer == zanko::orsa::agent::ipc::thrift::kAliveToken;
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
