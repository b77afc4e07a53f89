/*
 * Implements the two restorers that reinstall a protected application. The plain restorer wraps
 * its package path in a one-item install task without a reboot and hands it to the injected
 * installer, or to the daemon's own when none was given. The archive restorer checks that the
 * archive exists, extracts it into the install folder and picks the extracted package. It then
 * stores that package's path and reuses the plain restore to install it. Afterwards it removes
 * each extracted path again, logging removal errors instead of passing them on.
 */
#include "zanko/orsa/guardian/IAppRestorer.h"

#include <exception>
#include <map>
#include <utility>

#include <boost/filesystem.hpp>

#include "zanko/orsa/utils/AppInstaller.h"
#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/Unzipper.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {

namespace {
const char* const kModule = zanko::orsa::utils::kGuardianModule;
}  // namespace

using utils::AppInstaller;
using zanko::utils::EscapeForLog;
using zanko::utils::Logger;

IAppRestorer::~IAppRestorer() {}

AppInstallRestorer::AppInstallRestorer(const std::string& package_path, AppInstaller* installer)
    : package_path_(package_path), installer_(installer) {}

bool AppInstallRestorer::RestoreApp() {
  ZLOG(Logger::INFO, kModule, "enter");
  utils::InstallItem item;
  item.install_package = package_path_;
  item.flag = 0;
  utils::InstallTask task;
  task.items.push_back(item);
  task.reboot_after_installation = false;
  task.additional = 0;

  // A null installer is resolved at each restore, not in the constructor.
  AppInstaller& installer = installer_ != nullptr ? *installer_ : AppInstaller::GetInstance();
  const int installed = installer.Execute(task);
  ZLOG(Logger::INFO, kModule, "exit. tot_success:" << installed);
  // The task holds one item, so only a result of exactly 1 counts as restored; 0 or any other
  // count gives false.
  return installed == 1;
}

AppInstallRestorerByZipPackage::AppInstallRestorerByZipPackage(const std::string& zip_path,
                                                               std::string install_folder,
                                                               AppInstaller* installer)
    : AppInstallRestorer(std::string(), installer),
      zip_path_(zip_path),
      install_folder_(std::move(install_folder)) {}

bool AppInstallRestorerByZipPackage::RestoreApp() {
  namespace fs = boost::filesystem;
  if (!fs::exists(fs::status(zip_path_))) {
    ZLOG(Logger::ERROR, kModule, "NOT Existed: " << zip_path_);
    return false;
  }
  const std::string folder =
      install_folder_.empty() ? utils::LinuxUtils::GetMyExecutableFolder() : install_folder_;

  std::map<std::string, bool> unzipped_items;
  if (!utils::Unzipper::Unzip(unzipped_items, zip_path_, folder, false)) {
    ZLOG(Logger::ERROR, kModule, "failed to unzip " << zip_path_);
    return false;
  }

  // The map is in byte order of the paths: the first regular file is the
  // package, whatever else the archive holds.
  auto package = unzipped_items.end();
  for (auto it = unzipped_items.begin(); it != unzipped_items.end(); ++it) {
    ZLOG(Logger::INFO, kModule, EscapeForLog(it->first));  // the archive chose the name
    if (it->second) {
      package = it;
      break;
    }
  }
  if (package == unzipped_items.end()) {
    ZLOG(Logger::ERROR, kModule, "NO file extracted from zip package!");
    return false;
  }
  // Overwrites the inherited path at each restore, so the base RestoreApp below installs this
  // run's extracted file.
  package_path_ = package->first;
  ZLOG(Logger::WARNING, kModule, "the zip package may include too many files");

  // An exception here leaves before the removal loop, so the extracted files stay.
  const bool restored = AppInstallRestorer::RestoreApp();

  // One path at a time and never a tree: a folder that holds anything at its
  // turn (also what was there before the extraction) stays.
  for (const auto& item : unzipped_items) {
    try {
      // Removing a folder that is not empty throws, which the catch turns into a warning so the
      // loop goes on.
      fs::remove(item.first);
    } catch (const std::exception& e) {
      ZLOG(Logger::WARNING, kModule,
           "when removing " << EscapeForLog(item.first)
                            << ",exception:" << EscapeForLog(e.what()));
    }
  }
  return restored;
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
