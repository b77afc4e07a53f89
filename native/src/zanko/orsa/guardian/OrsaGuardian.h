#ifndef ZANKO_ORSA_GUARDIAN_ORSAGUARDIAN_H
#define ZANKO_ORSA_GUARDIAN_ORSAGUARDIAN_H

#include <chrono>
#include <memory>
#include <string>

#include "zanko/orsa/guardian/Intervals.h"
#include "zanko/orsa/guardian/ThreadStarter.h"

namespace zanko {
namespace orsa {
namespace guardian {

// The guardian itself: main creates the one instance, which configures the
// process log, and calls Start() once; everything after that runs on the
// threads Start() creates.
class OrsaGuardian {
 public:
  static constexpr const char* kLogFolder = "/var/vantrel";

  // The process's instance, built on the first call (only main calls it).
  static OrsaGuardian& GetInstance();

  // Points the process log at log_folder + "/guardian.log" (1048576 bytes,
  // 10 backups), level FINE, all four line prefixes. A target the logger
  // refuses is printed as "error:" + reason on standard output and the logger
  // stays as it was. Runs while no other thread logs.
  // `starter` creates the threads Start() starts; one it cannot create is
  // tried again `retry_pause` later. Tests pass a starter that refuses chosen
  // threads and runs stand-ins for their bodies, and milliseconds.
  explicit OrsaGuardian(const std::string& log_folder = kLogFolder,
                        std::shared_ptr<ThreadStarter> starter = std::make_shared<ThreadStarter>(),
                        std::chrono::milliseconds retry_pause = kThreadRetryPause);
  OrsaGuardian(const OrsaGuardian&) = delete;
  OrsaGuardian& operator=(const OrsaGuardian&) = delete;

  // Starts the guardian's work, called once on the main thread: the IPC
  // server's thread ("IPC server"), then (kKeeperStartPause later) the
  // detached keeper thread ("keeper"), which registers the agent "orsaagent"
  // for protection, pauses and resumes it around its packages and runs the
  // keeper loop. A thread that cannot be created (processes or memory short)
  // is tried again every retry pause, and Start() returns once both run:
  // 0 when both were created at once, 1 when one had to be tried again.
  int Start();

 private:
  std::string log_target_;  // the log's target without its options
  const std::shared_ptr<ThreadStarter> starter_;
  const std::chrono::milliseconds retry_pause_;
};

// The places the keeper derives from the guardian's executable path. A
// missing part stays empty: "/orsaguardian" gives an empty folder and root
// and the archive "/.backup.zip".
struct InstallationPaths {
  std::string executable;        // as read from /proc/self/exe
  std::string folder;            // up to the executable's last "/"
  std::string root;              // up to the folder's last "/"
  std::string agent_executable;  // root + "/agent/Vantrel_agent", logged only
  std::string backup_zip;        // folder + "/.backup.zip"
};
InstallationPaths InstallationPathsOf(const std::string& executable);

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_ORSAGUARDIAN_H
