#ifndef ZANKO_ORSA_GUARDIAN_IPC_THRIFT_REFUSALLOGLIMITER_H
#define ZANKO_ORSA_GUARDIAN_IPC_THRIFT_REFUSALLOGLIMITER_H

#include <chrono>
#include <functional>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

// Refusal lines written per interval; the rest are counted.
const int kRefusalLinesPerInterval = 5;
const std::chrono::milliseconds kRefusalLogInterval(1000);

// Decides which refused connections get a log line of their own. Anyone can
// make the service refuse connections, and a line for each would let them
// rotate every older line out of the log: each interval writes at most
// `lines_per_interval` of them and counts the rest, and the count is
// reported once the interval has ended (at the next refusal, or when the
// owner asks on its timer). An interval begins with the first refusal after
// the previous one ended, so a refusal after a quiet spell always gets its
// line. Not thread-safe: the server's I/O thread owns it.
class RefusalLogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RefusalLogLimiter(int lines_per_interval = kRefusalLinesPerInterval,
                             std::chrono::milliseconds interval = kRefusalLogInterval,
                             Clock clock = &std::chrono::steady_clock::now);

  struct Verdict {
    long not_logged = 0;      // held back in an interval that has ended: report it first
    bool write_line = false;  // this refusal gets its own line
  };
  Verdict Refused();

  // The count held back in an interval that has ended, now taken out;
  // 0 when nothing is held back or the interval still runs.
  long TakeNotLogged();
  bool HoldsBack() const { return not_logged_ > 0; }
  // Until the running interval ends (0 when it has).
  std::chrono::milliseconds UntilIntervalEnds() const;

 private:
  const int lines_per_interval_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;
  bool started_ = false;
  std::chrono::steady_clock::time_point interval_start_;
  int lines_ = 0;
  long not_logged_ = 0;
};

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_IPC_THRIFT_REFUSALLOGLIMITER_H
