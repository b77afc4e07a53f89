// The installed guardian when the machine around it fails: a full log
// folder, a log at the file-size limit the guardian was started under, a
// log file removed from outside, an agent that is stopped but not gone, and
// the guardian itself killed in the middle of an install. Run as root inside
// tests/sandbox/run-in-sandbox, whose private mounts take the small file
// system of the first case.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace orsa_robustness;
using namespace orsa_test;
using std::chrono::seconds;
using zanko::orsa::agent::ipc::thrift::AppInfo;
using zanko::orsa::agent::ipc::thrift::InstallItem;

const char kGuardianModule[] = " Guardian  ";
const char kIpcModule[] = " Ipc  ";

class GuardianFaults : public InstalledGuardianTest {
 protected:
  void TearDown() override {
    InstalledGuardianTest::TearDown();
    if (log_folder_mounted_) ::umount2(kGuardianLogFolder, MNT_DETACH);
  }

  bool log_folder_mounted_ = false;
};

// True when the log holds a record of `module` whose text begins so.
bool Logged(const std::string& module, const std::string& text_start) {
  return CountLogRecords(module, text_start) > 0;
}

// True when the log holds a record of `module` whose text holds `part`.
bool LoggedSomewhere(const std::string& module, const std::string& part) {
  for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
    if (r.module == module && r.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The sockets a process has open ("socket:[inode]").
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> sockets;
  for (int fd : OpenDescriptors(pid)) {
    const std::string target = ProcLink(pid, "fd/" + std::to_string(fd));
    if (target.compare(0, 7, "socket:") == 0) sockets.insert(target);
  }
  return sockets;
}

std::set<std::string> operator&(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> both;
  for (const std::string& item : a) {
    if (b.count(item) != 0) both.insert(item);
  }
  return both;
}

// A reboot request of its own time, delay an hour, withdrawn at once: the
// guardian logs the time with both calls, so it marks the log.
void MarkLog(GuardianConnection& connection, int64_t req_time) {
  EXPECT_EQ(0, connection.client().ToReboot(req_time, 3600, false));
  EXPECT_EQ(0, connection.client().OnUserRebootAction(req_time, false));
}

TEST_F(GuardianFaults, FullLogFolderLeavesTheGuardianAtWorkAndLoggingResumesWithSpace) {
  // A small file system of its own, in the sandbox's private mounts.
  ASSERT_EQ(0, ::mount("orsa-full-log", kGuardianLogFolder, "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=256k,mode=0755"))
      << strerror(errno);
  log_folder_mounted_ = true;
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const pid_t agent = InstalledAgentPid();

  const std::string filler = std::string(kGuardianLogFolder) + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    ::close(fd);
  }

  // Full: every request is still answered, and the agent still kept alive.
  {
    GuardianConnection connection;
    for (int i = 0; i < 200; ++i) {
      AppInfo info;
      connection.client().GetGuardianAppInfo(info);
      ASSERT_EQ("", CheckAppInfo(info)) << "request " << i;
    }
    MarkLog(connection, 5100001);
  }
  KillAgent(agent);
  EXPECT_GT(WaitForNewAgent(agent), 0) << "the agent was not restarted on a full disk";
  ASSERT_TRUE(Running(guardian));

  // Space again: the next lines reach the log.
  fs::remove(filler);
  GuardianConnection connection;
  MarkLog(connection, 5100002);
  EXPECT_TRUE(WaitFor([] { return Logged(kIpcModule, "req_time:5100002,seconds:3600"); },
                      kPatience))
      << "logging did not resume";
  AppInfo info;
  connection.client().GetGuardianAppInfo(info);
  EXPECT_EQ("", CheckAppInfo(info));
}

