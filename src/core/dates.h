#pragma once
// Dates as the program writes and reads them: RFC 3339 timestamps (UTC with or without a fraction, or
// with a local offset), the HTTP and mail header dates, and the civil-calendar arithmetic behind them.
// Portable code on Howard Hinnant's date library (C++20's <chrono> calendar); no C library time calls,
// so the same code serves every operating system and every instant from year 0000 to 9999.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::dates {

// An instant as Unix seconds and the nanoseconds after them (0 to 999 999 999), wide enough for every
// year RFC 3339 can write, where a nanosecond std::chrono::system_clock ends in 2262.
struct instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const instant&) const = default;
};

// "2024-03-01T12:00:00Z": whole seconds, UTC.
std::string utcSeconds(std::int64_t unixSeconds);
// "2024-03-01T12:00:00.250Z": always three digits of fraction.
std::string utcMillis(std::int64_t unixMillis);
// "2024-03-01T12:00:00.1234567Z": the fraction to the nanosecond with its trailing zeros dropped, and
// none at all on a whole second.
std::string utcTrimmed(instant t);
// "2024-03-01T13:00:00+01:00": the civil time `offsetSeconds` east of UTC, followed by that offset
// (whole minutes; the seconds of an offset are dropped, as RFC 3339 has no place for them).
std::string withOffset(std::int64_t unixSeconds, int offsetSeconds);
// "2024/03/01 13:00:00", or "13:00:00" without the date: the civil time `offsetSeconds` east of UTC,
// as the log stamps its lines.
std::string logStamp(std::int64_t unixSeconds, int offsetSeconds, bool withDate);
// "Fri, 01 Mar 2024 12:00:00 GMT": the IMF-fixdate of HTTP headers and cookies (RFC 9110).
std::string httpDate(std::int64_t unixSeconds);
// "Fri, 01 Mar 2024 12:00:00 +0000": a mail header's date in UTC (RFC 5322).
std::string mailDate(std::int64_t unixSeconds);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number of digits
// (kept to the nanosecond, the rest cut off), and "Z" or a "+hh:mm"/"-hh:mm" offset; "t" and "z" may
// be lower case. Dates that do not exist (30 February) and anything before or after the text are
// refused; second 60 (a leap second) reads as the first second of the next minute.
std::optional<instant> parseRFC3339(std::string_view text);
// The same in Unix milliseconds (the fraction cut to the millisecond).
std::optional<std::int64_t> parseRFC3339Millis(std::string_view text);

// Unix seconds of a civil date and time in UTC (month 1 to 12); nullopt when the date does not exist or
// a field is out of range. Second 60 counts as the next minute's first.
std::optional<std::int64_t> civilSeconds(int year, int month, int day, int hour, int minute, int second);
// The same instant `years` calendar years later; 29 February of a year that has none becomes 1 March.
std::int64_t addYears(std::int64_t unixSeconds, int years);

}  // namespace vt::dates
