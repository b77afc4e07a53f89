/*
 * Limits refusal log lines by counting them against an interval measured on an injectable clock.
 * Refused, TakeNotLogged and UntilIntervalEnds share the interval start and the held-back count.
 */
#include "zanko/orsa/guardian/ipc/thrift/RefusalLogLimiter.h"

#include <utility>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {

RefusalLogLimiter::RefusalLogLimiter(int lines_per_interval, std::chrono::milliseconds interval,
                                     Clock clock)
    : lines_per_interval_(lines_per_interval), interval_(interval), clock_(std::move(clock)) {}

RefusalLogLimiter::Verdict RefusalLogLimiter::Refused() {
  const auto now = clock_();
  Verdict verdict;
  // With 5 lines per 1000 ms, refusals at 0 to 4 ms each get a line and a sixth at 10 ms is
  // counted. A refusal at 1200 ms returns not_logged 1 and then gets its own line.
  if (!started_ || now - interval_start_ >= interval_) {
    verdict.not_logged = not_logged_;
    not_logged_ = 0;
    lines_ = 0;
    interval_start_ = now;
    started_ = true;
  }
  if (lines_ < lines_per_interval_) {
    ++lines_;
    verdict.write_line = true;
  } else {
    ++not_logged_;
  }
  return verdict;
}

long RefusalLogLimiter::TakeNotLogged() {
  // Nothing is taken while the interval runs, so the count is reported only once, either here or
  // by the next Refused.
  if (not_logged_ == 0 || clock_() - interval_start_ < interval_) return 0;
  const long taken = not_logged_;
  not_logged_ = 0;
  return taken;
}

std::chrono::milliseconds RefusalLogLimiter::UntilIntervalEnds() const {
  if (!started_) return std::chrono::milliseconds(0);
  const auto left = interval_start_ + interval_ - clock_();
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  // Rounded up: a timer set for it must not fire before the end.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
