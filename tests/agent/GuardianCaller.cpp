// The caller half of the stand-in agent: one call of IGuardianService on
// 127.0.0.1, its answer printed.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "IGuardianService.h"
#include "StandIn.h"

namespace orsa_standin {
namespace {

namespace ipc = zanko::orsa::agent::ipc::thrift;

// strtoll must consume the whole text, so "12x" fails at *end and "" fails on the empty check; an
// out-of-range value sets errno. On failure *value is left unchanged.
bool ParseInt64(const std::string& text, int64_t* value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return false;
  *value = v;
  return true;
}

bool ParseInt32(const std::string& text, int32_t* value) {
  int64_t v = 0;
  // Parsed as 64 bits first, so "2147483648" parses but then fails the range check instead of
  // wrapping.
  if (!ParseInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParseBool(const std::string& text, bool* value) {
  // Only these four spellings are accepted; "yes" or "TRUE" fail.
  if (text == "1" || text == "true") {
    *value = true;
  } else if (text == "0" || text == "false") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// ToInstall [--reboot] [--additional N] [--appname NAME] [--remove] PACKAGE...
bool ParseInstall(const std::vector<std::string>& args, std::vector<ipc::InstallItem>* items,
                  bool* reboot, int64_t* additional) {
  // Options and packages may come in any order, and --appname and --remove apply to every package
  // whatever their position: "a --remove b" gives two removal items. An option that needs a value
  // but comes last falls through to the unknown-option rejection, and *reboot or *additional may
  // already have been set when a later argument fails.
  std::string appname;
  bool remove = false;
  std::vector<std::string> packages;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--reboot") {
      *reboot = true;
    } else if (args[i] == "--additional" && has_value) {
      if (!ParseInt64(args[++i], additional)) return false;
    } else if (args[i] == "--appname" && has_value) {
      appname = args[++i];
    } else if (args[i] == "--remove") {
      remove = true;
    } else if (args[i].compare(0, 2, "--") == 0) {
      return false;
    } else {
      packages.push_back(args[i]);
    }
  }
  for (const std::string& package : packages) {
    ipc::InstallItem item;
    item.__set_install_package(package);
    item.__set_appname(appname);
    item.__set_flag(remove ? 0x10 : 0);
    items->push_back(item);
  }
  // Without any package the call is refused as a bad command line.
  return !packages.empty();
}

}  // namespace

// Every argument is checked before transport->open(), so a bad command line returns 64 without
// connecting; a failed connection throws from open() and ends with status 2.
int CallGuardian(const std::string& method, const std::vector<std::string>& args, int port) {
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
  auto transport = std::make_shared<apache::thrift::transport::TFramedTransport>(socket);
  ipc::IGuardianServiceClient client(
      std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  try {
    if (method == "ToReboot") {
      int64_t req_time = 0;
      int32_t seconds = 0;
      bool force = false;
      if (args.size() != 3 || !ParseInt64(args[0], &req_time) ||
          !ParseInt32(args[1], &seconds) || !ParseBool(args[2], &force)) {
        return 64;
      }
      transport->open();
      std::cout << client.ToReboot(req_time, seconds, force) << std::endl;
    } else if (method == "OnUserRebootAction") {
      int64_t req_time = 0;
      bool execute = false;
      if (args.size() != 2 || !ParseInt64(args[0], &req_time) || !ParseBool(args[1], &execute)) {
        return 64;
      }
      transport->open();
      std::cout << client.OnUserRebootAction(req_time, execute) << std::endl;
    } else if (method == "ToInstall") {
      std::vector<ipc::InstallItem> items;
      bool reboot = false;
      int64_t additional = 0;
      if (!ParseInstall(args, &items, &reboot, &additional)) return 64;
      transport->open();
      std::cout << client.ToInstall(items, reboot, additional) << std::endl;
    } else if (method == "GetGuardianAppInfo") {
      if (!args.empty()) return 64;
      transport->open();
      ipc::AppInfo info;
      client.GetGuardianAppInfo(info);
      std::cout << "app_version:" << info.app_version << "\n"
                << "app_language:" << info.app_language << "\n"
                << "app_folder:" << info.app_folder << "\n";
      // app_log_path is optional in AppInfo and printed only when the guardian set it; the other
      // three fields are always printed, empty or not.
      if (info.__isset.app_log_path) std::cout << "app_log_path:" << info.app_log_path << "\n";
      std::cout.flush();
    } else {
      return 64;
    }
  } catch (const ipc::IPCException& e) {
    std::cout << "IPCException what:" << e.what_code << " message:" << e.message << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Vantrel_agent: " << method << " failed: " << e.what() << std::endl;
    return 2;
  }
  transport->close();
  return 0;
}

}  // namespace orsa_standin
