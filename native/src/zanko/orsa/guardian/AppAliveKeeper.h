#ifndef ZANKO_ORSA_GUARDIAN_APPALIVEKEEPER_H
#define ZANKO_ORSA_GUARDIAN_APPALIVEKEEPER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "zanko/orsa/guardian/IAppAliveQuery.h"
#include "zanko/orsa/guardian/IAppRestorer.h"
#include "zanko/orsa/guardian/IAppStarter.h"
#include "zanko/orsa/guardian/Intervals.h"

namespace zanko {
namespace orsa {
namespace guardian {

// What the protection of one application is made of. Every copy shares the
// three plug-ins; a registered record's three pointers are set.
struct ProtectInfo {
  std::shared_ptr<IAppStarter> starter;
  std::shared_ptr<IAppAliveQuery> alive_query;
  std::shared_ptr<IAppRestorer> restorer;
  std::map<std::string, std::string> properties;  // carried, read by nothing
};

// The waits of the keeper loop and the protect threads, and the creation of
// the protect threads. The product's sleeps its interval (180 s) whatever
// interruption is requested meanwhile and creates plain boost::threads; tests
// pass milliseconds, or derive to hold a wait or to refuse a thread.
// Called from several threads at once.
class ProtectRuntime {
 public:
  explicit ProtectRuntime(std::chrono::milliseconds interval = kProtectInterval);
  virtual ~ProtectRuntime();

  // Must not throw on a protect thread: its waits lie outside the catch of
  // its pass.
  virtual void Sleep();
  // Throws boost::thread_resource_error when the thread cannot be created.
  virtual std::shared_ptr<boost::thread> StartThread(std::function<void()> body);

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  const std::chrono::milliseconds interval_;
};

// The registry of the applications kept alive. The keeper loop (Start) starts
// the protect thread of every registered application whose protection is not
// running, at once and then after every wait; the installer's callbacks pause
// and resume an application's protection by name around its packages.
//
// Lock order: the installer's callback mutex, then apps_mutex_, then one
// record's state mutex (keeper loop) or protect mutex (pause, resume).
// workable_mutex_ is always taken alone.
class AppAliveKeeper {
 public:
  class AppProtectUtility;

  // The daemon's keeper, built on first use; never null.
  static AppAliveKeeper* GetInstance();

  // 180 s in the product; tests pass milliseconds or their own runtime,
  // which the records created here share.
  explicit AppAliveKeeper(std::chrono::milliseconds interval = kProtectInterval);
  explicit AppAliveKeeper(std::shared_ptr<ProtectRuntime> runtime);
  // Stops every record's protection and waits for each protect thread to end
  // (within a wait and a plug-in call). Start must have returned before.
  ~AppAliveKeeper();
  AppAliveKeeper(const AppAliveKeeper&) = delete;
  AppAliveKeeper& operator=(const AppAliveKeeper&) = delete;

  // 0 registered, 1 name already registered (the first record stays),
  // 2 failed with an exception (nothing registered), -1 keeper not workable.
  // Starts nothing: the keeper loop's next pass does.
  int RegisterAppToProtect(const std::string& name, const ProtectInfo& info);

  // The keeper loop; does not return while the keeper is workable, which it
  // always is. An exception from the runtime travels on.
  void Start();

  // 0 done, 1 no such application, -1 keeper not workable. A pause waits
  // until the application's running liveness check, restart or restore ends.
  int PauseProtectApp(const std::string& name);
  int ResumeProtectApp(const std::string& name);

  void EnableWork();
  bool Workable();

 private:
  // The pause and resume by name; `operation` runs with apps_mutex_ held.
  int CallApp(const std::string& name, int (AppProtectUtility::*operation)());

  std::map<std::string, std::shared_ptr<AppProtectUtility>> apps_;  // byte order of names
  boost::mutex apps_mutex_;
  bool workable_ = true;
  boost::mutex workable_mutex_;
  const std::shared_ptr<ProtectRuntime> runtime_;
};

// The protection of one application and its protect thread: a liveness check,
// when it fails a restart after a wait, a restore after ten failed restarts in
// a row, then a wait, and again. Held by a shared pointer in the keeper's map.
//
// protect_mutex_ is held across every plug-in call, so a pause waits for the
// call under way; it is given up while the thread waits as paused.
// state_mutex_ guards the thread handle. The two are never held together.
//
// The protect thread uses the record until it ends; the destructor therefore
// stops the protection and joins the thread, which may take the rest of a
// wait and of a plug-in call (a thread that waits as paused ends at once).
class AppAliveKeeper::AppProtectUtility {
 public:
  // 180 s in the product; tests pass milliseconds or their own runtime.
  AppProtectUtility(std::string app_name, ProtectInfo info,
                    std::chrono::milliseconds interval = kProtectInterval);
  AppProtectUtility(std::string app_name, ProtectInfo info,
                    std::shared_ptr<ProtectRuntime> runtime);
  ~AppProtectUtility();
  AppProtectUtility(const AppProtectUtility&) = delete;
  AppProtectUtility& operator=(const AppProtectUtility&) = delete;

  // Starts the protect thread unless one exists. false: the thread could not
  // be created; the record stays unprotected and may be started again. Of a
  // spell of failed starts, only the first is logged.
  bool StartProtect();
  // Asks the protect thread to end: at its next test of the protection flag
  // (after the operation or wait under way) or at once when it waits as
  // paused. Does not wait for it.
  void StopProtect();
  bool IsUnderProtection();

  // Always 0. Pauses are counted: packages of one application may run side
  // by side, and protection resumes only when the last of them has ended. A
  // resume without a pause changes nothing.
  int PauseProtect();
  int ResumeProtect();

  // Steps of the protect thread; each takes protect_mutex_ and waits while
  // paused. 0 alive / succeeded, 1 otherwise.
  int CheckAlive();
  int CheckValidity();  // always 0
  int Restart();
  bool RestartSucceeded();  // Restart() == 0; a std::exception is logged and counts as false
  int Restore();

  // The body of the protect thread.
  void Protect();

 private:
  // With protect_mutex_ held by `lock`; an interruption point.
  void WaitWhilePaused(boost::unique_lock<boost::mutex>& lock);

  const std::string app_name_;
  const ProtectInfo protect_info_;
  boost::mutex protect_mutex_;
  boost::condition_variable resume_cond_;
  int pauses_ = 0;  // pauses not yet resumed; paused while above 0
  std::atomic<bool> under_protection_{false};
  std::shared_ptr<boost::thread> protect_thread_;
  std::shared_ptr<boost::thread> stopped_thread_;  // joined by the destructor
  bool start_failed_ = false;  // the last StartProtect could not create the thread
  boost::mutex state_mutex_;
  const std::shared_ptr<ProtectRuntime> runtime_;
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_APPALIVEKEEPER_H
