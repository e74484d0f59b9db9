#include "store/clock.h"

#include <date/date.h>

namespace pellix::store {

std::string format_rfc3339(std::chrono::sys_seconds seconds, std::uint32_t nanoseconds) {
  const date::sys_days day = date::floor<date::days>(seconds);
  const date::year_month_day ymd(day);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    const auto count = seconds.time_since_epoch().count();
    return count < 0 ? std::string("0") : std::to_string(count);
  }
  std::string text = date::format("%Y-%m-%dT%H:%M:%S", seconds);
  if (nanoseconds != 0) {
    std::string fraction = std::to_string(nanoseconds);
    fraction.insert(0, 9 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

std::string now_rfc3339() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto seconds = date::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  return format_rfc3339(std::chrono::sys_seconds(seconds.time_since_epoch()), static_cast<std::uint32_t>(nanos));
}

std::uint64_t unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace pellix::store
