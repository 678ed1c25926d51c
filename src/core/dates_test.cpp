/*
 * Checks the date functions against fixed literals: texts that must parse, texts that must be
 * refused, the exact text of each written form, and calendar sums. Many expectations hang on one
 * instant, kMarch2024, moved by offsets, days or fractions. Round trips alone would not do, since
 * a reader and a writer with the same mistake still agree with each other.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

namespace vt::dates {
namespace {

// 19783 days of 86400 seconds plus 43200 for noon. It is the day after a leap day, so a calendar
// that forgets 29 February shows up here.
constexpr std::int64_t kMarch2024 = 1709294400;  // 2024-03-01T12:00:00Z, a Friday

TEST(Dates, ReadsTheFormsServicesSend) {
  struct row {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // An offset is subtracted to reach UTC: 13:30 at +01:30 is 12:00, and 11:59 on 2 March at +23:59
  // is noon on the 1st. Before 1970 the nanoseconds still count forward, so 23:59:59.25 is second
  // -1 plus 250000000.
  const row rows[] = {
      {"2024-03-01T12:00:00Z", kMarch2024, 0},                       // iRacing, our own files
      {"2024-03-01T12:00:00.123Z", kMarch2024, 123000000},           // the Vantor server, JavaScript
      {"2024-03-01T12:00:00.123456+00:00", kMarch2024, 123456000},   // Discord, Python services
      {"2024-03-01T12:00:00.1234567Z", kMarch2024, 123456700},       // .NET
      {"2024-03-01T12:00:00.123456789123Z", kMarch2024, 123456789},  // more digits than nanoseconds
      {"2024-03-01T13:30:00+01:30", kMarch2024, 0},
      {"2024-03-01T07:00:00.5-05:00", kMarch2024, 500000000},
      {"2024-03-02T11:59:00+23:59", kMarch2024, 0},
      {"2024-03-01t12:00:00z", kMarch2024, 0},                        // lower case, as RFC 3339 allows
      {"2016-12-31T23:59:60Z", 1483228800, 0},                        // a leap second
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const row& r : rows) {
    auto t = parseRFC3339(r.text);
    ASSERT_TRUE(t) << r.text;
    EXPECT_EQ(*t, (instant{r.seconds, r.nanos})) << r.text;
    // For the row at second -1 this expects -1000 + 250 = -750.
    EXPECT_EQ(parseRFC3339Millis(r.text), r.seconds * 1000 + r.nanos / 1000000) << r.text;
  }
}

TEST(Dates, RefusesWhatIsNoRFC3339Time) {
  // Some entries sit one step past the last good value: second 61 where 60 is read, offset +24:00
  // where +23:59 is read, 29 February in a year without one.
  for (const char* bad :
       {"", "2024-03-01", "2024-03-01T12:00:00", "2024-03-01 12:00:00Z", "2024-03-01T12:00Z", "2024-03-01T12:00:00.Z",
        "2024-03-01T12:00:00Zx", " 2024-03-01T12:00:00Z", "2024-03-01T12:00:00+0100", "2024-03-01T12:00:00+01",
        "2024-03-01T12:00:00+24:00", "2024-03-01T12:00:00+01:60", "2024-13-01T12:00:00Z", "2024-00-01T12:00:00Z",
        "2023-02-29T12:00:00Z", "2024-04-31T12:00:00Z", "2024-03-00T12:00:00Z", "2024-03-01T24:00:00Z",
        "2024-03-01T12:60:00Z", "2024-03-01T12:00:61Z", "24-03-01T12:00:00Z", "2024-3-01T12:00:00Z",
        "+2024-03-01T12:00:00Z", "2024-03-01T12:00:00 Z", "2024/03/01T12:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
    EXPECT_FALSE(parseRFC3339Millis(bad)) << bad;
  }
}

TEST(Dates, WritesEachForm) {
  EXPECT_EQ(utcSeconds(kMarch2024), "2024-03-01T12:00:00Z");
  EXPECT_EQ(utcSeconds(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(utcMillis(kMarch2024 * 1000 + 7), "2024-03-01T12:00:00.007Z");
  // -750 ms must round down to second -1 with 250 ms left; cutting toward zero would give second 0
  // and a negative fraction.
  EXPECT_EQ(utcMillis(-750), "1969-12-31T23:59:59.250Z");
  EXPECT_EQ(utcTrimmed({kMarch2024, 123456700}), "2024-03-01T12:00:00.1234567Z");
  EXPECT_EQ(utcTrimmed({kMarch2024, 1}), "2024-03-01T12:00:00.000000001Z");
  EXPECT_EQ(utcTrimmed({kMarch2024, 0}), "2024-03-01T12:00:00Z");
  EXPECT_EQ(withOffset(kMarch2024, 3600), "2024-03-01T13:00:00+01:00");
  EXPECT_EQ(withOffset(kMarch2024, -(3 * 3600 + 30 * 60)), "2024-03-01T08:30:00-03:30");
  EXPECT_EQ(withOffset(kMarch2024, 0), "2024-03-01T12:00:00+00:00");
  EXPECT_EQ(withOffset(kMarch2024, 13 * 3600 + 45 * 60), "2024-03-02T01:45:00+13:45");
  EXPECT_EQ(logStamp(kMarch2024, 13 * 3600 + 45 * 60, true), "2024/03/02 01:45:00");
  EXPECT_EQ(logStamp(kMarch2024, -3600, false), "11:00:00");
  EXPECT_EQ(httpDate(kMarch2024), "Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(mailDate(kMarch2024 + 86400 * 2 + 3661), "Sun, 03 Mar 2024 13:01:01 +0000");
  // Every form written reads back as the same instant.
  for (std::int64_t s : {std::int64_t{0}, kMarch2024, std::int64_t{-1}, std::int64_t{253402300799}}) {
    EXPECT_EQ(parseRFC3339(utcSeconds(s)), (instant{s, 0}));
    // The offset is negative so that the last instant of 9999 stays in a four-digit year; five
    // hours east it would fall in 10000.
    EXPECT_EQ(parseRFC3339(withOffset(s, -5 * 3600)), (instant{s, 0}));
    EXPECT_EQ(parseRFC3339Millis(utcMillis(s * 1000 + 999)), s * 1000 + 999);
  }
}

TEST(Dates, CalendarArithmetic) {
  EXPECT_EQ(civilSeconds(2024, 3, 1, 12, 0, 0), kMarch2024);
  EXPECT_EQ(civilSeconds(2016, 12, 31, 23, 59, 60), 1483228800);
  EXPECT_FALSE(civilSeconds(2023, 2, 29, 0, 0, 0));
  EXPECT_FALSE(civilSeconds(2024, 0, 1, 0, 0, 0));
  // These five years hold 1826 days, as 2028 has a leap day; adding 5 * 365 days would stop at 28
  // February.
  EXPECT_EQ(addYears(kMarch2024, 5), *civilSeconds(2029, 3, 1, 12, 0, 0));
  EXPECT_EQ(addYears(*civilSeconds(2024, 2, 29, 8, 30, 0), 5), *civilSeconds(2029, 3, 1, 8, 30, 0));
  EXPECT_EQ(addYears(*civilSeconds(2024, 2, 29, 8, 30, 0), 4), *civilSeconds(2028, 2, 29, 8, 30, 0));
}

}  // namespace
}  // namespace vt::dates
