/*
 * Turns the agent's reboot, install and app-info commands into calls on the given targets, and
 * maps their outcome to result codes.
 */
#include "zanko/orsa/guardian/ipc/CmdResponser.h"

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

namespace {
const char* const kModule = zanko::orsa::utils::kIpcModule;
using zanko::utils::Logger;
}  // namespace

int CmdResponser::ToReboot(std::int64_t req_time, std::int32_t seconds, bool force,
                           const ResponderTargets& targets) {
  ZLOG(Logger::INFO, kModule,
       "req_time:" << req_time << ",seconds:" << seconds << ",force:" << (force ? 1 : 0));
  RebootReq req;
  req.seconds = seconds;
  req.force = force;
  // AddRebootTask returns false only for a req_time it already knows; a thread_resource_error it
  // throws goes on to the caller.
  return targets.reboot_executor().AddRebootTask(req_time, req) ? kOk : kRebootRefused;
}

int CmdResponser::ToInstall(const std::deque<utils::InstallItem>& packages,
                            bool reboot_after_installation, std::int64_t additional,
                            const ResponderTargets& targets) {
  ZLOG(Logger::INFO, kModule, "enter");
  utils::InstallTask task;
  task.items = packages;
  task.reboot_after_installation = reboot_after_installation;
  task.additional = additional;
  const int installed = targets.install(task);
  ZLOG(Logger::INFO, kModule, "exit");
  // The installer returns how many leading items were installed, so only the full count is kOk; an
  // empty deque gives 0 == 0, also kOk.
  return installed == static_cast<int>(packages.size()) ? kOk : kInstallIncomplete;
}

int CmdResponser::GetMyAppInfo(OrsaAppInfo& info, const ResponderTargets& targets) {
  const std::string folder = targets.installation_folder();
  info.app_version = utils::LinuxUtils::GetVersionInfo(folder + "/.version");
  // Language and folder are set to empty strings; app_log_path is left as the caller set it.
  info.app_language = "";
  info.app_folder = "";
  ZLOG(Logger::INFO, kModule, "version:" << info.app_version);
  return kOk;
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
