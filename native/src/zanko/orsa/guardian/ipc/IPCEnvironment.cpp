/*
 * Starts the guardian's thrift service thread through the given starter; the first start is
 * logged, and a retry only starts the thread again.
 */
#include "zanko/orsa/guardian/ipc/IPCEnvironment.h"

#include "zanko/orsa/guardian/ipc/thrift/GuardianServiceServer.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

void IninitializeIPCEnv(ThreadStarter& starter) {
  ZLOG(zanko::utils::Logger::INFO, zanko::orsa::utils::kIpcModule, "[InitializeGuardianService]");
  thriftServiceInitialize(starter);
}

// Any thread_resource_error goes on to the caller.
void RetryIPCServerThread(ThreadStarter& starter) { startThriftServiceThread(starter); }

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
