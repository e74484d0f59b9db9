#pragma once
// The time stamps of stored records.
#include <chrono>
#include <cstdint>
#include <string>

namespace pellix::store {

// The current UTC time as RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds
// with trailing zeros removed only when they are not zero, then "Z".
std::string now_rfc3339();

// The current whole Unix seconds, truncated; 0 before 1970.
std::uint64_t unix_secs();

// now_rfc3339 for a given instant: whole seconds since the epoch plus nanoseconds (0..999999999).
// A year outside 0..9999 gives the decimal Unix seconds instead ("0" before 1970).
std::string format_rfc3339(std::chrono::sys_seconds seconds, std::uint32_t nanoseconds);

}  // namespace pellix::store
