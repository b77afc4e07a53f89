#include "zanko/utils/Date.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

namespace zanko {
namespace utils {

const char* const Date::weeks_[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const Date::months_[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
std::atomic<int> Date::minutes_east_{-1};

Date::Date() {
  timeval now{};
  gettimeofday(&now, nullptr);
  seconds_ = now.tv_sec;
  microseconds_ = static_cast<int32_t>(now.tv_usec);
}

Date::Date(long seconds, int microseconds) : seconds_(seconds), microseconds_(microseconds) {}

void Date::Put(std::ostream& stream) const {
  int minutes_east = minutes_east_.load(std::memory_order_relaxed);
  if (minutes_east == -1) {
    tzset();
    minutes_east = static_cast<int>(-timezone / 60);
    minutes_east_.store(minutes_east, std::memory_order_relaxed);
  }
  tm local{};
  if (localtime_r(&seconds_, &local) == nullptr) throw DateError("Invalid time value");

  // The sign is printed apart from the hours: an offset of less than one hour
  // west of UTC (say -00:30) would otherwise print as "+0030".
  int offset = minutes_east + (local.tm_isdst > 0 ? 60 : 0);
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset);

  // Wide enough for any year localtime_r can return.
  char text[48];
  snprintf(text, sizeof text, "%s, %.2d %s %.4lld %.2d:%.2d:%.2d.%.3d %c%.2d%.2d",
           weeks_[local.tm_wday], local.tm_mday, months_[local.tm_mon], local.tm_year + 1900LL,
           local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(microseconds_ / 1000),
           sign, offset / 60, offset % 60);
  stream << text;
}

std::ostream& operator<<(std::ostream& stream, const Date& date) {
  date.Put(stream);
  return stream;
}

}  // namespace utils
}  // namespace zanko
