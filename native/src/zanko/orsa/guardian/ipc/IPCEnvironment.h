#ifndef ZANKO_ORSA_GUARDIAN_IPC_IPCENVIRONMENT_H
#define ZANKO_ORSA_GUARDIAN_IPC_IPCENVIRONMENT_H

#include "zanko/orsa/guardian/ThreadStarter.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Starts the guardian's own service (IGuardianService on 127.0.0.1:9911) on
// its detached server thread, created by `starter`, and returns at once; the
// service may not be listening yet. Throws boost::thread_resource_error when
// the thread cannot be created.
void IninitializeIPCEnv(ThreadStarter& starter);

// Tries again to start the server thread after IninitializeIPCEnv could not,
// without logging the start once more. Throws as IninitializeIPCEnv.
void RetryIPCServerThread(ThreadStarter& starter);

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_IPCENVIRONMENT_H
