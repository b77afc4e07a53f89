// The protect thread of one application, driven through scripted plug-ins and
// waits that the test lets through one by one.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "ProtectFakes.h"
#include "zanko/orsa/guardian/IAppRestorer.h"
#include "zanko/orsa/utils/AppInstaller.h"

namespace orsa_guardian_test {
namespace {

using Record = AppAliveKeeper::AppProtectUtility;

const char kModule[] = " Guardian  ";

std::string Times(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// One pass each: alive; restart failed; restart succeeded.
const std::string kAlive = "Az";
const std::string kFailed = "azsz";
const std::string kStarted = "azSz";

int Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

class ProtectThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime_->Open();
    Watchdog watchdog("destroying the record");
    record_.reset();
  }

  void MakeRecord(Script alive, Script start, std::shared_ptr<IAppRestorer> restorer = nullptr) {
    query_ = std::make_shared<FakeAliveQuery>(journal_, std::move(alive));
    starter_ = std::make_shared<FakeStarter>(journal_, std::move(start));
    if (!restorer) restorer = std::make_shared<FakeRestorer>(journal_, false);
    record_.reset(new Record("web", MakeInfo(query_, starter_, restorer), runtime_));
  }

  std::vector<std::string> Texts() const { return orsa_test::ModuleTexts(log_, kModule); }

  orsa_test::LogCapture log_;  // first: it outlives every thread of the test
  Journal journal_;
  Gate query_gate_;
  std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>(journal_);
  std::shared_ptr<FakeAliveQuery> query_;
  std::shared_ptr<FakeStarter> starter_;
  std::unique_ptr<Record> record_;
};

struct LoopCase {
  const char* name;
  Script alive;
  Script start;
  bool restore_result;
  int restore_throws;
  std::string road;  // every call and wait up to a wait that is held
  int query_throws = 0;
  int start_throws = 0;
};

TEST_F(ProtectThreadTest, RestartsAfterAWaitAndRestoresAtTheTenthFailedRestartInARow) {
  const std::vector<LoopCase> cases = {
      {"alive at every check: one query per wait, nothing else",
       Script({}, true), Script({}, false), false, 0, Times(kAlive, 5)},
      {"down for ever: a restore right after the tenth and the twentieth failed restart",
       Script({}, false), Script({}, false), false, 0,
       Times(Times(kFailed, 9) + "azsrz", 2) + kFailed},
      {"a restore that succeeds changes nothing in the count either",
       Script({}, false), Script({}, false), true, 0, Times(Times(kFailed, 9) + "azsRz", 2)},
      {"nine failures, a success, nine failures: no restore until the tenth of the new series",
       Script({}, false), Script(Repeat(false, 9) + Repeat(true, 1), false), false, 0,
       Times(kFailed, 9) + kStarted + Times(kFailed, 9) + "azsrz"},
      {"nine failures, then an alive check: the count starts again",
       Script(Repeat(false, 9) + Repeat(true, 1), false), Script({}, false), false, 0,
       Times(kFailed, 9) + kAlive + Times(kFailed, 9) + "azsrz"},
      // A restore that throws counts like one that returns: the next comes
      // after ten further failed restarts, while the application stays down.
      {"a restore that throws once, then returns false: one restore per ten failed restarts",
       Script({}, false), Script({}, false), false, 1,
       Times(kFailed, 9) + "azsXz" + Times(Times(kFailed, 9) + "azsrz", 2)},
      // Without the wait after a throw, a plug-in that always throws would be
      // called again and again at full speed.
      {"a query that always throws: one wait after each throw",
       Script({}, true), Script({}, true), false, 0, Times("Qz", 4), -1, 0},
      // A starter that cannot examine a damaged init script has not started
      // anything: its throws count towards the restore that repairs it.
      {"a start that always throws: counted as failed restarts, restores keep coming",
       Script({}, false), Script({}, true), false, 0, Times(Times("azTz", 9) + "azTrz", 2), 0, -1},
      {"a start that always throws and a restore that throws once: restores keep coming",
       Script({}, false), Script({}, true), false, 1,
       Times("azTz", 9) + "azTXz" + Times(Times("azTz", 9) + "azTrz", 2), 0, -1},
      {"a query that throws once: checks as before after one wait",
       Script({}, true), Script({}, true), false, 0, "Qz" + Times(kAlive, 2), 1, 0},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Add("|");  // each case's road starts after the last bar
    auto restorer = std::make_shared<FakeRestorer>(journal_, c.restore_result, c.restore_throws);
    MakeRecord(c.alive, c.start, restorer);
    query_->throws_ = c.query_throws;
    starter_->throws_ = c.start_throws;
    const int waits = static_cast<int>(std::count(c.road.begin(), c.road.end(), 'z'));
    runtime_->Allow(waits - 1);
    ASSERT_TRUE(record_->StartProtect());
    // A thread that runs away from the road ends the wait too, so that a
    // spinning loop fails at once and with a short message.
    const auto road = [](const std::string& text) { return text.substr(text.rfind('|') + 1); };
    ASSERT_TRUE(journal_.WaitUntil([&](const std::string& text) {
      const std::string so_far = road(text);
      return std::count(so_far.begin(), so_far.end(), 'z') >= waits || so_far.size() > c.road.size();
    }));
    EXPECT_EQ(c.road, road(journal_.Text()).substr(0, c.road.size() + 20));

    // Hand the thread the rest of the waits and let it end before the next case.
    runtime_->Open();
    {
      Watchdog watchdog("stopping the protect thread");
      record_.reset();
    }
    runtime_.reset(new ScriptedRuntime(journal_));
  }

  const std::vector<std::string> texts = Texts();
  const std::string all = journal_.Text();
  const auto letters = [&all](const std::string& set) {
    return static_cast<int>(std::count_if(all.begin(), all.end(),
                                          [&set](char c) { return set.find(c) != std::string::npos; }));
  };
  EXPECT_EQ(letters("sST"), Count(texts, "restarting:web"));
  EXPECT_EQ(letters("rRX"), Count(texts, "restoring:web"));
  EXPECT_EQ(letters("X"), Count(texts, "exception:restore broke"));
  EXPECT_EQ(letters("Q"), Count(texts, "exception:query broke"));
  EXPECT_EQ(letters("T"), Count(texts, "exception:start broke"));
}

// A shortage of processes may last for many keeper passes: the record logs
// the first refused start only, escaped, and its start when it comes.
TEST_F(ProtectThreadTest, StartsOneThreadAndRetriesARefusedOneLoggingTheFirstRefusalOnly) {
  MakeRecord(Script({}, true), Script({}, true));
  runtime_->Refuse(3, "no thread\nMon, 14 Dec 2026 15:16:04.123 +0000 FATAL [ Guardian  ] forged");
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(record_->StartProtect());
    EXPECT_FALSE(record_->IsUnderProtection());
  }
  EXPECT_EQ("", journal_.Text());

