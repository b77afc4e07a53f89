#include "zanko/orsa/guardian/IAppStarter.h"

#include <utility>

#include <boost/filesystem.hpp>

#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/ShellQuote.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {

namespace {
const char* const kModule = zanko::orsa::utils::kGuardianModule;
}  // namespace

using utils::LinuxUtils;
using utils::QuoteForShell;
using zanko::utils::Logger;

ServiceStarter::ServiceStarter(const std::string& service_name, std::string script_folder,
                               LinuxUtils::CommandRunner run_command)
    : service_name_(service_name),
      script_folder_(std::move(script_folder)),
      run_command_(run_command ? std::move(run_command) : LinuxUtils::SystemCommandRunner()) {}

ServiceStarter::~ServiceStarter() {}

bool ServiceStarter::StartApp() {
  const std::string script = script_folder_ + service_name_;
  ZLOG(Logger::INFO, kModule, "Service Script:" << script);

  // The throwing form on purpose: only a missing path is an answer here; any
  // other error (no search right on the folder) goes to the protect loop.
  if (!boost::filesystem::exists(boost::filesystem::status(script))) {
    ZLOG(Logger::WARNING, kModule, "NOT exist:" << script);
    return false;
  }
  const std::string quoted = QuoteForShell(script);

  const std::string chmod_command = "chmod ug+x " + quoted;
  ZLOG(Logger::INFO, kModule, "chmod to Service Script:" << chmod_command);
  const auto ignore = [](const std::string&) {};
  run_command_(chmod_command, ignore);

  const std::string start_command = quoted + " start";
  ZLOG(Logger::INFO, kModule, "to run:" << start_command);
  // Only the first line is logged, so only the first line is kept: an init
  // script may print without end, and what it prints is not ours to trust.
  std::string first_line;
  bool printed = false;
  run_command_(start_command, [&](const std::string& line) {
    if (!printed) first_line = line;
    printed = true;
  });
  if (printed) {
    ZLOG(Logger::INFO, kModule, "result string:" << zanko::utils::EscapeForLog(first_line));
  }

  const std::string status_command = quoted + " status";
  ZLOG(Logger::INFO, kModule, "to run:" << status_command);
  const int status = run_command_(status_command, ignore);
  if (status == 0) return true;
  ZLOG(Logger::INFO, kModule, "service status return code:" << status);
  return false;
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
