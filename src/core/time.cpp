/*
 * Keeps an instant as seconds from 1970-01-01 UTC, plus a nanosecond part that unix normalizes
 * into [0, 1e9), a display offset in seconds, and a set flag that separates the zero Time from
 * real instants. daysFromCivil and civilFromDays convert between Gregorian dates and day counts,
 * including negative counts. fromCivil and civil use them in opposite directions, removing or
 * adding the offset. rfc3339 formats through civil, and parse reads the same layout and passes the
 * fields to fromCivil.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace morwend::core {

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of the year and January and
  // February belong to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306
  // and doe 135,080, and 4 * 146,097 + 135,080 - 719,468 = 0.
  y -= m <= 2;
  // The era is rounded toward minus infinity for negative years, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const uint64_t yoe = static_cast<uint64_t>(y - era * 400);
  const uint64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// This reverses daysFromCivil, so day 0 comes back as year 1970, month 1, day 1. Months are first
// counted from March as mp 0..11 and mapped back to calendar months when m is set.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

namespace {
// Rounds toward minus infinity, unlike /. For example, floorDiv(-1, 1,000,000,000) is -1, so the
// remainder callers compute stays non-negative.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}
}  // namespace

Time Time::unix(int64_t sec, int64_t nsec, int32_t offset) {
  Time t;
  // A nanosecond count below 0 or of a second or more is carried into the seconds. For unix(5,
  // -1), carry is -1, giving sec 4 and nsec 999,999,999.
  int64_t carry = floorDiv(nsec, 1'000'000'000);
  t.sec = sec + carry;
  t.nsec = static_cast<int32_t>(nsec - carry * 1'000'000'000);
  t.offset = offset;
  t.set = true;
  return t;
}

Time Time::local(int64_t sec, int64_t nsec) {
  Time t = unix(sec, nsec);
  // localtime_r looks up the process's zone, and its tm_gmtoff becomes the offset for this
  // instant. The instant itself does not change.
  std::time_t s = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // Only instants thousands of millions of years away fail; they stay in UTC.
  if (localtime_r(&s, &tm)) t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Time Time::now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Nanoseconds are split with floorDiv so that clock readings before 1970 still give a nanosecond
  // part in [0, 1e9).
  return unix(floorDiv(ns, 1'000'000'000), ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000);
}

Time Time::fromCivil(const CivilTime& c, int32_t offset) {
  int64_t days = daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  // The civil fields are local time at offset, so the offset is subtracted. For example, 23:13:20
  // at +3600 gives 22:13:20 UTC.
  int64_t s = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset;
  return unix(s, c.nsec, offset);
}

CivilTime Time::civil() const {
  if (!set) return CivilTime{};
  int64_t s = sec + offset;
  // Shifts to local seconds first and then floors, so rem stays in 0..86399 for instants before
  // 1970 too.
  int64_t days = floorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  CivilTime c;
  unsigned m, d;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec;
  return c;
}

std::string Time::rfc3339() const {
  if (!set) return "0001-01-01T00:00:00Z";
  CivilTime c = civil();
  std::string out;
  // Years outside 0..9999 are printed as they are, such as 10000, or with a minus sign when
  // negative.
  if (c.year >= 0 && c.year <= 9999)
    out = fmt::format("{:04d}", c.year);
  else
    out = fmt::format("{}", c.year);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    int32_t o = offset < 0 ? -offset : offset;
    // The offset is shown only as hours and minutes. Any leftover seconds in it are not printed.
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return out;
}

int64_t Time::unixNano() const {
  // lim is 9,223,372,035, one under the whole quotient. 9,223,372,036 s plus up to 999,999,999 ns
  // would exceed INT64_MAX, and anything beyond ±lim is clamped.
  constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec > lim) return std::numeric_limits<int64_t>::max();
  if (sec < -lim) return std::numeric_limits<int64_t>::min();
  return sec * 1'000'000'000 + nsec;
}

std::optional<Time> Time::parse(std::string_view s) {
  size_t i = 0;
  // num reads exactly that many decimal digits at i, and moves i only when all of them are digits.
  auto num = [&](size_t digits, int64_t& v) {
    if (i + digits > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < digits; k++) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += digits;
    return true;
  };
  auto lit = [&](char ch) {
    // 'T' also accepts a lowercase t or a space between the date and the time.
    if (i < s.size() && (s[i] == ch || (ch == 'T' && (s[i] == 't' || s[i] == ' ')))) {
      i++;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') || !num(2, h) || !lit(':') ||
      !num(2, mi) || !lit(':') || !num(2, se))
    return std::nullopt;
  // Ranges are checked only after the syntax has passed, so 2023-13-01 fails here on month 13. A
  // second of 60 is accepted.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but add nothing, because scale has reached 0. For
      // example, .1234567891 gives 123,456,789 ns.
      if (scale > 0) ns += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    // A dot with no digit after it is rejected.
    if (i == start) return std::nullopt;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int64_t oh, om;
    // The zone must have the hh:mm form with a colon. For example, -05:30 gives -19,800 s.
    if (!num(2, oh) || !lit(':') || !num(2, om)) return std::nullopt;
    off = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
  } else {
    return std::nullopt;
  }
  // Any character after the zone, as in ...Zx, rejects the whole string.
  if (i != s.size()) return std::nullopt;
  CivilTime c{y, int(mo), int(d), int(h), int(mi), int(se), int32_t(ns)};
  return fromCivil(c, off);
}

}  // namespace morwend::core
