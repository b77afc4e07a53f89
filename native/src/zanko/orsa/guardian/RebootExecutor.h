#ifndef ZANKO_ORSA_GUARDIAN_REBOOTEXECUTOR_H
#define ZANKO_ORSA_GUARDIAN_REBOOTEXECUTOR_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "zanko/orsa/guardian/Intervals.h"

namespace zanko {
namespace orsa {
namespace guardian {

// One reboot request of the agent.
struct RebootReq {
  std::int32_t seconds = 0;  // delay; read as unsigned: -1 waits 4294967295 s
  bool force = false;        // a forced request does not accept a cancel
};

// Runs the reboot command line and returns its exit status, negative when it
// could not be run or gave none. The daemon's runs it through the shell
// (LinuxUtils::cmd_system) and waits for it to end; tests pass a recorder.
// It may be called on several threads at once, and may never return.
using RebootRunner = std::function<int(const std::string& command)>;

// The reboot executor's waits. The daemon's are the built-in ones; tests
// shrink them to milliseconds.
struct RebootTiming {
  std::chrono::milliseconds delay_unit{std::chrono::seconds(1)};  // one "second" of a request
  std::chrono::milliseconds lookup_pause = kUserActionLookupPause;
  std::chrono::milliseconds cancel_pause = kCancelPause;
  std::chrono::milliseconds task_end_wait = kRebootTaskEndWait;
};

// Carries out the agent's delayed reboot requests. Each request time gets a
// task whose waiter thread waits the delay and then reboots, unless the user
// cancelled it; an accept reboots at once. Called from any number of IPC
// worker threads.
//
// Lock order: tasks_mutex_ before a task's mutex_, never the reverse; the
// waiters and the reboot threads never take tasks_mutex_. No lock is held
// while a reboot command runs, and no task is destroyed under tasks_mutex_:
// a reboot command that never returns holds only its own thread.
class RebootExecutor {
 public:
  using RebootRunner = guardian::RebootRunner;
  using Timing = RebootTiming;

  class RebootTask {
   public:
    // Starts the waiter; throws boost::thread_resource_error when it cannot.
    RebootTask(std::int32_t seconds, bool force, RebootRunner runner, const Timing& timing);
    // Wakes and ends the waiter (interrupting it after task_end_wait);
    // an interrupted waiter never reboots. Waits for a reboot command that
    // the waiter runs: the executor removes only finished tasks.
    ~RebootTask();
    RebootTask(const RebootTask&) = delete;
    RebootTask& operator=(const RebootTask&) = delete;

    // true: accept (reboot now on a detached thread); false: cancel. Returns
    // false only when a cancel was refused because the task is forced.
    bool Execute(bool to_execute);

    // Logs and runs the reboot command once; a status other than 0 is
    // logged as a failure.
    static void DoReboot(const RebootRunner& runner);

    // The waiter has ended: false while it waits and while it runs the
    // reboot command.
    bool finished();

   private:
    void WaitToReboot(std::int32_t seconds);  // the waiter's body

    const std::int32_t seconds_;
    const bool force_;
    const RebootRunner runner_;
    const std::chrono::milliseconds delay_unit_;
    const std::chrono::milliseconds end_wait_;
    bool to_execute_ = true;  // guarded by mutex_
    bool finished_ = false;   // guarded by mutex_
    // Held by the waiter except while it waits and while it runs the reboot
    // command, so a user action never waits for the command.
    boost::mutex mutex_;
    boost::condition_variable cond_;
    std::shared_ptr<boost::thread> thread_;
  };

  // The daemon's executor: "shutdown -r now" through the shell, built-in waits.
  static RebootExecutor& GetInstance();

  explicit RebootExecutor(RebootRunner runner = RunThroughShell, Timing timing = Timing());
  // Ends every task's waiter without a reboot.
  ~RebootExecutor();
  RebootExecutor(const RebootExecutor&) = delete;
  RebootExecutor& operator=(const RebootExecutor&) = delete;

  // false when req_time is known already (also after its reboot ran, until a
  // cancel removed it). Throws boost::thread_resource_error when the waiter
  // cannot be started; nothing is stored then.
  bool AddRebootTask(std::int64_t req_time, const RebootReq& req);

  // true when the task was found (also when its cancel was refused). A
  // request time not known yet is looked up three times, lookup_pause apart;
  // a cancel holds the caller for cancel_pause and then removes a finished
  // task (one whose waiter still runs the reboot command stays).
  bool ExecuteUserAction(std::int64_t req_time, bool to_execute);

  static int RunThroughShell(const std::string& command);

 private:
  const RebootRunner runner_;
  const Timing timing_;
  const bool workable_ = true;
  std::map<std::int64_t, std::shared_ptr<RebootTask>> tasks_;  // guarded by tasks_mutex_
  boost::mutex tasks_mutex_;
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_REBOOTEXECUTOR_H
