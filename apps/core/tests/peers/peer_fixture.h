#pragma once
// The peers of the loopback tests: a fresh test CA with a server certificate (openssl), TCP and
// UDP echo servers, and Debian's servers started on free ports of 127.0.0.1 for the length of
// the test program. Everything lives in a temporary folder removed at the end.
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
// Waits until 127.0.0.1:port accepts TCP connections; false after `seconds`.
bool wait_for_port(std::uint16_t port, int seconds = 10);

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

// Everything the tests connect to; made once per test program.
struct Peers {
  std::filesystem::path dir;
  std::filesystem::path ca_file, cert_file, key_file;
  std::unique_ptr<EchoServers> echo;
  std::vector<std::unique_ptr<Process>> servers;
  // v2ray inbounds
  std::uint16_t vmess_tcp = 0, vmess_ws = 0, vmess_wss = 0, vmess_h2 = 0, vless_tls = 0, vless_ws = 0, trojan_v2ray = 0;
  // trojan-gfw
  std::uint16_t trojan = 0;
  // ss-server behind its plugins: the port the client's plugin talks to
  std::uint16_t ss_obfs = 0, ss_v2ray_plugin = 0, ss_plain = 0;
  std::string ss_method = "chacha20-ietf-poly1305";
};

// Starts everything (once); the test CA becomes SSL_CERT_FILE.
Peers& peers();
void stop_peers();

}  // namespace pellix::core::peers
