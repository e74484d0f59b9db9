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
//
// A server given by name is resolved by the core (through the dialer: the configuration's
// default domain resolver, reached directly) each time the program starts, and the program is
// handed the address. Left to itself it would ask the system's resolver, whose queries the TUN
// takes to the proxy's own DNS server, which needs this very plugin: nothing would ever connect.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "net/dialer.h"

namespace pellix::core::outbound {

// The program names tried for a plugin name, in order; empty for a plugin this core does not
// run.
std::vector<std::string> sip003_program_names(std::string_view plugin);
// The first of `names` that is an executable file in one of PATH's folders.
std::optional<std::string> find_in_path(const std::vector<std::string>& names);

// SS_PLUGIN_OPTIONS for a program that dials the server of `name` by its address: a
// v2ray-plugin with TLS and no "host" option is given host=<name>, so that the name it asks for
// (SNI, Host) and verifies the certificate against is still the server's name, not the address.
// Other options and other plugins are returned as they are.
std::string sip003_options_for_address(std::string_view plugin, std::string_view options, std::string_view name);

class Sip003Plugin {
 public:
  // `server` is the Shadowsocks server the plugin reaches; `options` its SS_PLUGIN_OPTIONS;
  // `dialer` resolves a server name (it must outlive this object).
  Sip003Plugin(std::string plugin, std::string options, Destination server, net::Dialer& dialer);
  ~Sip003Plugin();
  Sip003Plugin(const Sip003Plugin&) = delete;
  Sip003Plugin& operator=(const Sip003Plugin&) = delete;

  // A stream to the plugin's local port, starting the plugin first when it is not running.
  // Throws CoreError("shadowsocks plugin \"obfs-local\": ...") when it is not installed, its
  // server's name does not resolve, it does not start, exits, or refuses the connection.
  awaitable<std::unique_ptr<Stream>> connect();

  // The running program's process id (0 when none); for tests.
  pid_t pid() const;

  // Where the program connects by itself, for the router to send those flows out directly: the
  // server as configured and, once a start resolved its name, the address it was handed (the
  // name learnt for an address may be another name of the same host, or forgotten).
  std::vector<Destination> servers() const;

 private:
  struct State;
  awaitable<void> start();
  std::shared_ptr<State> state_;
};

}  // namespace pellix::core::outbound
