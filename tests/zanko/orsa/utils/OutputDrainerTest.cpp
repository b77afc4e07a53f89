// The drainer of output that commands leave behind, against pipes whose
// write ends the test holds as a process left behind would.

#include "zanko/orsa/utils/OutputDrainer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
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

// A pipe whose read end goes to a drainer; the test writes as a process left
// behind would.
struct LeftOutput {
  LeftOutput() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read_end = ends[0];
    write_end = ends[1];
    fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~LeftOutput() {
    if (write_end >= 0) close(write_end);
  }
  LeftOutput(const LeftOutput&) = delete;
  LeftOutput& operator=(const LeftOutput&) = delete;

  // Writes `bytes` in blocking writes; the errno of a failed write, or 0.
  int Write(std::size_t bytes) const {
    const std::string chunk(4096, 'y');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
      if (write(write_end, chunk.data(), chunk.size()) < 0) return errno;
    }
    return 0;
  }
  void CloseWriter() {
    close(write_end);
    write_end = -1;
  }

  int read_end = -1;
  int write_end = -1;
};

// SIGPIPE ignored for a scope, so that a write into a closed pipe fails
// with EPIPE instead of ending the test.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() : previous_(signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoredSigpipe() { signal(SIGPIPE, previous_); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  sighandler_t previous_;
};

TEST(OutputDrainerTest, ReadsEveryPipeUntilItsLastWriterClosesIt) {
  OutputDrainer drainer;
  std::vector<std::unique_ptr<LeftOutput>> outputs;
  for (int i = 0; i < 3; ++i) {
    outputs.push_back(std::make_unique<LeftOutput>());
    drainer.Take(outputs.back()->read_end);
  }
  EXPECT_EQ(3u, drainer.Held());
  {
    // Far more than a pipe holds: a writer that nobody read would block.
    orsa_test::Watchdog watchdog("writes into drained pipes");
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const auto& output : outputs) {
      writers.emplace_back([&failures, &output] {
        if (output->Write(8 * 1024 * 1024) != 0) ++failures;
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(0, failures.load());
  }
  EXPECT_EQ(3u, drainer.Held());
  outputs[1]->CloseWriter();
  EXPECT_TRUE(orsa_test::WaitFor([&] { return drainer.Held() == 2; }));
  outputs[0]->CloseWriter();
  outputs[2]->CloseWriter();
  EXPECT_TRUE(orsa_test::WaitFor([&] { return drainer.Held() == 0; }));
}

TEST(OutputDrainerTest, AThreadThatCannotStartClosesTheOutputLogsOnceAndIsTriedAgain) {
  IgnoredSigpipe ignored_sigpipe;
  orsa_test::LogCapture log;
  int starts = 0;
  OutputDrainer drainer([&starts](std::function<void()> body) {
    if (++starts <= 2) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  });
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    LeftOutput output;
    drainer.Take(output.read_end);
    EXPECT_EQ(0u, drainer.Held());
    // Closed at once: nothing would read it.
    EXPECT_EQ(EPIPE, output.Write(1));
  }
  EXPECT_EQ(std::vector<std::string>{"output drainer not started, errno:11(Resource temporarily "
                                     "unavailable): output left behind by commands is closed"},
            orsa_test::ModuleTexts(log, "UTILS"));

  LeftOutput output;
  drainer.Take(output.read_end);
  EXPECT_EQ(3, starts);
  EXPECT_EQ(1u, drainer.Held());
  {
    orsa_test::Watchdog watchdog("writes into a drained pipe");
    EXPECT_EQ(0, output.Write(1024 * 1024));
  }
}

TEST(OutputDrainerTest, GoingAwayClosesWhatItStillHolds) {
  IgnoredSigpipe ignored_sigpipe;
  LeftOutput output;
  {
    OutputDrainer drainer;
    drainer.Take(output.read_end);
    EXPECT_EQ(0, output.Write(4096));
  }
  EXPECT_EQ(EPIPE, output.Write(1));
}

}  // namespace
}  // namespace utils
}  // namespace orsa
}  // namespace zanko
