// The agent's service; the guardian is its client on 127.0.0.1:7911.
include "Shared.thrift"

namespace cpp zanko.orsa.agent.ipc.thrift

service IAgentService {
  string aliveQuery() throws (1: Shared.IPCException ipce),
  i32 setServerInfoConfig(1: Shared.ServerInfoConfig server_info_cfg, 2: string password_hash),
  Shared.ServerInfoConfig getServerInfoConfig() throws (1: Shared.IPCException ipce),
  i32 setProxyConfig(1: Shared.ProxyConfig proxy_cfg, 2: string password_hash),
  Shared.ProxyConfig getProxyConfig() throws (1: Shared.IPCException ipce),
  i32 testConnect(1: Shared.ServerInfoConfig server_info_cfg) throws (1: Shared.IPCException ipce),
  i32 checkPassword(1: string password_hash) throws (1: Shared.IPCException ipce),
  i32 needPassword() throws (1: Shared.IPCException ipce),
  i32 exportLog(1: string log_path) throws (1: Shared.IPCException ipce),
  Shared.OrsaAgentData getOrsaAgentData() throws (1: Shared.IPCException ipce),
  Shared.SysInfo getSysInfo() throws (1: Shared.IPCException ipce),
  i32 verifyProtectPassword() throws (1: Shared.IPCException ipce),
}
