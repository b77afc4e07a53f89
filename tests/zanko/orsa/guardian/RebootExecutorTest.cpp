#include "zanko/orsa/guardian/RebootExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

namespace zanko {
namespace orsa {
namespace guardian {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Stands in for "shutdown -r now": counts the commands it is given and, when
// closed, holds each caller until it is opened; then gives `status`.
class FakeShutdown {
 public:
  int Run(const std::string& command) {
    std::unique_lock<std::mutex> lock(mutex_);
    commands_.push_back(command);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
    return status_;
  }
  void SetStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(commands_.size());
  }
  int running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> commands_;
  int running_ = 0;
  bool open_ = true;
  int status_ = 0;
};

RebootTiming ShortTiming() {
  RebootTiming timing;
  timing.delay_unit = milliseconds(1);  // a request's "seconds" are milliseconds here
  timing.lookup_pause = milliseconds(5);
  timing.cancel_pause = milliseconds(100);
  timing.task_end_wait = milliseconds(20);
  return timing;
}

const std::int32_t kForever = -1;  // 4294967295 units: never within a test

class RebootExecutorTest : public ::testing::Test {
 protected:
  RebootExecutorTest() : timing_(ShortTiming()) { Reset(); }
  ~RebootExecutorTest() override { DestroyExecutor(); }

  // The destruction joins the waiters of the tasks left.
  void DestroyExecutor() {
    orsa_test::Watchdog watchdog("destroying the reboot executor");
    executor_.reset();
  }

  // A fresh executor over the same fake; the old one is destroyed first.
  void Reset() {
    DestroyExecutor();
    std::shared_ptr<FakeShutdown> shutdown = shutdown_;
    executor_.reset(new RebootExecutor(
        [shutdown](const std::string& command) { return shutdown->Run(command); }, timing_));
  }

  // Repeats cancels until the request time is no longer known.
  bool CancelUntilGone(std::int64_t req_time) {
    return orsa_test::WaitFor([&] { return !executor_->ExecuteUserAction(req_time, false); });
  }

  orsa_test::LogCapture log_;  // first member: replaced back after the executor is gone
  RebootTiming timing_;
  std::shared_ptr<FakeShutdown> shutdown_ = std::make_shared<FakeShutdown>();
  std::unique_ptr<RebootExecutor> executor_;
};

TEST_F(RebootExecutorTest, ZeroDelayRebootsAtOnceWithTheRebootCommand) {
  ASSERT_TRUE(executor_->AddRebootTask(1, RebootReq{0, false}));
  ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == 1; }));
  EXPECT_EQ(shutdown_->commands(), std::vector<std::string>{"shutdown -r now"});
}

TEST_F(RebootExecutorTest, AKnownRequestTimeIsRefusedAlsoAfterItsReboot) {
  ASSERT_TRUE(executor_->AddRebootTask(1, RebootReq{0, false}));
  ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == 1; }));
  EXPECT_FALSE(executor_->AddRebootTask(1, RebootReq{0, false}));

  ASSERT_TRUE(executor_->AddRebootTask(-2, RebootReq{kForever, true}));
  EXPECT_FALSE(executor_->AddRebootTask(-2, RebootReq{0, false}));
  EXPECT_EQ(shutdown_->count(), 1);

  // A cancel that finds the first task finished removes it and frees its time.
  EXPECT_TRUE(CancelUntilGone(1));
  EXPECT_TRUE(executor_->AddRebootTask(1, RebootReq{kForever, false}));
}

TEST_F(RebootExecutorTest, CancelWithdrawsAnUnforcedRebootAndForgetsTheTask) {
  ASSERT_TRUE(executor_->AddRebootTask(5, RebootReq{kForever, false}));

  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(executor_->ExecuteUserAction(5, false));
  EXPECT_GE(Clock::now() - start, timing_.cancel_pause);

  // Gone: the next action is answered "not found", after three look-ups. A
  // waiter that has not ended within the cancel's pause leaves its task for
  // the next cancel to remove, so actions go on until one is not found.
  Clock::duration not_found_after{};
  EXPECT_TRUE(orsa_test::WaitFor([&] {
    const Clock::time_point again = Clock::now();
    if (executor_->ExecuteUserAction(5, false)) return false;
    not_found_after = Clock::now() - again;
    return true;
  }));
  EXPECT_GE(not_found_after, 3 * timing_.lookup_pause);

  EXPECT_TRUE(executor_->AddRebootTask(5, RebootReq{kForever, false}));
  EXPECT_EQ(shutdown_->count(), 0);

  const std::vector<std::string> texts = orsa_test::ModuleTexts(log_, " Guardian  ");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "req_time:5,to_execute:0"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "can't find the reboot for req_time 5"),
            texts.end());
}

