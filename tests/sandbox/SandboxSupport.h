#ifndef ORSA_TESTS_SANDBOX_SANDBOXSUPPORT_H
#define ORSA_TESTS_SANDBOX_SANDBOXSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Helpers for tests that run inside tests/sandbox/run-in-sandbox and start
// the guardian or other daemons there.
namespace orsa_test {

// Where the sandbox's fake shutdown records its calls, one line each.
extern const char kFakeShutdownLog[];

// True when this process runs inside run-in-sandbox. A test that starts a
// guardian must skip otherwise: outside, the guardian would take the host's
// /var/run, /var/tmp and /var/vantrel.
bool InsideSandbox();

// Makes orphaned descendants (the grandchild of a daemon's double fork)
// children of this process, so that it can reap them and read their status.
void BecomeSubreaper();

// The fields of /proc/<pid>/stat that tests look at.
struct ProcessInfo {
  char state = '?';
  pid_t ppid = 0;
  pid_t sid = 0;
  int tty_nr = 0;  // 0: no controlling terminal
};
// False when the process is gone.
bool ReadProcessInfo(pid_t pid, ProcessInfo* info);

// Target of the link /proc/<pid>/<entry> ("exe", "cwd", "fd/3"); "" when
// it cannot be read.
std::string ProcLink(pid_t pid, const std::string& entry);
// The numbers of the descriptors the process has open.
std::vector<int> OpenDescriptors(pid_t pid);
// A line of /proc/<pid>/status without its name ("Umask" -> "0000"); "" when
// missing.
std::string StatusField(pid_t pid, const std::string& name);

// Processes, zombies excluded, whose executable is `executable` (a
// canonical path, as /proc/<pid>/exe reads).
std::vector<pid_t> ProcessesRunning(const std::string& executable);

// True once the process's main thread blocks in a futex wait: a daemon
// parked on a condition variable.
bool WaitUntilParked(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until `pid`, a child of this process (adopted ones included), has
// ended; its wait status, or -1 when it did not end in time.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Kills every child of this process (adopted ones included) by its pid with
// SIGKILL and reaps them all.
void KillAndReapChildren();

}  // namespace orsa_test

#endif  // ORSA_TESTS_SANDBOX_SANDBOXSUPPORT_H
