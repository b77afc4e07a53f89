// Cost of the logging statement: a disabled level, a line written to the file
// target with the daemon's flags, the daemon's rotation setting (1 MiB, 10
// backups), and four threads sharing one target. Usage: bench_logger [lines]
// (default 200000 lines per measure).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "zanko/utils/Logger.h"

namespace {

using zanko::utils::Logger;

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Row(const char* measure, double value) {
  std::printf("row\tlogger\t%s\t%.3f\n", measure, value);
}

void WriteLines(long lines) {
  for (long i = 0; i < lines; ++i) {
    ZLOG(Logger::INFO, " Guardian  ", "protect thread pass:" << i << " app:agent state:alive");
  }
}

double LinesPerSecond(const std::string& target, long lines, int threads) {
  Logger& logger = *Logger::Instance();
  logger.SetLogTargetUtf8(target.c_str());
  logger.SetLogLevel(Logger::FINE);
  logger.SetLogFlags(15);
  const long per_thread = lines / threads;
  const double seconds = Seconds([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(WriteLines, per_thread);
    for (std::thread& worker : workers) worker.join();
  });
  logger.SetLogTargetUtf8("null:");
  logger.SetLogLevel(Logger::ERROR);
  return static_cast<double>(per_thread * threads) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  orsa_test::TempDir dir("orsa-bench-log");

  const long disabled = lines * 100;
  const double seconds = Seconds([&] { WriteLines(disabled); });  // level ERROR: nothing built
  Row("disabled statement ns", seconds * 1e9 / static_cast<double>(disabled));

  const std::string plain = "file:" + dir.File("plain.log") + ";size=0";
  const std::string rotating = "file:" + dir.File("rotating.log") + ";size=1048576;backups=10";
  Row("file lines/s, 1 thread", LinesPerSecond(plain, lines, 1));
  Row("file lines/s, rotating 1 MiB x 10", LinesPerSecond(rotating, lines, 1));
  Row("file lines/s, 4 threads", LinesPerSecond(plain, lines, 4));
  return 0;
}
