#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "common/text.h"

namespace pellix::core::log {
namespace {

std::atomic<Level> g_level{Level::info};
std::atomic<bool> g_timestamp{true};

constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};

}  // namespace

bool parse_level(std::string_view text, Level& level) {
  static constexpr std::string_view kKeys[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (text == kKeys[i]) {
      level = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

void set_level(Level level) { g_level.store(level, std::memory_order_relaxed); }

void set_timestamp(bool on) { g_timestamp.store(on, std::memory_order_relaxed); }

bool enabled(Level level) { return level != Level::off && level >= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(n + text.size() + 16);
  if (g_timestamp.load(std::memory_order_relaxed)) {
    line.append(stamp, n);
    line += ' ';
  }
  line += kNames[static_cast<std::size_t>(level)];
  line += ' ';
  // One event, one line: a newline inside the text would forge a second event, and an ESC from
  // a peer's name or reason would reach the terminal of whoever reads the log.
  line += escape_controls(text);
  line += '\n';
  // One write per line so that lines of concurrent writers never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace pellix::core::log
