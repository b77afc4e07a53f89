#ifndef ZANKO_ORSA_GUARDIAN_IPC_EVENTRESPONSER_H
#define ZANKO_ORSA_GUARDIAN_IPC_EVENTRESPONSER_H

#include <cstdint>

#include "zanko/orsa/guardian/ipc/ResponderTargets.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Delivers the agent's events. Stateless; runs on IPC worker threads.
class EventResponser {
 public:
  EventResponser() = delete;

  // The user's decision on a pending reboot (execute: accept, else cancel).
  // 0 when the task was found, also when a forced task refused the cancel;
  // 5 when no task has this req_time (answered after the executor's
  // look-ups, about 6 s in the daemon).
  static int OnUserRebootAction(std::int64_t req_time, bool execute,
                                const ResponderTargets& targets = ResponderTargets());
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_EVENTRESPONSER_H
