/*
 * Passes the user's accept or cancel of a pending reboot to the executor, and maps its verdict to
 * the command result codes.
 */
#include "zanko/orsa/guardian/ipc/EventResponser.h"

#include "zanko/orsa/guardian/ipc/CmdResponser.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

int EventResponser::OnUserRebootAction(std::int64_t req_time, bool execute,
                                       const ResponderTargets& targets) {
  ZLOG(zanko::utils::Logger::INFO, zanko::orsa::utils::kIpcModule,
       "req_time:" << req_time << ",execute:" << (execute ? 1 : 0));
  // True also covers a forced task that refused a cancel, so only an unknown req_time yields
  // kRebootRefused.
  return targets.reboot_executor().ExecuteUserAction(req_time, execute)
             ? CmdResponser::kOk
             : CmdResponser::kRebootRefused;
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
