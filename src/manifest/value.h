// A TOML value of any kind, held as written: the entries of the free tables
// `profiles` and `strings`. Tables are ordered by key (byte order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qev::manifest {

struct TomlDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool operator==(const TomlDate&) const = default;
};

struct TomlTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const TomlTime&) const = default;
};

// A local date, a local time, a local date-time or an offset date-time,
// depending on which parts are present.
struct TomlDateTime {
  std::optional<TomlDate> date{};
  std::optional<TomlTime> time{};
  std::optional<std::int16_t> offset_minutes{};
  bool operator==(const TomlDateTime&) const = default;
};

struct TomlValue {
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue>;

  std::variant<std::string, std::int64_t, double, bool, TomlDateTime, Array, Table> data{};

  bool operator==(const TomlValue&) const = default;
};

}  // namespace qev::manifest