TEST_F(RebootExecutorTest, CancelOfAForcedRequestIsRefusedAndTheRebootStillHappens) {
  // The cancel must reach the task while it waits: nothing rebooted when it
  // returns. Where the machine is too slow for that, the request is made
  // again with a longer delay.
  bool refused_while_waiting = false;
  std::int64_t req_time = 6;
  for (const std::int32_t delay : {1000, 10000, 60000}) {
    SCOPED_TRACE(delay);
    const int before = shutdown_->count();
    ASSERT_TRUE(executor_->AddRebootTask(req_time, RebootReq{delay, true}));
    EXPECT_TRUE(executor_->ExecuteUserAction(req_time, false));
    const bool was_waiting = shutdown_->count() == before;

    ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == before + 1; },
                                   milliseconds(delay) + std::chrono::seconds(20)));
    // Once finished, a cancel removes even a forced task.
    EXPECT_TRUE(CancelUntilGone(req_time));
    EXPECT_EQ(shutdown_->count(), before + 1);
    if (was_waiting) {
      refused_while_waiting = true;
      break;
    }
    ++req_time;
  }
  EXPECT_TRUE(refused_while_waiting) << "no cancel reached the forced task before its delay";

  bool warned = false;
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
    if (r.level == "WARNING" && r.module == " Guardian  " &&
        r.text == "it is a force task so not to accept cancel operation!") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(RebootExecutorTest, AcceptRebootsAtOnceAndTheWaiterAgainAfterItsDelay) {
  // The waiter of this one never ends its wait: the reboot comes from the accept.
  ASSERT_TRUE(executor_->AddRebootTask(7, RebootReq{kForever, false}));
  EXPECT_TRUE(executor_->ExecuteUserAction(7, true));
  ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == 1; }));

  ASSERT_TRUE(executor_->AddRebootTask(8, RebootReq{200, false}));
  EXPECT_TRUE(executor_->ExecuteUserAction(8, true));
  ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == 3; }));

  // Accepts leave their tasks in place.
  EXPECT_FALSE(executor_->AddRebootTask(7, RebootReq{0, false}));
  EXPECT_FALSE(executor_->AddRebootTask(8, RebootReq{0, false}));

  int warnings = 0;
  int systems = 0;
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
    if (r.level == "WARNING" && r.text == "to call DoReboot()") ++warnings;
    if (r.level == "INFO" && r.text == "system:shutdown -r now") ++systems;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(systems, 3);
}

TEST_F(RebootExecutorTest, CancelRightAfterTheRequestEndsTheWaiterWithoutReboot) {
  // The cancel often reaches the task before its waiter has begun to wait;
  // either way the waiter must end, and never reboot.
  for (std::int64_t req_time = 100; req_time < 120; ++req_time) {
    ASSERT_TRUE(executor_->AddRebootTask(req_time, RebootReq{kForever, false}));
    EXPECT_TRUE(executor_->ExecuteUserAction(req_time, false));
    EXPECT_TRUE(CancelUntilGone(req_time)) << req_time;
  }
  EXPECT_EQ(shutdown_->count(), 0);
}

