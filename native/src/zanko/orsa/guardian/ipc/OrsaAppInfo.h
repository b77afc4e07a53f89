#ifndef ZANKO_ORSA_GUARDIAN_IPC_ORSAAPPINFO_H
#define ZANKO_ORSA_GUARDIAN_IPC_ORSAAPPINFO_H

#include <string>

namespace zanko {
namespace orsa {

// The guardian's own application information, as the agent reads it.
struct OrsaAppInfo {
  std::string app_version;
  std::string app_language;
  std::string app_folder;
  std::string app_log_path;
};

}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_ORSAAPPINFO_H
