#include "core/dates.h"

#include <date/date.h>

#include <chrono>
#include <cstdio>

namespace vt::dates {
namespace {

using std::chrono::seconds;

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The civil UTC fields of a Unix second.
struct civil {
  int year;
  unsigned month, day, weekday, hour, minute, second;
};

civil civilOf(std::int64_t unixSeconds) {
  const date::sys_seconds t{seconds(unixSeconds)};
  const date::sys_days day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> hms{t - day};
  return civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               date::weekday{day}.c_encoding(),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count())};
}

std::string dateTime(const civil& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string headerDate(std::int64_t unixSeconds, const char* zone) {
  const civil c = civilOf(unixSeconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02u:%02u:%02u %s", kDays[c.weekday], c.day, kMonths[c.month - 1],
                c.year, c.hour, c.minute, c.second, zone);
  return buf;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string utcSeconds(std::int64_t unixSeconds) { return dateTime(civilOf(unixSeconds)) + "Z"; }

std::string utcMillis(std::int64_t unixMillis) {
  const std::int64_t secs = floorDiv(unixMillis, 1000);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(unixMillis - secs * 1000));
  return dateTime(civilOf(secs)) + frac + "Z";
}

std::string utcTrimmed(instant t) {
  std::string out = dateTime(civilOf(t.seconds));
  if (t.nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string withOffset(std::int64_t unixSeconds, int offsetSeconds) {
  const int minutes = offsetSeconds / 60;  // toward zero: the offset's own seconds are dropped
  const int a = minutes < 0 ? -minutes : minutes;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return dateTime(civilOf(unixSeconds + std::int64_t{minutes} * 60)) + zone;
}

std::string logStamp(std::int64_t unixSeconds, int offsetSeconds, bool withDate) {
  const civil c = civilOf(unixSeconds + offsetSeconds);
  char buf[48];
  if (withDate) {
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", c.hour, c.minute, c.second);
  }
  return buf;
}

std::string httpDate(std::int64_t unixSeconds) { return headerDate(unixSeconds, "GMT"); }

std::string mailDate(std::int64_t unixSeconds) { return headerDate(unixSeconds, "+0000"); }

std::optional<std::int64_t> civilSeconds(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{year}, date::month{unsigned(month)}, date::day{unsigned(day)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::int64_t addYears(std::int64_t unixSeconds, int years) {
  const date::sys_seconds t{seconds(unixSeconds)};
  const date::sys_days day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  // A day past the end of its month (29 February in a common year) runs on into the next month.
  const date::year_month_day later{ymd.year() + date::years{years}, ymd.month(), date::day{1}};
  const date::sys_days laterDay = date::sys_days{later} + date::days{unsigned(ymd.day()) - 1};
  return (laterDay + (t - day)).time_since_epoch().count();
}

std::optional<instant> parseRFC3339(std::string_view s) {
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se)) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    std::int32_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const auto secs = civilSeconds(y, mo, d, h, mi, se);
  if (!secs) return std::nullopt;
  return instant{*secs - offset, nanos};
}

std::optional<std::int64_t> parseRFC3339Millis(std::string_view text) {
  const auto t = parseRFC3339(text);
  if (!t) return std::nullopt;
  return t->seconds * 1000 + t->nanos / 1000000;
}

}  // namespace vt::dates
