/*
 * Tests IGuardianServiceHandler against a fixture that builds it on ResponderTargets it controls.
 * The install target records each InstallTask and reports a scripted count. The reboot executor
 * uses millisecond timing and only counts reboots, and the installation folder is a temporary
 * directory. Tests call ToInstall, ToReboot, OnUserRebootAction and GetGuardianAppInfo, then check
 * the answers, the recorded tasks and the exact texts of the " Ipc  " log records. Some tests swap
 * the install target for a real AppInstaller and build their own handler on the changed targets.
 */
#include "zanko/orsa/guardian/ipc/thrift/IGuardianServiceHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/AppAliveKeeper.h"
#include "zanko/orsa/guardian/RebootExecutor.h"
#include "zanko/orsa/guardian/ipc/ThriftWire.h"
#include "zanko/orsa/utils/AppInstaller.h"

namespace {

namespace wire = zanko::orsa::agent::ipc::thrift;
using std::chrono::milliseconds;
using zanko::orsa::guardian::AppAliveKeeper;
using zanko::orsa::guardian::RebootExecutor;
using zanko::orsa::guardian::RebootTiming;
using zanko::orsa::guardian::ipc::ResponderTargets;
using zanko::orsa::utils::AppInstaller;
using zanko::orsa::utils::LinuxUtils;
using zanko::orsa::utils::InstallTask;

// Every field is derived from the tag, so each package's fields are distinct; for example, tag "a"
// gives "/opt/a.run" and "a-info", which the log texts checked later contain.
wire::InstallItem Package(const std::string& tag) {
  wire::InstallItem p;
  p.install_package = "/opt/" + tag + ".run";
  p.uninstall_password = tag + "-password";
  p.appname = tag + "-app";
  p.main_executable_path = "/opt/" + tag + "/bin";
  p.version = tag + "-version";
  p.flag = 0x10;
  p.additional_info = tag + "-info";
  return p;
}

class GuardianServiceHandlerTest : public ::testing::Test {
 protected:
  // The short timing keeps the reboot tests fast; the unknown-request test relies on lookup_pause
  // being 5 ms.
  GuardianServiceHandlerTest() {
    RebootTiming timing;
    timing.delay_unit = milliseconds(1);
    timing.lookup_pause = milliseconds(5);
    timing.cancel_pause = milliseconds(20);
    timing.task_end_wait = milliseconds(20);
    // The callback captures its own share of the counter rather than this, and it returns 0
    // without running the command it is given, so a reboot is only counted.
    std::shared_ptr<std::atomic<int>> reboots = reboots_;
    executor_.reset(new RebootExecutor(
        [reboots](const std::string&) {
          ++*reboots;
          return 0;
        },
        timing));

    // The executor is reached through this at call time, so the handler always uses the fixture's
    // current executor_.
    targets_.reboot_executor = [this]() -> RebootExecutor& { return *executor_; };
    targets_.install = [this](const InstallTask& task) {
      tasks_.push_back(task);
      // With installed_ at -1, the installer reports every item as installed; otherwise it reports
      // the scripted number, so 3 items with installed_ at 2 report 2.
      return installed_ < 0 ? static_cast<int>(task.items.size()) : installed_;
    };
    targets_.installation_folder = [this] { return folder_.path(); };
    // The handler is built only after every target is set.
    handler_.reset(new IGuardianServiceHandler(targets_));
  }

  // The texts of the " Ipc  " records.
  std::vector<std::string> IpcTexts() const { return orsa_test::ModuleTexts(log_, " Ipc  "); }
  // Only exact matches are counted, so a text logged by two components counts 2.
  long CountIpc(const std::string& text) const {
    std::vector<std::string> texts = IpcTexts();
    return std::count(texts.begin(), texts.end(), text);
  }

