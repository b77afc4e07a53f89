// The keeper: registration by name, the keeper loop's passes and the pause
// and resume of an application by name.

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProtectFakes.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "zanko/orsa/utils/AppInstaller.h"

namespace orsa_guardian_test {
namespace {

const char kModule[] = " Guardian  ";

using zanko::orsa::utils::LinuxUtils;
using zanko::orsa::utils::AppInstaller;
using zanko::orsa::utils::InstallTask;

// Ends the keeper loop, which has no exit of its own, from inside its wait.
struct EndOfLoop {};

// The keeper loop's waits (on the thread that runs Start) end a pass each: the
// loop goes on when the test allows the next pass, and leaves Start with
// EndOfLoop once the test finishes. The protect threads' waits hold until
// then, or until the test allows them one by one. With a wait above zero,
// every wait lasts that long, as the product's do, and the test ends only the
// loop. A protect thread starts its work only when the test lets it, in the
// order the threads were created, so that the order of starts shows in the
// journal.
class KeeperRuntime : public ProtectRuntime {
 public:
  explicit KeeperRuntime(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
      : ProtectRuntime(wait) {}

  void SetKeeperThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    keeper_thread_ = std::this_thread::get_id();
  }

  void Sleep() override {
    if (interval().count() > 0) {
      ProtectRuntime::Sleep();
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::this_thread::get_id() != keeper_thread_) return;
      ++passes_;
      changed_.notify_all();
      if (finished_) throw EndOfLoop();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != keeper_thread_) {
      ++protect_waits_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return finished_ || ended_protect_waits_ < allowed_protect_waits_; });
      ++ended_protect_waits_;
      return;
    }
    ++passes_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return finished_ || passes_ < allowed_passes_; });
    if (finished_) throw EndOfLoop();
  }

  std::shared_ptr<boost::thread> StartThread(std::function<void()> body) override {
    int turn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++thread_requests_;
      if (refusals_ > 0) {
        --refusals_;
        throw boost::thread_resource_error(EAGAIN, "no thread for the test");
      }
      turn = threads_++;
    }
    return ProtectRuntime::StartThread([this, turn, body] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this, turn] { return finished_ || turn < released_threads_; });
      }
      body();
    });
  }

  // Waits (20 s at most) until the loop has ended `passes` passes.
  bool WaitForPasses(int passes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return passes_ >= passes; });
  }
  // Waits (20 s at most) until the protect threads have begun `waits` waits.
  bool WaitForProtectWaits(int waits) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return protect_waits_ >= waits; });
  }
  void AllowPass() { Change([this] { ++allowed_passes_; }); }
  void AllowProtectWait() { Change([this] { ++allowed_protect_waits_; }); }
  void ReleaseThreads(int threads) { Change([this, threads] { released_threads_ = threads; }); }
  void Refuse(int threads) { Change([this, threads] { refusals_ += threads; }); }
  void Finish() { Change([this] { finished_ = true; }); }
  int ThreadRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_requests_;
  }
  int Passes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
  }

 private:
  void Change(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id keeper_thread_;
  int passes_ = 0;
  int allowed_passes_ = 1;  // the first pass comes at once
  int protect_waits_ = 0;
  int ended_protect_waits_ = 0;
  int allowed_protect_waits_ = 0;
  int threads_ = 0;
  int released_threads_ = INT_MAX;
  int refusals_ = 0;
  int thread_requests_ = 0;
  bool finished_ = false;
};

class KeeperTest : public ::testing::Test {
 protected:
  void TearDown() override { Shutdown(); }

  // Ends the loop, then destroys the keeper, which joins its protect threads.
  void Shutdown() {
    runtime_->Finish();
    query_gate_.Open();
    Watchdog watchdog("ending the keeper loop and its protect threads");
    if (loop_.joinable()) loop_.join();
    keeper_.reset();
  }

  // An application whose every query answers alive with "<name>A".
  ProtectInfo AliveApp(const std::string& name) {
    return MakeInfo(std::make_shared<FakeAliveQuery>(journal_, Script({}, true), "<" + name + ">"),
                    std::make_shared<FakeStarter>(journal_, Script({}, true)),
                    std::make_shared<FakeRestorer>(journal_, true));
  }

