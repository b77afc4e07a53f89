#ifndef ORSA_TESTS_SANDBOX_SANDBOXSUPPORT_H
#define ORSA_TESTS_SANDBOX_SANDBOXSUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <set>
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

// True once the process's main thread blocks in a futex wait, a daemon
// parked on a condition variable, or in flock, a guardian that went on
// without its lock and waits to take it before it parks.
bool WaitUntilParked(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// True once the process's main thread blocks in `system_call` (SYS_flock...).
bool WaitUntilBlockedIn(pid_t pid, long system_call,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until `pid`, a child of this process (adopted ones included), has
// ended; its wait status, or -1 when it did not end in time.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Kills every child of this process (adopted ones included) by its pid with
// SIGKILL and reaps them all.
void KillAndReapChildren();

// True while the process exists and is not a zombie.
bool Running(pid_t pid);

struct RunResult {
  int status = -1;     // exit status; -1 when the program did not exit normally in time
  std::string output;  // standard output and error together
};
// Runs a program (looked up on PATH) to its end with its output captured;
// killed after `timeout`. `uid` other than -1 runs it as that user and group.
RunResult RunProgram(const std::vector<std::string>& argv, long uid = -1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// True when a connection to 127.0.0.1:port is accepted.
bool PortAccepts(int port);

// True when some process holds a flock on `path`: a probe cannot take it.
bool LockIsHeld(const std::string& path);
// Waits until LockIsHeld(path); false when nobody takes the lock in time. A
// daemon exists before it has taken its lock.
bool WaitUntilLockHeld(const std::string& path,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The guardian as an operator installs it, in the sandbox's fixed places:
// the executable in kInstallFolder with its .version and .backup.zip beside
// it, the stand-in agent installed from that archive under kInstallRoot with
// its init script kAgentInitScript, and the log folder.
extern const char kInstallRoot[];        // /opt/orsa
extern const char kInstallFolder[];      // /opt/orsa/bin
extern const char kInstalledGuardian[];  // /opt/orsa/bin/orsaguardian
extern const char kBackupZip[];          // /opt/orsa/bin/.backup.zip
extern const char kInstalledAgent[];     // /opt/orsa/agent/Vantrel_agent
extern const char kAgentPidFile[];       // /opt/orsa/agent/vantrelagent.pid
extern const char kAgentInitScript[];    // /etc/init.d/vantrelagent
extern const char kGuardianLogFolder[];  // /var/vantrel
extern const char kGuardianLog[];        // /var/vantrel/guardian.log
extern const char kGuardianLockFile[];   // /var/run/.orsaguardian_lock.pid
extern const char kStartupErrorLog[];    // /var/tmp/guardian_err.log

// Installs `guardian_build` with the version file and the backup archive
// that `make_backup_zip` builds from `standin_build`, then installs the agent
// from that archive as the guardian's restore would; the agent runs
// afterwards. Throws std::runtime_error saying what failed.
void InstallGuardian(const std::string& guardian_build, const std::string& standin_build,
                     const std::string& make_backup_zip, const std::string& version);
// Removes everything InstallGuardian and a guardian left in the fixed places.
void RemoveInstallation();

// The running agent named by its pid file, or -1.
pid_t InstalledAgentPid();

// What the starter hands down to the guardian besides the test's own
// environment and limits.
struct StarterOptions {
  long uid = -1;                           // other than -1: run as that user and group
  rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE in bytes, soft and hard
  std::string cgroup;                      // non-empty: a cgroup folder the starter joins first
};

// Runs the guardian's starter the way an operator does and reads its output
// until every holder has closed it. `starter_status` gets the starter's wait
// status, -1 when it did not end in time. Under AddressSanitizer without leak
// checks, whose helper processes would look like other guardians; a
// sanitizer's report goes to kSanitizerLog + "." + pid, since the daemon's
// standard error is /dev/null.
std::string RunGuardianStarter(const std::string& executable, int* starter_status = nullptr,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60),
                               const StarterOptions& options = StarterOptions());
// Waits until the guardian has asked the agent on port 7911 `queries` times
// over one kept connection whose guardian-side port is not in `earlier`. The
// guardian closes its connection after every failed call and restarts an
// agent that answered anything but the alive token, so queries piling up on
// one connection are answered with the token. The connection's port, or 0.
int WaitForAnsweredAgentQueries(long queries, const std::set<int>& earlier = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The guardian-side ports of the established connections to the agent's
// port 7911.
std::set<int> AgentConnectionPorts();

extern const char kSanitizerLog[];  // /run/sanitizer-guardian
// The sanitizer reports of the guardians that RunGuardianStarter started and
// of their children, each with its file name; the files are removed.
std::vector<std::string> TakeSanitizerReports();

// The guardian daemon running `executable`, `known` ones aside: in a session
// that it does not lead and that is not this process's. -1 when none appears
// in time.
pid_t FindGuardianDaemon(const std::string& executable,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::set<pid_t>& known = {});

}  // namespace orsa_test

#endif  // ORSA_TESTS_SANDBOX_SANDBOXSUPPORT_H
