#ifndef ORSA_TESTS_SUPPORT_WATCHDOG_H
#define ORSA_TESTS_SUPPORT_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace orsa_test {

// Ends the test binary with "hung: <what>" when the scope it guards (a join,
// a destructor, a wait on a future) has not been left within the limit. A
// deadlock in the code under test then fails within a minute instead of at
// the runner's time-out; a minute, because a loaded machine under a sanitizer
// can hold up a working thread for seconds. Aborting is the only safe ending:
// the hung thread still uses the test's objects, so it can be neither joined
// nor left behind.
//   { orsa_test::Watchdog watchdog("joining the caller"); thread.join(); }
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cond_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "hung: %s (still blocked after %lld s)\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      done_cond_.notify_all();
    }
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  const std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cond_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_WATCHDOG_H