TEST_F(GuardianFaults, LogAtTheFileSizeLimitLeavesTheGuardianAtWork) {
  // The limit of a shell that ran `ulimit -f 16` before starting it. A write
  // beyond it raises SIGXFSZ, whose default action ends the process.
  const std::uintmax_t kLimit = 16 * 1024;
  StarterOptions options;
  options.file_size_limit = kLimit;
  const pid_t guardian = StartServingGuardian(options);
  ASSERT_GT(guardian, 0);
  const pid_t agent = InstalledAgentPid();

  // Version questions log until the log holds the limit; each one after
  // that has every line refused.
  GuardianConnection connection;
  int requests = 0;
  for (; requests < 5000 && fs::file_size(kGuardianLog) < kLimit; ++requests) {
    AppInfo info;
    connection.client().GetGuardianAppInfo(info);
    ASSERT_EQ("", CheckAppInfo(info)) << "request " << requests;
  }
  ASSERT_EQ(kLimit, fs::file_size(kGuardianLog)) << "after " << requests << " requests";
  for (int i = 0; i < 50; ++i) {
    AppInfo info;
    connection.client().GetGuardianAppInfo(info);
    ASSERT_EQ("", CheckAppInfo(info)) << "request " << i << " beyond the limit";
  }
  EXPECT_EQ(kLimit, fs::file_size(kGuardianLog));

  // Still supervising: a killed agent is started again.
  KillAgent(agent);
  EXPECT_GT(WaitForNewAgent(agent), 0) << "the agent was not restarted with a full log";
  EXPECT_TRUE(Running(guardian));
  AppInfo info;
  connection.client().GetGuardianAppInfo(info);
  EXPECT_EQ("", CheckAppInfo(info));
}

TEST_F(GuardianFaults, LogFileRemovedFromOutsideIsFollowedByANewFileWithinASecond) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  ASSERT_TRUE(fs::remove(kGuardianLog));

  // Lines of the second of the removal may still reach the removed file;
  // from the next second on a new log takes them. A mark every 200 ms at
  // most: fifty of them pass ten seconds, yet log a few dozen KiB, far
  // below the rotation size (1 MiB) that would open a new log anyway.
  GuardianConnection connection;
  int marks = 0;
  bool followed = false;
  while (!followed && marks < 50) {
    const std::string mark = std::to_string(5200001 + marks++);
    MarkLog(connection, std::stoll(mark));
    followed = WaitFor([&] { return Logged(kIpcModule, "req_time:" + mark + ",seconds:3600"); },
                       std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(followed) << "no mark in a new log after " << marks << " marks";
  std::fprintf(stderr, "a new log after %d marks, %ju bytes\n", marks,
               static_cast<std::uintmax_t>(fs::file_size(kGuardianLog)));

  // The new file takes every line from then on.
  MarkLog(connection, 5300001);
  EXPECT_TRUE(Logged(kIpcModule, "req_time:5300001,seconds:3600"));
  EXPECT_TRUE(Running(guardian));
}

TEST_F(GuardianFaults, StoppedAgentIsFoundDeadAndReplaced) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const pid_t agent = InstalledAgentPid();
  const int first_port = WaitForAnsweredAgentQueries(2);
  ASSERT_NE(0, first_port) << "the guardian does not ask the agent";
  EXPECT_FALSE(Logged(kGuardianModule, "restarting:"));

  // Stopped, the agent keeps its connection and port but answers nothing:
  // the query runs into its receive timeout, and the restart must not take
  // the stopped process for a running agent.
  ASSERT_EQ(0, ::kill(agent, SIGSTOP));
  const pid_t replacement = WaitForNewAgent(agent);
  ASSERT_GT(replacement, 0) << "the stopped agent was not replaced";
  EXPECT_NE(-1, WaitForExit(agent, kPatience)) << "the stopped agent is still there";
  EXPECT_TRUE(LoggedSomewhere(kIpcModule, "timed out")) << "no query ran into its timeout";
  EXPECT_TRUE(Logged(kGuardianModule, "restarting:orsaagent"));

  // Started by the guardian, the replacement shares none of its sockets.
  EXPECT_EQ(std::set<std::string>(), SocketsOf(guardian) & SocketsOf(replacement));

  // The replacement is asked over a new connection, and answers.
  EXPECT_NE(0, WaitForAnsweredAgentQueries(3, {first_port})) << "the new agent is not asked";
  EXPECT_EQ(replacement, InstalledAgentPid());
  EXPECT_TRUE(Running(guardian));
}

