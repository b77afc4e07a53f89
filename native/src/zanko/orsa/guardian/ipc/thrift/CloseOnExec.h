#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_CLOSEONEXEC_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_CLOSEONEXEC_H

#include <fcntl.h>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// The library opens its sockets without close-on-exec, and the guardian's
// children (init scripts, packages, the agent that a restart starts) would
// keep them after the guardian is gone: an inherited listening socket keeps
// the port taken from the next guardian, an inherited connection keeps its
// caller waiting for an answer that never comes.
inline void CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_CLOSEONEXEC_H