  EXPECT_TRUE(record_->StartProtect());
  EXPECT_TRUE(record_->IsUnderProtection());
  EXPECT_TRUE(record_->StartProtect());  // the thread exists: nothing more
  EXPECT_EQ(4, runtime_->ThreadRequests());
  ASSERT_TRUE(runtime_->WaitForWaits(1));
  EXPECT_EQ("Az", journal_.Text());

  const std::vector<std::string> texts = Texts();
  // The first refused start, and the call that found the thread running.
  EXPECT_EQ(2, Count(texts, "enter"));
  EXPECT_EQ(1, Count(texts, "exit"));
  const std::vector<std::string> refusals = [&texts] {
    std::vector<std::string> found;
    for (const std::string& text : texts) {
      if (text.rfind("exception:", 0) == 0) found.push_back(text);
    }
    return found;
  }();
  ASSERT_EQ(1u, refusals.size());
  EXPECT_EQ(0u, refusals[0].find("exception:no thread\\nMon, 14 Dec")) << refusals[0];
  for (const orsa_test::LogRecord& r : orsa_test::ReadLogRecords(log_)) EXPECT_NE("FATAL", r.level);
}

TEST_F(ProtectThreadTest, APauseDuringTheWaitHoldsTheRestartWithoutANewCheck) {
  MakeRecord(Script({}, false), Script({}, true));
  ASSERT_TRUE(record_->StartProtect());
  ASSERT_TRUE(runtime_->WaitForWaits(1));  // in the wait before the restart
  EXPECT_EQ(0, record_->PauseProtect());
  runtime_->Allow(1);
  ASSERT_TRUE(orsa_test::WaitFor([this] { return log_.Contains("pausing now"); }));
  EXPECT_EQ("az", journal_.Text());

  EXPECT_EQ(0, record_->ResumeProtect());
  ASSERT_TRUE(runtime_->WaitForWaits(2));
  EXPECT_EQ("azSz", journal_.Text());
  const std::vector<std::string> texts = Texts();
  const auto pausing = std::find(texts.begin(), texts.end(), "pausing now");
  ASSERT_NE(texts.end(), pausing);
  EXPECT_NE(texts.end(), std::find(pausing, texts.end(), "restarting:web"));
}