  orsa_test::LogCapture log_;  // first member: outlives the executor's threads
  orsa_test::TempDir folder_;
  std::shared_ptr<std::atomic<int>> reboots_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<RebootExecutor> executor_;
  std::vector<InstallTask> tasks_;
  int installed_ = -1;  // what the installer reports; -1: every item
  ResponderTargets targets_;
  std::unique_ptr<IGuardianServiceHandler> handler_;
};

TEST_F(GuardianServiceHandlerTest, ToInstallCopiesEveryFieldOfEachPackageInOrder) {
  const std::vector<wire::InstallItem> packages = {Package("a"), Package("b")};
  // The answer is 0 because the default installer report covers both packages.
  EXPECT_EQ(handler_->ToInstall(packages, true, 1234567890123LL), 0);

  ASSERT_EQ(tasks_.size(), 1u);
  const InstallTask& task = tasks_[0];
  EXPECT_TRUE(task.reboot_after_installation);
  EXPECT_EQ(task.additional, 1234567890123LL);
  ASSERT_EQ(task.items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const wire::InstallItem& p = packages[i];
    const zanko::orsa::utils::InstallItem& item = task.items[i];
    EXPECT_EQ(item.install_package, p.install_package);
    EXPECT_EQ(item.uninstall_password, p.uninstall_password);
    EXPECT_EQ(item.appname, p.appname);
    EXPECT_EQ(item.main_executable_path, p.main_executable_path);
    EXPECT_EQ(item.version, p.version);
    EXPECT_EQ(item.flag, p.flag);
    EXPECT_EQ(item.additional_info, p.additional_info);
  }
  // The handler logs one summary line with the count and the additional value, and then one line
  // for each package.
  EXPECT_EQ(CountIpc("pack number:2,additional:1234567890123"), 1);
  EXPECT_EQ(CountIpc("path:/opt/a.run,info:a-info"), 1);
  EXPECT_EQ(CountIpc("path:/opt/b.run,info:b-info"), 1);
}

TEST_F(GuardianServiceHandlerTest, ToInstallAnswersZeroOnlyWhenEveryPackageWasInstalled) {
  struct Case {
    size_t packages;
    int installed;
    int answer;
  } cases[] = {{0, 0, 0}, {3, 3, 0}, {3, 2, 2}, {3, 0, 2}, {1, 0, 2}};
  for (const Case& c : cases) {
    installed_ = c.installed;
    std::vector<wire::InstallItem> packages(c.packages, Package("p"));
    EXPECT_EQ(handler_->ToInstall(packages, false, 0), c.answer)
        << c.installed << " of " << c.packages;
  }
}

TEST_F(GuardianServiceHandlerTest, AnEmptyInstallListRunsNothingAndIsAnsweredZero) {
  EXPECT_EQ(handler_->ToInstall({}, false, 5), 0);
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_TRUE(tasks_[0].items.empty());
  EXPECT_EQ(CountIpc("pack number:0,additional:5"), 1);
  // rfind with position 0 tests for a prefix, so no per-package line may appear.
  for (const std::string& text : IpcTexts()) EXPECT_NE(text.rfind("path:", 0), 0u) << text;
}

TEST_F(GuardianServiceHandlerTest, TheInstallerStopsAtTheFirstFailedPackage) {
  std::vector<std::string> commands;
  // The runner fails only the install command for package b; every other command, c's included,
  // would succeed.
  AppInstaller installer(std::string(), [&](const std::string& command,
                                             const LinuxUtils::OutputLineSink&) {
    commands.push_back(command);
    return command.find("/opt/b.run") != std::string::npos && command.find(" install ") != std::string::npos
               ? 1
               : 0;
  });
  targets_.install = [&](const InstallTask& task) { return installer.Execute(task); };
  IGuardianServiceHandler handler(targets_);
  wire::InstallItem a = Package("a"), b = Package("b"), c = Package("c");
  a.flag = b.flag = c.flag = 0;

  // Package a succeeds and b fails, so the answer is 2. The loop below then checks that no command
  // for c was ever run.
  EXPECT_EQ(handler.ToInstall({a, b, c}, false, 0), 2);
  for (const std::string& command : commands) {
    EXPECT_EQ(command.find("/opt/c.run"), std::string::npos) << command;
  }
}

// Texts of a request that try to end their record and forge one of their own
// (a whole record head after a line feed, a carriage return, a terminal's
// escape) stay inside one log line each, escaped; the package still runs.
TEST_F(GuardianServiceHandlerTest, RequestTextsCannotForgeALogLine) {
  // This is a complete, well-formed record head, so a bare line feed before it would make it look
  // like a record of its own.
  const std::string forged =
      "Thu, 01 Jan 1970 00:00:00.000 +0000 FATAL [ Guardian  ] [1] [f] [1] [f] forged";
  const std::string escaped_forged = "\\n" + forged;
  orsa_test::TempDir packages;
  // The package file name itself carries a line feed, the forged head and a tab.
  const std::string package = packages.File("pkg\n" + forged + "\t.run");
  orsa_test::WriteScript(package, "#!/bin/sh\nexit 0\n");

  AppInstaller installer;
  AppAliveKeeper keeper;  // knows no application: the pause and resume say so
  installer.RegisterInstallEventCallback(
      [&](const std::string& name, int) { return keeper.PauseProtectApp(name); },
      [&](const std::string& name, int) { return keeper.ResumeProtectApp(name); });
  targets_.install = [&](const InstallTask& task) { return installer.Execute(task); };
  IGuardianServiceHandler handler(targets_);
  wire::InstallItem item;
  item.install_package = package;
  // The appname adds a terminal escape that erases the line, and a carriage return.
  item.appname = "app\n" + forged + "\x1b[2K\r";
  item.version = "1\n" + forged;
  // The trailing backslash must come out doubled, so a backslash that is already escaped cannot be
  // confused with an escape sequence.
  item.additional_info = "info\n" + forged + "\\";

  EXPECT_EQ(handler.ToInstall({item}, false, 0), 0);

  // The expected forms: the line feed becomes the two characters backslash and n, the tab becomes
  // backslash and t, and the escape byte is written as \x1b.
  const std::string path = packages.path() + "/pkg" + escaped_forged + "\\t.run";
  const std::string appname = "app" + escaped_forged + "\\x1b[2K\\r";
  // The path is quoted and followed by two spaces before "install ".
  const std::string command = "\"" + path + "\"  install ";
  std::vector<std::string> texts;
  for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log_)) {
    texts.push_back(record.text);
  }
  for (const std::string& text : {
           "path:" + path + ",info:info" + escaped_forged + "\\\\",
           "install_package:" + path,
           "[DoInstall]item.appname:" + appname + ",item.version:1" + escaped_forged +
               ",item.flag:0",
           "\n[Install]cmd:" + command,
           "Start to run:" + command,
           "the return code for " + command + " is:0",
           "preinstall:" + appname,
           "postinstall:" + appname,
           "abnormal exit. find no such app:" + appname,
           "no one waiting, so erase record for " + path,
       }) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
  }
  // The forged head never begins a line: every line that holds it is the
  // guardian's own record, or the second line of the installer's own
  // two-line text. No line holds a control character.
  for (const std::string& line : log_.Lines()) {
    // The check covers raw log lines, not parsed records, so an escape that failed to happen would
    // show up here.
    EXPECT_EQ(line.find_first_of("\r\t\x1b"), std::string::npos) << line;
    if (line.find(forged) == std::string::npos) continue;
    orsa_test::LogRecord head;
    // A line that contains the forged head must either parse as a genuine record whose function is
    // not "f", or be the second line of the "\n[Install]cmd:" text.
    EXPECT_TRUE((orsa_test::log_records_detail::ParseHead(line, head) && head.function != "f") ||
                line.rfind("[Install]cmd:", 0) == 0)
        << line;
  }
}

