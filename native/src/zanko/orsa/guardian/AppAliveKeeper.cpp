#include "zanko/orsa/guardian/AppAliveKeeper.h"

#include <exception>
#include <thread>
#include <utility>

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {

namespace {
const char* const kModule = zanko::orsa::utils::kGuardianModule;
// Failed restarts in a row after which the application is reinstalled.
const int kRestartsBeforeRestore = 10;
// Pause and resume of a name that is not registered.
const int kNoSuchApp = 1;
const char kNoSuchAppText[] = "abnormal exit. find no such app:";
}  // namespace

using zanko::utils::Logger;

ProtectRuntime::ProtectRuntime(std::chrono::milliseconds interval) : interval_(interval) {}

ProtectRuntime::~ProtectRuntime() {}

void ProtectRuntime::Sleep() {
  // Not boost's sleep: that one is an interruption point, and a stop must not
  // cut the wait short.
  std::this_thread::sleep_for(interval_);
}

std::shared_ptr<boost::thread> ProtectRuntime::StartThread(std::function<void()> body) {
  return std::make_shared<boost::thread>(std::move(body));
}

// ---------------------------------------------------------------------------

AppAliveKeeper::AppProtectUtility::AppProtectUtility(std::string app_name, ProtectInfo info,
                                                     std::chrono::milliseconds interval)
    : AppProtectUtility(std::move(app_name), std::move(info),
                        std::make_shared<ProtectRuntime>(interval)) {}

AppAliveKeeper::AppProtectUtility::AppProtectUtility(std::string app_name, ProtectInfo info,
                                                     std::shared_ptr<ProtectRuntime> runtime)
    : app_name_(std::move(app_name)), protect_info_(std::move(info)), runtime_(std::move(runtime)) {}

AppAliveKeeper::AppProtectUtility::~AppProtectUtility() {
  StopProtect();
  std::shared_ptr<boost::thread> thread;
  {
    boost::lock_guard<boost::mutex> lock(state_mutex_);
    thread.swap(stopped_thread_);
  }
  if (!thread || !thread->joinable()) return;
  if (thread->get_id() == boost::this_thread::get_id()) {
    thread->detach();  // the record's last owner is its own protect thread
    return;
  }
  // A pending interruption of the destroying thread must not end the join.
  boost::this_thread::disable_interruption keep_joining;
  thread->join();
}

// A start that keeps failing (processes or memory short) is tried at every
// keeper pass; only its first failure is logged, with the pass that tried
// it, so that a long shortage does not wear the log's history away.
bool AppAliveKeeper::AppProtectUtility::StartProtect() {
  boost::lock_guard<boost::mutex> lock(state_mutex_);
  if (!start_failed_) ZLOG(Logger::INFO, kModule, "enter");
  if (protect_thread_) return true;
  try {
    under_protection_ = true;
    protect_thread_ = runtime_->StartThread([this] { Protect(); });
    start_failed_ = false;
    ZLOG(Logger::INFO, kModule, "exit");
    return true;
  } catch (const std::exception& e) {
    if (!start_failed_) {
      ZLOG(Logger::WARNING, kModule, "exception:" << zanko::utils::EscapeForLog(e.what()));
    }
    start_failed_ = true;
    under_protection_ = false;
    return false;
  }
}

void AppAliveKeeper::AppProtectUtility::StopProtect() {
  boost::lock_guard<boost::mutex> lock(state_mutex_);
  ZLOG(Logger::INFO, kModule, "enter");
  under_protection_ = false;
  if (protect_thread_) {
    protect_thread_->interrupt();
    stopped_thread_ = std::move(protect_thread_);
    protect_thread_.reset();
  }
}

bool AppAliveKeeper::AppProtectUtility::IsUnderProtection() {
  boost::lock_guard<boost::mutex> lock(state_mutex_);
  return under_protection_;
}

int AppAliveKeeper::AppProtectUtility::PauseProtect() {
  boost::lock_guard<boost::mutex> lock(protect_mutex_);
  ++pauses_;
  return 0;
}

// A resume that finds no pause must not count towards a later one: that pause
// would then not hold the protection at all.
int AppAliveKeeper::AppProtectUtility::ResumeProtect() {
  boost::lock_guard<boost::mutex> lock(protect_mutex_);
  if (pauses_ > 0 && --pauses_ == 0) resume_cond_.notify_all();
  return 0;
}

void AppAliveKeeper::AppProtectUtility::WaitWhilePaused(boost::unique_lock<boost::mutex>& lock) {
  while (pauses_ > 0) resume_cond_.wait(lock);
}

int AppAliveKeeper::AppProtectUtility::CheckAlive() {
  boost::unique_lock<boost::mutex> lock(protect_mutex_);
  WaitWhilePaused(lock);
  return protect_info_.alive_query->AliveQuery() ? 0 : 1;
}

int AppAliveKeeper::AppProtectUtility::CheckValidity() { return 0; }

int AppAliveKeeper::AppProtectUtility::Restart() {
  boost::unique_lock<boost::mutex> lock(protect_mutex_);
  if (pauses_ > 0) {
    ZLOG(Logger::INFO, kModule, "pausing now");
    WaitWhilePaused(lock);
  }
  ZLOG(Logger::INFO, kModule, "restarting:" << app_name_);
  return protect_info_.starter->StartApp() ? 0 : 1;
}

// A starter that throws (it cannot examine a damaged init script) has not
// started the application: that counts towards the restore, which is what
// repairs such damage.
bool AppAliveKeeper::AppProtectUtility::RestartSucceeded() {
  try {
    return Restart() == 0;
  } catch (const std::exception& e) {
    ZLOG(Logger::WARNING, kModule, "exception:" << zanko::utils::EscapeForLog(e.what()));
    return false;
  }
}

int AppAliveKeeper::AppProtectUtility::Restore() {
  boost::unique_lock<boost::mutex> lock(protect_mutex_);
  ZLOG(Logger::INFO, kModule, "restoring:" << app_name_);
  WaitWhilePaused(lock);
  return protect_info_.restorer->RestoreApp() ? 0 : 1;
}

void AppAliveKeeper::AppProtectUtility::Protect() {
  int failed_restarts = 0;
  for (;;) {
    // A query's exception ends only the pass; the count stays as it was and
    // the next pass begins with a liveness check. It still waits and tests
    // the stop like any pass: a plug-in that throws at every call would
    // otherwise be called at full speed, and the record could never be
    // destroyed. The interruption of a stop is no std::exception and ends
    // the thread.
    try {
      if (CheckAlive() == 0) {
        failed_restarts = 0;
      } else {
        runtime_->Sleep();
        if (CheckValidity() == 0 && RestartSucceeded()) {
          failed_restarts = 0;
        } else if (++failed_restarts == kRestartsBeforeRestore) {
          // Reset before the restore: one that throws (an archive being
          // replaced, say) must not keep every later restore away while the
          // application stays down.
          failed_restarts = 0;
          Restore();
        }
      }
    } catch (const std::exception& e) {
      // The text may quote what a plug-in read: a path from the backup
      // archive, say.
      ZLOG(Logger::WARNING, kModule, "exception:" << zanko::utils::EscapeForLog(e.what()));
    }
    if (!under_protection_) return;
    runtime_->Sleep();
    if (!under_protection_) return;
  }
}

// ---------------------------------------------------------------------------

AppAliveKeeper* AppAliveKeeper::GetInstance() {
  static AppAliveKeeper app_alive_keeper_;
  return &app_alive_keeper_;
}

AppAliveKeeper::AppAliveKeeper(std::chrono::milliseconds interval)
    : AppAliveKeeper(std::make_shared<ProtectRuntime>(interval)) {}

AppAliveKeeper::AppAliveKeeper(std::shared_ptr<ProtectRuntime> runtime)
    : runtime_(std::move(runtime)) {}

AppAliveKeeper::~AppAliveKeeper() {
  // Stopping every record before the map joins them one by one lets their
  // threads run out side by side.
  boost::lock_guard<boost::mutex> lock(apps_mutex_);
  for (auto& app : apps_) app.second->StopProtect();
}

int AppAliveKeeper::RegisterAppToProtect(const std::string& name, const ProtectInfo& info) {
  if (!Workable()) return -1;
  boost::lock_guard<boost::mutex> lock(apps_mutex_);
  try {
    if (apps_.count(name) != 0) {
      ZLOG(Logger::DETAIL, kModule, "abnormal exit");
      return 1;
    }
    auto record = std::make_shared<AppProtectUtility>(name, info, runtime_);
    apps_.emplace(name, std::move(record));
    return 0;
  } catch (const std::exception& e) {
    ZLOG(Logger::DETAIL, kModule,
         "abnormal exit, exception:" << zanko::utils::EscapeForLog(e.what()));
    return 2;
  }
}

void AppAliveKeeper::Start() {
  ZLOG(Logger::DETAIL, kModule, "enter");
  EnableWork();
  while (Workable()) {
    {
      boost::lock_guard<boost::mutex> lock(apps_mutex_);
      for (auto& app : apps_) {
        if (!app.second->IsUnderProtection()) app.second->StartProtect();
      }
    }
    runtime_->Sleep();
  }
}

// The twins log for themselves, so that each line names its own function and
// a pause can be told from a resume.
int AppAliveKeeper::PauseProtectApp(const std::string& name) {
  ZLOG(Logger::DETAIL, kModule, "enter");
  const int result = CallApp(name, &AppProtectUtility::PauseProtect);
  if (result == kNoSuchApp) {
    ZLOG(Logger::WARNING, kModule, kNoSuchAppText << zanko::utils::EscapeForLog(name));
  }
  return result;
}

int AppAliveKeeper::ResumeProtectApp(const std::string& name) {
  ZLOG(Logger::DETAIL, kModule, "enter");
  const int result = CallApp(name, &AppProtectUtility::ResumeProtect);
  if (result == kNoSuchApp) {
    ZLOG(Logger::WARNING, kModule, kNoSuchAppText << zanko::utils::EscapeForLog(name));
  }
  return result;
}

int AppAliveKeeper::CallApp(const std::string& name, int (AppProtectUtility::*operation)()) {
  if (!Workable()) return -1;
  boost::lock_guard<boost::mutex> lock(apps_mutex_);
  auto app = apps_.find(name);
  if (app == apps_.end()) return kNoSuchApp;
  ((*app->second).*operation)();
  return 0;
}

void AppAliveKeeper::EnableWork() {
  boost::lock_guard<boost::mutex> lock(workable_mutex_);
  workable_ = true;
}

bool AppAliveKeeper::Workable() {
  boost::lock_guard<boost::mutex> lock(workable_mutex_);
  return workable_;
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
