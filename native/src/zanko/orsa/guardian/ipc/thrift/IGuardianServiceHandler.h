#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_IGUARDIANSERVICEHANDLER_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_IGUARDIANSERVICEHANDLER_H

#include <cstdint>
#include <vector>

#include "IGuardianService.h"
#include "zanko/orsa/guardian/ipc/ResponderTargets.h"

// The guardian's service as the agent calls it: each method logs the request
// and hands it to a responder. Runs on the server's worker threads, any
// number of calls at once; keeps no state of its own.
class IGuardianServiceHandler : virtual public zanko::orsa::agent::ipc::thrift::IGuardianServiceIf {
 public:
  // The daemon's handler works on the product's singletons.
  IGuardianServiceHandler() = default;
  explicit IGuardianServiceHandler(zanko::orsa::guardian::ipc::ResponderTargets targets);

  std::int32_t ToReboot(std::int64_t req_time, std::int32_t seconds, bool force) override;
  std::int32_t OnUserRebootAction(std::int64_t req_time, bool execute) override;
  std::int32_t ToInstall(const std::vector<zanko::orsa::agent::ipc::thrift::InstallItem>& packages,
                         bool reboot_after_installation, std::int64_t additional) override;
  // Never throws the IPCException its definition declares.
  void GetGuardianAppInfo(zanko::orsa::agent::ipc::thrift::AppInfo& result) override;

 private:
  const zanko::orsa::guardian::ipc::ResponderTargets targets_{};
};

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_IGUARDIANSERVICEHANDLER_H