  void RunLoop() {
    loop_ = std::thread([this] {
      runtime_->SetKeeperThread();
      try {
        keeper_->Start();
      } catch (const EndOfLoop&) {
      }
    });
  }

  std::vector<std::string> Texts() const { return orsa_test::ModuleTexts(log_, kModule); }

  orsa_test::LogCapture log_;  // first: it outlives every thread of the test
  Journal journal_;
  Gate query_gate_;
  std::shared_ptr<KeeperRuntime> runtime_ = std::make_shared<KeeperRuntime>();
  std::unique_ptr<AppAliveKeeper> keeper_{new AppAliveKeeper(runtime_)};
  std::thread loop_;
};

TEST_F(KeeperTest, RegistersANameOnceAndKeepsItsPlugInsAlive) {
  std::weak_ptr<IAppAliveQuery> first_query;
  std::weak_ptr<IAppAliveQuery> second_query;
  {
    ProtectInfo first = AliveApp("first");
    ProtectInfo second = AliveApp("second");
    first_query = first.alive_query;
    second_query = second.alive_query;
    EXPECT_EQ(0, keeper_->RegisterAppToProtect("web", first));
    EXPECT_EQ(1, keeper_->RegisterAppToProtect("web", second));
  }
  EXPECT_FALSE(first_query.expired());  // the record holds its own copy
  EXPECT_TRUE(second_query.expired());  // a refused registration keeps nothing
  const std::vector<std::string> texts = Texts();
  EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "abnormal exit"));

  RunLoop();
  ASSERT_TRUE(runtime_->WaitForPasses(1));
  ASSERT_TRUE(journal_.WaitUntil([](const std::string& text) { return !text.empty(); }));
  EXPECT_EQ("<first>A", journal_.Text());

  Shutdown();
  EXPECT_TRUE(first_query.expired());
}

TEST_F(KeeperTest, EachPassStartsTheUnprotectedApplicationsInByteOrderOfTheirNames) {
  for (const char* name : {"b", "a", "B"}) {
    ASSERT_EQ(0, keeper_->RegisterAppToProtect(name, AliveApp(name)));
  }
  runtime_->ReleaseThreads(0);
  RunLoop();
  ASSERT_TRUE(runtime_->WaitForPasses(1));
  EXPECT_EQ(3, runtime_->ThreadRequests());

  const std::vector<std::string> expected = {"<B>A", "<B>A<a>A", "<B>A<a>A<b>A"};
  for (int turn = 0; turn < 3; ++turn) {
    runtime_->ReleaseThreads(turn + 1);
    EXPECT_TRUE(journal_.WaitUntil([&](const std::string& text) { return text.size() >= expected[turn].size(); }));
    EXPECT_EQ(expected[turn], journal_.Text());
  }

  runtime_->AllowPass();
  ASSERT_TRUE(runtime_->WaitForPasses(2));
  EXPECT_EQ(3, runtime_->ThreadRequests());  // all three are under protection
}

TEST_F(KeeperTest, ARefusedThreadAndALateRegistrationAreStartedAtTheNextPass) {
  ASSERT_EQ(0, keeper_->RegisterAppToProtect("early", AliveApp("early")));
  runtime_->Refuse(1);
  RunLoop();
  ASSERT_TRUE(runtime_->WaitForPasses(1));
  EXPECT_EQ(1, runtime_->ThreadRequests());
  EXPECT_EQ("", journal_.Text());
  ASSERT_EQ(0, keeper_->RegisterAppToProtect("late", AliveApp("late")));

  runtime_->AllowPass();
  ASSERT_TRUE(runtime_->WaitForPasses(2));
  EXPECT_EQ(3, runtime_->ThreadRequests());
  EXPECT_TRUE(journal_.WaitUntil([](const std::string& text) {
    return text.find("<early>A") != std::string::npos && text.find("<late>A") != std::string::npos;
  })) << journal_.Text();
}

