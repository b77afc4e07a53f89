#ifndef ZANKO_UTILS_DATE_H
#define ZANKO_UTILS_DATE_H

#include <atomic>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "zanko/utils/RuntimeError.h"

namespace zanko {
namespace utils {

// A point in time with microseconds, printed in the log's layout:
// "Mon, 14 Dec 2026 15:16:04.123 +0000".
class Date {
 public:
  class DateError : public RuntimeError {
   public:
    explicit DateError(const std::string& message) : RuntimeError(message) {}
  };

  Date();  // now
  Date(long seconds, int microseconds);

  // Throws DateError "Invalid time value" when the time cannot be converted.
  void Put(std::ostream& stream) const;

  // Room for what Put prints, whatever the year.
  static constexpr std::size_t kTextRoom = 48;

  // What Put prints, into `text` (not zero-terminated); returns its length.
  // `cache` keeps the text of the last second printed, so that dates within
  // one second cost a copy and three digits rather than a calendar
  // conversion. Throws DateError like Put.
  class TextCache;
  std::size_t Print(char (&text)[kTextRoom], TextCache& cache) const;

  time_t seconds() const { return seconds_; }
  int32_t microseconds() const { return microseconds_; }

  // The zone is read once per process (a daemon never changes zone). Tests
  // that print dates in several zones within one process change TZ, call
  // tzset and then this, so that no cached text of the old zone is reused.
  static void ZoneChangedForTesting() { zone_changes_.fetch_add(1); }

 private:
  // The text of Put into `text`; returns its length. `millis_at` receives
  // the position of the three digits of the milliseconds.
  std::size_t Format(char (&text)[kTextRoom], std::size_t* millis_at) const;

  time_t seconds_;
  int32_t microseconds_;

  static const char* const weeks_[7];
  static const char* const months_[12];
  // Calls of ZoneChangedForTesting: a cached text of another count is stale.
  static std::atomic<unsigned> zone_changes_;
};

// Not thread-safe: each log target keeps one and uses it under its lock.
class Date::TextCache {
 private:
  friend class Date;
  bool filled_ = false;
  time_t seconds_ = 0;
  unsigned zone_changes_ = 0;
  std::size_t size_ = 0;
  std::size_t millis_at_ = 0;
  char text_[kTextRoom];
};

std::ostream& operator<<(std::ostream& stream, const Date& date);

}  // namespace utils
}  // namespace zanko

#endif  // ZANKO_UTILS_DATE_H
