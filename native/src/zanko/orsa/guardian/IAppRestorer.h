#ifndef ZANKO_ORSA_GUARDIAN_IAPPRESTORER_H
#define ZANKO_ORSA_GUARDIAN_IAPPRESTORER_H

#include <string>

namespace zanko {
namespace orsa {
namespace utils {
class AppInstaller;
}  // namespace utils

namespace guardian {

// Brings a protected application back by reinstalling it. Called only from
// that application's protect thread, with its protect mutex held. May throw an
// exception derived from std::exception; the protect loop logs it and goes on.
class IAppRestorer {
 public:
  virtual bool RestoreApp() = 0;  // true: restored
  virtual ~IAppRestorer();
};

// Installs one package file as a one-item install task. The item names no
// application, so the installer calls no install callback: a restore never
// waits for the installer's callback mutex nor the keeper's map mutex, which
// an install that waits to pause this same application may hold.
class AppInstallRestorer : public IAppRestorer {
 public:
  // `installer` null: the daemon's AppInstaller::GetInstance(). Otherwise the
  // caller keeps it alive as long as this restorer.
  explicit AppInstallRestorer(const std::string& package_path,
                              utils::AppInstaller* installer = nullptr);

  // true when the package was installed. The installer's exceptions travel on.
  bool RestoreApp() override;

 protected:
  std::string package_path_;

 private:
  utils::AppInstaller* installer_;
};

// Extracts a backup archive into the installation folder, installs the first
// regular file extracted (in byte order of the paths) and removes every
// extracted path again, one at a time and never a whole tree: a folder that
// still holds anything at its turn stays, with a warning. The archive itself
// is left as it is.
class AppInstallRestorerByZipPackage : public AppInstallRestorer {
 public:
  // `install_folder` empty: LinuxUtils::GetMyExecutableFolder(), read at each
  // restore. Tests pass a temporary folder.
  explicit AppInstallRestorerByZipPackage(const std::string& zip_path,
                                          std::string install_folder = std::string(),
                                          utils::AppInstaller* installer = nullptr);

  // The install's result; false when no install was tried (no archive, the
  // extraction failed, or it held no regular file). A file-system error other
  // than a missing archive, and the extraction's and the installer's
  // exceptions, leave at once, with nothing removed.
  bool RestoreApp() override;

 private:
  std::string zip_path_;
  std::string install_folder_;
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IAPPRESTORER_H
