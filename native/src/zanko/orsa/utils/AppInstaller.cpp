/*
 * Installs or removes the packages of a task one after another. Execute walks the items in order
 * and stops at the first one that DoInstall does not report as kInstalled. DoInstall checks the
 * path, makes the package executable and lets the pre-install callback pause the named
 * application. It then holds the package path's section in package_sections_, so that runs of one
 * path wait for each other, and runs the package through run_command_, logging its output line by
 * line. Last it frees the section and calls the post-install callback. Both callbacks are swapped
 * under callback_mutex_, which PreInstall and PostInstall also hold while calling them.
 */
#include "zanko/orsa/utils/AppInstaller.h"

#include <string_view>
#include <utility>

#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/ShellQuote.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace utils {

using zanko::utils::EscapeForLog;
using zanko::utils::Logger;

namespace {
// Tested as a bit, so a flag of 0x11 or 0x30 removes and a flag of 0x01 installs.
const std::int32_t kRemoveFlag = 0x10;
}  // namespace

AppInstaller& AppInstaller::GetInstance() {
  // A function-local static, initialised once on the first call even when several threads call at
  // the same time; it gets an empty folder and the system runner.
  static AppInstaller instance;
  return instance;
}

// true makes package paths compare exactly, so "/opt/a.run" and "/OPT/a.run" take different
// sections and may run side by side.
AppInstaller::AppInstaller(std::string folder, CommandRunner runner)
    : package_sections_(true),
      my_folder(std::move(folder)),
      run_command_(runner ? std::move(runner) : LinuxUtils::SystemCommandRunner()) {}

void AppInstaller::RegisterInstallEventCallback(InstallEventCallback pre,
                                                InstallEventCallback post) {
  ZLOG(Logger::DETAIL, kUtilsModule, "enter");
  std::lock_guard<std::mutex> lock(callback_mutex_);
  pre_install_callback_ = std::move(pre);
  post_install_callback_ = std::move(post);
  ZLOG(Logger::DETAIL, kUtilsModule, "exit");
}

int AppInstaller::Execute(const InstallTask& task) {
  ZLOG(Logger::DETAIL, kUtilsModule, "enter");
  if (task.items.empty()) {
    // An empty task returns 0 before anything is logged or run.
    return 0;
  }
  ZLOG(Logger::DETAIL, kUtilsModule, "[AppInstaller::Execute]");

  int installed = 0;
  for (const InstallItem& item : task.items) {
    ZLOG(Logger::INFO, kUtilsModule, "install_package:" << EscapeForLog(item.install_package));
    // kInstallRefused and kInstallFailed both end the task, so the items after it are never tried.
    // With three items where the second fails, the result is 1, which is also the index of the
    // failed item.
    if (DoInstall(item) != kInstalled) {
      break;
    }
    ++installed;
  }
  // This only writes to the log; nothing here reboots.
  if (installed == static_cast<int>(task.items.size()) && task.reboot_after_installation) {
    ZLOG(Logger::DETAIL, kUtilsModule, "SUCCESSFUL ");
  }
  ZLOG(Logger::DETAIL, kUtilsModule, "exit");
  return installed;
}

