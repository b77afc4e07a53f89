/*
 * Keeps the pipe read ends that the command runner hands over open on one epoll thread, reading
 * and discarding their data until each hits end of file. Take registers an end under mutex_ and
 * starts the thread and its descriptors lazily through StartLocked; Run waits on epoll and calls
 * Drop when a pipe ends or fails. The destructor sets stopping_, wakes Run through the eventfd,
 * joins it, then closes whatever is still held.
 */
#include "zanko/orsa/utils/OutputDrainer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/orsa/utils/LogModules.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace utils {

using zanko::utils::Logger;

namespace {

std::thread StartStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

OutputDrainer& OutputDrainer::Shared() {
  // The object is only reachable through a pointer and is never deleted, so no destructor runs at
  // program exit while the thread may still be reading; the static's initialisation is
  // thread-safe.
  static OutputDrainer* const shared = new OutputDrainer();
  return *shared;
}

OutputDrainer::OutputDrainer(ThreadStarter start_thread)
    : start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(StartStdThread)) {}

OutputDrainer::~OutputDrainer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex before the wake is written, because Run checks stopping_ under the same
    // mutex when the eventfd becomes ready.
    stopping_ = true;
  }
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    thread_.join();
  }
  // After the join no other thread touches held_, so it is closed without the lock.
  for (const int read_end : held_) ::close(read_end);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

std::size_t OutputDrainer::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void OutputDrainer::Take(int read_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  epoll_event watch = {};
  watch.events = EPOLLIN;
  watch.data.fd = read_end;
  // On failure held_ stays unchanged and the end is closed, so Held counts only ends that epoll
  // watches.
  if (!StartLocked() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, read_end, &watch) != 0) {
    ::close(read_end);
    return;
  }
  held_.insert(read_end);
}

bool OutputDrainer::StartLocked() {
  // A failed earlier attempt may leave epoll_ or wake_ already made; this call then only creates
  // what is still missing.
  if (thread_.joinable()) return true;
  int error = 0;
  if (epoll_ < 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) error = errno;
  }
  if (error == 0 && wake_ < 0) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event watch = {};
    watch.events = EPOLLIN;
    watch.data.fd = wake_;
    if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &watch) != 0) {
      error = errno;
      if (wake_ >= 0) ::close(wake_);
      wake_ = -1;
    }
  }
  if (error == 0) {
    try {
      thread_ = start_thread_([this] { Run(); });
    } catch (const std::system_error& e) {
      // A system_error with code 0 would read as success here, so EAGAIN stands in.
      error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  }
  if (error == 0) return true;
  // Once: a guardian short of threads would otherwise log this for every
  // command that leaves a process behind.
  if (!start_failure_logged_) {
    start_failure_logged_ = true;
    ZLOG(Logger::ERROR, kUtilsModule,
         "output drainer not started, " << LinuxUtils::ErrnoText(error)
                                        << ": output left behind by commands is closed");
  }
  return false;
}

void OutputDrainer::Drop(int read_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, read_end, nullptr);
  held_.erase(read_end);
  ::close(read_end);
}

void OutputDrainer::Run() {
  epoll_event ready[16];
  for (;;) {
    // A timeout of -1 waits without limit; only the eventfd or an error gets the thread out.
    const int count = ::epoll_wait(epoll_, ready, 16, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == wake_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        continue;
      }
      // One read per pipe and round, so that a fast writer does not starve
      // the others; what is left is reported again.
      const ssize_t got = ::read(fd, buffer_, sizeof(buffer_));
      // 0 means every writer has closed the pipe. For example, 40000 bytes left in a pipe take
      // three rounds of 16384, 16384 and 7232 bytes; the next read returns 0 and the end is
      // dropped.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) Drop(fd);
    }
  }
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
