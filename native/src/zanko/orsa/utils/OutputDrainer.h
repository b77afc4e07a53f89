#ifndef ZANKO_ORSA_UTILS_OUTPUTDRAINER_H
#define ZANKO_ORSA_UTILS_OUTPUTDRAINER_H

#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace zanko {
namespace orsa {
namespace utils {

// Reads and drops what processes that a command left behind (an init
// script's `daemon &`) still write to the command's output once the runner
// has returned, until the last of them has closed it: commands run with
// SIGPIPE at its default action, so a closed read end would end them at
// their next write. One thread for the whole process, started by the first
// hand-over; its memory is one buffer, whatever they write.
class OutputDrainer {
 public:
  // Starts the drainer's thread; throws std::system_error like std::thread
  // when no thread can be started. Tests pass one that fails.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // The process's drainer, used by LinuxUtils::cmd_system; never destroyed,
  // since its thread may run until the process ends.
  static OutputDrainer& Shared();

  explicit OutputDrainer(ThreadStarter start_thread = ThreadStarter());
  // Stops the thread and closes every read end it still holds.
  ~OutputDrainer();
  OutputDrainer(const OutputDrainer&) = delete;
  OutputDrainer& operator=(const OutputDrainer&) = delete;

  // Takes over `read_end`, a non-blocking pipe read end, and closes it once
  // every writer has closed the pipe. When the thread cannot be started
  // (logged once; tried again at the next hand-over) the read end is closed
  // at once, as though nobody were left to write.
  void Take(int read_end);

  // The read ends taken and not yet closed.
  std::size_t Held() const;

 private:
  bool StartLocked();  // under mutex_
  void Run();
  void Drop(int read_end);

  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;  // guards everything below but the buffer
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: tells the thread to stop
  bool stopping_ = false;
  bool start_failure_logged_ = false;
  std::set<int> held_;
  std::thread thread_;
  char buffer_[16384];  // the thread's alone
};

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_OUTPUTDRAINER_H
