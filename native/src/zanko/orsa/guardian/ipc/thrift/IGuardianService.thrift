// The guardian's own service, served on 127.0.0.1:9911; the agent is its caller.
include "Shared.thrift"

namespace cpp zanko.orsa.agent.ipc.thrift

service IGuardianService {
  i32 ToReboot(1: i64 req_time, 2: i32 seconds, 3: bool force),
  i32 OnUserRebootAction(1: i64 req_time, 2: bool execute),
  i32 ToInstall(1: list<Shared.InstallItem> packages, 2: bool reboot_after_installation, 3: i64 additional),
  Shared.AppInfo GetGuardianAppInfo() throws (1: Shared.IPCException ipce),
}