int AppInstaller::DoInstall(const InstallItem& item) {
  ZLOG(Logger::INFO, kUtilsModule,
       "[DoInstall]item.appname:" << EscapeForLog(item.appname)
                                  << ",item.version:" << EscapeForLog(item.version)
                                  << ",item.flag:" << item.flag);
  // Checked before any command is built, so a refused path never reaches the shell.
  if (item.install_package.empty() || item.install_package[0] != '/') {
    ZLOG(Logger::ERROR, kUtilsModule,
         "package path is not absolute. refused to install:"
             << EscapeForLog(item.install_package));
    return kInstallRefused;
  }
  const char* const operation = (item.flag & kRemoveFlag) != 0 ? " remove " : " install ";
  // Quoted, so spaces or shell characters in the path stay inside one word of the command line.
  const std::string quoted_package = QuoteForShell(item.install_package);

  // "--": a package path that begins with "-" is a file, not an option.
  run_command_("chmod a+x -- " + quoted_package, [](const std::string&) {});

  const std::string command = quoted_package + " " + operation;
  ZLOG(Logger::INFO, kUtilsModule, "\n[Install]cmd:" << EscapeForLog(command));

  if (!CheckPackageDir(item.install_package)) {
    ZLOG(Logger::WARNING, kUtilsModule,
         "package full path is UNEXPECTED. refused to install:"
             << EscapeForLog(item.install_package));
    return kInstallRefused;
  }

  // Only a package that paused its application resumes it: pauses are
  // counted, and a resume for a package that began before the callbacks were
  // registered would end the pause of another package still running.
  const bool paused = !item.appname.empty() && PreInstall(item.appname, 0);

  // From here on the application's protection may be paused: whatever
  // leaves this function must resume it and free the package's section.
  bool section_held = false;
  int result = kInstallFailed;
  try {
    ZLOG(Logger::INFO, kUtilsModule, "Start to run:" << EscapeForLog(command));
    RequireInstallPackageSection(item.install_package);
    section_held = true;

    // Each line is logged as it comes: a package may print more than the
    // guardian could hold. The record ends the line: its own line end would
    // show as an escaped "\n".
    ZLOG(Logger::INFO, kUtilsModule, "result output of running " << EscapeForLog(command) << ":");
    const int status = run_command_(command, [](const std::string& line) {
      std::string_view text(line);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      ZLOG(Logger::INFO, kUtilsModule, EscapeForLog(text));
    });
    // Only 0 counts as success. A negative value from cmd_system (shell not started, no status
    // line) fails like any non-zero exit.
    if (status == 0) {
      result = kInstalled;
    } else {
      ZLOG(Logger::INFO, kUtilsModule,
           "the return code of executing " << EscapeForLog(command) << " is NOT 0!!");
      result = kInstallFailed;
    }
  } catch (...) {
    if (section_held) {
      ReleaseInstallPackageSection(item.install_package);
    }
    if (paused) {
      PostInstall(item.appname, 0);
    }
    throw;
  }

  // Released before PostInstall, so no section is held while the callback runs.
  ReleaseInstallPackageSection(item.install_package);
  if (paused) {
    PostInstall(item.appname, 0);
  }
  return result;
}

bool AppInstaller::CheckPackageDir(const std::string& path) {
  ZLOG(Logger::INFO, kUtilsModule,
       "install_package:" << EscapeForLog(path) << "\n,my_folder:" << my_folder);
  // For example, my_folder "/opt/orsa/bin" gives the prefix "/opt/orsa", so "/opt/orsa/pkg/a.run"
  // passes and "/tmp/a.run" does not. A folder without "/" is used whole, and an empty one admits
  // every path.
  const std::string::size_type last_slash = my_folder.rfind('/');
  const std::string prefix =
      last_slash == std::string::npos ? my_folder : my_folder.substr(0, last_slash);
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool AppInstaller::PreInstall(const std::string& appname, int n) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  // With no callback this returns false, so DoInstall also skips PostInstall for the item.
  if (!pre_install_callback_) return false;
  ZLOG(Logger::INFO, kUtilsModule, "preinstall:" << EscapeForLog(appname));
  // Runs with callback_mutex_ held, and its int result is dropped.
  pre_install_callback_(appname, n);
  return true;
}

void AppInstaller::PostInstall(const std::string& appname, int n) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (post_install_callback_) {
    ZLOG(Logger::INFO, kUtilsModule, "postinstall:" << EscapeForLog(appname));
    post_install_callback_(appname, n);
  }
}

void AppInstaller::RequireInstallPackageSection(const std::string& path) {
  ZLOG(Logger::INFO, kUtilsModule, "install_package:" << EscapeForLog(path));
  // Blocks while another thread holds the same path.
  package_sections_.RequireName(path);
}

bool AppInstaller::ReleaseInstallPackageSection(const std::string& path) {
  ZLOG(Logger::INFO, kUtilsModule, "install_package:" << EscapeForLog(path));
  // False when nobody held or awaited this path.
  return package_sections_.ReleaseName(path);
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
