#ifndef ZANKO_ORSA_GUARDIAN_IPC_CMDRESPONSER_H
#define ZANKO_ORSA_GUARDIAN_IPC_CMDRESPONSER_H

#include <cstdint>
#include <deque>

#include "zanko/orsa/guardian/ipc/OrsaAppInfo.h"
#include "zanko/orsa/guardian/ipc/ResponderTargets.h"
#include "zanko/orsa/utils/AppInstaller.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Turns the agent's commands into work and the outcome into the result code
// the agent receives. Stateless; runs on IPC worker threads, several at once.
// Exceptions of the executor or the installer travel on to the caller.
class CmdResponser {
 public:
  static const int kOk = 0;
  static const int kInstallIncomplete = 2;
  static const int kRebootRefused = 5;

  CmdResponser() = delete;

  // kOk: a new reboot task was created; kRebootRefused: req_time is known.
  static int ToReboot(std::int64_t req_time, std::int32_t seconds, bool force,
                      const ResponderTargets& targets = ResponderTargets());

  // kOk when every package was installed (also none), else kInstallIncomplete.
  // Returns when the installs have ended.
  static int ToInstall(const std::deque<utils::InstallItem>& packages,
                       bool reboot_after_installation, std::int64_t additional,
                       const ResponderTargets& targets = ResponderTargets());

  // Fills the version from the installation folder's ".version"; language
  // and folder are left empty, the log path untouched. Always kOk.
  static int GetMyAppInfo(OrsaAppInfo& info, const ResponderTargets& targets = ResponderTargets());
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_CMDRESPONSER_H