TEST_F(KeeperTest, PauseAndResumeReachTheNamedApplicationOnly) {
  ProtectInfo web = AliveApp("web");
  std::static_pointer_cast<FakeAliveQuery>(web.alive_query)->gate_ = &query_gate_;
  ASSERT_EQ(0, keeper_->RegisterAppToProtect("web", web));
  RunLoop();
  ASSERT_TRUE(query_gate_.WaitForArrival());

  // The query under way holds the record's protect mutex: the pause waits
  // for it (the grace period only gives a wrong pause the chance to show).
  std::atomic<int> paused{INT_MIN};
  std::thread pauser([&] {
    int result = keeper_->PauseProtectApp("web");
    journal_.Add("P");
    paused = result;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(INT_MIN, paused);
  query_gate_.Open();
  {
    Watchdog watchdog("the pause to return");
    pauser.join();
  }
  EXPECT_EQ(0, paused);
  EXPECT_EQ("<web>AP", journal_.Text());
  EXPECT_EQ(0, keeper_->ResumeProtectApp("web"));
  EXPECT_EQ(0, keeper_->ResumeProtectApp("web"));  // not paused: nothing changes

  for (const char* name : {"nosuch", "", "WEB"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(1, keeper_->PauseProtectApp(name));
    EXPECT_EQ(1, keeper_->ResumeProtectApp(name));
    const std::vector<std::string> texts = Texts();
    EXPECT_EQ(2, std::count(texts.begin(), texts.end(),
                            std::string("abnormal exit. find no such app:") + name));
  }
}

TEST_F(KeeperTest, PauseAndResumeLinesNameTheirOwnFunction) {
  ASSERT_EQ(0, keeper_->RegisterAppToProtect("web", AliveApp("web")));
  EXPECT_EQ(0, keeper_->PauseProtectApp("web"));
  EXPECT_EQ(0, keeper_->ResumeProtectApp("web"));
  EXPECT_EQ(1, keeper_->PauseProtectApp("no\nsuch"));
  EXPECT_EQ(1, keeper_->ResumeProtectApp("no\nsuch"));

  std::vector<std::string> lines;
  for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log_)) {
    if (record.module == kModule) lines.push_back(record.function + " " + record.text);
  }
  const std::vector<std::string> expected = {
      "PauseProtectApp enter",
      "ResumeProtectApp enter",
      "PauseProtectApp enter",
      "PauseProtectApp abnormal exit. find no such app:no\\nsuch",
      "ResumeProtectApp enter",
      "ResumeProtectApp abnormal exit. find no such app:no\\nsuch",
  };
  EXPECT_EQ(expected, lines);
}

// The installer's command runner for packages that run until the test ends
// them: the chmod before a package passes at once, the package's own command
// line waits for End of its path. EndAll lets every package end.
class HeldPackages {
 public:
  ~HeldPackages() { EndAll(); }

  AppInstaller::CommandRunner Runner() {
    return [this](const std::string& command, const LinuxUtils::OutputLineSink&) {
      return Run(command);
    };
  }
  // Waits (20 s at most) until the package's command line runs.
  bool WaitUntilRunning(const std::string& package) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return running_.count(package) != 0; });
  }
  void End(const std::string& package) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.insert(package);
    changed_.notify_all();
  }
  void EndAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_ended_ = true;
    changed_.notify_all();
  }

 private:
  int Run(const std::string& command) {
    if (command.compare(0, 6, "chmod ") == 0) return 0;
    // The command line is the quoted path, then the operation word.
    const std::string package = command.substr(1, command.find('"', 1) - 1);
    std::unique_lock<std::mutex> lock(mutex_);
    running_.insert(package);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_ended_ || ended_.count(package) != 0; });
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> running_;
  std::set<std::string> ended_;
  bool all_ended_ = false;
};

// The keeper and the installer wired as the daemon wires them, the
// application "orsaagent" registered. Packages of it start one after another
// and run until the test ends them.
class KeeperAndInstallerTest : public KeeperTest {
 protected:
  void TearDown() override {
    packages_.EndAll();
    for (std::thread& install : installs_) {
      if (install.joinable()) install.join();
    }
    KeeperTest::TearDown();
  }

  // Registers the application with an alive query that answers `alive` and
  // wires the installer's callbacks to the keeper.
  void Wire(Script alive) {
    ASSERT_EQ(0, keeper_->RegisterAppToProtect(
                     "orsaagent", MakeInfo(std::make_shared<FakeAliveQuery>(journal_, std::move(alive)),
                                           std::make_shared<FakeStarter>(journal_, Script({}, true)),
                                           std::make_shared<FakeRestorer>(journal_, true))));
    installer_.RegisterInstallEventCallback(
        [this](const std::string& name, int) { return keeper_->PauseProtectApp(name); },
        [this](const std::string& name, int) { return keeper_->ResumeProtectApp(name); });
  }

