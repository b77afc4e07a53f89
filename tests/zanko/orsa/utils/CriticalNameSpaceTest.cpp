/*
 * Tests a name-keyed lock in which RequireName blocks while another caller holds an equal name,
 * and ReleaseName either hands the name to one waiter or erases the name's record, returning false
 * when there is no record. Most checks read the "UTILS" log through a LogCapture and compare
 * levels and texts in order. Caller runs one RequireName/ReleaseName pair on its own thread,
 * counts how many callers are inside at once in shared atomics, and stays inside until the test
 * lets it go. The LogCapture must exist before any Caller starts, and every Caller is joined
 * before its scope closes.
 */
#include "zanko/orsa/utils/CriticalNameSpace.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

namespace zanko {
namespace orsa {
namespace utils {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class CriticalNameSpaceTest : public ::testing::Test {
 protected:
  // "LEVEL text" of every UTILS record, in order.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    // The whole capture is reread on each call, so polling Records() inside WaitFor sees records
    // as they arrive; records of other modules are dropped so they cannot upset ElementsAre.
    for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log_)) {
      if (record.module == "UTILS") records.push_back(record.level + " " + record.text);
    }
    return records;
  }

  // Matches a whole "LEVEL text" string; the tests poll it to learn that a waiter has reached its
  // wait.
  bool Logged(const std::string& level_and_text) const {
    const std::vector<std::string> records = Records();
    return std::find(records.begin(), records.end(), level_and_text) != records.end();
  }

  // Set before any thread of the test starts, reset after they are joined.
  orsa_test::LogCapture log_;
};

// Plain TEST with its own capture per case, and no module filter, so every record written must
// appear in the expected list.
TEST(CriticalNameSpaceLogTest, FreeNameIsTakenAtOnceAndItsRecordErasedOnRelease) {
  // A package path is the caller's text: one that tries to end its record
  // and forge another stays inside its own record, escaped.
  const std::string forged =
      "Thu, 01 Jan 1970 00:00:00.000 +0000 FATAL [ Guardian  ] [1] [f] [1] [f] forged";
  const struct {
    std::string name;
    std::string logged;
  } cases[] = {
      {"/opt/p/pkg.bin", "/opt/p/pkg.bin"},
      {"", ""},
      {"with blank", "with blank"},
      {"/opt/p/pkg\n" + forged + "\r.bin", "/opt/p/pkg\\n" + forged + "\\r.bin"},
  };
  for (const auto& c : cases) {
    const std::string& name = c.name;
    SCOPED_TRACE("name: '" + c.logged + "'");
    orsa_test::LogCapture log;
    CriticalNameSpace names(true);

    names.RequireName(name);
    EXPECT_TRUE(names.ReleaseName(name));
    // The record is gone: a second release finds nobody.
    EXPECT_FALSE(names.ReleaseName(name));

    std::vector<std::string> records;
    for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log)) {
      records.push_back(record.level + " " + record.text);
    }
    // Trace: require logs enter, no need to wait, exit; the first release logs enter, erase, exit;
    // the second release logs enter and a WARNING with no following exit.
    EXPECT_THAT(records, ElementsAre("DETAIL enter", "INFO no need to wait", "DETAIL exit",
                                     "DETAIL enter",
                                     "INFO no one waiting, so erase record for " + c.logged,
                                     "DETAIL exit", "DETAIL enter",
                                     "WARNING exit. find no one for " + c.logged));
  }
}

TEST_F(CriticalNameSpaceTest, ReleaseOfANameNeverRequiredChangesNothing) {
  CriticalNameSpace names(true);
  EXPECT_FALSE(names.ReleaseName("never"));
  // Had the failed release created a record, this require would wait.
  names.RequireName("never");
  EXPECT_TRUE(names.ReleaseName("never"));
  EXPECT_THAT(Records(), ElementsAre("DETAIL enter", "WARNING exit. find no one for never",
                                     "DETAIL enter", "INFO no need to wait", "DETAIL exit",
                                     "DETAIL enter",
                                     "INFO no one waiting, so erase record for never",
                                     "DETAIL exit"));
}

