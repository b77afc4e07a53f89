#include "zanko/orsa/guardian/OrsaGuardian.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/thread/thread.hpp>

#include "zanko/orsa/guardian/AgentAliveQuerier.h"
#include "zanko/orsa/guardian/AppAliveKeeper.h"
#include "zanko/orsa/guardian/IAppRestorer.h"
#include "zanko/orsa/guardian/IAppStarter.h"
#include "zanko/orsa/guardian/Intervals.h"
#include "zanko/orsa/guardian/ipc/IPCEnvironment.h"
#include "zanko/orsa/utils/AppInstaller.h"
#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {

using utils::LinuxUtils;
using zanko::utils::Logger;

namespace {
const char* const kModule = zanko::orsa::utils::kGuardianModule;
const int kLogFileSize = 1048576;
const int kLogBackups = 10;
const unsigned int kAllPrefixes = Logger::FLAG_THREAD_ID | Logger::FLAG_FILE |
                                  Logger::FLAG_LINE | Logger::FLAG_FUNCTION;

const char kAgentName[] = "orsaagent";
const char kAgentService[] = "vantrelagent";

// Text up to, not including, the last "/"; empty without one.
std::string BeforeLastSlash(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A thread that Start() creates, tried until it runs. Only its first failure
// is logged, and the start that ends a spell of them: a shortage may last,
// and the log's history is bounded.
class ThreadToStart {
 public:
  // `first_try` and `retry` create the thread or throw.
  ThreadToStart(const char* role, std::function<void()> first_try, std::function<void()> retry)
      : role_(role), first_try_(std::move(first_try)), retry_(std::move(retry)) {}

  // True once the thread runs.
  bool StartThread() {
    if (running_) return true;
    try {
      (failures_ == 0 ? first_try_ : retry_)();
      running_ = true;
      if (failures_ > 0) {
        ZLOG(Logger::INFO, kModule, role_ << " thread started after failed tries:" << failures_);
      }
    } catch (const std::exception& e) {
      if (failures_ == 0) {
        ZLOG(Logger::ERROR, kModule,
             role_ << " thread not started, tried again until it runs:"
                   << zanko::utils::EscapeForLog(e.what()));
      }
      ++failures_;
    }
    return running_;
  }
  bool running() const { return running_; }

 private:
  const char* const role_;
  const std::function<void()> first_try_;
  const std::function<void()> retry_;
  int failures_ = 0;
  bool running_ = false;
};
}  // namespace

InstallationPaths InstallationPathsOf(const std::string& executable) {
  InstallationPaths paths;
  paths.executable = executable;
  paths.folder = BeforeLastSlash(executable);
  paths.root = BeforeLastSlash(paths.folder);
  paths.agent_executable = paths.root + "/" + "agent" + "/" + "Vantrel_agent";
  paths.backup_zip = paths.folder + "/" + ".backup.zip";
  return paths;
}

// Run by the installer with its callback mutex held; they take the keeper's
// map mutex and then the agent's protect mutex, so a pause waits for a
// liveness check, restart or restore under way. A restore installs its
// package without an application name and so never comes back here.
static int PreInstallCallback(const std::string& appname, int) {
  return AppAliveKeeper::GetInstance()->PauseProtectApp(appname);
}

static int PostInstallCallback(const std::string& appname, int) {
  return AppAliveKeeper::GetInstance()->ResumeProtectApp(appname);
}

// The keeper thread's body; never returns. It registers the agent with its
// plug-ins before the install callbacks, so that a package of the agent
// installed from then on pauses a registered protection, and both before the
// keeper loop. An exception that escaped a thread's body would end the whole
// guardian, its IPC service included: a failed set-up (no memory, no thread
// resources) is logged and tried again after the protect interval instead.
static void RunKeeper() {
  ZLOG(Logger::DETAIL, kModule, "enter");
  for (;;) {
    try {
      auto alive_query = std::make_shared<AgentAliveQuerier>();

      // A link that cannot be read gives empty paths; the keeper starts all
      // the same.
      const InstallationPaths paths = InstallationPathsOf(LinuxUtils::GetMyExecutablePath());
      ZLOG(Logger::INFO, kModule, "My exec name:" << paths.executable);
      ZLOG(Logger::INFO, kModule, "my_folder:" << paths.folder);
      ZLOG(Logger::INFO, kModule, "agent_executable:" << paths.agent_executable);

      auto starter = std::make_shared<ServiceStarter>(kAgentService);
      ZLOG(Logger::INFO, kModule, "backupzip path:" << paths.backup_zip);
      auto restorer = std::make_shared<AppInstallRestorerByZipPackage>(paths.backup_zip);

      ProtectInfo info;
      info.starter = starter;
      info.alive_query = alive_query;
      info.restorer = restorer;
      AppAliveKeeper::GetInstance()->RegisterAppToProtect(kAgentName, info);

      utils::AppInstaller::GetInstance().RegisterInstallEventCallback(&PreInstallCallback,
                                                                      &PostInstallCallback);
      AppAliveKeeper::GetInstance()->Start();
    } catch (const std::exception& e) {
      ZLOG(Logger::ERROR, kModule, "exception:" << zanko::utils::EscapeForLog(e.what()));
    }
    std::this_thread::sleep_for(kProtectInterval);
  }
}

OrsaGuardian& OrsaGuardian::GetInstance() {
  static OrsaGuardian instance;
  return instance;
}

OrsaGuardian::OrsaGuardian(const std::string& log_folder, std::shared_ptr<ThreadStarter> starter,
                           std::chrono::milliseconds retry_pause)
    : log_target_("file:" + log_folder + "/guardian.log"),
      starter_(std::move(starter)),
      retry_pause_(retry_pause) {
  char options[128];
  std::snprintf(options, sizeof options, ";size=%d;backups=%d", kLogFileSize, kLogBackups);
  try {
    const std::string target = log_target_ + options;
    Logger::Instance()->SetLogTargetUtf8(target.c_str());
    Logger::Instance()->SetLogLevel(Logger::FINE);
    Logger::Instance()->SetLogFlags(kAllPrefixes);
  } catch (const zanko::utils::RuntimeError& error) {
    // Start-up goes on without a log: the guardian's work matters more.
    std::printf("error:%s", error.what());
  }
}

int OrsaGuardian::Start() {
  ZLOG(Logger::DETAIL, kModule, "enter");
  ThreadStarter& starter = *starter_;
  // A guardian that went on without its service or its keeper, for want of
  // processes or memory at the moment it started, would stay so for good:
  // each is tried again until it runs. Each runs as soon as it can, so a
  // service that cannot start yet does not hold up the supervision, nor the
  // reverse.
  ThreadToStart service(
      "IPC server", [&starter] { ipc::IninitializeIPCEnv(starter); },
      [&starter] { ipc::RetryIPCServerThread(starter); });
  const auto start_keeper = [&starter] { starter.Start("keeper", &RunKeeper).detach(); };
  ThreadToStart keeper("keeper", start_keeper, start_keeper);

  service.StartThread();
  // The service gets a head start on the keeper.
  std::this_thread::sleep_for(kKeeperStartPause);
  keeper.StartThread();
  const int result = service.running() && keeper.running() ? 0 : 1;
  while (!service.running() || !keeper.running()) {
    std::this_thread::sleep_for(retry_pause_);
    service.StartThread();
    keeper.StartThread();
  }
  ZLOG(Logger::DETAIL, kModule, "exit");
  return result;
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