// The first request is forced and far off. Repeating req_time 1 is answered 5 even though its
// seconds and force differ, while the new req_time 2 is accepted.
TEST_F(GuardianServiceHandlerTest, ASecondRebootRequestForTheSameTimeIsAnsweredFive) {
  EXPECT_EQ(handler_->ToReboot(1, 100000, true), 0);
  EXPECT_EQ(handler_->ToReboot(1, 0, false), 5);
  EXPECT_EQ(handler_->ToReboot(2, 100000, false), 0);
  // Logged once by the handler and once by the responder.
  EXPECT_EQ(CountIpc("req_time:1,seconds:100000,force:1"), 2);
  EXPECT_EQ(CountIpc("req_time:1,seconds:0,force:0"), 2);
  // No request here reaches its time, so nothing is rebooted.
  EXPECT_EQ(*reboots_, 0);
}

TEST_F(GuardianServiceHandlerTest, AUserActionForAnUnknownRequestIsAnsweredFiveAfterTheLookUps) {
  const auto start = std::chrono::steady_clock::now();
  // The unknown req_time 9 is answered 5 only after at least three look-up pauses, which here
  // means at least 15 ms.
  EXPECT_EQ(handler_->OnUserRebootAction(9, false), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * milliseconds(5));
  EXPECT_EQ(CountIpc("req_time:9,execute:0"), 2);
}

