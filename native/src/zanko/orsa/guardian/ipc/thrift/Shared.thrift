// Records exchanged by the guardian and the agent. Field ids and types are
// the wire contract: never renumber or retype a field.
namespace cpp zanko.orsa.agent.ipc.thrift

struct OrsaDate {
  1: i32 year,
  2: i32 month,
  3: i32 day,
}

struct Orsa1Certificate {
  1: OrsaDate expire_date,
  2: i32 boot_count,
  3: i32 boot_tick,
}

struct DeviceOrsaData {
  1: Orsa1Certificate cert_data,
}

struct OrsaCertInfo {
  1: OrsaDate cert_date,
  2: i32 cert_value,
}

struct OrsaAgentStatus {
  1: i32 net_state,
  2: i32 provision_state,
  3: i32 ss_type,
  4: OrsaDate status_date,
  5: i32 remaining_seconds,
  6: i32 warning_cause,
  7: i32 error_code,
  8: i32 license_state,
  9: i32 cert_state,
  10: bool new_cert_info_is_ready,
  11: OrsaCertInfo new_cert_info,
}

struct OrsaAgentData {
  1: OrsaAgentStatus agent_status,
  2: i32 ws_result,
}

struct ProxyInfo {
  1: string proxy_addr,
  2: i32 proxy_port,
  3: string user_name,
  4: string password,
}

struct ProxyConfig {
  1: i32 proxy_type,
  2: ProxyInfo proxy_info,
}

struct ServerInfoConfig {
  1: string server_addr,
  2: string server_name,
}

struct SysInfo {
  1: string hwid,
  2: string device_name,
  3: string serial_number,
  4: string group_name,
}

struct DownloadItem {
  1: string filename,
  2: string file_hash,
  3: list<string> urls,
}

struct StartDownloadInfo {
  1: i64 handle,
  2: list<DownloadItem> sources,
}

struct AbortDownloadInfo {
  1: i32 http_returncode,
}

struct DownloadProgressInfo {
  1: i32 progress,
}

struct FinishDownloadInfo {
  1: list<string> filepaths,
}

struct InstallInfo {
  1: string install_package,
  2: string appname,
  3: string additional_info,
}

struct InstallItem {
  1: string install_package,
  2: string uninstall_password,
  3: string appname,
  4: string main_executable_path,
  5: string version,
  6: i32 flag,
  7: string additional_info,
}

exception IPCException {
  1: i32 what_code,  // "what" would hide the what() of std::exception
  2: string message,
}

struct AppInfo {
  1: string app_version,
  2: string app_language,
  3: string app_folder,
  4: optional string app_log_path,
}