struct PauseCase {
  const char* name;
  std::string calls;  // P pause, R resume, in this order
  bool held;          // the restart then waits for one more resume
};

TEST_F(ProtectThreadTest, TheRestartWaitsUntilEveryPauseIsResumed) {
  const std::vector<PauseCase> cases = {
      {"one pause, one resume", "PR", false},
      {"two pauses, one resume: still paused", "PPR", true},
      {"two pauses, two resumes", "PPRR", false},
      {"a resume without a pause does not cancel the next pause", "RP", true},
      {"a second resume after the last pause does not cancel the next pause", "PRRP", true},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Add("|");
    const auto road = [this] {
      const std::string text = journal_.Text();
      return text.substr(text.rfind('|') + 1);
    };
    const auto pausing = [this] { return Count(Texts(), "pausing now"); };
    const int pausing_before = pausing();
    MakeRecord(Script({}, false), Script({}, true));
    ASSERT_TRUE(record_->StartProtect());
    ASSERT_TRUE(runtime_->WaitForWaits(1));  // in the wait before the restart
    for (char call : c.calls) {
      EXPECT_EQ(0, call == 'P' ? record_->PauseProtect() : record_->ResumeProtect());
    }
    runtime_->Allow(1);
    // Either the restart waits as paused, or it starts the application.
    ASSERT_TRUE(orsa_test::WaitFor([&] {
      return pausing() > pausing_before || road().find('S') != std::string::npos;
    }));
    if (c.held) {
      EXPECT_EQ("az", road());
      EXPECT_EQ(0, record_->ResumeProtect());
    }
    ASSERT_TRUE(runtime_->WaitForWaits(2));
    EXPECT_EQ("azSz", road());
    EXPECT_EQ(pausing_before + (c.held ? 1 : 0), pausing());

    runtime_->Open();
    {
      Watchdog watchdog("stopping the protect thread");
      record_.reset();
    }
    runtime_.reset(new ScriptedRuntime(journal_));
  }
}

TEST_F(ProtectThreadTest, APauseReturnsOnlyAfterTheQueryUnderWayHasReturned) {
  MakeRecord(Script({}, true), Script({}, true));
  query_->gate_ = &query_gate_;
  ASSERT_TRUE(record_->StartProtect());
  ASSERT_TRUE(query_gate_.WaitForArrival());

  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    record_->PauseProtect();
    journal_.Add("P");
    paused = true;
  });
  // The pause must still be waiting while the query holds the protect mutex;
  // the grace period only gives a wrong pause the chance to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(paused);
  query_gate_.Open();
  {
    Watchdog watchdog("the pause to return");
    pauser.join();
  }
  const std::string text = journal_.Text();
  EXPECT_LT(text.find('A'), text.find('P')) << text;
  EXPECT_EQ(0, record_->ResumeProtect());
}

TEST_F(ProtectThreadTest, AStopEndsAPausedThreadAtOnceWithoutItsOperation) {
  MakeRecord(Script({}, false), Script({}, true));
  ASSERT_TRUE(record_->StartProtect());
  ASSERT_TRUE(runtime_->WaitForWaits(1));
  record_->PauseProtect();
  runtime_->Allow(1);
  ASSERT_TRUE(orsa_test::WaitFor([this] { return log_.Contains("pausing now"); }));
  {
    Watchdog watchdog("stopping a paused protect thread");
    record_.reset();  // stops and joins: the wait as paused must end at once
  }
  EXPECT_EQ("az", journal_.Text());
  EXPECT_EQ(0, Count(Texts(), "restarting:web"));
}

