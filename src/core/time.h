// A point in time with nanoseconds and a zone offset, wide enough for any date an
// archive can hold. The zero (unset) time prints as "0001-01-01T00:00:00Z".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morwend::core {

struct CivilTime {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

struct Time {
  int64_t sec = 0;     // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;    // 0..999,999,999
  int32_t offset = 0;  // zone offset in seconds east of UTC, for display
  bool set = false;    // false: no time recorded

  static Time unix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);
  // The instant in the local zone (the offset it has there at that instant), as the
  // times of files on disk are: their wall clock is local.
  static Time local(int64_t sec, int64_t nsec = 0);
  static Time now();
  // From wall-clock fields in the given zone.
  static Time fromCivil(const CivilTime& c, int32_t offset = 0);
  // RFC 3339 with optional fraction and a "Z" or ±hh:mm zone.
  static std::optional<Time> parse(std::string_view text);

  bool isZero() const { return !set; }
  // Wall-clock fields in the time's own zone.
  CivilTime civil() const;
  // Same instant shown in UTC.
  Time utc() const {
    Time t = *this;
    t.offset = 0;
    return t;
  }
  std::string rfc3339() const;
  // Nanoseconds since the epoch, saturating.
  int64_t unixNano() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set == b.set && (!a.set || (a.sec == b.sec && a.nsec == b.nsec));
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.set != b.set) return a.set <=> b.set;
    if (!a.set) return std::strong_ordering::equal;
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// Proleptic Gregorian day count since 1970-01-01 and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace morwend::core