TEST_F(RebootExecutorTest, WhileARebootCommandHangsEveryRequestIsAnswered) {
  ASSERT_TRUE(executor_->AddRebootTask(1, RebootReq{0, false}));  // finished before the hang
  ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == 1; }));
  ASSERT_TRUE(executor_->AddRebootTask(2, RebootReq{kForever, false}));  // still waiting
  shutdown_->SetOpen(false);
  ASSERT_TRUE(executor_->AddRebootTask(3, RebootReq{0, false}));
  ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->running() == 1; }));

  // Everything the service may be asked while the waiter of 3 runs its
  // command; none of it may wait for the command.
  std::future<void> requests = std::async(std::launch::async, [&] {
    EXPECT_TRUE(executor_->ExecuteUserAction(3, false));  // the running task stays
    EXPECT_TRUE(executor_->ExecuteUserAction(3, true));   // reboots again, beside it
    EXPECT_FALSE(executor_->AddRebootTask(3, RebootReq{0, false}));
    EXPECT_TRUE(executor_->AddRebootTask(4, RebootReq{kForever, false}));
    EXPECT_TRUE(executor_->ExecuteUserAction(4, true));
    EXPECT_TRUE(CancelUntilGone(2));  // another task, waiting
    EXPECT_TRUE(CancelUntilGone(1));  // another task, finished
  });
  const bool answered = requests.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "requests waited for the hanging reboot command";
  // The waiter of 3 and the two accepts' reboot threads, all still held.
  EXPECT_TRUE(orsa_test::WaitFor([&] { return shutdown_->running() == 3; }));

  shutdown_->SetOpen(true);
  {
    orsa_test::Watchdog watchdog("the requests to return");
    requests.get();
  }
  // Its command returned: the task of 3 is finished and a cancel removes it.
  EXPECT_TRUE(CancelUntilGone(3));
  EXPECT_EQ(shutdown_->count(), 4);
}

TEST_F(RebootExecutorTest, ARebootCommandThatFailsIsLoggedWithItsStatus) {
  struct Case {
    int status;
    bool accept;  // run by an accept's reboot thread, else by the waiter
  };
  const Case cases[] = {{1, false}, {-1, true}, {0, false}, {127, true}, {0, true}};
  std::int64_t req_time = 20;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    shutdown_->SetStatus(c.status);
    const int before = shutdown_->count();
    if (c.accept) {
      ASSERT_TRUE(executor_->AddRebootTask(req_time, RebootReq{kForever, false}));
      ASSERT_TRUE(executor_->ExecuteUserAction(req_time, true));
    } else {
      ASSERT_TRUE(executor_->AddRebootTask(req_time, RebootReq{0, false}));
    }
    ASSERT_TRUE(orsa_test::WaitFor([&] { return shutdown_->count() == before + 1; }));
    if (c.status != 0) {
      expected.push_back("reboot command failed, status:" + std::to_string(c.status));
    }
    // Each outcome is logged before the next command runs.
    ASSERT_TRUE(orsa_test::WaitFor([&] {
      std::vector<std::string> failures;
      for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
        if (r.level == "WARNING" && r.module == " Guardian  " &&
            r.text.compare(0, 22, "reboot command failed,") == 0) {
          failures.push_back(r.text);
        }
      }
      return failures == expected;
    }));
    ++req_time;
  }
}

TEST_F(RebootExecutorTest, AnExceptionTextCannotForgeALogRecord) {
  const std::string forged =
      "Tue, 15 Dec 2026 12:00:00.000 +0000 ERROR [ Guardian  ] [1] [f.cpp] [1] [F] forged";
  RebootExecutor executor(
      [&](const std::string&) -> int { throw std::runtime_error("broken\n" + forged); },
      timing_);
  ASSERT_TRUE(executor.AddRebootTask(1, RebootReq{0, false}));
  const std::string logged = "exception:broken\\n" + forged;
  ASSERT_TRUE(orsa_test::WaitFor([&] {
    for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
      if (r.text == logged) return true;
    }
    return false;
  }));
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) {
    EXPECT_NE(r.text, "forged");
  }
}

TEST_F(RebootExecutorTest, DestroyingTheExecutorEndsWaitingTasksWithoutReboot) {
  ASSERT_TRUE(executor_->AddRebootTask(1, RebootReq{kForever, false}));
  ASSERT_TRUE(executor_->AddRebootTask(2, RebootReq{kForever, true}));
  ASSERT_TRUE(executor_->AddRebootTask(3, RebootReq{100000, false}));
  DestroyExecutor();
  EXPECT_EQ(shutdown_->count(), 0);
}

}  // namespace
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