// A caller on its own thread: requires the name, stays inside until the test
// lets it go, then releases.
class Caller {
 public:
  Caller(CriticalNameSpace& names, std::string name, std::atomic<int>& inside,
         std::atomic<int>& most_inside, std::atomic<int>& entered)
      : go_(let_go_.get_future().share()),
        thread_([&names, name, &inside, &most_inside, &entered, go = go_, this] {
          names.RequireName(name);
          const int now = ++inside;
          int most = most_inside.load();
          // Raises most_inside to now only if now is larger; a failed exchange reloads most, and a
          // spurious failure just retries.
          while (now > most && !most_inside.compare_exchange_weak(most, now)) {
          }
          // Set after inside is counted, so a test that sees holds() true also sees this caller
          // counted.
          holds_ = true;
          ++entered;
          go.wait();
          // Decremented before the release, so the next holder's increment never overlaps this
          // one; most_inside stays 1 only if holders never overlap.
          --inside;
          released_ = names.ReleaseName(name);
        }) {}
  // A caller that never gets the name (a lost hand-over) ends the test
  // binary with a message here instead of hanging it.
  ~Caller() {
    // Lets a caller still inside finish before the join; call_once makes this do nothing after an
    // explicit LetGo, since a second set_value would throw std::future_error.
    LetGo();
    orsa_test::Watchdog watchdog("a caller of the name to end");
    thread_.join();
  }

  bool holds() const { return holds_; }
  bool released() const { return released_; }
  void LetGo() {
    std::call_once(let_go_once_, [this] { let_go_.set_value(); });
  }