TEST_F(GuardianFaults, ADamagedInitScriptAndAThrowingRestoreStillLeadToTheRestoreThatRepairs) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const pid_t agent = InstalledAgentPid();
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));

  // Links that point at themselves: the starter cannot examine the init
  // script, and the first restore cannot examine the archive; both throw.
  const std::string good_zip = std::string(kBackupZip) + ".good";
  ASSERT_EQ(0, ::rename(kBackupZip, good_zip.c_str()));
  ASSERT_EQ(0, ::symlink(kBackupZip, kBackupZip));
  ASSERT_EQ(0, ::unlink(kAgentInitScript));
  ASSERT_EQ(0, ::symlink(kAgentInitScript, kAgentInitScript));
  KillAgent(agent);

  ASSERT_TRUE(WaitFor([] { return CountLogRecords(kGuardianModule, "restoring:orsaagent") >= 1; },
                      kPatience))
      << "restarts that throw never led to a restore";
  ASSERT_TRUE(WaitFor([] { return LoggedSomewhere(kGuardianModule, ".backup.zip"); }, kPatience))
      << "the first restore did not fail on the archive";
  // Repaired while the agent stays down: the restore after ten further
  // failed restarts must come.
  ASSERT_EQ(0, ::rename(good_zip.c_str(), kBackupZip));

  const pid_t replacement = WaitForNewAgent(agent);
  ASSERT_GT(replacement, 0) << "no restore followed the one that threw";
  EXPECT_GE(CountLogRecords(kGuardianModule, "restoring:orsaagent"), 2);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kAgentInitScript)));
  EXPECT_TRUE(Running(guardian));
}