TEST_F(GuardianServiceHandlerTest, CancellingAForcedRequestIsAnsweredZeroAndTheRebootStillHappens) {
  // A forced request cannot be cancelled: the cancel is still answered 0, but the counted reboot
  // follows.
  ASSERT_EQ(handler_->ToReboot(3, 500, true), 0);
  EXPECT_EQ(handler_->OnUserRebootAction(3, false), 0);
  EXPECT_TRUE(orsa_test::WaitFor([&] { return *reboots_ == 1; }));
}

TEST_F(GuardianServiceHandlerTest, AcceptIsAnsweredZeroAndRebootsAtOnce) {
  // With seconds at -1 and no force, accepting is answered 0 and the reboot follows without
  // waiting.
  ASSERT_EQ(handler_->ToReboot(4, -1, false), 0);
  EXPECT_EQ(handler_->OnUserRebootAction(4, true), 0);
  EXPECT_TRUE(orsa_test::WaitFor([&] { return *reboots_ == 1; }));
  EXPECT_EQ(CountIpc("req_time:4,execute:1"), 2);
}

TEST_F(GuardianServiceHandlerTest, TheVersionComesFromTheInstallationFoldersVersionFile) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* version;
  } cases[] = {{nullptr, ""}, {"2.0.1.7\nrest\n", "2.0.1.7"}, {"1.2\n", ""}};
  for (const Case& c : cases) {
    // The file persists across iterations, so the first case runs with no file and the third
    // overwrites the second.
    if (c.content != nullptr) orsa_test::WriteFile(folder_.File(".version"), c.content);
    wire::AppInfo info;
    // The log path is preset, yet the check below expects no field's __isset flag to be set after
    // the call.
    info.app_log_path = "stale";
    handler_->GetGuardianAppInfo(info);
    EXPECT_EQ(info.app_version, c.version);
    EXPECT_EQ(info.app_language, "");
    EXPECT_EQ(info.app_folder, "");
    EXPECT_FALSE(info.__isset.app_version || info.__isset.app_language ||
                 info.__isset.app_folder || info.__isset.app_log_path);
    // The reply carries fields 1 to 3, never the log path.
    std::vector<std::pair<int16_t, apache::thrift::protocol::TType>> fields =
        orsa_test::FieldsOf(orsa_test::Written(info));
    // Even with no __isset flag set, fields 1 to 3 are serialized; the log path is never written.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields.back().first, 3);
    // The count is at least 1, not exactly 1, because log records accumulate across cases, and
    // "version:" alone also matches the empty version.
    EXPECT_GE(CountIpc(std::string("version:") + c.version), 1);
  }
}

}  // namespace
