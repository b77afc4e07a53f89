#ifndef ZANKO_ORSA_GUARDIAN_IPC_RESPONDERTARGETS_H
#define ZANKO_ORSA_GUARDIAN_IPC_RESPONDERTARGETS_H

#include <functional>
#include <string>

#include "zanko/orsa/guardian/RebootExecutor.h"
#include "zanko/orsa/utils/AppInstaller.h"
#include "zanko/orsa/utils/LinuxUtils.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Where the responders hand their work. The daemon's targets are the
// singletons, each taken on first use, and the running executable's folder;
// tests give their own executor, installer and folder.
struct ResponderTargets {
  std::function<RebootExecutor&()> reboot_executor = &RebootExecutor::GetInstance;
  // Runs an install task; returns the number of leading items installed.
  std::function<int(const utils::InstallTask&)> install = [](const utils::InstallTask& task) {
    return utils::AppInstaller::GetInstance().Execute(task);
  };
  std::function<std::string()> installation_folder = &utils::LinuxUtils::GetMyExecutableFolder;
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_RESPONDERTARGETS_H
