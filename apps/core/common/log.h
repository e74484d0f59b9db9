#pragma once
// The core's log: one line per event on standard output, at the configured level and above.
// Never pass a password, key or user id to it.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::core::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, fatal, panic, off };

// Parses "trace", "debug", "info", "warn", "error", "fatal", "panic".
bool parse_level(std::string_view text, Level& level);
void set_level(Level level);  // Level::off: nothing is written (`log.disabled`)
bool enabled(Level level);
// Whether lines begin with the local time (`log.timestamp`, on by default).
void set_timestamp(bool on);
// Writes "<time> <LEVEL> <text>\n" in one write, control bytes of the text (line breaks, ESC)
// escaped as \xNN.
void write(Level level, std::string_view text);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::info)) write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::debug)) write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::warn)) write(Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::error)) write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace pellix::core::log
