// Cost of the logging statement. A FINE line with flags 15 written through
// ZLOG into the daemon's rotating file target (1 MiB, 10 backups, each line
// flushed) against spdlog's rotating file sink flushing every line, the same
// text and line layout, with 1 and with 15 threads; and a disabled statement,
// its time and its heap allocations. Usage: bench_logger [lines] [rounds]
// (default 120000 lines per round, 5 rounds).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "BenchSupport.h"
#include "support/TestSupport.h"
#include "zanko/utils/Logger.h"

// Heap allocations of this process while `g_counting` is set. Counting is off
// during the timed runs: a shared counter would add contention of its own.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using orsa_bench::Seconds;
using zanko::utils::Logger;

const std::size_t kMaxSize = 1048576;
const std::size_t kBackups = 10;

void Row(const std::string& measure, double value) { orsa_bench::Row("logger", measure, value); }

void ZlogLines(long lines) {
  for (long i = 0; i < lines; ++i) {
    ZLOG(Logger::FINE, " Guardian  ", "protect thread pass:" << i << " app:agent state:alive");
  }
}

void SpdlogLines(spdlog::logger* logger, long lines) {
  for (long i = 0; i < lines; ++i) {
    SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, "protect thread pass:{} app:agent state:alive",
                       i);
  }
}

// Lines per second of `threads` threads sharing `lines` lines.
double Rate(long lines, int threads, const std::function<void(long)>& write) {
  const long per_thread = lines / threads;
  const double seconds = Seconds([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(write, per_thread);
    for (std::thread& worker : workers) worker.join();
  });
  return static_cast<double>(per_thread * threads) / seconds;
}

// The daemon's configuration: the rotating file target at FINE with flags 15.
void ConfigureZlog(const std::string& path) {
  Logger& logger = *Logger::Instance();
  logger.SetLogTargetUtf8(("file:" + path + ";size=" + std::to_string(kMaxSize) +
                           ";backups=" + std::to_string(kBackups))
                              .c_str());
  logger.SetLogLevel(Logger::FINE);
  logger.SetLogFlags(15);
}

void ResetZlog() {
  Logger::Instance()->SetLogTargetUtf8("null:");
  Logger::Instance()->SetLogLevel(Logger::ERROR);
  Logger::Instance()->SetLogFlags(0);
}

// The same layout as ours: date, level, module, thread id, file, line,
// function, text; flushed after every line like ours.
std::shared_ptr<spdlog::logger> NewSpdlog(const std::string& path) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kMaxSize, kBackups);
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_pattern("%a, %d %b %Y %H:%M:%S.%e %z FINE [ Guardian  ] [%t] [%g] [%#] [%!] %v");
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::string FirstLine(const std::string& path) {
  std::vector<std::string> lines = orsa_test::ReadLines(path);
  for (const std::string& line : lines) {
    if (line.find("protect thread pass:") != std::string::npos) return line;
  }
  return "";
}

template <class Work>
double AllocationsPer(long count, Work work) {
  g_allocations = 0;
  g_counting = true;
  work();
  g_counting = false;
  return static_cast<double>(g_allocations.load()) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 120000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  orsa_test::TempDir dir("orsa-bench-log");

  // Disabled: the logger at ERROR, the statement at FINE.
  ResetZlog();
  const long disabled = lines * 200;
  ZlogLines(1000);
  const double seconds = Seconds([&] { ZlogLines(disabled); });
  Row("disabled statement ns", seconds * 1e9 / static_cast<double>(disabled));
  Row("disabled statement allocations", AllocationsPer(disabled, [&] { ZlogLines(disabled); }));

  const std::string ours_path = dir.File("zlog.log");
  const std::string theirs_path = dir.File("spdlog.log");
  ConfigureZlog(ours_path);
  std::shared_ptr<spdlog::logger> theirs = NewSpdlog(theirs_path);

  Row("ZLOG allocations per line", AllocationsPer(1000, [] { ZlogLines(1000); }));
  Row("spdlog allocations per line",
      AllocationsPer(1000, [&] { SpdlogLines(theirs.get(), 1000); }));

  for (int threads : {1, 15}) {
    const orsa_bench::Medians m = orsa_bench::Alternate(
        rounds, [&] { return Rate(lines, threads, ZlogLines); },
        [&] { return Rate(lines, threads, [&](long n) { SpdlogLines(theirs.get(), n); }); });
    const std::string suffix = ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    Row("ZLOG rotating file lines/s" + suffix, m.ours);
    Row("spdlog rotating file lines/s" + suffix, m.theirs);
    Row("ratio ZLOG/spdlog" + suffix, m.ours / m.theirs);
  }

  theirs.reset();
  ResetZlog();
  // For the reader: both sides wrote the same kind of line.
  std::fprintf(stderr, "ZLOG:   %s\nspdlog: %s\n", FirstLine(ours_path).c_str(),
               FirstLine(theirs_path).c_str());
  return 0;
}