struct StopCase {
  const char* name;
  bool alive;
  int query_throws;
  int start_throws;
  std::string road;  // up to the wait in which the stop comes
};

TEST_F(ProtectThreadTest, AStopDuringAWaitEndsTheThreadAfterTheWaitAndOutlivesNoRecord) {
  const std::vector<StopCase> cases = {
      {"the wait at the end of a pass", true, 0, 0, "Az"},
      {"the wait after a query threw", true, -1, 0, "Qz"},
      {"the wait after a start threw", false, 0, -1, "azTz"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Add("|");
    MakeRecord(Script({}, c.alive), Script({}, true));
    query_->throws_ = c.query_throws;
    starter_->throws_ = c.start_throws;
    const int waits = static_cast<int>(std::count(c.road.begin(), c.road.end(), 'z'));
    runtime_->Allow(waits - 1);
    ASSERT_TRUE(record_->StartProtect());
    ASSERT_TRUE(runtime_->WaitForWaits(waits));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      record_.reset();
      destroyed = true;
    });
    // The thread is still in its wait and will read the record afterwards, so
    // the record must not be gone yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed);
    runtime_->Allow(1);
    {
      Watchdog watchdog("destroying the record after the wait");
      destroyer.join();
    }
    EXPECT_TRUE(destroyed);
    const std::string text = journal_.Text();
    EXPECT_EQ(c.road, text.substr(text.rfind('|') + 1));  // nothing after the wait
    runtime_.reset(new ScriptedRuntime(journal_));
  }
}

// A whole record's head after a line feed, and a line of no record after it.
const std::string kForged =
    "\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] [1] [Forge.cpp] [1] [Forge] "
    "forged\ntail";
const std::string kForgedShown =
    "\\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] [1] [Forge.cpp] [1] [Forge] "
    "forged\\ntail";

// Every line of the log begins a record, and no record was forged.
void ExpectOnlyWholeRecords(const orsa_test::LogCapture& log) {
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(orsa_test::StartsWithDate(line)) << line;
  }
  for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log)) {
    EXPECT_NE("FATAL", record.level) << record.text;
  }
}

// A plug-in whose exception quotes a text with a line feed and a date, as a
// file system message quotes a path that came from the backup archive.
class ForgingPlugIn : public IAppStarter, public IAppRestorer {
 public:
  bool StartApp() override { throw std::runtime_error("cannot start:" + kForged); }
  bool RestoreApp() override { throw std::runtime_error("cannot restore:" + kForged); }
};

