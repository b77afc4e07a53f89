// bench_guardian_rest: the product build of the guardian at rest, guarding a
// live stand-in agent in the sandbox: its resident memory after a while, the
// processor time it used meanwhile and how often each of its threads woke.
// Usage: bench_guardian_rest [seconds]   (default 60)
//
// A thread's wake-ups are counted as its context switches (voluntary and
// not) over the window; a thread that wakes once a second shows about as
// many as the window has seconds. The window starts once the guardian
// serves and has asked the agent once; the product asks every 180 s, so a
// window of up to 180 s holds no liveness query.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "SandboxBench.h"
#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_test;

struct ThreadSample {
  std::string name;
  long switches = 0;  // voluntary and non-voluntary
  long ticks = 0;     // user and system clock ticks
};

// Clock ticks of /proc/<path>/stat (fields 14 and 15).
long Ticks(const std::string& stat_path) {
  std::ifstream file(stat_path);
  std::string text;
  std::getline(file, text);
  const std::string::size_type close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

std::map<int, ThreadSample> SampleThreads(pid_t pid) {
  std::map<int, ThreadSample> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return threads;
  while (const struct dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string task = tasks + "/" + entry->d_name;
    ThreadSample sample;
    sample.name = ReadFile(task + "/comm");
    if (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
    for (const std::string& line : ReadLines(task + "/status")) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0 ||
          line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) {
        sample.switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    sample.ticks = Ticks(task + "/stat");
    threads[std::atoi(entry->d_name)] = sample;
  }
  ::closedir(folder);
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  const int rerun = orsa_bench::RerunInSandbox(argc, argv);
  if (rerun >= 0) return rerun;
  const int window = argc > 1 ? std::atoi(argv[1]) : 60;
  const char kBench[] = "guardian_rest";

  const pid_t guardian = orsa_bench::StartInstalledGuardian(kBench, ORSA_GUARDIAN_EXE);
  if (guardian < 0) return 1;
  // Whatever the start left to do (the keeper's 50 ms head start, the
  // first query's log lines) is over by now.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string stat = "/proc/" + std::to_string(guardian) + "/stat";
  const long ticks_before = Ticks(stat);
  const std::map<int, ThreadSample> before = SampleThreads(guardian);
  std::fprintf(stderr, "%s: watching guardian %d for %d s\n", kBench, guardian, window);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const long ticks_after = Ticks(stat);
  const std::map<int, ThreadSample> after = SampleThreads(guardian);
  const std::string rss = StatusField(guardian, "VmRSS");

  long busiest = 0;
  std::fprintf(stderr, "%-8s %-16s %10s %8s\n", "tid", "thread", "wake-ups", "ticks");
  for (const auto& entry : after) {
    const auto was = before.find(entry.first);
    const long switches =
        entry.second.switches - (was == before.end() ? 0 : was->second.switches);
    const long ticks = entry.second.ticks - (was == before.end() ? 0 : was->second.ticks);
    busiest = std::max(busiest, switches);
    std::fprintf(stderr, "%-8d %-16s %10ld %8ld\n", entry.first, entry.second.name.c_str(),
                 switches, ticks);
  }
  const std::string window_text = std::to_string(window) + "s";
  orsa_bench::Row(kBench, "resident KiB after " + window_text, std::atof(rss.c_str()));
  orsa_bench::Row(kBench, "clock ticks in " + window_text, static_cast<double>(ticks_after - ticks_before));
  orsa_bench::Row(kBench, "threads", static_cast<double>(after.size()));
  orsa_bench::Row(kBench, "most wake-ups of a thread in " + window_text, static_cast<double>(busiest));

  KillAndReapChildren();
  RemoveInstallation();
  return 0;
}