  // Starts an install of one package of the application on a thread of its
  // own; returns once the package runs, its pre-install callback done.
  void StartInstall(const std::string& package) {
    InstallTask task;
    task.items.resize(1);
    task.items[0].install_package = package;
    task.items[0].appname = "orsaagent";
    const size_t i = installs_.size();
    installs_.emplace_back([this, i, task] { installed_[i] = installer_.Execute(task); });
    ASSERT_TRUE(packages_.WaitUntilRunning(package)) << package;
  }

  // Ends the package of the install `i` and waits until the install, its
  // post-install callback included, has returned; the install's result.
  int EndInstall(size_t i, const std::string& package) {
    packages_.End(package);
    Watchdog watchdog("an install to return");
    installs_[i].join();
    return installed_[i];
  }

  HeldPackages packages_;
  AppInstaller installer_{std::string(), packages_.Runner()};
  std::vector<std::thread> installs_;
  int installed_[2] = {-1, -1};
};

// The application is down, so its protect thread waits before a restart
// while package A and then package B of the application start; A ends first.
TEST_F(KeeperAndInstallerTest, TheRestartWaitsUntilTheLastRunningPackageOfTheApplicationEnds) {
  Wire(Script({false}, true));
  RunLoop();
  ASSERT_TRUE(runtime_->WaitForProtectWaits(1));
  ASSERT_EQ("a", journal_.Text());
  StartInstall("/pkg/a");
  StartInstall("/pkg/b");
  EXPECT_EQ(1, EndInstall(0, "/pkg/a"));

  // B still runs: the restart that comes after the wait waits for B.
  runtime_->AllowProtectWait();
  ASSERT_TRUE(orsa_test::WaitFor([this] {
    return log_.Contains("pausing now") || journal_.Text() != "a";
  }));
  EXPECT_EQ("a", journal_.Text()) << "the application was restarted while its package B ran";
  EXPECT_TRUE(log_.Contains("pausing now"));

  // B's end resumes the protection: the restart, and after the next wait a
  // liveness check again.
  EXPECT_EQ(1, EndInstall(1, "/pkg/b"));
  ASSERT_TRUE(runtime_->WaitForProtectWaits(2));
  EXPECT_EQ("aS", journal_.Text());
  runtime_->AllowProtectWait();
  ASSERT_TRUE(runtime_->WaitForProtectWaits(3));
  EXPECT_EQ("aSA", journal_.Text());
}

// Waits of a millisecond, as the product's are of 180 s: the application is
// alive and checked at every wait, until packages A and B of it run.
TEST_F(KeeperAndInstallerTest, NoLivenessCheckRunsWhileTheLastRunningPackageOfTheApplicationRuns) {
  runtime_ = std::make_shared<KeeperRuntime>(std::chrono::milliseconds(1));
  keeper_.reset(new AppAliveKeeper(runtime_));
  Wire(Script({}, true));
  RunLoop();
  ASSERT_TRUE(journal_.WaitUntil([](const std::string& text) { return text.size() >= 3; }));
  StartInstall("/pkg/a");
  StartInstall("/pkg/b");
  // Both pauses have returned, so no check is under way, and none may begin
  // until B ends.
  const size_t checks = journal_.Count('A');
  EXPECT_EQ(1, EndInstall(0, "/pkg/a"));
  // The keeper loop's waits are as long as the protect thread's: fifty of
  // them give a wrong resume the chance to show.
  ASSERT_TRUE(runtime_->WaitForPasses(runtime_->Passes() + 50));
  EXPECT_EQ(checks, journal_.Count('A')) << "checks ran while package B ran";

  EXPECT_EQ(1, EndInstall(1, "/pkg/b"));
  EXPECT_TRUE(journal_.WaitUntil([checks](const std::string& text) { return text.size() > checks; }))
      << "no check after package B ended";
}

}  // namespace
}  // namespace orsa_guardian_test
