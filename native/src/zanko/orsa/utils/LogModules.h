#ifndef ZANKO_ORSA_UTILS_LOGMODULES_H
#define ZANKO_ORSA_UTILS_LOGMODULES_H

namespace zanko {
namespace orsa {
namespace utils {

// The module tag of each subsystem's log lines. Operators filter the log on
// them, so they keep their exact spelling, padding included.
constexpr char kUtilsModule[] = "UTILS";
constexpr char kGuardianModule[] = " Guardian  ";
constexpr char kIpcModule[] = " Ipc  ";
// The IPC server's catches of Thrift exceptions.
constexpr char kIpcServerModule[] = "IPC";

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_LOGMODULES_H
