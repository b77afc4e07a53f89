#include "zanko/utils/Date.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zanko {
namespace utils {

const char* const Date::weeks_[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const Date::months_[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
std::atomic<unsigned> Date::zone_changes_{0};

namespace {

// localtime_r need not read TZ by itself; tzset must have run once.
void ReadZoneOnce() {
  static const bool read = (tzset(), true);
  (void)read;
}

}  // namespace

Date::Date() {
  timeval now{};
  gettimeofday(&now, nullptr);
  seconds_ = now.tv_sec;
  microseconds_ = static_cast<int32_t>(now.tv_usec);
}

Date::Date(long seconds, int microseconds) : seconds_(seconds), microseconds_(microseconds) {}

std::size_t Date::Format(char (&text)[kTextRoom], std::size_t* millis_at) const {
  ReadZoneOnce();
  tm local{};
  if (localtime_r(&seconds_, &local) == nullptr) throw DateError("Invalid time value");

  // The offset in force at that instant, daylight saving time included: the
  // zone's standard offset plus an hour is wrong where the shift is half an
  // hour (Lord Howe) or goes back (Dublin's winter). The sign is printed
  // apart from the hours: an offset of less than one hour west of UTC (say
  // -00:30) would otherwise print as "+0030".
  int offset = static_cast<int>(local.tm_gmtoff / 60);
  const char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset);

  // Wide enough for any year localtime_r can return.
  int length = snprintf(text, sizeof text, "%s, %.2d %s %.4lld %.2d:%.2d:%.2d.%.3d %c%.2d%.2d",
                        weeks_[local.tm_wday], local.tm_mday, months_[local.tm_mon],
                        local.tm_year + 1900LL, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(microseconds_ / 1000), sign, offset / 60, offset % 60);
  if (length < 0) length = 0;
  const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof text - 1);
  // The text ends in ".mmm +hhmm" (the offset's hours have two digits).
  *millis_at = size >= 9 ? size - 9 : 0;
  return size;
}

void Date::Put(std::ostream& stream) const {
  char text[kTextRoom];
  std::size_t millis_at;
  const std::size_t size = Format(text, &millis_at);
  stream.write(text, static_cast<std::streamsize>(size));
}

std::size_t Date::Print(char (&text)[kTextRoom], TextCache& cache) const {
  const int millis = static_cast<int>(microseconds_ / 1000);
  std::size_t millis_at;
  // Not a date of the clock: printed as Put prints it, and not cached.
  if (millis < 0 || millis > 999) return Format(text, &millis_at);
  // A second's text holds for all its dates: the zone's offset changes on
  // whole seconds only.
  const unsigned zone_changes = zone_changes_.load(std::memory_order_relaxed);
  if (!cache.filled_ || cache.seconds_ != seconds_ || cache.zone_changes_ != zone_changes) {
    cache.size_ = Format(cache.text_, &cache.millis_at_);
    cache.seconds_ = seconds_;
    cache.zone_changes_ = zone_changes;
    cache.filled_ = true;
  }
  std::memcpy(text, cache.text_, cache.size_);
  char* digits = text + cache.millis_at_;
  digits[0] = static_cast<char>('0' + millis / 100);
  digits[1] = static_cast<char>('0' + millis / 10 % 10);
  digits[2] = static_cast<char>('0' + millis % 10);
  return cache.size_;
}

std::ostream& operator<<(std::ostream& stream, const Date& date) {
  date.Put(stream);
  return stream;
}

}  // namespace utils
}  // namespace zanko
