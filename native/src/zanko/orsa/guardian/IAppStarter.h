#ifndef ZANKO_ORSA_GUARDIAN_IAPPSTARTER_H
#define ZANKO_ORSA_GUARDIAN_IAPPSTARTER_H

#include <string>

#include "zanko/orsa/utils/LinuxUtils.h"

namespace zanko {
namespace orsa {
namespace guardian {

// Starts a protected application. Called only from that application's protect
// thread, with its protect mutex held. May throw an exception derived from
// std::exception; the protect loop logs it and goes on.
class IAppStarter {
 public:
  virtual bool StartApp() = 0;  // true: started, and it runs
  virtual ~IAppStarter() {}
};

// Starts a service through its SysV init script: "chmod ug+x", then the script
// with start, then with status. Only the status run's exit status 0 counts as
// started, since a start that fails may find the service already running.
class ServiceStarter : public IAppStarter {
 public:
  // The script is script_folder + service_name; "/etc/init.d/" in the
  // product, a temporary folder (with its trailing "/") in tests. The
  // commands run through `run_command`, LinuxUtils::cmd_system when empty.
  explicit ServiceStarter(const std::string& service_name,
                          std::string script_folder = "/etc/init.d/",
                          utils::LinuxUtils::CommandRunner run_command = {});
  ~ServiceStarter() override;

  // false: the script does not exist (nothing is run), or the status run did
  // not exit with 0. A file-system error other than a missing path while the
  // script is examined leaves as an exception, before any command ran.
  bool StartApp() override;

 private:
  std::string service_name_;
  std::string script_folder_;
  utils::LinuxUtils::CommandRunner run_command_;
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IAPPSTARTER_H
