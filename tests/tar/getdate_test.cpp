// Date parser: a table of texts against a fixed "now", in UTC and in a
// zone with daylight saving (given as a POSIX TZ rule, so no zone files
// are needed).
#include "ktape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
public:
  explicit ScopedTZ(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

struct Case {
  const char *text;
  time_t want;
};

void run(time_t now, const Case *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::string("text '") + cases[i].text + "'");
    EXPECT_EQ(get_date(now, cases[i].text), cases[i].want);
  }
}

// Wednesday 10 March 2004, 15:20:30 UTC.
const time_t kNow = utc(2004, 3, 10, 15, 20, 30);

TEST(GetDate, CalendarDates) {
  ScopedTZ tz("UTC");
  const time_t mar1 = utc(2004, 3, 1);
  const Case cases[] = {
      {"2004-03-01", mar1},
      {"20040301", mar1},
      {"3/1/2004", mar1},
      {"1/3/2004", utc(2004, 1, 3)},
      {"2004/03/01", mar1},
      {"3/1", mar1},
      {"04-03-01", mar1},
      {"3/1/04", mar1},
      {"1-Mar-2004", mar1},
      {"2004-mar-01", mar1},
      {"Mar 1, 2004", mar1},
      {"march 1", mar1},
      {"1 March 2004", mar1},
      {"1 mar", mar1},
      {"Sept. 5", utc(2004, 9, 5)},
      {"2004-02-29", utc(2004, 2, 29)},
      {"2038-12-31", utc(2038, 12, 31)},
      {"70-01-01", 0},
      {"(a (nested) comment) 2004-03-01", mar1},
      {"2004-03-01 (unterminated", mar1},
      // An empty text is midnight today.
      {"", utc(2004, 3, 10)},
  };
  run(kNow, cases, std::size(cases));
}

TEST(GetDate, TimesAndZones) {
  ScopedTZ tz("UTC");
  const Case cases[] = {
      {"2004-03-01 12:00 UTC", utc(2004, 3, 1, 12)},
      {"12:30 +0100", utc(2004, 3, 10, 11, 30)},
      {"12:30 -0130", utc(2004, 3, 10, 14, 0)},
      {"12pm", utc(2004, 3, 10, 12)},
      {"12am", utc(2004, 3, 10, 0)},
      {"3pm", utc(2004, 3, 10, 15)},
      {"12:30pm", utc(2004, 3, 10, 12, 30)},
      {"1:05:07 am", utc(2004, 3, 10, 1, 5, 7)},
      {"Jun 17, 2001 3pm EST", utc(2001, 6, 17, 20)},
      // A zone alone: midnight of today as seen in that zone.
      {"EST", utc(2004, 3, 10, 5)},
      {"12:00 EST", utc(2004, 3, 10, 17)},
      {"12:00 EST DST", utc(2004, 3, 10, 16)},
      {"12:00 edt", utc(2004, 3, 10, 16)},
      {"12:00 cet", utc(2004, 3, 10, 11)},
      // Military letters count the other way: "a" is behind UTC.
      {"12:00 a", utc(2004, 3, 10, 13)},
      {"12:00 z", utc(2004, 3, 10, 12)},
      // Bare numbers: hours, hhmm, and a year after a time.
      {"513", utc(2004, 3, 10, 5, 13)},
      {"5", utc(2004, 3, 10, 5)},
      {"2359", utc(2004, 3, 10, 23, 59)},
      {"12:00 2003", utc(2003, 3, 10, 12)},
  };
  run(kNow, cases, std::size(cases));
}

TEST(GetDate, RelativeUnits) {
  ScopedTZ tz("UTC");
  const Case cases[] = {
      {"2 days ago", kNow - 172800},
      {"tomorrow", kNow + 86400},
      {"yesterday", kNow - 86400},
      {"now", kNow},
      {"today", kNow},
      {"+1 day", kNow + 86400},
      {"-2 hours", kNow - 7200},
      {"1 week ago", kNow - 604800},
      {"3 fortnights", kNow + 3 * 1209600},
      {"90 minutes", kNow + 5400},
      {"10 sec", kNow + 10},
      {"1 hour 30 min ago", kNow - 5400},
      {"1 month", utc(2004, 4, 10, 15, 20, 30)},
      {"2 months ago", utc(2004, 1, 10, 15, 20, 30)},
      {"last month", utc(2004, 2, 10, 15, 20, 30)},
      {"1 year", utc(2005, 3, 10, 15, 20, 30)},
      {"2004-03-01 tomorrow", utc(2004, 3, 2)},
      {"2004-03-01 +1 day", utc(2004, 3, 2)},
      // After a time, "+1" is a numeric zone (one minute east).
      {"2004-03-01 12:00 +1 day", utc(2004, 3, 2, 11, 59)},
  };
  run(kNow, cases, std::size(cases));
}

TEST(GetDate, Weekdays) {
  ScopedTZ tz("UTC");
  const Case cases[] = {
      {"sunday", utc(2004, 3, 14)},
      {"last sunday", utc(2004, 3, 7)},
      {"next sunday", utc(2004, 3, 21)},
      {"wednesday", utc(2004, 3, 10)},
      {"Wed,", utc(2004, 3, 10)},
      {"last wednesday", utc(2004, 3, 3)},
      {"third friday", utc(2004, 3, 26)},
      {"thur 12:00", utc(2004, 3, 11, 12)},
      // With a date the weekday is only checked for being single.
      {"Mon, 1 Mar 2004", utc(2004, 3, 1)},
  };
  run(kNow, cases, std::size(cases));
}

