#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_ALIVETOKEN_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_ALIVETOKEN_H

namespace zanko {
namespace orsa {
namespace agent {
namespace ipc {
namespace thrift {

// The agent's answer to aliveQuery when it is alive; the guardian compares
// byte for byte. Built into both sides: changing it breaks every installed
// agent that answers the old text.
inline constexpr char kAliveToken[] = "ZankoAlive";

static_assert(sizeof(kAliveToken) - 1 == 10, "the alive token is 10 ASCII characters");

}  // namespace thrift
}  // namespace ipc
}  // namespace agent
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_ALIVETOKEN_H