// Backup archives that a restore must refuse, one after another while the
// agent stays down: the package, their first entry, never runs, and a name
// that carries a line feed and a record's head forges no record.
TEST_F(GuardianFaults, ADamagedOrForgingBackupArchiveRunsNothingAndForgesNoRecord) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const pid_t agent = InstalledAgentPid();
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));

  TempDir dir("orsa-refused-backup");
  const std::string ran = dir.File("ran");
  const std::string package = "#!/bin/sh\necho \"$0 $1\" >> '" + ran + "'\n";
  const std::string forged =
      "\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Guardian  ] [1] [Forge.cpp] [1] [Forge] "
      "forged\ntail";
  // Beside the archive, so that a rename puts it in place at once.
  const std::string next = std::string(kBackupZip) + ".next";
  struct Case {
    const char* name;
    std::function<void()> build;  // writes the archive at `next`
  };
  const std::vector<Case> cases = {
      {"the second directory record broken",
       [&] {
         ZipBuilder(next).Add("aaa-setup.bin", package).Add("zzz.txt", "z").Close();
         BreakDirectoryRecord(next, 1);
       }},
      {"one entry more declared than the archive holds",
       [&] {
         ZipBuilder(next).Add("aaa-setup.bin", package).Add("zzz.txt", "z").Close();
         DeclareEntryCount(next, 3);
       }},
      // A damaged two-byte count: the first entry alone would be extracted
      // and run as the package.
      {"one entry fewer declared than the directory holds",
       [&] {
         ZipBuilder(next).Add("z-data.txt", package).Add("a-install.sh", package).Close();
         DeclareEntryCount(next, 1);
       }},
      {"the package in a method that is not built in",
       [&] {
         ZipBuilder(next).Add("aaa-setup.bin", package, {false, "", ""}).Close();
         DeclareMethod(next, "aaa-setup.bin", 12);
       }},
      {"a folder entry below a file entry, its name forging a record",
       [&] {
         ZipBuilder(next).Add("aaa-setup.bin", package).Add("aab").Add("aab/" + forged + "/").Close();
       }},
      {"a name component longer than a file name may be, forging a record",
       [&] {
         ZipBuilder(next).Add("aaa-setup.bin", package).Add(std::string(300, 'L') + forged).Close();
       }},
  };

  // Every restart fails from now on, so a restore follows every tenth.
  WriteScript(kAgentInitScript, "#!/bin/sh\nexit 1\n");
  KillAgent(agent);
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.build();
    const int restores = CountLogRecords(kGuardianModule, "restoring:orsaagent");
    ASSERT_EQ(0, ::rename(next.c_str(), kBackupZip));
    ASSERT_TRUE(WaitFor([&] {
      return CountLogRecords(kGuardianModule, "restoring:orsaagent") > restores;
    }, kPatience)) << "no restore came";
    // The restore is over once the protect thread restarts again.
    const int restarts = CountLogRecords(kGuardianModule, "restarting:orsaagent");
    ASSERT_TRUE(WaitFor([&] {
      return CountLogRecords(kGuardianModule, "restarting:orsaagent") > restarts;
    }, kPatience)) << "the restore did not end";
    EXPECT_EQ(++refused, CountLogRecords(kGuardianModule, "failed to unzip "));
    EXPECT_EQ("", ReadFile(ran));
    refused = CountLogRecords(kGuardianModule, "failed to unzip ");
  }

  // The starter's own records may end in a command's line feed; the forged
  // text must stand only escaped, within the line of a record.
  const std::vector<std::string> lines = ReadLines(kGuardianLog);
  for (const std::string& line : lines) {
    EXPECT_NE(0u, line.rfind("tail", 0)) << line;
    if (line.find("forged") == std::string::npos) continue;
    EXPECT_TRUE(StartsWithDate(line)) << line;
    EXPECT_NE(std::string::npos, line.find("\\nWed, 16 Dec 2026")) << line;
  }
  for (const LogRecord& record : ParseLogRecords(lines)) {
    EXPECT_NE("FATAL", record.level) << record.text;
  }
  EXPECT_TRUE(LoggedSomewhere("UTILS", "aab/\\nWed, 16 Dec 2026"));
  EXPECT_TRUE(LoggedSomewhere("UTILS", "LLL\\nWed, 16 Dec 2026"));
  EXPECT_TRUE(Running(guardian));
}

// The backup archive rebuilt by Info-ZIP's zip in its zip64 form, whose
// directory gives sizes only in zip64 extra fields: the restore reinstalls
// the agent from it.
TEST_F(GuardianFaults, AZip64BackupArchiveReinstallsTheAgent) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const pid_t agent = InstalledAgentPid();
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));

  TempDir dir("orsa-zip64-backup");
  const std::string zip64 = dir.File("backup.zip");
  const RunResult rebuilt = RunProgram(
      {"sh", "-c", "cd \"$1\" && unzip -q \"$2\" && zip -q -fz -X -r \"$3\" . && unzip -Z -v \"$3\"",
       "sh", dir.File("."), kBackupZip, zip64});
  ASSERT_EQ(0, rebuilt.status) << rebuilt.output;
  ASSERT_NE(std::string::npos, rebuilt.output.find("PKWARE 64-bit sizes")) << rebuilt.output;
  // Beside the archive, so that a rename puts it in place at once.
  const std::string next = std::string(kBackupZip) + ".next";
  ASSERT_TRUE(fs::copy_file(zip64, next));
  ASSERT_EQ(0, ::rename(next.c_str(), kBackupZip));

  // Every restart fails until the restore writes the init script anew.
  WriteScript(kAgentInitScript, "#!/bin/sh\nexit 1\n");
  KillAgent(agent);

  const pid_t reinstalled = WaitForNewAgent(agent);
  ASSERT_GT(reinstalled, 0) << "the agent was not reinstalled";
  EXPECT_TRUE(WaitFor([] { return Logged(kGuardianModule, "exit. tot_success:1"); }, kPatience));
  EXPECT_EQ(0, CountLogRecords(kGuardianModule, "failed to unzip "));
  EXPECT_EQ(0, CountLogRecords("UTILS", "failed to read current item"));
  EXPECT_NE(0, WaitForAnsweredAgentQueries(1));
  EXPECT_TRUE(Running(guardian));
}

