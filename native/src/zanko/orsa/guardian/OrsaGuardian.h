#ifndef ZANKO_ORSA_GUARDIAN_ORSAGUARDIAN_H
#define ZANKO_ORSA_GUARDIAN_ORSAGUARDIAN_H

#include <string>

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
  explicit OrsaGuardian(const std::string& log_folder = kLogFolder);
  OrsaGuardian(const OrsaGuardian&) = delete;
  OrsaGuardian& operator=(const OrsaGuardian&) = delete;

  // Starts the guardian's work; called once, on the main thread. 0 when it
  // started, 1 when a thread could not be created.
  int Start();

 private:
  std::string log_target_;  // the log's target without its options
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_ORSAGUARDIAN_H
