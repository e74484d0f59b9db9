#pragma once
// The peers of the loopback tests: a fresh test CA with a server certificate (openssl), TCP and
// UDP echo servers, and Debian's servers started on free ports of 127.0.0.1 for the length of
// the test program. Everything lives in a temporary folder removed at the end. The servers'
// configurations and command lines take any listen address, for the suites that run the same
// servers in the test network.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace pellix::core::peers {

inline constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kServerName = "peer.test";

// A program run for the test; killed and reaped with the object. Its output goes to `log`.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& log,
          std::vector<std::string> extra_environment = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A free TCP and UDP port on 127.0.0.1 (free when asked).
std::uint16_t free_port();
// Whether a TCP socket listening on `port` belongs to a child (or a child's child) of this
// program: a port picked as free can be taken by another test program's server in the moment
// before ours binds it, and then a connection alone reaches that program's server.
bool listened_on_by_this_program(std::uint16_t port);
// Waits until 127.0.0.1:port accepts TCP connections; false after `seconds`.
bool wait_for_port(std::uint16_t port, int seconds = 10);
// The same for address:port.
bool wait_for_port(const std::string& address, std::uint16_t port, int seconds = 10);

// Echo servers on their own thread: TCP (echoes until the client's end) and UDP.
class EchoServers {
 public:
  EchoServers();
  ~EchoServers();
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }

 private:
  asio::io_context io_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
  std::thread thread_;
};

// The server certificate (and its key) a TLS server presents.
struct ServerCertificate {
  std::filesystem::path cert_file, key_file;
};

// A fresh test CA in `dir` (ca.pem) and a server certificate from it (server.pem, server.key)
// for the names the lines use (kServerName, h2.test) and for `address`.
ServerCertificate make_test_certificates(const std::filesystem::path& dir, const std::string& address);

// The ports of the v2ray inbounds the tests use.
struct V2rayPorts {
  std::uint16_t vmess_tcp = 0, vmess_ws = 0, vmess_wss = 0, vmess_h2 = 0, vless_tls = 0, vless_ws = 0, trojan = 0;
};

// v2ray's configuration on `listen`, user kUuid (VMess with alterId 0, VLESS) and password
// kPassword (Trojan): VMess over tcp, ws (path /ws), ws+tls (/wss) and h2 (host h2.test, path
// /h2); VLESS over tcp+tls and ws (/vless); Trojan over tls. The TLS inbounds present `cert`.
nlohmann::json v2ray_server_config(const std::string& listen, const V2rayPorts& ports, const ServerCertificate& cert,
                                   const std::string& log_level);
// trojan-gfw's configuration on `listen`:`port`, password kPassword, presenting `cert`. A wrong
// password is handed to the fallback at `listen`:`fallback_port`.
nlohmann::json trojan_server_config(const std::string& listen, std::uint16_t port, std::uint16_t fallback_port,
                                    const ServerCertificate& cert);
// The SIP003 plugins ss-server runs in front of itself: obfs-server in HTTP mode, ss-v2ray-plugin
// in WebSocket server mode on path /ss.
enum class SsPlugin { none, obfs_http, v2ray_plugin_ws };
// ss-server's command line on `listen`:`port`, password kPassword, with its UDP relay.
std::vector<std::string> ss_server_command(const std::string& listen, std::uint16_t port, const std::string& method,
                                           SsPlugin plugin);

// A TCP port of 127.0.0.1 bound and never listened on, for as long as the object lives: a
// connection there is refused, and no other program can take the port meanwhile (a port that
// was only free when asked may be serving another test program by the time it is used).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Everything the tests connect to; made once per test program.
struct Peers {
  std::filesystem::path dir;
  std::filesystem::path ca_file, cert_file, key_file;
  std::unique_ptr<EchoServers> echo;
  std::vector<std::unique_ptr<Process>> servers;
  // v2ray inbounds
  std::uint16_t vmess_tcp = 0, vmess_ws = 0, vmess_wss = 0, vmess_h2 = 0, vless_tls = 0, vless_ws = 0, trojan_v2ray = 0;
  // trojan-gfw, and where it hands a wrong password (nothing answers there)
  std::uint16_t trojan = 0;
  std::unique_ptr<RefusingPort> trojan_fallback;
  // ss-server behind its plugins: the port the client's plugin talks to
  std::uint16_t ss_obfs = 0, ss_v2ray_plugin = 0, ss_plain = 0;
  std::string ss_method = "chacha20-ietf-poly1305";
};

// Starts everything (once); the test CA becomes SSL_CERT_FILE.
Peers& peers();
void stop_peers();

}  // namespace pellix::core::peers