TEST_F(GuardianFaults, GuardianKilledDuringAnInstallIsFollowedByOneThatServes) {
  const pid_t first = StartServingGuardian();
  ASSERT_GT(first, 0);
  const int first_port = WaitForAnsweredAgentQueries(1);
  ASSERT_NE(0, first_port);

  // A package that runs until the test lets it end.
  TempDir dir("orsa-killed-install");
  const std::string package = dir.File("package");
  const std::string started = dir.File("started");
  const std::string release = dir.File("release");
  const std::string done = dir.File("done");
  WriteScript(package, "#!/bin/sh\n"
                       "echo $$ > '" + started + "'\n"
                       "n=0\n"
                       "while [ ! -e '" + release + "' ] && [ $n -lt 6000 ]; do\n"
                       "  n=$((n + 1)); sleep 0.05\n"
                       "done\n"
                       "echo \"$1\" > '" + done + "'\n");
  std::atomic<bool> call_ended(false);
  std::string call_outcome;
  std::thread caller([&] {
    try {
      GuardianConnection connection;
      InstallItem item;
      item.install_package = package;
      call_outcome = "answered " + std::to_string(connection.client().ToInstall({item}, false, 0));
    } catch (const std::exception& e) {
      call_outcome = std::string("failed: ") + e.what();
    }
    call_ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(started).empty(); }, kPatience));
  const pid_t package_pid = static_cast<pid_t>(std::atol(ReadFile(started).c_str()));

  ASSERT_EQ(0, ::kill(first, SIGKILL));
  EXPECT_NE(-1, WaitForExit(first, kPatience));
  // The request dies with the guardian that took it; the package runs on.
  EXPECT_TRUE(WaitFor([&] { return call_ended.load(); }, kPatience))
      << "the agent's call outlived the guardian";
  caller.join();
  EXPECT_EQ(0u, call_outcome.find("failed: ")) << call_outcome;
  ASSERT_TRUE(Running(package_pid));
  // So does its connection to the agent.
  EXPECT_TRUE(WaitFor([&] { return AgentConnectionPorts().count(first_port) == 0; }, kPatience))
      << "the killed guardian's connection to the agent stays open";

  // The package inherited the lock and holds it.
  EXPECT_TRUE(LockIsHeld(kGuardianLockFile)) << "nobody holds the lock";
  // The next guardian finds the lock taken but no other guardian: it goes
  // on, serves and keeps the agent alive.
  const pid_t second = StartServingGuardian();
  ASSERT_GT(second, 0);
  const std::vector<std::string> error_log = ReadLines(kStartupErrorLog);
  ASSERT_FALSE(error_log.empty());
  EXPECT_EQ("another instance may be running.", error_log[error_log.size() - 2]);
  EXPECT_EQ("go on.", error_log.back());
  EXPECT_NE(0, WaitForAnsweredAgentQueries(2, {first_port})) << "the agent is not asked";

  WriteFile(release, "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(done) == "install\n"; }, kPatience));
  EXPECT_TRUE(Running(second));
  GuardianConnection connection;
  AppInfo info;
  connection.client().GetGuardianAppInfo(info);
  EXPECT_EQ("", CheckAppInfo(info));
}

}  // namespace
