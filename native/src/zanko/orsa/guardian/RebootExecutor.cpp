#include "zanko/orsa/guardian/RebootExecutor.h"

#include <deque>
#include <exception>

#include <boost/chrono.hpp>
#include <boost/thread/reverse_lock.hpp>

#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace guardian {

namespace {

const char* const kModule = zanko::orsa::utils::kGuardianModule;
const char kRebootCommand[] = "shutdown -r now";

using zanko::utils::EscapeForLog;
using zanko::utils::Logger;

boost::chrono::milliseconds ToBoost(std::chrono::milliseconds d) {
  return boost::chrono::milliseconds(d.count());
}

}  // namespace

// ---------------------------------------------------------------- RebootTask

RebootExecutor::RebootTask::RebootTask(std::int32_t seconds, bool force, RebootRunner runner,
                                       const Timing& timing)
    : seconds_(seconds),
      force_(force),
      runner_(std::move(runner)),
      delay_unit_(timing.delay_unit),
      end_wait_(timing.task_end_wait) {
  ZLOG(Logger::DETAIL, kModule, "enter");
  // The waiter gets a plain pointer: the destructor joins it before any
  // member goes away.
  thread_ = std::make_shared<boost::thread>(&RebootTask::WaitToReboot, this, seconds_);
  ZLOG(Logger::DETAIL, kModule, "exit");
}

RebootExecutor::RebootTask::~RebootTask() {
  if (!thread_) return;
  try {
    if (!thread_->try_join_for(ToBoost(end_wait_))) {
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        to_execute_ = false;
      }
      cond_.notify_all();
      thread_->interrupt();
      thread_->join();
    }
  } catch (const std::exception& e) {
    ZLOG(Logger::WARNING, kModule, "execption:" << EscapeForLog(e.what()));
  }
}

void RebootExecutor::RebootTask::WaitToReboot(std::int32_t seconds) {
  ZLOG(Logger::DETAIL, kModule, "enter");
  boost::unique_lock<boost::mutex> lock(mutex_);
  try {
    using Clock = boost::chrono::steady_clock;
    // The delay is an unsigned count: a negative request waits for ages, and
    // the deadline saturates rather than overflow the clock.
    const Clock::time_point start = Clock::now();
    const boost::chrono::nanoseconds unit = ToBoost(delay_unit_);
    const std::uint32_t count = static_cast<std::uint32_t>(seconds);
    const boost::chrono::nanoseconds room = Clock::time_point::max() - start;
    const Clock::time_point deadline =
        (unit.count() != 0 && count > room / unit) ? Clock::time_point::max()
                                                   : start + unit * static_cast<std::int64_t>(count);
    // An accept also notifies; it leaves to_execute_ set, so the wait goes on
    // for the rest of the delay.
    while (to_execute_ && Clock::now() < deadline) {
      cond_.wait_until(lock, deadline);
    }
    if (to_execute_) {
      ZLOG(Logger::DETAIL, kModule, "call DoReboot(0)");
      // A reboot command may never return; user actions for this task must
      // still get through, and they take mutex_.
      boost::reverse_lock<boost::unique_lock<boost::mutex>> unlocked(lock);
      DoReboot(runner_);
    }
  } catch (const std::exception& e) {
    ZLOG(Logger::DETAIL, kModule, "exception:" << EscapeForLog(e.what()));
  }
  // An interruption (boost::thread_interrupted, not a std::exception) leaves
  // above and ends the thread without a reboot.
  finished_ = true;
  ZLOG(Logger::DETAIL, kModule, "exit");
}

bool RebootExecutor::RebootTask::Execute(bool to_execute) {
  ZLOG(Logger::DETAIL, kModule, "enter");
  if (to_execute) {
    ZLOG(Logger::WARNING, kModule, "to call DoReboot()");
    // The reboot thread owns a copy of the runner and never touches the task,
    // which may be gone before the command returns.
    boost::thread reboot(&RebootTask::DoReboot, runner_);
    reboot.detach();
  }
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (!to_execute && force_) {
    ZLOG(Logger::WARNING, kModule, "it is a force task so not to accept cancel operation!");
    return false;
  }
  to_execute_ = to_execute;
  cond_.notify_all();
  ZLOG(Logger::DETAIL, kModule, "exit");
  return true;
}

void RebootExecutor::RebootTask::DoReboot(const RebootRunner& runner) {
  const std::string command = kRebootCommand;
  ZLOG(Logger::INFO, kModule, "system:" << command);
  const int status = runner(command);
  if (status != 0) ZLOG(Logger::WARNING, kModule, "reboot command failed, status:" << status);
}

bool RebootExecutor::RebootTask::finished() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return finished_;
}

// ------------------------------------------------------------ RebootExecutor

RebootExecutor& RebootExecutor::GetInstance() {
  static RebootExecutor instance;
  return instance;
}

RebootExecutor::RebootExecutor(RebootRunner runner, Timing timing)
    : runner_(std::move(runner)), timing_(timing) {}

// The map's destruction runs each task's destructor, which ends its waiter.
RebootExecutor::~RebootExecutor() = default;

int RebootExecutor::RunThroughShell(const std::string& command) {
  std::deque<std::string> output_lines;
  return zanko::orsa::utils::LinuxUtils::cmd_system(command, output_lines);
}

bool RebootExecutor::AddRebootTask(std::int64_t req_time, const RebootReq& req) {
  ZLOG(Logger::DETAIL, kModule, "enter");
  if (!workable_) return false;
  boost::lock_guard<boost::mutex> lock(tasks_mutex_);
  const auto inserted = tasks_.emplace(req_time, nullptr);
  if (!inserted.second) return false;
  // The entry exists before the waiter starts, so no failure after the start
  // can destroy the task here, under tasks_mutex_.
  try {
    inserted.first->second =
        std::make_shared<RebootTask>(req.seconds, req.force, runner_, timing_);
  } catch (...) {
    tasks_.erase(inserted.first);
    throw;
  }
  ZLOG(Logger::DETAIL, kModule, "exit");
  return true;
}

bool RebootExecutor::ExecuteUserAction(std::int64_t req_time, bool to_execute) {
  ZLOG(Logger::INFO, kModule, "req_time:" << req_time << ",to_execute:" << (to_execute ? 1 : 0));
  if (!workable_) {
    ZLOG(Logger::INFO, kModule, "!workable_");
    return false;
  }
  const int kLookups = 3;
  boost::unique_lock<boost::mutex> lock(tasks_mutex_, boost::defer_lock);
  std::map<std::int64_t, std::shared_ptr<RebootTask>>::iterator found;
  for (int round = 1;; ++round) {
    lock.lock();
    found = tasks_.find(req_time);
    if (found != tasks_.end()) break;
    lock.unlock();
    boost::this_thread::sleep_for(ToBoost(timing_.lookup_pause));
    if (round == kLookups) {
      ZLOG(Logger::INFO, kModule, "can't find the reboot for req_time " << req_time);
      return false;
    }
  }
  found->second->Execute(to_execute);
  if (to_execute) return true;
  // The waiter of a cancelled task needs a moment to end; a task still
  // waiting (a forced one) or still running its reboot command stays.
  boost::this_thread::sleep_for(ToBoost(timing_.cancel_pause));
  std::shared_ptr<RebootTask> removed;
  if (found->second->finished()) {
    removed = std::move(found->second);
    tasks_.erase(found);
  }
  lock.unlock();
  // The task's destructor joins its ended waiter after tasks_mutex_ is free.
  return true;
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
