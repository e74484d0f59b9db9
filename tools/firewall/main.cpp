// pellix-firewall: stands in for powershell.exe running the program's firewall script. Linux has
// no per-program inbound firewall, so the rule is a record in a state file
// ($XDG_STATE_HOME/pellix-firewall/rules.json, else ~/.local/state/...) with no effect on traffic.
//
// It accepts exactly the argument list the program passes (the script included, byte for byte),
// deletes every rule named "Kelo-sing-box-inbound-block", records it anew for the program in
// KELO_FIREWALL_PROGRAM and exits 0. Any failure writes the one line the script writes,
// "Windows Firewall setup failed (<error id>, HRESULT 0x<8 hex digits>)", on standard error and
// exits 1.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/core/firewall_script.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using pellix::engine::core::kFirewallProgramVariable;
using pellix::engine::core::kFirewallRuleName;

[[noreturn]] void failed(std::string_view error_id, unsigned hresult) {
  std::fprintf(stderr, "Windows Firewall setup failed (%.*s, HRESULT 0x%08X)\n", static_cast<int>(error_id.size()),
               error_id.data(), hresult);
  std::exit(1);
}

// The HRESULT Windows gives a system error code, for the errors the file system can raise here.
[[noreturn]] void system_failed(int err, std::string_view cmdlet) {
  const unsigned code = err == EACCES || err == EPERM ? 5 : err == ENOENT || err == ENOTDIR ? 3 : 31;
  failed("Windows System Error " + std::to_string(code) + "," + std::string(cmdlet), 0x80070000u | code);
}

std::optional<fs::path> state_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') return fs::path(state) / "pellix-firewall";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return fs::path(home) / ".local" / "state" / "pellix-firewall";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  namespace core = pellix::engine::core;
  // Anything but the program's own command line is not the script this tool stands for.
  bool expected = argc == static_cast<int>(core::kFirewallToolArgs.size()) + 2;
  for (std::size_t i = 0; expected && i < core::kFirewallToolArgs.size(); ++i) {
    expected = core::kFirewallToolArgs[i] == argv[i + 1];
  }
  if (!expected || core::kFirewallScript != argv[argc - 1]) failed("UnexpectedCommandLine,pellix-firewall", 0x80070057);

  const char* program = std::getenv(std::string(kFirewallProgramVariable).c_str());
  if (program == nullptr || *program == '\0') {
    failed("ParameterArgumentValidationErrorEmptyStringNotAllowed,New-NetFirewallRule", 0x80131501);
  }

  const std::optional<fs::path> dir = state_dir();
  if (!dir) failed("Windows System Error 3,Get-NetFirewallRule", 0x80070003);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) system_failed(ec.value(), "Get-NetFirewallRule");

  // Two renewals at once (a connect and a line test) take turns over the store.
  const fs::path lock_path = *dir / "rules.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) system_failed(errno, "Get-NetFirewallRule");

  const fs::path store = *dir / "rules.json";
  Json rules = Json::array();
  if (fs::exists(store, ec)) {
    std::ifstream in(store, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) system_failed(EIO, "Get-NetFirewallRule");
    rules = Json::parse(text.str(), nullptr, false);
    if (rules.is_discarded() || !rules.is_array()) failed("CorruptStore,Get-NetFirewallRule", 0x80070570);
  }

  Json kept = Json::array();
  for (const Json& rule : rules) {
    if (!rule.is_object() || rule.value("displayName", "") != kFirewallRuleName) kept.push_back(rule);
  }
  kept.push_back({{"displayName", kFirewallRuleName},
                  {"direction", "Inbound"},
                  {"action", "Block"},
                  {"program", program},
                  {"profile", "Any"},
                  {"enabled", true}});

  const fs::path temporary = *dir / "rules.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kept.dump(2) << '\n';
    out.flush();
    if (!out) system_failed(errno != 0 ? errno : EIO, "New-NetFirewallRule");
  }
  fs::rename(temporary, store, ec);
  if (ec) system_failed(ec.value(), "New-NetFirewallRule");
  return 0;
}
