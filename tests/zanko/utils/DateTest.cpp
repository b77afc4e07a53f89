#include "zanko/utils/Date.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

using zanko::utils::Date;

namespace {

// Sets TZ for one test and makes the dates forget texts of the zone before.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TZ");
    had_tz_ = saved != nullptr;
    if (had_tz_) saved_tz_ = saved;
    UseZone("UTC0");
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    Date::ZoneChangedForTesting();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    Date::ZoneChangedForTesting();
  }
  static std::string Print(const Date& date) {
    std::ostringstream text;
    date.Put(text);
    return text.str();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

const long kWinter = 1797261364;  // Mon, 14 Dec 2026 15:16:04 UTC
const long kSummer = 1782907200;  // Wed, 01 Jul 2026 12:00:00 UTC

// The offset from UTC in "+hhmm" form as the C library gives it for that
// instant in the current zone.
std::string LibraryOffset(long seconds) {
  const time_t when = seconds;
  tm local{};
  if (localtime_r(&when, &local) == nullptr) return "?";
  const long minutes = local.tm_gmtoff / 60;
  char text[40];
  snprintf(text, sizeof text, "%c%02ld%02ld", minutes < 0 ? '-' : '+', labs(minutes) / 60,
           labs(minutes) % 60);
  return text;
}

TEST_F(DateTest, PrintsLocalTimeWithTheZoneOffset) {
  struct Case {
    const char* zone;
    long seconds;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", kWinter, "Mon, 14 Dec 2026 15:16:04.000 +0000"},
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00.000 +0000"},
      {"IST-5:30", kWinter, "Mon, 14 Dec 2026 20:46:04.000 +0530"},
      {"NST3:30", kWinter, "Mon, 14 Dec 2026 11:46:04.000 -0330"},
      // the same zone with daylight saving time from March to November
      {"NST3:30NDT,M3.2.0,M11.1.0", kWinter, "Mon, 14 Dec 2026 11:46:04.000 -0330"},
      {"NST3:30NDT,M3.2.0,M11.1.0", kSummer, "Wed, 01 Jul 2026 09:30:00.000 -0230"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "Wed, 01 Jul 2026 14:00:00.000 +0200"},
      {"EST5", kWinter, "Mon, 14 Dec 2026 10:16:04.000 -0500"},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", kWinter, "Tue, 15 Dec 2026 04:16:04.000 +1300"},
      // Less than an hour west of UTC keeps its minus sign.
      {"XYZ0:30", kWinter, "Mon, 14 Dec 2026 14:46:04.000 -0030"},
      {"XYZ1:30XDT,M3.2.0,M11.1.0", kSummer, "Wed, 01 Jul 2026 11:30:00.000 -0030"},
      // Irish time is standard in summer: the winter's GMT counts as the
      // zone's daylight saving time, an hour back.
      {"Europe/Dublin", kWinter, "Mon, 14 Dec 2026 15:16:04.000 +0000"},
      {"Europe/Dublin", kSummer, "Wed, 01 Jul 2026 13:00:00.000 +0100"},
      // Lord Howe Island shifts by half an hour.
      {"Australia/Lord_Howe", kWinter, "Tue, 15 Dec 2026 02:16:04.000 +1100"},
      {"Australia/Lord_Howe", kSummer, "Wed, 01 Jul 2026 22:30:00.000 +1030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // A zone of tzdata, named without an offset of its own.
    if (std::strpbrk(c.zone, "0123456789") == nullptr) {
      ASSERT_EQ(0, ::access(("/usr/share/zoneinfo/" + std::string(c.zone)).c_str(), R_OK))
          << "tzdata lacks the zone";
    }
    UseZone(c.zone);
    const std::string printed = Print(Date(c.seconds, 0));
    EXPECT_EQ(c.text, printed);
    EXPECT_EQ(LibraryOffset(c.seconds), printed.substr(printed.size() - 5));
  }
}

TEST_F(DateTest, PrintsMillisecondsTruncated) {
  struct Case {
    int microseconds;
    const char* millis;
  };
  const Case cases[] = {{0, ".000 "}, {999, ".000 "}, {1500, ".001 "}, {123456, ".123 "},
                        {999999, ".999 "}};
  for (const Case& c : cases) {
    EXPECT_NE(std::string::npos, Print(Date(kWinter, c.microseconds)).find(c.millis))
        << c.microseconds;
  }
}

TEST_F(DateTest, NamesEveryWeekdayAndMonth) {
  const char* weekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  for (int day = 0; day < 7; ++day) {
    EXPECT_EQ(weekdays[day], Print(Date(day * 86400L, 0)).substr(0, 3)) << day;
  }
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int month = 0; month < 12; ++month) {
    tm broken{};
    broken.tm_year = 2026 - 1900;
    broken.tm_mon = month;
    broken.tm_mday = 15;
    const long seconds = static_cast<long>(timegm(&broken));
    EXPECT_EQ(std::string(months[month]) + " 2026", Print(Date(seconds, 0)).substr(8, 8));
  }
}

TEST_F(DateTest, ATimeOutsideTheCalendarIsRefused) {
  try {
    Print(Date(LONG_MAX, 0));
    ADD_FAILURE() << "printed";
  } catch (const Date::DateError& error) {
    EXPECT_STREQ("Invalid time value", error.what());
  }
}

TEST_F(DateTest, OutputOperatorPrintsTheSameAsPut) {
  const Date date(kWinter, 42000);
  std::ostringstream text;
  text << "at " << date << ".";
  EXPECT_EQ("at " + Print(date) + ".", text.str());
}

// The log's dates go through one cache per target: every date must still
// print exactly as Put prints it, across milliseconds, seconds, a change of
// zone and microseconds that no clock gives.
TEST_F(DateTest, TheCachedTextIsWhatPutPrints) {
  struct Step {
    const char* zone;
    long seconds;
    int microseconds;
  };
  const Step steps[] = {
      {"UTC0", kWinter, 0},          {"UTC0", kWinter, 5000},
      {"UTC0", kWinter, 999999},     {"UTC0", kWinter + 1, 1000},
      {"UTC0", kWinter, 123456},     {"IST-5:30", kWinter, 123456},
      {"IST-5:30", kWinter, 7000},   {"UTC0", kWinter, 7000},
      {"UTC0", kWinter, 1000000},    {"UTC0", kWinter, -1},
      {"UTC0", kWinter, 42000},      {"NST3:30NDT,M3.2.0,M11.1.0", kSummer, 1000},
      {"UTC0", LONG_MAX, 0},
  };
  Date::TextCache cache;
  std::string text = "before:";
  const auto append = [&text, &cache](const Date& date) {
    char printed[Date::kTextRoom];
    text.append(printed, date.Print(printed, cache));
  };
  for (const Step& step : steps) {
    const Date date(step.seconds, step.microseconds);
    SCOPED_TRACE(std::string(step.zone) + " " + std::to_string(step.seconds) + "." +
                 std::to_string(step.microseconds));
    if (std::string(step.zone) != (std::getenv("TZ") ? std::getenv("TZ") : "")) {
      UseZone(step.zone);
    }
    if (step.seconds == LONG_MAX) {
      EXPECT_THROW(append(date), Date::DateError);
      continue;
    }
    const std::string expected = text + Print(date);
    append(date);
    EXPECT_EQ(expected, text);
  }
}

TEST_F(DateTest, NowIsTheCurrentTime) {
  const time_t before = time(nullptr);
  const Date now;
  const time_t after = time(nullptr);
  EXPECT_LE(before, now.seconds());
  EXPECT_GE(after, now.seconds());
  EXPECT_GE(now.microseconds(), 0);
  EXPECT_LE(now.microseconds(), 999999);
}

}  // namespace
