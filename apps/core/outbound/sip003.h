#pragma once
// Shadowsocks plugins after SIP003: the plugin is a program of its own that listens on a local
// port (SS_LOCAL_HOST/SS_LOCAL_PORT), carries what it receives there to the server
// (SS_REMOTE_HOST/SS_REMOTE_PORT) in its own disguise, and reads its options from
// SS_PLUGIN_OPTIONS. The Shadowsocks stream then runs over a loopback connection to that port.
//
// Only the plugins the page's parser writes are run, found by name in PATH: "obfs-local"
// (simple-obfs) and "v2ray-plugin" (Debian installs it as "ss-v2ray-plugin"). The program
// starts with the first connection, is started again after it exited, and never outlives the
// core: it is stopped with this object and gets SIGKILL as its parent-death signal.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace pellix::core::outbound {

// The program names tried for a plugin name, in order; empty for a plugin this core does not
// run.
std::vector<std::string> sip003_program_names(std::string_view plugin);
// The first of `names` that is an executable file in one of PATH's folders.
std::optional<std::string> find_in_path(const std::vector<std::string>& names);

class Sip003Plugin {
 public:
  // `server` is the Shadowsocks server the plugin reaches; `options` its SS_PLUGIN_OPTIONS.
  Sip003Plugin(std::string plugin, std::string options, Destination server);
  ~Sip003Plugin();
  Sip003Plugin(const Sip003Plugin&) = delete;
  Sip003Plugin& operator=(const Sip003Plugin&) = delete;

  // A stream to the plugin's local port, starting the plugin first when it is not running.
  // Throws CoreError("shadowsocks plugin \"obfs-local\": ...") when it is not installed, does
  // not start, exits, or refuses the connection.
  awaitable<std::unique_ptr<Stream>> connect();

  // The running program's process id (0 when none); for tests.
  pid_t pid() const;

 private:
  struct State;
  awaitable<void> start();
  std::shared_ptr<State> state_;
};

}  // namespace pellix::core::outbound