TEST(GetDate, Failures) {
  ScopedTZ tz("UTC");
  const Case cases[] = {
      {"2039-01-01", -1},
      {"1969-12-31", -1},
      {"69-01-01", -1},
      {"2004-02-30", -1},
      {"2003-02-29", -1},
      {"2004-13-01", -1},
      {"25:00", -1},
      {"12:60", -1},
      {"12:00:60", -1},
      {"2460", -1},
      {"9999", -1},
      {"garbage", -1},
      {"12:00 13:00", -1},
      {"EST PST", -1},
      {"monday tuesday", -1},
      {"2004-03-01 2004-03-02", -1},
      {"12:00 +0100 UTC", -1},
      {"pm", -1},
      // A result before the epoch is out of range.
      {"1970-01-01 00:00 +0100", -1},
      // Numbers and sums that would not fit fail instead of wrapping.
      {"99999999999999999999 days", -1},
      {"9223372036854775807 weeks", -1},
      {"12:00 +9223372036854775807", -1},
      {"12:00 +922337203685477", -1},
      {"9223372036854775807 months", -1},
      {"9223372036854775807 friday", -1},
  };
  run(kNow, cases, std::size(cases));
}

TEST(GetDate, GenuineMinusOneIsZero) {
  ScopedTZ tz("UTC");
  // -1 means failure, so a result of exactly -1 is reported as 0.
  EXPECT_EQ(get_date(kNow, "1970-01-01 00:00:00 UTC"), 0);
  EXPECT_EQ(get_date(kNow, "1970-01-01 00:00:01 UTC -2 seconds"), 0);
  EXPECT_EQ(get_date(kNow, "1970-01-01 00:00:01 UTC -1 seconds"), 0);
  EXPECT_EQ(get_date(kNow, "1970-01-01 00:00:01 UTC -3 seconds"), -2);
}

TEST(GetDate, MonthWithoutThatDayFails) {
  // 31 January plus one month would be 31 February.
  ScopedTZ tz("UTC");
  const time_t jan31 = utc(2004, 1, 31, 12);
  EXPECT_EQ(get_date(jan31, "1 month"), -1);
  EXPECT_EQ(get_date(jan31, "2 months"), utc(2004, 3, 31, 12));
}

TEST(GetDate, TokenLimit) {
  ScopedTZ tz("UTC");
  std::string text;
  for (int i = 0; i < 127; ++i)
    text += "1 day ";
  // 254 tokens, then one more is the limit of 255.
  EXPECT_EQ(get_date(kNow, (text + "now").c_str()), kNow + 127 * 86400);
  EXPECT_EQ(get_date(kNow, (text + "1 day").c_str()), -1);
  EXPECT_EQ(get_date(kNow, std::string(5000, '+').c_str()), -1);
}

TEST(GetDate, LocalZoneWithDaylightSaving) {
  // US Eastern rules: daylight saving from the second Sunday of March
  // (14 March 2004) to the first Sunday of November.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const Case winter[] = {
      {"2004-01-01", utc(2004, 1, 1, 5)},
      {"2004-07-01", utc(2004, 7, 1, 4)},
      {"12:00", utc(2004, 3, 10, 17)},
      {"", utc(2004, 3, 10, 5)},
      // A month later the wall clock stays at 10:20:30.
      {"1 month", utc(2004, 4, 10, 14, 20, 30)},
      // Seconds units are exact, without correction.
      {"1 week", kNow + 604800},
      // Weekdays land on local midnight across the change.
      {"next sunday", utc(2004, 3, 21, 4)},
      {"sunday", utc(2004, 3, 14, 5)},
      // An explicit zone ignores the local rules.
      {"2004-07-01 12:00 UTC", utc(2004, 7, 1, 12)},
  };
  run(kNow, winter, std::size(winter));

  // With "now" in summer the local offset is still 5 hours standard.
  const time_t summer = utc(2004, 7, 15, 12);
  const Case summer_cases[] = {
      {"2004-01-01", utc(2004, 1, 1, 5)},
      {"2004-07-01", utc(2004, 7, 1, 4)},
      {"08:00", utc(2004, 7, 15, 12)},
  };
  run(summer, summer_cases, std::size(summer_cases));
}

// Absolute dates do not depend on "now", and there the grammar agrees with
// GNU date's, so GNU date is a peer for them.
TEST(GetDate, AgreesWithGnuDate) {
  ScopedTZ tz("UTC");
  const char *const texts[] = {
      "2004-03-01 12:00 UTC",
      "Jun 17, 2001 3pm EST",
      "20040301",
      "3/1/2004",
      "1-Mar-2004",
      "2004-03-01 12:30 +0100",
      "Mar 1, 2004 13:05:09",
      "2001-06-17 15:00 EDT",
      "1 March 2004 12:00 PST",
      "2004/03/01",
      "12/31/2038 23:59:59",
      "1970-01-01 00:00 UTC",
      "Sun, 14 Mar 2004 01:02:03 +0530",
      "2004-03-01 12:00 cet",
      "2004-03-01 12:00 jst",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    const std::string cmd = std::string("TZ=UTC date -d '") + text + "' +%s 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << "cannot run GNU date (coreutils) as a peer";
    char out[128] = {};
    const bool got = std::fgets(out, sizeof(out), p) != nullptr;
    const int status = pclose(p);
    ASSERT_TRUE(got && status == 0) << "GNU date failed on the text: " << out;
    EXPECT_EQ(get_date(kNow, text), static_cast<time_t>(std::atoll(out)));
  }
}

} // namespace