 private:
  std::promise<void> let_go_;
  std::once_flag let_go_once_;
  std::shared_future<void> go_;
  std::atomic<bool> holds_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST_F(CriticalNameSpaceTest, ThreeCallersTakeTheNameOneAfterAnother) {
  CriticalNameSpace names(true);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> entered{0};

  // The logged "cur number" counts the holder plus the waiters, so b logs 2 and c logs 3.
  names.RequireName("pkg");  // the holder
  {
    Caller b(names, "pkg", inside, most_inside, entered);
    // c starts only after b is seen waiting, which fixes the order of the wait records.
    ASSERT_TRUE(orsa_test::WaitFor([&] { return Logged("INFO wait and cur number:2"); }));
    Caller c(names, "pkg", inside, most_inside, entered);
    ASSERT_TRUE(orsa_test::WaitFor([&] { return Logged("INFO wait and cur number:3"); }));
    EXPECT_EQ(0, entered.load());

    // With two waiting, one is notified; which one wakes is not fixed, so the holder is identified
    // through holds().
    EXPECT_TRUE(names.ReleaseName("pkg"));
    ASSERT_TRUE(orsa_test::WaitFor([&] { return entered.load() == 1; }));
    Caller& first = b.holds() ? b : c;
    Caller& second = b.holds() ? c : b;
    EXPECT_FALSE(second.holds());

    first.LetGo();
    ASSERT_TRUE(orsa_test::WaitFor([&] { return entered.load() == 2; }));
    second.LetGo();
  }
  // A value of 1 proves no two callers held the name at once.
  EXPECT_EQ(1, most_inside.load());

  // The whole exchange is ordered by the hand-overs, so the log is too.
  EXPECT_THAT(Records(),
              ElementsAre("DETAIL enter", "INFO no need to wait", "DETAIL exit",
                          "DETAIL enter", "INFO wait and cur number:2",
                          "DETAIL enter", "INFO wait and cur number:3",
                          "DETAIL enter", "INFO the number waiting is :2, so notify one to install",
                          "DETAIL exit",
                          "DETAIL exit",  // the first waiter holds the name
                          "DETAIL enter", "INFO the number waiting is :1, so notify one to install",
                          "DETAIL exit",
                          "DETAIL exit",  // the second waiter holds it
                          "DETAIL enter", "INFO no one waiting, so erase record for pkg",
                          "DETAIL exit"));
}

// After a hand-over the record stays held by b, so a newcomer waits and logs number 2 again.
TEST_F(CriticalNameSpaceTest, NameTakenOverByAWaiterStaysHeldAgainstNewcomers) {
  CriticalNameSpace names(true);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> entered{0};

  names.RequireName("pkg");
  {
    Caller b(names, "pkg", inside, most_inside, entered);
    ASSERT_TRUE(orsa_test::WaitFor([&] { return Logged("INFO wait and cur number:2"); }));
    EXPECT_TRUE(names.ReleaseName("pkg"));
    ASSERT_TRUE(orsa_test::WaitFor([&] { return b.holds(); }));

    // The hand-over has been used up: a newcomer must wait for b.
    Caller c(names, "pkg", inside, most_inside, entered);
    EXPECT_TRUE(orsa_test::WaitFor([&] {
      const std::vector<std::string> records = Records();
      // 2 because b already logged this text once while waiting for the main thread.
      return std::count(records.begin(), records.end(), "INFO wait and cur number:2") == 2;
    }));
    EXPECT_FALSE(c.holds());
    b.LetGo();
    EXPECT_TRUE(orsa_test::WaitFor([&] { return c.holds(); }));
  }
  EXPECT_EQ(1, most_inside.load());
}

// waits tells whether required names the same record as held under the chosen case rule.
struct CaseCase {
  const char* name;
  bool case_sensitive;
  std::string held;
  std::string required;
  bool waits;
};

// Prints only the case name in gtest messages.
void PrintTo(const CaseCase& c, std::ostream* os) { *os << c.name; }

class CriticalNameSpaceCaseTest : public CriticalNameSpaceTest,
                                  public ::testing::WithParamInterface<CaseCase> {};

TEST_P(CriticalNameSpaceCaseTest, NamesDifferingInCaseAreOneNameOnlyWhenCaseInsensitive) {
  const CaseCase& c = GetParam();
  CriticalNameSpace names(c.case_sensitive);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> entered{0};

  names.RequireName(c.held);
  {
    Caller other(names, c.required, inside, most_inside, entered);
    if (c.waits) {
      ASSERT_TRUE(orsa_test::WaitFor([&] { return Logged("INFO wait and cur number:2"); }));
      EXPECT_FALSE(other.holds());
      EXPECT_TRUE(names.ReleaseName(c.held));
      EXPECT_TRUE(orsa_test::WaitFor([&] { return other.holds(); }));
    } else {
      EXPECT_TRUE(orsa_test::WaitFor([&] { return other.holds(); }));
      EXPECT_TRUE(names.ReleaseName(c.held));
    }
    other.LetGo();
  }
  const std::string erased = "INFO no one waiting, so erase record for ";
  if (c.waits) {
    // One record, named in lower case.
    EXPECT_TRUE(Logged(erased + "/opt/pkg"));
    EXPECT_FALSE(Logged(erased + c.held));
  } else {
    // Case-sensitive names are separate records, each erased under its own spelling.
    EXPECT_TRUE(Logged(erased + c.held));
    EXPECT_TRUE(Logged(erased + c.required));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CriticalNameSpaceCaseTest,
    ::testing::Values(CaseCase{"Sensitive", true, "/opt/Pkg", "/opt/pkg", false},
                      CaseCase{"Insensitive", false, "/opt/Pkg", "/OPT/pkg", true}),
    [](const ::testing::TestParamInfo<CaseCase>& info) { return info.param.name; });

TEST_F(CriticalNameSpaceTest, DifferentNamesNeverBlockEachOther) {
  CriticalNameSpace names(true);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> entered{0};

  names.RequireName("a");
  {
    Caller waiting_on_a(names, "a", inside, most_inside, entered);
    ASSERT_TRUE(orsa_test::WaitFor([&] { return Logged("INFO wait and cur number:2"); }));
    {
      // b is taken while a is held and waited on; leaving this scope releases b before a.
      Caller on_b(names, "b", inside, most_inside, entered);
      EXPECT_TRUE(orsa_test::WaitFor([&] { return on_b.holds(); }));
    }
    EXPECT_TRUE(Logged("INFO no one waiting, so erase record for b"));
    EXPECT_FALSE(waiting_on_a.holds());
    EXPECT_TRUE(names.ReleaseName("a"));
  }
  EXPECT_TRUE(Logged("INFO no one waiting, so erase record for a"));
}

}  // namespace
}  // namespace utils
}  // namespace orsa
}  // namespace zanko
