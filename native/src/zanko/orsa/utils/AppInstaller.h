#ifndef ZANKO_ORSA_UTILS_APPINSTALLER_H
#define ZANKO_ORSA_UTILS_APPINSTALLER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "zanko/orsa/utils/CriticalNameSpace.h"
#include "zanko/orsa/utils/LinuxUtils.h"

namespace zanko {
namespace orsa {
namespace utils {

// One package: `install_package` is the full path of the package's own
// installer program. The installer reads only the path, `appname`,
// `version` (logged) and bit 0x10 of `flag` (set: remove).
struct InstallItem {
  std::string install_package;
  std::string uninstall_password;
  std::string main_executable_path;
  std::string appname;  // empty: no callback runs for the item
  std::string version;
  std::int32_t flag = 0;
  std::string additional_info;
};

struct InstallTask {
  std::deque<InstallItem> items;           // installed in this order
  bool reboot_after_installation = false;  // only logged
  std::int64_t additional = 0;             // carried, not acted on
};

// Called with (application name, 0) around each package of a named
// application; its result is ignored. It runs under the installer's callback
// mutex, so it must not register callbacks or install itself.
using InstallEventCallback = std::function<int(const std::string&, int)>;

// Runs install tasks: each package is made executable and run through the
// shell as `"<path>"  install ` or `"<path>"  remove `; exit status 0 means
// success. Runs of one package path are serialised; different paths run side
// by side. Tasks may run on several threads at once.
//
// Lock order: callback_mutex_ is held for the whole of a callback (whose own
// locks come after it) and never while a package section is awaited; no
// section is held while a callback runs.
class AppInstaller {
 public:
  static constexpr int kInstallFailed = 1;   // non-zero or unreadable exit status
  static constexpr int kInstallRefused = 2;  // path not absolute, or refused by the folder check
  static constexpr int kInstalled = 3;

  // The daemon's installer, built on first use.
  static AppInstaller& GetInstance();

  // Runs one command line the way LinuxUtils::cmd_system does, handing
  // each line of its output on as it comes.
  using CommandRunner = LinuxUtils::CommandRunner;

  // Tests build their own. The daemon's installer has an empty folder
  // setting, which admits every package path, and runs its command lines
  // through LinuxUtils::cmd_system.
  explicit AppInstaller(std::string folder = std::string(), CommandRunner runner = CommandRunner());
  AppInstaller(const AppInstaller&) = delete;
  AppInstaller& operator=(const AppInstaller&) = delete;

  // Replaces both callbacks; an empty one is not called.
  void RegisterInstallEventCallback(InstallEventCallback pre, InstallEventCallback post);

  // The number of leading items installed; stops at the first item whose
  // result is not kInstalled. An exception of a package run or a callback
  // travels on to the caller.
  int Execute(const InstallTask& task);

  // kInstallFailed, kInstallRefused or kInstalled. A path that is not
  // absolute is refused before anything runs: the shell would look a bare
  // name up on PATH, and chmod would find it in the working folder. Each
  // line of the package's output is logged as it comes. Once the pre-install
  // callback has returned, an exception still frees the package's section
  // and runs the post-install callback before it travels on.
  int DoInstall(const InstallItem& item);

  // True when `path` begins with my_folder up to its last "/".
  bool CheckPackageDir(const std::string& path);

  // False when no pre-install callback was registered to run.
  bool PreInstall(const std::string& appname, int n);
  void PostInstall(const std::string& appname, int n);

  void RequireInstallPackageSection(const std::string& path);
  bool ReleaseInstallPackageSection(const std::string& path);

 private:
  InstallEventCallback pre_install_callback_;
  InstallEventCallback post_install_callback_;
  std::mutex callback_mutex_;
  CriticalNameSpace package_sections_;  // names: install_package paths, case-sensitive
  const std::string my_folder;
  const CommandRunner run_command_;
};

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_APPINSTALLER_H