TEST_F(ProtectThreadTest, AnExceptionTextReachesTheLogEscapedOnOneLine) {
  struct Case {
    const char* name;
    bool starter_forges;  // else the restorer does
    int waits;            // up to the one after the throw
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the start throws", true, 2, "exception:cannot start:" + kForgedShown},
      {"the restore throws", false, 20, "exception:cannot restore:" + kForgedShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.reset(new ScriptedRuntime(journal_));
    auto forging = std::make_shared<ForgingPlugIn>();
    query_ = std::make_shared<FakeAliveQuery>(journal_, Script({}, false));
    std::shared_ptr<IAppStarter> starter = std::make_shared<FakeStarter>(journal_, Script({}, false));
    std::shared_ptr<IAppRestorer> restorer = std::make_shared<FakeRestorer>(journal_, false);
    if (c.starter_forges) {
      starter = forging;
    } else {
      restorer = forging;
    }
    record_.reset(new Record("web", MakeInfo(query_, starter, restorer), runtime_));
    runtime_->Allow(c.waits - 1);
    ASSERT_TRUE(record_->StartProtect());
    ASSERT_TRUE(runtime_->WaitForWaits(c.waits));
    runtime_->Open();
    {
      Watchdog watchdog("destroying the record");
      record_.reset();
    }

    // Let through, the thread may have come round again before the stop.
    EXPECT_LE(1, Count(Texts(), c.text));
    ExpectOnlyWholeRecords(log_);
  }
}

// A restore of a backup archive that holds a file entry and, below it, a
// folder entry whose name carries a line feed and a date: the file system
// refuses the folder with a message that quotes the name.
TEST_F(ProtectThreadTest, ARestoreOfAnArchiveWithAForgingNameLogsOnlyWholeRecords) {
  orsa_test::TempDir folder("orsa-install");
  const std::string zip = folder.File(".backup.zip");
  orsa_test::ZipBuilder(zip).Add("a", "a file").Add("a/" + kForged + "/").Close();
  zanko::orsa::utils::AppInstaller installer;
  MakeRecord(Script({}, false), Script({}, false),
             std::make_shared<zanko::orsa::guardian::AppInstallRestorerByZipPackage>(
                 zip, folder.path(), &installer));
  runtime_->Allow(19);
  ASSERT_TRUE(record_->StartProtect());
  ASSERT_TRUE(runtime_->WaitForWaits(20));  // the one after the restore
  runtime_->Open();
  {
    Watchdog watchdog("destroying the record");
    record_.reset();  // before the installer it uses
  }

  // Let through, the thread may have come round to a second restore.
  const int restores = Count(Texts(), "restoring:web");
  EXPECT_LE(1, restores);
  EXPECT_EQ(restores, Count(Texts(), "failed to unzip " + zip));
  EXPECT_TRUE(log_.Contains("a/" + kForgedShown));
  ExpectOnlyWholeRecords(log_);
}

TEST(ProductRuntimeTest, AnInterruptionDoesNotCutTheWaitShort) {
  ProtectRuntime runtime(std::chrono::milliseconds(100));
  std::atomic<bool> interrupted{false};
  const auto begin = std::chrono::steady_clock::now();
  boost::thread sleeper([&] {
    try {
      runtime.Sleep();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  sleeper.interrupt();
  sleeper.join();
  EXPECT_FALSE(interrupted);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
}

TEST(ProductRuntimeTest, ARecordWithAMillisecondIntervalChecksAgainAndAgain) {
  Journal journal;
  {
    Watchdog watchdog("destroying a record in its millisecond waits");
    Record record("web", MakeInfo(std::make_shared<FakeAliveQuery>(journal, Script({}, true)),
                                  std::make_shared<FakeStarter>(journal, Script({}, true)),
                                  std::make_shared<FakeRestorer>(journal, true)),
                  std::chrono::milliseconds(1));
    ASSERT_TRUE(record.StartProtect());
    EXPECT_TRUE(journal.WaitUntil([](const std::string& text) { return text.size() >= 3; }));
  }
  EXPECT_EQ(std::string::npos, journal.Text().find_first_not_of('A'));
}

// The product's waits, counted as they begin.
class CountingRuntime : public ProtectRuntime {
 public:
  using ProtectRuntime::ProtectRuntime;
  void Sleep() override {
    ++waits_;
    ProtectRuntime::Sleep();
  }
  int waits() const { return waits_; }

 private:
  std::atomic<int> waits_{0};
};

TEST(ProductRuntimeTest, APlugInThatAlwaysThrowsIsCalledOncePerWaitAndTheRecordStillEnds) {
  struct Case {
    const char* name;
    bool query_throws;
    char letter;
  };
  for (const Case& c : {Case{"query", true, 'Q'}, Case{"start", false, 'T'}}) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto runtime = std::make_shared<CountingRuntime>(std::chrono::milliseconds(50));
    auto query = std::make_shared<FakeAliveQuery>(journal, Script({}, false));
    auto starter = std::make_shared<FakeStarter>(journal, Script({}, false));
    (c.query_throws ? query->throws_ : starter->throws_) = -1;
    std::unique_ptr<Record> record(new Record(
        "web", MakeInfo(query, starter, std::make_shared<FakeRestorer>(journal, false)), runtime));
    ASSERT_TRUE(record->StartProtect());
    EXPECT_TRUE(journal.WaitUntil([&c](const std::string& text) {
      return std::count(text.begin(), text.end(), c.letter) >= 3;
    }));
    {
      // Within one wait: the thread tests the stop after the wait that
      // follows a throw.
      Watchdog watchdog("destroying a record whose plug-in always throws");
      record.reset();
    }
    // The thread has ended, so the counts are final: every throw but the
    // last, after which the stop may have come, was followed by a wait of the
    // product's runtime.
    EXPECT_LE(static_cast<int>(journal.Count(c.letter)), runtime->waits() + 1);
  }
}

}  // namespace
}  // namespace orsa_guardian_test
