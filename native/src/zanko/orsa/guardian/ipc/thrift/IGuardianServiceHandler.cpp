/*
 * Passes each IGuardianService call from the agent on to CmdResponser or EventResponser, with the
 * targets the handler was built with, after logging its arguments. The three calls that return an
 * int return the responder's value unchanged. ToInstall first turns the wire package list into the
 * installer's own items. GetGuardianAppInfo copies the responder's OrsaAppInfo into the wire
 * AppInfo.
 */
#include "zanko/orsa/guardian/ipc/thrift/IGuardianServiceHandler.h"

#include <deque>
#include <utility>

#include "zanko/orsa/guardian/ipc/CmdResponser.h"
#include "zanko/orsa/guardian/ipc/EventResponser.h"
#include "zanko/orsa/guardian/ipc/OrsaAppInfo.h"
#include "zanko/orsa/utils/AppInstaller.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace {

const char* const kModule = zanko::orsa::utils::kIpcModule;
using zanko::utils::Logger;
using zanko::orsa::guardian::ipc::CmdResponser;
using zanko::orsa::guardian::ipc::EventResponser;
namespace wire = zanko::orsa::agent::ipc::thrift;

// Every field is copied, whether it arrived or not.
zanko::orsa::utils::InstallItem ToInstallerItem(const wire::InstallItem& package) {
  zanko::orsa::utils::InstallItem item;
  item.install_package = package.install_package;
  item.uninstall_password = package.uninstall_password;
  item.main_executable_path = package.main_executable_path;
  item.appname = package.appname;
  item.version = package.version;
  item.flag = package.flag;
  item.additional_info = package.additional_info;
  return item;
}

}  // namespace

IGuardianServiceHandler::IGuardianServiceHandler(
    zanko::orsa::guardian::ipc::ResponderTargets targets)
    : targets_(std::move(targets)) {}

std::int32_t IGuardianServiceHandler::ToReboot(std::int64_t req_time, std::int32_t seconds,
                                               bool force) {
  ZLOG(Logger::INFO, kModule,
       "req_time:" << req_time << ",seconds:" << seconds << ",force:" << (force ? 1 : 0));
  // The responder's code goes back to the agent as the call's result, with no check here.
  return CmdResponser::ToReboot(req_time, seconds, force, targets_);
}

std::int32_t IGuardianServiceHandler::OnUserRebootAction(std::int64_t req_time, bool execute) {
  ZLOG(Logger::INFO, kModule, "req_time:" << req_time << ",execute:" << (execute ? 1 : 0));
  return EventResponser::OnUserRebootAction(req_time, execute, targets_);
}

std::int32_t IGuardianServiceHandler::ToInstall(const std::vector<wire::InstallItem>& packages,
                                                bool reboot_after_installation,
                                                std::int64_t additional) {
  // Only the package count and `additional` are logged here; reboot_after_installation is not.
  ZLOG(Logger::INFO, kModule, "pack number:" << packages.size() << ",additional:" << additional);
  // The responder takes a deque of the installer's items, so the wire vector is copied element by
  // element, keeping the agent's order.
  std::deque<zanko::orsa::utils::InstallItem> items;
  for (const wire::InstallItem& package : packages) {
    // Both strings come from the agent as they are, so they are escaped before they reach the log.
    ZLOG(Logger::INFO, kModule,
         "path:" << zanko::utils::EscapeForLog(package.install_package)
                 << ",info:" << zanko::utils::EscapeForLog(package.additional_info));
    items.push_back(ToInstallerItem(package));
  }
  return CmdResponser::ToInstall(items, reboot_after_installation, additional, targets_);
}

void IGuardianServiceHandler::GetGuardianAppInfo(wire::AppInfo& result) {
  ZLOG(Logger::INFO, kModule, "enter");
  zanko::orsa::OrsaAppInfo info;
  // The responder fills `info` before any field is copied into the wire result.
  CmdResponser::GetMyAppInfo(info, targets_);
  // No isset flag is set: the optional log path never travels.
  result.app_version = info.app_version;
  result.app_language = info.app_language;
  result.app_folder = info.app_folder;
  result.app_log_path = info.app_log_path;
  ZLOG(Logger::INFO, kModule, "exit");
}
